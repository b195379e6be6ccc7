#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need, when missing.
set -euo pipefail
cd "$(dirname "$0")/.."

pkgs=(
  build-essential cmake ninja-build pkg-config clang-format
  libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libssl-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  curl nginx aria2 axel wrk
  chromium fonts-wqy-microhei
  clang-16 libclang-rt-16-dev
  mingw-w64 wine wine64 dpkg-dev python3
)
# Node.js and npm run the browser tests; some images bring their own build of both.
command -v node >/dev/null && command -v npm >/dev/null || pkgs+=(nodejs npm)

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
if [ ! -d tests/browser/node_modules/playwright-core ]; then
  echo "setup: installing the browser test dependencies"
  npm ci --prefix tests/browser --no-audit --no-fund --loglevel=error >/dev/null
fi
