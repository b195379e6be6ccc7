#!/usr/bin/env bash
# Sets up, builds (Release) and runs the engine in the foreground.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh build
. scripts/ccache.sh
cmake -S . -B build-release -G Ninja "${ccache_launcher[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DTARNIX_TESTS=OFF >/dev/null
cmake --build build-release --target tarnix-component
export TARN_DOWNLOAD_ROOT="${TARN_DOWNLOAD_ROOT:-$HOME/Downloads}"
exec build-release/tarnix-component "$@"
