"""The account's credential stays with the SIP server, and answers only
its challenges to REGISTER and to the INVITE that places a call: every
request kind kelp sends, challenged by the server itself, by a callee
through the server's route (with and without Record-Route), by a host
reached directly and by a redirect target, in the server's own realm.
No request inside a call carries the credential, whatever its route."""

import re
import threading
import time

from kxbed import TONE_BUSY, coders_down, coders_up, handset_down, lift_and_dial, tone
from raw_sip import pcma, reply, sdp

PASSWORD = "Cred-pw-77"
REALM = '"kx"'
CRED = re.compile(r"(?im)^(Proxy-)?Authorization:")


COMPACT = {"v": "Via", "f": "From", "t": "To", "i": "Call-ID", "m": "Contact"}


def header(msg, name):
    m = re.search(r"(?im)^%s:\s*([^\r\n]*)" % name, msg)
    return m.group(1) if m else ""


def full_names(msg):
    """The request with its compact header names written out."""
    return re.sub(r"(?m)^([vftim])\s*:", lambda m: COMPACT[m.group(1)] + ":", msg)


class Host:
    """A scripted SIP host on UDP port 5060: `answer(method, msg, src)`
    gives (code, phrase, extra headers, body) or None; every request is
    kept."""

    def __init__(self, peer, answer):
        self.sock = peer.udp(5060)
        self.sock.settimeout(0.1)
        self.answer = answer
        self.requests = []
        self.times = []
        self.stop = False
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def _run(self):
        while not self.stop:
            try:
                data, src = self.sock.recvfrom(65536)
            except OSError:
                continue
            msg = full_names(data.decode("latin-1"))
            if msg.startswith("SIP/2.0"):
                continue
            method = msg.split(" ", 1)[0]
            self.requests.append((method, msg))
            self.times.append(time.time())
            a = self.answer(method, msg, src) if method != "ACK" else None
            if a:
                code, phrase, extra, body = a
                reply(self.sock, msg, src, code, phrase, self.tag(msg), extra, body)

    @staticmethod
    def tag(msg):
        """One To tag per call."""
        return ";tag=h%d" % (hash(header(msg, "Call-ID")) % 100000)

    def got(self, method):
        return [m for meth, m in self.requests if meth == method]

    def wait(self, method, count=1, timeout=10.0):
        end = time.time() + timeout
        while len(self.got(method)) < count:
            assert time.time() < end, "%d %s, not %d: %s" % (
                len(self.got(method)), method, count, [m for m, _ in self.requests])
            time.sleep(0.05)
        return self.got(method)

    def close(self):
        self.stop = True
        self.t.join()
        self.sock.close()


def challenge(code, nonce, realm=REALM):
    if code == 401:
        return 401, "Unauthorized", ['WWW-Authenticate: Digest realm=%s, nonce="%s"' % (realm, nonce)]
    return 407, "Proxy Authentication Required", [
        'Proxy-Authenticate: Digest realm=%s, nonce="%s"' % (realm, nonce)]


# The calls through the server, one row each: what is challenged (the
# session refresh comes after the stack's least interval, 60 s, so those
# calls are placed first and run meanwhile), how the server challenges
# the INVITE, the call's route and how that request is challenged there,
# in the server's realm (None: it is not; "other": in a realm the stack
# has no credential for, which it leaves to kelp).  Route "contact": the
# server does not record-route, the call's requests go to the callee's
# host; "rr": the callee's 200 carries a Record-Route naming the server,
# so they go to the server, which relays the callee's challenge as its
# own.  CANCEL goes to the server: the callee's host hears nothing of that
# call.
CALLS = [
    ("refresh", 407, "contact", 407),
    ("refresh", 401, "contact", 401),
    ("refresh", 407, "rr", 407),
    ("refresh", 401, "rr", 401),
    ("ACK", 407, "contact", None),
    ("ACK", 401, "contact", None),
    ("ACK", 407, "rr", None),
    ("ACK", 401, "rr", None),
    ("BYE", 407, "contact", 407),
    ("BYE", 401, "contact", 401),
    ("BYE", 407, "rr", 407),
    ("BYE", 401, "rr", 401),
    ("INFO", 407, "contact", 401),
    ("INFO", 401, "contact", 407),
    ("INFO", 407, "rr", 407),
    ("INFO", 407, "contact", "other"),
    ("BYE", 401, "contact", "other"),
    ("BYE", 407, "rr", "other"),
    ("PRACK", 407, "contact", 407),
    ("PRACK", 407, "rr", 407),
    ("CANCEL", 407, "contact", None),
    ("CANCEL", 401, "contact", None),
]
CHALLENGED = {"refresh": "INVITE", "BYE": "BYE", "INFO": "INFO", "PRACK": "PRACK"}


def in_dialog(msg):
    return ";tag=" in header(msg, "To")


def assert_only_server_challenges_answered(r):
    """kelp took up no challenge but the server's own (its nonces are
    "reg" and "srv" and a number)."""
    for nonce in re.findall(r'Server auth: .*nonce="([^"]*)"', r.log()):
        assert re.match(r"(reg|srv)\d+$", nonce), nonce


def assert_server_credentials(srv):
    """The server gets the credential in REGISTER and in the INVITE of a
    new call, in nothing else."""
    for method, msg in srv.requests:
        if CRED.search(msg):
            assert method in ("REGISTER", "INVITE") and not in_dialog(msg), msg


def test_credential_reaches_only_the_sip_server(make_bed):
    bed = make_bed(routers=1, peers=("srv", "far"))
    r = bed.routers[0]
    srv_peer, far_peer = bed.peers["srv"], bed.peers["far"]
    plan = {}        # Call-ID: the row of its call
    state = {"row": None, "invite": None, "early": {}}
    # a session refresh that is the router's to send
    timer = ["Session-Expires: 90;refresher=uac", "Require: timer"]
    contact = "Contact: <sip:far@%s:5060>" % far_peer.ip

    def dialog_answer(host, method, msg, src):
        """A request of a call whose route leads to `host`."""
        cid = header(msg, "Call-ID")
        kind, _, route, code = plan.get(cid, (None, None, None, None))
        if (host is srv) != (route == "rr"):
            return 200, "OK", [], b""
        if code and CHALLENGED[kind] == method:
            nonce = "%s%d" % (route, len(host.requests))
            if code == "other":
                return challenge(407, nonce, '"far"') + (b"",)
            if method == "PRACK":
                # the call goes on once its PRACK is refused
                inv, isrc, route = state["early"].pop(cid)
                c = challenge(code, nonce)
                reply(host.sock, msg, src, c[0], c[1], None, c[2])
                reply(srv.sock, inv, isrc, 200, "OK", Host.tag(inv), route + [contact],
                      sdp(far_peer.ip, pcma(7000)))
                return None
            return challenge(code, nonce) + (b"",)
        return 200, "OK", [], b""

    def far_answer(method, msg, src):
        return dialog_answer(far, method, msg, src)

    def srv_answer(method, msg, src):
        if method == "REGISTER":
            if not header(msg, "Authorization"):
                return 401, "Unauthorized", [
                    'WWW-Authenticate: Digest realm=%s, nonce="reg%d"' % (REALM, len(srv.requests))], b""
            return 200, "OK", ["Contact: <sip:100@%s:5060>;expires=3600" % r.ip], b""
        if in_dialog(msg):
            return dialog_answer(srv, method, msg, src)
        if method == "OPTIONS":
            # keep-alives of the registration: not for the credential
            return challenge(401, "opt%d" % len(srv.requests)) + (b"",)
        if method == "INVITE":
            row = plan.setdefault(header(msg, "Call-ID"), state["row"])
            if not CRED.search(msg):
                return challenge(row[1], "srv%d" % len(srv.requests)) + (b"",)
            # the callee's Record-Route, or none: the callee's Contact
            route = ["Record-Route: <sip:%s;lr>" % srv_peer.ip] if row[2] == "rr" else []
            if row[0] == "CANCEL":
                state["invite"] = (msg, src)
                return 180, "Ringing", [contact], b""
            if row[0] == "PRACK":
                state["early"][header(msg, "Call-ID")] = (msg, src, route)
                return 183, "Session Progress", route + [
                    contact, "Require: 100rel", "RSeq: 1"], sdp(far_peer.ip, pcma(7000))
            return 200, "OK", route + [contact] + timer, sdp(far_peer.ip, pcma(7000))
        if method == "CANCEL" and state["invite"]:
            inv, isrc = state["invite"]
            reply(srv.sock, inv, isrc, 487, "Request Terminated", Host.tag(inv))
        return 200, "OK", [], b""

    srv = Host(srv_peer, srv_answer)
    far = Host(far_peer, far_answer)
    try:
        conf = ('sip_registrar = "sip:%s";\nsip_username = "100";\nsip_password = "%s";\n'
                'sip_uri = "sip:100@%s";\nsip_chan = 0;\n' % (srv_peer.ip, PASSWORD, srv_peer.ip))
        r.start(ext_codecs=("aLaw",), extra_main=conf)
        # the registration is challenged and answered, at the server
        end = time.time() + 15
        while not [m for m in srv.got("REGISTER") if header(m, "Authorization")]:
            assert time.time() < end, [m for m, _ in srv.requests]
            time.sleep(0.05)

        def host_of(row):
            return srv if row[2] == "rr" else far

        def sent(host, cid, method):
            return [(t, m) for t, (meth, m) in zip(host.times, host.requests)
                    if meth == method and header(m, "Call-ID") == cid and in_dialog(m)]

        def wait_sent(host, cid, method, count, timeout=10.0):
            end = time.time() + timeout
            while len(sent(host, cid, method)) < count:
                assert time.time() < end, (method, cid, [m for m, _ in host.requests])
                time.sleep(0.05)

        def place(port, row):
            """The call of `row` from `port`, up to its answer: its Call-ID."""
            state["row"] = row
            invites = len(srv.got("INVITE"))
            lift_and_dial(r, port, "*#555#")
            # the server gets the credential, in the INVITE it challenged
            end = time.time() + 10
            while not [m for m in srv.got("INVITE")[invites:] if CRED.search(m)]:
                assert time.time() < end, row
                time.sleep(0.05)
            cid = header([m for m in srv.got("INVITE")[invites:] if CRED.search(m)][0], "Call-ID")
            if row[0] == "CANCEL":
                return cid
            coders_up(r, port)
            wait_sent(host_of(row), cid, "ACK", 1)
            return cid

        def not_answered(row, cid, method):
            # the stack knows the realm, and would answer from its cache
            # at once, with a request of its own (a new CSeq); a request
            # sent again is the same one, a timed refresh comes far later
            time.sleep(1.0)
            got = [(t, header(m, "CSeq")) for t, m in sent(host_of(row), cid, method)]
            soon = {cseq for t, cseq in got if t - got[0][0] < 5}
            assert len(soon) == 1, (row, got)

        def hang_up(port, row, cid):
            r.sim.onhook(port)
            coders_down(r, port)
            wait_sent(host_of(row), cid, "BYE", 1)
            handset_down(r, port)
            for method, msg in far.requests:
                assert not CRED.search(msg), msg
            assert_server_credentials(srv)

        refreshes = [(port, row, place(port, row))
                     for port, row in zip((1, 2, 4, 5), [c for c in CALLS if c[0] == "refresh"])]
        for row in [c for c in CALLS if c[0] != "refresh"]:
            port = 3
            kind = row[0]
            cid = place(port, row)
            if kind == "CANCEL":
                cancels = len(srv.got("CANCEL"))
                r.sim.onhook(port)
                srv.wait("CANCEL", cancels + 1)
                handset_down(r, port)
                time.sleep(0.5)
                assert not [m for m, msg in far.requests if header(msg, "Call-ID") == cid]
            elif kind == "BYE":
                hang_up(port, row, cid)
                not_answered(row, cid, "BYE")
            elif kind in ("INFO", "PRACK"):
                if kind == "INFO":
                    r.sim.dtmf(port, "5")
                wait_sent(host_of(row), cid, kind, 1)
                not_answered(row, cid, kind)
                # a refused INFO or PRACK leaves the call as it was
                assert r.sim.state(port)["coder_running"], row
                hang_up(port, row, cid)
            else:
                hang_up(port, row, cid)
        for port, row, cid in refreshes:
            wait_sent(host_of(row), cid, "INVITE", 1, timeout=75)
            not_answered(row, cid, "INVITE")
            # a refused refresh leaves the call as it was
            assert r.sim.state(port)["coder_running"], row
            hang_up(port, row, cid)
        for method, msg in far.requests:
            assert not CRED.search(msg), msg
        assert srv.got("OPTIONS")
        assert_server_credentials(srv)
        assert_only_server_challenges_answered(r)
        assert PASSWORD not in r.log()
        assert r.kelp_alive()
    finally:
        srv.close()
        far.close()


# Calls the server redirects, and calls to a host reached directly by the
# route table, one row each: where the call goes ("redirect": the 302
# names the callee's host, "srv": the server itself, "direct": no server),
# how the server challenges the INVITE first (None: it does not), and how
# the new target answers the INVITE (a challenge in the server's realm, a
# phone that rings until the caller hangs up, or 200) and challenges the
# BYE.
REDIRECTS = [
    ("redirect", 407, 200, None),
    ("redirect", 401, 200, 407),
    ("redirect", None, 200, None),
    ("redirect", 407, 407, None),
    ("redirect", 401, 401, None),
    ("redirect", 407, 180, None),
    ("srv", 407, 200, None),
    ("direct", None, 407, None),
    ("direct", None, 200, 401),
]


def test_redirected_call_goes_on_and_credential_stays_with_the_server(make_bed):
    bed = make_bed(routers=1, peers=("srv", "far"))
    r = bed.routers[0]
    srv_peer, far_peer = bed.peers["srv"], bed.peers["far"]
    bed.extra_routes.append(("3", far_peer.ip))
    state = {"row": None, "ringing": None}
    plan = {}

    def target_answer(host, method, msg, src):
        """The callee's host, reached by the redirect or directly."""
        row = plan.setdefault(header(msg, "Call-ID"), state["row"])
        nonce = "far%d" % len(host.requests)
        if method == "REGISTER":
            return challenge(401, nonce) + (b"",)
        if method == "INVITE" and not in_dialog(msg):
            if row[2] in (401, 407):
                return challenge(row[2], nonce) + (b"",)
            if row[2] == 180:
                state["ringing"] = (msg, src)
                return 180, "Ringing", [], b""
            return 200, "OK", ["Contact: <sip:556@%s:5060>" % host.ip], \
                sdp(far_peer.ip, pcma(7000))
        if method == "BYE" and row[3]:
            return challenge(row[3], nonce) + (b"",)
        if method == "CANCEL" and state["ringing"]:
            inv, isrc = state["ringing"]
            reply(host.sock, inv, isrc, 487, "Request Terminated", Host.tag(inv))
        return 200, "OK", [], b""

    def srv_answer(method, msg, src):
        if method == "REGISTER":
            if not header(msg, "Authorization"):
                return 401, "Unauthorized", [
                    'WWW-Authenticate: Digest realm=%s, nonce="reg%d"' % (REALM, len(srv.requests))], b""
            if re.search(r"(?im)^Contact:\s*\*", msg):
                return 200, "OK", [], b""
            # the registration is sent on to the callee's host
            return 302, "Moved Temporarily", ["Contact: <sip:%s:5060>" % far_peer.ip], b""
        if method == "INVITE" and not in_dialog(msg):
            row = plan.setdefault(header(msg, "Call-ID"), state["row"])
            if msg.startswith("INVITE sip:556@"):
                return target_answer(srv, method, msg, src)
            if row[1] and not CRED.search(msg):
                return challenge(row[1], "srv%d" % len(srv.requests)) + (b"",)
            to = srv_peer.ip if row[0] == "srv" else far_peer.ip
            return 302, "Moved Temporarily", ["Contact: <sip:556@%s:5060>" % to], b""
        if in_dialog(msg):
            return target_answer(srv, method, msg, src)
        return 200, "OK", [], b""

    srv = Host(srv_peer, srv_answer)
    far = Host(far_peer, lambda method, msg, src: target_answer(far, method, msg, src))
    srv.ip, far.ip = srv_peer.ip, far_peer.ip
    try:
        conf = ('sip_registrar = "sip:%s";\nsip_username = "100";\nsip_password = "%s";\n'
                'sip_uri = "sip:100@%s";\nsip_chan = 0;\n' % (srv_peer.ip, PASSWORD, srv_peer.ip))
        state["row"] = ("register", None, None, None)
        r.start(ext_codecs=("aLaw",), extra_main=conf)
        # the REGISTER the server redirects reaches the callee's host
        # without the credential, and its challenge there is not answered
        r.wait_log(r"REGISTER of 'sip:100@[\d.]+' given up: 401", timeout=15)
        assert far.got("REGISTER")
        for row in REDIRECTS:
            state["row"] = row
            target = srv if row[0] == "srv" else far
            mark = r.log_mark()
            seen = len(target.got("INVITE"))
            lift_and_dial(r, 3, "305" if row[0] == "direct" else "*#555#")
            end = time.time() + 10
            while not [m for m in target.got("INVITE")[seen:]
                       if row[0] != "srv" or m.startswith("INVITE sip:556@")]:
                assert time.time() < end, (row, [m for m, _ in target.requests])
                time.sleep(0.05)
            inv = [m for m in target.got("INVITE")[seen:]
                   if row[0] != "srv" or m.startswith("INVITE sip:556@")][0]
            cid = header(inv, "Call-ID")
            # the server's challenge was answered for the server alone
            assert bool(CRED.search(inv)) == (row[0] == "srv" and row[1] is not None), inv
            if row[0] == "redirect" and row[1]:
                r.wait_log(r"INVITE to %s: credential for the SIP server left out"
                           % re.escape(far_peer.ip), since=mark)
            elif row[0] == "srv":
                assert "INVITE to %s: credential" % srv_peer.ip not in r.log()[mark:]
            if row[2] in (401, 407):
                tone(r, 3, TONE_BUSY)
                # the stack would answer from its cache at once: an
                # INVITE of its own (a new CSeq)
                time.sleep(1.0)
                cseqs = {header(m, "CSeq") for meth, m in target.requests
                         if meth == "INVITE" and header(m, "Call-ID") == cid}
                assert len(cseqs) == 1, (row, cseqs)
                handset_down(r, 3)
            elif row[2] == 180:
                ringback = len(target.got("CANCEL"))
                r.sim.onhook(3)
                target.wait("CANCEL", ringback + 1)
                handset_down(r, 3)
            else:
                coders_up(r, 3)
                r.sim.onhook(3)
                coders_down(r, 3)
                end = time.time() + 10
                while not [m for m in target.got("BYE") if header(m, "Call-ID") == cid]:
                    assert time.time() < end, row
                    time.sleep(0.05)
                handset_down(r, 3)
                if row[3]:
                    time.sleep(1.0)
                    byes = {header(m, "CSeq") for m in target.got("BYE")
                            if header(m, "Call-ID") == cid}
                    assert len(byes) == 1, (row, byes)
            for method, msg in far.requests:
                assert not CRED.search(msg), msg
            assert_server_credentials(srv)
        assert_only_server_challenges_answered(r)
        assert PASSWORD not in r.log()
        assert r.kelp_alive()
    finally:
        srv.close()
        far.close()
