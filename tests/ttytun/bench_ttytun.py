"""ttytun against socat on the same pseudo-terminal pair: bytes per second
from the port to the TCP peer and from the peer to the port, and the
tool's CPU time per MB.  Each round runs both tools, one after the other,
with the same data; the order alternates (ABBA), so that a load that
drifts during the run falls on both.  Goal: ttytun carries at least 0.9
times socat's bytes per second, each way.

Run on a release build:
    KX_BUILD_DIR=build/rel /usr/bin/python3 tests/ttytun/bench_ttytun.py [--check]

With --check it exits 0 when the goal is met in every round, 1 when it
is missed in every round or ttytun lost or damaged data, 2 when the
rounds fall on both sides of it (undecided: run it again on a quieter
machine), and 3 when it cannot run (a bad argument, a program not built,
socat not carrying the data whole).
"""

import os
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import termios
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import bench_common as bc  # noqa: E402

BUILD = os.environ.get("KX_BUILD_DIR", "build")
TTYTUN = os.path.join(BUILD, "ttytun", "ttytun")
SERIALSIM = os.path.join(BUILD, "platform", "serial", "serialsim")
SOCAT = shutil.which("socat")
GOAL = 0.9
CHUNK = 64 * 1024
TICK = os.sysconf("SC_CLK_TCK")


class DataFault(Exception):
    """A tool lost or damaged what it carried."""

    def __init__(self, tool, text):
        super().__init__(text)
        self.tool = tool


class Damaged(Exception):
    def __init__(self, after):
        super().__init__("damaged data after %d bytes" % after)
        self.after = after


def wait_for(cond, timeout=10.0, what="condition"):
    end = time.time() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.time() > end:
            raise RuntimeError("no %s within %.0f s" % (what, timeout))
        time.sleep(0.01)


def cpu_s(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Pty:
    """The port: a pseudo-terminal whose master side the benchmark drives."""

    def __init__(self, root):
        self.master, self.slave = os.openpty()
        os.set_blocking(self.master, False)
        self.path = os.path.join(root, "dev", "ttyS0")
        os.makedirs(os.path.dirname(self.path))
        os.symlink(os.ttyname(self.slave), self.path)
        self.env = dict(os.environ, KX_ROOT=root)
        subprocess.run([SERIALSIM, "add", self.path], env=self.env, check=True,
                       capture_output=True)

    def cook(self):
        """Echo on again, so that the next tool's raw mode shows."""
        a = termios.tcgetattr(self.slave)
        a[3] |= termios.ECHO
        termios.tcsetattr(self.slave, termios.TCSANOW, a)

    def is_raw(self):
        return not termios.tcgetattr(self.slave)[3] & termios.ECHO

    def drain(self):
        termios.tcflush(self.slave, termios.TCIOFLUSH)
        while select.select([self.master], [], [], 0.05)[0]:
            try:
                if not os.read(self.master, CHUNK):
                    break
            except BlockingIOError:
                break

    def close(self):
        os.close(self.master)
        os.close(self.slave)


def connect(port):
    def attempt():
        s = socket.socket()
        try:
            s.connect(("127.0.0.1", port))
            return s
        except OSError:
            s.close()
            return None
    return wait_for(attempt, what="listening tool")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Ttytun:
    name = "ttytun"

    def __init__(self, pty, root):
        self.pty, self.root = pty, root

    def start(self):
        port = free_port()
        pidfile = os.path.join(self.root, "run", "ttytun.pid")
        if os.path.exists(pidfile):
            os.unlink(pidfile)
        r = subprocess.run([TTYTUN, self.pty.path, "DCE", "127.0.0.1", str(port), "0", "listen",
                            pidfile, "100", "200"], env=self.pty.env, capture_output=True,
                           text=True, timeout=10)
        if r.returncode != 0:
            raise RuntimeError("ttytun did not start: %s" % r.stderr)
        wait_for(lambda: os.path.exists(pidfile) and open(pidfile).read().endswith("\n"),
                 what="ttytun pid file")
        self.pid = int(open(pidfile).read())
        self.data = connect(port)
        self.state = connect(port)
        return self.data

    def stop(self):
        os.kill(self.pid, signal.SIGTERM)
        wait_for(lambda: not alive(self.pid), what="ttytun exit")
        self.data.close()
        self.state.close()


class Socat:
    name = "socat"

    def __init__(self, pty, root):
        self.pty = pty

    def start(self):
        port = free_port()
        self.proc = subprocess.Popen(
            [SOCAT, "%s,raw,echo=0" % os.ttyname(self.pty.slave),
             "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % port],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pid = self.proc.pid
        self.data = connect(port)
        return self.data

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.data.close()


def to_peer(pty, conn, block, total):
    """Port to peer: the master writes, the TCP peer reads; seconds."""
    errors = []
    # once the reading is over (the tool may have stopped taking the port)
    done = threading.Event()

    def write():
        sent = 0
        view = memoryview(block)
        while sent < total and not done.is_set():
            select.select([], [pty.master], [], 0.5)
            try:
                n = os.write(pty.master, view[sent % len(block):][:CHUNK])
            except BlockingIOError:
                continue
            except OSError as e:
                errors.append(e)
                return
            sent += n

    t0 = time.monotonic()
    # a daemon: after a fault nobody may read what it still writes
    th = threading.Thread(target=write, daemon=True)
    th.start()
    try:
        got = check_stream(lambda: conn.recv(CHUNK), block, total)
    finally:
        done.set()
    t = time.monotonic() - t0
    th.join()
    if errors:
        raise RuntimeError("writing the port: %s" % errors[0])
    return got, t


def to_port(pty, conn, block, total):
    """Peer to port: the TCP peer writes, the master reads; seconds."""
    def write():
        sent = 0
        view = memoryview(block)
        while sent < total:
            piece = view[sent % len(block):][:min(CHUNK, total - sent)]
            conn.sendall(piece)
            sent += len(piece)

    def read():
        select.select([pty.master], [], [], 5)
        try:
            return os.read(pty.master, CHUNK)
        except BlockingIOError:
            return None

    t0 = time.monotonic()
    # a daemon: after a fault nobody may read what it still writes
    th = threading.Thread(target=write, daemon=True)
    th.start()
    got = check_stream(read, block, total)
    t = time.monotonic() - t0
    th.join()
    return got, t


def check_stream(read, block, total):
    """Reads `total` bytes, each the byte of the repeated `block` it must
    be; the count that came right (less than `total` on a loss)."""
    got = 0
    end = time.monotonic() + 60
    while got < total and time.monotonic() < end:
        data = read()
        if data is None:
            continue
        if not data:
            break
        off = got % len(block)
        want = (block[off:] + block)[:len(data)] if off + len(data) > len(block) \
            else block[off:off + len(data)]
        if data != want:
            raise Damaged(got + next(i for i in range(len(data)) if data[i] != want[i]))
        got += len(data)
    return got


def one_run(tool, pty, block, total):
    pty.cook()
    pty.drain()
    conn = tool.start()
    try:
        conn.settimeout(10)
        wait_for(pty.is_raw, what="%s's raw mode" % tool.name)
        out = {}
        for way, fn in (("port to peer", to_peer), ("peer to port", to_port)):
            c0 = cpu_s(tool.pid)
            try:
                got, t = fn(pty, conn, block, total)
            except Damaged as e:
                raise DataFault(tool, "%s damaged data %s after %d bytes" % (tool.name, way, e.after))
            cpu = cpu_s(tool.pid) - c0
            if got != total:
                raise DataFault(tool, "%s lost data %s: %d of %d bytes" % (tool.name, way, got, total))
            out[way] = (total / t / 1e6, cpu / (total / 1e6) * 1e3)
        return out
    finally:
        tool.stop()


def verdict(ratios):
    if min(ratios) >= GOAL:
        return "met"
    if max(ratios) < GOAL:
        return "missed"
    return "undecided"


def main():
    args = bc.options(__doc__.split("\n\n")[0], mb=(32, "MB each way, each tool, each round"),
                      rounds=(4, "rounds (even: ABBA)"))
    for p in (TTYTUN, SERIALSIM):
        if not os.access(p, os.X_OK):
            print("cannot run: %s is not built (KX_BUILD_DIR=%r)" % (p, BUILD))
            return 3
    if not SOCAT:
        print("cannot run: socat is not installed (scripts/setup installs it)")
        return 3

    root = tempfile.mkdtemp(prefix="kx-ttybench-")
    try:
        os.makedirs(os.path.join(root, "var", "lock"))
        os.makedirs(os.path.join(root, "run"))
        pty = Pty(root)
        tools = [Ttytun(pty, root), Socat(pty, root)]
        block = os.urandom(1 << 20)
        total = args.mb << 20
        figures = {t.name: [] for t in tools}
        for r in range(args.rounds):
            for tool in (tools if r % 2 == 0 else tools[::-1]):
                figures[tool.name].append(one_run(tool, pty, block, total))
        pty.close()
    except DataFault as e:
        if e.tool.name != "ttytun":
            # the yardstick itself did not carry the data: nothing to compare
            print("cannot run: %s" % e)
            return 3
        print(e)
        print("goal: missed")
        return 1 if args.check else 0
    except RuntimeError as e:
        print("cannot run: %s" % e)
        return 3
    finally:
        shutil.rmtree(root, ignore_errors=True)

    print("%d rounds of %d MB each way, ttytun and socat on one pty pair" % (args.rounds, args.mb))
    print("%-13s %-7s %12s %12s" % ("", "", "MB/s (med)", "CPU ms/MB"))
    results = []
    for way in ("port to peer", "peer to port"):
        for name in ("ttytun", "socat"):
            rows = [f[way] for f in figures[name]]
            print("%-13s %-7s %12.1f %12.2f" % (way, name, statistics.median(r[0] for r in rows),
                                                statistics.median(r[1] for r in rows)))
        ratios = [a[way][0] / b[way][0] for a, b in zip(figures["ttytun"], figures["socat"])]
        v = verdict(ratios)
        results.append(v)
        print("%-13s ratio ttytun/socat %.2f (rounds %.2f..%.2f), goal >= %.1f: %s"
              % (way, statistics.median(ratios), min(ratios), max(ratios), GOAL, v))
    overall = "missed" if "missed" in results else "undecided" if "undecided" in results else "met"
    print("goal: %s" % overall)
    if not args.check:
        return 0
    return {"met": 0, "missed": 1, "undecided": 2}[overall]


if __name__ == "__main__":
    sys.exit(main())
