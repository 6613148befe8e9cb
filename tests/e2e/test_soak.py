"""Many calls in a row leave the daemon's memory and descriptors flat.

The SIP stack keeps every finished transaction for 32 s (T1 x 64) before
it frees it, so the daemon's memory climbs during the first 32 s of calls
whatever the daemon does.  The test therefore warms up for longer than
that, then compares 200 further calls, no faster than the warm-up's,
against the level reached."""

import time

from kxbed import TONE_BUSY, TONE_NONE, coders_down, coders_up, lift_and_dial, ringing, tone


def test_200_calls_leave_memory_and_descriptors_flat(make_bed):
    bed = make_bed(routers=1)
    r = bed.routers[0]
    # no quarantine of freed blocks, so that memory figures mean something
    r.start(debug=3, asan="detect_leaks=0:quarantine_size_mb=0:abort_on_error=0")

    def one_call():
        lift_and_dial(r, 0, "*05")
        ringing(r, 5)
        r.sim.offhook(5)
        coders_up(r, 0)
        r.sim.onhook(0)
        coders_down(r, 5)
        tone(r, 5, TONE_BUSY)
        r.sim.onhook(5)
        tone(r, 5, TONE_NONE)

    t0 = time.time()
    n = 0
    while time.time() - t0 < 45:
        one_call()
        n += 1
    # no faster than the warm-up, so that the stack holds no more
    # finished transactions than it did then
    gap = (time.time() - t0) / n
    fds0, rss0 = r.fd_count(), r.rss_kb()
    for _ in range(200):
        t = time.time()
        one_call()
        rest = gap - (time.time() - t)
        if rest > 0:
            time.sleep(rest)
    fds1, rss1 = r.fd_count(), r.rss_kb()
    assert fds1 == fds0
    assert rss1 - rss0 < 384, "memory grew by %d kB over 200 calls" % (rss1 - rss0)
