"""Voice-frequency trunks: paired VF ports keep one permanent call, the
crossing rule picks the higher-numbered side's call, retries are 5 s
apart, and others are refused."""

import os
import re
import subprocess
import threading
import time

import kxbed
from kxbed import assert_voice_arrived, coders_up, voice_both_ways

ALAW = '"aLaw", "20", 8, "rtp", "adaptive", "on", 1, 20, 10, 60'
# ports 0-1 FXS, 2-5 VF, 6-7 FXO
KINDS = "svvo"


def vf_config(r, rows):
    """rows: [(port, pair router or "*", pair port)]."""
    r.write_config()
    text = "voice_freq = (\n  %s\n);\n" % ",\n  ".join(
        '("%02d", "%s", "%02d", %s)' % (p, rid, pp, ALAW) for p, rid, pp in rows)
    with open(os.path.join(r.root, "etc", "kelp", "voicef.conf"), "w") as f:
        f.write(text)
    with open(os.path.join(r.root, "lib", "firmware", "cramfw_vfn4.bin"), "wb") as f:
        f.write(bytes(range(64)))


def invites_sent(r):
    return len(re.findall(r"nta: sent INVITE", r.log()))


def ready_count(r):
    return len(re.findall(r"call state changed: \w+ -> ready", r.log()))


def terminated_after_ready(r):
    """The call that became ready ended later.  Its own handle only: the
    partner's crossing INVITE that this side drops ends its handle before
    or after our call is ready, as the two events come."""
    log = r.log()
    m = re.search(r"nua\((0x[0-9a-f]+)\): call state changed: \w+ -> ready", log)
    return bool(m) and re.search(r"nua\(%s\): call state changed: \w+ -> terminated"
                                 % m.group(1), log[m.end():]) is not None


def test_started_together_keep_one_call_of_the_higher_router(make_bed):
    bed = make_bed(routers=2)
    r1, r2 = bed.routers
    vf_config(r1, [(2, "2", 2)])
    vf_config(r2, [(2, "1", 2)])
    starts = [threading.Thread(target=r.start, kwargs={"kinds": KINDS}) for r in (r1, r2)]
    for t in starts:
        t.start()
    for t in starts:
        t.join()
    coders_up(r1, 2, timeout=15)
    coders_up(r2, 2, timeout=15)
    time.sleep(15 - 2)
    for r in (r1, r2):
        assert ready_count(r) == 1, r.log()[-3000:]
        assert not terminated_after_ready(r), r.log()[-6000:]
        assert r.sim.state(2)["coder_running"]
    # the call that stands is router 2's: router 1 answered it
    assert "got answer on INVITE: 200" in r2.log()
    assert "got answer on INVITE: 200" not in r1.log()
    ab, ba = voice_both_ways(r1, 2, r2, 2)
    assert_voice_arrived(*ab)
    assert_voice_arrived(*ba)


def test_late_partner_is_called_once_and_trunk_stays(make_bed):
    bed = make_bed(routers=2)
    r1, r2 = bed.routers
    vf_config(r1, [(2, "2", 2)])
    vf_config(r2, [(2, "1", 2)])
    r1.start(kinds=KINDS)
    # router 1 retries while router 2 is away: at least 5 s apart.  Two
    # retries after the INVITEs sent so far make a gap; an INVITE counted
    # went out between the look before and the end of the look that found
    # it, so that a look that comes late makes no gap shorter
    times, n = [], invites_sent(r1)
    prev = time.time()
    end = prev + 15
    while len(times) < 2 and time.time() < end:
        t = time.time()
        m = invites_sent(r1)
        if m > n:
            times += [(prev, time.time())] * (m - n)
            n = m
        prev = t
        time.sleep(0.02)
    r2.start(kinds=KINDS)
    coders_up(r1, 2, timeout=15)
    coders_up(r2, 2, timeout=15)
    gaps = [b[1] - a[0] for a, b in zip(times, times[1:])]
    assert gaps and all(g >= 4.8 for g in gaps), (times, gaps)
    assert invites_sent(r2) == 1
    settled = invites_sent(r1)
    time.sleep(12)
    # up and left alone: no re-INVITE from either side, never torn down
    assert invites_sent(r1) == settled
    assert invites_sent(r2) == 1
    for r in (r1, r2):
        assert ready_count(r) == 1
        assert not terminated_after_ready(r), r.log()[-6000:]
        assert r.sim.state(2)["coder_running"]


def test_pair_of_two_ports_on_one_router(make_bed):
    bed = make_bed(routers=1)
    r = bed.routers[0]
    vf_config(r, [(3, "*", 4)])
    r.start(kinds=KINDS)
    coders_up(r, 3, timeout=15)
    coders_up(r, 4, timeout=15)
    # port 4's call is taken on port 3, port 3's is dropped on port 4
    r.wait_log(r"VF \[04\]: crossing INVITE of the pair dropped")
    assert "VF [03]: crossing" not in r.log()
    time.sleep(6)
    assert ready_count(r) == 2  # both ends of the one call
    ab, ba = voice_both_ways(r, 3, r, 4)
    assert_voice_arrived(*ab)
    assert_voice_arrived(*ba)


def test_peer_check_refuses_others_with_486(make_bed):
    bed = make_bed(routers=1, peers=("raw", "stranger"))
    raw = bed.peers["raw"]
    bed.extra_routes.append(("2", raw.ip))
    r = bed.routers[0]
    vf_config(r, [(2, "2", 5)])
    r.start(kinds=KINDS)

    def invite(peer, from_user, to_port, tag, from_host=None):
        s = peer.udp()
        s.settimeout(10)
        port = s.getsockname()[1]
        msg = ("INVITE sip:%(to)s@%(r)s:5060 SIP/2.0\r\n"
               "Via: SIP/2.0/UDP %(me)s:%(p)d;branch=z9hG4bK-%(t)s\r\n"
               "Max-Forwards: 70\r\n"
               "From: <sip:%(fu)s@%(me)s>;tag=%(t)s\r\n"
               "To: <sip:%(to)s@%(r)s>\r\n"
               "Call-ID: vf-%(t)s@%(me)s\r\n"
               "CSeq: 1 INVITE\r\n"
               "Contact: <sip:%(fu)s@%(me)s:%(p)d>\r\n"
               "Content-Type: application/sdp\r\n"
               "Content-Length: %(n)d\r\n\r\n%(sdp)s")
        sdp = ("v=0\r\no=- 1 1 IN IP4 %s\r\ns=-\r\nc=IN IP4 %s\r\nt=0 0\r\n"
               "m=audio 7000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n") % (peer.ip, peer.ip)
        text = msg % {"to": to_port, "r": r.ip, "me": peer.ip, "p": port, "fu": from_user,
                      "t": tag, "n": len(sdp), "sdp": sdp}
        if from_host:
            text = text.replace("From: <sip:%s@%s>" % (from_user, peer.ip),
                                "From: <sip:%s@%s>" % (from_user, from_host))
        s.sendto(text.encode(), (r.ip, 5060))
        codes = []
        try:
            while True:
                data = s.recv(65536)
                code = data.split(b" ", 2)[1].decode()
                codes.append(code)
                if code >= "200":
                    break
        except OSError:
            pass
        s.close()
        return codes

    cases = [
        (bed.peers["stranger"], "05", "02", "486"),  # router not in the route table
        (bed.peers["stranger"], "05", "02", "486", raw.ip),  # the partner's From, forged
        (raw, "04", "02", "486"),                    # right router, wrong port
        (raw, "05", "03", "486"),                    # VF port without a row
        (raw, "05", "02", "200"),                    # the partner
    ]
    for i, (peer, fu, to, want, *forged) in enumerate(cases):
        codes = invite(peer, fu, to, "c%d" % i, *forged)
        assert codes and codes[-1] == want, (fu, to, codes)


def test_unknown_pair_router_ends_the_start_with_255(make_bed):
    from telsim_if import Sim
    bed = make_bed(routers=1)
    r = bed.routers[0]
    vf_config(r, [(2, "9", 2)])
    r.sim = Sim(r.root, [(2, KINDS)])
    r.sim.start()
    env = dict(os.environ, KX_ROOT=r.root, ASAN_OPTIONS="detect_leaks=0")
    with open(r.log_path, "ab") as logf:
        # the start command ends with the refusing daemon's status
        out = subprocess.run(["ip", "netns", "exec", r.ns, kxbed.prog("kelp"), "-d", "9"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=logf,
                             env=env, timeout=60)
    assert out.returncode == 255
    assert "ERROR: Can`t place VF-call" in r.log()
