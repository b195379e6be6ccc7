#!/usr/bin/env python3
"""Kill soak: the engine is killed (SIGKILL) again and again while one file downloads, and
started again on the same folders each time, until the file is done. What it costs is measured:
bytes the server sent / file size, restarts that took the download up on their own (from the
task journal, without the page posting again), what is left in the download root, the final
name, and the SHA-256 of the result.

Usage: bench/kill_soak.py [--size MIB] [--kills N] [--min S] [--max S] [--cap MIB/S]
                          [--conns N] [--seg MB] [--repost] [--bin PATH] [--seed N]
  --cap    per-connection cap of the local nginx (through bench/pacing_shim.c), 0 = none
  --conns/--seg  TARN_MAX_CONNS / TARN_DL_SEG_MB for the engine; unset = its own profile
  --repost post the download again after every restart whether or not it came back
           (what a page with an empty list does; a restored task answers it)
Only processes this script started are ended, by their pid; traffic stays on 127.0.0.1.
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from download_bench import api, free_port  # noqa: E402  (the same loopback helpers)


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def start_nginx(d, www, cap_bps):
    port = free_port()
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""worker_processes 2;
daemon off;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log;
events { worker_connections 1024; }
http {
  log_format bytes '$body_bytes_sent';
  access_log %(d)s/access.log bytes;
  sendfile on;
  keepalive_requests 100000;
  # A small send buffer: under the per-connection cap a large one would hold megabytes that
  # nginx counts as sent while the engine never got them, and a kill would look like a loss.
  server { listen 127.0.0.1:%(p)d backlog=1024 sndbuf=256k; root %(www)s; }
}
""" % {"d": d, "p": port, "www": www})
    env = dict(os.environ)
    if cap_bps:
        shim = os.path.join(d, "pacing_shim.so")
        subprocess.check_call(["cc", "-O2", "-shared", "-fPIC", "-o", shim,
                               os.path.join(HERE, "pacing_shim.c"), "-ldl"])
        env.update(LD_PRELOAD=shim, TARN_BENCH_PACE_BPS=str(cap_bps))
    proc = subprocess.Popen(["nginx", "-p", d, "-c", conf], env=env)
    for _ in range(100):
        try:
            urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=1)
        except urllib.error.HTTPError:
            return proc, port
        except OSError:
            time.sleep(0.05)
            continue
        return proc, port
    proc.kill()
    sys.exit("nginx did not come up")


def served_bytes(d):
    total = 0
    try:
        with open(os.path.join(d, "access.log")) as f:
            for line in f:
                line = line.strip()
                if line.isdigit():
                    total += int(line)
    except FileNotFoundError:
        pass
    return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=64)
    ap.add_argument("--kills", type=int, default=25)
    ap.add_argument("--min", type=float, default=0.3)
    ap.add_argument("--max", type=float, default=2.0)
    ap.add_argument("--cap", type=float, default=1.0)
    ap.add_argument("--conns", type=int, default=0)
    ap.add_argument("--seg", type=int, default=0)
    ap.add_argument("--repost", action="store_true")
    ap.add_argument("--bin", default="")
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    rnd = random.Random(a.seed)

    binary = a.bin
    if not binary:
        subprocess.check_call(["cmake", "-S", ROOT, "-B", os.path.join(ROOT, "build-release"),
                               "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DTARNIX_TESTS=OFF"],
                              stdout=subprocess.DEVNULL)
        subprocess.check_call(["cmake", "--build", os.path.join(ROOT, "build-release"),
                               "--target", "tarnix-component"], stdout=subprocess.DEVNULL)
        binary = os.path.join(ROOT, "build-release", "tarnix-component")

    d = tempfile.mkdtemp(prefix="kill-soak-")
    os.chmod(d, 0o755)
    www = os.path.join(d, "www")
    os.makedirs(www)
    size = a.size << 20
    src = os.path.join(www, "big.bin")
    with open(src, "wb") as f:
        f.write(os.urandom(size))
    want = sha256_of(src)
    ngx, ngx_port = start_nginx(d, www, int(a.cap * (1 << 20)))
    sandbox = os.path.join(d, "engine")
    dl = os.path.join(sandbox, "dl")
    for sub in ("home", "appdata", "dl"):
        os.makedirs(os.path.join(sandbox, sub))
    env = dict(os.environ, HOME=os.path.join(sandbox, "home"),
               LOCALAPPDATA=os.path.join(sandbox, "appdata"), TARN_DOWNLOAD_ROOT=dl,
               TARN_ALLOW_LOCAL_TEST="1")
    if a.conns:
        env["TARN_MAX_CONNS"] = str(a.conns)
    if a.seg:
        env["TARN_DL_SEG_MB"] = str(a.seg)
    request = {"url": "http://127.0.0.1:%d/big.bin" % ngx_port, "fileName": "big.bin"}

    kills = 0
    came_back = 0
    reposted = 0
    state = None
    started = time.time()
    eng = None
    try:
        for attempt in range(a.kills + 1):
            port = free_port()
            env["TARN_PORT"] = str(port)
            eng = subprocess.Popen([binary, "--no-ui"], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(200):
                try:
                    api(port, "GET", "/health", timeout=1)
                    break
                except OSError:
                    time.sleep(0.02)
            _, listed = api(port, "GET", "/downloads")
            tasks = (listed or {}).get("tasks") or []
            if attempt > 0 and tasks:
                came_back += 1
            if attempt == 0 or not tasks or a.repost:
                _, r = api(port, "POST", "/download", request, timeout=30)
                if attempt > 0:
                    reposted += 1
                task_id = r["id"]
            else:
                task_id = tasks[0]["id"]
            deadline = time.time() + (rnd.uniform(a.min, a.max) if attempt < a.kills else 3600)
            while time.time() < deadline:
                _, s = api(port, "GET", "/download/status?id=" + task_id)
                state = (s or {}).get("task", {}).get("state")
                if state in ("done", "error"):
                    break
                time.sleep(0.05)
            if state in ("done", "error"):
                break
            eng.send_signal(signal.SIGKILL)  # the engine this script started
            eng.wait()
            eng = None
            kills += 1
        wall = time.time() - started
        if eng is not None:  # a user's clean stop, before looking at what is left
            try:
                api(port, "POST", "/shutdown", {}, timeout=2)
            except OSError:
                pass
            eng.wait(10)
            eng = None
        served = served_bytes(d)
        left = sorted(os.listdir(dl))
        final = [n for n in left if not n.endswith((".part", ".tarnstate.json", ".tmp"))]
        ok = state == "done" and len(final) == 1 and sha256_of(os.path.join(dl, final[0])) == want
        print(json.dumps({
            "size_mib": a.size, "cap_mib_s": a.cap, "kills": kills, "state": state,
            "refetched": round(served / size, 2), "came_back_on_their_own": came_back,
            "reposted": reposted, "left_in_root": left, "final_name": final,
            "sha256_ok": ok, "wall_s": round(wall, 1)}))
        return 0 if ok else 1
    finally:
        if eng is not None and eng.poll() is None:
            eng.send_signal(signal.SIGKILL)
            eng.wait()
        ngx.terminate()
        ngx.wait()
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
