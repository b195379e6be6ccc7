#!/usr/bin/env bash
# Builds the libraries of the Windows cross build from Debian's own source packages: libcurl
# (Schannel TLS, no OpenSSL), the full cpp-httplib header, and GoogleTest; nlohmann/json is the
# installed header. They are built once per machine into a cache outside the clone,
#   ${XDG_CACHE_HOME:-~/.cache}/tarnix/win-deps-<key>
# where the key hashes this script, the toolchain file and the installed versions of the cross
# toolchain and of the packages whose sources are built (dpkg's records only: no package index
# is asked). The same key reuses the folder; a changed one builds a new folder beside it, in a
# temporary folder renamed into place when complete. Prints the folder on standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
toolchain=$root/cmake/mingw-w64.cmake
cache=${XDG_CACHE_HOME:-$HOME/.cache}/tarnix
jobs=${TARNIX_JOBS:-$(nproc)}

command -v x86_64-w64-mingw32-g++-posix >/dev/null ||
  { echo "windows-deps: mingw-w64 is missing (scripts/setup.sh test installs it)" >&2; exit 1; }

# The binary packages built from the same sources as the libraries (their versions are the
# sources' versions), the cross toolchain and the build tool.
sources=(curl:libcurl4-openssl-dev cpp-httplib:libcpp-httplib-dev googletest:googletest
         nlohmann-json3:nlohmann-json3-dev)
tools=(mingw-w64 mingw-w64-x86-64-dev gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix
       binutils-mingw-w64-x86-64 cmake ninja-build)
installed() { dpkg-query -W -f='${Package}=${Version} ${db:Status-Abbrev}\n' "$@" 2>/dev/null || true; }
versions=$(installed "${sources[@]#*:}" "${tools[@]}")
key=$(cat scripts/windows-deps.sh "$toolchain" - <<<"$versions" | sha256sum | cut -c1-16)
deps=$cache/win-deps-$key

if [ -d "$deps" ]; then
  touch "$deps"
  echo "$deps"
  exit 0
fi

# One builder at a time per machine; a build killed midway leaves only a temporary folder,
# which the next builder removes.
mkdir -p "$cache"
exec 9>"$cache/win-deps.lock"
flock 9
if [ -d "$deps" ]; then
  echo "$deps"
  exit 0
fi
rm -rf "$cache"/win-deps-*.tmp.*
tmp=$(mktemp -d "$cache/win-deps-$key.tmp.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/deps
work=$tmp/src
mkdir -p "$prefix/include" "$work"
echo "windows-deps: building into $deps" >&2

# Objects of an earlier build of the same sources come from ccache, when it is there.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$tmp
fi

# Runs a step with its output in a log, shown when the step fails.
logged() { # log, command...
  local log=$work/$1; shift
  "$@" >"$log" 2>&1 || { tail -40 "$log" >&2; echo "windows-deps: failed, see above" >&2; exit 1; }
}

# A private apt state for source packages, so the machine's apt configuration stays as it is.
# Takes the version installed on this machine when the archive still has it, else the newest.
aptsrc() { # source package, binary package of it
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
  [ -n "$(ls "$state/lists" 2>/dev/null | grep -v partial)" ] || logged apt-update.log apt-get "${opts[@]}" update
  local version
  version=$(dpkg-query -W -f='${Version}' "$2" 2>/dev/null || true)
  (cd "$work" && { apt-get "${opts[@]}" source --download-only -qq "$1=$version" >/dev/null 2>&1 ||
                   apt-get "${opts[@]}" source --download-only -qq "$1" >/dev/null; })
  local dsc
  dsc=$(ls "$work"/"$1"_*.dsc | tail -n 1)
  logged "unpack-$1.log" dpkg-source -x "$dsc" "$work/$1"
  echo "source $(basename "$dsc" .dsc)" >>"$prefix/VERSIONS"
}

{ echo "key $key"; echo "$versions"; } >"$prefix/VERSIONS"

echo "windows-deps: building libcurl (Schannel)" >&2
aptsrc curl libcurl4-openssl-dev
logged curl-configure.log cmake -S "$work/curl" -B "$work/curl-build" -G Ninja "${launcher[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
  -DCURL_DISABLE_LDAP=ON -DCURL_ZLIB=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF \
  -DENABLE_MANUAL=OFF -DBUILD_TESTING=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
  -DENABLE_UNIX_SOCKETS=OFF
logged curl-build.log cmake --build "$work/curl-build" -j"$jobs"
logged curl-install.log cmake --install "$work/curl-build"

echo "windows-deps: taking the cpp-httplib header" >&2
aptsrc cpp-httplib libcpp-httplib-dev
cp "$work/cpp-httplib/httplib.h" "$prefix/include/httplib.h"

cp -r /usr/include/nlohmann "$prefix/include/nlohmann"

echo "windows-deps: building GoogleTest" >&2
src=/usr/src/googletest
if [ ! -f "$src/CMakeLists.txt" ]; then
  aptsrc googletest googletest
  src=$work/googletest
fi
logged gtest-configure.log cmake -S "$src" -B "$work/gtest-build" -G Ninja "${launcher[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix"
logged gtest-build.log cmake --build "$work/gtest-build" -j"$jobs"
logged gtest-install.log cmake --install "$work/gtest-build"

# Folders of other keys that no build used for a month.
find "$cache" -maxdepth 1 -name 'win-deps-*' ! -name '*.tmp.*' -mtime +30 -exec rm -rf {} +
mv -T "$prefix" "$deps"
echo "$deps"
