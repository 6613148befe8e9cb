"""Many calls in a row leave the daemon's memory and descriptors flat.

The SIP stack keeps every finished transaction for 32 s (T1 x 64) before
it frees it, so the daemon's memory climbs during the first 32 s of calls
whatever the daemon does.  The test therefore warms up for longer than
that, then makes 200 further calls at the warm-up's pace, in windows
of 40.  A leak grows the memory in every window; a loaded
machine or the allocator taking a new region grows it in one or two.
So the growth per call is the median of the windows' growths, and that
is what must stay under the limit."""

import os
import statistics
import time

from kxbed import TONE_BUSY, TONE_NONE, coders_down, coders_up, lift_and_dial, ringing, tone

WINDOWS = 8
WINDOW_CALLS = 40
# kB a call: a leak of 1.5 kB a call or more fails (the slow settling
# of the allocator after the warm-up stays under a kilobyte)
LIMIT_KB_PER_CALL = 1.5


def growth_per_call(samples, calls):
    """Median growth per call over consecutive windows of `calls` calls."""
    steps = [b - a for a, b in zip(samples, samples[1:])]
    return statistics.median(steps) / calls


def test_growth_is_the_median_of_the_windows():
    # a step in one window (a new allocator region, a slow spell) is not
    # growth; a climb in every window is, however small its steps
    step = [1000, 1000, 1600, 1600, 1600, 1600]
    assert growth_per_call(step, WINDOW_CALLS) == 0
    leak = [1000, 1080, 1160, 1244, 1320, 1400]
    assert growth_per_call(leak, WINDOW_CALLS) == 2
    assert growth_per_call(leak, WINDOW_CALLS) > LIMIT_KB_PER_CALL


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

    # every call, the warm-up's too, at one pace at the most, so that the
    # stack holds no more finished transactions after the warm-up than at
    # its end, however the machine's load changes (a slower call holds
    # fewer)
    took = []
    for _ in range(5):
        t = time.time()
        one_call()
        took.append(time.time() - t)
    gap = 1.5 * statistics.median(took)

    def paced_call():
        t = time.time()
        one_call()
        rest = gap - (time.time() - t)
        if rest > 0:
            time.sleep(rest)

    t0 = time.time()
    while time.time() - t0 < 45:
        paced_call()
    fds0 = r.fd_count()
    rss = [r.rss_kb()]
    for _ in range(WINDOWS):
        for _ in range(WINDOW_CALLS):
            paced_call()
        rss.append(r.rss_kb())
    assert r.fd_count() == fds0
    if os.environ.get("KX_SOAK_TRACE"):
        print("rss kB after each window:", rss)
    per_call = growth_per_call(rss, WINDOW_CALLS)
    assert per_call < LIMIT_KB_PER_CALL, \
        "memory grew by %.2f kB a call (kB after each window of %d calls: %s)" % (
            per_call, WINDOW_CALLS, rss)
