#!/usr/bin/env bash
# Sets up, builds and runs every test suite: a plain build (with clang's thread-safety analysis
# over its sources, and the status page in headless Chromium), the Windows build under Wine,
# AddressSanitizer+UBSan and ThreadSanitizer builds.
# Exits non-zero on any failure and prints how long each phase took.
#   ./test.sh          everything (what CI runs)
#   ./test.sh quick    the format check and the plain build with its tests only
# TARNIX_JOBS sets the parallel build and test jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")"
mode=${1:-all}
case $mode in
  all | quick) ;;
  *) echo "usage: ./test.sh [quick]" >&2; exit 2 ;;
esac

times=()
current=
phase() { # name, command...
  current=$1
  started=$SECONDS
  shift
  echo "== $current"
  "$@"
  echo "== $current took $((SECONDS - started)) s"
  times+=("$(printf '%-18s %5d s' "$current" $((SECONDS - started)))")
  current=
}
summary() {
  if [ -s "${CCACHE_STATSLOG:-}" ]; then
    echo "== ccache, this run"
    ccache --show-log-stats | grep -v '^Local storage:$'
  fi
  echo "== phase times"
  printf '%s\n' "${times[@]}"
  echo "== total $SECONDS s"
}
finish() {
  local status=$?
  if [ "$status" -ne 0 ] && [ -n "$current" ]; then
    echo "== $current failed after $((SECONDS - started)) s"
    summary
  fi
  [ -z "${CCACHE_STATSLOG:-}" ] || rm -f "$CCACHE_STATSLOG"
}
trap finish EXIT

phase setup scripts/setup.sh test
jobs=${TARNIX_JOBS:-$(nproc)}
. scripts/ccache.sh
if command -v ccache >/dev/null; then
  # This run's own hits and misses, whatever else uses the cache.
  export CCACHE_STATSLOG
  CCACHE_STATSLOG=$(mktemp /tmp/tarnix-ccache-stats.XXXXXX)
fi

format() {
  local sources
  sources=$(git ls-files -co --exclude-standard -- 'src/*.cc' 'src/*.h' 'tests/*.cc' 'tests/*.h' 'bench/*.cc' 'bench/*.h' | while read -r f; do [ -f "$f" ] && echo "$f"; done)
  # shellcheck disable=SC2086
  clang-format --dry-run -Werror $sources
}
build() { # build folder, cmake options...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "${ccache_launcher[@]}" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}
run_tests() { # build folder
  ctest --test-dir "$1" -j"$jobs" --output-on-failure --timeout 300
}
asan() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_tests build-asan
}
tsan() {
  # TSan of this toolchain needs a fixed memory layout.
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp" \
    setarch "$(uname -m)" -R ctest --test-dir build-tsan -j"$jobs" --output-on-failure --timeout 300
}

phase clang-format format
phase "build plain" build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
phase "test plain" run_tests build
if [ "$mode" = quick ]; then
  summary
  echo "== plain suite passed"
  exit 0
fi
phase "thread safety" env TARNIX_JOBS="$jobs" scripts/thread_safety.sh build
phase "browser tests" env TARNIX_BIN="$PWD/build/tarnix-component" node --test tests/browser/
phase "windows libraries" scripts/windows-deps.sh
phase "windows build" scripts/build-windows.sh
phase "windows tests" tests/windows/run.sh build-win
phase "build asan" build build-asan -DCMAKE_BUILD_TYPE=Debug -DTARNIX_SANITIZE=address -DTARNIX_BENCH=OFF
phase "test asan" asan
phase "build tsan" build build-tsan -DCMAKE_BUILD_TYPE=Debug -DTARNIX_SANITIZE=thread -DTARNIX_BENCH=OFF
phase "test tsan" tsan
summary
echo "== all suites passed"
