"""Calls in a row with mixed endings, on a router that shares its CPU with
a busy process: every call rings, every CANCEL gets its final answer, and
a port takes the next call as soon as its handset is down after a call
that either side ended."""

import os
import re
import socket
import time

from kxbed import TONE_BUSY, coders_up, handset_down, ringing, tone
from raw_sip import Uac, pcma, sdp

CALLS = int(os.environ.get("KX_CHURN_CALLS", "0")) or 120
PORTS = (3, 4, 5)
HOGS = int(os.environ.get("KX_CHURN_HOGS", "1"))
ENDINGS = ("bye", "cancel", "hangup", "bye-crossing", "bye-then-busy", "cancel-early", "bye")


def line_down(r, port):
    """The router has taken the on-hook already injected.  Injecting
    another (as handset_down does) is a hook event of its own, which
    hangs up whatever call the port has by the time it is read: the
    next one, ringing."""
    r.sim.wait_state(port, lambda st: st["feed_name"] == "standby", 10, "handset down")


def answers(uac, timeout, want):
    """Final answers of this call's last CSeq by method until every method
    of `want` has one (or the time-out): {method: code}."""
    got = {}
    end = time.time() + timeout
    while time.time() < end and not all(m in got for m in want):
        try:
            data = uac.sock.recv(65536).decode("latin-1")
        except socket.timeout:
            continue
        m = re.search(r"(?m)^CSeq: (\d+) (\w+)\r$", data)
        if not data.startswith("SIP/2.0 ") or ("Call-ID: %s\r\n" % uac.cid) not in data or \
                not m or int(m.group(1)) != uac.cseq:
            continue
        code = int(data.split(" ", 2)[1])
        if code >= 200 and m.group(2) not in got:
            got[m.group(2)] = code
            uac.last = data
            t = re.search(r"(?m)^To:.*?(;tag=[^;\s]+)", data)
            if t and not uac.to_tag:
                uac.to_tag = t.group(1)
    return got


def cancel(r, uac, port, faults, what, where):
    """The caller cancels its ringing call: 200 to the CANCEL, 487 to the
    INVITE within 3 s, and the ringing stops."""
    uac.send("CANCEL", cseq=uac.cseq, branch=uac.branch)
    got = answers(uac, 3, ("CANCEL", "INVITE"))
    if got.get("CANCEL") != 200 or got.get("INVITE") != 487:
        faults.append("%s of %s to %02d: %r within 3 s%s" % (what, uac.cid, port, got, where))
    if "INVITE" in got:
        uac.ack()
    r.sim.wait_state(port, lambda st: st["ring"] == 0, what="ringing stopped")


def one_call(r, peer, port, ending, faults):
    uac = Uac(peer, r, "%02d" % port)
    try:
        mark = r.log_mark()
        uac.send("INVITE", sdp(peer.ip, pcma(40000)))
        t0 = time.time()
        if ending == "cancel-early":
            cancel(r, uac, port, faults, "early CANCEL", " (log from %d)" % mark)
            return
        codes = uac.responses("INVITE", timeout=10, until=180)
        try:
            ringing(r, port, timeout=max(0.1, 10 - (time.time() - t0)))
        except AssertionError:
            codes.append("no ring")
        if 180 not in codes or "no ring" in codes:
            faults.append("call %s to %02d did not ring within 10 s: %r (log from %d)"
                          % (uac.cid, port, codes, mark))
            return
        if ending == "cancel":
            cancel(r, uac, port, faults, "CANCEL", "")
            return
        r.sim.offhook(port)
        got = answers(uac, 5, ("INVITE",))
        if got.get("INVITE") != 200:
            faults.append("call %s to %02d answered %r" % (uac.cid, port, got))
            handset_down(r, port)
            return
        uac.ack()
        coders_up(r, port)
        if ending in ("bye", "bye-then-busy"):
            uac.send("BYE")
            got = answers(uac, 5, ("BYE",))
            if got.get("BYE") != 200:
                faults.append("BYE of %s: %r" % (uac.cid, got))
        if ending == "bye":
            tone(r, port, TONE_BUSY)
            handset_down(r, port)
        elif ending == "bye-then-busy":
            # the next caller comes while the handset is still up
            other = Uac(peer, r, "%02d" % port)
            other.send("INVITE", sdp(peer.ip, pcma(40002)))
            got = answers(other, 3, ("INVITE",))
            if got.get("INVITE") != 486:
                faults.append("call %s to busy %02d: %r (log from %d)" % (other.cid, port, got, mark))
            if "INVITE" in got:
                other.ack()
            other.sock.close()
            handset_down(r, port)
        elif ending == "bye-crossing":
            # the handset goes down as the caller's BYE comes
            uac.send("BYE")
            r.sim.onhook(port)
            got = answers(uac, 5, ("BYE",))
            if got.get("BYE") not in (200, 481):
                faults.append("BYE of %s: %r" % (uac.cid, got))
            line_down(r, port)
        else:
            r.sim.onhook(port)
            req, src = uac.request("BYE", timeout=5)
            uac.reply(req, src, 200, "OK")
            line_down(r, port)
    finally:
        uac.sock.close()


def test_calls_with_mixed_endings_on_a_busy_cpu(make_bed):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    peer = bed.peers["raw"]
    cpu = sorted(os.sched_getaffinity(0))[0]
    pin = lambda: os.sched_setaffinity(0, {cpu})  # noqa: E731
    r.start(preexec=pin)
    os.sched_setaffinity(r.sim.proc.pid, {cpu})
    hogs = [peer.popen(["taskset", "-c", str(cpu), "/usr/bin/python3", "-c", "while True: pass"])
            for _ in range(HOGS)]
    faults = []
    try:
        for i in range(CALLS):
            port = PORTS[(i // 2) % len(PORTS)]
            one_call(r, peer, port, ENDINGS[i % len(ENDINGS)], faults)
            # a port that stays taken fails every later call, slowly
            if len(faults) >= 3:
                break
    finally:
        for hog in hogs:
            hog.kill()
            hog.wait()
    assert not faults, "calls %d of %d:\n%s" % (i + 1, CALLS, "\n".join(faults))
