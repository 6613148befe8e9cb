"""Many calls in a row leave the daemon's heap and descriptors flat.

What is measured is the heap the daemon holds, as the allocator counts
the daemon's own requests, read through a probe preloaded into it: the
process's resident size also moves with the sanitizer's bookkeeping, the
allocator's regions and memory given back to the system, none of which
is a leak.  The SIP stack keeps every finished transaction for 32 s
(T1 x 64) before it frees it, so each figure is taken once the stack has
freed those of the last call, and the test warms up for longer than that
at the pace of its calls.  Then three windows of 80 calls: a leak grows
the heap in every window, a table that doubles in one, so the growth per
call is that of the window that grew least."""

import os
import socket
import statistics
import time

import pytest

from kxbed import BUILD, TONE_BUSY, TONE_NONE, coders_down, coders_up, lift_and_dial, ringing, tone

WINDOWS = 3
WINDOW_CALLS = 80
# the stack frees a finished transaction this long after its end (T1 x 64)
HOLD_S = 32
# bytes a call: a leak of one small block a call fails
LIMIT_BYTES_PER_CALL = 128
PROBE = os.path.join(BUILD, "tests", "e2e", "kx_heap_probe.so")
TRACE = os.environ.get("KX_SOAK_TRACE")


def growth_per_call(samples, calls):
    """Growth per call of the window that grew least: a leak grows every
    window, a table that doubles only one."""
    return min(b - a for a, b in zip(samples, samples[1:])) / calls


def test_growth_is_that_of_the_window_that_grew_least():
    step = [100000, 116384, 116384, 116384]
    assert growth_per_call(step, WINDOW_CALLS) == 0
    leak = [100000, 116000, 132400, 148400]
    assert growth_per_call(leak, WINDOW_CALLS) == 200
    assert growth_per_call(leak, WINDOW_CALLS) > LIMIT_BYTES_PER_CALL


def heap_bytes(probe_dir, pid):
    """The heap the process `pid` holds, in bytes, as its probe tells."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(os.path.join(probe_dir, "heap.%d" % pid))
        data = b""
        while True:
            chunk = s.recv(64)
            if not chunk:
                break
            data += chunk
    return int(data)


def settled_heap(probe_dir, pid, last_call):
    """The heap once the stack has freed the transactions of the last call:
    at least HOLD_S after it, and the same in two readings a second apart."""
    time.sleep(max(0.0, last_call + HOLD_S - time.time()))
    seen = [heap_bytes(probe_dir, pid)]
    end = time.time() + 60
    while True:
        time.sleep(1)
        seen.append(heap_bytes(probe_dir, pid))
        if seen[-1] == seen[-2]:
            if TRACE:
                print("settled after", len(seen) - 1, "s:", seen)
            return seen[-1]
        assert time.time() < end, "the heap did not settle: %s" % seen


def test_calls_leave_heap_and_descriptors_flat(make_bed, tmp_path):
    bed = make_bed(routers=1)
    r = bed.routers[0]
    if not os.path.isfile(PROBE):
        pytest.fail("heap probe not built: %s" % PROBE)
    probe_dir = str(tmp_path)
    # the probe is preloaded after the sanitizer's runtime, which kelp links
    r.start(debug=3, asan="detect_leaks=0:abort_on_error=0:verify_asan_link_order=0",
            env={"LD_PRELOAD": PROBE, "KX_HEAP_PROBE": probe_dir})

    def one_call():
        lift_and_dial(r, 0, "*05")
        ringing(r, 5)
        r.sim.offhook(5)
        coders_up(r, 0)
        r.sim.onhook(0)
        coders_down(r, 5)
        # the caller's end comes with the answer to its BYE: the next call
        # lifts that handset again
        coders_down(r, 0)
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
    pid = r.kelp_pid()
    fds0 = r.fd_count()
    heap = [settled_heap(probe_dir, pid, time.time())]
    for _ in range(WINDOWS):
        for _ in range(WINDOW_CALLS):
            paced_call()
        heap.append(settled_heap(probe_dir, pid, time.time()))
    assert r.kelp_pid() == pid
    assert r.fd_count() == fds0
    if TRACE:
        print("heap bytes after each window:", heap)
    per_call = growth_per_call(heap, WINDOW_CALLS)
    assert per_call < LIMIT_BYTES_PER_CALL, \
        "the heap grew by %.0f bytes a call (bytes after each window of %d calls: %s)" % (
            per_call, WINDOW_CALLS, heap)
