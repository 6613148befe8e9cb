"""What the admission of requests leaves the router's own traffic: two
routers of one route table calling each other as fast as they go for
longer than the stack keeps an ended call's BYE (32 s over UDP), every
call set up and ended; a stranger who rings many ports and fills its
calls with requests leaves another caller's calls their ACK and BYE; and
hosts that made themselves known to kelp, flooding, leave another known
peer, a stranger and the SIP server their requests.

kelp_plain (built without the sanitizers) runs where there is one: these
are about rates, and the sanitizers' cost would only slow the calls."""

import re
import time

import pytest

import bench_setup as bs
from flood import Dialog, Flood, Peak, _sdp, answers, invite_text, request, source_sockets, start_capped
from kxbed import FULL_BOARDS, TONE_DIAL, coders_down, coders_up, lift_and_dial, prog, ringing, tone
from raw_sip import Callee, Uac
from test_call_states import ACCOUNT
from test_floods import BOUND_KB, registers
from test_sip_faults import options_answered, sip_text, udp_ask

KELP = "kelp_plain" if prog("kelp_plain") else "kelp"
# the stack keeps an ended call's BYE 32 s: well past it
FULL_SPEED_S = 70.0


def full_pair(make_bed, debug=0):
    bed = make_bed(routers=2)
    for r in bed.routers:
        r.start(boards=FULL_BOARDS, debug=debug, kelp=KELP)
    return bed.routers


def test_two_routers_calling_as_fast_as_they_go_set_up_and_end_every_call(make_bed):
    r1, r2 = full_pair(make_bed)
    r2.sim.cmd("autoanswer on")
    # run_calls stops on a port that keeps its call or does not come
    # back to idle; a call refused (503, busy) or whose ACK was dropped
    # (no voice on the called side) is a failed call
    done, failed, setups, wall = bs.run_calls(r1, r2, sorted(r1.ports), FULL_SPEED_S)
    rate = done / wall
    assert failed == 0, "%d of %d calls failed at %.0f calls/s" % (failed, done + failed, rate)
    # more calls in the stack's 32 s than a bound shared by all calls held
    assert done > 2000, "%d calls in %.0f s" % (done, wall)
    for k in sorted(r2.ports):
        s = r2.sim.state(k)
        assert not s["coder_running"] and not s["ring"], "port %02d of router 2: %r" % (k, s)
    assert r1.kelp_alive() and r2.kelp_alive()


# a stranger's calls: it rings this many ports, each with this many INFO
# (held for the stack's 32 s, more than a call may hold)
STRANGER_CALLS, INFO_EACH = 20, 48


def test_a_stranger_ringing_many_ports_leaves_other_calls_their_ack_and_bye(make_bed):
    bed = make_bed(routers=2, peers=("raw",))
    r1, r2 = bed.routers
    r1.start(boards=FULL_BOARDS, debug=3, kelp=KELP)
    r2.start(debug=3, kelp=KELP)
    peer = bed.peers["raw"]
    calls = [Dialog(peer, r1, 12 + k, early=True) for k in range(STRANGER_CALLS)]
    src = calls[0].uac.sock.getsockname()
    n = 0
    # paced, so that kelp's socket takes every one
    for d in calls:
        for _ in range(INFO_EACH):
            d.uac.sock.sendto(d.request("info", src, n), (r1.ip, 5060))
            n += 1
            time.sleep(0.002)
    time.sleep(1.0)
    # router 2 calls ports of router 1, which answer; the voice starts on
    # both sides (the ACK of the 2xx went in) and the caller hangs up (its
    # BYE went in): the called port is down again
    for round_ in range(3):
        for k in (0, 1, 2, 3):
            lift_and_dial(r2, k, "%s%02d" % (r1.id, k))
        for k in (0, 1, 2, 3):
            ringing(r1, k, timeout=15)
            r1.sim.offhook(k)
        for k in (0, 1, 2, 3):
            coders_up(r1, k, 15)
            coders_up(r2, k, 15)
            r2.sim.onhook(k)
        for k in (0, 1, 2, 3):
            r1.sim.wait_state(k, lambda s: not s["coder_running"], 15,
                              "round %d: port %02d of router 1 left its call" % (round_, k))
            r1.sim.onhook(k)
            coders_down(r2, k)
    # the stranger's calls end as they were begun
    for d in calls:
        d.end()


def make_known(sock, r, n):
    """The host of `sock` calls the busy port 05 and acknowledges the 486
    from where it called, as a caller that gets kelp's answers does."""
    src = sock.getsockname()
    data = request("invite", r.ip, src, n)
    sock.settimeout(3.0)
    sock.sendto(data, (r.ip, 5060))
    end = time.time() + 5
    while time.time() < end:
        answer = sock.recv(65536).decode("latin-1")
        if answer.startswith("SIP/2.0 486"):
            break
    else:
        raise AssertionError("no 486 for %r" % (src,))
    to = re.search(r"(?m)^To:[^\r\n]*", answer).group(0)
    head = data.decode().split("\r\n\r\n")[0].split("\r\n")
    # the INVITE's request line, Via, From and Call-ID, the answer's To
    ack = [head[0].replace("INVITE", "ACK", 1), head[1], head[2], to, head[4], "CSeq: 1 ACK",
           "Max-Forwards: 70", "Content-Length: 0"]
    sock.sendto(("\r\n".join(ack) + "\r\n\r\n").encode(), (r.ip, 5060))


def test_known_hosts_flooding_leave_a_known_peer_strangers_and_the_server_theirs(make_bed):
    bed = make_bed(routers=1, peers=("raw", "other"))
    r = bed.routers[0]
    server_peer, other = bed.peers["raw"], bed.peers["other"]
    r.write_config(ext_codecs=("aLaw",),
                   extra_main=ACCOUNT.replace("sip_chan = 5", "sip_chan = 2") % {"ip": server_peer.ip})
    server = Callee(server_peer)
    start_capped(r, KELP)
    registers(server)
    r.sim.offhook(5)
    tone(r, 5, TONE_DIAL)
    # four flooders and a peer, each made known; strangers on other addresses
    socks = source_sockets(other, 6, bed.net)
    flooders, known, stranger = socks[:4], socks[4], socks[5]
    for n, s in enumerate(flooders + [known]):
        make_known(s, r, 900 + n)
    time.sleep(0.5)
    idle = r.rss_kb()
    with Peak(r.rss_kb) as peak:
        f = Flood("options", r.ip, flooders, 10 ** 9, seconds=60).start()
        try:
            f.wait_sent(20000)
            time.sleep(0.5)
            for n in range(10):
                for who, s in (("known peer", known), ("stranger", stranger)):
                    data, cid = sip_text("OPTIONS", "sip:%s" % r.ip, s.getsockname(),
                                         call_id="kn%d-%s@x" % (n, who[0]))
                    assert udp_ask(s, (r.ip, 5060), data, cid)[-1:] == [200], "%s's OPTIONS %d" % (who, n)
                data, cid = sip_text("OPTIONS", "sip:%s" % r.ip, (server_peer.ip, 5060),
                                     call_id="sv%d@%s" % (n, server_peer.ip))
                assert udp_ask(server.sock, (r.ip, 5060), data, cid)[-1:] == [200], "server's OPTIONS %d" % n
            # the known peer's call rings
            call = Uac(other, r, "01")
            call.sock.close()
            call.sock, call.lport = known, known.getsockname()[1]
            call.send("INVITE", _sdp(other.ip), via="%s:%d" % known.getsockname())
            codes = call.responses("INVITE", until=180)
            assert 180 in codes, "the known peer's call: %s" % codes
            # the flood is refused beyond the known addresses' pool
            assert f.finals[503] > 0, dict(f.finals)
        finally:
            f.stop()
    assert r.kelp_alive()
    assert peak.kb <= idle + BOUND_KB, "RSS %d kB, idle %d kB" % (peak.kb, idle)
    for s in socks:
        s.close()


def test_requests_in_a_strangers_calls_are_its_own_whatever_address_they_bear(make_bed):
    # a stranger rings twenty ports from its address and sends the
    # requests of those calls in the SIP server's: they take the
    # stranger's share, not the server's part
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    peer = bed.peers["raw"]
    r.write_config(ext_codecs=("aLaw",),
                   extra_main=ACCOUNT.replace("sip_chan = 5", "sip_chan = 2") % {"ip": peer.ip})
    server = Callee(peer)
    r.start(boards=FULL_BOARDS, debug=3, kelp=KELP)
    registers(server)
    caller = source_sockets(peer, 1, bed.net)[0]
    src = caller.getsockname()
    calls = []
    for k in range(STRANGER_CALLS):
        port, cid = 8 + k, "own%d-%d" % (k, src[1])
        caller.sendto(invite_text(r, "%02d" % port, src, src, cid, _sdp(src[0])), (r.ip, 5060))
        codes = answers(caller, cid, "INVITE", until=180)
        assert codes and codes[-1][0] == 180, "call %d: %s" % (k, [c for c, _ in codes])
        to_tag = re.search(r"(?m)^To:.*?(;tag=[^;\s]+)", codes[-1][1]).group(1)
        calls.append((port, cid, to_tag))
    forged = server.sock.getsockname()

    def info(_src, n):
        port, cid, to_tag = calls[n % len(calls)]
        return sip_text("INFO", "sip:%02d@%s" % (port, r.ip), forged, call_id=cid, cseq=10 + n,
                        from_uri="sip:caller@%s" % src[0], tag="c" + cid, to_tag=to_tag)[0]

    f = Flood(info, r.ip, [server.sock], STRANGER_CALLS * INFO_EACH, seconds=30, window=16).start()
    f.join()
    taken = f.answered() - f.finals[503]
    # a stranger's share, some 480 of them; the server's part took none
    assert f.finals[503] > 0 and taken * 10 * 1024 <= 6 << 20, dict(f.finals)
    # the server is still answered
    data, cid = sip_text("OPTIONS", "sip:%s" % r.ip, forged, call_id="sv-after@%s" % peer.ip)
    assert udp_ask(server.sock, (r.ip, 5060), data, cid)[-1:] == [200]
    for port, cid, to_tag in calls:
        caller.sendto(("CANCEL sip:%02d@%s SIP/2.0\r\nVia: SIP/2.0/UDP %s:%d;branch=z9hG4bKpx%s;rport\r\n"
                       "From: <sip:caller@%s>;tag=c%s\r\nTo: <sip:%02d@%s>\r\nCall-ID: %s\r\n"
                       "CSeq: 1 CANCEL\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n"
                       % (port, r.ip, src[0], src[1], cid, src[0], cid, port, r.ip, cid)).encode(),
                      (r.ip, 5060))
    for port, _, _ in calls:
        r.sim.wait_state(port, lambda s: s["ring"] == 0, 15, "ringing stopped")
    caller.close()
