#!/usr/bin/env bash
# Short libFuzzer run of the ZIP reader. Seeds: archives made here by zip.
set -uo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/d" "$work/seeds" "$work/corpus"
( cd "$work/src" && head -c 3000 /dev/urandom > d/noise.bin && seq 1 400 > d/text.txt && : > empty.txt &&
  zip -q -r -0 "$work/seeds/stored.zip" . && zip -q -r -6 "$work/seeds/deflate.zip" . &&
  zip -q -r -P secret "$work/seeds/enc.zip" . && zip -q -r - . | cat > "$work/seeds/pipe.zip" &&
  zip -q -r -z "$work/seeds/comment.zip" . <<< "comment" ) || { echo "zip is needed for the seeds"; exit 1; }
echo "fuzz_unzip: ${FUZZ_SECONDS:-60}s"
"$FUZZ_BIN/fuzz_unzip" -max_total_time="${FUZZ_SECONDS:-60}" -timeout=10 -rss_limit_mb=2048 -max_len=20000 \
    -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$work/seeds" >"$work/log" 2>&1
rc=$?
tail -n 8 "$work/log"
if [ "$rc" -ne 0 ]; then
  grep -A30 "ERROR\|SUMMARY" "$work/log" | head -60
  ls "$work" | grep -E '^(crash|leak|timeout|oom)-' | while read -r f; do od -An -tx1 "$work/$f" | head -n 20; done
fi
exit $rc
