#!/usr/bin/env bash
# Sets up, builds and runs every test suite: a plain build, AddressSanitizer+UBSan and
# ThreadSanitizer. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh test

jobs=$(nproc)
sources=$(git ls-files -co --exclude-standard -- 'src/*.cc' 'src/*.h' 'tests/*.cc' 'tests/*.h' 'bench/*.cc' 'bench/*.h' | while read -r f; do [ -f "$f" ] && echo "$f"; done)
echo "== clang-format"
# shellcheck disable=SC2086
clang-format --dry-run -Werror $sources

suite() {
  local dir=$1; shift
  echo "== build $dir"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  echo "== test $dir"
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 300
}

suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== browser tests"
TARNIX_BIN="$PWD/build/tarnix-component" node --test tests/browser/
echo "== windows build (mingw-w64)"
scripts/build-windows.sh
echo "== windows tests (wine)"
tests/windows/run.sh build-win
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  suite build-asan -DCMAKE_BUILD_TYPE=Debug -DTARNIX_SANITIZE=address -DTARNIX_BENCH=OFF
# TSan of this toolchain needs a fixed memory layout.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp" \
  setarch "$(uname -m)" -R bash -c "set -euo pipefail; $(declare -f suite); jobs=$jobs; suite build-tsan -DCMAKE_BUILD_TYPE=Debug -DTARNIX_SANITIZE=thread -DTARNIX_BENCH=OFF"
echo "== all suites passed"
