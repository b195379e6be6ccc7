# shellcheck shell=bash disable=SC2034
# Sourced by the build scripts from the top of the checkout: compile through ccache when it is
# installed (its cache is in the home folder), sharing objects between checkouts in different
# folders: paths under the checkout are hashed relative to it (the build names the checkout in
# debug information relative to itself, too).
#   cmake ... "${ccache_launcher[@]}"
if command -v ccache >/dev/null; then
  ccache_launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$PWD
else
  ccache_launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=)
fi
