"""Plugin installs in the built program against real peers: nginx on loopback
over TLS with an openssl-made CA serves a catalog signed with the openssl
command and packs made with zip; node, unzip and sha256sum are the oracles.

Usage: plugins_system_test.py <case> <vorel test host>

Cases: end_to_end (install of the engine-v2 stand-in as a real package, the
queue and progress, the installed tree, modes and manifest text, a second
version reusing files by hard link, pruning, rollback and removal, licence
notices), catalog (signature forms and refusals through catalog:list, the
cache), lifecycle (refusals while the engine hold is refused, a skin's
rollback, removal of an unknown plugin, plugins:health, skins:list),
installed_views (hand-laid engine manifests as engine:list shows them), moved
(the whole lifecycle in a moved data folder)."""
import base64
import hashlib
import io
import json
import os
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time
import warnings
import zipfile

PROGRAM = None  # the test host; set by main (or by a benchmark importing this file)
HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "..", "standins", "engine_v2_standin.py")
PLUGIN = "tq.vorel.engine.standin"
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import vorel_testkit as kit  # noqa: E402
from vorel_testkit import check, eq, failures, free_port, run  # noqa: E402


class Nginx:
    """nginx on loopback over TLS serving `www`, logging each request with
    its Range header and status."""

    def __init__(self, root):
        self.root = root
        self.www = os.path.join(root, "www")
        os.makedirs(self.www)
        os.makedirs(os.path.join(root, "tmp"))
        pki = os.path.join(root, "pki")
        self.tls = kit.make_ca(pki)
        self.ca = self.tls["ca"]
        self.pki = pki
        self.port = free_port()
        self.log = os.path.join(root, "access.log")
        self.start(limited=True)

    def start(self, limited):
        """Starts nginx on the same port; `limited` rate-limits /slow/ and
        /norange/ (where ranges are ignored) to 1 MB/s."""
        rate = "limit_rate 1m;" if limited else ""
        self.proc = kit.start_nginx(self.root, self.port, tls=(self.tls["cert"], self.tls["key"]), http="""
  log_format ranges '$request_method $uri range=$http_range status=$status';
  access_log %(r)s/access.log ranges;
  default_type application/octet-stream;""" % {"r": self.root}, server="""
    root %(r)s/www;
    location /slow/ { %(rate)s }
    location /norange/ { max_ranges 0; %(rate)s }""" % {"r": self.root, "rate": rate})

    def url(self, path):
        return "https://127.0.0.1:%d/%s" % (self.port, path)

    def requests(self):
        try:
            with open(self.log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class Signer:
    def __init__(self, folder):
        self.folder = folder
        self.key = os.path.join(folder, "catalog.key")
        self.pub = os.path.join(folder, "catalog.pub")
        run("openssl", "genpkey", "-algorithm", "ed25519", "-out", self.key)
        run("openssl", "pkey", "-in", self.key, "-pubout", "-out", self.pub)

    def sign(self, path):
        """base64 of the signature over the file's bytes (input a regular file)."""
        sig = path + ".rawsig"
        run("openssl", "pkeyutl", "-sign", "-rawin", "-inkey", self.key, "-in", path, "-out", sig)
        out = run("base64", "-w0", sig).stdout.decode()
        os.remove(sig)
        return out


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class Catalog:
    """The catalog under www/v2 with its packs under www/packs."""

    def __init__(self, nginx, signer):
        self.nginx, self.signer = nginx, signer
        self.entries = []
        os.makedirs(os.path.join(nginx.www, "v2"), exist_ok=True)
        os.makedirs(os.path.join(nginx.www, "packs"), exist_ok=True)

    def asset(self, version, path, data, **extra):
        name = "%s-%s" % (version, path.replace("/", "_"))
        with open(os.path.join(self.nginx.www, "packs", name), "wb") as f:
            f.write(data)
        a = {"path": path, "sha256": sha256(data), "bytes": len(data),
             "sources": [{"kind": "vendor", "url": self.nginx.url("packs/" + name)}]}
        a.update(extra)
        return a

    def add(self, manifest):
        self.entries.append({"manifest": manifest, "channel": "stable", "publishedAt": "2026-01-01T00:00:00Z"})
        self.publish()

    def publish(self, mutate=None):
        doc = {"schemaVersion": 1, "generatedAt": "2026-01-01T00:00:00Z", "plugins": self.entries}
        body = json.dumps(doc, indent=1).encode()
        path = os.path.join(self.nginx.www, "v2", "catalog.json")
        with open(path, "wb") as f:
            f.write(body)
        sig = self.signer.sign(path)
        if mutate:
            body, sig = mutate(body, sig)
            with open(path, "wb") as f:
                f.write(body)
        with open(path + ".sig", "w") as f:
            f.write(sig)
        return body, sig


DESCRIPTOR = {
    "protocolVersion": 2, "engineFamily": "standin",
    "models": [{"id": "tone", "revision": "r1"}],
    "profiles": [{"id": "fast", "label": "Fast", "modelId": "tone"}],
    "phases": ["render"],
    "operations": [{
        "id": "music.generate", "inputs": [],
        "prompt": {"required": True, "maxBytes": 4096},
        "lyrics": {"dialect": "plain", "maxBytes": 4096},
        "duration": {"minSec": 1, "maxSec": 60},
        "outputs": [{"role": "mix", "maxCount": 1}, {"role": "preview", "maxCount": 1}],
        "commonControls": ["bpm"], "advancedControls": [],
        "profileIds": ["fast"], "adapters": None, "seed": "uint32", "cancellation": True}],
}


def make_zip(folder, files):
    """A zip made by the zip command from {relative path: bytes}."""
    src = tempfile.mkdtemp(dir=folder)
    for rel, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(src, rel)) or src, exist_ok=True)
        with open(os.path.join(src, rel), "wb") as f:
            f.write(data)
    out = os.path.join(folder, "pack-%d.zip" % len(os.listdir(folder)))
    subprocess.run(["zip", "-q", "-r", out, "."], cwd=src, check=True)
    shutil.rmtree(src)
    with open(out, "rb") as f:
        return out, f.read()


def engine_manifest(cat, version, program, extras_zip, licences=None):
    m = {
        "name": "Stand-in engine", "id": PLUGIN, "version": version, "kind": "engine",
        "hostMinVersion": "0.0.1", "platforms": ["linux-x64"], "capabilities": ["generate"],
        "assets": [
            cat.asset(version, "engine_v2_standin.py", program, executable=True),
            cat.asset(version, "engine.json", json.dumps(DESCRIPTOR, indent=2).encode()),
            cat.asset(version, "extras.zip", extras_zip, unpack="zip"),
            cat.asset(version, "cuda-kernels.bin", b"cuda only", accel=["cuda"]),
        ],
        "executable": {"bin": "engine_v2_standin.py", "args": ["--descriptor", "engine.json"]},
        "engine": {"protocolVersion": 2, "descriptorAsset": "engine.json", "execution": "local-sidecar"},
        "license": "MIT", "author": {"name": "tests"},
    }
    if licences:
        m["modelLicenses"] = licences
    return m


class Core(kit.Core):
    def __init__(self, work, nginx, signer, extra_env=None):
        self.plugins = os.path.join(work, "plugins")
        self.cache = os.path.join(work, "catalog-cache")
        env = {"VOREL_PLUGINS_DIR": self.plugins, "VOREL_CATALOG_CACHE_DIR": self.cache,
               "VOREL_CATALOG_BASE": nginx.url("v2"), "VOREL_TEST_CA_FILE": nginx.ca,
               "VOREL_TEST_CATALOG_KEY_FILE": signer.pub}
        env.update(extra_env or {})
        super().__init__(PROGRAM, os.path.join(work, "profile"), env=env,
                         stderr=open(os.path.join(work, "core.err"), "wb"), curl_timeout=200)

def tree(folder):
    out = {}
    for d, _, files in os.walk(folder):
        for name in files:
            p = os.path.join(d, name)
            out[os.path.relpath(p, folder)] = p
    return out


def node_same(path, width):
    r = subprocess.run(["node", "-e", "const fs=require('fs');const t=fs.readFileSync(process.argv[1],'utf8');"
                        "process.stdout.write(JSON.stringify(JSON.parse(t),null,%d)===t?'same':'differs')" % width,
                        path], capture_output=True)
    return r.stdout.decode()


def install_watching_events(core, plugin, version):
    """plugins:install while a WebSocket client follows the event socket;
    answers the verb's data, the plugins:install-queue payloads and the
    plugins:install-progress payloads seen up to the completed history row."""
    import asyncio
    import websockets

    async def follow():
        bearer = "vorel.bearer." + core.token
        ws = await websockets.connect("ws://127.0.0.1:%d/v1/events" % core.port, subprotocols=["vorel.v1", bearer])
        loop = asyncio.get_running_loop()
        reply = loop.run_in_executor(None, lambda: core.ok("plugins:install", plugin, version))
        queue, progress = [], []
        while True:
            msg = json.loads(await asyncio.wait_for(ws.recv(), 120))
            if msg["channel"] == "plugins:install-progress":
                progress.append(msg["payload"])
            elif msg["channel"] == "plugins:install-queue":
                queue.append(msg["payload"])
                if any(h["id"] == plugin and h["version"] == version for h in msg["payload"]["history"]):
                    break
        await ws.close()
        return await reply, queue, progress
    return asyncio.run(follow())


def case_end_to_end(work):
    nginx = Nginx(os.path.join(work, "nginx"))
    signer = Signer(work)
    cat = Catalog(nginx, signer)
    with open(STANDIN, "rb") as f:
        program = f.read()
    zip1_path, zip1 = make_zip(work, {"extras/a.txt": b"one\n", "extras/deep/b.bin": os.urandom(4096),
                                      "engine.json.notes": b"n"})
    cat.add(engine_manifest(cat, "1.0.0", program, zip1))
    core = Core(work, nginx, signer)
    try:
        listed = core.ok("catalog:list")
        eq("catalog:list lists the version", [p["manifest"]["version"] for p in listed["plugins"]], ["1.0.0"])
        got, queue_events, progress = install_watching_events(core, PLUGIN, "1.0.0")
        eq("install answers the record", got, {"id": PLUGIN, "activeVersion": "1.0.0", "versions": ["1.0.0"]})
        phases = []
        for q in queue_events:
            for e in q["entries"]:
                if e["id"] == PLUGIN and (not phases or phases[-1] != e["phase"]):
                    phases.append(e["phase"])
        eq("queue events: queued, then installing", phases, ["queued", "installing"])
        check("a queue event with the completed history row",
              any([(h["id"], h["outcome"]) for h in q["history"]] == [(PLUGIN, "completed")] and not q["entries"]
                  for q in queue_events), queue_events[-3:])
        percents = [p["percent"] for p in progress]
        check("progress rises to 100", percents and percents[-1] == 100 and percents == sorted(percents), percents)
        eq("progress names the plugin", {(p["id"], p["version"]) for p in progress}, {(PLUGIN, "1.0.0")})
        eq("progress counts the three fetched assets", {p["assetCount"] for p in progress}, {3})
        q = core.ok("plugins:install-queue")
        eq("the queue is empty afterwards", q["entries"], [])
        eq("the history row", [(h["id"], h["outcome"]) for h in q["history"]], [(PLUGIN, "completed")])
        v1 = os.path.join(core.plugins, PLUGIN, "1.0.0")
        ref = os.path.join(work, "ref")
        os.makedirs(ref)
        run("unzip", "-q", zip1_path, "-d", ref)
        for rel, p in tree(ref).items():
            with open(p, "rb") as a, open(os.path.join(v1, rel), "rb") as b:
                eq("unpacked %s equals unzip's" % rel, b.read(), a.read())
        check("the archive itself is gone", not os.path.exists(os.path.join(v1, "extras.zip")))
        check("the cuda asset was not installed", not os.path.exists(os.path.join(v1, "cuda-kernels.bin")))
        check("the cuda asset was never requested", not any("cuda" in r for r in nginx.requests()),
              nginx.requests())
        digest = run("sha256sum", os.path.join(v1, "engine_v2_standin.py")).stdout.decode().split()[0]
        eq("the program's digest is the catalog's", digest, sha256(program))
        mode = lambda p: stat.S_IMODE(os.lstat(p).st_mode)
        eq("program mode", mode(os.path.join(v1, "engine_v2_standin.py")), 0o700)
        eq("descriptor mode", mode(os.path.join(v1, "engine.json")), 0o600)
        eq("version folder mode", mode(v1), 0o700)
        eq("unpacked folder mode", mode(os.path.join(v1, "extras")), 0o700)
        eq("unpacked file mode", mode(os.path.join(v1, "extras", "a.txt")), 0o600)
        with open(os.path.join(v1, "manifest.json")) as f:
            text = f.read()
        check("manifest.json keeps the catalog's key order", text.startswith('{\n  "name": "Stand-in engine",\n  "id"'),
              text[:80])
        eq("manifest.json is node's JSON.stringify(v, null, 2)", node_same(os.path.join(v1, "manifest.json"), 2), "same")
        with open(os.path.join(core.plugins, PLUGIN, "current.txt"), "rb") as f:
            eq("current.txt", f.read(), b"1.0.0\n")
        engines = core.ok("engine:list")
        check("engine:list shows the engine", PLUGIN in json.dumps(engines), json.dumps(engines)[:300])

        # 1.1.0: the same program and descriptor, a zip that also carries
        # engine.json with other bytes.
        before = len(nginx.requests())
        _, zip2 = make_zip(work, {"extras/a.txt": b"two\n", "engine.json": b"{\"changed\": true}"})
        cat.add(engine_manifest(cat, "1.1.0", program, zip2))
        got = core.ok("plugins:install", PLUGIN, "1.1.0")
        eq("1.1.0 installed", got["activeVersion"], "1.1.0")
        v2 = os.path.join(core.plugins, PLUGIN, "1.1.0")
        eq("the program is hard-linked", os.lstat(os.path.join(v2, "engine_v2_standin.py")).st_ino,
           os.lstat(os.path.join(v1, "engine_v2_standin.py")).st_ino)
        new_gets = [r for r in nginx.requests()[before:] if "/packs/" in r]
        check("only the zip was fetched", all("extras.zip" in r for r in new_gets) and new_gets, new_gets)
        with open(os.path.join(v1, "engine.json"), "rb") as f:
            eq("1.0.0's descriptor is intact", json.loads(f.read()), DESCRIPTOR)
        with open(os.path.join(v2, "engine.json"), "rb") as f:
            eq("1.1.0's descriptor is the zip's", f.read(), b"{\"changed\": true}")

        cat.add(engine_manifest(cat, "1.2.0", program + b"\n# 1.2.0\n", zip1))
        got = core.ok("plugins:install", PLUGIN, "1.2.0")
        eq("1.2.0 prunes 1.0.0", got["versions"], ["1.1.0", "1.2.0"])
        got = core.ok("plugins:rollback", PLUGIN)
        eq("rollback to 1.1.0", got["activeVersion"], "1.1.0")
        eq("remove answers null", core.ok("plugins:remove", PLUGIN), None)
        check("the plugin folder is gone", not os.path.exists(os.path.join(core.plugins, PLUGIN)))

        # Licence notices: refused before any hold or file, then the verbs.
        notices = [{"spdx": "X-Model-1.0", "model": "tone-model", "summary": "s", "termsUrl": "https://t.invalid/",
                    "revision": "r1"}]
        cat.add(engine_manifest(cat, "2.0.0", program, zip1, notices))
        err = core.error("plugins:install", PLUGIN, "2.0.0")
        eq("install refused with the licence text", err,
           "license-acknowledgement-required: read and acknowledge the licence for tone-model (X-Model-1.0) before downloading")
        check("no file was written", not os.path.exists(os.path.join(core.plugins, PLUGIN)))
        eq("model-licenses lists the notice", core.ok("plugins:model-licenses", PLUGIN, "2.0.0"), notices)
        eq("a wrong revision is refused", core.error("plugins:acknowledge-model-license", PLUGIN, "2.0.0", "tone-model", "r2"),
           "that licence notice is not in the signed manifest")
        made = core.ok("plugins:acknowledge-model-license", PLUGIN, "2.0.0", "tone-model", "r1")
        eq("one acknowledgement", [(a["pluginId"], a["model"], a["revision"]) for a in made], [(PLUGIN, "tone-model", "r1")])
        eq("the log", len(core.ok("plugins:model-license-log")), 1)
        doc = os.path.join(core.data, "model-licenses.json")
        eq("model-licenses.json is node's JSON.stringify(doc, null, 1)", node_same(doc, 1), "same")
        got = core.ok("plugins:install", PLUGIN, "2.0.0")
        eq("the install then passes", got and got["activeVersion"], "2.0.0")
        eq("unknown version", core.error("plugins:install", PLUGIN, "9.9.9"),
           "plugin %s@9.9.9 is not in the signed catalog" % PLUGIN)
    finally:
        core.stop()
        nginx.stop()


def case_catalog(work):
    nginx = Nginx(os.path.join(work, "nginx"))
    signer = Signer(work)
    other = Signer(os.path.join(work, "other") if os.makedirs(os.path.join(work, "other")) is None else work)
    cat = Catalog(nginx, signer)
    cat.entries = []
    core = Core(work, nginx, signer)
    try:
        wrap = lambda b, s: (b, "\n".join(s[i:i + 20] for i in range(0, len(s), 20)) + "\n")
        good = [
            ("trailing newline", lambda b, s: (b, s + "\n")),
            ("URL-safe alphabet", lambda b, s: (b, s.replace("+", "-").replace("/", "_"))),
            ("wrapped lines", wrap),
            ("padding removed", lambda b, s: (b, s.rstrip("="))),
        ]
        for name, mutate in good:
            cat.publish(mutate)
            r = core.call("catalog:list")
            check("verifies: " + name, r.get("ok") is True, r)

        def flipped(b, s):
            return bytes([b[0] ^ 1]) + b[1:], s

        def short(b, s):
            return b, base64.b64encode(base64.b64decode(s)[:63]).decode()

        def other_key(b, s):
            path = os.path.join(work, "o.json")
            with open(path, "wb") as f:
                f.write(b)
            return b, other.sign(path)

        def s_plus_l(b, s):
            raw = bytearray(base64.b64decode(s))
            L = 2 ** 252 + 27742317777372353535851937790883648493
            S = int.from_bytes(raw[32:], "little") + L
            return b, base64.b64encode(bytes(raw[:32]) + S.to_bytes(32, "little")).decode()

        for name, mutate in [("flipped byte", flipped), ("63 bytes", short), ("another key", other_key),
                             ("S + L", s_plus_l)]:
            cat.publish(mutate)
            r = core.call("catalog:list")
            eq("refused: " + name, r.get("error"), "catalog signature verification failed")

        def not_json(b, s):
            path = os.path.join(work, "n.json")
            with open(path, "wb") as f:
                f.write(b"{not json")
            return b"{not json", signer.sign(path)
        cat.publish(not_json)
        eq("not JSON", core.call("catalog:list").get("error"), "catalog is not valid JSON")

        def invalid(b, s):
            body = json.dumps({"schemaVersion": 2, "plugins": 5}).encode()
            path = os.path.join(work, "i.json")
            with open(path, "wb") as f:
                f.write(body)
            return body, signer.sign(path)
        cat.publish(invalid)
        err = core.call("catalog:list").get("error") or ""
        check("validation issues joined by '; '", err.startswith("catalog failed validation: ") and "; " in err, err)

        # 404 on the signature: no good cache, then a good cache.
        shutil.rmtree(core.cache, ignore_errors=True)
        cat.publish()
        os.remove(os.path.join(nginx.www, "v2", "catalog.json.sig"))
        err = core.call("catalog:list").get("error") or ""
        check("404 without a cache", err.startswith("catalog fetch failed: 404 Not Found for "), err)
        cat.publish()
        check("a good fetch fills the cache", core.call("catalog:list").get("ok") is True)
        os.remove(os.path.join(nginx.www, "v2", "catalog.json.sig"))
        check("404 with a good cache answers the cache", core.call("catalog:list").get("ok") is True)
        # Network down with a cache pair that fails.
        with open(os.path.join(core.cache, "catalog-v2.json"), "ab") as f:
            f.write(b" ")
        nginx.stop()
        err = core.call("catalog:list").get("error") or ""
        check("network down, bad cache", err.startswith("catalog fetch failed: "), err)
    finally:
        core.stop()
    # The cache folder is a file.
    nginx = Nginx(os.path.join(work, "nginx2"))
    cat = Catalog(nginx, signer)
    cat.publish()
    core = Core(os.path.join(work, "second") if os.makedirs(os.path.join(work, "second")) is None else work,
                nginx, signer)
    try:
        shutil.rmtree(core.cache, ignore_errors=True)
        with open(core.cache, "w") as f:
            f.write("file")
        err = core.call("catalog:list").get("error") or ""
        check("cache folder is a file", err.startswith("catalog cache write failed: "), err)
    finally:
        core.stop()
        nginx.stop()


def install_by_hand(plugins, pid, manifest, files):
    """A plugin laid out as an install leaves it: files, manifest.json,
    current.txt."""
    folder = os.path.join(plugins, pid, manifest["version"])
    os.makedirs(folder)
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        os.chmod(os.path.join(folder, name), 0o700)
    base = {"id": pid, "name": pid, "hostMinVersion": "0.0.1", "capabilities": [], "assets": [],
            "license": "MIT", "author": {"name": "tests"}}
    base.update(manifest)
    with open(os.path.join(folder, "manifest.json"), "w") as f:
        json.dump(base, f)
    with open(os.path.join(plugins, pid, "current.txt"), "w") as f:
        f.write(manifest["version"] + "\n")


def wait_log(path, text, timeout=60):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with open(path, errors="replace") as f:
                lines = [l for l in f if text in l]
            if lines:
                return lines
        except FileNotFoundError:
            pass
        time.sleep(0.1)
    return []


def add_blue_skin(cat, css):
    """Versions 1.0.0 and 1.1.0 of the skin "tq.skin.blue", with `css` as its extras.css."""
    skin_json = json.dumps({"id": "tq.skin.blue", "name": "Blue", "version": "1.0.0", "theme": "dark",
                            "tokens": {"wave.fg": "#00f"}, "css": "extras.css"}).encode()
    for v in ("1.0.0", "1.1.0"):
        cat.add({"name": "Blue", "id": "tq.skin.blue", "version": v, "kind": "skin", "hostMinVersion": "0.0.1",
                 "capabilities": [], "license": "MIT", "author": {"name": "t"},
                 "assets": [cat.asset(v, "skin.json", skin_json.replace(b"1.0.0", v.encode())),
                            cat.asset(v, "extras.css", css)]})


def case_lifecycle(work):
    nginx = Nginx(os.path.join(work, "nginx"))
    signer = Signer(work)
    cat = Catalog(nginx, signer)
    add_blue_skin(cat, b"@import url(https://x.invalid/a.css); body{}")
    with open(STANDIN, "rb") as f:
        program = f.read()
    _, extras = make_zip(work, {"a.txt": b"a"})
    cat.add(engine_manifest(cat, "1.1.0", program, extras))
    # Installed before the Core starts, in the store's (id) order: a
    # processor, one too new for this host, the engine-v2 stand-in whose
    # takes never end, one whose program is missing, one after it.
    plugins = os.path.join(work, "plugins")
    standins = os.path.join(HERE, "..", "standins")
    with open(os.path.join(standins, "processor_standin.py"), "rb") as f:
        processor = f.read()
    with open(os.path.join(standins, "standin.py"), "rb") as f:
        generic = f.read()
    install_by_hand(plugins, "tq.a.processor", {
        "version": "1.0.0", "kind": "processor", "capabilities": ["bpm-detect"],
        "executable": {"bin": "processor_standin.py", "args": []}}, {"processor_standin.py": processor})
    install_by_hand(plugins, "tq.b.toonew", {
        "version": "1.0.0", "kind": "visualizer", "hostMinVersion": "999.0.0",
        "executable": {"bin": "standin.py", "args": []}}, {"standin.py": generic})
    install_by_hand(plugins, PLUGIN, {
        "version": "1.0.0", "kind": "engine", "name": "Stand-in engine",
        "executable": {"bin": "engine_v2_standin.py",
                       "args": ["--descriptor", "engine.json", "--poll-fault", "running-forever"]},
        "engine": {"protocolVersion": 2, "descriptorAsset": "engine.json", "execution": "local-sidecar"}},
        {"engine_v2_standin.py": program, "engine.json": json.dumps(DESCRIPTOR).encode()})
    install_by_hand(plugins, "tq.w.fails", {
        "version": "1.0.0", "kind": "visualizer", "executable": {"bin": "missing.py", "args": []}}, {})
    install_by_hand(plugins, "tq.x.later", {
        "version": "1.0.0", "kind": "visualizer", "executable": {"bin": "standin.py", "args": []}},
        {"standin.py": generic})
    core = Core(work, nginx, signer)
    main_log = os.path.join(core.data, "logs", "main.log")
    try:
        # Every queue verb waits for the boot step to end.
        core.ok("queue:snapshot")
        health = core.ok("plugins:health") or {}
        check("the processor runs", "tq.a.processor" in health, health)
        check("the engine-v2 engine was not launched at boot", PLUGIN not in health, health)
        check("the too-new plugin was not launched", "tq.b.toonew" not in health, health)
        check("nothing after the failed launch was launched", "tq.x.later" not in health, health)
        failed = wait_log(main_log, "installed sidecar startup failed")
        check("the failure is logged once, with the second launch's error",
              len(failed) == 1 and "tq.w.fails/1.0.0/missing.py" in failed[0], failed)
        warned = wait_log(main_log, "plugin skipped at boot because host is too old")
        check("one WARN for the too-new plugin", len(warned) == 1 and "tq.b.toonew" in warned[0], warned)

        # During a take that never ends, engine changes are refused.
        take = core.ok("queue:enqueue", {"prompt": "a bright song", "durationSec": 3, "preset": "fast"}) or {}
        end = time.monotonic() + 60
        running = False
        while time.monotonic() < end and not running:
            snap = core.ok("queue:snapshot") or {}
            running = any(e.get("status") == "running" for e in snap.get("entries", []))
            time.sleep(0.1)
        check("the take runs", running, take)
        refusal = "engine changes are unavailable during an active generation"
        eq("install refused during the take", core.error("plugins:install", PLUGIN, "1.1.0"),
           "install failed: " + refusal)
        eq("rollback refused during the take", core.error("plugins:rollback", PLUGIN), "rollback failed: " + refusal)
        eq("remove refused during the take", core.error("plugins:remove", PLUGIN), "remove failed: " + refusal)
        check("nothing changed on disk", sorted(os.listdir(os.path.join(plugins, PLUGIN))) == ["1.0.0", "current.txt"],
              os.listdir(os.path.join(plugins, PLUGIN)))
        core.ok("queue:cancel")

        eq("skins:list empty", core.ok("skins:list"), [])
        core.ok("plugins:install", "tq.skin.blue", "1.0.0")
        core.ok("plugins:install", "tq.skin.blue", "1.1.0")
        skins = core.ok("skins:list")
        eq("skins:list", skins, [{"id": "tq.skin.blue", "name": "Blue", "version": "1.1.0", "theme": "dark",
                                  "tokens": {"wave.fg": "#00f"}, "css": "/* remote import stripped */ body{}"}])
        eq("rollback of a skin", core.ok("plugins:rollback", "tq.skin.blue")["activeVersion"], "1.0.0")
        eq("remove of an unregistered plugin", core.ok("plugins:remove", "tq.not.installed"), None)
        eq("rollback of nothing", core.error("plugins:rollback"), "rollback failed: no other version to roll back to for null")
        eq("cancel answers null", core.ok("plugins:cancel-install", "tq.skin.blue"), None)
        health = core.ok("plugins:health") or {}
        check("plugins:health is keyed by plugin id", set(health) >= {"tq.a.processor", PLUGIN}, health)
    finally:
        core.stop()
        nginx.stop()


def case_installed_views(work):
    """Hand-laid engine plugins in VOREL_PLUGINS_DIR: engine:list shows those
    whose manifests read and suit this computer, with the manifest's texts
    and the size of the assets this computer would download; a take on an
    engine-v2 plugin whose bin leaves its folder fails without a process."""
    nginx = Nginx(os.path.join(work, "nginx"))
    signer = Signer(work)
    plugins = os.path.join(work, "plugins")

    def asset(path, size, platforms=None):
        a = {"path": path, "sha256": "0" * 64, "bytes": size,
             "sources": [{"kind": "vendor", "url": "https://127.0.0.1/" + path}]}
        if platforms is not None:
            a["platforms"] = platforms
        return a

    # Shown: no platforms anywhere; assets for every platform, for "linux",
    # for "linux-x64" (counted) and for "win32" (not counted).
    install_by_hand(plugins, "tq.e.counted", {
        "version": "1.2.0", "kind": "engine", "name": "Counted Engine", "license": "Apache-2.0",
        "assets": [asset("all.bin", 100), asset("linux.bin", 20, ["linux"]),
                   asset("linux-x64.bin", 3, ["linux-x64"]), asset("win.bin", 1000, ["win32"])],
        "executable": {"bin": "run.py", "args": []}}, {})
    # Shown: an engine-v2 plugin with a native bin, no overrides and no
    # platforms (taken to be for this computer).
    install_by_hand(plugins, "tq.e.native", {
        "version": "0.1.0", "kind": "engine", "name": "Native Engine", "license": "BSD-3-Clause",
        "assets": [asset("server", 7)],
        "executable": {"bin": "server", "args": []},
        "engine": {"protocolVersion": 2, "descriptorAsset": "engine.json", "execution": "local-sidecar"}},
        {"engine.json": json.dumps(DESCRIPTOR).encode()})
    # Absent: a kind in the wrong case, Windows only, a host too old.
    install_by_hand(plugins, "tq.e.capital", {"version": "1.0.0", "kind": "Engine",
                                             "executable": {"bin": "run.py", "args": []}}, {})
    install_by_hand(plugins, "tq.e.windows", {"version": "1.0.0", "kind": "engine", "platforms": ["win32-x64"],
                                             "executable": {"bin": "run.py", "args": []}}, {})
    install_by_hand(plugins, "tq.e.toonew", {"version": "1.0.0", "kind": "engine", "hostMinVersion": "999.0.0",
                                            "executable": {"bin": "run.py", "args": []}}, {})
    # Absent: the manifest repeats its id.
    install_by_hand(plugins, "tq.e.twice", {"version": "1.0.0", "kind": "engine",
                                           "executable": {"bin": "run.py", "args": []}}, {})
    twice = os.path.join(plugins, "tq.e.twice", "1.0.0", "manifest.json")
    with open(twice) as f:
        text = f.read()
    with open(twice, "w") as f:
        f.write(text.replace('"id": "tq.e.twice"', '"id": "tq.e.twice", "id": "tq.e.twice"', 1))
    # Shown, but its bin climbs out of the plugin to a program that would
    # leave a mark.
    marker = os.path.join(work, "escaped")
    install_by_hand(plugins, "tq.e.zescape", {
        "version": "1.0.0", "kind": "engine", "name": "Escape",
        "executable": {"bin": "../x", "args": []},
        "engine": {"protocolVersion": 2, "descriptorAsset": "engine.json", "execution": "local-sidecar"}},
        {"engine.json": json.dumps(DESCRIPTOR).encode()})
    outside = os.path.join(plugins, "tq.e.zescape", "x")
    with open(outside, "w") as f:
        f.write("#!/bin/sh\ntouch '%s'\nexec sleep 30\n" % marker)
    os.chmod(outside, 0o755)

    core = Core(work, nginx, signer)
    try:
        version = (core.ok("app:getInfo") or {}).get("version", "")
        check("the host is older than 999.0.0", version and int(version.split(".")[0]) < 999, version)
        listed = core.ok("engine:list") or []
        eq("engine:list ids", [e["id"] for e in listed], ["tq.e.counted", "tq.e.native", "tq.e.zescape"])
        by_id = {e["id"]: e for e in listed}
        counted = by_id.get("tq.e.counted", {})
        eq("name", counted.get("name"), "Counted Engine")
        eq("license", counted.get("license"), "Apache-2.0")
        eq("version", counted.get("version"), "1.2.0")
        eq("installBytes counts this computer's assets", counted.get("installBytes"), 123)
        eq("protocol 1 without an engine section", counted.get("protocol"), 1)
        native = by_id.get("tq.e.native", {})
        eq("engine-v2 native", (native.get("protocol"), native.get("installBytes"), native.get("readiness"),
                                native.get("models")), (2, 7, "ready", ["tone@r1"]))

        eq("select the escaping engine", [e["id"] for e in core.ok("engine:select", "tq.e.zescape") if e["selected"]],
           ["tq.e.zescape"])
        take = core.ok("queue:enqueue", {"prompt": "a bright song", "durationSec": 3, "preset": "fast"}) or {}
        want = ('tq.e.zescape is not a launchable manifest: executable.bin: expected a relative path inside '
                'the plugin folder (no "..", absolute, drive, or UNC paths)')
        entry = {}
        for _ in range(1200):
            snap = core.ok("queue:snapshot") or {}
            entry = next((e for e in snap.get("entries", []) if e.get("status") == "failed"), {})
            if entry:
                break
            time.sleep(0.05)
        eq("the take fails with the refusal of its bin", (entry.get("job") or {}).get("error"),
           {"code": "engine_error", "message": want})
        check("no program outside the plugin ran", not os.path.exists(marker))
    finally:
        core.stop()
        nginx.stop()


def case_moved(work):
    """The data folder moved (storage-location.json, then VOREL_DATA_DIR) and
    no VOREL_PLUGINS_DIR: installs, rollback, removal, the boot start of the
    sidecars and plugins:list all work in the moved folder's plugins, and
    nothing lands in the profile's."""
    nginx = Nginx(os.path.join(work, "nginx"))
    signer = Signer(work)
    cat = Catalog(nginx, signer)
    add_blue_skin(cat, b"body{}")
    with open(os.path.join(HERE, "..", "standins", "processor_standin.py"), "rb") as f:
        processor = f.read()
    profile_data = os.path.join(work, "profile", "Vorel")
    for way in ("storage-location.json", "VOREL_DATA_DIR"):
        moved = os.path.join(work, "moved-" + way)
        plugins = os.path.join(moved, "plugins")
        install_by_hand(plugins, "tq.a.processor", {
            "version": "1.0.0", "kind": "processor", "capabilities": ["bpm-detect"],
            "executable": {"bin": "processor_standin.py", "args": []}}, {"processor_standin.py": processor})
        env = {"VOREL_PLUGINS_DIR": ""}
        os.makedirs(profile_data, exist_ok=True)
        location = os.path.join(profile_data, "storage-location.json")
        if way == "VOREL_DATA_DIR":
            env["VOREL_DATA_DIR"] = moved
            if os.path.exists(location):
                os.remove(location)
        else:
            with open(location, "w") as f:
                json.dump({"version": 1, "dataPath": moved}, f)
        core = Core(work, nginx, signer, extra_env=env)
        try:
            eq("%s: the moved folder is in use" % way, core.ok("storage:location")["dataPath"], moved)
            core.ok("plugins:install", "tq.skin.blue", "1.0.0")
            core.ok("plugins:install", "tq.skin.blue", "1.1.0")
            skin = os.path.join(plugins, "tq.skin.blue")
            eq("%s: both versions in the moved folder" % way,
               sorted(os.listdir(skin)) if os.path.isdir(skin) else None,
               ["1.0.0", "1.1.0", "current.txt"])
            eq("%s: plugins:list sees the install" % way,
               {p["id"]: p["activeVersion"] for p in core.ok("plugins:list")},
               {"tq.a.processor": "1.0.0", "tq.skin.blue": "1.1.0"})
            eq("%s: skins:list reads it" % way, [s["version"] for s in core.ok("skins:list")], ["1.1.0"])
            eq("%s: rollback" % way, core.ok("plugins:rollback", "tq.skin.blue")["activeVersion"], "1.0.0")
            current = os.path.join(skin, "current.txt")
            eq("%s: rollback written in the moved folder" % way,
               open(current).read() if os.path.exists(current) else None, "1.0.0\n")
            health = {}
            for _ in range(600):
                health = core.ok("plugins:health") or {}
                if "tq.a.processor" in health:
                    break
                time.sleep(0.05)
            check("%s: the moved folder's processor was started at boot" % way, "tq.a.processor" in health, health)
            eq("%s: remove" % way, core.ok("plugins:remove", "tq.skin.blue"), None)
            check("%s: the skin is gone from the moved folder" % way, not os.path.exists(skin))
            eq("%s: plugins:list after the removal" % way, [p["id"] for p in core.ok("plugins:list")],
               ["tq.a.processor"])
            check("%s: nothing in the profile's plugins" % way,
                  not os.path.exists(os.path.join(profile_data, "plugins")),
                  os.listdir(profile_data))
        finally:
            core.stop()
    # A damaged location document: no plugin verb works in some other folder.
    with open(os.path.join(profile_data, "storage-location.json"), "w") as f:
        f.write("{damaged")
    core = Core(work, nginx, signer, extra_env={"VOREL_PLUGINS_DIR": ""})
    try:
        unavailable = "storage location settings are unavailable"
        eq("damaged: plugins:list", core.error("plugins:list"), unavailable)
        eq("damaged: plugins:install", core.error("plugins:install", "tq.skin.blue", "1.0.0"), unavailable)
        eq("damaged: plugins:remove", core.error("plugins:remove", "tq.a.processor"), unavailable)
        check("damaged: nothing in the profile's plugins", not os.path.exists(os.path.join(profile_data, "plugins")))
    finally:
        core.stop()
    nginx.stop()


class StallingPeer:
    """A TLS peer that answers 200 with a declared length, sends a few bytes
    and then nothing more, holding every connection open until closed."""

    def __init__(self, nginx):
        import ssl
        import threading
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(os.path.join(nginx.pki, "server.crt"), os.path.join(nginx.pki, "server.key"))
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self.done = threading.Event()
        self.held = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        import threading
        while not self.done.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    def answer(self, conn):
        try:
            tls = self.ctx.wrap_socket(conn, server_side=True)
            self.held.append(tls)
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = tls.recv(4096)
                if not chunk:
                    return
                head += chunk
            tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"s" * 100)
            self.done.wait()
        except OSError:
            pass

    def close(self):
        self.done.set()
        self.sock.close()
        for t in self.held:
            try:
                t.close()
            except OSError:
                pass


def case_download(work):
    nginx = Nginx(os.path.join(work, "nginx"))
    signer = Signer(work)
    cat = Catalog(nginx, signer)
    for d in ("slow", "norange"):
        os.makedirs(os.path.join(nginx.www, d))
    big = os.urandom(12 * 1024 * 1024)
    with open(os.path.join(nginx.www, "slow", "model.bin"), "wb") as f:
        f.write(big)
    os.link(os.path.join(nginx.www, "slow", "model.bin"), os.path.join(nginx.www, "norange", "model.bin"))
    stalling = StallingPeer(nginx)
    small = b"small file"

    def big_asset(path, where):
        return {"path": path, "sha256": sha256(big), "bytes": len(big),
                "sources": [{"kind": "vendor", "url": nginx.url(where)}]}

    def pack(v, assets):
        cat.entries.append({"manifest": {
            "name": "Pack", "id": "tq.ui.pack", "version": v, "kind": "ui-pack", "hostMinVersion": "0.0.1",
            "capabilities": [], "license": "MIT", "author": {"name": "t"}, "assets": assets},
            "channel": "stable", "publishedAt": "2026-01-01T00:00:00Z"})

    pack("1.0.0", [cat.asset("1.0.0", "small.txt", small)])
    pack("2.0.0", [cat.asset("2.0.0", "small.txt", small), big_asset("models/model.bin", "slow/model.bin")])
    pack("3.0.0", [big_asset("models/resumed.bin", "slow/model.bin")])
    pack("4.0.0", [big_asset("models/restarted.bin", "norange/model.bin")])
    stall = {"path": "models/stall.bin", "sha256": sha256(b"s" * 1000), "bytes": 1000,
             "sources": [{"kind": "vendor", "url": "https://127.0.0.1:%d/stall.bin" % stalling.port}]}
    pack("5.0.0", [stall])
    with open(os.path.join(nginx.www, "packs", "over.bin"), "wb") as f:
        f.write(b"x" * 101)
    with open(os.path.join(nginx.www, "packs", "flipped.bin"), "wb") as f:
        f.write(b"flipped!")
    pack("6.0.0", [{"path": "over.bin", "sha256": sha256(b"x" * 100), "bytes": 100,
                    "sources": [{"kind": "vendor", "url": nginx.url("packs/over.bin")}]}])
    pack("7.0.0", [{"path": "flipped.bin", "sha256": sha256(b"flipped?"), "bytes": 8,
                    "sources": [{"kind": "vendor", "url": nginx.url("packs/flipped.bin")}]}])
    second = cat.asset("8.0.0", "second.txt", b"from the second source")
    second["sources"].insert(0, {"kind": "vendor", "url": nginx.url("packs/missing.bin")})
    pack("8.0.0", [second])
    cat.publish()
    # Short stall limit and retry pauses: the stalled peer is given up in
    # seconds, and nginx is restarted well inside the pauses between attempts.
    timing = {"VOREL_TEST_DOWNLOAD_STALL_MS": "2000", "VOREL_TEST_DOWNLOAD_RETRY_MS": "1000"}
    core = Core(work, nginx, signer, timing)
    folder = os.path.join(core.plugins, "tq.ui.pack")
    import threading

    def install_async(c, version, out):
        try:
            out.append(c.call("plugins:install", "tq.ui.pack", version))
        except ValueError:  # the Core was killed: no answer
            out.append({})

    def wait_part(part, minimum):
        for _ in range(1200):  # about 60 s in counted polls (a machine stall does not count)
            if os.path.exists(part) and os.path.getsize(part) >= minimum:
                return True
            time.sleep(0.05)
        return False

    def interrupted_install(version, rel, where):
        """Installs `version` while nginx is stopped once mid-transfer of
        `rel` and started again unlimited; answers the install's reply and
        the GETs of `where` logged after the restart."""
        nginx.stop()
        nginx.start(limited=True)
        out = []
        t = threading.Thread(target=install_async, args=(core, version, out))
        t.start()
        part = os.path.join(folder, version + ".staging", rel + ".part")
        check("%s: the download started" % version, wait_part(part, 1024 * 1024))
        nginx.stop()
        logged = len(nginx.requests())  # the interrupted GET is logged by now
        nginx.start(limited=False)
        t.join()  # the call has its own guard
        gets = [r for r in nginx.requests()[logged:] if r.startswith("GET /" + where)]
        return (out[0] if out else {}), gets

    try:
        eq("1.0.0 installs", core.ok("plugins:install", "tq.ui.pack", "1.0.0")["activeVersion"], "1.0.0")
        # Cancel mid-download.
        part = os.path.join(folder, "2.0.0.staging", "models", "model.bin.part")
        out = []
        t = threading.Thread(target=install_async, args=(core, "2.0.0", out))
        t.start()
        check("the download started", wait_part(part, 1))
        eq("a second install is refused", core.error("plugins:install", "tq.ui.pack", "2.0.0"),
           "plugin install is already queued")
        eq("cancel answers null", core.ok("plugins:cancel-install", "tq.ui.pack"), None)
        t.join()  # the call has its own guard
        eq("the install answers install cancelled", out and out[0].get("error"), "install cancelled")
        check("no partial file", not os.path.exists(part))
        check("no staging folder", not os.path.exists(os.path.join(folder, "2.0.0.staging")))
        hist = core.ok("plugins:install-queue")["history"]
        eq("history outcome", hist[0]["outcome"], "cancelled")
        check("no message on a cancelled row", "message" not in hist[0], hist[0])
        # SIGKILL of the Core mid-download leaves the installed state alone.
        out = []
        t = threading.Thread(target=install_async, args=(core, "2.0.0", out))
        t.start()
        check("the second download started", wait_part(part, 1024 * 1024))
        os.killpg(core.proc.pid, signal.SIGKILL)
        core.proc.wait()
        t.join()  # the call has its own guard
        with open(os.path.join(folder, "current.txt"), "rb") as f:
            eq("current.txt unchanged", f.read(), b"1.0.0\n")
        eq("versions unchanged", sorted(d for d in os.listdir(folder) if not d.endswith(".staging") and d != "current.txt"),
           ["1.0.0"])
        check("the killed install left its staging behind", os.path.exists(os.path.join(folder, "2.0.0.staging")))
        nginx.stop()
        nginx.start(limited=False)
        core = Core(work, nginx, signer, timing)
        got = core.call("plugins:install", "tq.ui.pack", "2.0.0")
        check("the next install clears the leftover and completes", got.get("ok") is True, got)
        check("no staging folder after it", not os.path.exists(os.path.join(folder, "2.0.0.staging")))

        # nginx stopped mid-transfer and started again: the next GET asks for
        # the rest and gets 206.
        got, gets = interrupted_install("3.0.0", "models/resumed.bin", "slow/model.bin")
        check("3.0.0 installs across the restart", got.get("ok") is True, got)
        resumed = [r for r in gets if "range=bytes=" in r and r.endswith("status=206")]
        # (A loaded machine may add a stall-and-resume of its own; each is a 206 too.)
        check("no GET after the restart starts again from 0", len(resumed) == len(gets), gets)
        check("the resumed GET asks for the rest and gets 206", resumed and
              int(resumed[0].split("range=bytes=")[1].split("-")[0]) >= 1024 * 1024, gets)
        v3 = os.path.join(folder, "3.0.0", "models", "resumed.bin")
        eq("the resumed file's digest", run("sha256sum", v3).stdout.decode().split()[0], sha256(big))
        # A server that ignores ranges: the download starts again from 0.
        got, gets = interrupted_install("4.0.0", "models/restarted.bin", "norange/model.bin")
        check("4.0.0 installs across the restart", got.get("ok") is True, got)
        check("the range was asked for and ignored (200)",
              any("range=bytes=" in r and r.endswith("status=200") for r in gets), gets)
        v4 = os.path.join(folder, "4.0.0", "models", "restarted.bin")
        eq("the restarted file's digest", run("sha256sum", v4).stdout.decode().split()[0], sha256(big))
        eq("the restarted file's size", os.path.getsize(v4), len(big))

        # A peer that stops sending.
        eq("a stalled peer", core.error("plugins:install", "tq.ui.pack", "5.0.0"),
           "install failed: all sources failed for models/stall.bin: idle timeout")
        check("each attempt opened a connection", stalling.connections >= 2, stalling.connections)
        eq("one byte over the declared size", core.error("plugins:install", "tq.ui.pack", "6.0.0"),
           "install failed: all sources failed for over.bin: oversized stream for over.bin: exceeds declared 100 bytes")
        eq("a flipped byte", core.error("plugins:install", "tq.ui.pack", "7.0.0"),
           "install failed: all sources failed for flipped.bin: sha256 mismatch for flipped.bin: expected %s, got %s"
           % (sha256(b"flipped?"), sha256(b"flipped!")))
        before = len(nginx.requests())
        eq("404 moves to the next source", core.ok("plugins:install", "tq.ui.pack", "8.0.0")["activeVersion"], "8.0.0")
        logged = nginx.requests()[before:]
        missing = [r for r in logged if "missing.bin" in r]
        check("the 404 was asked for once", len(missing) == 1 and missing[0].endswith("status=404"), missing)
        with open(os.path.join(folder, "8.0.0", "second.txt"), "rb") as f:
            eq("the second source's bytes", f.read(), b"from the second source")
    finally:
        stalling.close()
        core.stop()
        nginx.stop()


def pack_by_zip(folder, files, flags, modes=None):
    """pack.zip made by `zip <flags>` from {relative path: bytes}."""
    src = tempfile.mkdtemp(dir=folder)
    for rel, data in files.items():
        path = os.path.join(src, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(data, tuple):  # ("symlink", target)
            os.symlink(data[1], path)
        else:
            with open(path, "wb") as f:
                f.write(data)
        if modes and rel in modes:
            os.chmod(path, modes[rel])
    out = os.path.join(folder, "pack.zip")
    if os.path.exists(out):
        os.remove(out)
    subprocess.run(["zip", "-q", "-r"] + flags + [out] + sorted(files), cwd=src, check=True)
    shutil.rmtree(src)
    with open(out, "rb") as f:
        return f.read()


def pack_by_zipfile(entries, method=zipfile.ZIP_STORED):
    """A zip made by Python's zipfile from [(name or ZipInfo, bytes)]."""
    buf = io.BytesIO()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # duplicate names are on purpose
        with zipfile.ZipFile(buf, "w", method) as z:
            for name, data in entries:
                z.writestr(name, data)
    return buf.getvalue()


def many_entries_pack(n):
    """n empty stored entries with ZIP64 end records (zipfile is too slow for
    100,001 entries with its own bookkeeping)."""
    local, central = bytearray(), bytearray()
    for i in range(n):
        name = b"f%d" % i
        offset = len(local)
        local += struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, 0, 0, 0, 0, 0, 0, 0, len(name), 0) + name
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 0x031E, 20, 0, 0, 0, 0, 0, 0, 0, len(name),
                               0, 0, 0, 0, 0o100644 << 16, offset) + name
    cd_offset, eocd64 = len(local), len(local) + len(central)
    tail = struct.pack("<IQHHIIQQQQ", 0x06064b50, 44, 45, 45, 0, 0, n, n, len(central), cd_offset)
    tail += struct.pack("<IIQI", 0x07064b50, 0, eocd64, 1)
    tail += struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 0xFFFF, 0xFFFF, len(central), cd_offset, 0)
    return bytes(local + central + tail)


def lying_size_pack():
    """One deflated entry whose size fields say 10 bytes; it inflates to 100,000."""
    b = bytearray(pack_by_zipfile([("x", b"A" * 100000)], zipfile.ZIP_DEFLATED))
    i = b.find(b"PK\x03\x04")
    struct.pack_into("<I", b, i + 22, 10)
    j = b.find(b"PK\x01\x02")
    struct.pack_into("<I", b, j + 24, 10)
    return bytes(b)


def flipped_crc_pack(folder):
    data = bytearray(pack_by_zip(folder, {"s": "\n".join(str(i) for i in range(1, 20001)).encode()}, ["-0"]))
    data[200] ^= 1
    return bytes(data)


def snapshot(folder, skip):
    """{relative path: (size, mtime)} of every file and folder under `folder`
    except the named top-level entries."""
    out = {}
    for d, dirs, files in os.walk(folder):
        if d == folder:
            dirs[:] = [x for x in dirs if x not in skip]
            files = [x for x in files if x not in skip]
        for name in dirs + files:
            p = os.path.join(d, name)
            st = os.lstat(p)
            out[os.path.relpath(p, folder)] = (stat.S_ISDIR(st.st_mode), st.st_size)
    return out


def case_archive(work):
    """One table of packs made with zip and Python's zipfile, each installed as
    the zip asset of a version of one ui-pack through plugins:install: good ones
    equal unzip's tree, bad ones are refused with their texts and leave nothing
    behind, inside or outside the plugins folder."""
    nginx = Nginx(os.path.join(work, "nginx"))
    signer = Signer(work)
    cat = Catalog(nginx, signer)
    packs = os.path.join(work, "packs")
    os.makedirs(packs)
    msdos = zipfile.ZipInfo("dos.txt")
    msdos.create_system = 0
    msdos.external_attr = 0x01
    unsafe = lambda name: ("archive entry %s has an unsafe name" % json.dumps(name))
    seq = "\n".join(str(i) for i in range(1, 5001)).encode()
    table = [
        ("stored", pack_by_zip(packs, {"a/x": b"hi\n", "b": b"bin"}, ["-0"]), None),
        ("deflate", pack_by_zip(packs, {"a/x": seq}, ["-9"]), None),
        ("zip64", pack_by_zip(packs, {"x": seq[:300]}, ["-fz"]), None),
        ("msdos", pack_by_zipfile([(msdos, b"d")]), None),
        ("modes, duplicates, case", pack_by_zip(packs, {"tool": b"run\n", "A": b"a\n", "a": b"b\n"}, [],
                                                {"tool": 0o4755}), "modes"),
        ("../x", pack_by_zipfile([("../x", b"x")]), unsafe("../x")),
        ("/abs.txt", pack_by_zipfile([("/abs.txt", b"x")]), unsafe("/abs.txt")),
        ("a/../../b", pack_by_zipfile([("a/../../b", b"x")]), unsafe("a/../../b")),
        ("symlink", pack_by_zip(packs, {"l": ("symlink", "/etc/passwd")}, ["-y"]),
         "archive entry \"l\" is a symlink"),
        ("backslash", pack_by_zipfile([("bin\\tool.exe", b"x")]), unsafe("bin\\tool.exe")),
        ("C:x", pack_by_zipfile([("C:x", b"x")]), unsafe("C:x")),
        ("CON", pack_by_zipfile([("CON", b"x")]), unsafe("CON")),
        ("nul.txt", pack_by_zipfile([("nul.txt", b"x")]), unsafe("nul.txt")),
        ("Com1.dll", pack_by_zipfile([("Com1.dll", b"x")]), unsafe("Com1.dll")),
        ("x/prn/y", pack_by_zipfile([("x/prn/y", b"x")]), unsafe("x/prn/y")),
        ("100,001 entries", many_entries_pack(100001), "archive has 100001 entries; at most 100000 are unpacked"),
        ("larger than declared", lying_size_pack(), "archive entry \"x\" is larger than it declares"),
        # libzip's own texts: a read error (Io) and an open error (Zip).
        ("flipped byte", flipped_crc_pack(packs), "CRC error"),
        ("not a zip", b"hello\n", "Not a zip archive"),
    ]
    # The duplicate: a later entry "A" appended by zipfile.
    name, data, want = table[4]
    buf = io.BytesIO(data)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with zipfile.ZipFile(buf, "a") as z:
            z.writestr("A", b"later")
    table[4] = (name, buf.getvalue(), want)

    plugin = "tq.archive.pack"
    for i, (name, data, _) in enumerate(table):
        v = "1.0.%d" % i
        cat.entries.append({"manifest": {
            "name": "Archive", "id": plugin, "version": v, "kind": "ui-pack", "hostMinVersion": "0.0.1",
            "capabilities": [], "license": "MIT", "author": {"name": "t"},
            "assets": [cat.asset(v, "pack.zip", data, unpack="zip")]},
            "channel": "stable", "publishedAt": "2026-01-01T00:00:00Z"})
    cat.publish()
    core = Core(work, nginx, signer)
    skip = {"nginx", "profile", "core.err", "packs", "ref"}
    try:
        for i, (name, data, want) in enumerate(table):
            v = "1.0.%d" % i
            before = snapshot(work, skip)
            r = core.call("plugins:install", plugin, v)
            folder = os.path.join(core.plugins, plugin, v)
            if want is None or want == "modes":
                check("%s installs" % name, r.get("ok") is True, r)
                if want is None:
                    ref = os.path.join(work, "ref")
                    shutil.rmtree(ref, ignore_errors=True)
                    os.makedirs(ref)
                    with open(os.path.join(packs, "case.zip"), "wb") as f:
                        f.write(data)
                    run("unzip", "-q", os.path.join(packs, "case.zip"), "-d", ref)
                    got = {k: open(p, "rb").read() for k, p in tree(folder).items() if k != "manifest.json"}
                    want_tree = {k: open(p, "rb").read() for k, p in tree(ref).items()}
                    eq("%s equals unzip's tree" % name, got, want_tree)
                else:
                    mode = lambda p: stat.S_IMODE(os.lstat(os.path.join(folder, p)).st_mode)
                    eq("a 04755 entry lands without setuid", mode("tool"), 0o700)
                    eq("a plain entry's mode", mode("a"), 0o600)
                    eq("the later duplicate wins", open(os.path.join(folder, "A"), "rb").read(), b"later")
                    eq("names differing in case are two files", open(os.path.join(folder, "a"), "rb").read(), b"b\n")
                continue
            err = r.get("error") or ""
            check("%s is refused" % name, r.get("ok") is False, r)
            eq("%s: the text" % name, err, "install failed: " + want)
            check("%s: no version folder" % name, not os.path.exists(folder))
            check("%s: no staging folder" % name, not os.path.exists(folder + ".staging"))
            eq("%s: nothing written anywhere" % name, snapshot(work, skip), before)
    finally:
        core.stop()
        nginx.stop()


def main():
    global PROGRAM
    case, PROGRAM = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="vorel-plugins-")
    try:
        {"end_to_end": case_end_to_end, "catalog": case_catalog, "lifecycle": case_lifecycle,
         "download": case_download, "archive": case_archive,
         "installed_views": case_installed_views, "moved": case_moved}[case](work)
    finally:
        if failures:
            for name in ("core.err",):
                p = os.path.join(work, name)
                if os.path.exists(p):
                    with open(p, "rb") as f:
                        sys.stderr.write(f.read().decode(errors="replace")[-3000:])
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d check(s) failed" % len(failures), file=sys.stderr)
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
