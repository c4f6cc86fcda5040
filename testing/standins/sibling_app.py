#!/usr/bin/env python3
"""A sibling desktop application, as far as the Core can see one.

It finds the running Core the way a sibling does: it reads the run advert
<T>/runs/com.taqentaqen.vorel.json (T = $VOREL_TAQEN_HOME), checks it by the
run record's rules (a live pid, a port, 32- and 64-digit ids) and the
registered manifest's ipc block, then pairs with x-taqen-intro and its own
pair body, hands over analysis.result postings, retries them and unpairs.

Fault switches are keyword arguments of the methods: a stale or missing
intro secret, browser headers, another caller id, a changed body on a retry,
concurrent duplicates, oversized analysis data, array-form bodies.

Used as a module by the system tests; as a program:
  sibling_app.py pair|post|unpair ...   (see main()).
"""

import http.client
import json
import os
import re
import sys
import threading
import uuid

VOREL_ID = "com.taqentaqen.vorel"


class SiblingError(Exception):
    pass


def taqen_home():
    t = os.environ.get("VOREL_TAQEN_HOME")
    if t:
        return t
    xdg = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(xdg, "taqen")


def read_advert(home=None):
    """The run advert, checked as a sibling checks it."""
    home = home or taqen_home()
    path = os.path.join(home, "runs", VOREL_ID + ".json")
    with open(path, encoding="utf-8") as f:
        run = json.load(f)
    if run.get("schema") != "taqen-run/1" or run.get("id") != VOREL_ID:
        raise SiblingError("not a taqen-run/1 advert of Vorel")
    if not isinstance(run.get("pid"), int) or not os.path.exists("/proc/%d" % run["pid"]):
        raise SiblingError("the advertised process is not running")
    if not isinstance(run.get("port"), int) or not 0 < run["port"] < 65536:
        raise SiblingError("bad port")
    if not re.fullmatch(r"[0-9a-f]{32}", run.get("instanceId", "")):
        raise SiblingError("bad instanceId")
    if not re.fullmatch(r"[0-9a-f]{64}", run.get("introSecret", "")):
        raise SiblingError("bad introSecret")
    manifest_path = os.path.join(home, "apps", VOREL_ID, "taqen-plugin.json")
    with open(manifest_path, encoding="utf-8") as f:
        manifest = json.load(f)
    ipc = manifest.get("ipc", {})
    if ipc.get("transport") != "http-loopback" or ipc.get("basePath") != "/v1/taqen":
        raise SiblingError("the manifest offers no loopback interface")
    run["basePath"] = ipc["basePath"]
    return run


class Sibling:
    def __init__(self, app_id="com.example.analyzer", name="Analyzer", home=None, advert=None):
        self.app_id = app_id
        self.name = name
        self.run = advert or read_advert(home)
        self.port = self.run["port"]
        self.base = self.run["basePath"]
        self.token = None

    def request(self, method, path, body=None, headers=None):
        """(status, headers, parsed body or raw text)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        data = body if isinstance(body, (bytes, type(None))) else body.encode()
        conn.request(method, path, body=data, headers=headers or {})
        res = conn.getresponse()
        raw = res.read()
        conn.close()
        try:
            parsed = json.loads(raw) if raw else None
        except ValueError:
            parsed = raw.decode("utf-8", "replace")
        return res.status, {k.lower(): v for k, v in res.getheaders()}, parsed, raw

    def pair_body(self, array_form=False, send=("analysis.result",), receive=(), name=None,
                  nonce=None, v=1):
        frm = {"id": self.app_id, "name": name or self.name, "version": "2.3.0", "apiVersion": 1,
               "exe": "/opt/analyzer/analyzer"}
        verbs = {"send": list(send), "receive": list(receive)}
        nonce = nonce or uuid.uuid4().hex
        if array_form:
            return json.dumps([v, list(frm.values()), [verbs["send"], verbs["receive"]], nonce])
        return json.dumps({"v": v, "from": frm, "verbs": verbs, "nonce": nonce})

    def pair(self, intro=None, no_intro=False, browser=None, body=None, **body_args):
        headers = {"Content-Type": "application/json"}
        if not no_intro:
            headers["x-taqen-intro"] = intro or self.run["introSecret"]
        if browser:
            headers.update(browser)
        status, hdrs, doc, raw = self.request("POST", self.base + "/pair",
                                              body if body is not None else self.pair_body(**body_args),
                                              headers)
        if status == 200:
            self.token = doc["data"]["token"]
        return status, hdrs, doc

    def analysis_result(self, handoff_id, track_id, data_bytes=None, tool_id="com.example.analyzer"):
        data = {"lufs": -14.0, "peaks": [0.5, 1.0]}
        if data_bytes is not None:
            data = "x" * (data_bytes - 2)  # a JSON string of exactly data_bytes bytes
        return {
            "v": 1,
            "handoffId": handoff_id,
            "correlationId": None,
            "sentAt": "2025-06-01T12:00:00Z",
            "ref": "vorel:track:" + track_id,
            "sourceSha256": None,
            "tool": {"id": tool_id, "version": "2.3.0"},
            "summary": {"lufsIntegrated": -14.0, "truePeakDbtp": -1.0, "bpm": 120, "key": "A minor",
                        "clipping": False},
            "analysis": {"schema": "analyzer.loudness/1", "data": data},
            "report": {"markdown": "# Loudness\n\nfine"},
        }

    def post(self, verb, body, token=None, raw=False):
        text = body if raw else json.dumps(body, separators=(",", ":"))
        headers = {"Authorization": "Bearer " + (token or self.token or ""),
                   "Content-Type": "application/json"}
        status, hdrs, doc, _ = self.request("POST", self.base + "/verb/" + verb, text, headers)
        return status, hdrs, doc

    def post_concurrently(self, verb, body, count):
        out = [None] * count
        text = json.dumps(body, separators=(",", ":"))

        def one(i):
            out[i] = self.post(verb, text, raw=True)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return out

    def unpair(self, token=None):
        status, hdrs, doc, _ = self.request(
            "POST", self.base + "/unpair", b"", {"Authorization": "Bearer " + (token or self.token or "")})
        return status, hdrs, doc


def main(argv):
    if argv[:1] == ["pair"] and len(argv) <= 3:
        s = Sibling(*argv[1:3])
        print(json.dumps(s.pair()[2]))
        return 0
    s = Sibling()
    if argv[:1] == ["post"] and len(argv) == 4:
        s.token = argv[1]
        print(json.dumps(s.post("analysis.result", s.analysis_result(argv[2], argv[3]))[2]))
    elif argv[:1] == ["unpair"] and len(argv) == 2:
        print(json.dumps(s.unpair(argv[1])[2]))
    else:
        print("usage: sibling_app.py pair [APP_ID [NAME]] | post TOKEN HANDOFF TRACK | unpair TOKEN", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
