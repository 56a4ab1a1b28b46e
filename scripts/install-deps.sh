#!/usr/bin/env bash
# Installs every Debian package the project needs to build and test. Fast when all are present.
#   scripts/install-deps.sh [PACKAGE...]   (and those a script of its own needs besides)
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ ccache pkg-config python3 curl
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libsecp256k1-dev libboost-dev libevent-dev
  libleveldb-dev libsnappy-dev libsqlite3-dev
  tor
  clang-format
  qtbase5-dev qttools5-dev qttools5-dev-tools
  xvfb xauth xdotool imagemagick
  dbus-daemon
  "$@"
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
