#!/usr/bin/python3
"""Sidecar supervision beside its references.

1. Launch to healthy through the supervisor (the harness's `start`) for a
   stand-in that listens at once, against the same stand-in started bare
   here and probed with the same 100 ms spacing until its first 200: the
   median of 30 each; target overhead <= 25 ms.
2. Transport round trip: sequential small GETs from nginx through the
   transport, against `wrk -t1 -c1` on the same nginx: p50 each; target
   transport p50 <= 2 x wrk's.

usage: sidecar_bench.py HARNESS STANDIN
"""
import http.client
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "support"))
import vorel_testkit as kit  # noqa: E402

HARNESS, STANDIN = sys.argv[1], sys.argv[2]
RUNS = 30


class Harness:
    def __init__(self, data, workers=2):
        env = dict(os.environ, VOREL_PLUGINS_DIR=os.path.join(data, "plugins"))
        self.p = subprocess.Popen([HARNESS, "--data", data, "--workers", str(workers)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, env=env)

    def cmd(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return json.loads(self.p.stdout.readline())

    def close(self):
        self.cmd("stop_all")
        self.p.stdin.write("quit\n")
        self.p.stdin.flush()
        self.p.wait(60)


def bare_launch():
    port = kit.free_port()
    session = "0" * 48
    env = dict(os.environ, VOREL_SESSION=session)
    start = time.monotonic()
    proc = subprocess.Popen([STANDIN, "--port", str(port)], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            c.request("GET", "/health", headers={"X-Vorel-Session": session})
            ok = c.getresponse().status == 200
            c.close()
            if ok:
                break
        except OSError:
            pass
        time.sleep(0.1)
    ms = (time.monotonic() - start) * 1000
    proc.terminate()
    proc.wait()
    return ms


def launch_bench(tmp):
    folder = os.path.join(tmp, "plugins", "tq.bench.standin", "1.0.0")
    os.makedirs(folder)
    shutil.copy(STANDIN, os.path.join(folder, "standin.py"))
    h = Harness(tmp)
    manifest = json.dumps({"id": "tq.bench.standin", "version": "1.0.0", "kind": "processor",
                           "executable": {"bin": "standin.py"}})
    supervised, bare = [], []
    for _ in range(RUNS):
        r = h.cmd("start " + manifest)
        if not r.get("ok"):
            raise RuntimeError(r)
        supervised.append(r["ms"])
        h.cmd("stop tq.bench.standin")
        bare.append(bare_launch())
    h.close()
    s, b = statistics.median(supervised), statistics.median(bare)
    print(f"launch to healthy, median of {RUNS}: supervisor {s:.1f} ms, bare {b:.1f} ms, "
          f"overhead {s - b:+.1f} ms (target <= 25 ms): {'ok' if s - b <= 25 else 'MISSED'}")
    return s - b <= 25


def start_nginx(tmp):
    root = os.path.join(tmp, "nginx")
    port = kit.free_port()
    return kit.start_nginx(root, port, http="  access_log off;",
                           server='    location = /ok { return 200 "ok"; }'), port


def wrk_p50_us(port):
    out = subprocess.run(["wrk", "-t1", "-c1", "-d5s", "--latency", f"http://127.0.0.1:{port}/ok"],
                         capture_output=True, text=True).stdout
    m = re.search(r"^\s+50%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    value, unit = float(m.group(1)), m.group(2)
    return value * {"us": 1, "ms": 1000, "s": 1e6}[unit]


def transport_bench(tmp):
    folder = os.path.join(tmp, "plugins", "tq.bench.t", "1.0.0")
    os.makedirs(folder)
    shutil.copy(STANDIN, os.path.join(folder, "standin.py"))
    nginx, port = start_nginx(tmp)
    results = {}
    try:
        # The runtime's usual two worker threads, and one for comparison:
        # with two, completions hop between threads.
        for workers in (2, 1):
            h = Harness(tmp, workers)
            h.cmd("start " + json.dumps({"id": "tq.bench.t", "version": "1.0.0", "kind": "processor",
                                         "executable": {"bin": "standin.py"}}))
            h.cmd(f"retarget tq.bench.t {port}")
            h.cmd("bench_get tq.bench.t /ok 500")  # warm-up
            results[workers] = statistics.median(h.cmd("bench_get tq.bench.t /ok 5000"))
            h.close()
        ref = wrk_p50_us(port)
    finally:
        nginx.terminate()
        nginx.wait(10)
    ours = results[2]
    print(f"transport round trip p50 over 5000 GETs: {ours:.1f} us (2 worker threads), "
          f"{results[1]:.1f} us (1 worker thread); wrk -t1 -c1 p50 {ref:.1f} us; "
          f"ratio {ours / ref:.2f} (target <= 2.0): {'ok' if ours <= 2 * ref else 'MISSED'}")
    return ours <= 2 * ref


def main():
    print("CPU:", kit.cpu_model())
    tmp = tempfile.mkdtemp(prefix="vorel-sidecar-bench-")
    try:
        ok = launch_bench(os.path.join(tmp, "a")) & transport_bench(os.path.join(tmp, "b"))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
