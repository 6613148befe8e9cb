"""Floods of requests from outside any call at full speed: OPTIONS, UPDATE
and BYE of no call (481), INVITEs of a busy port whose 486 nobody
acknowledges; each from one source address and from many, over UDP, sent
as fast as the sender goes (what the router's socket cannot take the
kernel drops).  Meanwhile a legitimate caller on another host (router 2's
handset, a second between calls, and a raw OPTIONS every 2 s from another
address, sent again as a client does until answered) calls
router 1.  Printed per flood: requests sent and answered, kelp's peak
RSS above idle, the calls that rang and the OPTIONS answered during the
flood, kelp's CPU in the --after seconds after it and its RSS at their
end.

Goals: peak RSS at most idle + 32 MB and within 4 MB of idle --after
seconds after the flood; every call rings and every OPTIONS of the
legitimate caller is answered 200 during the flood; at most 5 s of kelp
CPU after a flood."""

import threading
import time

import bench_common as bc
import kxbed
from flood import Flood, Peak, source_sockets
from kxbed import TONE_DIAL, cpu_ticks, lift_and_dial, ringing, tone

BOUND_KB = 32 * 1024
BACK_KB = 4 * 1024
AFTER_CPU_S = 5.0
KINDS = ("options", "update", "bye", "invite")


class Caller:
    """Router 2's handset calls port 0 of router 1 again and again (a second
    between calls), and a raw OPTIONS goes every 2 s from another address;
    counts of what rang and what was answered.  (Under a flood from many
    addresses each host's share of the pool is a few dozen transactions in
    32 s: a caller that asks more than that gets 503 for the rest.)"""

    def __init__(self, r1, r2, peer):
        self.r1, self.r2, self.peer = r1, r2, peer
        self.calls = self.rang = self.options = self.ok = 0
        self._stop = threading.Event()
        self._t = [threading.Thread(target=f, daemon=True) for f in (self._call, self._ask)]

    def _call(self):
        while not self._stop.is_set():
            self.calls += 1
            try:
                lift_and_dial(self.r2, 0, "1%02d" % 0)
                ringing(self.r1, 0, timeout=5)
                self.rang += 1
            except AssertionError:
                pass
            self.r2.sim.onhook(0)
            self._stop.wait(1.0)
            try:
                self.r1.sim.wait_state(0, lambda s: s["ring"] == 0, 10, "ringing stopped")
                self.r2.sim.wait_state(0, lambda s: s["feed_name"] == "standby", 10, "handset down")
            except AssertionError:
                pass

    def _ask(self):
        from test_sip_faults import sip_text, udp_ask
        s = self.peer.udp(0)
        while not self._stop.wait(2.0):
            self.options += 1
            data, cid = sip_text("OPTIONS", "sip:%s" % self.r1.ip, s.getsockname())
            # sent again as a client does over UDP (RFC 3261 timer E), for
            # what the router's socket had no room for
            for wait in (0.5, 1.0, 2.0, 4.0):
                codes = udp_ask(s, (self.r1.ip, 5060), data, cid, timeout=wait)
                if codes and codes[-1] >= 200:
                    break
            self.ok += bool(codes and codes[-1] == 200)
        s.close()

    def __enter__(self):
        for t in self._t:
            t.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        for t in self._t:
            t.join(30)


def main():
    args = bc.arguments(__doc__, seconds=(10.0, "seconds of each flood"),
                        after=(60, "seconds after each flood: kelp's CPU then, its RSS at their end"),
                        sources=("1,64", "source address counts, comma separated", bc.count_list))
    counts = args.sources
    kelp = "kelp_plain" if kxbed.prog("kelp_plain") else "kelp"
    bed = kxbed.Bed(routers=2, peers=("flood", "caller"))
    rows, results = [], []
    try:
        r1, r2 = bed.routers
        r1.start(debug=bc.DEPLOYED_LOG, kelp=kelp)
        r2.start(debug=bc.DEPLOYED_LOG)
        r1.sim.offhook(5)
        tone(r1, 5, TONE_DIAL)
        socks = source_sockets(bed.peers["flood"], max(counts), bed.net)
        # what a call sets up for good is part of idle
        with Caller(r1, r2, bed.peers["caller"]) as caller:
            while not caller.rang:
                time.sleep(0.1)
        time.sleep(1)
        idle = r1.rss_kb()
        for n in counts:
            for kind in KINDS:
                with Peak(r1.rss_kb) as peak, Caller(r1, r2, bed.peers["caller"]) as caller:
                    f = Flood(kind, r1.ip, socks[:n], 10 ** 9, seconds=args.seconds, window=10 ** 9)
                    f.start().join()
                ticks = cpu_ticks(r1.kelp_pid())
                time.sleep(args.after)
                cpu = (cpu_ticks(r1.kelp_pid()) - ticks) / 100.0
                back = r1.rss_kb()
                rows.append([kind, n, f.sent, f.answered(), "%.1f" % ((peak.kb - idle) / 1024.0),
                             "%.1f" % ((back - idle) / 1024.0), "%d/%d" % (caller.rang, caller.calls),
                             "%d/%d" % (caller.ok, caller.options), "%.2f" % cpu])
                what = "%s from %d source%s" % (kind, n, "s" if n > 1 else "")
                results.append(("%s: peak RSS <= idle + 32 MB" % what, peak.kb - idle <= BOUND_KB))
                results.append(("%s: every call rang, OPTIONS answered" % what,
                                caller.rang == caller.calls and caller.ok == caller.options))
                results.append(("%s: CPU after <= %.0f s" % (what, AFTER_CPU_S), cpu <= AFTER_CPU_S))
                results.append(("%s: RSS after within 4 MB of idle" % what, back - idle <= BACK_KB))
        for s in socks:
            s.close()
    finally:
        bed.close()
    bc.table("floods at full speed for %.0f s (kelp: %s, idle RSS %.1f MB; +MB: above idle)"
             % (args.seconds, kelp, idle / 1024.0),
             ["flood", "sources", "sent", "answered", "peak +MB", "after +MB", "calls rang", "OPTIONS 200",
              "CPU s after"], rows)
    return bc.goals(results, args.check)


if __name__ == "__main__":
    bc.run(main)
