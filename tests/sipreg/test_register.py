"""Registration of a router account at a real registrar (kamailio on the
test bed), digest answers for REGISTER and INVITE, and calls through the
server in both directions."""

import re
import time

from kxbed import assert_voice_arrived, coders_up, lift_and_dial, ringing, voice_both_ways
from sipreg import Registrar, account_conf

PASSWORD = "Pw7x-q9Z"


def start_with_account(r, reg, user, password, chan=0):
    r.start(ext_codecs=("aLaw",), extra_main=account_conf(reg, user, password, chan))


def wait_registered(r, timeout=15):
    r.wait_log(r"REGISTER: 200", timeout=timeout, count=2)  # UN-REGISTER and REGISTER


def test_clears_bindings_then_registers_with_digest(make_bed):
    bed = make_bed(routers=1, peers=("kam",))
    r = bed.routers[0]
    reg = Registrar(bed, bed.peers["kam"], {"100": PASSWORD})
    start_with_account(r, reg, "100", PASSWORD)
    wait_registered(r)
    log = r.log()
    # the un-REGISTER removes every binding, the REGISTER follows its 200
    # after the pause, both answered once with the account's credential
    seq = re.findall(r"(?m)^(UN-REGISTER|REGISTER): (\d{3})", log)
    assert seq[:4] == [("UN-REGISTER", "401"), ("UN-REGISTER", "200"),
                       ("REGISTER", "401"), ("REGISTER", "200")], seq
    # what the registrar saw: Contact * first (unauthenticated, then with
    # credentials), then the router's own Contact
    seen = re.findall(r"KXREG t=\S+ (\S+) contact=\[([^\]]*)\] auth=\[(\d*)\]", reg.log())
    assert [(u, c == "*", a not in ("", "0")) for u, c, a in seen[:4]] == \
        [("sip:" + reg.ip, True, False), ("sip:" + reg.ip, True, True),
         ("sip:" + reg.ip, False, False), ("sip:" + reg.ip, False, True)], seen
    assert r.ip in seen[2][1]
    times = [float(t) for t in re.findall(r"KXREG t=(\S+)", reg.log())]
    assert 0.9 <= times[2] - times[1] <= 3.0, times
    auth = re.findall(r"AUTHENTICATING WITH '([^']*)'", log)
    assert auth[:2] == ['Digest:"%s":100' % reg.ip] * 2, auth
    # outbound address from the registrar's Contact: this router's host
    assert re.search(r"\tContact: <sip:(\w+@)?%s[:;>]" % re.escape(r.ip), log)
    assert PASSWORD not in log


def test_wrong_password_gives_up_and_daemon_runs_on(make_bed):
    bed = make_bed(routers=2, peers=("kam",))
    r1, r2 = bed.routers
    reg = Registrar(bed, bed.peers["kam"], {"100": PASSWORD})
    start_with_account(r1, reg, "100", "not-" + PASSWORD)
    r2.start()
    # the stack stops at a repeated challenge, the daemon after three
    r1.wait_log(r"(UN-REGISTER of 'sip:100@%s' given up: \d+|refused 3 times at .*: given up)"
                % re.escape(reg.ip), timeout=20)
    n = len(re.findall(r"AUTHENTICATING WITH", r1.log()))
    assert 1 <= n <= 3
    time.sleep(2.5)
    log = r1.log()
    assert len(re.findall(r"AUTHENTICATING WITH", log)) == n
    assert "REGISTER: 200" not in log
    assert PASSWORD not in log
    # router-to-router calls are not affected
    assert r1.kelp_alive()
    lift_and_dial(r1, 0, "201")
    ringing(r2, 1)


def test_calls_through_the_registrar_both_ways(make_bed):
    bed = make_bed(routers=2, peers=("kam", "raw"))
    r1, r2 = bed.routers
    reg = Registrar(bed, bed.peers["kam"], {"100": PASSWORD, "200": "x" + PASSWORD})
    start_with_account(r1, reg, "100", PASSWORD, chan=0)
    start_with_account(r2, reg, "200", "x" + PASSWORD, chan=1)
    wait_registered(r1)
    wait_registered(r2)
    # port 2 of router 1 calls the free address 200 (*#200#): through the server
    # (which asks for proxy credentials) to router 2's account port
    mark = r1.log_mark()
    lift_and_dial(r1, 2, "*#200#")
    r1.wait_log(r"got answer on INVITE: 407", since=mark)
    ringing(r2, 1)
    assert r2.sim.state(0)["ring"] != 1
    r2.sim.offhook(1)
    coders_up(r1, 2)
    coders_up(r2, 1)
    ab, ba = voice_both_ways(r1, 2, r2, 1)
    assert_voice_arrived(*ab)
    assert_voice_arrived(*ba)
    log1 = r1.log()[mark:]
    assert re.search(r"AUTHENTICATING WITH 'Digest:\"%s\":100'" % re.escape(reg.ip), log1)
    r1.sim.onhook(2)
    r2.sim.wait_state(1, lambda s: not s["coder_running"], what="coder stopped")
    r2.sim.onhook(1)
    for r, pw in ((r1, PASSWORD), (r2, "x" + PASSWORD)):
        assert pw not in r.log()


def test_call_to_another_user_of_the_router_refused(make_bed):
    bed = make_bed(routers=1, peers=("kam", "raw"))
    r = bed.routers[0]
    reg = Registrar(bed, bed.peers["kam"], {"100": PASSWORD})
    start_with_account(r, reg, "100", PASSWORD, chan=0)
    wait_registered(r)
    raw = bed.peers["raw"]
    s = raw.udp()
    s.settimeout(5)
    port = s.getsockname()[1]
    for user, want in (("300", b"404"), ("100", b"180")):
        msg = ("INVITE sip:%(u)s@%(r)s:5060 SIP/2.0\r\n"
               "Via: SIP/2.0/UDP %(me)s:%(p)d;branch=z9hG4bK-%(u)s\r\n"
               "Max-Forwards: 70\r\n"
               "From: <sip:999@%(me)s>;tag=a%(u)s\r\n"
               "To: <sip:%(u)s@%(k)s>\r\n"
               "Call-ID: raw-%(u)s@%(me)s\r\n"
               "CSeq: 1 INVITE\r\n"
               "Contact: <sip:999@%(me)s:%(p)d>\r\n"
               "Content-Length: 0\r\n\r\n") % {"u": user, "r": r.ip, "k": reg.ip, "me": raw.ip, "p": port}
        s.sendto(msg.encode(), (r.ip, 5060))
        codes = []
        end = time.time() + 5
        while want not in codes and time.time() < end:
            data = s.recv(65536)
            codes.append(data.split(b" ", 2)[1])
        assert want in codes, (user, codes)
    # the account's own address rings its port
    ringing(r, 0)
    s.close()
