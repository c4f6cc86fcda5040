"""The adapter compatibility proof through the confirmed gesture of the
headless test build's shell routes, with the ACE-Step stand-in installed as
the signed engine pack "ace-server.exe" and a fake nvidia-smi first on PATH.
Oracles: python3-websockets on /v1/events, node (JSON.stringify and
Object.keys), sha256sum, stat, soxi, curl for the verbs.

Usage: proof_system_test.py <case> <vorel_test_host>
Cases: proof (the whole run, both coins, the stand-in's records, a take
queued afterwards), faults (one table of failures, each with its text, its
failure record, the ordinary engine back and the hold released)."""
import asyncio
import glob
import hashlib
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

import websockets

CASE, PROGRAM = sys.argv[1], sys.argv[2]
HERE = os.path.dirname(os.path.abspath(__file__))
ACE = os.path.join(HERE, "..", "standins", "ace_standin.py")
PLUGIN = "tq.vorel.engine.acestep"
ARGS = ["--models", ".", "--host", "127.0.0.1", "--keep-loaded"]
PAUSE = "An engine change is in progress."
STAGES = [
    ("validating", "Verifying the managed adapter and exact ACE-Step pack\u2026", 56),
    ("help", "Capturing the exact engine help output\u2026", 41),
    ("empty-engine", "Starting the signed engine with an empty adapter root\u2026", 56),
    ("adapter-engine", "Restarting the signed engine with the verified adapter copy\u2026", 62),
    ("comparison", "Generating the fixed same-seed off/on comparison\u2026", 51),
    ("restoring", "Restoring the ordinary signed engine\u2026", 39),
    ("complete", "Compatibility proof completed and was saved locally.", 52),
]
failures = []


def check(what, ok, detail=""):
    if not ok:
        failures.append(what)
        print("FAIL: %s %s" % (what, str(detail)[:1500]), file=sys.stderr)


def eq(what, got, want):
    check(what, got == want, "\n  got:  %r\n  want: %r" % (got, want))


def wait_for(what, cond, timeout=120):
    """A failure guard only: returns as soon as cond() holds."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    check(what, False, "(not reached)")
    return False


def out(*argv):
    return subprocess.run(list(argv), check=True, capture_output=True, text=True).stdout


def sha256sum(path):
    return out("sha256sum", path).split()[0]


def safetensors(tag):
    blob = tag.encode()
    header = json.dumps({"w": {"dtype": "U8", "shape": [len(blob)], "data_offsets": [0, len(blob)]}}).encode()
    return struct.pack("<Q", len(header)) + header + blob


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


class Pack:
    """The stand-in as the signed pack, in plugins/<id>/<version>/."""

    def __init__(self, plugins):
        self.plugins = plugins
        self.folder = os.path.join(plugins, PLUGIN, "0.1.4")
        self.exe = os.path.join(self.folder, "ace-server.exe")
        os.makedirs(self.folder)
        shutil.copy(ACE, self.exe)
        os.chmod(self.exe, 0o755)
        self.records = os.path.join(self.folder, "standin-records.jsonl")
        self.faults = os.path.join(self.folder, "standin-faults.json")
        self.write_manifest()
        self.set_current("0.1.4")

    def write_manifest(self, args=None, upper=False, folder=None):
        digest = sha256sum(self.exe)
        manifest = {
            "id": PLUGIN, "name": "ACE-Step", "version": "0.1.4", "kind": "engine", "hostMinVersion": "0.0.1",
            "platforms": ["linux"], "capabilities": [], "license": "MIT", "author": {"name": "tests"},
            "assets": [{"path": "ace-server.exe", "sha256": digest.upper() if upper else digest,
                        "bytes": int(out("stat", "-c", "%s", self.exe)),
                        "sources": [{"kind": "vendor", "url": "https://packs.invalid/ace-server.exe"}]}],
            "executable": {"bin": "ace-server.exe", "args": args or ARGS},
        }
        with open(os.path.join(folder or self.folder, "manifest.json"), "w") as f:
            json.dump(manifest, f)

    def set_current(self, version):
        with open(os.path.join(self.plugins, PLUGIN, "current.txt"), "w") as f:
            f.write(version + "\n")

    def set_faults(self, faults):
        with open(self.faults, "w") as f:
            json.dump(faults, f)

    def read_records(self):
        try:
            with open(self.records) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []


class Core:
    def __init__(self, work, plugins, extra_env=None):
        self.secret = os.urandom(32).hex()
        self.profile = os.path.join(work, "profile")
        self.adapters = os.path.join(work, "adapters")
        self.coin_file = os.path.join(work, "coin")
        env = dict(os.environ)
        for k in ("DISPLAY", "WAYLAND_DISPLAY", "VOREL_DATA_DIR", "VOREL_OFFICIAL_BUILD"):
            env.pop(k, None)
        env.update({"VOREL_TEST_SHELL_SECRET": self.secret, "VOREL_PLUGINS_DIR": plugins,
                    "VOREL_ADAPTERS_DIR": self.adapters, "VOREL_TRACKS_DIR": os.path.join(work, "tracks"),
                    "VOREL_TEST_PROOF_COIN_FILE": self.coin_file,
                    "PATH": os.path.join(work, "bin") + ":" + env.get("PATH", "")})
        env.update(extra_env or {})
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([PROGRAM, "--headless", "--profile-dir", self.profile], stdout=subprocess.PIPE,
                                     stderr=self.err, env=env, start_new_session=True)
        hs = json.loads(self.proc.stdout.readline().decode())
        self.url, self.token = hs["url"], hs["token"]
        self.port = int(self.url.rsplit(":", 1)[1])
        self.session = self.shell("hello", {"shell": "test", "shellVersion": "1", "platform": "linux",
                                            "webview": "none",
                                            "gestures": ["pick-file", "pick-folder", "confirm"]})["data"][
            "shellSession"]

    def shell(self, path, body, timeout=300):
        headers = ["-H", "x-vorel-shell: " + self.secret, "-H", "Content-Type: application/json"]
        if getattr(self, "session", None):
            headers += ["-H", "x-vorel-shell-session: " + self.session]
        r = subprocess.run(["curl", "-s", "-X", "POST"] + headers + ["--data-binary", json.dumps(body),
                                                                     self.url + "/v1/shell/" + path],
                           capture_output=True, timeout=timeout)
        return json.loads(r.stdout) if r.stdout else {"ok": False, "error": "no answer"}

    def gesture(self, channel, args, report):
        begun = self.shell("gesture", {"channel": channel, "args": args})
        gid = (begun.get("data") or begun).get("gestureId")
        if not gid:
            return begun
        return self.shell("gesture/" + gid, report)

    def import_adapter(self, path, fmt):
        r = self.gesture("adapters:import-from-dialog", [fmt, {"displayName": "Proof " + fmt}, True],
                         {"outcome": "done", "paths": [path]})
        check("import of " + path, r.get("ok") is True, r)
        return (r.get("data") or {}).get("id")

    def prove(self, adapter_id):
        return self.gesture("adapters:run-compatibility-proof", [adapter_id], {"outcome": "done", "choice": 1})

    def call(self, verb, *args):
        r = subprocess.run(["curl", "-s", "-X", "POST", "-H", "Authorization: Bearer " + self.token,
                            "-H", "Content-Type: application/json", "--data-binary", json.dumps(list(args)),
                            self.url + "/v1/ipc/" + verb], capture_output=True, timeout=120)
        return json.loads(r.stdout) if r.stdout else {"ok": False, "error": "no answer"}

    def stop(self):
        if failures or self.proc.poll() is not None:
            self.err.seek(0)
            print("core stderr (tail):", self.err.read()[-3000:].decode(errors="replace"), file=sys.stderr)
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def fake_nvidia(work):
    """Prints two readings unless the file gpu-off exists (then it fails)."""
    path = os.path.join(work, "bin", "nvidia-smi")
    write(path, ("#!/bin/sh\n[ -e '%s' ] && exit 1\nprintf '1200\\n850\\n'\n" %
                 os.path.join(work, "gpu-off")).encode())
    os.chmod(path, 0o755)


def starts(pack):
    return [r for r in pack.read_records() if r["kind"] == "start"]


def ordinary_starts(pack):
    """Starts of the ordinary engine: no working root in the arguments."""
    return [s for s in starts(pack) if "adapter-proof-" not in " ".join(s["argv"])]


def wait_ordinary(pack, count):
    return wait_for("ordinary engine start #%d" % count, lambda: len(ordinary_starts(pack)) >= count)


def working_roots(core):
    return glob.glob(os.path.join(core.adapters, "adapter-proof-*"))


def proof_folders(core):
    return set(glob.glob(os.path.join(core.adapters, "engine-compatibility", "*")))


def resource_state(core):
    """The resource state; a failed check when the Core does not answer it (a
    dead Core holds nothing, which must not read as a released hold)."""
    r = core.call("resource:state")
    check("resource:state answers", r.get("ok") is True and isinstance(r.get("data"), dict), r)
    return r.get("data") if r.get("ok") is True else {"detail": "no answer"}


def node_checks(path):
    """Node's JSON.stringify(JSON.parse(t), null, 2) === t, and every level's keys."""
    script = r"""
const fs = require('fs');
const t = fs.readFileSync(process.argv[1], 'utf8');
const v = JSON.parse(t);
const keys = {};
const walk = (o, p) => { if (o && typeof o === 'object' && !Array.isArray(o)) {
  keys[p] = Object.keys(o); for (const k of Object.keys(o)) walk(o[k], p + '.' + k); } };
walk(v, '');
process.stdout.write(JSON.stringify({same: JSON.stringify(v, null, 2) === t, keys}));
"""
    return json.loads(out("node", "-e", script, path))


async def proof_with_events(core, adapter_id):
    """The run's answer, its progress frames and the resource states seen."""
    bearer = "vorel.bearer." + core.token
    url = "ws://127.0.0.1:%d/v1/events" % core.port
    loop = asyncio.get_running_loop()
    stages, states = [], []
    async with websockets.connect(url, subprotocols=["vorel.v1", bearer], max_size=None) as ws:
        task = loop.run_in_executor(None, core.prove, adapter_id)
        end = time.monotonic() + 600  # a failure guard only
        # Frames are read until the answer is in and the events before it
        # were delivered: the run publishes "complete" before it answers.
        while time.monotonic() < end:
            if task.done() and (not (task.result() or {}).get("ok") or (stages and stages[-1][0] == "complete")):
                break
            try:
                frame = json.loads(await asyncio.wait_for(ws.recv(), 1))
            except asyncio.TimeoutError:
                continue
            if frame.get("channel") == "adapters:compatibility-proof-progress":
                stages.append((frame["payload"]["stage"], frame["payload"]["detail"]))
            if frame.get("channel") == "resource:state":
                states.append(frame["payload"])
        answer = await task
    return answer, stages, states


def check_proof(core, pack, answer, coin, vram):
    data = answer.get("data") or {}
    check("proof answered ok", answer.get("ok") is True, answer)
    folder = os.path.join(core.adapters, "engine-compatibility", data.get("proofId", "-"))
    path = os.path.join(folder, "proof.json")
    with open(path, encoding="utf-8") as f:
        eq("proof.json is the answer", json.load(f), data)
    node = node_checks(path)
    check("proof.json is JSON.stringify(_, null, 2) exactly (no final line break)", node["same"])
    eq("proof keys", node["keys"][""],
       ["proofId", "completedAt", "adapter", "engine", "empty", "loaded", "selectedAdapter", "audio"])
    eq("adapter keys", node["keys"][".adapter"], ["id", "sha256", "format"])
    eq("engine keys", node["keys"][".engine"], ["id", "version", "executableSha256", "help",
                                               "ordinaryEngineRestored"])
    for snap in (".empty", ".loaded"):
        eq(snap + " keys", node["keys"][snap], ["startupMs", "vramMb", "lmModels", "synthModels", "adapters"])
    eq("audio keys", node["keys"][".audio"], ["firstId", "firstSha256", "secondId", "secondSha256"])
    eng = data["engine"]
    eq("engine id and version", (eng["id"], eng["version"], eng["ordinaryEngineRestored"]), (PLUGIN, "0.1.4", True))
    eq("executableSha256 is sha256sum", eng["executableSha256"], sha256sum(pack.exe))
    check("help is the stand-in's text plus a line feed", eng["help"].startswith("usage: ace-server.exe") and
          eng["help"].endswith("tests.\n\n"), eng["help"])
    eq("empty snapshot adapters", data["empty"]["adapters"], [])
    eq("loaded snapshot adapters", data["loaded"]["adapters"], [data["selectedAdapter"]])
    eq("vramMb", (data["empty"]["vramMb"], data["loaded"]["vramMb"]), (vram, vram))
    check("startupMs whole", all(isinstance(data[s]["startupMs"], int) for s in ("empty", "loaded")), data)
    a, b = os.path.join(folder, "audio", "A.wav"), os.path.join(folder, "audio", "B.wav")
    eq("audio digests are sha256sum", (data["audio"]["firstSha256"], data["audio"]["secondSha256"]),
       (sha256sum(a), sha256sum(b)))
    eq("audio ids", (data["audio"]["firstId"], data["audio"]["secondId"]), ("A", "B"))
    for w in (a, b):
        eq("soxi reads " + w, out("soxi", "-r", w).strip(), "48000")
    check("the takes differ", data["audio"]["firstSha256"] != data["audio"]["secondSha256"])
    synth = [r for r in pack.read_records() if r["kind"] == "synth"][-2:]
    off = [r for r in synth if not r.get("adapter")]
    want = a if coin else b
    eq("the adapter-off take is the expected label", [r["wavSha256"] for r in off], [sha256sum(want)])
    eq("no working root left", working_roots(core), [])
    return data


def case_proof(work):
    plugins = os.path.join(work, "plugins")
    pack = Pack(plugins)
    fake_nvidia(work)
    core = Core(work, plugins)
    try:
        write(core.coin_file, b"1")
        wait_ordinary(pack, 1)
        src = os.path.join(work, "src", "style.safetensors")
        write(src, safetensors("a proof style"))
        adapter_id = core.import_adapter(src, "safetensors")
        before = len(pack.read_records())
        answer, stages, states = asyncio.run(proof_with_events(core, adapter_id))
        eq("stages in order", [(s, d) for s, d in stages], [(s, d) for s, d, _ in STAGES])
        eq("detail UTF-8 lengths", [len(d.encode()) for _, d in stages], [n for _, _, n in STAGES])
        check("paused during the run", any(s.get("detail") == PAUSE for s in states), states)
        eq("no pause after the run", resource_state(core).get("detail"), None)
        data = check_proof(core, pack, answer, True, 1200)
        eq("selected adapter is the file's stem", data.get("selectedAdapter"), "adapter")
        recs = pack.read_records()[before:]
        launches = [r["argv"] for r in recs if r["kind"] == "start"]
        kinds = []
        for argv in launches:
            root = argv[argv.index("--adapters") + 1] if "--adapters" in argv else ""
            kinds.append(os.path.basename(root) if "adapter-proof-" in root else "ordinary")
            check("launch keeps the pack's five arguments first", argv[:5] == ARGS, argv)
        eq("five launches", kinds, ["empty", "adapters", "empty", "adapters", "ordinary"])
        eq("one --help", len([r for r in recs if r["kind"] == "help"]), 1)
        lm = [r for r in recs if r["kind"] == "lm"]
        eq("one /lm with the fixed seeds", [(r["seed"], r["lmSeed"]) for r in lm], [(1857349211, 1285977421)])
        synth = [r for r in recs if r["kind"] == "synth"]
        eq("two /synth, the adapter only in the second",
           [(r["seed"], r["lmSeed"], r["adapter"], r["lmCodes"]) for r in synth],
           [(1857349211, 1285977421, None, True), (1857349211, 1285977421, "adapter", True)])

        # The other coin, and no GPU reading.
        write(core.coin_file, b"0")
        write(os.path.join(work, "gpu-off"), b"")
        answer, stages, _ = asyncio.run(proof_with_events(core, adapter_id))
        eq("second run: stages", [s for s, _ in stages], [s for s, _, _ in STAGES])
        second = check_proof(core, pack, answer, False, None)
        eq("same adapter, same engine digest", (second["adapter"], second["engine"]["executableSha256"]),
           (data["adapter"], data["engine"]["executableSha256"]))
        eq("same takes, other labels", sorted([second["audio"]["firstSha256"], second["audio"]["secondSha256"]]),
           sorted([data["audio"]["firstSha256"], data["audio"]["secondSha256"]]))

        # Generation is not held any more: a take queued now completes.
        entry = core.call("queue:enqueue", {"prompt": "after the proof", "durationSec": 4,
                                            "preset": "turbo-validated"})
        check("take enqueued", entry.get("ok") is True, entry)

        def take_done():
            snap = core.call("queue:snapshot").get("data") or {}
            return any(e.get("status") == "done" for e in snap.get("entries", []))

        wait_for("the take queued after the proof completes", take_done)
    finally:
        core.stop()


def failed_case(core, pack, what, run, want, pack_passed):
    seen = proof_folders(core)
    ordinary_before, starts_before = len(ordinary_starts(pack)), len(starts(pack))
    answer = run()
    eq(what + ": answer", answer, {"ok": False, "error": want})
    new = sorted(proof_folders(core) - seen)
    eq(what + ": one new proof folder", len(new), 1)
    if new:
        with open(os.path.join(new[0], "proof.json")) as f:
            record = json.load(f)
        eq(what + ": failure record keys", list(record), ["proofId", "completedAt", "outcome", "error", "adapterId"])
        eq(what + ": failure record", (record.get("outcome"), record.get("error"), os.path.basename(new[0])),
           ("failed", want, record.get("proofId")))
    # The clean-up restarts the engine before the gesture answers.
    if pack_passed:
        eq(what + ": the ordinary engine started once more", len(ordinary_starts(pack)), ordinary_before + 1)
        last = starts(pack)[-1]["argv"]
        check(what + ": the ordinary engine is the last launch", not any("adapter-proof-" in a for a in last), last)
    else:
        eq(what + ": no restart", len(starts(pack)), starts_before)
    eq(what + ": no working root", working_roots(core), [])
    eq(what + ": hold released", resource_state(core).get("detail"), None)


def case_faults(work):
    plugins = os.path.join(work, "plugins")
    pack = Pack(plugins)
    fake_nvidia(work)
    core = Core(work, plugins, {"VOREL_TEST_PROOF_HELP_MS": "10000"})
    try:
        wait_ordinary(pack, 1)
        src = os.path.join(work, "src", "style.safetensors")
        write(src, safetensors("fault style"))
        adapter_id = core.import_adapter(src, "safetensors")
        peft = os.path.join(work, "src", "peft")
        write(os.path.join(peft, "adapter_model.safetensors"), safetensors("peft weights"))
        write(os.path.join(peft, "adapter_config.json"), b'{"r": 8}')
        peft_id = core.import_adapter(peft, "peft")
        with open(pack.exe, "rb") as f:
            exe_bytes = f.read()

        def restore_pack():
            with open(pack.exe, "wb") as f:
                f.write(exe_bytes)
            pack.write_manifest()
            pack.set_current("0.1.4")
            if os.path.exists(pack.faults):
                os.remove(pack.faults)

        def other_version():
            folder = os.path.join(plugins, PLUGIN, "0.1.5")
            shutil.copytree(pack.folder, folder, dirs_exist_ok=True)
            pack.set_current("0.1.5")

        def exe_edit(data):
            def edit():
                with open(pack.exe, "wb") as f:
                    f.write(data)
            return edit

        item = os.path.join(core.adapters, "items", adapter_id, "adapter.safetensors")
        with open(item, "rb") as f:
            item_bytes = f.read()
        changed = bytearray(item_bytes)
        changed[-1] ^= 1
        config = os.path.join(core.adapters, "items", peft_id, "adapter_config.json")

        def restore_items():
            os.chmod(item, 0o644)
            with open(item, "wb") as f:
                f.write(item_bytes)
            with open(config, "wb") as f:
                f.write(b'{"r": 8}')

        m1 = "Engine compatibility proof requires active tq.vorel.engine.acestep@0.1.4"
        m2 = "The active engine manifest is not the expected signed ACE-Step 0.1.4 pack"
        m3 = "The active engine manifest has no valid executable integrity record"
        one = "The engine did not expose exactly one adapter from the temporary proof root"
        unknown = "safetensors-" + "0" * 64
        # One byte of the module's description: the file still runs.
        changed_exe = exe_bytes.replace(b"A stand-in", b"A stand-on", 1)
        table = [
            ("version 0.1.5", other_version, adapter_id, m1, False),
            ("reordered arguments", lambda: pack.write_manifest(args=ARGS[::-1]), adapter_id, m2, False),
            ("upper-case asset digest", lambda: pack.write_manifest(upper=True), adapter_id, m3, False),
            ("executable one byte longer", exe_edit(exe_bytes + b"\n"), adapter_id,
             "Engine executable bytes exceed the signed manifest", True),
            ("executable one byte shorter", exe_edit(exe_bytes[:-1]), adapter_id,
             "Engine executable bytes differ from the signed manifest", True),
            ("executable one byte changed", exe_edit(bytes(changed_exe)), adapter_id,
             "The installed ACE-Step executable does not match the signed manifest", True),
            ("help exits 2", lambda: pack.set_faults({"help": "exit2"}), adapter_id,
             "ACE-Step --help failed: standin help failure: exit 2\n", True),
            ("upper-case adapter id", None, adapter_id.upper(), "adapter identity is invalid", True),
            ("unknown adapter id", None, unknown, "unknown adapter " + unknown, True),
            ("adapter changed at the same size", lambda: write(item, bytes(changed)), adapter_id,
             "adapter bytes no longer match their recorded hash", True),
            ("adapter_config.json past 1 MiB", lambda: write(config, b" " * 1048577), peft_id,
             "adapter source is not a supported regular file", True),
            ("no adapter exposed", lambda: pack.set_faults({"adapters": "none"}), adapter_id, one, True),
            ("two adapters exposed", lambda: pack.set_faults({"adapters": "two"}), adapter_id, one, True),
            ("no blueprint", lambda: pack.set_faults({"lm": "no-codes"}), adapter_id,
             "The empty-root comparison did not return a reusable LM blueprint", True),
        ]
        for what, setup, target, want, passed in table:
            if setup:
                setup()
            failed_case(core, pack, what, lambda: core.prove(target), want, passed)
            restore_pack()
            restore_items()

        # The executable one byte longer is read no further than its signed
        # size and one chunk: the Core's rchar grows by less than a chunk
        # beyond the signed size, though the file is far longer.
        signed = len(exe_bytes)
        with open(pack.exe, "wb") as f:
            f.write(exe_bytes + b"#" * (64 * 1048576))

        def rchar():
            with open("/proc/%d/io" % core.proc.pid) as f:
                return int([l for l in f if l.startswith("rchar")][0].split()[1])

        before = rchar()
        r = core.prove(adapter_id)
        eq("long executable: answer", r, {"ok": False, "error": "Engine executable bytes exceed the signed manifest"})
        check("long executable read only to its signed size and one chunk",
              rchar() - before < signed + 262144 + 16 * 1048576, rchar() - before)
        restore_pack()

        # 70,000 bytes of help pass, cut to 65,536.
        pack.set_faults({"help": "big"})
        r = core.prove(adapter_id)
        check("big help: the proof passes", r.get("ok") is True, r)
        eq("big help: cut at 65,536 bytes", (r.get("data") or {}).get("engine", {}).get("help"), "h" * 65536)
        restore_pack()

        # A queued take refuses the engine change; nothing is held.
        core.call("queue:pause")
        queued = core.call("queue:enqueue", {"prompt": "waiting", "durationSec": 4, "preset": "turbo-validated"})
        check("take queued while paused", queued.get("ok") is True, queued)
        failed_case(core, pack, "a queued take", lambda: core.prove(adapter_id),
                    "empty the generation queue before running an engine compatibility proof", False)
        core.call("queue:resume")

        def queue_idle():
            r = core.call("queue:snapshot")
            entries = (r.get("data") or {}).get("entries", [])
            return r.get("ok") is True and all(e.get("status") in ("done", "failed", "cancelled") for e in entries)

        wait_for("the queued take finished", queue_idle)

        # A help that never ends: killed at the limit, and a second proof
        # during it is refused at once.
        pack.set_faults({"help": "hang"})
        helps = len([x for x in pack.read_records() if x["kind"] == "help"])
        import concurrent.futures
        with concurrent.futures.ThreadPoolExecutor(1) as ex:
            first = ex.submit(core.prove, adapter_id)
            wait_for("the hanging help started",
                     lambda: len([x for x in pack.read_records() if x["kind"] == "help"]) > helps)
            folders = proof_folders(core)
            eq("a second proof during one", core.prove(adapter_id),
               {"ok": False, "error": "a compatibility proof or actions probe is already running"})
            eq("the refused proof left no folder", len(proof_folders(core) - folders), 0)
            eq("help hang", first.result(timeout=300),
               {"ok": False, "error": "ACE-Step --help failed: the engine did not answer --help in time"})
        hung = [x for x in pack.read_records() if x["kind"] == "help"][-1]["pid"]

        def hung_gone():
            try:
                with open("/proc/%d/stat" % hung) as f:
                    return f.read().split(") ")[1].startswith("Z")
            except (OSError, IndexError):
                return True

        wait_for("the hanging help process is gone", hung_gone)
        restore_pack()
        eq("after the faults: hold released", resource_state(core).get("detail"), None)
    finally:
        core.stop()


def main():
    work = tempfile.mkdtemp(prefix="vorel-proof-")
    try:
        {"proof": case_proof, "faults": case_faults}[CASE](work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d failure(s)" % len(failures), file=sys.stderr)
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
