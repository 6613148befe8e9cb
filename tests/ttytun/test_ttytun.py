"""Black-box tests of ttytun: real daemons on pseudo-terminals, the line
simulator for their modem lines, and TCP peers on loopback."""
import ctypes
import errno
import os
import platform
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

import pytest

BUILD = os.environ.get("KX_BUILD_DIR", "build")
TTYTUN = os.path.join(BUILD, "ttytun", "ttytun")
SERIALSIM = os.path.join(BUILD, "platform", "serial", "serialsim")

USAGE = ("Usage: ttytun /dev/ttyPORT {DTE|DCE} host port IPToS {listen|connect} "
         "pidfile P R\n\tP - modem state poll interval, msec\n"
         "\tR - connection restart delay time, msec\n")

PR_SET_CHILD_SUBREAPER = 36


def set_subreaper(on):
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1 if on else 0, 0, 0, 0)


# ttytun logs to the system log only.  Where a private mount namespace can
# be made, each daemon runs in one whose /dev holds a /dev/log of the test's
# own (and no console), so that its log lines can be checked.
NS_SCRIPT = ('r="$0"; mkdir -p "$r/olddev" && mount --rbind /dev "$r/olddev" && '
             'mount -t tmpfs tmpfs /dev && ln -s "$r/olddev/null" /dev/null && '
             'ln -s "$r/olddev/pts" /dev/pts && ln -s "$r/olddev/ptmx" /dev/ptmx && '
             'ln -s "$r/log" /dev/log && '
             'if [ -f "$r/hosts" ]; then mount --bind "$r/hosts" /etc/hosts; fi && exec "$@"')


def namespaces_work():
    try:
        r = subprocess.run(["unshare", "-m", "true"], capture_output=True, timeout=10)
    except (OSError, subprocess.SubprocessError):
        return False
    return r.returncode == 0


NS_OK = namespaces_work()

LOG_ERR, LOG_WARNING, LOG_INFO = 3, 4, 6
LOG_DAEMON = 3 << 3


class LogSink:
    """Receives the daemons' log datagrams: (priority, ident, message,
    sender's pid)."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        self.sock.bind(path)
        self.sock.settimeout(0.1)
        self.lines = []
        self.lock = threading.Lock()
        self.stop = False
        self.paused = False
        self.parked = threading.Event()   # set while paused and not reading
        # The sender blocks when a few datagrams wait: drain all the time.
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            if self.paused:
                self.parked.set()
                time.sleep(0.01)
                continue
            try:
                raw, anc, _, _ = self.sock.recvmsg(4096, socket.CMSG_SPACE(12))
            except socket.timeout:
                continue
            except OSError:
                return
            raw = raw.decode(errors="replace")
            pid = None
            for level, kind, cred in anc:
                if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                    pid = struct.unpack("iII", cred[:12])[0]
            # "<pri>Mmm dd hh:mm:ss ident: message"
            end = raw.find(">")
            head, _, msg = raw[end + 17:].partition(": ")
            with self.lock:
                self.lines.append((int(raw[1:end]), head, msg, pid))

    def hold(self):
        """Stops draining and fills the queue: the next log line a daemon
        writes waits until release()."""
        self.parked.clear()
        self.paused = True
        # a read under way would take one of the filler's datagrams
        assert self.parked.wait(10), "log sink still reading"
        filler = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        filler.setblocking(False)
        try:
            for _ in range(10000):
                filler.sendto(b"<14>Jan  1 00:00:00 filler: x", self.sock.getsockname())
        except BlockingIOError:
            pass
        finally:
            filler.close()

    def release(self):
        self.paused = False

    def sync(self):
        """Waits until every datagram queued before this call is in
        `lines`: one of our own goes behind them."""
        mark = "sync %d" % time.monotonic_ns()
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            s.sendto(("<14>Jan  1 00:00:00 sync: " + mark).encode(), self.sock.getsockname())
        finally:
            s.close()
        assert wait_for(lambda: self.find(mark), 10), "log sink does not read"

    def find(self, msg, pri=None, ident=None):
        with self.lock:
            return [l for l in self.lines
                    if l[2] == msg and (pri is None or l[0] == pri)
                    and (ident is None or l[1] == ident)]

    def close(self):
        self.stop = True
        self.thread.join()
        self.sock.close()


def wait_for(cond, timeout=5.0, step=0.02):
    end = time.time() + timeout
    while time.time() < end:
        v = cond()
        if v:
            return v
        time.sleep(step)
    return cond()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Port:
    """A pseudo-terminal standing for a serial port, with simulated lines."""

    def __init__(self, root, name):
        self.master, self.slave = os.openpty()
        self.path = os.path.join(root, "dev", name)
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        os.symlink(os.ttyname(self.slave), self.path)
        self.lock = os.path.join(root, "var", "lock", "LCK.." + name)
        self.env = dict(os.environ, KX_ROOT=root)
        self.sim("add")

    def sim(self, *args):
        r = subprocess.run([SERIALSIM, args[0], self.path] + list(args[1:]),
                           env=self.env, capture_output=True, text=True, check=True)
        return r.stdout.strip()

    def set_in(self, lines):
        self.sim("in", lines)

    def out(self):
        return set(self.sim("out").split(",")) - {"none"}

    def is_raw(self):
        return not termios.tcgetattr(self.slave)[3] & termios.ECHO

    def write(self, data):
        os.write(self.master, data)

    def read(self, n, timeout=5.0):
        got = b""
        end = time.time() + timeout
        while len(got) < n and time.time() < end:
            r, _, _ = select.select([self.master], [], [], max(0, end - time.time()))
            if r:
                got += os.read(self.master, n - len(got))
        return got

    def close(self):
        os.close(self.master)
        os.close(self.slave)


class Env:
    def __init__(self, root):
        self.root = root
        os.makedirs(os.path.join(root, "var", "lock"))
        os.makedirs(os.path.join(root, "run"))
        self.env = dict(os.environ, KX_ROOT=root)
        self.pids = []
        self.ports = []
        self.socks = []
        self.netns = []
        self.log = LogSink(os.path.join(root, "log")) if NS_OK else None

    def need_log(self):
        if not self.log:
            pytest.skip("log lines not checked: no mount namespace for a private /dev/log")

    def logged(self, msg, level, ident=None, timeout=10.0):
        """Waits for a log line (exact text)."""
        self.need_log()
        return wait_for(lambda: self.log.find(msg, LOG_DAEMON | level, ident), timeout)

    def not_logged(self, msg):
        self.need_log()
        return not self.log.find(msg)

    def port(self, name):
        p = Port(self.root, name)
        self.ports.append(p)
        return p

    def launch(self, args, netns=None):
        """Runs ttytun with `args` (in network namespace `netns`); returns
        the detaching parent's result."""
        wrap = ["unshare", "-m", "sh", "-c", NS_SCRIPT, self.root] if NS_OK else []
        if netns:
            wrap = ["ip", "netns", "exec", netns] + wrap
        return subprocess.run(wrap + [TTYTUN] + [str(a) for a in args], env=self.env,
                              capture_output=True, text=True, timeout=10)

    def start(self, port, role, host, tcp_port, mode, pidname, poll=100, restart=200, tos=0,
              netns=None):
        pidfile = os.path.join(self.root, "run", pidname)
        r = self.launch([port.path, role, host, tcp_port, tos, mode, pidfile, poll, restart],
                        netns)
        assert r.returncode == 0, r.stderr
        assert wait_for(lambda: os.path.exists(pidfile) and open(pidfile).read().endswith("\n"))
        pid = int(open(pidfile).read())
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            assert os.path.basename(f.read().split(b"\0")[0]) == b"ttytun"
        self.pids.append(pid)
        # Written before raw mode, data would echo back.
        assert wait_for(port.is_raw)
        return pid, pidfile

    def exit_status(self, pid, timeout=20.0):
        end = time.time() + timeout
        while time.time() < end:
            got, status = os.waitpid(pid, os.WNOHANG)
            if got == pid:
                if pid in self.pids:
                    self.pids.remove(pid)
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.02)
        return None

    def launched_exit(self):
        """The pid and exit status of the daemon that a launch detached: the
        process that logged "started up"."""
        started = self.logged("started up", LOG_WARNING)
        assert len(started) == 1 and started[0][3], started
        pid = started[0][3]
        return pid, self.exit_status(pid)

    def running(self, pid):
        try:
            got, _ = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return False
        return got == 0

    def sock(self, s):
        self.socks.append(s)
        return s

    def cleanup(self):
        for s in self.socks:
            s.close()
        if self.log:
            self.log.close()
        for pid in list(self.pids):
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
        for p in self.ports:
            p.close()
        for ns in self.netns:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)

    def slow_link(self, rate):
        """A network namespace whose loopback carries `rate` (tc's units)
        for both directions together, its TCP buffers of 4 KB smaller than
        one write of a tunnel end, so that little waits on the way; its
        name."""
        if os.geteuid() != 0:
            pytest.skip("needs root for a shaped link")
        if not shutil.which("tc"):
            pytest.fail("tc is not installed (scripts/setup installs iproute2)")
        ns = "kxtt%d_%d" % (os.getpid(), len(self.netns))
        subprocess.run(["ip", "netns", "add", ns], check=True, capture_output=True)
        self.netns.append(ns)
        for cmd in (["ip", "-n", ns, "link", "set", "lo", "up", "mtu", "1500"],
                    ["tc", "-n", ns, "qdisc", "add", "dev", "lo", "root", "tbf", "rate", rate,
                     "burst", "16kb", "latency", "100ms"],
                    ["ip", "netns", "exec", ns, "sysctl", "-q", "-w",
                     "net.ipv4.tcp_rmem=4096 4096 4096",
                     "net.ipv4.tcp_wmem=4096 4096 4096"]):
            subprocess.run(cmd, check=True, capture_output=True)
        return ns


@pytest.fixture
def env():
    root = tempfile.mkdtemp(prefix="kx-ttytun-")
    # The daemon detaches from its parent; as subreaper this process gets
    # it as a child and can see its exit status.
    set_subreaper(True)
    e = Env(root)
    yield e
    e.cleanup()
    set_subreaper(False)
    shutil.rmtree(root, ignore_errors=True)


def peer_listener(env):
    ls = env.sock(socket.socket())
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", 0))
    ls.listen(4)
    ls.settimeout(10)
    return ls, ls.getsockname()[1]


def accept_pair(env, ls):
    data, _ = ls.accept()
    state, _ = ls.accept()
    for s in (data, state):
        env.sock(s)
        s.settimeout(5)
    return data, state


def connect_pair(env, port):
    def conn():
        s = socket.socket()
        try:
            s.connect(("127.0.0.1", port))
            return s
        except OSError:
            s.close()
            return None
    data = wait_for(conn)
    assert data, "ttytun does not listen"
    state = socket.create_connection(("127.0.0.1", port), timeout=5)
    for s in (data, state):
        env.sock(s)
        s.settimeout(5)
    return data, state


def recv_state(s, n, quiet=0.6, timeout=10.0):
    """The next `n` state bytes, waited for as long as a loaded machine may
    take, then whatever more comes within `quiet` seconds: a report sent
    twice, or with nothing changed, shows as a byte too many."""
    got = b""
    end = time.time() + timeout
    while len(got) < n and time.time() < end:
        r, _, _ = select.select([s], [], [], max(0, end - time.time()))
        if not r:
            return got
        chunk = s.recv(64)
        if not chunk:
            return got
        got += chunk
    end = time.time() + quiet
    while time.time() < end:
        r, _, _ = select.select([s], [], [], max(0, end - time.time()))
        if not r:
            break
        chunk = s.recv(64)
        if not chunk:
            break
        got += chunk
    return got


def recv_exact(s, n):
    got = b""
    while len(got) < n:
        chunk = s.recv(n - len(got))
        assert chunk, "connection closed after %d of %d bytes" % (len(got), n)
        got += chunk
    return got


def pattern(n, seed):
    return bytes((i * 7 + seed) & 0xff for i in range(n))


@pytest.mark.parametrize("args", [
    ["/dev/ttyS1", "DTE", "h", "1", "0", "listen", "/p", "100"],
    ["/dev/ttyS1", "DTE", "h", "1", "0", "listen", "/p", "100", "0", "x"],
    ["/dev/ttyS1", "dte", "h", "1", "0", "listen", "/p", "100", "0"],
    ["/dev/ttyS1", "DCE", "h", "1", "0", "Listen", "/p", "100", "0"],
    [],
])
def test_bad_command_line_gives_usage(env, args):
    r = env.launch(args)
    assert r.returncode == 1
    assert USAGE in r.stderr


def test_dte_reports_lines_relays_data_and_applies_received_state(env):
    port = env.port("ttyS1")
    port.set_in("DSR,CD")
    ls, tcp = peer_listener(env)
    pid, _ = env.start(port, "DTE", "127.0.0.1", tcp, "connect", "dte.pid", tos="0x110")
    data, state = accept_pair(env, ls)

    # The first sample goes out at once, and only once while nothing changes.
    assert recv_state(state, 1) == b"\x12"
    ident = "ttytun ttyS1   connect"
    assert env.logged("started up", LOG_WARNING, ident)
    assert env.logged("Connecting (data) to 127.0.0.1:%d ..." % tcp, LOG_INFO, ident)
    assert env.logged("Connecting (state) to 127.0.0.1:%d ..." % tcp, LOG_INFO, ident)
    assert env.logged("Send modem state: 0x12, DTR:0 DSR:1 RTS:0 CTS:0 CD:1 RI:0", LOG_INFO)
    # CTS is not reported by a DTE, but a change in it still sends a report.
    port.set_in("DSR,CD,CTS")
    assert recv_state(state, 1) == b"\x12"
    port.set_in("DSR,CD,RI")
    assert recv_state(state, 1) == b"\x32"
    port.set_in("DTR,RTS")
    assert recv_state(state, 1) == b"\x00"

    # Type of service: low 8 bits of 0x110 on both connections.
    ss = subprocess.run(["ss", "-tnH", "--tos", "state", "established",
                         "dst", "127.0.0.1:%d" % tcp], capture_output=True, text=True)
    if ss.returncode == 0 and "tos:" in ss.stdout:
        lines = [l for l in ss.stdout.splitlines() if l.strip()]
        assert len(lines) == 2 and all("tos:0x10" in l for l in lines), ss.stdout

    # Data both ways, more than one buffer's worth, nothing lost.  (A
    # writer that never ends must not hold the run at its exit.)
    to_port = pattern(50000, 1)
    to_peer = pattern(50000, 2)
    t = threading.Thread(target=data.sendall, args=(to_port,), daemon=True)
    t.start()
    assert port.read(len(to_port), timeout=10) == to_port
    t.join()
    t = threading.Thread(target=port.write, args=(to_peer,), daemon=True)
    t.start()
    assert recv_exact(data, len(to_peer)) == to_peer
    t.join()

    # Received reports drive the port's lines; RTS and CTS are not applied.
    state.sendall(b"\x3f")
    assert wait_for(lambda: port.out() == {"DTR", "DSR", "CD", "RI"})
    assert env.logged("Recv modem state: 0x3F, DTR:1 DSR:1 RTS:1 CTS:1 CD:1 RI:1", LOG_INFO)
    # Every byte of one read is applied, in order.
    state.sendall(b"\x01\x00\x31")
    assert wait_for(lambda: port.out() == {"DTR", "CD", "RI"})
    assert env.running(pid)


def test_dce_reports_dtr_only(env):
    port = env.port("ttyS2")
    port.set_in("DTR,DSR,CD")
    tcp = free_port()
    env.start(port, "DCE", "127.0.0.1", tcp, "listen", "dce.pid")
    data, state = connect_pair(env, tcp)
    assert recv_state(state, 1) == b"\x01"
    ident = "ttytun ttyS2   listen "
    assert env.logged("Waiting data connection...", LOG_INFO, ident)
    # Peers are named by numeric address and port.
    assert env.logged("Data connection from 127.0.0.1:%d" % data.getsockname()[1], LOG_INFO, ident)
    assert env.logged("State connection from 127.0.0.1:%d" % state.getsockname()[1], LOG_INFO,
                      ident)
    port.set_in("DSR,CD")
    assert recv_state(state, 1) == b"\x00"
    # RTS changes the sample, so a report goes out with the same value.
    port.set_in("RTS")
    assert recv_state(state, 1) == b"\x00"
    port.set_in("RTS,DTR,RI")
    assert recv_state(state, 1) == b"\x01"
    data.sendall(b"to the port")
    assert port.read(11) == b"to the port"
    port.write(b"to the peer")
    assert recv_exact(data, 11) == b"to the peer"


def test_peer_closing_data_connection_restarts_cycle(env):
    port = env.port("ttyS3")
    port.set_in("CD")
    ls, tcp = peer_listener(env)
    pid, _ = env.start(port, "DTE", "127.0.0.1", tcp, "connect", "r.pid", restart=500)
    data, state = accept_pair(env, ls)
    assert recv_state(state, 1) == b"\x10"
    assert open(port.lock).read() == "%10d\n" % pid

    data.close()
    # Both connections are closed and the port unlocked during the delay.
    assert recv_state(state, 0, quiet=2.0) == b""
    assert wait_for(lambda: not os.path.exists(port.lock), timeout=2)
    assert env.logged("data connection: EOF received from 127.0.0.1:%d" % tcp, LOG_INFO)
    data, state = accept_pair(env, ls)
    assert env.logged("restart", LOG_WARNING)
    # A new cycle reopens and relocks the port and reports again.
    assert recv_state(state, 1) == b"\x10"
    assert open(port.lock).read() == "%10d\n" % pid
    data.sendall(b"again")
    assert port.read(5) == b"again"


def test_poll_interval_0_samples_without_waiting(env):
    port = env.port("ttyS16")
    tcp = free_port()
    env.start(port, "DCE", "127.0.0.1", tcp, "listen", "p0.pid", poll=0)
    data, state = connect_pair(env, tcp)
    assert recv_state(state, 1) == b"\x00"
    port.set_in("DTR")
    assert recv_state(state, 1) == b"\x01"


def test_two_tunnels_link_and_recover_from_a_dead_peer(env):
    a = env.port("ttyS4")
    b = env.port("ttyS5")
    tcp = free_port()
    # The connecting side starts first: its connects fail and it retries.
    pid_b, _ = env.start(b, "DTE", "127.0.0.1", tcp, "connect", "b.pid", restart=100)
    time.sleep(0.5)
    assert env.running(pid_b)
    assert env.logged("socket_connect(): Could not connect to 127.0.0.1:%d" % tcp, LOG_ERR,
                      "ttytun ttyS5   connect")
    pid_a, pidfile_a = env.start(a, "DCE", "127.0.0.1", tcp, "listen", "a.pid")

    a.write(b"from A")
    assert b.read(6) == b"from A"
    b.write(b"from B")
    assert a.read(6) == b"from B"
    b.set_in("DSR,CD")
    assert wait_for(lambda: a.out() == {"DSR", "CD"})
    a.set_in("DTR")
    assert wait_for(lambda: b.out() == {"DTR"})

    # The listening side dies without cleaning up; a new one takes over its
    # stale lock and the connecting side links again.
    os.kill(pid_a, signal.SIGKILL)
    assert env.exit_status(pid_a) == -signal.SIGKILL
    assert os.path.exists(a.lock) and os.path.exists(pidfile_a)
    time.sleep(0.3)
    assert env.running(pid_b)
    env.start(a, "DCE", "127.0.0.1", tcp, "listen", "a2.pid")
    a.set_in("none")
    assert wait_for(lambda: b.out() == set())
    a.write(b"back")
    assert b.read(4) == b"back"


def relay_both_ways(a, b, size, quiet=20.0, timeout=180.0):
    """The equipment on ports a and b send `size` bytes to each other at
    once, as fast as the ports take them; fails when nothing moves for
    `quiet` seconds or the whole takes longer than `timeout`."""
    send = {a.master: pattern(size, 3), b.master: pattern(size, 5)}
    want = {b.master: send[a.master], a.master: send[b.master]}
    sent = {a.master: 0, b.master: 0}
    got = {a.master: bytearray(), b.master: bytearray()}
    for fd in send:
        os.set_blocking(fd, False)
    start = last = time.time()
    try:
        while any(len(got[fd]) < size for fd in got):
            now = time.time()
            assert now - last < quiet, "stalled: %d and %d of %d bytes arrived" % (
                len(got[b.master]), len(got[a.master]), size)
            assert now - start < timeout, "too slow"
            w = [fd for fd in send if sent[fd] < size]
            r, w, _ = select.select(list(got), w, [], 1.0)
            for fd in w:
                try:
                    sent[fd] += os.write(fd, send[fd][sent[fd]:sent[fd] + 4096])
                except BlockingIOError:
                    pass
            for fd in r:
                try:
                    chunk = os.read(fd, 65536)
                except BlockingIOError:
                    continue
                got[fd] += chunk
                last = time.time()
    finally:
        for fd in send:
            os.set_blocking(fd, True)
    for fd in got:
        assert bytes(got[fd]) == want[fd]


def test_full_duplex_over_a_link_slower_than_the_ports(env):
    # Both ports send more than the link carries: each end goes on taking
    # the peer's bytes while its own wait for the link, and the ports'
    # flow control holds the senders back; every byte arrives, in order.
    ns = env.slow_link("4mbit")
    a = env.port("ttyS20")
    b = env.port("ttyS21")
    tcp = 7001
    env.start(a, "DCE", "127.0.0.1", tcp, "listen", "fa.pid", netns=ns)
    pid_b, _ = env.start(b, "DTE", "127.0.0.1", tcp, "connect", "fb.pid", netns=ns)
    a.write(b"!")
    assert b.read(1, timeout=20) == b"!"
    relay_both_ways(a, b, 1 << 19)
    # and the tunnel still carries the lines
    b.set_in("DSR,CD")
    assert wait_for(lambda: a.out() == {"DSR", "CD"})
    assert env.running(pid_b)


def test_locked_port_is_refused(env):
    port = env.port("ttyS6")
    owner = "%10d\n" % os.getpid()
    with open(port.lock, "w") as f:
        f.write(owner)
    pidfile = os.path.join(env.root, "run", "locked.pid")
    env.need_log()
    r = env.launch([port.path, "DTE", "127.0.0.1", free_port(), "0", "connect", pidfile, 100, 0])
    assert r.returncode == 0
    assert env.launched_exit()[1] == 1
    assert not os.path.exists(pidfile)
    assert open(port.lock).read() == owner
    assert env.logged("%s is locked by %d" % (port.path, os.getpid()), LOG_ERR)
    assert env.logged("failed, exiting", LOG_ERR)
    assert env.logged("unlinking pid file '%s'..." % pidfile, LOG_INFO)


def test_existing_pid_file_is_left_alone(env):
    port = env.port("ttyS7")
    pidfile = os.path.join(env.root, "run", "taken.pid")
    with open(pidfile, "w") as f:
        f.write("4242\n")
    env.need_log()
    r = env.launch([port.path, "DTE", "127.0.0.1", free_port(), "0", "connect", pidfile, 100, 0])
    assert r.returncode == 0
    ended = env.launched_exit()
    assert ended[1] == 1
    assert open(pidfile).read() == "4242\n"
    assert not os.path.exists(port.lock)
    assert env.logged("Error opening pid file '%s': File exists" % pidfile, LOG_ERR)
    assert env.logged("failed, exiting", LOG_ERR)
    assert env.logged("pid file %s was not created by this process (%d), nothing to unlink"
                      % (pidfile, ended[0]), LOG_WARNING)


def test_signals_while_relaying(env):
    port = env.port("ttyS8")
    ls, tcp = peer_listener(env)
    # P < 0: the loop waits in poll without a time-out.
    pid, pidfile = env.start(port, "DTE", "127.0.0.1", tcp, "connect", "sig.pid", poll=-1)
    data, state = accept_pair(env, ls)
    # Lines are sampled after poll returns: here only once data moves.
    assert recv_state(state, 0, quiet=0.5) == b""
    data.sendall(b"x")
    assert port.read(1) == b"x"
    assert recv_state(state, 1) == b"\x00"
    for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT):
        os.kill(pid, sig)
        time.sleep(0.1)
        assert env.running(pid), "died of %s" % sig
    data.sendall(b"still")
    assert port.read(5) == b"still"
    for name in ("SIGHUP", "SIGINT", "SIGQUIT"):
        assert env.logged("%s signal catched" % name, LOG_WARNING)
    # each signal is acted on once, however often poll returns after it
    data.sendall(b"more")
    assert port.read(4) == b"more"
    # a second action would have been logged before "more" was relayed
    env.log.sync()
    for name in ("SIGHUP", "SIGINT", "SIGQUIT"):
        assert len(env.log.find("%s signal catched" % name)) == 1, name
    assert len(env.log.find("do nothing")) == 3

    os.kill(pid, signal.SIGTERM)
    assert env.exit_status(pid) == 0
    assert not os.path.exists(pidfile)
    assert not os.path.exists(port.lock)
    assert recv_state(state, 0, quiet=0.6) == b""
    assert env.logged("SIGTERM signal catched", LOG_WARNING)
    assert env.logged("exiting", LOG_WARNING)
    assert env.logged("unlinking pid file '%s'..." % pidfile, LOG_INFO)


@pytest.mark.parametrize("mode", ["listen", "connect"])
def test_sigterm_while_waiting_for_the_peer(env, mode):
    port = env.port("ttyS9")
    # Listen mode waits in accept with the port open; connect mode, with
    # nobody listening, waits in the restart delay with the port closed.
    tcp = free_port()
    pid, pidfile = env.start(port, "DCE", "127.0.0.1", tcp, mode, "w.pid", restart=60000)
    if mode == "listen":
        assert env.logged("Waiting data connection...", LOG_INFO)
        assert open(port.lock).read() == "%10d\n" % pid
    else:
        assert env.logged("socket_connect(): Could not connect to 127.0.0.1:%d" % tcp, LOG_ERR)
        assert wait_for(lambda: not os.path.exists(port.lock))
    # SIGHUP is logged at once, from within the wait, and the wait goes on
    os.kill(pid, signal.SIGHUP)
    assert env.logged("SIGHUP signal catched", LOG_WARNING)
    assert env.logged("do nothing", LOG_WARNING)
    time.sleep(0.3)
    assert env.running(pid)
    assert env.not_logged("restart")
    if mode == "listen":
        # still accepting: a peer links
        data, state = connect_pair(env, tcp)
        assert recv_state(state, 1) == b"\x00"
    os.kill(pid, signal.SIGTERM)
    # ends the wait: far less than the 60 s delay
    assert env.exit_status(pid, timeout=20) == 0
    assert not os.path.exists(pidfile)
    assert not os.path.exists(port.lock)
    assert env.logged("exiting", LOG_WARNING)


SYS_SENDTO = {"x86_64": 44, "aarch64": 206}.get(platform.machine())


def in_syscall(pid, nr):
    """The process is blocked in system call `nr`."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            return f.read().split()[0] == str(nr)
    except (OSError, IndexError):
        return False


def poke_signal(sig):
    return lambda env, pid, tcp: os.kill(pid, sig)


def poke_data_connection(env, pid, tcp):
    env.sock(socket.create_connection(("127.0.0.1", tcp), timeout=5))


@pytest.mark.parametrize("poke", [
    # SIGTERM while an earlier signal is being handled: not left pending
    # while accept goes on
    poke_signal(signal.SIGHUP), poke_signal(signal.SIGQUIT),
    # SIGTERM while the daemon logs the data connection, outside any wait:
    # seen at the next wait, the accept of the state connection
    poke_data_connection,
], ids=["after-SIGHUP", "after-SIGQUIT", "outside-a-wait"])
def test_sigterm_while_a_log_line_waits(env, poke):
    # the log is held, so the daemon's next log line waits for it
    port = env.port("ttyS12")
    tcp = free_port()
    pid, pidfile = env.start(port, "DCE", "127.0.0.1", tcp, "listen", "t.pid")
    assert env.logged("Waiting data connection...", LOG_INFO)
    if SYS_SENDTO is None:
        pytest.skip("no system call number of sendto for %s" % platform.machine())
    env.log.hold()
    try:
        poke(env, pid, tcp)
        assert wait_for(lambda: in_syscall(pid, SYS_SENDTO), 10), "no log line waits"
        os.kill(pid, signal.SIGTERM)
        # blocked outside the wait, the signal waits with it
        assert in_syscall(pid, SYS_SENDTO)
    finally:
        env.log.release()
    assert env.exit_status(pid) == 0
    assert not os.path.exists(pidfile)
    assert env.logged("SIGTERM signal catched", LOG_WARNING)


def test_restart_delay_outlasts_signals(env):
    port = env.port("ttyS13")
    ls, tcp = peer_listener(env)
    pid, _ = env.start(port, "DCE", "127.0.0.1", tcp, "connect", "d.pid", restart=1500)
    data, state = accept_pair(env, ls)
    data.close()
    start = time.time()
    for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGHUP):
        time.sleep(0.25)
        os.kill(pid, sig)
    data, state = accept_pair(env, ls)
    assert time.time() - start >= 1.4
    assert env.running(pid)
    data.sendall(b"after the delay")
    assert port.read(15) == b"after the delay"


VHANGUP = """
import ctypes, fcntl, os, signal, sys, termios
signal.signal(signal.SIGHUP, signal.SIG_IGN)   # the hang-up signals its session
os.setsid()
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
fcntl.ioctl(fd, termios.TIOCSCTTY, 1)
if ctypes.CDLL(None, use_errno=True).vhangup() != 0:
    sys.exit("vhangup: %s" % os.strerror(ctypes.get_errno()))
"""


def test_port_hangup_reports_0_and_reopens(env):
    # a hang-up of the port reads as end of file: report 0, open the port
    # again and go on relaying, reporting its lines anew
    port = env.port("ttyS14")
    port.set_in("DSR,CD")
    ls, tcp = peer_listener(env)
    pid, _ = env.start(port, "DTE", "127.0.0.1", tcp, "connect", "h.pid")
    data, state = accept_pair(env, ls)
    assert recv_state(state, 1) == b"\x12"
    r = subprocess.run([sys.executable, "-c", VHANGUP, port.path], capture_output=True,
                       text=True, timeout=10)
    assert r.returncode == 0, r.stderr
    assert recv_state(state, 2) == b"\x00\x12"
    assert open(port.lock).read() == "%10d\n" % pid
    port.write(b"after hangup")
    assert recv_exact(data, 12) == b"after hangup"
    data.sendall(b"to the port")
    assert port.read(11) == b"to the port"
    assert env.logged("EOF readed from %s, (DTR|DSR)==0" % port.path, LOG_WARNING)
    assert env.logged("Send modem state: 0x00, DTR:0 DSR:0 RTS:0 CTS:0 CD:0 RI:0", LOG_INFO)
    assert env.running(pid)


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def test_reconnects_keep_descriptors(env):
    port = env.port("ttyS15")
    tcp = free_port()
    pid, _ = env.start(port, "DCE", "127.0.0.1", tcp, "listen", "c.pid", restart=0)
    counts = []
    for cycle in range(50):
        data, state = connect_pair(env, tcp)
        assert recv_state(state, 1) == b"\x00", cycle
        counts.append(fd_count(pid))
        data.close()
        assert recv_state(state, 0, quiet=5.0) == b"", cycle
        env.socks.clear()
        state.close()
    assert counts[-1] == counts[0], counts
    assert env.running(pid)


def test_connect_tries_the_next_address(env):
    # The daemon's private /etc/hosts gives the peer's name two addresses;
    # only the second one listens.
    if not NS_OK:
        pytest.skip("no mount namespace for a private /etc/hosts")
    with open(os.path.join(env.root, "hosts"), "w") as f:
        f.write("::1 kx-ttytun-peer\n127.0.0.1 kx-ttytun-peer\n")
    port = env.port("ttyS10")
    ls, tcp = peer_listener(env)
    env.start(port, "DCE", "kx-ttytun-peer", tcp, "connect", "n.pid")
    data, state = accept_pair(env, ls)
    assert recv_state(state, 1) == b"\x00"
    data.sendall(b"via the second address")
    assert port.read(22) == b"via the second address"
    assert env.not_logged("socket_connect(): Could not connect to kx-ttytun-peer:%d" % tcp)


def test_ipv6_peer_is_named_by_its_address(env):
    if not env.log:
        pytest.skip("no log to look at")
    try:
        probe = socket.socket(socket.AF_INET6)
        probe.bind(("::1", 0))
        tcp = probe.getsockname()[1]
        probe.close()
    except OSError:
        pytest.skip("no IPv6 loopback")
    port = env.port("ttyS11")
    env.start(port, "DCE", "::1", tcp, "listen", "v6.pid")

    def conn():
        s = socket.socket(socket.AF_INET6)
        try:
            s.connect(("::1", tcp))
            return s
        except OSError:
            s.close()
            return None
    data = env.sock(wait_for(conn))
    state = env.sock(socket.create_connection(("::1", tcp), timeout=5))
    state.settimeout(5)
    assert recv_state(state, 1) == b"\x00"
    assert env.logged("Data connection from ::1:%d" % data.getsockname()[1], LOG_INFO)
    assert env.logged("State connection from ::1:%d" % state.getsockname()[1], LOG_INFO)


def start_injected(env, port, tcp, inject, pidname):
    """ttytun in connect mode under strace, whose `inject` makes the calls
    on the port fail (a pseudo-terminal has no errors of its own); the
    tracer and the daemon's pid."""
    if not shutil.which("strace"):
        pytest.fail("strace is not installed (scripts/setup installs it)")
    env.need_log()
    pidfile = os.path.join(env.root, "run", pidname)
    # the port as the daemon's own mount namespace shows it
    pts = os.ttyname(port.slave)
    wrap = ["unshare", "-m", "sh", "-c", NS_SCRIPT, env.root]
    trace = subprocess.Popen(
        ["strace", "-f", "-o", "/dev/null", "-P", pts, "-P", env.root + "/olddev" + pts[4:],
         "-e", inject] + wrap + [TTYTUN, port.path, "DTE", "127.0.0.1", str(tcp), "0",
                                 "connect", pidfile, "100", "200"],
        env=dict(env.env, ASAN_OPTIONS="detect_leaks=0"), stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    try:
        assert wait_for(lambda: os.path.exists(pidfile) and open(pidfile).read().endswith("\n"))
    except BaseException:
        trace.kill()
        trace.wait(10)
        raise
    pid = int(open(pidfile).read())
    env.pids.append(pid)
    return trace, pid


def stop_injected(env, trace):
    for p in list(env.pids):
        os.kill(p, signal.SIGKILL)
    trace.wait(10)


def test_port_read_error_ends_the_session(env):
    # a read error of the port ends the session without sending anything;
    # the next one relays what the failed read left in the port
    port = env.port("ttyS15")
    ls, tcp = peer_listener(env)
    trace, pid = start_injected(env, port, tcp, "inject=read:error=EIO:when=1", "e.pid")
    try:
        data, state = accept_pair(env, ls)
        assert wait_for(port.is_raw)
        port.write(b"kept")
        assert data.recv(65536) == b""
        data, state = accept_pair(env, ls)
        port.write(b"after")
        assert recv_exact(data, 9) == b"keptafter"
        assert env.running(pid)
        assert env.logged("Error readed from %s: Input/output error" % port.path, LOG_ERR)
        # nothing was written for the failed read
        with env.log.lock:
            assert not [l for l in env.log.lines if l[2].startswith("Error on writing")]
    finally:
        stop_injected(env, trace)


def test_port_write_error_ends_the_session(env):
    # a write error of the port ends the session as a read error does; the
    # next one relays again
    port = env.port("ttyS17")
    ls, tcp = peer_listener(env)
    trace, pid = start_injected(env, port, tcp, "inject=write:error=EIO:when=1", "w.pid")
    try:
        data, state = accept_pair(env, ls)
        assert wait_for(port.is_raw)
        data.sendall(b"lost")
        assert data.recv(65536) == b""
        data, state = accept_pair(env, ls)
        data.sendall(b"after")
        assert port.read(5) == b"after"
        assert env.running(pid)
        assert env.logged("Error on writing 4 bytes to %s: Input/output error" % port.path,
                          LOG_ERR)
    finally:
        stop_injected(env, trace)
