"""Floods of requests from outside any call, from one source address and
from many, over UDP: the router's memory stays within bounds, calls from
another host ring during each flood and after it, and the work a flood
leaves behind ends soon.

Resident size shows with the C library's allocator alone, so in the
sanitizer build the floods go to the copy of kelp built without the
sanitizers (kelp_plain), as in test_memory_return, where the memory they
took is seen to go back."""

import time

import pytest

from flood import Flood, Peak, source_sockets
from kxbed import TONE_DIAL, cpu_ticks, lift_and_dial, prog, ringing, tone

# a router has tens of megabytes: what a flood may take above idle
BOUND_KB = 32 * 1024
# each flood takes more than the bound without a limit on what it holds
PER_FLOOD = 5000
# INVITEs whose 486 nobody acknowledges: the router resends each for 32 s
INVITES = 5000
AFTER_S, AFTER_CPU_S = 10, 2.0
# calls from another host during each flood, two at a time, a round a
# second at most: more in all than a flooded pool leaves one host if each
# call that the caller hung up before the answer held its place for the
# stack's 32 s, not the few seconds after its refusal is acknowledged
CALLERS, ROUNDS, ROUND_S = (0, 1), 4, 1.0
KINDS = ("options", "update", "bye", "invite")


def calls_ring(caller, callee, ports=(0,)):
    """Handset k of `caller` dials port k of `callee`, for each of `ports`
    at once; they ring; then the callers hang up and the ringing stops."""
    for k in ports:
        lift_and_dial(caller, k, "%s%02d" % (callee.id, k))
    for k in ports:
        ringing(callee, k, timeout=15)
    for k in ports:
        caller.sim.onhook(k)
    for k in ports:
        callee.sim.wait_state(k, lambda s: s["ring"] == 0, 15, "ringing stopped")
        caller.sim.wait_state(k, lambda s: s["feed_name"] == "standby", 15, "caller's handset down")


@pytest.mark.parametrize("sources", [1, 64])
def test_floods_keep_memory_bounded_and_calls_ring(make_bed, sources):
    kelp = "kelp_plain" if prog("kelp_plain") else "kelp"
    bed = make_bed(routers=2, peers=("raw",))
    r1, r2 = bed.routers
    r1.start(debug=3, kelp=kelp)
    r2.start(debug=3)
    socks = source_sockets(bed.peers["raw"], sources, bed.net)
    # port 05 is busy: the INVITEs of the flood get 486
    r1.sim.offhook(5)
    tone(r1, 5, TONE_DIAL)
    # what a call sets up for good is part of idle
    calls_ring(r2, r1)
    idle = r1.rss_kb()

    for kind in KINDS:
        count = INVITES if kind == "invite" else PER_FLOOD
        with Peak(r1.rss_kb) as peak:
            # the flood goes on until the calls are made and it has sent
            # its count
            f = Flood(kind, r1.ip, socks, 10 * count, seconds=60).start()
            f.wait_sent(count // 4)
            for n in range(ROUNDS):
                since = time.time()
                try:
                    calls_ring(r2, r1, CALLERS)
                except AssertionError as e:
                    raise AssertionError("call %d during the %s flood (%d sent, answers %s): %s"
                                         % (n, kind, f.sent, dict(f.finals), e))
                time.sleep(max(0.0, ROUND_S - (time.time() - since)))
            f.wait_sent(count)
            f.stop()
        assert f.sent >= count, "%s: %d of %d sent" % (kind, f.sent, count)
        # the flood reached the router, which answered it (with 503 beyond
        # what it holds)
        assert f.answered() >= f.sent * 0.5, "%s: %d of %d answered: %s" % (kind, f.answered(), f.sent, f.finals)
        assert peak.kb <= idle + BOUND_KB, "%s flood from %d sources: RSS %d kB, idle %d kB (%s)" % (
            kind, sources, peak.kb, idle, dict(f.finals))
    # after the floods calls ring, and the 486s left are resent for a
    # while, not for every INVITE of the flood (a window of CPU time)
    ticks, since = cpu_ticks(r1.kelp_pid()), time.time()
    calls_ring(r2, r1, CALLERS)
    time.sleep(max(0.0, AFTER_S - (time.time() - since)))
    used = (cpu_ticks(r1.kelp_pid()) - ticks) / 100.0
    assert used < AFTER_CPU_S, "%.2f s CPU in the %d s after a flood of unacknowledged INVITEs" % (used, AFTER_S)
    for s in socks:
        s.close()
