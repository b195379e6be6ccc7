#!/usr/bin/env bash
# Builds the libraries of the Windows cross build into build-win/deps, from Debian's own
# source packages: libcurl (Schannel TLS, no OpenSSL), the full cpp-httplib header, and
# GoogleTest; nlohmann/json is the installed header. Each is skipped when already built.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
deps=$root/build-win/deps
work=$root/build-win/deps-src
toolchain=$root/cmake/mingw-w64.cmake
mkdir -p "$deps/include" "$work"

# A private apt state for source packages, so the machine's apt configuration stays as it is.
aptsrc() {
  local state=$work/apt
  if [ ! -f "$state/sources.list" ]; then
    mkdir -p "$state/lists/partial" "$state/cache/archives/partial"
    local suite
    suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
    cat >"$state/sources.list" <<LIST
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $suite main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security $suite-security main
LIST
  fi
  local opts=(-o "Dir::Etc::SourceList=$state/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache"
    -o Dir::State::status=/var/lib/dpkg/status -o APT::Sandbox::User=root)
  [ -n "$(ls "$state/lists" 2>/dev/null | grep -v partial)" ] || apt-get "${opts[@]}" update -qq
  (cd "$work" && apt-get "${opts[@]}" source --download-only -qq "$1" >/dev/null)
  local dsc
  dsc=$(ls "$work"/"$1"_*.dsc | tail -n 1)
  rm -rf "$work/$1"
  dpkg-source -x "$dsc" "$work/$1" >/dev/null
}

if [ ! -f "$deps/lib/libcurl.a" ]; then
  echo "windows-deps: building libcurl (Schannel)"
  aptsrc curl
  cmake -S "$work/curl" -B "$work/curl-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_CURL_EXE=OFF -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_DISABLE_LDAP=ON \
    -DCURL_ZLIB=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF -DENABLE_MANUAL=OFF \
    -DBUILD_TESTING=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
    -DENABLE_UNIX_SOCKETS=OFF >"$work/curl-configure.log"
  cmake --build "$work/curl-build" -j3 >"$work/curl-build.log"
  cmake --install "$work/curl-build" >/dev/null
fi

if [ ! -f "$deps/include/httplib.h" ]; then
  echo "windows-deps: taking the cpp-httplib header"
  aptsrc cpp-httplib
  cp "$work/cpp-httplib/httplib.h" "$deps/include/httplib.h"
fi

if [ ! -d "$deps/include/nlohmann" ]; then
  cp -r /usr/include/nlohmann "$deps/include/nlohmann"
fi

if [ ! -f "$deps/lib/libgtest.a" ]; then
  echo "windows-deps: building GoogleTest"
  src=/usr/src/googletest
  if [ ! -f "$src/CMakeLists.txt" ]; then
    aptsrc googletest
    src=$work/googletest
  fi
  cmake -S "$src" -B "$work/gtest-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" >"$work/gtest-configure.log"
  cmake --build "$work/gtest-build" -j3 >"$work/gtest-build.log"
  cmake --install "$work/gtest-build" >/dev/null
fi
