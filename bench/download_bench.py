#!/usr/bin/env python3
"""Measuring side of bench/download_bench.sh: runs one downloader (a peer command line, or the
engine through its JSON API), checks the result by SHA-256, appends one JSON line of figures to
a results file, and prints the side-by-side tables from that file.

  download_bench.py peer    RESULTS KEY OUT SHA256 TIMEOUT -- command...
  download_bench.py engine  RESULTS KEY BIN URL SHA256 TIMEOUT SANDBOX
  download_bench.py table   RESULTS CAP_MIB [NGINX_ACCESS_LOG...]

KEY is profile/size_mib/tool/conns/round (conns 0 when the tool chooses it itself).
Exit status: 0 measured and verified, 1 failed (recorded), 3 engine download routes missing."""
import hashlib
import json
import os
import resource
import signal
import statistics
import subprocess
import sys
import time
import urllib.error
import urllib.request

MiB = 1 << 20
GiB = 1 << 30
TICK = os.sysconf("SC_CLK_TCK")


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(4 * MiB):
            h.update(chunk)
    return h.hexdigest()


def load1():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def open_conns(port):
    """ESTABLISHED client sockets to the local server port (only one download runs at a time)."""
    n = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            parts = line.split()
            if parts[3] == "01" and int(parts[2].split(":")[1], 16) == port:
                n += 1
    return n


def server_port(url):
    return int(url.split("://", 1)[1].split("/", 1)[0].rsplit(":", 1)[1])


class ConnTrace:
    """Client connections open to the server, sampled about every 100 ms: the time-weighted
    mean, the peak, when the peak was first reached and how long before the end it was left."""

    def __init__(self, port, start):
        self.port, self.start, self.samples, self.last = port, start, [], 0.0

    def sample(self, now, force=False):
        if force or now - self.last >= 0.1:
            self.last = now
            self.samples.append((now - self.start, open_conns(self.port)))

    def figures(self, wall):
        s = self.samples
        if not s:
            return {"open_avg": 0, "open_max": 0, "ramp_s": None, "tail_s": None}
        peak = max(n for _, n in s)
        area = sum(n * (b[0] - a[0]) for (a, b), n in zip(zip(s, s[1:]), (n for _, n in s)))
        span = s[-1][0] - s[0][0]
        at_peak = [t for t, n in s if n == peak]
        return {"open_avg": area / span if span > 0 else peak, "open_max": peak,
                "ramp_s": at_peak[0], "tail_s": wall - at_peak[-1]}


def record(results, key, **fields):
    profile, size_mib, tool, conns, rnd = key.split("/")
    row = {"profile": profile, "size_mib": int(size_mib), "tool": tool, "conns": int(conns),
           "round": int(rnd), "tag": key.replace("/", ".")}
    row.update(fields)
    with open(results, "a") as f:
        f.write(json.dumps(row) + "\n")
    return row


def verify(path, want):
    """SHA-256 of a result; a mismatch is shouted, never averaged away."""
    if not path or not os.path.isfile(path):
        return False, "no output file"
    got = sha256_of(path)
    if got != want:
        return False, "SHA-256 MISMATCH: got %s want %s" % (got, want)
    return True, ""


def loud(msg, out=sys.stderr):
    bar = "!" * 78
    sys.stdout.flush()
    print("%s\n!!! %s\n%s" % (bar, msg, bar), file=out, flush=True)


def run_peer(results, key, out, want, timeout, cmd):
    load = load1()
    # A child forked from this script would count the script's own memory in its peak RSS;
    # GNU time is small and reports the tool's peak alone.
    rss_file = out + ".rss"
    start = time.perf_counter()
    # Own session, so a timeout ends the tool and anything it started, and nothing else.
    p = subprocess.Popen(["/usr/bin/time", "-q", "-f", "%M", "-o", rss_file] + cmd,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, start_new_session=True)
    deadline = start + timeout
    url = next(a for a in cmd if a.startswith(("http://", "https://")))
    trace = ConnTrace(server_port(url), start)
    try:
        while True:
            pid, status, ru = os.wait4(p.pid, os.WNOHANG)
            if pid:
                break
            trace.sample(time.perf_counter())
            if time.perf_counter() > deadline:
                os.killpg(p.pid, signal.SIGKILL)
                _, status, ru = os.wait4(p.pid, 0)
                break
            time.sleep(0.002)
    except BaseException:
        os.killpg(p.pid, signal.SIGKILL)
        raise
    wall = time.perf_counter() - start
    err = p.stderr.read().decode(errors="replace").strip()
    sync_s = sync_cpu = None
    code = os.waitstatus_to_exitcode(status)
    note = ""
    if wall > timeout:
        ok, note = False, "timed out after %.0f s" % timeout
    elif code != 0:
        ok, note = False, "exit %d: %s" % (code, err[-300:])
    else:
        # The engine makes its file durable before it reports done; these tools do not. The
        # time to do the same for their file, taken at once, lets both be compared.
        if os.path.isfile(out):
            t = time.perf_counter()
            ru0 = resource.getrusage(resource.RUSAGE_SELF)
            fd = os.open(out, os.O_RDONLY)
            os.fdatasync(fd)
            os.close(fd)
            ru1 = resource.getrusage(resource.RUSAGE_SELF)
            sync_s = time.perf_counter() - t
            # The writeback runs in the caller's context: the CPU the engine spends on it.
            sync_cpu = (ru1.ru_utime + ru1.ru_stime) - (ru0.ru_utime + ru0.ru_stime)
        ok, note = verify(out, want)
    try:
        with open(rss_file) as f:
            rss_kib = int(f.read().split()[-1])
        os.unlink(rss_file)
    except (OSError, ValueError, IndexError):
        rss_kib = 0
    row = record(results, key, wall=wall, cpu=ru.ru_utime + ru.ru_stime, rss_kib=rss_kib,
                 ok=ok, note=note, load=load, cmd=" ".join(cmd[:-1]), sync_s=sync_s,
                 sync_cpu=sync_cpu,
                 **trace.figures(wall))
    if not ok:
        loud("%s FAILED: %s" % (row["tool"], note))
    if out and os.path.exists(out):
        os.unlink(out)
    return 0 if ok else 1


# ---- engine ---------------------------------------------------------------------------------

def proc_cpu(pid):
    """utime + stime of the whole process (all threads, live and gone), in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def fd_count(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return 0


def proc_status(pid, name):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def api(port, method, path, body=None, timeout=5):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        raw = e.read()
        try:
            return e.code, json.loads(raw)
        except ValueError:
            return e.code, {"raw": raw[:200].decode(errors="replace")}


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_engine(results, key, binary, url, want, timeout, sandbox):
    for d in ("home", "appdata", "dl"):
        os.makedirs(os.path.join(sandbox, d), exist_ok=True)
    port = free_port()
    env = dict(os.environ, HOME=os.path.join(sandbox, "home"),
               LOCALAPPDATA=os.path.join(sandbox, "appdata"),
               TARN_DOWNLOAD_ROOT=os.path.join(sandbox, "dl"), TARN_PORT=str(port),
               TARN_ALLOW_LOCAL_TEST="1")
    if url.startswith("https://"):
        env["TARN_INSECURE_SSL"] = "1"  # the benchmark's certificate is made at run time
    log = open(os.path.join(sandbox, "engine.log"), "wb")
    eng = subprocess.Popen([binary, "--no-ui"], env=env, stdin=subprocess.DEVNULL, stdout=log,
                           stderr=subprocess.STDOUT)
    try:
        return drive_engine(results, key, eng, port, url, want, timeout)
    finally:
        stop_engine(eng, port)
        log.close()


def stop_engine(eng, port):
    if eng.poll() is None:
        try:
            api(port, "POST", "/shutdown", {}, timeout=2)
        except OSError:
            pass
        try:
            eng.wait(5)
        except subprocess.TimeoutExpired:
            eng.kill()  # only the engine this helper started, by its pid
            eng.wait()


def drive_engine(results, key, eng, port, url, want, timeout):
    deadline = time.monotonic() + 10
    while True:
        if eng.poll() is not None:
            loud("engine exited at start-up with %s" % eng.returncode)
            return 1
        try:
            if api(port, "GET", "/health", timeout=1)[0] == 200:
                break
        except OSError:
            pass
        if time.monotonic() > deadline:
            loud("engine did not answer /health within 10 s")
            return 1
        time.sleep(0.01)

    size_mib = int(key.split("/")[1])
    idle_rss = proc_status(eng.pid, "VmRSS")
    idle_fds = fd_count(eng.pid)
    fds_max, fds_at_open = 0, 0  # descriptors at their peak, and connections open then
    load = load1()
    cpu0 = proc_cpu(eng.pid)
    start = time.perf_counter()
    code, rep = api(port, "POST", "/download",
                    {"url": url, "fileName": "engine-%d.bin" % size_mib})
    if code == 404 and isinstance(rep, dict) and rep.get("error") == "not_found":
        print("engine: POST /download answers 404 not_found: this build has no download "
              "routes yet; engine rows skipped", file=sys.stderr, flush=True)
        return 3
    if code != 200 or not rep.get("ok") or not rep.get("id"):
        loud("engine: POST /download answered %d %s" % (code, json.dumps(rep)[:300]))
        record(results, key, wall=0, cpu=0, rss_kib=0, ok=False,
               note="POST /download %d" % code, load=load)
        return 1
    tid = rep["id"]
    conns_seen = 0
    trace = ConnTrace(server_port(url), start)
    all_bytes_at = None  # first poll that shows every byte in, before the task says done
    progress = []  # (seconds since the POST, bytes in, active connections) per poll
    task = rep.get("task") or {}
    note = ""
    while True:
        trace.sample(time.perf_counter(), force=True)
        fds = fd_count(eng.pid)
        if fds > fds_max:
            fds_max, fds_at_open = fds, trace.samples[-1][1]
        code, rep = api(port, "GET", "/download/status?id=%s" % urllib.request.quote(tid))
        now = time.perf_counter()
        if code == 200 and rep.get("ok"):
            task = rep["task"]
            conns_seen = max(conns_seen, int(task.get("conns") or 0))
            if all_bytes_at is None and task.get("total") and task.get("done") == task["total"]:
                all_bytes_at = now - start
            progress.append((round(now - start, 4), int(task.get("done") or 0),
                             int(task.get("activeConns") or 0)))
            if task.get("state") in ("done", "error", "canceled"):
                break
        elif code != 200:
            note = "status answered %d %s" % (code, json.dumps(rep)[:200])
            break
        if now - start > timeout:
            note = "timed out after %.0f s (state %s, %s of %s bytes)" % (
                timeout, task.get("state"), task.get("done"), task.get("total"))
            break
        if eng.poll() is not None:
            note = "engine exited with %s during the download" % eng.returncode
            break
        # Polls every 100 ms; the last stretch is polled finely so that a short download's wall
        # time is not rounded up by a whole poll interval.
        done, total = task.get("done") or 0, task.get("total") or 0
        bps = done / max(now - start, 1e-3)
        left = (total - done) / bps if total and bps > 0 else 1.0
        time.sleep(0.005 if left < 0.15 else 0.1)
    wall = time.perf_counter() - start
    alive = eng.poll() is None
    cpu = proc_cpu(eng.pid) - cpu0 if alive else 0
    hwm = proc_status(eng.pid, "VmHWM") if alive else 0
    state = task.get("state")
    if not note and state != "done":
        note = "state %s: %s" % (state, task.get("error"))
    ok = False
    if not note:
        ok, note = verify(task.get("dest"), want)
    row = record(results, key, wall=wall, cpu=cpu, rss_kib=hwm, idle_rss_kib=idle_rss, ok=ok,
                 note=note, load=load, conns=conns_seen or int(task.get("conns") or 0),
                 **trace.figures(wall), bytes_in_s=all_bytes_at, progress=progress,

                 idle_fds=idle_fds, fds_max=fds_max, fds_at_open=fds_at_open,
                 engine_elapsed=task.get("elapsed"), engine_avg_mbps=task.get("avgMbps"),
                 cmd="POST /download")
    if not ok:
        loud("engine FAILED: %s" % note)
    print(row["conns"])  # the shell picks the axel peer of equal connection count from this
    dest = task.get("dest")
    if dest and os.path.isfile(dest):
        os.unlink(dest)
    return 0 if ok else 1


# ---- tables ---------------------------------------------------------------------------------

PROFILE_ORDER = {"unlimited": 0, "tls": 1, "capped": 2}
LABELS = {"engine": "engine", "aria2c": "aria2c -x16 -s16 -k1M", "curl": "curl"}


def label(tool, conns):
    if tool == "axel":
        return "axel -n %d" % conns
    return LABELS.get(tool, tool)


def opt_med(rows, k):
    vals = [r[k] for r in rows if r.get(k) is not None]
    return statistics.median(vals) if vals else None


def merge(rows):
    """Median of each figure over the rounds of one tool; any failed round fails the row."""
    med = lambda k: statistics.median(r.get(k) or 0 for r in rows)
    first = min(rows, key=lambda r: abs(r["wall"] - med("wall")))  # its progress trace is kept
    return dict(first, wall=med("wall"), cpu=med("cpu"), reqs=med("reqs"), bytes=med("bytes"),
                tcp=med("tcp"), open_avg=med("open_avg"), open_max=med("open_max"),
                ramp_s=opt_med(rows, "ramp_s"), tail_s=opt_med(rows, "tail_s"),
                bytes_in_s=opt_med(rows, "bytes_in_s"), sync_s=opt_med(rows, "sync_s"),
                sync_cpu=opt_med(rows, "sync_cpu"), rss_kib=max(r["rss_kib"] for r in rows),
                load=med("load"), conns=max(r["conns"] for r in rows),
                ok=all(r["ok"] for r in rows), rounds=len(rows),
                note="; ".join(r["note"] for r in rows if r["note"]))


def fmt_ratio(x):
    return "n/a" if x is None else "%.2f" % x


def served(logs, cap_bps):
    """What nginx saw of each download, told apart by the r= tag of its URL: requests, body
    bytes, TCP connections, and under a cap the gaps between requests on one connection: how
    much later than body/cap after the previous request the next one arrived (a request's
    arrival is its log time less its request_time; its end is not seen, the socket buffer
    takes the last bytes long before the client has them)."""
    reqs = {}
    for path in logs:
        if not os.path.exists(path):
            continue
        for line in open(path):
            parts = line.split()
            if len(parts) == 6 and parts[0] != "-":
                tag, _, body, conn, at, took = parts
                reqs.setdefault(tag, []).append(
                    (int(body), conn, float(at) - float(took)))
    out = {}
    for tag, rs in reqs.items():
        gaps = []
        if cap_bps:
            by_conn = {}
            for body, conn, start in rs:
                by_conn.setdefault(conn, []).append((start, body))
            for seq in by_conn.values():
                seq.sort()
                gaps += [b[0] - a[0] - a[1] / cap_bps for a, b in zip(seq, seq[1:]) if a[1]]
        out[tag] = {"reqs": len(rs), "bytes": sum(r[0] for r in rs),
                    "tcp": len({r[1] for r in rs}), "gaps": gaps}
    return out


def at_bytes(progress, b):
    """Seconds after the POST when the bytes in first reached b, interpolated between polls."""
    prev = (0.0, 0)
    for t, done, _ in progress:
        if done >= b:
            t0, d0 = prev
            return t0 + (t - t0) * (b - d0) / (done - d0) if done > d0 else t
        prev = (t, done)
    return None


def steady(progress, size):
    """Rate between 10% and 90% of the bytes, and the time lost before and after that stretch
    against a download at that rate all along."""
    t10, t90 = at_bytes(progress, 0.1 * size), at_bytes(progress, 0.9 * size)
    t100 = at_bytes(progress, size)
    if None in (t10, t90, t100) or t90 <= t10:
        return None
    rate = 0.8 * size / (t90 - t10)
    return rate, t10 - 0.1 * size / rate, (t100 - t90) - 0.1 * size / rate


def print_tables(results, cap_mib, logs):
    rows = [json.loads(line) for line in open(results) if line.strip()]
    seen = served(logs, cap_mib * MiB)
    for r in rows:
        r.update(seen.get(r.get("tag"), {"reqs": 0, "bytes": 0, "tcp": 0, "gaps": []}))
    failures = [r for r in rows if not r["ok"]]
    blocks = {}
    for r in rows:
        blocks.setdefault((r["profile"], r["size_mib"]), {}).setdefault(
            (r["tool"], r["conns"] if r["tool"] == "axel" else 0), []).append(r)
    order = {"engine": 0, "aria2c": 1, "axel": 2, "curl": 3}
    print("\nconns: the tool's connection count (the engine's from its task); wall s: start to "
          "the tool's exit (engine: POST to done); +sync s: fdatasync of the peer's file right "
          "after; CPU s: user+sys of the tool's processes; peak RSS: max RSS; limit: share of "
          "conns x cap; open avg/mx: client connections to nginx, sampled every 100 ms; reqs, "
          "tcp, served: requests, connections and body bytes / size as nginx saw them")
    for (profile, size_mib), tools in sorted(blocks.items(),
                                             key=lambda kv: (PROFILE_ORDER.get(kv[0][0], 9), kv[0][1])):
        merged = sorted((merge(v) for v in tools.values()),
                        key=lambda m: (order.get(m["tool"], 9), m["conns"]))
        size = size_mib * MiB
        title = {"unlimited": "unlimited", "tls": "unlimited, HTTPS (TLS 1.3, checks off)"}.get(
            profile, "every connection capped at %g MiB/s" % cap_mib)
        print("\n== %d MiB, %s; rounds per tool: %s (medians) ==" % (
            size_mib, title, "/".join(sorted({str(m["rounds"]) for m in merged}))))
        fmt = "%-21s %5s %7s %7s %7s %6s %6s %8s %6s %10s %5s %4s %6s %5s  %s"
        hdr = fmt % ("tool", "conns", "wall s", "+sync s", "MiB/s", "CPU s", "s/GiB", "peak RSS",
                     "limit", "open avg/mx", "reqs", "tcp", "served", "load", "SHA-256")
        print(hdr)
        print("-" * len(hdr))
        by = {}
        for m in merged:
            by[label(m["tool"], m["conns"])] = m
            mibs = size / MiB / m["wall"] if m["wall"] else 0
            lim = ""
            if profile == "capped" and m["conns"]:
                lim = "%.1f%%" % (100 * mibs / (m["conns"] * cap_mib))
            sync = "incl." if m["tool"] == "engine" else (
                "%.2f" % m["sync_s"] if m.get("sync_s") is not None else "")
            print(fmt % (
                label(m["tool"], m["conns"]), m["conns"] or "?", "%.2f" % m["wall"], sync,
                "%.1f" % mibs, "%.2f" % m["cpu"], "%.2f" % (m["cpu"] / (size / GiB)),
                "%.1f MiB" % (m["rss_kib"] / 1024), lim,
                "%.1f/%d" % (m["open_avg"], m["open_max"]), m["reqs"], m["tcp"],
                "%.2fx" % (m["bytes"] / size), "%.1f" % m["load"],
                "ok" if m["ok"] else "FAILED " + m["note"][:60]))
        eng = by.get("engine")
        if not eng:
            print("(no engine row: see the messages above)")
            continue
        print("engine: peak RSS is its VmHWM, the idle engine included (%.1f MiB idle before the "
              "download); wall time includes its fdatasync of the file, the peers' does not "
              "(+sync s: the same for their file)" % (eng.get("idle_rss_kib", 0) / 1024))
        if eng.get("ramp_s") is not None:
            print("engine: at most %d connections open to the server (task reports %d), first "
                  "%.2f s after the POST, last seen %.2f s before done" % (
                      eng["open_max"], eng["conns"], eng["ramp_s"], eng["tail_s"]))
        if eng.get("bytes_in_s") is not None:
            print("engine: every byte counted %.2f s after the POST, done reported %.2f s later" % (
                eng["bytes_in_s"], eng["wall"] - eng["bytes_in_s"]))
        st = steady(eng.get("progress") or [], size)
        if eng.get("fds_max"):
            extra = eng["fds_max"] - eng.get("idle_fds", 0)
            print("engine: descriptors %d idle, at most %d during the download with %d connections "
                  "open (%s per connection)" % (
                      eng.get("idle_fds", 0), eng["fds_max"], eng.get("fds_at_open", 0),
                      "%.2f" % (extra / eng["fds_at_open"]) if eng.get("fds_at_open") else "n/a"))
        if st and eng["wall"] > 1.5:
            lim = "" if profile != "capped" else " (%.1f%% of the limit)" % (
                100 * st[0] / (eng["conns"] * cap_mib * MiB))
            active = [a for _, _, a in eng["progress"]]
            print("engine: %.1f MiB/s from 10%% to 90%% of the bytes%s; %.2f s lost before, "
                  "%.2f s after that stretch; active connections (task) at most %d" % (
                      st[0] / MiB, lim, st[1], st[2], max(active)))
        if profile == "capped" and eng.get("gaps"):
            g = sorted(eng["gaps"])
            print("engine: %d times a connection asked for its next range; it came later than "
                  "the previous body needed at the cap by median %.3f s (max %.3f s)" % (
                      len(g), statistics.median(g), g[-1]))
        ratio = lambda a, b: a / b if a is not None and b else None
        synced = lambda m: m["wall"] + (m.get("sync_s") or 0) if m else None
        axel = by.get("axel -n %d" % eng["conns"])
        vs_axel = "engine/axel -n %d wall time %s (axel's file synced too: %s)" % (
            eng["conns"], fmt_ratio(ratio(eng["wall"], axel and axel["wall"])),
            fmt_ratio(ratio(eng["wall"], synced(axel))))
        if profile != "capped":
            curl = by.get("curl")
            synced_cpu = curl and curl["cpu"] + (curl.get("sync_cpu") or 0)
            print("engine/curl throughput %s (target >= 1.00; curl's file synced too: %s); "
                  "engine/curl CPU s per GiB %s (target <= %s; with the CPU of syncing curl's "
                  "file: %s)" % (
                      fmt_ratio(ratio(curl and curl["wall"], eng["wall"])),
                      fmt_ratio(ratio(synced(curl), eng["wall"])),
                      fmt_ratio(ratio(eng["cpu"], curl and curl["cpu"])),
                      "1.10" if profile == "tls" else "1.20", fmt_ratio(ratio(eng["cpu"], synced_cpu))))
            print("%s; engine peak RSS %.1f MiB (target < 32 MiB at 1 GiB)" % (
                vs_axel, eng["rss_kib"] / 1024))
        else:
            frac = size / eng["wall"] / (eng["conns"] * cap_mib * MiB) if eng["conns"] else None
            aria = by.get("aria2c -x16 -s16 -k1M")
            print("engine of its limit size/(%d x %g MiB/s): %s (target >= 97%%)" % (
                eng["conns"], cap_mib, "n/a" if frac is None else "%.1f%%" % (100 * frac)))
            print("%s (target <= 1.02); aria2c/engine wall time %s" % (
                vs_axel, fmt_ratio(ratio(aria and aria["wall"], eng["wall"]))))
    if failures:
        print()
        for r in failures:
            loud("FAILED: %s, %d MiB, %s round %d: %s" % (
                r["profile"], r["size_mib"], label(r["tool"], r["conns"]), r["round"], r["note"]),
                sys.stdout)
        return 1
    return 0


def main(argv):
    cmd = argv[1]
    if cmd == "peer":
        sep = argv.index("--")
        results, key, out, want, timeout = argv[2:sep]
        return run_peer(results, key, out, want, float(timeout), argv[sep + 1:])
    if cmd == "engine":
        results, key, binary, url, want, timeout, sandbox = argv[2:9]
        return run_engine(results, key, binary, url, want, float(timeout), sandbox)
    if cmd == "table":
        return print_tables(argv[2], float(argv[3]), argv[4:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
