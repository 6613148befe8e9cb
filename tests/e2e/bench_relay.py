"""Relay cost on the real path: two full routers, 32 calls, the chips
sending voice both ways at 50 packets/s and then as fast as they go,
relayed by kelp and, in the same run, by the reference epoll relay
(kx_ref_relay) in kelp's place on the same channel nodes and UDP ports,
its sockets connected to the peer as kelp's are.  Prints CPU and system
calls per relayed packet of each and their ratios, and the packets lost,
damaged, duplicated and out of order.  System calls are counted by the
kernel's raw_syscalls tracepoint; unlike CPU time, the machine's load
does not move them.

Each round is a bed of its own and measures in the order kelp, reference,
reference, kelp (kelp is started again on the same simulators and places
the calls again), so that a load that drifts during the round weighs on
both sides alike.  A round's ratio is kelp's CPU per packet over the
reference's, both windows of each together; the table shows the ratio of
every round, their median and their spread (lowest to highest).

Goals: kelp's CPU per packet, and its system calls per packet, each at
most 1.05 times the reference's at 32 calls x 50 packets/s, with nothing
lost, damaged or duplicated.  The CPU and system-call goals are met when
every round's ratio is within them, missed when none is, and undecided
when the rounds' spread covers them (or the calls cannot be counted)."""

import time

import bench_common as bc

RATES = (("50/s", 20000), ("fast", None))
GOAL = 1.05
SYS_GOAL = 1.05
ORDER = ("kelp", "reference", "reference", "kelp")


def windows(a, n, who, sims, pids, rows, res):
    """Both rates' windows of one relay; per rate (CPU ns, packets arrived,
    voice stat, lost) into res[(who, rate)][n]."""
    for label, us in RATES:
        for s in sims:
            # ports spread over the 20 ms as real channels are;
            # the fast run sends every port at each tick
            s.cmd("voice phases %d" % (8 if us else 1))
            s.cmd("voice rate %d" % (us or a.fast_us))
        time.sleep(0.2)
        calls = {}
        stats, cpu = bc.voice_window(sims, a.seconds, pids, calls=calls)
        tx = sum(s["tx"] for s in stats)
        ok = sum(s["rx_ok"] for s in stats)
        res.setdefault((who, label), {}).setdefault(n, []).append((sum(cpu), ok, stats, tx - ok, calls["n"]))
        per = sum(cpu) / ok if ok else float("inf")
        rows.append([n, who, label, tx, ok, tx - ok, sum(s["tx_drop"] for s in stats),
                     sum(s["rx_bad"] for s in stats), sum(s["rx_dup"] for s in stats),
                     sum(s["rx_order"] for s in stats),
                     "%.2f" % (sum(cpu) / 1e9 / a.seconds * 100 / 2),
                     "%.2f" % (per / 1000.0), bc.per(calls["n"], ok)])


def one_round(a, n, rows, res):
    """One bed, measured kelp, reference, reference, kelp."""
    bed, r1, r2 = bc.full_pair()
    ports = sorted(r1.ports)
    sims = (r1.sim, r2.sim)
    procs = []
    try:
        bc.place_calls(r1, r2, ports)
        running = "kelp"
        for who in ORDER:
            if who == "reference" and running == "kelp":
                for r in (r1, r2):
                    bc.kill_kelp(r)
                procs = [bc.start_ref_relay(r1, r2, ports), bc.start_ref_relay(r2, r1, ports)]
            elif who == "kelp" and running == "reference":
                for p in procs:
                    bc.stop_proc(p)
                procs = []
                # the handsets go down while no kelp runs; the new kelp
                # finds idle lines and places the calls again
                for s in sims:
                    for k in ports:
                        s.onhook(k)
                for r in (r1, r2):
                    bc.restart_kelp(r)
                bc.place_calls(r1, r2, ports)
            running = who
            pids = [p.pid for p in procs] if who == "reference" else [r1.kelp_pid(), r2.kelp_pid()]
            windows(a, n, who, sims, pids, rows, res)
    finally:
        for p in procs:
            bc.stop_proc(p)
        bed.close()


def per_packet(windows_of_round, what=0):
    """CPU (what 0) or system calls (what 4) per packet of a round's windows."""
    if any(w[what] is None for w in windows_of_round):
        return None
    cpu = sum(w[what] for w in windows_of_round)
    ok = sum(w[1] for w in windows_of_round)
    return cpu / ok if ok else float("inf")


def ratio(k, r, what):
    a, b = per_packet(k, what), per_packet(r, what)
    if a is None or b is None:
        return None
    return a / b if b else float("inf")


def main():
    a = bc.arguments(__doc__, seconds=(10.0, "seconds of voice per window"),
                     fast_us=(250, "packet interval of the fast run, us"),
                     rounds=(3, "beds, each measuring kelp, the reference twice, kelp"))
    rows, res = [], {}
    for n in range(1, a.rounds + 1):
        one_round(a, n, rows, res)

    bc.table("Relay on the real path: 2 routers x 32 calls, voice both ways, %.0f s per window" % a.seconds,
             ["round", "relay", "rate", "sent", "arrived", "lost", "not taken", "damaged", "duplicated",
              "out of order", "CPU % per router", "CPU us/packet, both routers", "syscalls/packet"], rows)
    ratios, sys_ratios = {}, {}
    for label, _ in RATES:
        k, r = res[("kelp", label)], res[("reference", label)]
        for what, name, into in ((0, "CPU", ratios), (4, "system calls", sys_ratios)):
            per_round = [ratio(k[n], r[n], what) for n in sorted(k)]
            if None in per_round:
                print("  kelp / reference %s per packet at %s: not counted here" % (name, label))
                into[label] = None
                continue
            into[label] = per_round
            print("  kelp / reference %s per packet at %s: median %.2f, spread %.2f to %.2f (rounds: %s)"
                  % (name, label, bc.median(per_round), min(per_round), max(per_round),
                     " ".join("%.2f" % x for x in per_round)))
    clean = all(lost == 0 and all(s["rx_bad"] == 0 and s["rx_dup"] == 0 and s["tx_drop"] == 0 for s in stats)
                for ws in res[("kelp", "50/s")].values() for _, _, stats, lost, _ in ws)
    sys_goal = bc.UNDECIDED if sys_ratios["50/s"] is None else bc.decide(sys_ratios["50/s"], SYS_GOAL)
    return bc.goals([("relay CPU per packet <= %.2f x reference at 32 calls x 50/s" % GOAL,
                      bc.decide(ratios["50/s"], GOAL)),
                     ("relay system calls per packet <= %.2f x reference at 32 calls x 50/s" % SYS_GOAL,
                      sys_goal),
                     ("0 lost, damaged, duplicated at 32 calls x 50/s", clean)], a.check)


if __name__ == "__main__":
    bc.run(main)
