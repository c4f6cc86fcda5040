#!/usr/bin/python3
"""Spawn to handshake line of `vorel --headless`, beside references.

  /usr/bin/python3 bench/host/start_bench.py build/bin [runs]

Each figure is the time from spawning a process to reading its first line on
stdout (median and p90 of `runs`, 20 by default), all in the same run:
  - `vorel --headless` on an empty profile (target: median <= 50 ms);
  - `vorel-window --headless`: the same Core in the program that links GTK
    and WebKitGTK (what a headless start cost while `vorel` linked them);
  - `/bin/echo` (a bare dynamically linked program: spawn and exec alone).
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "support"))
import vorel_testkit as kit  # noqa: E402


def first_line(argv, env):
    t0 = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    line = proc.stdout.readline()
    t1 = time.perf_counter()
    return proc, line, t1 - t0


def headless_start(program, env, stop_may_kill=False):
    profile = tempfile.mkdtemp(prefix="vorel-start-bench-")
    try:
        proc, line, elapsed = first_line([program, "--headless", "--profile-dir", profile], env)
        try:
            handshake = json.loads(line)
        except ValueError:
            handshake = {}
        if handshake.get("error") or not handshake.get("url"):
            proc.kill()
            proc.wait()
            raise SystemExit(f"{program}: the Core did not start: {line!r}")
        proc.send_signal(signal.SIGTERM)
        rc = proc.wait()
        # The program that links GTK may end by the signal itself: a thread some
        # library starts before main does not block it. Only the time counts here.
        if rc != 0 and not (stop_may_kill and rc == -signal.SIGTERM):
            raise SystemExit(f"{program}: exit code {rc}")
        return elapsed
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def echo_start(env):
    proc, line, elapsed = first_line(["/bin/echo", "ready"], env)
    proc.wait()
    if line != b"ready\n":
        raise SystemExit(f"/bin/echo printed {line!r}")
    return elapsed


def percentile(sorted_values, p):
    # Nearest rank: the smallest value with at least p % of the runs at or below it.
    rank = max(1, -(-len(sorted_values) * p // 100))
    return sorted_values[int(rank) - 1]


def describe(name, values, target=None):
    ms = sorted(v * 1000.0 for v in values)
    n = len(ms)
    median = ms[n // 2] if n % 2 else (ms[n // 2 - 1] + ms[n // 2]) / 2
    line = (f"{name:<34} median {median:7.1f} ms   p90 {percentile(ms, 90):7.1f}"
            f"   min {ms[0]:7.1f}   max {ms[-1]:7.1f}")
    if target is not None:
        line += f"   target <= {target} ms: {'met' if median <= target else 'MISSED'}"
    print(line)
    return median


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    bin_dir = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    program = os.path.join(bin_dir, "vorel")
    window = os.path.join(bin_dir, "vorel-window")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    print(f"CPU: {kit.cpu_model()}; {os.cpu_count()} CPUs; {runs} runs each, interleaved")
    # Warm the page cache and the loader's caches once for each.
    headless_start(program, env)
    if os.access(window, os.X_OK):
        headless_start(window, env, True)
    echo_start(env)
    vorel, window_runs, echo = [], [], []
    for _ in range(runs):
        vorel.append(headless_start(program, env))
        if os.access(window, os.X_OK):
            window_runs.append(headless_start(window, env, True))
        echo.append(echo_start(env))
    m = describe("vorel --headless", vorel, 50)
    if window_runs:
        w = describe("vorel-window --headless (GTK linked)", window_runs)
        print(f"{'':<34} vorel takes {m / w:.2f}x the time of vorel-window")
    e = describe("/bin/echo (spawn and exec)", echo)
    print(f"{'':<34} vorel takes {m - e:.1f} ms more than /bin/echo")


if __name__ == "__main__":
    main()
