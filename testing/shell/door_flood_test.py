#!/usr/bin/env python3
"""The page's new connection under floods from another account, at the media
proxy (vorel_media_proxy_tool in front of a headless Core) and at the Core's
own port: connections that send a request head a byte a second and come
back as soon as they are closed, workers that ask without the secret again
and again, idle ones, and thousands of whole heads without the secret that
announce a chunked body and hold. Each of the page's requests on a new
connection is answered within a guard the old door needed many times over
(it let a connection that had spoken keep its place for a second, so the
page waited behind every such connection in the listen queue), and the
page's calls on the connection it kept from before the flood are answered
on it, never ended to make room; the requests without the secret are
answered, once each, but for the few the door may close to make room
first; and once the flood has gone, the door holds no more descriptors than
before it.

Usage: door_flood_test.py <vorel> <vorel_media_proxy_tool>"""
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import door_flood  # noqa: E402
from door_flood import kit  # noqa: E402

# The page's answer on a new connection must come within this (scaled);
# the old door kept it out 10 s and more under the slow floods below.
GUARD = 3.0
PAGE_REQUESTS = 5
# The slow floods stay within the listen queue (4,096 here): past it, on a
# crowded machine, the kernel drops the page's connection attempt, and the
# retry a second later is the kernel's, not the door's. Idle connections
# that waited in the queue are closed as they are taken, so it drains.
CASES = [  # door, floods beside each other
    ("proxy", ["slow=3000", "wrong=50"]),
    ("core", ["slow=3000", "wrong=50"]),
    ("proxy", ["idle=8000"]),
    # A whole head without the secret is answered as it comes: waiting for
    # the body it announces kept the page's range out for seconds.
    ("proxy", ["chunked=3500"]),
    ("proxy", ["chunked=6000"]),
    # Silence costs a place only when a newcomer waits for it, whatever its
    # age: the Core's door under idle connections that come back at full
    # speed, a mixed flood, and refused callers that hold the connection
    # after their answer.
    ("core", ["idle=8000"]),
    ("core", ["slow=3500", "wrong=50", "idle=4000"]),
    ("core", ["linger=3500"]),
]
# The page's calls on its kept connection, made before the flood, under each.
KEPT_REQUESTS = 5
# Of the requests without the secret, at most this share may end without an
# answer: ones the door closed, to make room, before they were read.
UNANSWERED_SHARE = 0.1


def check_answered(what, summary, refused):
    """Each request without the secret the flood made was answered `refused`
    once, but for the few closed to make room; none answered otherwise."""
    statuses = summary.get("statuses", {})
    answered, unanswered = statuses.get(refused, 0), statuses.get("none", 0)
    kit.check("%s: each answered %s or closed" % (what, refused),
              set(statuses) <= {refused, "none"}, summary)
    kit.check("%s: requests without the secret answered %s" % (what, refused), answered > 0, summary)
    kit.check("%s: at most %d%% closed without their answer" % (what, UNANSWERED_SHARE * 100),
              unanswered <= UNANSWERED_SHARE * (answered + unanswered), summary)
    kit.eq("%s: one answer a connection" % what, summary.get("repeated"), 0)


def main(vorel, tool):
    work = tempfile.mkdtemp(prefix="vorel-door-test-")
    os.chmod(work, 0o755)
    stand = door_flood.Stand(vorel, tool, work)
    try:
        for name, floods in CASES:
            door = stand.doors[name]
            what = "%s under %s" % (name, " + ".join(floods))
            kept = door_flood.KeptPage(door.port, door.page, door.status)
            kit.check("%s: the kept connection's first request answered" % what,
                      kept.ask(GUARD * kit.TIME_SCALE))
            base = door_flood.descriptors(door.pid)
            running = [stand.flood(name, spec) for spec in floods]
            times = []
            for i in range(PAGE_REQUESTS):
                got = door_flood.page_answer(door.port, door.page, door.status, GUARD * kit.TIME_SCALE)
                kit.check("%s: the page's request %d answered within %g s" % (what, i, GUARD), got)
                if got and name == "proxy":
                    kit.eq("%s: the page's bytes" % what, got[1], stand.audio)
                times.append(round(got[0], 4) if got else None)
            print("%s: the page's new connections answered in %s s" % (what, times))
            # Proven, it keeps its place and its keep-alive whatever the
            # unproven do.
            times = []
            for i in range(KEPT_REQUESTS):
                got = kept.ask(GUARD * kit.TIME_SCALE)
                kit.check("%s: the page's kept call %d answered within %g s" % (what, i, GUARD), got)
                kit.check("%s: the page's kept call %d keeps its connection" % (what, i),
                          got and got.keeps)
                times.append(round(got.seconds, 4) if got else None)
            kit.eq("%s: the kept connection ended by the server" % what, kept.closes, 0)
            print("%s: the page's kept calls answered in %s s" % (what, times))
            for spec, f in zip(floods, running):
                summary = f.stop()
                if spec.partition("=")[0] in door_flood.ASKING:
                    print("%s: %s answered %s" % (what, spec, summary.get("statuses")))
                    check_answered("%s: %s" % (what, spec), summary, door.refused)
            back = kit.wait_until(lambda: door_flood.descriptors(door.pid) <= base, timeout=30)
            kit.check("%s: descriptors back to %d" % (what, base), back,
                      door_flood.descriptors(door.pid))
            kept.close()
    finally:
        stand.close()
        shutil.rmtree(work, ignore_errors=True)
    kit.finish()


if __name__ == "__main__":
    main(*sys.argv[1:])
