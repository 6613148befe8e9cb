"""What main.conf sets reaches the daemon: a start whose RTP range holds no
port is refused, and sip_tos and rtp_tos mark the SIP and the RTP
packets."""

import os
import socket
import subprocess
import time

import pytest

from kxbed import DEFAULT_KINDS, coders_down, prog
from raw_sip import Uac, pcma, sdp
from telsim_if import Sim


@pytest.mark.parametrize("main", [
    None,                                                   # no main.conf
    "log = 9;\n",                                           # no range in it
    "rtp_port_first = 5010;\nrtp_port_last = 5000;\n",     # the range reversed
    "rtp_port_first = 65536;\nrtp_port_last = 65600;\n",   # beyond the last port
])
def test_start_without_an_rtp_port_is_refused(make_bed, main):
    bed = make_bed(routers=1)
    r = bed.routers[0]
    r.write_config()
    path = os.path.join(r.root, "etc", "kelp", "main.conf")
    os.unlink(path)
    if main is not None:
        with open(path, "w") as f:
            f.write(main)
    # Router.start writes a main.conf of its own where there is none
    r.boards = [(2, DEFAULT_KINDS)]
    r.sim = Sim(r.root, r.boards)
    r.sim.start()
    env = dict(os.environ, KX_ROOT=r.root, ASAN_OPTIONS="detect_leaks=0:abort_on_error=0")
    r.logf = open(r.log_path, "ab")
    p = subprocess.run(["ip", "netns", "exec", r.ns, prog("kelp"), "-d", "9"],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=r.logf,
                       env=env, timeout=30)
    r.kelp_started = True
    assert p.returncode == 255
    r.wait_log(r"main\(\): no port for RTP in range \[-?\d+,-?\d+\] "
               r"\(rtp_port_first, rtp_port_last in /etc/kelp/main\.conf\)", timeout=15)
    end = time.time() + 15
    while r.kelp_alive() and time.time() < end:
        time.sleep(0.05)
    assert not r.kelp_alive(), "kelp runs without an RTP port"
    assert "Event : nua_r_get_params" not in r.log()


def tos_of(sock, want, timeout=5.0):
    """(TOS byte, data, source) of the next datagram on `sock` for which
    `want(data)` holds (the socket has IP_RECVTOS set)."""
    end = time.time() + timeout
    while time.time() < end:
        try:
            data, anc, _, src = sock.recvmsg(65536, socket.CMSG_SPACE(4))
        except socket.timeout:
            continue
        if not want(data):
            continue
        for level, kind, value in anc:
            if level == socket.IPPROTO_IP and kind == socket.IP_TOS:
                return value[0], data, src
        raise AssertionError("no TOS came with the datagram")
    raise AssertionError("no datagram came")


def test_sip_and_rtp_packets_carry_their_tos(make_bed):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    peer = bed.peers["raw"]
    # distinct marks (DSCP AF31 and EF), so that neither stands for the other
    sip_tos, rtp_tos = 0x68, 0xb8
    r.write_config()
    path = os.path.join(r.root, "etc", "kelp", "main.conf")
    with open(path) as f:
        text = f.read().replace("sip_tos = 0;", "sip_tos = %d;" % sip_tos)
    with open(path, "w") as f:
        f.write(text.replace("rtp_tos = 0;", "rtp_tos = %d;" % rtp_tos))
    r.start()
    rtp = peer.udp(0)
    uac = Uac(peer, r, "05")
    for s in (uac.sock, rtp):
        s.setsockopt(socket.IPPROTO_IP, socket.IP_RECVTOS, 1)
    # a request's answer and a request of the router's own (its BYE)
    uac.send("OPTIONS")
    assert tos_of(uac.sock, lambda d: d.startswith(b"SIP/2.0 200"))[0] == sip_tos
    uac.call(sdp(peer.ip, pcma(rtp.getsockname()[1])), 5)
    r.sim.voice(5, "on")
    rtp.settimeout(0.2)
    assert tos_of(rtp, lambda d: d[12:16] == b"TSIM")[0] == rtp_tos
    r.sim.onhook(5)
    tos, bye, src = tos_of(uac.sock, lambda d: d.startswith(b"BYE "))
    assert tos == sip_tos
    uac.reply(bye.decode("latin-1"), src, 200, "OK")
    coders_down(r, 5)
