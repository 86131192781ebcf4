#!/usr/bin/env bash
# Short libFuzzer runs of the ZIP decoders, each from its corpus in tests/.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
secs=${FUZZ_SECONDS:-60}
status=0
for t in inflate oldmethods; do
  work=$(mktemp -d)
  cp "$top/tests/fuzz/inflate/corpus/$t/"* "$work/"
  echo "fuzz_$t: ${secs}s"
  "$FUZZ_BIN/fuzz_$t" -max_total_time="$secs" -print_final_stats=1 -artifact_prefix="$work/" "$work" >"$work/log" 2>&1
  rc=$?
  tail -n 8 "$work/log"
  if [ "$rc" -ne 0 ]; then
    echo "fuzz_$t found a failing input:"
    ls "$work" | grep -E '^(crash|leak|timeout|oom)-' | while read -r f; do od -An -tx1 "$work/$f" | head -n 20; done
    status=1
  fi
  rm -rf "$work"
done
exit $status
