#!/usr/bin/python3
"""System tests of sidecar supervision: the real supervisor (through the
harness program) with stand-in sidecars installed as plugins, nginx, ps and
ss as peers.

usage: sidecar_system_test.py CASE HARNESS STANDINS_DIR
"""
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

CASE, HARNESS, STANDINS = sys.argv[1], sys.argv[2], sys.argv[3]
FAILURES = []
# The nginx the build found when it was configured (CTest hands it over).
NGINX = os.environ.get("VOREL_NGINX")


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)


class Harness:
    def __init__(self, data, darwin=False, env=None):
        self.data = data
        self.plugins = os.path.join(data, "plugins")
        os.makedirs(self.plugins, exist_ok=True)
        e = dict(os.environ if env is None else env)
        e["VOREL_PLUGINS_DIR"] = self.plugins
        args = [HARNESS, "--data", data] + (["--darwin"] if darwin else [])
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, env=e)

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        out = self.proc.stdout.readline()
        if not out:
            raise RuntimeError("harness ended during: " + line)
        return json.loads(out)

    def install(self, pid, version, bin_name="standin.py", source=None):
        folder = os.path.join(self.plugins, pid, version)
        os.makedirs(folder, exist_ok=True)
        shutil.copy(source or os.path.join(STANDINS, "standin.py"), os.path.join(folder, bin_name))
        with open(os.path.join(self.plugins, pid, "current.txt"), "w") as f:
            f.write(version + "\n")
        return folder

    # Launches meant to become healthy get a generous health deadline: the
    # 5 s default races a Python start-up on a loaded machine. None leaves the
    # field out (the default deadline itself is then under test).
    START_GUARD_MS = 120000

    def start(self, pid, args, version="1.0.0", kind="processor", timeout_ms=START_GUARD_MS, cmd="start",
              bin_name="standin.py", source=None):
        self.install(pid, version, bin_name, source)
        exe = {"bin": bin_name, "args": args}
        if timeout_ms is not None:
            exe["healthTimeoutMs"] = timeout_ms
        manifest = {"id": pid, "version": version, "kind": kind, "executable": exe}
        return self.cmd(cmd + " " + json.dumps(manifest))

    def pid(self, sid):
        return self.cmd("pid " + sid)

    def request(self, sid, req):
        return self.cmd("request " + sid + " " + json.dumps(req))

    def close(self):
        if self.proc.poll() is None:
            try:
                self.cmd("stop_all")
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
            except (BrokenPipeError, RuntimeError):
                pass
            self.proc.wait(timeout=60)

    def log(self, sid):
        with open(os.path.join(self.data, "logs", "sidecar-" + sid + ".log"), "rb") as f:
            return f.read()

    def main_log(self):
        with open(os.path.join(self.data, "logs", "main.log"), encoding="utf-8") as f:
            return f.read()


def live_members(pgid):
    out = subprocess.run(["ps", "-e", "-o", "pgid=,stat="], capture_output=True, text=True).stdout
    n = 0
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 2 and int(parts[0]) == pgid and not parts[1].startswith("Z"):
            n += 1
    return n


def wait_until(pred, limit=60.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.01)
    return pred()


def info(h, sid):
    r = h.request(sid, {"path": "/debug/info"})
    return json.loads(r["body"])


# ---- cases ----------------------------------------------------------------

def core_sigkill(tmp):
    h = Harness(tmp)
    r = h.start("tq.test.grand", ["--grandchild"])
    check(r.get("ok"), "grandchild stand-in starts: %s" % r)
    pgid = h.pid("tq.test.grand")["pid"]
    gc = info(h, "tq.test.grand")["grandchild"]
    check(live_members(pgid) >= 2, "the sidecar and its grandchild share a live group")
    check(os.getpgid(gc) == pgid, "the grandchild is in the sidecar's group")
    h.proc.kill()
    killed = time.monotonic()
    h.proc.wait()
    gone = wait_until(lambda: live_members(pgid) == 0, 30)
    elapsed = time.monotonic() - killed
    check(gone, "no live process of the group after the harness was killed")
    # Bounded only to tell "reaped at the harness's death" from "reaped much later".
    check(elapsed <= 10.0, "the group was gone soon after (took %.3f s)" % elapsed)


def port_race(tmp):
    sock_path = os.path.join(tmp, "foreign.sock")
    seen = {"connections": 0, "session_headers": 0}
    listener = {}

    def foreign():
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as us:
            us.bind(sock_path)
            us.listen(1)
            conn, _ = us.accept()
            port = int(conn.makefile().readline())
            conn.close()
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind(("127.0.0.1", port))
        srv.listen(8)
        listener["port"] = port
        srv.settimeout(0.2)
        while not listener.get("stop"):
            try:
                c, _ = srv.accept()
            except socket.timeout:
                continue
            seen["connections"] += 1
            c.settimeout(2)
            try:
                data = c.recv(65536)
                if b"x-vorel-session" in data.lower():
                    seen["session_headers"] += 1
                c.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: 11\r\n\r\n{\"ok\":true}")
            except OSError:
                pass
            c.close()
        srv.close()

    t = threading.Thread(target=foreign, daemon=True)
    t.start()
    h = Harness(tmp)
    # The stand-in must start and hand its port over before the health wait
    # ends; a loaded machine needs more than a second for that.
    r = h.start("tq.test.race", ["--give-port-to", sock_path], timeout_ms=3000)
    listener["stop"] = True
    t.join(5)
    port = listener.get("port")
    check(port is not None, "the foreign listener took the port")
    check(r.get("error") == "sidecar health timeout after 3000ms: port %s is held by another process" % port,
          "the launch fails naming the foreign holder: %s" % r)
    check(seen["session_headers"] == 0 and seen["connections"] == 0,
          "the foreign listener never saw a request: %s" % seen)
    check(h.pid("tq.test.race")["pid"] is None, "nothing was registered")
    h.close()


def lifecycle(tmp):
    h = Harness(tmp)
    table = [
        (["--exit-before-healthy", "3"], Harness.START_GUARD_MS, re.escape("sidecar exited before healthy (code=3 signal=null)")),
        (["--bind-late-ms", "600000"], 1000,
         r"sidecar health timeout after 1000ms: error sending request for url \(http://127\.0\.0\.1:\d+/health\)"),
        (["--hang-health"], 3000, r"sidecar health timeout after 3000ms: error sending request for url \(http://127\.0\.0\.1:\d+/health\).*"),
        (["--health-body-bytes", "70000"], None,
         "sidecar health timeout after 5000ms: error decoding response body"),
        (["--slow-start-ms", "300"], Harness.START_GUARD_MS, None),
        (["--health-body-bytes", "60000"], Harness.START_GUARD_MS, None),
    ]
    for i, (args, timeout_ms, want) in enumerate(table):
        sid = "tq.test.case%d" % i
        r = h.start(sid, args, timeout_ms=timeout_ms)
        if want is None:
            check(r.get("ok"), "%s starts: %s" % (args, r))
        else:
            check(re.fullmatch(want, r.get("error", "")) is not None, "%s fails with %r: %s" % (args, want, r))
            check(r["ms"] < 15000, "%s ends near its deadline (%.0f ms)" % (args, r["ms"]))
            check(h.pid(sid)["pid"] is None, "%s registers nothing" % args)
    # A timed-out launch is killed: its section ends with the SIGKILL exit line.
    check(wait_until(lambda: re.search(rb"=== exit code=null signal=SIGKILL @ ", h.log("tq.test.case1"))),
          "the timed-out launch's section ends with a SIGKILL exit line")
    check(b"=== exit code=3 signal=null @ " in h.log("tq.test.case0"), "the exit line of code 3")
    # A sidecar that answers its health check with 503 fails by its limit as well.
    r = h.start("tq.test.unhealthy", ["--fault", "health-503"], timeout_ms=None, bin_name="separator.py",
                source=os.path.join(STANDINS, "stem_separator_standin.py"))
    check(r.get("error") == "sidecar health timeout after 5000ms: health 503", "503 until the limit: %s" % r)
    check(r.get("ms", 1e9) < 15000, "the 503 launch ends near its deadline: %s" % r)

    # Crash -> relaunch; the fourth unexpected exit within the window opens the breaker.
    r = h.start("tq.test.crash", ["--crash-after-ms", "400", "--crash-signal", "SIGSEGV"])
    check(r.get("ok"), "crashing stand-in starts")
    ev = h.cmd("wait_events 8")
    kinds = [e["kind"] for e in ev if e["id"] == "tq.test.crash"]
    check(kinds[:8] == ["UnexpectedExit", "Restarted"] * 3 + ["UnexpectedExit", "CircuitOpen"],
          "events of four crashes: %s" % kinds)
    snap = h.cmd("snapshot")["tq.test.crash"]
    check(snap["running"] is False and snap["breakerOpen"] is True, "breaker open in the health view: %s" % snap)
    check('"signal":"Some(\\"SIGSEGV\\")"' in h.main_log(), "the crash signal is logged by name")
    # A stop of an entry whose breaker is open removes it.
    h.cmd("stop tq.test.crash")
    check("tq.test.crash" not in h.cmd("snapshot"), "stop removes the open-breaker entry")

    # Exits more than 60 s apart on the injected clock never open the breaker.
    base = len(h.cmd("events"))
    check(h.start("tq.test.slowcrash", ["--crash-after-ms", "1500"]).get("ok"), "slow crasher starts")
    for n in range(1, 6):
        ev2 = h.cmd("wait_events %d" % (base + 2 * n))
        h.cmd("advance 61000")
    kinds = [e["kind"] for e in ev2[base:] if e["id"] == "tq.test.slowcrash"]
    check(kinds[:10] == ["UnexpectedExit", "Restarted"] * 5, "no breaker for spaced exits: %s" % kinds)
    h.cmd("stop tq.test.slowcrash")

    # A relaunch that fails leaves a dead entry: shown not running, and a
    # start replaces it with a fresh launch.
    check(h.start("tq.test.dead", ["--crash-after-ms", "800"]).get("ok"), "dead-to-be starts")
    exe = os.path.join(h.plugins, "tq.test.dead", "1.0.0", "standin.py")
    os.rename(exe, exe + ".away")
    check(wait_until(lambda: "sidecar restart failed" in h.main_log() and
                     h.cmd("snapshot")["tq.test.dead"]["running"] is False, 60),
          "the failed relaunch shows as not running")
    os.rename(exe + ".away", exe)
    manifest = {"id": "tq.test.dead", "version": "1.0.0", "kind": "processor",
                "executable": {"bin": "standin.py"}}
    check(h.cmd("start " + json.dumps(manifest)).get("ok"), "start over a dead entry")
    snap = h.cmd("snapshot")["tq.test.dead"]
    check(snap["running"] is True and live_members(h.pid("tq.test.dead")["pid"]) >= 1,
          "the dead entry was replaced by a running one: %s" % snap)
    h.cmd("stop tq.test.dead")

    # Three sidecars that ignore SIGTERM stop together in about one grace.
    for sid in ("tq.test.stub1", "tq.test.stub2", "tq.test.stub3"):
        check(h.start(sid, ["--ignore-sigterm"]).get("ok"), sid + " starts")
    r = h.cmd("stop_all")
    # One grace (5 s) each, in parallel: at least one grace, under three.
    check(5000 <= r["ms"] < 15000, "stop_all of three stubborn sidecars took %.0f ms" % r["ms"])
    for sid in ("tq.test.stub1", "tq.test.stub2", "tq.test.stub3"):
        check(b"signal=SIGKILL" in h.log(sid), sid + " was killed after the grace")

    # Hot swap: only the new process is left.
    check(h.start("tq.test.swap", []).get("ok"), "swap v1 starts")
    old = h.pid("tq.test.swap")["pid"]
    r = h.start("tq.test.swap", ["--x"], version="2.0.0", cmd="restart")
    check(r.get("ok"), "hot swap succeeds: %s" % r)
    new = h.pid("tq.test.swap")["pid"]
    check(new != old and live_members(old) == 0 and live_members(new) >= 1,
          "only the new process runs after the swap (%s -> %s)" % (old, new))
    check(h.cmd("snapshot")["tq.test.swap"]["version"] == "2.0.0", "the table holds the new version")
    check(h.cmd("events") == ev or all(e["id"] != "tq.test.swap" for e in h.cmd("events")),
          "the swap sends no lifecycle event")

    # Banner, raw garbage in the log, the tail decoded with U+FFFD.
    r = h.start("tq.test.garbage", ["--garbage-bytes", "3000", "--exit-before-healthy", "1"])
    raw = h.log("tq.test.garbage")
    check(re.search(rb"\n=== launch \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z :: standin\.py --garbage-bytes 3000 "
                    rb"--exit-before-healthy 1 --port (\d+) \(port \1\) ===\n", raw) is not None,
          "the launch banner")
    check(b"ok \xff\xfe bad \xc3( caf\xc3\xa9 \n" in raw, "the output is copied raw")
    tail = r.get("tail", "")
    check("\ufffd" in tail and "café" in tail, "the tail is decoded with replacement characters")
    check(len(tail.encode("utf-8", "surrogatepass")) <= 4096 * 3, "the tail is bounded")

    # The session value reaches no log.
    check(h.start("tq.test.secret", []).get("ok"), "secret stand-in starts")
    pid = h.pid("tq.test.secret")["pid"]
    with open("/proc/%d/environ" % pid, "rb") as f:
        env = dict(kv.split(b"=", 1) for kv in f.read().split(b"\0") if b"=" in kv)
    session = env[b"VOREL_SESSION"]
    check(re.fullmatch(rb"[0-9a-f]{48}", session) is not None, "the session is 48 hex digits")
    h.request("tq.test.secret", {"path": "/health"})
    h.close()
    for root, _dirs, files in os.walk(os.path.join(tmp, "logs")):
        for name in files:
            with open(os.path.join(root, name), "rb") as f:
                check(session not in f.read(), "the session is not in " + name)


def start_nginx(tmp):
    root = os.path.join(tmp, "nginx")
    os.makedirs(os.path.join(root, "www"), exist_ok=True)
    for d in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
        os.makedirs(os.path.join(root, "tmp", d), exist_ok=True)
    with open(os.path.join(root, "www", "big"), "wb") as f:
        f.write(b"x" * 1048576)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    conf = f"""daemon off;
master_process off;
worker_processes 1;
error_log {root}/error.log warn;
pid {root}/nginx.pid;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {root}/tmp/body; proxy_temp_path {root}/tmp/proxy;
  fastcgi_temp_path {root}/tmp/fastcgi; uwsgi_temp_path {root}/tmp/uwsgi; scgi_temp_path {root}/tmp/scgi;
  server {{
    listen 127.0.0.1:{port};
    root {root}/www;
    location = /ok {{ return 200 "ok"; }}
    location = /big {{ }}
    location = /slowbig {{ alias {root}/www/big; limit_rate 50k; }}
  }}
}}
"""
    with open(os.path.join(root, "nginx.conf"), "w") as f:
        f.write(conf)
    proc = subprocess.Popen([NGINX, "-p", root, "-c", root + "/nginx.conf", "-e", root + "/error.log"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def up():
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            return False

    if not wait_until(up, 30):
        raise RuntimeError("nginx did not start")
    return proc, port


def transport(tmp):
    if not NGINX:
        print("SKIP: nginx was not found when the build was configured (on PATH, /usr/sbin or /sbin); "
              "scripts/install-deps installs it")
        sys.exit(77)
    h = Harness(tmp)
    check(h.start("tq.test.t", []).get("ok"), "transport stand-in starts")
    sha = info(h, "tq.test.t")["sessionSha256"]
    r = h.request("tq.test.t", {"method": "POST", "path": "/echo", "headers": [["x-vorel-session", "mine"]],
                                 "body": "hi"})
    sent = [v for k, v in json.loads(r["body"])["headers"] if k.lower() == "x-vorel-session"]
    check(sent == ["sha256:" + sha], "only the entry's session reaches the sidecar: %s" % sent)
    table = [
        ({"path": "/slow-body?ms=4000", "timeoutMs": 1500}, "The operation was aborted due to timeout"),
        ({"path": "/slow?ms=4000", "timeoutMs": 1000}, "The operation was aborted due to timeout"),
        ({"path": "/bytes?n=100", "max": 100}, None),
        ({"path": "/bytes?n=101", "max": 100}, "response body is too large"),
        ({"path": "/bytes?n=16777217"}, "response body is too large"),
        ({"path": "/bytes?n=16777216"}, None),
        ({"path": "/slow?ms=4000", "abortAfterMs": 300}, "This operation was aborted"),
        ({"path": "/health", "abortAfterMs": 0}, "This operation was aborted"),
        ({"path": "health"}, "invalid sidecar request: path must start with /"),
        ({"path": "/nothing"}, None),
        ({"path": "/bytes?n=100", "max": 100, "stream": True}, None),
        ({"path": "/bytes?n=101", "max": 100, "stream": True}, "response body is too large"),
        ({"path": "/slow-body?ms=4000", "timeoutMs": 1500, "stream": True},
         "The operation was aborted due to timeout"),
        ({"path": "/slow?ms=4000", "abortAfterMs": 300, "stream": True}, "This operation was aborted"),
    ]
    for req, want in table:
        r = h.request("tq.test.t", req)
        if want is None:
            check("status" in r, "%s succeeds: %s" % (req, str(r)[:200]))
        else:
            check(r.get("error") == want, "%s fails with %r: %s" % (req, want, str(r)[:200]))
    check(h.request("tq.test.t", {"path": "/nothing"}).get("status") == 404, "a 404 is a transport success")
    check(h.request("tq.test.nope", {"path": "health"}).get("error") == "no running sidecar for tq.test.nope",
          "an unknown id comes before a bad path")

    nginx, port = start_nginx(tmp)
    try:
        h.cmd("retarget tq.test.t %d" % port)
        r = h.request("tq.test.t", {"path": "/ok"})
        check(r.get("status") == 200 and r.get("body") == "ok", "nginx answers through the transport: %s" % r)
        r = h.request("tq.test.t", {"path": "/big", "max": 1048576})
        check(r.get("bodyBytes") == 1048576, "a body of exactly the cap passes")
        r = h.request("tq.test.t", {"path": "/big", "max": 1048575})
        check(r.get("error") == "response body is too large", "one byte over the cap fails")
        r = h.request("tq.test.t", {"path": "/slowbig", "timeoutMs": 1000})
        check(r.get("error") == "The operation was aborted due to timeout",
              "a rate-limited body runs into the same deadline: %s" % str(r)[:200])
        r = h.request("tq.test.t", {"path": "/ok"})
        check(r.get("status") == 200, "the connection pool recovers after a cut exchange")
        nginx.terminate()
        nginx.wait(10)
        r = h.request("tq.test.t", {"path": "/ok"})
        check(r.get("error", "").startswith("fetch failed: error sending request for url (http://127.0.0.1:%d/ok)" % port),
              "a closed port is a connect failure: %s" % r)
    finally:
        if nginx.poll() is None:
            nginx.kill()
    h.close()


def spawn_plan(tmp):
    env = dict(os.environ)
    for k in ("OMP_NUM_THREADS", "OMP_WAIT_POLICY", "GGML_BACKEND", "ELECTRON_RUN_AS_NODE"):
        env.pop(k, None)
    h = Harness(tmp, env=env)
    r = h.start("tq.test.plan", ["--x", "--port", "1"])
    check(r.get("ok"), "plan stand-in starts")
    p = h.pid("tq.test.plan")
    d = info(h, "tq.test.plan")
    folder = os.path.join(tmp, "plugins", "tq.test.plan", "1.0.0")
    check(d["cwd"] == folder and os.readlink("/proc/%d/cwd" % p["pid"]) == folder, "the version folder is the cwd")
    check(d["argv"][1:] == ["--x", "--port", "1", "--port", str(p["port"])], "the port pair comes last: %s" % d["argv"])
    check(d["env"] == {"OMP_NUM_THREADS": "3", "OMP_WAIT_POLICY": "PASSIVE", "GGML_BACKEND": None,
                       "ELECTRON_RUN_AS_NODE": None}, "the environment rules: %s" % d["env"])
    check(d["pgid"] == d["pid"], "the sidecar leads its own group")
    fds = {int(k): v for k, v in d["fds"].items()}
    check(fds[0] == "/dev/null" and fds[1].startswith("pipe:") and fds[2].startswith("pipe:"),
          "standard streams: %s" % fds)
    extra = {k: v for k, v in fds.items() if k > 2 and not v.startswith("socket:")}
    # The listing itself opens one descriptor for /proc/self/fd.
    check(all(v.startswith("/proc/") for v in extra.values()), "no inherited descriptor: %s" % extra)
    ss = subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True).stdout
    mine = [l for l in ss.splitlines() if "pid=%d," % p["pid"] in l]
    check(len(mine) == 1 and "127.0.0.1:%d" % p["port"] in mine[0], "one loopback listener: %s" % mine)
    with open("/proc/%d/environ" % p["pid"], "rb") as f:
        check(re.search(rb"(^|\0)VOREL_SESSION=[0-9a-f]{48}\0", f.read()) is not None, "the session variable")
    # A Node script runs under the configured runtime with ELECTRON_RUN_AS_NODE.
    r = h.start("tq.test.node", [], bin_name="health.mjs", source=os.path.join(STANDINS, "health.mjs"))
    check(r.get("ok"), "the Node-script stand-in starts: %s" % r)
    r = h.request("tq.test.node", {"path": "/health"})
    check(json.loads(r.get("body", "{}")).get("electron") == "1", "ELECTRON_RUN_AS_NODE is set for Node scripts")
    # Output of a launch that cannot start is refused before any log exists.
    os.makedirs(os.path.join(tmp, "plugins", "tq.test.missing", "1.0.0"), exist_ok=True)
    r = h.cmd("start " + json.dumps({"id": "tq.test.missing", "version": "1.0.0", "kind": "processor",
                                     "executable": {"bin": "nope"}}))
    check(r.get("error") == "failed to spawn %s/plugins/tq.test.missing/1.0.0/nope: No such file or directory" % tmp,
          "a missing program: %s" % r)
    check(not os.path.exists(os.path.join(tmp, "logs", "sidecar-tq.test.missing.log")), "no log for a failed spawn")
    h.close()


def gpu_fallback(tmp):
    h = Harness(tmp, darwin=True)
    r = h.start("tq.test.metal", ["--metal-fail-unless-cpu"], kind="engine")
    check(r.get("ok"), "the engine starts after one CPU relaunch: %s" % r)
    check(h.pid("tq.test.metal")["cpu"] is True, "it runs on the CPU")
    with open(os.path.join(tmp, "engine-compute.json")) as f:
        doc = json.load(f)
    rec = doc["engines"].get("tq.test.metal@1.0.0", {})
    check(rec.get("mode") == "cpu" and rec.get("reason") == "exit code 1", "the cpu decision is recorded: %s" % doc)
    check(doc["version"] == 1 and doc["machine"] == "darwin-arm64|Test CPU|8589934592", "the file's header")
    main = h.main_log()
    check("engine GPU backend failed; relaunching on the CPU" in main and "startup" in main, "the warning")
    check(b"[cpu fallback] ===" in h.log("tq.test.metal"), "the CPU launch's banner")
    check(info(h, "tq.test.metal")["env"]["GGML_BACKEND"] == "CPU", "GGML_BACKEND=CPU on the relaunch")
    h.close()
    # On linux nothing is recorded.
    tmp2 = os.path.join(tmp, "linux")
    os.makedirs(tmp2)
    h = Harness(tmp2)
    r = h.start("tq.test.metal", ["--metal-fail-unless-cpu"], kind="engine")
    check(r.get("error") == "sidecar exited before healthy (code=1 signal=null)", "inert on linux: %s" % r)
    check(not os.path.exists(os.path.join(tmp2, "engine-compute.json")), "no compute record on linux")
    h.close()


def main():
    tmp = tempfile.mkdtemp(prefix="vorel-sidecar-")
    try:
        globals()[CASE](tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
