#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the real-window backend need,
# the build tools (make, the compilers, cmake, pkg-config) included, so it runs on a
# machine that has only bash and apt. Needs nothing but bash, dpkg and apt (and sudo when
# not root). Idempotent: prints nothing and changes nothing when everything is present;
# otherwise it says what it installs.
set -euo pipefail

packages=(
  build-essential make cmake ninja-build pkg-config git clang clang-format clang-tidy ccache
  nlohmann-json3-dev libexpected-dev libfmt-dev libboost-dev
  libcurl4-openssl-dev libssl-dev libbrotli-dev brotli
  libzip-dev zlib1g-dev zip unzip libicu-dev libexpat1-dev
  libwebkit2gtk-4.1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-utils imagemagick libxtst-dev libx11-dev
  libxcb1-dev libxcb-ewmh-dev libxcb-icccm4-dev libxcb-composite0-dev libxcb-damage0-dev
  libxcb-render0-dev libxcb-res0-dev libxcb-randr0-dev
  xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils
  openbox xfwm4 fluxbox dbus-daemon xterm tk
  nodejs nginx-light libnginx-mod-nchan python3 chromium chromium-driver iproute2
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "These packages are missing and installing them needs root or sudo: ${missing[*]}" >&2
    exit 1
  fi
  sudo_cmd=(sudo)
fi

# apt's and dpkg's own lines go to a log that is shown only when something fails.
echo "Installing: ${missing[*]}" >&2
log=$(mktemp)
trap 'rm -f "$log"' EXIT
export DEBIAN_FRONTEND=noninteractive
if ! { "${sudo_cmd[@]}" apt-get update -qq && \
       "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "Installing the packages above failed." >&2
  exit 1
fi
echo "Installed ${#missing[@]} packages." >&2
