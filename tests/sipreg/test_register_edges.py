"""Registration against a scripted server: the Contact host kept as the
outbound address (this router's own binding among others), challenges
without realm or in the clear, refusals that end the registration."""

import base64
import re
import socket
import time

from fake_registrar import FakeServer
from kxbed import TONE_BUSY, NetNs, handled, lift_and_dial, tone

PASSWORD = "Edge-pw-42"


def start(bed, answer, received=None):
    r = bed.routers[0]
    srv = bed.peers["srv"]
    with NetNs(srv.ns):
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind((srv.ip, 5060))
    tcp.listen(4)
    fake = FakeServer(srv.udp(5060), answer, tcp)
    fake.received = received
    conf = ('sip_registrar = "sip:%s;transport=udp";\nsip_username = "100";\n'
            'sip_password = "%s";\nsip_uri = "sip:100@%s";\nsip_chan = 0;\n'
            % (srv.ip, PASSWORD, srv.ip))
    r.start(ext_codecs=("aLaw",), extra_main=conf)
    return r, fake


def invite_through_server(r, fake):
    """Port 2 calls through the server: the INVITE the server got."""
    lift_and_dial(r, 2, "*#555#")
    end = time.time() + 10
    while "INVITE" not in fake.methods():
        assert time.time() < end, fake.methods()
        time.sleep(0.05)
    return [m for _, meth, m in fake.requests if meth == "INVITE"][0]


def is_unregister(msg):
    return re.search(r"(?im)^(Contact|m):\s*\*", msg) is not None


def test_outbound_address_is_this_routers_own_contact(make_bed):
    bed = make_bed(routers=1, peers=("srv",))
    nat = "10.9.9.7"

    def answer(method, msg, n):
        if method == "REGISTER" and is_unregister(msg):
            # other devices' bindings that stay: none of them is ours
            return 200, "OK", ["Contact: <sip:100@10.9.9.8>", "Contact: <sip:100@10.9.9.9>"]
        if method == "REGISTER":
            # ours among the others, at the address the registrar saw
            return 200, "OK", ["Contact: <sip:100@10.9.9.8>;expires=3600",
                               "Contact: <sip:100@%s:5060>;expires=3600" % nat,
                               "Contact: <sip:100@10.9.9.9>;expires=3600"]
        if method == "INVITE":
            return 486, "Busy Here", []
        return 200, "OK", []

    r, fake = start(bed, answer, received=nat)
    try:
        r.wait_log(r"(?m)^REGISTER: 200")
        # the address goes into the SDP of a call through the server
        inv = invite_through_server(r, fake)
        assert re.search(r"(?m)^c=IN IP4 %s\r?$" % re.escape(nat), inv), inv
        assert PASSWORD not in r.log()
    finally:
        fake.close()


def test_challenge_without_realm_is_not_answered(make_bed):
    bed = make_bed(routers=1, peers=("srv",))
    r, fake = start(bed, lambda m, msg, n: (401, "Unauthorized",
                                            ['WWW-Authenticate: Digest nonce="abc123", algorithm=MD5']))
    try:
        r.wait_log(r"challenge without realm, not answered")
        time.sleep(2)
        # nothing answers the challenge (the stack may resend once on its own)
        assert len(fake.requests) <= 2, fake.methods()
        assert not any(re.search(r"(?im)^Authorization:", m) for _, _, m in fake.requests)
        assert "AUTHENTICATING WITH" not in r.log()
        assert r.kelp_alive()
    finally:
        fake.close()


def test_refused_unregister_ends_registration(make_bed):
    bed = make_bed(routers=1, peers=("srv",))
    r, fake = start(bed, lambda m, msg, n: (403, "Forbidden", []))
    try:
        r.wait_log(r"UN-REGISTER of 'sip:100@[\d.]+' given up: 403 Forbidden")
        time.sleep(2.5)
        # no REGISTER after the refused un-REGISTER
        assert len(fake.requests) == 1 and is_unregister(fake.requests[0][2])
        assert r.kelp_alive()
    finally:
        fake.close()


def test_endless_fresh_challenges_end_after_a_few_answers(make_bed):
    bed = make_bed(routers=1, peers=("srv",))
    # a fresh nonce marked stale each time invites answers for ever
    r, fake = start(bed, lambda m, msg, n: (401, "Unauthorized",
                                            ['WWW-Authenticate: Digest realm="kx", nonce="n%d", stale=true' % n]))
    try:
        r.wait_log(r"AUTHENTICATING WITH 'Digest:\"kx\":100'")
        # the exchange is over once every REGISTER sent has ended its
        # transaction (timer K) and none is sent after them; answers for
        # ever would leave a fresh one open at every look
        end = time.time() + 30
        while True:
            text = r.log()
            sent = re.findall(r"nta: sent REGISTER \((\d+)\)", text)
            ended = re.findall(r"nta: timer K fired, terminate REGISTER \((\d+)\)", text)
            if sent and set(ended) == set(sent):
                break
            assert time.time() < end, "REGISTER without end: %d requests" % len(fake.requests)
            time.sleep(0.1)
        assert len(fake.requests) == len(sent) <= 8, fake.methods()
        auth = re.findall(r"AUTHENTICATING WITH '([^']*)'", r.log())
        assert 1 <= len(auth) <= 3 and set(auth) == {'Digest:"kx":100'}
        assert PASSWORD not in r.log()
        assert r.kelp_alive()
    finally:
        fake.close()


def test_voice_flows_during_the_pause_before_register(make_bed):
    import threading
    bed = make_bed(routers=2, peers=("srv",))
    r1, r2 = bed.routers
    go = threading.Event()

    def answer(method, msg, n):
        if method == "REGISTER" and is_unregister(msg):
            go.wait(30)  # held until a call is up
            return 200, "OK", []
        return 200, "OK", ["Contact: <sip:100@%s>;expires=3600" % r1.ip]

    r2.start()
    r1, fake = start(bed, answer)
    try:
        lift_and_dial(r1, 0, "201")
        r2.sim.wait_state(1, lambda s: s["ring"] == 1, what="ringing")
        r2.sim.offhook(1)
        for r, p in ((r1, 0), (r2, 1)):
            r.sim.wait_state(p, lambda s: s["coder_running"], what="coder running")
            r.sim.voice(p, "reset")
            r.sim.voice(p, "on")
        time.sleep(0.5)
        go.set()
        r1.wait_log(r"UN-REGISTER: 200")
        mark = r1.log().index("UN-REGISTER: 200")
        time.sleep(0.2)   # what was on the way before the pause has come
        a = r2.sim.state(1)["voice"]["rx_ok"]
        end = time.time() + 5
        while r2.sim.state(1)["voice"]["rx_ok"] < a + 10 and time.time() < end:
            time.sleep(0.02)
        b = r2.sim.state(1)["voice"]["rx_ok"]
        # the REGISTER had not gone out yet: this was inside the pause,
        # and router 1 kept relaying its port's voice meanwhile
        assert "nta: sent REGISTER" not in r1.log()[mark:], r1.log()[mark:][-3000:]
        assert b - a >= 10, (a, b)
        end = time.time() + 5
        while not [1 for t, m, msg in fake.requests if m == "REGISTER" and not is_unregister(msg)]:
            assert time.time() < end
            time.sleep(0.05)
        for r, p in ((r1, 0), (r2, 1)):
            r.sim.voice(p, "off")
    finally:
        go.set()
        fake.close()


def test_challenges_in_the_clear_are_not_answered(make_bed):
    bed = make_bed(routers=1, peers=("srv",))

    def answer(method, msg, n):
        if method == "REGISTER":
            return 401, "Unauthorized", ['WWW-Authenticate: Basic realm="kx"']
        if method == "INVITE":
            return 407, "Proxy Authentication Required", ['Proxy-Authenticate: Basic realm="kx"']
        return 200, "OK", []

    r, fake = start(bed, answer)
    try:
        r.wait_log(r"Basic challenge not answered")
        mark = r.log_mark()
        invite_through_server(r, fake)
        handled(r, r"Basic challenge not answered", since=mark)
        # the call it stops fails
        tone(r, 2, TONE_BUSY)
        secret = base64.b64encode(("100:" + PASSWORD).encode()).decode()
        for _, _, m in fake.requests:
            assert not re.search(r"(?im)^(Proxy-)?Authorization:", m) and secret not in m, m
        assert "AUTHENTICATING WITH" not in r.log()
    finally:
        fake.close()
