"""Queue verb latency under load, side by side with its references.

Load: 31 pending and 64 finished takes stored, 16 events sockets reading
every frame, the test engine answering at once (takes run until cancelled).
Measured: queue:enqueue then queue:remove of the new take, in a loop, and
queue:cancel of a running take. References: a queue:snapshot round trip and
the synced atomic write of the same document (vorel_queue_save_bench
--synced-write). Targets, p50 and p99: enqueue and remove each within
2 x (snapshot + one synced write), cancel within 2 x (snapshot + two
synced writes); no subscriber gets a lag frame.

usage: /usr/bin/python3 queue_verb_bench.py <vorel_queue_test_host> <vorel_queue_save_bench> [rounds]
"""
import asyncio
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HOST = sys.argv[1]
SAVE_BENCH = sys.argv[2] if len(sys.argv) > 2 else ""
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[1] != "--subscribers" else 200


def request(i):
    return {"prompt": "take %d with a few words of style" % i, "lyrics": "l" * 400, "durationSec": 120,
            "seed": i, "preset": "turbo", "config": {"bpm": 120, "steps": 30}}


def document():
    entries = []
    target = {"pluginId": "test-engine", "version": "1.0.0", "protocol": 2}
    for i in range(64):
        entries.append({"id": "f%05d" % i, "request": request(i), "status": "done", "createdAt": i,
                        "updatedAt": i, "startedAt": i, "jobId": "old-%d" % i,
                        "job": {"status": "done", "progress": 1, "result": {"trackId": "t%d" % i, "format": "wav"}},
                        "finishedAt": i, "target": target})
    for i in range(31):
        entries.append({"id": "p%05d" % i, "request": request(i), "target": target, "status": "pending",
                        "createdAt": 100 + i, "updatedAt": 100 + i})
    return {"version": 2, "paused": True, "entries": entries, "pauseReason": "Queue paused."}


class Client:
    def __init__(self, port, token):
        self.conn = http.client.HTTPConnection("127.0.0.1", port)
        self.headers = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}

    def call(self, verb, *args):
        t0 = time.perf_counter()
        self.conn.request("POST", "/v1/ipc/" + verb, json.dumps(list(args)), self.headers)
        body = json.loads(self.conn.getresponse().read())
        return (time.perf_counter() - t0) * 1000, body


def pct(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, len(v) * p // 100)]


def main():
    work = tempfile.mkdtemp(prefix="vorel-queue-bench-")
    profile = os.path.join(work, "p")
    os.makedirs(os.path.join(profile, "Vorel"))
    path = os.path.join(profile, "Vorel", "generation-queue.json")
    with open(path, "w") as f:
        json.dump(document(), f)
    env = dict(os.environ, VOREL_TEST_TAKE_MS="0")
    env.pop("DISPLAY", None)
    proc = subprocess.Popen([HOST, "--headless", "--profile-dir", profile], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env, start_new_session=True)
    hs = json.loads(proc.stdout.readline())
    port, token = int(hs["url"].rsplit(":", 1)[1]), hs["token"]
    c = Client(port, token)
    c.call("queue:snapshot")

    # The subscribers run in a process of their own so that reading their
    # frames never competes with the measuring client.
    subs = subprocess.Popen([sys.executable, __file__, "--subscribers", str(port), token],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert subs.stdout.readline().strip() == "ready"

    snap, enq, rem, cancel = [], [], [], []
    for i in range(ROUNDS):
        ms, _ = c.call("queue:snapshot")
        snap.append(ms)
        ms, r = c.call("queue:enqueue", request(1000 + i))
        enq.append(ms)
        new = r["data"]["entries"][-1]["id"]
        ms, r = c.call("queue:remove", new)
        rem.append(ms)
        assert r["ok"], r
    for i in range(max(20, ROUNDS // 10)):
        c.call("queue:resume")
        while True:  # the take runs once its engine job id is stored
            _, r = c.call("queue:snapshot")
            e = [x for x in r["data"]["entries"] if x["id"] == r["data"].get("activeId")]
            if e and e[0].get("jobId"):
                break
        ms, r = c.call("queue:cancel")
        cancel.append(ms)
        c.call("queue:enqueue", request(5000 + i))  # back to 31 waiting takes
    subs.stdin.write("stop\n")
    subs.stdin.flush()
    frames, lagged = map(int, subs.stdout.readline().split())
    subs.wait(60)
    proc.send_signal(signal.SIGTERM)
    proc.wait(60)

    ref = subprocess.run([SAVE_BENCH, "--synced-write", path, str(ROUNDS)], capture_output=True, text=True).stdout
    parts = ref.split()
    w50, w99 = float(parts[parts.index("p50") + 1]), float(parts[parts.index("p99") + 1])
    s50, s99 = pct(snap, 50), pct(snap, 99)
    print("document: %d bytes" % os.path.getsize(path))
    print("%-28s p50 %8.3f ms   p99 %8.3f ms" % ("queue:snapshot round trip", s50, s99))
    print(ref.strip())
    ok = True
    for name, v, writes in (("queue:enqueue", enq, 1), ("queue:remove", rem, 1), ("queue:cancel", cancel, 2)):
        p50, p99 = pct(v, 50), pct(v, 99)
        t50, t99 = 2 * (s50 + writes * w50), 2 * (s99 + writes * w99)
        verdict = "within" if p50 <= t50 and p99 <= t99 else "OVER"
        ok = ok and verdict == "within"
        print("%-28s p50 %8.3f ms   p99 %8.3f ms   targets %.3f / %.3f ms: %s" % (name, p50, p99, t50, t99, verdict))
    print("frames received by 16 subscribers: %d, lag frames: %d" % (frames, lagged))
    shutil.rmtree(work, ignore_errors=True)
    return 0 if ok and lagged == 0 else 1


def subscribers(port, token):
    import websockets
    counts = {"frames": 0, "lagged": 0}

    async def run():
        url = "ws://127.0.0.1:%d/v1/events" % port
        socks = [await websockets.connect(url, subprotocols=["vorel.v1", "vorel.bearer." + token], max_size=None)
                 for _ in range(int(os.environ.get("VOREL_BENCH_SUBSCRIBERS", "16")))]
        loop = asyncio.get_running_loop()
        stop = loop.run_in_executor(None, sys.stdin.readline)

        async def read(ws):
            while True:
                msg = await ws.recv()
                counts["frames"] += 1
                if '"channel":"core:lagged"' in msg:
                    counts["lagged"] += 1
        readers = [asyncio.ensure_future(read(ws)) for ws in socks]
        print("ready", flush=True)
        await stop
        for r in readers:
            r.cancel()
        for ws in socks:
            await ws.close()

    asyncio.run(run())
    print(counts["frames"], counts["lagged"], flush=True)


if len(sys.argv) > 1 and sys.argv[1] == "--subscribers":
    subscribers(int(sys.argv[2]), sys.argv[3])
else:
    sys.exit(main())
