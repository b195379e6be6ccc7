#!/usr/bin/env bash
# The engine's CPU share while a page lists 50 watches once a second (GET /ext/watches), in a
# home folder laid out like a user's: a few hundred files in the download folders, two browser
# profiles with 512 KiB Preferences files, an IDM data folder; half the watches growing.
# Usage: bench/ext_watch_bench.sh [path/to/tarnix-component] [seconds, default 30]
# (first as long idle, for comparison; /proc counts CPU in 10 ms ticks, so run long enough)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build-release/tarnix-component}
secs=${2:-30}
if [ ! -x "$bin" ]; then
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNIX_TESTS=OFF >/dev/null
  cmake --build build-release --target tarnix-component >/dev/null
fi

sandbox=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cleanup() { [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null; rm -rf "$sandbox"; }
trap cleanup EXIT

home=$sandbox/home cfg=$sandbox/config appdata=$sandbox/appdata
mkdir -p "$home"/Downloads/{Compressed,Video} "$home"/{Desktop,Fetched,chrome-dl}
for i in $(seq 300); do truncate -s 1000 "$home/Downloads/old-$i"; done
for i in $(seq 40); do truncate -s 100 "$home/Desktop/note-$i"; done
for p in Default "Profile 1"; do
  mkdir -p "$cfg/google-chrome/$p"
  python3 - "$home/chrome-dl" > "$cfg/google-chrome/$p/Preferences" <<'PY'
import json, sys
sites = {f"https://site{i}.example.com:443,*": {"last_modified": "13345678901234567", "setting": 1}
         for i in range(7000)}
print(json.dumps({"download": {"default_directory": sys.argv[1]},
                  "profile": {"content_settings": sites}}))
PY
done
echo 'XDG_DOWNLOAD_DIR="$HOME/Fetched"' > "$cfg/user-dirs.dirs"
for i in $(seq 30); do mkdir -p "$appdata/IDM/DwnlData/user/job-$i"; truncate -s 1M "$appdata/IDM/DwnlData/user/job-$i/part"; done

LOCALAPPDATA=$sandbox/local HOME=$home XDG_CONFIG_HOME=$cfg APPDATA=$appdata \
  TARN_DOWNLOAD_ROOT=$home/Downloads TARN_PORT=$port "$bin" --no-ui &
pid=$!
python3 - "$port" "$pid" "$secs" "$home/Downloads" <<'PY'
import json, os, socket, sys, time
port, pid, secs, dl = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]

def request(method, path, body=b""):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
    if method == "POST":
        head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
    s.sendall(head.encode() + b"\r\n" + body)
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    return data.split(b"\r\n\r\n", 1)[1]

def cpu():
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")

for _ in range(200):
    try:
        request("GET", "/health"); break
    except OSError:
        time.sleep(0.05)
for i in range(50):
    name = f"movie-{i}.mkv"
    request("POST", "/ext/watch", json.dumps({"fileName": name}).encode())
    if i % 2 == 0:
        open(os.path.join(dl, name + ".crdownload"), "wb").truncate(5 << 20)
listed = len(json.loads(request("GET", "/ext/watches"))["watches"])
# What the engine spends with nobody asking, for comparison.
i0, s0 = cpu(), time.monotonic()
time.sleep(secs)
idle = (cpu() - i0) / (time.monotonic() - s0)
c0, t0 = cpu(), time.monotonic()
for n in range(secs):
    for i in range(0, 50, 2):  # the browser writes on
        open(os.path.join(dl, f"movie-{i}.mkv.crdownload"), "r+b").truncate((5 + n + 1) << 20)
    request("GET", "/ext/watches")
    time.sleep(max(0, t0 + n + 1 - time.monotonic()))
c1, t1 = cpu(), time.monotonic()
print(f"{listed} watches, {secs} list requests in {t1 - t0:.1f} s: engine CPU {c1 - c0:.2f} s "
      f"= {100 * (c1 - c0) / (t1 - t0):.2f}% of one core "
      f"({1000 * (c1 - c0) / secs:.1f} ms per request); idle engine {100 * idle:.2f}% of one core")
PY
