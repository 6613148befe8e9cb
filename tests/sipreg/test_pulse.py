"""Pulse dialling into FXO lines: digits of INFO requests are dialled one
at a time by children, in order, per port, with the ring of 15 wrapping,
and the configured gains back after the last digit."""

import os
import re
import struct

from kxbed import coders_up

ENC, DEC = 5, -3


class RawCall:
    """A foreign caller to one FXO port that sends digits as INFO."""

    def __init__(self, peer, router, port):
        self.peer, self.r, self.port = peer, router, port
        self.s = peer.udp()
        self.s.settimeout(5)
        self.lport = self.s.getsockname()[1]
        self.cseq = 1
        self.to_tag = ""
        self.cid = "pd%d-%d@%s" % (port, self.lport, peer.ip)

    def _send(self, method, body="", ctype=None, cseq=None):
        cseq = cseq or self.cseq
        hdr = ("%(m)s sip:%(u)02d@%(r)s:5060 SIP/2.0\r\n"
               "Via: SIP/2.0/UDP %(me)s:%(p)d;branch=z9hG4bK-%(p)d-%(c)d%(m)s\r\n"
               "Max-Forwards: 70\r\n"
               "From: <sip:999@%(me)s>;tag=pd%(u)d\r\n"
               "To: <sip:%(u)02d@%(r)s>%(tt)s\r\n"
               "Call-ID: %(cid)s\r\nCSeq: %(c)d %(m)s\r\n"
               "Contact: <sip:999@%(me)s:%(p)d>\r\n") % {
            "m": method, "u": self.port, "r": self.r.ip, "me": self.peer.ip, "p": self.lport,
            "cid": self.cid, "c": cseq, "tt": self.to_tag}
        if ctype:
            hdr += "Content-Type: %s\r\n" % ctype
        hdr += "Content-Length: %d\r\n\r\n" % len(body)
        self.s.sendto((hdr + body).encode(), (self.r.ip, 5060))

    def _final(self, method):
        while True:
            data = self.s.recv(65536).decode("latin-1")
            if "CSeq: %d %s" % (self.cseq, method) not in data:
                continue
            code = int(data.split(" ", 2)[1])
            if code >= 200:
                m = re.search(r"(?im)^To:.*(;tag=[^;\r\n]+)", data)
                if m and not self.to_tag:
                    self.to_tag = m.group(1)
                return code

    def invite(self):
        sdp = ("v=0\r\no=- 1 1 IN IP4 %s\r\ns=-\r\nc=IN IP4 %s\r\nt=0 0\r\n"
               "m=audio 7000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n") % (self.peer.ip, self.peer.ip)
        self._send("INVITE", sdp, "application/sdp")
        assert self._final("INVITE") == 200
        self._send("ACK", cseq=self.cseq)
        self.cseq += 1

    def digit(self, d):
        self._send("INFO", "tone:0\ndigit:'%s'\n" % d, "application/dtmf-relay")
        assert self._final("INFO") == 200
        self.cseq += 1

    def bye(self):
        self._send("BYE")
        self._final("BYE")
        self.s.close()


def start(r):
    r.write_config(fxo={6: "pulse", 7: "pulse"})
    with open(os.path.join(r.root, "etc", "kelp", "rtp.conf"), "w") as f:
        f.write('rtp_prms = (\n  ("06", %d, %d, "off", 0),\n  ("07", %d, %d, "off", 0)\n);\n'
                % (ENC, DEC, ENC, DEC))
    r.start()


def dialled(r, port, want, timeout=10):
    st = r.sim.wait_state(port, lambda s: len(s["dialled"]) >= len(want), timeout,
                          "%d digits dialled" % len(want))
    assert st["dialled"] == want
    return st


def gains_back(r, port):
    """The configured gains are set again: the child of the last digit
    has ended its dial."""
    return r.sim.wait_state(port, lambda s: (s["enc_gain"], s["dec_gain"]) == (ENC, DEC),
                            what="configured gains back")


def encoder_gains_at_dials(r, port):
    """From the simulator's request log: the port's encoder gain in force
    at each dial request, and the last one set."""
    node = r.sim.state(port)["node"]
    enc, at_dials = None, []
    for line in r.sim.cmd("log"):
        f = line.split()
        if len(f) < 5 or f[1] != node:
            continue
        if f[2] == "IFX_TAPI_PHONE_VOLUME_SET" and f[4].startswith("x:"):
            enc = struct.unpack("<ii", bytes.fromhex(f[4][2:18]))[0]
        elif f[2] == "IFX_TAPI_FXO_DIAL_START":
            at_dials.append(enc)
    return at_dials, enc


def is_interleaving(whole, a, b):
    """True when `whole` is `a` and `b` merged, each in its own order."""
    if len(whole) != len(a) + len(b):
        return False
    reach = {(0, 0)}
    for c in whole:
        reach = {(i + 1, j) for i, j in reach if i < len(a) and a[i] == c} | \
                {(i, j + 1) for i, j in reach if j < len(b) and b[j] == c}
    return (len(a), len(b)) in reach


def test_digits_dialled_in_order_by_one_child_each_and_queue_wraps(make_bed):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    start(r)
    call = RawCall(bed.peers["raw"], r, 6)
    call.invite()
    coders_up(r, 6)
    # 20 digits pass the 15 slots of the ring: its indexes wrap; sent in
    # groups the line keeps up with, so none is dropped
    digits = "1234567890*#98765432"
    for i in range(0, len(digits), 5):
        for d in digits[i:i + 5]:
            call.digit(d)
        dialled(r, 6, digits[:i + 5])
    st = dialled(r, 6, digits)
    # one dial request per digit, each made by its own child
    assert [d["digits"] for d in st["dials"]] == list(digits)
    # the configured gains are back after the last digit
    gains_back(r, 6)
    # while each digit dialled, the encoder was down at -24
    at_dials, last = encoder_gains_at_dials(r, 6)
    assert at_dials == [-24] * len(digits) and last == ENC, (at_dials, last)
    call.bye()
    assert r.kelp_alive()
    assert "Can`t fork" not in r.log()
    assert "queue full" not in r.log()


def test_two_ports_dial_at_once_each_in_its_own_order(make_bed):
    bed = make_bed(routers=1, peers=("raw", "raw2"))
    r = bed.routers[0]
    start(r)
    a = RawCall(bed.peers["raw"], r, 6)
    b = RawCall(bed.peers["raw2"], r, 7)
    a.invite()
    b.invite()
    da, db = "13579", "24680"
    for x, y in zip(da, db):
        a.digit(x)
        b.digit(y)
    dialled(r, 6, da)
    dialled(r, 7, db)
    for p in (6, 7):
        gains_back(r, p)
    a.bye()
    b.bye()
    # dialling never blocked the loop: the calls were answered and ended
    assert r.kelp_alive()


def test_burst_beyond_the_ring_drops_with_a_log_line(make_bed):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    start(r)
    call = RawCall(bed.peers["raw"], r, 6)
    call.invite()
    digits = "0123456789" * 4
    # sent at once, without waiting for each answer: the ring fills
    for d in digits:
        call._send("INFO", "tone:0\ndigit:'%s'\n" % d, "application/dtmf-relay")
        call.cseq += 1
    # until each digit is dialled or dropped
    def dropped():
        return "".join(re.findall(r"\[06\] pulse dial queue full, digit '(.)' dropped", r.log()))

    r.sim.wait_state(6, lambda s: len(s["dialled"]) + len(dropped()) >= len(digits), timeout=20,
                     what="every digit dialled or dropped")
    got = r.sim.state(6)["dialled"]
    dropped = dropped()
    # every digit was either dialled or logged as dropped, each in its
    # order, none both and none twice; the first 14 always get through
    # (the ring holds 14, the one dialling among them)
    assert got.startswith(digits[:14]), got
    assert is_interleaving(digits, got, dropped), (got, dropped)
    gains_back(r, 6)
    call.bye()
    assert r.kelp_alive()
