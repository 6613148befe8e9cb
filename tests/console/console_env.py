"""Shared fixtures for the console tests: a private KX_ROOT with its own
database, pseudo-terminals standing in for the console ports, and a real
portkeepd started on them."""
import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time

BUILD = os.environ.get("KX_BUILD_DIR", "")
PORTKEEPD = os.path.join(BUILD, "console", "portkeepd")
TERMWEB = os.path.join(BUILD, "console", "termweb")
# without the sanitizers, which take more address space than a memory
# limit leaves: the sanitizer build has a copy of the daemon
PORTKEEPD_PLAIN = PORTKEEPD + "_plain" if os.path.exists(PORTKEEPD + "_plain") else PORTKEEPD

NOT_ENABLED = b"We do not listen requsted port, enable it in vst\n\0"


def read_to_end(s):
    """All `s` delivers until the daemon closes it; `s` is closed then."""
    got = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    s.close()
    return got


def sigint_default():
    """preexec_fn for a program that a test stops with SIGINT: the default
    action, as a shell or init gives it.  A run in the background of a
    script has SIGINT ignored, which the child would inherit; a SIGINT
    before its handler is up would then be discarded, not taken."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def vst_escape(text):
    out = []
    for b in text.encode("latin-1"):
        c = chr(b)
        if b in (0x22, 0x27, 0x5C):
            out.append("\\" + c)
        elif 0x21 <= b <= 0x7E and c not in "#=":
            out.append(c)
        else:
            out.append("\\%03o" % b)
    return "".join(out)


def write_db(path, entries):
    lines = ["VST\n"]
    for key in sorted(entries, key=lambda k: k.encode()):
        lines.append("%s=%s\n" % (vst_escape(key), vst_escape(str(entries[key]))))
    lines.append("VST END\n")
    with open(path, "w") as f:
        f.write("".join(lines))


class Root:
    """One test's KX_ROOT: /dev links to pseudo-terminals, /etc/vst, /tmp."""

    def __init__(self):
        # short, so that tmp/socket fits a Unix socket address
        self.path = tempfile.mkdtemp(prefix="kxc", dir="/tmp")
        for d in ("dev", "tmp", "var/run", "etc"):
            os.makedirs(os.path.join(self.path, d), exist_ok=True)
        os.symlink("/dev/null", os.path.join(self.path, "dev/null"))
        self.db = os.path.join(self.path, "etc/vst")
        self.masters = {}
        self.slaves = {}
        self.pids = []
        self.procs = []

    def env(self, **extra):
        env = dict(os.environ)
        env["KX_ROOT"] = self.path
        env["VST"] = self.db
        env.pop("REQUEST_METHOD", None)
        env.pop("QUERY_STRING", None)
        env.update(extra)
        return env

    @property
    def sock_path(self):
        return os.path.join(self.path, "tmp/socket")

    @property
    def pid_path(self):
        return os.path.join(self.path, "var/run/portkeepd.pid")

    def add_pty(self, name):
        """A pseudo-terminal whose far side (returned) plays the equipment."""
        master, slave = os.openpty()
        self.slaves[name] = os.ttyname(slave)
        os.symlink(self.slaves[name], os.path.join(self.path, "dev", name))
        os.close(slave)
        os.set_blocking(master, False)
        self.masters[name] = master
        return master

    def consoles(self, enabled, stem="ttyS", buf_size=None, extra=None, ptys=True):
        entries = {"sys_demon_iface_name": stem + "0"}
        if buf_size is not None:
            entries["sys_demon_buf_size"] = buf_size
        for n in enabled:
            entries["sys_demon_%s%d_enable" % (stem, n)] = 1
            if ptys:
                self.add_pty("%s%d" % (stem, n))
        entries.update(extra or {})
        write_db(self.db, entries)

    def start(self, check=True):
        """Background start; returns the daemon's pid from the pid file."""
        r = subprocess.run([PORTKEEPD], env=self.env(), capture_output=True, timeout=20)
        if check:
            assert r.returncode == 0, r.stderr
            with open(self.pid_path) as f:
                pid = int(f.read())
            self.pids.append(pid)
            return pid
        return r

    def start_foreground(self):
        p = subprocess.Popen([PORTKEEPD, "-v"], env=self.env(), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, preexec_fn=sigint_default)
        self.procs.append(p)
        # the socket file is there from the bind, connections are taken from
        # the listen on; served only once the ports are open
        def served():
            try:
                self.request(b"a")
                return True
            except (FileNotFoundError, ConnectionRefusedError):
                return False
        wait_for(lambda: p.poll() is not None or served(), 20)
        assert p.poll() is None, p.stderr.read()
        return p

    def request(self, data, timeout=10):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.connect(self.sock_path)
        if data:
            s.sendall(data)
        else:
            s.shutdown(socket.SHUT_WR)
        return read_to_end(s)

    # What the pty's line discipline takes in at once.  The rest of a
    # write waits in the pty's kernel worker, which hands it on as the
    # daemon reads.
    PTY_TAKES = 4095

    def unread(self, name):
        """Whether bytes the equipment wrote still wait for the daemon.

        A poll of the port's side that finds nothing to read first lets the
        pty's worker hand on what it holds, and looks again.  So when all
        that is on its way fits the line discipline at once, "nothing to
        read" means the daemon has read it all.  With more on its way the
        daemon can empty the line discipline while the worker still holds
        bytes: `write_all` writes in pieces for that reason."""
        fd = os.open(self.slaves[name], os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            return bool(select.select([fd], [], [], 0)[0])
        finally:
            os.close(fd)

    def settle(self, name, timeout=20):
        """Waits until the daemon has read what the equipment sent (on a
        loaded machine that can take far longer than a pass), which must be
        no more than PTY_TAKES bytes since the port was last settled."""
        # the read and the ring update are done within the same pass, and
        # a request is taken only in a later one.  A piece is read within a
        # pass or two: looked at often at first, then less, so that a long
        # wait does not take the CPU the daemon needs.
        end = time.time() + timeout
        step = 0.001
        while self.unread(name):
            assert time.time() < end, "the daemon did not read %s" % name
            time.sleep(step)
            step = min(2 * step, 0.02)

    def write_all(self, name, data):
        """Writes `data` as the equipment, and returns once the daemon has
        read all of it."""
        for at in range(0, len(data), self.PTY_TAKES):
            piece = data[at:at + self.PTY_TAKES]
            while piece:
                try:
                    piece = piece[os.write(self.masters[name], piece):]
                except BlockingIOError:
                    time.sleep(0.001)
            self.settle(name)

    def read_master(self, name, want, timeout=5):
        """Reads the equipment side until `want` bytes have come."""
        fd = self.masters[name]
        data = b""
        end = time.time() + timeout
        while len(data) < want and time.time() < end:
            r, _, _ = select.select([fd], [], [], max(0, end - time.time()))
            if r:
                try:
                    data += os.read(fd, 4096)
                except OSError:
                    break
        return data

    def drain_master(self, name, quiet=0.2):
        fd = self.masters[name]
        data = b""
        while select.select([fd], [], [], quiet)[0]:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            data += chunk
        return data

    def stop_all(self):
        for pid in self.pids:
            stop_pid(pid)
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        for fd in self.masters.values():
            try:
                os.close(fd)
            except OSError:
                pass
        shutil.rmtree(self.path, ignore_errors=True)


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[1][0] != "Z"
    except (OSError, IndexError):
        return False


def stop_pid(pid, sig=signal.SIGTERM):
    if not alive(pid):
        return
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        return
    if not wait_for(lambda: not alive(pid), 10):
        os.kill(pid, signal.SIGKILL)
        wait_for(lambda: not alive(pid), 5)


def wait_for(cond, timeout=10, step=0.02):
    end = time.time() + timeout
    while time.time() < end:
        if cond():
            return True
        time.sleep(step)
    return cond()
