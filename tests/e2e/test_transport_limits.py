"""kelp's TCP side against peers that hold connections: slow, silent and
oversized messages, a flood up to the descriptor limit, and a phone whose
one connection must outlive a quiet call."""

import os
import re
import resource
import signal
import socket
import threading
import time

import pytest

from kxbed import NetNs, prog, coders_down, coders_up, cpu_ticks, handset_down, local_call, ringing
from test_sip_faults import SDP, options_answered, sip_text, status_of, tcp_ask, tcp_connect

# kelp's limits, as a peer sees them
MSG_S = 5.0     # a message stalls no longer, and streams unanswered twice that
IDLE_S = 10.0   # a connection of no call carries nothing longer
SWEEP_S = 1.0


def closed_by_router(sock, timeout):
    """True when the router closes `sock` within `timeout` s."""
    sock.settimeout(0.2)
    end = time.time() + timeout
    while time.time() < end:
        try:
            if sock.recv(65536) == b"":
                return True
        except socket.timeout:
            continue
        except ConnectionResetError:
            return True
    return False


class TcpPhone:
    """A phone on one TCP connection, where nobody can connect to it: its
    Contact is the connection's own address, or `contact`, a private one
    (a phone behind NAT)."""

    def __init__(self, peer, router, contact=None, sock=None):
        self.router = router
        self.peer = peer
        self.s = sock or tcp_connect(peer.ns, peer.ip, (router.ip, 5060))
        self.src = contact or self.s.getsockname()
        self.buf = b""
        self.pongs = 0
        self.gone = False

    def take(self, chunk):
        """Adds what arrived; pongs between messages are counted."""
        self.buf += chunk
        while self.buf.startswith(b"\r\n"):
            self.buf = self.buf[2:]
            self.pongs += 1

    def ping(self, data=b"\r\n\r\n"):
        """A keep-alive, a ping by default; False when the router has
        closed the connection."""
        self.s.setblocking(False)
        try:
            self.s.sendall(data)
            while True:
                chunk = self.s.recv(65536)
                if not chunk:
                    self.gone = True
                    break
                self.take(chunk)
        except BlockingIOError:
            pass
        except OSError:
            self.gone = True
        return not self.gone

    def messages(self, timeout):
        """Whole messages that arrive within `timeout` s."""
        end = time.time() + timeout
        self.s.settimeout(0.2)
        while True:
            self.take(b"")
            m = re.search(rb"\r\n\r\n", self.buf)
            if m:
                head = self.buf[:m.end()]
                cl = re.search(rb"\r\n(?:Content-Length|l)\s*:\s*(\d+)", head, re.I)
                size = m.end() + (int(cl.group(1)) if cl else 0)
                if len(self.buf) >= size:
                    msg, self.buf = self.buf[:size], self.buf[size:]
                    yield msg
                    continue
            if time.time() > end:
                return
            try:
                chunk = self.s.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                return
            self.take(chunk)

    def wait(self, pred, timeout=5.0):
        for msg in self.messages(timeout):
            if pred(msg):
                return msg
        return None

    def call(self, port):
        """An answered call to `port`: returns (Call-ID, To tag)."""
        r = self.router
        ruri = "sip:%02d@%s" % (port, r.ip)
        data, cid = sip_text("INVITE", ruri, self.src, proto="TCP",
                             body=SDP.format(ip=self.peer.ip).encode())
        self.s.sendall(data)
        ringing(r, port)
        r.sim.offhook(port)
        ok = self.wait(lambda m: status_of(m) == 200 and cid.encode() in m)
        assert ok, "the call over TCP was not answered"
        to_tag = re.search(rb"\r\nTo: [^\r]*?(;tag=[^\s;]+)", ok).group(1).decode()
        ack, _ = sip_text("ACK", ruri, self.src, proto="TCP", call_id=cid, to_tag=to_tag)
        self.s.sendall(ack)
        coders_up(r, port)
        return cid, to_tag

    def answer(self, req):
        """200 to a request of the router."""
        head = req.split(b"\r\n\r\n")[0].split(b"\r\n")
        keep = [h for h in head[1:] if re.match(rb"(Via|From|To|Call-ID|CSeq)\s*:", h, re.I)]
        self.s.sendall(b"\r\n".join([b"SIP/2.0 200 OK"] + keep + [b"Content-Length: 0"]) + b"\r\n\r\n")

    def hang_up(self, port, cid, to_tag):
        r = self.router
        bye, _ = sip_text("BYE", "sip:%02d@%s" % (port, r.ip), self.src, proto="TCP", call_id=cid,
                          cseq=2, to_tag=to_tag)
        assert tcp_ask(self.s, bye) == 200
        coders_down(r, port)
        handset_down(r, port)

    def close(self):
        self.s.close()


def connect_or_none(ns, ip, port=5060):
    """A TCP connection from namespace `ns`, or None when it is refused."""
    with NetNs(ns):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(1)
    if s.connect_ex((ip, port)) == 0:
        return s
    s.close()
    return None


def test_slow_silent_and_oversized_messages(make_bed):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    # no quarantine of freed blocks, so that memory figures mean something
    r.start(asan="detect_leaks=0:quarantine_size_mb=0:abort_on_error=0")
    peer = bed.peers["raw"]
    dst = (r.ip, 5060)

    # a message larger than the router takes is refused, not read
    s = tcp_connect(peer.ns, peer.ip, dst)
    big, _ = sip_text("OPTIONS", "sip:%s" % r.ip, s.getsockname(), proto="TCP",
                      body=b"x" * 100000, ctype="text/plain")
    assert tcp_ask(s, big) == 413
    s.close()
    # fifty of them at once hold no megabytes each
    rss = r.rss_kb()
    conns = [tcp_connect(peer.ns, peer.ip, dst) for _ in range(50)]
    for c in conns:
        c.settimeout(5)
        try:
            c.sendall(big[:len(big) // 2] + b"x" * 900000)
        except OSError:
            pass  # the router gave up on it first
    grown = r.rss_kb() - rss
    for c in conns:
        c.close()
    assert grown < 10000, "50 oversized messages took %d kB" % grown

    # a peer that sends nothing, one that stops half way through, and ones
    # that send a byte a second, or every six seconds, of a message that
    # never ends: each is dropped within seconds
    data, _ = sip_text("OPTIONS", "sip:%s" % r.ip, (peer.ip, 5060), proto="TCP")
    cases = {"silent": None, "stalled": 0, "drip": 1.0, "slow drip": MSG_S + 1}
    socks = {name: tcp_connect(peer.ns, peer.ip, dst) for name in cases}
    socks["stalled"].sendall(data[:40])
    sent = dict.fromkeys(cases, 0)
    due = dict.fromkeys(cases, 0.0)
    t0 = time.time()
    open_ = dict(socks)
    while open_ and time.time() - t0 < IDLE_S + 2 * MSG_S + 3 * SWEEP_S:
        for name, sock in list(open_.items()):
            period = cases[name]
            if period and time.time() >= due[name] and sent[name] < len(data) - 4:
                due[name] = time.time() + period
                try:
                    sock.send(data[sent[name]:sent[name] + 1])
                    sent[name] += 1
                except OSError:
                    pass
            if closed_by_router(sock, 0.1):
                del open_[name]
        time.sleep(0.1)
    assert not open_, "still open after %.0f s: %s" % (time.time() - t0, sorted(open_))
    for sock in socks.values():
        sock.close()
    assert options_answered(peer, r, "TCP") == 200
    assert options_answered(peer, r, "UDP") == 200


# the largest message the router takes
MAX_MSG = 64 * 1024


def sized_options(r, src, size, in_body):
    """An OPTIONS of exactly `size` bytes, filled up in its body or in a
    header of its own."""
    cid = "sized-%d-%f" % (size, time.time())

    def make(n):
        if in_body:
            return sip_text("OPTIONS", "sip:%s" % r.ip, src, proto="TCP", call_id=cid,
                            body=b"x" * n, ctype="text/plain")[0]
        return sip_text("OPTIONS", "sip:%s" % r.ip, src, proto="TCP", call_id=cid,
                        headers=["X-Fill: " + "y" * n])[0]
    n = size // 2
    for _ in range(3):
        n += size - len(make(n))
    data = make(n)
    assert len(data) == size
    return data


def ask_in_pieces(peer, r, data, piece):
    """The answer's status to `data` sent over a fresh connection in pieces
    of `piece` bytes; None when the router closes without one."""
    s = tcp_connect(peer.ns, peer.ip, (r.ip, 5060))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        for i in range(0, len(data), piece):
            s.sendall(data[i:i + piece])
            if piece < len(data):
                time.sleep(0.002)  # so that the router reads it piece by piece
    except OSError:
        pass  # answered, or closed, before the end
    try:
        return tcp_ask(s, b"")
    except OSError:
        return None
    finally:
        s.close()


def test_messages_near_the_size_limit(make_bed):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    r.start(debug=3)
    peer = bed.peers["raw"]
    src = (peer.ip, 5060)
    pieces = (1 << 20, 8192, 1460, 512)
    # within the limit, every message is answered however its bytes arrive;
    # over it, one whose headers came whole gets 413
    cases = [(size, in_body, 200) for size in (MAX_MSG - 136, MAX_MSG - 1, MAX_MSG)
             for in_body in (False, True)]
    cases += [(size, True, 413) for size in (MAX_MSG + 4096, 2 * MAX_MSG)]
    wrong = []
    for size, in_body, want in cases:
        for piece in pieces:
            got = ask_in_pieces(peer, r, sized_options(r, src, size, in_body), piece)
            if got != want:
                wrong.append((size, "body" if in_body else "headers", piece, got))
    assert not wrong, "(size, filled in, piece, answer) not as they should be: %s" % wrong
    assert options_answered(peer, r, "TCP") == 200


class Backlog:
    """Requests sent on one connection as one stream of bytes, while what
    comes back is read; `hold`, kelp's pid, stops kelp while they queue."""

    def __init__(self, sock, data, hold=None):
        self.s = sock
        self.data = data
        self.sent = 0
        self.queued = 0  # bytes sent while kelp was stopped
        self.got = b""
        self.closed = False
        sender = threading.Thread(target=self._send, daemon=True)
        if hold:
            os.kill(hold, signal.SIGSTOP)
        try:
            sender.start()
            # until the socket buffers are full, or a while has passed
            end, last = time.time() + 0.3, -1
            while hold and time.time() < end and self.sent != last:
                last = self.sent
                time.sleep(0.1)
            self.queued = self.sent if hold else 0
        finally:
            if hold:
                os.kill(hold, signal.SIGCONT)
        self.sender = sender

    def _send(self):
        view = memoryview(self.data)
        try:
            while self.sent < len(view):
                self.sent += self.s.send(view[self.sent:self.sent + 65536])
        except OSError:
            pass  # the router closed it

    def answers(self, done, timeout=20.0):
        """Reads until `done(got)` holds, the router closes, or `timeout`."""
        self.s.settimeout(0.2)
        end = time.time() + timeout
        while not done(self.got) and time.time() < end:
            try:
                chunk = self.s.recv(1 << 16)
            except socket.timeout:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                self.closed = True
                break
            self.got += chunk
        self.sender.join(5)
        return self.got


def answered(got, tag):
    """Indices of the requests `tag`-N that got 200, those that got 503
    (beyond what one source may have the stack hold), and the other
    statuses that came back for them."""
    ok, busy, other = set(), set(), []
    for m in re.finditer(rb"SIP/2\.0 (\d{3})[^\r]*\r\n(?:[^\r]+\r\n)*?Call-ID: "
                         + re.escape(tag.encode()) + rb"-(\d+)@", got):
        i = int(m.group(2))
        if m.group(1) == b"200":
            ok.add(i)
        elif m.group(1) == b"503" and i not in busy:
            busy.add(i)
        else:
            other.append(int(m.group(1)))
    return ok, busy, other


def options_run(r, src, tag, count):
    """`count` OPTIONS of Call-ID `tag`-N, back to back."""
    return b"".join(sip_text("OPTIONS", "sip:%s" % r.ip, src, proto="TCP",
                             call_id="%s-%d@%s" % (tag, i, src[0]))[0] for i in range(count))


# backlogs within one message's bound, just over it and far over it
BACKLOGS = [0.9, 1.05, 2, 6, 16]


def small_window(peer, r):
    """A connection that takes few answers at a time."""
    with NetNs(peer.ns):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    s.bind((peer.ip, 0))
    s.settimeout(3)
    s.connect((r.ip, 5060))
    return s


@pytest.mark.parametrize("queued,late", [(False, False), (True, False), (True, True)],
                         ids=["pipelined", "queued", "answers read late"])
def test_every_request_of_a_backlog_is_answered(make_bed, queued, late):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    r.start(debug=3)
    peer = bed.peers["raw"]
    one = len(options_run(r, (peer.ip, 65535), "bl-x", 1))
    wrong = []
    for times in BACKLOGS:
        # more answers than the socket buffers take wait in kelp
        s = small_window(peer, r) if late else tcp_connect(peer.ns, peer.ip, (r.ip, 5060))
        tag = "bl%s-%s" % (times, queued)
        count = int(times * MAX_MSG / one) + 1
        data = options_run(r, s.getsockname(), tag, count)
        run = Backlog(s, data, hold=r.kelp_pid() if queued else None)
        if late:
            time.sleep(1)
        got = run.answers(lambda got: len(set.union(*answered(got, tag)[:2])) == count)
        ok, busy, other = answered(got, tag)
        assert options_answered(peer, r, "TCP") == 200
        # each request gets one answer; beyond what one source may have
        # held at once that is the admission's 503, never within one read
        if (len(ok | busy) != count or ok & busy or other or run.closed or
                (times < 1 and busy)):
            wrong.append((len(data), run.queued, len(ok), len(busy), count, other[:3],
                          run.closed))
        elif queued and times > 1:
            assert run.queued > MAX_MSG, "only %d bytes waited while kelp was stopped" % run.queued
        s.close()
    assert not wrong, \
        "(bytes, queued, answered, refused, of, other answers, closed) as they should not be: %s" % wrong


def test_a_backlog_whose_answers_wait_past_a_message_s_time_is_answered(make_bed):
    """kelp stops reading a connection while its answers wait; its last
    read before that ends within a request, whose rest waits in the socket.
    A reader that takes the answers only after a stalled message's time
    (not long enough for the sweep) gets every one, on the same
    connection."""
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    r.start(debug=3)
    peer = bed.peers["raw"]
    one = len(options_run(r, (peer.ip, 65535), "late-x", 1))
    s = small_window(peer, r)
    tag = "late"
    count = int(16 * MAX_MSG / one) + 1
    run = Backlog(s, options_run(r, s.getsockname(), tag, count))
    # held, the connection costs kelp nothing: no time-out fires again and again
    time.sleep(2 * SWEEP_S)
    ticks = cpu_ticks(r.kelp_pid())
    time.sleep(MSG_S)
    held_cpu = (cpu_ticks(r.kelp_pid()) - ticks) / 100.0
    got = run.answers(lambda got: len(set.union(*answered(got, tag)[:2])) == count)
    ok, busy, other = answered(got, tag)
    assert (len(ok | busy), other[:3], run.closed) == (count, [], False), \
        "%d of %d answered, %d refused, other answers %s, closed: %s; %d bytes back" % (
            len(ok), count, len(busy), other[:3], run.closed, len(got))
    assert held_cpu < 1.0, "kelp took %.2f s of CPU while the connection was held" % held_cpu
    s.close()


@pytest.mark.parametrize("queued", [False, True], ids=["pipelined", "queued"])
def test_a_bye_behind_a_backlog_ends_its_call(make_bed, queued):
    bed = make_bed(routers=1, peers=("phone",))
    r = bed.routers[0]
    r.start(debug=3)
    peer = bed.peers["phone"]
    phone = TcpPhone(peer, r)
    cid, to_tag = phone.call(5)
    tag = "bye-%s" % queued
    bye, _ = sip_text("BYE", "sip:05@%s" % r.ip, phone.src, proto="TCP", call_id=cid, cseq=2,
                      to_tag=to_tag)
    data = options_run(r, phone.src, tag, int(4 * MAX_MSG / len(bye))) + bye
    run = Backlog(phone.s, data, hold=r.kelp_pid() if queued else None)
    pat = rb"SIP/2\.0 200[^\r]*\r\n(?:[^\r]+\r\n)*?Call-ID: " + re.escape(cid.encode()) + rb"\r\n"
    got = run.answers(lambda got: re.search(pat, got))
    assert re.search(pat, got), "the BYE was not answered (%d bytes back, closed: %s)" % (
        len(got), run.closed)
    coders_down(r, 5)
    handset_down(r, 5)
    # the port is free again
    local_call(r, 0, 5)
    phone.close()


@pytest.mark.parametrize("second,want", [
    # a message over the bound behind one within it: refused, not read
    (dict(body=b"x" * (MAX_MSG + 4096), ctype="text/plain"), 413),
    # a body it would have to hold, announced and never sent
    (dict(headers=["Content-Length: 500000000"]), 413),
    # one within the bound is answered, however large
    (dict(body=b"x" * (MAX_MSG - 2048), ctype="text/plain"), 200),
], ids=["oversized", "huge length", "within"])
def test_a_message_behind_another_keeps_the_bound(make_bed, second, want):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    r.start(debug=3)
    peer = bed.peers["raw"]
    s = tcp_connect(peer.ns, peer.ip, (r.ip, 5060))
    src = s.getsockname()
    first = options_run(r, src, "first", 1)
    big, _ = sip_text("OPTIONS", "sip:%s" % r.ip, src, proto="TCP", call_id="second-0@x",
                      **second)
    if "headers" in second:
        big = re.sub(rb"Content-Length: 0\r\n", b"", big) + b"xx"
    run = Backlog(s, first + big)
    got = run.answers(lambda got: len(re.findall(rb"SIP/2\.0 \d{3}", got)) >= 2, timeout=8)
    assert answered(got, "first")[0] == {0}
    codes = [int(c) for c in re.findall(rb"SIP/2\.0 (\d{3})[^\r]*\r\n(?:[^\r]+\r\n)*?Call-ID: "
                                        rb"second-0@x", got)]
    assert codes == [want]
    s.close()
    assert options_answered(peer, r, "TCP") == 200


def test_a_peer_that_never_reads_its_answers_is_not_read_either(make_bed):
    kelp = "kelp_plain" if prog("kelp_plain") else "kelp"
    bed = make_bed(routers=1, peers=("raw", "other"))
    r = bed.routers[0]
    r.start(debug=0, kelp=kelp)
    peer = bed.peers["raw"]
    s = small_window(peer, r)
    data = options_run(r, s.getsockname(), "deaf", 2000)
    idle = r.rss_kb()
    s.setblocking(False)
    sent, peak = 0, idle
    moved = time.time()
    # kelp stops taking requests once the socket buffers are full, long
    # before the guard lets the connection go
    end = moved + MSG_S
    while time.time() < end and time.time() - moved < 1.0 and peak - idle < 131072:
        try:
            sent += s.send(data[sent % len(data):][:65536])
            moved = time.time()
        except BlockingIOError:
            time.sleep(0.01)
        peak = max(peak, r.rss_kb())
    assert time.time() - moved >= 1.0, \
        "kelp still reads after %d bytes, %d kB more" % (sent, peak - idle)
    assert peak - idle < 131072, "kelp grew by %d kB, %d bytes sent" % (peak - idle, sent)
    # what the deaf peer has the stack hold counts against it, not others
    assert options_answered(bed.peers["other"], r, "TCP") == 200
    # nothing comes of it: the guard lets it go
    assert closed_by_router(s, 2 * MSG_S + 3 * SWEEP_S)
    s.close()


# peers that each pipeline more than a read's worth of requests and never
# read an answer; what kelp keeps for each of them: the requests of one
# read and their answers
DEAF_PEERS, DEAF_EACH_KB = 300, 44


def test_many_peers_that_never_read_their_answers_hold_little_each(make_bed):
    kelp = "kelp_plain" if prog("kelp_plain") else "kelp"
    bed = make_bed(routers=1, peers=("raw", "other"))
    r = bed.routers[0]
    r.start(debug=0, kelp=kelp)
    peer = bed.peers["raw"]
    idle = r.rss_kb()
    socks = []
    for i in range(DEAF_PEERS):
        s = small_window(peer, r)
        data = options_run(r, s.getsockname(), "deaf%d" % i, 2 * MAX_MSG // 300)
        s.setblocking(False)
        try:
            s.send(data)
        except BlockingIOError:
            pass
        socks.append(s)
    # kelp takes a read of each and stops there
    time.sleep(1.5)
    grown = r.rss_kb() - idle
    assert grown < DEAF_PEERS * DEAF_EACH_KB, "kelp grew by %d kB for %d peers" % (grown, DEAF_PEERS)
    assert options_answered(bed.peers["other"], r, "TCP") == 200
    for s in socks:
        s.close()


def start_with_fd_limit(router, limit, **kw):
    """Starts kelp with at most `limit` descriptors; the test's own limit
    stays, so that a failing test leaves the next one its descriptors."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    router.start(preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard)), **kw)
    with open("/proc/%d/limits" % router.kelp_pid()) as f:
        soft = int(re.search(r"Max open files\s+(\d+)", f.read()).group(1))
    assert soft == limit, "kelp runs with %d descriptors, not %d" % (soft, limit)


def router_closed(socks):
    """Indices of `socks` whose far end the router has closed by now."""
    out = []
    for i, s in enumerate(socks):
        s.setblocking(False)
        try:
            if s.recv(1) == b"":
                out.append(i)
        except BlockingIOError:
            pass
        except ConnectionResetError:
            out.append(i)
    return out


def fd_files(pid):
    """kelp's descriptors of files and devices, by number."""
    d = "/proc/%d/fd" % pid
    out = {}
    for f in os.listdir(d):
        try:
            target = os.readlink(os.path.join(d, f))
        except OSError:
            continue
        if target.startswith("/"):
            out[int(f)] = target
    return out


def fd_kinds(pid):
    d = "/proc/%d/fd" % pid
    out = []
    for f in sorted(os.listdir(d), key=int):
        try:
            out.append("%s=%s" % (f, os.readlink(os.path.join(d, f))))
        except OSError:
            pass
    return " ".join(out)


def close_and_count_left(r, pid, held, base):
    """Closes the flood's connections: within two idle times the router is
    back to the descriptors it had before."""
    for s in held:
        s.close()
    end = time.time() + 2 * IDLE_S
    while r.fd_count() > base and time.time() < end:
        time.sleep(0.5)
    left = r.fd_count() - base
    assert left <= 0, "%d descriptors left: %s" % (left, fd_kinds(pid))


def test_flood_to_the_descriptor_limit(make_bed):
    bed = make_bed(routers=1, peers=("phone", "flood"))
    r = bed.routers[0]
    # the descriptor limit of a small router
    start_with_fd_limit(r, 1024, debug=3)
    pid = r.kelp_pid()
    base = r.fd_count()
    flood = bed.peers["flood"]

    def calls():
        # a call between two ports (over UDP), and one from a TCP phone
        local_call(r, 0, 5)
        phone = TcpPhone(bed.peers["phone"], r)
        cid, to_tag = phone.call(3)
        phone.hang_up(3, cid, to_tag)
        phone.close()
        assert options_answered(bed.peers["phone"], r, "UDP") == 200

    # a peer that keeps opening connections and never sends a byte, more
    # of them than the router has descriptors, for as long as the calls
    # below take
    mark = r.log_mark()
    held = []
    stop = threading.Event()

    def flood_peer():
        while not stop.is_set() and len(held) < 4000:
            s = connect_or_none(flood.ns, r.ip)
            if s:
                held.append(s)

    flooder = threading.Thread(target=flood_peer)
    flooder.start()
    try:
        end = time.time() + 20
        while len(held) < 1100 and time.time() < end:
            time.sleep(0.2)
        assert len(held) >= 1100, "%d connections got through" % len(held)
        # the stack neither spins nor fills the log at the limit
        ticks = cpu_ticks(pid)
        time.sleep(3)
        used = cpu_ticks(pid) - ticks
        assert used < 150, "kelp used %d of 300 ticks over the flood" % used
        assert r.fd_count() < 1024
        calls()
    finally:
        stop.set()
        flooder.join()
    logged = r.log_mark() - mark
    assert logged < 2000000, "%d bytes of log over the flood" % logged
    close_and_count_left(r, pid, held, base)
    calls()


def ask_options(r, s):
    """An OPTIONS over the connection `s`; the status of its answer."""
    data, _ = sip_text("OPTIONS", "sip:%s" % r.ip, s.getsockname(), proto="TCP")
    return tcp_ask(s, data)


def test_above_the_share_the_oldest_unanswered_connections_go(make_bed):
    bed = make_bed(routers=1, peers=("flood",))
    r = bed.routers[0]
    # half of 128 descriptors for TCP peers: the limit itself stays out of reach
    start_with_fd_limit(r, 128)
    share = 64
    flood = bed.peers["flood"]
    dst = (r.ip, 5060)

    # the oldest connection is answered, and stays; the numbers of the ones
    # that went before it come first in the router's table, for newer ones
    early = [tcp_connect(flood.ns, flood.ip, dst) for _ in range(10)]
    base = r.fd_count()
    asked = tcp_connect(flood.ns, flood.ip, dst)
    assert ask_options(r, asked) == 200
    for s in early:
        s.close()
    end = time.time() + 5
    while r.fd_count() > base + 1 - len(early) and time.time() < end:
        time.sleep(0.1)
    time.sleep(2 * SWEEP_S)
    # silent ones below the share, seen by the sweep (a fresh socket's
    # last-send time must not make them look answered), then more of them
    silent = [tcp_connect(flood.ns, flood.ip, dst) for _ in range(share // 2)]
    time.sleep(2 * SWEEP_S)
    assert ask_options(r, asked) == 200
    silent += [tcp_connect(flood.ns, flood.ip, dst) for _ in range(100 - len(silent))]
    # the stack takes connections in order: once the last one is answered,
    # every one before it has been counted
    last = tcp_connect(flood.ns, flood.ip, dst)
    assert ask_options(r, last) == 200
    over = 1 + len(silent) + 1 - share
    end = time.time() + 5
    while len(router_closed(silent)) < over and time.time() < end:
        time.sleep(0.1)
    time.sleep(0.5)
    gone = router_closed(silent)
    assert len(gone) == over, "%d of %d silent connections closed" % (len(gone), len(silent))
    assert max(gone) < len(silent) // 2, "not the oldest ones closed: %s" % gone
    assert ask_options(r, asked) == 200
    for s in silent + [asked, last]:
        s.close()


def test_a_backlog_above_the_share_pushes_out_its_oldest(make_bed):
    bed = make_bed(routers=1, peers=("flood",))
    r = bed.routers[0]
    start_with_fd_limit(r, 128)
    share = 64
    flood = bed.peers["flood"]
    dst = (r.ip, 5060)

    # answered connections, which stay while unanswered ones can go
    answered = [tcp_connect(flood.ns, flood.ip, dst) for _ in range(share - 4)]
    for s in answered:
        assert ask_options(r, s) == 200
    # a backlog that kelp takes in a burst: each connection beyond the share
    # pushes out one of the burst, while the stack releases the ones before
    pid = r.kelp_pid()
    os.kill(pid, signal.SIGSTOP)
    try:
        burst = [tcp_connect(flood.ns, flood.ip, dst) for _ in range(20)]
    finally:
        os.kill(pid, signal.SIGCONT)
    # the stack takes connections in order: once the last one is answered,
    # every one before it has been counted
    last = tcp_connect(flood.ns, flood.ip, dst)
    assert ask_options(r, last) == 200
    over = len(answered) + len(burst) + 1 - share
    end = time.time() + 5
    while len(router_closed(burst)) < over and time.time() < end:
        time.sleep(0.1)
    time.sleep(0.5)
    assert router_closed(burst) == list(range(over)), "not the oldest of the burst closed"
    assert router_closed(answered) == []
    for s in answered + burst + [last]:
        s.close()


def test_a_flood_at_the_descriptor_limit_itself(make_bed):
    bed = make_bed(routers=1, peers=("flood",))
    r = bed.routers[0]
    # so few descriptors that the connections kelp keeps reach the limit
    # itself, not only the share kept from TCP peers
    limit = 80
    start_with_fd_limit(r, limit, debug=3)
    pid = r.kelp_pid()
    base = r.fd_count()
    files = fd_files(pid)
    flood = bed.peers["flood"]
    mark = r.log_mark()
    t0 = time.time()
    held = []
    for _ in range(300):
        s = connect_or_none(flood.ns, r.ip)
        if s:
            held.append(s)
    assert r.fd_count() <= limit
    # the stack neither spins on a connection it cannot take nor leaves it
    # waiting: each one beyond the free descriptors is closed at once
    ticks = cpu_ticks(pid)
    time.sleep(3)
    used = cpu_ticks(pid) - ticks
    assert used < 150, "kelp used %d of 300 ticks at the limit" % used
    closed = sum(closed_by_router(s, 0.1) for s in held)
    assert closed >= len(held) - (limit - base), \
        "%d of %d connections closed with %d descriptors free" % (closed, len(held), limit - base)
    elapsed = time.time() - t0
    log = r.log()[mark:]
    said = log.count("kelp_tcp(): no descriptor left: TCP connection refused")
    assert 1 <= said <= elapsed + 2, "the refusal logged %d times in %.0f s" % (said, elapsed)
    assert len(log) < 200 * len(held), "%d bytes of log over the flood" % len(log)
    # to the stack the limit is a "try again", not a failure
    assert "Too many open files" not in log
    close_and_count_left(r, pid, held, base)
    assert fd_files(pid) == files
    assert options_answered(flood, r, "TCP") == 200
    assert options_answered(flood, r, "UDP") == 200


# a phone's private Contact behind NAT, which no route reaches
NAT_CONTACT = ("192.168.77.10", 5060)


@pytest.mark.parametrize("contact,ping_s,ping", [
    (None, None, None),
    (NAT_CONTACT, None, None),
    # pings more often than the pause that ends a wait for an answer
    (None, MSG_S / 3, b"\r\n\r\n"),
    (NAT_CONTACT, MSG_S + 1, b"\r\n\r\n"),
    # a bare CRLF, which needs no pong
    (None, MSG_S / 3, b"\r\n"),
], ids=["quiet", "behind NAT", "keep-alives", "keep-alives behind NAT", "CRLF keep-alives"])
def test_a_call_keeps_its_tcp_connection(make_bed, contact, ping_s, ping):
    bed = make_bed(routers=1, peers=("phone",))
    r = bed.routers[0]
    r.start()
    peer = bed.peers["phone"]
    phone = TcpPhone(peer, r, contact)
    cid, _ = phone.call(5)
    # a connection of no call, which goes meanwhile
    other = tcp_connect(peer.ns, peer.ip, (r.ip, 5060))
    data, _ = sip_text("OPTIONS", "sip:%s" % r.ip, other.getsockname(), proto="TCP")
    assert tcp_ask(other, data) == 200
    other.settimeout(0)
    pings = 0
    other_open = True
    end = time.time() + max(IDLE_S, 2 * MSG_S) + 3 * SWEEP_S
    while time.time() < end:
        if ping_s:
            assert phone.ping(ping), "the call's connection closed after %d pings" % pings
            pings += 1
        wake = time.time() + (ping_s or 1.0)
        while other_open and time.time() < wake:
            other_open = not closed_by_router(other, 0.2)
        time.sleep(max(0.0, wake - time.time()))
    assert not other_open, "an idle connection was kept"
    other.close()
    # the router hangs up: its BYE reaches the phone over the call's connection
    mark = r.log_mark()
    r.sim.onhook(5)
    bye = phone.wait(lambda m: m.startswith(b"BYE ") and cid.encode() in m, timeout=5)
    assert bye, "the BYE did not reach the phone:\n%s" % r.log()[mark:][-3000:]
    # each ping got its pong
    if ping == b"\r\n\r\n":
        assert phone.pongs == pings
    phone.answer(bye)
    coders_down(r, 5)
    assert not re.search(r"connect\(tcp/\[192\.168\.77\.10\]", r.log()[mark:])
    # with the call gone, its connection is one of no call
    assert closed_by_router(phone.s, IDLE_S + 3 * SWEEP_S), "the connection of an ended call was kept"
    phone.close()


def test_a_call_whose_connection_went_is_reached_at_its_contact(make_bed):
    bed = make_bed(routers=1, peers=("phone",))
    r = bed.routers[0]
    r.start()
    peer = bed.peers["phone"]
    with NetNs(peer.ns):
        lsn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsn.bind((peer.ip, 0))
    lsn.listen(4)
    lsn.settimeout(5)
    phone = TcpPhone(peer, r, lsn.getsockname())
    cid, _ = phone.call(5)
    # the phone's connection goes, the call stays
    mark = r.log_mark()
    phone.close()
    r.wait_log(r"kelp_tcp\(\): [\d.]+:\d+: the call's connection went", since=mark)
    # the router hangs up: its BYE goes to the Contact
    r.sim.onhook(5)
    try:
        conn, _ = lsn.accept()
    except socket.timeout:
        raise AssertionError("the BYE did not reach the Contact:\n%s" % r.log()[mark:][-3000:])
    at_contact = TcpPhone(peer, r, sock=conn)
    bye = at_contact.wait(lambda m: m.startswith(b"BYE ") and cid.encode() in m, timeout=5)
    assert bye, "no BYE at the Contact"
    at_contact.answer(bye)
    coders_down(r, 5)
    at_contact.close()
    lsn.close()
