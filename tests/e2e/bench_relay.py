"""Relay cost on the real path: two full routers, 32 calls, the chips
sending voice both ways at 50 packets/s and then as fast as they go,
relayed by kelp and, in the same run, by the reference epoll relay
(kx_ref_relay) in kelp's place on the same channel nodes and UDP ports.
Prints CPU per relayed packet of each and their ratio, and the packets
lost, damaged, duplicated and out of order.

Each round is a bed of its own (kelp's windows, then the reference's);
the ratio taken is the median over the rounds, as the host's load moves.

Goals: kelp's CPU per packet at most 1.05 times the reference's at 32
calls x 50 packets/s, with nothing lost, damaged or duplicated."""

import time

import bench_common as bc

RATES = (("50/s", 20000), ("fast", None))


def one_round(a, n, rows, res):
    """One bed: kelp's windows, then the reference's on the same calls."""
    bed, r1, r2 = bc.full_pair()
    ports = sorted(r1.ports)
    try:
        bc.place_calls(r1, r2, ports)
        sims = (r1.sim, r2.sim)
        for who in ("kelp", "reference"):
            if who == "reference":
                for r in (r1, r2):
                    bc.kill_kelp(r)
                procs = [bc.start_ref_relay(r1, r2, ports), bc.start_ref_relay(r2, r1, ports)]
                pids = [p.pid for p in procs]
            else:
                procs = []
                pids = [r1.kelp_pid(), r2.kelp_pid()]
            for label, us in RATES:
                for s in sims:
                    # ports spread over the 20 ms as real channels are;
                    # the fast run sends every port at each tick
                    s.cmd("voice phases %d" % (8 if us else 1))
                    s.cmd("voice rate %d" % (us or a.fast_us))
                time.sleep(0.2)
                stats, cpu = bc.voice_window(sims, a.seconds, pids)
                tx = sum(s["tx"] for s in stats)
                ok = sum(s["rx_ok"] for s in stats)
                per = sum(cpu) / ok if ok else float("inf")
                res.setdefault((who, label), []).append((per, stats, tx - ok))
                rows.append([n, who, label, tx, ok, tx - ok, sum(s["tx_drop"] for s in stats),
                             sum(s["rx_bad"] for s in stats), sum(s["rx_dup"] for s in stats),
                             sum(s["rx_order"] for s in stats),
                             "%.2f" % (sum(cpu) / 1e9 / a.seconds * 100 / 2),
                             "%.2f" % (per / 1000.0)])
            for p in procs:
                bc.stop_proc(p)
    finally:
        bed.close()


def main():
    a = bc.arguments(__doc__, seconds=(10.0, "seconds of voice per window"),
                     fast_us=(250, "packet interval of the fast run, us"),
                     rounds=(3, "beds, each measuring kelp and then the reference"))
    rows, res = [], {}
    for n in range(1, a.rounds + 1):
        one_round(a, n, rows, res)

    bc.table("Relay on the real path: 2 routers x 32 calls, voice both ways, %.0f s per window" % a.seconds,
             ["round", "relay", "rate", "sent", "arrived", "lost", "not taken", "damaged", "duplicated",
              "out of order", "CPU % per router", "CPU us/packet, both routers"], rows)
    ratio = {}
    for label, _ in RATES:
        per_round = [k[0] / r[0] if r[0] else float("inf")
                     for k, r in zip(res[("kelp", label)], res[("reference", label)])]
        ratio[label] = sorted(per_round)[len(per_round) // 2]
        print("  kelp / reference CPU per packet at %s: median %.2f (rounds: %s)"
              % (label, ratio[label], " ".join("%.2f" % x for x in per_round)))
    clean = all(lost == 0 and all(s["rx_bad"] == 0 and s["rx_dup"] == 0 and s["tx_drop"] == 0 for s in stats)
                for _, stats, lost in res[("kelp", "50/s")])
    return bc.goals([("relay CPU per packet <= 1.05 x reference at 32 calls x 50/s", ratio["50/s"] <= 1.05),
                     ("0 lost, damaged, duplicated at 32 calls x 50/s", clean)], a.check)


if __name__ == "__main__":
    bc.run(main)
