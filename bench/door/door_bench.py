#!/usr/bin/env python3
"""The page's new connection under floods from another account, at the media
proxy's door (vorel_media_proxy_tool in front of a headless Core) beside
the Core's own door, in one run: the time from connect to the whole answer
of the page's request (the proxy: a 10-byte range of a track; the Core: a
verb call with the token) with no flood, then under each flood:
  idle    8,000 connections that send nothing
  slow    4,000 connections sending a request head a byte a second
  wrong   50 workers asking without the secret, again and again
  mixed   slow and wrong together, with 4,000 idle beside them
Every flood connection the door closes comes back at once. Prints the CPU,
the machine's load, and per flood and door the median, 90th percentile and
largest time, and how many requests got no answer within 20 s.
Usage: door_bench.py <vorel> <vorel_media_proxy_tool> [<requests per case>]"""
import os
import shutil
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing", "shell"))
import door_flood  # noqa: E402
from door_flood import kit  # noqa: E402

FLOODS = [
    ("none", []),
    ("idle", ["idle=8000"]),
    ("slow", ["slow=4000"]),
    ("wrong", ["wrong=50"]),
    ("mixed", ["slow=4000", "wrong=50", "idle=4000"]),
]
NO_ANSWER = 20.0


def ms(seconds):
    return "%.1f" % (seconds * 1000)


def main(vorel, tool, requests="40"):
    requests = int(requests)
    with open("/proc/cpuinfo") as f:
        avx512 = "avx512f" in f.read()
    print("CPU: %s (%s), load average %s, %d CPUs" % (
        kit.cpu_model(), "AVX-512" if avx512 else "no AVX-512",
        " ".join("%.2f" % x for x in os.getloadavg()), os.cpu_count()))
    print("%d requests on new connections per case; ms from connect to the whole answer" % requests)
    print("%-6s %-6s %8s %8s %8s %10s" % ("flood", "door", "median", "p90", "max", "no answer"))
    work = tempfile.mkdtemp(prefix="vorel-door-bench-")
    os.chmod(work, 0o755)
    stand = door_flood.Stand(vorel, tool, work)
    try:
        for flood, specs in FLOODS:
            for name in ("proxy", "core"):
                door = stand.doors[name]
                base = door_flood.descriptors(door.pid)
                running = [stand.flood(name, spec) for spec in specs]
                times, missing = [], 0
                for _ in range(requests):
                    got = door_flood.page_answer(door.port, door.page, door.status, NO_ANSWER)
                    if got:
                        times.append(got[0])
                    else:
                        missing += 1
                for f in running:
                    f.stop()
                # The next case begins with the door as it was before this one.
                kit.wait_until(lambda: door_flood.descriptors(door.pid) <= base, timeout=30)
                if times:
                    times.sort()
                    print("%-6s %-6s %8s %8s %8s %10d" % (
                        flood, name, ms(statistics.median(times)),
                        ms(times[min(len(times) - 1, int(len(times) * 0.9))]), ms(times[-1]), missing))
                else:
                    print("%-6s %-6s %8s %8s %8s %10d" % (flood, name, "-", "-", "-", missing))
    finally:
        stand.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main(*sys.argv[1:])
