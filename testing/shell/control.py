"""Sends lines to the test build's control socket and prints each answer.

Usage: control.py <socket> <line>...  (one answer line per request line)
       control.py --until-true <polls> <socket> <line> [<pid>...]
         asks <line> until the answer is `true`, at most <polls> times, 0.1 s
         apart (a failed connection counts as a poll); exits 0 once it is.
         One process for the whole wait instead of one per poll. Gives up at
         once when one of the <pid>s, the programs the test drives,
         has ended.
"""
import socket
import sys
import time


def running(pid):
    """Whether process `pid` is alive and not yet a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def ask(path, lines, out=None):
    """The answers to `lines` on a fresh connection; OSError when the socket
    is not there or closes."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(120)  # a stuck page fails the check instead of the whole test run
    try:
        s.connect(path)
        f = s.makefile("rwb")
        answers = []
        for line in lines:
            f.write(line.encode() + b"\n")
            f.flush()
            answer = f.readline()
            if not answer:
                raise OSError("control socket closed")
            answers.append(answer.decode())
            if out:
                out.write(answers[-1])
                out.flush()
        return answers
    finally:
        s.close()


if sys.argv[1] == "--until-true":
    polls, path, line, pids = int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5:]
    for _ in range(polls):
        try:
            if ask(path, [line])[0].strip() == "true":
                sys.exit(0)
        except OSError:
            pass
        gone = [p for p in pids if not running(p)]
        if gone:
            sys.exit(f"control.py: the program under test (pid {gone[0]}) has ended")
        time.sleep(0.1)
    sys.exit(1)

try:
    ask(sys.argv[1], sys.argv[2:], sys.stdout)
except OSError as e:
    sys.exit(str(e))
