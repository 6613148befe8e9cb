"""Floods of SIP requests, from outside any call and inside one, from one
source address or from many, and the resident size of a daemon under
them; shared by the flood tests and the flood benchmark."""

import collections
import re
import resource
import selectors
import socket
import threading
import time

from kxbed import NetNs, ringing, sh, udp_socket
from raw_sip import Uac


def _sdp(ip):
    return ("v=0\r\no=x 1 1 IN IP4 {ip}\r\ns=-\r\nc=IN IP4 {ip}\r\nt=0 0\r\n"
            "m=audio 7000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n").format(ip=ip).encode()


# a request a UDP datagram still carries whole
LARGE = 60 * 1024
# floods from outside a call, and inside one (`dialog`)
OUTSIDE = ("options", "update", "bye", "invite", "ack", "large", "again")
INSIDE = ("info", "options_in", "subscribe", "ack_in")


def request(kind, router_ip, src, n):
    """Request number `n` of a flood of `kind` from `src` (ip, port):
    OPTIONS, an UPDATE or BYE of no call (481), an INVITE of the busy
    port 05 (486) whose answer is never acknowledged, an ACK of no call
    (a fresh Call-ID, every other one with a To tag), an OPTIONS of 60 kB,
    or ("again") OPTIONS each sent four times."""
    if kind == "again":
        kind, n = "options", n - n % 4
    method = {"options": "OPTIONS", "update": "UPDATE", "bye": "BYE", "invite": "INVITE",
              "ack": "ACK", "large": "OPTIONS"}[kind]
    cid = "fl%s%d-%s-%d" % (kind[0], n, src[0], src[1])
    ruri = "sip:%s" % router_ip if method == "OPTIONS" else "sip:05@%s" % router_ip
    tagged = kind in ("update", "bye") or (kind == "ack" and n % 2)
    body = _sdp(src[0]) if kind == "invite" else b""
    head = ["%s %s SIP/2.0" % (method, ruri),
            "Via: SIP/2.0/UDP %s:%d;branch=z9hG4bK%s;rport" % (src[0], src[1], re.sub(r"\W", "", cid)),
            "From: <sip:flood@%s>;tag=f%d" % (src[0], n),
            "To: <%s>%s" % (ruri, ";tag=nosuch%d" % n if tagged else ""),
            "Call-ID: %s" % cid,
            "CSeq: 1 %s" % method,
            "Contact: <sip:flood@%s:%d>" % (src[0], src[1]),
            "Max-Forwards: 70"]
    if kind == "large":
        head.append("Content-Type: text/plain")
        body = b"x" * (LARGE - 400)
    elif body:
        head.append("Content-Type: application/sdp")
    head.append("Content-Length: %d" % len(body))
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


class Dialog:
    """A call of a raw caller on `peer` to port `port` of `router`:
    answered (the caller's ACK sent) or, with early, ringing with the To
    tag of its 180.  Its requests can come from any source address."""

    def __init__(self, peer, router, port, early=False):
        self.r, self.port, self.early = router, port, early
        self.uac = Uac(peer, router, "%02d" % port)
        self.uac.send("INVITE", _sdp(peer.ip))
        self.invite_branch = self.uac.branch
        assert 180 in self.uac.responses("INVITE", until=180)
        ringing(router, port)
        if early:
            self.to_tag = re.search(r"(?m)^To:.*?(;tag=[^;\s]+)", self.uac.last).group(1)
        else:
            router.sim.offhook(port)
            assert self.uac.responses("INVITE")[-1] == 200
            self.uac.ack()
            self.to_tag = self.uac.to_tag

    def request(self, kind, src, n):
        """Request `n` of a flood of `kind` inside the call, from `src`:
        INFO, OPTIONS, SUBSCRIBE (489), or an ACK of the 2xx."""
        u = self.uac
        method = {"info": "INFO", "options_in": "OPTIONS", "subscribe": "SUBSCRIBE",
                  "ack_in": "ACK"}[kind]
        cseq = 1 if method == "ACK" else n + 10
        head = ["%s sip:%s@%s SIP/2.0" % (method, u.user, self.r.ip),
                "Via: SIP/2.0/UDP %s:%d;branch=z9hG4bKdl%s%d-%d;rport" % (src[0], src[1], kind, n, src[1]),
                "From: <sip:tester@%s>;tag=%s" % (u.peer.ip, u.from_tag),
                "To: <sip:%s@%s>%s" % (u.user, self.r.ip, self.to_tag),
                "Call-ID: %s" % u.cid, "CSeq: %d %s" % (cseq, method),
                "Contact: <sip:tester@%s:%d>" % (src[0], src[1]),
                "Max-Forwards: 70"]
        if method == "SUBSCRIBE":
            head.append("Event: dialog")
        head.append("Content-Length: 0")
        return ("\r\n".join(head) + "\r\n\r\n").encode()

    def end(self):
        """The caller hangs up (or cancels) and the port is put down."""
        u = self.uac
        if self.early:
            u.send("CANCEL", cseq=1, branch=self.invite_branch)
            u.responses("CANCEL")
        else:
            u.cseq = 10 ** 9
            u.send("BYE")
            u.responses("BYE")
        self.r.sim.onhook(self.port)
        self.r.sim.wait_state(self.port, lambda s: s["ring"] == 0, 15, "ringing stopped")
        u.sock.close()


def make(kind, router_ip, dialog=None):
    """The request function (src, n) of a flood of `kind`."""
    if kind in INSIDE:
        return lambda src, n: dialog.request(kind, src, n)
    return lambda src, n: request(kind, router_ip, src, n)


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


# what kelp's address space may grow by under a flood: beyond it an
# allocation fails
AS_LIMIT = 128 << 20


def vm_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int([l for l in f if l.startswith("VmSize:")][0].split()[1])


def start_capped(r, kelp, debug=3):
    """kelp started with its address space capped at what it takes at
    start (measured in a first start) and AS_LIMIT more."""
    r.start(debug=debug, kelp=kelp)
    limit = vm_kb(r.kelp_pid()) * 1024 + AS_LIMIT
    r.stop()

    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    r.start(debug=debug, kelp=kelp, preexec=cap)
    return limit


def invite_text(router, user, via, contact, cid, body):
    """An INVITE of `user` sent through the proxy `via` (ip, port) for a
    caller at `contact` (ip, port), as a proxy that does not record-route
    forwards it."""
    return ("\r\n".join([
        "INVITE sip:%s@%s SIP/2.0" % (user, router.ip),
        "Via: SIP/2.0/UDP %s:%d;branch=z9hG4bKpx%s;rport" % (via[0], via[1], cid),
        "Via: SIP/2.0/UDP %s:%d;branch=z9hG4bKuc%s" % (contact[0], contact[1], cid),
        "From: <sip:caller@%s>;tag=c%s" % (contact[0], cid),
        "To: <sip:%s@%s>" % (user, router.ip),
        "Call-ID: %s" % cid, "CSeq: 1 INVITE",
        "Contact: <sip:caller@%s:%d>" % contact, "Max-Forwards: 69",
        "Content-Type: application/sdp", "Content-Length: %d" % len(body)]) + "\r\n\r\n").encode() + body


def in_call_text(method, router, user, src, cid, to_tag, cseq):
    """ACK or BYE of the call `cid`, straight from the caller's host."""
    return ("\r\n".join([
        "%s sip:%s@%s SIP/2.0" % (method, user, router.ip),
        "Via: SIP/2.0/UDP %s:%d;branch=z9hG4bKuc%s%s" % (src[0], src[1], method, cid),
        "From: <sip:caller@%s>;tag=c%s" % (src[0], cid),
        "To: <sip:%s@%s>%s" % (user, router.ip, to_tag),
        "Call-ID: %s" % cid, "CSeq: %d %s" % (cseq, method),
        "Max-Forwards: 70", "Content-Length: 0"]) + "\r\n\r\n").encode()


def answers(sock, cid, method, until=200, timeout=5.0):
    """(code, text) of the answers to `method` of the call `cid`, up to the
    first one >= `until`."""
    got = []
    end = time.time() + timeout
    sock.settimeout(0.2)
    while time.time() < end:
        try:
            data = sock.recv(65536).decode("latin-1")
        except OSError:
            continue
        if ("Call-ID: %s\r\n" % cid) not in data or (" %s\r\n" % method) not in data.split("CSeq:", 1)[-1][:40]:
            continue
        code = int(data.split(" ", 2)[1])
        got.append((code, data))
        if code >= until:
            break
    return got


class TcpFlood:
    """OPTIONS pipelined over one TCP connection from each of `ips` (in the
    namespace `ns`), sent as fast as the connections take them for
    `seconds`, the answers read meanwhile: the backlog a connection
    carries.  Counts requests sent and final answers, by status."""

    def __init__(self, router_ip, ns, ips, seconds):
        self.ip, self.ns, self.ips, self.seconds = router_ip, ns, ips, seconds
        self.sent = 0
        self.finals = collections.Counter()
        self._lock = threading.Lock()
        self._threads = []

    def answered(self):
        return sum(self.finals.values())

    def start(self):
        self.end = time.time() + self.seconds
        for ip in self.ips:
            with NetNs(self.ns):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((ip, 0))
            s.settimeout(3)
            s.connect((self.ip, 5060))
            for f in (self._send, self._read):
                t = threading.Thread(target=f, args=(s,), daemon=True)
                t.start()
                self._threads.append(t)
        return self

    def _send(self, s):
        src, n = s.getsockname(), 0
        while time.time() < self.end:
            batch = []
            for _ in range(50):
                cid = "tb%d-%s-%d" % (n, src[0], src[1])
                batch.append(("OPTIONS sip:%s SIP/2.0\r\nVia: SIP/2.0/TCP %s:%d;branch=z9hG4bK%s\r\n"
                              "From: <sip:flood@%s>;tag=t%d\r\nTo: <sip:%s>\r\nCall-ID: %s\r\n"
                              "CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n"
                              % (self.ip, src[0], src[1], re.sub(r"\W", "", cid), src[0], n, self.ip,
                                 cid)).encode())
                n += 1
            try:
                s.sendall(b"".join(batch))
            except OSError:
                return
            with self._lock:
                self.sent += len(batch)

    def _read(self, s):
        buf = b""
        s.settimeout(0.2)
        while time.time() < self.end + 2:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not chunk:
                break
            buf += chunk
            last = 0
            with self._lock:
                for m in re.finditer(rb"SIP/2.0 (\d{3}) ", buf):
                    last = m.end()
                    if int(m.group(1)) >= 200:
                        self.finals[int(m.group(1))] += 1
            # what follows the last status line may hold the start of the next
            buf = buf[last:] if last else buf[-16:]
        s.close()

    def join(self):
        for t in self._threads:
            t.join(self.seconds + 10)
