"""Floods of requests of every kind the stack keeps something for, from
outside any call and inside one (answered or ringing), from one source
address and from many, over UDP: the router's memory stays within bounds
with its address space capped, calls from another host ring during each
flood, another host's OPTIONS are answered after it, and the work a flood
leaves behind ends soon.

Resident size shows with the C library's allocator alone, so in the
sanitizer build the floods go to the copy of kelp built without the
sanitizers (kelp_plain), as in test_memory_return, where the memory they
took is seen to go back."""

import resource
import time

import pytest

from flood import Dialog, Flood, Peak, make, source_sockets
from kxbed import TONE_DIAL, cpu_ticks, lift_and_dial, prog, ringing, tone
from test_sip_faults import options_answered

# a router has tens of megabytes: what a flood may take above idle
BOUND_KB = 32 * 1024
# and what its address space may grow by: beyond it an allocation fails
AS_LIMIT = 128 << 20
# each flood takes more than the bound without a bound on what it holds;
# (kind, requests, whether they get answers, the call they are sent in)
FLOODS = [("large", 1000, True, None), ("options", 5000, True, None),
          ("update", 5000, True, None), ("bye", 5000, True, None),
          ("invite", 5000, True, None), ("ack", 20000, False, None),
          ("again", 8000, True, None),
          ("info", 5000, True, "answered"), ("options_in", 5000, True, "answered"),
          ("subscribe", 5000, True, "answered"), ("ack_in", 20000, False, "answered"),
          ("info", 5000, True, "early")]
AFTER_S, AFTER_CPU_S = 10, 2.0
# calls from another host during each flood, two at a time, a round a
# second at most
CALLERS, ROUNDS, ROUND_S = (0, 1), 2, 1.0
# the port the flood's own calls ring
DIALOG_PORT = 3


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


def vm_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int([l for l in f if l.startswith("VmSize:")][0].split()[1])


def start_capped(r, kelp):
    """kelp started with its address space capped at what it takes at
    start (measured in a first start) and AS_LIMIT more."""
    r.start(debug=3, kelp=kelp)
    limit = vm_kb(r.kelp_pid()) * 1024 + AS_LIMIT
    r.stop()

    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    r.start(debug=3, kelp=kelp, preexec=cap)
    return limit


@pytest.mark.parametrize("sources", [1, 64])
def test_floods_keep_memory_bounded_and_calls_ring(make_bed, sources):
    kelp = "kelp_plain" if prog("kelp_plain") else "kelp"
    bed = make_bed(routers=2, peers=("raw",))
    r1, r2 = bed.routers
    peer = bed.peers["raw"]
    start_capped(r1, kelp)
    r2.start(debug=3)
    socks = source_sockets(peer, sources, bed.net)
    # port 05 is busy: the INVITEs of the flood get 486
    r1.sim.offhook(5)
    tone(r1, 5, TONE_DIAL)
    # what a call sets up for good is part of idle
    calls_ring(r2, r1)
    Dialog(peer, r1, DIALOG_PORT).end()
    idle = r1.rss_kb()

    for kind, count, answered, call in FLOODS:
        what = "%s flood%s from %d sources" % (kind, " in an %s call" % call if call else "", sources)
        dialog = Dialog(peer, r1, DIALOG_PORT, early=call == "early") if call else None
        with Peak(r1.rss_kb) as peak:
            # the flood goes on until the calls are made and it has sent
            # its count; what gets no answer goes as fast as it is sent
            f = Flood(make(kind, r1.ip, dialog), r1.ip, socks, 10 * count, seconds=60,
                      window=256 if answered else 10 ** 9).start()
            f.wait_sent(count // 4)
            for n in range(ROUNDS):
                since = time.time()
                try:
                    calls_ring(r2, r1, CALLERS)
                except AssertionError as e:
                    raise AssertionError("call %d during the %s (%d sent, answers %s): %s"
                                         % (n, what, f.sent, dict(f.finals), e))
                time.sleep(max(0.0, ROUND_S - (time.time() - since)))
            f.wait_sent(count)
            f.stop()
        assert r1.kelp_alive(), "kelp died in the %s" % what
        assert f.sent >= count, "%s: %d of %d sent" % (what, f.sent, count)
        # the flood reached the router, which answered it (with 503 beyond
        # what it holds)
        if answered:
            assert f.answered() >= f.sent * 0.5, "%s: %d of %d answered: %s" % (
                what, f.answered(), f.sent, f.finals)
        assert peak.kb <= idle + BOUND_KB, "%s: RSS %d kB, idle %d kB (%s)" % (
            what, peak.kb, idle, dict(f.finals))
        # another host is answered after it, and the call ends
        assert options_answered(peer, r1) == 200, what
        if dialog:
            dialog.end()
    # after the floods calls ring, and the 486s left are resent for a
    # while, not for every INVITE of the flood (a window of CPU time)
    ticks, since = cpu_ticks(r1.kelp_pid()), time.time()
    calls_ring(r2, r1, CALLERS)
    time.sleep(max(0.0, AFTER_S - (time.time() - since)))
    used = (cpu_ticks(r1.kelp_pid()) - ticks) / 100.0
    assert used < AFTER_CPU_S, "%.2f s CPU in the %d s after a flood of unacknowledged INVITEs" % (used, AFTER_S)
    # what the stack kept for a stray ACK it never got, nor logged one
    assert "strange ACK" not in r1.log()
    for s in socks:
        s.close()
