"""Diagnostics of the built program, headless: diag:send against the
loopback upload receiver (testing/standins/diag_endpoint.py) over http and
https, the secrets that must never leave, and the captures.

Usage: diag_system_test.py <case> <test-host>

Cases: send (level checks, the gzip body and its JSON text, the answer
table, the https-only rule, facts), secrets (planted secrets in every log
place, looked for in every body), capture (error records, one upload in
flight under a burst, the tick, the crash records)."""
import glob
import gzip
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

CASE, PROGRAM = sys.argv[1], sys.argv[2]
HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "..", "standins", "diag_endpoint.py")
OFF_TEXT = "diagnostics are off \u2014 turn them on in Settings first"
UNAVAILABLE = "Diagnostics uploads are not available in this build."
HTTPS_ONLY = "diagnostics endpoint must be an https address"
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from vorel_testkit import check, eq, failures  # noqa: E402


def wait_for(what, cond, limit=60):
    """Polls `cond` until true; the limit only guards against a hang."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        time.sleep(0.05)
    check(what, False, "never happened")
    return None


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class Receiver:
    def __init__(self, work, name, bind="127.0.0.1", tls=None):
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir)
        cmd = [sys.executable, STANDIN, self.dir, "--bind", bind]
        if tls:
            cmd += ["--tls", tls[0], tls[1]]
        self.proc = subprocess.Popen(cmd)
        port = wait_for("receiver %s listens" % name,
                        lambda: os.path.exists(os.path.join(self.dir, "port")) and read(os.path.join(self.dir, "port")))
        self.port = int(port)

    def script(self, **reply):
        write(os.path.join(self.dir, "script.json"), json.dumps(reply))

    def stats(self):
        try:
            return json.loads(read(os.path.join(self.dir, "stats.json")))
        except (OSError, ValueError):
            return {"count": 0, "maxInFlight": 0}

    def count(self):
        return self.stats()["count"]

    def request(self, n):
        meta = json.loads(read(os.path.join(self.dir, "req-%d.json" % n)))
        with open(os.path.join(self.dir, "req-%d.body" % n), "rb") as f:
            meta["body"] = f.read()
        return meta

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class Core:
    def __init__(self, work, name, env_extra=None):
        profile = os.path.join(work, name)
        self.data = os.path.join(profile, "Vorel")
        os.makedirs(self.data, exist_ok=True)
        self.profile = profile
        self.env_extra = env_extra or {}

    def start(self, pre=None):
        env = dict(os.environ)
        for k in ("DISPLAY", "WAYLAND_DISPLAY", "VOREL_DATA_DIR", "VOREL_PLUGINS_DIR",
                  "VOREL_OFFICIAL_BUILD", "VOREL_DIAG_ENDPOINT"):
            env.pop(k, None)
        env.update(self.env_extra)
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([PROGRAM, "--headless", "--profile-dir", self.profile],
                                     stdout=subprocess.PIPE, stderr=self.err, env=env,
                                     start_new_session=True)
        line = self.proc.stdout.readline().decode()
        hs = json.loads(line) if line.strip() else {}
        self.url, self.token = hs.get("url"), hs.get("token")
        check("core starts", bool(self.url), line)
        return self

    def call(self, verb, *args):
        r = subprocess.run(["curl", "-s", "--max-time", "120", "-X", "POST",
                            "-H", "Authorization: Bearer " + self.token,
                            "-H", "Content-Type: application/json",
                            "--data-binary", "@-", self.url + "/v1/ipc/" + verb],
                           input=json.dumps(list(args)).encode(), capture_output=True, timeout=150)
        return json.loads(r.stdout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()

    def log_lines(self):
        try:
            return [json.loads(l) for l in read(os.path.join(self.data, "logs", "main.log")).splitlines() if l]
        except OSError:
            return []


def make_pki(work):
    d = os.path.join(work, "pki")
    os.makedirs(d)
    p = lambda n: os.path.join(d, n)
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", p("ca.key"), "-out", p("ca.crt"), "-days", "2", "-subj", "/CN=vorel diag test CA")
    for name, san in (("good", "IP:127.0.0.1,DNS:localhost"), ("wrong", "DNS:wrong.example")):
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", p(name + ".key"), "-out", p(name + ".csr"), "-subj", "/CN=" + name)
        write(p(name + ".ext"), "subjectAltName=" + san + "\n")
        run("openssl", "x509", "-req", "-in", p(name + ".csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
            "-CAcreateserial", "-out", p(name + ".crt"), "-days", "2", "-extfile", p(name + ".ext"))
    return d


def bundle_of(req):
    body = req["body"]
    return gzip.decompress(body).decode("utf-8")


def non_loopback_address():
    try:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.connect(("192.0.2.1", 9))
        addr = s.getsockname()[0]
        s.close()
        return None if addr.startswith("127.") else addr
    except OSError:
        return None


def case_send(work):
    pki = make_pki(work)
    rx = Receiver(work, "rx")
    url = "http://127.0.0.1:%d/up" % rx.port
    # Off: nothing is built, nothing written, nothing sent.
    core = Core(work, "p", {"VOREL_DIAG_ENDPOINT": url, "VOREL_TEST_CA_FILE": os.path.join(pki, "ca.crt")}).start()
    eq("off", core.call("diag:send", "n"), {"ok": False, "error": OFF_TEXT})
    eq("off writes no install id", os.path.exists(os.path.join(core.data, "diag-install-id")), False)
    eq("a number is no note", core.call("diag:send", 3), {"ok": False, "error": "note is invalid"})
    eq("off sends nothing", rx.count(), 0)
    core.call("diag:setLevel", "errors")
    sent = core.call("diag:send", "my secret note")
    eq("errors answer", sent, {"ok": True, "data": {"ref": "diag-000000000001"}})
    eq("last ref kept", read(os.path.join(core.data, "diag-last-ref")), "diag-000000000001")
    eq("feedback ref", core.call("feedback:last-diag-ref"), {"ok": True, "data": "diag-000000000001"})
    req = rx.request(1)
    body = req["body"]
    eq("gzip magic, method, flags", list(body[:4]), [0x1f, 0x8b, 8, 0])
    eq("gzip time 0", list(body[4:8]), [0, 0, 0, 0])
    check("gzip -t", subprocess.run(["gzip", "-t"], input=body).returncode == 0)
    names = [h[0].lower() for h in req["headers"]]
    eq("content headers in order", [n for n in names if n in ("content-type", "content-encoding")],
       ["content-type", "content-encoding"])
    eq("header values", [h[1] for h in req["headers"] if h[0].lower() in ("content-type", "content-encoding")],
       ["application/gzip", "gzip"])
    text = subprocess.run(["zcat"], input=body, capture_output=True).stdout.decode()
    doc = json.loads(text, object_pairs_hook=lambda pairs: pairs)
    keys = [k for k, _ in doc]
    eq("bundle members", keys, ["schema", "installId", "level", "sentAt", "note", "app", "system",
                                "plugins", "health", "logs"])
    d = dict(doc)
    eq("system members", [k for k, _ in d["system"]], ["osRelease", "cpu", "cores", "ramGB", "gpu"])
    eq("app members", [k for k, _ in d["app"]], ["version", "electron", "chrome", "node", "platform", "arch"])
    eq("compact text", text, json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False))
    eq("note omitted", d["note"], "<omitted>")
    eq("os release", dict(d["system"])["osRelease"], os.uname().release)
    install_id = read(os.path.join(core.data, "diag-install-id"))
    eq("install id", d["installId"], install_id)
    check("install id form", len(install_id) == 36 and install_id[14] == "4", install_id)
    eq("level", d["level"], "errors")
    check("main.log excerpt", "main.log" in dict(d["logs"]), d["logs"])
    # The log line of the send (jq reads it).
    jq = subprocess.run(["jq", "-c", 'select(.msg=="diagnostics bundle sent") | [.ref,.level]',
                         os.path.join(core.data, "logs", "main.log")], capture_output=True).stdout.decode()
    eq("sent line", jq.strip().splitlines()[-1:], ['["diag-000000000001","errors"]'])
    core.call("diag:setLevel", "verbose")
    core.call("diag:send", "hello")
    eq("verbose note", json.loads(bundle_of(rx.request(2)))["note"], "hello")
    core.call("diag:send", "")
    eq("empty note left out", "note" in json.loads(bundle_of(rx.request(3))), False)
    eq("one install id", json.loads(bundle_of(rx.request(3)))["installId"], install_id)
    # The answer table; texts of error values as node's String(v).
    node = lambda v: subprocess.run(["node", "-e", "process.stdout.write(String(%s))" % v],
                                    capture_output=True).stdout.decode()
    table = [
        (dict(status=404, body="{}"), "upload failed: HTTP 404"),
        (dict(status=301, body="", location="http://127.0.0.1:9/x"), "redirect refused"),
        (dict(status=200, body="OK"), None),
        (dict(status=200, body="[]"), "upload response was not JSON: not an object"),
        (dict(status=200, body='{"ok":false,"error":"quota"}'), "quota"),
        (dict(status=200, body='{"error":42.5}'), node("42.5")),
        (dict(status=200, body='{"error":["a",null,"b"]}'), node('["a",null,"b"]')),
        (dict(status=200, body='{"error":{"x":1}}'), node("{x:1}")),
        (dict(status=200, body='{"ok":0,"ref":"diag-abcdef"}'), "upload rejected"),
        (dict(status=200, body='{"ok":true,"ref":""}'), "upload rejected"),
        (dict(size=65 * 1024 + 1), "response too large"),
    ]
    for reply, want in table:
        rx.script(**reply)
        got = core.call("diag:send")
        if want is None:
            check("not JSON %r" % reply, got.get("ok") is False and
                  got.get("error", "").startswith("upload response was not JSON: "), got)
        else:
            eq("answer %r" % reply, got, {"ok": False, "error": want})
    rx.script(status=200, body='{"ok":"false","ref":"DIAG-ABCDEF"}')
    eq("capital ref answered", core.call("diag:send"), {"ok": True, "data": {"ref": "DIAG-ABCDEF"}})
    eq("capital ref not kept", read(os.path.join(core.data, "diag-last-ref")), "diag-000000000003")
    # Facts: a damaged storage location, then VOREL_DATA_DIR.
    rx.script()
    core.stop()
    write(os.path.join(core.data, "storage-location.json"), "{damaged")
    before = rx.count()
    core.start()
    eq("damaged storage location", core.call("diag:send"),
       {"ok": False, "error": "storage location settings are unavailable"})
    eq("nothing sent for damaged facts", rx.count(), before)
    core.stop()
    other = os.path.join(work, "elsewhere")
    os.makedirs(os.path.join(other, "plugins", "tq.vorel.engine.idle", "1.0.0"))
    core.env_extra["VOREL_DATA_DIR"] = other
    core.start()
    r = core.call("diag:send")
    check("send with VOREL_DATA_DIR", r.get("ok") is True, r)
    plugins = json.loads(bundle_of(rx.request(rx.count())))["plugins"]
    eq("plugins from VOREL_DATA_DIR", [p["id"] for p in plugins], ["tq.vorel.engine.idle"])
    core.stop()
    # A running stand-in sidecar (a processor the Core starts at boot) shows in `health`.
    core.env_extra.pop("VOREL_DATA_DIR")
    os.remove(os.path.join(core.data, "storage-location.json"))
    folder = os.path.join(core.data, "plugins", "tq.a.processor", "1.0.0")
    os.makedirs(folder)
    program = os.path.join(folder, "processor_standin.py")
    shutil.copyfile(os.path.join(HERE, "..", "standins", "processor_standin.py"), program)
    os.chmod(program, 0o700)
    write(os.path.join(folder, "manifest.json"), json.dumps({
        "id": "tq.a.processor", "name": "p", "version": "1.0.0", "kind": "processor",
        "hostMinVersion": "0.0.1", "capabilities": ["bpm-detect"], "assets": [], "license": "MIT",
        "author": {"name": "tests"}, "executable": {"bin": "processor_standin.py", "args": []}}))
    write(os.path.join(core.data, "plugins", "tq.a.processor", "current.txt"), "1.0.0\n")
    core.start()
    running = {}

    def sidecar_runs():
        running.update(core.call("plugins:health").get("data") or {})
        return "tq.a.processor" in running
    wait_for("the processor sidecar runs", sidecar_runs)
    r = core.call("diag:send")
    check("send with a running sidecar", r.get("ok") is True, r)
    health = json.loads(bundle_of(rx.request(rx.count())))["health"]
    check("the sidecar in health with its port", "tq.a.processor" in health and
          running.get("tq.a.processor", {}).get("port") == health["tq.a.processor"].get("port"),
          (health, running))
    core.stop()
    # https only.
    addr = non_loopback_address()
    outside = Receiver(work, "outside", bind=addr) if addr else None
    cases = [("ftp://127.0.0.1/x", HTTPS_ONLY), ("not a url", HTTPS_ONLY)]
    if outside:
        cases.append(("http://%s:%d/up" % (addr, outside.port), HTTPS_ONLY))
    for endpoint, want in cases:
        core.env_extra["VOREL_DIAG_ENDPOINT"] = endpoint
        core.start()
        eq("refused %s" % endpoint, core.call("diag:send"), {"ok": False, "error": want})
        core.stop()
    if outside:
        eq("the outside receiver saw nothing", outside.count(), 0)
        outside.stop()
    v6 = Receiver(work, "v6", bind="::1")
    core.env_extra["VOREL_DIAG_ENDPOINT"] = "http://[::1]:%d/up" % v6.port
    core.start()
    eq("[::1] accepted", core.call("diag:send").get("ok"), True)
    core.stop()
    v6.stop()
    good = Receiver(work, "tls", tls=(os.path.join(pki, "good.crt"), os.path.join(pki, "good.key")))
    core.env_extra["VOREL_DIAG_ENDPOINT"] = "https://127.0.0.1:%d/up" % good.port
    core.start()
    eq("https with the test CA", core.call("diag:send").get("ok"), True)
    core.stop()
    good.stop()
    wrong = Receiver(work, "wrong", tls=(os.path.join(pki, "wrong.crt"), os.path.join(pki, "wrong.key")))
    core.env_extra["VOREL_DIAG_ENDPOINT"] = "https://127.0.0.1:%d/up" % wrong.port
    core.start()
    r = core.call("diag:send")
    check("certificate for another name refused", r.get("ok") is False and r.get("error"), r)
    eq("nothing stored by the wrong name", wrong.count(), 0)
    core.stop()
    wrong.stop()
    rx.stop()


HEX64 = "9f" * 32
HEX48 = "3c" * 24


def case_secrets(work):
    rx = Receiver(work, "rx")
    core = Core(work, "p", {"VOREL_DIAG_ENDPOINT": "http://127.0.0.1:%d/up" % rx.port}).start()
    token = core.token
    kinds = {
        "token bare": "tok " + token + " end",
        "token bearer": "Authorization: Bearer " + token,
        "token subprotocol": "Sec-WebSocket-Protocol: vorel.bearer." + token,
        "token in a query": "GET http://127.0.0.1:1/v1/events?token=" + token,
        "session header": "X-Vorel-Session: " + HEX48,
        "session env": "VOREL_SESSION=" + HEX48,
        "shell header": "x-vorel-shell: " + HEX64,
        "device token": "device " + HEX64,
        "claim": "x-vorel-claim: claimvalue123",
        "openrouter key": "key sk-or-v1-" + "ab12" * 8,
        "hf token": "hf_" + "Zx9" * 8,
        "home path": "/home/alice/music/x.wav",
        "long dotted": "A" * 41 + "." + "b" * 41,
    }
    secrets = {
        "token bare": token, "token bearer": token, "token subprotocol": token, "token in a query": token,
        "session header": HEX48, "session env": HEX48, "shell header": HEX64, "device token": HEX64,
        "claim": "claimvalue123", "openrouter key": "ab12" * 8, "hf token": "Zx9" * 8,
        "home path": "alice", "long dotted": "A" * 41,
    }
    # A value in the credential store, read by the Core through its secret
    # store (the provider snapshot asks for the key), and the real home
    # folder, which with_keyring.sh places outside /home.
    stored = "kr-Stored-Value-7fQ2pLx"
    subprocess.run(["secret-tool", "store", "--label", "diag test", "service", "com.taqentaqen.vorel",
                    "account", "cloud.openrouter.api-key"], input=stored.encode(), check=True, timeout=60)
    snap = core.call("cloud-providers:snapshot")
    check("the Core read the stored key", '"hasKey": true' in json.dumps(snap), snap)
    home = os.environ["HOME"].rstrip("/")
    home_leaf = os.path.basename(home)
    check("home lies outside /home", not home.startswith(("/home/", "/Users/")) and len(home_leaf) > 3, home)
    kinds["stored value"] = "value " + stored
    secrets["stored value"] = stored
    kinds["real home"] = home + "/music/y.wav"
    secrets["real home"] = home + "/"
    logs = os.path.join(core.data, "logs")
    planted = "\n".join("%s: %s" % (k, v) for k, v in kinds.items()) + "\n"
    for name in ("main.log.1", "sidecar-x.log", "other.log"):
        write(os.path.join(logs, name), planted)
    for k, v in kinds.items():
        core.call("test:logError", "%s: %s" % (k, v))
    # A member of a line as such (other.log), and JSON text inside a field (main.log).
    with open(os.path.join(logs, "other.log"), "a") as f:
        f.write('{"level":"info","prompt":"my lyric idea"}\n')
    core.call("test:logError", 'prompt in a field {"prompt": "escaped idea"}')
    eq("main.log holds no token", token in read(os.path.join(logs, "main.log")), False)
    core.call("diag:setLevel", "errors")
    core.call("test:logError", "after errors")
    ok1 = core.call("diag:send")
    core.call("diag:setLevel", "verbose")
    ok2 = core.call("diag:send", "note " + token)
    check("sends", ok1.get("ok") and ok2.get("ok"), (ok1, ok2))
    wait_for("capture records", lambda: rx.count() >= 3)
    time.sleep(0.5)
    bodies = [bundle_of(rx.request(n)) for n in range(1, rx.count() + 1)]
    for n, text in enumerate(bodies, 1):
        for kind, secret in secrets.items():
            check("%s absent from body %d" % (kind, n), secret not in text)
        check("markers in body %d" % n, "<redacted>" in text, text[:300])
    sends = [json.loads(b) for b in bodies if '"kind":"stream"' not in b]
    eq("two bundles", len(sends), 2)
    if len(sends) == 2:
        check("prompt omitted at errors", "my lyric idea" not in sends[0]["logs"]["other.log"]
              and "escaped idea" not in sends[0]["logs"]["main.log"], sends[0]["logs"]["main.log"][-400:])
        check("prompt markers", '"prompt":"<omitted>"' in sends[0]["logs"]["other.log"]
              and '\\"prompt\\": \\"<omitted>\\"' in sends[0]["logs"]["main.log"])
        check("prompt kept at verbose", "my lyric idea" in sends[1]["logs"]["other.log"]
              and "escaped idea" in sends[1]["logs"]["main.log"])
        check("home marker", "/home/<user>/music" in sends[1]["logs"]["other.log"])
        check("main.log.1 is not a .log file", "main.log.1" not in sends[1]["logs"])
        for name in ("sidecar-x.log", "other.log", "main.log"):
            check("%s collected" % name, name in sends[1]["logs"])
    core.stop()
    rx.stop()


def stream_records(rx):
    out = []
    for n in range(1, rx.count() + 1):
        doc = json.loads(bundle_of(rx.request(n)))
        if doc.get("kind") == "stream":
            out.append(doc)
    return out


def case_capture(work):
    rx = Receiver(work, "rx")
    core = Core(work, "p", {"VOREL_DIAG_ENDPOINT": "http://127.0.0.1:%d/up" % rx.port,
                            "VOREL_TEST_DIAG_TICK_MS": "1000"}).start()
    core.call("test:logError", "while off")
    core.call("test:echo")  # no such verb here: a round trip
    time.sleep(1.0)
    eq("off sends nothing", rx.count(), 0)
    core.call("diag:setLevel", "errors")
    core.call("test:logError", "first error")
    recs = wait_for("first record", lambda: stream_records(rx))
    if recs:
        r = recs[0]
        eq("record members", list(r), ["schema", "kind", "reason", "installId", "level", "sentAt", "events"])
        eq("reason", r["reason"], "error")
        check("older lines included", any("while off" in e for e in r["events"]), r["events"][-3:])
        check("at most 500", len(r["events"]) <= 500)
    # A burst against a slow receiver: one record per error line, sent while
    # the earlier ones are still in flight, each line in exactly one record.
    wait_for("quiet", lambda: json.loads(read(os.path.join(rx.dir, "stats.json"))) and True)
    rx.script(delay=2)
    first = rx.count()
    core.call("test:logError", "burst", 40)
    core.call("test:logError", "last of the burst")
    wait_for("burst delivered", lambda: rx.count() >= first + 41, limit=120)
    time.sleep(0.5)
    burst = stream_records(rx)[first:]
    eq("one record per error line", [r["reason"] for r in burst], ["error"] * 41)
    check("records overlap in flight", rx.stats()["maxInFlight"] > 1, rx.stats())
    seen = {}
    for r in burst:
        for e in r["events"]:
            seen[e] = seen.get(e, 0) + 1
    eq("every line once", [e for e, c in seen.items() if c > 1], [])
    check("every burst line delivered",
          sum(1 for e in seen if "test error line" in e and ('"burst"' in e or "last of the burst" in e)) == 41,
          len(seen))
    # A refusing receiver gets only what the test causes.
    rx.script(status=500, body="{}")
    before = rx.count()
    core.call("test:logError", "refused one")
    wait_for("refused record", lambda: rx.count() > before)
    time.sleep(1.5)
    eq("no record the test did not cause", rx.count(), before + 1)
    rx.script()
    # Verbose: a tick without new lines sends nothing; errors stop the tick.
    core.call("diag:setLevel", "verbose")
    time.sleep(0.3)
    before = rx.count()
    time.sleep(2.5)
    eq("quiet ticks send nothing", rx.count(), before)
    core.call("test:echo")
    core.call("diag:getLevel")
    n_before = rx.count()
    core.call("diag:setLevel", "errors")
    time.sleep(2.5)
    eq("no tick at errors", rx.count(), n_before)
    # The throwing verb: an error record ending with the uncaught line, then a crash record.
    before = rx.count()
    core.call("test:throw", "boom")
    # The two uploads run side by side: the order of their arrival is not
    # fixed, only that the error capture took the uncaught line first.
    def uncaught_of(recs):
        return [r for r in recs if r["reason"] == "error" and r["events"]
                and "uncaught panic" in r["events"][-1]]
    wait_for("crash record and the error record", lambda: (
        any(r["reason"] == "crash" for r in stream_records(rx)) and uncaught_of(stream_records(rx))))
    recs = stream_records(rx)
    tail = [r for r in recs if r["reason"] in ("error", "crash")]
    crash = [r for r in tail if r["reason"] == "crash"]
    eq("one crash record", len(crash), 1)
    if crash:
        eq("crash events empty", crash[0]["events"], [])
        uncaught = uncaught_of(tail)
        eq("an error record ends with the uncaught line", len(uncaught), 1)
    core.stop()
    rx.stop()


with tempfile.TemporaryDirectory(prefix="vorel-diag-") as work:
    {"send": case_send, "secrets": case_secrets, "capture": case_capture}[CASE](work)
if failures:
    print("%d failure(s)" % len(failures), file=sys.stderr)
    sys.exit(1)
print("ok")
