"""Test helper: run a telephony simulator (telsim) for a pytest test.

    from telsim import Telsim          # sys.path: KX_SOURCE_DIR/sim
    with Telsim(tmp_path, boards=["3:s-s-", "4:o-v-"]) as sim:
        env = sim.env()                # KX_ROOT for the program under test
        ...                            # run it against sim.root
        sim.offhook(8); sim.dtmf(8, "123")
        st = sim.state(8)              # the port as a dict
        log = sim.log()                # [{'seq','node','name','request','arg','result','err'}]

The simulator binary is KX_TELSIM, else KX_BUILD_DIR/sim/telsim.  Each
Telsim uses its own root (the directory given), so several simulated
routers can run at once.  The control commands, the log format and the port
JSON are described in sim/README.md.
"""
import json
import os
import signal
import socket
import subprocess
import time


class TelsimError(Exception):
    pass


def _binary(name):
    env = "KX_TELSIM" if name == "telsim" else "KX_TELSIMCTL"
    if os.environ.get(env):
        return os.environ[env]
    build = os.environ.get("KX_BUILD_DIR")
    if not build:
        raise TelsimError("KX_BUILD_DIR is not set")
    return os.path.join(build, "sim", name)


class Telsim:
    def __init__(self, root, boards=(), args=(), missing=()):
        self.root = str(root)
        self.args = []
        for b in boards:
            self.args += ["--board", b]
        for m in missing:
            self.args += ["--missing", m]
        self.args += list(args)
        self.proc = None
        self.sock = None
        self.buf = b""

    # -- life cycle
    def start(self, timeout=5.0):
        os.makedirs(self.root, exist_ok=True)
        ctl = os.path.join(self.root, "sim", "telsim.ctl")
        if os.path.exists(ctl):
            os.unlink(ctl)
        self.proc = subprocess.Popen([_binary("telsim"), "--root", self.root] + self.args,
                                     stdin=subprocess.DEVNULL)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise TelsimError("telsim ended with status %d" % self.proc.returncode)
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.settimeout(10)
                s.connect(ctl)
                self.sock = s
                self.cmd("ping")
                return self
            except OSError:
                s.close()
                self.sock = None
                time.sleep(0.01)
        self.stop()
        raise TelsimError("telsim does not answer")

    def stop(self, sig=signal.SIGTERM):
        if self.sock:
            self.sock.close()
            self.sock = None
        if not self.proc:
            return None
        rc = self.proc.poll()
        if rc is None:
            self.proc.send_signal(sig)
            try:
                rc = self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                rc = self.proc.wait()
        self.proc = None
        return rc

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def env(self, base=None):
        e = dict(os.environ if base is None else base)
        e["KX_ROOT"] = self.root
        return e

    def path(self, p):
        return self.root + p

    # -- control commands
    def cmd(self, line):
        """Sends one command; returns its data lines; raises on ERR."""
        self.sock.sendall(line.encode() + b"\n")
        lines = []
        while True:
            while b"\n" in self.buf:
                l, self.buf = self.buf.split(b"\n", 1)
                l = l.decode(errors="replace")
                if l == "OK":
                    return lines
                if l.startswith("ERR"):
                    raise TelsimError(l[4:])
                lines.append(l)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise TelsimError("connection lost")
            self.buf += chunk

    def state(self, port):
        return json.loads(self.cmd("state %d" % port)[0])

    def chip(self, n):
        return json.loads(self.cmd("chip %d" % n)[0])

    def layout(self):
        return json.loads(self.cmd("layout")[0])

    def nodes(self):
        return json.loads(self.cmd("nodes")[0])

    def log(self):
        out = []
        for l in self.cmd("log"):
            f = l.split(" ")
            if len(f) != 7:
                continue
            out.append({"seq": int(f[0]), "node": f[1], "name": f[2], "request": int(f[3], 16),
                        "arg": f[4], "result": int(f[5]), "err": int(f[6]), "line": l})
        return out

    def clear_log(self):
        self.cmd("log clear")

    def offhook(self, port):
        self.cmd("offhook %d" % port)

    def onhook(self, port):
        self.cmd("onhook %d" % port)

    def dtmf(self, port, digits, flags=0):
        self.cmd("dtmf %d %s %d" % (port, digits, flags))

    def pulse(self, port, digits):
        self.cmd("pulse %d %s" % (port, digits))

    def ring(self, port, on=True):
        self.cmd("ring %d %s" % (port, "on" if on else "off"))

    def ced(self, port, on=True):
        self.cmd("ced %d %s" % (port, "on" if on else "off"))

    def event(self, where, event_id, data=0):
        self.cmd("event %s 0x%x %d" % (where, event_id, data))

    def fail(self, request, n, err=5, lasterr=0, node=None):
        line = "fail %s %d %d %d" % (request, n, err, lasterr)
        if node:
            line += " " + node
        self.cmd(line)

    def wait_closed(self, timeout=5.0):
        """True once no node is held open (closes arrive a moment late)."""
        return self.wait(lambda: all(n["open"] == 0 for n in self.nodes().values()), timeout)

    def wait(self, pred, timeout=5.0, interval=0.02):
        """Polls pred() until it is true; returns its last value."""
        end = time.monotonic() + timeout
        v = pred()
        while not v and time.monotonic() < end:
            time.sleep(interval)
            v = pred()
        return v
