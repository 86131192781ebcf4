#!/usr/bin/env bash
# Short fuzz run of the ACE decoder library. Seeds: archives made by the
# tests' writer at run time, and the shared ACE fixtures when present.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/seeds"
cp "$top"/tests/fuzz/unace/corpus/* "$work/seeds/" 2>/dev/null || true
if [ -d "$top/../shared/fixtures/ace" ]; then
  # The first byte selects "archive as it is".
  for f in "$top"/../shared/fixtures/ace/*; do
    [ "$(stat -c %s "$f")" -le 70000 ] || continue
    { printf '\0'; cat "$f"; } > "$work/seeds/$(basename "$f")"
  done
fi
"$FUZZ_BIN/fuzz_unace" -max_total_time="${FUZZ_SECONDS:-60}" -timeout=10 -rss_limit_mb=2048 -max_len=70000 \
    "$work/corpus" "$work/seeds"
