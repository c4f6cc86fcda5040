#!/usr/bin/python3
"""Start and stop of the headless program, beside `node -e 0` as an anchor.

  /usr/bin/python3 bench/host/host_bench.py build/bin/vorel [runs]

Figures (median of `runs`, 20 by default, and the spread):
  - process start to the handshake line on stdout, on an empty profile;
  - SIGTERM to process exit of an idle Core;
  - `node -e 0`, start to exit (a process start for scale).
Targets: handshake under 150 ms, exit under 300 ms.
"""

import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def ms(seconds):
    return seconds * 1000.0


def one_run(program, env):
    profile = tempfile.mkdtemp(prefix="vorel-bench-")
    try:
        t0 = time.perf_counter()
        proc = subprocess.Popen(
            [program, "--headless", "--profile-dir", profile],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            env=env,
        )
        line = proc.stdout.readline()
        t1 = time.perf_counter()
        handshake = json.loads(line)
        if handshake.get("error") or not handshake.get("url"):
            raise SystemExit(f"the Core did not start: {line!r}")
        time.sleep(0.05)  # idle
        t2 = time.perf_counter()
        proc.send_signal(signal.SIGTERM)
        rc = proc.wait()
        t3 = time.perf_counter()
        if rc != 0:
            raise SystemExit(f"exit code {rc}")
        return t1 - t0, t3 - t2
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def node_run():
    t0 = time.perf_counter()
    subprocess.run(["/usr/bin/node", "-e", "0"], check=True)
    return time.perf_counter() - t0


def describe(name, values, target=None):
    values = sorted(ms(v) for v in values)
    med = statistics.median(values)
    line = f"{name:<28} median {med:7.1f} ms   min {values[0]:7.1f}   max {values[-1]:7.1f}"
    if target is not None:
        line += f"   target < {target} ms: {'met' if med < target else 'MISSED'}"
    print(line)


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    program = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    one_run(program, env)  # warm the page cache
    starts, stops = [], []
    for _ in range(runs):
        s, e = one_run(program, env)
        starts.append(s)
        stops.append(e)
    node_run()
    anchors = [node_run() for _ in range(runs)]
    print(f"{runs} runs, {os.cpu_count()} CPUs")
    describe("start to handshake line", starts, 150)
    describe("SIGTERM to exit (idle)", stops, 300)
    describe("node -e 0 (anchor)", anchors)


if __name__ == "__main__":
    main()
