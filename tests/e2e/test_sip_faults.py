"""The SIP side of kelp against peers that do not behave like kelp: a full
router, UDP-only phones, requests outside any call, forged senders,
unreachable name servers and TCP connections left half open."""

import os
import re
import socket
import time

from kxbed import NetNs

FULL = [(slot, "ssss") for slot in (2, 3, 4, 5)]


def sip_text(method, ruri, src, proto="UDP", call_id=None, cseq=1, from_uri=None, to_uri=None,
             headers=(), body=b"", ctype=None, tag="t1"):
    """One hand-made request from `src` (ip, port)."""
    call_id = call_id or "f%d-%f@%s" % (os.getpid(), time.time(), src[0])
    head = ["%s %s SIP/2.0" % (method, ruri),
            "Via: SIP/2.0/%s %s:%d;branch=z9hG4bK%s-%d;rport" % (proto, src[0], src[1],
                                                                  re.sub(r"\W", "", call_id), cseq),
            "From: <%s>;tag=%s" % (from_uri or "sip:tester@%s" % src[0], tag),
            "To: <%s>" % (to_uri or ruri),
            "Call-ID: %s" % call_id,
            "CSeq: %d %s" % (cseq, method),
            "Contact: <sip:tester@%s:%d%s>" % (src[0], src[1], ";transport=tcp" if proto == "TCP" else ""),
            "Max-Forwards: 70"] + list(headers)
    if body:
        head.append("Content-Type: %s" % (ctype or "application/sdp"))
    head.append("Content-Length: %d" % len(body))
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body, call_id


def status_of(data):
    m = re.match(rb"SIP/2.0 (\d{3})", data)
    return int(m.group(1)) if m else None


def udp_ask(sock, dst, data, call_id, timeout=3.0):
    """Sends one request; returns the status codes of its answers, up to the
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
        codes.append(code)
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


def options_answered(peer, router, proto="UDP"):
    if proto == "UDP":
        s = peer.udp(0)
        try:
            data, cid = sip_text("OPTIONS", "sip:%s" % router.ip, s.getsockname())
            codes = udp_ask(s, (router.ip, 5060), data, cid)
            return codes[-1] if codes else None
        finally:
            s.close()
    s = tcp_connect(peer.ns, peer.ip, (router.ip, 5060))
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
    assert r.kelp_alive()
