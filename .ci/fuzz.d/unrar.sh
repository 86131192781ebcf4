#!/usr/bin/env bash
# Short fuzz run of the RAR decoder library; the shared fixtures, when present, seed it.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$top"/tests/fuzz/unrar/corpus/* "$work"/
seeds=()
[ -d "$top/../shared/fixtures/rar" ] && seeds+=("$top/../shared/fixtures/rar")
"$FUZZ_BIN/fuzz_unrar" -max_total_time=60 -max_len=262144 -rss_limit_mb=2048 -timeout=20 \
    -artifact_prefix="$work/" "$work" "${seeds[@]}"
