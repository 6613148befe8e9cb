"""SIP by hand from a peer namespace: a caller whose requests a test writes
line by line, and a callee that answers the router's requests itself."""

import re
import socket
import time

from kxbed import coders_up, ringing


def sdp(ip, media):
    return ("v=0\r\no=x 1 1 IN IP4 %s\r\ns=-\r\nc=IN IP4 %s\r\nt=0 0\r\n%s" % (ip, ip, media)).encode()


def sdp6(media, ip="2001:db8::5"):
    """A description whose every address is IPv6."""
    return ("v=0\r\no=x 1 1 IN IP6 %s\r\ns=-\r\nc=IN IP6 %s\r\nt=0 0\r\n%s" % (ip, ip, media)).encode()


def pcma(port, extra=""):
    return "m=audio %d RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n%s" % (port, extra)


def next_request(sock, method, timeout, cid=None):
    """The next request `method` (of the call `cid`, if given) that reaches
    `sock`, as (text, source), or (None, None) after `timeout`."""
    end = time.time() + timeout
    while time.time() < end:
        try:
            data, src = sock.recvfrom(65536)
        except socket.timeout:
            continue
        text = data.decode("latin-1")
        if text.startswith(method + " ") and (cid is None or ("Call-ID: %s\r\n" % cid) in text):
            return text, src
    return None, None


class Uac:
    """One call of a raw SIP caller in a peer namespace. A stranger (`of`
    another Uac) copies that call's Call-ID and From tag, and never learns
    a To tag."""

    n = 0

    def __init__(self, peer, router, user, to_host=None, of=None):
        Uac.n += 1
        self.peer, self.r, self.user = peer, router, user
        self.to_host = to_host or router.ip
        self.sock = peer.udp(0)
        self.sock.settimeout(0.2)
        self.lport = self.sock.getsockname()[1]
        self.cid = of.cid if of else "mf%d-%d@%s" % (Uac.n, self.lport, peer.ip)
        self.from_tag = of.from_tag if of else "mf%d" % self.lport
        self.stranger = of is not None
        self.cseq = 0
        self.to_tag = ""
        self.last = ""

    def send(self, method, body=b"", cseq=None, branch=None, headers=(), via=None):
        """`via`: the Via's sent-by (and parameters) instead of the socket's."""
        if cseq is None:
            self.cseq += 1
            cseq = self.cseq
        self.branch = branch or "z9hG4bK-mf%d-%d-%s" % (self.lport, cseq, method)
        sent_by = via or "%s:%d" % (self.peer.ip, self.lport)
        head = ["%s sip:%s@%s SIP/2.0" % (method, self.user, self.r.ip),
                "Via: SIP/2.0/UDP %s;branch=%s;rport" % (sent_by, self.branch),
                "From: <sip:tester@%s>;tag=%s" % (self.peer.ip, self.from_tag),
                "To: <sip:%s@%s>%s" % (self.user, self.to_host, self.to_tag),
                "Call-ID: %s" % self.cid, "CSeq: %d %s" % (cseq, method),
                "Contact: <sip:tester@%s:%d>" % (self.peer.ip, self.lport),
                "Max-Forwards: 70"] + list(headers)
        if body:
            head.append("Content-Type: application/sdp")
        head.append("Content-Length: %d" % len(body))
        self.sock.sendto(("\r\n".join(head) + "\r\n\r\n").encode() + body, (self.r.ip, 5060))

    def responses(self, method, timeout=5.0, until=200):
        """Status codes of answers to `method` of this call's last CSeq, up
        to the first one >= `until` (or the time-out)."""
        codes = []
        end = time.time() + timeout
        while time.time() < end:
            try:
                data = self.sock.recv(65536).decode("latin-1")
            except socket.timeout:
                continue
            if ("Call-ID: %s\r\n" % self.cid) not in data or \
                    ("CSeq: %d %s\r\n" % (self.cseq, method)) not in data:
                continue
            code = int(data.split(" ", 2)[1])
            codes.append(code)
            self.last = data
            m = re.search(r"(?m)^To:.*?(;tag=[^;\s]+)", data)
            if m and code >= 200 and not self.to_tag and not self.stranger:
                self.to_tag = m.group(1)
            if code >= until:
                break
        return codes

    def request(self, method, timeout=5.0):
        """The next request `method` of this call that reaches the socket."""
        text, src = next_request(self.sock, method, timeout, self.cid)
        if text is None:
            raise AssertionError("no %s came" % method)
        return text, src

    def reply(self, req, src, code, phrase):
        """Answers a request of the router, with its headers."""
        reply(self.sock, req, src, code, phrase)

    def ack(self):
        ok = self.last.startswith("SIP/2.0 2")
        self.send("ACK", cseq=self.cseq, branch=None if ok else self.branch)

    def answer_port(self):
        return [int(p) for p in re.findall(r"m=audio (\d+) ", self.last) if p != "0"][0]

    def call(self, body, port):
        """INVITE answered by lifting the handset of `port`: the router's
        RTP port."""
        self.send("INVITE", body)
        assert 180 in self.responses("INVITE", until=180)
        ringing(self.r, port)
        self.r.sim.offhook(port)
        assert self.responses("INVITE")[-1] == 200
        self.ack()
        coders_up(self.r, port)
        return self.answer_port()

    def bye(self):
        self.send("BYE")
        self.responses("BYE")


def reply(sock, req, src, code, phrase, tag=None, extra=(), body=b""):
    """Answers the request `req` from `src` with its Via, From, To, Call-ID
    and CSeq; `tag` goes on a To without one."""
    keep = []
    for h in req.split("\r\n\r\n", 1)[0].split("\r\n")[1:]:
        name = h.split(":", 1)[0].strip().lower()
        if name == "to" and tag and ";tag=" not in h:
            h += tag
        if name in ("via", "from", "to", "call-id", "cseq"):
            keep.append(h)
    head = ["SIP/2.0 %d %s" % (code, phrase)] + keep + list(extra)
    if body:
        head.append("Content-Type: application/sdp")
    head.append("Content-Length: %d" % len(body))
    sock.sendto(("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body, src)


class Callee:
    """A raw SIP party on the peer's port 5060: reads the router's requests
    and answers them by hand."""

    def __init__(self, peer, tag=";tag=callee3"):
        self.peer, self.tag = peer, tag
        self.sock = peer.udp(5060)
        self.sock.settimeout(0.2)

    def request(self, method, timeout=5.0):
        """The next request `method`, as (text, source), or (None, None)."""
        return next_request(self.sock, method, timeout)

    def reply(self, req, src, code, phrase, body=b"", contact=False):
        extra = ["Contact: <sip:3@%s:5060>" % self.peer.ip] if contact else []
        reply(self.sock, req, src, code, phrase, self.tag, extra, body)
