"""Session descriptions: the offer text, answers a foreign callee shapes
(codec names in another case, a codec that was not offered, a connection
address that is no IPv4 address), an offer whose first stream is IPv6,
and calls to a free address through the SIP-server account."""

import os
import re
import socket
import subprocess
import time

import pytest

from kxbed import coders_down, coders_up, handled, lift_and_dial, ringing
from raw_sip import Uac
from test_sip import finish, prepare, sipp_argv, wait_bound


@pytest.mark.parametrize("codecs,expected", [
    (("aLaw", "g729"),
     "v=0\r\nm=audio {port} RTP/AVP 8 18\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:18 G729/8000\r\n"),
    (("g729", "iLBC"),
     "v=0\r\nm=audio {port} RTP/AVP 18 97\r\na=rtpmap:18 G729/8000\r\na=rtpmap:97 iLBC/8000\r\n"
     "a=fmtp:97 mode=30\r\n"),
])
def test_offer_text(make_bed, codecs, expected):
    bed = make_bed(routers=1)
    r = bed.routers[0]
    r.start(int_codecs=codecs)
    lift_and_dial(r, 0, "*05")
    ringing(r, 5)
    # port 0 is the first channel: it got the first port of the range
    r.wait_log(r"LOCAL SDP STRING : ", timeout=5)
    text = r.log()
    offer = text[text.index("LOCAL SDP STRING : ") + len("LOCAL SDP STRING : "):]
    assert offer.startswith(expected.format(port=5000).replace("\r\n", "\r\n")), repr(offer[:200])


def callee(bed, codec="PCMA", pt=8, conn=None, extra=()):
    peer = bed.peers["sipp"]
    work = prepare(bed)
    trace = os.path.join(work, "messages.log")
    argv = sipp_argv(work, "uas_answer.xml", peer, "-p", "5060", "-mp", "6000", "-t", "u1", "-m", "1",
                     "-key", "codec", codec, "-key", "pt", str(pt), "-key", "conn", conn or peer.ip,
                     "-trace_msg", "-message_file", trace, *extra)
    p = peer.popen(argv, cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                   stderr=subprocess.STDOUT)
    wait_bound(p)
    return p, work, trace


@pytest.mark.parametrize("codec,pt,conn,outcome", [
    ("pcma", 8, None, "media"),              # names match whatever their case
    ("G726-32", 2, None, "not offered"),     # a codec of the table we never offered
    ("PCMA", 8, "media.example", "not ipv4"),
])
def test_answer_of_a_foreign_callee(make_bed, codec, pt, conn, outcome):
    bed = make_bed(routers=1, peers=("sipp",))
    bed.extra_routes.append(("3", bed.peers["sipp"].ip))
    r = bed.routers[0]
    r.start()
    p, work, _ = callee(bed, codec, pt, conn)
    mark = r.log_mark()
    lift_and_dial(r, 0, "305")
    r.wait_log(r"CALLSTATE NAME : ready", since=mark, timeout=10)
    if outcome == "not offered":
        handled(r, r"Negotiated codec is not in the call`s codec list \[G726-32\]", since=mark)
        assert not r.sim.state(0)["coder_running"]
    else:
        coders_up(r, 0)
        r.sim.voice(0, "on")
        time.sleep(0.3)
        r.sim.voice(0, "off")
        if outcome == "not ipv4":
            r.wait_log(r"HLD:\[00\] remote address \"media.example\" is not IPv4", since=mark)
        else:
            assert "is not IPv4" not in r.log()[mark:]
    r.sim.onhook(0)
    rc, out = finish(p, work)
    assert rc == 0, out


def test_free_address_gets_the_account_host(make_bed):
    bed = make_bed(routers=1, peers=("sipp",))
    peer = bed.peers["sipp"]
    r = bed.routers[0]
    account = ('sip_registrar = "sip:%s";\nsip_username = "100";\nsip_password = "secret";\n'
               'sip_uri = "sip:100@%s";\nsip_chan = 3;\n' % (peer.ip, peer.ip))
    r.start(extra_main=account, ext_codecs=("aLaw",))
    p, work, trace = callee(bed)
    lift_and_dial(r, 0, "*#123#")
    coders_up(r, 0, timeout=10)
    r.sim.onhook(0)
    rc, out = finish(p, work)
    assert rc == 0, out
    with open(trace, errors="replace") as f:
        text = f.read()
    # the bare number became a user at the account's host
    assert re.search(r"INVITE sip:123@%s SIP/2.0" % re.escape(peer.ip), text), text[:2000]
    assert re.search(r"From: <sip:100@%s>" % re.escape(peer.ip), text), text[:2000]


def test_offer_with_an_ipv6_stream_first_answers_the_stream_its_voice_goes_to(make_bed):
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    peer = bed.peers["raw"]
    r.start()
    rtp = peer.udp(7002)
    rtp.settimeout(0.2)
    offer = ("v=0\r\no=x 1 1 IN IP4 %s\r\ns=-\r\nt=0 0\r\n"
             "m=audio 7000 RTP/AVP 8\r\nc=IN IP6 2001:db8::5\r\na=rtpmap:8 PCMA/8000\r\n"
             "m=audio 7002 RTP/AVP 8\r\nc=IN IP4 %s\r\na=rtpmap:8 PCMA/8000\r\n"
             % (peer.ip, peer.ip))
    uac = Uac(peer, r, "05")
    uac.call(offer.encode(), 5)
    # the IPv6 stream refused, the IPv4 one taken
    ports = re.findall(r"(?m)^m=audio (\d+) ", uac.last)
    assert len(ports) == 2 and ports[0] == "0" and ports[1] != "0", uac.last
    r.sim.voice(5, "on")
    got = 0
    end = time.time() + 3
    while got < 10 and time.time() < end:
        try:
            rtp.recv(2048)
            got += 1
        except socket.timeout:
            pass
    r.sim.voice(5, "off")
    assert got >= 10, got
    uac.bye()
    coders_down(r, 5)
    rtp.close()
