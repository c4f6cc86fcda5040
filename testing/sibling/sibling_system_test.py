#!/usr/bin/env python3
"""The sibling link of the headless test build against real peers: the
stand-in sibling (testing/standins/sibling_app.py), curl, sha256sum, stat
and python3-websockets.

Usage: sibling_system_test.py <vorel_test_host>
"""

import asyncio
import glob
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "standins"))
import sibling_app  # noqa: E402

TEST_HOST = sys.argv[1]
failures = []
ADVERT_NAME = "com.taqentaqen.vorel.json"


def check(what, cond, detail=""):
    if not cond:
        failures.append(what)
        print("FAIL: %s %s" % (what, detail), file=sys.stderr)


class Core:
    def __init__(self, work, name, home, answer="approve", tracks=None):
        self.profile = os.path.join(work, name)
        self.data = os.path.join(self.profile, "Vorel")
        self.home = home
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env["VOREL_TAQEN_HOME"] = home
        env["VOREL_TEST_PAIR_ANSWER"] = answer
        if tracks:
            env["VOREL_TRACKS_DIR"] = tracks
        self.proc = subprocess.Popen([TEST_HOST, "--headless", "--profile-dir", self.profile],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                                     start_new_session=True)
        hs = json.loads(self.proc.stdout.readline().decode())
        self.url, self.token = hs["url"], hs["token"]
        self.advert_path = os.path.join(home, "runs", ADVERT_NAME)
        # The link starts in the services task, after the handshake.
        for _ in range(500):
            if self.advert_is_mine():
                break
            time.sleep(0.02)

    def advert_is_mine(self):
        try:
            with open(self.advert_path) as f:
                return json.load(f).get("pid") == self.proc.pid
        except (OSError, ValueError):
            return False

    def ipc(self, verb, args, token=None):
        r = subprocess.run(["curl", "-s", "-X", "POST", "-H", "Authorization: Bearer " + (token or self.token),
                            "-H", "Content-Type: application/json", "--data-binary", json.dumps(args),
                            self.url + "/v1/ipc/" + verb], capture_output=True, timeout=60)
        return json.loads(r.stdout)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=60)


def curl(port, path, *args):
    """(status, headers text, body) of one curl request to the link port."""
    r = subprocess.run(["curl", "-s", "-D", "-", "-o", "/dev/stderr", "http://127.0.0.1:%d%s" % (port, path)]
                       + list(args), capture_output=True, timeout=60)
    head = r.stdout.decode()
    status = int(head.split(" ", 2)[1]) if head else 0
    return status, head.lower(), r.stderr.decode()


def mode(path):
    return subprocess.run(["stat", "-c", "%a", path], capture_output=True, text=True).stdout.strip()


def tree_contains(root, needle):
    for dirpath, _, files in os.walk(root):
        for name in files:
            try:
                with open(os.path.join(dirpath, name), "rb") as f:
                    if needle.encode() in f.read():
                        return os.path.join(dirpath, name)
            except OSError:
                pass
    return None


async def collect_events(url, token, topic, until, box):
    ws_url = url.replace("http://", "ws://") + "/v1/events"
    async with websockets.connect(ws_url, subprotocols=["vorel.bearer." + token, "vorel.v1"]) as ws:
        box["ready"] = True
        while time.time() < until:
            try:
                frame = await asyncio.wait_for(ws.recv(), max(0.05, until - time.time()))
            except asyncio.TimeoutError:
                break
            if topic in frame:
                box.setdefault("frames", []).append(json.loads(frame))


def with_events(core, topic, seconds, action):
    """Runs action() while an events socket listens; returns (result, frames)."""
    box = {}
    loop = asyncio.new_event_loop()
    until = time.time() + seconds

    async def main():
        task = asyncio.ensure_future(collect_events(core.url, core.token, topic, until, box))
        while "ready" not in box:
            await asyncio.sleep(0.01)
        result = await loop.run_in_executor(None, action)
        await task
        return result

    result = loop.run_until_complete(main())
    loop.close()
    return result, box.get("frames", [])


def main():
    work = tempfile.mkdtemp(prefix="vorel-sibling-")
    home = os.path.join(work, "taqen")
    tracks = os.path.join(work, "tracks")
    os.makedirs(tracks)
    subprocess.run(["sox", "-q", "-n", "-r", "48000", "-c", "1", "-b", "16",
                    os.path.join(tracks, "Take.wav"), "synth", "0.3", "sine", "220", "vol", "0.5"], check=True)
    cores = []
    try:
        # An earlier start's secret must not open the next start.
        first = Core(work, "p", home, tracks=tracks)
        cores.append(first)
        old_secret = sibling_app.read_advert(home)["introSecret"]
        first.stop()
        check("the advert goes at stop", not os.path.exists(first.advert_path))
        core = Core(work, "p", home, tracks=tracks)
        cores.append(core)

        # --- discovery ---
        run = sibling_app.read_advert(home)
        check("advert 0600", mode(core.advert_path) == "600", mode(core.advert_path))
        check("advert folder 0700", mode(os.path.dirname(core.advert_path)) == "700")
        check("advert pid is the Core's", run["pid"] == core.proc.pid)
        manifest = json.load(open(os.path.join(home, "apps", "com.taqentaqen.vorel", "taqen-plugin.json")))
        check("manifest accepts analysis.result",
              manifest["verbs"] == {"offers": [], "accepts": [{"verb": "analysis.result", "v": 1}]}, repr(manifest))
        check("icon beside the manifest",
              open(os.path.join(home, "apps", "com.taqentaqen.vorel", "icon.png"), "rb").read(8) == b"\x89PNG\r\n\x1a\n")
        port = run["port"]
        sib = sibling_app.Sibling(home=home)
        st, _, _ = sib.pair(intro=old_secret)
        check("an earlier start's intro secret: 401", st == 401, st)
        st, _, _ = sib.pair(no_intro=True)
        check("no intro secret: 401", st == 401, st)

        # --- guard, one curl table ---
        intro = ["-H", "x-taqen-intro: " + run["introSecret"], "-H", "Content-Type: application/json"]
        body = ["--data-binary", sib.pair_body()]
        denied = '{"ok":false,"error":"origin is not allowed","code":"origin_denied"}'
        table = [
            (["-H", "Origin: http://127.0.0.1:%d" % port] + intro + body, "/v1/taqen/pair", 403, denied),
            (["-H", "Origin: null"] + intro + body, "/v1/taqen/pair", 403, denied),
            (["-H", "Sec-Fetch-Site: none"] + intro + body, "/v1/taqen/pair", 403, denied),
            (["-H", "Host: 127.0.0.1:%d" % (port + 1 if port < 65535 else port - 1)] + body, "/v1/taqen/pair", 403,
             '{"ok":false,"error":"host is not allowed","code":"origin_denied"}'),
            (["-X", "POST"], "/v1/taqen/foo", 404, '{"ok":false,"error":"not found","code":"not_found"}'),
            (["-X", "POST"], "/v1/taqen/pair/", 404, '{"ok":false,"error":"not found","code":"not_found"}'),
            (["-X", "GET"], "/v1/taqen/verb", 404, '{"ok":false,"error":"not found","code":"not_found"}'),
            ([], "/v1/taqen/pair", 405, ""),
            ([], "/v1/taqen/unpair", 405, ""),
            ([], "/v1/taqen/verb/analysis.result", 405, ""),
            (["-X", "POST"], "/v1/taqen/verb/%", 400,
             '{"ok":false,"error":"invalid path segment","code":"bad_request"}'),
            (["-X", "POST"], "/v1/taqen/verb/a%zz", 400,
             '{"ok":false,"error":"invalid path segment","code":"bad_request"}'),
            (["-X", "POST"], "/v1/taqen/unpair", 401,
             '{"ok":false,"error":"unauthorized","code":"unauthorized"}'),
        ]
        for args, path, want, want_body in table:
            st, head, text = curl(port, path, *args)
            check("guard %s %s: %d" % (path, args[:2], want), st == want, "%d %s" % (st, text))
            if want_body:
                check("guard body %s" % path, text == want_body, text)
                check("no-store on %s" % path, "cache-control: no-store" in head)
            if want == 401:
                check("401 names Bearer", "www-authenticate: bearer" in head)
        st, _, _ = curl(port, "/v1/taqen/unpair", "-X", "POST", "-H", "Host: LOCALHOST:%d" % port)
        check("LOCALHOST with the port passes the guard", st == 401, st)

        # --- pairing ---
        bad = [
            (json.dumps([1, ["com.example.analyzer", "A", "1", 1, "/x"], [["analysis.result"]], "n"]), 200),
            (sib.pair_body(nonce="x" * 513), 400),
            (sib.pair_body(name="a\u0085b"), 400),
            (sib.pair_body(receive=["track.close"]), 400),
            (sib.pair_body().replace('"v": 1', '"v": 1.0', 1), 400),
        ]
        other = sibling_app.Sibling(app_id="com.example.table", home=home)
        for text, want in bad:
            st, _, doc = other.pair(body=text)
            check("pair body table: %d" % want, st == want, "%d %r" % (st, doc))
        st, hdrs, doc = sib.pair()
        check("approve: 200", st == 200, repr(doc))
        data = doc["data"]
        import re
        check("pairId and token forms", re.fullmatch(r"[0-9a-f]{32}", data["pairId"]) is not None
              and re.fullmatch(r"[0-9a-f]{64}", data["token"]) is not None)
        check("scopes", data["scopes"] == ["analysis.result"])
        pairs_path = os.path.join(core.data, "taqen", "pairs.json")
        pairs_text = open(pairs_path).read()
        check("pairs.json indented with a final line feed",
              pairs_text.startswith('{\n  "schema": "taqen-pairs/1",') and pairs_text.endswith("}\n"))
        digest = subprocess.run(["sha256sum"], input=data["token"].encode(), capture_output=True).stdout.split()[0].decode()
        rows = json.loads(pairs_text)["pairs"]
        check("tokenSha256 is sha256sum of the token", rows[-1]["tokenSha256"] == digest)
        check("the token is in no file of the profile", tree_contains(core.profile, data["token"]) is None,
              tree_contains(core.profile, data["token"]))
        check("pairs.json is 0600", mode(pairs_path) == "600")

        # --- verbs ---
        track_id = core.ipc("library:list", [])["data"][0]["id"]
        handoff = "3f8fad5b-d9cb-469f-a165-70867728950e"
        check("test build records a hand-off",
              core.ipc("test:handoff", [handoff, "vorel:track:" + track_id, sib.app_id])["ok"] is True)
        envelope = sib.analysis_result(handoff, track_id)
        envelope["sentAt"] = "2025-06-01T12:00:00Z"
        (st, hdrs, doc), frames = with_events(core, "taqen:analysis-result", 3,
                                              lambda: sib.post("analysis.result", envelope))
        check("posting: 202 done", st == 202 and doc == {"ok": True, "data": {"handoffId": handoff, "state": "done"}},
              "%d %r" % (st, doc))
        folder = os.path.join(core.data, "taqen", "analysis", track_id)
        files = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
        check("two files", len(files) == 2, repr(files))
        if len(files) == 2:
            rec_text = open(os.path.join(folder, files[1])).read()
            rec = json.loads(rec_text)
            check("record: twelve members in order", list(rec.keys()) == [
                "recordId", "trackId", "receivedAt", "handoffId", "correlationId", "sentAt", "sourceSha256",
                "tool", "summary", "analysisSchema", "dataBytes", "reportMarkdown"], rec_text)
            check("record compact", " " not in rec_text.replace("A minor", "").replace("# Loudness", ""))
            data_text = open(os.path.join(folder, files[0])).read()
            check("data file is the compact analysis.data", data_text == '{"lufs":-14.0,"peaks":[0.5,1.0]}', data_text)
            check("summary numbers keep .0", '"bpm":120' in rec_text and '"lufsIntegrated":-14.0' in rec_text, rec_text)
        check("one taqen:analysis-result event", len(frames) == 1, repr(frames))
        if frames:
            text = json.dumps(frames[0])
            check("event carries trackId, recordId, tool, summary",
                  all(k in text for k in ('"trackId"', '"recordId"', '"tool"', '"summary"')), text)

        (st, hdrs, doc2), frames = with_events(core, "taqen:analysis-result", 1.5,
                                               lambda: sib.post("analysis.result", envelope))
        check("same body: replay", st == 202 and hdrs.get("idempotency-replayed") == "true" and doc2 == doc)
        check("replay: no new event", frames == [], repr(frames))
        check("replay: no new file", len(os.listdir(folder)) == 2)
        changed = json.dumps(envelope, separators=(",", ":")) + " "
        st, _, doc3 = sib.post("analysis.result", changed, raw=True)
        check("one byte changed: 409", st == 409 and doc3.get("code") == "idempotency_conflict", repr(doc3))

        burst_id = "4f8fad5b-d9cb-469f-a165-70867728950e"
        core.ipc("test:handoff", [burst_id, "vorel:track:" + track_id, sib.app_id])
        burst = sib.analysis_result(burst_id, track_id)
        replies, frames = with_events(core, "taqen:analysis-result", 3,
                                      lambda: sib.post_concurrently("analysis.result", burst, 8))
        check("eight at once: all 202", all(r[0] == 202 for r in replies), repr([r[0] for r in replies]))
        check("eight at once: one record", len(os.listdir(folder)) == 4, repr(os.listdir(folder)))
        check("eight at once: one event", len(frames) == 1, repr(frames))

        st, _, d = sib.post("track.open", envelope)
        check("track.open: 403 scope_denied", st == 403 and d["code"] == "scope_denied", repr(d))
        st, _, d = sib.post("track.close", envelope)
        check("another name: 404 unknown verb", st == 404 and d["error"] == "unknown verb track.close", repr(d))
        for text, want in [('{"v":0,"handoffId":"%s","sentAt":""}' % handoff, "analysis.result v0 is not supported"),
                           ('{"v":-1,"handoffId":"%s","sentAt":""}' % handoff, "v must be a positive integer"),
                           ('{"v":1,"handoffId":"%s","sentAt":""}' % handoff.upper(), "handoffId must be a lower-case UUIDv4"),
                           ('{"v":1,"handoffId":"%s"}' % handoff, "sentAt must be a string"),
                           ('[1]', "verb body must be a JSON object")]:
            st, _, d = sib.post("analysis.result", text, raw=True)
            check("envelope %s" % want, d and d.get("error") == want, repr(d))
        not_asked = "Vorel did not ask for this result"
        unknown = "5f8fad5b-d9cb-469f-a165-70867728950e"
        st, _, d = sib.post("analysis.result", sib.analysis_result(unknown, track_id))
        check("no hand-off: 404 not asked", st == 404 and d["error"] == not_asked, repr(d))
        core.ipc("test:handoff", [unknown, "vorel:track:" + track_id, "com.example.other"])
        st, _, d = sib.post("analysis.result", sib.analysis_result(unknown, track_id))
        check("hand-off to another sibling: 404", st == 404 and d["error"] == not_asked, repr(d))
        big = "6f8fad5b-d9cb-469f-a165-70867728950e"
        core.ipc("test:handoff", [big, "vorel:track:" + track_id, sib.app_id])
        st, _, d = sib.post("analysis.result", sib.analysis_result(big, track_id, data_bytes=4 * 1024 * 1024 + 1))
        check("oversized data: 400", st == 400 and d["error"] == "analysis.data is 4194305 bytes; the limit is 4 MiB",
              repr(d))

        # Removing the track takes the results posted for it along.
        r = core.ipc("library:remove", [track_id])
        check("library:remove answers ok", r.get("ok") is True, repr(r))
        check("library:remove deletes taqen/analysis/<id>", not os.path.exists(folder),
              repr(os.listdir(folder)) if os.path.isdir(folder) else "")
        check("the analysis folder stays", os.path.isdir(os.path.dirname(folder)))

        # --- the pair token elsewhere; unpair ---
        st, _, text = curl(port, "/v1/ipc/test:echo", "-X", "POST", "-H", "Authorization: Bearer " + sib.token)
        check("pair token on the link's /v1/ipc: 403", st == 403 and "a sibling token is valid on /v1/taqen only" in text,
              text)
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-H",
                            "Authorization: Bearer " + sib.token, core.url + "/v1/ipc/test:echo"],
                           capture_output=True, text=True)
        check("pair token on the main port: 401", r.stdout == "401", r.stdout)
        token = sib.token
        st, _, d = sib.unpair()
        check("unpair: 200 with pairId", st == 200 and d["data"]["pairId"] == data["pairId"], repr(d))
        st, _, d = sib.unpair(token)
        check("unpair again: device_revoked", st == 403 and d["code"] == "device_revoked", repr(d))
        rows = json.load(open(pairs_path))["pairs"]
        check("the row stays, revoked", any(r["pairId"] == data["pairId"] and r["revoked"] for r in rows))
        log = open(os.path.join(core.data, "logs", "main.log")).read() if os.path.exists(
            os.path.join(core.data, "logs", "main.log")) else ""
        check("the token is in no log line", token not in log and run["introSecret"] not in log)

        # --- rate limit ---
        eager = sibling_app.Sibling(app_id="com.example.eager", home=home)
        firsts = [eager.pair()[0] for _ in range(5)]
        st, _, d = eager.pair()
        check("five pair requests a minute, the sixth: 429",
              firsts == [200] * 5 and st == 429 and d["code"] == "pair_rate_limited", "%r %r" % (firsts, d))

        # --- two Cores share the advert folder ---
        b = Core(work, "q", home, answer="decline")
        cores.append(b)
        check("B's advert replaced A's", b.advert_is_mine())
        decliner = sibling_app.Sibling(app_id="com.example.declined", home=home)
        st, _, d = decliner.pair()
        check("decline: 403", st == 403 and d["error"] == "the user declined the pairing", repr(d))
        st, _, d = decliner.pair()
        check("then the 24-hour text", d["error"] == "the user declined this app in the last 24 hours", repr(d))
        core.stop()
        check("stopping A leaves B's advert", b.advert_is_mine())
        b.stop()
        check("stopping B removes its advert", not os.path.exists(b.advert_path))

        # --- damaged pairs.json is set aside; a folder in its place blocks ---
        with open(pairs_path, "w") as f:
            f.write("{ damaged")
        c = Core(work, "p", home, tracks=tracks)
        cores.append(c)
        aside = glob.glob(pairs_path + ".corrupt-*")
        check("damaged pairs.json set aside", len(aside) == 1, repr(aside))
        st, _, d = sibling_app.Sibling(home=home).pair()
        check("pairing after the set-aside", st == 200, repr(d))
        c.stop()
        os.remove(pairs_path)
        os.mkdir(pairs_path)
        c = Core(work, "p", home, tracks=tracks)
        cores.append(c)
        st, _, d = sibling_app.Sibling(home=home).pair()
        check("a folder in its place: 500", st == 500 and d == {"ok": False, "error": "could not store the pair"},
              repr(d))
        check("the folder untouched", os.path.isdir(pairs_path))
        c.stop()
    finally:
        for c in cores:
            if c.proc.poll() is None:
                c.proc.kill()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d check(s) failed" % len(failures), file=sys.stderr)
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
