#!/usr/bin/env bash
# Installs the Debian packages that kestrin-cli needs to build and test.
# Idempotent: when every package is already present it does nothing but check.
set -euo pipefail

packages=(
  cmake g++ pkg-config
  libjpeg62-turbo-dev libspng-dev libgif-dev libwebp-dev libtiff-dev
  libheif-dev libde265-dev librsvg2-dev libcairo2-dev
  libimagequant-dev libavif-dev libdeflate-dev
  nlohmann-json3-dev zlib1g-dev libgtest-dev
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
if [[ $(id -u) -ne 0 ]]; then
  sudo=sudo
else
  sudo=
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
