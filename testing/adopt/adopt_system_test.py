#!/usr/bin/env python3
"""Adoption on real folders, checked against independent tools.

adopt_system_test.py job|restore DRIVER
"""
import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TAIL = 8388608
T1 = "01jh2c00000000000000000001"  # the generator's first track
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


def driver_killed(op, profile, point=None, after=None):
    """Runs the driver and kills it with SIGKILL once it holds at `point`, or
    `after` seconds in; answers whether it was killed before it finished."""
    e = {k: v for k, v in os.environ.items() if not k.startswith("VOREL_")}
    if point is not None:
        e["VOREL_TEST_HOLD_AT"] = point
    proc = subprocess.Popen([DRIVER, op, profile], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True, env=e)
    if point is not None:
        line = proc.stdout.readline()
        killed = line.startswith('{"held"')
    else:
        try:
            proc.wait(timeout=after)
        except subprocess.TimeoutExpired:
            pass
        killed = proc.poll() is None
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    proc.stdout.close()
    return killed


def next_second():
    """Sleeps into the next wall-clock second: a folder stamped from now on
    has another (second-resolution) stamp than one made before the call."""
    time.sleep(1.02 - time.time() % 1)


def hold_lock(path):
    """A real flock on `path`, held once this returns; release() ends it. In
    a session of its own, so release() also ends the command that keeps
    flock waiting."""
    holder = subprocess.Popen(["flock", "-o", path, "sh", "-c", "echo held; exec sleep 60"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                              start_new_session=True)
    if holder.stdout.readline().strip() != "held":
        raise SystemExit(f"flock did not take {path}")
    return holder


def release(holder):
    os.killpg(holder.pid, signal.SIGKILL)
    holder.wait()
    holder.stdout.close()


def files_below(root):
    out = set()
    for d, dirs, names in os.walk(root):
        for n in names + [x for x in dirs if os.path.islink(os.path.join(d, x))]:
            out.add(os.path.relpath(os.path.join(d, n), root))
    return out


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
    holder = hold_lock(f"{p}/lockfile")
    out, _ = driver("adopt", p, ok=False)
    release(holder)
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
    open(f"{p}/tracks/{T1}/audio.wav.new", "wb").write(b"replaced")
    os.rename(f"{p}/tracks/{T1}/audio.wav.new", f"{p}/tracks/{T1}/audio.wav")
    open(f"{p}/tracks/library.json", "w").write('{"tracks": []}')
    next_second()  # another stamp than the adoption's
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
          "tracks/library.json" in lst["files"] and f"tracks/{T1}/audio.wav" in lst["files"])
    check("replaced linked file set aside", open(f"{aside}/tracks/{T1}/audio.wav", "rb").read() == b"replaced")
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

    # SIGKILL at every hold point of a restore: the next gate check finishes
    # it to the same result (before the journal, nothing was touched).
    count = None
    for point in ["lists", "journal", "record:0", "record:mid", "record:last", "marker-removed"]:
        base = f"{work}/k-{point.replace(':', '-')}"
        os.makedirs(base)
        make(base, "shell")
        q = f"{base}/shell"
        subprocess.run(["cp", "-a", q, f"{base}/snapshot"], check=True)
        out, _ = driver("adopt", q)
        count = len(json.load(open(f"{out['backup']}/adopt-manifest.json"))["files"])
        hold = {"record:mid": f"record:{count // 2}", "record:last": f"record:{count - 1}"}.get(point, point)
        os.makedirs(f"{q}/tracks/t9")
        open(f"{q}/tracks/t9/audio.wav", "wb").write(b"new take")
        open(f"{q}/tracks/{T1}/audio.wav.new", "wb").write(b"replaced")
        os.rename(f"{q}/tracks/{T1}/audio.wav.new", f"{q}/tracks/{T1}/audio.wav")
        open(f"{q}/tracks/library.json", "w").write('{"tracks": []}')
        subprocess.run(["cp", "-a", q, f"{base}/changed"], check=True)
        next_second()
        check(f"restore held at {hold}", driver_killed("restore", q, point=hold))
        out, r = driver("gate", q, ok=False)
        if point == "lists":
            check("killed before the journal: still adopted", out.get("verdict") == "normal", str(out) + r.stderr)
            same, diff = tree_equal(f"{base}/changed", q)
            check("killed before the journal: nothing touched", same, diff)
            continue
        check(f"killed at {point}: the gate finishes the restore",
              out.get("verdict") == "adopt" and "vorel: finished an interrupted restore from " in r.stderr,
              str(out) + r.stderr)
        same, diff = tree_equal(f"{base}/snapshot", q, "logs", "t9")
        check(f"killed at {point}: live tree equals the snapshot", same, diff)
        check(f"killed at {point}: log is its backed-up tail", open(f"{q}/logs/main.log", "rb").read() ==
              subprocess.run(["tail", "-c", str(TAIL), f"{base}/snapshot/logs/main.log"],
                             capture_output=True).stdout)
        check(f"killed at {point}: journal and marker gone",
              not os.path.exists(f"{q}/restore-journal.json") and not os.path.exists(f"{q}/tauri-adopted.json"))
        asides = [n for n in os.listdir(base) if n.startswith("shell-pre-restore-")]
        if len(asides) == 1:
            a = f"{base}/{asides[0]}"
            check(f"killed at {point}: replaced files set aside",
                  open(f"{a}/tracks/{T1}/audio.wav", "rb").read() == b"replaced" and
                  open(f"{a}/tracks/library.json").read() == '{"tracks": []}')
        else:
            check(f"killed at {point}: one set-aside folder", False, str(asides))


BACKUP_NAME = re.compile(r"shell-adopt-\d{8}T\d{6}$")


def case_torture(work):
    """SIGKILL at every hold point of an adoption and at random moments; each
    time the gate check and a new adoption must lose nothing. The default
    size keeps `make test` short; VOREL_TORTURE_COPY_MIB=256
    VOREL_TORTURE_ROUNDS=50 is the full run (VOREL_TORTURE_SEED repeats one)."""
    copy_mib = os.environ.get("VOREL_TORTURE_COPY_MIB", "0")
    rounds = int(os.environ.get("VOREL_TORTURE_ROUNDS", "20"))
    seed = int(os.environ.get("VOREL_TORTURE_SEED", str(int(time.time()))))
    rng = random.Random(seed)
    print(f"seed {seed}, --copy-mib {copy_mib}, {rounds} random moments")
    gen = make(work, "shell", "--copy-mib", copy_mib)
    p = f"{work}/shell"
    subprocess.run(["cp", "-a", p, f"{work}/snapshot"], check=True)
    count = len(gen["files"])
    start = time.monotonic()
    out, _ = driver("adopt", p)
    full = time.monotonic() - start
    reset(p, work)

    def after_kill(label):
        # A kill between writing the marker's temporary file and renaming it leaves that file;
        # the next adoption reuses and renames it, which "unchanged after" below checks.
        same, diff = tree_equal(f"{work}/snapshot", p, "tauri-adopted.json", "tauri-adopted.json.tmp")
        check(f"{label}: classic tree unchanged", same, diff)
        stray = [n for n in os.listdir(work) if n not in ("shell", "snapshot") and not BACKUP_NAME.match(n)]
        check(f"{label}: nothing outside the backup folders", not stray, str(stray))
        out, r = driver("gate", p, ok=False)
        check(f"{label}: gate answers", out.get("verdict") in ("normal", "adopt"), str(out) + r.stderr)
        for n in os.listdir(work):
            if BACKUP_NAME.match(n):
                check(f"{label}: no interrupted backup after the gate",
                      not os.path.exists(f"{work}/{n}/adopt-plan.json") or out.get("sealed"), n)
        if out.get("verdict") == "adopt":
            out, r = driver("adopt", p, ok=False)
            check(f"{label}: adoption after the gate", "backup" in out, str(out) + r.stderr)
        out, _ = driver("gate", p, ok=False)
        check(f"{label}: adopted in the end", out.get("verdict") == "normal", str(out))
        backups = [n for n in os.listdir(work) if BACKUP_NAME.match(n)]
        check(f"{label}: one sealed backup", len(backups) == 1 and
              "sealed" in json.load(open(f"{work}/{backups[0]}/adopt-manifest.json")) and
              not os.path.exists(f"{work}/{backups[0]}/adopt-plan.json"), str(backups))
        if backups:
            marker = json.load(open(f"{p}/tauri-adopted.json"))
            check(f"{label}: the marker names it", marker["backup"] == f"{work}/{backups[0]}", str(marker))
        same, diff = tree_equal(f"{work}/snapshot", p, "tauri-adopted.json")
        check(f"{label}: classic tree unchanged after", same, diff)
        reset(p, work)

    points = ["plan", "0", str(count // 2), str(count - 1), "manifest", "sealed", "plan-removed"]
    for point in points:
        killed = driver_killed("adopt", p, point=point)
        check(f"held at {point}", killed)
        after_kill(f"kill at {point}")
    cut = 0
    for i in range(rounds):
        moment = rng.uniform(0, full * 1.1)
        cut += driver_killed("adopt", p, after=moment)
        after_kill(f"kill after {moment:.3f} s")
    print(f"{cut} of {rounds} random kills stopped an adoption part way (a full one takes {full:.2f} s)")

    # Crafted folders beside the profile: kept, named, never followed.
    out, _ = driver("adopt", p)
    good = json.load(open(f"{out['backup']}/adopt-manifest.json"))
    reset(p, work)
    os.makedirs(f"{work}/victims")
    open(f"{work}/victims/precious", "w").write("precious")
    open(f"{work}/victim", "w").write("precious")
    stamps = iter(f"2020010{i}T000000" for i in range(1, 10))

    def plan_folder(edit, name="adopt-plan.json", keep_seal=False):
        folder = f"{work}/shell-adopt-{next(stamps)}"
        os.makedirs(folder)
        m = json.loads(json.dumps(good))
        if not keep_seal:
            m.pop("sealed")
        m["roots"]["backup"] = folder
        edit(m, folder)
        json.dump(m, open(f"{folder}/{name}", "w"), indent=2)
        return folder

    crafted = [
        plan_folder(lambda m, f: m["files"][0].update(rel="../victim")),
        plan_folder(lambda m, f: m["roots"].update(heavyBackup=f"{work}/victims")),
        plan_folder(lambda m, f: m["roots"].update(overrides=[{
            "root": "Plugins", "env": "VOREL_PLUGINS_DIR", "path": f"{work}/victims",
            "backup": f"{work}/vorel-adopt-20190101T000000-plugins"}])),
        plan_folder(lambda m, f: m.update(createdAt="2020-01-01T00:00:00.000Z"), "adopt-manifest.json",
                    keep_seal=True),
    ]
    os.symlink(f"{work}/victims", f"{work}/shell-adopt-{next(stamps)}")
    out, r = driver("gate", p, ok=False)
    check("crafted: the check goes on", out.get("verdict") == "adopt", str(out) + r.stderr)
    for folder in crafted:
        check(f"crafted: kept and named {os.path.basename(folder)}",
              os.path.isdir(folder) and f"vorel: kept damaged backup {folder}" in r.stderr, r.stderr)
    check("crafted: the victims survive", open(f"{work}/victim").read() == "precious" and
          open(f"{work}/victims/precious").read() == "precious")
    out, r = driver("adopt", p, ok=False)
    check("crafted: adoption goes on", "backup" in out, str(out) + r.stderr)
    out, r = driver("gate", p, ok=False)
    check("crafted: adopted", out.get("verdict") == "normal", str(out) + r.stderr)
    check("crafted: the victims survive the adoption", open(f"{work}/victim").read() == "precious" and
          sorted(os.listdir(f"{work}/victims")) == ["precious"])


def reset(p, work):
    """Forgets an adoption: the marker and every real backup folder go."""
    if os.path.exists(f"{p}/tauri-adopted.json"):
        os.remove(f"{p}/tauri-adopted.json")
    for n in os.listdir(work):
        if BACKUP_NAME.match(n) and not os.path.islink(f"{work}/{n}"):
            shutil.rmtree(f"{work}/{n}")


SPACE = re.compile(r"Not enough free space for the backup in (.*): (\d+) bytes needed, (\d+) bytes free\.$")


def mount_tmpfs(folder, size):
    os.makedirs(folder, exist_ok=True)
    return subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", folder],
                          capture_output=True, text=True).returncode == 0


def case_space(work):
    try:
        space_checks(work)
    finally:
        for folder in (f"{work}/xv/tracks", f"{work}/small"):
            subprocess.run(["umount", "-l", folder], capture_output=True)


def space_checks(work):
    """Real sized tmpfs volumes in a mount namespace of this test: the space
    plan against the volume's own free figure, at its boundary, and copies in
    place of links when a linked file lies on another volume."""
    if not mount_tmpfs(f"{work}/small", "1g"):
        print("skip: tmpfs cannot be mounted here")
        sys.exit(77)
    small = f"{work}/small"
    make(small, "shell")
    p = f"{small}/shell"

    def refusal():
        out, _ = driver("adopt", p, ok=False)
        m = SPACE.match(out.get("error", ""))
        check("not enough space", m is not None and m.group(1) == small, str(out))
        return (int(m.group(2)), int(m.group(3))) if m else (0, 0)

    needed, free = refusal()
    st = os.statvfs(small)
    check("the free figure is the volume's", free == st.f_bavail * st.f_frsize, f"{free} vs df")
    check("nothing made while refused", sorted(os.listdir(small)) == ["shell"], str(os.listdir(small)))
    page = st.f_frsize
    used = (st.f_blocks - st.f_bfree) * page
    # One page short of the plan: refused; exactly enough: adopted.
    short = used + (needed // page) * page - page
    subprocess.run(["mount", "-o", f"remount,size={short}", small], check=True)
    n2, f2 = refusal()
    check("one page short: refused", n2 == needed and f2 < needed, f"{n2} {f2}")
    enough = used + -(-needed // page) * page
    subprocess.run(["mount", "-o", f"remount,size={enough}", small], check=True)
    out, _ = driver("adopt", p, ok=False)
    check("exactly enough: adopted", "backup" in out, str(out))

    # Tracks on a volume of their own: no link across volumes, so copies.
    gen = make(work, "xv")
    q = f"{work}/xv"
    os.rename(f"{q}/tracks", f"{work}/tracks-src")
    check("tracks volume", mount_tmpfs(f"{q}/tracks", "256m"))
    subprocess.run(["cp", "-a", f"{work}/tracks-src/.", f"{q}/tracks/"], check=True)
    out, _ = driver("adopt", q, ok=False)
    check("adopted across volumes", "backup" in out, str(out))
    if "backup" not in out:
        return
    records = json.load(open(f"{out['backup']}/adopt-manifest.json"))["files"]
    links = [(g, r) for g, r in zip(gen["files"], records) if g["kind"] == "link"]
    moved = [(g, r) for g, r in links if g["rel"].startswith("tracks/")]
    check("some linked files on the tracks volume", moved, str(links)[:300])
    for g, r in moved:
        check(f"copied, not linked: {g['rel']}", r["mode"] == "copy" and
              r["sha256"] == sha(f"{out['backup']}/{g['rel']}") == sha(f"{q}/{g['rel']}"), str(r))
    for g, r in links:
        if not g["rel"].startswith("tracks/"):
            check(f"still linked: {g['rel']}", r["mode"] == "link", str(r))


def case_headless(work):
    """The built program, headless, with the adopt request: the gate runs first."""
    d = f"{work}/profile"
    gen = make(work, "profile/Vorel")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}

    def launch():
        return subprocess.run([VOREL, "--headless", "--profile-dir", d, "--adopt-electron-profile"],
                              capture_output=True, text=True, env=env, timeout=60)

    holder = hold_lock(f"{d}/Vorel/lockfile")
    r = launch()
    release(holder)
    check("held lockfile: ClassicRunning, exit 2",
          r.returncode == 2 and "vorel: Vorel (classic) is running (lockfile is open). Close Vorel "
          "(classic) and try again." in r.stderr, r.stderr[-400:])
    r = launch()
    check("classic data: adopt in the window first, exit 2",
          r.returncode == 2 and "vorel: the library of Vorel (classic) must be adopted in the window "
          "first" in r.stderr, r.stderr[-400:])
    check("no Core started", "listening" not in r.stdout and not os.path.exists(f"{d}/Vorel/tauri-adopted.json"))

    # Adopted, the same launch starts the Core, and its library is the classic one.
    out, _ = driver("adopt", f"{d}/Vorel")
    check("adopted by the driver", "backup" in out, str(out))
    core = subprocess.Popen([VOREL, "--headless", "--profile-dir", d, "--adopt-electron-profile"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        hs = json.loads(core.stdout.readline())
        listed = None
        for _ in range(100):
            r = subprocess.run(["curl", "-s", "-X", "POST", "-H", "Authorization: Bearer " + hs["token"],
                                "-H", "Content-Type: application/json", "--data-binary", "[]",
                                hs["url"] + "/v1/ipc/library:list"], capture_output=True, text=True, timeout=60)
            doc = json.loads(r.stdout)
            listed = doc.get("data")
            if doc.get("ok") and listed and len(listed) >= len(gen["tracks"]):
                break
            time.sleep(0.1)
        got = {t["id"]: t.get("name") for t in listed or []}
        want = {t["id"]: t["name"] for t in gen["tracks"]}
        check("library:list holds the generator's tracks", all(got.get(k) == v for k, v in want.items()),
              f"{got} vs {want}")
        others = [t for t in listed or [] if t["id"] not in want]
        check("besides them only the loose recording, imported", len(others) <= 1 and
              all(t.get("tags") == ["imported"] and t.get("name", "").startswith("Imported Démo")
                  for t in others), str(others))
    finally:
        core.terminate()
        core.wait(timeout=60)


if __name__ == "__main__":
    which, DRIVER = sys.argv[1], sys.argv[2]
    VOREL = sys.argv[3] if len(sys.argv) > 3 else ""
    if which == "space" and os.environ.get("VOREL_ADOPT_MOUNT_NS") != "1":
        # Mounts stay inside a private mount namespace of this test.
        if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
            print("skip: no mount namespace here (unshare -m not permitted)")
            sys.exit(77)
        sys.exit(subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable,
                                 os.path.abspath(__file__)] + sys.argv[1:],
                                env=dict(os.environ, VOREL_ADOPT_MOUNT_NS="1")).returncode)
    with tempfile.TemporaryDirectory(prefix="vorel-adopt-sys-") as work:
        {"job": case_job, "restore": case_restore, "headless": case_headless,
         "torture": case_torture, "space": case_space}[which](work)
    sys.exit(1 if failures else 0)
