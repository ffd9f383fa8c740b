#!/usr/bin/env bash
# Instructions per unit: runs each benchmark program in its counting mode
# under callgrind and prints, for each section, the user-space instructions of
# the whole process (every thread) divided by the units the section ran.
# Usage: bench/callgrind.sh [BUILD_DIR] (default build/release).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
BUILD=${1:-build/release}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
printf '%-26s %14s %10s %14s\n' section instructions units per_unit
for program in wave midi; do
  bin=$BUILD/bin/${program}_bench
  [ -x "$bin" ] || { echo "callgrind.sh: $bin is missing (cmake --build $BUILD --target benchmarks)" >&2; exit 1; }
  valgrind --tool=callgrind --callgrind-out-file="$out/$program.%p" "$bin" --instructions >/dev/null 2>"$out/$program.log" ||
    { cat "$out/$program.log" >&2; exit 1; }
  # Each dump a section asked for, in order: its label (name, units, unit) and its total;
  # the dumps labelled "setup" hold what ran between sections.
  base=$(ls "$out/$program".* | grep -v '\.log$' | grep -v '\.[0-9]*\.[0-9]*$' | head -1)
  for ((i = 1; ; i++)); do
    dump=$base.$i
    [ -f "$dump" ] || break
    awk '/^desc: Trigger: Client Request: / { sub(/^desc: Trigger: Client Request: /, ""); label = $0 }
         /^(summary|totals):/ { total = $2 }
         END { if (label != "" && label != "setup") { split(label, f, " "); printf "%-26s %14d %10d %14.1f  per %s\n", f[1], total, f[2], total / f[2], f[3] } }' "$dump"
  done
done
