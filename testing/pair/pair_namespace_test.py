#!/usr/bin/env python3
"""The release program, headless, in a network namespace made by
run_in_netns.sh (10.77.0.1 is the LAN address, 198.51.100.7 a public one),
with gnome-keyring in a private D-Bus session (with_keyring.sh): the phone
stand-in pairs over pinned TLS, calls a verb, follows events and is refused
once revoked.

Usage: pair_namespace_test.py <vorel>
"""

import asyncio
import glob
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import websockets

import lan_flood  # noqa: E402 (beside this file)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "standins", "phone"))
import phone  # noqa: E402

VOREL = sys.argv[1]
LAN = "10.77.0.1"
failures = []


def check(what, cond, detail=""):
    if not cond:
        failures.append(what)
        print("FAIL: %s %s" % (what, detail), file=sys.stderr)


class Core:
    def __init__(self, profile, env_extra=None):
        self.profile = profile
        self.data = os.path.join(profile, "Vorel")
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env.update(env_extra or {})
        self.proc = subprocess.Popen([VOREL, "--headless", "--profile-dir", profile],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        hs = json.loads(self.proc.stdout.readline().decode())
        self.url, self.token = hs["url"], hs["token"]
        self.frames = []
        self._stop_events = False

    def ipc(self, verb, args=()):
        r = subprocess.run(["curl", "-s", "-X", "POST", "-H", "Authorization: Bearer " + self.token,
                            "-H", "Content-Type: application/json", "--data-binary", json.dumps(list(args)),
                            self.url + "/v1/ipc/" + verb], capture_output=True, timeout=60)
        return json.loads(r.stdout)

    def listen(self):
        ready = threading.Event()

        async def run():
            ws_url = self.url.replace("http://", "ws://") + "/v1/events"
            async with websockets.connect(ws_url, subprotocols=["vorel.bearer." + self.token, "vorel.v1"]) as ws:
                ready.set()
                while not self._stop_events:
                    try:
                        f = await asyncio.wait_for(ws.recv(), 0.2)
                        self.frames.append(json.loads(f))
                    except asyncio.TimeoutError:
                        pass
                    except websockets.ConnectionClosed:
                        break

        self._thread = threading.Thread(target=lambda: asyncio.run(run()), daemon=True)
        self._thread.start()
        ready.wait(10)

    def wait_frame(self, channel, pred=lambda p: True, timeout=10):
        end = time.time() + timeout
        while time.time() < end:
            for f in list(self.frames):
                if f["channel"] == channel and pred(f["payload"]):
                    return f["payload"]
            time.sleep(0.05)
        return None

    def log_text(self):
        out = ""
        for p in glob.glob(os.path.join(self.data, "**", "*.log*"), recursive=True):
            try:
                out += open(p, errors="replace").read()
            except OSError:
                pass
        return out

    def stop(self, sig=signal.SIGTERM):
        self._stop_events = True
        self.proc.send_signal(sig)
        return self.proc.wait(timeout=30)


def write_setting(profile, setting):
    d = os.path.join(profile, "Vorel", "pairing")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "lan.json"), "w") as f:
        f.write(setting if isinstance(setting, str) else json.dumps(setting))


def listeners():
    return subprocess.run(["ss", "-ltnH"], capture_output=True, text=True).stdout


def pair(core, name, source=None):
    ph = phone.Phone(core.ipc("pair:open")["data"]["uri"], name=name, host=LAN, source=source)
    st, _, body = ph.claim()
    assert st == 202, (st, body)
    claim = core.wait_frame("pair:claim", lambda p: p["pairingId"] == ph.ticket["pairingId"])
    r = core.ipc("pair:decide", [ph.ticket["pairingId"], True])
    assert r["ok"], r
    assert ph.poll()["status"] == "approved"
    return ph, claim


# Other devices on the LAN (run_in_netns.sh makes 10.77.0.0/24 local): the phone's own
# address and the floods' addresses.
PHONE = "10.77.0.100"
FEW = ["10.77.0.%d" % i for i in range(2, 6)]
MANY = ["10.77.0.%d" % i for i in range(2, 42)]
FLOODS = [  # (what, kind, sources, connections)
    ("silent from 4 addresses", "silent", FEW, 64),
    ("silent from 40 addresses", "silent", MANY, 64),
    ("ClientHellos a byte a second", "slow_hello", FEW, 64),
    ("idle after the handshake", "idle_tls", FEW, 64),
    ("16 silent from the phone's address", "silent", [PHONE], 16),
]
CALLS = 5  # timed calls per flood


def pair_under_flood(core, name, source):
    """Pairs a phone whose every step may meet a place taken: each try is a new connection,
    again every 0.25 s for 20 s. The tokens' phone, or the reason it failed."""
    core.ipc("pair:close")
    ph = phone.Phone(core.ipc("pair:open")["data"]["uri"], name=name, host=LAN, source=source)
    end = time.monotonic() + 20 * lan_flood.TIME_SCALE
    last = None
    while time.monotonic() < end:
        ph.close()
        try:
            ph.connect(timeout=2)
            st, _, body = ph.claim()
            if st == 202:
                break
            last = (st, body[:80])
        except Exception as e:  # a place not had: the stream ends in the handshake
            last = repr(e)
        time.sleep(0.25)
    else:
        return None, "claim: %s" % (last,)
    if not core.wait_frame("pair:claim", lambda p: p["pairingId"] == ph.ticket["pairingId"]):
        return None, "no claim frame"
    if not core.ipc("pair:decide", [ph.ticket["pairingId"], True])["ok"]:
        return None, "decide failed"
    # The claim proved the connection: the poll goes on it.
    view = ph.poll()
    if view.get("status") != "approved":
        return None, "poll: %s" % view
    return ph, None


def floods(core):
    """Under each flood the paired phone's call on a new connection is answered, and a new
    phone pairs."""
    ph, claim = pair(core, "Flooded", source=PHONE)
    st, _, _ = ph.call("library:list")
    check("flooded phone paired", st == 200, st)
    ph.close()  # the floods may have every place
    for n, (what, kind, sources, count) in enumerate(FLOODS):
        flood = lan_flood.Flood(kind, LAN, 47600, sources, count, seconds=90)
        up = flood.start()
        check("%s: the flood made its connections" % what, up, (flood.ups, flood.connects))
        took = []
        for _ in range(CALLS):
            t, tries, last = lan_flood.timed_call(ph)
            if t is None:
                check("%s: the phone's call answered" % what, False, "after %d tries: %s" % (tries, last))
                break
            took.append(t)
            if tries > 1:
                print("%s: answered at try %d, after %s" % (what, tries, last))
        new_src = PHONE if sources == [PHONE] else "10.77.0.%d" % (110 + n)
        fresh, why = pair_under_flood(core, "Fresh %d" % n, new_src)
        check("%s: a new phone pairs" % what, fresh is not None, why)
        if fresh:
            fresh.close()
        flood.stop()
        print("%s: %d calls answered in %s s; %d connects by the flood" %
              (what, len(took), ["%.3f" % t for t in took], flood.connects))
    full_of_paired(core, ph)
    ph.close()


KEPT = [  # (what, the addresses holding the places, 16 each)
    ("every place held by paired connections", ["10.77.0.%d" % i for i in range(50, 54)]),
    ("the address's places held by paired connections", [PHONE]),
]


def lan_connections():
    return subprocess.run(["ss", "-tnH", "state", "established", "( sport = :47600 )"],
                          capture_output=True, text=True).stdout.split("\n")[:-1]


def wait_lan_closed():
    """Until the Core has closed every LAN connection that its peers closed."""
    end = time.monotonic() + 20 * lan_flood.TIME_SCALE
    while lan_connections() and time.monotonic() < end:
        time.sleep(0.02)
    return not lan_connections()


def full_of_paired(core, ph):
    """Where every place a newcomer could have is held by connections that showed a device
    token, the newcomer is told so after its handshake, and the refusals are logged."""
    for what, sources in KEPT:
        check("%s: the floods' connections are gone" % what, wait_lan_closed(), lan_connections())
        kept = []
        for src in sources:
            for _ in range(16):
                k = phone.Phone(ph.link, host=LAN, source=src)
                k.tokens = ph.tokens
                try:
                    st, _, _ = k.call("library:list")
                except Exception as e:
                    st = repr(e)
                kept.append((k, st))
        check("%s: all answered" % what, all(st == 200 for _, st in kept), [st for _, st in kept])
        late = phone.Phone(ph.link, host=LAN, source=PHONE)
        late.tokens = ph.tokens
        try:
            st, h, body = late.call("library:list")
            told = (st, h.get("retry-after"))
        except Exception as e:
            told = repr(e)
        late.close()
        check("%s: the newcomer is told 503 with Retry-After" % what,
              isinstance(told, tuple) and told[0] == 503 and (told[1] or "").isdigit(), told)
        for k, _ in kept:
            k.close()
        t, tries, last = lan_flood.timed_call(ph)
        check("%s: places free again once they close" % what, t is not None, last)
    # The first refusal is logged at once, the second held back for its minute.
    lines = [json.loads(l) for l in core.log_text().splitlines() if "LAN connections refused" in l]
    check("refusals logged with their addresses",
          [(l["msg"], l["refused"], l["addresses"]) for l in lines] ==
          [("LAN connections refused: every place is held by paired devices", 1, 1)], lines)


def main():
    work = tempfile.mkdtemp(prefix="vorel-pairns-")
    profile = os.path.join(work, "p")

    # Off without lan.json: only the loopback Core listens.
    c = Core(profile)
    check("no lan.json: nothing on the LAN", LAN not in listeners() and "47600" not in listeners(), listeners())
    check("no lan.json: pair verbs absent", "No handler registered" in c.ipc("pair:open").get("error", ""))
    c.stop()

    # Refused bind addresses.
    for bind in ("127.0.0.1", "0.0.0.0", "::", "8.8.8.8"):
        write_setting(profile, {"enabled": True, "bind": bind})
        c = Core(profile)
        check("bind %s refused" % bind, "refusing to bind %s: the LAN listener only binds private addresses" % bind in c.log_text()
              and "47600" not in listeners())
        c.stop()
    write_setting(profile, {"enabled": True})
    c = Core(profile)
    check("no bind logged", "LAN pairing is on but pairing/lan.json names no bind address" in c.log_text())
    c.stop()

    # Port 47600 taken on the address: the listener takes a port the system chooses, and the
    # pairing link names it.
    taken = socket.socket()
    taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    taken.bind((LAN, 47600))
    taken.listen(1)
    write_setting(profile, {"enabled": True, "bind": LAN})
    c = Core(profile)
    link = phone.parse_link(c.ipc("pair:open")["data"]["uri"])
    check("port taken: a chosen port in the link", link["port"] not in (0, 47600) and link["addrs"] == [LAN], link)
    check("port taken: listening there", "%s:%d" % (LAN, link["port"]) in listeners(), listeners())
    c.stop()
    taken.close()

    core = Core(profile)
    ls = listeners()
    check("LAN listener on 10.77.0.1:47600 only", "%s:47600" % LAN in ls and "0.0.0.0:47600" not in ls, ls)
    core.listen()
    ph, claim = pair(core, "Pixel 9")
    check("page sees the claim with sas and addr", claim and claim["sas"] == ph.ticket["sas"] and claim["addr"] == LAN, claim)
    check("sas covers the fingerprint", ph.sas_matches())
    check("second poll expired", ph.poll() == {"status": "expired"})
    st, _, body = ph.call("library:list")
    check("allowed verb 200", st == 200 and json.loads(body)["ok"], body)
    for verb in ("window:close", "pair:open"):
        st, _, body = ph.call(verb)
        check("%s 403 scope_denied" % verb, st == 403 and json.loads(body)["error"] == "scope_denied", body)
    ev = ph.events()
    check("stream vorel.v1", ev.status == 101 and ev.headers.get("sec-websocket-protocol") == "vorel.v1")
    r = core.ipc("pair:revoke", [ph.tokens["deviceId"]])
    check("pair:revoke ok", r.get("ok"), r)
    m = ev.recv()
    check("stream closed 4401", m == ("close", 4401, "device_revoked"), m)
    st, _, body = ph.call("library:list")
    check("revoked access 401 token_expired", st == 401 and json.loads(body)["error"] == "token_expired")
    st, _, body = ph.refresh()
    check("revoked refresh 403", st == 403 and json.loads(body)["error"] == "device_revoked")
    devices = core.ipc("pair:devices")["data"]
    check("pair:devices shows the revoked device", devices[0]["revokeReason"] == "user", devices)

    # Peers outside the private ranges are closed without a byte.
    for src in ("198.51.100.7", "127.0.0.1"):
        s = socket.create_connection((LAN, 47600), source_address=(src, 0), timeout=5)
        check("peer %s closed" % src, s.recv(1) == b"")
        s.close()

    floods(core)

    # SIGKILL and restart: access tokens die, refresh works, same fingerprint.
    ph2, _ = pair(core, "Second")
    fp = ph2.link["fp"]
    core.proc.send_signal(signal.SIGKILL)
    core.proc.wait()
    core = Core(profile)
    ph2.close()
    st, _, body = ph2.call("library:list")
    check("after restart access 401", st == 401 and json.loads(body)["error"] == "token_expired", body)
    st, _, body = ph2.refresh()
    check("after restart refresh works", st == 200, body)
    check("fingerprint unchanged", phone.fingerprint_of(open(os.path.join(core.data, "pairing", "cert.der"), "rb").read()) == fp)
    st, _, _ = ph2.call("library:list")
    check("refreshed token works", st == 200)

    # The key in gnome-keyring is the certificate's.
    key = subprocess.run(["secret-tool", "lookup", "service", "com.taqentaqen.vorel", "account", "pair.tls.key.v1"],
                         capture_output=True, text=True).stdout.strip()
    pub = subprocess.run("base64 -d | openssl pkey -inform DER -pubout -outform DER | openssl dgst -sha256 -binary | basenc --base64url",
                         shell=True, input=key.encode(), capture_output=True).stdout.decode().strip().rstrip("=")
    check("keyring key is the served key", pub == fp, (pub, fp))

    # SIGTERM with a stream and a stalled handshake open: 1001 and exit 0 quickly.
    ev2 = ph2.events()
    stalled = socket.create_connection((LAN, 47600), timeout=5)
    t0 = time.time()
    rc = core.stop()
    took = time.time() - t0
    try:
        m = ev2.recv(timeout=3)
    except OSError as e:
        m = ("error", str(e))
    check("stream 1001 at exit", m == ("close", 1001, "shutdown"), m)
    # Bounded by the stop grace, not by the stalled handshake's 10 s (the margin is for loaded
    # machines; the grace itself is 500 ms).
    check("exit 0 without waiting for the handshake", rc == 0 and took < 7.0, (rc, took))
    stalled.close()

    # A cleared key: a new fingerprint and every device revoked "cert".
    subprocess.run(["secret-tool", "clear", "service", "com.taqentaqen.vorel", "account", "pair.tls.key.v1"])
    core = Core(profile)
    new_fp = phone.fingerprint_of(open(os.path.join(core.data, "pairing", "cert.der"), "rb").read())
    check("new fingerprint", new_fp != fp)
    devices = core.ipc("pair:devices")["data"]
    check("every device revoked cert", all(d["revokeReason"] in ("user", "cert") for d in devices) and
          any(d["revokeReason"] == "cert" for d in devices), devices)
    core.stop()

    # No Secret Service on the bus: logged, and the Core serves the page.
    c = Core(profile, {"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(work, "no-bus")})
    check("keychain missing logged", "LAN pairing needs the OS keychain, which is not available" in c.log_text())
    check("Core serves without it", "No handler registered" in c.ipc("pair:open").get("error", ""))
    c.stop()

    # No token, code or nonce in any file of the profile.
    secrets = [ph.tokens["accessToken"], ph.tokens["refreshToken"], ph.nonce, ph.link["c"], ph2.nonce]
    for root, _, files in os.walk(profile):
        for fn in files:
            content = open(os.path.join(root, fn), "rb").read()
            for sec in secrets:
                check("no secret in %s" % fn, sec.encode() not in content)


if __name__ == "__main__":
    main()
    if failures:
        print("%d failure(s)" % len(failures), file=sys.stderr)
        sys.exit(1)
    print("ok")
