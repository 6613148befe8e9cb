"""The account's credential stays with the SIP server: a call placed
through a server that challenges it and then answers with a Contact at
another host (a server that does not record-route) sends that host no
Authorization or Proxy-Authorization in any request, and a challenge of
that host, in the server's own realm, is not answered."""

import re
import socket
import threading
import time

from kxbed import coders_down, coders_up, handset_down, lift_and_dial
from raw_sip import pcma, reply, sdp

PASSWORD = "Cred-pw-77"
REALM = '"kx"'
CRED = re.compile(r"(?im)^(Proxy-)?Authorization:")


def header(msg, name):
    m = re.search(r"(?im)^%s:\s*([^\r\n]*)" % name, msg)
    return m.group(1) if m else ""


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
            msg = data.decode("latin-1")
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


# The calls through the server, one row each: what the callee's host is
# sent (the session refresh comes after the stack's least interval, 60 s,
# so those calls are placed first and run meanwhile), how the server
# challenges the INVITE, and how the callee's host challenges that
# request, in the server's realm (None: it does not; "other": in a realm
# the stack has no credential for, which it leaves to kelp).  CANCEL goes
# to the server: the callee's host hears nothing of that call.
CALLS = [
    ("refresh", 407, 407),
    ("refresh", 401, 401),
    ("ACK", 407, None),
    ("ACK", 401, None),
    ("BYE", 407, 407),
    ("BYE", 401, 401),
    ("INFO", 407, 401),
    ("INFO", 401, 407),
    ("INFO", 407, "other"),
    ("BYE", 401, "other"),
    ("CANCEL", 407, None),
    ("CANCEL", 401, None),
]
CHALLENGED = {"refresh": "INVITE", "BYE": "BYE", "INFO": "INFO"}


def test_credential_reaches_only_the_sip_server(make_bed):
    bed = make_bed(routers=1, peers=("srv", "far"))
    r = bed.routers[0]
    srv_peer, far_peer = bed.peers["srv"], bed.peers["far"]
    plan = {}        # Call-ID: the row of its call
    state = {"row": None, "invite": None}
    answer_200 = ["Contact: <sip:far@%s:5060>" % far_peer.ip,
                  # a session refresh that is the router's to send
                  "Session-Expires: 90;refresher=uac", "Require: timer"]

    def far_answer(method, msg, src):
        kind, _, far_code = plan.get(header(msg, "Call-ID"), (None, None, None))
        if far_code and CHALLENGED[kind] == method:
            nonce = "far%d" % len(far.requests)
            if far_code == "other":
                return challenge(407, nonce, '"far"') + (b"",)
            return challenge(far_code, nonce) + (b"",)
        return 200, "OK", [], b""

    def srv_answer(method, msg, src):
        if method == "REGISTER":
            if not header(msg, "Authorization"):
                return 401, "Unauthorized", [
                    'WWW-Authenticate: Digest realm=%s, nonce="reg%d"' % (REALM, len(srv.requests))], b""
            return 200, "OK", ["Contact: <sip:100@%s:5060>;expires=3600" % r.ip], b""
        if method == "INVITE":
            row = plan.setdefault(header(msg, "Call-ID"), state["row"])
            if not CRED.search(msg):
                return challenge(row[1], "srv%d" % len(srv.requests)) + (b"",)
            if row[0] == "CANCEL":
                state["invite"] = (msg, src)
                return 180, "Ringing", ["Contact: <sip:far@%s:5060>" % far_peer.ip], b""
            # a server that does not record-route: the callee's Contact
            return 200, "OK", answer_200, sdp(far_peer.ip, pcma(7000))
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

        def far_of(cid, method):
            return [m for meth, m in far.requests if meth == method and header(m, "Call-ID") == cid]

        def wait_far(cid, method, count, timeout=10.0):
            end = time.time() + timeout
            while len(far_of(cid, method)) < count:
                assert time.time() < end, (method, [m for m, _ in far.requests])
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
            wait_far(cid, "ACK", 1)
            return cid

        def not_answered(cid, method):
            # the stack knows the realm, and would answer from its cache
            # at once, with a request of its own (a new CSeq); a request
            # sent again is the same one, a timed refresh comes far later
            time.sleep(1.0)
            sent = [(t, header(m, "CSeq")) for t, (meth, m) in zip(far.times, far.requests)
                    if meth == method and header(m, "Call-ID") == cid]
            soon = {cseq for t, cseq in sent if t - sent[0][0] < 5}
            assert len(soon) == 1, (method, sent)

        def hang_up(port, cid):
            r.sim.onhook(port)
            coders_down(r, port)
            wait_far(cid, "BYE", 1)
            handset_down(r, port)
            for method, msg in far.requests:
                assert not CRED.search(msg), msg

        refreshes = [(port, row, place(port, row))
                     for port, row in ((1, CALLS[0]), (2, CALLS[1]))]
        for row in CALLS[2:]:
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
                hang_up(port, cid)
                not_answered(cid, "BYE")
            elif kind == "INFO":
                r.sim.dtmf(port, "5")
                wait_far(cid, "INFO", 1)
                not_answered(cid, "INFO")
                # a refused INFO leaves the call as it was
                assert r.sim.state(port)["coder_running"], row
                hang_up(port, cid)
            else:
                hang_up(port, cid)
        for port, row, cid in refreshes:
            wait_far(cid, "INVITE", 1, timeout=75)
            not_answered(cid, "INVITE")
            # a refused refresh leaves the call as it was
            assert r.sim.state(port)["coder_running"], row
            hang_up(port, cid)
        for method, msg in far.requests:
            assert not CRED.search(msg), msg
        assert PASSWORD not in r.log()
        assert r.kelp_alive()
    finally:
        srv.close()
        far.close()
