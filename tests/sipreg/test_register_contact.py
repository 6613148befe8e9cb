"""Which Contact of a registrar's 200 is this router's own binding: the
one at the address and port the registrar saw the REGISTER come from
(received, rport), a Contact without a port standing for 5060."""

import re

import pytest

from fake_registrar import FakeServer
import test_register_edges as edges

NAT = "10.9.9.7"


class NatServer(FakeServer):
    """Puts received and, when given, the rport the NAT chose on our Via."""

    rport = None

    def handle(self, msg):
        reply = super().handle(msg)
        if reply and self.rport:
            reply = re.sub(rb"(\r\nVia:[^\r]*?;rport)(?=[;\r])", rb"\1=%d" % self.rport, reply, count=1)
        return reply


CASES = [
    # (rport the registrar saw, Contacts of the 200, address calls carry)
    (40000, ["<sip:100@%s:5060>" % NAT.replace("7", "8"), "<sip:100@%s:40000>" % NAT], NAT),
    (None, ["<sip:100@10.9.9.9:5062>", "<sip:100@%s>" % NAT], NAT),
    # another device behind the same NAT: not ours, nothing is taken
    (40000, ["<sip:100@10.9.9.8:40000>", "<sip:100@%s:40002>" % NAT], None),
]


@pytest.mark.parametrize("rport,contacts,want", CASES)
def test_own_contact_behind_a_nat(make_bed, monkeypatch, rport, contacts, want):
    bed = make_bed(routers=1, peers=("srv",))
    monkeypatch.setattr(NatServer, "rport", rport)
    monkeypatch.setattr(edges, "FakeServer", NatServer)

    def answer(method, msg, n):
        if method == "REGISTER" and not edges.is_unregister(msg):
            return 200, "OK", ["Contact: %s;expires=3600" % c for c in contacts]
        if method == "INVITE":
            return 486, "Busy Here", []
        return 200, "OK", []

    r, fake = edges.start(bed, answer, received=NAT)
    try:
        r.wait_log(r"(?m)^REGISTER: 200")
        inv = edges.invite_through_server(r, fake)
        addr = re.search(r"(?m)^c=IN IP4 (\S+)\r?$", inv).group(1)
        assert addr == (want or r.ip), inv
    finally:
        fake.close()
