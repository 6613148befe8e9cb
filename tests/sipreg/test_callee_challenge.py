"""A callee behind the real SIP server (kamailio, as configured and
record-routing) challenges what the router sends inside a call, in the
server's realm with a nonce of its own: neither kelp nor the stack's
cache answers, and no request of the call carries the credential the
server's challenge of the INVITE got.  A redirect the server relays
after its challenge is followed, without the credential."""

import re
import time

import pytest

from kxbed import coders_down, coders_up, handset_down, lift_and_dial
from raw_sip import pcma, sdp
from sipreg import Registrar, account_conf
# the scripted SIP host of the credential tests
from test_credential import CRED, Host, challenge, header

PASSWORD = "Cal-pw-31"


def in_dialog(msg):
    return ";tag=" in header(msg, "To")


def register(peer, kam, user):
    """The callee's binding at the server, from a socket of its own."""
    s = peer.udp(0)
    s.settimeout(5)
    msg = ("REGISTER sip:%(k)s SIP/2.0\r\nVia: SIP/2.0/UDP %(me)s:%(p)d;branch=z9hG4bK-reg%(u)s\r\n"
           "Max-Forwards: 70\r\nFrom: <sip:%(u)s@%(k)s>;tag=r%(u)s\r\nTo: <sip:%(u)s@%(k)s>\r\n"
           "Call-ID: reg-%(u)s@%(me)s\r\nCSeq: 1 REGISTER\r\n"
           "Contact: <sip:%(u)s@%(me)s:5060>\r\nExpires: 600\r\nContent-Length: 0\r\n\r\n"
           % {"k": kam.ip, "me": peer.ip, "p": s.getsockname()[1], "u": user})
    s.sendto(msg.encode(), (kam.ip, 5060))
    data, _ = s.recvfrom(65536)
    s.close()
    assert data.startswith(b"SIP/2.0 200"), data


# What the callee does with its call, one row each: "bye" challenges the
# BYE, "info" the INFO of a digit, "refresh" the session refresh (after
# the stack's least interval, 60 s: placed first and left running),
# "redirect" answers 302 to another host, which takes the call.
ROWS = ["refresh", "bye", "info", "redirect"]


@pytest.mark.parametrize("rr", ["callee", "server"])
def test_callee_behind_the_server_gets_no_digest_answer(make_bed, rr):
    bed = make_bed(routers=1, peers=("kam", "callee", "red"))
    r = bed.routers[0]
    kam_peer, callee_peer, red_peer = bed.peers["kam"], bed.peers["callee"], bed.peers["red"]
    reg = Registrar(bed, kam_peer, {"100": PASSWORD}, record_route=(rr == "server"))
    realm = '"%s"' % reg.ip
    plan = {}
    state = {"row": None}

    def callee_answer(method, msg, src):
        row = plan.setdefault(header(msg, "Call-ID"), state["row"])
        if method == "INVITE" and not in_dialog(msg):
            if row == "redirect":
                return 302, "Moved Temporarily", ["Contact: <sip:556@%s:5060>" % red_peer.ip], b""
            extra = ["Contact: <sip:555@%s:5060>" % callee_peer.ip]
            # the route the server put on the call, as a UAS answers it
            extra += re.findall(r"(?im)^Record-Route:[^\r\n]*", msg)
            if rr == "callee":
                # the server named on the call's route by the callee
                extra.append("Record-Route: <sip:%s;lr>" % reg.ip)
            if row == "refresh":
                extra += ["Session-Expires: 90;refresher=uac", "Require: timer"]
            return (200, "OK", extra, sdp(callee_peer.ip, pcma(7000)))
        if {"bye": "BYE", "info": "INFO", "refresh": "INVITE"}.get(row) == method:
            return challenge(407, "callee%d" % len(callee.requests), realm) + (b"",)
        return 200, "OK", [], b""

    def red_answer(method, msg, src):
        if method == "INVITE" and not in_dialog(msg):
            return (200, "OK", ["Contact: <sip:556@%s:5060>" % red_peer.ip],
                    sdp(red_peer.ip, pcma(7002)))
        return 200, "OK", [], b""

    callee = Host(callee_peer, callee_answer)
    red = Host(red_peer, red_answer)
    try:
        register(callee_peer, reg, "555")
        r.start(ext_codecs=("aLaw",), extra_main=account_conf(reg, "100", PASSWORD))
        r.wait_log(r"REGISTER: 200", timeout=15, count=2)

        def of_call(host, cid, method):
            return [(t, m) for t, (meth, m) in zip(host.times, host.requests)
                    if meth == method and header(m, "Call-ID") == cid]

        def wait(host, cid, method, timeout=10.0):
            end = time.time() + timeout
            while not of_call(host, cid, method):
                assert time.time() < end, (method, [m for m, _ in host.requests])
                time.sleep(0.05)

        def place(port, row):
            state["row"] = row
            host = red if row == "redirect" else callee
            seen = len(host.got("INVITE"))
            mark = r.log_mark()
            lift_and_dial(r, port, "*#555#")
            end = time.time() + 10
            while len(host.got("INVITE")) == seen:
                assert time.time() < end, (row, [m for m, _ in host.requests])
                time.sleep(0.05)
            # the server challenged the INVITE and got kelp's answer
            r.wait_log(r"AUTHENTICATING WITH 'Digest:%s:100'" % re.escape(realm), since=mark)
            cid = header(host.got("INVITE")[seen], "Call-ID")
            coders_up(r, port)
            wait(host, cid, "ACK")
            return host, cid

        def not_answered(host, cid, method):
            # an answer from the stack's cache is a request of its own
            # (a new CSeq), sent at once
            time.sleep(1.0)
            got = [(t, header(m, "CSeq")) for t, m in of_call(host, cid, method) if in_dialog(m)]
            assert len({c for t, c in got if t - got[0][0] < 5}) == 1, (method, got)

        def hang_up(port, host, cid):
            r.sim.onhook(port)
            coders_down(r, port)
            wait(host, cid, "BYE")
            handset_down(r, port)

        refresh = place(1, "refresh")
        for row in ROWS[1:]:
            host, cid = place(3, row)
            if row == "info":
                r.sim.dtmf(3, "5")
                wait(host, cid, "INFO")
                not_answered(host, cid, "INFO")
                assert r.sim.state(3)["coder_running"]
            hang_up(3, host, cid)
            if row == "bye":
                not_answered(host, cid, "BYE")
        host, cid = refresh
        end = time.time() + 75
        while not [m for _, m in of_call(host, cid, "INVITE") if in_dialog(m)]:
            assert time.time() < end, [m for m, _ in host.requests]
            time.sleep(0.1)
        not_answered(host, cid, "INVITE")
        assert r.sim.state(1)["coder_running"]
        hang_up(1, host, cid)
        for host in (callee, red):
            for method, msg in host.requests:
                assert not CRED.search(msg), msg
        # kelp took up no challenge of the callee's
        assert not re.search(r'Server auth: .*nonce="callee', r.log())
        assert PASSWORD not in r.log()
        assert r.kelp_alive()
    finally:
        callee.close()
        red.close()
