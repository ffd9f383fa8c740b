#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds the release
# configuration, installs the driver on the emulated machine when it is not
# installed yet, lists the devices and the mixer, and plays a short tune from a
# MIDI file through the card's synthesizer into a WAV file, saying where it is.
#
#   bash scripts/run.sh                 the tune into build/tune.wav (ZK_TUNE_WAV)
#   bash scripts/run.sh --alsa [PCM]    the tune on an ALSA PCM ("default"), on a machine with sound
#   bash scripts/run.sh ARGS...         zkctl ARGS... (e.g. --root DIR devices, --help)
#
# The emulated machine is zkctl's own (~/.local/share/zk8040) unless ZK_ROOT names a folder.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
SRC=$(pwd)
BUILD=${ZK_BUILD_ROOT:-$SRC/build}

bash "$SRC/scripts/setup.sh"
cmake -S "$SRC" -B "$BUILD/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZK_SANITIZE=
cmake --build "$BUILD/release" -j"$(nproc)" --target zkctl qwswrap default_waveset

ZKCTL=("$BUILD/release/bin/zkctl")
if [ $# -gt 0 ] && [ "$1" != "--alsa" ]; then
  exec "${ZKCTL[@]}" "$@"
fi
if [ -n "${ZK_ROOT:-}" ]; then
  ZKCTL+=(--root "$ZK_ROOT")
fi

step() { printf '\n== %s\n' "$*"; }

# Installed means the driver's installation made the waveset library.
if ! "${ZKCTL[@]}" devices 2>/dev/null | grep -q '^    waveset: [0-9]'; then
  step "zkctl install --yes (the driver is not installed on the emulated machine yet)"
  if "${ZKCTL[@]}" --help | grep -q 'zkctl install'; then
    "${ZKCTL[@]}" install --yes
  else
    echo "run.sh: this build of zkctl cannot install the driver; the synthesizer has no waveset to play" >&2
    exit 1
  fi
fi

step "zkctl devices"
"${ZKCTL[@]}" devices
if "${ZKCTL[@]}" --help | grep -q 'zkctl mixer'; then
  step "zkctl mixer"
  "${ZKCTL[@]}" mixer
fi

TUNE="$SRC/share/ode_to_joy.mid"
if [ "${1:-}" = "--alsa" ]; then
  PCM=${2:-default}
  step "zkctl midi-play $(basename "$TUNE") --alsa $PCM"
  "${ZKCTL[@]}" midi-play "$TUNE" --alsa "$PCM"
else
  OUT=${ZK_TUNE_WAV:-$BUILD/tune.wav}
  step "zkctl midi-play $(basename "$TUNE") --out $OUT"
  "${ZKCTL[@]}" midi-play "$TUNE" --out "$OUT"
  printf '\nThe tune, played by the card'"'"'s synthesizer, is in %s\n' "$OUT"
fi
