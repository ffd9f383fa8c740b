#!/usr/bin/env bash
# The main job: installs what is missing, builds the release configuration and
# lists the devices the driver offers on the emulated machine.
# Arguments go to zkctl (e.g. --root DIR); without any it runs `zkctl devices`.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
SRC=$(pwd)
BUILD=${ZK_BUILD_ROOT:-$SRC/build}

bash "$SRC/scripts/setup.sh"
cmake -S "$SRC" -B "$BUILD/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZK_SANITIZE=
cmake --build "$BUILD/release" -j"$(nproc)" --target zkctl

if [ $# -eq 0 ]; then
  set -- devices
fi
exec "$BUILD/release/bin/zkctl" "$@"
