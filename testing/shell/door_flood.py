#!/usr/bin/env python3
"""Floods at a listener's door, and the page's new connection beside them.

  door_flood.py flood <port> <kind>=<count> [<wrong head>]
      keeps <count> connections of one kind at 127.0.0.1:<port>, each one
      the server closes made again at once:
        idle   connects and sends nothing;
        slow   sends a request head that never ends, one byte a second, the
               first as soon as it has connected;
        wrong  sends <wrong head> (\\n becomes CRLF) whole, reads the answer
               until the server closes, and connects again;
        chunked  as wrong, with the head announcing a chunked body (its
               length, if any, left out) that never comes;
        linger as wrong, and once the answer's head has come holds the
               connection sending a byte a second until the server closes.
      Prints "ready" once <count> connections have been made (for the
      kinds that ask, and <count> of them answered or closed), runs until
      SIGTERM, then prints one JSON line: the connections made, and for
      the kinds that ask (wrong, chunked, linger) the status of each
      answer's first line counted by status ("none" for a connection closed
      without one) and how many answers came beyond the first on one
      connection.
      Meant to run as another account (setpriv --reuid nobody ...), its
      source on standard input (python3 -I - flood ...), so that it reads
      nothing of the checkout, which that account may not enter. Raises
      its soft limit of open files to the hard one; fails, saying so, when
      that is too few for <count>.

As a module, for the door's system test and benchmark:
  descriptors_needed(spec): the open files a flood of that spec needs;
  page_answer(port, head, status, seconds): one request on a new
      connection: the seconds until its whole answer came with `status`, and
      its body; None when it did not come so within `seconds`;
  page_request(port, head, status, seconds): the same as an Answer, which
      also says whether the kernel sent the page's SYN again and whether
      the answer keeps the connection;
  KeptPage(port, head, status): the page's requests on one kept
      connection, made again when the server ends it;
  Stand(vorel, tool, work): a headless Core with one track and the media
      proxy tool in front of it, and for each door (`proxy`, `core`) the
      page's request, its status and a request without the secret;
  Stand.flood(door, spec): a flood at that door as another account (the
      user nobody when run as root), started once it is in place; .stop()
      gives its summary.
"""
import collections
import json
import os
import resource
import selectors
import signal
import socket
import subprocess
import sys
import time

if __name__ != "__main__":
    # The flood itself runs from its source alone (see RunningFlood).
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
    import vorel_testkit as kit  # noqa: E402

SLOW_HEAD = b"GET /" + b"s" * 100000 + b" HTTP/1.1\r\n"
# The kinds that send a whole request head and count its answers.
ASKING = ("wrong", "chunked", "linger")
# Where tcpi_total_retrans sits in struct tcp_info, and the struct's length up to it.
TOTAL_RETRANS_AT = 100


def chunked_head(head):
    """`head` announcing a chunked body instead of its length."""
    top = head[:-4] if head.endswith(b"\r\n\r\n") else head
    lines = [line for line in top.split(b"\r\n")
             if not line.lower().startswith(b"content-length:")]
    return b"\r\n".join(lines) + b"\r\nTransfer-Encoding: chunked\r\n\r\n"


def syn_sent_again(s):
    """Whether the kernel sent anything of this connection again so far;
    right after connect, its SYN (dropped by a full listen queue)."""
    try:
        info = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, TOTAL_RETRANS_AT + 4)
    except OSError:
        return False
    return len(info) >= TOTAL_RETRANS_AT + 4 and \
        int.from_bytes(info[TOTAL_RETRANS_AT:TOTAL_RETRANS_AT + 4], sys.byteorder) > 0


class Answer:
    """One of the page's answers: seconds from the request's start (its
    connect included) to the whole answer, the body, whether the answer
    keeps the connection, and whether its connect needed the SYN again."""

    def __init__(self, seconds, body, keeps, syn_again):
        self.seconds, self.body, self.keeps, self.syn_again = seconds, body, keeps, syn_again


def read_answer(s, status):
    """(body, keeps) of the answer on `s` once it is whole with `status` and
    a content-length body; None otherwise (the socket's timeout applies)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return None
        data += chunk
    top, _, body = data.partition(b"\r\n\r\n")
    lines = top.split(b"\r\n")
    if not lines[0].startswith(b"HTTP/1.1 %d " % status):
        return None
    length, keeps = None, True
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        name = name.strip().lower()
        if name == b"content-length":
            length = int(value)
        elif name == b"connection" and b"close" in value.lower():
            keeps = False
    if length is None:
        return None
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            return None
        body += chunk
    return body[:length], keeps


def connect(port, seconds):
    """A new connection and whether its SYN went again; None when none came."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=seconds)
    except OSError:
        return None
    return s, syn_sent_again(s)


def page_request(port, head, status, seconds):
    """The Answer to `head` on a new connection once it is whole and has
    `status` (a content-length body read to its end); None when it did not
    come so within `seconds`."""
    start = time.monotonic()
    made = connect(port, seconds)
    if not made:
        return None
    s, syn_again = made
    try:
        s.settimeout(max(0.001, seconds - (time.monotonic() - start)))
        s.sendall(head)
        got = read_answer(s, status)
        return Answer(time.monotonic() - start, got[0], got[1], syn_again) if got else None
    except OSError:
        return None
    finally:
        s.close()


def page_answer(port, head, status, seconds):
    """(seconds, body) once the answer to `head` on a new connection is whole
    and has `status` (a content-length body read to its end); None when it
    did not come so within `seconds`."""
    got = page_request(port, head, status, seconds)
    return (got.seconds, got.body) if got else None


class KeptPage:
    """The page's requests at one door on one kept connection, as a browser
    keeps it: a new one only when the server has ended the last (an answer
    with `Connection: close`, or a close while it was kept), its connect
    counted in that request's time. `closes` counts the ends."""

    def __init__(self, port, head, status):
        self.port, self.head, self.status = port, head, status
        self.sock = None
        self.closes = 0

    def ask(self, seconds):
        """The Answer to the next request, or None when it did not come
        whole within `seconds` (the connection is then dropped)."""
        start = time.monotonic()
        syn_again = False
        if self.sock is not None and self._ended():
            self.closes += 1
            self.close()
        if self.sock is None:
            made = connect(self.port, seconds)
            if not made:
                return None
            self.sock, syn_again = made
        try:
            self.sock.settimeout(max(0.001, seconds - (time.monotonic() - start)))
            self.sock.sendall(self.head)
            got = read_answer(self.sock, self.status)
        except OSError:
            got = None
        if not got:
            self.close()
            return None
        if not got[1]:
            self.closes += 1
            self.close()
        return Answer(time.monotonic() - start, got[0], got[1], syn_again)

    def _ended(self):
        """Whether the server closed the kept connection meanwhile."""
        try:
            self.sock.setblocking(False)
            try:
                return self.sock.recv(1, socket.MSG_PEEK) == b""
            finally:
                self.sock.setblocking(True)
        except BlockingIOError:
            return False
        except OSError:
            return True

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None


class Flood:
    def __init__(self, port, kind, count, wrong_head):
        self.addr = ("127.0.0.1", port)
        self.kind = kind
        self.wrong_head = wrong_head
        self.sel = selectors.DefaultSelector()
        self.made = 0
        self.statuses = collections.Counter()
        self.repeated = 0  # answers beyond the first on one connection
        self.count = count
        self.ready = False
        self.stopped = False
        self.retry = 0  # connections that could not be made yet
        self.settled = 0  # of the kinds that ask: connections answered or closed
        if kind == "chunked":
            self.wrong_head = chunked_head(wrong_head)
        for _ in range(count):
            self.connect()

    def connect(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect(self.addr)
        except BlockingIOError:
            pass
        except OSError:
            # Out of ports or descriptors for a moment: again on the next tick.
            s.close()
            self.retry += 1
            return
        state = {"sent": 0, "got": b"", "connected": False}
        self.sel.register(s, selectors.EVENT_WRITE, state)
        # On loopback the handshake is mostly done once connect returns: the
        # first bytes go at once, as a client's own would, not after a turn
        # of this loop over thousands of sockets.
        try:
            s.getpeername()
        except OSError:
            return
        self.connected(s, state)

    def drop(self, s):
        self.sel.unregister(s)
        s.close()
        self.connect()

    def connected(self, s, state):
        if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
            self.drop(s)
            return
        state["connected"] = True
        self.made += 1
        self.note_ready()
        try:
            if self.kind in ASKING:
                s.send(self.wrong_head)
            elif self.kind == "slow":
                state["sent"] = s.send(SLOW_HEAD[:1])
        except OSError:
            self.drop(s)
            return
        self.sel.modify(s, selectors.EVENT_READ, state)

    def readable(self, s, state):
        try:
            chunk = s.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            chunk = b""
        if chunk:
            state["got"] += chunk
            if b"\r\n\r\n" in state["got"]:
                self.settle(state)
            return
        self.settle(state)
        if self.kind in ASKING:
            self.tally(state["got"])
        self.drop(s)

    def tally(self, got):
        first = got.split(b" ", 2)[1].decode() if got.startswith(b"HTTP/1.1 ") else "none"
        self.statuses[first] += 1
        self.repeated += max(0, got.count(b"HTTP/1.1 ") - 1)

    def note_ready(self):
        """Says "ready" once the flood is in place: as many connections made
        as asked, and of the kinds that ask as many seen through."""
        if self.ready or self.made < self.count:
            return
        if self.kind in ASKING and self.settled < self.count:
            return
        self.ready = True
        print("ready", flush=True)

    def settle(self, state):
        if not state.get("settled"):
            state["settled"] = True
            self.settled += 1
            self.note_ready()

    def tick(self):
        retry, self.retry = self.retry, 0
        for _ in range(retry):
            self.connect()
        if self.kind not in ("slow", "linger"):
            return
        for key in list(self.sel.get_map().values()):
            state = key.data
            if not state["connected"]:
                continue
            if self.kind == "linger":
                # Held past the answer: a byte a second of what could be a next head.
                if b"\r\n\r\n" in state["got"]:
                    try:
                        key.fileobj.send(b"x")
                    except OSError:
                        pass
                continue
            i = state["sent"] % len(SLOW_HEAD)
            try:
                state["sent"] += key.fileobj.send(SLOW_HEAD[i:i + 1])
            except OSError:
                pass

    def run(self):
        next_tick = time.monotonic() + 1
        while not self.stopped:
            for key, _ in self.sel.select(timeout=max(0, next_tick - time.monotonic())):
                if self.stopped:
                    break
                if key.data["connected"]:
                    self.readable(key.fileobj, key.data)
                else:
                    self.connected(key.fileobj, key.data)
            if time.monotonic() >= next_tick:
                next_tick += 1
                self.tick()
        if self.kind in ASKING:
            # Answered and not closed yet: answered all the same.
            for key in self.sel.get_map().values():
                if key.data["got"]:
                    self.tally(key.data["got"])
        print(json.dumps({"made": self.made, "statuses": self.statuses,
                          "repeated": self.repeated}), flush=True)


def descriptors(pid):
    """How many sockets and pipes the process holds: what its connections
    take (its event loops' own descriptors, made on first use, are left out)."""
    n = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            n += os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith(("socket:", "pipe:"))
        except OSError:
            pass  # closed meanwhile
    return n


class Door:
    """One listener's door: its port, the page's request and the status it
    is answered with, and a request without the secret and its status."""

    def __init__(self, pid, port, page, status, wrong, refused):
        self.pid, self.port, self.page, self.status = pid, port, page, status
        self.wrong, self.refused = wrong, refused


# Room beside a flood's connections: the interpreter's own files.
SPARE_DESCRIPTORS = 64


def descriptors_needed(spec):
    """The open files a flood of `spec` (<kind>=<count>) needs."""
    return int(spec.partition("=")[2]) + SPARE_DESCRIPTORS


def raise_descriptor_limit():
    """Raises the soft limit of open files to the hard one, as the Core does
    (Debian's soft limit is 1,024); answers the limit now."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


class RunningFlood:
    def __init__(self, door, spec):
        # Its source goes in on standard input, isolated from this
        # environment and folder: another account may not enter the
        # checkout (a clone in /root, a private temporary folder).
        if os.geteuid() == 0:
            # The system's interpreter: this one may itself live where
            # the other account may not enter (a pyenv under /root).
            argv = ["setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups", "--",
                    "/usr/bin/python3"]
        else:
            argv = [sys.executable]
        argv += ["-I", "-", "flood", str(door.port), spec, door.wrong]
        with open(os.path.abspath(__file__), "rb") as f:
            source = f.read()
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd="/",
                                     start_new_session=True)
        self.proc.stdin.write(source)
        self.proc.stdin.close()
        line = self.proc.stdout.readline()
        if line != b"ready\n":
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("the flood %s did not start: %r" % (spec, line))

    def stop(self):
        """Its summary, once it has closed every connection."""
        self.proc.send_signal(signal.SIGTERM)
        line = self.proc.stdout.readline()
        self.proc.wait()
        return json.loads(line) if line else {}


class Stand:
    def __init__(self, vorel, tool, work):
        tracks = os.path.join(work, "tracks")
        os.makedirs(tracks)
        subprocess.run(["sox", "-n", "-r", "44100", "-b", "16", "-c", "2",
                        os.path.join(tracks, "door.wav"), "synth", "2", "sine", "440"], check=True)
        self.core = kit.Core(vorel, os.path.join(work, "profile"), env={"VOREL_TRACKS_DIR": tracks})
        self.track = kit.wait_until(
            lambda: ((self.core.call("library:list").get("data") or [{}])[0]).get("id"))
        if not self.track:
            raise RuntimeError("the Core did not list its track")
        self.audio = open(os.path.join(tracks, self.track, "audio.wav"), "rb").read(10)
        # Without the descriptors this process holds, so that all the proxy's are its own.
        self.proxy = subprocess.Popen(
            [sys.executable, "-c", "import os, sys; os.closerange(3, os.sysconf('SC_OPEN_MAX')); "
             "os.execv(sys.argv[1], sys.argv[1:])", tool, self.core.url, self.core.token],
            stdout=subprocess.PIPE, start_new_session=True)
        base = self.proxy.stdout.readline().decode().strip()
        if not base:
            raise RuntimeError("the media proxy did not start")
        port = int(base.split(":")[2].split("/")[0])
        secret = base.rsplit("/", 1)[1]
        host = "Host: 127.0.0.1:%d\r\n" % port
        self.doors = {
            "proxy": Door(self.proxy.pid, port,
                          ("GET /%s/vorel-track/%s?load=1 HTTP/1.1\r\n%sRange: bytes=0-9\r\n\r\n"
                           % (secret, self.track, host)).encode(), 206,
                          "GET /%s/vorel-track/%s HTTP/1.1\\nHost: 127.0.0.1:%d\\n\\n"
                          % ("0" * 64, self.track, port), "404"),
            "core": Door(self.core.proc.pid, self.core.port,
                         ("POST /v1/ipc/library:list HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                          "Authorization: Bearer %s\r\nContent-Type: application/json\r\n"
                          "Content-Length: 2\r\n\r\n[]" % (self.core.port, self.core.token)).encode(),
                         200,
                         "POST /v1/ipc/library:list HTTP/1.1\\nHost: 127.0.0.1:%d\\n"
                         "Authorization: Bearer %s\\nContent-Length: 0\\n\\n"
                         % (self.core.port, "0" * 64), "401"),
        }

    def flood(self, door, spec):
        return RunningFlood(self.doors[door], spec)

    def close(self):
        self.proxy.terminate()
        self.proxy.wait()
        self.core.stop()


def flood(port, spec, wrong_head=""):
    kind, _, count = spec.partition("=")
    if kind not in ("idle", "slow") + ASKING:
        sys.exit("unknown kind: " + kind)
    limit = raise_descriptor_limit()
    if limit < descriptors_needed(spec):
        sys.exit("the flood %s needs %d open files; the hard limit allows %d"
                 % (spec, descriptors_needed(spec), limit))
    f = Flood(int(port), kind, int(count), wrong_head.replace("\\n", "\r\n").encode())

    def stop(*_):
        f.stopped = True
    signal.signal(signal.SIGTERM, stop)
    f.run()


if __name__ == "__main__":
    if len(sys.argv) < 4 or sys.argv[1] != "flood":
        sys.exit(__doc__)
    flood(*sys.argv[2:])
