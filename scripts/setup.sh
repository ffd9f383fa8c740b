#!/usr/bin/env bash
# Installs the build and test tools with apt-get. Safe to run again: when every
# package is already installed it does nothing.
set -euo pipefail

PACKAGES=(
  cmake
  ninja-build
  g++
  pkg-config
  libgtest-dev
  libgmock-dev
  googletest
  libbenchmark-dev
  valgrind
  libsndfile1-dev
  g++-mingw-w64-i686-posix
  g++-mingw-w64-x86-64-posix
  binutils-mingw-w64-i686
  binutils-mingw-w64-x86-64
  mingw-w64-tools
  clang
  libclang-rt-14-dev
  libncurses-dev
  liblnk-utils
  libasound2-dev
  alsa-utils
  libfluidsynth-dev
  libsmf-dev
  libsoxr-dev
  timgm6mb-soundfont
  wine
  wine64
  wine32:i386
  xvfb
  xauth
)

# wine32 is a 32-bit package: the machine must take i386 packages.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "setup: adding the i386 architecture for wine32"
  if [ "$(id -u)" -ne 0 ]; then sudo dpkg --add-architecture i386; else dpkg --add-architecture i386; fi
fi

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#PACKAGES[@]} packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  SUDO=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -q -o DPkg::Lock::Timeout=600
"${SUDO[@]}" apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}" </dev/null
echo "setup: done"
