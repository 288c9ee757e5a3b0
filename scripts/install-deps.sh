#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the real-window backend need.
# Idempotent: prints nothing and changes nothing when everything is already present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang ccache
  nlohmann-json3-dev libexpected-dev libfmt-dev libboost-dev
  libcurl4-openssl-dev libssl-dev libbrotli-dev brotli
  libzip-dev zlib1g-dev zip unzip libicu-dev
  libwebkit2gtk-4.1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-utils imagemagick libxtst-dev libx11-dev
  xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils
  nodejs nginx-light
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq >&2
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
