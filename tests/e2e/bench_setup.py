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

Goals: at least 200 calls/s; set-up p99 at most 20 ms at 100 calls/s;
kelp CPU at most 1 ms per call."""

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


def main():
    a = bc.arguments(__doc__, seconds=(10.0, "seconds of new calls per run"))
    bed, r1, r2 = bc.full_pair()
    ports = sorted(r1.ports)
    rows = []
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
        res = {}
        for label, rate in (("100/s", 100), ("fastest", None)):
            c0 = [bc.task_cpu_ns(p) for p in pids]
            x0 = sum(bc.task_switches(p) for p in pids)
            counters = [bc.SyscallCount([p]) for p in pids]
            q0 = [chip_requests(r.sim) for r in (r1, r2)]
            done, failed, setups, wall = run_calls(r1, r2, ports, a.seconds, rate)
            # the stack keeps ended transactions for their timers (32 s at
            # most): their cost belongs to the calls
            settle(pids)
            c1 = [bc.task_cpu_ns(p) for p in pids]
            calls = [c.count() for c in counters]
            for c in counters:
                c.close()
            reqs = [chip_requests(r.sim) - q for r, q in zip((r1, r2), q0)]
            switches = sum(bc.task_switches(p) for p in pids) - x0
            cpu = [(y - x) / 1e6 for x, y in zip(c0, c1)]
            per_call = sum(cpu) / done if done else float("inf")
            res[label] = (done / wall, pct(setups, 0.99), per_call, failed)
            rows.append([label, done + failed, failed, "%.1f" % (done / wall), "%.2f" % pct(setups, 0.50),
                         "%.2f" % pct(setups, 0.99), "%.3f" % (cpu[0] / done if done else 0),
                         "%.3f" % (cpu[1] / done if done else 0), "%.3f" % per_call,
                         "%.1f" % (switches / done if done else 0),
                         bc.per(calls[0], done, "%.1f"), bc.per(calls[1], done, "%.1f"),
                         bc.per(reqs[0], done, "%.1f"), bc.per(reqs[1], done, "%.1f")])
        rss_rows = ["%.1f / %.1f" % ((rss32[0] - rss0[0]) / 32.0, (rss32[1] - rss0[1]) / 32.0)]
    finally:
        bed.close()

    bc.table("Call set-up between two 32-port routers, kelp at log level %d, %.0f s per run"
             % (bc.DEPLOYED_LOG, a.seconds),
             ["run", "calls", "failed", "calls/s done", "set-up p50 ms", "set-up p99 ms", "CPU ms/call caller",
              "CPU ms/call called", "CPU ms/call both", "kelp wake-ups/call", "syscalls/call caller",
              "syscalls/call called", "chip requests/call caller", "chip requests/call called"], rows)
    print("  RSS per concurrent call (32 calls up, caller / called): %s kB; idle RSS %d / %d kB"
          % (rss_rows[0], rss0[0], rss0[1]))
    print("  CPU per call counts until kelp is idle again after the run (ended transactions' timers)")
    print("  set-up percentiles count every call started; a failed call's set-up is inf")
    return bc.goals([("call set-up >= 200 calls/s", res["fastest"][0] >= 200),
                     ("set-up p99 <= 20 ms at 100 calls/s", res["100/s"][1] <= 20.0),
                     ("kelp CPU <= 1 ms per call, caller and called", res["fastest"][2] <= 1.0
                      and res["100/s"][2] <= 1.0),
                     ("no call failed", res["fastest"][3] == 0 and res["100/s"][3] == 0)], a.check)


if __name__ == "__main__":
    bc.run(main)
