"""The route to the name server goes while kelp runs (an uplink that goes
down, a route turned to a prohibit, blackhole or unreachable one, IPv6
switched off) during a call whose Contact is a host name: the resolver's
socket is connected to the local host instead, the hang-up's request
fails within the resolver's time-out and the daemon keeps answering.  The
redirection takes the resolver's socket alone: a call whose voice has no
route goes nowhere, whatever its port."""

import os
import re
import socket
import time

import pytest

from kxbed import NetNs, coders_down, cpu_ticks, lift_and_dial, ringing, sh, udp_socket
from raw_sip import Uac, pcma, sdp
from test_sip_faults import call_with_a_named_contact, options_answered, resolv_conf

# a name server behind the peer, on a network of its own
NET = "198.51.100.0/24"
SERVER = "198.51.100.53"
NET6 = "2001:db8:53::/64"
SERVER6 = "2001:db8:53::53"
# the router's and the peer's IPv6 addresses on their link
OWN6, GATEWAY6 = "2001:db8:1::1", "2001:db8:1::2"


def local_name_server(ns, family):
    """A name server on the router's own host that refuses every query,
    so that a lookup sent there fails at once; IPv6 only on ::1."""
    with NetNs(ns):
        s = socket.socket(family, socket.SOCK_DGRAM)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind(("::1", 53))
    else:
        s.bind(("127.0.0.1", 53))
    s.setblocking(False)
    return s


def refuse_queries(servers, got):
    """Answers each query waiting with REFUSED; notes the family it came to."""
    for family, s in servers.items():
        while True:
            try:
                q, src = s.recvfrom(4096)
            except BlockingIOError:
                break
            got.append(family)
            if len(q) >= 12:
                s.sendto(q[:2] + b"\x81\x85" + q[4:], src)


def router_dev(r):
    out = sh("ip", "-n", r.ns, "-o", "-4", "addr", "show").stdout
    return re.search(r"^\d+: (\S+)\s+inet %s/" % re.escape(r.ip), out, re.M).group(1)


IPV6_OFF = ["ip", "netns", "exec", "{ns}", "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"]


# (name server, how its route goes, where the resolver's socket must go)
@pytest.mark.parametrize("server,lose,lands", [
    (SERVER, ["route", "del", NET], socket.AF_INET),                  # ENETUNREACH
    (SERVER, ["route", "replace", "unreachable", NET], socket.AF_INET),  # EHOSTUNREACH
    (SERVER, ["route", "replace", "prohibit", NET], socket.AF_INET),     # EACCES
    (SERVER, ["route", "replace", "blackhole", NET], socket.AF_INET),    # EINVAL
    (SERVER, ["route", "replace", "throw", NET], socket.AF_INET),        # ENETUNREACH, by the rule
    (SERVER6, ["-6", "route", "del", NET6], socket.AF_INET6),
    (SERVER6, ["-6", "route", "replace", "unreachable", NET6], socket.AF_INET6),
    (SERVER6, ["-6", "route", "replace", "prohibit", NET6], socket.AF_INET6),
    (SERVER6, ["-6", "route", "replace", "blackhole", NET6], socket.AF_INET6),
    # EADDRNOTAVAIL, and ::1 is gone too: the IPv4 local host, mapped
    (SERVER6, IPV6_OFF, socket.AF_INET),
], ids=["del", "unreachable", "prohibit", "blackhole", "throw",
        "v6-del", "v6-unreachable", "v6-prohibit", "v6-blackhole", "v6-off"])
def test_name_server_route_lost_during_a_call(make_bed, server, lose, lands):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    peer = bed.peers["raw"]
    if server == SERVER6:
        dev = router_dev(r)
        sh("ip", "-n", r.ns, "-6", "addr", "add", OWN6 + "/64", "dev", dev, "nodad")
        sh("ip", "-n", r.ns, "-6", "route", "add", NET6, "via", GATEWAY6)
    else:
        sh("ip", "-n", r.ns, "route", "add", NET, "via", peer.ip)
    # kelp's own copy of the resolver file cannot be written: the stack
    # reads the system's, which names this name server alone, so a query
    # reaches the local host only through the redirection
    os.makedirs(os.path.join(r.root, "var", "kelp", "resolv.conf"))
    servers = {f: local_name_server(r.ns, f) for f in (socket.AF_INET, socket.AF_INET6)}
    got = []
    with resolv_conf(r, "options timeout:2 attempts:2\nnameserver %s\n" % server):
        r.start()
        s = peer.udp(0)
        call_with_a_named_contact(r, peer, s)
        # the route goes, and the router hangs up at once
        if lose is IPV6_OFF:
            sh(*[a.format(ns=r.ns) for a in lose])
        else:
            sh("ip", "-n", r.ns, *lose)
        pid = r.kelp_pid()
        ticks = cpu_ticks(pid)
        mark = r.log_mark()
        t0 = time.time()
        r.sim.onhook(5)
        for _ in range(5):
            refuse_queries(servers, got)
            assert options_answered(peer, r) == 200, "kelp stopped answering"
        end = time.time() + 15
        while not re.search(r"got answer on BYE: 5\d\d", r.log()[mark:]) and time.time() < end:
            refuse_queries(servers, got)
            time.sleep(0.05)
        assert re.search(r"got answer on BYE: 5\d\d", r.log()[mark:]), "the BYE got no answer"
        coders_down(r, 5)
        # and the stack does not spin afterwards, nor fill the log
        time.sleep(2)
        refuse_queries(servers, got)
        used = cpu_ticks(pid) - ticks
        took = time.time() - t0
        assert used < 50 * took, "kelp used %d ticks in %.1f s" % (used, took)
        log = r.log()[mark:]
        assert len(re.findall(r"sres_server_socket: connect", log)) <= 2, log[-2000:]
        assert not re.search(r"got answer on BYE: 200", log)
        # the lookups went to the local host, of the family expected
        assert got and set(got) == {lands}, got
        # a call between ports works afterwards
        lift_and_dial(r, 0, "*05")
        ringing(r, 5)
        r.sim.onhook(0)
        r.sim.wait_state(5, lambda st: st["ring"] == 0, what="ringing stopped")
    for sock in servers.values():
        sock.close()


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
