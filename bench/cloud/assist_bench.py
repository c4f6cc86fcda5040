"""text-assist:generate overhead and cancel latency on the headless program,
against the assist stand-in on loopback. Run under testing/storage/
with_keyring.sh: OpenRouter's key comes from gnome-keyring.

Overhead: one keep-alive client alternates verb calls with direct POSTs of
the same chat body to the stand-in (2 KiB reply, answered at once); the
overhead of a round is the verb's time minus the direct POST's.
Cancel: generations held by the stand-in's "hang" fault; from the
text-assist:cancel answer to the cancelled outcome, and to the stand-in's
recorded close.

Usage: assist_bench.py <vorel>"""
import http.client
import json
import os
import statistics
import sys
import tempfile
import threading
import time
import urllib.parse

PROGRAM = sys.argv[1]
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing", "cloud"))
sys.argv = [sys.argv[0], "bench", PROGRAM]
import cloud_system_test as t  # noqa: E402  (Standin, Core, adapters)

ROUNDS = 300
CANCEL_ROUNDS = 100
KEY = "sk-or-v1-bench-" + "7" * 24


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


class Client:
    """A keep-alive HTTP/1.1 connection."""

    def __init__(self, base):
        u = urllib.parse.urlsplit(base)
        self.conn = http.client.HTTPConnection(u.hostname, u.port, timeout=120)

    def post(self, path, body, headers):
        self.conn.request("POST", path, body=body, headers=headers)
        r = self.conn.getresponse()
        return r.status, r.read()


def overhead(core, standin, provider, model, chat_path, direct_headers):
    verb_body = json.dumps([{"task": "song-ideas", "provider": provider, "model": model,
                             "brief": {"seed": "rainy night"}}])
    verb_headers = {"Authorization": "Bearer " + core.token, "Content-Type": "application/json"}
    client_core = Client(core.url)
    client_standin = Client(standin.base)
    status, out = client_core.post("/v1/ipc/text-assist:generate", verb_body, verb_headers)
    assert json.loads(out)["data"]["status"] == "done", out
    body = [r for r in standin.requests() if r["path"] == chat_path][-1]["body"]
    diffs, verb_t, direct_t = [], [], []
    for _ in range(ROUNDS):
        a = time.perf_counter()
        status, out = client_core.post("/v1/ipc/text-assist:generate", verb_body, verb_headers)
        b = time.perf_counter()
        assert status == 200 and b'"done"' in out, out[:200]
        status, out = client_standin.post(chat_path, body.encode(), direct_headers)
        c = time.perf_counter()
        assert status == 200, out[:200]
        verb_t.append(b - a)
        direct_t.append(c - b)
        diffs.append((b - a) - (c - b))
    ms = lambda v: v * 1000  # noqa: E731
    print("%s generate, %d rounds: verb median %.2f ms, direct POST median %.2f ms; "
          "overhead median %.2f ms, p99 %.2f ms"
          % (provider, ROUNDS, ms(statistics.median(verb_t)), ms(statistics.median(direct_t)),
             ms(statistics.median(diffs)), ms(pct(diffs, 99))))


def cancel_latency(core, standin):
    standin.faults("hang")
    verb_headers = {"Authorization": "Bearer " + core.token, "Content-Type": "application/json"}
    to_outcome, to_close = [], []
    for _ in range(CANCEL_ROUNDS):
        done = {}

        def run():
            c = Client(core.url)
            _, out = c.post("/v1/ipc/text-assist:generate",
                            json.dumps([{"task": "song-ideas", "provider": "local", "model": "llama3"}]),
                            verb_headers)
            done["at"] = time.monotonic()
            done["out"] = json.loads(out)
        th = threading.Thread(target=run)
        th.start()
        while standin.http("GET", "/debug/hanging")["hanging"] < 1:
            time.sleep(0.005)
        before = len([r for r in standin.requests() if r.get("closedEarly")])
        c = Client(core.url)
        c.post("/v1/ipc/text-assist:cancel", json.dumps(["song-ideas"]), verb_headers)
        answered = time.monotonic()
        th.join(timeout=120)
        assert done["out"]["data"] == {"status": "cancelled"}, done
        closes = []
        while len(closes) <= before:
            closes = [r for r in standin.requests() if r.get("closedEarly")]
        to_outcome.append(done["at"] - answered)
        to_close.append(closes[-1]["closedAt"] - answered)
    standin.faults()
    print("cancel, %d rounds: to the cancelled outcome median %.2f ms, p99 %.2f ms; "
          "to the stand-in's recorded close median %.2f ms, p99 %.2f ms"
          % (CANCEL_ROUNDS, statistics.median(to_outcome) * 1000, pct(to_outcome, 99) * 1000,
             statistics.median(to_close) * 1000, pct(to_close, 99) * 1000))


def main():
    work = tempfile.mkdtemp(prefix="vorel-assist-bench-")
    profile = os.path.join(work, "p")
    t.install_adapter(os.path.join(profile, "plugins"), "openrouter")
    reply = os.path.join(work, "reply.txt")
    with open(reply, "w") as f:
        f.write(("neon synthwave, analog pads, " * 80)[:2048])
    standin = t.Standin(work, "--key", KEY, "--reply-file", reply)
    core = t.Core(profile, standin)
    try:
        t.ready_openrouter(core, KEY)
        core.ok("cloud-providers:refresh-models", "openrouter")
        core.ok("local-model:configure", "127.0.0.1", standin.port)
        core.ok("local-model:set-enabled", True)
        core.ok("local-model:test")
        json_headers = {"Content-Type": "application/json", "Accept": "application/json"}
        overhead(core, standin, "local", "llama3", "/v1/chat/completions", json_headers)
        overhead(core, standin, "openrouter", "vorel/test-chat", "/api/v1/chat/completions",
                 dict(json_headers, Authorization="Bearer " + KEY))
        # The key (availability, lookup), then the provider snapshot the model
        # check reads (availability, both providers' keys, availability).
        print("openrouter: 6 credential-store calls per generation (3 availability, 3 key lookups)")
        cancel_latency(core, standin)
    finally:
        core.stop()
        standin.stop()
        os.system("rm -rf '%s'" % work)
    if t.failures:
        print("failures: %s" % t.failures, file=sys.stderr)
        sys.exit(1)


main()
