"""Cloud and local text assist in the built program, against real peers: the
assist stand-in on loopback (OpenRouter, ImageRouter and local server wire
forms), gnome-keyring as the credential store (run under with_keyring.sh),
secret-tool as its second client, curl for the verbs and node as the oracle
of the stored text.

Usage: cloud_system_test.py <case> <vorel>

Cases: keys, migration, no_keyring (run on a bus without services),
registry, generate, local, bad_documents, sigkill."""
import glob
import json
import os
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

CASE, PROGRAM = sys.argv[1], sys.argv[2]
HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "..", "standins", "assist_provider.py")
SECRET_SERVICE = "com.taqentaqen.vorel"
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from vorel_testkit import check, eq, failures  # noqa: E402
outputs = []


def clean_env():
    env = dict(os.environ)
    for k in ("DISPLAY", "WAYLAND_DISPLAY", "http_proxy", "https_proxy", "HTTP_PROXY",
              "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "VOREL_OFFICIAL_BUILD"):
        env.pop(k, None)
    env["NO_PROXY"] = env["no_proxy"] = "*"
    return env


class Standin:
    def __init__(self, work, *extra, host="127.0.0.1"):
        self.state = os.path.join(work, "standin-%d" % time.monotonic_ns())
        self.proc = subprocess.Popen(["/usr/bin/python3", STANDIN, "--port", "0", "--host", host,
                                      "--state-dir", self.state] + list(extra),
                                     stdout=subprocess.PIPE, env=clean_env())
        self.port = int(self.proc.stdout.readline())
        self.host = host
        self.base = "http://%s:%d" % ("[::1]" if host == "::1" else host, self.port)

    def http(self, method, path, body=None):
        r = subprocess.run(["curl", "-s", "--noproxy", "*", "-X", method, self.base + path] +
                           (["--data-binary", json.dumps(body)] if body is not None else []),
                           capture_output=True, timeout=60)
        return json.loads(r.stdout)

    def faults(self, *names):
        self.http("POST", "/debug/faults", list(names))

    def requests(self):
        return self.http("GET", "/debug/requests")

    def wait_for(self, pred, what):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if pred(self.requests()):
                return True
            time.sleep(0.05)
        check(what, False)
        return False

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def install_adapter(plugins, provider):
    pid = "tq.vorel.cloud." + provider
    d = os.path.join(plugins, pid, "1.0.0")
    os.makedirs(d, exist_ok=True)
    manifest = {"id": pid, "name": provider, "version": "1.0.0", "kind": "cloud-provider",
                "hostMinVersion": "0.0.1", "capabilities": [], "license": "MIT",
                "author": {"name": "t"}, "assets": [], "cloudProvider": {"id": provider}}
    with open(os.path.join(d, "manifest.json"), "w") as f:
        json.dump(manifest, f)
    with open(os.path.join(plugins, pid, "current.txt"), "w") as f:
        f.write("1.0.0\n")


class Core:
    def __init__(self, profile, standin=None, extra_env=None):
        self.profile = profile
        self.data = os.path.join(profile, "Vorel")
        os.makedirs(self.data, exist_ok=True)
        env = clean_env()
        env["VOREL_PLUGINS_DIR"] = os.path.join(profile, "plugins")
        if standin:
            env["VOREL_OPENROUTER_BASE"] = standin.base
            env["VOREL_IMAGEROUTER_BASE"] = standin.base
        env.update(extra_env or {})
        self.err = tempfile.NamedTemporaryFile(delete=False, dir=profile, suffix=".err")
        self.proc = subprocess.Popen([PROGRAM, "--headless", "--profile-dir", profile],
                                     stdout=subprocess.PIPE, stderr=self.err, env=env,
                                     start_new_session=True)
        line = self.proc.stdout.readline().decode()
        outputs.append(line)
        hs = json.loads(line)
        self.url, self.token = hs["url"], hs["token"]

    def call(self, verb, *args):
        r = subprocess.run(["curl", "-s", "--noproxy", "*", "-X", "POST", "-H",
                            "Authorization: Bearer " + self.token, "-H",
                            "Content-Type: application/json", "--data-binary",
                            json.dumps(list(args)), self.url + "/v1/ipc/" + verb],
                           capture_output=True, timeout=200)
        outputs.append(r.stdout.decode("utf-8", "replace"))
        return json.loads(r.stdout)

    def ok(self, verb, *args):
        r = self.call(verb, *args)
        check("%s %r answers ok" % (verb, args), r.get("ok") is True, r)
        return r.get("data")

    def error(self, verb, *args):
        r = self.call(verb, *args)
        check("%s %r answers an error" % (verb, args), r.get("ok") is False, r)
        return r.get("error")

    def path(self, name):
        return os.path.join(self.data, name)

    def read(self, name):
        with open(self.path(name), encoding="utf-8") as f:
            return f.read()

    def log(self):
        try:
            with open(self.path("logs/main.log"), encoding="utf-8") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=60)
        self.err.close()
        with open(self.err.name, encoding="utf-8", errors="replace") as f:
            outputs.append(f.read())

    def kill(self):
        os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait(timeout=60)


def secret_lookup(provider):
    r = subprocess.run(["secret-tool", "lookup", "service", SECRET_SERVICE, "account",
                        "cloud.%s.api-key" % provider], capture_output=True, timeout=30)
    return r.stdout.decode() if r.returncode == 0 else None


def secret_store(provider, value):
    subprocess.run(["secret-tool", "store", "--label", "t", "service", SECRET_SERVICE, "account",
                    "cloud.%s.api-key" % provider], input=value.encode(), check=True, timeout=30)


def node_layout(path):
    """node's JSON.stringify(JSON.parse(text), null, 1) of the file."""
    r = subprocess.run(["node", "-e", "const fs=require('fs');process.stdout.write("
                        "JSON.stringify(JSON.parse(fs.readFileSync(process.argv[1],'utf8')),null,1))",
                        path], capture_output=True, timeout=60)
    return r.stdout.decode()


def assert_no_secret(profile, *keys, legacy_kept=False):
    """No file, log or output holds a key; with legacy_kept the old key
    document (an entry the migration could not use stays there) is excepted."""
    for key in keys:
        hits = subprocess.run(["grep", "-rlF", key, profile], capture_output=True).stdout.decode()
        hits = [h for h in hits.splitlines()
                if not (legacy_kept and h.endswith("/Vorel/cloud-provider-keys.json"))]
        eq("no file holds the key %s..." % key[:4], hits, [])
        check("no output holds the key", all(key not in o for o in outputs))


def provider(snapshot, pid):
    return next(p for p in snapshot["providers"] if p["id"] == pid)


def ready_openrouter(core, standin_key=None):
    core.ok("cloud-providers:set-enabled", "openrouter", True)
    core.ok("cloud-providers:acknowledge-consent", "openrouter")
    core.ok("cloud-providers:set-task", "openrouter", "song-ideas", True)
    core.ok("cloud-providers:set-task", "openrouter", "lyrics-assistance", True)
    if standin_key:
        core.ok("cloud-providers:save-key", "openrouter", standin_key)


# ---------------------------------------------------------------- cases

def case_keys(work):
    profile = os.path.join(work, "p")
    install_adapter(os.path.join(profile, "plugins"), "openrouter")
    s = Standin(work, "--key", "sk-or-TESTKEY-0001")
    core = Core(profile, s)
    snap = core.ok("cloud-providers:save-key", "openrouter", "  sk-or-TESTKEY-0001 \t")
    eq("lookup prints the trimmed key", secret_lookup("openrouter"), "sk-or-TESTKEY-0001")
    eq("hasKey after save", provider(snap, "openrouter")["hasKey"], True)
    eq("keyNeedsReentry last member", list(provider(snap, "openrouter").keys())[-1], "keyNeedsReentry")
    secret_store("imagerouter", "ir-TESTKEY-0002")
    snap = core.ok("cloud-providers:snapshot")
    eq("a key stored with secret-tool shows", provider(snap, "imagerouter")["hasKey"], True)
    eq("no adapter for imagerouter", provider(snap, "imagerouter")["status"], "adapter-unavailable")
    eq("openrouter disabled", provider(snap, "openrouter")["status"], "disabled")
    # A 401 that echoes the key: the failure text and the document never carry it.
    core.ok("cloud-providers:set-enabled", "openrouter", True)
    s.faults("status:401")
    err = core.error("cloud-providers:test", "openrouter")
    eq("401 text", err, "401 Unauthorized")
    eq("lastError 401", provider(core.ok("cloud-providers:snapshot"), "openrouter").get("lastError"),
       "401 Unauthorized")
    s.faults()
    for bad in ["a\nb", "   ", "", 5, "x" * 513]:
        eq("refused key %r" % (bad if not isinstance(bad, str) else bad[:8]),
           core.error("cloud-providers:save-key", "openrouter", bad), "enter a valid API key")
    snap = core.ok("cloud-providers:remove-key", "openrouter")
    eq("hasKey after remove", provider(snap, "openrouter")["hasKey"], False)
    eq("lookup after remove", secret_lookup("openrouter"), None)
    snap = core.ok("cloud-providers:remove-key", "openrouter")
    eq("remove without key succeeds", provider(snap, "openrouter")["hasKey"], False)
    core.stop()
    s.stop()
    assert_no_secret(profile, "sk-or-TESTKEY-0001", "ir-TESTKEY-0002")


def case_migration(work):
    profile = os.path.join(work, "p")
    os.makedirs(os.path.join(profile, "Vorel"))
    keys = os.path.join(profile, "Vorel", "cloud-provider-keys.json")
    with open(keys, "w") as f:
        json.dump({"openrouter": "plain:sk-or-MIGRATED-0003", "imagerouter": "enc:AAAAprotected"}, f)
    core = Core(profile)
    snap = core.ok("cloud-providers:snapshot")
    eq("plain key moved into the keyring", secret_lookup("openrouter"), "sk-or-MIGRATED-0003")
    eq("document keeps only the enc member", json.loads(core.read("cloud-provider-keys.json")),
       {"imagerouter": "enc:AAAAprotected"})
    eq("document mode", stat.S_IMODE(os.stat(keys).st_mode), 0o600)
    eq("openrouter hasKey", provider(snap, "openrouter")["hasKey"], True)
    eq("imagerouter keyNeedsReentry", provider(snap, "imagerouter")["keyNeedsReentry"], True)
    eq("openrouter keyNeedsReentry", provider(snap, "openrouter")["keyNeedsReentry"], False)
    settings = json.loads(core.read("cloud-providers.json"))
    eq("keyReentryNotified saved", settings["providers"]["imagerouter"].get("keyReentryNotified"), True)
    core.stop()
    warning = "the saved cloud provider key must be entered again"
    eq("one re-entry warning", core.log().count(warning), 1)
    core = Core(profile)
    core.ok("cloud-providers:snapshot")
    core.stop()
    eq("no second warning", core.log().count(warning), 1)
    # A plain key holding a line feed is not stored.
    profile2 = os.path.join(work, "p2")
    os.makedirs(os.path.join(profile2, "Vorel"))
    with open(os.path.join(profile2, "Vorel", "cloud-provider-keys.json"), "w") as f:
        json.dump({"imagerouter": "plain:ir-BAD\nKEY-0004"}, f)
    core = Core(profile2)
    snap = core.ok("cloud-providers:snapshot")
    eq("line-feed key not stored", secret_lookup("imagerouter"), None)
    eq("line-feed key: hasKey false", provider(snap, "imagerouter")["hasKey"], False)
    core.stop()
    assert_no_secret(profile, "sk-or-MIGRATED-0003")
    assert_no_secret(profile2, "KEY-0004", legacy_kept=True)


def case_no_keyring(work):
    profile = os.path.join(work, "p")
    os.makedirs(os.path.join(profile, "Vorel"))
    keys = os.path.join(profile, "Vorel", "cloud-provider-keys.json")
    original = '{"openrouter": "plain:sk-or-NOSTORE-0005"}'
    with open(keys, "w") as f:
        f.write(original)
    core = Core(profile)
    snap = core.ok("cloud-providers:snapshot")
    eq("storage unavailable", snap["secureStorageAvailable"], False)
    eq("statuses", [p["status"] for p in snap["providers"]], ["secure-storage-unavailable"] * 2)
    eq("save-key text", core.error("cloud-providers:save-key", "openrouter", "abc"),
       "secure key storage is unavailable on this system")
    eq("remove-key text", core.error("cloud-providers:remove-key", "openrouter"),
       "secure key storage is unavailable on this system")
    eq("document unchanged", core.read("cloud-provider-keys.json"), original)
    core.stop()


def or_entry(i, **kw):
    e = {"id": "m/%03d" % i, "name": "Model %d" % i,
         "architecture": {"input_modalities": ["text"], "output_modalities": ["text"]},
         "pricing": {"prompt": "0", "completion": "0"}}
    e.update(kw)
    return e


def case_registry(work):
    profile = os.path.join(work, "p")
    install_adapter(os.path.join(profile, "plugins"), "openrouter")
    install_adapter(os.path.join(profile, "plugins"), "imagerouter")
    entries = [or_entry(i) for i in range(600)]
    entries[0]["pricing"] = {"prompt": " 1e-6 ", "completion": ""}
    entries[1]["pricing"] = {"prompt": "0x10", "completion": "1" * 41}
    entries[2]["architecture"] = {"output_modalities": ["image"]}
    image = [{"id": "ir/one", "architecture": {"output_modalities": ["image"]},
              "pricing": {"min": 0, "average": 0, "max": 0},
              "parameters": {"size": ["%dx%d" % (i, i) for i in range(30)]}}]
    models_file = os.path.join(work, "models.json")
    with open(models_file, "w") as f:
        json.dump({"openrouter": entries, "imagerouter": image, "local": []}, f)
    s = Standin(work, "--key", "sk-or-REG-0006", "--etag", "W/\"e1\"", "--models-file", models_file)
    core = Core(profile, s)
    core.ok("cloud-providers:set-enabled", "openrouter", True)
    core.ok("cloud-providers:set-enabled", "imagerouter", True)
    core.ok("cloud-providers:save-key", "openrouter", "sk-or-REG-0006")
    core.ok("cloud-providers:save-key", "imagerouter", "sk-or-REG-0006")
    snap = core.ok("cloud-providers:refresh-models", "openrouter")
    models = [m for m in snap["models"] if m["provider"] == "openrouter"]
    eq("600 entries give 500 (one image-only dropped)", len(models), 499)
    eq("first price", models[0].get("price"), {"inputPerMillion": 1, "outputPerMillion": 0})
    eq("hex and long price", models[1].get("price"), {"inputPerMillion": 16000000})
    check("image-only dropped", all(m["id"] != "m/002" for m in models))
    eq("status ready", provider(snap, "openrouter")["status"], "ready")
    snap = core.ok("cloud-providers:test", "imagerouter")
    ir = [m for m in snap["models"] if m["provider"] == "imagerouter"]
    eq("30 sizes give 24", len(ir[0]["sizes"]), 24)
    eq("image free", ir[0]["free"], True)
    reqs = [r for r in s.requests() if r["path"].startswith("/api/v1/models")]
    eq("header order", [h[0] for h in reqs[0]["headers"] if h[0] in
                        ("Authorization", "Accept", "If-None-Match")], ["Authorization", "Accept"])
    doc_path = core.path("cloud-models-openrouter.json")
    eq("cache document layout is node's", core.read("cloud-models-openrouter.json"), node_layout(doc_path))
    eq("settings layout is node's", core.read("cloud-providers.json"),
       node_layout(core.path("cloud-providers.json")))
    before = provider(snap, "openrouter")["lastUpdatedAt"]
    # A failure sets lastError; a 304 then moves updatedAt and clears it.
    s.faults("status:500")
    eq("500 text", core.error("cloud-providers:test", "openrouter"), "500 Internal Server Error")
    s.faults()
    time.sleep(0.01)
    snap = core.ok("cloud-providers:test", "openrouter")
    reqs = [r for r in s.requests() if r["path"].startswith("/api/v1/models")]
    eq("If-None-Match last", [h[0] for h in reqs[-1]["headers"] if h[0] in
                              ("Authorization", "Accept", "If-None-Match")],
       ["Authorization", "Accept", "If-None-Match"])
    check("304 moves updatedAt", provider(snap, "openrouter")["lastUpdatedAt"] > before)
    check("304 clears lastError", "lastError" not in provider(snap, "openrouter"))
    rows = [("huge:2000000", None), ("huge:2000001", "model response exceeds size limit"),
            ("huge-chunked:2000001", "model response exceeds size limit"),
            ("redirect", "fetch failed"), ("status:401", "401 Unauthorized"),
            ("status:429", "429 Too Many Requests"), ("not-json", "provider returned invalid model data"),
            ("bad-utf8", "provider returned invalid model data")]
    for fault, want in rows:
        s.faults(fault)
        n = len(s.requests())
        r = core.call("cloud-providers:refresh-models", "openrouter")
        if want is None:
            # 2,000,000 bytes pass the cap; that body lists no models.
            eq("%s passes the cap" % fault, r.get("error"), "provider returned no usable models")
        else:
            eq("%s text" % fault, r.get("error"), want)
        eq("%s is one request" % fault, len(s.requests()) - n, 1)
    eq("redirect target never hit", s.http("GET", "/debug/elsewhere")["hits"], 0)
    s.faults()
    core.stop()
    s.stop()
    assert_no_secret(profile, "sk-or-REG-0006")


def chat_requests(s, path):
    return [r for r in s.requests() if r["path"] == path and r["method"] == "POST"]


def case_generate(work):
    profile = os.path.join(work, "p")
    install_adapter(os.path.join(profile, "plugins"), "openrouter")
    reply = os.path.join(work, "reply.txt")
    with open(reply, "w") as f:
        f.write('<think>plan</think> "Neon synthwave,\t120 bpm\u200b, analog pads" \n')
    s = Standin(work, "--key", "sk-or-GEN-0007", "--reply-file", reply)
    core = Core(profile, s)
    ready_openrouter(core, "sk-or-GEN-0007")
    core.ok("cloud-providers:refresh-models", "openrouter")
    host, port = "localhost", s.port
    core.ok("local-model:configure", host, port)
    core.ok("local-model:set-enabled", True)
    view = core.ok("local-model:test")
    eq("local models listed", view["models"], ["llama3", "qwen2"])
    for prov, model in (("openrouter", "vorel/test-chat"), ("local", "llama3")):
        out = core.ok("text-assist:generate", {"task": "song-ideas", "provider": prov, "model": model,
                                               "brief": {"seed": "  rainy   night "}})
        eq("%s song ideas outcome" % prov, out, {"status": "done", "text":
                                                  "Neon synthwave, 120 bpm, analog pads",
                                                  "provider": prov, "model": model, "truncated": False})
        out = core.ok("text-assist:generate", {"task": "lyrics-assistance", "provider": prov,
                                               "model": model, "brief": {"topic": "rain", "structure": "short",
                                                                         "mood": None}})
        eq("%s lyrics status" % prov, out and out["status"], "done")
    orq = chat_requests(s, "/api/v1/chat/completions")
    want = ('{"model":"vorel/test-chat","messages":[{"role":"system","content":"You suggest a style prompt '
            'for a music generator. Reply with exactly one line of 6 to 14 comma-separated lowercase '
            'descriptors: genre, subgenre, key instruments, tempo in bpm, mood, vocal type or instrumental, '
            'production character. No sentences, no explanation, no quotes, no numbering."},{"role":"user",'
            '"content":"Starting point: rainy night"}],"max_tokens":200,"temperature":0.9,"stream":false,'
            '"provider":{"allow_fallbacks":false,"data_collection":"deny"}}')
    eq("openrouter body byte for byte", orq[0]["body"], want)
    check("lyrics max_tokens 1200", '"max_tokens":1200,' in orq[1]["body"], orq[1]["body"])
    eq("openrouter header order", [h[0] for h in orq[0]["headers"] if h[0] in
                                   ("Authorization", "Content-Type", "Accept")],
       ["Authorization", "Content-Type", "Accept"])
    lq = chat_requests(s, "/v1/chat/completions")
    eq("local body has no provider block", lq[0]["body"], want.replace(
        "vorel/test-chat", "llama3").replace(',"provider":{"allow_fallbacks":false,"data_collection":"deny"}', ""))
    check("local: no Authorization", all(h[0] != "Authorization" for h in lq[0]["headers"]))
    check("localhost sent as 127.0.0.1", any(h == ["Host", "127.0.0.1:%d" % port] for h in lq[0]["headers"]),
          lq[0]["headers"])
    local = json.loads(core.read("local-model.json"))
    eq("lastModel saved", local.get("lastModel"), "llama3")
    # Faults give the sentences with the right name.
    for fault, want_text in (("truncate", "Could not reach OpenRouter. Check your connection and try again."),
                             ("bad-utf8", "OpenRouter sent a reply Vorel could not read."),
                             ("status:402", "OpenRouter reports too few credits for this model."),
                             ("shape:no-choices", "The model sent a reply Vorel could not read. Try another model."),
                             ("shape:think-only", "The model returned no usable text. Try again or pick another model.")):
        s.faults(fault)
        eq("%s sentence" % fault, core.error("text-assist:generate", {
            "task": "song-ideas", "provider": "openrouter", "model": "vorel/test-chat"}), want_text)
    s.faults("truncate")
    eq("local unreachable sentence", core.error("text-assist:generate", {
        "task": "song-ideas", "provider": "local", "model": "llama3"}),
        "Nothing answered on the port you set. Start Ollama, LM Studio, or llama-server and try again.")
    # Cancel during hang; a second song-ideas generation is refused meanwhile,
    # and options and set-enabled answer at once.
    s.faults("hang")
    result = {}

    def run():
        result["r"] = core.call("text-assist:generate", {"task": "song-ideas", "provider": "openrouter",
                                                         "model": "vorel/test-chat"})
    t = threading.Thread(target=run)
    t.start()
    deadline = time.monotonic() + 60
    while s.http("GET", "/debug/hanging")["hanging"] < 1 and time.monotonic() < deadline:
        time.sleep(0.05)
    check("the chat request reached the stand-in", s.http("GET", "/debug/hanging")["hanging"] == 1)
    eq("second generation refused", core.error("text-assist:generate", {
        "task": "song-ideas", "provider": "local", "model": "llama3"}),
        "This helper is already writing. Wait for it or press Cancel.")
    eq("options running", core.ok("text-assist:options", "song-ideas")["running"], True)
    eq("lyrics not running", core.ok("text-assist:options", "lyrics-assistance")["running"], False)
    core.ok("cloud-providers:set-enabled", "imagerouter", True)
    eq("cancel answers null", core.ok("text-assist:cancel", "song-ideas"), None)
    t.join(timeout=120)
    eq("cancelled outcome", result.get("r", {}).get("data"), {"status": "cancelled"})
    s.wait_for(lambda rs: any(r.get("closedEarly") for r in rs), "stand-in saw the close")
    s.faults()
    opts = core.ok("text-assist:options", "song-ideas")
    eq("options providers", [p["id"] for p in opts["providers"]], ["openrouter", "local"])
    eq("local default model", opts["providers"][1].get("defaultModel"), "llama3")
    eq("openrouter available", opts["providers"][0]["available"], True)
    # The answers' writers agree with node's serialisation of the same values
    # (member order, numbers, escapes).
    for verb, args in (("cloud-providers:snapshot", []), ("text-assist:options", ["song-ideas"]),
                       ("text-assist:options", ["lyrics-assistance"]), ("local-model:snapshot", [])):
        raw = subprocess.run(["curl", "-s", "--noproxy", "*", "-X", "POST", "-H",
                              "Authorization: Bearer " + core.token, "-H", "Content-Type: application/json",
                              "--data-binary", json.dumps(args), core.url + "/v1/ipc/" + verb],
                             capture_output=True, timeout=200).stdout.decode()
        again = subprocess.run(["node", "-e", "let t='';process.stdin.on('data',d=>t+=d).on('end',()=>"
                                "process.stdout.write(JSON.stringify(JSON.parse(t))))"],
                               input=raw.encode(), capture_output=True, timeout=60).stdout.decode()
        check("%s answer equals node's form" % verb, raw == again and '"ok":true' in raw, raw[:300])
    # lastModel is saved once per change of model (each save is a new file).
    local_doc = core.path("local-model.json")
    song = {"task": "song-ideas", "provider": "local", "model": "llama3"}
    core.ok("text-assist:generate", song)
    before = os.stat(local_doc).st_ino
    core.ok("text-assist:generate", song)
    eq("same model: not saved again", os.stat(local_doc).st_ino, before)
    eq("other model drafted", core.ok("text-assist:generate", dict(song, model="qwen2"))["status"], "done")
    check("other model: saved", os.stat(local_doc).st_ino != before)
    eq("lastModel follows", json.loads(core.read("local-model.json")).get("lastModel"), "qwen2")
    # A slowly sent answer still arrives whole.
    s.faults("trickle:4000")
    eq("trickled answer", core.ok("text-assist:generate", song)["text"], "Neon synthwave, 120 bpm, analog pads")
    # A list fetch held by the provider blocks neither the options nor the settings.
    s.faults("hang")
    def held_fetch():
        try:
            core.call("cloud-providers:refresh-models", "openrouter")
        except (ValueError, subprocess.SubprocessError):
            pass  # the Core stops while the fetch is held
    fetch = threading.Thread(target=held_fetch)
    fetch.start()
    deadline = time.monotonic() + 60
    while s.http("GET", "/debug/hanging")["hanging"] < 1 and time.monotonic() < deadline:
        time.sleep(0.05)
    eq("options during a held fetch", core.ok("text-assist:options", "song-ideas")["running"], False)
    core.ok("cloud-providers:set-enabled", "imagerouter", False)
    eq("the fetch was still held meanwhile", s.http("GET", "/debug/hanging")["hanging"], 1)
    s.faults()
    core.stop()
    fetch.join(timeout=120)
    s.stop()
    assert_no_secret(profile, "sk-or-GEN-0007")


def case_local(work):
    profile = os.path.join(work, "p")
    os.makedirs(os.path.join(profile, "Vorel"))
    with open(os.path.join(profile, "Vorel", "local-model.json"), "w") as f:
        json.dump({"version": 1, "enabled": True, "host": "10.0.0.1", "port": 1234, "models": []}, f)
    core = Core(profile)
    eq("stored foreign host reads as 127.0.0.1", core.ok("local-model:snapshot")["host"], "127.0.0.1")
    for host in ("192.168.1.2", "LOCALHOST", "127.0.0.2", "localhost "):
        eq("host %r" % host, core.error("local-model:configure", host, 11434),
           "the local model address must be on this computer")
    for port in ("11434", 0, 65536, 11434.5):
        eq("port %r" % port, core.error("local-model:configure", "127.0.0.1", port),
           "enter a port from 1 to 65535")
    models = os.path.join(work, "models.json")
    with open(models, "w") as f:
        json.dump({"local": [{"id": "m"}, {"id": "  m  "}, {"id": "m\u0007"}, {"id": 5},
                             {"id": "x" * 181}] + [{"id": "n%d" % i} for i in range(250)]}, f)
    s = Standin(work, "--models-file", models)
    core.ok("local-model:configure", "127.0.0.1", s.port)
    view = core.ok("local-model:test")
    eq("cleaned list", view["models"][:3], ["m", "n0", "n1"])
    eq("list capped at 200", len(view["models"]), 200)
    s.faults("redirect")
    eq("redirect not followed", core.error("local-model:test"),
       "The local model server answered with a redirect, which Vorel refuses.")
    eq("redirect target never hit", s.http("GET", "/debug/elsewhere")["hits"], 0)
    s.faults("shape:empty-data")
    eq("empty list", core.error("local-model:test"),
       "The local server answered but lists no models. Load or pull a model first.")
    s.faults()
    check("previous models kept", len(core.ok("local-model:snapshot")["models"]) == 200)
    if has_ipv6_loopback():
        s6 = Standin(work, host="::1")
        core.ok("local-model:configure", "[::1]", s6.port)
        eq("[::1] test", core.ok("local-model:test")["models"], ["llama3", "qwen2"])
        s6.stop()
    core.ok("local-model:set-enabled", False)
    eq("test while disabled", core.error("local-model:test"), "turn on Local model first")
    core.stop()
    s.stop()


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as sock:
            sock.bind(("::1", 0))
        return True
    except OSError:
        return False


def case_bad_documents(work):
    for name, verb in (("cloud-providers.json", "cloud-providers:snapshot"),
                       ("local-model.json", "local-model:snapshot")):
        profile = os.path.join(work, "b-" + name)
        os.makedirs(os.path.join(profile, "Vorel"))
        with open(os.path.join(profile, "Vorel", name), "w") as f:
            f.write("{")
        core = Core(profile)
        core.ok(verb)
        corrupt = glob.glob(os.path.join(core.data, name + ".corrupt-*"))
        eq("%s set aside" % name, len(corrupt), 1)
        if corrupt:
            with open(corrupt[0]) as f:
                eq("%s corrupt copy" % name, f.read(), "{")
        core.stop()
        profile = os.path.join(work, "d-" + name)
        os.makedirs(os.path.join(profile, "Vorel", name))
        core = Core(profile)
        err = core.error(verb)
        check("%s folder: read error" % name, (err or "").startswith("could not read %s: " % name), err)
        if name == "cloud-providers.json":
            for v, args in (("cloud-providers:set-enabled", ("openrouter", True)),
                            ("text-assist:options", ("song-ideas",))):
                e = core.error(v, *args)
                check("%s: %s read error" % (v, name), (e or "").startswith("could not read"), e)
        else:
            e = core.error("local-model:set-enabled", True)
            check("local set-enabled read error", (e or "").startswith("could not read"), e)
        check("%s folder stays" % name, os.path.isdir(os.path.join(core.data, name)))
        core.stop()
    # A newer version is kept and never rewritten; a wrong shape is set aside
    # before the first write, which then goes through.
    writes = {"cloud-providers.json": ("cloud-providers:set-enabled", "openrouter", True),
              "local-model.json": ("local-model:set-enabled", True)}
    snapshots = {"cloud-providers.json": "cloud-providers:snapshot",
                 "local-model.json": "local-model:snapshot"}
    table = [
        ("cloud-providers.json", '{"version": 2, "providers": {"openrouter": {"enabled": "soon"}}, "future": [1]}', "newer"),
        ("cloud-providers.json", '{"version": 1, "providers": {"openrouter": {"enabled": "yes"}}}', "wrong"),
        ("cloud-providers.json", '{"version": 1, "defaults": {"song-ideas": 7}}', "wrong"),
        ("cloud-providers.json", "[]", "wrong"),
        ("local-model.json", '{"version": 2, "port": "any", "future": true}', "newer"),
        ("local-model.json", '{"version": 1, "enabled": true, "port": "11434"}', "wrong"),
        ("local-model.json", '{"version": 1, "enabled": "yes"}', "wrong"),
        ("local-model.json", "[]", "wrong"),
    ]
    for i, (name, text, kind) in enumerate(table):
        what = "%s %s" % (name, text)
        profile = os.path.join(work, "s%d" % i)
        os.makedirs(os.path.join(profile, "Vorel"))
        with open(os.path.join(profile, "Vorel", name), "w") as f:
            f.write(text)
        core = Core(profile)
        core.ok(snapshots[name])
        corrupt = glob.glob(os.path.join(core.data, name + ".corrupt-*"))
        if kind == "newer":
            err = core.error(*writes[name])
            eq("%s: the write is refused" % what, err,
               "%s is from a newer Vorel (version 2); not rewritten" % name)
            eq("%s: kept as it was" % what, core.read(name), text)
            eq("%s: nothing set aside" % what, corrupt, [])
        else:
            eq("%s: set aside once" % what, len(corrupt), 1)
            if corrupt:
                with open(corrupt[0]) as f:
                    eq("%s: the copy holds the document" % what, f.read(), text)
            core.ok(*writes[name])
            written = json.loads(core.read(name))
            eq("%s: a version 1 document is written" % what, written.get("version"), 1)
        core.stop()


def case_sigkill(work):
    profile = os.path.join(work, "p")
    value = False
    for i in range(50):
        core = Core(profile)
        if i:
            snap = core.ok("cloud-providers:snapshot")
            eq("round %d keeps the acknowledged value" % i, provider(snap, "openrouter")["enabled"], value)
        value = not value
        core.ok("cloud-providers:set-enabled", "openrouter", value)
        core.kill()


def main():
    work = tempfile.mkdtemp(prefix="vorel-cloud-")
    try:
        {"keys": case_keys, "migration": case_migration, "no_keyring": case_no_keyring,
         "registry": case_registry, "generate": case_generate, "local": case_local,
         "bad_documents": case_bad_documents, "sigkill": case_sigkill}[CASE](work)
    finally:
        subprocess.run(["rm", "-rf", work])
    if failures:
        print("%d failure(s)" % len(failures), file=sys.stderr)
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
