"""Engine-v2 takes in the built program, against the stand-in engine installed
as a real plugin and run through the real sidecar supervisor.

Usage: engine_system_test.py <case> <vorel>

Cases: end_to_end (a take from the queue to the library, the live
descriptor reused, the recipe as the engine got it, the id encoding), faults
(one take per fault switch with its code and message, cancel of a hung post,
the cancel left after a failed run, the probe verb without an engine),
deadline (run with the test build whose job-client clock the test moves: an
engine that runs forever meets the 20-minute poll deadline, and the live
descriptor is fetched again once its 30 s are over; a stop while the engine
holds its answer to the post cancels the job that answer names)."""
import asyncio
import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time

CASE, PROGRAM = sys.argv[1], sys.argv[2]
HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "..", "standins", "engine_v2_standin.py")
PLUGIN = "tq.vorel.engine.standin"
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import vorel_testkit as kit  # noqa: E402
from vorel_testkit import check, eq, failures, wait_entry  # noqa: E402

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


def install(plugins, work, switches):
    """The stand-in as an installed plugin: manifest, descriptor, program."""
    folder = os.path.join(plugins, PLUGIN, "1.0.0")
    os.makedirs(folder)
    shutil.copy(STANDIN, os.path.join(folder, "engine_v2_standin.py"))
    os.chmod(os.path.join(folder, "engine_v2_standin.py"), 0o755)
    with open(os.path.join(folder, "engine.json"), "w") as f:
        json.dump(DESCRIPTOR, f, indent=2)
    counts = os.path.join(work, "counts.json")
    recipe = os.path.join(work, "recipe.json")
    manifest = {
        "id": PLUGIN, "name": "Stand-in engine", "version": "1.0.0", "kind": "engine",
        "hostMinVersion": "0.0.1", "capabilities": [], "assets": [], "license": "MIT",
        "author": {"name": "tests"},
        "executable": {"bin": "engine_v2_standin.py",
                       "args": ["--descriptor", "engine.json", "--count-file", counts,
                                "--recipe-file", recipe] + switches},
        "engine": {"protocolVersion": 2, "descriptorAsset": "engine.json", "execution": "local-sidecar"},
    }
    with open(os.path.join(folder, "manifest.json"), "w") as f:
        json.dump(manifest, f)
    with open(os.path.join(plugins, PLUGIN, "current.txt"), "w") as f:
        f.write("1.0.0\n")
    return folder, counts, recipe


def Core(profile, plugins):
    return kit.Core(PROGRAM, profile, env={"VOREL_PLUGINS_DIR": plugins})


def enqueue(core, **extra):
    req = {"prompt": "a bright song", "durationSec": 3, "preset": "fast"}
    req.update(extra)
    data = core.ok("queue:enqueue", req) or {}
    entries = data.get("entries", []) if isinstance(data, dict) else []
    return entries[-1]["id"] if entries else data.get("id")


def read_counts(path):
    try:
        with open(path) as f:
            return json.load(f)
    except OSError:
        return {}


def case_end_to_end(work):
    import websockets
    plugins = os.path.join(work, "plugins")
    folder, counts, recipe_file = install(plugins, work, ["--preview"])
    core = Core(os.path.join(work, "profile"), plugins)
    engines = core.ok("engine:list") or []
    eq("one engine listed", [e["id"] for e in engines], [PLUGIN])
    if engines:
        eq("protocol", engines[0]["protocol"], 2)
        eq("readiness", engines[0]["readiness"], "ready")
        eq("selected", engines[0]["selected"], True)

    async def follow():
        bearer = "vorel.bearer." + core.token
        ws = await websockets.connect("ws://127.0.0.1:%d/v1/events" % core.port, subprotocols=["vorel.v1", bearer])
        loop = asyncio.get_running_loop()
        entry = await loop.run_in_executor(None, lambda: enqueue(core, lyrics="la la la"))
        statuses = []
        while True:
            msg = json.loads(await asyncio.wait_for(ws.recv(), 60))
            if msg["channel"] != "queue:snapshot":
                continue
            for e in msg["payload"]["entries"]:
                if e["id"] == entry:
                    if not statuses or statuses[-1] != e["status"]:
                        statuses.append(e["status"])
                    if e["status"] in ("done", "failed"):
                        await ws.close()
                        return entry, statuses, e
    entry, statuses, last = asyncio.run(follow())
    eq("snapshot frames end done", statuses[-1:], ["done"])
    check("the take ran", "running" in statuses, repr(statuses))
    track_id = last.get("job", {}).get("result", {}).get("trackId")
    check("a track id", bool(track_id), repr(last))

    listing = core.ok("library:list") or []
    tracks = listing.get("tracks", []) if isinstance(listing, dict) else listing
    track = next((t for t in tracks if t.get("id") == track_id), None)
    check("library holds the track", track is not None, repr(listing)[:400])
    if track:
        check("generationJobId recorded", bool(track.get("generationJobId")), repr(track))
        audio = track.get("filePath", "")
        if not os.path.isabs(audio):
            found = [os.path.join(d, "audio.wav") for d, _, files in os.walk(core.data) if "audio.wav" in files]
            audio = found[0] if len(found) == 1 else audio
        tdir = os.path.dirname(audio)
        if os.path.exists(audio):
            secs = float(subprocess.run(["soxi", "-D", audio], capture_output=True, text=True).stdout)
            check("audio lasts what the recipe asked", abs(secs - 3.0) < 0.01, str(secs))
        else:
            check("audio.wav exists", False, audio)
        check("generation.json beside it", os.path.exists(os.path.join(tdir, "generation.json")), tdir)
        check("preview.wav beside it", os.path.exists(os.path.join(tdir, "preview.wav")), tdir)

    with open(recipe_file) as f:
        body = json.load(f)
    recipe = body["recipe"]
    eq("lyrics reach the engine", recipe.get("lyrics"), "la la la")
    with open(os.path.join(folder, "engine.json"), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    sha = subprocess.run(["sha256sum", os.path.join(folder, "engine.json")], capture_output=True, text=True)
    eq("descriptorHash is sha256sum of the file", recipe.get("descriptorHash"), sha.stdout.split()[0])
    eq("python agrees", digest, recipe.get("descriptorHash"))
    eq("providerId is the plugin id", recipe.get("providerId"), PLUGIN)
    node = subprocess.run(["node", "-e", "process.stdout.write(encodeURIComponent('j/1 x'))"],
                          capture_output=True, text=True).stdout
    eq("node encodes the engine id as the stand-in expects", node, "j%2F1%20x")
    node_len = subprocess.run(["node", "-e", "process.stdout.write(String(Buffer.byteLength(%s)))"
                               % json.dumps(recipe["prompt"])], capture_output=True, text=True).stdout
    check("prompt within its byte bound", int(node_len) <= 4096, node_len)

    second = enqueue(core)
    e2 = wait_entry(core, second, ("done", "failed"))
    eq("second take done", e2.get("status"), "done")
    c = read_counts(counts)
    eq("one live descriptor request for two takes within 30 s", c.get("GET /v2/descriptor"), 1)
    check("polls reached the stand-in encoded", c.get("GET /v2/jobs/{id}", 0) >= 2, repr(c))
    eq("no cancel sent for good takes", c.get("POST /v2/jobs/{id}/cancel"), None)
    eq("stop", core.stop(), 0)


FAULTS = [
    (["--post-fault", "null"], "engine_error", "Cannot read properties of null (reading 'jobId')"),
    (["--post-fault", "empty-object"], "bad_response", "engine did not return a job id"),
    (["--post-fault", "empty-string"], "bad_response", "engine did not return a job id"),
    (["--post-fault", "number"], "bad_response", "engine did not return a job id"),
    (["--post-fault", "503"], "post_failed", "/v2/jobs answered HTTP 503"),
    (["--poll-fault", "extra-key"], "bad_job_state", "job.extra: unknown field"),
    (["--poll-fault", "done-at-0.9"], "bad_job_state", "job.progress: done requires 1"),
    (["--poll-fault", "no-mix"], "no_mix", "engine returned no mix output"),
    (["--poll-fault", "parent"], "bad_outputs", "outputs[0].path: output path has empty, dot, or parent segments"),
    (["--poll-fault", "absolute"], "bad_outputs", "outputs[0].path: output path is absolute"),
    (["--poll-fault", "symlink-file"], "output_escaped", "engine output is not an ordinary file"),
    (["--poll-fault", "symlink-dir"], "output_escaped", "engine output escaped its staging directory"),
    (["--poll-fault", "big-answer"], "engine_error", "response body is too large"),
    (["--poll-fault", "error"], "oom", "out of memory"),
    (["--descriptor-fault", "other-family"], "engine_error",
     "live engine descriptor rejected: live.engineFamily: does not match the signed descriptor"),
    (["--descriptor-fault", "broaden"], "engine_error",
     "live engine descriptor rejected: live.phases.extra: live descriptor broadens the signed claim"),
    (["--descriptor-fault", "not-json"], "engine_error", "live engine descriptor is not valid JSON"),
    (["--descriptor-fault", "size-131073"], "engine_error", "live engine descriptor exceeds the size cap"),
]


def case_faults(work):
    # The probe verb without an engine, and the hold released after it.
    core = Core(os.path.join(work, "empty"), os.path.join(work, "no-plugins"))
    r = core.call("engine:actions-probe")
    eq("probe without an engine", r.get("error"), "No engine is installed")
    snap = core.ok("queue:snapshot") or {}
    check("generation not held after the probe", "pauseReason" not in snap or not snap.get("paused"), repr(snap))
    r = core.call("engine:select", "x" * 129)
    eq("engine:select refuses a long id", r.get("error"), "engine id is invalid")
    eq("stop", core.stop(), 0)

    for i, (switches, code, message) in enumerate(FAULTS):
        w = os.path.join(work, "f%d" % i)
        os.makedirs(w)
        _, counts, _ = install(os.path.join(w, "plugins"), w, switches)
        core = Core(os.path.join(w, "profile"), os.path.join(w, "plugins"))
        entry = enqueue(core)
        e = wait_entry(core, entry, ("failed", "done"))
        err = e.get("error") or {}
        eq("%s: code" % switches[1], err.get("code"), code)
        eq("%s: message" % switches[1], err.get("message"), message)
        if switches == ["--poll-fault", "done-at-0.9"]:
            wait_count(counts, "POST /v2/jobs/{id}/cancel", 1)
        if switches[0] == "--post-fault":
            eq("%s: no cancel without an engine job" % switches[1],
               read_counts(counts).get("POST /v2/jobs/{id}/cancel"), None)
        eq("stop", core.stop(), 0)
        if switches == ["--poll-fault", "done-at-0.9"]:
            # Counted once the program has ended: no second cancel came later.
            eq("a bad state leaves one cancel", read_counts(counts).get("POST /v2/jobs/{id}/cancel"), 1)

    # A post that never answers ends on queue:cancel: after the cancel limit, which leaves the
    # engine time to answer with the job to cancel (the wait is only a failure guard).
    w = os.path.join(work, "hang")
    os.makedirs(w)
    _, counts, _ = install(os.path.join(w, "plugins"), w, ["--post-fault", "hang"])
    core = Core(os.path.join(w, "profile"), os.path.join(w, "plugins"))
    entry = enqueue(core)
    wait_count(counts, "POST /v2/jobs", 1, timeout=60)
    core.ok("queue:cancel")
    e = wait_entry(core, entry, ("cancelled", "failed", "done"))
    eq("hung post: cancelled", e.get("status"), "cancelled")
    eq("hung post: no cancel without an engine job", read_counts(counts).get("POST /v2/jobs/{id}/cancel"), None)
    eq("stop", core.stop(), 0)


def wait_count(counts, key, at_least, timeout=30):
    end = time.monotonic() + timeout
    # One look after the deadline too, as in wait_entry.
    while True:
        late = time.monotonic() >= end
        c = read_counts(counts)
        if c.get(key, 0) >= at_least:
            return c
        if late:
            break
        time.sleep(0.05)
    check("stand-in counted %d of %s" % (at_least, key), False, repr(read_counts(counts)))
    return read_counts(counts)


def case_deadline(work):
    _, counts, _ = install(os.path.join(work, "plugins"), work, ["--poll-fault", "running-forever"])
    core = Core(os.path.join(work, "profile"), os.path.join(work, "plugins"))
    poll = "GET /v2/jobs/{id}"
    entry = enqueue(core)
    polls = wait_count(counts, poll, 2).get(poll, 0)
    # Just short of 20 minutes on the job client's clock: still following.
    core.ok("test:engine-clock", 1190000)
    wait_count(counts, poll, polls + 2)
    e = wait_entry(core, entry, ("running", "failed", "done"), timeout=5)
    eq("still running short of the deadline", e.get("status"), "running")
    # Past it: the run ends on the next poll, with one cancel sent.
    core.ok("test:engine-clock", 20000)
    e = wait_entry(core, entry, ("failed", "done", "cancelled"), timeout=10)
    err = e.get("error") or {}
    eq("deadline: status", e.get("status"), "failed")
    eq("deadline: code", err.get("code"), "timeout")
    eq("deadline: message", err.get("message"), "engine job timed out")
    c = wait_count(counts, "POST /v2/jobs/{id}/cancel", 1, timeout=5)
    eq("one cancel after the deadline", c.get("POST /v2/jobs/{id}/cancel"), 1)
    eq("one live descriptor request so far", c.get("GET /v2/descriptor"), 1)
    # The clock is now far beyond the descriptor's 30 s: the next take asks
    # the engine again.
    # (A failed take pauses the queue until the user resumes it.)
    second = enqueue(core)
    core.ok("queue:resume")
    c = wait_count(counts, "POST /v2/jobs", 2)
    eq("live descriptor fetched again after 30 s", c.get("GET /v2/descriptor"), 2)
    core.ok("queue:cancel")
    e = wait_entry(core, second, ("cancelled", "failed", "done"), timeout=10)
    eq("second take cancelled", e.get("status"), "cancelled")
    eq("stop", core.stop(), 0)

    # A stop while the engine holds its answer to the post (this build's
    # cancel limit outlasts any load): the job the answer then names is
    # cancelled once, not left running on the engine.
    w = os.path.join(work, "held")
    os.makedirs(w)
    _, counts, _ = install(os.path.join(w, "plugins"), w, ["--post-fault", "held"])
    core = Core(os.path.join(w, "profile"), os.path.join(w, "plugins"))
    entry = enqueue(core)
    wait_count(counts, "POST /v2/jobs", 1)
    # queue:cancel answers once the take has ended: it runs beside the
    # release, which follows the pause the cancel publishes before it stops
    # the job.
    cancel = threading.Thread(target=core.ok, args=("queue:cancel",))
    cancel.start()
    end = time.monotonic() + 60
    while time.monotonic() < end and not (core.ok("queue:snapshot") or {}).get("paused"):
        time.sleep(0.02)
    with open(counts + ".release", "w"):
        pass
    cancel.join()
    e = wait_entry(core, entry, ("cancelled", "failed", "done"))
    eq("held post: cancelled", e.get("status"), "cancelled")
    wait_count(counts, "POST /v2/jobs/{id}/cancel", 1)
    eq("stop", core.stop(), 0)
    eq("held post: one cancel for the job it started", read_counts(counts).get("POST /v2/jobs/{id}/cancel"), 1)


def main():
    work = tempfile.mkdtemp(prefix="vorel-engine-")
    try:
        {"end_to_end": case_end_to_end, "faults": case_faults, "deadline": case_deadline}[CASE](work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d check(s) failed" % len(failures), file=sys.stderr)
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
