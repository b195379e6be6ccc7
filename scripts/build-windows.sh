#!/usr/bin/env bash
# Cross-builds the engine for 64-bit Windows with mingw-w64: build-win/tarnix-component.exe, the
# Windows test programs (build-win/*_win_tests.exe) and the per-user installer
# build-win/TarnixSetup-<version>.exe (NSIS). Needs what `scripts/setup.sh test` installs; the
# libraries come from scripts/windows-deps.sh (built once per machine).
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

# The installer: the engine's own version, and the extension ids of packaging/extension-ids.txt.
version=$(sed -n 's/.*kEngineVersion = "\([0-9.]*\)".*/\1/p' src/engine/identity.h)
[ -n "$version" ] || { echo "build-windows: no kEngineVersion in src/engine/identity.h" >&2; exit 1; }
ids=$(sed -e 's/#.*//' packaging/extension-ids.txt | xargs)
rm -f build-win/TarnixSetup-*.exe
makensis -V2 -DVERSION="$version" -DPROGRAM="$PWD/build-win/tarnix-component.exe" \
  -DEXTENSION_IDS="$ids" -DOUTFILE="$PWD/build-win/TarnixSetup-$version.exe" \
  packaging/windows/tarnix.nsi
echo "build-windows: build-win/tarnix-component.exe build-win/TarnixSetup-$version.exe"
