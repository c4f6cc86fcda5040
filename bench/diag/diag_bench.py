"""diag:send at "verbose" on the headless program with large logs, uploading
to the loopback receiver, beside tail -n 400 | sed -E (the redaction
patterns) | gzip -6 of the same files. Median of 20 each; the program's
resident memory before and after; the body's size beside gzip -9 of its
JSON text.

Usage: diag_bench.py <vorel>"""
import gzip
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

PROGRAM = sys.argv[1]
HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "..", "..", "testing", "standins", "diag_endpoint.py")
RUNS = 20


def make_log(path, size, line_len=200):
    line = ('{"ts":"2026-12-17T09:00:00.000Z","level":"info","msg":"step","detail":"'
            + "x" * (line_len - 70) + '"}\n')
    line = line[:line_len - 1] + "\n"
    block = line * (4 * 1024 * 1024 // len(line))
    with open(path, "w") as f:
        written = 0
        while written < size:
            f.write(block)
            written += len(block)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for l in f:
            if l.startswith("VmRSS:"):
                return int(l.split()[1])
    return 0


with tempfile.TemporaryDirectory(prefix="vorel-diag-bench-") as work:
    rx_dir = os.path.join(work, "rx")
    os.makedirs(rx_dir)
    rx = subprocess.Popen([sys.executable, STANDIN, rx_dir])
    while not os.path.exists(os.path.join(rx_dir, "port")):
        time.sleep(0.05)
    port = int(open(os.path.join(rx_dir, "port")).read())
    profile = os.path.join(work, "profile")
    logs = os.path.join(profile, "Vorel", "logs")
    os.makedirs(logs)
    make_log(os.path.join(logs, "main.log"), 16 << 20)
    make_log(os.path.join(logs, "main.log.1"), 16 << 20)
    make_log(os.path.join(logs, "sidecar-bench.log"), 1 << 30)
    env = dict(os.environ, VOREL_DIAG_ENDPOINT="http://127.0.0.1:%d/up" % port)
    core = subprocess.Popen([PROGRAM, "--headless", "--profile-dir", profile], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env, start_new_session=True)
    hs = json.loads(core.stdout.readline())

    def call(verb, *args):
        r = subprocess.run(["curl", "-s", "-X", "POST", "-H", "Authorization: Bearer " + hs["token"],
                            "-H", "Content-Type: application/json",
                            "--data-binary", "@-", hs["url"] + "/v1/ipc/" + verb],
                           input=json.dumps(list(args)).encode(), capture_output=True)
        return json.loads(r.stdout)

    try:
        call("diag:setLevel", "verbose")
        call("diag:send")  # warm: the first send probes the hardware once
        rss_before = rss_kib(core.pid)
        times = []
        for _ in range(RUNS):
            t = time.perf_counter()
            r = call("diag:send")
            times.append(time.perf_counter() - t)
            assert r.get("ok"), r
            if os.environ.get("DIAG_BENCH_TRACE"):
                print("rss after send: %d KiB" % rss_kib(core.pid), flush=True)
        rss_after = rss_kib(core.pid)
    except BaseException:
        os.killpg(core.pid, signal.SIGKILL)
        rx.kill()
        raise
    count = json.load(open(os.path.join(rx_dir, "stats.json")))["count"]
    body = open(os.path.join(rx_dir, "req-%d.body" % count), "rb").read()
    text = gzip.decompress(body)
    core.send_signal(signal.SIGTERM)
    core.wait()
    rx.kill()

    sed = os.path.join(work, "redact.sed")
    with open(sed, "w") as f:
        f.write("\n".join([
            r"s#(/(home|Users)/)[^/\"']+#\1<user>#g",
            r"s#((https?)://[^[:space:]\"'<>]+)\?[^[:space:]\"'<>]+#\1?<redacted>#g",
            r"s#(Bearer[[:space:]]+)[^[:space:]]+#\1<redacted>#g",
            r"s#(X-Vorel-(Session|Shell|Claim|Nonce)[\"':[:space:]]+)[^[:space:]]+#\1<redacted>#gI",
            r"s#\b(sk|hf)[-_][A-Za-z0-9_-]{8,}\b#<redacted>#g",
            r"s#\b[0-9a-fA-F]{64}\b#<redacted>#g",
            r"s#\b[0-9a-fA-F]{48}\b#<redacted>#g",
            r"s#\b[A-Za-z0-9_-]{40,}\.[A-Za-z0-9_-]{40,}\b#<redacted>#g"]) + "\n")
    files = " ".join("'%s'" % os.path.join(logs, n) for n in ("main.log", "main.log.1", "sidecar-bench.log"))
    ref = []
    for _ in range(RUNS):
        t = time.perf_counter()
        subprocess.run("tail -q -n 400 %s | sed -E -f '%s' | gzip -6 > /dev/null" % (files, sed),
                       shell=True, check=True)
        ref.append(time.perf_counter() - t)
    g9 = len(gzip.compress(text, 9))
    m, r = statistics.median(times), statistics.median(ref)
    print("diag:send verbose, median of %d: %.1f ms; tail|sed|gzip -6: %.1f ms; ratio %.2f"
          % (RUNS, m * 1000, r * 1000, m / r))
    print("resident memory: %d KiB before, %d KiB after %d sends (growth %d KiB)"
          % (rss_before, rss_after, RUNS, rss_after - rss_before))
    print("body: %d bytes gzip -6 of %d bytes JSON; gzip -9 of the same text: %d bytes"
          % (len(body), len(text), g9))
