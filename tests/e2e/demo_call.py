"""Scenario 1 told step by step: a handset on router 1 calls port 05 of
router 2, voice flows both ways, router 1 hangs up.  Exits 0 only when
every step worked."""

import sys

import kxbed
from kxbed import (TONE_BUSY, TONE_DIAL, TONE_NONE, TONE_RINGBACK, coders_down, coders_up,
                   ringing, tone, voice_both_ways, voice_faults)


def say(text):
    print(text, flush=True)


def main():
    why = kxbed.can_netns()
    for p in ("kelp", "telsim"):
        if not kxbed.prog(p):
            why = why or "%s is not built in %s" % (p, kxbed.BUILD)
    if why:
        say("demo cannot run: " + why)
        return 1
    bed = kxbed.Bed(routers=2)
    ok = False
    try:
        r1, r2 = bed.routers
        say("Two simulated routers, each in a network namespace of its own on %s.0/24:" % bed.net)
        for r in bed.routers:
            r.start()
            say("  router %s at %s: ports 0-5 FXS, 6-7 FXO, kelp running" % (r.id, r.ip))
        say("")
        say("1. Router 1, port 0: the handset goes off-hook.")
        r1.sim.offhook(0)
        tone(r1, 0, TONE_DIAL)
        say("   port 0 hears the dial tone.")
        say("2. Port 0 dials 2 (the id of router 2), then 0 and 5 (its port 05).")
        r1.sim.dtmf(0, "205")
        ringing(r2, 5)
        say("   router 2, port 05 rings.")
        tone(r1, 0, TONE_RINGBACK)
        say("   port 0 hears the ringback tone.")
        say("3. Router 2, port 05: the handset goes off-hook and answers.")
        r2.sim.offhook(5)
        s1 = coders_up(r1, 0)
        coders_up(r2, 5)
        say("   both voice coders run: coder %d on each side, payload type %d." %
            (s1["enc"]["coder"], s1["pt_up"][s1["enc"]["coder"]]))
        say("4. Voice for 2 seconds, each chip sending a packet every 20 ms ...")
        (tx1, seen2), (tx2, seen1) = voice_both_ways(r1, 0, r2, 5, seconds=2.0)
        bad = []
        for where, tx, seen in (("router 1 -> router 2", tx1, seen2), ("router 2 -> router 1", tx2, seen1)):
            say("   %s: %d sent, %d arrived unchanged and in order, each once"
                " (%d damaged, %d duplicated, %d out of order, %d lost)"
                % (where, tx, seen["rx_ok"], seen["rx_bad"], seen["rx_dup"], seen["rx_order"],
                   seen["rx_lost"]))
            why = voice_faults(tx, seen)
            if why:
                bad.append("%s: %s" % (where, why))
        if bad:
            raise AssertionError("voice did not get through exactly: " + "; ".join(bad))
        say("5. Router 1, port 0 hangs up.")
        mark = r2.log_mark()
        r1.sim.onhook(0)
        r2.wait_log(r"BYE received", since=mark)
        say("   router 2 received the BYE.")
        coders_down(r1, 0)
        coders_down(r2, 5)
        say("   both coders stopped.")
        tone(r2, 5, TONE_BUSY)
        say("   port 05 hears the busy tone ...")
        r2.sim.onhook(5)
        tone(r2, 5, TONE_NONE)
        say("   ... until its handset goes on-hook.")
        say("")
        say("The call worked.")
        ok = True
    except Exception as e:  # tell what went wrong, in words
        say("")
        say("The call did NOT work: %s" % e)
    finally:
        try:
            bed.close()
        except Exception as e:  # a simulator that failed fails the demo
            say("The simulated hardware reported a fault: %s" % e)
            ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
