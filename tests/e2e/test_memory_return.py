"""Memory a storm of requests takes is given back once it is over.

The sanitizer's allocator keeps freed memory by its own rules, so in the
sanitizer build the test runs the copy of kelp built without them
(kelp_plain), whose allocator is the C library's, as on the router."""

import socket
import threading
import time

from kxbed import local_call, prog
from test_sip_faults import SDP, options_answered, sip_text, status_of

STORM = 2000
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

    # INVITEs to nobody, as fast as the router answers them
    s = peer.udp(0)
    src = s.getsockname()
    answered = []
    sent = []

    def reader():
        s.settimeout(0.5)
        last = time.time()
        while len(answered) < STORM:
            try:
                got = s.recv(65536)
            except socket.timeout:
                # all sent and nothing more for a while: the rest is lost
                if sent and time.time() - last > 5:
                    return
                continue
            except OSError:
                return
            last = time.time()
            if (status_of(got) or 0) >= 300:
                answered.append(got)

    t = threading.Thread(target=reader)
    t.start()
    for i in range(STORM):
        data, _ = sip_text("INVITE", "sip:nobody%d@%s" % (i, r.ip), src,
                           call_id="storm%d-%f@%s" % (i, time.time(), peer.ip),
                           body=SDP.format(ip=peer.ip).encode())
        s.sendto(data, (r.ip, 5060))
        if i % 50 == 49:
            time.sleep(0.05)
    sent.append(True)
    t.join(timeout=60)
    s.close()
    assert len(answered) > STORM * 0.9, "%d of %d INVITEs answered" % (len(answered), STORM)
    peak = r.rss_kb()
    assert peak > idle * 1.2, "the storm took no memory (%d -> %d kB): nothing to give back" % (idle, peak)

    # nine tenths of what the storm took go back (what stays is blocks
    # still in use among freed ones, a few hundred kB)
    def back():
        return r.rss_kb() <= idle + 0.1 * (peak - idle)

    end = time.time() + BACK_WITHIN_S
    while not back() and time.time() < end:
        time.sleep(1)
    rss = r.rss_kb()
    assert back(), "RSS %d kB a minute after the storm, idle %d kB, peak %d kB" % (rss, idle, peak)
    assert options_answered(peer, r) == 200
