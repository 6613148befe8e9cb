"""Media of calls against hostile or unusual peers: offers the router cannot
carry are refused before the port rings, only the call's peer reaches a
chip, RTCP never does, nothing is sent while the peer holds the call, and
a port without an RTP port takes and places no call."""

import re
import socket
import struct
import time

import pytest

from kxbed import TONE_BUSY, TONE_NONE, coders_down, coders_up, handled, lift_and_dial, ringing, tone
from raw_sip import Uac, pcma, sdp, sdp6


def refused_before_ringing(r, uac, body, port, status):
    uac.send("INVITE", body)
    codes = uac.responses("INVITE")
    assert codes and codes[-1] == status, codes
    uac.ack()
    time.sleep(0.3)
    st = r.sim.state(port)
    assert st["ring"] == 0 and not st["coder_running"], st


@pytest.mark.parametrize("media", [
    "m=audio 7000 RTP/AVP 0\r\n",                                  # only PCMU
    "m=audio 7000 RTP/AVP 96\r\na=rtpmap:96 opus/48000/2\r\n",    # unknown payload
    "m=audio 7000 RTP/AVP\r\n",                                    # no format
    "m=audio 7000 RTP/AVP 8\r\na=rtpmap:8 G722/8000\r\n",         # 8 under another name
    "m=audio 4294967304 RTP/AVP 8\r\n",                            # port wraps to 8
    "m=audio 0 RTP/AVP 8\r\n",                                     # only a rejected stream
    "m=audio 7000 RTP/AVP 8\r\nc=IN IP6 2001:db8::5\r\n",          # audio over IPv6 only
    "IPv6",                                                        # no IPv4 address at all
])
def test_offer_without_a_usable_stream_is_refused_with_488_before_ringing(make_bed, media):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    r.start()
    peer = bed.peers["raw"]
    body = sdp6(pcma(7000)) if media == "IPv6" else sdp(peer.ip, media)
    refused_before_ringing(r, Uac(peer, r, "05"), body, 5, 488)
    # and the port takes a call it can carry afterwards
    uac = Uac(peer, r, "05")
    uac.call(sdp(peer.ip, pcma(7000)), 5)
    uac.bye()
    coders_down(r, 5)
    assert r.kelp_alive()


def test_call_through_the_server_is_refused_without_a_codec_of_its_list(make_bed):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    peer = bed.peers["raw"]
    account = ('sip_registrar = "sip:%s";\nsip_username = "100";\nsip_password = "secret";\n'
               'sip_uri = "sip:100@%s";\nsip_chan = 3;\n' % (peer.ip, peer.ip))
    r.write_config(ext_codecs=("g729",), extra_main=account)
    r.start()
    # the account's calls take G729 only, whatever int_codecs hold
    refused_before_ringing(r, Uac(peer, r, "100", to_host=peer.ip), sdp(peer.ip, pcma(7000)), 3, 488)
    uac = Uac(peer, r, "100", to_host=peer.ip)
    uac.send("INVITE", sdp(peer.ip, "m=audio 7000 RTP/AVP 18\r\n"))
    assert 180 in uac.responses("INVITE", until=180)
    ringing(r, 3)


@pytest.mark.parametrize("first", [
    "m=video 7100 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n",
    "m=image 7100 udptl t38\r\n",
    "m=audio 0 RTP/AVP 8\r\n",
    "m=audio 7100 RTP/SAVP 8\r\n",
    "m=audio 7100 RTP/AVP 8\r\nc=IN IP6 2001:db8::5\r\n",
])
def test_audio_in_a_later_media_line_carries_the_voice(make_bed, first):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    r.start()
    peer = bed.peers["raw"]
    rtp = peer.udp(0)
    rtp.settimeout(2)
    uac = Uac(peer, r, "05")
    rport = uac.call(sdp(peer.ip, first + pcma(rtp.getsockname()[1])), 5)
    r.sim.voice(5, "on")
    data, src = rtp.recvfrom(2048)
    assert src == (r.ip, rport) and data[12:16] == b"TSIM"
    uac.bye()
    coders_down(r, 5)


@pytest.mark.parametrize("media, coder, pt", [
    # the offer lists G729 first; the router's own order (aLaw, g729) picks
    # PCMA for the answer, and the chip takes the answer's codec
    ("m=audio %d RTP/AVP 18 8\r\na=rtpmap:18 G729/8000\r\na=rtpmap:8 PCMA/8000\r\n", 9, 8),
    ("m=audio %d RTP/AVP 18\r\na=rtpmap:18 G729/8000\r\n", 7, 18),
])
def test_the_called_port_takes_the_codec_of_its_answer(make_bed, media, coder, pt):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    r.start()
    peer = bed.peers["raw"]
    rtp = peer.udp(0)
    rtp.settimeout(2)
    uac = Uac(peer, r, "05")
    uac.call(sdp(peer.ip, media % rtp.getsockname()[1]), 5)
    assert re.search(r"m=audio \d+ RTP/AVP %d\r\n" % pt, uac.last), uac.last
    st = r.sim.state(5)
    assert st["enc"]["coder"] == coder and st["pt_up"][coder] == pt, st
    r.sim.voice(5, "on")
    data = rtp.recv(2048)
    assert data[1] & 0x7F == pt
    uac.bye()
    coders_down(r, 5)


def echo(sock, n, to, timeout=10.0):
    """Reads `n` voice packets off `sock` and returns them."""
    got = []
    end = time.time() + timeout
    while len(got) < n and time.time() < end:
        try:
            got.append(sock.recv(2048))
        except socket.timeout:
            pass
    assert len(got) == n, "only %d voice packets came" % len(got)
    return got


def test_only_the_calls_peer_reaches_the_chip_and_rtcp_never(make_bed):
    bed = make_bed(routers=1, peers=("raw", "stranger"))
    r = bed.routers[0]
    r.start()
    peer, stranger = bed.peers["raw"], bed.peers["stranger"]
    # a softphone with consecutive RTP ports: call A on P (RTCP on P + 1),
    # call B on P + 1 -- A's RTCP to the router's port + 1 comes from B's
    # address and lands on B's socket
    while True:
        a_rtp = peer.udp(0)
        p = a_rtp.getsockname()[1]
        try:
            b_rtp = peer.udp(p + 1)
            break
        except OSError:
            a_rtp.close()
    a = Uac(peer, r, "04")
    b = Uac(peer, r, "05")
    ra = a.call(sdp(peer.ip, pcma(p)), 4)
    rb = b.call(sdp(peer.ip, pcma(p + 1)), 5)
    assert rb == ra + 1
    for s in (a_rtp, b_rtp):
        s.settimeout(0.5)
    r.sim.voice(4, "on")
    voice = echo(a_rtp, 20, (r.ip, ra))
    r.sim.voice(4, "off")
    time.sleep(0.2)
    for port in (4, 5, 7):
        r.sim.voice(port, "reset")

    rtcp_rr = struct.pack("!BBHI", 0x80, 201, 1, 0x1234)
    strange = stranger.udp(0)
    other = peer.udp(0)
    for pkt in voice:
        strange.sendto(pkt, (r.ip, ra))      # a third address during the call
        other.sendto(pkt, (r.ip, ra))        # the peer's host, another port
        strange.sendto(pkt, (r.ip, 5007))    # an idle port
        other.sendto(pkt, (r.ip, 5007))
    for t in (200, 201, 202, 203, 204):
        b_rtp.sendto(struct.pack("!BBHI", 0x80, t, 1, 0x1234), (r.ip, ra + 1))
    b_rtp.sendto(rtcp_rr, (r.ip, rb))
    time.sleep(0.5)
    for port in (4, 5, 7):
        assert r.sim.state(port)["voice"]["rx"] == 0, (port, r.sim.state(port)["voice"])
    # while the peers' own voice arrives, exactly: it comes after the
    # others on the same sockets, so they were all taken by then
    for pkt in voice:
        a_rtp.sendto(pkt, (r.ip, ra))
        b_rtp.sendto(pkt, (r.ip, rb))
    for port in (4, 5):
        r.sim.wait_state(port, lambda s: s["voice"]["rx"] >= len(voice), what="peer's voice")
    time.sleep(0.2)
    v = r.sim.state(4)["voice"]
    assert (v["rx"], v["rx_ok"]) == (len(voice), len(voice)), v
    assert r.sim.state(5)["voice"]["rx"] == len(voice), r.sim.state(5)["voice"]
    a.bye()
    b.bye()
    coders_down(r, 4)
    coders_down(r, 5)


def test_hold_sends_nothing_and_each_reinvite_is_answered_once(make_bed):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    r.start()
    peer = bed.peers["raw"]
    rtp = peer.udp(0)
    rtp.settimeout(0.5)
    port = rtp.getsockname()[1]
    uac = Uac(peer, r, "05")
    uac.call(sdp(peer.ip, pcma(port)), 5)
    r.sim.voice(5, "on")

    def sent_to_peer(sends):
        # sending: 31 packets arrive, however slow a loaded machine is (50
        # a second when it is not); holding: none within a second
        time.sleep(0.3)
        rtp.setblocking(False)
        while True:  # what came before the change
            try:
                rtp.recv(2048)
            except BlockingIOError:
                break
        rtp.settimeout(0.5)
        n = 0
        end = time.time() + (15.0 if sends else 1.0)
        while time.time() < end and not (sends and n > 30):
            try:
                rtp.recv(2048)
                n += 1
            except socket.timeout:
                pass
        return n

    assert sent_to_peer(True) > 30
    steps = [
        (sdp("0.0.0.0", pcma(port)), False),
        (sdp(peer.ip, pcma(port, "a=sendrecv\r\n")), True),
        (sdp(peer.ip, pcma(port, "a=sendonly\r\n")), False),
        (sdp(peer.ip, pcma(port, "a=inactive\r\n")), False),
        (sdp(peer.ip, pcma(port)), True),
    ]
    for body, sends in steps:
        mark = r.log_mark()
        uac.send("INVITE", body)
        codes = uac.responses("INVITE")
        assert codes[-1] == 200, codes
        uac.ack()
        # one final answer only: no second one ("500 Already Sent ...")
        assert [c for c in uac.responses("INVITE", timeout=1.0) if c >= 200] == []
        assert "Already Sent" not in r.log()[mark:]
        n = sent_to_peer(sends)
        assert (n > 30) if sends else (n == 0), (body, n)
    # voice to the router's own host never happens: port 5 hears nothing
    # of its own
    assert r.sim.state(5)["voice"]["rx"] == 0
    uac.bye()
    coders_down(r, 5)


def test_no_busy_tone_on_a_line_whose_handset_is_down(make_bed):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    r.start()
    peer = bed.peers["raw"]
    # a CANCELled call: the port rang, its handset never left the cradle
    uac = Uac(peer, r, "05")
    uac.send("INVITE", sdp(peer.ip, pcma(7000)))
    uac.responses("INVITE", until=180)
    ringing(r, 5)
    mark = r.log_mark()
    uac.send("CANCEL", cseq=uac.cseq, branch=uac.branch)
    r.sim.wait_state(5, lambda s: s["ring"] == 0, what="ringing stopped")
    handled(r, r"call on \[05\] terminated", since=mark)
    assert r.sim.state(5)["tone"] == TONE_NONE
    # a local hang-up: the handset is down when the call ends
    lift_and_dial(r, 0, "*05")
    ringing(r, 5)
    r.sim.offhook(5)
    coders_up(r, 0)
    mark = r.log_mark()
    r.sim.onhook(0)
    coders_down(r, 0)
    tone(r, 5, TONE_BUSY)        # the far handset is still up: busy tone
    handled(r, r"call on \[00\] terminated", since=mark)
    assert r.sim.state(0)["tone"] == TONE_NONE
    r.sim.onhook(5)


def test_port_without_an_rtp_port_refuses_and_places_no_call(make_bed):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    # four RTP ports for eight channels: ports 4 to 7 get none
    r.start(rtp_first=5000, rtp_last=5003)
    peer = bed.peers["raw"]
    mark = r.log_mark()
    refused_before_ringing(r, Uac(peer, r, "05"), sdp(peer.ip, pcma(7000)), 5, 503)
    r.wait_log(r"\[05\] has no RTP port", since=mark)
    # and it places none: the caller hears the busy tone
    lift_and_dial(r, 5, "*01")
    tone(r, 5, TONE_BUSY)
    time.sleep(0.3)
    assert r.sim.state(1)["ring"] == 0
    r.sim.onhook(5)
    # ports with an RTP port still call each other
    lift_and_dial(r, 0, "*01")
    ringing(r, 1)
