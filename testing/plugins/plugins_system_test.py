"""Plugin installs in the built program against real peers: nginx on loopback
over TLS with an openssl-made CA serves a catalog signed with the openssl
command and packs made with zip; node, unzip and sha256sum are the oracles.

Usage: plugins_system_test.py <case> <vorel test host>

Cases: end_to_end (install of the engine-v2 stand-in as a real package, the
queue and progress, the installed tree, modes and manifest text, a second
version reusing files by hard link, pruning, rollback and removal, licence
notices), catalog (signature forms and refusals through catalog:list, the
cache), lifecycle (refusals while the engine hold is refused, a skin's
rollback, removal of an unknown plugin, plugins:health, skins:list)."""
import base64
import hashlib
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

CASE, PROGRAM = sys.argv[1], sys.argv[2]
HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "..", "standins", "engine_v2_standin.py")
PLUGIN = "tq.vorel.engine.standin"
failures = []


def check(what, ok, detail=""):
    if not ok:
        failures.append(what)
        print("FAIL: %s %s" % (what, str(detail)[:800]), file=sys.stderr)


def eq(what, got, want):
    check(what, got == want, "got %r want %r" % (got, want))


def run(*argv, **kw):
    return subprocess.run(list(argv), check=True, capture_output=True, **kw)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


class Nginx:
    """nginx on loopback over TLS serving `www`, logging each request with
    its Range header and status."""

    def __init__(self, root):
        self.root = root
        self.www = os.path.join(root, "www")
        os.makedirs(self.www)
        os.makedirs(os.path.join(root, "tmp"))
        pki = os.path.join(root, "pki")
        os.makedirs(pki)
        p = lambda n: os.path.join(pki, n)
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", p("ca.key"), "-out", p("ca.crt"), "-days", "2", "-subj", "/CN=Vorel Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=localhost")
        with open(p("server.ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
        run("openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
            "-CAcreateserial", "-out", p("server.crt"), "-days", "2", "-extfile", p("server.ext"))
        self.ca = p("ca.crt")
        self.port = free_port()
        self.log = os.path.join(root, "access.log")
        conf = os.path.join(root, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""daemon off; master_process off; worker_processes 1;
error_log %(r)s/error.log warn; pid %(r)s/nginx.pid;
events { worker_connections 256; }
http {
  log_format ranges '$request_method $uri range=$http_range status=$status';
  access_log %(r)s/access.log ranges;
  default_type application/octet-stream;
  client_body_temp_path %(r)s/tmp/body; proxy_temp_path %(r)s/tmp/proxy;
  fastcgi_temp_path %(r)s/tmp/fastcgi; uwsgi_temp_path %(r)s/tmp/uwsgi; scgi_temp_path %(r)s/tmp/scgi;
  server {
    listen 127.0.0.1:%(port)d ssl;
    ssl_certificate %(pki)s/server.crt; ssl_certificate_key %(pki)s/server.key;
    root %(r)s/www;
    location /slow/ { limit_rate 1m; }
  }
}
""" % {"r": root, "port": self.port, "pki": pki})
        self.proc = subprocess.Popen(["nginx", "-p", root, "-c", conf, "-e", os.path.join(root, "error.log")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_port(self.port):
            raise RuntimeError("nginx did not start")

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


class Core:
    def __init__(self, work, nginx, signer):
        self.profile = os.path.join(work, "profile")
        self.plugins = os.path.join(work, "plugins")
        self.cache = os.path.join(work, "catalog-cache")
        os.makedirs(os.path.join(self.profile, "Vorel"), exist_ok=True)
        self.data = os.path.join(self.profile, "Vorel")
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env.update({"VOREL_PLUGINS_DIR": self.plugins, "VOREL_CATALOG_CACHE_DIR": self.cache,
                    "VOREL_CATALOG_BASE": nginx.url("v2"), "VOREL_TEST_CA_FILE": nginx.ca,
                    "VOREL_TEST_CATALOG_KEY_FILE": signer.pub})
        self.err = open(os.path.join(work, "core.err"), "wb")
        self.proc = subprocess.Popen([PROGRAM, "--headless", "--profile-dir", self.profile],
                                     stdout=subprocess.PIPE, stderr=self.err, env=env, start_new_session=True)
        hs = json.loads(self.proc.stdout.readline().decode())
        self.url, self.token = hs["url"], hs["token"]

    def call(self, verb, *args):
        r = subprocess.run(["curl", "-s", "-X", "POST", "-H", "Authorization: Bearer " + self.token,
                            "-H", "Content-Type: application/json", "--data-binary", json.dumps(list(args)),
                            self.url + "/v1/ipc/" + verb], capture_output=True, timeout=120)
        return json.loads(r.stdout)

    def ok(self, verb, *args):
        r = self.call(verb, *args)
        check("%s answers ok" % verb, r.get("ok") is True, repr(r))
        return r.get("data")

    def error(self, verb, *args):
        r = self.call(verb, *args)
        check("%s fails" % verb, r.get("ok") is False, repr(r))
        return r.get("error")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)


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
        got = core.ok("plugins:install", PLUGIN, "1.0.0")
        eq("install answers the record", got, {"id": PLUGIN, "activeVersion": "1.0.0", "versions": ["1.0.0"]})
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


def case_lifecycle(work):
    nginx = Nginx(os.path.join(work, "nginx"))
    signer = Signer(work)
    cat = Catalog(nginx, signer)
    skin_json = json.dumps({"id": "tq.skin.blue", "name": "Blue", "version": "1.0.0", "theme": "dark",
                            "tokens": {"wave.fg": "#00f"}, "css": "extras.css"}).encode()
    for v in ("1.0.0", "1.1.0"):
        cat.add({"name": "Blue", "id": "tq.skin.blue", "version": v, "kind": "skin", "hostMinVersion": "0.0.1",
                 "capabilities": [], "license": "MIT", "author": {"name": "t"},
                 "assets": [cat.asset(v, "skin.json", skin_json.replace(b"1.0.0", v.encode())),
                            cat.asset(v, "extras.css", b"@import url(https://x.invalid/a.css); body{}")]})
    core = Core(work, nginx, signer)
    try:
        eq("health without sidecars", core.ok("plugins:health"), {})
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
    finally:
        core.stop()
        nginx.stop()


def case_download(work):
    nginx = Nginx(os.path.join(work, "nginx"))
    signer = Signer(work)
    cat = Catalog(nginx, signer)
    os.makedirs(os.path.join(nginx.www, "slow"))
    big = os.urandom(12 * 1024 * 1024)
    with open(os.path.join(nginx.www, "slow", "model.bin"), "wb") as f:
        f.write(big)
    small = b"small file"
    for v in ("1.0.0", "2.0.0"):
        assets = [cat.asset(v, "small.txt", small)]
        if v == "2.0.0":
            assets.append({"path": "models/model.bin", "sha256": sha256(big), "bytes": len(big),
                           "sources": [{"kind": "vendor", "url": nginx.url("slow/model.bin")}]})
        cat.add({"name": "Pack", "id": "tq.ui.pack", "version": v, "kind": "ui-pack", "hostMinVersion": "0.0.1",
                 "capabilities": [], "license": "MIT", "author": {"name": "t"}, "assets": assets})
    core = Core(work, nginx, signer)
    folder = os.path.join(core.plugins, "tq.ui.pack")
    part = os.path.join(folder, "2.0.0.staging", "models", "model.bin.part")
    import threading

    def install_async(c, out):
        try:
            out.append(c.call("plugins:install", "tq.ui.pack", "2.0.0"))
        except ValueError:  # the Core was killed: no answer
            out.append({})

    def wait_part(minimum):
        end = time.monotonic() + 60
        while time.monotonic() < end:
            if os.path.exists(part) and os.path.getsize(part) >= minimum:
                return True
            time.sleep(0.05)
        return False

    try:
        eq("1.0.0 installs", core.ok("plugins:install", "tq.ui.pack", "1.0.0")["activeVersion"], "1.0.0")
        # Cancel mid-download.
        out = []
        t = threading.Thread(target=install_async, args=(core, out))
        t.start()
        check("the download started", wait_part(1))
        eq("a second install is refused", core.error("plugins:install", "tq.ui.pack", "2.0.0"),
           "plugin install is already queued")
        eq("cancel answers null", core.ok("plugins:cancel-install", "tq.ui.pack"), None)
        t.join(60)
        eq("the install answers install cancelled", out and out[0].get("error"), "install cancelled")
        check("no partial file", not os.path.exists(part))
        check("no staging folder", not os.path.exists(os.path.join(folder, "2.0.0.staging")))
        hist = core.ok("plugins:install-queue")["history"]
        eq("history outcome", hist[0]["outcome"], "cancelled")
        check("no message on a cancelled row", "message" not in hist[0], hist[0])
        # SIGKILL of the Core mid-download leaves the installed state alone.
        out = []
        t = threading.Thread(target=install_async, args=(core, out))
        t.start()
        check("the second download started", wait_part(1024 * 1024))
        os.killpg(core.proc.pid, signal.SIGKILL)
        core.proc.wait()
        t.join(60)
        with open(os.path.join(folder, "current.txt"), "rb") as f:
            eq("current.txt unchanged", f.read(), b"1.0.0\n")
        eq("versions unchanged", sorted(d for d in os.listdir(folder) if not d.endswith(".staging") and d != "current.txt"),
           ["1.0.0"])
        core = Core(work, nginx, signer)
        got = core.call("plugins:install", "tq.ui.pack", "2.0.0")
        check("the next install completes", got.get("ok") is True, got)
    finally:
        core.stop()
        nginx.stop()


def main():
    work = tempfile.mkdtemp(prefix="vorel-plugins-")
    try:
        {"end_to_end": case_end_to_end, "catalog": case_catalog, "lifecycle": case_lifecycle,
         "download": case_download}[CASE](work)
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


main()
