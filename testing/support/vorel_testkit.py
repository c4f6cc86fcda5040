"""What the Python system tests and benchmarks share: the check list, the
headless Core (start, handshake, verb call, stop), waiting for a queue entry,
free loopback ports, nginx on loopback and a throw-away certificate authority.

Import it by path, since CTest runs the scripts from the build tree:

    sys.path.insert(0, os.path.join(HERE, "..", "support"))   # from testing/<module>/
    import vorel_testkit as kit

Nothing here keeps state but `failures`, the list `check` appends to: one
process runs one test case, so one list per process is what each case reports.
Every wait is a poll with a guard, never a fixed sleep. The guards grow by
VOREL_TEST_TIME_SCALE (the sanitizer build's tests set it: the program runs
several times slower there)."""
import json
import math
import os
import platform
import signal
import socket
import subprocess
import sys
import tempfile
import time

failures = []


def time_scale(text):
    """The scale a VOREL_TEST_TIME_SCALE text names, by the C++ tests' rule: a
    positive finite number, fractions included; anything else (unset, empty,
    not a number, zero or negative) is 1."""
    # float() also takes what the C++ reading refuses: blanks, "+", "1_0".
    if not text or text != text.strip() or text[0] == "+" or "_" in text:
        return 1.0
    try:
        v = float(text)
    except ValueError:
        return 1.0
    return v if math.isfinite(v) and v > 0 else 1.0


TIME_SCALE = time_scale(os.environ.get("VOREL_TEST_TIME_SCALE"))


def cpu_model():
    """The CPU's model name, for benchmark reports."""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def check(what, ok, detail=""):
    """Records a failed check and prints it; the case goes on."""
    if not ok:
        failures.append(what)
        print("FAIL: %s %s" % (what, str(detail)[:800]), file=sys.stderr)


def eq(what, got, want):
    check(what, got == want, "got %r want %r" % (got, want))


def skip(reason):
    """Ends the test as skipped (status 77, which CTest reports so), saying
    why; a check that failed before it still fails the test."""
    if failures:
        finish()
    print("SKIP: %s" % reason)
    sys.exit(77)


def finish():
    """Ends the test: status 1 with the count of failed checks, else "ok"."""
    if failures:
        print("%d failure(s)" % len(failures), file=sys.stderr)
        sys.exit(1)
    print("ok")


def run(*argv, **kw):
    """A command that must succeed, its output captured."""
    return subprocess.run(list(argv), check=True, capture_output=True, **kw)


def free_port():
    """A loopback port nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10, interval=0.05):
    """True once something accepts on the loopback port. Counted polls, not a
    wall-clock deadline: a stall of the whole machine does not use up the guard."""
    for _ in range(max(1, int(timeout * TIME_SCALE / interval))):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(interval)
    return False


def headless_env(extra=None):
    """This environment without a display, plus `extra`."""
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env.update(extra or {})
    return env


def modes_bind():
    """The command prefix that runs a program so that file modes bind on it:
    none for a user who is not root, whose modes bind already; for root,
    setpriv with every capability dropped, so that the program, still root,
    is held to the modes of the files root owns. (Another account could not
    even run a program from a checkout in a folder only root may enter.)"""
    if os.geteuid() != 0:
        return []
    return ["setpriv", "--inh-caps=-all", "--bounding-set=-all", "--"]


class Core:
    """One `--headless` run of a program on a profile folder.

    `env` is added to the environment (without a display); `wrap` is a command
    the program runs under (a tracer); `stderr` is a file for the program's
    standard error (a temporary file when None); `silence` is what `call`
    answers when curl got no body (None: the empty body fails to parse, which
    ends the case)."""

    def __init__(self, program, profile, env=None, wrap=None, stderr=None, curl_timeout=120, silence=None):
        self.profile = profile
        self.data = os.path.join(profile, "Vorel")
        os.makedirs(self.data, exist_ok=True)
        self.wrapped = bool(wrap)
        self.curl_timeout = curl_timeout * TIME_SCALE
        self.silence = silence
        self.err = stderr if stderr is not None else tempfile.TemporaryFile()
        self.proc = subprocess.Popen((wrap or []) + [program, "--headless", "--profile-dir", profile],
                                     stdout=subprocess.PIPE, stderr=self.err, env=headless_env(env),
                                     start_new_session=True)
        hs = json.loads(self.proc.stdout.readline().decode())
        self.url, self.token = hs["url"], hs["token"]
        self.port = int(self.url.rsplit(":", 1)[1])

    def call(self, verb, *args):
        """The verb's answer as curl got it: {"ok": ..., "data"/"error": ...}."""
        r = subprocess.run(["curl", "-s", "-X", "POST", "-H", "Authorization: Bearer " + self.token,
                            "-H", "Content-Type: application/json", "--data-binary", json.dumps(list(args)),
                            self.url + "/v1/ipc/" + verb], capture_output=True, timeout=self.curl_timeout)
        if not r.stdout and self.silence is not None:
            return dict(self.silence)
        return json.loads(r.stdout)

    def ok(self, verb, *args):
        """The verb's data, checked to answer ok."""
        r = self.call(verb, *args)
        check("%s answers ok" % verb, r.get("ok") is True, repr(r))
        return r.get("data")

    def error(self, verb, *args):
        """The verb's error, checked to fail."""
        r = self.call(verb, *args)
        check("%s fails" % verb, r.get("ok") is False, repr(r))
        return r.get("error")

    def stop(self, timeout=60):
        """SIGTERM and the exit status; -1 after SIGKILL when it did not end."""
        if self.wrapped:
            # The program runs under a tracer: signal the program itself.
            child = subprocess.run(["pgrep", "-P", str(self.proc.pid)], capture_output=True).stdout.split()
            os.kill(int(child[0]), signal.SIGTERM)
        else:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=timeout * TIME_SCALE)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            return -1

    def kill(self):
        """SIGKILL to the program and everything it started."""
        os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait(timeout=60)

    def stderr_text(self, tail=3000):
        """The end of what the program wrote to standard error so far."""
        try:
            self.err.flush()
            self.err.seek(0)
            return self.err.read().decode(errors="replace")[-tail:]
        except (OSError, ValueError, AttributeError):
            return ""


def wait_until(cond, timeout=60, interval=0.05):
    """Polls cond() until it answers something true, and answers that; None
    once `timeout` seconds have passed. A guard against a fault, not a
    measure: cond is asked once more after the deadline, since a machine
    stalled past it may have got there meanwhile."""
    end = time.monotonic() + timeout * TIME_SCALE
    while True:
        late = time.monotonic() >= end
        got = cond()
        if got:
            return got
        if late:
            return None
        time.sleep(interval)


def wait_entry(core, entry_id, statuses, timeout=60):
    """Polls queue:snapshot until the entry reaches one of `statuses`; the
    entry, or {} after a failed check."""
    end = time.monotonic() + timeout * TIME_SCALE
    # One look after the deadline too: a machine stalled past it may have
    # reached the state meanwhile.
    while True:
        late = time.monotonic() >= end
        snap = core.ok("queue:snapshot") or {}
        for e in snap.get("entries", []):
            if e["id"] == entry_id and e["status"] in statuses:
                return e
        if late:
            break
        time.sleep(0.1)
    check("entry %s reached %s" % (entry_id, statuses), False)
    return {}


def make_ca(pki, cn="localhost", days=2):
    """A P-256 certificate authority and a server certificate it signs for
    127.0.0.1 and `cn`, made by openssl in `pki` (created). Answers the paths
    {"ca", "ca_key", "cert", "key"}."""
    os.makedirs(pki, exist_ok=True)
    p = lambda n: os.path.join(pki, n)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", p("ca.key"), "-out", p("ca.crt"), "-days", str(days), "-subj", "/CN=Vorel Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=" + cn)
    with open(p("server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:%s\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n" % cn)
    run("openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
        "-CAcreateserial", "-out", p("server.crt"), "-days", str(days), "-extfile", p("server.ext"))
    return {"ca": p("ca.crt"), "ca_key": p("ca.key"), "cert": p("server.crt"), "key": p("server.key")}


def nginx_program():
    """The nginx the build found when it was configured (CTest hands it to
    every test as VOREL_NGINX); without one the test skips, saying why."""
    program = os.environ.get("VOREL_NGINX")
    if not program:
        skip("nginx was not found when the build was configured (on PATH, /usr/sbin or /sbin); "
             "scripts/install-deps installs it")
    return program


def start_nginx(root, port, server, http="", tls=None, workers=1, connections=256, timeout=10):
    """nginx in the foreground on 127.0.0.1:`port`, its files under `root`
    (nginx.conf, error.log, nginx.pid, tmp/), with `http` lines at http level
    and `server` inside the one server block; `tls` = (certificate, key)
    listens over TLS. Answers the process once the port accepts; raises when
    it never does; skips the test where there is no nginx. One worker runs
    without a master process."""
    program = nginx_program()
    os.makedirs(os.path.join(root, "tmp"), exist_ok=True)
    listen = "listen 127.0.0.1:%d%s;" % (port, " ssl" if tls else "")
    if tls:
        listen += " ssl_certificate %s; ssl_certificate_key %s;" % tls
    conf = os.path.join(root, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""daemon off; %(master)s worker_processes %(workers)d;
error_log %(r)s/error.log warn; pid %(r)s/nginx.pid;
events { worker_connections %(connections)d; }
http {
  client_body_temp_path %(r)s/tmp/body; proxy_temp_path %(r)s/tmp/proxy;
  fastcgi_temp_path %(r)s/tmp/fastcgi; uwsgi_temp_path %(r)s/tmp/uwsgi; scgi_temp_path %(r)s/tmp/scgi;
%(http)s
  server {
    %(listen)s
%(server)s
  }
}
""" % {"r": root, "master": "master_process off;" if workers == 1 else "", "workers": workers,
       "connections": connections, "http": http, "listen": listen, "server": server})
    proc = subprocess.Popen([program, "-p", root, "-c", conf, "-e", os.path.join(root, "error.log")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_port(port, timeout):
        proc.kill()
        proc.wait()
        raise RuntimeError("nginx did not start")
    return proc


def stop_process(proc, timeout=10):
    """SIGTERM, then SIGKILL if it has not ended within `timeout`."""
    proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
