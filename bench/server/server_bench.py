"""Core server figures, side by side in one run.

1. wrk -t2 and -t4, 64 and 2,000 keep-alive connections, POST
   /v1/ipc/test:echo with the bearer token, against nginx on loopback
   answering return 200 '{"ok":true}' with as many workers as the Core has
   threads. Targets (wrk -t4): at c64 at least 60% of nginx's requests per
   second; at c2000 no time-outs and p99 at most 3x nginx's. The c2000 runs
   lift the Core's 1,024-connection cap (--max-connections 4096) so that
   every wrk connection is served.
2. Fan-out: 10 events sockets, 10,000 events per second published; each
   subscriber must receive every event without a lag frame.
3. Large verb bodies: 32 calls at once with an 8 MiB body each, one run per
   shape of BODY_SHAPES (numbers, long strings, and the shapes that cost the
   most memory per byte once read: empty arrays and objects, single digits,
   small strings, nested objects, deep nesting): the Core's peak memory
   growth over the bodies' size (target at most 8x, whether the Core takes
   the body or refuses it) and the slowest /v1/health answer meanwhile (the
   parse must not hold up the io shards).
4. Over the cap: wrk with the token at 1,000 and 2,000 connections against
   the Core at its default cap of 1,024 connections. Targets: c2000 at
   least 0.3x c1000's requests per second, no time-outs, the sockets the
   Core holds never far above the cap.

usage: /usr/bin/python3 server_bench.py <vorel_server_harness> <vorel_server_fanout_client>
           [seconds] [threads]
"""
import asyncio
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "testing", "server"))
from harness import Harness, SocketPeak, open_sockets  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "support"))
import vorel_testkit as kit  # noqa: E402


def run_wrk(url, lua, seconds, threads=2, conns=64):
    out = subprocess.run(["wrk", "-t%d" % threads, "-c%d" % conns, "-d%ds" % seconds, "--latency",
                          "-s", lua, url], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))

    def ms(label):
        m = re.search(r"^\s+%s\s+([\d.]+)(us|ms|s)\s*$" % label, out, re.M)
        v = float(m.group(1))
        return v / 1000 if m.group(2) == "us" else v * 1000 if m.group(2) == "s" else v
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    sock = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    return {"rps": rps, "p50": ms("50%"), "p99": ms("99%"),
            "non2xx": int(errors.group(1)) if errors else 0,
            "errors": sum(int(x) for x in sock.groups()[:3]) if sock else 0,
            "timeouts": int(sock.group(4)) if sock else 0}


def start_nginx(tmp, port, workers):
    return kit.start_nginx(tmp, port, workers=workers, connections=4096, http="  access_log off;", server="""
    location / { default_type application/json; return 200 '{"ok":true}'; }""")


def fanout(client, h, seconds=3, rate=10000, sockets=10):
    total = int(rate * seconds)
    p = subprocess.Popen([client, str(h.port), h.token, str(sockets), str(total)],
                         stdout=subprocess.PIPE, text=True)
    if p.stdout.readline().strip() != "ready":
        raise RuntimeError("fan-out client did not connect")
    time.sleep(0.2)
    req = urllib.request.Request(h.url + "/v1/ipc/test:publish-paced",
                                 data=json.dumps([rate, seconds]).encode(),
                                 headers={"Authorization": "Bearer " + h.token,
                                          "Content-Type": "application/json"})
    urllib.request.urlopen(req, timeout=seconds + 30).read()
    out, _ = p.communicate(timeout=30)
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")], total


def rss_kib(pid, field="VmRSS"):
    for line in open("/proc/%d/status" % pid):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


# Each shape: one array element, repeated to fill the body, and the last one.
BODY_SHAPES = {
    "numbers": (b"0.123456,", b"1"),
    "strings": (b'"' + b"s" * 1000 + b'",', b'""'),
    "empty arrays": (b"[],", b"[]"),
    "empty objects": (b"{},", b"{}"),
    "digits": (b"0,", b"0"),
    "small strings": (b'"s",', b'""'),
    "nested objects": (b'{"a":{"b":{"c":0}}},', b"{}"),
    "deep nesting": (b"[" * 100 + b"]" * 100 + b",", b"[]"),
}


def big_bodies(h, shape, count=32, size=8 << 20):
    """`count` verb calls at once, each with a body of `size` bytes, while a
    health probe runs on fresh connections: the Core's peak memory growth
    per body byte and the slowest health answer meanwhile."""
    import http.client
    import threading
    item, last = BODY_SHAPES[shape]
    body = b"[0,[" + item * ((size - 4 - len(last) - 2) // len(item)) + last + b"]]"
    with open("/proc/%d/clear_refs" % h.proc.pid, "w") as f:
        f.write("5")  # restarts the peak RSS count
    before = rss_kib(h.proc.pid)
    done = threading.Event()
    health_ms = []

    def probe():
        while not done.is_set():
            t = time.perf_counter()
            c = http.client.HTTPConnection("127.0.0.1", h.port, timeout=30)
            c.request("GET", "/v1/health")
            c.getresponse().read()
            c.close()
            health_ms.append((time.perf_counter() - t) * 1000)
            time.sleep(0.01)

    statuses = []

    def call():
        c = http.client.HTTPConnection("127.0.0.1", h.port, timeout=120)
        c.request("POST", "/v1/ipc/test:sleep", body=body,
                  headers={"Authorization": "Bearer " + h.token,
                           "Content-Type": "application/json"})
        r = c.getresponse()
        r.read()
        statuses.append(r.status)
        c.close()

    prober = threading.Thread(target=probe)
    prober.start()
    callers = [threading.Thread(target=call) for _ in range(count)]
    t0 = time.perf_counter()
    for t in callers:
        t.start()
    for t in callers:
        t.join()
    seconds = time.perf_counter() - t0
    done.set()
    prober.join()
    peak = rss_kib(h.proc.pid, "VmHWM")
    growth = (peak - before) * 1024
    return {"shape": shape, "ok": statuses.count(200), "refused": statuses.count(400),
            "count": count, "size": len(body),
            "seconds": seconds, "growth_mb": growth / 1e6,
            "per_body": growth / (count * len(body)),
            "health_max_ms": max(health_ms) if health_ms else 0.0,
            "health_n": len(health_ms)}


def token_lua(tmp, token):
    lua = os.path.join(tmp, "post-%s.lua" % token[:8])
    with open(lua, "w") as f:
        f.write('wrk.method = "POST"\n'
                'wrk.body = "[]"\n'
                'wrk.headers["Content-Type"] = "application/json"\n'
                'wrk.headers["Authorization"] = "Bearer %s"\n' % token)
    return lua


def over_cap(h, tmp, seconds, threads):
    """wrk with the token at 1,000 and 2,000 connections against the Core at
    its default cap of 1,024 connections, and the most sockets the Core
    held during the 2,000-connection run."""
    lua = token_lua(tmp, h.token)
    idle = open_sockets(h.proc.pid)
    url = h.url + "/v1/ipc/test:echo"
    under = run_wrk(url, lua, seconds, threads, 1000)
    with SocketPeak(h.proc.pid, idle, 0.01) as sockets:
        over = run_wrk(url, lua, seconds, threads, 2000)
    return {"c1000": under, "c2000": over, "idle": idle, "peak": sockets.peak}


def main():
    program, client = sys.argv[1], sys.argv[2]
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    threads = int(sys.argv[4]) if len(sys.argv) > 4 else 4
    tmp = tempfile.mkdtemp(prefix="vorel-bench-")
    runs = [(t, c) for c in (64, 2000) for t in (2, 4)]
    core, ng = {}, {}
    try:
        with Harness(program, "--no-shell", "--threads", str(threads), "--max-connections",
                     "4096") as h:
            lua = token_lua(tmp, h.token)
            port = kit.free_port()
            nginx = start_nginx(tmp, port, threads)
            try:
                for t, c in runs:
                    core[t, c] = run_wrk(h.url + "/v1/ipc/test:echo", lua, seconds, t, c)
                    ng[t, c] = run_wrk("http://127.0.0.1:%d/v1/ipc/test:echo" % port, lua,
                                       seconds, t, c)
            finally:
                nginx.send_signal(signal.SIGQUIT)
                nginx.wait(10)
            fan, total = fanout(client, h)
            h.stop()
        bodies = []
        for shape in BODY_SHAPES:
            # A fresh Core for each: memory the last shape left free would
            # hide part of this one's growth.
            with Harness(program, "--no-shell", "--threads", str(threads)) as h:
                bodies.append(big_bodies(h, shape))
                h.stop()
        with Harness(program, "--no-shell", "--threads", str(threads)) as h:
            over = over_cap(h, tmp, seconds, threads)
            h.stop()

        print("CPU: %s, %d cores; Core threads and nginx workers: %d"
              % (kit.cpu_model(), os.cpu_count(), threads))
        print("wrk, keep-alive connections, %d s, POST /v1/ipc/test:echo" % seconds)
        print("%-20s %5s %6s %12s %9s %9s %7s %7s %8s" % ("", "wrk", "conns", "requests/s",
                                                          "p50 ms", "p99 ms", "errors",
                                                          "timeout", "non-2xx"))
        for t, c in runs:
            for name, r in (("vorel core", core[t, c]), ("nginx return 200", ng[t, c])):
                print("%-20s %5s %6d %12.0f %9.3f %9.3f %7d %7d %8d"
                      % (name, "-t%d" % t, c, r["rps"], r["p50"], r["p99"], r["errors"],
                         r["timeouts"], r["non2xx"]))
        for t in (2, 4):
            a, b = core[t, 64], ng[t, 64]
            print("-t%d c64: core / nginx %.0f%% of the requests per second (target >= 60%%)"
                  % (t, 100 * a["rps"] / b["rps"]))
            a, b = core[t, 2000], ng[t, 2000]
            print("-t%d c2000: core p99 %.1f ms = %.2fx nginx's (target <= 3x), %d time-outs "
                  "(target 0)" % (t, a["p99"], a["p99"] / b["p99"], a["timeouts"]))
        print()
        print("fan-out: 10 subscribers, 10,000 events/s published for 3 s (%d events)" % total)
        for i, r in enumerate(fan):
            rate = (r["got"] - 1) / r["seconds"] if r["seconds"] else 0
            print("  subscriber %2d: %6d events, %d lag frames (%d missed), %8.0f events/s"
                  % (i, r["got"], r["lags"], r["missed"], rate))
        ok = len(fan) == 10 and all(r["got"] == total and r["lags"] == 0 for r in fan)
        print("every subscriber got every event without a lag frame: %s" % ("yes" if ok else "NO"))
        print()
        print("large verb bodies: 32 calls at once, each an 8 MiB body, health probed meanwhile")
        for b in bodies:
            print("  %-14s %d/%d taken, %d refused (400) in %.2f s; peak RSS growth %.0f MB = "
                  "%.1fx the bodies (target <= 8x); slowest health answer %.0f ms of %d"
                  % (b["shape"], b["ok"], b["count"], b["refused"], b["seconds"], b["growth_mb"],
                     b["per_body"], b["health_max_ms"], b["health_n"]))
        print()
        print("over the cap of 1,024 connections: wrk -t%d with the token" % threads)
        for c in ("c1000", "c2000"):
            r = over[c]
            print("  %-6s %10.0f requests/s, p99 %9.3f ms, %d errors, %d time-outs, %d non-2xx"
                  % (c, r["rps"], r["p99"], r["errors"], r["timeouts"], r["non2xx"]))
        print("  c2000 / c1000 %.2fx (target >= 0.3x), %d time-outs (target 0); sockets "
              "%d idle, at most %d during c2000 (cap 1,024)"
              % (over["c2000"]["rps"] / over["c1000"]["rps"], over["c2000"]["timeouts"],
                 over["idle"], over["peak"]))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
