"""What the benchmarks on the real path share: two full 32-port routers of
the test bed (telsim, kelp, network namespaces), the calls between them,
the processes' CPU time and memory, and the table each benchmark prints.

Run a benchmark on a release build, as root:
    KX_BUILD_DIR=build/rel /usr/bin/python3 tests/e2e/bench_relay.py [--check]

With --check the exit status says what became of the goals: 0 every goal
met, 1 a goal missed, 2 undecided (no goal missed, but the spread of a
measure covers its goal), 3 the benchmark cannot run here (a bad
argument, a program not built, no network namespaces).
"""

import argparse
import glob
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import kxbed  # noqa: E402
from kxbed import FULL_BOARDS, TONE_DIAL  # noqa: E402

# a deployed router logs errors only
DEPLOYED_LOG = int(os.environ.get("KX_BENCH_LOG", "0"))


class _Parser(argparse.ArgumentParser):
    # a bad argument is a benchmark that cannot run, not an undecided one
    # (argparse's own status, 2)
    def error(self, message):
        self.print_usage(sys.stderr)
        print("benchmark cannot run: " + message, file=sys.stderr)
        sys.exit(CANNOT_RUN)


def _above_zero(kind):
    """A converter to a finite number of `kind` above 0: every number a
    benchmark takes is a duration, a count or a size."""
    def convert(text):
        try:
            v = kind(text)
        except ValueError:
            v = None
        if v is None or not 0 < v < float("inf"):
            raise argparse.ArgumentTypeError("not %s above 0: %r"
                                             % ("an integer" if kind is int else "a number", text))
        return v
    return convert


def count_list(text):
    """Counts separated by commas ("1,64"), each an integer above 0."""
    try:
        counts = [int(x) for x in text.split(",")]
    except ValueError:
        counts = []
    if not counts or min(counts) < 1:
        raise argparse.ArgumentTypeError("not integers above 0 separated by commas: %r" % text)
    return counts


def options(doc, **extra):
    """--check and a benchmark's own options: name=(default, help) takes a
    number of the default's type above 0, name=(default, help, convert)
    what convert takes.  A bad argument exits 3."""
    ap = _Parser(description=doc)
    ap.add_argument("--check", action="store_true",
                    help="exit 1 when a goal is missed, 2 when one is undecided, 3 when it cannot run")
    for name, spec in extra.items():
        default, help_text = spec[:2]
        convert = spec[2] if len(spec) > 2 else _above_zero(type(default))
        ap.add_argument("--" + name.replace("_", "-"), type=convert, default=default, help=help_text)
    return ap.parse_args()


def arguments(doc, **extra):
    """options() of a benchmark on the test bed; exits 3 before anything
    runs when the bed cannot be made here."""
    a = options(doc, **extra)
    why = why_not()
    if why:
        print("benchmark cannot run: " + why)
        sys.exit(CANNOT_RUN)
    return a


def why_not():
    for p in ("kelp", "telsim", "kx_ref_relay"):
        if not kxbed.prog(p):
            return "%s is not built (KX_BUILD_DIR=%r)" % (p, kxbed.BUILD)
    return kxbed.can_netns()


def full_pair(debug=DEPLOYED_LOG):
    """A bed of two full routers with kelp running; (bed, r1, r2)."""
    bed = kxbed.Bed(routers=2)
    try:
        r1, r2 = bed.routers
        for r in (r1, r2):
            r.start(boards=FULL_BOARDS, debug=debug)
    except Exception:
        bed.close()
        raise
    return bed, r1, r2


def place_calls(r1, r2, ports, timeout=30):
    """Port k of router 1 calls port k of router 2; all answered and up."""
    for k in ports:
        r1.sim.offhook(k)
    for k in ports:
        r1.sim.wait_state(k, lambda s: s["tone"] == TONE_DIAL, timeout, "dial tone")
        r1.sim.dtmf(k, "2%02d" % k)
    for k in ports:
        r2.sim.wait_state(k, lambda s: s["ring"] == 1, timeout, "ringing")
        r2.sim.offhook(k)
    for k in ports:
        kxbed.coders_up(r1, k, timeout)
        kxbed.coders_up(r2, k, timeout)


def task_cpu_ns(pid):
    """CPU time of every thread of a process, ns (scheduler accounting)."""
    total = 0
    for f in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            with open(f) as fh:
                total += int(fh.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total


def task_wait_ns(pid):
    """Time the threads of a process were ready but waited for a CPU, ns."""
    total = 0
    for f in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            with open(f) as fh:
                total += int(fh.read().split()[1])
        except (OSError, ValueError, IndexError):
            pass
    return total


def task_switches(pid):
    """Context switches of every thread of a process (each wake-up is one)."""
    total = 0
    for f in glob.glob("/proc/%d/task/*/status" % pid):
        try:
            with open(f) as fh:
                for line in fh:
                    if "ctxt_switches:" in line:
                        total += int(line.split()[1])
        except (OSError, ValueError, IndexError):
            pass
    return total


_TRACEFS = ("/sys/kernel/tracing", "/sys/kernel/debug/tracing")
_PERF_EVENT_OPEN = {"x86_64": 298, "aarch64": 241, "i686": 336, "armv7l": 364}


def _sys_enter_id():
    """The id of the kernel's raw_syscalls:sys_enter tracepoint, None
    where tracefs is not there (it is mounted when it can be)."""
    for attempt in (0, 1):
        for d in _TRACEFS:
            try:
                with open(d + "/events/raw_syscalls/sys_enter/id") as f:
                    return int(f.read())
            except (OSError, ValueError):
                pass
        if attempt == 0:
            subprocess.run(["mount", "-t", "tracefs", "nodev", _TRACEFS[0]],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return None


class SyscallCount:
    """System calls of every thread of the given processes from now on,
    counted by the kernel's raw_syscalls:sys_enter tracepoint (a perf
    counter per thread; it costs the counted processes next to nothing).
    count() is None where the kernel does not offer the counter."""

    def __init__(self, pids):
        import ctypes
        import platform
        self.fds = []
        tp = _sys_enter_id()
        nr = _PERF_EVENT_OPEN.get(platform.machine())
        if tp is None or nr is None:
            self.fds = None
            return
        libc = ctypes.CDLL(None, use_errno=True)
        # struct perf_event_attr, its first version (64 bytes): type
        # PERF_TYPE_TRACEPOINT, size, config = the tracepoint; counting
        # from the open on, nothing sampled
        attr = ctypes.create_string_buffer(64)
        ctypes.memmove(attr, (2).to_bytes(4, "little") + (64).to_bytes(4, "little")
                       + tp.to_bytes(8, "little"), 16)
        for pid in pids:
            for t in glob.glob("/proc/%d/task/*" % pid):
                fd = libc.syscall(nr, attr, int(os.path.basename(t)), -1, -1, 8)  # FD_CLOEXEC
                if fd < 0:
                    self.close()
                    self.fds = None
                    return
                self.fds.append(fd)

    def count(self):
        if self.fds is None:
            return None
        return sum(int.from_bytes(os.read(fd, 8), "little") for fd in self.fds)

    def close(self):
        for fd in self.fds or ():
            os.close(fd)
        self.fds = []


def per(n, d, fmt="%.2f"):
    """n / d for a table cell: "n/a" when n is unknown, "-" when d is 0."""
    if n is None:
        return "n/a"
    return fmt % (n / d) if d else "-"


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def voice_stat(sim):
    import json
    return json.loads(sim.cmd("voice stat")[0])


def voice_window(sims, seconds, cpu_pids=(), wait=None, calls=None):
    """All chips quiet, counters reset, then voice for `seconds`; returns
    (voice stat of each sim, CPU ns of the given processes meanwhile).
    wait: a dict that gets the processes' total run-queue wait (ns).
    calls: a dict that gets the processes' system calls meanwhile (None
    where they cannot be counted)."""
    for s in sims:
        s.cmd("voice all off")
    time.sleep(kxbed.SETTLE)
    for s in sims:
        s.cmd("voice all reset")
    c0 = [task_cpu_ns(p) for p in cpu_pids]
    w0 = sum(task_wait_ns(p) for p in cpu_pids)
    counter = SyscallCount(cpu_pids) if calls is not None else None
    for s in sims:
        s.cmd("voice all on")
    time.sleep(seconds)
    for s in sims:
        s.cmd("voice all off")
    time.sleep(kxbed.SETTLE)
    c1 = [task_cpu_ns(p) for p in cpu_pids]
    if counter is not None:
        calls["n"] = counter.count()
        counter.close()
    if wait is not None:
        wait["ns"] = sum(task_wait_ns(p) for p in cpu_pids) - w0
    return [voice_stat(s) for s in sims], [b - a for a, b in zip(c0, c1)]


def restart_kelp(r, debug=DEPLOYED_LOG):
    """kelp again on a router whose kelp was killed, its simulator kept."""
    env = dict(os.environ, KX_ROOT=r.root, ASAN_OPTIONS="detect_leaks=0:abort_on_error=0")
    p = subprocess.run(["ip", "netns", "exec", r.ns, kxbed.prog("kelp"), "-d", str(debug)],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=r.logf, env=env,
                       timeout=30)
    if p.returncode != 0:
        raise RuntimeError("kelp did not start again: %d" % p.returncode)
    r.wait_sip_bound(timeout=15)


def kill_kelp(r):
    for p in r.kelp_pids():
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass
    end = time.time() + 5
    while r.kelp_pids() and time.time() < end:
        time.sleep(0.05)


def node_path(r, port):
    return os.path.join(r.root, "dev", r.sim.state(port)["node"])


def start_ref_relay(r, peer, ports, first_rtp=5000):
    """The reference relay in kelp's place on router r: the same channel
    nodes and UDP ports, voice to the peer router's same ports."""
    argv = ["ip", "netns", "exec", r.ns, kxbed.prog("kx_ref_relay"), "relay", peer.ip]
    argv += ["%s:%d" % (node_path(r, k), first_rtp + k) for k in ports]
    return _started(subprocess.Popen(argv, stdin=subprocess.DEVNULL, start_new_session=True))


def start_direct(r1, r2, ports):
    """Chip to chip with no router between: the direct path."""
    argv = [kxbed.prog("kx_ref_relay"), "direct"]
    argv += ["%s:%s" % (node_path(r1, k), node_path(r2, k)) for k in ports]
    return _started(subprocess.Popen(argv, stdin=subprocess.DEVNULL, start_new_session=True))


def _started(p):
    time.sleep(0.3)
    if p.poll() is not None:
        raise RuntimeError("kx_ref_relay ended with %d" % p.returncode)
    return p


def relay_pid(p):
    """The relay itself (under `ip netns exec` it is the exec'd process)."""
    return p.pid


def stop_proc(p):
    if p.poll() is None:
        os.killpg(p.pid, signal.SIGTERM)
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    if p.returncode not in (0, -signal.SIGTERM):
        raise RuntimeError("kx_ref_relay ended with %d" % p.returncode)


def table(title, head, rows):
    """One table: a title, a header row and rows of cells."""
    cells = [head] + [[str(c) for c in r] for r in rows]
    width = [max(len(r[i]) for r in cells) for i in range(len(head))]
    print(title)
    for n, r in enumerate(cells):
        print("  " + "  ".join(c.rjust(w) if i else c.ljust(w) for i, (c, w) in enumerate(zip(r, width))))
        if n == 0:
            print("  " + "  ".join("-" * w for w in width))


MET, MISSED, UNDECIDED = True, False, None
CANNOT_RUN = 3


def decide(values, goal, at_least=False):
    """MET when every value is at most the goal (at_least: at least it),
    MISSED when every one is beyond it, UNDECIDED when their spread covers
    it."""
    sign = -1 if at_least else 1
    if all(sign * v <= sign * goal for v in values):
        return MET
    if all(sign * v > sign * goal for v in values):
        return MISSED
    return UNDECIDED


def median(values):
    return sorted(values)[len(values) // 2]


def spread(values, fmt="%.2f"):
    """A measure over the rounds for a table cell: median (lowest to highest)."""
    return (fmt + " (" + fmt + " to " + fmt + ")") % (median(values), min(values), max(values))


def goals(results, check):
    """results: [(goal text, MET, MISSED or UNDECIDED)]; prints them; the
    exit status: 1 when a goal is missed, else 2 when one is undecided."""
    word = {MET: "met", MISSED: "MISSED", UNDECIDED: "undecided"}
    results = [(g, UNDECIDED if ok is None else bool(ok)) for g, ok in results]
    for g, ok in results:
        print("goal %-60s %s" % (g, word[ok]))
    if not check:
        return 0
    if any(ok is MISSED for _, ok in results):
        return 1
    if any(ok is UNDECIDED for _, ok in results):
        return 2
    return 0


def run(main):
    # main() takes its arguments() first, which checks that it can run
    sys.exit(main())
