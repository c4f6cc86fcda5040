"""ACE-Step takes in the built program, against the stand-in ACE-Step server
installed as the plugin tq.vorel.engine.acestep and run by the real sidecar
supervisor.

Usage: ace_system_test.py <case> <vorel>

Cases: end_to_end (engine:info's profiles, a take from the queue to the
library with its generation.json, the job ids as encodeURIComponent writes
them, a take stopped during synthesis, the actions probe and its evidence),
faults (one take per fault switch with its code and message)."""
import glob
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.request

CASE, PROGRAM = sys.argv[1], sys.argv[2]
HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "..", "standins", "ace_standin.py")
PLUGIN = "tq.vorel.engine.acestep"
TOKEN = "control-" + os.urandom(8).hex()
SOURCE_SHA256 = "73fa229fc367bc0106aa0b07fcaf5948d6511147b6781c8c2af021bfe6f18180"
PASS_NOTE = ("The engine returned an outpainted take of the expected length. Listen for continuity across the "
             "source boundary before building the Extend flow.")
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import vorel_testkit as kit  # noqa: E402
from vorel_testkit import check, eq, failures, wait_entry  # noqa: E402

def install(plugins, state):
    """The stand-in as an installed engine pack without an engine section."""
    folder = os.path.join(plugins, PLUGIN, "1.0.0")
    os.makedirs(folder)
    shutil.copy(STANDIN, os.path.join(folder, "ace_standin.py"))
    os.chmod(os.path.join(folder, "ace_standin.py"), 0o755)
    manifest = {
        "id": PLUGIN, "name": "ACE-Step", "version": "1.0.0", "kind": "engine",
        "hostMinVersion": "0.0.1", "capabilities": [], "assets": [], "license": "MIT",
        "author": {"name": "tests"},
        "executable": {"bin": "ace_standin.py", "args": ["--control-token", TOKEN, "--state-dir", state]},
    }
    with open(os.path.join(folder, "manifest.json"), "w") as f:
        json.dump(manifest, f)
    with open(os.path.join(plugins, PLUGIN, "current.txt"), "w") as f:
        f.write("1.0.0\n")


class Standin:
    def __init__(self, state):
        self.state = state
        self.port = None

    def _port(self):
        def read():
            try:
                with open(os.path.join(self.state, "port")) as f:
                    return int(f.read())
            except (OSError, ValueError):
                return None
        if self.port is None:
            self.port = kit.wait_until(read)
        if self.port is None:
            # What the Core saw of the stand-in's launches, beside this state folder.
            for log in glob.glob(os.path.join(os.path.dirname(self.state), "**", "sidecar-*.log"), recursive=True):
                with open(log, errors="replace") as f:
                    print("--- %s\n%s" % (log, f.read()[-3000:]), file=sys.stderr)
            raise AssertionError("the stand-in never wrote its port file in " + self.state)
        return self.port

    def _call(self, method, path, body=None):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self._port(), path), method=method,
                                     data=None if body is None else json.dumps(body).encode(),
                                     headers={"X-Standin-Control": TOKEN})
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read())

    def faults(self, **f):
        return self._call("POST", "/control/faults", f)

    def requests(self):
        return self._call("GET", "/control/requests")


def Core(profile, plugins):
    return kit.Core(PROGRAM, profile, env={"VOREL_PLUGINS_DIR": plugins})


def wait_running(core):
    """engine:info once the supervisor reports the stand-in running."""
    seen = {}

    def running():
        seen["info"] = core.call("engine:info").get("data") or {}
        return seen["info"] if seen["info"].get("running") and seen["info"].get("profiles") else None
    info = kit.wait_until(running, interval=0.1)
    if info is None:
        check("engine running with profiles", False, repr(seen.get("info")))
    return info or seen.get("info", {})


def enqueue(core, **extra):
    req = {"prompt": "a bright song", "durationSec": 4, "preset": "turbo-validated"}
    req.update(extra)
    data = core.ok("queue:enqueue", req) or {}
    entries = data.get("entries", []) if isinstance(data, dict) else []
    return entries[-1]["id"] if entries else data.get("id")


def node_encode(text):
    return subprocess.run(["node", "-e", "process.stdout.write(encodeURIComponent(process.argv[1]))", text],
                          capture_output=True, text=True).stdout


def sox_wav(seconds):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "out.wav")
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-e", "floating-point", "-b", "32", path,
                        "synth", "%.3f" % seconds, "sine", "440", "vol", "0.3"], capture_output=True, check=True)
        with open(path, "rb") as f:
            return f.read()


def track_folder(core, track_id):
    for d, _, files in os.walk(core.data):
        if "audio.wav" in files and track_id in d:
            return d
    found = [d for d, _, files in os.walk(core.data) if "audio.wav" in files]
    return found[-1] if found else None


def case_end_to_end(work):
    plugins, state = os.path.join(work, "plugins"), os.path.join(work, "state")
    install(plugins, state)
    standin = Standin(state)
    core = Core(os.path.join(work, "profile"), plugins)
    info = wait_running(core)
    eq("engine id", info.get("id"), PLUGIN)
    eq("three profiles", [p["id"] for p in info.get("profiles", [])],
       ["turbo-validated", "turbo-expert", "sft-experiment"])
    eq("operation view", (info.get("capabilities") or {}).get("lyrics"), "ace-structured")
    eq("server view", (info.get("runtime") or {}).get("version"), "1.5.0-standin")

    # One take from the queue to the library.
    entry = enqueue(core, lyrics="la la la")
    e = wait_entry(core, entry, ("done", "failed"))
    eq("take done", e.get("status"), "done")
    track_id = (e.get("job") or {}).get("result", {}).get("trackId")
    listing = core.ok("library:list") or {}
    tracks = listing.get("tracks", []) if isinstance(listing, dict) else listing
    check("library lists the track", any(t.get("id") == track_id for t in tracks), repr(listing)[:400])
    reqs = standin.requests()
    lm = [r for r in reqs if r.get("kind") == "lm"]
    synth = [r for r in reqs if r.get("kind") == "synth"]
    eq("one /lm", len(lm), 1)
    eq("one /synth", len(synth), 1)
    folder = track_folder(core, track_id or "")
    check("track folder", folder is not None)
    if lm and synth and folder:
        lm_id, synth_id = lm[0]["jobId"], synth[0]["jobId"]
        with open(os.path.join(folder, "generation.json")) as f:
            gen = json.load(f)
        eq("phases", [p["phase"] for p in gen["phases"]], ["lm", "synth", "finishing"])
        eq("phase job ids", [p.get("engineJobId") for p in gen["phases"]], [lm_id, str(synth_id), None])
        eq("lyrics reach /lm", lm[0]["body"].get("lyrics"), "la la la")
        eq("/lm caption", lm[0]["body"].get("caption"), "a bright song")
        eq("/synth output format", synth[0]["body"][0].get("output_format"), "wav32")
        eq("/synth steps", synth[0]["body"][0].get("inference_steps"), 8)
        # The ids reach the stand-in as encodeURIComponent writes them.
        for r in reqs:
            if r.get("kind") in ("result", "status", "cancel"):
                want = "/job?id=" + node_encode(r["id"])
                check("job path encoded: %r" % r["path"], r["path"].startswith(want + "&") or r["path"] == want,
                      repr(r))
        eq("lm id seen encoded", any(r.get("id") == lm_id and r.get("kind") == "result" for r in reqs), True)
        audio = os.path.join(folder, "audio.wav")
        with open(audio, "rb") as f:
            stored = f.read()
        eq("audio.wav is the WAV sent, byte for byte", hashlib.sha256(stored).hexdigest(),
           hashlib.sha256(sox_wav(4)).hexdigest())
        soxi = subprocess.run(["soxi", "-D", audio], capture_output=True, text=True)
        check("soxi reads audio.wav", soxi.returncode == 0 and abs(float(soxi.stdout) - 4) < 0.01, soxi.stdout)
    eq("no cancel for a good take", [r for r in reqs if r.get("kind") == "cancel"], [])

    # A take stopped during synthesis.
    standin.faults(synth_ms=120000)
    second = enqueue(core)
    kit.wait_until(lambda: any(r.get("kind") == "synth" for r in standin.requests()[len(reqs):]))
    core.ok("queue:cancel")
    e2 = wait_entry(core, second, ("cancelled", "failed", "done"))
    eq("stopped take", e2.get("status"), "cancelled")
    job_error = (e2.get("job") or {}).get("error") or e2.get("error")
    if job_error:
        eq("stopped take's error", job_error.get("message"), "generation stopped")
    # The entry turns "cancelled" before the cancel request necessarily reaches the stand-in.
    kit.wait_until(lambda: any(r.get("kind") == "cancel" for r in standin.requests()[len(reqs):]))
    later = standin.requests()[len(reqs):]
    synth2 = [r for r in later if r.get("kind") == "synth"]
    cancels = [r for r in later if r.get("kind") == "cancel"]
    eq("one cancel for the stopped synthesis", [c["id"] for c in cancels],
       [str(synth2[0]["jobId"])] if synth2 else ["?"])
    standin.faults()

    # The actions probe.
    probe = core.call("engine:actions-probe")
    data = probe.get("data") or {}
    eq("probe passed", data.get("passed"), True)
    eq("probe note", data.get("note"), PASS_NOTE)
    eq("probe engine", (data.get("engineId"), data.get("engineVersion")), (PLUGIN, "1.0.0"))
    eq("probe output length", data.get("outputSec"), 10)
    eq("evidence answers the same record", core.call("engine:actions-evidence").get("data"), data)
    probes = [r for r in standin.requests() if r.get("kind") == "probe"]
    if probes:
        eq("probe parts", probes[0]["parts"], ["request", "audio"])
        eq("probe file name", probes[0]["filename"], "probe-source.wav")
        eq("probe audio equals the stand-in's own clip", probes[0]["audioMatches"], True)
        eq("probe form", probes[0]["form"], {
            "caption": "warm analog synthesizer arpeggio, steady tempo, clean mix", "lyrics": "[Instrumental]",
            "task_type": "repaint", "repainting_start": 6, "repainting_end": 10, "seed": 727565403,
            "output_format": "wav32"})
    else:
        check("the probe reached the stand-in", False)
    source = os.path.join(core.data, "engine-actions-probe", "source.wav")
    sha = subprocess.run(["sha256sum", source], capture_output=True, text=True).stdout.split()
    eq("source.wav digest", sha[:1], [SOURCE_SHA256])
    with open(os.path.join(core.data, "engine-actions-probe.json")) as f:
        eq("record file", json.load(f), data)
    # The page hears both clips through the media route on the same root.
    for kind, name in (("source", "source.wav"), ("result", "result.wav")):
        got = subprocess.run(["curl", "-s", "-H", "Authorization: Bearer " + core.token,
                              core.url + "/v1/media/probe/" + kind], capture_output=True).stdout
        with open(os.path.join(core.data, "engine-actions-probe", name), "rb") as f:
            eq("media route serves %s" % name, hashlib.sha256(got).hexdigest(), hashlib.sha256(f.read()).hexdigest())
    os.remove(os.path.join(core.data, "engine-actions-probe", "result.wav"))
    eq("media recomputed", (core.call("engine:actions-evidence").get("data") or {}).get("mediaAvailable"), False)
    eq("stop", core.stop(), 0)


# (faults, code, message, cancels expected for the take's synth job)
FAULTS = [
    ({"lm": "five"}, None, None, 0),
    ({"result": "bare"}, None, None, 0),
    ({"result": "no-audio"}, "no_audio", "no audio/wav part in the /synth response", 0),
    ({"result": "truncated"}, "bad_wav", "truncated_container: ", 0),
    ({"synth_post": 503}, "post_failed", "/synth -> HTTP 503", 0),
    ({"status": "FAILED"}, "job_failed", "synth job FAILED", 0),
    ({"result": "over-cap"}, "engine_error", "response body is too large", 1),
]


def case_faults(work):
    plugins, state = os.path.join(work, "plugins"), os.path.join(work, "state")
    install(plugins, state)
    standin = Standin(state)
    core = Core(os.path.join(work, "profile"), plugins)
    wait_running(core)
    standin.faults()
    def track_count():
        listing = core.ok("library:list") or []
        return len(listing.get("tracks", []) if isinstance(listing, dict) else listing)

    tracks_before = track_count()
    imported = 0
    for faults, code, message, cancels in FAULTS:
        seen = len(standin.requests())
        standin.faults(**faults)
        entry = enqueue(core)
        e = wait_entry(core, entry, ("failed", "done", "cancelled"))
        later = standin.requests()[seen:]
        if code is None:
            eq("%s: done" % faults, e.get("status"), "done")
            imported += 1
        else:
            err = e.get("error") or {}
            eq("%s: code" % faults, err.get("code"), code)
            check("%s: message" % faults, (err.get("message") or "").startswith(message), repr(err))
            core.ok("queue:resume")  # a failed take pauses the queue
        synth = [r for r in later if r.get("kind") == "synth" and "jobId" in r]
        n = len([r for r in later if r.get("kind") == "cancel" and synth and r["id"] == str(synth[0]["jobId"])])
        eq("%s: cancels" % faults, n, cancels)
        if faults == {"lm": "five"}:
            check("five LM objects still reach /synth", synth and len(synth[0]["body"]) == 5, repr(synth)[:300])
    standin.faults()
    eq("only the good takes were imported", track_count() - tracks_before, imported)
    eq("stop", core.stop(), 0)

    # /props faults, each on a fresh Core so that nothing is cached.
    props = [("html", "engine /props did not return JSON"), ("length", "engine /props response is too large"),
             ("bom", None), ("slow", "engine /props timed out")]
    for fault, error in props:
        w = os.path.join(work, "props-" + fault)
        os.makedirs(w)
        install(os.path.join(w, "plugins"), os.path.join(w, "state"))
        s = Standin(os.path.join(w, "state"))
        core = Core(os.path.join(w, "profile"), os.path.join(w, "plugins"))
        s._port()
        s.faults(props=fault)
        seen = {}

        def running():
            seen["info"] = core.call("engine:info").get("data") or {}
            return seen["info"].get("running")
        kit.wait_until(running, interval=0.1)
        info = seen.get("info", {})
        if error is None:
            eq("props %s: profiles" % fault, len(info.get("profiles", [])), 3)
        else:
            eq("props %s: runtimeError" % fault, info.get("runtimeError"), error)
        eq("stop", core.stop(), 0)


def main():
    work = tempfile.mkdtemp(prefix="vorel-ace-")
    try:
        {"end_to_end": case_end_to_end, "faults": case_faults}[CASE](work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d checks failed" % len(failures), file=sys.stderr)
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
