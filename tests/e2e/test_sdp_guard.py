"""Session descriptions the SIP stack's parser cannot take (a media line
whose format list holds a byte outside the token characters: the parser
would never return), in offers, re-offers and answers; re-offers and
answers without usable audio; ports beyond 65535 in answers."""

import re
import socket
import time

import pytest

from kxbed import TONE_BUSY, handset_down, lift_and_dial, ringing, tone
from raw_sip import Callee, Uac, pcma, sdp, sdp6
from test_sip_faults import options_answered, sip_text, tcp_connect, udp_answers

# bytes outside the token characters: controls, separators, DEL, 8-bit
TRIGGERS = [b"\x01", b"\x1f", b'"', b"(", b",", b"/", b":", b";", b"<", b"=", b"@", b"[",
            b"\x7f", b"\x80", b"\xff"]


def trapped(ip, byte, after_audio=False):
    """A description whose last media line trips the parser."""
    media = (pcma(7000) + "m=image 5002 udptl ").encode() if after_audio else b"m=audio 5000 X "
    return sdp(ip, "") + media + byte + b"\r\n"


def ask(peer, r, proto, conn, user, body):
    """Final status of an INVITE to `user` (the refusal is acknowledged,
    with the To of the answer, as a caller does)."""
    src = conn.getsockname()
    data, cid = sip_text("INVITE", "sip:%s@%s" % (user, r.ip), src, proto=proto, body=body)

    def ack(answer):
        m = re.search(r"(?im)^To:[^\r]*?(;tag=[^;\r]+)", answer)
        return sip_text("ACK", "sip:%s@%s" % (user, r.ip), src, proto=proto, call_id=cid,
                        to_tag=m.group(1) if m else "")[0]

    if proto == "UDP":
        answers = udp_answers(conn, (r.ip, 5060), data, cid, timeout=10)
        if not answers:
            return None
        conn.sendto(ack(answers[-1][1]), (r.ip, 5060))
        return answers[-1][0]
    conn.sendall(data)
    buf = b""
    end = time.time() + 10
    conn.settimeout(0.2)
    while time.time() < end:
        try:
            chunk = conn.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            break
        buf += chunk
        for m in re.finditer(rb"SIP/2.0 (\d{3})[^\r]*\r\n(?:[^\r]+\r\n)*?Call-ID: ([^\r]+)", buf):
            if m.group(2).decode() == cid and int(m.group(1)) >= 200:
                conn.sendall(ack(buf[m.start():].decode("latin-1").split("\r\n\r\n")[0]))
                return int(m.group(1))
    return None


@pytest.mark.parametrize("proto", ["UDP", "TCP"])
def test_offer_the_parser_cannot_take_is_refused_and_the_router_keeps_answering(make_bed, proto):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    # freed blocks go back at once, so that the resident size shows growth
    r.start(asan="detect_leaks=0:abort_on_error=0:quarantine_size_mb=0")
    peer = bed.peers["raw"]
    conn = peer.udp(0) if proto == "UDP" else tcp_connect(peer.ns, peer.ip, (r.ip, 5060))
    assert options_answered(peer, r, proto) == 200
    cases = [("05", 488, b, i % 2 == 1) for i, b in enumerate(TRIGGERS + TRIGGERS)]
    # a user that does not exist, a port that does not exist: the stack
    # parses the body before kelp routes the call
    cases += [("abc", 404, b"\x01", False), ("abc", 404, b";", True),
              ("40", 500, b"\x80", False), ("40", 500, b"@", True)]
    # as many offers without a codec of the list first: the stack's
    # transactions of both kinds take the same
    for user, want, _, _ in cases:
        assert ask(peer, r, proto, conn, user, sdp(peer.ip, "m=audio 7000 RTP/AVP 0\r\n")) == want
    before = r.rss_kb()
    for user, want, byte, after_audio in cases:
        got = ask(peer, r, proto, conn, user, trapped(peer.ip, byte, after_audio))
        assert got == want, (user, byte, after_audio, got)
        assert r.sim.state(5)["ring"] == 0
    assert options_answered(peer, r, "UDP") == 200
    assert options_answered(peer, r, "TCP") == 200
    rss = r.rss_kb()
    assert rss <= before * 1.1, "kelp grew from %d to %d kB" % (before, rss)
    # and the port rings for an offer it can carry
    uac = Uac(peer, r, "05")
    uac.send("INVITE", sdp(peer.ip, pcma(7000)))
    assert 180 in uac.responses("INVITE", until=180)
    ringing(r, 5)
    uac.send("CANCEL", cseq=uac.cseq, branch=uac.branch)
    r.sim.wait_state(5, lambda st: st["ring"] == 0, what="ringing stopped")
    conn.close()


def drain(sock):
    sock.setblocking(False)
    while True:
        try:
            sock.recv(2048)
        except BlockingIOError:
            break
    sock.settimeout(0.2)


def count(sock, seconds):
    n = 0
    end = time.time() + seconds
    while time.time() < end:
        try:
            sock.recv(2048)
            n += 1
        except socket.timeout:
            pass
    return n


def arrive(sock, n, timeout=15.0):
    """How many of the next `n` packets arrive within `timeout` s: all of
    them while voice is sent, however slow a loaded machine is (50 a
    second when it is not)."""
    got = 0
    end = time.time() + timeout
    while got < n and time.time() < end:
        try:
            sock.recv(2048)
            got += 1
        except socket.timeout:
            pass
    return got


def test_reoffer_without_usable_audio_is_refused_and_the_call_goes_on(make_bed):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    r.start()
    peer = bed.peers["raw"]
    rtp = peer.udp(0)
    port = rtp.getsockname()[1]
    # where a port printed in 32 bits would send the voice
    wrapped = [peer.udp(8), peer.udp(5000)]
    for s in wrapped:
        s.settimeout(0.2)
    uac = Uac(peer, r, "05")
    uac.call(sdp(peer.ip, pcma(port)), 5)
    r.sim.voice(5, "on")
    time.sleep(0.3)
    drain(rtp)
    assert arrive(rtp, 31) == 31
    reoffers = [
        trapped(peer.ip, b"\x01"),
        trapped(peer.ip, b"\xff", after_audio=True),
        sdp(peer.ip, "m=audio 0 RTP/AVP 8\r\n"),                       # rejected stream
        sdp(peer.ip, "m=audio %d RTP/AVP 0\r\n" % port),               # PCMU only
        sdp(peer.ip, "m=video %d RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n" % port),
        sdp(peer.ip, "m=audio 4294967304 RTP/AVP 8\r\n"),
        sdp(peer.ip, "m=audio 4294972296 RTP/AVP 8\r\n"),
        sdp6(pcma(port)),                                              # IPv6 only
    ]
    for body in reoffers:
        uac.send("INVITE", body)
        codes = uac.responses("INVITE")
        assert codes and codes[-1] == 488, (body, codes)
        uac.ack()
        # the call goes on as it was: the voice still goes to the peer
        drain(rtp)
        assert arrive(rtp, 31) == 31, body
        assert r.sim.state(5)["coder_running"]
    for s in wrapped:
        assert count(s, 0.1) == 0, "voice went to port %d" % s.getsockname()[1]
    assert options_answered(peer, r) == 200
    uac.bye()


def answer_body(ip, kind):
    return {
        "trapped": trapped(ip, b"\x01"),
        "trapped after audio": trapped(ip, b"[", after_audio=True),
        "rejected": sdp(ip, "m=audio 0 RTP/AVP 8\r\n"),
        "port 2^32+8": sdp(ip, "m=audio 4294967304 RTP/AVP 8\r\n"),
        "port 2^32+5000": sdp(ip, "m=audio 4294972296 RTP/AVP 8\r\n"),
        "IPv6 audio": sdp(ip, pcma(7000).replace("\r\n", "\r\nc=IN IP6 2001:db8::5\r\n", 1)),
        "IPv6 only": sdp6(pcma(7000)),
    }[kind]


@pytest.mark.parametrize("kind", ["trapped", "trapped after audio", "rejected", "port 2^32+8",
                                  "port 2^32+5000", "IPv6 audio", "IPv6 only"])
@pytest.mark.parametrize("code", [200, 183])
def test_answer_without_usable_audio_fails_the_call(make_bed, kind, code):
    bed = make_bed(routers=1, peers=("raw",))
    peer = bed.peers["raw"]
    bed.extra_routes.append(("3", peer.ip))
    r = bed.routers[0]
    callee = Callee(peer, tag=";tag=cal1")
    sinks = [peer.udp(8), peer.udp(5000), peer.udp(7000)]
    r.start()
    lift_and_dial(r, 0, "305")
    invite, src = callee.request("INVITE", timeout=8.0)
    assert invite, "no INVITE; log:\n" + r.log()[-3000:]
    callee.reply(invite, src, code, "OK" if code == 200 else "Session Progress",
                  answer_body(peer.ip, kind))
    # the router gives the call up: BYE after a 200, CANCEL before it
    end_req, src2 = callee.request("BYE" if code == 200 else "CANCEL", timeout=8.0)
    assert end_req, "the call was not ended; log:\n" + r.log()[-3000:]
    callee.reply(end_req, src2, 200, "OK")
    if code == 183:
        callee.reply(invite, src, 487, "Request Terminated")
    tone(r, 0, TONE_BUSY)
    assert not r.sim.state(0)["coder_running"]
    r.sim.voice(0, "on")
    time.sleep(0.5)
    for s in sinks:
        s.settimeout(0.2)
        assert count(s, 0.1) == 0, "voice went to port %d" % s.getsockname()[1]
    assert options_answered(peer, r) == 200
    r.sim.onhook(0)


def test_ack_and_update_bodies_the_parser_cannot_take(make_bed):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    r.start()
    peer = bed.peers["raw"]
    rtp = peer.udp(0)
    port = rtp.getsockname()[1]
    # an UPDATE offer in a call is refused and the call goes on
    uac = Uac(peer, r, "05")
    uac.call(sdp(peer.ip, pcma(port)), 5)
    uac.send("UPDATE", trapped(peer.ip, b"\x01"))
    codes = uac.responses("UPDATE")
    assert codes and codes[-1] == 488, codes
    assert options_answered(peer, r) == 200
    assert r.sim.state(5)["coder_running"]
    uac.bye()
    handset_down(r, 5)
    # the answer in the ACK to the router's offer: the call ends
    uac = Uac(peer, r, "05")
    uac.send("INVITE")
    assert 180 in uac.responses("INVITE", until=180)
    ringing(r, 5)
    r.sim.offhook(5)
    assert uac.responses("INVITE")[-1] == 200
    uac.send("ACK", trapped(peer.ip, b"\x01"), cseq=uac.cseq)
    end = time.time() + 5
    bye = None
    while bye is None and time.time() < end:
        try:
            data = uac.sock.recv(65536)
        except socket.timeout:
            continue
        if data.startswith(b"BYE "):
            bye = data
    assert bye, "the call was not ended; log:\n" + r.log()[-3000:]
    assert options_answered(peer, r) == 200
    r.sim.onhook(5)
