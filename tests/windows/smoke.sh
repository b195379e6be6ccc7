#!/usr/bin/env bash
# End-to-end run of the Windows build under Wine, in a Wine prefix of its own: an engine whose
# only port the system refuses says how to find the reserved ranges; the engine answers /health
# as "win32", and a download from a loopback server on this side (nginx, rate-limited so that
# it can be paused midway) into a folder with a Chinese name shows its path with "\", is
# paused, survives a kill of the engine (the restarted engine finds it in its task journal,
# still paused), is resumed and ends "done", byte-exact.
set -euo pipefail
exe=$(realpath "${1:?usage: smoke.sh tarnix-component.exe}")
work=$(mktemp -d /tmp/tarnix-winsmoke.XXXXXX)
nginx_pid=
engine_pid=
cleanup() {
  [ -n "$engine_pid" ] && kill "$engine_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  WINEPREFIX=$work/prefix wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM
export WINEPREFIX=$work/prefix WINEDEBUG=-all
wineboot -i >/dev/null 2>&1

here=$(dirname "$(realpath "$0")")
. "$here/common.sh"
. "$here/file_server.sh"

# The file server: 256 KiB/s per connection keeps the task running long enough to pause it.
mkdir -p "$work/root"
start_file_server "$work" 256k
head -c $((12 * 1024 * 1024 + 12345)) /dev/urandom >"$work/www/movie.bin"

# The engine, with its download root on the Linux side (Wine's Z: drive).
port=$(free_port)
root_win="Z:$(echo "$work/root" | tr / '\\')"
start_engine() {
  (cd "$work" && TARN_PORT=$port TARN_ALLOW_LOCAL_TEST=1 TARN_DOWNLOAD_ROOT="$root_win" \
    exec wine "$exe" --no-ui >>"$work/engine.out" 2>&1) &
  engine_pid=$!
}

# A port in a range the system reserved (Hyper-V, WSL, Docker) is refused with an access
# error; the bind step is told so by the test switch, and the log says what to do.
rc=0
(cd "$work" && TARN_PORT=$port TARN_TEST_BIND_REFUSED=$port exec wine "$exe" --no-ui \
  >"$work/refused.out" 2>&1) || rc=$?
log=$(find "$WINEPREFIX/drive_c/users" -name component.log | head -n 1)
[ "$rc" = 1 ] && grep -q "excludedportrange protocol=tcp" "$log" ||
  { echo "smoke: refused port: exit status $rc, log:" >&2; cat "$log" >&2; exit 1; }
echo "smoke: a refused port is explained in the log"

start_engine

wait_for "api http://127.0.0.1:$port/health >/dev/null" "the engine" 60
platform=$(api "http://127.0.0.1:$port/health" | json 'd["platform"]')
[ "$platform" = win32 ] || { echo "smoke: platform is $platform" >&2; exit 1; }
echo "smoke: /health platform win32"

started=$(post /download "{\"url\":\"http://127.0.0.1:$file_port/movie.bin\",\"subdir\":\"中文目录\",\"fileName\":\"影片.bin\",\"conns\":2}")
id=$(echo "$started" | json 'd["id"]') || { echo "smoke: start failed: $started" >&2; exit 1; }
status() { api "http://127.0.0.1:$port/download/status?id=$id" | json "d['task']['$1']"; }
want_dest="$root_win\\中文目录\\影片.bin"
[ "$(status dest)" = "$want_dest" ] || { echo "smoke: dest $(status dest), not $want_dest" >&2; exit 1; }
echo "smoke: dest $want_dest"

wait_for '[ "$(status done)" -gt 1048576 ]' "the first MiB" 60
post /download/pause "{\"id\":\"$id\"}" >/dev/null
wait_for '[ "$(status state)" = paused ]' "the pause" 30
at_pause=$(status done)
sleep 1
[ "$(status done)" = "$at_pause" ] || { echo "smoke: bytes grew while paused" >&2; exit 1; }
echo "smoke: paused at $at_pause bytes"

# Killed while paused: the next engine finds the task in its journal, paused as it was, and
# continues it from its part file.
kill -KILL "$engine_pid"
wait "$engine_pid" 2>/dev/null || true
start_engine
wait_for "api http://127.0.0.1:$port/health >/dev/null" "the restarted engine" 60
[ "$(status state)" = paused ] || { echo "smoke: restored as $(status state)" >&2; exit 1; }
echo "smoke: restored after a kill, paused"
post /download/resume "{\"id\":\"$id\"}" >/dev/null
wait_for '[ "$(status state)" = done ]' "the download to finish" 120
resumed=$(status resumedMB)
python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) > 0 else 1)" "$resumed" ||
  { echo "smoke: nothing of the first run was kept" >&2; exit 1; }
echo "smoke: $resumed MB of the first run kept"

got="$work/root/中文目录/影片.bin"
[ -f "$got" ] || { echo "smoke: no file at $got; dest is $(status dest)" >&2; ls -R "$work/root" >&2; exit 1; }
cmp "$work/www/movie.bin" "$got"
echo "smoke: done, byte-exact"
post /shutdown '{}' >/dev/null || true
wait "$engine_pid" 2>/dev/null || true
engine_pid=
echo "smoke: passed"
