#!/usr/bin/env bash
# Runs the Windows test programs (the TLS probe's with a TLS listener on loopback) and then the
# installer's test in one Wine prefix, and the end-to-end smoke in a prefix of its own; each
# prefix is removed afterwards.
# Usage: tests/windows/run.sh build-win
set -euo pipefail
dir=$(realpath "${1:?usage: run.sh build-win}")
here=$(dirname "$(realpath "$0")")
prefix=$(mktemp -d /tmp/tarnix-winprefix.XXXXXX)
tls_pid=
cleanup() {
  [ -n "$tls_pid" ] && kill "$tls_pid" 2>/dev/null || true
  WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT
export WINEPREFIX=$prefix WINEDEBUG=-all
wineboot -i >/dev/null 2>&1

# The TLS edge probe's peer: a listener on port 443 of an address of its own in 127/8, with a
# certificate made now (nobody listens on .2 of the same range).
tls=$prefix/tls
mkdir -p "$tls"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tls/key.pem" -out "$tls/cert.pem" -days 1 \
  -subj /CN=edge.tarnix.test -addext subjectAltName=DNS:edge.tarnix.test 2>/dev/null
edge=127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).1
python3 "$here/tls_listener.py" "$edge" "$tls/cert.pem" "$tls/key.pem" >"$tls/out" 2>&1 &
tls_pid=$!
for _ in $(seq 50); do grep -q ready "$tls/out" 2>/dev/null && break; sleep 0.1; done
ca_win="Z:$(echo "$tls/cert.pem" | tr / '\\')"
export TARN_TEST_TLS_EDGE=$edge TARN_TEST_TLS_CA=$ca_win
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
