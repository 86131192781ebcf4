#!/usr/bin/env bash
# Whole-process benchmark of the ZIP reader: extracts the same archives with
# unpack and with Info-ZIP unzip, bsdtar and 7-Zip, alternating, and prints
# the median wall time of each, the ratio of unpack to each peer and the peak
# resident memory.
#
# usage: bench/unzip/run.sh [-n RUNS] [-w WORKDIR] [-s SIZE_MB] [-u UNPACK]
#   RUNS     runs per tool and archive (default 5)
#   WORKDIR  corpus, archives and output folders (default $TMPDIR/unzip-bench); kept between calls
#   SIZE_MB  corpus size (default 200)
#   UNPACK   the unpack program (default build/bench/bin/unpack, built here when missing)
# Needs: zip unzip libarchive-tools 7zip time python3 (see .ci/packages.d/unzip.txt).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
runs=5
work="${TMPDIR:-/tmp}/unzip-bench"
size=200
unpack=""
while getopts "n:w:s:u:" o; do
  case $o in
    n) runs=$OPTARG ;;
    w) work=$OPTARG ;;
    s) size=$OPTARG ;;
    u) unpack=$OPTARG ;;
    *) sed -n '2,12p' "$0"; exit 2 ;;
  esac
done
for t in zip unzip bsdtar 7zz /usr/bin/time python3; do
  command -v "$t" >/dev/null || { echo "missing: $t (install the packages in .ci/packages.d/unzip.txt)" >&2; exit 2; }
done
if [ -z "$unpack" ]; then
  build="$top/build/bench"
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target unpack -j"$(nproc)" >/dev/null
  unpack="$build/bin/unpack"
fi
mkdir -p "$work"
work=$(cd "$work" && pwd)
corpus="$work/corpus"
if [ ! -f "$work/corpus.done.$size" ]; then
  echo "making a ${size} MB corpus in $corpus"
  rm -rf "$corpus" "$work"/*.zip "$work"/corpus.done.*
  python3 "$top/bench/unzip/make_corpus.py" "$corpus" "$size"
  touch "$work/corpus.done.$size"
fi
pw=secret
(
  cd "$work"
  [ -f deflate.zip ] || zip -q -r -6 deflate.zip corpus
  [ -f stored.zip ] || zip -q -r -0 stored.zip corpus
  [ -f encrypted.zip ] || zip -q -r -6 -P "$pw" encrypted.zip corpus
)
echo "corpus: $(find "$corpus" -type f | wc -l) files, $(du -sm "$corpus" | cut -f1) MB"
for a in deflate stored encrypted; do echo "  $a.zip: $(( $(stat -c %s "$work/$a.zip") / 1048576 )) MB"; done

# tool archive outdir: the command line
cmd() {
  local p=""
  case $1 in
    unpack) [ "$2" = encrypted ] && p="-p $pw"; echo "$unpack -d $3 $p $work/$2.zip" ;;
    unzip) [ "$2" = encrypted ] && p="-P $pw"; echo "unzip -qo $p $work/$2.zip -d $3" ;;
    bsdtar) [ "$2" = encrypted ] && p="--passphrase $pw"; echo "bsdtar -x $p -f $work/$2.zip -C $3" ;;
    7zz) [ "$2" = encrypted ] && p="-p$pw"; echo "7zz x -y -bso0 -bsp0 $p -o$3 $work/$2.zip" ;;
  esac
}

tools="unpack unzip bsdtar 7zz"
results="$work/results.txt"
: > "$results"
# One check of unpack's output before timing.
out="$work/out"
for a in deflate stored encrypted; do
  rm -rf "$out"; mkdir "$out"
  $(cmd unpack $a "$out") > "$work/unpack-$a.log" || { echo "unpack failed on $a.zip (see $work/unpack-$a.log)" >&2; exit 1; }
  diff -r "$corpus" "$out/corpus" >/dev/null || { echo "unpack output of $a.zip differs from the corpus" >&2; exit 1; }
done
for ((r = 1; r <= runs; r++)); do
  for a in deflate stored encrypted; do
    for t in $tools; do
      rm -rf "$out"; mkdir "$out"; sync
      c=$(cmd $t $a "$out")
      start=$(date +%s%N)
      /usr/bin/time -f "%M" -o "$work/rss" $c > /dev/null
      end=$(date +%s%N)
      echo "$a $t $(( (end - start) / 1000 )) $(cat "$work/rss")" >> "$results"
    done
  done
done
rm -rf "$out"

python3 - "$results" "$runs" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
print("median of %s runs; wall seconds, peak RSS in MB; ratio = unpack / peer" % sys.argv[2])
tools = ["unpack", "unzip", "bsdtar", "7zz"]
for a in ["deflate", "stored", "encrypted"]:
    t = {x: statistics.median(int(r[2]) for r in rows if r[0] == a and r[1] == x) / 1e6 for x in tools}
    m = {x: max(int(r[3]) for r in rows if r[0] == a and r[1] == x) / 1024 for x in tools}
    line = "%-9s" % a + "".join("  %s %.3f s %.1f MB" % (x, t[x], m[x]) for x in tools)
    ratios = "".join("  /%s %.2f" % (x, t["unpack"] / t[x]) for x in tools[1:])
    fastest = min(tools[1:], key=lambda x: t[x])
    print(line)
    print("%-9s ratios:%s  (fastest peer %s: %.2f)" % ("", ratios, fastest, t["unpack"] / t[fastest]))
PY
