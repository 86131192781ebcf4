#!/usr/bin/env bash
# Sets up what is missing, builds, and runs the main program.
# Until the installer exists this is the unpack tool: bash scripts/run.sh [unpack arguments]
# Without arguments it unpacks a small demonstration archive.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
build="$top/build/release"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
unpack="$build/bin/unpack"
if [ ! -x "$unpack" ]; then
  echo "built; no runnable program yet" >&2
  exit 0
fi
if [ $# -gt 0 ]; then
  exec "$unpack" "$@"
fi
demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
mkdir -p "$demo/in/docs"
printf 'Hello from the demonstration archive.\r\n' > "$demo/in/readme.txt"
seq 1 20000 > "$demo/in/docs/numbers.txt"
(cd "$demo/in" && zip -q -r -P demo "$demo/demo.zip" .)
"$unpack" -d "$demo/out" -p demo "$demo/demo.zip"
