"""Bad and stray SIP input and random datagrams: the daemon answers what
deserves an answer, keeps running, and a normal call works afterwards."""

import os
import random
import re
import socket
import time

from kxbed import TONE_BUSY, coders_down, coders_up, lift_and_dial, ringing, tone


class RawSip:
    """Hand-made SIP requests over UDP from a peer namespace."""

    def __init__(self, peer, router):
        self.sock = peer.udp(0)
        self.sock.settimeout(0.2)
        self.ip = peer.ip
        self.port = self.sock.getsockname()[1]
        self.dst = (router.ip, 5060)
        self.router = router
        self.n = 0

    def request(self, method, user, call_id=None, cseq=1, body=b"", ctype="application/sdp",
                branch=None, to_tag="", cseq_method=None, ruri_user=None):
        self.n += 1
        call_id = call_id or "raw%d-%d@%s" % (os.getpid(), self.n, self.ip)
        branch = branch or "z9hG4bK-raw%d-%d" % (os.getpid(), self.n)
        ruser = user if ruri_user is None else ruri_user
        ruri = "sip:%s%s" % (ruser + "@" if ruser else "", self.router.ip)
        to = "<sip:%s%s>%s" % (user + "@" if user else "", self.router.ip, to_tag)
        head = ("%s %s SIP/2.0\r\n"
                "Via: SIP/2.0/UDP %s:%d;branch=%s;rport\r\n"
                "From: <sip:tester@%s>;tag=%s\r\n"
                "To: %s\r\n"
                "Call-ID: %s\r\n"
                "CSeq: %d %s\r\n"
                "Contact: <sip:tester@%s:%d>\r\n"
                "Max-Forwards: 70\r\n" % (method, ruri, self.ip, self.port, branch, self.ip, call_id.split("@")[0],
                                          to, call_id, cseq, cseq_method or method, self.ip, self.port))
        if body:
            head += "Content-Type: %s\r\n" % ctype
        head += "Content-Length: %d\r\n\r\n" % len(body)
        self.sock.sendto(head.encode() + body, self.dst)
        return call_id, branch

    def responses(self, call_id, method=None, timeout=5.0, stop_at=None):
        """Status codes of the call's responses (to `method`, when given),
        up to the first final one (or `stop_at`); others are dropped."""
        codes = []
        end = time.time() + timeout
        while time.time() < end:
            try:
                data, _ = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            text = data.decode("latin-1")
            m = re.match(r"SIP/2.0 (\d{3})", text)
            if not m or ("Call-ID: %s\r\n" % call_id) not in text:
                continue
            if method and not re.search(r"CSeq: \d+ %s\r\n" % method, text):
                continue
            code = int(m.group(1))
            codes.append(code)
            self.last = text
            if code >= 200 or (stop_at and code == stop_at):
                break
        return codes

    def ack(self, user, call_id, branch):
        """ACK of a final non-2xx answer: its branch and its To tag."""
        tag = re.search(r"^To: .*?(;tag=[^\s;]+)", self.last, re.M)
        self.request("ACK", user, call_id=call_id, branch=branch, to_tag=tag.group(1) if tag else "")


PCMA_SDP = ("v=0\r\no=x 1 1 IN IP4 {ip}\r\ns=-\r\nc=IN IP4 {ip}\r\nt=0 0\r\n"
            "m=audio 7000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n")


def test_bad_and_stray_requests(make_bed):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    r.start()
    sip = RawSip(bed.peers["raw"], r)
    sdp = PCMA_SDP.format(ip=sip.ip).encode()

    # unknown user: 404 and nothing else; a CANCEL for it is answered too
    cid, br = sip.request("INVITE", "abc", body=sdp)
    assert sip.responses(cid, "INVITE")[-1] == 404
    sip.ack("abc", cid, br)
    sip.request("CANCEL", "abc", call_id=cid, branch=br)
    assert sip.responses(cid, "CANCEL")[-1] in (200, 481)

    # a request without a user part is no port either
    cid, br = sip.request("INVITE", "", body=sdp)
    assert sip.responses(cid, "INVITE")[-1] == 404
    sip.ack("", cid, br)

    # malformed and unparsable SDP: answered, the daemon stays up
    bad_sdps = [
        b"v=0\r\nm=audio notaport RTP/AVP 8\r\n",
        bytes(random.Random(1).randrange(256) for _ in range(300)),
        # a connection that is no address and a codec name too long to keep
        b"v=0\r\no=x 1 1 IN IP4 1.2.3.4\r\ns=-\r\nc=IN IP4 not.an.address\r\nt=0 0\r\n"
        b"m=audio 7000 RTP/AVP 96\r\na=rtpmap:96 " + b"X" * 40 + b"/8000\r\n",
    ]
    for body in bad_sdps:
        cid, br = sip.request("INVITE", "05", body=body)
        codes = sip.responses(cid, "INVITE", stop_at=180)
        assert codes, "no answer to a bad SDP"
        # the stack may alert before kelp refuses: a final answer comes, or
        # the port rings
        end = time.time() + 10
        while codes[-1] == 180 and not r.sim.state(5)["ring"] and time.time() < end:
            codes += sip.responses(cid, "INVITE", timeout=0.2)
        if codes[-1] < 200:
            ringing(r, 5)
            sip.request("CANCEL", "05", call_id=cid, branch=br)
            assert sip.responses(cid, "CANCEL")[-1] == 200
            assert sip.responses(cid, "INVITE")[-1] == 487
        sip.ack("05", cid, br)
        r.sim.wait_state(5, lambda s: s["ring"] == 0, what="port 05 quiet")

    # an INVITE without SDP rings the port; its CANCEL ends that
    cid, br = sip.request("INVITE", "05")
    assert 180 in sip.responses(cid, "INVITE", stop_at=180)
    ringing(r, 5)
    sip.request("CANCEL", "05", call_id=cid, branch=br)
    assert sip.responses(cid, "CANCEL")[-1] == 200
    assert sip.responses(cid, "INVITE")[-1] == 487
    sip.ack("05", cid, br)
    r.sim.wait_state(5, lambda s: s["ring"] == 0, what="ringing stopped")

    # BYE and INFO for dialogs that do not exist
    cid, _ = sip.request("BYE", "05", to_tag=";tag=nosuch")
    assert sip.responses(cid)[-1] == 481
    cid, _ = sip.request("INFO", "05", body=b"tone:1\ndigit:'5'\n", ctype="text/plain")
    assert sip.responses(cid)[-1] >= 200

    assert r.kelp_alive()
    assert "Dial in pulse" not in r.log()

    # and a normal call still works
    lift_and_dial(r, 0, "*05")
    ringing(r, 5)
    r.sim.offhook(5)
    coders_up(r, 0)
    r.sim.onhook(0)
    coders_down(r, 5)


def test_random_datagrams(make_bed):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    r.start()
    peer = bed.peers["raw"]
    s = peer.udp(0)
    rnd = random.Random(5)
    ports = [5060] + list(range(5000, 5008))
    for i in range(10000):
        n = rnd.choice((0, 1, 12, 100, 600, 1400)) or rnd.randrange(1, 1500)
        data = bytes(rnd.randrange(256) for _ in range(n))
        if i % 10 == 0:  # something that looks like SIP
            data = b"INVITE sip:05@" + r.ip.encode() + b" SIP/2.0\r\n" + data
        s.sendto(data, (r.ip, ports[i % len(ports)]))
        if i % 500 == 0:
            time.sleep(0.01)
    time.sleep(1)
    assert r.kelp_alive()
    # datagrams on the RTP ports went to the chips, cut to 512 bytes
    lift_and_dial(r, 0, "*05")
    ringing(r, 5)
    r.sim.offhook(5)
    coders_up(r, 0)
    coders_up(r, 5)
    r.sim.onhook(5)
    coders_down(r, 0)
    tone(r, 0, TONE_BUSY)
