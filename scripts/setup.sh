#!/usr/bin/env bash
# Installs the Debian packages that are missing for one purpose:
#   scripts/setup.sh build   the engine's own build (./run.sh)
#   scripts/setup.sh test    the build and every test suite (./test.sh, scripts/fuzz.sh)
#   scripts/setup.sh bench   the tests and the peers the benchmarks measure against
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-test}

build=(build-essential cmake ninja-build pkg-config
       libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libssl-dev)
# ccache keeps compiled objects between builds and clones; clang for fuzzing and the
# thread-safety analysis; mingw-w64, Wine and dpkg-dev (source packages) for the Windows build
# and its tests, NSIS for its installer; nginx, curl, python3 and openssl serve and drive the
# Windows tests and smoke; Chromium the page.
test=(ccache clang-format googletest libgtest-dev libgmock-dev libbenchmark-dev
      clang-16 libclang-rt-16-dev
      mingw-w64 wine wine64 dpkg-dev nsis
      nginx curl python3 openssl
      chromium fonts-wqy-microhei)
bench=(aria2 axel wrk)

case $mode in
  build) pkgs=("${build[@]}") ;;
  test) pkgs=("${build[@]}" "${test[@]}") ;;
  bench) pkgs=("${build[@]}" "${test[@]}" "${bench[@]}") ;;
  *) echo "usage: scripts/setup.sh build|test|bench" >&2; exit 2 ;;
esac
# Node.js and npm run the browser tests; some images bring their own build of both.
if [ "$mode" != build ]; then
  command -v node >/dev/null && command -v npm >/dev/null || pkgs+=(nodejs npm)
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The browser tests' one dependency, from the npm registry, as the lock file pins it.
if [ "$mode" != build ] && [ ! -d tests/browser/node_modules/playwright-core ]; then
  echo "setup: installing the browser test dependencies"
  npm ci --prefix tests/browser --no-audit --no-fund --loglevel=error >/dev/null
fi
