#!/usr/bin/env python3
"""Adoption on real folders, checked against independent tools.

adopt_system_test.py job|restore DRIVER
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TAIL = 8388608
failures = []


def check(name, cond, detail=""):
    print(("ok   " if cond else "FAIL ") + name + (f": {detail}" if detail and not cond else ""))
    if not cond:
        failures.append(name)


def run(*args, env=None, ok=True):
    e = dict(os.environ)
    for k in ("VOREL_DATA_DIR", "VOREL_TRACKS_DIR", "VOREL_PLUGINS_DIR", "VOREL_ADAPTERS_DIR"):
        e.pop(k, None)
    e.update(env or {})
    r = subprocess.run(args, capture_output=True, text=True, env=e)
    if ok and r.returncode != 0:
        raise SystemExit(f"{args} failed: {r.stdout}{r.stderr}")
    return r


def make(work, name, *extra):
    out = run(sys.executable, f"{HERE}/make_classic_profile.py", f"{work}/{name}", "--audio-mib", "1",
              *extra).stdout
    return json.loads(out)


def driver(op, profile, env=None, ok=True):
    r = run(DRIVER, op, profile, env=env, ok=ok)
    return json.loads(r.stdout.strip().splitlines()[-1]), r


def sha(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


def tree_equal(a, b, *excludes):
    args = ["diff", "-r", "--no-dereference"]
    for x in excludes:
        args += ["-x", x]
    r = subprocess.run(args + [a, b], capture_output=True, text=True)
    return r.returncode == 0, r.stdout[:2000]


def case_job(work):
    gen = make(work, "shell")
    p = f"{work}/shell"
    subprocess.run(["cp", "-a", p, f"{work}/snapshot"], check=True)
    inv, _ = driver("inventory", p)
    check("inventory equals the generator's list", inv == gen["files"],
          json.dumps(inv)[:400] + " vs " + json.dumps(gen["files"])[:400])

    # The classic edition holding its lock file (a real flock).
    holder = subprocess.Popen(["flock", "-o", f"{p}/lockfile", "sleep", "60"])
    time.sleep(0.3)
    out, _ = driver("adopt", p, ok=False)
    holder.kill()
    holder.wait()
    check("held lockfile refuses", "Vorel (classic) is running (lockfile is open)" in out.get("error", ""),
          str(out))
    check("nothing made while refused", not [n for n in os.listdir(work) if n.startswith("shell-adopt-")])

    out, _ = driver("adopt", p)
    b = out["backup"]
    m = json.load(open(f"{b}/adopt-manifest.json"))
    sealed = m.pop("sealed")
    text = json.dumps(m, indent=2, ensure_ascii=False)
    check("seal is SHA-256 of the pretty manifest", hashlib.sha256(text.encode()).hexdigest() == sealed)
    check("written form equals Python's pretty form",
          open(f"{b}/adopt-manifest.json", encoding="utf-8").read() ==
          json.dumps(dict(m, sealed=sealed), indent=2, ensure_ascii=False))
    marker = json.load(open(f"{p}/tauri-adopted.json"))
    check("marker names folder and seal", marker["backup"] == b and marker["sealed"] == sealed)
    check("records follow the inventory", [(f["root"], f["rel"]) for f in m["files"]] ==
          [(f["root"], f["rel"]) for f in gen["files"]])
    # Expected backup tree from the list and the snapshot.
    exp = f"{work}/expected"
    os.makedirs(exp)
    for f, g in zip(m["files"], gen["files"]):
        src = f"{work}/snapshot/{f['rel']}"
        dst = f"{exp}/{f['rel']}"
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        if g["kind"] == "tail":
            with open(dst, "wb") as o:
                o.write(subprocess.run(["tail", "-c", str(TAIL), src], capture_output=True).stdout)
        else:
            shutil.copyfile(src, dst)
        bp = f"{b}/{f['rel']}"
        if f["mode"] == "copy":
            digest = subprocess.run(["sha256sum", bp], capture_output=True, text=True).stdout.split()[0]
            check(f"sha256sum {f['rel']}", digest == f["sha256"])
        else:
            st_b = subprocess.run(["stat", "-c", "%d %i %h", bp], capture_output=True, text=True).stdout
            st_l = subprocess.run(["stat", "-c", "%d %i %h", f"{p}/{f['rel']}"], capture_output=True,
                                  text=True).stdout
            check(f"linked {f['rel']}", st_b == st_l and st_b.split()[2] == "2", st_b + st_l)
    same, diff = tree_equal(exp, b, "adopt-manifest.json")
    check("backup tree equals the expected tree", same, diff)
    same, diff = tree_equal(f"{work}/snapshot", p, "tauri-adopted.json")
    check("classic files unchanged", same, diff)
    mode = os.stat(b).st_mode & 0o777
    check("backup folder 0700", mode == 0o700, oct(mode))
    out, _ = driver("gate", p)
    check("gate starts normally", out["verdict"] == "normal", str(out))

    # A moved data folder and an override folder.
    os.makedirs(f"{work}/sub")
    gen2 = make(work, "sub/shell2", "--data-dir", f"{work}/sub/data2", "--override",
                f"plugins={work}/sub/plug2")
    inv2, _ = driver("inventory", f"{work}/sub/shell2", env=gen2["env"])
    check("inventory with data folder and override", inv2 == gen2["files"],
          json.dumps(inv2)[:300] + " vs " + json.dumps(gen2["files"])[:300])
    out, _ = driver("adopt", f"{work}/sub/shell2", env=gen2["env"])
    names = sorted(os.listdir(f"{work}/sub"))
    check("heavy and override backups beside their folders",
          any(n.startswith("vorel-adopt-") and not n.endswith("-plugins") for n in names) and
          any(n.startswith("vorel-adopt-") and n.endswith("-plugins") for n in names), str(names))


def case_restore(work):
    make(work, "shell")
    p = f"{work}/shell"
    subprocess.run(["cp", "-a", p, f"{work}/snapshot"], check=True)
    out, _ = driver("adopt", p)
    b = out["backup"]
    # After adoption: a new track, a linked file replaced by rename, a document changed.
    os.makedirs(f"{p}/tracks/t9")
    open(f"{p}/tracks/t9/audio.wav", "wb").write(b"new take")
    open(f"{p}/tracks/t1/audio.wav.new", "wb").write(b"replaced")
    os.rename(f"{p}/tracks/t1/audio.wav.new", f"{p}/tracks/t1/audio.wav")
    open(f"{p}/tracks/library.json", "w").write('{"tracks": []}')
    time.sleep(1.1)  # another stamp than the adoption's
    out, _ = driver("restore", p)
    check("restore ok", out["ok"], str(out))
    same, diff = tree_equal(f"{work}/snapshot", p, "logs", "t9")
    check("live tree equals the snapshot", same, diff)
    log = open(f"{p}/logs/main.log", "rb").read()
    tail = subprocess.run(["tail", "-c", str(TAIL), f"{work}/snapshot/logs/main.log"],
                          capture_output=True).stdout
    check("log is its backed-up tail", log == tail)
    check("new track stays", open(f"{p}/tracks/t9/audio.wav", "rb").read() == b"new take")
    asides = [n for n in os.listdir(work) if n.startswith("shell-pre-restore-")]
    check("one set-aside folder", len(asides) == 1, str(asides))
    aside = f"{work}/{asides[0]}"
    lst = json.load(open(f"{aside}/restore-list.json"))
    check("restore list names the replaced files",
          "tracks/library.json" in lst["files"] and "tracks/t1/audio.wav" in lst["files"])
    check("replaced linked file set aside", open(f"{aside}/tracks/t1/audio.wav", "rb").read() == b"replaced")
    check("marker removed", not os.path.exists(f"{p}/tauri-adopted.json"))
    out, _ = driver("gate", p)
    check("gate offers the sealed backup", out["verdict"] == "adopt" and out["sealed"] == b, str(out))

    # A crafted restore list removes nothing outside its folder.
    open(f"{work}/victim", "w").write("precious")
    crafted = f"{work}/shell-pre-restore-20200101T000000"
    os.makedirs(crafted)
    json.dump({"version": 1, "files": ["../victim"]}, open(f"{crafted}/restore-list.json", "w"))
    out, _ = driver("delete-set-aside", p, ok=False)
    check("crafted list refused", not out["ok"] and "outside its folder: ../victim" in out["message"],
          str(out))
    check("victim survives", open(f"{work}/victim").read() == "precious")
    check("the good folder was deleted", not os.path.exists(aside), str(out))

    # Adopt again (finishes the sealed backup), then delete the backup.
    out, _ = driver("adopt", p)
    check("finish sealed backup", out.get("backup") == b, str(out))
    out, _ = driver("delete-backup", p)
    check("backup deleted", out["ok"] and out["message"] == "Backup deleted." and not os.path.exists(b),
          str(out))
    out, _ = driver("delete-backup", p, ok=False)
    check("no backup to use", out["message"] == "There is no backup to use.", str(out))


def case_headless(work):
    """The built program, headless, with the adopt request: the gate runs first."""
    d = f"{work}/profile"
    make(work, "profile/Vorel")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}

    def launch():
        return subprocess.run([VOREL, "--headless", "--profile-dir", d, "--adopt-electron-profile"],
                              capture_output=True, text=True, env=env, timeout=60)

    holder = subprocess.Popen(["flock", "-o", f"{d}/Vorel/lockfile", "sleep", "60"])
    time.sleep(0.3)
    r = launch()
    holder.kill()
    holder.wait()
    check("held lockfile: ClassicRunning, exit 2",
          r.returncode == 2 and "vorel: Vorel (classic) is running (lockfile is open). Close Vorel "
          "(classic) and try again." in r.stderr, r.stderr[-400:])
    r = launch()
    check("classic data: adopt in the window first, exit 2",
          r.returncode == 2 and "vorel: the library of Vorel (classic) must be adopted in the window "
          "first" in r.stderr, r.stderr[-400:])
    check("no Core started", "listening" not in r.stdout and not os.path.exists(f"{d}/Vorel/tauri-adopted.json"))


if __name__ == "__main__":
    which, DRIVER = sys.argv[1], sys.argv[2]
    VOREL = sys.argv[3] if len(sys.argv) > 3 else ""
    with tempfile.TemporaryDirectory(prefix="vorel-adopt-sys-") as work:
        {"job": case_job, "restore": case_restore, "headless": case_headless}[which](work)
    sys.exit(1 if failures else 0)
