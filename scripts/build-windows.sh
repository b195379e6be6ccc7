#!/usr/bin/env bash
# Cross-builds the engine for 64-bit Windows with mingw-w64: build-win/tarnix-component.exe and
# the Windows test programs (build-win/*_win_tests.exe). Needs what `scripts/setup.sh test`
# installs; the libraries come from scripts/windows-deps.sh (built once per machine).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/ccache.sh
deps=$(scripts/windows-deps.sh)
jobs=${TARNIX_JOBS:-$(nproc)}
cmake -S . -B build-win/out -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  "${ccache_launcher[@]}" -DCMAKE_BUILD_TYPE=Release -DTARNIX_WIN_DEPS="$deps" \
  -DCMAKE_PREFIX_PATH="$deps" -DTARNIX_BENCH=OFF >/dev/null
cmake --build build-win/out -j"$jobs"
cp build-win/out/tarnix-component.exe build-win/
for t in build-win/out/*_win_tests.exe; do [ -f "$t" ] && cp "$t" build-win/; done
echo "build-windows: build-win/tarnix-component.exe"
