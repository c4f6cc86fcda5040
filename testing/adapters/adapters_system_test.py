"""The adapter library in the built program against real peers: curl drives
the verbs, sha256sum, cmp, Python's hashlib and node (JSON.stringify) are the
oracles, files are written by a standard-library safetensors writer, links
made with ln -s and sparse files with truncate.

Usage: adapters_system_test.py <case> <vorel test host>

Cases: import (imports, their edge table, parallel changes through separate
handles, SIGKILL during imports and removals, trained installs, removal
verbs), engine_root (the ACE-Step stand-in started by the Core with
--adapters and hard links into the library), downloads (curated offers and
styles over nginx with an openssl-made CA, odd content-length answers from a
standard-library server, the signed trainings index and its cache)."""
import base64
import hashlib
import http.server
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

CASE, PROGRAM = sys.argv[1], sys.argv[2]
HERE = os.path.dirname(os.path.abspath(__file__))
ACE = os.path.join(HERE, "..", "standins", "ace_standin.py")
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import vorel_testkit as kit  # noqa: E402
from vorel_testkit import check, eq, failures, run  # noqa: E402

def safetensors(tensors, header_extra=None):
    """The published layout: u64 little-endian header length, JSON, data."""
    header, data, off = {}, b"", 0
    for name, dtype, shape, blob in tensors:
        header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [off, off + len(blob)]}
        off += len(blob)
        data += blob
    if header_extra:
        header.update(header_extra)
    h = json.dumps(header).encode()
    return struct.pack("<Q", len(h)) + h + data


def weights(tag):
    blob = tag.encode()
    return safetensors([("w", "U8", [len(blob)], blob)])


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def entries(folder):
    """A folder's names; a folder not made yet has none."""
    try:
        return os.listdir(folder)
    except FileNotFoundError:
        return []


def sha256sum(path):
    return run("sha256sum", path).stdout.decode().split()[0]


def adapter_id(fmt, files):
    h = hashlib.sha256(b"vorel-adapter-v1:" + fmt.encode() + b"\0")
    for f in files:
        h.update(f["name"].encode() + b"\0" + f["sha256"].encode() + b"\0" + str(f["bytes"]).encode() + b"\0")
    return fmt + "-" + h.hexdigest()


class Core(kit.Core):
    def __init__(self, profile, env_extra=None, wait=True):
        super().__init__(PROGRAM, profile, env=env_extra, silence={"ok": False, "error": "no answer"})
        self.root = os.path.join(self.data, "adapters")

def library(core):
    path = os.path.join(core.root, "library.json")
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def node_same(text):
    """node's JSON.stringify(JSON.parse(text), null, 1) equals the text."""
    r = subprocess.run(["node", "-e", "const fs=require('fs');const t=fs.readFileSync(0,'utf8');"
                        "process.stdout.write(JSON.stringify(JSON.parse(t),null,1)===t?'same':'differs')"],
                       input=text, capture_output=True)
    return r.stdout == b"same"


def check_items(core, what):
    """Every listed file is in its item folder with its digest."""
    doc = json.loads(library(core) or b'{"adapters":[]}')
    for a in doc["adapters"]:
        for f in a["files"]:
            p = os.path.join(core.root, "items", a["id"], f["name"])
            check("%s: %s present" % (what, f["name"]), os.path.exists(p), p)
            if os.path.exists(p):
                eq("%s: digest of %s" % (what, a["id"][:20]), sha256sum(p), f["sha256"])
    return doc


def case_import(work):
    src = os.path.join(work, "src")
    core = Core(os.path.join(work, "profile"))
    try:
        one = os.path.join(src, "One.safetensors")
        write(one, weights("one"))
        rec = core.ok("test:adapters-import", one, {"displayName": "  One  ", "terms": " "}, True)
        eq("display name trimmed", rec["displayName"], "One")
        check("blank terms left out", "terms" not in rec, rec)
        stored = os.path.join(core.root, "items", rec["id"], "adapter.safetensors")
        check("stored copy equals the source", subprocess.run(["cmp", "-s", one, stored]).returncode == 0)
        eq("file digest", rec["files"][0]["sha256"], sha256sum(one))
        eq("adapter id", rec["id"], adapter_id("safetensors", rec["files"]))
        eq("adapter sha256", rec["sha256"], rec["id"].split("-", 1)[1])
        eq("written as JSON.stringify(doc, null, 1)", node_same(library(core)), True)
        eq("unacknowledged", core.error("test:adapters-import", one, {"displayName": "x"}, False),
           "style disclosure must be acknowledged")

        # The edge table.
        peft = os.path.join(src, "x.safetensors")
        write(os.path.join(peft, "adapter_model.safetensors"), weights("peft"))
        write(os.path.join(peft, "adapter_config.json"), b"{}")
        upper = os.path.join(src, "Upper.SAFETENSORS")
        write(upper, weights("upper"))
        os.symlink(one, os.path.join(src, "link.safetensors"))
        os.symlink(peft, os.path.join(src, "linkdir"))
        cfg_ok = os.path.join(src, "cfg_ok")
        write(os.path.join(cfg_ok, "adapter_model.safetensors"), weights("cfg"))
        write(os.path.join(cfg_ok, "adapter_config.json"), b" " * 1048576)
        cfg_big = os.path.join(src, "cfg_big")
        write(os.path.join(cfg_big, "adapter_model.safetensors"), weights("cfg"))
        write(os.path.join(cfg_big, "adapter_config.json"), b" " * 1048577)
        huge = os.path.join(src, "huge.safetensors")
        write(huge, weights("huge"))
        run("truncate", "-s", str(1073741825), huge)
        bad_header = os.path.join(src, "zip.safetensors")
        write(bad_header, b"PK\x03\x04" + b"z" * 64)
        nested = os.path.join(src, "nested.safetensors")
        write(nested, safetensors([("w", "U8", [1], b"x")], {"__metadata__": {"a": "b"}, "deep": [[[1]]]}))
        # Headers written by hand around the standard-library writer's layout.
        def raw(name, header_bytes, data=b"", length=None):
            path = os.path.join(src, name + ".safetensors")
            n = len(header_bytes) if length is None else length
            write(path, struct.pack("<Q", n) + header_bytes + data)
            return path

        def tensor(dtype, shape, begin, end):
            return {"dtype": dtype, "shape": shape, "data_offsets": [begin, end]}

        def hjson(obj):
            return json.dumps(obj).encode()

        zipped = os.path.join(src, "zipped.safetensors")
        write(os.path.join(work, "zsrc", "a.txt"), b"a" * 100)
        run("zip", "-q", "-j", os.path.join(work, "z.zip"), os.path.join(work, "zsrc", "a.txt"))
        shutil.copy(os.path.join(work, "z.zip"), zipped)
        pickled = os.path.join(src, "pickled.safetensors")
        import pickle
        write(pickled, pickle.dumps({"w": list(range(100))}, protocol=2))
        prefix = "this adapter file is not valid safetensors: "
        header_table = [
            (raw("len_max", b"{}" * 8, length=2 ** 64 - 1), "safetensors header length is out of bounds"),
            (raw("len_big", b"{}" * 8, length=1048577), "safetensors header length is out of bounds"),
            (raw("len_past", b"{}", length=4096), "safetensors header exceeds the file"),
            (zipped, "file is a pickle/zip container, not safetensors"),
            (pickled, "file is a pickle/zip container, not safetensors"),
            (raw("overlap", hjson({"a": tensor("U8", [4], 0, 4), "b": tensor("U8", [2], 2, 4)}), b"x" * 4),
             "safetensors tensors overlap"),
            (raw("gap", hjson({"a": tensor("U8", [2], 0, 2), "b": tensor("U8", [1], 3, 4)}), b"x" * 4),
             "safetensors tensors leave a hole in the data"),
            (raw("short_claim", hjson({"a": tensor("U8", [2], 0, 2)}), b"x" * 4),
             "safetensors data has bytes no tensor claims"),
            (raw("u16", hjson({"a": tensor("U16", [2], 0, 4)}), b"x" * 4), "tensor 'a' has an unsupported dtype"),
            (raw("f32lower", hjson({"a": tensor("f32", [1], 0, 4)}), b"x" * 4), "tensor 'a' has an unsupported dtype"),
            (raw("offbyone", hjson({"a": tensor("F32", [1], 0, 5)}), b"x" * 5),
             "tensor 'a' byte range does not match its dtype and shape"),
            (raw("product", hjson({"a": tensor("F64", [2 ** 53 - 1] * 3, 0, 8)}), b"x" * 8),
             "tensor 'a' byte range does not match its dtype and shape"),
            (raw("rawff", b'{"\u0041\xff":' + hjson(tensor("U8", [1], 0, 1)) + b"}", b"x"),
             "safetensors header is not valid UTF-8"),
            (raw("cesu", b'{"\xed\xa0\x80":' + hjson(tensor("U8", [1], 0, 1)) + b"}", b"x"),
             "safetensors header is not valid UTF-8"),
            (raw("repeat", b'{"a":' + hjson(tensor("U8", [1], 0, 1)) + b',"a":' + hjson(tensor("U8", [1], 1, 2)) + b"}",
                 b"xx"), "safetensors tensors leave a hole in the data"),
            (raw("nulpad", hjson({"a": tensor("U8", [1], 0, 1)}) + b"\0\0", b"x"), "safetensors header is not valid JSON"),
            (raw("deep", b'{"a":' + b"[" * 127 + b"]" * 127 + b"}", b""), "safetensors header is not valid JSON"),
        ]
        # Python's strict decoder agrees on the two UTF-8 cases.
        for bad in (b"\u0041\xff", b"\xed\xa0\x80"):
            try:
                bad.decode("utf-8", "strict")
                check("python refuses %r" % bad, False)
            except UnicodeDecodeError:
                pass
        for path, want in header_table:
            r = core.call("test:adapters-import", path, {"displayName": "hdr"}, True)
            eq("%s refused" % os.path.basename(path), r.get("error"), prefix + want)
        table = [
            (peft, "peft"),
            (upper, "safetensors"),
            (cfg_ok, "peft"),
            (os.path.join(src, "link.safetensors"), "adapter source cannot be a link"),
            (os.path.join(src, "linkdir"), "adapter source cannot be a link"),
            (cfg_big, "adapter source is not a supported regular file"),
            (huge, "adapter source is not a supported regular file"),
            (os.path.join(src, "missing.safetensors"), "No such file or directory"),
            (bad_header, "this adapter file is not valid safetensors: file is a pickle/zip container, not safetensors"),
            (nested, "this adapter file is not valid safetensors: tensor 'deep' is not an object"),
        ]
        for path, want in table:
            r = core.call("test:adapters-import", path, {"displayName": "edge"}, True)
            if want in ("peft", "safetensors"):
                check("%s imports" % os.path.basename(path), r.get("ok") is True, r)
                eq("%s format" % os.path.basename(path), (r.get("data") or {}).get("format"), want)
            else:
                eq("%s refused" % os.path.basename(path), r.get("error"), want)
        eq("no staging left", entries(os.path.join(core.root, ".staging")), [])

        # The same bytes again give the first record and change nothing.
        before = library(core)
        eq("duplicate import", core.ok("test:adapters-import", one, {"displayName": "other"}, True), rec)
        eq("library unchanged by a duplicate", library(core), before)

        # adapters:list newest first, removals through both names.
        listed = core.ok("adapters:list")
        eq("listed newest first", [a["importedAt"] for a in listed],
           sorted([a["importedAt"] for a in listed], reverse=True))
        eq("remove without id", core.error("adapters:remove"), "adapter identity is invalid")
        eq("styles:remove without id", core.error("styles:remove"), "adapter identity is invalid")
        eq("remove of an unknown id", core.ok("adapters:remove", "peft-" + "0" * 64), None)
        eq("remove", core.ok("styles:remove", rec["id"]), None)
        check("item folder gone", not os.path.exists(os.path.join(core.root, "items", rec["id"])))
        eq(".removing empty", entries(os.path.join(core.root, ".removing")), [])
        # A listed adapter whose folder was deleted by hand can still go.
        up = [a for a in core.ok("adapters:list") if a["format"] == "safetensors"][0]
        shutil.rmtree(os.path.join(core.root, "items", up["id"]))
        eq("remove with its folder gone", core.ok("adapters:remove", up["id"]), None)
        check("record gone", all(a["id"] != up["id"] for a in core.ok("adapters:list")))
        eq("still JSON.stringify(doc, null, 1)", node_same(library(core)), True)

        # 8 imports and 4 removals at once, each call opening its own handle.
        old = core.ok("adapters:list")
        sources = []
        for i in range(8):
            p = os.path.join(src, "par%d.safetensors" % i)
            write(p, weights("parallel %d" % i))
            sources.append(p)
        for i in range(4 - len(old)):
            p = os.path.join(src, "old%d.safetensors" % i)
            write(p, weights("old %d" % i))
            old.append(core.ok("test:adapters-import", p, {"displayName": "old"}, True))
        results = []

        def call(*a):
            results.append(core.call(*a))

        threads = [threading.Thread(target=call, args=("test:adapters-import", p, {"displayName": "p"}, True))
                   for p in sources]
        threads += [threading.Thread(target=call, args=("adapters:remove", a["id"])) for a in old[:4]]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        eq("parallel calls all ok", [r.get("ok") for r in results], [True] * len(threads))
        doc = check_items(core, "parallel")
        eq("parallel imports all listed", len(doc["adapters"]), 8 + len(old) - 4)

        # Trained installs.
        trained = os.path.join(src, "trained.safetensors")
        write(trained, weights("trained"))
        details = {"displayName": "Job", "claimedBaseModel": "ACE-Step 1.5", "origin": "yours",
                   "trainingId": "t1", "visibility": "private", "trainingVersion": 0}
        now = int(time.time() * 1000)
        eq("trained install", core.ok("test:adapters-install-trained", trained, details, now), None)
        eq("trained install again", core.ok("test:adapters-install-trained", trained, details, now), None)
        mine = [a for a in core.ok("adapters:list") if a.get("trainingId") == "t1"]
        eq("one trained record", len(mine), 1)
        check("trainingVersion 0 left out", mine and "trainingVersion" not in mine[0], mine)
        eq("trained without acknowledgement", core.error("test:adapters-install-trained", trained, details, 0),
           "adapter warning must be acknowledged")
        # A damaged library.json: every change fails and it stays as it is.
        with open(os.path.join(core.root, "library.json"), "r+b") as f:
            f.seek(0)
            f.write(b"[")
        damaged = library(core)
        eq("install with a damaged library", core.error("test:adapters-install-trained", one, details, now),
           "adapter library metadata is unavailable")
        eq("list with a damaged library", core.error("adapters:list"), "adapter library metadata is unavailable")
        eq("damaged library left alone", library(core), damaged)
        eq("no staging left after failures", entries(os.path.join(core.root, ".staging")), [])
    finally:
        core.stop()

    # SIGKILL during imports and removals: the document always parses, its
    # files match their digests, and every source imports again afterwards.
    profile = os.path.join(work, "kill")
    kill_sources = []
    for i in range(6):
        p = os.path.join(src, "kill%d.safetensors" % i)
        write(p, weights("kill %d " % i + "x" * (200000 * (i + 1))))
        kill_sources.append(p)
    for n in range(50):
        core = Core(profile)
        listed = core.ok("adapters:list") or []
        calls = [("test:adapters-import", kill_sources[(n + k) % 6], {"displayName": "k"}, True) for k in range(2)]
        calls += [("adapters:remove", a["id"]) for a in listed[:1]]
        threads = [threading.Thread(target=core.call, args=c) for c in calls]
        for t in threads:
            t.start()
        # Kill while the calls are in flight, at a point that varies with n.
        time.sleep((n % 7) * 0.01)
        core.kill()
        for t in threads:
            t.join()
        text = library(core)
        if text is not None:
            try:
                json.loads(text)
            except ValueError:
                check("library.json parses after kill %d" % n, False, text[:200])
        check_items(core, "after kill %d" % n)
    core = Core(profile)
    try:
        eq("leftovers removed at start", entries(os.path.join(core.root, ".staging")), [])
        for p in kill_sources:
            r = core.call("test:adapters-import", p, {"displayName": "again"}, True)
            check("re-import of %s after the kills" % os.path.basename(p), r.get("ok") is True, r)
        check_items(core, "after the re-imports")
    finally:
        core.stop()


def install_ace(plugins, state, token):
    folder = os.path.join(plugins, "tq.vorel.engine.acestep", "1.0.0")
    os.makedirs(folder)
    shutil.copy(ACE, os.path.join(folder, "ace_standin.py"))
    os.chmod(os.path.join(folder, "ace_standin.py"), 0o755)
    manifest = {
        "id": "tq.vorel.engine.acestep", "name": "ACE-Step", "version": "1.0.0", "kind": "engine",
        "hostMinVersion": "0.0.1", "capabilities": [], "assets": [], "license": "MIT",
        "author": {"name": "tests"},
        "executable": {"bin": "ace_standin.py", "args": ["--control-token", token, "--state-dir", state]},
    }
    with open(os.path.join(folder, "manifest.json"), "w") as f:
        json.dump(manifest, f)
    with open(os.path.join(plugins, "tq.vorel.engine.acestep", "current.txt"), "w") as f:
        f.write("1.0.0\n")


def standin_argv(state):
    """The running stand-in's command line, read from /proc."""
    end = time.monotonic() + 60
    while time.monotonic() < end:
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    argv = f.read().split(b"\0")[:-1]
            except OSError:
                continue
            if state.encode() in argv and any(a.endswith(b"ace_standin.py") for a in argv):
                return [a.decode() for a in argv]
        time.sleep(0.1)
    return []


def case_engine_root(work):
    plugins = os.path.join(work, "plugins")
    state = os.path.join(work, "state")
    install_ace(plugins, state, "control-" + os.urandom(8).hex())
    profile = os.path.join(work, "profile")
    env = {"VOREL_PLUGINS_DIR": plugins}
    # A library made through one Core, then the engine started by the next.
    core = Core(profile, env)
    root = os.path.join(core.root, "engine-root")
    try:
        src = os.path.join(work, "src")
        a = os.path.join(src, "a.safetensors")
        write(a, weights("adapter a"))
        b = os.path.join(src, "b.safetensors")
        write(b, weights("adapter b"))
        p = os.path.join(src, "p")
        write(os.path.join(p, "adapter_model.safetensors"), weights("peft"))
        write(os.path.join(p, "adapter_config.json"), b"{}")
        ra = core.ok("test:adapters-import", a, {"displayName": "My Style!"}, True)
        rb = core.ok("test:adapters-import", b, {"displayName": "!!!"}, True)
        core.ok("test:adapters-import", p, {"displayName": "Peft"}, True)
    finally:
        core.stop()
    # Stray and stale entries, and a library whose newest adapter lost its folder.
    os.makedirs(os.path.join(root, "a folder"), exist_ok=True)
    write(os.path.join(root, "stray.safetensors"), b"x")
    write(os.path.join(root.encode(), b"\xff.safetensors"), b"x")
    name_a = "my-style-%s.safetensors" % ra["sha256"][:8]
    write(os.path.join(root, name_a), b"placed by hand")
    c = os.path.join(work, "src", "c.safetensors")
    write(c, weights("adapter c"))
    core = Core(profile, env)
    try:
        rc = core.ok("test:adapters-import", c, {"displayName": "Gone"}, True)
    finally:
        core.stop()
    shutil.rmtree(os.path.join(core.root, "items", rc["id"]))
    core = Core(profile, env)
    try:
        argv = standin_argv(state)
        check("engine started with --adapters", "--adapters" in argv, argv)
        if "--adapters" in argv:
            eq("adapter root argument", argv[argv.index("--adapters") + 1], root)
        names = sorted(os.listdir(root.encode()))
        want = sorted([name_a.encode(), ("style-%s.safetensors" % rb["sha256"][:8]).encode(), b"a folder"])
        eq("engine root entries", names, want)
        for rec, name in ((ra, name_a), (rb, "style-%s.safetensors" % rb["sha256"][:8])):
            item = os.path.join(core.root, "items", rec["id"], "adapter.safetensors")
            ino = lambda path: run("stat", "-c", "%i", path).stdout.strip()
            eq("%s is a hard link" % name, ino(os.path.join(root, name)), ino(item))
    finally:
        core.stop()


class OddServer:
    """A standard-library server answering /f/<case> with odd content-length
    values, short and long bodies, a redirect and a stall."""

    def __init__(self, body):
        test = self

        class H(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_GET(self):
                case = self.path.rsplit("/", 1)[-1]
                if case == "redirect":
                    self.send_response(302)
                    self.send_header("Location", "/f/plain")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if case == "missing":
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                data = test.body
                length = {"plus": "+%d" % len(data), "suffix": "%dabc" % len(data), "letters": "abc",
                          "negative": "-5", "spaces": "  %d  " % len(data), "wrong": str(len(data) + 1),
                          "plain": str(len(data))}.get(case)
                if case == "short":
                    data = data[:-1]
                if case == "long":
                    data = data + b"!"
                self.send_response(200)
                if length is not None:
                    self.send_header("Content-Length", length)
                else:
                    self.send_header("Connection", "close")
                self.end_headers()
                try:
                    self.wfile.write(data)
                except OSError:
                    pass
                if length is None:
                    self.close_connection = True

        self.body = body
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()


class Nginx:
    def __init__(self, root):
        self.root = root
        self.www = os.path.join(root, "www")
        os.makedirs(self.www)
        os.makedirs(os.path.join(root, "tmp"))
        tls = kit.make_ca(os.path.join(root, "pki"))
        self.ca = tls["ca"]
        self.port = kit.free_port()
        self.log = os.path.join(root, "access.log")
        self.proc = kit.start_nginx(root, self.port, tls=(tls["cert"], tls["key"]), http="""
  log_format plain '$request_method $uri status=$status';
  access_log %(r)s/access.log plain;
  default_type application/octet-stream;""" % {"r": root}, server="""
    root %(r)s/www;
    location = /moved/index.json { return 302 /idx/index.json; }""" % {"r": root})

    def base(self):
        return "https://127.0.0.1:%d" % self.port

    def requests(self):
        try:
            with open(self.log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def sign(key, path):
    raw = path + ".raw"
    run("openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", path, "-out", raw)
    with open(raw, "rb") as f:
        return base64.b64encode(f.read()).decode()


def case_downloads(work):
    nginx = Nginx(os.path.join(work, "nginx"))
    odd = None
    try:
        host = "127.0.0.1:%d" % nginx.port
        rev = "a" * 40
        model = weights("offer weights " * 100)
        config = b'{"r": 8}'
        single = weights("single offer")
        files = os.path.join(nginx.www, "org", "resolve", rev)
        write(os.path.join(files, "model.safetensors"), model)
        write(os.path.join(files, "adapter_config.json"), config)
        write(os.path.join(files, "single.safetensors"), single)

        def url(name):
            return "https://%s/org/resolve/%s/%s" % (host, rev, name)

        def offer(oid, fmt, dl, bytes_=None, lane="community", installable=True):
            return {"id": oid, "name": "Offer " + oid, "maker": "m", "description": "d", "tags": ["t"],
                    "format": fmt, "bytes": sum(f["bytes"] for f in dl) if bytes_ is None else bytes_,
                    "sourceUrl": "https://%s/org" % host, "sourceRevision": rev, "claimedLicense": "MIT",
                    "terms": "terms", "claimedBaseModel": "ACE-Step 1.5", "compatibility": "unverified",
                    "rights": "unknown", "requiresRiskAcknowledgement": True, "installable": installable,
                    "lane": lane, "download": {"files": dl}}

        def f(path, data, u=None, size=None, digest=None):
            return {"path": path, "url": u or url(os.path.basename(path.rstrip("/"))),
                    "bytes": len(data) if size is None else size,
                    "sha256": digest or hashlib.sha256(data).hexdigest()}

        community = [
            offer("peft-ok", "peft", [f("x/model.safetensors", model), f("x/y/adapter_config.json//", config)]),
            offer("single-ok", "safetensors", [f("single.safetensors", single)]),
            offer("bad-digest", "safetensors", [f("single.safetensors", single, digest="0" * 64)]),
            offer("short", "safetensors", [f("single.safetensors", single, size=len(single) + 1)]),
            offer("long", "safetensors", [f("single.safetensors", single, size=len(single) - 1)]),
            offer("missing", "safetensors", [f("none.safetensors", single)]),
            offer("dup", "peft", [f("model.safetensors", model), f("single.safetensors", single)]),
            offer("readme", "peft", [f("README.md", config)]),
            offer("off", "safetensors", [], installable=False),
        ]
        experimental = [offer("exp", "safetensors", [f("single.safetensors", single)], lane="experimental")]
        write(os.path.join(work, "community.json"), json.dumps(community).encode())
        write(os.path.join(work, "experimental.json"), json.dumps(experimental).encode())

        # The trainings index, signed with openssl.
        key = os.path.join(work, "index.key")
        pub = os.path.join(work, "index.pub")
        run("openssl", "genpkey", "-algorithm", "ed25519", "-out", key)
        run("openssl", "pkey", "-in", key, "-pubout", "-out", pub)
        storage = "https://%s/store" % host
        style = weights("community style")
        write(os.path.join(nginx.www, "store", "trainings", "s.safetensors"), style)
        entry = {"id": "tr-0123456789abcdef", "name": "Deep House", "version": 2, "categories": ["groove"],
                 "tags": ["\u00e9" * 48], "bytes": -5, "sha256": "b" * 64,
                 "files": [{"name": "notes.txt", "bytes": 1, "sha256": "c" * 64, "url": storage + "/trainings/n"},
                           {"name": "s.safetensors", "bytes": len(style), "sha256": hashlib.sha256(style).hexdigest(),
                            "url": storage + "/trainings/s.safetensors"}],
                 "previewUrl": None, "createdAt": "c", "updatedAt": "u", "downloadCount": 3,
                 "minAppVersion": None, "originHash": "d" * 64}
        index_dir = {"dir": os.path.join(nginx.www, "idx")}

        def publish(doc, mutate=None):
            path = os.path.join(index_dir["dir"], "index.json")
            write(path, json.dumps(doc).encode())
            sig = sign(key, path) + "\n"
            if mutate:
                sig = mutate(sig)
            write(path + ".sig", sig.encode())

        publish({"generatedAt": "now", "schema": 1, "trainings": [entry]})
        env = {"VOREL_TEST_CA_FILE": nginx.ca, "VOREL_TEST_CATALOG_KEY_FILE": pub,
               "VOREL_TEST_CURATED_COMMUNITY_FILE": os.path.join(work, "community.json"),
               "VOREL_TEST_CURATED_EXPERIMENTAL_FILE": os.path.join(work, "experimental.json"),
               "VOREL_TEST_CURATED_HOST": host, "VOREL_TEST_TRAININGS_STORAGE": storage,
               "VOREL_TRAININGS_INDEX_BASE": nginx.base() + "/idx"}
        core = Core(os.path.join(work, "profile"), env)
        try:
            views = core.ok("adapters:offers")
            eq("offer views", [v["id"] for v in views], [o["id"] for o in community + experimental])
            check("views hold no download", all("download" not in v for v in views), views)
            before = library(core)
            refusals = [
                ("off", True, "This community style is not available for in-app installation"),
                ("nope", True, "This community style is not available for in-app installation"),
                ("single-ok", False, "style disclosure must be acknowledged"),
                ("bad-digest", True, "adapter download does not match its reviewed hash"),
                ("short", True, "adapter download size does not match its reviewed record"),
                ("long", True, "adapter download size does not match its reviewed record"),
                ("missing", True, "adapter download failed (HTTP 404)"),
                ("dup", True, "adapter offer contains duplicate files"),
                ("readme", True, "adapter offer contains an unsupported file"),
            ]
            for oid, ack, want in refusals:
                eq("install-offer %s" % oid, core.error("adapters:install-offer", oid, ack), want)
            eq("library unchanged after failures", library(core), before)
            eq("no temporary folder left",
               [n for n in os.listdir(core.data) if n.startswith("adapter-download-")], [])

            # Progress events while a PEFT offer installs.
            events = os.path.join(work, "events.jsonl")
            listener = subprocess.Popen(
                ["/usr/bin/python3", "-c", LISTENER, core.url.replace("http", "ws") + "/v1/events", core.token,
                 events, "adapters:install-progress"], stdout=subprocess.PIPE)
            listener.stdout.readline()  # subscribed
            rec = core.ok("adapters:install-offer", "peft-ok", 1)
            eq("offer record source", (rec or {}).get("sourceOfferId"), "peft-ok")
            total = len(model) + len(config)
            seen = read_events(listener, events, lambda p: p.get("received") == total)
            check("install progress reaches the total", seen and seen[-1]["received"] == total, seen)
            check("one install progress event per chunk, each further on",
                  all(a["received"] < b["received"] for a, b in zip(seen, seen[1:])), seen)
            stored = os.path.join(core.root, "items", rec["id"], "adapter_model.safetensors")
            eq("stored weights digest", sha256sum(stored), hashlib.sha256(model).hexdigest())
            eq("single offer", core.ok("adapters:install-offer", "single-ok", "yes")["files"][0]["name"],
               "adapter.safetensors")

            # Styles: index with its marks, download, the cache fallback.
            idx = core.ok("styles:index")
            row = (idx or {}).get("entries", [{}])[0]
            eq("style row bytes", row.get("bytes"), 0)
            eq("style row preview", row.get("hasPreview"), False)
            eq("style not yet installed", "installedAdapterId" in row, False)
            eq("fromCache", idx.get("fromCache"), False)
            sid = core.ok("styles:download", "tr-0123456789abcdef")
            got = [a for a in core.ok("adapters:list") if a["id"] == sid]
            eq("style imported", len(got), 1)
            if got:
                eq("style origin", got[0].get("origin"), "downloaded")
                eq("style training id", got[0].get("trainingId"), "tr-0123456789abcdef")
            eq("style marked installed", core.ok("styles:index", True)["entries"][0].get("installedAdapterId"), sid)
            eq("unknown style", core.error("styles:download"), "that training is no longer in the community index")
            eq("no style folder left", [n for n in os.listdir(core.data) if n.startswith("style-download-")], [])
            # A flipped signature byte falls back to the verified cache.
            publish({"generatedAt": "later", "schema": 1, "trainings": []},
                    lambda s: ("A" if s[0] != "A" else "B") + s[1:])
            eq("bad signature served from cache", core.ok("styles:index", True).get("fromCache"), True)
            os.remove(os.path.join(index_dir["dir"], "index.json.sig"))
            eq("missing signature served from cache", core.ok("styles:index", True).get("fromCache"), True)
        finally:
            core.stop()
        # No cache and no valid index: unreachable.
        core = Core(os.path.join(work, "profile2"), env)
        try:
            eq("no cache", core.error("styles:index", True), "the community trainings index is unreachable")
        finally:
            core.stop()

        # content-length oddities from a standard-library server, reached as
        # the trainings storage of a second index.
        odd = OddServer(single)
        odd_base = "http://127.0.0.1:%d" % odd.port
        cases = [("plus", None), ("suffix", None), ("spaces", None), ("none", None), ("redirect", None),
                 ("plain", None),
                 # libcurl refuses these heads itself, before the length rule sees them.
                 ("letters", "fetch failed: "),
                 ("negative", "fetch failed: "),
                 ("wrong", "adapter download size does not match its reviewed record"),
                 ("short", "adapter download does not match its reviewed hash"),
                 ("long", "adapter download exceeds its reviewed size"),
                 ("missing", "adapter download failed (HTTP 404)")]
        entries = []
        for i, (name, _) in enumerate(cases):
            e = dict(entry, id="tr-%016x" % (i + 1), name="odd " + name,
                     files=[{"name": "s.safetensors", "bytes": len(single),
                             "sha256": hashlib.sha256(single).hexdigest(),
                             "url": odd_base + "/trainings/f/" + name}])
            entries.append(e)
        index_dir["dir"] = os.path.join(nginx.www, "idx2")
        publish({"generatedAt": "odd", "schema": 1, "trainings": entries})
        env3 = dict(env, VOREL_TEST_TRAININGS_STORAGE=odd_base, VOREL_TRAININGS_INDEX_BASE=nginx.base() + "/idx2")
        core = Core(os.path.join(work, "profile3"), env3)
        try:
            for i, (name, want) in enumerate(cases):
                r = core.call("styles:download", "tr-%016x" % (i + 1))
                if want is None:
                    check("content-length %s accepted" % name, r.get("ok") is True, r)
                elif want.endswith(": "):
                    check("content-length %s refused by the client" % name,
                          (r.get("error") or "").startswith(want), r)
                else:
                    eq("content-length %s" % name, r.get("error"), want)
            eq("no style folder left after failures",
               [n for n in os.listdir(core.data) if n.startswith("style-download-")], [])
        finally:
            core.stop()
        # The reading rule is node's parseInt(s, 10).
        for text, want in (("+42", 42), ("42abc", 42), (" 42 ", 42), ("-0", 0), ("abc", None), ("-5", -5)):
            r = subprocess.run(["node", "-e", "const v=parseInt(process.env.CL,10);"
                                "process.stdout.write(Number.isNaN(v)?'null':String(Object.is(v,-0)?0:v))"],
                               capture_output=True, env=dict(os.environ, CL=text))
            eq("node parseInt(%r)" % text, json.loads(r.stdout), want)
    finally:
        if odd:
            odd.stop()
        nginx.stop()


LISTENER = r"""
import asyncio, json, sys
import websockets
url, token, out, topic = sys.argv[1:5]
async def main():
    async with websockets.connect(url, subprotocols=["vorel.v1", "vorel.bearer." + token]) as ws:
        print("ready", flush=True)
        with open(out, "a") as f:
            async for m in ws:
                d = json.loads(m)
                if d.get("channel") == topic:
                    f.write(json.dumps(d["payload"]) + "\n")
                    f.flush()
asyncio.run(main())
"""


def read_events(listener, path, done, timeout=60):
    end = time.monotonic() + timeout
    seen = []
    while time.monotonic() < end:
        try:
            with open(path) as f:
                seen = [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            seen = []
        if seen and done(seen[-1]):
            break
        time.sleep(0.05)
    listener.terminate()
    listener.wait(timeout=10)
    return seen


def main():
    work = tempfile.mkdtemp(prefix="vorel-adapters-")
    try:
        {"import": case_import, "engine_root": case_engine_root, "downloads": case_downloads}[CASE](work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d failure(s)" % len(failures), file=sys.stderr)
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
