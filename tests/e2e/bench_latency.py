"""Voice latency: two full routers, 32 calls, the chips sending voice both
ways at 50 packets/s.  Each packet carries its send time inside the
payload; the receiving chip takes the one-way delay.  Router to router
(chip, kelp, UDP between the namespaces, kelp, chip) is set against the
direct path (chip to chip through a bare relay, no router) measured in
the same run.  The ports send spread over the 20 ms in eight groups, as
independent channels do, and then all at the same instant (the worst
case: 32 packets queue in each relay at once).

Each round is a bed of its own, measured router to router and then
direct; the table shows every round, and the figures added by the
routers over the rounds: their median and spread (lowest to highest).

Goal: added one-way delay at p99 at most 0.5 ms over the direct path,
with the ports spread: met when every round is within it, missed when
none is, undecided when the rounds fall on both sides."""

import bench_common as bc

GOAL_ADDED_P99_US = 500.0
SPREADS = (("spread", 8), ("at once", 1))
PATHS = ("router to router", "direct")
QUANTILES = (("p50", "p50_us"), ("p99", "p99_us"), ("p99.9", "p999_us"))


def one_round(a, res, waits):
    """One bed: both spreads router to router, then kelp stopped and both
    on the direct path; voice stats and CPU waits by (path, spread)."""
    bed, r1, r2 = bc.full_pair()
    ports = sorted(r1.ports)
    try:
        bc.place_calls(r1, r2, ports)
        sims = (r1.sim, r2.sim)
        sim_pids = [r1.sim.proc.pid, r2.sim.proc.pid]

        def windows(path, relay_pids):
            for label, phases in SPREADS:
                for s in sims:
                    s.cmd("voice phases %d" % phases)
                w = {}
                stats, cpu = bc.voice_window(sims, a.seconds, relay_pids + sim_pids, w)
                res[(path, label)] = stats
                waits[(path, label)] = w["ns"]

        windows(PATHS[0], [r1.kelp_pid(), r2.kelp_pid()])
        for r in (r1, r2):
            bc.kill_kelp(r)
        p = bc.start_direct(r1, r2, ports)
        try:
            windows(PATHS[1], [p.pid])
        finally:
            bc.stop_proc(p)
    finally:
        bed.close()


def added_by_routers(res):
    """{spread: {quantile key: us}}, the worse direction of each."""
    return {label: {q: max(k[q] - d[q] for k, d in zip(res[(PATHS[0], label)], res[(PATHS[1], label)]))
                    for _, q in QUANTILES}
            for label, _ in SPREADS}


def main():
    a = bc.arguments(__doc__, seconds=(20.0, "seconds of voice per path"),
                     rounds=(3, "beds, each measuring router to router and then the direct path"))
    rows, added = [], []
    for n in range(1, a.rounds + 1):
        res, waits = {}, {}
        one_round(a, res, waits)
        added.append(added_by_routers(res))
        for label, _ in SPREADS:
            for path in PATHS:
                key = (path, label)
                delivered = max(1, sum(x["rx_ok"] for x in res[key]))
                for stat, other, where in zip(res[key], res[key][::-1], ("2 -> 1", "1 -> 2")):
                    rows.append([n, label, path, where, stat["delays"], other["tx"] - stat["rx_ok"],
                                 "%.1f" % (waits[key] / 1e3 / delivered),
                                 "%.1f" % stat["p50_us"], "%.1f" % stat["p99_us"], "%.1f" % stat["p999_us"],
                                 "%.1f" % stat["max_us"]])
    bc.table("One-way voice delay, 32 calls x 50 packets/s each way, %.0f s per window, %d rounds (us)"
             % (a.seconds, a.rounds),
             ["round", "ports send", "path", "direction", "packets", "lost", "CPU wait/packet", "p50",
              "p99", "p99.9", "max"], rows)
    print("  CPU wait: time the processes on the path (simulators and relays) were ready to run\n"
          "  but waited for a CPU, per packet delivered")
    print()
    bc.table("Added by the routers, worse direction, over the rounds: median (lowest to highest), us",
             ["ports send"] + [name for name, _ in QUANTILES],
             [[label] + [bc.spread([r[label][q] for r in added], "%.1f") for _, q in QUANTILES]
              for label, _ in SPREADS])
    return bc.goals(latency_goals(added), a.check)


def latency_goals(added):
    """The goal over the rounds, added: per round {spread: {quantile: us}}."""
    return [("added one-way delay at p99 <= 0.5 ms over the direct path",
             bc.decide([r["spread"]["p99_us"] for r in added], GOAL_ADDED_P99_US))]


if __name__ == "__main__":
    bc.run(main)
