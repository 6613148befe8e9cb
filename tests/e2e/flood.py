"""Floods of SIP requests from outside any call, from one source address
or from many, and the resident size of a daemon under them; shared by the
flood tests and the flood benchmark."""

import collections
import re
import selectors
import socket
import threading
import time

from kxbed import sh, udp_socket


def _sdp(ip):
    return ("v=0\r\no=x 1 1 IN IP4 {ip}\r\ns=-\r\nc=IN IP4 {ip}\r\nt=0 0\r\n"
            "m=audio 7000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n").format(ip=ip).encode()


def request(kind, router_ip, src, n):
    """Request number `n` of a flood of `kind` from `src` (ip, port):
    OPTIONS, an UPDATE or BYE of no call (481), or an INVITE of the busy
    port 05 (486) whose answer is never acknowledged."""
    method = {"options": "OPTIONS", "update": "UPDATE", "bye": "BYE", "invite": "INVITE"}[kind]
    cid = "fl%s%d-%s-%d" % (kind[0], n, src[0], src[1])
    ruri = "sip:%s" % router_ip if kind == "options" else "sip:05@%s" % router_ip
    body = _sdp(src[0]) if kind == "invite" else b""
    head = ["%s %s SIP/2.0" % (method, ruri),
            "Via: SIP/2.0/UDP %s:%d;branch=z9hG4bK%s;rport" % (src[0], src[1], re.sub(r"\W", "", cid)),
            "From: <sip:flood@%s>;tag=f%d" % (src[0], n),
            "To: <%s>%s" % (ruri, ";tag=nosuch%d" % n if kind in ("update", "bye") else ""),
            "Call-ID: %s" % cid,
            "CSeq: 1 %s" % method,
            "Contact: <sip:flood@%s:%d>" % (src[0], src[1]),
            "Max-Forwards: 70"]
    if body:
        head.append("Content-Type: application/sdp")
    head.append("Content-Length: %d" % len(body))
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


def source_sockets(peer, count, net_prefix):
    """UDP sockets of `count` source addresses added to the peer's link,
    net_prefix.100 and up; the peer's own address stays out of the
    flood."""
    dev = sh("ip", "-n", peer.ns, "-o", "-4", "addr", "show").stdout
    dev = [l.split()[1] for l in dev.splitlines() if " %s/" % peer.ip in l][0]
    socks = []
    for i in range(count):
        ip = "%s.%d" % (net_prefix, 100 + i)
        sh("ip", "-n", peer.ns, "addr", "add", ip + "/24", "dev", dev)
        socks.append(udp_socket(peer.ns, ip, 0))
    return socks


class Flood:
    """Requests of one kind (or of a function (src, n) -> bytes), round
    the sockets, as fast as the router
    takes them: at most `window` without a final answer at a time (an
    answer that does not come for 0.2 s frees its place, so that a router
    that drops them is flooded too).  Stops after `count` requests or
    `seconds`."""

    def __init__(self, kind, router_ip, socks, count, seconds=30.0, window=256):
        self.kind, self.ip, self.socks = kind, router_ip, socks
        self.count, self.seconds, self.window = count, seconds, window
        self.sent = 0
        self.finals = collections.Counter()
        self._stop = threading.Event()
        self._done = threading.Event()
        self._threads = []

    def start(self):
        self.started = time.time()
        for f in (self._send, self._read):
            t = threading.Thread(target=f, daemon=True)
            t.start()
            self._threads.append(t)
        return self

    def answered(self):
        return sum(self.finals.values())

    def _send(self):
        end = self.started + self.seconds
        srcs = [s.getsockname() for s in self.socks]
        waited = time.time()
        while self.sent < self.count and time.time() < end and not self._stop.is_set():
            if self.sent - self.answered() >= self.window:
                if time.time() - waited < 0.2:
                    time.sleep(0.0005)
                    continue
            waited = time.time()
            k = self.sent % len(self.socks)
            try:
                data = self.kind(srcs[k], self.sent) if callable(self.kind) else \
                    request(self.kind, self.ip, srcs[k], self.sent)
                self.socks[k].sendto(data, (self.ip, 5060))
            except OSError:
                time.sleep(0.001)
                continue
            self.sent += 1
        self.ended = time.time()
        self._done.set()

    def _read(self):
        sel = selectors.DefaultSelector()
        for s in self.socks:
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
        quiet_since = None
        while not self._stop.is_set():
            events = sel.select(0.1)
            if not events and self._done.is_set():
                quiet_since = quiet_since or time.time()
                if time.time() - quiet_since > 1.0:
                    break
                continue
            quiet_since = None
            for key, _ in events:
                while True:
                    try:
                        data = key.fileobj.recv(65536)
                    except (BlockingIOError, OSError):
                        break
                    m = re.match(rb"SIP/2.0 (\d{3})", data)
                    if m and int(m.group(1)) >= 200:
                        self.finals[int(m.group(1))] += 1
        sel.close()

    def wait_sent(self, n, timeout=60.0):
        end = time.time() + timeout
        while self.sent < n and not self._done.is_set() and time.time() < end:
            time.sleep(0.01)

    def stop(self):
        self._stop.set()
        self.join()

    def join(self):
        self._done.wait(self.seconds + 5)
        self._stop.set()
        for t in self._threads:
            t.join(10)


class Peak:
    """The highest resident size (kB) of a process while it runs."""

    def __init__(self, rss_kb):
        self.rss_kb = rss_kb
        self.kb = rss_kb()
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.wait(0.02):
            try:
                self.kb = max(self.kb, self.rss_kb())
            except (OSError, TypeError):
                pass

    def __enter__(self):
        self._t.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._t.join()
        self.kb = max(self.kb, self.rss_kb())
