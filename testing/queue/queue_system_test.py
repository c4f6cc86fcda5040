"""The generation queue in the built program, against real peers.

Usage: queue_system_test.py <case> <vorel> <vorel_queue_test_host>

Cases: verbs (curl over the thirteen verbs), release (the program as
shipped: no engine), events (several websockets subscribers), layout (node
as the oracle of the stored text), strace (the order of a save's system
calls), bad_input (unusable files set aside), sigkill_torture (acknowledged
changes survive SIGKILL at random points)."""
import asyncio
import glob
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

CASE, RELEASE, TEST_HOST = sys.argv[1], sys.argv[2], sys.argv[3]
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import vorel_testkit as kit  # noqa: E402
from vorel_testkit import check, eq, failures  # noqa: E402


class Core(kit.Core):
    """One run of the program on a profile folder."""

    def __init__(self, program, profile, take_ms=None, wrap=None, extra_env=None):
        env = {} if take_ms is None else {"VOREL_TEST_TAKE_MS": str(take_ms)}
        env.update(extra_env or {})
        super().__init__(program, profile, env=env, wrap=wrap)

    def queue_file(self):
        return os.path.join(self.data, "generation-queue.json")

    def read_queue(self):
        with open(self.queue_file(), encoding="utf-8") as f:
            return f.read()

def request(prompt="a song", preset="turbo"):
    return {"prompt": prompt, "durationSec": 30, "preset": preset}


def is_snapshot(d):
    return isinstance(d, dict) and list(d.keys())[:3] == ["version", "paused"] + (
        ["pauseReason"] if "pauseReason" in d else ["entries"]) and d["version"] == 1


def corrupt_files(core):
    return glob.glob(os.path.join(core.data, "generation-queue.json.corrupt-*"))


def profile_dir(work, name):
    p = os.path.join(work, name)
    os.makedirs(os.path.join(p, "Vorel"), exist_ok=True)
    return p


def earlier_document():
    """A document from an earlier run, with keys this build does not know."""
    return {
        "version": 2, "paused": True, "rootNote": {"kept": 1}, "entries": [
            {"id": "old-done", "request": {"prompt": "p", "durationSec": 30, "preset": "turbo"},
             "status": "done", "createdAt": 1, "updatedAt": 2, "mine": [1, 2],
             "target": {"pluginId": "engine-x", "version": "2.0.0", "protocol": 2, "extra": "t"},
             "job": {"progress": 1, "status": "done", "result": {"trackId": "t1", "format": "wav"}}},
            {"id": "old-a", "request": {"prompt": "p", "durationSec": 30, "preset": "turbo"},
             "status": "done", "createdAt": 1, "updatedAt": 2,
             "comparison": {"groupId": "g1", "blindLabel": "A", "revealed": True, "note": "c"}},
            {"id": "old-b", "request": {"prompt": "p", "durationSec": 30, "preset": "v",
                                        "comparisonVariant": True},
             "status": "done", "createdAt": 1, "updatedAt": 2,
             "comparison": {"groupId": "g1", "blindLabel": "B", "revealed": True}},
        ], "pauseReason": "Queue paused."}


def unknown_keys_kept(text, label):
    d = json.loads(text)
    eq(label + ": root key kept", d.get("rootNote"), {"kept": 1})
    by_id = {e["id"]: e for e in d["entries"]}
    eq(label + ": entry key kept", by_id.get("old-done", {}).get("mine"), [1, 2])
    eq(label + ": target key kept", by_id.get("old-done", {}).get("target", {}).get("extra"), "t")
    eq(label + ": comparison key kept", by_id.get("old-a", {}).get("comparison", {}).get("note"), "c")
    eq(label + ": job keeps its stored order", list(by_id.get("old-done", {}).get("job", {}).keys()),
       ["progress", "status", "result"])


# ---------------------------------------------------------------- cases

def case_verbs(work):
    core = Core(TEST_HOST, profile_dir(work, "p"), take_ms=60000)
    try:
        snap = core.ok("queue:snapshot")
        check("snapshot form", is_snapshot(snap), repr(snap))
        eq("empty queue", snap, {"version": 1, "paused": False, "entries": [], "pendingCount": 0})
        eq("pause", core.ok("queue:pause")["pauseReason"], "Queue paused.")
        ids = []
        for i in range(32):
            d = core.ok("queue:enqueue", request("take %d" % i))
            check("enqueue answers the snapshot", is_snapshot(d))
            ids.append(d["entries"][-1]["id"])
        check("ids are UUIDs", all(re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", i)
                                    for i in ids))
        eq("pending cap", core.error("queue:enqueue", request()), "queue pending cap is 32")
        eq("duplicate at the cap", core.error("queue:duplicate", "nope"), "queue pending cap is 32")
        eq("remove by a number", core.error("queue:remove", 5), "queue entry 5 is not pending")
        eq("remove without an id", core.error("queue:remove"), "queue entry null is not pending")
        eq("edit an unknown id", core.error("queue:edit", "x", request()), "queue entry x is not pending")
        eq("move an array id", core.error("queue:move", [1, "a"], 0), "queue entry 1,a is not pending")
        eq("invalid request", core.error("queue:enqueue", {"prompt": 1}),
           "generation request is invalid: invalid type: integer `1`, expected a string")
        d = core.ok("queue:remove", ids[0])
        eq("removed", d["pendingCount"], 31)
        d = core.ok("queue:move", ids[5], 0)
        eq("moved first", d["entries"][0]["id"], ids[5])
        d = core.ok("queue:duplicate", ids[5])
        eq("duplicate behind its source", d["entries"][1]["request"], d["entries"][0]["request"])
        d = core.ok("queue:edit", ids[6], request("edited"))
        eq("edited", [e for e in d["entries"] if e["id"] == ids[6]][0]["request"]["prompt"], "edited")
        core.ok("queue:remove", ids[7])
        eq("compare at the cap", core.error("queue:compare", request(), {"profileId": "v"}),
           "queue pending cap is 32")
        core.ok("queue:remove", ids[8])
        eq("variant", core.error("queue:compare", request(), {"profileId": ""}), "comparison variant is invalid")
        d = core.ok("queue:compare", request("pair"), {"profileId": "v"})
        a, b = d["entries"][-2], d["entries"][-1]
        eq("labels", (a["comparison"]["blindLabel"], b["comparison"]["blindLabel"]), ("A", "B"))
        check("no blueprint in the snapshot", "internalBlueprint" not in a["comparison"])
        group = a["comparison"]["groupId"]
        eq("candidate", core.error("queue:remove", a["id"]), "comparison candidates cannot be changed individually")
        eq("reveal unfinished", core.error("queue:reveal", group),
           "comparison can be revealed after both candidates finish")
        eq("reveal unknown", core.error("queue:reveal", "nope"), "comparison group is unavailable")
        eq("reveal invalid", core.error("queue:reveal", 7), "comparison group is invalid")
        eq("engine change with an unfinished pair", core.error("test:begin-engine-change"),
           "finish or abandon the controlled comparison before changing the engine")
        d = core.ok("queue:discard-comparison", group)
        eq("discarded", [e["status"] for e in d["entries"][-2:]], ["cancelled", "cancelled"])
        core.ok("test:begin-engine-change")
        eq("admission paused", core.error("queue:enqueue", request()),
           "generation admission is paused for an engine change")
        core.ok("queue:move", ids[9], 0)
        core.ok("test:end-engine-change")
        d = core.ok("queue:clear")
        check("clear keeps waiting takes", all(e["status"] == "pending" or e.get("comparison") for e in d["entries"]))
        d = core.ok("queue:resume")
        eq("resume answers unpaused", d["paused"], False)
        d = core.ok("queue:cancel")
        eq("cancel pauses", d["pauseReason"], "Current take stopped. Resume when ready.")
        ended = [e for e in d["entries"] if e.get("startedAt")]
        eq("cancel ends the running take", [(e["status"], e["error"]["code"]) for e in ended],
           [("cancelled", "job_cancelled")])
        eq("the next take still waits", d["pendingCount"], 29)
        eq("stop", core.stop(), 0)
    finally:
        if core.proc.poll() is None:
            core.kill()


def case_stopping(work):
    """A changing verb that arrives while the Core's stop waits for a slow
    engine cancel answers that the queue is shutting down."""
    core = Core(TEST_HOST, profile_dir(work, "p"), take_ms=0, extra_env={"VOREL_TEST_CANCEL_DELAY_MS": "1500"})
    core.ok("queue:enqueue", request())

    def engine_has_it():
        # The entry is active before its engine job starts; a stop in that gap
        # has no engine job to cancel and so no slow cancel to wait for.
        d = core.ok("queue:snapshot")
        return any(e["id"] == d.get("activeId") and e.get("jobId") for e in d["entries"])
    check("the engine has the take", kit.wait_until(engine_has_it))
    core.proc.send_signal(signal.SIGTERM)
    answers = set()
    while True:
        try:
            r = core.call("queue:enqueue", request())
        except (json.JSONDecodeError, subprocess.TimeoutExpired):
            break  # the server is gone
        if r.get("ok") is False:
            answers.add(r["error"])
        if "generation queue is shutting down" in answers:
            break
    check("enqueue during the stop", "generation queue is shutting down" in answers, repr(answers))
    core.proc.wait(timeout=60)


def case_release(work):
    profile = profile_dir(work, "p")
    with open(os.path.join(profile, "Vorel", "generation-queue.json"), "w") as f:
        json.dump(earlier_document(), f)
    core = Core(RELEASE, profile)
    eq("no engine", core.error("queue:enqueue", request()), "no engine installed — install the engine pack first")
    d = core.ok("queue:snapshot")
    eq("nothing added", len(d["entries"]), 3)
    core.ok("queue:pause")
    unknown_keys_kept(core.read_queue(), "after a save")
    core.kill()
    core = Core(RELEASE, profile)
    core.ok("queue:snapshot")
    unknown_keys_kept(core.read_queue(), "after SIGKILL and a restart")
    eq("nothing set aside", corrupt_files(core), [])
    eq("stop", core.stop(), 0)


def case_events(work):
    import websockets
    core = Core(TEST_HOST, profile_dir(work, "p"), take_ms=2500)

    async def run():
        bearer = "vorel.bearer." + core.token
        url = "ws://127.0.0.1:%d/v1/events" % core.port
        socks = [await websockets.connect(url, subprotocols=["vorel.v1", bearer]) for _ in range(3)]
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, core.ok, "queue:enqueue", request())

        async def collect(ws):
            frames, states, done = [], [], False
            while True:
                msg = json.loads(await asyncio.wait_for(ws.recv(), 60))
                check("no lag frame", msg.get("channel") != "lagged", repr(msg))
                if msg["channel"] == "resource:state":
                    states.append(msg["payload"]["state"])
                elif msg["channel"] == "queue:snapshot":
                    entries = msg["payload"]["entries"]
                    # A snapshot published before the enqueue holds no entry yet,
                    # and on a slow machine may reach only the sockets connected
                    # by then: each sequence starts at the entry, which then
                    # stays in every snapshot.
                    if not entries and not frames:
                        continue
                    check("the entry in every snapshot after it", bool(entries), repr(msg))
                    frames.append((time.monotonic(), msg["payload"]))
                    done = done or (bool(entries) and entries[0]["status"] == "done")
                # The take's end reaches the coordinator through a snapshot.
                if done and states[-1:] == ["idle"]:
                    return frames, states

        got = await asyncio.gather(*[collect(ws) for ws in socks])
        for ws in socks:
            await ws.close()
        return got

    got = asyncio.run(run())
    for _, states in got:
        eq("resource:state at every subscriber", states, ["generating", "idle"])
    got = [frames for frames, _ in got]
    seqs = [[p for _, p in frames] for frames in got]
    check("every subscriber sees the same sequence", all(s == seqs[0] for s in seqs[1:]))
    last = seqs[0][-1]["entries"][0]
    eq("last frame: done", last["status"], "done")
    check("last frame: track", last.get("job", {}).get("result", {}).get("trackId", "").startswith("track-"))
    running = [(t, p) for t, p in got[0] if p["entries"][0]["status"] == "running" and p.get("activeId")]
    ticks = [b[0] - a[0] for a, b in zip(running, running[1:])]
    check("snapshots repeat while the take runs", len(running) >= 4, "%d frames" % len(running))
    print("intervals between snapshots while running (s):", ", ".join("%.3f" % t for t in ticks))
    eq("stop", core.stop(), 0)


def case_layout(work):
    profile = profile_dir(work, "p")
    doc = earlier_document()
    doc["version"] = 1
    doc["entries"].append({"id": "legacy", "request": {"prompt": "p", "durationSec": 30, "preset": "retired"},
                           "status": "pending", "createdAt": 5, "updatedAt": 6, "legacyKey": True})
    with open(os.path.join(profile, "Vorel", "generation-queue.json"), "w") as f:
        json.dump(doc, f)
    core = Core(TEST_HOST, profile, take_ms=100)
    d = core.ok("queue:snapshot")
    eq("format 1 converted", d["pauseReason"], "Earlier queued takes need review after the profile upgrade.")
    legacy = [e for e in d["entries"] if e["id"] == "legacy"][0]
    eq("legacy take", (legacy["status"], legacy["error"]["code"]), ("interrupted", "legacy_queue_recipe"))
    text = core.read_queue()
    eq("converted to format 2", json.loads(text)["version"], 2)
    eq("legacy entry key kept", [e for e in json.loads(text)["entries"] if e["id"] == "legacy"][0]["legacyKey"], True)
    # A scripted session.
    for i in range(3):
        core.ok("queue:enqueue", request("s%d" % i))
    d = core.ok("queue:snapshot")
    core.ok("queue:move", d["entries"][-1]["id"], 0)
    core.ok("queue:resume")
    while any(e["status"] in ("pending", "running") for e in core.ok("queue:snapshot")["entries"]):
        time.sleep(0.05)
    core.ok("queue:pause")
    eq("stop", core.stop(), 0)
    text = open(os.path.join(profile, "Vorel", "generation-queue.json"), encoding="utf-8").read()
    unknown_keys_kept(text, "after the session")
    oracle = subprocess.run(["node", "-e", "const t=require('fs').readFileSync(0,'utf8');"
                             "process.stdout.write(String(JSON.stringify(JSON.parse(t),null,1)===t))"],
                            input=text.encode(), capture_output=True)
    eq("the file is JSON.stringify(value, null, 1)", oracle.stdout.decode(), "true")


def joined_strace_lines(raw):
    """Joins each "<unfinished ...>" call with its "<... resumed>" end, so that
    calls interleaved between threads read as whole lines (in completion order)."""
    pending, out = {}, []
    for line in raw:
        pid = line.split(" ", 1)[0]
        if line.endswith("<unfinished ...>"):
            pending[pid] = line[: -len("<unfinished ...>")].rstrip()
            continue
        m = re.match(r"^(\S+)\s+<\.\.\. \w+ resumed>(.*)$", line)
        if m and pid in pending:
            out.append(pending.pop(pid) + m.group(2))
            continue
        out.append(line)
    return out


def case_strace(work):
    profile = profile_dir(work, "p")
    log = os.path.join(work, "strace.log")
    core = Core(TEST_HOST, profile, take_ms=100,
                wrap=["strace", "-f", "-qq", "-e", "trace=openat,write,fsync,fdatasync,rename", "-o", log])
    core.ok("queue:pause")
    core.ok("queue:enqueue", request())
    core.ok("queue:resume")
    while any(e["status"] in ("pending", "running") for e in core.ok("queue:snapshot")["entries"]):
        time.sleep(0.05)
    eq("stop", core.stop(), 0)
    lines = joined_strace_lines(open(log).read().splitlines())
    saves = 0
    for i, line in enumerate(lines):
        m = re.search(r'rename\("([^"]*generation-queue\.json\.[^"]*\.tmp)", "([^"]*generation-queue\.json)"\) = 0', line)
        if not m:
            continue
        saves += 1
        pid = line.split()[0]
        tmp, folder = m.group(1), os.path.dirname(m.group(2))
        mine = [l for l in lines[:i] if l.split()[0] == pid]
        opened = [l for l in mine if 'openat(' in l and tmp in l]
        check("save %d: temporary file opened" % saves, bool(opened))
        if not opened:
            continue
        fd = re.search(r"= (\d+)$", opened[-1]).group(1)
        after_open = mine[mine.index(opened[-1]) + 1:]
        writes = [k for k, l in enumerate(after_open) if re.search(r"\bwrite\(%s," % fd, l)]
        syncs = [k for k, l in enumerate(after_open) if re.search(r"\bf(data)?sync\(%s\)" % fd, l)]
        check("save %d: written then synced before the rename" % saves,
              writes and syncs and max(writes) < min(syncs), "%r %r" % (writes, syncs))
        rest = [l for l in lines[i + 1:] if l.split()[0] == pid][:6]
        dir_open = [l for l in rest if "openat(" in l and '"%s"' % folder in l and "O_DIRECTORY" in l]
        check("save %d: folder synced after the rename" % saves,
              dir_open and any(re.search(r"\bfsync\(%s\)" % re.search(r"= (\d+)$", dir_open[0]).group(1), l)
                               for l in rest), "\n".join(rest))
    check("saves were traced", saves >= 4, str(saves))


def case_bad_input(work):
    def entry(i, status="pending", extra=None, preset="turbo"):
        e = {"id": "e%d" % i, "request": request(preset=preset), "status": status, "createdAt": 1, "updatedAt": 1}
        e.update(extra or {})
        return e

    def doc(entries, **root):
        d = {"version": 2, "paused": True, "entries": entries}
        d.update(root)
        return json.dumps(d)

    pairs = []
    for g in range(17):
        pairs.append(entry(2 * g, "done", {"comparison": {"groupId": "g%d" % g, "blindLabel": "A", "revealed": False}}))
        b = entry(2 * g + 1, "done", {"comparison": {"groupId": "g%d" % g, "blindLabel": "B", "revealed": False}})
        b["request"]["comparisonVariant"] = True
        pairs.append(b)
    bad = [
        "not json at all",
        " " * (8 * 1024 * 1024 + 1),
        doc([], version=3),
        doc([], pauseReason=None),
        doc([entry(i) for i in range(33)]),
        doc(pairs),
        doc([entry(0)]).replace('"createdAt": 1', '"createdAt": 1.0'),
    ]
    profile = profile_dir(work, "p")
    path = os.path.join(profile, "Vorel", "generation-queue.json")
    for n, text in enumerate(bad, 1):
        with open(path, "w") as f:
            f.write(text)
        core = Core(TEST_HOST, profile)
        d = core.ok("queue:snapshot")
        eq("set aside %d: notice" % n, d.get("pauseReason"), "Queue data was corrupt; recovery is paused.")
        eq("set aside %d: one more .corrupt file" % n, len(corrupt_files(core)), n)
        eq("stop", core.stop(), 0)
    # A folder in the file's place: the start fails and the folder stays.
    os.remove(path)
    os.mkdir(path)
    core = Core(TEST_HOST, profile)
    err = core.error("queue:snapshot")
    eq("read error", err, "queue document could not be read: Is a directory")
    check("the folder stays", os.path.isdir(path))
    os.rmdir(path)
    d = core.ok("queue:snapshot")
    eq("started once the folder is gone", d["entries"], [])
    eq("stop", core.stop(), 0)
    # A take the engine refuses is interrupted; nothing is set aside.
    before = len(corrupt_files(core))
    with open(path, "w") as f:
        f.write(doc([entry(0, preset="retired"), entry(1, "done")]))
    core = Core(TEST_HOST, profile)
    d = core.ok("queue:snapshot")
    eq("refused take", (d["entries"][0]["status"], d["entries"][0]["error"]["code"]),
       ("interrupted", "request_refused"))
    eq("nothing set aside", len(corrupt_files(core)), before)
    eq("stop", core.stop(), 0)


def case_sigkill_torture(work):
    profile = profile_dir(work, "p")
    rng = random.Random(int(os.environ.get("VOREL_TORTURE_SEED", "14")))
    rounds = int(os.environ.get("VOREL_TORTURE_ROUNDS", "12"))
    for rnd in range(rounds):
        core = Core(TEST_HOST, profile, take_ms=800)
        acked_ids = set()
        paused = None
        ops = rng.randint(1, 25)
        for _ in range(ops):
            op = rng.choice(["enqueue", "enqueue", "move", "pause", "resume"])
            if op == "enqueue":
                r = core.call("queue:enqueue", request("r%d" % rnd))
                if r.get("ok"):
                    known = set(acked_ids)
                    new = [e["id"] for e in r["data"]["entries"] if e["id"] not in known and e["status"] == "pending"]
                    acked_ids.update(new[-1:])
            elif op == "move":
                snap = core.ok("queue:snapshot")
                pending = [e["id"] for e in snap["entries"] if e["status"] == "pending"]
                if pending:
                    core.call("queue:move", rng.choice(pending), rng.randint(0, 5))
            else:
                r = core.call("queue:" + op)
                if r.get("ok"):
                    paused = r["data"]["paused"]
        core.kill()
        text = core.read_queue() if os.path.exists(core.queue_file()) else None
        if text is None:
            check("round %d: a file exists after acknowledged changes" % rnd, not acked_ids and paused is None)
            continue
        d = json.loads(text)
        ids = {e["id"] for e in d["entries"]}
        missing = [i for i in acked_ids if i not in ids]
        # Finished entries beyond the kept history may be trimmed.
        finished = sum(1 for e in d["entries"] if e["status"] not in ("pending", "running"))
        check("round %d: acknowledged takes stored" % rnd, not missing or finished >= 64, repr(missing))
        if paused is not None:
            check("round %d: acknowledged pause state stored" % rnd,
                  d["paused"] == paused, "%r vs %r" % (d["paused"], paused))
        check("round %d: nothing set aside" % rnd, corrupt_files(core) == [])
        running = [e["id"] for e in d["entries"] if e["status"] == "running"]
        core = Core(TEST_HOST, profile, take_ms=800)
        snap = core.ok("queue:snapshot")
        for rid in running:
            e = [x for x in snap["entries"] if x["id"] == rid]
            check("round %d: running take recovered interrupted" % rnd,
                  e and e[0]["status"] == "interrupted" and e[0]["error"]["code"] == "interrupted")
        if running:
            eq("round %d: recovery notice" % rnd, snap.get("pauseReason"),
               "Interrupted work was recovered; review it before resuming.")
        core.ok("queue:resume")
        core.kill()
    check("no .corrupt file at the end", not glob.glob(os.path.join(profile, "Vorel", "*.corrupt-*")))


def main():
    work = tempfile.mkdtemp(prefix="vorel-queue-system-")
    try:
        globals()["case_" + CASE](work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d check(s) failed" % len(failures), file=sys.stderr)
        sys.exit(1)
    print("ok")


main()
