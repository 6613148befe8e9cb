"""Test bed of simulated routers.

Each router lives in a network namespace of its own, joined to the others
through veth pairs on a bridge in a hub namespace, on a test-only /24 of
10.0.0.0/8.  A router has its own KX_ROOT (configuration files, device
nodes of its telephony simulator) and its own `kelp`, started with -d so
that its debug log lands in a file.  Foreign peers (sipp, raw sockets of
the test) sit in namespaces of their own on the same bridge.

Everything the bed makes is removed by Bed.close(), which the pytest
fixtures call also after a failed test: processes in the namespaces are
killed, the namespaces deleted, the simulator stopped.
"""

import ctypes
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

BUILD = os.environ.get("KX_BUILD_DIR", "")
SOURCE = os.environ.get("KX_SOURCE_DIR",
                        os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
HERE = os.path.dirname(os.path.abspath(__file__))

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def sh(*args, check=True):
    r = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(args), r.stderr.strip()))
    return r


def prog(name):
    """Path of a built program, or None."""
    for sub in ("voice", "sim", "tests/e2e", "."):
        p = os.path.join(BUILD, sub, name)
        if os.path.isfile(p) and os.access(p, os.X_OK):
            return p
    return None


def can_netns():
    """None when namespaces can be made here, else the reason."""
    if os.geteuid() != 0:
        return "needs root for network namespaces"
    name = "kxprobe%d" % os.getpid()
    r = sh("ip", "netns", "add", name, check=False)
    if r.returncode != 0:
        return "ip netns does not work here: " + r.stderr.strip()
    sh("ip", "netns", "del", name, check=False)
    return None


class NetNs:
    """Runs socket creation inside a namespace (setns is per thread)."""

    def __init__(self, name):
        self.name = name

    def __enter__(self):
        self.own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        fd = os.open("/run/netns/" + self.name, os.O_RDONLY)
        try:
            if _libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns " + self.name)
        finally:
            os.close(fd)
        return self

    def __exit__(self, *exc):
        _libc.setns(self.own, CLONE_NEWNET)
        os.close(self.own)


def udp_socket(ns, bind_ip="0.0.0.0", port=0):
    with NetNs(ns):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((bind_ip, port))
    return s


CODEC_ROWS = {
    "aLaw": '("aLaw", "20", 8, "rtp", "adaptive", "on", 1, 20, 10, 60)',
    "g729": '("g729", "20", 18, "rtp", "fixed", "off", 0, 40, 40, 40)',
    "iLBC": '("iLBC_133", "30", 97, "rtp", "adaptive", "on", 1, 20, 10, 60)',
    "g726_32": '("g726_32", "20", 2, "rtp", "fixed", "off", 0, 40, 40, 40)',
}

# Slot 2 holds ports 0-7: three FXS chips (ports 0-5), one FXO chip (6, 7).
DEFAULT_KINDS = "ssso"
# A full router: four boards of four FXS chips, ports 0-31.
FULL_BOARDS = [(slot, "ssss") for slot in (2, 3, 4, 5)]
MAX_BOARDS = 4


def board_ports(boards):
    """{port number: chip kind letter} of a board list [(slot, kinds)]."""
    ports = {}
    for slot, kinds in boards:
        for pos, kind in enumerate(kinds[:4]):
            if kind in "osv":
                first = slot * 8 - 16 + 2 * pos
                ports[first] = ports[first + 1] = kind
    return ports


class Router:
    def __init__(self, bed, num, ip):
        self.bed = bed
        self.num = num
        self.id = str(num)
        self.ip = ip
        self.ns = "%sr%d" % (bed.tag, num)
        self.root = os.path.join(bed.dir, "r%d" % num)
        self.log_path = os.path.join(self.root, "kelp.log")
        self.sim = None
        self.sim_proc = None
        self.kelp_started = False
        self.conf = {}
        # the router's file system, as far as kelp and the simulator use it
        for d in (("etc", "kelp"), ("var", "run"), ("var", "lock"), ("lib", "firmware"), ("tmp",)):
            os.makedirs(os.path.join(self.root, *d))

    # configuration -------------------------------------------------------
    def write_config(self, hot_line=None, address_book=None, fxo=None,
                     int_codecs=("aLaw", "g729"), ext_codecs=None, rtp_first=5000, rtp_last=5031,
                     route_table=None, extra_main=""):
        etc = os.path.join(self.root, "etc", "kelp")
        routes = route_table if route_table is not None else \
            [(r.id, r.ip) for r in self.bed.routers] + self.bed.extra_routes

        def w(name, text):
            with open(os.path.join(etc, name), "w") as f:
                f.write(text)

        w("main.conf", "log = 9;\nrtp_port_first = %d;\nrtp_port_last = %d;\n"
          "sip_tos = 0;\nrtp_tos = 0;\n%s" % (rtp_first, rtp_last, extra_main))
        rows = ",\n  ".join('("%02d", "%s")' % (p, m) for p, m in (fxo or {}).items())
        w("fxo.conf", "fxo_prms = (\n  %s\n);\n" % rows if rows else "")
        rows = ",\n  ".join('("%s", "%s")' % r for r in routes)
        w("routet.conf", "route_table = (\n  %s\n);\n" % rows if rows else "")
        w("rtp.conf", "")
        w("wlec.conf", "")
        w("voicef.conf", "")
        rows = ",\n  ".join('("%02d", "%s")' % (p, v) for p, v in (hot_line or {}).items())
        w("hotline.conf", "hot_line = (\n  %s\n);\n" % rows if rows else "")
        rows = ",\n  ".join('("%s", "%s")' % r for r in (address_book or {}).items())
        w("addressb.conf", "address_book = (\n  %s\n);\n" % rows if rows else "")
        rows = ",\n  ".join(CODEC_ROWS[c] for c in int_codecs)
        text = "int_codecs = (\n  %s\n);\n" % rows
        if ext_codecs:
            text += "ext_codecs = (\n  %s\n);\n" % ",\n  ".join(CODEC_ROWS[c] for c in ext_codecs)
        w("codecs.conf", text)

    # processes -----------------------------------------------------------
    def start(self, kinds=DEFAULT_KINDS, debug=9, asan=None, boards=None, env=None, kelp="kelp",
              preexec=None, **conf):
        from telsim_if import Sim
        # boards: [(slot, kinds)], up to four; else one board in slot 2
        boards = list(boards or [(2, kinds)])
        if not 1 <= len(boards) <= MAX_BOARDS or len({b[0] for b in boards}) != len(boards):
            raise ValueError("a router has one to %d boards in distinct slots: %r" % (MAX_BOARDS, boards))
        self.boards = boards
        self.ports = board_ports(boards)
        if not os.path.exists(os.path.join(self.root, "etc", "kelp", "main.conf")):
            self.write_config(**conf)
        self.sim = Sim(self.root, boards)
        self.sim.start()
        env = dict(os.environ, KX_ROOT=self.root, **(env or {}))
        env["ASAN_OPTIONS"] = asan or "detect_leaks=0:abort_on_error=0"
        self.logf = open(self.log_path, "ab")
        r = subprocess.run(["ip", "netns", "exec", self.ns, prog(kelp), "-d", str(debug)],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=self.logf, env=env, timeout=30, preexec_fn=preexec)
        self.kelp_started = True
        if r.returncode != 0:
            raise RuntimeError("kelp did not start: %d\n%s" % (r.returncode, self.log()))
        # the daemon is up once its chips' waits are registered and the
        # stack answers; below the progress level only the bound SIP port
        # tells
        if debug >= 3:
            self.wait_log(r"Event : nua_r_get_params", timeout=15)
        else:
            self.wait_sip_bound(timeout=15)

    def wait_sip_bound(self, timeout=15.0):
        end = time.time() + timeout
        while True:
            pid = self.kelp_pid()
            if pid:
                try:
                    with open("/proc/%d/net/udp" % pid) as f:
                        if any(l.split()[1].endswith(":13C4") and l.split()[3] == "07"
                               for l in f.readlines()[1:]):
                            return
                except OSError:
                    pass
            if time.time() > end:
                raise AssertionError("router %d: kelp bound no SIP port within %.1fs; log tail:\n%s"
                                     % (self.num, timeout, self.log()[-4000:]))
            time.sleep(0.05)

    def kelp_pids(self):
        r = sh("ip", "netns", "pids", self.ns, check=False)
        return [int(p) for p in r.stdout.split()]

    def kelp_alive(self):
        return bool(self.kelp_pids())

    def stop(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            pids = self.kelp_pids()
            if not pids:
                break
            for p in pids:
                try:
                    os.kill(p, sig)
                except ProcessLookupError:
                    pass
            end = time.time() + 3
            while time.time() < end and self.kelp_pids():
                time.sleep(0.05)
        if self.sim:
            self.sim.stop()
            self.sim = None
        if getattr(self, "logf", None):
            self.logf.close()
            self.logf = None

    # the debug log ---------------------------------------------------------
    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def log_mark(self):
        return len(self.log())

    def wait_log(self, pattern, timeout=10.0, since=0, count=1):
        rx = re.compile(pattern)
        end = time.time() + timeout
        while True:
            found = rx.findall(self.log()[since:])
            if len(found) >= count:
                return found
            if time.time() > end:
                raise AssertionError("router %d: no %r (x%d) within %.1fs; log tail:\n%s"
                                     % (self.num, pattern, count, timeout, self.log()[-4000:]))
            time.sleep(0.05)

    def sanitizer_report(self):
        text = self.log()
        m = re.search(r"(ERROR: AddressSanitizer.*|runtime error:.*|ERROR: LeakSanitizer.*)", text)
        return text[m.start():m.start() + 3000] if m else None

    # process figures -------------------------------------------------------
    def kelp_pid(self):
        pids = self.kelp_pids()
        return pids[0] if pids else None

    def fd_count(self):
        return len(os.listdir("/proc/%d/fd" % self.kelp_pid()))

    def rss_kb(self):
        with open("/proc/%d/status" % self.kelp_pid()) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0


class Peer:
    """A foreign SIP/RTP peer in a namespace of its own."""

    def __init__(self, bed, name, ip):
        self.bed = bed
        self.ns = "%s%s" % (bed.tag, name)
        self.ip = ip
        self.procs = []

    def udp(self, port=0):
        return udp_socket(self.ns, self.ip, port)

    def run(self, argv, **kw):
        return subprocess.run(["ip", "netns", "exec", self.ns] + argv, **kw)

    def popen(self, argv, **kw):
        p = subprocess.Popen(["ip", "netns", "exec", self.ns] + argv, start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait()
        self.procs = []


class Bed:
    def __init__(self, routers=2, peers=(), extra_routes=()):
        self.tag = "kx%d%03d" % (os.getpid() % 100000, random.randrange(1000))
        self.net = "10.%d.%d" % (random.randrange(100, 250), random.randrange(256))
        self.dir = tempfile.mkdtemp(prefix="kxbed-")
        self.hub = self.tag + "h"
        self.namespaces = []
        self.routers = []
        self.peers = {}
        self.extra_routes = list(extra_routes)
        self.links = 0
        try:
            self._ns(self.hub)
            sh("ip", "-n", self.hub, "link", "add", "br0", "type", "bridge")
            sh("ip", "-n", self.hub, "link", "set", "br0", "up")
            for i in range(routers):
                r = Router(self, i + 1, "%s.%d" % (self.net, i + 1))
                self._join(r.ns, r.ip)
                self.routers.append(r)
            for i, name in enumerate(peers):
                p = Peer(self, name, "%s.%d" % (self.net, 200 + i))
                self._join(p.ns, p.ip)
                self.peers[name] = p
        except Exception:
            self.close()
            raise

    def _ns(self, name):
        sh("ip", "netns", "add", name)
        self.namespaces.append(name)
        sh("ip", "-n", name, "link", "set", "lo", "up")

    def _join(self, ns, ip):
        self._ns(ns)
        self.links += 1
        a = "%sv%d" % (self.tag, self.links)
        b = "%sw%d" % (self.tag, self.links)
        sh("ip", "link", "add", a, "type", "veth", "peer", "name", b)
        sh("ip", "link", "set", a, "netns", ns)
        sh("ip", "link", "set", b, "netns", self.hub)
        sh("ip", "-n", ns, "addr", "add", ip + "/24", "dev", a)
        sh("ip", "-n", ns, "link", "set", a, "up")
        sh("ip", "-n", self.hub, "link", "set", b, "master", "br0")
        sh("ip", "-n", self.hub, "link", "set", b, "up")

    def close(self):
        errors = []
        for p in self.peers.values():
            p.stop()
        for r in self.routers:
            try:
                r.stop()
            except Exception as e:  # keep cleaning
                errors.append(e)
        for ns in reversed(self.namespaces):
            for pid in sh("ip", "netns", "pids", ns, check=False).stdout.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except ProcessLookupError:
                    pass
            sh("ip", "netns", "del", ns, check=False)
        self.namespaces = []
        shutil.rmtree(self.dir, ignore_errors=True)
        if errors:
            raise errors[0]


# Call helpers shared by the scenario tests ---------------------------------

TONE_NONE, TONE_DIAL, TONE_BUSY, TONE_RINGBACK = 0, 1, 2, 3


def lift_and_dial(router, port, digits):
    """Handset off-hook, dial tone checked, digits dialled."""
    router.sim.offhook(port)
    router.sim.wait_state(port, lambda s: s["tone"] == TONE_DIAL, what="dial tone")
    router.sim.dtmf(port, digits)


def coders_up(router, port, timeout=10.0):
    return router.sim.wait_state(port, lambda s: s["coder_running"], timeout, "coder running")


def coders_down(router, port, timeout=10.0):
    return router.sim.wait_state(port, lambda s: not s["coder_running"], timeout, "coder stopped")


def ringing(router, port, timeout=10.0):
    return router.sim.wait_state(port, lambda s: s["ring"] == 1, timeout, "ringing")


def tone(router, port, value, timeout=10.0):
    return router.sim.wait_state(port, lambda s: s["tone"] == value, timeout, "tone %d" % value)


def handset_down(router, port, timeout=10.0):
    """The handset of `port` goes on-hook and the router has taken it: the
    line is back in standby, so the port takes the next call. A call that
    arrives before the router has read the on-hook finds the port busy."""
    router.sim.onhook(port)
    return router.sim.wait_state(port, lambda s: s["feed_name"] == "standby", timeout,
                                 "handset down")


def handled(router, pattern, since=0, timeout=10.0):
    """`pattern` is in the router's log and the handler of the SIP event
    that logged it has returned, so that what it did to the lines (a
    tone, a coder) is done. The handlers trace their end at debug level
    9."""
    return router.wait_log(r"%s(?:.*\n)*?\^{4} kelp_nua_callback\(\) \^{4}\n" % pattern,
                           since=since, timeout=timeout)


def local_call(router, a, b):
    """Port `a` calls port `b` of the same router, which answers; the caller
    hangs up, then the called handset goes down."""
    lift_and_dial(router, a, "*%02d" % b)
    ringing(router, b)
    router.sim.offhook(b)
    coders_up(router, a)
    router.sim.onhook(a)
    coders_down(router, b)
    handset_down(router, b)


def cpu_ticks(pid):
    """User and system clock ticks a process has used."""
    f = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return int(f[11]) + int(f[12])


def voice_both_ways(a, pa, b, pb, seconds=2.0):
    """Voice packets for `seconds` between two running coders; returns
    ((tx of a, voice seen by b), (tx of b, voice seen by a)).  The chips are
    quiet while the counters restart, so that every packet counted as sent
    is one that the other side may count as arrived."""
    return voice_many([(a, pa, b, pb)], seconds)[0]


SETTLE = 0.3   # no packet for this long: none is on the way


def voice_settled(ends, timeout=10.0):
    """Returns once the packets on the way to the ends [(router, port)]
    have come, their senders stopped: no end has taken one for SETTLE s.
    A loaded relay that lags behind goes on delivering, and is waited
    for."""
    def counts():
        return [r.sim.state(p)["voice"]["rx"] for r, p in ends]
    last, since = counts(), time.time()
    end = since + timeout
    while time.time() - since < SETTLE and time.time() < end:
        time.sleep(0.05)
        now = counts()
        if now != last:
            last, since = now, time.time()


def voice_many(pairs, seconds=2.0):
    """voice_both_ways for many calls at once: [(a, pa, b, pb)] -> a list
    of ((tx of a, seen by b), (tx of b, seen by a)).  Each seen record also
    carries the sender's SSRC ("sender_ssrc") and dropped packets
    ("sender_drop")."""
    ends = [(r, p) for a, pa, b, pb in pairs for r, p in ((a, pa), (b, pb))]
    for r, p in ends:
        r.sim.voice(p, "off")
    voice_settled(ends)
    for r, p in ends:
        r.sim.voice(p, "reset")
    for r, p in ends:
        r.sim.voice(p, "on")
    time.sleep(seconds)
    for r, p in ends:
        r.sim.voice(p, "off")
    voice_settled(ends)
    out = []
    for a, pa, b, pb in pairs:
        va = a.sim.state(pa)["voice"]
        vb = b.sim.state(pb)["voice"]
        seen_b = dict(vb, sender_ssrc=va["tx_ssrc"], sender_drop=va["tx_drop"])
        seen_a = dict(va, sender_ssrc=vb["tx_ssrc"], sender_drop=vb["tx_drop"])
        out.append(((va["tx"], seen_b), (vb["tx"], seen_a)))
    # the chips send again, as a coder does
    for r, p in ends:
        r.sim.voice(p, "on")
    return out


def voice_faults(tx, seen):
    """What is wrong with one direction's voice, in words; "" when every
    packet sent arrived exactly once, unchanged, in order, from its
    sender."""
    faults = []
    if tx == 0:
        faults.append("no voice packet was sent")
    for key, what in (("rx_bad", "damaged"), ("rx_dup", "duplicated"), ("rx_order", "out of order"),
                      ("rx_lost", "lost"), ("rx_foreign", "foreign")):
        if seen.get(key, 0):
            faults.append("%d %s" % (seen[key], what))
    if seen.get("sender_drop", 0):
        faults.append("%d not taken from the chip" % seen["sender_drop"])
    if seen["rx_ok"] != tx:
        faults.append("%d sent, %d arrived" % (tx, seen["rx_ok"]))
    if seen["rx_sources"] > 1:
        faults.append("packets from %d sources" % seen["rx_sources"])
    elif "sender_ssrc" in seen and seen["rx_ok"] and seen["rx_ssrc"] != seen["sender_ssrc"]:
        faults.append("packets from SSRC %#x, not the sender's %#x" % (seen["rx_ssrc"], seen["sender_ssrc"]))
    return ", ".join(faults)


def assert_voice_arrived(tx, seen):
    """Every packet sent arrived exactly once, unchanged and in order."""
    why = voice_faults(tx, seen)
    assert not why, "%s: %s" % (why, seen)
