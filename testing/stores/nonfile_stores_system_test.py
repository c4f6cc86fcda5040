"""Stores of the data folder that are not files, from outside: a headless Core
started on a data folder whose every store is a named pipe, a link to
/dev/zero or a bound socket (one Core per kind) must hand over its handshake,
answer each store's read verb with the store's unreadable answer (an error
envelope, or the neutral answer of the forgiving readers) instead of waiting
on the pipe or reading the device without end, leave every entry where it
is, and end on SIGTERM with status 0 without an exit step running out of
time. Real peers: curl, mkfifo, a Unix socket.

Usage: nonfile_stores_system_test.py <vorel>"""
import json
import os
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import vorel_testkit as kit  # noqa: E402

PROGRAM = sys.argv[1]
SCALE = kit.TIME_SCALE

# What an unreadable store says about each kind of entry: a pipe and a
# device are refused by type; a socket cannot be opened at all.
REASON = {"fifo": "not a regular file", "zero": "not a regular file",
          "socket": "No such device or address"}


def failed(text):
    return lambda reason: {"ok": False, "error": text.format(reason=reason)}


def answered(data):
    return lambda reason: {"ok": True, "data": data}


# One row per store: its path in the data folder, the verb that reads it and
# the answer that verb gives when the store cannot be read. Stores read at
# start-up only (pairing/lan.json) have no verb: the handshake is their check.
# The storage location names the folder that the plugin and adapter stores
# live in, so it has a Core of its own (LOCATION_ROWS).
ROWS = [
    ("diag-level", "diag:getLevel", answered("off")),
    ("diag-last-ref", "feedback:last-diag-ref", answered(None)),
    ("tracks/library.json", "library:list", failed("{reason}")),
    ("renderer-prefs.json", "renderer-prefs:get",
     failed("could not read renderer-prefs.json: {reason}")),
    ("cloud-providers.json", "cloud-providers:snapshot",
     failed("could not read cloud-providers.json: {reason}")),
    ("local-model.json", "local-model:snapshot", failed("could not read local-model.json: {reason}")),
    ("perf-settings.json", "perf:info", None),  # the defaults: checked below
    ("generation-queue.json", "queue:snapshot", failed("queue document could not be read: {reason}")),
    ("processor-jobs.json", "processors:settings",
     failed("could not read processor-jobs.json: {reason}")),
    ("stem-jobs.json", "stems:snapshot", failed("could not read stem-jobs.json: {reason}")),
    ("training/jobs.json", "training:list", failed("could not read jobs.json: {reason}")),
    ("adapters/library.json", "adapters:list", failed("adapter library metadata is unavailable")),
    ("plugins/tq.none/current.txt", "plugins:list",
     answered([{"id": "tq.none", "activeVersion": None, "versions": []}])),
    ("engine-actions-probe.json", "engine:actions-evidence", answered(None)),
    ("model-licenses.json", "plugins:model-license-log", answered([])),
    ("pairing/lan.json", None, None),
]
LOCATION_ROWS = [
    ("storage-location.json", "storage:location", failed("storage location settings are unavailable")),
]

# Answers a service gives while it is still starting: asked again until it
# has started (or the guard runs out, which the row's check then reports).
STARTING = {"processor host is starting", "stems are starting"}


def perf_defaults(answer):
    if not isinstance(answer, dict) or answer.get("ok") is not True:
        return False
    data = answer.get("data")
    return isinstance(data, dict) and data.get("settings") == {"profile": "balanced", "customThreads": 0}


def make_entry(path, kind, held):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if kind == "fifo":
        os.mkfifo(path, 0o600)
    elif kind == "zero":
        os.symlink("/dev/zero", path)
    else:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(path)
        held.append(s)


def entry_is(path, kind):
    try:
        st = os.lstat(path)
    except FileNotFoundError:  # set aside or replaced
        return False
    return {"fifo": stat.S_ISFIFO, "zero": stat.S_ISLNK, "socket": stat.S_ISSOCK}[kind](st.st_mode)


class Run:
    """A headless Core whose handshake is awaited with a guard: a Core that
    never gives one fails the case instead of holding the test."""

    def __init__(self, profile, err):
        self.proc = subprocess.Popen([PROGRAM, "--headless", "--profile-dir", profile],
                                     stdout=subprocess.PIPE, stderr=err, env=kit.headless_env(),
                                     start_new_session=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 30 * SCALE)
        line = self.proc.stdout.readline() if ready else b""
        try:
            hs = json.loads(line.decode())
            self.url, self.token = hs["url"], hs["token"]
        except (ValueError, KeyError):
            self.url = None

    def call(self, verb):
        """The verb's answer, or None when curl got none within its guard."""
        r = subprocess.run(["curl", "-s", "--max-time", str(int(20 * SCALE)), "-X", "POST",
                            "-H", "Authorization: Bearer " + self.token,
                            "-H", "Content-Type: application/json", "--data-binary", "[]",
                            self.url + "/v1/ipc/" + verb], capture_output=True)
        try:
            return json.loads(r.stdout)
        except ValueError:
            return None

    def settled(self, verb):
        """The verb's answer once its service no longer says it is starting."""
        last = {}

        def done():
            last["a"] = self.call(verb)
            a = last["a"]
            return not (isinstance(a, dict) and a.get("ok") is False and a.get("error") in STARTING)

        kit.wait_until(done, timeout=30)
        return last["a"]

    def stop(self):
        """SIGTERM; the exit status, or None when the Core did not end."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=60 * SCALE)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()


def run_kind(work, kind, rows, name):
    profile = os.path.join(work, kind + "-" + name)
    data = os.path.join(profile, "Vorel")
    label = "%s (%s)" % (kind, name)
    held = []
    for path, _, _ in rows:
        make_entry(os.path.join(data, path), kind, held)
    err_path = profile + ".err"
    with open(err_path, "wb") as err:
        core = Run(profile, err)
        try:
            kit.check("%s: the handshake comes" % label, core.url is not None)
            if core.url is None:
                return
            # Every read verb at once: one that waits must not hide the rest.
            answers = {}
            threads = [threading.Thread(target=lambda v=verb: answers.__setitem__(v, core.settled(v)))
                       for _, verb, _ in rows if verb]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            for path, verb, want in rows:
                if not verb:
                    continue
                got = answers.get(verb)
                what = "%s %s: %s answers" % (label, path, verb)
                if want is None:
                    kit.check(what + " with the defaults", perf_defaults(got), got)
                else:
                    kit.eq(what + " as an unreadable store", got, want(REASON[kind]))
            kit.eq("%s: SIGTERM ends the Core with status 0" % label, core.stop(), 0)
        finally:
            core.kill()
            for s in held:
                s.close()
    with open(err_path, "rb") as f:
        log = f.read().decode(errors="replace")
    for text in ("exit step timed out", "timed out after"):
        kit.check("%s: no exit step ran out of time (%r)" % (label, text), text not in log, log[-2000:])
    for path, _, _ in rows:
        kit.check("%s %s: the entry is left where it is" % (label, path),
                  entry_is(os.path.join(data, path), kind))


def main():
    work = tempfile.mkdtemp(prefix="vorel-nonfile-stores-")
    try:
        for kind in ("fifo", "zero", "socket"):
            run_kind(work, kind, ROWS, "stores")
            run_kind(work, kind, LOCATION_ROWS, "location")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    kit.finish()


if __name__ == "__main__":
    main()
