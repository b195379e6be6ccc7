#!/usr/bin/env bash
# The Windows installer under Wine, in one Wine prefix, step by step as a user meets it:
#  1. a silent install: the program, the manifests naming it, every browser's key and the
#     uninstall entry are in place; the installed program answers native-messaging frames
#     (ping, ensure_running, which starts the engine) and /health;
#  2. an upgrade while that engine runs a paused download and a browser's native-messaging host
#     still holds the program: the installer waits for the host, stops the engine through its
#     own shutdown, replaces the program, and starts the engine again with its task journal;
#  3. a silent uninstall: everything installed is gone, downloads, part files, the journal and
#     the log stay;
#  4. an install into a folder with a Chinese name (/D=) with extra ids and the autostart
#     entry, whose engine finishes the download that the uninstall interrupted; --shutdown
#     stops it; its uninstall keeps an autostart entry that starts another program.
# Usage: installer.sh build-win. A ready prefix may come in WINEPREFIX (else one of its own);
# KEEP=1 leaves the work folder (server files, downloads, the prefix of its own) for a look.
set -euo pipefail
dir=$(realpath "${1:?usage: installer.sh build-win}")
setups=("$dir"/TarnixSetup-*.exe)
setup=${setups[0]}
[ -f "$setup" ] || { echo "installer: no TarnixSetup-*.exe in $dir" >&2; exit 1; }
version=$(basename "$setup" .exe)
version=${version#TarnixSetup-}
here=$(dirname "$(realpath "$0")")
. "$here/common.sh"
. "$here/file_server.sh"
work=$(mktemp -d /tmp/tarnix-wininst.XXXXXX)
own_prefix=
if [ -z "${WINEPREFIX:-}" ]; then
  own_prefix=$work/prefix
  export WINEPREFIX=$own_prefix
fi
nginx_pid=
holder_pid=
setup_pid=
cleanup() {
  [ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null || true
  [ -n "$setup_pid" ] && kill "$setup_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  # The engines this test started run inside the prefix; ending its server ends them.
  wineserver -k 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM
# A command that ends the test through set -e says which one it was.
trap 'echo "installer: line $LINENO: a command ended with status $?" >&2' ERR
# Arguments with Chinese text reach Windows programs as UTF-8 decodes them.
export LC_ALL=C.UTF-8 WINEDEBUG=-all
[ -z "$own_prefix" ] || wineboot -i >/dev/null 2>&1
# One server for every step (each program then starts in a fraction of a second), once the
# one of earlier programs has gone.
wineserver -w
wineserver -p

fail() { echo "installer: $*" >&2; exit 1; }
step() { echo "installer: [$SECONDS s] $*"; }
unix_path() { winepath -u "$1" 2>/dev/null; }
# Every value below HKCU\Software, one "key<TAB>name<TAB>value" line each ("@" names a key's
# default value, numbers in decimal), into $work/hkcu.tsv. Read from an export: the console
# would print Chinese text as question marks.
reg_snapshot() {
  wine reg export 'HKCU\Software' "$work/hkcu.reg" /y >/dev/null 2>&1 || fail "reg export"
  python3 - "$work/hkcu.reg" >"$work/hkcu.tsv" <<'PY'
import re, sys
key = None
for line in open(sys.argv[1], encoding="utf-16").read().splitlines():
    if line.startswith("[HKEY_CURRENT_USER\\") and line.endswith("]"):
        key = line[len("[HKEY_CURRENT_USER\\"):-1]
        print(f"{key}\t\t")
        continue
    m = re.match(r'^(@|"((?:[^"\\]|\\.)*)")=(?:"((?:[^"\\]|\\.)*)"|dword:([0-9a-f]{8}))$', line)
    if key is None or not m:
        continue
    unescape = lambda t: re.sub(r"\\(.)", r"\1", t)
    name = "@" if m.group(1) == "@" else unescape(m.group(2))
    value = unescape(m.group(3)) if m.group(3) is not None else str(int(m.group(4), 16))
    print(f"{key}\t{name}\t{value}")
PY
}
# A value of the last snapshot; status 1 when it is missing.
# (awk takes them from the environment: "-v" would read the backslashes as escapes)
reg_value() { # key, name
  K=$1 N=$2 awk -F '\t' '$1 == ENVIRON["K"] && $2 == ENVIRON["N"] { print $3; found = 1 }
    END { exit !found }' "$work/hkcu.tsv"
}
key_exists() { K=$1 awk -F '\t' '$1 == ENVIRON["K"] { found = 1 } END { exit !found }' "$work/hkcu.tsv"; }

# One native-messaging request to a program, as a browser sends it: a length-prefixed frame on
# standard input, the framed reply read back in binary.
native_request() { # JSON, program arguments...
  python3 - "$@" <<'PY'
import json, struct, subprocess, sys
body = sys.argv[1].encode()
run = subprocess.run(["wine"] + sys.argv[2:], input=struct.pack("<I", len(body)) + body,
                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60)
out = run.stdout
if run.returncode != 0 or len(out) < 4:
    sys.exit(f"native host: status {run.returncode}, {len(out)} bytes out")
n = struct.unpack("<I", out[:4])[0]
if len(out) != 4 + n:
    sys.exit(f"native host: a frame of {n} bytes, {len(out) - 4} bytes after it")
print(json.dumps(json.loads(out[4:])))
PY
}

host=com.kovalo.downloader
keys=("Software\\Google\\Chrome" "Software\\Chromium" "Software\\Microsoft\\Edge"
      "Software\\BraveSoftware\\Brave-Browser" "Software\\Mozilla")
uninst_key='Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarnix'
run_key='Software\Microsoft\Windows\CurrentVersion\Run'
autostart=KovaloAutoDownloaderComponent
# The ids of the list the installer is built with, by browser family (Firefox's hold an "@").
list_ids=$(sed -e 's/#.*//' "$here/../../packaging/extension-ids.txt" | xargs -n 1)
list_chrome=$(grep -v @ <<<"$list_ids" | xargs || true)
list_firefox=$(grep @ <<<"$list_ids" | xargs || true)
extra_chrome=ponmlkjihgfedcbaponmlkjihgfedcba
extra_firefox='{daf44bf7-a45e-4450-979c-91cf07434c3d}'

# Everything an install puts in place, for the program folder (Windows form) and the ids.
check_installed() { # folder, chromium ids (space-separated), firefox ids
  local folder=$1 exe="$1\\tarnix-component.exe" ufolder
  ufolder=$(unix_path "$folder")
  for f in tarnix-component.exe uninstall.exe "$host.json" "$host.firefox.json"; do
    [ -f "$ufolder/$f" ] || fail "missing $folder\\$f"
  done
  cmp -s "$ufolder/tarnix-component.exe" "$dir/tarnix-component.exe" || fail "the installed program is not this build's"
  reg_snapshot
  for k in "${keys[@]}"; do
    local want="$folder\\$host.json"
    [ "$k" = 'Software\Mozilla' ] && want="$folder\\$host.firefox.json"
    got=$(reg_value "$k\\NativeMessagingHosts\\$host" @) || fail "no key HKCU\\$k\\NativeMessagingHosts\\$host"
    [ "$got" = "$want" ] || fail "HKCU\\$k\\NativeMessagingHosts\\$host names $got, not $want"
  done
  python3 - "$ufolder/$host.json" "$ufolder/$host.firefox.json" "$exe" "$2" "$3" <<'PY' || fail "manifests"
import json, sys
chromium, firefox = (json.load(open(p, encoding="utf-8")) for p in sys.argv[1:3])
exe, ids, addons = sys.argv[3], sys.argv[4].split(), sys.argv[5].split()
for m in (chromium, firefox):
    assert m["name"] == "com.kovalo.downloader" and m["type"] == "stdio", m
    assert m["path"] == exe, (m["path"], exe)
assert chromium["allowed_origins"] == [f"chrome-extension://{i}/" for i in ids], chromium
assert firefox["allowed_extensions"] == addons, firefox
assert "allowed_origins" not in firefox and "allowed_extensions" not in chromium
PY
  field() { reg_value "$uninst_key" "$1"; }
  [ "$(field DisplayName)" = Tarnix ] || fail "uninstall entry: DisplayName"
  [ "$(field DisplayVersion)" = "$version" ] || fail "uninstall entry: DisplayVersion"
  [ "$(field Publisher)" = Kovalo ] || fail "uninstall entry: Publisher"
  [ "$(field InstallLocation)" = "$folder" ] || fail "uninstall entry: InstallLocation"
  [ "$(field UninstallString)" = "\"$folder\\uninstall.exe\"" ] || fail "uninstall entry: UninstallString"
  [ "$(field QuietUninstallString)" = "\"$folder\\uninstall.exe\" /S" ] || fail "uninstall entry: QuietUninstallString"
  size=$(field EstimatedSize)
  (( size > 1000 )) || fail "uninstall entry: EstimatedSize $size KiB"
}

# Runs the uninstaller silently; it hands over to a copy of itself and returns at once, so its
# end shows as its files and then the uninstall entry going.
uninstall() { # folder
  local ufolder
  ufolder=$(unix_path "$1")
  wine "$ufolder/uninstall.exe" /S || fail "the uninstaller ended with $?"
  # The folder goes just before the entry, its last step.
  wait_for "[ ! -e '$ufolder/uninstall.exe' ]" "the uninstaller" 90
  wait_for "reg_snapshot && ! key_exists '$uninst_key'" "the uninstaller's last step" 30
}

check_uninstalled() { # folder
  reg_snapshot
  [ ! -e "$(unix_path "$1")" ] || fail "$1 is still there: $(ls -A "$(unix_path "$1")")"
  for k in "${keys[@]}"; do
    ! key_exists "$k\\NativeMessagingHosts\\$host" || fail "HKCU\\$k\\NativeMessagingHosts\\$host is still there"
  done
  ! key_exists "$uninst_key" || fail "the uninstall entry is still there"
}

# The file server, each connection capped so that a download can be paused midway.
mkdir -p "$work/root"
start_file_server "$work" 128k
head -c $((4 * 1024 * 1024)) /dev/urandom >"$work/www/big.bin"

# Every program the test starts, the installer and the engines it starts included, uses one
# explicit port and a download root on this side.
port=$(free_port)
export TARN_PORT=$port TARN_ALLOW_LOCAL_TEST=1
TARN_DOWNLOAD_ROOT="Z:$(echo "$work/root" | tr / '\\')"
export TARN_DOWNLOAD_ROOT
health() { api "http://127.0.0.1:$port/health"; }

appdata=$(wine cmd /c echo %LOCALAPPDATA% | tr -d '\r')
data=$(unix_path "$appdata")/TarnixComponent
folder="$appdata\\Programs\\Tarnix"
exe="$folder\\tarnix-component.exe"

step "1. silent install into $folder"
wine "$setup" /S "/EXTID=$extra_chrome,$extra_firefox" || fail "the installer ended with $?"
check_installed "$folder" "$list_chrome $extra_chrome" "$list_firefox $extra_firefox"
! reg_value "$run_key" "$autostart" >/dev/null || fail "an autostart entry nobody asked for"

ping=$(native_request '{"action":"ping"}' "$exe" "chrome-extension://$extra_chrome/" --parent-window=0) || fail "ping"
[ "$(echo "$ping" | json 'd["host"] and d["platform"] == "win32" and d["version"]')" = "$version" ] || fail "ping answered $ping"
started=$(native_request '{"action":"ensure_running"}' "$exe" "C:\\x\\$host.firefox.json" "downloader@kovalo.com") || fail "ensure_running"
[ "$(echo "$started" | json 'd["ok"] and d["started"] and d["port"]')" = "$port" ] || fail "ensure_running answered $started"
engine_pid=$(echo "$started" | json 'd["pid"]')
rec=$(health) || fail "no /health from the engine the host started"
[ "$(echo "$rec" | json 'd["platform"], d["version"], d["pid"]')" = "('win32', '$version', $engine_pid)" ] || fail "/health: $rec"
step "   files, keys, manifests and the uninstall entry in place; ping, ensure_running and /health answer"

step "2. upgrade over the running engine, the program held by a native-messaging host"
id=$(post /download "{\"url\":\"http://127.0.0.1:$file_port/big.bin\",\"fileName\":\"big.bin\",\"conns\":2}" | json 'd["id"]') || fail "no download"
status() { api "http://127.0.0.1:$port/download/status?id=$id" | json "d['task']['$1']"; }
wait_for '[ "$(status done)" -gt 262144 ]' "the first bytes" 60
post /download/pause "{\"id\":\"$id\"}" >/dev/null
wait_for '[ "$(status state)" = paused ]' "the pause" 30
[ -s "$data/tasks.journal" ] || fail "no task journal in $data"
printf 'an older build' >>"$(unix_path "$exe")"
# A browser's native-messaging host that waits for its request until the test lets it go.
python3 - "$exe" "$work/release" <<'PY' &
import os, subprocess, sys, time
host = subprocess.Popen(["wine", sys.argv[1], "--native-host"], stdin=subprocess.PIPE,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
while not os.path.exists(sys.argv[2]):
    time.sleep(0.05)
host.stdin.close()
sys.exit(host.wait())
PY
holder_pid=$!
# Running once Wine shows its Windows command line (the launcher's own starts with "wine").
host_running() {
  local f
  for f in /proc/[0-9]*/cmdline; do
    tr '\0' ' ' <"$f" 2>/dev/null | grep -q '^C:.*tarnix-component\.exe --native-host' && return 0
  done
  return 1
}
wait_for host_running "the native-messaging host" 30
wine "$setup" /S &
setup_pid=$!
wait_for '! health >/dev/null' "the engine to stop" 30
sleep 2
kill -0 "$setup_pid" 2>/dev/null || fail "the upgrade ended while the program was in use"
touch "$work/release"
wait "$holder_pid" || fail "the native-messaging host ended with $?"
holder_pid=
wait "$setup_pid" || fail "the upgrade ended with $?"
setup_pid=
# The ids the first install added stay.
check_installed "$folder" "$list_chrome $extra_chrome" "$list_firefox $extra_firefox"
wait_for 'health >/dev/null' "the engine to start again" 60
new_pid=$(health | json 'd["pid"]')
[ "$new_pid" != "$engine_pid" ] || fail "the engine of before the upgrade still runs"
wait_for '[ "$(status state)" = paused ]' "the journal's task" 30
step "   waited for the host, the engine ($engine_pid) stopped and started again ($new_pid) with its paused task"

step "3. silent uninstall"
post /download/resume "{\"id\":\"$id\"}" >/dev/null || fail "the resume was not answered ($?)"
wait_for '[ "$(status state)" = running ]' "the resume" 30
native_request '{"action":"autostart_set","enabled":true}' "$exe" --native-host >/dev/null || fail "autostart_set"
reg_snapshot
[ "$(reg_value "$run_key" "$autostart")" = "\"$exe\"" ] || fail "autostart entry: $(reg_value "$run_key" "$autostart")"
uninstall "$folder"
check_uninstalled "$folder"
! health >/dev/null || fail "the engine still answers"
! reg_value "$run_key" "$autostart" >/dev/null || fail "the autostart entry is still there"
part=$(find "$work/root" -name 'big.bin*' | head -1)
[ -n "$part" ] || fail "the download's files are gone: $(ls -A "$work/root")"
[ -s "$data/tasks.journal" ] || fail "the task journal is gone"
[ -s "$data/component.log" ] || fail "the log is gone"
step "   program, manifests, keys, entry and autostart gone; $(basename "$part"), the journal and the log kept"

# NSIS takes /D= unquoted only, and Wine quotes an argument with a blank: no blank here.
cn_folder='C:\程序\Tarnix下载'
step "4. install into $cn_folder"
wine "$setup" /S /AUTOSTART "/EXTID=$extra_chrome" "/D=$cn_folder" || fail "the installer ended with $?"
check_installed "$cn_folder" "$list_chrome $extra_chrome" "$list_firefox"
[ "$(reg_value "$run_key" "$autostart")" = "\"$cn_folder\\tarnix-component.exe\"" ] || fail "autostart entry: $(reg_value "$run_key" "$autostart")"
(cd "$work" && exec wine "$cn_folder\\tarnix-component.exe" --no-ui >/dev/null 2>&1) &
wait_for 'health >/dev/null' "the engine of $cn_folder" 60
# The download that the uninstall interrupted comes back and ends byte-exact.
wait_for '[ "$(status state)" = done ]' "the interrupted download to finish" 120
cmp "$work/www/big.bin" "$work/root/big.bin" || fail "the download is not byte-exact"
wine "$cn_folder\\tarnix-component.exe" --shutdown >"$work/shutdown.out" || fail "--shutdown ended with $?"
grep -q "stopped the engine $version on port $port" "$work/shutdown.out" || fail "--shutdown said $(cat "$work/shutdown.out")"
! health >/dev/null || fail "the engine still answers after --shutdown"
wine reg add "HKCU\\$run_key" /v "$autostart" /d '"C:\other\tarnix-component.exe"' /f >/dev/null
uninstall "$cn_folder"
check_uninstalled "$cn_folder"
[ "$(reg_value "$run_key" "$autostart")" = '"C:\other\tarnix-component.exe"' ] || fail "another program's autostart entry was removed"
step "   installed; the interrupted download finished; stopped with --shutdown; uninstalled; another program's autostart entry kept"
echo "installer: passed"
