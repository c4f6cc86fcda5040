"""The Core's stores at start-up, from outside: the built program headless,
called over HTTP with Python's urllib, killed by strace's fault injection at
chosen system calls.

Usage: stores_system_test.py <case> <vorel>

Cases:
  unreadable  each store file unreadable in turn (a folder in its place, then
              no read permission, with the Core run so that file modes
              bind on it, as root without root's capabilities): the other
              subsystems' verbs still answer (with a bad queue document a
              processor analysis and a stem split still run), the store's
              own verbs refuse with their own error.
  ready       the verbs called right after the handshake line, over several
              starts: an answer is right or says "starting", never a wrong ok.
  moved       the data folder moved (VOREL_DATA_DIR) without VOREL_TRACKS_DIR:
              the library imports, lists and removes in the moved folder.
  leftovers   a removal killed before each of its steps, and a save killed
              between its steps: the next start finishes or undoes the
              removal and removes the save's temporary file, and no file
              that only looks like one.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import uuid

CASE, PROGRAM = sys.argv[1], sys.argv[2]
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from vorel_testkit import check, eq, failures, modes_bind  # noqa: E402


def clean_env(extra=None):
    env = dict(os.environ)
    for k in ("DISPLAY", "WAYLAND_DISPLAY", "VOREL_DATA_DIR", "VOREL_PLUGINS_DIR", "VOREL_TRACKS_DIR",
              "VOREL_OFFICIAL_BUILD"):
        env.pop(k, None)
    env.update(extra or {})
    return env


class Core:
    """One headless Core over `profile`; `prefix` runs it through another
    program (setpriv, strace)."""

    def __init__(self, profile, env=None, prefix=()):
        self.data = os.path.join(profile, "Vorel")
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(list(prefix) + [PROGRAM, "--headless", "--profile-dir", profile],
                                     stdout=subprocess.PIPE, stderr=self.err, env=clean_env(env),
                                     start_new_session=True)
        line = self.proc.stdout.readline().decode()
        self.handshake = json.loads(line) if line.strip() else {}
        self.url, self.token = self.handshake.get("url"), self.handshake.get("token")
        check("handshake", self.url, self.stderr())

    def call(self, verb, *args, timeout=60):
        req = urllib.request.Request(self.url + "/v1/ipc/" + verb, data=json.dumps(list(args)).encode(),
                                     headers={"Authorization": "Bearer " + self.token,
                                              "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read())
        except urllib.error.HTTPError as e:
            body = e.read()
            try:
                return json.loads(body)
            except ValueError:
                return {"ok": False, "http": e.code, "body": body.decode(errors="replace")}

    def stderr(self):
        self.err.seek(0)
        return self.err.read().decode(errors="replace")[-3000:]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        return self.proc.returncode


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def make_wav(path):
    """0.1 s of 16-bit mono silence."""
    import wave
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(b"\0\0" * 800)


def log_lines(data):
    out = []
    logs = os.path.join(data, "logs")
    for name in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
        with open(os.path.join(logs, name), errors="replace") as f:
            out += f.read().splitlines()
    return out


# One verb that only reads, per subsystem, and the store file each owns
# (relative to the data folder).
PROBES = [
    ("generation-queue.json", "queue:snapshot"),
    ("processor-jobs.json", "processors:settings"),
    ("stem-jobs.json", "stems:snapshot"),
    ("tracks/library.json", "library:list"),
    ("training/jobs.json", "training:list"),
    ("renderer-prefs.json", "renderer-prefs:get"),
    ("cloud-providers.json", "cloud-providers:snapshot"),
    ("local-model.json", "local-model:snapshot"),
]
# Stores whose every verb answers the read error while their file cannot be
# read, and reads it again on the next call once it can: a change verb each.
STRICT = {
    "processor-jobs.json": ("processors:set-default", "bpm-detect", "tq.vorel.builtin.dsp"),
    "stem-jobs.json": ("stems:set-settings", {"backend": "cpu"}),
}
# Verbs whose answer only appears once their service started: polled until
# they stop saying "starting".
STARTING = ("processors:settings", "stems:snapshot")


def settled(core, verb):
    for _ in range(1200):
        got = core.call(verb)
        if got.get("ok") or "starting" not in str(got.get("error")):
            return got
        time.sleep(0.05)
    return got


def probe_all(core, what, owner_store):
    for store, verb in PROBES:
        got = settled(core, verb)
        if store == owner_store and store in STRICT:
            unreadable = "could not read %s: " % os.path.basename(store)
            check("%s: %s answers the read error" % (what, verb),
                  got.get("ok") is False and got.get("error", "").startswith(unreadable), got)
            change = core.call(*STRICT[store])
            check("%s: %s answers the read error" % (what, STRICT[store][0]),
                  change.get("ok") is False and change.get("error", "").startswith(unreadable), change)
            continue
        if store == owner_store:
            # Its own verb may answer from memory (an empty store) or refuse,
            # but a refusal names the trouble, not another subsystem.
            if not got.get("ok"):
                check("%s: %s refuses with its own error" % (what, verb),
                      "not initialized" not in got.get("error", ""), got)
            continue
        check("%s: %s answers" % (what, verb), got.get("ok") is True, got)
    # A write of another subsystem still works.
    if owner_store != "processor-jobs.json":
        got = core.call("processors:set-default", "bpm-detect", "tq.vorel.builtin.dsp")
        check("%s: processors:set-default works" % what, got.get("ok") is True, got)


def analysis_ends(core):
    """The library's one track analysed: its processor job ends (done or
    error) rather than waiting for the GPU forever."""
    tid = first_track(core)
    if not tid or not core.call("processors:analyze", tid).get("ok"):
        return False
    for _ in range(1200):
        try:
            with open(os.path.join(core.data, "processor-jobs.json")) as f:
                jobs = [j["status"] for j in json.load(f)["jobs"]]
        except (OSError, ValueError, KeyError):
            jobs = []
        if jobs and all(s in ("done", "error") for s in jobs):
            return True
        time.sleep(0.05)
    return False


SEPARATOR = "tq.test.separator"


def install_separator(data):
    """The stem separator stand-in as an installed processor plugin."""
    folder = os.path.join(data, "plugins", SEPARATOR, "1.0.0")
    os.makedirs(folder)
    shutil.copy(os.path.join(HERE, "..", "standins", "stem_separator_standin.py"), folder)
    write(os.path.join(folder, "manifest.json"), json.dumps({
        "id": SEPARATOR, "name": "Separator", "version": "1.0.0", "kind": "processor",
        "hostMinVersion": "0.0.1", "capabilities": ["stem-split"], "assets": [], "license": "MIT",
        "author": {"name": "t"}, "executable": {"bin": "stem_separator_standin.py", "args": []}}))
    write(os.path.join(data, "plugins", SEPARATOR, "current.txt"), "1.0.0\n")


def split_ends(core):
    """A split of the library's one track leaves the queue (whatever its
    end) rather than waiting for the GPU forever."""
    tid = first_track(core)
    if not tid or not core.call("stems:split", tid, SEPARATOR).get("ok"):
        return False
    for _ in range(1200):
        job = (core.call("stems:track", tid).get("data") or {}).get("job") or {}
        if job.get("status") in ("done", "error", "cancelled"):
            return True
        time.sleep(0.05)
    return False


def case_unreadable(work):
    # A folder where the file should be.
    for store, _ in PROBES:
        profile = os.path.join(work, "dir-" + store.replace("/", "_"))
        os.makedirs(os.path.join(profile, "Vorel", store))
        queue = store == "generation-queue.json"
        if queue:
            make_wav(os.path.join(profile, "Vorel", "tracks", "loose.wav"))
            install_separator(os.path.join(profile, "Vorel"))
        core = Core(profile)
        try:
            probe_all(core, "%s is a folder" % store, store)
            if queue:
                check("%s is a folder: a processor analysis still runs" % store, analysis_ends(core))
                check("%s is a folder: a stem split still runs" % store, split_ends(core))
            if store in STRICT:
                os.rmdir(os.path.join(core.data, store))
                verb = dict(PROBES)[store]
                eq("%s is a folder: once removed, %s reads the store again" % (store, verb),
                   core.call(verb).get("ok"), True)
                eq("%s is a folder: and %s saves" % (store, STRICT[store][0]),
                   core.call(*STRICT[store]).get("ok"), True)
        finally:
            eq("%s is a folder: clean exit" % store, core.stop(), 0)
        check("%s is a folder: no start-up failure logged" % store,
              not any("core startup initialization failed" in l for l in log_lines(core.data))
              or store == "generation-queue.json", store)
        if store in STRICT:
            check("%s is a folder: the read error is logged" % store,
                  any("could not read %s" % store in l for l in log_lines(core.data)), store)
    # No read permission: binds on a Core without root's capabilities.
    prefix = modes_bind()
    for store, _ in PROBES:
        profile = os.path.join(work, "perm-" + store.replace("/", "_"))
        path = os.path.join(profile, "Vorel", store)
        write(path, "{}")
        os.chmod(path, 0)
        core = Core(profile, env={"HOME": profile}, prefix=prefix)
        try:
            probe_all(core, "%s unreadable" % store, store)
        finally:
            eq("%s unreadable: clean exit" % store, core.stop(), 0)


def case_ready(work):
    for i in range(5):
        core = Core(os.path.join(work, "p%d" % i))
        try:
            answers = {verb: core.call(verb) for verb in STARTING}
            for verb, got in answers.items():
                if got.get("ok") is not True:
                    check("start %d: %s refuses only while starting" % (i, verb),
                          "starting" in got.get("error", ""), got)
            got = answers["processors:settings"]
            if got.get("ok"):
                check("start %d: processors:settings has the defaults" % i,
                      got["data"].get("defaults"), got)
            got = settled(core, "processors:settings")
            check("start %d: processors:settings then has the defaults" % i,
                  got.get("ok") and got["data"].get("defaults"), got)
            eq("start %d: stems:snapshot then answers" % i, settled(core, "stems:snapshot").get("ok"), True)
        finally:
            core.stop()


def case_moved(work):
    profile = os.path.join(work, "profile")
    moved = os.path.join(work, "moved")
    make_wav(os.path.join(moved, "tracks", "loose.wav"))
    core = Core(profile, env={"VOREL_DATA_DIR": moved})
    try:
        tracks = []
        for _ in range(600):
            tracks = core.call("library:list").get("data") or []
            if tracks:
                break
            time.sleep(0.05)
        eq("the moved folder's loose file is imported", [t["name"] for t in tracks], ["Imported loose"])
        folder = os.path.join(moved, "tracks", tracks[0]["id"]) if tracks else ""
        check("its folder is in the moved tracks", os.path.isfile(os.path.join(folder, "audio.wav")))
        eq("remove", core.call("library:remove", tracks[0]["id"]) if tracks else None, {"ok": True, "data": None})
        check("the folder is gone", not os.path.exists(folder))
        eq("the library is empty", core.call("library:list"), {"ok": True, "data": []})
        check("nothing in the profile's tracks", not os.path.exists(os.path.join(core.data, "tracks")),
              os.listdir(core.data))
    finally:
        eq("clean exit", core.stop(), 0)


def traced(pid):
    """True once strace traces every thread of `pid`."""
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
        for t in tasks:
            with open("/proc/%d/task/%s/status" % (pid, t)) as f:
                if "TracerPid:\t0\n" in f.read():
                    return False
        return bool(tasks)
    except OSError:
        return False


def killed_during(core, call, action, path=None, when=1):
    """Attaches strace to the settled `core`, which then kills it at the
    `when`-th `call` system call (on `path` when given), and runs `action`;
    true when the Core died by that signal."""
    settled(core, "stems:snapshot")
    settled(core, "processors:settings")
    args = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call,
            "-e", "inject=%s:signal=KILL:when=%d" % (call, when), "-p", str(core.proc.pid)]
    if path:
        args[1:1] = ["-P", path]
    tracer = subprocess.Popen(args, stderr=subprocess.DEVNULL)
    for _ in range(2000):
        if traced(core.proc.pid):
            break
        time.sleep(0.005)
    try:
        action(core)
    except Exception:  # the connection drops with the Core
        pass
    try:
        core.proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(core.proc.pid, signal.SIGKILL)
        core.proc.wait()
    tracer.wait(timeout=60)
    return core.proc.returncode == -signal.SIGKILL


def first_track(core):
    for _ in range(600):
        ids = [t["id"] for t in core.call("library:list").get("data") or []]
        if ids:
            return ids[0]
        time.sleep(0.05)
    return None


def case_leftovers(work):
    if not shutil.which("strace"):
        print("strace missing", file=sys.stderr)
        sys.exit(1)
    # A removal killed before each of its steps: staging, the record's save,
    # the marker, the media's removal (the marker's folder flush comes
    # first). (step, system call, path below the tracks folder, listed after
    # the next start)
    steps = [
        ("staging", "renameat2", ".{id}.deleting", True),
        ("record save", "rename", "library.json.tmp", True),
        ("marker", "openat", ".{id}.deleting/.metadata-removed", False),
        ("media removal", "openat", ".{id}.deleting", False),
    ]
    for step, call, rel, listed in steps:
        profile = os.path.join(work, "remove-" + step.replace(" ", "-"))
        tracks = os.path.join(profile, "Vorel", "tracks")
        make_wav(os.path.join(tracks, "take.wav"))
        core = Core(profile)
        tid = first_track(core)
        if not tid:
            check("%s: the track was imported" % step, False)
            core.stop()
            continue
        died = killed_during(core, call, lambda c: c.call("library:remove", tid, timeout=30),
                             path=os.path.join(tracks, rel.format(id=tid)))
        check("%s: killed there" % step, died)
        core = Core(profile)
        try:
            eq("%s: listed after the next start" % step, [first_track(core)] if listed else
               [t["id"] for t in core.call("library:list").get("data") or []], [tid] if listed else [])
            eq("%s: the track's audio" % step, os.path.isfile(os.path.join(tracks, tid, "audio.wav")), listed)
            check("%s: no staged folder is left" % step,
                  not os.path.exists(os.path.join(tracks, ".%s.deleting" % tid)), os.listdir(tracks))
        finally:
            core.stop()

    # A save killed between its steps: the next start removes a temporary
    # file left behind, the document is the old or the new one.
    profile = os.path.join(work, "save")
    data = os.path.join(profile, "Vorel")
    saves = [("written, not flushed", "fsync", 1, True, {}),
             ("flushed, not renamed", "rename", 1, True, {}),
             ("renamed, folder not flushed", "fsync", 2, False, {"vorel.skin": "b"})]
    for step, call, when, tmp_left, after in saves:
        core = Core(profile)
        died = killed_during(core, call, lambda c: c.call("renderer-prefs:set", "vorel.skin", "b", timeout=30),
                             when=when)
        check("%s: killed there" % step, died)
        left = [n for n in os.listdir(data) if n.startswith("renderer-prefs.json.") and n.endswith(".tmp")]
        eq("%s: temporary file left" % step, len(left), 1 if tmp_left else 0)
        core = Core(profile)
        try:
            eq("%s: the prefs" % step, core.call("renderer-prefs:get"), {"ok": True, "data": after})
            now = os.listdir(data)
            eq("%s: no temporary file after the start" % step, [n for n in now if n.endswith(".tmp")], [])
        finally:
            core.stop()

    # Only the names a save makes go, only from the folders saves write to.
    u = str(uuid.uuid4())
    planted = ["generation-queue.json.%s.tmp" % uuid.uuid4(), "diag-level.%s.tmp" % uuid.uuid4(),
               "processor-jobs.json.tmp", "stem-jobs.json.tmp"]
    kept = ["notes.tmp", "renderer-prefs.json.tmp.bak", "library.json.tmp", "x.%s.tmp" % u.upper(), "%s.tmp" % u,
            "x.%s.tmp" % u.replace("-", "_"), "x.%s.tmpx" % u, "x.%s1%s.tmp" % (u[:14], u[15:])]  # version 1, not 4
    for name in planted + kept:
        write(os.path.join(data, name), "x")
    tracks_tmp = os.path.join(data, "tracks", "library.json.%s.tmp" % uuid.uuid4())
    write(tracks_tmp, "x")
    tracks_fixed_tmp = os.path.join(data, "tracks", "library.json.tmp")
    write(tracks_fixed_tmp, "x")
    training_tmp = os.path.join(data, "training", "jobs.json.%s.tmp" % uuid.uuid4())
    write(training_tmp, "x")
    planted_dir = "folder.%s.tmp" % uuid.uuid4()
    os.makedirs(os.path.join(data, planted_dir))
    link = "link.%s.tmp" % uuid.uuid4()
    os.symlink(os.path.join(data, "notes.tmp"), os.path.join(data, link))
    kept += [planted_dir, link]
    below = os.path.join(data, "logs", "sub.%s.tmp" % uuid.uuid4())
    write(below, "x")
    core = Core(profile)
    try:
        now = set(os.listdir(data))
        for name in planted:
            check("%s removed" % name, name not in now)
        check("the tracks folder's temporary file removed", not os.path.exists(tracks_tmp))
        check("the library's fixed-name temporary file removed", not os.path.exists(tracks_fixed_tmp))
        check("the training folder's temporary file removed", not os.path.exists(training_tmp))
        for name in kept:
            check("%s kept" % name, name in now)
        check("a file below the folder is not touched", os.path.exists(below))
        removed = [l for l in log_lines(data) if "removed stale temporary file" in l]
        check("a log line per removed file", len(removed) >= len(planted) + 3, removed)
    finally:
        core.stop()


def main():
    work = tempfile.mkdtemp(prefix="vorel-stores-")
    try:
        {"unreadable": case_unreadable, "ready": case_ready, "moved": case_moved,
         "leftovers": case_leftovers}[CASE](work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d check(s) failed" % len(failures), file=sys.stderr)
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
