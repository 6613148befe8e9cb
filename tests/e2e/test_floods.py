"""Floods of requests of every kind the stack keeps something for, from
outside any call and inside one (answered or ringing), from one source
address and from many, over UDP: the router's memory stays within bounds
with its address space capped, calls from another host ring during each
flood, another host's OPTIONS are answered after it, and the work a flood
leaves behind ends soon.

Resident size shows with the C library's allocator alone, so in the
sanitizer build the floods go to the copy of kelp built without the
sanitizers (kelp_plain), as in test_memory_return, where the memory they
took is seen to go back."""

import collections
import re
import time

import pytest

from flood import Dialog, Flood, Peak, TcpFlood, answers, in_call_text, invite_text, make, request, source_sockets, start_capped
from flood import _sdp as _sdp_of
from kxbed import TONE_DIAL, coders_down, cpu_ticks, lift_and_dial, prog, ringing, tone
from raw_sip import Callee, Uac, reply
from test_call_states import ACCOUNT
from test_sip_faults import options_answered, sip_text, udp_ask

# a router has tens of megabytes: what a flood may take above idle
BOUND_KB = 32 * 1024
# each flood takes more than the bound without a bound on what it holds;
# (kind, requests, whether they get answers, the call they are sent in)
FLOODS = [("large", 1000, True, None), ("options", 5000, True, None),
          ("update", 5000, True, None), ("bye", 5000, True, None),
          ("invite", 5000, True, None), ("ack", 20000, False, None),
          ("again", 8000, True, None),
          ("info", 5000, True, "answered"), ("options_in", 5000, True, "answered"),
          ("subscribe", 5000, True, "answered"), ("ack_in", 20000, False, "answered"),
          ("info", 5000, True, "early")]
AFTER_S, AFTER_CPU_S = 10, 2.0
# calls from another host during each flood, two at a time, a round a
# second at most
CALLERS, ROUNDS, ROUND_S = (0, 1), 2, 1.0
# the port the flood's own calls ring
DIALOG_PORT = 3


def calls_ring(caller, callee, ports=(0,)):
    """Handset k of `caller` dials port k of `callee`, for each of `ports`
    at once; they ring; then the callers hang up and the ringing stops."""
    for k in ports:
        lift_and_dial(caller, k, "%s%02d" % (callee.id, k))
    for k in ports:
        ringing(callee, k, timeout=15)
    for k in ports:
        caller.sim.onhook(k)
    for k in ports:
        callee.sim.wait_state(k, lambda s: s["ring"] == 0, 15, "ringing stopped")
        caller.sim.wait_state(k, lambda s: s["feed_name"] == "standby", 15, "caller's handset down")


def flood_bed(make_bed, sources):
    """Router 1 (its address space capped) and router 2, and `sources`
    source addresses on the raw peer's link."""
    kelp = "kelp_plain" if prog("kelp_plain") else "kelp"
    bed = make_bed(routers=2, peers=("raw",))
    r1, r2 = bed.routers
    start_capped(r1, kelp)
    r2.start(debug=3)
    peer = bed.peers["raw"]
    return r1, r2, peer, source_sockets(peer, sources, bed.net)


@pytest.mark.parametrize("sources", [1, 64])
def test_floods_keep_memory_bounded_and_calls_ring(make_bed, sources):
    r1, r2, peer, socks = flood_bed(make_bed, sources)
    # port 05 is busy: the INVITEs of the flood get 486
    r1.sim.offhook(5)
    tone(r1, 5, TONE_DIAL)
    # what a call sets up for good is part of idle
    calls_ring(r2, r1)
    Dialog(peer, r1, DIALOG_PORT).end()
    idle = r1.rss_kb()

    for kind, count, answered, call in FLOODS:
        what = "%s flood%s from %d sources" % (kind, " in an %s call" % call if call else "", sources)
        dialog = Dialog(peer, r1, DIALOG_PORT, early=call == "early") if call else None
        with Peak(r1.rss_kb) as peak:
            # the flood goes on until the calls are made and it has sent
            # its count; what gets no answer goes as fast as it is sent
            f = Flood(make(kind, r1.ip, dialog), r1.ip, socks, 10 * count, seconds=60,
                      window=256 if answered else 10 ** 9).start()
            f.wait_sent(count // 4)
            for n in range(ROUNDS):
                since = time.time()
                try:
                    calls_ring(r2, r1, CALLERS)
                except AssertionError as e:
                    raise AssertionError("call %d during the %s (%d sent, answers %s): %s"
                                         % (n, what, f.sent, dict(f.finals), e))
                time.sleep(max(0.0, ROUND_S - (time.time() - since)))
            f.wait_sent(count)
            f.stop()
        assert r1.kelp_alive(), "kelp died in the %s" % what
        assert f.sent >= count, "%s: %d of %d sent" % (what, f.sent, count)
        # the flood reached the router, which answered it (with 503 beyond
        # what it holds)
        if answered:
            assert f.answered() >= f.sent * 0.5, "%s: %d of %d answered: %s" % (
                what, f.answered(), f.sent, f.finals)
        assert peak.kb <= idle + BOUND_KB, "%s: RSS %d kB, idle %d kB (%s)" % (
            what, peak.kb, idle, dict(f.finals))
        # another host is answered after it, and the call ends
        assert options_answered(peer, r1) == 200, what
        if dialog:
            dialog.end()
    # after the floods calls ring, and the 486s left are resent for a
    # while, not for every INVITE of the flood (a window of CPU time)
    ticks, since = cpu_ticks(r1.kelp_pid()), time.time()
    calls_ring(r2, r1, CALLERS)
    time.sleep(max(0.0, AFTER_S - (time.time() - since)))
    used = (cpu_ticks(r1.kelp_pid()) - ticks) / 100.0
    assert used < AFTER_CPU_S, "%.2f s CPU in the %d s after a flood of unacknowledged INVITEs" % (used, AFTER_S)
    # what the stack kept for a stray ACK it never got, nor logged one
    assert "strange ACK" not in r1.log()
    for s in socks:
        s.close()


# how long requests are pipelined over TCP: the stack's timer runs every
# second, and a walk of it that never ends grew kelp by megabytes a second
TCP_S = 8.0


@pytest.mark.parametrize("sources", [1, 64])
def test_requests_pipelined_over_tcp_at_full_speed_keep_memory_bounded_and_calls_ring(make_bed, sources):
    r1, r2, peer, socks = flood_bed(make_bed, sources)
    calls_ring(r2, r1)
    idle = r1.rss_kb()
    with Peak(r1.rss_kb) as peak:
        f = TcpFlood(r1.ip, peer.ns, [s.getsockname()[0] for s in socks], TCP_S).start()
        # calls from another host go on while the stack takes the stream
        for n in range(ROUNDS):
            time.sleep(TCP_S / (ROUNDS + 1))
            try:
                calls_ring(r2, r1, CALLERS)
            except AssertionError as e:
                raise AssertionError("call %d during the flood (%d sent, %d answered): %s"
                                     % (n, f.sent, f.answered(), e))
        f.join()
    assert r1.kelp_alive(), "kelp died in the flood"
    assert peak.kb <= idle + BOUND_KB, "RSS %d kB, idle %d kB, %d sent, answers %s" % (
        peak.kb, idle, f.sent, dict(f.finals))
    # the flood was one, and what it read it answered: 200, or 503 where
    # the sources held all the admission lets strangers hold (on a fast
    # machine the stack reads faster than kelp answers); never the
    # 500 of a stack short of memory (many connections send more than the
    # test's readers take in its time)
    assert f.finals[200] >= 5000 and set(f.finals) <= {200, 503}, (f.sent, dict(f.finals))
    if sources == 1:
        assert f.answered() == f.sent, (f.sent, dict(f.finals))
    assert options_answered(peer, r1, "TCP") == 200
    # what the admission charged the flood came back: its sources are
    # answered again once the stack has let go of their requests
    src = socks[0].getsockname()[0]
    end = time.time() + 20
    while options_answered(peer, r1, "TCP", src) != 200:
        assert time.time() < end, "a flood source is still refused after its flood"
        time.sleep(1)
    for s in socks:
        s.close()


def test_calls_through_a_proxy_whose_callers_acknowledge_from_their_own_hosts(make_bed):
    # the proxy does not record-route: each 2xx goes back through it, the
    # caller's ACK and BYE come straight from the caller's host; ports 0 to
    # 3 are answered in turn, faster than the stack ends what it keeps
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    r.start(debug=3, kelp="kelp_plain" if prog("kelp_plain") else "kelp")
    proxy, host = source_sockets(bed.peers["raw"], 2, bed.net)
    pa, ha = proxy.getsockname(), host.getsockname()
    body = _sdp_of(ha[0])
    for n in range(160):
        port, cid = n % 4, "px%d-%d" % (n, ha[1])
        proxy.sendto(invite_text(r, "%02d" % port, pa, ha, cid, body), (r.ip, 5060))
        codes = [c for c, _ in answers(proxy, cid, "INVITE", until=180)]
        assert 180 in codes, "call %d through the proxy: %s" % (n, codes)
        r.sim.offhook(port)
        final = answers(proxy, cid, "INVITE")
        assert final and final[-1][0] == 200, "call %d through the proxy: %s" % (n, [c for c, _ in final])
        to_tag = re.search(r"(?m)^To:.*?(;tag=[^;\s]+)", final[-1][1]).group(1)
        host.sendto(in_call_text("ACK", r, "%02d" % port, ha, cid, to_tag, 1), (r.ip, 5060))
        host.sendto(in_call_text("BYE", r, "%02d" % port, ha, cid, to_tag, 2), (r.ip, 5060))
        assert [c for c, _ in answers(host, cid, "BYE")][-1:] == [200], "BYE of call %d" % n
        coders_down(r, port)
        r.sim.onhook(port)
    proxy.close()
    host.close()


def registers(server):
    """The raw SIP server `server` (a Callee) takes the router's
    registrations."""
    for _ in range(2):
        # the removal of old bindings first, then the registration
        req, src = server.request("REGISTER", timeout=15)
        assert req, "no REGISTER came"
        m = re.search(r"(?m)^Contact:\s*(.*?)\r?$", req)
        binding = m.group(1).strip() if m else "*"
        extra = [] if binding == "*" else ["Contact: %s;expires=3600" % binding]
        reply(server.sock, req, src, 200, "OK", server.tag, extra)


# requests sent in a victim's name during a flood: for a peer that called
# before, what ten a second leave held for the stack's 32 s; for the
# server, more than any peer keeps for itself
FORGED = {"server": 370, "known peer": 320}


@pytest.mark.parametrize("victim", sorted(FORGED))
def test_the_sip_server_and_a_known_peer_are_answered_during_a_flood_and_forgeries(make_bed, victim):
    # the account's server is the raw peer; strangers flood from 96
    # addresses of the other peer's link, and someone sends requests in
    # the victim's name
    bed = make_bed(routers=1, peers=("raw", "other"))
    r = bed.routers[0]
    peer, other = bed.peers["raw"], bed.peers["other"]
    # the server's calls go to port 2
    r.write_config(ext_codecs=("aLaw",),
                   extra_main=ACCOUNT.replace("sip_chan = 5", "sip_chan = 2") % {"ip": peer.ip})
    server = Callee(peer)
    r.start(debug=3, kelp="kelp_plain" if prog("kelp_plain") else "kelp")
    registers(server)
    # the other peer called a busy port and acknowledged the refusal: it
    # gets our answers
    r.sim.offhook(5)
    tone(r, 5, TONE_DIAL)
    known = Uac(other, r, "05")
    known.send("INVITE", _sdp_of(other.ip))
    assert known.responses("INVITE")[-1] == 486
    known.ack()
    socks = source_sockets(other, 96, bed.net)
    forger = (peer if victim == "server" else other).udp(0)
    f = Flood("options", r.ip, socks, 10 ** 9, seconds=60).start()
    try:
        f.wait_sent(20000)
        for n in range(FORGED[victim]):
            forger.sendto(request("options", r.ip, forger.getsockname(), 10 ** 6 + n), (r.ip, 5060))
            time.sleep(0.002)
        time.sleep(0.5)
        if victim == "server":
            # its keep-alives (it carries every port's calls: more than a
            # stranger's share) and a call it brings
            for n in range(20):
                data, cid = sip_text("OPTIONS", "sip:%s" % r.ip, (peer.ip, 5060),
                                     call_id="sv%d@%s" % (n, peer.ip))
                assert udp_ask(server.sock, (r.ip, 5060), data, cid)[-1:] == [200], "server's OPTIONS %d" % n
            call = Uac(peer, r, "100", to_host=peer.ip)
            call.sock.close()
            call.sock, call.lport = server.sock, 5060
        else:
            for n in range(5):
                assert options_answered(other, r) == 200, "known peer's OPTIONS %d" % n
            call = Uac(other, r, "01")
        call.send("INVITE", _sdp_of(call.peer.ip))
        codes = call.responses("INVITE", until=180)
        assert 180 in codes, "the %s's call: %s" % (victim, codes)
        # and the strangers' shares are gone: the flood is refused
        assert f.finals[503] > f.finals[200], dict(f.finals)
    finally:
        f.stop()
    for s in socks + [forger]:
        s.close()


# requests forged in the name of a peer kelp has never answered: ten a
# second of each kind, held for the stack's 32 s (the INVITEs' refusals
# are never acknowledged)
TRICKLE = {"options": 320, "update": 320, "bye": 320, "invite": 320}


@pytest.mark.parametrize("kind", sorted(TRICKLE))
def test_a_trickle_forged_in_a_new_peers_name_leaves_it_its_requests(make_bed, kind):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    peer = bed.peers["raw"]
    r.start(debug=3, kelp="kelp_plain" if prog("kelp_plain") else "kelp")
    # port 05 is busy: the forged INVITEs get 486, never acknowledged
    r.sim.offhook(5)
    tone(r, 5, TONE_DIAL)
    forger = peer.udp(0)
    src = forger.getsockname()
    finals = {}  # Call-ID: final status (the 486s are resent)

    def take(timeout):
        forger.settimeout(timeout)
        try:
            while True:
                data = forger.recv(65536)
                code = int(data.split(b" ", 2)[1])
                if code >= 200:
                    finals[re.search(rb"(?m)^Call-ID: *(\S+)", data).group(1)] = code
        except OSError:
            pass

    for n in range(TRICKLE[kind]):
        forger.sendto(request(kind, r.ip, src, n), (r.ip, 5060))
        take(0.002)
    take(0.5)
    # every forgery reached kelp and was answered
    codes = collections.Counter(finals.values())
    assert len(finals) == TRICKLE[kind], codes
    # the peer's own keep-alives and call
    for n in range(10):
        assert options_answered(peer, r) == 200, "the peer's OPTIONS %d after %s" % (n, dict(codes))
    call = Uac(peer, r, "01")
    call.send("INVITE", _sdp_of(peer.ip))
    codes = call.responses("INVITE", until=180)
    assert 180 in codes, "the peer's call: %s" % codes
    forger.close()
