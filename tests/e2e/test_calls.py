"""Calls between simulated routers: dialling, ringing, answer, voice,
hang-up, busy and refused calls, board events, RTP ports, shutdown.

Every router has slot 2 with three FXS chips (ports 0-5) and one FXO chip
(ports 6, 7); router ids are one digit ("1", "2"), so "2" "05" dials
port 05 of router 2.
"""

import time

import pytest

from kxbed import (FULL_BOARDS, TONE_BUSY, TONE_DIAL, TONE_NONE, TONE_RINGBACK, assert_voice_arrived,
                   coders_down, coders_up, lift_and_dial, ringing, tone, voice_both_ways, voice_faults,
                   voice_many)

ALAW_CODER = 9  # the chip's coder number for PCMA


def test_router_to_router_call_twice(make_bed):
    bed = make_bed(routers=2)
    r1, r2 = bed.routers
    r1.start()
    r2.start()

    for attempt in range(2):
        lift_and_dial(r1, 0, "205")
        ringing(r2, 5)
        tone(r1, 0, TONE_RINGBACK)
        r2.sim.offhook(5)
        s1 = coders_up(r1, 0)
        s2 = coders_up(r2, 5)
        # both chips run the negotiated codec with its payload type
        assert s1["enc"]["coder"] == s2["enc"]["coder"] == ALAW_CODER
        assert s1["pt_up"][ALAW_CODER] == s2["pt_up"][ALAW_CODER] == 8
        assert s1["tone"] == TONE_NONE
        # the lifted handset answered the waiting call: no dial tone there
        assert s2["ring"] == 0 and s2["tone"] == TONE_NONE

        (tx1, seen2), (tx2, seen1) = voice_both_ways(r1, 0, r2, 5, seconds=2.0)
        assert_voice_arrived(tx1, seen2)
        assert_voice_arrived(tx2, seen1)

        mark = r2.log_mark()
        r1.sim.onhook(0)
        r2.wait_log(r"BYE received", since=mark)
        coders_down(r1, 0)
        coders_down(r2, 5)
        tone(r2, 5, TONE_BUSY)
        r2.sim.onhook(5)
        tone(r2, 5, TONE_NONE)
        assert r1.sim.state(0)["feed_name"] == "standby"
        assert r2.sim.state(5)["feed_name"] == "standby"


def test_two_full_routers_every_port_in_a_call(make_bed):
    """Four boards of FXS chips on each router: port k of router 1 calls
    port k of router 2, all 32 calls up at once, voice both ways on each."""
    bed = make_bed(routers=2)
    r1, r2 = bed.routers
    r1.start(boards=FULL_BOARDS)
    r2.start(boards=FULL_BOARDS)
    ports = sorted(r1.ports)
    assert ports == list(range(32)) and sorted(r2.ports) == ports

    for k in ports:
        r1.sim.offhook(k)
    for k in ports:
        tone(r1, k, TONE_DIAL)
        r1.sim.dtmf(k, "2%02d" % k)
    for k in ports:
        ringing(r2, k, timeout=20)
        r2.sim.offhook(k)
    for k in ports:
        s1 = coders_up(r1, k, timeout=20)
        s2 = coders_up(r2, k, timeout=20)
        assert s1["enc"]["coder"] == s2["enc"]["coder"] == ALAW_CODER
        assert s1["tone"] == s2["tone"] == TONE_NONE

    results = voice_many([(r1, k, r2, k) for k in ports], seconds=2.0)
    faults = []
    for k, ((tx1, seen2), (tx2, seen1)) in zip(ports, results):
        for where, tx, seen in (("1->2", tx1, seen2), ("2->1", tx2, seen1)):
            why = voice_faults(tx, seen)
            if why:
                faults.append("port %02d %s: %s" % (k, where, why))
    assert not faults, "\n".join(faults)

    for k in ports:
        r1.sim.onhook(k)
    for k in ports:
        coders_down(r1, k)
        coders_down(r2, k)
        tone(r2, k, TONE_BUSY)
        r2.sim.onhook(k)


@pytest.mark.parametrize("digits", ["*05", "005"])
def test_call_within_one_router(make_bed, digits):
    bed = make_bed(routers=1)
    r = bed.routers[0]
    r.start()
    lift_and_dial(r, 0, digits)
    ringing(r, 5)
    r.sim.offhook(5)
    coders_up(r, 0)
    coders_up(r, 5)
    (tx0, seen5), (tx5, seen0) = voice_both_ways(r, 0, r, 5, seconds=1.0)
    assert_voice_arrived(tx0, seen5)
    assert_voice_arrived(tx5, seen0)
    # the called side hangs up this time: the caller hears busy
    r.sim.onhook(5)
    coders_down(r, 0)
    tone(r, 0, TONE_BUSY)
    r.sim.onhook(0)
    tone(r, 0, TONE_NONE)


def test_busy_port_answers_486(make_bed):
    bed = make_bed(routers=2)
    r1, r2 = bed.routers
    r1.start()
    r2.start()
    # port 05 of router 2 has a call (it rings for port 04)
    lift_and_dial(r2, 4, "*05")
    ringing(r2, 5)
    mark = r1.log_mark()
    lift_and_dial(r1, 0, "205")
    r1.wait_log(r"got answer on INVITE: 486 Busy Here", since=mark)
    tone(r1, 0, TONE_BUSY)
    # the call that holds the port is untouched
    r2.sim.offhook(5)
    coders_up(r2, 5)


@pytest.mark.parametrize("port", ["40", "99", "09"])
def test_port_without_channel_answers_500(make_bed, port):
    bed = make_bed(routers=1)
    r = bed.routers[0]
    r.start()
    mark = r.log_mark()
    lift_and_dial(r, 0, "*" + port)
    r.wait_log(r"got answer on INVITE: 500 Internal Server Error", since=mark)
    tone(r, 0, TONE_BUSY)
    r.sim.onhook(0)
    tone(r, 0, TONE_NONE)


def test_shutdown_hangs_up_every_call_before_the_daemon_ends(make_bed):
    import os
    import socket
    bed = make_bed(routers=2)
    r1, r2 = bed.routers
    r1.start()
    r2.start()
    lift_and_dial(r1, 0, "205")          # a call that is up
    ringing(r2, 5)
    r2.sim.offhook(5)
    coders_up(r2, 5)
    lift_and_dial(r1, 1, "204")          # and one that still rings
    ringing(r2, 4)
    mark = r2.log_mark()

    me = os.path.join(bed.dir, "ctl-client")
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(me)
    s.settimeout(5)
    s.sendto(b"shutdown\0", os.path.join(r1.root, "var", "kelp", "kelp-socket"))
    assert s.recv(512) == b'{"shutdown":"starting"}\n\0'
    s.close()

    # the BYE and the CANCEL go out before the daemon ends
    r2.wait_log(r"BYE received", since=mark)
    r2.sim.wait_state(4, lambda st: st["ring"] == 0, what="ringing stopped")
    coders_down(r2, 5)
    end = time.time() + 10
    while r1.kelp_alive() and time.time() < end:
        time.sleep(0.1)
    assert not r1.kelp_alive(), "kelp still runs after shutdown"
    assert not os.path.exists(os.path.join(r1.root, "var", "kelp", "kelp-socket"))


def test_board_events_without_a_call(make_bed):
    bed = make_bed(routers=1)
    r = bed.routers[0]
    r.start()
    mark = r.log_mark()
    # a ringing FXO line without a hot line places nothing
    r.sim.ring(7, True)
    r.wait_log(r"Got ringing event on channel \[07\], it is not hotlined, but should be", since=mark)
    assert "LOCAL SDP STRING" not in r.log()[mark:]
    # the start of a fax answer tone changes nothing, its end switches the
    # port to fax pass-through (coder 9 for the fax data)
    r.sim.cmd("ced 5 on")
    r.wait_log(r"Got CED event: 0x1 on \[2/1\]", since=mark)
    assert r.sim.state(5)["enc_type"] == -1
    r.sim.cmd("ced 5 off")
    r.wait_log(r"fax_pass_through started on \[05\]", since=mark)
    assert r.sim.state(5)["enc_type"] == 9
    # three digits queued at once are read in one wake-up
    r.sim.offhook(0)
    r.sim.dtmf(0, "*09")
    r.wait_log(r"Got more then one event in one time: on \[0/0\]", since=mark)
    r.wait_log(r"got answer on INVITE: 500", since=mark)


def test_rtp_ports_in_channel_order_skipping_taken_ones(make_bed):
    import kxbed
    bed = make_bed(routers=1)
    r = bed.routers[0]
    taken = kxbed.udp_socket(r.ns, "0.0.0.0", 5001)   # another program holds 5001
    try:
        r.start(rtp_first=5000, rtp_last=5003)
        # channels 0, 1, 2 get 5000, 5002, 5003; the other five get none
        found = r.wait_log(r"could not find free port for RTP in range \[5000,5003\]", count=5)
        assert len(found) == 5
        for port, rtp in ((0, 5000), (1, 5002), (2, 5003)):
            mark = r.log_mark()
            lift_and_dial(r, port, "*05")
            r.wait_log(r"LOCAL SDP STRING : v=0\r\nm=audio %d RTP/AVP" % rtp, since=mark)
            r.sim.onhook(port)
            r.sim.wait_state(5, lambda s: s["ring"] == 0, what="ringing stopped")
    finally:
        taken.close()
