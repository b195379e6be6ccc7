#!/usr/bin/env python3
"""A folder of small files queued behind slow downloads, the engine beside aria2c.

A local nginx serves N files of 16 KiB (random bytes) and one large file paced to 8 KiB/s per
connection. For each slot count in SLOTS: a fresh engine (TARN_MAX_ACTIVE = slots) gets one
slow download per slot, then the N small files are posted one after another while the slow ones
hold every slot. Measured: the time of each POST /download (p50 and p99 over the admissions
that brought the count up to 1,000 and up to N), the engine's threads and RSS with N queued,
GET /downloads with N registered (median of 5, to the last byte of the reply; the client's
parse apart), the engine's CPU time per admission, per GET /downloads and per drained file (a
loaded machine stretches the times, hardly these), the time from /shutdown to the exit of the
process after the drain (and, with --stop-test, of a second engine stopped with every file
still queued). The slow ones are then cancelled and the queue drains: files per second from the
cancel until every task is done. aria2c then fetches the same N files with the same number of parallel downloads
(-j slots, one connection each). Every file of both is compared by SHA-256.

Usage: bench/queue_bench.py [--bin build-release/tarnix-component] [--files 10000]
                            [--slots 1,2] [--skip-aria2] [--stop-test] [--server-rt]
The machine is shared: compare ratios within one run; the load average is printed.
"""
import argparse
import hashlib
import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SMALL = 16 * 1024


sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from download_bench import free_port, load1, proc_cpu, proc_status  # noqa: E402  (shared helpers)


class Api:
    def __init__(self, port):
        self.port = port
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body)
        headers = {"Content-Type": "application/json"} if data is not None else {}
        for attempt in range(2):
            try:
                self.conn.request(method, path, body=data, headers=headers)
                r = self.conn.getresponse()
                return r.status, json.loads(r.read() or b"null")
            except (http.client.HTTPException, OSError):
                self.conn.close()
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
                if attempt:
                    raise


def threads_cpu_ms(pid):
    """CPU time of the live threads of a process, in ms (scheduler clock, nanoseconds)."""
    total = 0
    for t in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, t)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # the thread ended meanwhile
    return total / 1e6


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


def start_nginx(root, work):
    port = free_port()
    os.makedirs(os.path.join(work, "logs"), exist_ok=True)
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""worker_processes 2;
daemon off;
pid %(w)s/nginx.pid;
error_log %(w)s/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:%(p)d backlog=4096;
    root %(r)s;
    location /slow/ { limit_rate 8k; }
  }
}
""" % {"w": work, "p": port, "r": root})
    proc = subprocess.Popen(["nginx", "-p", work, "-c", conf])
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc, port
        except OSError:
            time.sleep(0.05)
    sys.exit("nginx did not come up")


def check_files(outdir, names, want):
    bad = 0
    for n in names:
        p = os.path.join(outdir, n)
        try:
            with open(p, "rb") as f:
                if hashlib.sha256(f.read()).hexdigest() != want[n]:
                    bad += 1
        except OSError:
            bad += 1
    return bad


def run_engine(binary, slots, names, want, ngx_port, sandbox, stop_queued=False, server_rt=False):
    for d in ("home", "appdata", "dl"):
        os.makedirs(os.path.join(sandbox, d), exist_ok=True)
    port = free_port()
    env = dict(os.environ, HOME=os.path.join(sandbox, "home"),
               LOCALAPPDATA=os.path.join(sandbox, "appdata"),
               TARN_DOWNLOAD_ROOT=os.path.join(sandbox, "dl"), TARN_PORT=str(port),
               TARN_ALLOW_LOCAL_TEST="1", TARN_MAX_ACTIVE=str(slots))
    log = open(os.path.join(sandbox, "engine.out"), "wb")
    eng = subprocess.Popen([binary, "--no-ui"], env=env, stdin=subprocess.DEVNULL, stdout=log,
                           stderr=subprocess.STDOUT)
    res = {"slots": slots, "files": len(names)}
    try:
        api = Api(port)
        for _ in range(400):
            try:
                if api.call("GET", "/health")[0] == 200:
                    break
            except OSError:
                pass
            time.sleep(0.025)
        base = "http://127.0.0.1:%d" % ngx_port
        slow_ids = []
        for i in range(slots):
            code, rep = api.call("POST", "/download",
                                 {"url": base + "/slow/big.bin?s=%d" % i, "fileName": "slow-%d.bin" % i})
            assert code == 200 and rep.get("ok"), rep
            slow_ids.append(rep["id"])
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            states = [api.call("GET", "/download/status?id=" + i)[1]["task"]["state"] for i in slow_ids]
            if all(s == "running" for s in states):
                break
            time.sleep(0.05)
        times = []
        ids = []
        rts = []
        direct = http.client.HTTPConnection("127.0.0.1", ngx_port, timeout=60)
        cpu0 = proc_cpu(eng.pid)
        for n in names:
            t0 = time.perf_counter()
            code, rep = api.call("POST", "/download", {"url": base + "/q/" + n, "fileName": n})
            times.append((time.perf_counter() - t0) * 1000)
            if code != 200 or not rep.get("ok"):
                raise RuntimeError("POST /download %d %s" % (code, rep))
            ids.append(rep["id"])
            if server_rt:
                # The floor of an admission: the size probe's request, sent straight to nginx.
                t0 = time.perf_counter()
                direct.request("GET", "/q/" + n, headers={"Range": "bytes=0-0"})
                direct.getresponse().read()
                rts.append((time.perf_counter() - t0) * 1000)
        direct.close()
        # The engine's own CPU per admission: unlike the times, hardly moved by a loaded machine.
        res["admit_cpu_ms"] = (proc_cpu(eng.pid) - cpu0) * 1000 / len(names)
        k = min(1000, len(times))
        res["admit_1k_p50_ms"] = pct(times[k // 2:k], 50)
        res["admit_1k_p99_ms"] = pct(times[k // 2:k], 99)
        res["admit_all_p50_ms"] = pct(times[len(times) // 2:], 50)
        res["admit_all_p99_ms"] = pct(times[len(times) // 2:], 99)
        if rts:
            res["server_rt_p50_ms"] = pct(rts[len(rts) // 2:], 50)
            res["server_rt_p99_ms"] = pct(rts[len(rts) // 2:], 99)
        time.sleep(1)
        res["threads"] = proc_status(eng.pid, "Threads")
        res["rss_mib"] = proc_status(eng.pid, "VmRSS") / 1024.0
        lt, pt, ct = [], [], []
        for _ in range(5):
            c0 = threads_cpu_ms(eng.pid)
            # To the last byte of the reply; the client's own JSON parse is timed apart.
            t0 = time.perf_counter()
            api.conn.request("GET", "/downloads")
            r = api.conn.getresponse()
            raw = r.read()
            t1 = time.perf_counter()
            ct.append(threads_cpu_ms(eng.pid) - c0)
            rep = json.loads(raw)
            pt.append((time.perf_counter() - t1) * 1000)
            lt.append((t1 - t0) * 1000)
            assert r.status == 200 and len(rep["tasks"]) >= len(names)
        res["list_ms"] = statistics.median(lt)
        res["list_parse_ms"] = statistics.median(pt)
        res["list_cpu_ms"] = statistics.median(ct)
        res["list_bytes"] = len(raw)
        queued = sum(1 for t in rep["tasks"] if t["state"] == "queued")
        res["queued_seen"] = queued
        if stop_queued:
            # The stop with every file still queued: from /shutdown to the process's exit.
            t0 = time.perf_counter()
            try:
                api.call("POST", "/shutdown", {})
            except OSError:
                pass
            eng.wait(60)
            res["exit_with_queued_s"] = time.perf_counter() - t0
            return res

        cpu1 = proc_cpu(eng.pid)
        t_cancel = time.perf_counter()
        for i in slow_ids:
            api.call("POST", "/download/cancel", {"id": i})
        last = ids[-1]
        timeout = time.monotonic() + max(120, len(names) / 5)
        done = False
        while time.monotonic() < timeout:
            st = api.call("GET", "/download/status?id=" + last)[1]["task"]["state"]
            if st in ("done", "error", "canceled"):
                tasks = api.call("GET", "/downloads")[1]["tasks"]
                left = [t for t in tasks if t["id"] in set(ids) and t["state"] not in ("done", "error", "canceled")]
                if not left:
                    done = True
                    break
            time.sleep(0.02)
        t_end = time.perf_counter()
        res["drain_s"] = t_end - t_cancel
        res["drain_files_per_s"] = len(names) / res["drain_s"] if done else 0
        res["drain_cpu_ms_per_file"] = (proc_cpu(eng.pid) - cpu1) * 1000 / len(names)
        tasks = api.call("GET", "/downloads")[1]["tasks"]
        res["done"] = sum(1 for t in tasks if t["id"] in set(ids) and t["state"] == "done")
        res["bad_files"] = check_files(os.path.join(sandbox, "dl"), names, want)
        t0 = time.perf_counter()
        try:
            api.call("POST", "/shutdown", {})
        except OSError:
            pass
        eng.wait(30)
        res["exit_s"] = time.perf_counter() - t0
    finally:
        if eng.poll() is None:
            eng.kill()  # only the engine this script started, by its pid
            eng.wait()
        log.close()
    return res




def run_aria2(slots, names, want, ngx_port, outdir):
    os.makedirs(outdir, exist_ok=True)
    lst = os.path.join(outdir, "..", "aria2-list-%d.txt" % slots)
    with open(lst, "w") as f:
        for n in names:
            f.write("http://127.0.0.1:%d/q/%s\n  out=%s\n" % (ngx_port, n, n))
    t0 = time.perf_counter()
    subprocess.run(["aria2c", "-q", "-j", str(slots), "-x1", "-s1", "--allow-overwrite=true",
                    "--file-allocation=none", "--auto-file-renaming=false", "-d", outdir,
                    "-i", lst], check=True)
    wall = time.perf_counter() - t0
    return {"slots": slots, "files": len(names), "drain_s": wall,
            "drain_files_per_s": len(names) / wall, "bad_files": check_files(outdir, names, want)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build-release/tarnix-component")
    ap.add_argument("--files", type=int, default=10000)
    ap.add_argument("--slots", default="1,2")
    ap.add_argument("--skip-aria2", action="store_true")
    ap.add_argument("--label", default="")
    ap.add_argument("--stop-test", action="store_true",
                    help="also time the stop of an engine with every file queued")
    ap.add_argument("--server-rt", action="store_true",
                    help="after each admission, time the size probe's request sent straight to "
                         "nginx (a loaded machine's floor for the admission times)")
    a = ap.parse_args()
    binary = os.path.realpath(a.bin)
    for t in ("nginx", "aria2c"):
        if not shutil.which(t):
            sys.exit("%s is missing (scripts/setup.sh bench installs it)" % t)
    work = tempfile.mkdtemp(prefix="tarnix-queue-bench-")
    os.chmod(work, 0o755)
    ngx = None
    try:
        www = os.path.join(work, "www")
        os.makedirs(os.path.join(www, "q"))
        os.makedirs(os.path.join(www, "slow"))
        with open(os.path.join(www, "slow", "big.bin"), "wb") as f:
            f.truncate(1 << 30)  # sparse; paced, never finishes within the run
        names, want = [], {}
        for i in range(a.files):
            n = "f%05d.bin" % i
            data = os.urandom(SMALL)
            with open(os.path.join(www, "q", n), "wb") as f:
                f.write(data)
            names.append(n)
            want[n] = hashlib.sha256(data).hexdigest()
        ngx, ngx_port = start_nginx(www, os.path.join(work, "nginx"))
        print("machine: %d CPUs, load %.1f; %s; %d files of 16 KiB" %
              (os.cpu_count(), load1(), a.label or binary, a.files), flush=True)
        for s in [int(x) for x in a.slots.split(",")]:
            r = run_engine(binary, s, names, want, ngx_port, os.path.join(work, "engine-%d" % s),
                           server_rt=a.server_rt)
            r["load"] = load1()
            print("engine " + json.dumps(r, default=lambda v: round(v, 3)), flush=True)
            shutil.rmtree(os.path.join(work, "engine-%d" % s), ignore_errors=True)
            if a.stop_test:
                r = run_engine(binary, s, names, want, ngx_port,
                               os.path.join(work, "stop-%d" % s), stop_queued=True)
                print("engine-stop " + json.dumps(r, default=lambda v: round(v, 3)), flush=True)
                shutil.rmtree(os.path.join(work, "stop-%d" % s), ignore_errors=True)
            if not a.skip_aria2:
                r = run_aria2(s, names, want, ngx_port, os.path.join(work, "aria2-%d" % s))
                r["load"] = load1()
                print("aria2c " + json.dumps(r, default=lambda v: round(v, 3)), flush=True)
                shutil.rmtree(os.path.join(work, "aria2-%d" % s), ignore_errors=True)
    finally:
        if ngx:
            ngx.terminate()  # the nginx this script started, by its pid
            ngx.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
