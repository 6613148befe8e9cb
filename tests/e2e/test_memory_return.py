"""Memory a storm of requests takes is given back once it is over.

The sanitizer's allocator keeps freed memory by its own rules, so in the
sanitizer build the test runs the copy of kelp built without them
(kelp_plain), whose allocator is the C library's, as on the router."""

import time

from flood import Flood, Peak, source_sockets
from kxbed import local_call, prog
from test_sip_faults import SDP, options_answered, sip_text

STORM = 4000
SOURCES = 64
# the stack keeps each finished transaction 32 s; then it is freed
BACK_WITHIN_S = 60


def test_memory_goes_back_after_a_storm(make_bed):
    # a build without the sanitizers has no kelp_plain: its kelp is plain
    kelp = "kelp_plain" if prog("kelp_plain") else "kelp"
    bed = make_bed(routers=1, peers=("raw",))
    r = bed.routers[0]
    r.start(debug=3, kelp=kelp)
    peer = bed.peers["raw"]
    # what a call and a few requests set up for good is part of idle
    local_call(r, 0, 5)
    for _ in range(3):
        assert options_answered(peer, r) == 200
    time.sleep(2)
    idle = r.rss_kb()

    # INVITEs to nobody, as fast as the router answers them, from as many
    # sources as take the most the router lets them hold
    socks = source_sockets(peer, SOURCES, bed.net)

    def invite(src, i):
        return sip_text("INVITE", "sip:nobody%d@%s" % (i, r.ip), src,
                        call_id="storm%d-%f@%s" % (i, time.time(), src[0]),
                        body=SDP.format(ip=src[0]).encode())[0]

    with Peak(r.rss_kb) as peak:
        f = Flood(invite, r.ip, socks, STORM, seconds=60).start()
        f.join()
    for s in socks:
        s.close()
    assert f.answered() > STORM * 0.9, "%d of %d INVITEs answered" % (f.answered(), STORM)
    peak = peak.kb
    assert peak > idle * 1.2, "the storm took no memory (%d -> %d kB): nothing to give back" % (idle, peak)

    # nine tenths of what the storm took go back; what stays is blocks
    # still in use among freed ones and the pages of the guard's tables the
    # storm's sources touched, a few hundred kB, and a few pages of the
    # allocator's that load leaves here or there
    def back():
        return r.rss_kb() <= idle + min(max(0.1 * (peak - idle), 1024), 4096)

    end = time.time() + BACK_WITHIN_S
    while not back() and time.time() < end:
        time.sleep(1)
    rss = r.rss_kb()
    assert back(), "RSS %d kB a minute after the storm, idle %d kB, peak %d kB" % (rss, idle, peak)
    assert options_answered(peer, r) == 200
