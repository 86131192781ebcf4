#!/usr/bin/env bash
# Short libFuzzer run of whole ZIP runs into a folder and into memory, with
# the check that nothing is written outside the extract folder. Seeds are made
# here with Debian tools and zipread_seeds; the corpus kept in tests/ grew from
# them; the shared ZIP fixtures under 64 KB join read-only when present.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
secs=${FUZZ_SECONDS:-60}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ---- seeds ----
seeds="$work/seeds"
src="$work/src"
mkdir -p "$seeds" "$src/d"
(
  cd "$src" || exit 1
  seq 1 300 > d/text.txt
  head -c 1500 /dev/urandom > d/noise.bin
  : > empty.txt
  zip -q -r -0 "$seeds/stored.zip" . && zip -q -r -9 "$seeds/deflate.zip" . &&
    zip -q -r -P secret "$seeds/encrypted.zip" . && zip -q -r -z "$seeds/comment.zip" . <<< "an archive comment" &&
    zip -q -r - d | cat > "$seeds/streamed.zip" || exit 1
  { printf 'MZ'; head -c 3000 /dev/zero; cat "$seeds/deflate.zip"; } > "$seeds/sfx.exe" && zip -q -A "$seeds/sfx.exe"
  tar -cf "$seeds/plain.tar" d && tar -cf "$seeds/volume.tar" -V "LABEL" d
  gzip -c d/text.txt > "$seeds/text.gz"
  compress -c d/text.txt > "$seeds/text.Z" 2>/dev/null
  uuencode text.txt < d/text.txt > "$seeds/text.uue" 2>/dev/null
  arj a -y "$seeds/text.arj" d/text.txt >/dev/null 2>&1
  gcab -c "$seeds/text.cab" d/text.txt >/dev/null 2>&1
  true
) || { echo "zip is needed for the seeds"; exit 1; }
"$FUZZ_BIN/zipread_seeds" "$seeds" "$seeds/stored.zip" || exit 1

# Read-only extra corpus: the shared fixtures under 64 KB (links only).
extra=()
fixtures="$top/../shared/fixtures"
if [ -d "$fixtures" ]; then
  mkdir -p "$work/fixtures"
  find "$fixtures/zip" "$fixtures/zip-old" "$fixtures/detect" -type f -size -64k | while read -r f; do
    ln -s "$f" "$work/fixtures/$(echo "$f" | md5sum | cut -c1-16)"
  done
  extra+=("$work/fixtures")
fi

# ---- runs ----
status=0
run() {  # run TARGET CORPUS-IN-TESTS MAXLEN
  local t=$1 kept=$2 maxlen=$3
  local dir="$work/$t"
  mkdir -p "$dir/corpus"
  [ -d "$top/tests/fuzz/zipread/$kept" ] && cp "$top/tests/fuzz/zipread/$kept/"* "$dir/corpus/" 2>/dev/null
  echo "$t: ${secs}s"
  "$FUZZ_BIN/$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len="$maxlen" -print_final_stats=1 \
      -dict="$top/tests/fuzz/zipread/zip.dict" \
      -artifact_prefix="$dir/" "$dir/corpus" "$seeds" "${extra[@]}" >"$dir/log" 2>&1
  local rc=$?
  tail -n 8 "$dir/log"
  if [ "$rc" -ne 0 ]; then
    echo "$t found a failing input:"
    grep -B2 -A30 "ERROR\|SUMMARY\|raised\|left a file" "$dir/log" | head -60
    ls "$dir" | grep -E '^(crash|leak|timeout|oom|slow-unit)-' | while read -r f; do od -An -tx1 "$dir/$f" | head -n 20; done
    status=1
  fi
}
run fuzz_zipread corpus 65536
exit $status
