#!/usr/bin/env bash
# The test command: installs what is missing, then builds and tests every
# configuration CI checks:
#   release  normal build (build/release) and every test
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer build (build/asan) and every test
#   tsan     ThreadSanitizer build (build/tsan) and every test
#   mingw    the Windows DLLs with mingw-w64 for i686 and x86-64 (build/mingw-ARCH): exports and imports of
#            zk8040.dll, qlres32.dll, no warnings, and the calling-convention check on i686
#   wine     both Windows builds with the card's kernel driver and the scenarios (build/mingw-ARCH), run
#            under Wine in a fresh prefix each (32-bit prefix for i686): one process per scenario
#   bench    the benchmarks compile (in build/release) and each runs briefly
#   fuzz     the fuzz targets (clang, libFuzzer, ASan+UBSan; build/fuzz), each run briefly on its seeds
# Every stage runs even when an earlier one failed; the exit code is nonzero
# when any failed. Usage: scripts/test.sh [STAGE...] (default: all stages).
set -uo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
SRC=$(pwd)
BUILD=${ZK_BUILD_ROOT:-$SRC/build}
JOBS=$(nproc)
# The Windows architectures, the main target (that of Windows NT 4.0) first.
MINGW_ARCHS=(i686 x86_64)

# Sanitizer settings; a caller's own settings win.
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:strict_string_checks=1:print_summary=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1:print_summary=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:print_summary=1}
# gtest output stays readable in CI logs.
export GTEST_COLOR=no

log() { printf '\n=== %s\n' "$*"; }

configure() {  # configure DIR [cmake args...]
  local dir=$1
  shift
  cmake -S "$SRC" -B "$dir" -G Ninja "$@"
}

run_ctest() {  # run_ctest DIR [prefix command...]
  local dir=$1
  shift
  "$@" ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$JOBS"
}

# --- stages ------------------------------------------------------------------

# Builds everything it can (a broken program does not stop the others), then
# runs the tests that were built; fails when either step failed.
build_and_test() {  # build_and_test DIR [prefix command...]
  local dir=$1 ok=0
  shift
  "$@" cmake --build "$dir" -j"$JOBS" -- -k 0 || { echo "build in $dir failed" >&2; ok=1; }
  run_ctest "$dir" "$@" || ok=1
  return $ok
}

stage_release() {
  configure "$BUILD/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZK_TESTS=ON -DZK_BENCH=ON -DZK_SANITIZE= &&
    build_and_test "$BUILD/release"
}

stage_asan() {
  configure "$BUILD/asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZK_TESTS=ON -DZK_BENCH=OFF -DZK_SANITIZE=address &&
    build_and_test "$BUILD/asan"
}

# ThreadSanitizer cannot map its shadow memory when the kernel randomises
# addresses with more entropy than it knows; then run without randomisation.
tsan_prefix() {
  local probe="$BUILD/tsan-probe"
  mkdir -p "$BUILD"
  printf '#include <thread>\nint main() { std::thread t([] {}); t.join(); }\n' >"$probe.cpp"
  g++ -fsanitize=thread -pthread "$probe.cpp" -o "$probe" || return 1
  if "$probe" >/dev/null 2>&1; then
    TSAN_PREFIX=()
  elif setarch "$(uname -m)" -R "$probe" >/dev/null 2>&1; then
    echo "tsan: address randomisation defeats ThreadSanitizer here; running without it"
    TSAN_PREFIX=(setarch "$(uname -m)" -R)
  else
    echo "tsan: ThreadSanitizer programs do not run on this machine" >&2
    return 1
  fi
}

stage_tsan() {
  tsan_prefix || return 1
  configure "$BUILD/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZK_TESTS=ON -DZK_BENCH=OFF -DZK_SANITIZE=thread &&
    build_and_test "$BUILD/tsan" "${TSAN_PREFIX[@]}"
}

# Names in one section of objdump -p output, one a line, sorted.
pe_exports() {
  awk '/^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
       on && NF == 0 { on = 0 }
       on && /^\t\[/ { print $NF }' "$1" | sort
}

pe_imports() {  # pe_imports DUMP DLL: the functions imported from DLL (any case)
  awk -v want="$(echo "$2" | tr '[:upper:]' '[:lower:]')" '
       /DLL Name:/ { dll = tolower($3); next }
       NF == 0 { next }
       dll == want && /^\t[0-9a-f]+\t/ { print $NF }' "$1" | sort
}

pe_dlls() {
  awk '/DLL Name:/ { print $3 }' "$1" | sort
}

check_driver_dll() {  # check_driver_dll ARCH
  local arch=$1 mingw=$1-w64-mingw32
  local dll=$BUILD/mingw-$arch/driver/zk8040.dll dump=$BUILD/mingw-$arch/zk8040.objdump ok=0
  [ -f "$dll" ] || { echo "mingw $arch: $dll was not built" >&2; return 1; }
  "$mingw-objdump" -p "$dll" >"$dump" || return 1

  local want have
  want=$(printf '%s\n' DriverProc auxMessage midMessage modMessage mxdMessage widMessage wodMessage | sort)
  have=$(pe_exports "$dump")
  if [ "$have" != "$want" ]; then
    echo "mingw $arch: zk8040.dll must export exactly the seven entry points, undecorated; it exports:" >&2
    printf '  %s\n' $have >&2
    ok=1
  else
    echo "mingw $arch: zk8040.dll exports the seven entry points"
  fi

  have=$(pe_imports "$dump" WINMM.dll)
  local name
  for name in DriverCallback mmTaskCreate DefDriverProc GetDriverModuleHandle; do
    if ! grep -qx "$name" <<<"$have"; then
      echo "mingw $arch: zk8040.dll does not import $name from WINMM.dll" >&2
      ok=1
    fi
  done
  [ $ok -eq 0 ] && echo "mingw $arch: zk8040.dll imports DriverCallback, mmTaskCreate, DefDriverProc, GetDriverModuleHandle from WINMM.dll"

  # A driver must load on its own: no compiler runtime DLL beside it.
  local runtime
  runtime=$(pe_dlls "$dump" | grep -i '^lib' || true)
  if [ -n "$runtime" ]; then
    echo "mingw $arch: zk8040.dll needs compiler runtime DLLs: $(echo $runtime)" >&2
    ok=1
  fi
  echo "mingw $arch: zk8040.dll imports from: $(pe_dlls "$dump" | tr '\n' ' ')"
  return $ok
}

check_lang_dll() {  # check_lang_dll ARCH
  local arch=$1 mingw=$1-w64-mingw32
  local dll=$BUILD/mingw-$arch/lang/qlres32.dll dump=$BUILD/mingw-$arch/qlres32.objdump ok=0
  [ -f "$dll" ] || { echo "mingw $arch: $dll was not built" >&2; return 1; }
  "$mingw-objdump" -p "$dll" >"$dump" || return 1
  # Resource types at the top of the tree: 6 string table, 16 version.
  local type
  for type in 000006 000010; do
    if ! grep -Eq "^[0-9a-f]+   Entry: ID: 0x$type," "$dump"; then
      echo "mingw $arch: qlres32.dll has no resources of type 0x$type" >&2
      ok=1
    fi
  done
  if [ -n "$(pe_dlls "$dump")" ]; then
    echo "mingw $arch: qlres32.dll should import nothing; it imports from $(pe_dlls "$dump" | tr '\n' ' ')" >&2
    ok=1
  fi

  # Its string table holds exactly the rows of lang/strings.inc.
  local res
  res=$(find "$BUILD/mingw-$arch/lang" -name 'qlres32.rc.res' -o -name 'qlres32.rc.obj' | head -n1)
  if [ -z "$res" ]; then
    echo "mingw $arch: the compiled resources of qlres32 are missing" >&2
    return 1
  fi
  local rows table
  rows=$(g++ -E -P -x c++ -D'ZK_STRING(name,id,text)=ZKROW id text' "$SRC/lang/strings.inc" |
    sed -n 's/^ZKROW //p' | sort) || return 1
  table=$("$mingw-windres" -J coff -i "$res" -O rc | sed -n 's/^ *\([0-9][0-9]*\), *\(".*"\)$/\1 \2/p' | sort) || return 1
  if [ -z "$rows" ] || [ "$rows" != "$table" ]; then
    echo "mingw $arch: qlres32.dll's string table differs from lang/strings.inc:" >&2
    diff <(echo "$rows") <(echo "$table") >&2
    ok=1
  else
    echo "mingw $arch: qlres32.dll holds the $(wc -l <<<"$rows") strings of lang/strings.inc and a version resource"
  fi
  return $ok
}

# The card's kernel-mode driver: a native image that needs the kernel alone.
check_card_driver() {  # check_card_driver ARCH
  local arch=$1 sys=$BUILD/mingw-$1/wincard/zk804040.sys dump=$BUILD/mingw-$1/zk804040.objdump
  [ -f "$sys" ] || { echo "mingw $arch: $sys was not built" >&2; return 1; }
  "$arch-w64-mingw32-objdump" -p "$sys" >"$dump" || return 1
  local dlls
  dlls=$(pe_dlls "$dump" | tr '\n' ' ')
  if ! grep -q 'Subsystem.*(NT native)' "$dump" || [ "$dlls" != "ntoskrnl.exe " ]; then
    echo "mingw $arch: zk804040.sys must be a native image importing from ntoskrnl.exe alone; it imports from $dlls" >&2
    return 1
  fi
  echo "mingw $arch: zk804040.sys is a native image importing from ntoskrnl.exe alone"
}

# On x86 a routine the platform calls back with the wrong convention corrupts
# the stack: the platform's own headers must refuse each such routine.
check_conventions() {  # check_conventions ARCH
  local arch=$1 cxx=$1-w64-mingw32-g++-posix ok=0 case
  local compile=("$cxx" -std=c++20 -fsyntax-only -I"$SRC/driver" "$SRC/tests/convention/callbacks.cpp")
  if ! "${compile[@]}" -DZK_CASE=0; then
    echo "mingw $arch: the right calling conventions do not compile" >&2
    return 1
  fi
  for case in 1 2 3 4 5 6; do
    if "${compile[@]}" -DZK_CASE=$case 2>/dev/null; then
      echo "mingw $arch: a wrong calling convention (case $case of tests/convention/callbacks.cpp) compiles" >&2
      ok=1
    fi
  done
  [ $ok -eq 0 ] && echo "mingw $arch: every wrong calling convention fails to compile"
  return $ok
}

mingw_one() {  # mingw_one ARCH
  local arch=$1 dir=$BUILD/mingw-$1 ok=0
  configure "$dir" -DCMAKE_TOOLCHAIN_FILE="$SRC/cmake/mingw-w64-$arch.cmake" -DCMAKE_BUILD_TYPE=Release || return 1
  # Build both DLLs (and zkcpl) even when one fails, to report on each; from scratch, so
  # that every warning shows.
  cmake --build "$dir" --target clean >/dev/null
  local out=$dir/build.log
  cmake --build "$dir" -j"$JOBS" --target zk8040 >"$out" 2>&1 || ok=1
  cmake --build "$dir" -j"$JOBS" --target qlres32 >>"$out" 2>&1 || ok=1
  cmake --build "$dir" -j"$JOBS" --target zkcpl >>"$out" 2>&1 || ok=1
  cmake --build "$dir" -j"$JOBS" --target zk804040 zkcard >>"$out" 2>&1 || ok=1
  cat "$out"
  if grep -q 'warning' "$out"; then
    echo "mingw $arch: the build has warnings:" >&2
    grep 'warning' "$out" >&2
    ok=1
  fi
  check_driver_dll "$arch" || ok=1
  check_lang_dll "$arch" || ok=1
  check_card_driver "$arch" || ok=1
  if [ "$arch" = i686 ]; then check_conventions "$arch" || ok=1; fi
  return $ok
}

stage_mingw() {
  local ok=0 arch
  for arch in "${MINGW_ARCHS[@]}"; do
    mingw_one "$arch" || ok=1
  done
  return $ok
}

# The scenarios of winetests/ under Wine: a fresh prefix, the card's kernel
# driver in the drivers folder, the DLLs in the system folder, and each
# scenario in a process of its own. The driver's own setup (WineSetup, through
# its configuration dialog on a virtual display) creates the card's service
# first; the other scenarios run headless against that service.
wine_one() {  # wine_one ARCH
  local arch=$1 dir=$BUILD/mingw-$1 ok=0
  configure "$dir" -DCMAKE_TOOLCHAIN_FILE="$SRC/cmake/mingw-w64-$arch.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DZK_WINE_TESTS=ON || return 1
  cmake --build "$dir" -j"$JOBS" || return 1
  local loader=wine winearch=win64
  if [ "$arch" = i686 ]; then winearch=win32; fi
  export WINEPREFIX=$BUILD/wine-$arch/prefix WINEARCH=$winearch WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  rm -rf "$BUILD/wine-$arch"
  mkdir -p "$BUILD/wine-$arch"
  local -a run=(env -u DISPLAY timeout 120 "$loader")
  "${run[@]}" wineboot -i >"$BUILD/wine-$arch/wineboot.log" 2>&1
  wineserver -w
  [ -f "$WINEPREFIX/system.reg" ] || { echo "wine $arch: the prefix could not be made ($BUILD/wine-$arch/wineboot.log)" >&2; return 1; }
  local system=$WINEPREFIX/drive_c/windows/system32
  # What a setup program copies; the driver's setup makes the service itself.
  mkdir -p "$system/drivers"
  cp "$dir/driver/zk8040.dll" "$dir/lang/qlres32.dll" "$system/" || return 1
  cp "$dir/wincard/zk804040.sys" "$system/drivers/" || return 1
  local scenarios=$dir/winetests/wine_scenarios.exe names passed=0 failed=0 name
  names=$("${run[@]}" "$scenarios" --gtest_list_tests | tr -d '\r' | awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }')
  # A prefix's desktop keeps the display it started with: none, until it ends.
  wineserver -w
  # The setup's scenarios first, in their order; each gets a display of its own
  # and ends once the prefix is idle, before its display goes.
  for name in $(grep '^WineSetup\.' <<<"$names") $(grep -v '^WineSetup\.' <<<"$names"); do
    local -a how=("${run[@]}")
    case $name in
      WineSetup.*) how=(xvfb-run -a -s "-screen 0 1024x768x24" sh -c 'timeout 120 "$0" "$@"; rc=$?; timeout 60 wineserver -w; exit $rc' "$loader") ;;
    esac
    if "${how[@]}" "$scenarios" --gtest_filter="$name" >"$BUILD/wine-$arch/$name.log" 2>&1; then
      passed=$((passed + 1))
      echo "wine $arch: $name passed"
    else
      failed=$((failed + 1))
      echo "wine $arch: $name FAILED; its output:" >&2
      tr -d '\r' <"$BUILD/wine-$arch/$name.log" | grep -v '^\[ *\(RUN\|OK\|PASSED\|==\|--\)' | head -40 >&2
    fi
  done
  wineserver -k 2>/dev/null
  echo "wine $arch: $passed passed, $failed failed"
  [ -n "$names" ] || { echo "wine $arch: no scenarios" >&2; return 1; }
  [ $failed -eq 0 ]
}

stage_wine() {
  local ok=0 arch
  for arch in "${MINGW_ARCHS[@]}"; do
    ( wine_one "$arch" ) || ok=1
  done
  return $ok
}

stage_bench() {
  # The release stage configured the benchmarks; they are built on their own
  # here so a broken benchmark does not hide the test results.
  if [ ! -f "$BUILD/release/build.ninja" ]; then
    configure "$BUILD/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZK_TESTS=ON -DZK_BENCH=ON -DZK_SANITIZE= ||
      return 1
  fi
  cmake --build "$BUILD/release" -j"$JOBS" --target benchmarks || return 1
  local ok=0 bench found=0
  for bench in "$BUILD"/release/bin/*_bench; do
    [ -x "$bench" ] || continue
    found=1
    echo "--- $(basename "$bench")"
    # A short run: proves each benchmark still works, measures nothing.
    timeout 300 "$bench" --benchmark_min_time=0.01 || { echo "bench: $(basename "$bench") failed" >&2; ok=1; }
  done
  [ $found -eq 1 ] || echo "bench: no benchmarks yet"
  return $ok
}

# Each fuzz target runs this long on a copy of its seed corpus (the repository
# is never written); ZK_FUZZ_SECONDS overrides it.
FUZZ_SECONDS=${ZK_FUZZ_SECONDS:-20}
# A fixed seed makes a failure found by CI reproducible; ZK_FUZZ_SEED changes it.
FUZZ_SEED=${ZK_FUZZ_SEED:-1}

fuzz_one() {  # fuzz_one NAME OUTDIR: runs bin/NAME_fuzz; its log and any failing input stay in OUTDIR
  local name=$1 out=$2
  local bin=$BUILD/fuzz/bin/${name}_fuzz
  [ -x "$bin" ] || { echo "fuzz: $bin was not built" >&2; return 1; }
  mkdir -p "$out/artifacts"
  # The corpus grows while the fuzzer runs: it works on a copy. The emulated
  # machines' roots go there too, in memory where there is some: the registry
  # flushes every change to disk.
  local base=${TMPDIR:-/tmp}
  [ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
  local work
  work=$(mktemp -d "$base/zkfuzz.XXXXXX") || return 1
  cp -R "$SRC/fuzz/corpus/$name" "$work/corpus"
  local ok=0
  # A target's own libFuzzer flags, one line (fuzz/NAME.options), when it has some.
  local extra=()
  [ -f "$SRC/fuzz/$name.options" ] && read -r -a extra <"$SRC/fuzz/$name.options"
  # And its AddressSanitizer options (fuzz/NAME.asan), when it has some.
  local asan=${ASAN_OPTIONS:-}
  [ -f "$SRC/fuzz/$name.asan" ] && read -r asan <"$SRC/fuzz/$name.asan"
  ASAN_OPTIONS=$asan TMPDIR=$work "$bin" -seed="$FUZZ_SEED" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "${extra[@]}" -artifact_prefix="$out/artifacts/" "$work/corpus" >"$out/log" 2>&1 || ok=1
  rm -rf "$work"
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/log" | tail -n1)
  if [ $ok -ne 0 ] || [ -n "$(ls -A "$out/artifacts")" ]; then
    echo "fuzz: $name FAILED after ${runs:-?} runs; the end of its log ($out/log):" >&2
    grep -v '^    #[0-9]' "$out/log" | tail -n 40 >&2
    echo "fuzz: the failing input: $(ls "$out/artifacts"/* 2>/dev/null | tr '\n' ' ')" >&2
    return 1
  fi
  echo "fuzz: $name: ${runs:-?} runs in ${FUZZ_SECONDS}s, no failure"
  fuzz_plant "$name" "$bin" "$out"
}

# A target that can plant a fault of the class it looks for (ZK_FUZZ_PLANT)
# must catch it on its own seeds: proof that its checks still bite. Caught is
# an invariant the target checks, or a sanitizer's report (a read into a
# guard page is one).
fuzz_plant() {  # fuzz_plant NAME BIN OUTDIR
  local name=$1 bin=$2 out=$3
  grep -q ZK_FUZZ_PLANT "$SRC/fuzz/$name.cpp" || return 0
  if ZK_FUZZ_PLANT=1 "$bin" -runs=0 -artifact_prefix="$out/plant-" "$SRC/fuzz/corpus/$name" >"$out/plant.log" 2>&1 ||
    ! grep -q -e 'invariant broken' -e 'ERROR: AddressSanitizer' "$out/plant.log"; then
    echo "fuzz: $name did not catch its planted fault on its seeds ($out/plant.log)" >&2
    return 1
  fi
  echo "fuzz: $name catches its planted fault"
}

stage_fuzz() {
  configure "$BUILD/fuzz" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZK_TESTS=ON \
    -DZK_BENCH=OFF -DZK_SANITIZE=address -DZK_FUZZ=ON || return 1
  cmake --build "$BUILD/fuzz" -j"$JOBS" --target fuzzers || return 1
  local runs=$BUILD/fuzz/runs ok=0 found=0 source name
  rm -rf "$runs"
  for source in "$SRC"/fuzz/*.cpp; do
    name=$(basename "$source" .cpp)
    found=1
    fuzz_one "$name" "$runs/$name" || ok=1
  done
  [ $found -eq 1 ] || { echo "fuzz: no fuzz targets" >&2; return 1; }
  return $ok
}

# --- driver ------------------------------------------------------------------

ALL_STAGES=(release asan tsan mingw wine bench fuzz)
STAGES=("$@")
[ ${#STAGES[@]} -gt 0 ] || STAGES=("${ALL_STAGES[@]}")
for stage in "${STAGES[@]}"; do
  if ! declare -F "stage_$stage" >/dev/null; then
    echo "test.sh: unknown stage $stage (stages: ${ALL_STAGES[*]})" >&2
    exit 2
  fi
done

total_start=$SECONDS
log "setup"
if ! bash "$SRC/scripts/setup.sh"; then
  echo "test.sh: FAILED: setup could not install the tools" >&2
  exit 1
fi

summary=()
failed=()
for stage in "${STAGES[@]}"; do
  log "$stage"
  start=$SECONDS
  if "stage_$stage"; then
    summary+=("$stage ok $((SECONDS - start))s")
  else
    summary+=("$stage FAILED $((SECONDS - start))s")
    failed+=("$stage")
  fi
done

log "summary"
printf '  %s\n' "${summary[@]}"
elapsed=$((SECONDS - total_start))
if [ ${#failed[@]} -eq 0 ]; then
  echo "test.sh: PASSED (${STAGES[*]}) in ${elapsed}s"
  exit 0
fi
echo "test.sh: FAILED (${failed[*]}) in ${elapsed}s"
exit 1
