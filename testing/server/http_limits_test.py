"""The server against hostile clients over raw sockets: request framing,
Host rules, head and body time-outs, idle keep-alive, the connection caps,
running out of descriptors, and the cap on events socket messages."""
import asyncio
import json
import os
import resource
import socket
import sys
import threading
import time

import websockets

sys.path.insert(0, os.path.dirname(__file__))
from harness import Harness, Checker, RawWebSocket, SocketPeak, open_sockets  # noqa: E402


def connect(h):
    return socket.create_connection(("127.0.0.1", h.port), timeout=30)


def read_to_close(s):
    """Everything the server sends until it closes the connection."""
    out = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        out += chunk
    return out


def statuses(data):
    """The status codes of every answer in a byte stream."""
    return [int(line.split(b" ")[1]) for line in data.split(b"\r\n")
            if line.startswith(b"HTTP/1.")]


def body_of(data):
    """The JSON body of the first answer."""
    head, _, rest = data.partition(b"\r\n\r\n")
    length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:"))
    return json.loads(rest[:length])


def exchange(h, raw):
    s = connect(h)
    s.sendall(raw)
    try:
        return read_to_close(s)
    finally:
        s.close()


def health_answered(h):
    """True once a fresh connection gets its health answer."""
    try:
        s = connect(h)
        s.sendall(b"GET /v1/health HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                  % h.host.encode())
        return statuses(read_to_close(s)) == [200]
    except OSError:
        return False


def wait_until(what, cond, c, tries=400):
    for _ in range(tries):
        if cond():
            return
        time.sleep(0.05)
    c.true(what, False)


def framing(h, c):
    host = h.host.encode()
    auth = b"Authorization: Bearer " + h.token.encode()
    smuggled = b"GET /v1/health HTTP/1.1\r\nHost: " + host + b"\r\n\r\n"

    def post(te, body=smuggled):
        return (b"POST /v1/ipc/test:echo HTTP/1.1\r\nHost: " + host + b"\r\n" + auth +
                b"\r\nContent-Type: application/json\r\nTransfer-Encoding: " + te +
                b"\r\n\r\n" + body)

    err = lambda m: {"ok": False, "error": m}  # noqa: E731
    unsupported = err("transfer coding is not supported")
    cases = [
        ("identity coding", post(b"identity"), 501, unsupported),
        ("gzip coding", post(b"gzip"), 501, unsupported),
        ("unknown coding", post(b"xchunked"), 501, unsupported),
        ("chunked not final", post(b"chunked, identity"), 501, unsupported),
        ("chunked twice", post(b"chunked, chunked"), 400, err("bad request")),
        ("empty coding", post(b""), 400, err("bad request")),
        ("chunked and a length", post(b"chunked\r\nContent-Length: 5", b"3\r\n[1]\r\n0\r\n\r\n"),
         400, err("bad request")),
        ("chunked with bare LF", post(b"chunked", b"3\n[1]\n0\n\n"), 400,
         err("request body could not be read")),
        ("two Host headers",
         b"GET /v1/health HTTP/1.1\r\nHost: " + host + b"\r\nHost: " + host + b"\r\n\r\n", 400,
         err("bad request")),
        ("no Host on HTTP/1.1", b"GET /v1/health HTTP/1.1\r\n\r\n", 400,
         err("host header is missing")),
        ("foreign authority in the target",
         b"GET http://evil.example/v1/health HTTP/1.1\r\nHost: " + host +
         b"\r\nConnection: close\r\n\r\n", 403, err("host is not allowed")),
        ("header section over the limit",
         b"GET /v1/health HTTP/1.1\r\nHost: " + host + b"\r\nX-Big: " + b"a" * (70 * 1024) +
         b"\r\n\r\n", 431, err("request header fields are too large")),
    ]
    for what, raw, status, want in cases:
        data = exchange(h, raw)
        # One answer, then the connection closes: a body is never read as a
        # request of its own.
        c.eq(what + ": answers", statuses(data), [status])
        if want is not None and data:
            c.eq(what + ": body", body_of(data), want)

    # The main paths still hold: a chunked body (coding names in any case),
    # a loopback authority.
    for te in (b"chunked", b"Chunked", b"CHUNKED"):
        data = exchange(h, post(te, b"3\r\n[1]\r\n0\r\n\r\n").replace(
            b"HTTP/1.1\r\n", b"HTTP/1.1\r\nConnection: close\r\n", 1))
        c.eq("chunked body, coding " + te.decode(),
             (statuses(data), body_of(data) if data else None),
             ([200], {"ok": True, "data": [1]}))
    data = exchange(h, b"GET http://" + host + b"/v1/health HTTP/1.1\r\nHost: evil.example\r\n"
                    b"Connection: close\r\n\r\n")
    c.eq("loopback authority overrides a foreign Host", statuses(data), [200])


def time_outs(h, c):
    host = h.host.encode()
    auth = b"Authorization: Bearer " + h.token.encode()
    cases = [
        ("slow head", b"GET /v1/health HTTP/1.1\r\nHost: " + host + b"\r\n", [408],
         "request head timed out"),
        ("stalled body", b"POST /v1/ipc/test:echo HTTP/1.1\r\nHost: " + host + b"\r\n" + auth +
         b"\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n[1", [408],
         "request body timed out"),
        ("stalled chunked body", b"POST /v1/ipc/test:echo HTTP/1.1\r\nHost: " + host + b"\r\n" +
         auth + b"\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n[1",
         [408], "request body timed out"),
        ("idle after an answer", b"GET /v1/health HTTP/1.1\r\nHost: " + host + b"\r\n\r\n", [200],
         None),
        ("fresh connection that sends nothing", b"", [], None),
    ]
    for what, raw, want, text in cases:
        data = exchange(h, raw)
        c.eq(what + ": answers before the close", statuses(data), want)
        if text and data:
            c.eq(what + ": body", body_of(data), {"ok": False, "error": text})


def trickle(h, c):
    """A body that keeps coming, a byte at a time, past its total time."""
    s = connect(h)
    s.sendall(b"POST /v1/ipc/test:echo HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\n"
              b"Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n"
              % (h.host.encode(), h.token.encode()))
    s.settimeout(0.05)
    data = b""
    while b"\r\n\r\n" not in data:
        try:
            s.send(b" ")
        except OSError:
            break
        try:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        except socket.timeout:
            continue
        except OSError:
            break
    s.close()
    c.eq("trickled body", statuses(data), [408])


def caps(h, c):
    # Connections that showed the token are never closed to make room.
    held = []
    for _ in range(8):
        s = connect(h)
        s.sendall(b"GET /v1/health HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\n\r\n"
                  % (h.host.encode(), h.token.encode()))
        data = b""
        while b"\r\n\r\n" not in data:
            data += s.recv(4096)
        held.append(s)
    # One more waits in the listen queue until a place frees.
    extra = connect(h)
    extra.sendall(b"GET /v1/health HTTP/1.1\r\nHost: %s\r\n\r\n" % h.host.encode())
    c.true("no socket beyond the cap", open_sockets(h.proc.pid) <= 1 + len(held))
    held.pop().close()
    extra.settimeout(30)
    c.eq("a connection over the cap is answered once a place frees",
         statuses(read_answer(extra)), [200])
    extra.close()
    wait_until("health answered once a connection frees", lambda: health_answered(h), c)
    for s in held:
        s.close()


async def events_limits(h, c):
    url = "ws://127.0.0.1:%d/v1/events" % h.port
    protos = ["vorel.v1", "vorel.bearer." + h.token]
    async with websockets.connect(url, subprotocols=protos, max_size=None) as ws:
        await ws.send("x" * (64 * 1024))
        await asyncio.wait_for(await ws.ping(), 10)
        c.true("a 64 KiB message is taken", ws.open)
        other = await websockets.connect(url, subprotocols=protos)
        try:
            async with websockets.connect(url, subprotocols=protos):
                c.true("events socket over the cap refused", False)
        except websockets.exceptions.InvalidStatusCode as e:
            c.eq("events socket over the cap", e.status_code, 503)
        await ws.send("x" * (64 * 1024 + 1))
        try:
            await asyncio.wait_for(ws.recv(), 10)
        except websockets.exceptions.ConnectionClosed:
            pass
        c.eq("a larger message closes with 1009", ws.close_code, 1009)
        await other.close()


def send_in_pieces(h, head, body, cuts):
    """Sends head and body as separate writes cut at `cuts`, with a pause
    between them so that each piece arrives as a read of its own."""
    s = connect(h)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(head)
    at = 0
    for cut in list(cuts) + [len(body)]:
        time.sleep(0.01)
        s.sendall(body[at:cut])
        at = cut
    try:
        return read_to_close(s)
    finally:
        s.close()


def chunked_segmentation(h, c):
    """A chunked body is read alike however TCP cuts it."""
    import http.client
    host = h.host.encode()
    head = (b"POST /v1/ipc/test:echo HTTP/1.1\r\nHost: " + host + b"\r\nAuthorization: Bearer " +
            h.token.encode() + b"\r\nContent-Type: application/json\r\n"
            b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
    body = b"1\r\n[\r\n2\r\n1,\r\n1;x=y\r\n2\r\n1\r\n]\r\n0\r\nX-T: 1\r\n\r\n"
    for cut in range(1, len(body)):
        data = send_in_pieces(h, head, body, [cut])
        c.eq("chunked body cut at %d" % cut, (statuses(data), body_of(data) if data else None),
             ([200], {"ok": True, "data": [1, 2]}))

    # A generator body: Python's http.client sends one chunk per write.
    def pieces():
        for p in (b"[1,", b"2,", b"3]"):
            time.sleep(0.01)
            yield p
    conn = http.client.HTTPConnection("127.0.0.1", h.port, timeout=30)
    conn.request("POST", "/v1/ipc/test:echo", body=pieces(), encode_chunked=True,
                 headers={"Authorization": "Bearer " + h.token,
                          "Content-Type": "application/json"})
    r = conn.getresponse()
    c.eq("http.client chunk per write", (r.status, json.loads(r.read())),
         (200, {"ok": True, "data": [1, 2, 3]}))
    conn.close()

    # A chunk line over 64 KiB is refused whole or in 4 KB writes alike.
    long_line = b"3;x=" + b"e" * (70 * 1000) + b"\r\n[1]\r\n0\r\n\r\n"
    whole = send_in_pieces(h, head, long_line, [])
    pieces_4k = send_in_pieces(h, head, long_line, range(4096, len(long_line), 4096))
    c.eq("70 KB chunk line in one write", statuses(whole), [400])
    c.eq("70 KB chunk line in 4 KB writes", statuses(pieces_4k), [400])


def read_answer(s):
    """One answer's head and body from a keep-alive connection."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = next((int(line.split(b":")[1]) for line in head.split(b"\r\n")
                   if line.lower().startswith(b"content-length:")), 0)
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        rest += chunk
    return head + b"\r\n\r\n" + rest


def closes_within(s, what, c):
    """The server closes `s` (what it sent before is returned); a failure
    when it stays open for the socket's whole time-out."""
    s.settimeout(15)
    try:
        return read_to_close(s)
    except socket.timeout:
        c.true(what + ": the connection stays open", False)
        return b""


def lock_out(program, c):
    """Clients without the token cannot take every slot: connections kept
    open after a health answer and refused upgrades give way, and a client
    with the token is served at once."""
    with Harness(program, "--max-connections", "64") as h:
        host = h.host.encode()
        health = b"GET /v1/health HTTP/1.1\r\nHost: " + host + b"\r\n\r\n"
        upgrade = (b"GET /v1/events HTTP/1.1\r\nHost: " + host + b"\r\nConnection: Upgrade\r\n"
                   b"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                   b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   b"Sec-WebSocket-Protocol: vorel.v1\r\n\r\n")
        held = []
        for i in range(64):
            s = connect(h)
            s.sendall(health)
            if statuses(read_answer(s)) != [200]:
                c.true("health answered while filling, connection %d" % i, False)
            held.append(s)
        for i in range(8):
            s = connect(h)
            s.sendall(upgrade)
            c.eq("upgrade without the token is refused and closed",
                 statuses(closes_within(s, "refused upgrade", c)), [401])
            s.close()
        echo = (b"POST /v1/ipc/test:echo HTTP/1.1\r\nHost: " + host + b"\r\nAuthorization: Bearer " +
                h.token.encode() + b"\r\nContent-Type: application/json\r\n"
                b"Content-Length: 3\r\n\r\n[7]")
        s = connect(h)
        s.settimeout(10)
        s.sendall(echo)
        c.eq("a client with the token is served", statuses(read_answer(s)), [200])
        held.append(s)
        ws = None
        try:
            ws = RawWebSocket(h.port, h.token, timeout=10)
        except (RuntimeError, OSError) as e:
            c.true("events socket with the token opens: %s" % e, False)
        c.true("a fresh health probe is answered", health_answered(h))
        # The token holder keeps its place: it is not the one closed to make room.
        for _ in range(64):
            t = connect(h)
            t.sendall(health)
            read_answer(t)
            held.append(t)
        s.sendall(echo)
        c.eq("the token holder stays served", statuses(read_answer(s)), [200])
        if ws:
            ws.close()
        for t in held:
            t.close()
        h.stop()


def over_cap(program, c):
    """Four times as many clients with the token as the connection cap, all
    connected with their first request sent before any request is read:
    they take turns, every request is answered (a connection may end after
    its answer, never before it), and the server holds no more sockets than
    the cap. Connections that say nothing give way to those that wait."""
    import threading
    cap = 16
    with Harness(program, "--max-connections", str(cap)) as h:
        host = h.host.encode()
        echo = (b"POST /v1/ipc/test:echo HTTP/1.1\r\nHost: " + host + b"\r\nAuthorization: Bearer " +
                h.token.encode() + b"\r\nContent-Type: application/json\r\n"
                b"Content-Length: 3\r\n\r\n[7]")
        idle = open_sockets(h.proc.pid)
        clients, rounds = 4 * cap, 3
        # A connection that has said nothing gives way to each that waits:
        # a client connected ahead of its request would lose it here.
        socks = []
        for _ in range(clients):
            socks.append(connect(h))
            socks[-1].sendall(echo)
        answered, failures = [], []

        def client(i):
            s = socks[i]
            try:
                for r in range(rounds):
                    if s is None:
                        s = connect(h)
                    s.settimeout(30)
                    if r > 0:  # the first was sent on connecting
                        s.sendall(echo)
                    data = read_answer(s)
                    if statuses(data) != [200]:
                        failures.append("client %d: %r" % (i, data[:80]))
                        return
                    answered.append(i)
                    if b"connection: close" in data.split(b"\r\n\r\n")[0].lower():
                        s.close()
                        s = None
            except OSError as e:
                failures.append("client %d: %s" % (i, e))
            finally:
                if s is not None:
                    s.close()

        with SocketPeak(h.proc.pid, idle, 0.001) as sockets:
            threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        c.eq("over the cap: no client cut off before its answer", failures[:3], [])
        c.eq("over the cap: every request answered", len(answered), clients * rounds)
        c.true("over the cap: sockets at most the cap (%d open at idle, peak %d)"
               % (idle, sockets.peak), sockets.peak <= idle + cap)

        # Places held by connections that say nothing: a client with the
        # token takes one of them.
        silent = [connect(h) for _ in range(cap)]
        s = connect(h)
        s.settimeout(30)
        s.sendall(echo)
        c.eq("beside silent connections at the cap, a client with the token is served",
             statuses(read_answer(s)), [200])
        s.close()
        for t in silent:
            t.close()
        h.stop()


def unauthenticated_idle(program, c):
    """A connection that has not shown the token gets a short idle limit
    after its answer; one that has keeps the keep-alive time."""
    with Harness(program, "--keep-alive-timeout-ms", "600000",
                 "--unauthenticated-idle-timeout-ms", "300") as h:
        host = h.host.encode()
        echo = (b"POST /v1/ipc/test:echo HTTP/1.1\r\nHost: " + host + b"\r\nAuthorization: Bearer " +
                h.token.encode() + b"\r\nContent-Type: application/json\r\n"
                b"Content-Length: 3\r\n\r\n[7]")
        with_token = connect(h)
        with_token.sendall(echo)
        c.eq("with the token: answered", statuses(read_answer(with_token)), [200])
        without = connect(h)
        without.sendall(b"GET /v1/health HTTP/1.1\r\nHost: " + host + b"\r\n\r\n")
        c.eq("without the token: answered, then closed",
             statuses(closes_within(without, "idle without the token", c)), [200])
        # Idle at least as long, the token holder is still served.
        with_token.sendall(echo)
        c.eq("with the token: still open", statuses(read_answer(with_token)), [200])
        with_token.close()
        h.stop()


def log_flood(program, c):
    """Refused requests by the hundred leave one short warning per kind."""
    import tempfile
    with tempfile.TemporaryFile() as log, Harness(program, stderr=log) as h:
        path = b"/" + b"p" * 60000
        for _ in range(200):
            data = exchange(h, b"GET " + path + b" HTTP/1.1\r\nHost: evil.example\r\n"
                            b"Connection: close\r\n\r\n")
            if statuses(data) != [403]:
                c.eq("foreign host refused", statuses(data), [403])
                break
        code, text = h.stop()
        lines = [line for line in text.splitlines() if "refused request" in line]
        c.eq("one warning for 200 refusals", len(lines), 1)
        c.true("the logged path is cut", all(len(line) < 1000 for line in lines))


def events_more_after_oversized(h, c):
    """A message over the cap while the client goes on sending: the 1009
    close frame still reaches the client (Python's websockets client, which
    takes a reset for a lost connection, 1006)."""
    url = "ws://127.0.0.1:%d/v1/events" % h.port
    protos = ["vorel.v1", "vorel.bearer." + h.token]

    async def one():
        async with websockets.connect(url, subprotocols=protos, max_size=None) as ws:
            try:
                await ws.send("x" * (64 * 1024 + 1))
                for _ in range(64):
                    await ws.send("y" * 16384)
            except websockets.exceptions.ConnectionClosed:
                pass
            try:
                await asyncio.wait_for(ws.recv(), 10)
            except websockets.exceptions.ConnectionClosed:
                pass
            return ws.close_code

    codes = [asyncio.run(one()) for _ in range(10)]
    c.eq("close codes after an oversized message and more input", codes, [1009] * 10)


def events_idle(program, c):
    """A quiet events socket is pinged; one that answers stays, one that
    does not is closed. The ping goes out half way through the idle time and
    the pong must come in the other half: 500 ms, which a client on a busy
    machine still meets."""
    with Harness(program, "--event-idle-timeout-ms", "1000") as h:
        ws = RawWebSocket(h.port, h.token)
        pings = 0
        try:
            while pings < 3:
                op, payload = ws.recv_frame()
                if op == 9:
                    pings += 1
                    ws.send_frame(10, payload)
        except (EOFError, OSError):
            pass
        c.eq("pings answered, the socket stays", pings, 3)
        ws.close()
        silent = RawWebSocket(h.port, h.token)
        seen = []
        try:
            while True:
                op, _ = silent.recv_frame()
                seen.append(op)
                if op == 8:
                    break
        except (EOFError, ConnectionResetError):
            seen.append("closed")
        except socket.timeout:
            seen.append("still open")
        c.eq("no pong: pinged, then closed", (9 in seen, seen[-1] in (8, "closed")), (True, True))
        silent.close()
        # Bytes of a frame that never completes, one every 200 ms (well inside
        # the half idle time), and no pong: closed as the silent one is. The
        # socket's time-out only guards against a server that never closes.
        trickle = RawWebSocket(h.port, h.token, timeout=20)
        header = bytes([0x82, 0x80 | 126, 0xFF, 0xFF]) + os.urandom(4)
        done = threading.Event()

        def drip():
            for b in header + b"x" * 1000:
                if done.wait(0.2):
                    return
                try:
                    trickle.sock.sendall(bytes([b]))
                except OSError:
                    return
        dripper = threading.Thread(target=drip)
        dripper.start()
        ended = None
        try:
            while ended is None:
                op, _ = trickle.recv_frame()
                if op == 8:
                    ended = "closed"
        except (EOFError, ConnectionResetError):
            ended = "closed"
        except socket.timeout:
            ended = "still open"
        done.set()
        dripper.join()
        c.eq("bytes without a complete frame do not keep the socket", ended, "closed")
        trickle.close()
        h.stop()


def sanitized(h):
    """True when the server runs under the address sanitizer, whose runtime
    needs descriptors of its own (it reads /proc/self/maps to check types):
    with none left it reports false faults, so that case is skipped there."""
    with open("/proc/%d/maps" % h.proc.pid) as f:
        return "libasan" in f.read()


def out_of_descriptors(program, c):
    """With 256 descriptors, 1,000 connections at once; then health answers."""
    import tempfile

    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
    with tempfile.TemporaryFile() as log, \
            Harness(program, "--keep-alive-timeout-ms", "600000", preexec_fn=limit,
                    stderr=log) as h:
        if sanitized(h):
            print("skipped: running out of descriptors under the address sanitizer")
            return
        clients = []
        for _ in range(1000):
            clients.append(connect(h))

        def logged():
            log.seek(0)
            return b"accept failed: Too many open files" in log.read()
        # The clients stay open until the server has run out: closed at once,
        # a server that is slow to accept would take them already closed and
        # never run short.
        wait_until("running out of descriptors logged", logged, c)
        # The last connection is served only after those before it were
        # accepted, so its answer shows the server took them all in turn.
        for s in clients:
            s.close()
        wait_until("health answered after running out of descriptors",
                   lambda: health_answered(h), c)
        code, text = h.stop()
        c.eq("exit status", code, 0)
        c.true("logged once, not for every retry",
               text.count("accept failed") <= 2)


def raised_limit(program, c):
    """A soft limit of 256 under a hard one of 4096: the server raises its
    soft limit, so 1,000 idle connections leave room for a health answer."""
    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, 4096))
    with Harness(program, preexec_fn=limit) as h:
        clients = [connect(h) for _ in range(1000)]
        c.true("health answered beside 1,000 open connections", health_answered(h))
        for s in clients:
            s.close()
        code, log = h.stop()
        c.true("no descriptor shortage", "accept failed" not in log)


def main(program):
    c = Checker()
    with Harness(program, "--head-timeout-ms", "300", "--body-idle-timeout-ms", "300",
                 "--keep-alive-timeout-ms", "300") as h:
        framing(h, c)
        time_outs(h, c)
        h.stop()
    with Harness(program) as h:
        chunked_segmentation(h, c)
        events_more_after_oversized(h, c)
        h.stop()
    lock_out(program, c)
    over_cap(program, c)
    unauthenticated_idle(program, c)
    log_flood(program, c)
    events_idle(program, c)
    with Harness(program, "--body-idle-timeout-ms", "5000", "--body-total-timeout-ms",
                 "500") as h:
        trickle(h, c)
        h.stop()
    with Harness(program, "--max-connections", "8") as h:
        caps(h, c)
        h.stop()
    with Harness(program, "--max-event-sockets", "2") as h:
        asyncio.run(events_limits(h, c))
        h.stop()
    out_of_descriptors(program, c)
    raised_limit(program, c)
    c.finish()


if __name__ == "__main__":
    main(sys.argv[1])
