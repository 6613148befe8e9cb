"""The dial plan on the test bed: hot lines, the address book (also
nested and looping), refused keys.
"""

import pytest

from kxbed import TONE_DIAL, TONE_NONE, handled, lift_and_dial, ringing


def test_hot_line_and_address_book(make_bed):
    bed = make_bed(routers=2)
    r1, r2 = bed.routers
    r1.start(hot_line={1: "205"}, address_book={"7": "204", "8": "#7"})
    r2.start()
    # hot line: lifting the handset calls at once, without a dial tone
    r1.sim.offhook(1)
    ringing(r2, 5)
    assert r1.sim.state(1)["tone"] != TONE_DIAL
    # address book: "#7" replays "204"; "#8" names "#7" in turn
    lift_and_dial(r1, 0, "#7")
    ringing(r2, 4)
    mark = r1.log_mark()
    r1.sim.onhook(0)
    r2.sim.wait_state(4, lambda s: s["ring"] == 0, what="ringing stopped")
    # the cancelled call ends on router 1 with its 487: a handset lifted
    # before that would hear the end of the old call, not a dial tone
    handled(r1, r"call on \[00\] terminated", since=mark)
    lift_and_dial(r1, 0, "#8")
    ringing(r2, 4)


def test_address_book_loop_is_refused(make_bed):
    bed = make_bed(routers=1)
    r = bed.routers[0]
    r.start(address_book={"1": "#2", "2": "#1", "3": "*05"})
    mark = r.log_mark()
    lift_and_dial(r, 0, "#1")
    r.wait_log(r"nest deeper than", since=mark)
    # the port is cleared: a new plan starts with the next key
    r.sim.dtmf(0, "*05")
    ringing(r, 5)
    r.sim.onhook(0)
    r.sim.wait_state(5, lambda st: st["ring"] == 0, what="ringing stopped")
    # and the refused loop leaves the address book usable
    lift_and_dial(r, 1, "#3")
    ringing(r, 5)


@pytest.mark.parametrize("digits,line,tone_after", [
    ("3", r"Wrong router id \[3\]", TONE_DIAL),      # refused at once: dial tone stays
    ("#9", r"Wrong address book id : \[9\]", TONE_NONE),
    ("*#", r"No registration available", TONE_NONE),
])
def test_refused_digits_clear_the_plan(make_bed, digits, line, tone_after):
    bed = make_bed(routers=2)
    r1 = bed.routers[0]
    r1.start(address_book={"7": "205"})
    bed.routers[1].start()
    mark = r1.log_mark()
    lift_and_dial(r1, 0, digits)
    r1.wait_log(line, since=mark)
    # a refused key changes no tone; the next keys start afresh
    assert r1.sim.state(0)["tone"] == tone_after
    r1.sim.dtmf(0, "205")
    ringing(bed.routers[1], 5)
