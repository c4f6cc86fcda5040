"""The events socket through Python's websockets client: subprotocol answer,
token refusal, fan-out, ping, lag report, the send time-out and the close at
server stop."""
import asyncio
import json
import os
import sys
import time
import urllib.request

import websockets

sys.path.insert(0, os.path.dirname(__file__))
from harness import Harness, Checker, RawWebSocket  # noqa: E402


def call(h, verb, args):
    req = urllib.request.Request(h.url + "/v1/ipc/" + verb, data=json.dumps(args).encode(),
                                 headers={"Authorization": "Bearer " + h.token,
                                          "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=20) as r:
        return json.loads(r.read())


def ws_url(h):
    return "ws://127.0.0.1:%d/v1/events" % h.port


async def recv_json(ws, timeout=5):
    return json.loads(await asyncio.wait_for(ws.recv(), timeout))


async def basics(h, c):
    bearer = "vorel.bearer." + h.token
    async with websockets.connect(ws_url(h), subprotocols=[bearer, "vorel.v1"]) as a, \
            websockets.connect(ws_url(h), subprotocols=["vorel.v1", bearer]) as b:
        c.eq("subprotocol answer", (a.subprotocol, b.subprotocol), ("vorel.v1", "vorel.v1"))
        await a.send("hello")  # ignored
        await a.send(b"\x00\x01")  # ignored
        pong = await a.ping()
        await asyncio.wait_for(pong, 5)
        r = await asyncio.get_running_loop().run_in_executor(
            None, call, h, "test:publish", [1, 0, "queue:snapshot"])
        c.eq("two receivers", r["data"]["receivers"], 2)
        fa = await asyncio.wait_for(a.recv(), 5)
        fb = await asyncio.wait_for(b.recv(), 5)
        want = '{"channel":"queue:snapshot","payload":{"seq":0}}'
        c.eq("frame text a", fa, want)
        c.eq("frame text b", fb, want)
        await a.close()
        await asyncio.sleep(0.3)
        n = await asyncio.get_running_loop().run_in_executor(None, call, h, "test:subscribers", [])
        c.eq("a closed socket stops counting", n["data"], 1)

    async with websockets.connect(ws_url(h), subprotocols=[bearer]) as s:
        c.eq("no vorel.v1 offered: no subprotocol", s.subprotocol, None)
    async with websockets.connect(ws_url(h), subprotocols=["VOREL.V1", bearer]) as s:
        c.eq("upper-case offer: no subprotocol", s.subprotocol, None)
    async with websockets.connect(ws_url(h), subprotocols=["vorel.v1"],
                                  extra_headers={"Authorization": "Bearer " + h.token}) as s:
        c.eq("token in Authorization", s.subprotocol, "vorel.v1")

    for what, protos, headers, status in [
        ("wrong token", ["vorel.v1", "vorel.bearer." + "0" * 64], {}, 401),
        ("empty bearer entry ends the search", ["vorel.bearer.", bearer], {}, 401),
        ("no token", ["vorel.v1"], {}, 401),
        ("foreign origin", ["vorel.v1", bearer], {"Origin": "http://evil.localhost"}, 403),
    ]:
        try:
            async with websockets.connect(ws_url(h), subprotocols=protos, extra_headers=headers):
                c.true(what + ": connected", False)
        except websockets.exceptions.InvalidStatusCode as e:
            c.eq(what, e.status_code, status)


def lag(h, c):
    # The client takes no frame until the publisher is done, so the socket
    # buffers fill and the ring overruns whatever the machine's speed. How
    # many frames the server sends before it blocks is up to the machine; what
    # holds is that every event is either delivered, in order, or counted in
    # a lag frame: nothing lost, nothing repeated.
    total, pad = 4000, 16 * 1024
    ws = RawWebSocket(h.port, h.token)
    call(h, "test:publish", [total, pad])
    delivered, lags, next_seq = 0, 0, 0
    while next_seq < total:
        op, data = ws.recv_frame()
        c.eq("text frame", op, 1)
        f = json.loads(data)
        if f["channel"] == "core:lagged":
            c.eq("lag frame shape", list(f["payload"].keys()), ["missed"])
            missed = f["payload"]["missed"]
            c.true("a lag frame counts at least one event", missed > 0)
            next_seq += missed
            lags += 1
            continue
        seq = f["payload"]["seq"]
        if seq != next_seq:
            c.eq("next event", seq, next_seq)
            break
        delivered += 1
        next_seq += 1
    ws.close()
    c.eq("events delivered or counted", next_seq, total)
    c.true("the overrun ring reported a lag", lags > 0)
    c.true("the ring's last events delivered", delivered >= 1024)


async def send_timeout(h, c):
    bearer = "vorel.bearer." + h.token
    ws = await websockets.connect(ws_url(h), subprotocols=["vorel.v1", bearer], max_queue=1,
                                  max_size=None)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, call, h, "test:publish", [2000, 16 * 1024])
    n = None
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        await asyncio.sleep(0.2)
        n = (await loop.run_in_executor(None, call, h, "test:subscribers", []))["data"]
        if n == 0:
            break
    c.eq("a client that stops reading is dropped", n, 0)
    ws.transport.abort()


async def stop_closes(h, c):
    bearer = "vorel.bearer." + h.token
    loop = asyncio.get_running_loop()
    normal = await websockets.connect(ws_url(h), subprotocols=["vorel.v1", bearer])
    stalled = await websockets.connect(ws_url(h), subprotocols=["vorel.v1", bearer], max_queue=1,
                                       max_size=None)
    await loop.run_in_executor(None, call, h, "test:publish", [2000, 16 * 1024])
    # Drain the normal client so that only the stalled one has a send waiting.
    while True:
        f = await recv_json(normal)
        if f["payload"].get("seq") == 1999:
            break
    started = time.monotonic()
    code, _ = await loop.run_in_executor(None, h.stop, 5)
    c.eq("exit status", code, 0)
    c.true("a stalled client does not hold up the stop",
           time.monotonic() - started < 3)
    try:
        await asyncio.wait_for(normal.recv(), 5)
        c.true("stream ended", False)
    except websockets.exceptions.ConnectionClosed:
        pass
    c.eq("close frame without a status code", normal.close_code, 1005)
    stalled.transport.abort()


def main(program):
    c = Checker()
    with Harness(program) as h:
        asyncio.run(basics(h, c))
        h.stop()
    # The stalled reader must not be dropped by the send time-out however slow
    # the publisher is.
    with Harness(program, "--event-send-timeout-ms", "3600000") as h:
        lag(h, c)
        h.stop()
    with Harness(program, "--event-send-timeout-ms", "500") as h:
        asyncio.run(send_timeout(h, c))
        h.stop()
    with Harness(program) as h:
        asyncio.run(stop_closes(h, c))
    c.finish()


if __name__ == "__main__":
    main(sys.argv[1])
