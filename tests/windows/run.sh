#!/usr/bin/env bash
# Runs the Windows test programs and then the installer's test in one Wine prefix, and the
# end-to-end smoke in a prefix of its own; each prefix is removed afterwards.
# Usage: tests/windows/run.sh build-win
set -euo pipefail
dir=$(realpath "${1:?usage: run.sh build-win}")
here=$(dirname "$(realpath "$0")")
prefix=$(mktemp -d /tmp/tarnix-winprefix.XXXXXX)
cleanup() {
  WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT
export WINEPREFIX=$prefix WINEDEBUG=-all
wineboot -i >/dev/null 2>&1
status=0
for t in "$dir"/*_win_tests.exe; do
  [ -f "$t" ] || continue
  echo "== wine $(basename "$t")"
  (cd "$prefix" && timeout 300 wine "$t" --gtest_brief=1) || status=1
done
echo "== wine installer"
"$here/installer.sh" "$dir" || status=1
echo "== wine smoke"
"$here/smoke.sh" "$dir/tarnix-component.exe" || status=1
exit $status
