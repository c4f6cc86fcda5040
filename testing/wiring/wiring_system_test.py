"""The boot and setup verbs of the built program, headless, with curl as the
client, Python's websockets on /v1/events and node as the oracle of the
stored texts.

Usage: wiring_system_test.py <case> <vorel> <test-host>

Cases: boot (the verbs the page calls first, the unknown and stubbed ones),
setup (setup:view and setup:reset-to-recommended with a fake nvidia-smi, the
engine-defaults.json text and its bad files), prefs (renderer-prefs.json
text and bad files), storage (storage:location over storage-location.json
fixtures and VOREL_DATA_DIR), resource (resource:state events around
engine:actions-probe), duplicate (a start that registers one verb twice)."""
import asyncio
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

CASE, PROGRAM, TEST_HOST = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from vorel_testkit import check, eq, failures  # noqa: E402


class Core:
    def __init__(self, profile, program=PROGRAM, env_extra=None, path_first=None):
        self.data = os.path.join(profile, "Vorel")
        os.makedirs(self.data, exist_ok=True)
        env = dict(os.environ)
        for k in ("DISPLAY", "WAYLAND_DISPLAY", "VOREL_DATA_DIR", "VOREL_PLUGINS_DIR",
                  "VOREL_OFFICIAL_BUILD"):
            env.pop(k, None)
        if path_first:
            env["PATH"] = path_first + ":" + env["PATH"]
        env.update(env_extra or {})
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([program, "--headless", "--profile-dir", profile],
                                     stdout=subprocess.PIPE, stderr=self.err, env=env,
                                     start_new_session=True)
        line = self.proc.stdout.readline().decode()
        self.handshake = json.loads(line) if line.strip() else {}
        self.url, self.token = self.handshake.get("url"), self.handshake.get("token")
        self.port = int(self.url.rsplit(":", 1)[1]) if self.url else None

    def call(self, verb, *args):
        r = subprocess.run(["curl", "-s", "--max-time", "60", "-X", "POST",
                            "-H", "Authorization: Bearer " + self.token,
                            "-H", "Content-Type: application/json",
                            "--data-binary", "@-", self.url + "/v1/ipc/" + verb],
                           input=json.dumps(list(args)).encode(), capture_output=True, timeout=90)
        return json.loads(r.stdout)

    def ok(self, verb, *args):
        r = self.call(verb, *args)
        check("%s answers ok" % verb, r.get("ok") is True, repr(r))
        return r.get("data")

    def stop(self):
        if self.proc.poll() is not None:
            return self.proc.returncode
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            return -1


def node_stringify(doc_text, width, suffix=""):
    """JSON.stringify(JSON.parse(text), null, width) + suffix, by node."""
    r = subprocess.run(["node", "-e",
                        "const t=require('fs').readFileSync(0,'utf8');"
                        "process.stdout.write(JSON.stringify(JSON.parse(t),null,%d)+%s)"
                        % (width, json.dumps(suffix))],
                       input=doc_text.encode(), capture_output=True, timeout=30)
    return r.stdout.decode()


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def unknown(verb):
    return {"ok": False, "error": "No handler registered for '%s'" % verb}


def case_boot(work):
    core = Core(os.path.join(work, "profile"))
    info = core.ok("app:getInfo")
    eq("app info keys", list(info or {}), ["name", "version", "electron", "chrome", "node",
                                           "platform", "arch", "packaged", "officialBuild"])
    eq("app info platform", (info or {}).get("platform"), "linux")
    if os.uname().machine == "x86_64":
        eq("app info arch", (info or {}).get("arch"), "x64")
    eq("app info shell versions before a hello", [(info or {}).get(k) for k in ("electron", "chrome")],
       ["unknown", "unknown"])
    eq("update status", core.call("update:get-status", 1, 2), {"ok": True, "data": None})
    for _ in range(2):
        eq("update check", core.call("update:check-now"),
           {"ok": False, "error": "This source build does not update itself. Rebuild from source to update."})
    eq("storage location", core.ok("storage:location"),
       {"dataPath": core.data, "defaultPath": core.data})
    eq("no plugins", core.ok("plugins:list"), [])
    os.makedirs(os.path.join(core.data, "plugins", "tq.vorel.engine.idle", "1.0.0"))
    listed = core.ok("plugins:list") or []
    eq("a plugin without an active version", [(p["id"], p["activeVersion"]) for p in listed],
       [("tq.vorel.engine.idle", None)])
    eq("pack state", core.ok("training:packState"),
       {"installed": False, "version": None, "platformSupported": True})
    eq("no training jobs", core.call("training:list"), {"ok": True, "data": []})
    eq("no installed skins", core.ok("skins:list"), [])
    # The adapter, style and cloud groups answer in a fresh profile.
    eq("no adapters", core.ok("adapters:list"), [])
    eq("styles:remove checks its id", core.call("styles:remove", "../x"),
       {"ok": False, "error": "adapter identity is invalid"})
    for verb, args in (("cloud-providers:snapshot", ()), ("local-model:snapshot", ()),
                       ("text-assist:options", ("song-ideas",))):
        eq("%s answers" % verb, core.call(verb, *args).get("ok"), True)
    eq("a gesture stub", core.call("stems:export", "t", "s"),
       {"ok": False, "error": "native_required: this call needs the desktop shell"})
    eq("the library serves its reveal", core.call("library:reveal", "nope").get("error", "").startswith("native_required"), False)
    # Diagnostics in the folder form.
    eq("level off", core.ok("diag:getLevel"), "off")
    eq("send while off", core.call("diag:send"),
       {"ok": False, "error": "diagnostics are off \u2014 turn them on in Settings first"})
    eq("note of the wrong type", core.call("diag:send", 42), {"ok": False, "error": "note is invalid"})
    eq("set errors", core.call("diag:setLevel", "errors"), {"ok": True, "data": None})
    eq("level file", read(os.path.join(core.data, "diag-level")), "errors")
    eq("set Verbose is refused", core.call("diag:setLevel", "Verbose"),
       {"ok": False, "error": "unknown diagnostics level: use off, errors or verbose"})
    eq("level kept", core.ok("diag:getLevel"), "errors")
    eq("set off", core.call("diag:setLevel", "off"), {"ok": True, "data": None})
    eq("level off again", core.ok("diag:getLevel"), "off")
    core.call("diag:setLevel", "verbose")
    eq("a number changes nothing", core.call("diag:setLevel", 3), {"ok": True, "data": None})
    eq("level kept", core.ok("diag:getLevel"), "verbose")
    eq("send without a service", core.call("diag:send", "hi"),
       {"ok": False, "error": "Diagnostics uploads are not available in this build."})
    eq("no last ref", core.ok("feedback:last-diag-ref"), None)
    write(os.path.join(core.data, "diag-last-ref"), "diag-0a1b2c\r\n")
    eq("last ref", core.ok("feedback:last-diag-ref"), "diag-0a1b2c")
    write(os.path.join(core.data, "diag-last-ref"), "diag-0a1b2")
    eq("short ref", core.ok("feedback:last-diag-ref"), None)
    eq("resource state at rest", (core.ok("resource:state") or {}).get("state"), "idle")
    eq("clean exit", core.stop(), 0)


def fake_nvidia(work):
    bin_dir = os.path.join(work, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    tool = os.path.join(bin_dir, "nvidia-smi")
    write(tool, "#!/bin/sh\nprintf 'NVIDIA GeForce RTX 3060, 12288\\n'\n")
    os.chmod(tool, 0o755)
    return bin_dir


def case_setup(work):
    bin_dir = fake_nvidia(work)
    profile = os.path.join(work, "profile")
    core = Core(profile, path_first=bin_dir)
    defaults = os.path.join(core.data, "engine-defaults.json")
    view = core.ok("setup:view") or {}
    eq("view keys", list(view), ["hardware", "recommendation", "defaultEngine", "installed"])
    eq("tier", view.get("recommendation", {}).get("tier"), "nvidia-12")
    recommended = ((view.get("recommendation") or {}).get("choice") or {}).get("engineId")
    check("a recommended engine", bool(recommended), repr(view))
    eq("no default yet", view.get("defaultEngine"), None)
    eq("nothing installed", view.get("installed"), [])
    # Not installed: the default is removed and the file still written.
    data = core.ok("setup:reset-to-recommended") or {}
    eq("reset without the plugin", data.get("defaultEngine"), None)
    eq("file written", read(defaults), '{\n "version": 1,\n "operations": {}\n}')
    # Installed (current.txt): the default is set.
    plugin = os.path.join(core.data, "plugins", recommended or "x")
    os.makedirs(os.path.join(plugin, "1.0.0"), exist_ok=True)
    write(os.path.join(plugin, "current.txt"), "1.0.0\n")
    data = core.ok("setup:reset-to-recommended") or {}
    eq("reset with the plugin", data.get("defaultEngine"), recommended)
    eq("installed listed", data.get("installed"), [recommended])
    text = read(defaults)
    eq("engine-defaults.json as JSON.stringify(doc, null, 1)", text, node_stringify(text, 1))
    eq("document", json.loads(text), {"version": 1, "operations": {"music.generate": recommended}})
    # setup:view reads the file afresh; a damaged one reads as no defaults.
    write(defaults, "{")
    eq("damaged reads as none", (core.ok("setup:view") or {}).get("defaultEngine"), None)
    eq("stop", core.stop(), 0)
    # The registry's store reads the file once, at its first use: each file
    # below is written before a start. Kept top-level keys, version 1.0.
    write(defaults, '{"x": [1], "version": 1.0, "operations": [], "y": 2}')
    core = Core(profile, path_first=bin_dir)
    core.ok("setup:reset-to-recommended")
    eq("kept keys in place", list(json.loads(read(defaults))), ["x", "version", "operations", "y"])
    eq("view after the reset", (core.ok("setup:view") or {}).get("defaultEngine"), recommended)
    eq("second stop", core.stop(), 0)
    # A damaged file is set aside before the write replaces it.
    write(defaults, "{")
    core = Core(profile, path_first=bin_dir)
    core.ok("setup:reset-to-recommended")
    aside = glob.glob(defaults + ".corrupt-*")
    eq("damaged file set aside", [read(p) for p in aside], ["{"])
    eq("third stop", core.stop(), 0)
    # A folder under the name: a read error; writes fail and the folder stays.
    os.remove(defaults)
    for p in aside:
        os.remove(p)
    os.makedirs(defaults)
    core = Core(profile, path_first=bin_dir)
    eq("reset over a folder", core.call("setup:reset-to-recommended"),
       {"ok": False, "error": "Is a directory"})
    check("folder stays", os.path.isdir(defaults))
    eq("nothing set aside", glob.glob(defaults + ".corrupt-*"), [])
    eq("last stop", core.stop(), 0)


def case_prefs(work):
    core = Core(os.path.join(work, "profile"))
    path = os.path.join(core.data, "renderer-prefs.json")
    eq("empty", core.ok("renderer-prefs:get"), {})
    check("no file after get", not os.path.exists(path))
    eq("set", core.ok("renderer-prefs:set", "vorel.skin.overrides", "o"), {"vorel.skin.overrides": "o"})
    core.ok("renderer-prefs:set", "vorel.display.v1", "d")
    core.ok("renderer-prefs:set", "vorel.skin", "s")
    text = read(path)
    eq("renderer-prefs.json as JSON.stringify(doc, null, 2) + newline", text, node_stringify(text, 2, "\n"))
    eq("remove moves the last into place", core.ok("renderer-prefs:set", "vorel.skin.overrides", None),
       {"vorel.display.v1": "d", "vorel.skin": "s"})
    eq("order in file", list(json.loads(read(path))["values"]), ["vorel.skin", "vorel.display.v1"])
    big = "x" * 262144
    eq("value at the limit", core.ok("renderer-prefs:set", "vorel.skin", big)["vorel.skin"] == big, True)
    eq("one byte more", core.call("renderer-prefs:set", "vorel.skin", big + "y"),
       {"ok": False, "error": "renderer preference value is too long (262145 bytes, max 262144)"})
    eq("missing value removes", core.ok("renderer-prefs:set", "vorel.skin"), {"vorel.display.v1": "d"})
    write(path, '{"schemaVersion": 2, "values": {"vorel.skin": "n"}}')
    eq("newer read", core.ok("renderer-prefs:get"), {"vorel.skin": "n"})
    eq("newer refused", core.call("renderer-prefs:set", "vorel.skin", "m"),
       {"ok": False, "error": "renderer-prefs.json is from a newer Vorel (schemaVersion 2); not rewritten"})
    write(path, "{")
    eq("undecodable reads empty", core.ok("renderer-prefs:get"), {})
    eq("set aside", [read(p) for p in glob.glob(path + ".corrupt-*")], ["{"])
    os.makedirs(path)
    for verb, args in (("renderer-prefs:get", []), ("renderer-prefs:set", ["vorel.skin", "a"])):
        eq("%s over a folder" % verb, core.call(verb, *args),
           {"ok": False, "error": "could not read renderer-prefs.json: Is a directory"})
    check("folder stays", os.path.isdir(path))
    eq("clean exit", core.stop(), 0)


def case_storage(work):
    unavailable = {"ok": False, "error": "storage location settings are unavailable"}
    cases = [
        (None, {}, lambda d: {"dataPath": d, "defaultPath": d}),
        ('{"version": 1.0, "dataPath": null}', {}, lambda d: {"dataPath": d, "defaultPath": d}),
        ('{"version": "1"}', {}, None),
        ('{"version": 1, "dataPath": "rel", "pendingDataPath": "/p"}', {},
         lambda d: {"dataPath": os.path.join(work, "rel"), "defaultPath": d, "pendingDataPath": "/p"}),
        ('{"version": 1}', {"VOREL_DATA_DIR": os.path.join(work, "forced")},
         lambda d: {"dataPath": os.path.join(work, "forced"), "defaultPath": d}),
    ]
    for i, (doc, env, want) in enumerate(cases):
        profile = os.path.join(work, "p%d" % i)
        data = os.path.join(profile, "Vorel")
        if doc is not None:
            write(os.path.join(data, "storage-location.json"), doc)
        os.chdir(work)
        core = Core(profile, env_extra=env)
        got = core.call("storage:location")
        eq("storage case %d" % i, got, {"ok": True, "data": want(data)} if want else unavailable)
        core.stop()


def case_resource(work):
    import websockets
    core = Core(os.path.join(work, "profile"))

    async def follow():
        bearer = "vorel.bearer." + core.token
        ws = await websockets.connect("ws://127.0.0.1:%d/v1/events" % core.port,
                                      subprotocols=["vorel.v1", bearer])
        loop = asyncio.get_running_loop()
        answer = await loop.run_in_executor(None, lambda: core.call("engine:actions-probe"))
        states = []
        while len(states) < 2:
            msg = json.loads(await asyncio.wait_for(ws.recv(), 30))
            if msg["channel"] == "resource:state":
                states.append(msg["payload"])
        await ws.close()
        return answer, states

    answer, states = asyncio.run(follow())
    eq("probe without an engine fails", answer.get("ok"), False)
    eq("states", [(s["state"], s["detail"]) for s in states],
       [("engine-mutation", "An engine change is in progress."), ("idle", None)])
    check("each with a new since", states[0]["since"] <= states[1]["since"] and
          all(isinstance(s["since"], int) and s["since"] > 0 for s in states), repr(states))
    eq("the verb answers the last record", core.ok("resource:state"), states[-1])
    eq("clean exit", core.stop(), 0)


def case_duplicate(work):
    core = Core(os.path.join(work, "profile"), program=TEST_HOST,
                env_extra={"VOREL_TEST_DUPLICATE_VERB": "setup:view"})
    code = core.proc.wait(timeout=60)
    check("the start fails", code != 0, code)
    check("serves nothing", not core.url, repr(core.handshake))
    core.err.seek(0)
    err = core.err.read().decode(errors="replace")
    check("the refusal's text", "Attempted to register a second handler for 'setup:view'" in err
          or "Attempted to register a second handler for 'setup:view'" in json.dumps(core.handshake),
          err + json.dumps(core.handshake))


work = tempfile.mkdtemp(prefix="vorel-wiring-")
try:
    globals()["case_" + CASE](work)
finally:
    os.chdir("/")
    shutil.rmtree(work, ignore_errors=True)
if failures:
    sys.exit(1)
print("ok")
