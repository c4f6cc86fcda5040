#!/usr/bin/env python3
"""The page's verb calls in the real window while the window's own Core is
flooded from another account (the user nobody when run as root): idle
8,000 and 12,000, mixed (slow 3,500, wrong 50 and idle 4,000 together) and
linger 3,500 (see door_flood.py for the kinds), and with no flood. Each
`window.vorel.library.list()` is timed inside the page, from the call to
its answer, through the page's own connections as WebKit keeps them: 20
calls one every 0.5 s (the next waits for the last), then 12 at once, five
times. A call counts as answered when it gives the track within 20 s.
Prints per flood and case the median, 90th percentile and largest time of
the answered calls, how many took over 0.5 s and how many got no answer,
the page's established connections to the Core before and after the case,
the largest accept queue seen at the listener out of its limit, and how
many SYNs the kernel dropped meanwhile at any full listen queue (TcpExt
ListenDrops, machine-wide: other work's listeners count too). Then at the
window's media proxy, with no flood and under 3,500 chunked heads without
the secret: a new audio element's load of the track, until its metadata,
12 times one every 0.5 s.
Run by window_bench.sh, which starts the window.
Usage: window_bench.py <control socket> <window pid>"""
import json
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing", "shell"))
import door_flood  # noqa: E402
from door_flood import kit  # noqa: E402

FLOODS = [
    ("none", []),
    ("idle 8,000", ["idle=8000"]),
    ("idle 12,000", ["idle=12000"]),
    ("mixed", ["slow=3500", "wrong=50", "idle=4000"]),
    ("linger 3,500", ["linger=3500"]),
]
NO_ANSWER_MS = 20000
SLOW_MS = 500
SPACED, SPACING = 20, 0.5
AT_ONCE, ROUNDS = 12, 5

TIMED_CALL = """
window.benchDoorCall = async () => {
  const t0 = performance.now();
  const got = await Promise.race([
    window.vorel.library.list().then(
      (r) => (r && r.ok === true && Array.isArray(r.data) && r.data.length > 0
        ? "ok" : "wrong: " + JSON.stringify(r).slice(0, 160)),
      (e) => "threw: " + e),
    new Promise((r) => setTimeout(() => r("none"), %d))]);
  return [got, performance.now() - t0];
};
return true""" % NO_ANSWER_MS

# The page's audio from the window's media proxy, as the player asks for it:
# a new element each time, its load timed until the track's head has come.
TIMED_LOAD = """
window.benchDoorLoad = async (url) => {
  const a = new Audio();
  a.preload = "auto";
  const t0 = performance.now();
  const got = await new Promise((r) => {
    const t = setTimeout(() => r("none"), %d);
    a.addEventListener("loadedmetadata", () => { clearTimeout(t); r("ok"); }, {once: true});
    a.addEventListener("error", () => { clearTimeout(t); r("error " + (a.error && a.error.code)); },
                       {once: true});
    a.src = url;
  });
  const took = performance.now() - t0;
  a.removeAttribute("src");
  a.load();
  return [got, took];
};
return true""" % NO_ANSWER_MS
PROXY_FLOODS = [("none", []), ("chunked 3,500", ["chunked=3500"])]
LOADS = 12


class Page:
    """The test build's control socket: each line a JS body run in the page."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        # Beyond the page's own deadline for a call, so that one never waits on the other.
        self.sock.settimeout(NO_ANSWER_MS / 1000 * 3)
        self.sock.connect(path)
        self.file = self.sock.makefile("rwb")

    def js(self, body):
        self.file.write(b"js " + " ".join(body.split("\n")).encode() + b"\n")
        self.file.flush()
        line = self.file.readline().decode()
        if not line or line.startswith("error"):
            raise RuntimeError("the page answered %r" % line)
        return json.loads(line)


def listen_drops():
    with open("/proc/net/netstat") as f:
        lines = [line.split() for line in f if line.startswith("TcpExt:")]
    return int(dict(zip(lines[0][1:], lines[1][1:]))["ListenDrops"])


class QueueWatch:
    """The largest accept queue of the listener at `port` seen while it
    runs, sampled every 0.1 s, and the queue's limit: a full queue is where
    the kernel drops a SYN, the page's among them."""

    def __init__(self, port):
        self.port, self.most, self.limit = port, 0, 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.wait(0.1):
            out = subprocess.run(["ss", "-ltnH", "sport = :%d" % self.port],
                                 capture_output=True, text=True).stdout.split()
            if len(out) >= 3:
                self.most, self.limit = max(self.most, int(out[1])), int(out[2])

    def stop(self):
        self.done.set()
        self.thread.join()
        return "%d/%d" % (self.most, self.limit)


def page_connections(port):
    """The window's web network process's established connections to the Core."""
    out = subprocess.run(["ss", "-tnpH", "state", "established", "dst", "127.0.0.1:%d" % port],
                         capture_output=True, text=True).stdout
    return sum("WebKitNetwork" in line for line in out.splitlines())


def core_port(page):
    """The port of the Core the page calls: the address of its verb calls, as
    the page's resource timing names them."""
    page.js("await window.vorel.library.list(); return true")
    names = page.js('return performance.getEntriesByType("resource").map((e) => e.name)'
                    '.filter((n) => n.includes("/v1/ipc/"))')
    if not names:
        raise RuntimeError("the page's resource timing names no verb call")
    return int(names[0].split("//", 1)[1].split("/", 1)[0].rsplit(":", 1)[1])


def ms(x):
    return "%.0f" % x if x >= 10 else "%.1f" % x


def row(flood, case, calls, connections, queue, drops):
    answered = sorted(t for got, t in calls if got == "ok")
    figures = ("-", "-", "-") if not answered else (
        ms(statistics.median(answered)),
        ms(answered[min(len(answered) - 1, int(len(answered) * 0.9))]), ms(answered[-1]))
    print("%-13s %-13s %8s %8s %8s %6d %9d %11s %10s %6d" % (
        (flood, case) + figures + (sum(t > SLOW_MS for t in answered), len(calls) - len(answered),
                                   "-" if connections is None else "%d -> %d" % connections,
                                   queue, drops)), flush=True)
    return [got for got, _ in calls if got not in ("ok", "none")]


def main(control, window_pid):
    window_pid = int(window_pid)
    page = Page(control)
    page.js(TIMED_CALL)
    port = core_port(page)
    wrong = ("POST /v1/ipc/library:list HTTP/1.1\\nHost: 127.0.0.1:%d\\nAuthorization: Bearer %s\\n"
             "Content-Length: 0\\n\\n" % (port, "0" * 64))
    door = door_flood.Door(window_pid, port, None, None, wrong, "401")
    print("CPU: %s, %d CPUs, load average %s" % (
        kit.cpu_model(), os.cpu_count(), " ".join("%.2f" % x for x in os.getloadavg())))
    print("the real window (test build, Xvfb), its Core at port %d; window.vorel.library.list() "
          "timed inside the page, ms; figures of the answered calls" % port)
    print("%-13s %-13s %8s %8s %8s %6s %9s %11s %10s %6s" % (
        "flood", "case", "median", "p90", "max", ">0.5s", "no answer", "page conns", "queue",
        "drops"))
    notes = []
    for flood, specs in FLOODS:
        base = door_flood.descriptors(window_pid)
        running = [door_flood.RunningFlood(door, spec) for spec in specs]
        before, drops, queue = page_connections(port), listen_drops(), QueueWatch(port)
        spaced = []
        start = time.monotonic()
        for i in range(SPACED):
            time.sleep(max(0, start + i * SPACING - time.monotonic()))
            spaced += page.js("return [await window.benchDoorCall()]")
        odd = row(flood, "every 0.5 s", spaced, (before, page_connections(port)), queue.stop(),
                  listen_drops() - drops)
        before, drops, queue = page_connections(port), listen_drops(), QueueWatch(port)
        together = []
        for _ in range(ROUNDS):
            together += page.js("return await Promise.all(Array.from({length: %d}, "
                                "() => window.benchDoorCall()))" % AT_ONCE)
            time.sleep(SPACING)
        odd += row(flood, "12 at once x5", together, (before, page_connections(port)),
                   queue.stop(), listen_drops() - drops)
        for spec, f in zip(specs, running):
            summary = f.stop()
            if spec.partition("=")[0] in door_flood.ASKING:
                notes.append("%s: %s answered %s" % (flood, spec, dict(summary.get("statuses", {}))))
        notes += ["%s: %s" % (flood, o) for o in odd]
        # The next flood begins with the door as it was before this one.
        if not kit.wait_until(lambda: door_flood.descriptors(window_pid) <= base, timeout=30):
            notes.append("%s: the window held %d sockets and pipes 30 s after, %d before" % (
                flood, door_flood.descriptors(window_pid), base))
    media = page.js("return window.__VOREL_CORE__.media")
    track = page.js("return (await window.vorel.library.list()).data[0].id")
    proxy_port = int(media.split("//", 1)[1].split("/", 1)[0].rsplit(":", 1)[1])
    secret_at = media.split("//", 1)[1].split("/", 1)[1]
    wrong = "GET /%s/vorel-track/%s HTTP/1.1\\nHost: 127.0.0.1:%d\\n\\n" % (
        "0" * len(secret_at), track, proxy_port)
    proxy = door_flood.Door(window_pid, proxy_port, None, None, wrong, "404")
    page.js(TIMED_LOAD)
    print("the window's media proxy at port %d: a new audio element's load of the track, "
          "until its metadata, one every 0.5 s" % proxy_port)
    loads = 0
    for flood, specs in PROXY_FLOODS:
        base = door_flood.descriptors(window_pid)
        running = [door_flood.RunningFlood(proxy, spec) for spec in specs]
        drops, queue = listen_drops(), QueueWatch(proxy_port)
        calls = []
        start = time.monotonic()
        for i in range(LOADS):
            time.sleep(max(0, start + i * SPACING - time.monotonic()))
            loads += 1
            calls.append(page.js("return await window.benchDoorLoad(%s)" % json.dumps(
                "%s/vorel-track/%s?life=bench&load=%d" % (media, track, loads))))
        odd = row(flood, "audio load", calls, None, queue.stop(), listen_drops() - drops)
        for spec, f in zip(specs, running):
            summary = f.stop()
            notes.append("proxy %s: %s answered %s" % (flood, spec, dict(summary.get("statuses", {}))))
        notes += ["proxy %s: %s" % (flood, o) for o in odd]
        if not kit.wait_until(lambda: door_flood.descriptors(window_pid) <= base, timeout=30):
            notes.append("proxy %s: the window held %d sockets and pipes 30 s after, %d before" % (
                flood, door_flood.descriptors(window_pid), base))
    for note in notes:
        print(note)
    print("load average after: %s" % " ".join("%.2f" % x for x in os.getloadavg()))


if __name__ == "__main__":
    main(*sys.argv[1:])
