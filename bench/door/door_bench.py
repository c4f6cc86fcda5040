#!/usr/bin/env python3
"""The page at the media proxy's door (vorel_media_proxy_tool in front of a
headless Core) and at the Core's own door, side by side in one run, with no
flood and under each flood from another account:
  idle     8,000, 12,000 and 27,000 connections that send nothing (the
           last from two flood processes, each within its limit of open
           files, near the 28,232 ports loopback gives one address: where
           the page's SYN would first meet a full listen queue)
  slow     4,000 connections sending a request head a byte a second
  wrong    50 workers asking without the secret, again and again
  mixed    slow and wrong together, with 4,000 idle beside them
  linger   3,500 asking without the secret, then holding the connection
           and sending a byte a second after the answer
  chunked  3,500 and 6,000 whole heads without the secret that announce a
           chunked body and hold
Every flood connection the door closes comes back at once. Two cases a
door: the page's request on a new connection (the proxy: a 10-byte range of
a track; the Core: a verb call with the token), timed from connect to the
whole answer, and the same request on the page's kept connection, made
before the flood (a new one, its connect timed with it, only when the door
ended the last). Prints the CPU, the machine's load before and after, and
per flood, door and case the median, 90th percentile and largest time, the
requests without an answer within 20 s, how many connects the kernel had to
send the SYN again for (a full listen queue dropped it), and for the kept
case how many answers ended the connection.
Usage: door_bench.py <vorel> <vorel_media_proxy_tool> [<requests per case>]"""
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing", "shell"))
import door_flood  # noqa: E402
from door_flood import kit  # noqa: E402

FLOODS = [
    ("none", []),
    ("idle 8k", ["idle=8000"]),
    ("idle 12k", ["idle=12000"]),
    ("idle 27k", ["idle=13500", "idle=13500"]),
    ("slow", ["slow=4000"]),
    ("wrong", ["wrong=50"]),
    ("mixed", ["slow=4000", "wrong=50", "idle=4000"]),
    ("linger", ["linger=3500"]),
    ("chunk 3.5k", ["chunked=3500"]),
    ("chunk 6k", ["chunked=6000"]),
]
NO_ANSWER = 20.0
# Between the page's kept calls: a page asks now and then, not back to back.
KEPT_PAUSE = 0.2


def ms(seconds):
    return "%.1f" % (seconds * 1000)


def load_average():
    return " ".join("%.2f" % x for x in os.getloadavg())


def row(flood, door, case, answers, asked, closes=None):
    times = sorted(a.seconds for a in answers)
    syn = sum(a.syn_again for a in answers)
    figures = ("-", "-", "-") if not times else (
        ms(statistics.median(times)), ms(times[min(len(times) - 1, int(len(times) * 0.9))]),
        ms(times[-1]))
    print("%-10s %-5s %-4s %9s %9s %9s %9d %5d %6s" % (
        (flood, door, case) + figures + (asked - len(answers), syn,
                                          "-" if closes is None else str(closes))), flush=True)


def main(vorel, tool, requests="30"):
    requests = int(requests)
    with open("/proc/cpuinfo") as f:
        avx512 = "avx512f" in f.read()
    print("CPU: %s (%s), %d CPUs, load average %s" % (
        kit.cpu_model(), "AVX-512" if avx512 else "no AVX-512", os.cpu_count(), load_average()))
    print("%d requests per case; ms from the request's start (its connect included) to the "
          "whole answer" % requests)
    print("%-10s %-5s %-4s %9s %9s %9s %9s %5s %6s" % (
        "flood", "door", "case", "median", "p90", "max", "no answer", "SYN", "closes"))
    work = tempfile.mkdtemp(prefix="vorel-door-bench-")
    os.chmod(work, 0o755)
    stand = door_flood.Stand(vorel, tool, work)
    notes = []
    try:
        for flood, specs in FLOODS:
            for name in ("proxy", "core"):
                door = stand.doors[name]
                base = door_flood.descriptors(door.pid)
                kept = door_flood.KeptPage(door.port, door.page, door.status)
                if not kept.ask(NO_ANSWER):
                    notes.append("%s %s: the kept connection's first request got no answer"
                                 % (flood, name))
                running = [stand.flood(name, spec) for spec in specs]
                fresh, held = [], []
                for _ in range(requests):
                    got = door_flood.page_request(door.port, door.page, door.status, NO_ANSWER)
                    if got:
                        fresh.append(got)
                    time.sleep(KEPT_PAUSE)
                    got = kept.ask(NO_ANSWER)
                    if got:
                        held.append(got)
                for spec, f in zip(specs, running):
                    summary = f.stop()
                    if spec.partition("=")[0] in door_flood.ASKING:
                        notes.append("%s %s: %s answered %s" % (
                            flood, name, spec, dict(summary.get("statuses", {}))))
                kept.close()
                row(flood, name, "new", fresh, requests)
                row(flood, name, "kept", held, requests, kept.closes)
                # The next case begins with the door as it was before this one.
                kit.wait_until(lambda: door_flood.descriptors(door.pid) <= base, timeout=30)
    finally:
        stand.close()
        shutil.rmtree(work, ignore_errors=True)
    for note in notes:
        print(note)
    print("load average after: %s" % load_average())


if __name__ == "__main__":
    main(*sys.argv[1:])
