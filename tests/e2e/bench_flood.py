"""Floods at full speed of every kind of request the SIP stack keeps
something for: from outside any call OPTIONS, UPDATE and BYE of no call
(481), INVITEs of a busy port whose 486 nobody acknowledges, ACKs of no
call (fresh Call-IDs), OPTIONS of 60 kB and OPTIONS each sent four times;
inside an answered call INFO, OPTIONS, SUBSCRIBE (489) and ACKs; INFO
inside a ringing call with the To tag of its 180; and OPTIONS pipelined
over TCP connections as fast as they take them.  Each from one source
address and from many, over UDP sent as fast as the sender goes (what the
router's socket cannot take the kernel drops), with kelp's address space
capped at what it takes at start and 128 MB more.

Meanwhile, and for --during seconds after each flood, two legitimate
peers call router 1: a caller (router 2's handset, a second between
calls, and a raw OPTIONS every 2 s from another address, sent again as a
client does until answered) and a proxy that does not record-route (an
answered call a second through it, whose ACK and BYE come from the
caller's own host, and an OPTIONS every 2 s).  Printed per flood:
requests sent and answered, kelp's peak RSS above idle, the calls and
OPTIONS of each peer answered during the flood and after it, whether
kelp lives, kelp's CPU in the --after seconds after it and its RSS at
their end.

Each round (--rounds) is a bed of its own that runs every flood; the
table shows every round, and the memory and CPU figures of each flood
over the rounds: their median and spread (lowest to highest).

Goals: kelp alive, peak RSS at most idle + 32 MB and within 4 MB of idle
--after seconds after the flood; every call and every OPTIONS of both
peers answered during and after the flood; at most 5 s of kelp CPU after
a flood.  kelp alive and every peer answered hold in every round or are
missed; the memory and CPU goals are met when every round is within
them, missed when none is, and undecided when the rounds fall on both
sides."""

import argparse
import re
import threading
import time

import bench_common as bc
import kxbed
from flood import (INSIDE, OUTSIDE, Dialog, Flood, Peak, TcpFlood, _sdp, answers, in_call_text, invite_text,
                   make, source_sockets, start_capped)
from kxbed import TONE_DIAL, coders_down, cpu_ticks, lift_and_dial, ringing, tone

BOUND_KB = 32 * 1024
BACK_KB = 4 * 1024
AFTER_CPU_S = 5.0
# (kind, the call it is sent in)
KINDS = [(k, None) for k in OUTSIDE] + [(k, "answered") for k in INSIDE] + [("info", "early"), ("tcp", None)]
# the ports the peers' calls ring, and the flood's own call
CALLER_PORT, PROXY_PORT, DIALOG_PORT = 0, 1, 3


class LegitPeer:
    """A peer that calls (its own _call) and sends an OPTIONS every 2 s
    from its own address, each in a thread of its own while it is used."""

    def __init__(self, r1, peer):
        self.r1, self.peer = r1, peer
        self.options = self.ok = 0
        self._stop = threading.Event()
        self._t = [threading.Thread(target=f, daemon=True) for f in (self._call, self._ask)]

    def _ask(self):
        s = self.peer.udp(0)
        while not self._stop.wait(2.0):
            self.options += 1
            self.ok += options_ok(s, self.r1)
        s.close()

    def __enter__(self):
        for t in self._t:
            t.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        for t in self._t:
            t.join(30)


class Caller(LegitPeer):
    """Router 2's handset calls port 0 of router 1 again and again (a second
    between calls), and a raw OPTIONS goes every 2 s from another address;
    counts of what rang and what was answered."""

    def __init__(self, r1, r2, peer):
        super().__init__(r1, peer)
        self.r2 = r2
        self.calls = self.rang = 0

    def _call(self):
        while not self._stop.is_set():
            self.calls += 1
            try:
                lift_and_dial(self.r2, 0, "1%02d" % CALLER_PORT)
                ringing(self.r1, CALLER_PORT, timeout=5)
                self.rang += 1
            except AssertionError:
                pass
            self.r2.sim.onhook(0)
            self._stop.wait(1.0)
            try:
                self.r1.sim.wait_state(CALLER_PORT, lambda s: s["ring"] == 0, 10, "ringing stopped")
                self.r2.sim.wait_state(0, lambda s: s["feed_name"] == "standby", 10, "handset down")
            except AssertionError:
                pass



def options_ok(sock, r):
    """One OPTIONS from `sock`, sent again as a client does over UDP (RFC
    3261 timer E) for what the router's socket had no room for; 1 when it
    got 200."""
    from test_sip_faults import sip_text, udp_ask
    data, cid = sip_text("OPTIONS", "sip:%s" % r.ip, sock.getsockname())
    codes = []
    for wait in (0.5, 1.0, 2.0, 4.0):
        codes = udp_ask(sock, (r.ip, 5060), data, cid, timeout=wait)
        if codes and codes[-1] >= 200:
            break
    return int(bool(codes and codes[-1] == 200))


def resent(sock, r, data, cid, method, until=200):
    """The codes of the answers to `data`, sent again until one >= `until`
    comes."""
    codes = []
    for wait in (0.5, 1.0, 2.0, 4.0):
        sock.sendto(data, (r.ip, 5060))
        codes += [c for c, _ in answers(sock, cid, method, until=until, timeout=wait)]
        if codes and codes[-1] >= until:
            break
    return codes


class Proxy(LegitPeer):
    """A proxy that does not record-route: an answered call a second to
    port 1 of router 1 through it (the handset lifts as it rings), whose
    ACK and BYE come from the caller's own host, and an OPTIONS of its own
    every 2 s; counts of what was answered."""

    n = 0

    def __init__(self, r1, peer, proxy, host):
        super().__init__(r1, peer)
        self.proxy, self.host = proxy, host
        self.calls = self.answered = 0

    def _one(self):
        Proxy.n += 1
        r, port = self.r1, PROXY_PORT
        pa, ha = self.proxy.getsockname(), self.host.getsockname()
        cid = "bp%d-%d" % (Proxy.n, ha[1])
        # sent again as a UDP client does (RFC 3261 timers A and E) for what
        # the router's socket had no room for
        if 180 not in resent(self.proxy, r, invite_text(r, "%02d" % port, pa, ha, cid, _sdp(ha[0])), cid,
                             "INVITE", 180):
            return False
        r.sim.offhook(port)
        try:
            final = answers(self.proxy, cid, "INVITE")
            if not final or final[-1][0] != 200:
                return False
            to_tag = re.search(r"(?m)^To:.*?(;tag=[^;\s]+)", final[-1][1]).group(1)
            self.host.sendto(in_call_text("ACK", r, "%02d" % port, ha, cid, to_tag, 1), (r.ip, 5060))
            ok = resent(self.host, r, in_call_text("BYE", r, "%02d" % port, ha, cid, to_tag, 2), cid,
                        "BYE")[-1:] == [200]
            coders_down(r, port)
            return ok
        except AssertionError:
            return False
        finally:
            r.sim.onhook(port)

    def _call(self):
        while not self._stop.is_set():
            self.calls += 1
            self.answered += self._one()
            self._stop.wait(1.0)



def serialised(sim):
    """The simulator's control connection shared by the peers' threads:
    one command at a time."""
    lock, cmd = threading.Lock(), sim.cmd

    def locked(line):
        with lock:
            return cmd(line)

    sim.cmd = locked


# The flood's addresses are net.100 to net.199: below them the routers,
# above them the peers.
MAX_SOURCES = 100


def source_counts(text):
    counts = bc.count_list(text)
    if max(counts) > MAX_SOURCES:
        raise argparse.ArgumentTypeError("at most %d sources: %r" % (MAX_SOURCES, text))
    return counts


def one_round(args, n, kelp, rows, res):
    """One bed, every flood from each source count; a flood's measures into
    res[what] (a list over the rounds), its row into rows."""
    counts = args.sources
    bed = kxbed.Bed(routers=2, peers=("flood", "caller", "proxy"))
    idle = 0
    try:
        r1, r2 = bed.routers
        start_capped(r1, kelp, debug=bc.DEPLOYED_LOG)
        r2.start(debug=bc.DEPLOYED_LOG)
        serialised(r1.sim)
        r1.sim.offhook(5)
        tone(r1, 5, TONE_DIAL)
        socks = source_sockets(bed.peers["flood"], max(counts), bed.net)
        # the proxy's callers are on the caller's host
        proxy, host = bed.peers["proxy"].udp(0), bed.peers["caller"].udp(0)

        def peers():
            return Caller(r1, r2, bed.peers["caller"]), Proxy(r1, bed.peers["proxy"], proxy, host)

        # what calls set up for good is part of idle
        c, p = peers()
        with c, p:
            while not (c.rang and p.answered):
                time.sleep(0.1)
        Dialog(bed.peers["caller"], r1, DIALOG_PORT).end()
        time.sleep(1)
        idle = r1.rss_kb()
        for count in counts:
            for kind, call in KINDS:
                dialog = Dialog(bed.peers["caller"], r1, DIALOG_PORT, early=call == "early") if call else None
                c, p = peers()
                with Peak(r1.rss_kb) as peak, c, p:
                    if kind == "tcp":
                        f = TcpFlood(r1.ip, bed.peers["flood"].ns, [s.getsockname()[0] for s in socks[:count]],
                                     args.seconds).start()
                    else:
                        f = Flood(make(kind, r1.ip, dialog), r1.ip, socks[:count], 10 ** 9, seconds=args.seconds,
                                  window=10 ** 9).start()
                    f.join()
                alive = r1.kelp_alive()
                c2, p2 = peers()
                if alive:
                    with c2, p2:
                        time.sleep(args.during)
                if dialog and alive:
                    try:
                        dialog.end()
                    except AssertionError:
                        pass
                ticks = cpu_ticks(r1.kelp_pid()) if alive else 0
                time.sleep(args.after)
                cpu = (cpu_ticks(r1.kelp_pid()) - ticks) / 100.0 if alive else 0
                back = r1.rss_kb() if alive else 0
                what = "%s%s from %d source%s" % (kind, " in an %s call" % call if call else "", count,
                                                 "s" if count > 1 else "")
                rows.append([n, kind + ("/" + call if call else ""), count, f.sent, f.answered(),
                             "%.1f" % ((peak.kb - idle) / 1024.0), "%.1f" % ((back - idle) / 1024.0),
                             "%d/%d %d/%d" % (c.rang, c.calls, c2.rang, c2.calls),
                             "%d/%d %d/%d" % (c.ok, c.options, c2.ok, c2.options),
                             "%d/%d %d/%d" % (p.answered, p.calls, p2.answered, p2.calls),
                             "%d/%d %d/%d" % (p.ok, p.options, p2.ok, p2.options),
                             "yes" if alive else "NO", "%.2f" % cpu])
                res.setdefault(what, []).append({
                    "alive": alive, "peak_kb": peak.kb - idle, "back_kb": back - idle if alive else None,
                    "cpu": cpu,
                    "caller": all(x.rang == x.calls and x.ok == x.options for x in (c, c2)),
                    "proxy": all(x.answered == x.calls and x.ok == x.options for x in (p, p2))})
                if not alive:
                    break
        for s in socks + [proxy, host]:
            s.close()
    finally:
        bed.close()
    return idle


def flood_goals(res):
    """The goals of each flood over its rounds, res: {flood: [measures of a
    round]}.  kelp's death and a legitimate peer left unanswered are
    faults whatever the other rounds did; the memory and CPU figures are
    met when every round is within them, missed when none is."""
    out = []
    for what, ms in res.items():
        alive = all(m["alive"] for m in ms)
        back = [m["back_kb"] for m in ms]
        out += [("%s: kelp alive" % what, alive),
                ("%s: peak RSS <= idle + 32 MB" % what, bc.decide([m["peak_kb"] for m in ms], BOUND_KB)),
                ("%s: the caller's calls rang, OPTIONS answered, during and after" % what,
                 all(m["caller"] for m in ms)),
                ("%s: the proxy's calls and OPTIONS answered, during and after" % what,
                 all(m["proxy"] for m in ms)),
                ("%s: CPU after <= %.0f s" % (what, AFTER_CPU_S),
                 bc.decide([m["cpu"] for m in ms], AFTER_CPU_S)),
                ("%s: RSS after within 4 MB of idle" % what,
                 bc.decide(back, BACK_KB) if alive else bc.MISSED)]
    return out


def main():
    args = bc.arguments(__doc__, seconds=(10.0, "seconds of each flood"),
                        during=(5.0, "seconds after each flood in which the peers call again"),
                        after=(40, "seconds after each flood: kelp's CPU then, its RSS at their end"),
                        sources=("1,64", "source address counts, comma separated", source_counts),
                        rounds=(2, "beds, each flooding with every kind from each source count"))
    kelp = "kelp_plain" if kxbed.prog("kelp_plain") else "kelp"
    rows, res, idle = [], {}, []
    for n in range(1, args.rounds + 1):
        idle.append(one_round(args, n, kelp, rows, res))
    bc.table("floods at full speed for %.0f s, %d rounds (kelp: %s, address space capped, idle RSS %s MB; "
             "+MB: above idle; peers: during, after)"
             % (args.seconds, args.rounds, kelp, " / ".join("%.1f" % (i / 1024.0) for i in idle)),
             ["round", "flood", "sources", "sent", "answered", "peak +MB", "after +MB", "caller calls",
              "caller OPTIONS", "proxy calls", "proxy OPTIONS", "alive", "CPU s after"], rows)
    print()

    def over(ms, key, scale, fmt):
        values = [m[key] for m in ms]
        return "n/a" if None in values else bc.spread([v / scale for v in values], fmt)

    bc.table("Over the rounds: median (lowest to highest)", ["flood", "peak +MB", "after +MB", "CPU s after"],
             [[what, over(ms, "peak_kb", 1024.0, "%.1f"), over(ms, "back_kb", 1024.0, "%.1f"),
               over(ms, "cpu", 1.0, "%.2f")] for what, ms in res.items()])
    return bc.goals(flood_goals(res), args.check)


if __name__ == "__main__":
    bc.run(main)
