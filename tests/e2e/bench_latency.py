"""Voice latency: two full routers, 32 calls, the chips sending voice both
ways at 50 packets/s.  Each packet carries its send time inside the
payload; the receiving chip takes the one-way delay.  Router to router
(chip, kelp, UDP between the namespaces, kelp, chip) is set against the
direct path (chip to chip through a bare relay, no router) measured in
the same run.

Goal: added one-way delay at p99 at most 0.5 ms over the direct path."""

import bench_common as bc

GOAL_ADDED_P99_US = 500.0


def main():
    a = bc.arguments(__doc__, seconds=(20.0, "seconds of voice per path"))
    bed, r1, r2 = bc.full_pair()
    ports = sorted(r1.ports)
    res = {}
    try:
        bc.place_calls(r1, r2, ports)
        sims = (r1.sim, r2.sim)
        stats, _ = bc.voice_window(sims, a.seconds)
        res["router to router"] = stats
        for r in (r1, r2):
            bc.kill_kelp(r)
        p = bc.start_direct(r1, r2, ports)
        try:
            stats, _ = bc.voice_window(sims, a.seconds)
        finally:
            bc.stop_proc(p)
        res["direct"] = stats
    finally:
        bed.close()

    rows = []
    for path in ("router to router", "direct"):
        for stat, where in zip(res[path], ("2 -> 1", "1 -> 2")):
            rows.append([path, where, stat["delays"], stat["tx"] - stat["rx_ok"],
                         "%.1f" % stat["p50_us"], "%.1f" % stat["p99_us"], "%.1f" % stat["p999_us"],
                         "%.1f" % stat["max_us"]])
    bc.table("One-way voice delay, 32 calls x 50 packets/s each way, %.0f s per path (us)" % a.seconds,
             ["path", "direction", "packets", "lost", "p50", "p99", "p99.9", "max"], rows)
    added = {}
    for q in ("p50_us", "p99_us", "p999_us"):
        added[q] = max(k[q] - d[q] for k, d in zip(res["router to router"], res["direct"]))
    print("  added by the routers (worse direction): p50 %.1f us, p99 %.1f us, p99.9 %.1f us"
          % (added["p50_us"], added["p99_us"], added["p999_us"]))
    return bc.goals([("added one-way delay at p99 <= 0.5 ms over the direct path",
                      added["p99_us"] <= GOAL_ADDED_P99_US)], a.check)


if __name__ == "__main__":
    bc.run(main)
