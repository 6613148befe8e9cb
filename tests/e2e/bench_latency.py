"""Voice latency: two full routers, 32 calls, the chips sending voice both
ways at 50 packets/s.  Each packet carries its send time inside the
payload; the receiving chip takes the one-way delay.  Router to router
(chip, kelp, UDP between the namespaces, kelp, chip) is set against the
direct path (chip to chip through a bare relay, no router) measured in
the same run.  The ports send spread over the 20 ms in eight groups, as
independent channels do, and then all at the same instant (the worst
case: 32 packets queue in each relay at once).

Goal: added one-way delay at p99 at most 0.5 ms over the direct path,
with the ports spread."""

import bench_common as bc

GOAL_ADDED_P99_US = 500.0


def main():
    a = bc.arguments(__doc__, seconds=(20.0, "seconds of voice per path"))
    bed, r1, r2 = bc.full_pair()
    ports = sorted(r1.ports)
    res, waits = {}, {}
    spreads = (("spread", 8), ("at once", 1))
    try:
        bc.place_calls(r1, r2, ports)
        sims = (r1.sim, r2.sim)
        sim_pids = [r1.sim.proc.pid, r2.sim.proc.pid]

        def windows(path, relay_pids):
            for label, phases in spreads:
                for s in sims:
                    s.cmd("voice phases %d" % phases)
                w = {}
                stats, cpu = bc.voice_window(sims, a.seconds, relay_pids + sim_pids, w)
                res[(path, label)] = stats
                waits[(path, label)] = w["ns"]

        windows("router to router", [r1.kelp_pid(), r2.kelp_pid()])
        for r in (r1, r2):
            bc.kill_kelp(r)
        p = bc.start_direct(r1, r2, ports)
        try:
            windows("direct", [p.pid])
        finally:
            bc.stop_proc(p)
    finally:
        bed.close()

    rows = []
    for label, _ in spreads:
        for path in ("router to router", "direct"):
            key = (path, label)
            delivered = max(1, sum(x["rx_ok"] for x in res[key]))
            for stat, other, where in zip(res[key], res[key][::-1], ("2 -> 1", "1 -> 2")):
                rows.append([label, path, where, stat["delays"], other["tx"] - stat["rx_ok"],
                             "%.1f" % (waits[key] / 1e3 / delivered),
                             "%.1f" % stat["p50_us"], "%.1f" % stat["p99_us"], "%.1f" % stat["p999_us"],
                             "%.1f" % stat["max_us"]])
    bc.table("One-way voice delay, 32 calls x 50 packets/s each way, %.0f s per window (us)" % a.seconds,
             ["ports send", "path", "direction", "packets", "lost", "CPU wait/packet", "p50", "p99", "p99.9",
              "max"], rows)
    print("  CPU wait: time the processes on the path (simulators and relays) were ready to run\n"
          "  but waited for a CPU, per packet delivered")
    added = {}
    for label, _ in spreads:
        added[label] = {}
        for q in ("p50_us", "p99_us", "p999_us"):
            added[label][q] = max(k[q] - d[q] for k, d in
                                  zip(res[("router to router", label)], res[("direct", label)]))
        print("  added by the routers, ports %s (worse direction): p50 %.1f us, p99 %.1f us, p99.9 %.1f us"
              % (label, added[label]["p50_us"], added[label]["p99_us"], added[label]["p999_us"]))
    return bc.goals([("added one-way delay at p99 <= 0.5 ms over the direct path",
                      added["spread"]["p99_us"] <= GOAL_ADDED_P99_US)], a.check)


if __name__ == "__main__":
    bc.run(main)
