"""The route to the name server goes while kelp runs (an uplink that goes
down) during a call whose Contact is a host name: the hang-up's request
fails within the resolver's time-out and the daemon keeps answering.  The
redirection that makes this so takes the resolver's socket alone: a call
whose voice has no route goes nowhere, whatever its port."""

import re
import socket
import time

from kxbed import coders_down, cpu_ticks, lift_and_dial, ringing, sh, udp_socket
from raw_sip import Uac, pcma, sdp
from test_sip_faults import call_with_a_named_contact, options_answered, resolv_conf

# a name server behind the peer, on a network of its own
NET = "198.51.100.0/24"
SERVER = "198.51.100.53"


def test_name_server_route_lost_during_a_call(make_bed):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    peer = bed.peers["raw"]
    with resolv_conf(r, "options timeout:2 attempts:2\nnameserver %s\n" % SERVER):
        sh("ip", "-n", r.ns, "route", "add", NET, "via", peer.ip)
        r.start()
        s = peer.udp(0)
        call_with_a_named_contact(r, peer, s)
        # the uplink goes, and the router hangs up at once
        sh("ip", "-n", r.ns, "route", "del", NET)
        pid = r.kelp_pid()
        ticks = cpu_ticks(pid)
        mark = r.log_mark()
        t0 = time.time()
        r.sim.onhook(5)
        for _ in range(5):
            assert options_answered(peer, r) == 200, "kelp stopped answering"
        r.wait_log(r"got answer on BYE: 5\d\d", timeout=15, since=mark)
        coders_down(r, 5)
        # and the stack does not spin afterwards
        time.sleep(2)
        used = cpu_ticks(pid) - ticks
        took = time.time() - t0
        assert used < 50 * took, "kelp used %d ticks in %.1f s" % (used, took)
        assert not re.search(r"got answer on BYE: 200", r.log()[mark:])
        # a call between ports works afterwards
        lift_and_dial(r, 0, "*05")
        ringing(r, 5)
        r.sim.onhook(0)
        r.sim.wait_state(5, lambda st: st["ring"] == 0, what="ringing stopped")


def test_offer_of_port_53_without_a_route_sends_no_voice_to_the_local_host(make_bed):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    peer = bed.peers["raw"]
    # whatever listens on the router's own name-server port
    local = udp_socket(r.ns, "127.0.0.1", 53)
    local.settimeout(0.2)
    r.start()
    mark = r.log_mark()
    uac = Uac(peer, r, "05")
    # 192.0.2.7 has no route from the router
    uac.call(sdp("192.0.2.7", pcma(53)), 5)
    r.sim.voice(5, "on")
    r.sim.wait_state(5, lambda st: st["voice"]["tx"] >= 50, what="voice sent by the chip")
    got = []
    end = time.time() + 1.0
    while time.time() < end:
        try:
            got.append(local.recv(2048))
        except socket.timeout:
            pass
    assert not got, "%d datagrams reached 127.0.0.1:53" % len(got)
    r.wait_log(r"\[05\] RTP socket not connected to 192\.0\.2\.7:53: Network is unreachable",
               since=mark)
    uac.bye()
    coders_down(r, 5)
