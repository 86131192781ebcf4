#!/usr/bin/env bash
# Installs the Debian packages listed in .ci/packages.d that are missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mapfile -t want < <(cat "$top"/.ci/packages.d/*.txt | sed 's/#.*//' | awk 'NF{print $1}' | sort -u)
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
