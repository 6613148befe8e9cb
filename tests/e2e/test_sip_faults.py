"""The SIP side of kelp against peers that do not behave like kelp: a full
router, UDP-only phones, requests outside any call, forged senders,
unreachable name servers and TCP connections left half open."""

import contextlib
import os
import re
import shutil
import socket
import subprocess
import threading
import time

import pytest

from flood import Flood, source_sockets
from kxbed import TONE_BUSY, TONE_DIAL, NetNs, coders_up, handset_down, lift_and_dial, ringing, tone, udp_socket

FULL = [(slot, "ssss") for slot in (2, 3, 4, 5)]


def sip_text(method, ruri, src, proto="UDP", call_id=None, cseq=1, from_uri=None, to_uri=None,
             headers=(), body=b"", ctype=None, tag="t1", to_tag=""):
    """One hand-made request from `src` (ip, port)."""
    call_id = call_id or "f%d-%f@%s" % (os.getpid(), time.time(), src[0])
    head = ["%s %s SIP/2.0" % (method, ruri),
            "Via: SIP/2.0/%s %s:%d;branch=z9hG4bK%s-%d;rport" % (proto, src[0], src[1],
                                                                  re.sub(r"\W", "", call_id), cseq),
            "From: <%s>;tag=%s" % (from_uri or "sip:tester@%s" % src[0], tag),
            "To: <%s>%s" % (to_uri or ruri, to_tag),
            "Call-ID: %s" % call_id,
            "CSeq: %d %s" % (cseq, method),
            "Contact: <sip:tester@%s:%d%s>" % (src[0], src[1], ";transport=tcp" if proto == "TCP" else ""),
            "Max-Forwards: 70"] + list(headers)
    if body and ctype != "":
        head.append("Content-Type: %s" % (ctype or "application/sdp"))
    head.append("Content-Length: %d" % len(body))
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body, call_id


def status_of(data):
    m = re.match(rb"SIP/2.0 (\d{3})", data)
    return int(m.group(1)) if m else None


def udp_ask(sock, dst, data, call_id, timeout=3.0):
    """Sends one request; returns the status codes of its answers, up to the
    first final one."""
    return [c for c, _ in udp_answers(sock, dst, data, call_id, timeout)]


def udp_answers(sock, dst, data, call_id, timeout=3.0):
    """Sends one request; returns (code, text) of its answers, up to the
    first final one."""
    sock.sendto(data, dst)
    codes = []
    end = time.time() + timeout
    sock.settimeout(0.2)
    while time.time() < end:
        try:
            got, _ = sock.recvfrom(65536)
        except socket.timeout:
            continue
        if ("Call-ID: %s\r\n" % call_id).encode() not in got:
            continue
        code = status_of(got)
        if code is None:
            continue
        codes.append((code, got.decode("latin-1")))
        if code >= 200:
            break
    return codes


def tcp_connect(ns, src_ip, dst):
    with NetNs(ns):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((src_ip, 0))
    s.settimeout(3)
    s.connect(dst)
    return s


def tcp_ask(sock, data, timeout=3.0):
    sock.sendall(data)
    buf = b""
    end = time.time() + timeout
    sock.settimeout(0.2)
    while time.time() < end:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            break
        buf += chunk
        for m in re.finditer(rb"SIP/2.0 (\d{3})", buf):
            if int(m.group(1)) >= 200:
                return int(m.group(1))
    return None


def options_answered(peer, router, proto="UDP", src=None):
    """The final answer to an OPTIONS from `peer` (from its address `src`,
    by default its own), or None."""
    src = src or peer.ip
    if proto == "UDP":
        s = udp_socket(peer.ns, src)
        try:
            data, cid = sip_text("OPTIONS", "sip:%s" % router.ip, s.getsockname())
            codes = udp_ask(s, (router.ip, 5060), data, cid)
            return codes[-1] if codes else None
        finally:
            s.close()
    s = tcp_connect(peer.ns, src, (router.ip, 5060))
    try:
        data, _ = sip_text("OPTIONS", "sip:%s" % router.ip, s.getsockname(), proto="TCP")
        return tcp_ask(s, data)
    finally:
        s.close()


def test_full_router_answers_on_udp_and_tcp(make_bed):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    r.start(boards=FULL)
    peer = bed.peers["raw"]
    assert options_answered(peer, r, "UDP") == 200
    assert options_answered(peer, r, "TCP") == 200
    # the first port calls the last one
    lift_and_dial(r, 0, "*31")
    ringing(r, 31)
    r.sim.offhook(31)
    coders_up(r, 0)
    coders_up(r, 31)
    r.sim.onhook(0)
    r.sim.onhook(31)
    assert r.kelp_alive()


def test_udp_only_phone_is_called_over_udp(make_bed):
    bed = make_bed(routers=1, peers=("phone",))
    peer = bed.peers["phone"]
    bed.extra_routes.append(("3", peer.ip))
    r = bed.routers[0]
    # a phone that speaks UDP only: nothing listens on its TCP port
    s = peer.udp(5060)
    s.settimeout(0.2)
    r.start()
    lift_and_dial(r, 0, "305")
    invite = None
    end = time.time() + 8
    while time.time() < end and invite is None:
        try:
            data, src = s.recvfrom(65536)
        except socket.timeout:
            continue
        if data.startswith(b"INVITE "):
            invite = data
    assert invite is not None, "no INVITE over UDP; log:\n" + r.log()[-3000:]
    assert re.search(rb"^Via: SIP/2.0/UDP ", invite, re.M | re.I), invite
    # refuse it: the caller hears busy
    head = invite.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    keep = [l for l in head.split("\r\n")[1:]
            if re.match(r"(Via|From|To|Call-ID|CSeq):", l, re.I)]
    keep = [l + ";tag=ph1" if l.lower().startswith("to:") else l for l in keep]
    s.sendto(("SIP/2.0 486 Busy Here\r\n" + "\r\n".join(keep) +
              "\r\nContent-Length: 0\r\n\r\n").encode(), src)
    tone(r, 0, TONE_BUSY)
    r.sim.onhook(0)


def tcp_flood(sock, requests, timeout=30.0):
    """Sends the requests over one connection while a reader takes the
    answers; returns the final codes that came back."""
    codes = []
    sent = []

    def reader():
        buf = b""
        sock.settimeout(0.2)
        end = time.time() + timeout
        last = time.time()
        while len(codes) < len(requests) and time.time() < end:
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                # all sent and nothing more for a while: the rest is lost
                if sent and time.time() - last > 2:
                    return
                continue
            last = time.time()
            if not chunk:
                return
            buf += chunk
            while True:
                m = re.search(rb"\r\n\r\n", buf)
                if not m:
                    break
                ln = re.search(rb"Content-Length: *(\d+)", buf[:m.end()], re.I)
                size = m.end() + (int(ln.group(1)) if ln else 0)
                if len(buf) < size:
                    break
                code = status_of(buf[:m.end()])
                buf = buf[size:]
                if code and code >= 200:
                    codes.append(code)

    t = threading.Thread(target=reader)
    t.start()
    for i in range(0, len(requests), 20):
        sock.sendall(b"".join(requests[i:i + 20]))
        # keep a bounded number of requests in flight
        end = time.time() + 5
        while len(codes) + 100 < i and time.time() < end:
            time.sleep(0.005)
    sent.append(True)
    t.join()
    return codes


@pytest.mark.parametrize("transport, sources", [("TCP", 1), ("UDP", 1), ("UDP", 64)])
def test_requests_outside_a_call_keep_memory_flat(make_bed, transport, sources):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    # freed blocks go back at once, so that the resident size shows leaks
    r.start(asan="detect_leaks=0:abort_on_error=0:quarantine_size_mb=0")
    peer = bed.peers["raw"]
    kinds = [("OPTIONS", "sip:%s" % r.ip, ()),
             ("REFER", "sip:05@%s" % r.ip, ("Refer-To: <sip:1@192.0.2.1>",)),
             ("PUBLISH", "sip:05@%s" % r.ip, ("Event: presence",)),
             ("SUBSCRIBE", "sip:05@%s" % r.ip, ("Event: presence",)),
             ("FROB", "sip:05@%s" % r.ip, ())]

    def text(src, i, tag, n=3000):
        m, ruri, hdr = kinds[i % len(kinds)] if n < 3000 else kinds[i % 2]
        return sip_text(m, ruri, src, proto=transport, call_id="%s%d-%s@%s" % (tag, i, src[0], peer.ip),
                        headers=hdr)[0]

    if transport == "TCP":
        # over TCP the stack keeps no finished transaction around: what
        # stays is what kelp keeps
        s = tcp_connect(peer.ns, peer.ip, (r.ip, 5060))
        src = s.getsockname()

        def flood(n, tag):
            return tcp_flood(s, [text(src, i, tag, n) for i in range(n)])
    else:
        # over UDP each answered request keeps its transaction for 32 s,
        # unless kelp refuses what a source, or all, would hold beyond
        # their share
        socks = source_sockets(peer, sources, bed.net)

        def flood(n, tag):
            f = Flood(lambda src, i: text(src, i, tag, n), r.ip, socks, n).start()
            f.join()
            return [c for c, k in f.finals.items() for _ in range(k)]

    # one of each: kelp does no transfers, so REFER is refused like PUBLISH
    if transport == "TCP":
        codes = flood(5, "one")
        assert codes == [200, 405, 405, 489, 501], codes
    # a first flood brings the allocator to its working size; a later one
    # must not grow the daemon.  On a loaded machine the events that kelp
    # has not yet taken from the stack pile up and grow it once more, but
    # a leak grows it in every flood, so one flat flood of three is enough.
    # (a stack under a flood may drop an answer now and then, and over UDP
    # what its socket cannot take is lost)
    least = 2950 if transport == "TCP" else 2400
    assert len(flood(3000, "warm")) >= least
    growth = []
    for k in range(3):
        before = r.rss_kb()
        assert len(flood(3000, "flood%d-" % k)) >= least
        growth.append(r.rss_kb() - before)
        if growth[-1] < 3072:
            break
    # (a handle kept per OPTIONS alone would be some 7 MB here)
    assert min(growth) < 3072, "3000 OPTIONS and REFER over %s from %d sources grew kelp by %s kB" % (
        transport, sources, growth)
    assert options_answered(peer, r) == 200
    assert options_answered(peer, r, "TCP") == 200


SDP = ("v=0\r\no=x 1 1 IN IP4 {ip}\r\ns=-\r\nc=IN IP4 {ip}\r\nt=0 0\r\n"
       "m=audio 7000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n")


def test_refused_invites_get_no_ringing(make_bed):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    r.start()
    peer = bed.peers["raw"]
    s = peer.udp(0)
    sdp = SDP.format(ip=peer.ip).encode()

    def invite(user):
        data, cid = sip_text("INVITE", "sip:%s@%s" % (user, r.ip), s.getsockname(), body=sdp)
        codes = udp_ask(s, (r.ip, 5060), data, cid, timeout=4)
        if codes and codes[-1] >= 300:
            # the ACK of a refusal, so that it is not sent again
            ack, _ = sip_text("ACK", "sip:%s@%s" % (user, r.ip), s.getsockname(), call_id=cid)
            s.sendto(ack, (r.ip, 5060))
        return codes

    # a handset lifted for dialling is busy: no ringing, no INFO later
    r.sim.offhook(5)
    tone(r, 5, TONE_DIAL)
    cases = [("05", 486),      # handset off-hook, dial tone
             ("abc", 404),     # no such user
             ("40", 500)]      # no such port
    for user, want in cases:
        codes = invite(user)
        assert codes and codes[-1] == want, (user, codes)
        assert 180 not in codes, (user, codes)
    st = r.sim.state(5)
    assert st["ring"] == 0 and st["tone"] == TONE_DIAL, st
    handset_down(r, 5)

    # a port that rings says so once; its caller gives up
    data, cid = sip_text("INVITE", "sip:05@%s" % r.ip, s.getsockname(), body=sdp)
    s.sendto(data, (r.ip, 5060))
    ringing(r, 5)
    # while it rings, it is busy for anybody else; the router answers the
    # first call before it takes the second, so that every answer of the
    # first has come with the second's 486
    data2, cid2 = sip_text("INVITE", "sip:05@%s" % r.ip, s.getsockname(), body=sdp)
    s.sendto(data2, (r.ip, 5060))
    s.settimeout(0.2)
    codes = {cid: [], cid2: []}
    end = time.time() + 10
    while codes[cid2][-1:] != [486] and time.time() < end:
        try:
            got = s.recv(65536)
        except socket.timeout:
            continue
        m = re.search(rb"\r\nCall-ID: ([^\r]+)\r\n", got)
        if m and m.group(1).decode() in codes and status_of(got):
            codes[m.group(1).decode()].append(status_of(got))
    assert codes[cid].count(180) == 1, codes
    assert codes[cid2][-1:] == [486] and 180 not in codes[cid2], codes
    cancel, _ = sip_text("CANCEL", "sip:05@%s" % r.ip, s.getsockname(), call_id=cid)
    s.sendto(cancel, (r.ip, 5060))
    r.sim.wait_state(5, lambda st: st["ring"] == 0, what="ringing stopped")


def test_info_digits_carry_a_content_type(make_bed):
    from test_sip import finish, prepare, sipp_argv, wait_bound
    bed = make_bed(routers=1, peers=("sipp",))
    peer = bed.peers["sipp"]
    bed.extra_routes.append(("3", peer.ip))
    r = bed.routers[0]
    r.start()
    work = prepare(bed)
    trace = os.path.join(work, "messages.log")
    p = peer.popen(sipp_argv(work, "uas_info.xml", peer, "-p", "5060", "-mp", "6000", "-t", "u1",
                             "-m", "1", "-trace_msg", "-message_file", trace),
                   cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    wait_bound(p)
    lift_and_dial(r, 0, "305")
    coders_up(r, 0, timeout=10)
    r.sim.dtmf(0, "5", 2)
    r.sim.pulse(0, "3")
    r.wait_log(r"got answer on INFO: 200", count=2, timeout=10)
    r.sim.onhook(0)
    rc, out = finish(p, work)
    assert rc == 0, out
    with open(trace, errors="replace") as f:
        text = f.read()
    infos = re.findall(r"INFO sip:[^\n]*\n((?:[^\n]+\n)*?)\n(tone:[^\n]*\ndigit:'.'\n)", text)
    assert [b for _, b in infos] == ["tone:1\ndigit:'5'\n", "tone:0\ndigit:'3'\n"], text[-3000:]
    for head, _ in infos:
        assert re.search(r"^Content-Type: *text/plain\s*$", head, re.M | re.I), head


def test_incoming_info_with_or_without_content_type(make_bed):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    r.start(fxo={6: "pulse"})
    peer = bed.peers["raw"]
    s = peer.udp(0)
    src = s.getsockname()
    dst = (r.ip, 5060)
    ruri = "sip:06@%s" % r.ip
    data, cid = sip_text("INVITE", ruri, src, body=SDP.format(ip=peer.ip).encode())
    answers = udp_answers(s, dst, data, cid, timeout=5)
    assert answers and answers[-1][0] == 200, [c for c, _ in answers]
    to_tag = re.search(r"^To: .*?(;tag=[^\s;]+)", answers[-1][1], re.M).group(1)
    ack, _ = sip_text("ACK", ruri, src, call_id=cid, to_tag=to_tag)
    s.sendto(ack, dst)
    dialled = ""
    for n, (digit, ctype) in enumerate((("5", ""), ("7", "text/plain"),
                                        ("9", "application/dtmf-relay"))):
        body = ("tone:0\ndigit:'%s'\n" % digit).encode()
        data, _ = sip_text("INFO", ruri, src, call_id=cid, cseq=2 + n, to_tag=to_tag,
                           body=body, ctype=ctype)
        assert udp_ask(s, dst, data, cid)[-1:] == [200], ctype
        dialled += digit
        r.sim.wait_state(6, lambda st: st["dialled"] == dialled, what="%s dialled" % dialled)
    bye, _ = sip_text("BYE", ruri, src, call_id=cid, cseq=9, to_tag=to_tag)
    assert udp_ask(s, dst, bye, cid)[-1:] == [200]


def test_refused_and_idle_tcp_connections_are_released(make_bed):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    r.start()
    peer = bed.peers["raw"]
    base = r.fd_count()
    # a peer that asked once and stays connected is dropped in seconds
    quiet = tcp_connect(peer.ns, peer.ip, (r.ip, 5060))
    data, _ = sip_text("OPTIONS", "sip:%s" % r.ip, quiet.getsockname(), proto="TCP")
    assert tcp_ask(quiet, data) == 200
    # 300 connections, each with one message the stack refuses, closed by the peer
    for _ in range(300):
        s = tcp_connect(peer.ns, peer.ip, (r.ip, 5060))
        s.sendall(b"HELLO THERE\r\n\r\n")
        s.close()
    end = time.time() + 10
    while r.fd_count() <= base + 100 and time.time() < end:
        time.sleep(0.05)
    assert r.fd_count() > base + 100, "the connections never reached kelp"
    end = time.time() + 30
    while r.fd_count() > base and time.time() < end:
        time.sleep(0.5)
    assert r.fd_count() <= base, "%d descriptors left over" % (r.fd_count() - base)
    quiet.settimeout(1)
    try:
        rest = quiet.recv(10)
    except ConnectionResetError:
        rest = b""
    assert rest == b"", "an idle connection was kept"
    quiet.close()
    assert options_answered(peer, r, "TCP") == 200
    assert options_answered(peer, r, "UDP") == 200


def dns_nxdomain(query):
    """The answer "no such name" to a DNS query: its id and question."""
    end = 12
    while end < len(query) and query[end]:
        end += query[end] + 1
    question = query[12:end + 5]
    return query[:2] + b"\x81\x83\x00\x01\x00\x00\x00\x00\x00\x00" + question


def call_with_a_named_contact(r, peer, s):
    """An answered call from `peer` to port 05 whose Contact is a host name."""
    src = s.getsockname()
    dst = (r.ip, 5060)
    ruri = "sip:05@%s" % r.ip
    data, cid = sip_text("INVITE", ruri, src, body=SDP.format(ip=peer.ip).encode())
    data = data.replace(b"Contact: <sip:tester@%s:%d>" % (src[0].encode(), src[1]),
                        b"Contact: <sip:tester@phone.nowhere.example>")
    s.sendto(data, dst)
    ringing(r, 5)
    r.sim.offhook(5)
    ok = None
    s.settimeout(0.2)
    end = time.time() + 5
    while ok is None and time.time() < end:
        try:
            got = s.recv(65536)
        except socket.timeout:
            continue
        if status_of(got) == 200 and ("Call-ID: %s\r\n" % cid).encode() in got:
            ok = got.decode("latin-1")
    assert ok, "the call was not answered"
    to_tag = re.search(r"^To: .*?(;tag=[^\s;]+)", ok, re.M).group(1)
    ack, _ = sip_text("ACK", ruri, src, call_id=cid, to_tag=to_tag)
    s.sendto(ack, dst)
    coders_up(r, 5)


@contextlib.contextmanager
def resolv_conf(r, text):
    """The same resolver file for the router's resolver and for its
    namespace, removed from /etc/netns afterwards."""
    netns_etc = "/etc/netns/" + r.ns
    os.makedirs(netns_etc, exist_ok=True)
    try:
        for d in (os.path.join(r.root, "etc"), netns_etc):
            with open(os.path.join(d, "resolv.conf"), "w") as f:
                f.write(text)
        yield
    finally:
        shutil.rmtree(netns_etc, ignore_errors=True)


def test_bye_to_a_name_without_a_reachable_name_server(make_bed):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    peer = bed.peers["raw"]
    # the router's name server lies on no network it has a route to (the
    # same file for the router's resolver, and for its namespace)
    with resolv_conf(r, "nameserver 192.0.2.53\n"):
        r.start()
        s = peer.udp(0)
        call_with_a_named_contact(r, peer, s)
        # hang up: the BYE needs the name; the daemon keeps answering meanwhile
        mark = r.log_mark()
        r.sim.onhook(5)
        t0 = time.time()
        while r.sim.state(5)["coder_running"]:
            assert time.time() - t0 < 15, "the call did not end"
            assert options_answered(peer, r) == 200, "kelp stopped answering"
            time.sleep(0.2)
        r.wait_log(r"got answer on BYE: 5\d\d", timeout=15, since=mark)
        for _ in range(5):
            assert options_answered(peer, r) == 200

        # the name server comes within reach: the stack asks it
        dns = peer.udp(53)
        dns.settimeout(0.5)
        with open(os.path.join(r.root, "etc", "resolv.conf"), "w") as f:
            f.write("nameserver %s\n" % peer.ip)
        time.sleep(6)
        call_with_a_named_contact(r, peer, s)
        mark = r.log_mark()
        r.sim.onhook(5)
        asked = b""
        end = time.time() + 20
        while "got answer on BYE" not in r.log()[mark:] and time.time() < end:
            try:
                q, addr = dns.recvfrom(4096)
            except socket.timeout:
                continue
            asked += q
            dns.sendto(dns_nxdomain(q), addr)
        dns.close()
        assert b"nowhere" in asked, "no query reached the new name server"
        r.wait_log(r"got answer on BYE: 5\d\d", timeout=1, since=mark)
        r.sim.wait_state(5, lambda st: not st["coder_running"], timeout=5, what="call ended")

        # a normal call works afterwards
        lift_and_dial(r, 0, "*05")
        ringing(r, 5)
        r.sim.onhook(0)
        r.sim.wait_state(5, lambda st: st["ring"] == 0, what="ringing stopped")
