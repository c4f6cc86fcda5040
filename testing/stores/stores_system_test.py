"""The stores of the built program when their folder cannot be written, and a
log folder that is a link, from outside: the headless Core run so that file
modes bind on it (as root, without root's capabilities), curl for the verbs.

Usage: stores_system_test.py <case> <vorel>

Cases:
  read_only    each store's write verb while the data folder is read-only
               answers a failure and keeps nothing: not in the next answers,
               not after the next successful save of the same store, not on
               disk after a restart.
  linked_logs  a `logs` link to a folder outside the data folder: the Core
               works and writes nothing through it."""
import glob
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import vorel_testkit as kit  # noqa: E402

CASE, PROGRAM = sys.argv[1], sys.argv[2]


def start(profile):
    """A Core on `profile` on which file modes bind."""
    os.makedirs(os.path.join(profile, "Vorel"), exist_ok=True)
    env = {"HOME": profile, "VOREL_TAQEN_HOME": os.path.join(profile, "taqen")}
    core = kit.Core(PROGRAM, profile, env=env, wrap=kit.modes_bind())
    core.wrapped = False  # setpriv, if any, runs the program in its own place
    # The stem and processor services may still be starting right after the
    # handshake: wait until both answer.
    ready = lambda: (core.call("stems:snapshot").get("ok") is True and
                     (core.call("processors:settings").get("data") or {}).get("defaults"))
    kit.check("the stem and processor services start", kit.wait_until(ready))
    return core


def read(core, name):
    with open(os.path.join(core.data, name), encoding="utf-8") as f:
        return f.read()


def json_file(core, name):
    return json.loads(read(core, name))


def provider(snapshot, pid):
    return next(p for p in snapshot["providers"] if p["id"] == pid)


ESSENTIA = "tq.vorel.builtin.essentia"
MUSICTEMPO = "tq.vorel.builtin.musictempo"

# One row per store write verb: the change that must fail while the folder is
# read-only, a different change of the same store that must succeed once it
# is writable again, and what each store shows of the failed change (through
# its read verb, and in its file on disk). `kept` tells whether the failed
# change shows; `later` whether the successful one does.
ROWS = [
    {"what": "processors:set-default",
     "failing": ("processors:set-default", "bpm-detect", ""),
     "next": ("processors:set-default", "key-detect", ""),
     "kept": lambda c: "bpm-detect" not in c.ok("processors:settings")["defaults"],
     "kept_on_disk": lambda c: "bpm-detect" not in json_file(c, "processor-jobs.json")["settings"]["defaults"],
     "later": lambda c: "key-detect" not in c.ok("processors:settings")["defaults"]},
    {"what": "processors:acknowledge",
     "failing": ("processors:acknowledge", ESSENTIA),
     "next": ("processors:set-default", "bpm-detect", MUSICTEMPO),
     "kept": lambda c: ESSENTIA in c.ok("processors:settings")["acknowledgements"],
     "kept_on_disk": lambda c: ESSENTIA in json_file(c, "processor-jobs.json")["settings"]["acknowledgements"],
     "later": lambda c: c.ok("processors:settings")["defaults"].get("bpm-detect") == MUSICTEMPO},
    {"what": "stems:set-settings",
     "failing": ("stems:set-settings", {"backend": "gpu"}),
     "next": ("stems:set-settings", {"defaultProvider": "tq.vorel.stems.later"}),
     "kept": lambda c: c.ok("stems:snapshot")["settings"]["backend"] != "cpu",
     "kept_on_disk": lambda c: json_file(c, "stem-jobs.json")["settings"]["backend"] != "cpu",
     "later": lambda c: c.ok("stems:snapshot")["settings"].get("defaultProvider") == "tq.vorel.stems.later"},
    {"what": "diag:setLevel",
     "failing": ("diag:setLevel", "verbose"),
     "next": ("diag:setLevel", "errors"),
     "kept": lambda c: c.ok("diag:getLevel") != "errors",
     "kept_on_disk": lambda c: read(c, "diag-level").strip() != "errors",
     "later": lambda c: c.ok("diag:getLevel") == "errors"},
    {"what": "cloud-providers:set-enabled",
     "failing": ("cloud-providers:set-enabled", "openrouter", False),
     "next": ("cloud-providers:set-enabled", "imagerouter", True),
     "kept": lambda c: not provider(c.ok("cloud-providers:snapshot"), "openrouter")["enabled"],
     "kept_on_disk": lambda c: not json_file(c, "cloud-providers.json")["providers"]["openrouter"]["enabled"],
     "later": lambda c: provider(c.ok("cloud-providers:snapshot"), "imagerouter")["enabled"]},
    {"what": "local-model:set-enabled",
     "failing": ("local-model:set-enabled", False),
     "next": ("local-model:configure", "localhost", 8080),
     "kept": lambda c: not c.ok("local-model:snapshot")["enabled"],
     "kept_on_disk": lambda c: not json_file(c, "local-model.json")["enabled"],
     "later": lambda c: c.ok("local-model:snapshot")["port"] == 8080},
]

# The state every row starts from, set while the folder is writable.
SETUP = [("stems:set-settings", {"backend": "cpu"}), ("diag:setLevel", "errors"),
         ("cloud-providers:set-enabled", "openrouter", True), ("local-model:set-enabled", True)]


def case_read_only(work):
    profile = os.path.join(work, "p")
    core = start(profile)
    for call in SETUP:
        core.ok(*call)
    for row in ROWS:
        kit.check("%s: the start state" % row["what"], not row["kept"](core))
    try:
        os.chmod(core.data, 0o500)
        for row in ROWS:
            r = core.call(*row["failing"])
            kit.check("%s on a read-only folder answers a failure" % row["what"], r.get("ok") is False, r)
            kit.check("%s: the failed change is not kept" % row["what"], not row["kept"](core))
    finally:
        os.chmod(core.data, 0o700)
    # The next successful save of the same store must not carry the change.
    for row in ROWS:
        core.ok(*row["next"])
        kit.check("%s: a later change is kept" % row["what"], row["later"](core))
        kit.check("%s: the failed change did not land with it" % row["what"], not row["kept"](core))
    core.stop()
    kit.eq("no temporary file is left", glob.glob(os.path.join(core.data, "*.tmp")), [])
    for row in ROWS:
        kit.check("%s: the failed change is not on disk" % row["what"], not row["kept_on_disk"](core))
    core = start(profile)
    for row in ROWS:
        kit.check("%s: after a restart, the failed change is absent" % row["what"], not row["kept"](core))
        kit.check("%s: after a restart, the later change is there" % row["what"], row["later"](core))
    core.stop()


def case_linked_logs(work):
    profile = os.path.join(work, "p")
    outside = os.path.join(work, "outside")
    os.makedirs(os.path.join(profile, "Vorel"))
    os.makedirs(outside)
    os.symlink(outside, os.path.join(profile, "Vorel", "logs"))
    core = start(profile)
    core.ok("diag:setLevel", "errors")
    kit.eq("the Core answers", core.ok("diag:getLevel"), "errors")
    kit.check("an unknown level is refused", core.error("diag:setLevel", "../..") is not None)
    core.stop()
    kit.eq("nothing was written through the link", os.listdir(outside), [])
    kit.check("the link stays", os.path.islink(os.path.join(profile, "Vorel", "logs")))


def main():
    work = tempfile.mkdtemp(prefix="vorel-stores-")
    try:
        {"read_only": case_read_only, "linked_logs": case_linked_logs}[CASE](work)
    finally:
        subprocess.run(["rm", "-rf", work])
    kit.finish()


if __name__ == "__main__":
    main()
