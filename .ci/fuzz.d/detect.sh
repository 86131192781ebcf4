#!/usr/bin/env bash
# Short fuzz run of the type detection and the string-resource reader. Seeds:
# the corpus in tests/ and the shared detection fixtures when present.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/seeds"
cp "$top"/tests/fuzz/detect/corpus/* "$work/seeds/"
if [ -d "$top/../shared/fixtures/detect" ]; then
  # The first byte picks the end-record window.
  for f in "$top"/../shared/fixtures/detect/*; do
    [ "$(stat -c %s "$f")" -le 70000 ] || continue
    { printf '\0'; cat "$f"; } > "$work/seeds/$(basename "$f")"
  done
fi
"$FUZZ_BIN/fuzz_detect" -max_total_time="${FUZZ_SECONDS:-60}" -timeout=10 -rss_limit_mb=2048 -max_len=300000 \
    -artifact_prefix="$work/" "$work/corpus" "$work/seeds"
