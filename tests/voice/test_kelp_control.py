"""The control socket while calls run, on a bed of two simulated routers:
shutdown with a call up, a call ringing and idle ports (the far router
sees BYE and CANCEL, the daemon ends with status 0, its socket is gone),
and the statistics of a running call."""

import os
import socket
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import kelp_run  # noqa: E402
import kxbed  # noqa: E402
from kxbed import coders_up, lift_and_dial, ringing  # noqa: E402


@pytest.fixture
def bed():
    for p in ("kelp", "telsim"):
        if not kxbed.prog(p):
            pytest.skip("%s is not built" % p)
    why = kxbed.can_netns()
    if why:
        pytest.skip(why)
    b = kxbed.Bed(routers=2)
    try:
        yield b
    finally:
        for d in getattr(b, "daemons", []):
            d.kill()
        b.close()


def start_own(bed, router):
    """Starts the router's simulator and, as our child, its kelp."""
    from telsim_if import Sim
    router.write_config()
    router.sim = Sim(router.root, [(2, kxbed.DEFAULT_KINDS)])
    router.sim.start()
    d = kelp_run.Daemon(["-d", "9"], router.root, err_path=router.log_path,
                        prefix=["ip", "netns", "exec", router.ns],
                        env={"ASAN_OPTIONS": "abort_on_error=0"})
    bed.daemons = getattr(bed, "daemons", []) + [d]
    assert d.status == 0
    router.wait_log(r"Event : nua_r_get_params", timeout=30)
    return d


def ask(root, request):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    path = os.path.join(root, "client.sock")
    try:
        s.bind(path)
        s.settimeout(15)
        s.sendto(request, os.path.join(root, "var", "kelp", "kelp-socket"))
        return s.recv(1000)
    finally:
        s.close()
        os.unlink(path)


def arrived(sender, sport, receiver, rport):
    """Waits until the receiving chip has the last packet that the sending
    chip sent: none is on the way any more to change its figures."""
    # a chip numbers its packets from 0 and steps the time stamp by 160
    last = sender.sim.state(sport)["stats"]["rtp_ts"] // 160 & 0xFFFF
    receiver.sim.wait_state(rport, lambda s: s["stats"]["last_seq"] == last, 20.0,
                            "the peer's last packet (%d)" % last)


def test_shutdown_with_calls_up_ringing_and_idle(bed):
    r1, r2 = bed.routers
    d1 = start_own(bed, r1)
    r2.start()
    sock = os.path.join(r1.root, "var", "kelp", "kelp-socket")

    # port 0 talks to port 5 of router 2; port 1 rings port 4 there
    lift_and_dial(r1, 0, "205")
    ringing(r2, 5)
    r2.sim.offhook(5)
    coders_up(r1, 0)
    coders_up(r2, 5)
    lift_and_dial(r1, 1, "204")
    ringing(r2, 4)

    mark = r2.log_mark()
    assert ask(r1.root, b"shutdown\0") == b'{"shutdown":"starting"}\n\0'
    assert d1.wait(30) == 0
    assert not os.path.exists(sock)
    # the far side: the call ends, the ringing stops
    r2.wait_log(r"BYE received", since=mark)
    r2.sim.wait_state(4, lambda s: s["ring"] == 0, 5.0, "ringing stopped")
    r2.sim.wait_state(5, lambda s: not s["coder_running"], 5.0, "coder stopped")
    log = r1.log()
    assert "vvvv kelp_destroy() vvvv" in log
    assert kxbed.Router.sanitizer_report(r1) is None


def test_statistics_of_a_running_call(bed):
    r1, r2 = bed.routers
    r1.start()
    r2.start()
    lift_and_dial(r1, 0, "205")
    ringing(r2, 5)
    r2.sim.offhook(5)
    coders_up(r1, 0)
    coders_up(r2, 5)
    # no packets any more, so that the driver figures stay as set
    r1.sim.voice(0, "off")
    r2.sim.voice(5, "off")
    arrived(r2, 5, r1, 0)
    r1.sim.cmd("stat 0 type 2 BS 80 maxBS 160 minBS 16 POD 30 maxPOD 60 minPOD 10 nPks 100 "
               "nInv 3 nLate 4 nEarly 5 nResync 6 nSid 9")
    r1.sim.cmd("stat 0 ssrc 43981 rtp_ts 16 psent 100 osent 16000 lost_word 258 "
               "last_seq 65535 jitter 32")

    jb = ask(r1.root, b"get_jb_stat[act;json]\0")
    assert jb.startswith(b'[\n{"chanid": "00","state":"Up","con_N":"0","JB statistics":{"tp":"adaptive",\n')
    assert jb.endswith(b"}}\n]\n\0")
    assert jb.count(b'"chanid"') == 1
    assert (b'"BS":"10","maxBS":"20","minBS":"2","POD":"30","maxPOD":"60","minPOD":"10",\n'
            b'"nPks":"100","nInv":"3","nLate":"4","nEarly":"5","nResync":"6",\n') in jb
    assert b'"nSid":"9"' in jb

    assert ask(r1.root, b"jbt\0") == (
        b"Channel up/down: 1 / 7\nPackets Invalid: 3\nPackets Late: 4\nPackets Early: 5\n"
        b"Resynchronizations: 6\nInjected Samples (JB Underflows): 0\n"
        b"Injected Samples (JB Not Underflows): 0\nInjected Samples (JB Increments): 0\n"
        b"Skipped Lost Samples (JB Decrements): 0\nDropped Samples (JB Decrements): 0\n"
        b"Dropped Samples (JB Overflows): 0\nComfort Noise Samples: 9\n\0")

    assert ask(r1.root, b"get_rtcp_stat[0;json]\0") == (
        b'{"chanid": "00","isUp":"YES","con_N":"0","RTCP statistics":{\n'
        b'"ssrc":"0x0000ABCD","rtp_ts":"0x00000010","psent":"100","osent":"16000",\n'
        b'"fraction":"0x02","lost":"1","last_seq":"65535","jitter":"0x00000020"}}\n\0')

    # a port without a call answers its last figures without asking the chip
    idle = ask(r1.root, b"get_rtcp_stat[1;json]\0")
    assert idle.startswith(b'{"chanid": "01","isUp":"NO"')

    # a failed refresh is answered with its error object
    r1.sim.cmd("fail IFX_TAPI_PKT_RTCP_STATISTICS_GET 1")
    assert ask(r1.root, b"get_rtcp_stat[act;cli]\0") == \
        b'{"error":"rtcp_refresh error: RTCP statistics get ioctl error"}\n\0'
    assert r1.kelp_alive()
