#!/usr/bin/python3
"""Latency of the boot verbs over loopback, beside a verb that does nothing.

  /usr/bin/python3 bench/wiring/wiring_bench.py build/bin/vorel [calls]

One headless Core, one kept-alive HTTP connection; the three verbs are
called in turn `calls` times each (1000 by default) after a warm-up that
runs the hardware probe once:
  - update:get-status (answers null at once: the reference),
  - setup:view (cached probe report, plugin folder listing, engine-defaults.json read),
  - renderer-prefs:get (one small document read under the store's lock).
Target: each median at most 2x the reference's.
"""

import http.client
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "support"))
import vorel_testkit as kit  # noqa: E402


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    program = os.path.abspath(sys.argv[1])
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    profile = tempfile.mkdtemp(prefix="vorel-bench-")
    proc = subprocess.Popen([program, "--headless", "--profile-dir", profile],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    try:
        hs = json.loads(proc.stdout.readline())
        host, port = hs["url"][len("http://"):].rsplit(":", 1)
        conn = http.client.HTTPConnection(host, int(port))
        headers = {"Authorization": "Bearer " + hs["token"], "Content-Type": "application/json"}

        def call(verb, body=b"[]"):
            t0 = time.perf_counter()
            conn.request("POST", "/v1/ipc/" + verb, body=body, headers=headers)
            data = conn.getresponse().read()
            t1 = time.perf_counter()
            if not json.loads(data).get("ok"):
                raise SystemExit(f"{verb} failed: {data[:300]!r}")
            return t1 - t0

        call("renderer-prefs:set", b'["vorel.skin", "dusk"]')
        verbs = ["update:get-status", "setup:view", "renderer-prefs:get"]
        for v in verbs * 20:  # warm-up: the probe runs once here
            call(v)
        times = {v: [] for v in verbs}
        for _ in range(calls):
            for v in verbs:
                times[v].append(call(v))
        print(f"CPU: {kit.cpu_model()}; {calls} calls each over one kept-alive loopback connection")
        ref = statistics.median(times["update:get-status"])
        for v in verbs:
            xs = sorted(times[v])
            med = statistics.median(xs)
            p90 = xs[int(len(xs) * 0.9)]
            line = f"{v:<20} median {med * 1e6:8.1f} us   p90 {p90 * 1e6:8.1f} us   {med / ref:4.2f}x reference"
            if v != "update:get-status":
                line += f"   target <= 2x: {'met' if med <= 2 * ref else 'MISSED'}"
            print(line)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
