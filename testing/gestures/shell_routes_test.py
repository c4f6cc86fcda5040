#!/usr/bin/env python3
"""The gesture channels' Core halves through the shell routes of the headless
test build, against real peers: curl for every request, python3-websockets on
/v1/events, sox for the track's audio, jq for the log line, Python's json and
urllib.parse for the documents and the feedback link.

Usage: shell_routes_test.py <vorel_test_host> <vorel>
"""

import asyncio
import base64
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

import websockets

TEST_HOST = sys.argv[1]
PROGRAM = sys.argv[2]
failures = []
TRACK_ID = "01hf7yat00abcdefghjkmnpqrs"


def check(what, cond, detail=""):
    if not cond:
        failures.append(what)
        print("FAIL: %s %s" % (what, detail), file=sys.stderr)


def eq(what, got, want):
    check(what, got == want, "\n  got:  %r\n  want: %r" % (got, want))


def coded(error, code):
    return {"ok": False, "error": error, "code": code}


def err(error):
    return {"ok": False, "error": error}


def ok(data):
    return {"ok": True, "data": data}


def wait_for(what, cond, timeout=60):
    """A failure guard only: returns as soon as cond() holds."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.02)
    check(what, False, "(not reached)")
    return False


def make_profile(work):
    tracks = os.path.join(work, "tracks")
    os.makedirs(os.path.join(tracks, TRACK_ID))
    audio = os.path.join(tracks, TRACK_ID, "audio.wav")
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", audio, "synth", "1", "sine",
                    "440"], check=True)
    track = {
        "id": TRACK_ID, "createdAt": 1700000000000, "updatedAt": 1700000000000, "name": "One",
        "prompt": "a prompt", "lyrics": None, "requestedDurationSec": 1, "durationSec": 1,
        "filePath": audio, "format": "wav", "preset": None, "enginePluginId": "ace-step",
        "enginePluginVersion": "1.2.3", "generationJobId": "job-1", "seed": 7, "config": {},
        "rating": 0, "tags": [], "coverPath": None,
    }
    with open(os.path.join(tracks, "library.json"), "w") as f:
        json.dump({"version": 1, "tracks": [track], "folders": [], "prompts": []}, f)
    return tracks, audio


class Core:
    def __init__(self, work, secret, program=None):
        self.work = work
        self.secret = secret
        self.profile = os.path.join(work, "profile")
        self.tracks, self.audio = make_profile(work)
        self.adapters = os.path.join(work, "adapters")
        self.proof_log = os.path.join(work, "proof.log")
        self.gate = os.path.join(work, "gate")
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("VOREL_DATA_DIR", None)
        env.pop("VOREL_OFFICIAL_BUILD", None)
        env.update({"VOREL_TEST_SHELL_SECRET": secret, "VOREL_TRACKS_DIR": self.tracks,
                    "VOREL_ADAPTERS_DIR": self.adapters, "VOREL_TEST_PROOF_SCRIPT": "1",
                    "VOREL_TEST_PROOF_LOG": self.proof_log, "VOREL_TEST_PROOF_GATE": self.gate})
        self.proc = subprocess.Popen([program or TEST_HOST, "--headless", "--profile-dir", self.profile],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                                     start_new_session=True)
        hs = json.loads(self.proc.stdout.readline().decode())
        self.url, self.token = hs["url"], hs["token"]
        self.port = int(self.url.rsplit(":", 1)[1])
        logs = glob.glob(os.path.join(self.profile, "**", "main.log"), recursive=True)
        self.data = os.path.dirname(os.path.dirname(logs[0])) if logs else None
        if self.data and os.path.basename(os.path.dirname(logs[0])) != "logs":
            self.data = os.path.dirname(logs[0])

    def post(self, path, body, session=None, raw=False, timeout=60):
        headers = ["-H", "x-vorel-shell: " + self.secret, "-H", "Content-Type: application/json"]
        if session:
            headers += ["-H", "x-vorel-shell-session: " + session]
        data = body if raw else json.dumps(body)
        r = subprocess.run(["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-X", "POST"] + headers +
                           ["--data-binary", data, self.url + "/v1/shell/" + path],
                           capture_output=True, timeout=timeout)
        text, status = r.stdout.decode().rsplit("\n", 1)
        return int(status), json.loads(text)

    def hello(self, gestures=None):
        body = {"shell": "test", "shellVersion": "1", "platform": "linux", "webview": "none",
                "gestures": gestures if gestures is not None else
                ["pick-folder", "pick-file", "save-file", "confirm", "reveal", "drag", "open-url",
                 "relaunch"]}
        status, answer = self.post("hello", body)
        return answer["data"]["shellSession"]

    def begin(self, session, channel, args=None):
        body = {"channel": channel}
        if args is not None:
            body["args"] = args
        return self.post("gesture", body, session)[1]

    def report(self, session, gid, body):
        return self.post("gesture/" + gid, body, session)[1]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=60)


def check_grant(what, grant, kind, spec, lifetime):
    eq(what + ": grant keys", list(grant.keys()), ["gestureId", "kind", "spec", "expiresInSec"])
    eq(what + ": kind", grant.get("kind"), kind)
    if spec is not None:
        eq(what + ": spec", grant.get("spec"), spec)
    eq(what + ": lifetime", grant.get("expiresInSec"), lifetime)
    gid = grant.get("gestureId", "")
    raw = base64.urlsafe_b64decode(gid + "==")
    eq(what + ": id decodes to 16 bytes", len(raw), 16)


def app_info(core):
    r = subprocess.run(["curl", "-s", "-X", "POST", "-H", "Authorization: Bearer " + core.token,
                        "-H", "Content-Type: application/json", "--data-binary", "[]",
                        core.url + "/v1/ipc/app:getInfo"], capture_output=True, timeout=60)
    data = json.loads(r.stdout.decode())["data"]
    return data["electron"], data["chrome"]


def session_cases(core):
    eq("shell versions before any hello", app_info(core), ("unknown", "unknown"))
    status, answer = core.post("gesture", {"channel": "library:reveal"})
    eq("no hello", answer, coded("no shell session: send hello first", "native_required"))
    first = core.hello()
    eq("shell versions after a hello", app_info(core), ("1", "none"))
    grant = core.begin(first, "library:reveal", [TRACK_ID])
    second = core.hello()
    eq("first session replaced", core.begin(first, "library:reveal", [TRACK_ID]),
       coded("the shell session was replaced", "native_required"))
    eq("its ticket is unknown", core.report(second, grant["gestureId"], {"outcome": "done"}),
       coded("unknown gesture ticket", "gesture_unknown"))
    only_reveal = core.hello(["reveal"])
    eq("kind not announced", core.begin(only_reveal, "storage:choose-location"),
       coded("storage:choose-location: the shell cannot perform this gesture", "native_required"))


def begin_cases(core, s):
    real_audio = os.path.realpath(core.audio)
    proof_id = "0123456789ABCDEFabcdef-0123456789abc"
    cases = [
        ("not a gesture channel", "queue:enqueue", [],
         coded("queue:enqueue is not a gesture channel", "bad_request")),
        ("wrong case", "Library:reveal", [TRACK_ID],
         coded("Library:reveal is not a gesture channel", "bad_request")),
        ("update:install", "update:install", [],
         coded("update:install: Core's half of this gesture is not ported yet", "not_ported")),
        ("unknown track", "library:reveal", ["nope"], err("unknown track nope")),
        ("drag of no track", "library:dragOut", ["nope"], ok(None)),
        ("proof id of 35", "adapters:reveal-compatibility-proof", [proof_id[:35]],
         err("proof identity is invalid")),
        ("adapters:reveal", "adapters:reveal", ["x"],
         err("adapter identity is invalid")),
        ("feedback kind in capitals", "feedback:open", ["Bug"], err("unknown feedback kind")),
        ("feedback kind missing", "feedback:open", [], err("unknown feedback kind")),
        ("stems not ready or unknown role", "stems:reveal", [TRACK_ID, "set"], None),
    ]
    for what, channel, args, want in cases:
        got = core.begin(s, channel, args)
        if want is None:
            check(what + ": refused", got.get("ok") is False, repr(got))
        else:
            eq(what, got, want)
    grants = [
        ("library:reveal", "library:reveal", [TRACK_ID], "reveal", {"path": real_audio}, 30),
        ("library:dragOut", "library:dragOut", [TRACK_ID], "drag", {"path": real_audio}, 30),
        ("storage:choose-location", "storage:choose-location", [1, 2], "pick-folder",
         {"title": "Choose the folder for Vorel data", "button": "Use this folder", "filters": [],
          "mayCreate": True}, 600),
        ("storage:restart-to-apply", "storage:restart-to-apply", [], "relaunch", {}, 30),
        ("proof reveal", "adapters:reveal-compatibility-proof", [proof_id], "reveal",
         {"path": os.path.join(core.adapters, "engine-compatibility", proof_id, "audio", "A.wav")},
         30),
        ("proof confirm", "adapters:run-compatibility-proof", [], "confirm", None, 600),
    ]
    for what, channel, args, kind, spec, lifetime in grants:
        check_grant(what, core.begin(s, channel, args), kind, spec, lifetime)


def report_cases(core, s):
    def reveal_ticket():
        return core.begin(s, "library:reveal", [TRACK_ID])["gestureId"]

    cases = [
        ("done", {"outcome": "done"}, ok(None)),
        ("done as object", {"outcome": {"done": None}}, ok(None)),
        ("extra member", {"outcome": "done", "extra": 1}, ok(None)),
        ("cancelled with nulls", {"outcome": "cancelled", "paths": None, "error": None,
                                  "choice": None}, ok(None)),
        ("choice", {"outcome": "done", "choice": 4294967295}, ok(None)),
        ("empty object", {}, coded("gesture report is invalid", "bad_request")),
        ("outcome in capitals", {"outcome": "Done"}, coded("gesture report is invalid", "bad_request")),
        ("choice 1.0", {"outcome": "done", "choice": 1.0},
         coded("gesture report is invalid", "bad_request")),
        ("choice too large", {"outcome": "done", "choice": 4294967296},
         coded("gesture report is invalid", "bad_request")),
        ("paths not texts", {"outcome": "done", "paths": [1]},
         coded("gesture report is invalid", "bad_request")),
        ("paths on a reveal", {"outcome": "done", "paths": []},
         coded("library:reveal: this gesture returns no paths", "bad_request")),
        ("paths rule before failure", {"outcome": "failed", "paths": ["/x"]},
         coded("library:reveal: this gesture returns no paths", "bad_request")),
        ("failed with error", {"outcome": "failed", "error": "no file manager"},
         err("no file manager")),
        ("failed with empty error", {"outcome": "failed", "error": ""}, err("")),
        ("failed without error", {"outcome": "failed"}, err("library:reveal: the gesture failed")),
    ]
    for what, body, want in cases:
        eq("report " + what, core.report(s, reveal_ticket(), body), want)
    # A repeated member, even one whose last value would read: refused.
    status, answer = core.post("gesture/" + reveal_ticket(),
                               '{"outcome":"failed","error":"x","outcome":"done"}', s, raw=True)
    eq("report with a repeated member", answer, coded("gesture report is invalid", "bad_request"))
    gid = reveal_ticket()
    status, answer = core.post("gesture/" + gid, "[\"done\"]", s, raw=True)
    eq("array body refused before the claim", (status, answer),
       (400, coded("body must be a JSON object", "bad_request")))
    eq("ticket still usable", core.report(s, gid, {"outcome": "done"}), ok(None))
    eq("second report", core.report(s, gid, {"outcome": "done"}),
       coded("gesture ticket already used", "gesture_spent"))
    gid = reveal_ticket()
    core.report(s, gid, {})
    eq("an invalid report spends the ticket", core.report(s, gid, {"outcome": "done"}),
       coded("gesture ticket already used", "gesture_spent"))


def storage_cases(core, s):
    settings = os.path.join(core.data, "storage-location.json")

    def choose(body):
        gid = core.begin(s, "storage:choose-location")["gestureId"]
        return core.report(s, gid, body)

    fresh = os.path.join(core.work, "fresh")
    os.mkdir(fresh)
    answer = choose({"outcome": "done", "paths": [fresh]})
    eq("fresh folder: pending", answer.get("data", {}).get("pendingDataPath"), fresh)
    eq("fresh folder: view keys", list(answer.get("data", {}).keys()),
       ["dataPath", "defaultPath", "pendingDataPath"])
    with open(settings) as f:
        eq("document holds it", json.load(f).get("pendingDataPath"), fresh)
    with open(settings, "rb") as f:
        before = f.read()
    check("no temporary left", not [n for n in os.listdir(core.data) if n.endswith(".tmp")])
    view = answer.get("data")
    eq("cancelled answers the view", choose({"outcome": "cancelled", "paths": ["/tmp"]}), ok(view))
    eq("two paths answer the view", choose({"outcome": "done", "paths": [fresh, "/tmp"]}), ok(view))
    full = os.path.join(core.work, "full")
    os.makedirs(os.path.join(full, "sub"))
    a_file = os.path.join(core.work, "a-file")
    open(a_file, "w").close()
    refused = [
        ("relative", "fresh", coded("a picked folder must be an absolute path", "bad_request")),
        ("NUL", fresh + "\u0000/x", coded("a picked folder must be an absolute path", "bad_request")),
        ("the data folder", core.data, err("This is already Vorel\u2019s data location.")),
        ("a subfolder", os.path.join(core.data, "x"),
         err("Choose a folder outside the current Vorel data location.")),
        ("not empty", full, err("Choose an empty folder for Vorel data.")),
        ("a file", a_file, err("Not a directory")),
    ]
    for what, path, want in refused:
        eq("choice refused: " + what, choose({"outcome": "done", "paths": [path]}), want)
    with open(settings, "rb") as f:
        eq("document unchanged by refusals and cancels", f.read(), before)


def feedback_cases(core, s):
    with open(os.path.join(core.data, "diag-last-ref"), "w") as f:
        f.write("diag-0123456789abcdef0123\n")  # 22 digits: attached, not in the link
    for kind, attach, diag_in_link in [("bug", True, None), ("question", False, None)]:
        grant = core.begin(s, "feedback:open", [kind, attach])
        check_grant("feedback " + kind, grant, "open-url", None, 30)
        eq("feedback spec keys", list(grant["spec"].keys()), ["url"])
        url = urllib.parse.urlsplit(grant["spec"]["url"])
        eq("feedback origin", (url.scheme, url.netloc, url.path), ("https", "vorel.invalid", "/feedback"))
        query = urllib.parse.parse_qsl(url.query)
        keys = [k for k, _ in query]
        eq("feedback keys " + kind, keys, ["type", "version", "build", "os", "sys"])
        values = dict(query)
        eq("feedback type", values.get("type"), kind)
        eq("feedback build", values.get("build"), "source")
        eq("feedback os", values.get("os"), "linux")
        check("feedback summary names Linux", values.get("sys", "").startswith("Linux "),
              values.get("sys"))
        body = {"outcome": "done"} if attach else {"outcome": "cancelled"}
        eq("feedback completion " + kind, core.report(s, grant["gestureId"], body),
           ok({"diagAttached": attach}))
    with open(os.path.join(core.data, "diag-last-ref"), "w") as f:
        f.write("diag-0123456789abcdef")
    grant = core.begin(s, "feedback:open", ["feature", True])
    values = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(grant["spec"]["url"]).query))
    eq("16 digits go into the link", values.get("diag"), "diag-0123456789abcdef")
    logs = glob.glob(os.path.join(core.data, "**", "main.log"), recursive=True)
    def logged():
        out = subprocess.run(["jq", "-c", "select(.msg == \"feedback form opened\") | "
                              "[.kind, .diag_attached]"] + logs, capture_output=True).stdout.decode()
        return out.split()
    wait_for("feedback lines logged", lambda: len(logged()) >= 2)
    eq("feedback log lines", logged(), ['["bug",true]', '["question",false]'])


async def proof_events(core, s):
    bearer = "vorel.bearer." + core.token
    url = "ws://127.0.0.1:%d/v1/events" % core.port
    loop = asyncio.get_running_loop()
    proofs = os.path.join(core.adapters, "engine-compatibility")

    async def run(adapter, body):
        gid = core.begin(s, "adapters:run-compatibility-proof", [adapter])["gestureId"]
        return await loop.run_in_executor(None, core.report, s, gid, body)

    async with websockets.connect(url, subprotocols=["vorel.v1", bearer]) as ws:
        eq("cancelled: null", await run("ok", {"outcome": "cancelled", "choice": 1}), ok(None))
        eq("choice 0: null", await run("ok", {"outcome": "done", "choice": 0}), ok(None))
        check("no proof folder after the refusals", not os.path.exists(proofs))
        answer = await run("ok", {"outcome": "done", "choice": 1})
        eq("passed run: its record", answer.get("data", {}).get("outcome"), "passed")
        eq("early failure", await run("fail-early", {"outcome": "done", "choice": 1}),
           err("scripted early failure"))
        eq("failure after the engine change",
           await run("fail-replaced", {"outcome": "done", "choice": 1}),
           err("scripted failure after the engine change"))
        # Every stage of the five runs, in order: the refused ones add none.
        want = [("validating", "Checking the adapter\u2026"), ("complete", "Done"),
                ("validating", "Checking the adapter\u2026"),
                ("validating", "Checking the adapter\u2026"),
                ("empty-engine", "Starting the engine with an empty adapter root\u2026"),
                ("restoring", "Restoring the ordinary signed engine\u2026")]
        got = []
        while len(got) < len(want):
            try:
                frame = json.loads(await asyncio.wait_for(ws.recv(), 60))
            except asyncio.TimeoutError:
                break
            if frame.get("channel") == "adapters:compatibility-proof-progress":
                got.append((frame["payload"]["stage"], frame["payload"]["detail"]))
        eq("progress events in order", got, want)

    records = []
    for p in sorted(glob.glob(os.path.join(proofs, "*", "proof.json"))):
        with open(p) as f:
            text = f.read()
        records.append(json.loads(text))
        check("proof.json: two-space indent, no final newline",
              text.startswith('{\n  "proofId"') and not text.endswith("\n"), text)
    eq("two failure records", sorted(r.get("adapterId") for r in records),
       ["fail-early", "fail-replaced"])
    for r in records:
        eq("failure record keys", list(r.keys()),
           ["proofId", "completedAt", "outcome", "error", "adapterId"])
        check("failure record in its proof folder",
              os.path.exists(os.path.join(proofs, r.get("proofId", "-"), "proof.json")))
    check("working root removed", not os.path.exists(os.path.join(core.adapters, "adapter-proof-test01")))
    with open(core.proof_log) as f:
        eq("restore then release", f.read().split("\n"),
           ["replaced", 'restart {"id":"ace-step"}', "end_engine_change", ""])


def abandoned_proof(core, s):
    open(core.proof_log, "w").close()
    gid = core.begin(s, "adapters:run-compatibility-proof", ["gated"])["gestureId"]
    curl = subprocess.Popen(["curl", "-s", "-X", "POST", "-H", "x-vorel-shell: " + core.secret,
                             "-H", "x-vorel-shell-session: " + s, "-H",
                             "Content-Type: application/json", "--data-binary",
                             json.dumps({"outcome": "done", "choice": 1}),
                             core.url + "/v1/shell/gesture/" + gid],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def log_lines():
        with open(core.proof_log) as f:
            return f.read().split()

    wait_for("the gated run replaced the engine", lambda: "replaced" in log_lines())
    curl.kill()
    curl.wait()
    open(core.gate, "w").close()
    wait_for("the abandoned run released the hold", lambda: "end_engine_change" in log_lines())
    with open(core.proof_log) as f:
        eq("abandoned run: restore then release", f.read().split("\n"),
           ["replaced", 'restart {"id":"ace-step"}', "end_engine_change", ""])
    check("abandoned run: working root removed",
          not os.path.exists(os.path.join(core.adapters, "adapter-proof-test01")))


def program_never_mounts(work):
    """The program itself ignores the test build's secret variable."""
    core = Core(os.path.join(work, "program"), os.urandom(32).hex(), PROGRAM)
    try:
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
                            "-H", "x-vorel-shell: " + core.secret, "-H",
                            "Content-Type: application/json", "--data-binary", "{}",
                            core.url + "/v1/shell/hello"], capture_output=True, timeout=60)
        check("the program mounts no shell routes: " + r.stdout.decode(),
              r.stdout.decode() in ("401", "404"))
    finally:
        eq("program exit status", core.stop(), 0)


def main():
    work = tempfile.mkdtemp(prefix="vorel-gestures-")
    core = None
    try:
        os.makedirs(os.path.join(work, "program"))
        program_never_mounts(work)
        core = Core(work, os.urandom(32).hex())
        check("data folder found", core.data is not None)
        session_cases(core)
        s = core.hello()
        begin_cases(core, s)
        report_cases(core, s)
        storage_cases(core, s)
        feedback_cases(core, s)
        asyncio.run(proof_events(core, s))
        abandoned_proof(core, s)
        eq("exit status", core.stop(), 0)
        core = None
    finally:
        if core:
            core.proc.kill()
            core.proc.wait()
        if os.environ.get("KEEP"):
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d check(s) failed" % len(failures), file=sys.stderr)
        sys.exit(1)
    print("all checks passed")


main()
