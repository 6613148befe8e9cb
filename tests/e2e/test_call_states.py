"""Call states against callers that vanish or lie: a call nobody answers
ends, a request without a To tag stays outside the call it names, a
handset that answers at once gets no 180 after its 200, the busy tone
plays only to a handset that is off-hook, and a port without an RTP port
places no call."""

import base64
import socket
import time

import pytest

from kxbed import (TONE_BUSY, TONE_NONE, coders_down, coders_up, handled, handset_down,
                   lift_and_dial, ringing, tone)
from raw_sip import Callee, Uac, next_request, pcma, reply, sdp
from test_sip_faults import options_answered, sip_text, tcp_connect, tcp_flood


def answered_call(r, peer, port, headers=()):
    uac = Uac(peer, r, "%02d" % port)
    uac.send("INVITE", sdp(peer.ip, pcma(7000)), headers=headers)
    assert 180 in uac.responses("INVITE", until=180)
    # the router has the INVITE by now: a limit of its Expires runs from
    # before this
    uac.alerted = time.time()
    ringing(r, port)
    r.sim.offhook(port)
    assert uac.responses("INVITE")[-1] == 200
    uac.ack()
    coders_up(r, port)
    return uac


# An unanswered call ends when its Expires elapses (487); without one the
# port rings at most three minutes (480: kelp_ring_limit, voice_tests).
@pytest.mark.parametrize("expires", [0, 5])
def test_unanswered_call_ends_when_its_expires_elapses(make_bed, expires):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    r.start()
    peer = bed.peers["raw"]
    # an answered call outlives its Expires
    uac = answered_call(r, peer, 5, headers=("Expires: 5",))
    time.sleep(max(0.0, uac.alerted + 5.5 - time.time()))
    assert r.sim.state(5)["coder_running"]
    uac.send("BYE")
    assert uac.responses("BYE")[-1] == 200
    coders_down(r, 5)
    handset_down(r, 5)
    # the port's next call, never answered, ends when its Expires does
    uac = Uac(peer, r, "05")
    start = time.time()
    uac.send("INVITE", sdp(peer.ip, pcma(7000)), headers=("Expires: %d" % expires,))
    codes = uac.responses("INVITE", timeout=expires + 8)
    assert codes and codes[-1] == 487, codes
    # not before its Expires, and not much after (slack for a slow machine)
    assert expires <= time.time() - start <= expires + 3
    uac.ack()
    r.sim.wait_state(5, lambda s: s["ring"] == 0, what="ringing stopped")
    assert r.sim.state(5)["tone"] == TONE_NONE
    # and the port is free: the next call rings it and is answered
    uac = answered_call(r, peer, 5)
    uac.send("BYE")
    assert uac.responses("BYE")[-1] == 200
    coders_down(r, 5)


def test_call_gone_before_its_expires_leaves_no_limit_behind(make_bed):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    r.start()
    peer = bed.peers["raw"]
    uac = Uac(peer, r, "05")
    mark = r.log_mark()
    uac.send("INVITE", sdp(peer.ip, pcma(7000)), headers=("Expires: 4",))
    assert 180 in uac.responses("INVITE", until=180)
    start = time.time()
    ringing(r, 5)
    uac.send("CANCEL", cseq=uac.cseq, branch=uac.branch)
    r.sim.wait_state(5, lambda s: s["ring"] == 0, what="ringing stopped")
    # the port's own call outlives what was the caller's Expires
    lift_and_dial(r, 5, "*01")
    ringing(r, 1)
    r.sim.offhook(1)
    coders_up(r, 5)
    time.sleep(max(0.0, start + 5 - time.time()))
    assert r.sim.state(5)["coder_running"] and r.sim.state(1)["coder_running"]
    # (a limit left armed would answer the port's own call: the stack
    # ignores that, but it is a call ended for nothing)
    assert "not answered in time" not in r.log()[mark:]
    r.sim.onhook(5)
    coders_down(r, 1)
    r.sim.onhook(1)


def test_request_without_a_to_tag_stays_outside_the_call(make_bed):
    bed = make_bed(routers=1, peers=("raw", "stranger"))
    r = bed.routers[0]
    r.start()
    peer, stranger = bed.peers["raw"], bed.peers["stranger"]
    uac = answered_call(r, peer, 5)
    # the call's Call-ID and From tag, no To tag, from another host
    s = Uac(stranger, r, "05", of=uac)
    s.send("BYE")
    assert s.responses("BYE") == [481]
    # answered where the request came from, whatever its Via says
    nobody = stranger.ip.rsplit(".", 1)[0] + ".254"
    for via in ("%s:%d" % (nobody, s.lport), "%s:%d;received=%s" % (stranger.ip, s.lport + 1, nobody)):
        s.send("BYE", via=via)
        assert s.responses("BYE") == [481], via
    s.send("INVITE", sdp(stranger.ip, pcma(7100)))
    assert s.responses("INVITE")[-1] == 486
    s.ack()
    # the call goes on with its own peer
    time.sleep(0.5)
    st = r.sim.state(5)
    assert st["coder_running"] and st["tone"] == TONE_NONE, st
    # and ends when the router's handset hangs up
    r.sim.onhook(5)
    uac.reply(*uac.request("BYE"), 200, "OK")
    coders_down(r, 5)


# A stranger's request, however high its CSeq, leaves the numbering of
# the call's own requests alone: the caller's next ones are taken. A
# broken one gets the stack's own answer.
@pytest.mark.parametrize("method,headers,answer", [
    ("BYE", (), [481]), ("INVITE", (), [486]), ("ACK", (), []), ("CANCEL", (), [481]),
    ("INFO", (), [481]), ("BYE", ("Content-Length: 5",), [400])])
def test_stranger_without_a_to_tag_leaves_the_callers_cseq_alone(make_bed, method, headers, answer):
    bed = make_bed(routers=1, peers=("raw", "stranger"))
    r = bed.routers[0]
    r.start()
    peer, stranger = bed.peers["raw"], bed.peers["stranger"]
    uac = answered_call(r, peer, 5)
    s = Uac(stranger, r, "05", of=uac)
    s.cseq = 4000000000 - 1
    s.send(method, sdp(stranger.ip, pcma(7100)) if method == "INVITE" else b"", headers=headers)
    assert s.responses(method, timeout=5.0 if answer else 1.5) == answer
    if method == "INVITE":
        s.ack()
    # the caller's re-INVITE and BYE, numbered on from its own
    uac.send("INVITE", sdp(peer.ip, pcma(7002)))
    assert uac.responses("INVITE")[-1:] == [200]
    uac.ack()
    uac.send("BYE")
    assert uac.responses("BYE") == [200]
    coders_down(r, 5)


def test_strangers_requests_in_a_call_keep_memory_flat(make_bed):
    bed = make_bed(routers=1, peers=("raw", "stranger"))
    r = bed.routers[0]
    # freed blocks go back at once, so that the resident size shows leaks
    r.start(asan="detect_leaks=0:abort_on_error=0:quarantine_size_mb=0")
    peer, stranger = bed.peers["raw"], bed.peers["stranger"]
    uac = answered_call(r, peer, 5)
    s = tcp_connect(stranger.ns, stranger.ip, (r.ip, 5060))
    src = s.getsockname()
    ruri = "sip:05@%s" % r.ip

    def batch(n, first):
        return [sip_text(("BYE", "INVITE")[i % 2], ruri, src, proto="TCP", call_id=uac.cid,
                         tag=uac.from_tag, cseq=first + i)[0] for i in range(n)]

    codes = tcp_flood(s, batch(2, 1000))
    assert codes == [481, 486], codes
    # a first flood brings the allocator to its working size (see
    # test_requests_outside_a_call_keep_memory_flat); a leak grows it in
    # every later one
    assert len(tcp_flood(s, batch(3000, 10000))) >= 2950
    growth = []
    for k in range(3):
        before = r.rss_kb()
        assert len(tcp_flood(s, batch(3000, 100000 * (k + 1)))) >= 2950
        growth.append(r.rss_kb() - before)
        if growth[-1] < 3072:
            break
    s.close()
    assert min(growth) < 3072, "3000 requests of a stranger grew kelp by %s kB" % growth
    # and the call goes on with its own caller
    uac.send("BYE")
    assert uac.responses("BYE") == [200]
    coders_down(r, 5)


# The caller's own requests without a To tag (its INVITE again, its
# CANCEL) belong to its INVITE and reach the call.
def test_callers_requests_without_a_to_tag_stay_in_its_call(make_bed):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    r.start()
    peer = bed.peers["raw"]
    body = sdp(peer.ip, pcma(7000))
    uac = Uac(peer, r, "05")
    uac.send("INVITE", body)
    assert 180 in uac.responses("INVITE", until=180)
    uac.send("INVITE", body, cseq=uac.cseq, branch=uac.branch)
    assert uac.responses("INVITE", until=180) == [180]
    uac.send("CANCEL", cseq=uac.cseq, branch=uac.branch)
    assert uac.responses("CANCEL") == [200]
    assert uac.responses("INVITE") == [487]
    uac.ack()
    r.sim.wait_state(5, lambda s: s["ring"] == 0, what="ringing stopped")
    # answered, the INVITE again gets the answer again
    uac = Uac(peer, r, "05")
    uac.send("INVITE", body)
    assert 180 in uac.responses("INVITE", until=180)
    ringing(r, 5)
    r.sim.offhook(5)
    assert uac.responses("INVITE")[-1] == 200
    uac.send("INVITE", body, cseq=uac.cseq, branch=uac.branch)
    assert uac.responses("INVITE")[-1:] == [200]
    uac.ack()
    coders_up(r, 5)
    uac.send("BYE")
    assert uac.responses("BYE") == [200]
    coders_down(r, 5)


def test_busy_answer_crossing_the_callers_hang_up_plays_no_tone(make_bed):
    bed = make_bed(routers=1, peers=("raw",))
    peer = bed.peers["raw"]
    bed.extra_routes.append(("3", peer.ip))
    r = bed.routers[0]
    r.start()
    callee = Callee(peer)
    lift_and_dial(r, 0, "305")
    invite, src = callee.request("INVITE")
    assert invite, "no INVITE came"
    callee.reply(invite, src, 180, "Ringing")
    tone(r, 0, 3)   # ringback
    # the caller hangs up; the callee's 486 crosses the CANCEL
    mark = r.log_mark()
    r.sim.onhook(0)
    cancel, csrc = callee.request("CANCEL")
    assert cancel, "no CANCEL came"
    callee.reply(invite, src, 486, "Busy Here")
    callee.reply(cancel, csrc, 200, "OK")
    ack, _ = callee.request("ACK")
    assert ack, "the 486 got no ACK"
    handled(r, r"call on \[00\] terminated", since=mark)
    st = r.sim.state(0)
    assert st["tone"] == TONE_NONE and st["feed_name"] == "standby", st
    # a 486 to a handset that waits off-hook still plays it
    lift_and_dial(r, 0, "305")
    invite, src = callee.request("INVITE")
    callee.reply(invite, src, 486, "Busy Here")
    tone(r, 0, TONE_BUSY)
    r.sim.onhook(0)


@pytest.mark.parametrize("digits", ["305", "*#555#"])
def test_port_without_an_rtp_port_sends_no_invite(make_bed, digits):
    bed = make_bed(routers=1, peers=("raw",))
    peer = bed.peers["raw"]
    bed.extra_routes.append(("3", peer.ip))
    r = bed.routers[0]
    # four RTP ports for eight channels: ports 4 to 7 get none; the
    # account's server is the callee, which would take any offer
    r.write_config(rtp_first=5000, rtp_last=5003, ext_codecs=("aLaw",), extra_main=(
        'sip_registrar = "sip:%s";\nsip_username = "100";\nsip_password = "secret";\n'
        'sip_uri = "sip:100@%s";\nsip_chan = 3;\n' % (peer.ip, peer.ip)))
    r.start()
    callee = Callee(peer)
    mark = r.log_mark()
    lift_and_dial(r, 5, digits)
    tone(r, 5, TONE_BUSY)
    r.wait_log(r"\[05\] has no RTP port: call not placed", since=mark)
    invite, _ = callee.request("INVITE", timeout=1.5)
    assert invite is None, invite
    r.sim.onhook(5)
    # a port with an RTP port places it
    lift_and_dial(r, 1, digits)
    invite, _ = callee.request("INVITE")
    assert invite and "m=audio 500" in invite, invite
    r.sim.onhook(1)


def test_handset_that_answers_at_once_gets_no_ringing_after_its_answer(make_bed):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    r.start(boards=[(slot, "ssss") for slot in (2, 3, 4, 5)])
    peer = bed.peers["raw"]
    # every handset answers as its port starts ringing: the off-hook may
    # come before the stack's event of the received call
    r.sim.cmd("autoanswer on")
    mark = r.log_mark()
    for rnd in range(3):
        calls = [Uac(peer, r, "%02d" % p) for p in range(32)]
        for c in calls:
            c.send("INVITE", sdp(peer.ip, pcma(7000 + 2 * int(c.user))))
        for c in calls:
            assert c.responses("INVITE")[-1] == 200, c.user
            c.ack()
        for c in calls:
            coders_up(r, int(c.user))
        assert "Already Sent" not in r.log()[mark:]
        for c in calls:
            c.send("BYE")
        for c in calls:
            assert c.responses("BYE")[-1] == 200, c.user
            handset_down(r, int(c.user))
        for c in calls:
            coders_down(r, int(c.user))


def test_refused_invites_leave_no_handle_in_the_stack(make_bed):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    r.start()
    peer = bed.peers["raw"]
    r.sim.offhook(4)            # port 4 is busy: its handset is off-hook
    tone(r, 4, 1)
    pcmu = sdp(peer.ip, pcma(7000)).replace(b"RTP/AVP 8", b"RTP/AVP 0").replace(b"8 PCMA", b"0 PCMU")
    mark = r.log_mark()
    for user, body, status in [("nobody", sdp(peer.ip, pcma(7000)), 404), ("04", sdp(peer.ip, pcma(7000)), 486),
                               ("05", pcmu, 488)]:
        c = Uac(peer, r, user)
        c.send("INVITE", body)
        assert c.responses("INVITE")[-1] == status, user
        c.ack()
    # a handle the stack still holds goes on reporting its call's states;
    # they would come before the event of a later request
    assert options_answered(peer, r) == 200
    handled(r, r"Event : nua_i_options\n", since=mark)
    log = r.log()[mark:]
    assert "nua_i_state" not in log and "nua_i_terminated" not in log, log[-3000:]
    r.sim.onhook(4)


def test_hang_up_ends_the_voice_and_frees_the_port_while_the_bye_goes_unanswered(make_bed):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    r.start()
    peer = bed.peers["raw"]
    uac = answered_call(r, peer, 5)
    # the peer never answers the BYE: the voice stops and the port is free
    # at once, not at the end of the BYE's transaction
    r.sim.onhook(5)
    uac.request("BYE")
    r.sim.wait_state(5, lambda s: not s["coder_running"], timeout=5, what="coder stopped")
    nxt = Uac(peer, r, "05")
    nxt.send("INVITE", sdp(peer.ip, pcma(7002)))
    assert 180 in nxt.responses("INVITE", until=180)
    ringing(r, 5)
    # the BYE goes on by itself, and its late answer leaves the new call alone
    again, src = uac.request("BYE")
    mark = r.log_mark()
    uac.reply(again, src, 200, "OK")
    r.wait_log(r"got answer on BYE: 200", since=mark)
    handled(r, r"state \d+ of a handle that carries no call", since=mark)
    assert r.sim.state(5)["ring"] == 1
    # and the stack gives up the old call's handle then
    r.wait_log(r"carries no call\n(?:.*\n)*?nua: nua_handle_destroy: entering", since=mark)
    r.sim.offhook(5)
    assert nxt.responses("INVITE")[-1] == 200
    nxt.ack()
    coders_up(r, 5)
    nxt.bye()
    coders_down(r, 5)


ACCOUNT = ('sip_registrar = "sip:%(ip)s";\nsip_username = "alice";\nsip_password = "s3cret-pw";\n'
           'sip_uri = "sip:100@%(ip)s";\nsip_chan = 5;\n')

# How each caller answers the router's session refresh: (status, phrase,
# challenge, the call goes on).  Port 5 takes the account's calls: its
# caller sends straight to the router, as any host of the LAN can.
REFRESH_ANSWERS = {
    0: (481, "Call Does Not Exist", None, False),
    1: (408, "Request Timeout", None, False),
    2: (486, "Busy Here", None, True),
    3: (401, "Unauthorized", 'WWW-Authenticate: Basic realm="evil"', True),
    4: (401, "Unauthorized", 'WWW-Authenticate: Digest realm="evil", nonce="n0nce", algorithm=MD5',
        True),
    5: (407, "Proxy Authentication Required", 'Proxy-Authenticate: Digest realm="evil", nonce="n1"',
        True),
}


def test_failed_session_refresh_leaves_the_call_and_gives_away_no_credential(make_bed):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    peer = bed.peers["raw"]
    # the account's server is the caller's host; nothing answers there
    r.write_config(ext_codecs=("aLaw",), extra_main=ACCOUNT % {"ip": peer.ip})
    r.start()
    calls = {}
    for port in REFRESH_ANSWERS:
        uac = Uac(peer, r, "100", to_host=peer.ip) if port == 5 else Uac(peer, r, "%02d" % port)
        # the router is to refresh the session, after half of its 120 s
        uac.send("INVITE", sdp(peer.ip, pcma(7000 + 2 * port)),
                 headers=("Session-Expires: 120;refresher=uas", "Supported: timer"))
        assert 180 in uac.responses("INVITE", until=180)
        ringing(r, port)
        r.sim.offhook(port)
        assert uac.responses("INVITE")[-1] == 200
        assert "refresher=uas" in uac.last
        uac.ack()
        coders_up(r, port)
        calls[port] = uac
    waiting = dict(calls)
    end = time.time() + 100
    while waiting and time.time() < end:
        for port, uac in list(waiting.items()):
            req, src = next_request(uac.sock, "INVITE", 0.1, uac.cid)
            if req:
                code, phrase, challenge, _ = REFRESH_ANSWERS[port]
                reply(uac.sock, req, src, code, phrase, extra=(challenge,) if challenge else ())
                uac.mark = r.log_mark()
                del waiting[port]
    assert not waiting, "no refresh on ports %s" % sorted(waiting)
    # nothing the callers get afterwards carries the account's credential
    secret = base64.b64encode(b"alice:s3cret-pw")
    later = {port: b"" for port in calls}
    end = time.time() + 3
    while time.time() < end:
        for port, uac in calls.items():
            try:
                later[port] += uac.sock.recv(65536)
            except socket.timeout:
                pass
    for port, got in later.items():
        assert b"Authorization:" not in got and secret not in got, (port, got)
    log = r.log()
    assert "AUTHENTICATING WITH" not in log and "s3cret-pw" not in log
    # only 481 and 408 end the call; another failure leaves it as it was
    for port, (code, _, _, goes_on) in REFRESH_ANSWERS.items():
        if not goes_on:
            coders_down(r, port)
            continue
        assert "playing busy tone on [%02d]" % port not in log[calls[port].mark:], code
        st = r.sim.state(port)
        assert st["coder_running"] and st["tone"] == TONE_NONE, (code, st)
    for port, (_, _, _, goes_on) in REFRESH_ANSWERS.items():
        if goes_on:
            calls[port].bye()
            coders_down(r, port)


def test_call_to_a_peer_that_challenges_fails_without_the_credential(make_bed):
    bed = make_bed(routers=1, peers=("raw",))
    peer = bed.peers["raw"]
    bed.extra_routes.append(("3", peer.ip))
    r = bed.routers[0]
    r.write_config(ext_codecs=("aLaw",), extra_main=ACCOUNT % {"ip": "192.0.2.9"})
    r.start()
    callee = Callee(peer)
    secret = base64.b64encode(b"alice:s3cret-pw").decode()
    for port, code, challenge in (
            (0, 401, 'WWW-Authenticate: Digest realm="evil", nonce="n0", algorithm=MD5'),
            (1, 407, 'Proxy-Authenticate: Digest realm="evil", nonce="n1"')):
        lift_and_dial(r, port, "305")
        invite, src = callee.request("INVITE")
        assert invite, "no INVITE came"
        reply(callee.sock, invite, src, code, "Unauthorized", ";tag=ch%d" % port, (challenge,))
        # a router-to-router call never answers: it fails, the handset
        # hears the busy tone, and the credential stays home
        tone(r, port, TONE_BUSY)
        again, _ = callee.request("INVITE", timeout=2)
        assert again is None or ("Authorization:" not in again and secret not in again), again
        r.sim.onhook(port)
    assert "AUTHENTICATING WITH" not in r.log()
