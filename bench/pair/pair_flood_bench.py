#!/usr/bin/env python3
"""The paired phone's call under floods from other devices on the LAN, in one
run with no flood beside them: the release program, headless, in a network
namespace made by testing/pair/run_in_netns.sh (LAN pairing on 10.77.0.1, the
phone at 10.77.0.100, the floods from 10.77.0.2-41), gnome-keyring in a
private D-Bus session.

Per case: the phone's verb call on a new TLS connection, tried again every
0.25 s until answered (ms from the first try to the answer: median, 90th
percentile, largest; "no answer" counts calls not answered within 20 s);
the pairing of a new phone (claim to first verb); the desktop's own verb
calls on loopback; the Core's CPU and largest descriptor count during the
case, and how often the flood connected. Every flood connection the Core
closes comes back at once. Floods (lan_flood.py):
  silent-4    64 connections from 4 addresses that send nothing
  silent-40   64 from 40 addresses
  slow-hello  64 from 4 addresses sending a ClientHello a byte a second
  idle-tls    64 from 4 addresses idle after the handshake
  phone-16    16 from the phone's own address that send nothing
Usage: pair_flood_bench.py <vorel> [<calls per case>]"""

import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(TOP, "testing", "pair"))
sys.path.insert(0, os.path.join(TOP, "testing", "standins", "phone"))
import lan_flood  # noqa: E402
import phone  # noqa: E402

LAN = "10.77.0.1"
PHONE = "10.77.0.100"
FEW = ["10.77.0.%d" % i for i in range(2, 6)]
MANY = ["10.77.0.%d" % i for i in range(2, 42)]
FLOODS = [
    ("none", None, [], 0),
    ("silent-4", "silent", FEW, 64),
    ("silent-40", "silent", MANY, 64),
    ("slow-hello", "slow_hello", FEW, 64),
    ("idle-tls", "idle_tls", FEW, 64),
    ("phone-16", "silent", [PHONE], 16),
]
NO_ANSWER = 20.0


def inside_namespace():
    return os.environ.get("VOREL_PAIR_FLOOD_BENCH_INSIDE") == "1"


class Core:
    def __init__(self, vorel, profile):
        d = os.path.join(profile, "Vorel", "pairing")
        os.makedirs(d)
        with open(os.path.join(d, "lan.json"), "w") as f:
            json.dump({"enabled": True, "bind": LAN}, f)
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.proc = subprocess.Popen([vorel, "--headless", "--profile-dir", profile],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        hello = json.loads(self.proc.stdout.readline().decode())
        self.url, self.token = hello["url"], hello["token"]
        host, port = self.url.split("//", 1)[1].split(":")
        self.http = http.client.HTTPConnection(host, int(port.rstrip("/")), timeout=60)

    def ipc(self, verb, args=()):
        self.http.request("POST", "/v1/ipc/" + verb, body=json.dumps(list(args)),
                          headers={"authorization": "Bearer " + self.token,
                                   "content-type": "application/json"})
        return json.loads(self.http.getresponse().read())

    def cpu_s(self):
        f = open("/proc/%d/stat" % self.proc.pid).read().rsplit(")", 1)[1].split()
        return (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)


def pair(core, name, source):
    """A new phone paired: claim, approve, poll, first verb, each try on a new connection again
    every 0.25 s. Seconds from the first claim try, or None."""
    core.ipc("pair:close")
    ph = phone.Phone(core.ipc("pair:open")["data"]["uri"], name=name, host=LAN, source=source)
    t0 = time.monotonic()
    while time.monotonic() - t0 < NO_ANSWER:
        ph.close()
        try:
            ph.connect(timeout=2)
            if ph.claim()[0] == 202:
                break
        except Exception:
            pass
        time.sleep(0.25)
    else:
        return None, ph
    if not core.ipc("pair:decide", [ph.ticket["pairingId"], True])["ok"] or ph.poll().get("status") != "approved":
        return None, ph
    st, _, _ = ph.call("library:list")
    ph.close()
    return (time.monotonic() - t0 if st == 200 else None), ph


def ms(xs):
    if not xs:
        return "-"
    xs = sorted(xs)
    return "%.1f / %.1f / %.1f" % (1000 * statistics.median(xs), 1000 * lan_flood.p90(xs), 1000 * xs[-1])


def main(vorel, calls="40"):
    calls = int(calls)
    print("CPU: %s, load average %s, %d CPUs" % (
        cpu_model(), " ".join("%.2f" % x for x in os.getloadavg()), os.cpu_count()))
    print("%d phone calls per case, each on a new TLS connection; ms: median / p90 / largest;" % calls)
    print("pairing: ms from the first claim try to the first verb; the Core's CPU and largest")
    print("descriptor count during the case; how often the flood connected")
    print("%-11s %-26s %9s %8s %-26s %6s %5s %10s" % (
        "flood", "phone call", "no answer", "pairing", "desktop verb (loopback)", "CPU %", "fds", "connects/s"))
    work = tempfile.mkdtemp(prefix="vorel-pair-flood-bench-")
    core = Core(vorel, os.path.join(work, "p"))
    try:
        t, ph = pair(core, "Bench", PHONE)
        assert t is not None, "the phone did not pair"
        for n, (name, kind, sources, count) in enumerate(FLOODS):
            flood = lan_flood.Flood(kind, LAN, 47600, sources, count, seconds=600) if kind else None
            if flood:
                flood.start()
            cpu0, t0, fds = core.cpu_s(), time.monotonic(), core.descriptors()
            times, missing, desk = [], 0, []
            for _ in range(calls):
                t, _, _ = lan_flood.timed_call(ph, within=NO_ANSWER)
                if t is None:
                    missing += 1
                else:
                    times.append(t)
                d0 = time.perf_counter()
                core.ipc("library:list")
                desk.append(time.perf_counter() - d0)
                fds = max(fds, core.descriptors())
            paired, _ = pair(core, "Fresh %d" % n, PHONE if sources == [PHONE] else "10.77.0.%d" % (110 + n))
            took = time.monotonic() - t0
            cpu = 100 * (core.cpu_s() - cpu0) / took
            rate = 0.0
            if flood:
                flood.stop()
                rate = flood.connects / max(flood.seconds_run, 1e-3)
            print("%-11s %-26s %9d %8s %-26s %6.0f %5d %10.0f" % (
                name, ms(times), missing, "%.0f" % (1000 * paired) if paired else "failed",
                ms(desk), cpu, fds, rate))
    finally:
        core.stop()
        shutil.rmtree(work, ignore_errors=True)


def cpu_model():
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return "?"


if __name__ == "__main__":
    if not inside_namespace():
        env = dict(os.environ, VOREL_PAIR_FLOOD_BENCH_INSIDE="1")
        sys.exit(subprocess.call([os.path.join(TOP, "testing", "pair", "run_in_netns.sh"), "/bin/sh",
                                  os.path.join(TOP, "testing", "storage", "with_keyring.sh"),
                                  sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env=env))
    main(*sys.argv[1:])
