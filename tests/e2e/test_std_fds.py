"""Every program started with its standard input, output or error closed
(as `2>&-` does) has that descriptor on the null device before it opens
anything else: the first device, socket or file it opens would otherwise
take the number, and its messages and logs would be written into it.

kelp is run with its debug log on a closed standard error and its calls
must work.  Every program is traced (strace) while it does a piece of
its work: whenever it makes a descriptor, the closed number must be free
or on the null device (the loader and the sanitizer runtime open and
close files on it before the program starts)."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from kxbed import BUILD, DEFAULT_KINDS, board_ports, local_call, prog

ASAN = "detect_leaks=0:abort_on_error=0"
CLOSED = [0, 1, 2]


def closing(fd):
    return lambda: os.close(fd)


# kelp ---------------------------------------------------------------------

@pytest.mark.parametrize("closed", CLOSED, ids=["stdin", "stdout", "stderr"])
def test_kelp_with_a_closed_descriptor_logs_and_calls(make_bed, closed):
    from telsim_if import Sim
    bed = make_bed(routers=1)
    r = bed.routers[0]
    r.boards = [(2, DEFAULT_KINDS)]
    r.ports = board_ports(r.boards)
    r.write_config()
    r.sim = Sim(r.root, r.boards)
    r.sim.start()
    env = dict(os.environ, KX_ROOT=r.root, ASAN_OPTIONS=ASAN)
    st = subprocess.run(["ip", "netns", "exec", r.ns, prog("kelp"), "-d", "9"],
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL, env=env, timeout=30,
                        preexec_fn=closing(closed))
    r.kelp_started = True
    assert st.returncode == 0
    r.wait_sip_bound()
    # the ports of chip 1 ring and answer, both ways
    local_call(r, 0, 1)
    local_call(r, 1, 0)
    pid = r.kelp_pid()
    assert os.readlink("/proc/%d/fd/%d" % (pid, closed)) == "/dev/null"


# the trace ----------------------------------------------------------------

CALLS = ("open,openat,creat,socket,socketpair,accept,accept4,pipe,pipe2,dup,dup2,dup3,fcntl,"
         "eventfd2,epoll_create1,timerfd_create,signalfd4,inotify_init1,memfd_create,recvmsg,"
         "close,execve")
LINE = re.compile(r"^(\d+) +(\w+)\((.*)\) += (-?\d+)")


def trace_lines(path):
    """The trace's calls as (pid, name, arguments, result), a call the
    threads split over two lines joined again."""
    pending, out = {}, []
    with open(path, errors="replace") as f:
        for raw in f:
            raw = raw.rstrip("\n")
            m = re.match(r"^(\d+) +(.*) <unfinished \.\.\.>$", raw)
            if m:
                pending[m.group(1)] = m.group(2)
                continue
            m = re.match(r"^(\d+) +<\.\.\. \w+ resumed>(.*)$", raw)
            if m:
                raw = "%s %s%s" % (m.group(1), pending.pop(m.group(1), ""), m.group(2))
            m = LINE.match(raw)
            if m:
                out.append((m.group(1), m.group(2), m.group(3), int(m.group(4))))
    return out


def made(name, args, res):
    """[(descriptor, what it is)] a call made."""
    if res < 0:
        return []
    if name in ("open", "openat", "creat"):
        path = re.search(r'"((?:[^"\\]|\\.)*)"', args)
        return [(res, path.group(1) if path else "?")]
    if name in ("socket", "accept", "accept4"):
        return [(res, "socket")]
    if name in ("pipe", "pipe2", "socketpair"):
        fds = re.search(r"\[(\d+), (\d+)\]", args)
        return [(int(fds.group(1)), name), (int(fds.group(2)), name)] if fds else []
    if name == "recvmsg":
        fds = re.search(r"SCM_RIGHTS, cmsg_data=\[([\d, ]+)\]", args)
        return [(int(x), "received") for x in fds.group(1).split(", ")] if fds else []
    if name in ("dup", "dup2", "dup3") or (name == "fcntl" and "F_DUPFD" in args):
        return [(res, "dup:" + args.split(",")[0].strip())]
    if name in ("eventfd2", "epoll_create1", "timerfd_create", "signalfd4", "inotify_init1",
                "memfd_create"):
        return [(res, name)]
    return []


def misplaced(path, exe, fd):
    """What the program had on `fd` while it made another descriptor, or
    at its end, other than the null device; "never on the null device"
    when it never had it there."""
    calls = trace_lines(path)
    start = next((i for i, (p, n, a, r) in enumerate(calls)
                  if n == "execve" and r == 0 and a.startswith('"%s"' % exe)), None)
    assert start is not None, "%s was not run" % exe
    # children that run other programs are theirs
    others = {p for p, n, a, r in calls[start + 1:] if n == "execve"}
    names = {}   # descriptor -> what it is, as the program made it
    cur, seen_null, bad = None, False, []
    for p, n, a, r in calls[start + 1:]:
        if p in others:
            continue
        if n == "close" and r == 0 and a.strip() == str(fd):
            cur = None
            continue
        for d, what in made(n, a, r):
            moved = False
            if what.startswith("dup:"):
                src = what[4:]
                # the sanitizer runtime moves its own files off 0 to 2
                moved = src == str(fd)
                what = names.get(int(src), "inherited") if src.isdigit() else "?"
            names[d] = what
            if d == fd:
                cur = what
                seen_null = seen_null or what.endswith("/dev/null")
            elif moved:
                continue
            elif cur not in (None, "inherited") and not cur.endswith("/dev/null"):
                bad.append(cur)
                cur = None
    if cur not in (None, "inherited") and not cur.endswith("/dev/null"):
        bad.append(cur)
    if not seen_null:
        bad.append("never on the null device")
    return bad


class Traced:
    """One run of a program under strace with descriptor `fd` closed."""

    def __init__(self, tmp, exe, args, fd, env, wait=True, **kw):
        self.exe = exe
        self.fd = fd
        self.log = os.path.join(tmp, "trace.%s.%d" % (os.path.basename(exe), fd))
        # the shell closes it, so that strace's own files keep their numbers
        argv = ["strace", "-f", "-qq", "-o", self.log, "-e", "trace=" + CALLS,
                "sh", "-c", 'exec "$@" %d>&-' % fd, "sh", exe] + list(args)
        if wait:
            self.run = subprocess.run(argv, env=env, timeout=60, capture_output=True, **kw)
        else:
            self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         start_new_session=True)

    def stop(self, pidfile=None):
        """Ends the program (a daemon by its pid file); strace ends with it."""
        try:
            if pidfile:
                os.kill(int(open(pidfile).read()), signal.SIGTERM)
            else:
                os.killpg(self.proc.pid, signal.SIGTERM)
        except (OSError, ValueError):
            pass
        self.proc.wait(timeout=20)

    def misplaced(self):
        return misplaced(self.log, self.exe, self.fd)


def need(*names):
    paths = []
    for sub, name in names:
        p = os.path.join(BUILD, sub, name)
        if not os.access(p, os.X_OK):
            pytest.skip("%s is not built (KX_BUILD_DIR=%r)" % (name, BUILD))
        paths.append(p)
    if not shutil.which("strace"):
        pytest.skip("strace is not installed")
    return paths


def wait_path(path, timeout=20.0):
    end = time.time() + timeout
    while not os.path.exists(path):
        assert time.time() < end, "%s did not appear" % path
        time.sleep(0.05)


@pytest.fixture
def root():
    # short: tmp/socket must fit a socket address
    d = tempfile.mkdtemp(prefix="kxfd", dir="/tmp")
    for sub in ("dev", "tmp", "var/run", "var/lock", "etc"):
        os.makedirs(os.path.join(d, sub))
    # portkeepd's null device is the router's, under KX_ROOT
    os.symlink("/dev/null", os.path.join(d, "dev/null"))
    yield d
    shutil.rmtree(d, ignore_errors=True)


def env_of(root):
    return dict(os.environ, KX_ROOT=root, ASAN_OPTIONS=ASAN)


# one piece of each program's work ------------------------------------------

def run_telsim(root, fd):
    telsim, ctl = need(("sim", "telsim"), ("sim", "telsimctl"))
    t = Traced(root, telsim, ["--root", root, "--board", "2:ssso"], fd, env_of(root), wait=False)
    try:
        wait_path(os.path.join(root, "sim", "telsim.ctl"))
        r = subprocess.run([ctl, "--root", root, "state", "0"], capture_output=True, text=True,
                           timeout=20)
        assert r.returncode == 0 and '"feed_name"' in r.stdout, r.stderr
    finally:
        t.stop()
    return t


def run_telsimctl(root, fd):
    telsim, ctl = need(("sim", "telsim"), ("sim", "telsimctl"))
    sim = subprocess.Popen([telsim, "--root", root, "--board", "2:ssso"], env=env_of(root),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           start_new_session=True)
    try:
        wait_path(os.path.join(root, "sim", "telsim.ctl"))
        t = Traced(root, ctl, ["--root", root, "offhook", "0"], fd, env_of(root))
        assert t.run.returncode == 0
        r = subprocess.run([ctl, "--root", root, "state", "0"], capture_output=True, text=True,
                           timeout=20)
        assert '"handset":1' in r.stdout, r.stdout
    finally:
        os.killpg(sim.pid, signal.SIGTERM)
        sim.wait(timeout=10)
    return t


def run_vst(root, fd):
    vst, = need(("vst", "vst"))
    subprocess.run([vst, "create"], env=env_of(root), check=True, capture_output=True)
    t = Traced(root, vst, ["set", "a=1", ":", "set", "b=2"], fd, env_of(root))
    assert t.run.returncode == 0
    r = subprocess.run([vst, "list"], env=env_of(root), capture_output=True, text=True)
    assert r.stdout == "a=1\nb=2\n"
    return t


def serial_node(root):
    sim, = need(("platform/serial", "serialsim"))
    node = os.path.join(root, "dev", "ttyT0")
    open(node, "w").close()
    subprocess.run([sim, "add", node], env=env_of(root), check=True, capture_output=True)
    return sim, node


def run_serialsim(root, fd):
    sim, node = serial_node(root)
    t = Traced(root, sim, ["flags", node, "0x3"], fd, env_of(root))
    assert t.run.returncode == 0
    r = subprocess.run([sim, "flags", node], env=env_of(root), capture_output=True, text=True)
    assert int(r.stdout, 16) == 3
    return t


def run_tsx5_cfg(root, fd):
    tool, = need(("tools", "tsx5_cfg"))
    sim, node = serial_node(root)
    t = Traced(root, tool, ["-n", node, "-f", "1", "-s", "1"], fd, env_of(root))
    assert t.run.returncode == 0
    r = subprocess.run([sim, "flags", node], env=env_of(root), capture_output=True, text=True)
    assert int(r.stdout, 16) == 3
    return t


def console_db(root):
    vst, = need(("vst", "vst"))
    master, slave = os.openpty()
    os.symlink(os.ttyname(slave), os.path.join(root, "dev", "ttyS1"))
    e = env_of(root)
    subprocess.run([vst, "create", ":", "set", "sys_demon_iface_name=ttyS0", ":",
                    "set", "sys_demon_ttyS1_enable=1", ":", "set", "sys_demon_buf_size=4096"],
                   env=e, check=True, capture_output=True)
    return master, slave


def portkeepd_stop(root):
    pid = int(open(os.path.join(root, "var/run/portkeepd.pid")).read())
    os.kill(pid, signal.SIGTERM)
    end = time.time() + 10
    while os.path.exists("/proc/%d" % pid) and time.time() < end:
        time.sleep(0.05)


def ask_termweb(root, termweb):
    return subprocess.run([termweb, "-pttyS1", "-r", "0"], env=env_of(root),
                          capture_output=True, timeout=20)


def run_portkeepd(root, fd):
    pk, termweb = need(("console", "portkeepd"), ("console", "termweb"))
    master, slave = console_db(root)
    pidfile = os.path.join(root, "var/run/portkeepd.pid")
    t = Traced(root, pk, [], fd, env_of(root), wait=False)
    try:
        wait_path(pidfile)
        end = time.time() + 20
        # written again until the daemon has the port open: it may drop
        # what came before
        while True:
            os.write(master, b"hello from the port\r\n")
            time.sleep(0.2)
            if b"hello" in ask_termweb(root, termweb).stdout:
                break
            assert time.time() < end, "portkeepd did not serve the port's output"
    finally:
        t.stop(pidfile)
        os.close(master)
        os.close(slave)
    return t


def run_termweb(root, fd):
    pk, termweb = need(("console", "portkeepd"), ("console", "termweb"))
    master, slave = console_db(root)
    try:
        subprocess.run([pk], env=env_of(root), check=True, capture_output=True, timeout=20)
        os.write(master, b"hello from the port\r\n")
        time.sleep(0.5)
        t = Traced(root, termweb, ["-pttyS1", "-w", "x"], fd, env_of(root),
                   stdin=subprocess.DEVNULL)
        assert t.run.returncode == 0
        assert os.read(master, 100) == b"x"
        portkeepd_stop(root)
    finally:
        os.close(master)
        os.close(slave)
    return t


def run_ttytun(root, fd):
    tun, sim = need(("ttytun", "ttytun"), ("platform/serial", "serialsim"))
    master, slave = os.openpty()
    tty = os.ttyname(slave)
    subprocess.run([sim, "add", tty], env=env_of(root), check=True, capture_output=True)
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    pidfile = os.path.join(root, "var/run/ttytun.pid")
    t = Traced(root, tun, [tty, "DCE", "127.0.0.1", str(port), "0", "listen", pidfile, "50",
                           "200"], fd, env_of(root), wait=False)
    try:
        wait_path(pidfile)
        end = time.time() + 20
        while True:
            try:
                c = socket.create_connection(("127.0.0.1", port), timeout=2)
                break
            except OSError:
                assert time.time() < end, "ttytun did not listen"
                time.sleep(0.1)
        with c:
            c.sendall(b"over the tunnel")
            time.sleep(0.5)
    finally:
        t.stop(pidfile)
        subprocess.run([sim, "del", tty], env=env_of(root), capture_output=True)
        os.close(master)
        os.close(slave)
    return t


def run_kmodhost(root, fd):
    host, = need(("platform/kernel", "kmodhost"))
    module = os.path.join(BUILD, "drivers", "telephony", "drv_qvatab.so")
    if not os.path.exists(module):
        pytest.skip("drv_qvatab is not built")
    t = Traced(root, host, ["-e", "dmesg", module], fd, env_of(root), stdin=subprocess.DEVNULL)
    assert t.run.returncode == 0
    return t


PROGRAMS = {
    "telsim": run_telsim, "telsimctl": run_telsimctl, "vst": run_vst,
    "serialsim": run_serialsim, "tsx5_cfg": run_tsx5_cfg, "portkeepd": run_portkeepd,
    "termweb": run_termweb, "ttytun": run_ttytun, "kmodhost": run_kmodhost,
}


@pytest.mark.parametrize("closed", CLOSED, ids=["stdin", "stdout", "stderr"])
@pytest.mark.parametrize("name", sorted(PROGRAMS))
def test_a_closed_descriptor_is_the_null_device_before_anything_is_opened(root, name, closed):
    if os.geteuid() != 0:
        pytest.skip("needs root")
    t = PROGRAMS[name](root, closed)
    assert t.misplaced() == []
