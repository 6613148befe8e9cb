"""Call set-up between two full routers: port k of router 1 calls port k of
router 2, whose handsets answer as soon as they ring; each call is hung
up once both coders run, and the port calls again.  First as fast as the
calls go (32 at a time), then paced at 100 calls/s.  Set-up time is from
the caller's off-hook to both coders running, by the simulators' clocks;
every call started counts, a failed one as a set-up that never ends.
A port calls again only once it is idle again on both routers: lines
down and every event of the port taken by kelp.
Also kelp's CPU, system calls and chip requests per call (caller and
called apart), and its memory per concurrent call, at the log level of a
deployed router.

Each round runs both, in turn first (100/s, fastest, then fastest,
100/s, ...), so that a load that drifts weighs on both alike; the table
shows every round and each measure's median and spread over the rounds.

Goals: at least 200 calls/s; set-up p99 at most 20 ms at 100 calls/s;
kelp CPU at most 1 ms per call, at 100 calls/s and as fast as they go;
no call failed.  A timing goal is met when every round is within it,
missed when none is, and undecided when the rounds fall on both sides."""

import time

import bench_common as bc

IDLE, DIALLED, HANGUP, FAILED, CLEARING = range(5)
TONE_BUSY = 2
NEVER = float("inf")   # the set-up time of a failed call


def ports_of(sim):
    out = {}
    for line in sim.cmd("ports"):
        f = [int(x) for x in line.split()]
        out[f[0]] = {"handset": f[1], "ring": f[2], "tone": f[3], "coder": f[4], "offhook_us": f[5],
                     "coder_up_us": f[6], "pending": f[7]}
    return out


def run_calls(r1, r2, ports, seconds, rate=None, call_timeout=5.0):
    """Calls for `seconds` (new calls stop then; those under way finish).
    rate: calls started per second at most, None as fast as they go.
    Returns (completed, failed, set-up times in ms of every call, a failed
    one NEVER, wall seconds)."""
    st = {k: IDLE for k in ports}
    t_start, fresh = {}, {}
    setups, failed, done = [], 0, 0
    begin = time.time()
    next_start = begin
    while True:
        now = time.time()
        starting = now - begin < seconds
        if not starting and all(v == IDLE for v in st.values()):
            break
        a, b = ports_of(r1.sim), ports_of(r2.sim)
        for k in ports:
            s1, s2 = a[k], b[k]
            if st[k] == IDLE:
                if not starting or (rate and time.time() < next_start):
                    continue
                next_start = max(next_start + 1.0 / rate, time.time()) if rate else 0
                r1.sim.offhook(k)
                r1.sim.dtmf(k, "2%02d" % k)
                t_start[k] = time.time()
                fresh[k] = False
                st[k] = DIALLED
            elif st[k] == DIALLED:
                up = s1["coder"] and s2["coder"] and s1["coder_up_us"] >= s1["offhook_us"] \
                    and s2["coder_up_us"] >= s1["offhook_us"]
                if up:
                    setups.append((max(s1["coder_up_us"], s2["coder_up_us"]) - s1["offhook_us"]) / 1000.0)
                    r1.sim.onhook(k)
                    done += 1
                    st[k] = HANGUP
                elif s1["tone"] != TONE_BUSY:
                    fresh[k] = True
                # a busy tone left from the last call is not this call's
                elif (fresh[k] and s1["tone"] == TONE_BUSY) or time.time() - t_start[k] > call_timeout:
                    failed += 1
                    setups.append(NEVER)
                    r1.sim.onhook(k)
                    st[k] = FAILED
            elif st[k] == HANGUP:
                # the called handset is still off-hook: kelp ends the call
                # there with the busy tone, and the next call may come once
                # it took that handset's on-hook
                if not s2["coder"] and s2["tone"] == TONE_BUSY:
                    r2.sim.onhook(k)
                    st[k] = CLEARING
                elif time.time() - t_start[k] > 3 * call_timeout:
                    raise RuntimeError("port %02d of router 2 keeps its call: %r" % (k, s2))
            elif st[k] == FAILED:
                # a refused or lost call: once the caller's kelp took the
                # on-hook and the called line neither rings nor talks, the
                # called handset (answered or not) goes down too
                if not (s1["pending"] or s2["ring"] or s2["coder"]):
                    if s2["handset"]:
                        r2.sim.onhook(k)
                    st[k] = CLEARING
                elif time.time() - t_start[k] > 3 * call_timeout:
                    raise RuntimeError("port %02d keeps its failed call: %r %r" % (k, s1, s2))
            elif st[k] == CLEARING:
                # Tones are not waited for: at a call's end kelp may leave
                # the busy tone on an on-hook line.  The port is idle once
                # both kelps have taken its last events (the on-hooks
                # above): a call that came earlier would find it busy.
                if not (s1["coder"] or s2["coder"] or s2["ring"] or s1["handset"] or s2["handset"]
                        or s1["pending"] or s2["pending"]):
                    st[k] = IDLE
                elif time.time() - t_start[k] > 3 * call_timeout:
                    raise RuntimeError("port %02d does not come back to idle: %r %r" % (k, s1, s2))
    return done, failed, setups, time.time() - begin


def chip_requests(sim):
    """Requests the simulator's chips have taken so far (its log's count)."""
    return int(sim.cmd("log count")[0])


def settle(pids, most=40.0):
    """Waits until the processes are idle (under 1 % CPU for a second)."""
    end = time.time() + most
    while time.time() < end:
        c0 = sum(bc.task_cpu_ns(p) for p in pids)
        time.sleep(1.0)
        if sum(bc.task_cpu_ns(p) for p in pids) - c0 < 0.01e9:
            return


def pct(v, q):
    if not v:
        return float("nan")
    v = sorted(v)
    return v[min(len(v) - 1, int(q * (len(v) - 1) + 0.5))]


RUNS = (("100/s", 100), ("fastest", None))


def one_run(r1, r2, pids, ports, seconds, rate):
    """Calls at `rate` (None: as fast as they go) and what they cost kelp
    until it is idle again."""
    c0 = [bc.task_cpu_ns(p) for p in pids]
    x0 = sum(bc.task_switches(p) for p in pids)
    counters = [bc.SyscallCount([p]) for p in pids]
    q0 = [chip_requests(r.sim) for r in (r1, r2)]
    done, failed, setups, wall = run_calls(r1, r2, ports, seconds, rate)
    # the stack keeps ended transactions for their timers (32 s at most):
    # their cost belongs to the calls
    settle(pids)
    c1 = [bc.task_cpu_ns(p) for p in pids]
    calls = [c.count() for c in counters]
    for c in counters:
        c.close()
    reqs = [chip_requests(r.sim) - q for r, q in zip((r1, r2), q0)]
    cpu = [(y - x) / 1e6 for x, y in zip(c0, c1)]
    return {"done": done, "failed": failed, "rate": done / wall, "p50": pct(setups, 0.50),
            "p99": pct(setups, 0.99), "cpu": cpu, "cpu_call": sum(cpu) / done if done else float("inf"),
            "switches": sum(bc.task_switches(p) for p in pids) - x0, "calls": calls, "reqs": reqs}


def per_call(m, counts):
    """Both routers' counts per completed call; None when one is unknown."""
    if None in counts:
        return None
    return sum(counts) / m["done"] if m["done"] else float("inf")


def main():
    a = bc.arguments(__doc__, seconds=(10.0, "seconds of new calls per run"),
                     rounds=(3, "rounds, each calling at 100 calls/s and as fast as the calls go"))
    bed, r1, r2 = bc.full_pair()
    ports = sorted(r1.ports)
    rows, res = [], {label: [] for label, _ in RUNS}
    try:
        pids = [r1.kelp_pid(), r2.kelp_pid()]
        rss0 = [bc.rss_kb(p) for p in pids]
        bc.place_calls(r1, r2, ports)
        rss32 = [bc.rss_kb(p) for p in pids]
        for k in ports:
            r1.sim.onhook(k)
        for k in ports:
            r2.sim.wait_state(k, lambda s: not s["coder_running"], 10, "call ended")
            r2.sim.onhook(k)
        time.sleep(0.5)
        r2.sim.cmd("autoanswer on")
        for n in range(1, a.rounds + 1):
            for label, rate in (RUNS if n % 2 else RUNS[::-1]):
                m = one_run(r1, r2, pids, ports, a.seconds, rate)
                res[label].append(m)
                done = m["done"]
                rows.append([n, label, done + m["failed"], m["failed"], "%.1f" % m["rate"], "%.2f" % m["p50"],
                             "%.2f" % m["p99"], bc.per(m["cpu"][0], done, "%.3f"),
                             bc.per(m["cpu"][1], done, "%.3f"), "%.3f" % m["cpu_call"],
                             bc.per(m["switches"], done, "%.1f"),
                             bc.per(m["calls"][0], done, "%.1f"), bc.per(m["calls"][1], done, "%.1f"),
                             bc.per(m["reqs"][0], done, "%.1f"), bc.per(m["reqs"][1], done, "%.1f")])
    finally:
        bed.close()

    bc.table("Call set-up between two 32-port routers, kelp at log level %d, %.0f s per run, %d rounds"
             % (bc.DEPLOYED_LOG, a.seconds, a.rounds),
             ["round", "run", "calls", "failed", "calls/s done", "set-up p50 ms", "set-up p99 ms",
              "CPU ms/call caller", "CPU ms/call called", "CPU ms/call both", "kelp wake-ups/call",
              "syscalls/call caller", "syscalls/call called", "chip requests/call caller",
              "chip requests/call called"], rows)

    def over_rounds(label, f, fmt):
        values = [f(m) for m in res[label]]
        return "n/a" if None in values else bc.spread(values, fmt)

    measures = [("calls/s done", lambda m: m["rate"], "%.1f"),
                ("set-up p99 ms", lambda m: m["p99"], "%.2f"),
                ("CPU ms/call, both routers", lambda m: m["cpu_call"], "%.3f"),
                ("syscalls/call, both routers", lambda m: per_call(m, m["calls"]), "%.1f"),
                ("chip requests/call, both routers", lambda m: per_call(m, m["reqs"]), "%.1f")]
    print()
    bc.table("Over the rounds: median (lowest to highest)", ["measure"] + [label for label, _ in RUNS],
             [[name] + [over_rounds(label, f, fmt) for label, _ in RUNS] for name, f, fmt in measures])
    print("  RSS per concurrent call (32 calls up, caller / called): %.1f / %.1f kB; idle RSS %d / %d kB"
          % ((rss32[0] - rss0[0]) / 32.0, (rss32[1] - rss0[1]) / 32.0, rss0[0], rss0[1]))
    print("  CPU per call counts until kelp is idle again after the run (ended transactions' timers)")
    print("  set-up percentiles count every call started; a failed call's set-up is inf")
    print("  a chip request is one system call on the router, two here (a round trip to the simulator)")
    return bc.goals(setup_goals(res), a.check)


def setup_goals(res):
    """The goals over the rounds of res: {run label: [measures of a round]}."""
    def goal(label, key, limit, at_least=False):
        return bc.decide([m[key] for m in res[label]], limit, at_least)

    return [("call set-up >= 200 calls/s", goal("fastest", "rate", 200.0, at_least=True)),
            ("set-up p99 <= 20 ms at 100 calls/s", goal("100/s", "p99", 20.0)),
            ("kelp CPU <= 1 ms per call (both routers) at 100 calls/s", goal("100/s", "cpu_call", 1.0)),
            ("kelp CPU <= 1 ms per call (both routers) as fast as they go", goal("fastest", "cpu_call", 1.0)),
            # a failed call is a fault, not a slow round
            ("no call failed", all(m["failed"] == 0 for ms in res.values() for m in ms))]


if __name__ == "__main__":
    bc.run(main)
