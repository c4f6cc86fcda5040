#!/usr/bin/python3
"""Checks the trainings-service stand-in on its own: reservation answers,
conflicts, versions, malformed requests, the record file, scripted answers
and the faults. Usage: trainings_service_test.py <standins folder>"""
import http.client
import json
import os
import re
import subprocess
import sys
import tempfile
import time

STANDIN = os.path.join(sys.argv[1], "trainings_service.py")
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def start(tmp, *extra):
    port_file = os.path.join(tmp, "port-%d" % len(os.listdir(tmp)))
    proc = subprocess.Popen([sys.executable, STANDIN, "--port-file", port_file, *extra],
                            stdout=subprocess.PIPE, text=True)
    printed = int(proc.stdout.readline())
    with open(port_file) as f:
        check(int(f.read()) == printed, "port file equals the printed port")
    return proc, printed


def call(port, method, path, body=None, timeout=60):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    data = json.dumps(body).encode() if isinstance(body, (dict, list)) else body
    conn.request(method, path, body=data, headers={"Content-Type": "application/json"})
    r = conn.getresponse()
    raw = r.read()
    conn.close()
    try:
        return r.status, json.loads(raw), r.getheader("Location")
    except ValueError:
        return r.status, raw.decode(), r.getheader("Location")


def reserve_body(name, install="install-a", categories=("texture",)):
    return {"name": name, "categories": list(categories), "installId": install,
            "appVersion": "1.0.0", "schemaVersion": 1}


def main():
    with tempfile.TemporaryDirectory() as tmp:
        record = os.path.join(tmp, "record.jsonl")
        proc, port = start(tmp, "--record", record)
        try:
            base = "/v1/trainings/"
            st, ans, _ = call(port, "POST", base + "reserve.php", reserve_body("lofi-keys"))
            check(st == 200 and ans["ok"] is True, "first reservation succeeds")
            check(list(ans.keys()) == ["ok", "trainingId", "version", "claimToken"], "answer keys")
            check(re.fullmatch(r"tr-[0-9a-f]{16}", ans["trainingId"]) is not None, "training id form")
            check(len(ans["claimToken"]) == 48 and ans["version"] == 1, "token length and version 1")
            first = ans["trainingId"]

            st, ans, _ = call(port, "POST", base + "reserve.php", reserve_body("lofi-keys"))
            check(st == 200 and ans["version"] == 2 and ans["trainingId"] != first,
                  "the same install gets the next version")
            st, ans, _ = call(port, "POST", base + "reserve.php", reserve_body("lofi-keys", "install-b"))
            check(st == 409 and ans == {"ok": False, "error": "This name is already taken."},
                  "another install's name is taken")

            bad = [
                b"not json",
                json.dumps(["an", "array"]).encode(),
                json.dumps({"categories": [], "name": "x", "installId": "", "appVersion": "",
                            "schemaVersion": 1}).encode(),          # key order
                json.dumps(dict(reserve_body("ok-name"), categories=[1])).encode(),
                json.dumps(dict(reserve_body("ok-name"), schemaVersion=2)).encode(),
            ]
            for body in bad:
                st, ans, _ = call(port, "POST", base + "reserve.php", body)
                check(st == 400 and ans["ok"] is False, "malformed request refused: %r" % body[:40])
            st, _, _ = call(port, "POST", "/elsewhere/reserve.php", reserve_body("x-name"))
            check(st == 404, "a path outside the base is not found")

            st, state, _ = call(port, "GET", "/debug/state")
            check(len(state) == 2 and state[first]["installId"] == "install-a", "state lists reservations")

            script = {"route": "reserve.php", "answers": [
                {"status": 200, "body": '{"ok":true,"trainingId":"tr-0123456789abcdef","version":2.5}'},
                {"status": 409, "body": "no json"}]}
            call(port, "POST", "/debug/answers", script)
            st, ans, _ = call(port, "POST", base + "reserve.php", reserve_body("fresh-name"))
            check(st == 200 and ans["version"] == 2.5, "first scripted answer")
            st, ans, _ = call(port, "POST", base + "reserve.php", reserve_body("fresh-name"))
            check(st == 409 and ans == "no json", "second scripted answer verbatim")
            st, ans, _ = call(port, "POST", base + "reserve.php", reserve_body("fresh-name"))
            check(st == 200 and ans["version"] == 1, "then the route acts normally")

            call(port, "POST", "/debug/faults", {"route": "reserve.php", "faults": ["redirect"]})
            st, _, loc = call(port, "POST", base + "reserve.php", reserve_body("other-name"))
            check(st == 302 and loc == "/elsewhere", "redirect fault")
            call(port, "POST", "/debug/faults", {"route": "reserve.php", "faults": ["hang"]})
            try:
                call(port, "POST", base + "reserve.php", reserve_body("other-name"), timeout=1)
                check(False, "hang fault answers nothing")
            except (TimeoutError, OSError):
                pass
            call(port, "POST", "/debug/faults", {"route": "reserve.php", "faults": []})
            # The held connection is released once the client has gone.
            deadline = time.monotonic() + 60
            while call(port, "GET", "/debug/hanging")[1]["hanging"] and time.monotonic() < deadline:
                time.sleep(0.05)
            check(call(port, "GET", "/debug/hanging")[1]["hanging"] == 0, "hang ends with the client")

            st, reqs, _ = call(port, "GET", "/debug/requests")
            with open(record) as f:
                lines = [json.loads(l) for l in f]
            check(lines == reqs, "record file equals the recorded requests")
            check(lines[0]["method"] == "POST" and lines[0]["path"] == base + "reserve.php"
                  and json.loads(lines[0]["body"]) == reserve_body("lofi-keys")
                  and ["Content-Type", "application/json"] in lines[0]["headers"]
                  and lines[0]["status"] == 200, "first record line")
            check(lines[2]["status"] == 409, "status recorded")
        finally:
            proc.terminate()
            proc.wait()

        proc, port = start(tmp, "--reserve-status", "200", "--reserve-body",
                           '{"ok":"true"}', "--base-path", "/svc", "--fault", "commit.php=status:503")
        try:
            st, ans, _ = call(port, "POST", "/svc/reserve.php", reserve_body("a-name"))
            check(st == 200 and ans == {"ok": "true"}, "fixed answer from the command line")
            st, ans, _ = call(port, "POST", "/svc/commit.php", {})
            check(st == 503, "fault from the command line")
        finally:
            proc.terminate()
            proc.wait()
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
