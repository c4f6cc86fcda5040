"""The files the Core opens at its start that are not stores, from outside:
the log (`logs/main.log`), the instance lock, and the sibling registration's
`taqen-plugin.json` and `icon.png`, each as a named pipe, a link to /dev/zero
and a folder (one headless Core per row, rows run side by side).

A row whose Core can start (the log, the registration) must hand over its
handshake within 3 s, answer the library, queue, stems and processors verbs
within 5 s (the services do not wait on the registration), peak under 300 MB
resident, and end on SIGTERM with status 0 within 3 s. A lock that is no
regular file ends the start within 3 s with status 2 and says the profile
could not be locked, as does a read-only profile; only a lock another Core
holds gives the "already running" sentence. Deadlines grow by the suite's
time scale. Real peers: curl, mkfifo, unshare with a read-only bind mount.

Usage: start_entries_system_test.py <vorel>"""
import concurrent.futures
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import vorel_testkit as kit  # noqa: E402

PROGRAM = sys.argv[1]
SCALE = kit.TIME_SCALE
SETTLE_S, ANSWER_S, STOP_S = 3 * SCALE, 5 * SCALE, 3 * SCALE
# The budget over what a plain start holds in the sanitizer build, whose
# shadow memory alone is some hundreds of MB; the release build's is absolute.
PEAK_BUDGET_KB = 300 * 1024
SANITIZED = os.environ.get("VOREL_TEST_SANITIZED") == "1"
max_peak_kb = PEAK_BUDGET_KB
APP = os.path.join("apps", "com.taqentaqen.vorel")
KINDS = ("fifo", "zero", "folder")
VERBS = ("library:list", "queue:snapshot", "stems:snapshot", "processors:settings")
STARTING = {"processor host is starting", "stems are starting"}


def make_entry(path, kind):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if kind == "fifo":
        os.mkfifo(path, 0o600)
    elif kind == "zero":
        os.symlink("/dev/zero", path)
    else:
        os.mkdir(path)


class Start:
    """One headless Core: its handshake (or its end) awaited within the
    settle deadline, its standard error in a file."""

    def __init__(self, profile, taqen, wrap=()):
        self.err_path = profile + ".err"
        env = kit.headless_env({"VOREL_TAQEN_HOME": taqen})
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(list(wrap) + [PROGRAM, "--headless", "--profile-dir", profile],
                                         stdout=subprocess.PIPE, stderr=err, env=env,
                                         start_new_session=True)
        begun = time.monotonic()
        ready, _, _ = select.select([self.proc.stdout], [], [], SETTLE_S)
        line = self.proc.stdout.readline() if ready else b""
        self.settled_in = time.monotonic() - begun if ready else None
        self.url = self.token = None
        try:
            hs = json.loads(line.decode())
            self.url, self.token = hs["url"], hs["token"]
        except (ValueError, KeyError):
            pass

    def call(self, verb):
        r = subprocess.run(["curl", "-s", "--max-time", str(ANSWER_S), "-X", "POST",
                            "-H", "Authorization: Bearer " + self.token,
                            "-H", "Content-Type: application/json", "--data-binary", "[]",
                            self.url + "/v1/ipc/" + verb], capture_output=True)
        try:
            return json.loads(r.stdout)
        except ValueError:
            return None

    def answers(self):
        """Each verb's answer once its service no longer says it is starting,
        all within one deadline; None for a verb that had none by then."""
        end = time.monotonic() + ANSWER_S
        got = {}
        for verb in VERBS:
            while True:
                a = self.call(verb)
                starting = isinstance(a, dict) and a.get("error") in STARTING
                if not starting or time.monotonic() >= end:
                    got[verb] = None if starting else a
                    break
                time.sleep(0.05)
        return got

    def peak_kb(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return None

    def ended(self, timeout):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        return self.ended(STOP_S)

    def kill(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")


def main_log(profile):
    try:
        with open(os.path.join(profile, "Vorel", "logs", "main.log"), encoding="utf-8") as f:
            return f.read()
    except OSError:
        return ""


def serving_row(label, profile, taqen, entry, expect):
    """A row whose Core starts: settles, answers, stays small, stops."""
    core = Start(profile, taqen)
    try:
        kit.check("%s: the handshake comes within %.0f s" % (label, SETTLE_S), core.url is not None,
                  core.stderr()[-1500:])
        if core.url is None:
            return
        for verb, a in core.answers().items():
            kit.check("%s: %s answers within %.0f s" % (label, verb, ANSWER_S),
                      isinstance(a, dict) and a.get("ok") is True, a)
        peak = core.peak_kb()
        kit.check("%s: the peak resident size is known and under %d MB" % (label, max_peak_kb // 1024),
                  peak is not None and 0 < peak < max_peak_kb, peak)
        kit.eq("%s: SIGTERM ends the Core with status 0 within %.0f s" % (label, STOP_S), core.stop(), 0)
    finally:
        core.kill()
    err = core.stderr()
    kit.check("%s: no exit step ran out of time" % label, "timed out after" not in err, err[-1500:])
    expect(label, profile, entry, err)


def log_says_no_file_log(label, profile, entry, err):
    kit.check("%s: standard error says the run keeps no file log" % label,
              "vorel: %s is " % entry in err and "this run keeps no file log" in err, err[-1500:])
    kit.check("%s: the entry is left where it is" % label,
              os.path.islink(entry) or (os.path.lexists(entry) and not os.path.isfile(entry)))


def registration_logged(label, profile, entry, err):
    log = main_log(profile)
    if os.path.isdir(entry) and not os.path.islink(entry):
        # A folder cannot be replaced by the manifest's rename: the
        # registration fails, and says so.
        kit.check("%s: the failed registration is logged" % label,
                  "taqen sibling link did not start" in log, log[-1500:])
    else:
        kit.check("%s: the registration replaced the entry" % label,
                  os.path.isfile(entry) and not os.path.islink(entry) and os.path.getsize(entry) > 0)


def refused_row(label, profile, taqen, want, wrap=()):
    """A row whose start must end at once with status 2 and `want` on
    standard error."""
    core = Start(profile, taqen, wrap)
    try:
        kit.check("%s: no handshake" % label, core.url is None)
        status = core.ended(SETTLE_S)
        kit.eq("%s: the start ends with status 2 within %.0f s" % (label, SETTLE_S), status, 2)
    finally:
        core.kill()
    err = core.stderr()
    kit.check("%s: it says %r" % (label, want), want in err, err[-1500:])
    kit.check("%s: it does not say Vorel is already running" % label, "already running" not in err, err[-1500:])


def could_not_lock(data, reason):
    return "vorel: Vorel could not lock this profile (%s; %s/tauri-instance.lock%s)." % (data, data, reason)


def read_only_row(work):
    profile = os.path.join(work, "read-only")
    data = os.path.join(profile, "Vorel")
    os.makedirs(data)
    # A read-only bind mount of the profile, in a mount namespace of the run.
    flag = "-m" if os.geteuid() == 0 else "-rm"
    wrap = ["unshare", flag, "sh", "-c", 'mount --bind -o ro "$0" "$0" && exec "$@"', profile]
    refused_row("a read-only profile", profile, os.path.join(work, "read-only-taqen"),
                could_not_lock(data, ": Read-only file system"), wrap)


def held_row(work):
    """The sentence that stays: a lock another running Core holds."""
    profile = os.path.join(work, "held")
    data = os.path.join(profile, "Vorel")
    first = Start(profile, os.path.join(work, "held-taqen"))
    try:
        kit.check("held: the first Core starts", first.url is not None, first.stderr()[-1500:])
        lock = os.path.join(data, "tauri-instance.lock")
        want = ("Vorel is already running on this profile (%s; %s is open). Close it, then start again."
                % (data, lock))
        second = Start(profile, os.path.join(work, "held-taqen-2"))
        try:
            kit.eq("held: the second start ends with status 2", second.ended(SETTLE_S), 2)
        finally:
            second.kill()
        kit.check("held: the second start says Vorel is already running", want in second.stderr(),
                  second.stderr()[-1500:])
    finally:
        first.kill()


def primed_registration(work):
    """The registration one normal start leaves, for the icon rows to start
    from (their manifest is then unchanged, so the icon is compared)."""
    taqen = os.path.join(work, "primed-taqen")
    core = Start(os.path.join(work, "primed"), taqen)
    try:
        ok = core.url is not None and kit.wait_until(
            lambda: os.path.isfile(os.path.join(taqen, APP, "icon.png")), timeout=ANSWER_S)
        kit.check("a normal start writes the registration", ok, core.stderr()[-1500:])
        if SANITIZED:
            global max_peak_kb
            plain = core.peak_kb()
            kit.check("a normal start's peak resident size is known", plain is not None and plain > 0, plain)
            max_peak_kb = PEAK_BUDGET_KB + (plain or 0)
        kit.eq("the normal start stops", core.stop(), 0)
    finally:
        core.kill()
    return taqen


def main():
    work = tempfile.mkdtemp(prefix="vorel-start-entries-")
    try:
        primed = primed_registration(work)
        rows = []
        for kind in KINDS:
            def row(kind=kind):
                profile = os.path.join(work, "log-" + kind)
                entry = os.path.join(profile, "Vorel", "logs", "main.log")
                make_entry(entry, kind)
                serving_row("main.log as " + kind, profile, profile + "-taqen", entry, log_says_no_file_log)
            rows.append(row)

            def row(kind=kind):
                profile = os.path.join(work, "lock-" + kind)
                data = os.path.join(profile, "Vorel")
                make_entry(os.path.join(data, "tauri-instance.lock"), kind)
                what = {"fifo": "a named pipe", "zero": "a symbolic link", "folder": "a folder"}[kind]
                refused_row("the lock as " + kind, profile, profile + "-taqen",
                            could_not_lock(data, " is %s, not a regular file" % what))
            rows.append(row)

            def row(kind=kind):
                profile = os.path.join(work, "manifest-" + kind)
                taqen = profile + "-taqen"
                entry = os.path.join(taqen, APP, "taqen-plugin.json")
                make_entry(entry, kind)
                serving_row("taqen-plugin.json as " + kind, profile, taqen, entry, registration_logged)
            rows.append(row)

            def row(kind=kind):
                profile = os.path.join(work, "icon-" + kind)
                taqen = profile + "-taqen"
                shutil.copytree(primed, taqen, symlinks=True)
                entry = os.path.join(taqen, APP, "icon.png")
                os.unlink(entry)
                make_entry(entry, kind)
                serving_row("icon.png as " + kind, profile, taqen, entry, registration_logged)
            rows.append(row)
        rows.append(lambda: read_only_row(work))
        rows.append(lambda: held_row(work))
        # Side by side, but few enough at once that a crowded 2-core machine
        # still meets the deadlines.
        workers = max(1, min(4, (os.cpu_count() or 1) // 2))
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            for f in [pool.submit(r) for r in rows]:
                f.result()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    kit.finish()


if __name__ == "__main__":
    main()
