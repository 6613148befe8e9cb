"""Calls to and from FXO lines: the first free line of a router, hot-line
calls of a ringing line with their ring supervision, digits dialled into
the line during a call.  Ports 6 and 7 of every router are FXO lines.
"""

import time

from kxbed import TONE_BUSY, coders_down, coders_up, lift_and_dial, ringing, tone


def test_star_takes_first_free_fxo_line(make_bed):
    bed = make_bed(routers=2)
    r1, r2 = bed.routers
    r1.start()
    r2.start()
    # port 6 is the first FXO line of router 2; an FXO line answers at once
    lift_and_dial(r1, 0, "2*")
    r2.sim.wait_state(6, lambda s: s["hook"] == 1, what="line 6 off-hook")
    coders_up(r1, 0)
    coders_up(r2, 6)
    assert r2.sim.state(7)["hook"] != 1
    # a second caller gets the next free line
    lift_and_dial(r1, 1, "2*")
    r2.sim.wait_state(7, lambda s: s["hook"] == 1, what="line 7 off-hook")
    coders_up(r2, 7)
    # every line busy: 486, the caller hears busy
    mark = r1.log_mark()
    lift_and_dial(r1, 2, "2*")
    r1.wait_log(r"got answer on INVITE: 486 Busy Here", since=mark)
    tone(r1, 2, TONE_BUSY)
    r1.sim.onhook(0)
    r2.sim.wait_state(6, lambda s: s["hook"] == 0, what="line 6 on-hook")
    coders_down(r2, 6)


def test_fxo_call_cancelled_when_the_line_stops_ringing(make_bed):
    bed = make_bed(routers=2)
    r1, r2 = bed.routers
    r1.start()
    r2.start(hot_line={6: "105"})
    # the ringing line places its hot-line call to port 05 of router 1
    r2.sim.ring(6, True)
    ringing(r1, 5)
    r2.wait_log(r"RING_STATE \[06\] IS 3")
    # rings keep the call alive ...
    t0 = time.time()
    for _ in range(3):
        time.sleep(1.5)
        r2.sim.ring(6, False)
        r2.sim.ring(6, True)
    assert r1.sim.state(5)["ring"] == 1
    assert "send SIP CANCEL" not in r2.log()
    # ... and 5 s without one cancel it
    mark = r2.log_mark()
    r2.wait_log(r"no RING on \[06\], in 5 sec\n -> send SIP CANCEL", since=mark, timeout=8)
    assert time.time() - t0 >= 4.5 + 4.5
    r1.sim.wait_state(5, lambda s: s["ring"] == 0, what="ringing stopped")
    r2.wait_log(r"RING_STATE \[06\] IS 0", since=mark)
    # the next ring places the call again
    r2.sim.ring(6, False)
    r2.sim.ring(6, True)
    ringing(r1, 5)


def test_fxo_hot_line_call_answered(make_bed):
    bed = make_bed(routers=2)
    r1, r2 = bed.routers
    r1.start()
    r2.start(hot_line={6: "105"})
    r2.sim.ring(6, True)
    ringing(r1, 5)
    r1.sim.offhook(5)
    # answered: supervision ends, the line goes off-hook, media runs
    r2.sim.wait_state(6, lambda s: s["hook"] == 1, what="line 6 off-hook")
    coders_up(r2, 6)
    r2.wait_log(r"RING_STATE \[06\] IS 2")
    time.sleep(5.5)
    assert "send SIP CANCEL" not in r2.log()
    r1.sim.onhook(5)
    r2.sim.wait_state(6, lambda s: s["hook"] == 0, what="line 6 on-hook")
    r2.wait_log(r"RING_STATE \[06\] IS 0")


def test_digits_during_fxo_call_are_dialled_into_the_line(make_bed):
    bed = make_bed(routers=2)
    r1, r2 = bed.routers
    r1.start()
    r2.start(fxo={6: "pulse"})
    lift_and_dial(r1, 0, "2*")
    coders_up(r2, 6)
    coders_up(r1, 0)
    mark = r2.log_mark()
    r1.sim.dtmf(0, "5#")
    r2.wait_log(r"Dial in pulse:'5'", since=mark)
    r2.wait_log(r"Dial in pulse:'#'", since=mark)
    st = r2.sim.wait_state(6, lambda s: s["dialled"].endswith("5#"), what="digits dialled")
    assert st["dialled"] == "5#"
    # digits during a call never reach the dial plan of the caller
    assert "Choosed" not in r1.log()[r1.log().rfind("got answer on INVITE: 200"):]
