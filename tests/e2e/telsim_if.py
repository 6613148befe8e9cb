"""Client of one telephony simulator (telsim) for the call tests.

The simulator serves a router's device nodes under its KX_ROOT and a
control socket KX_ROOT/sim/telsim.ctl with a line protocol: one command
per line, answered by data lines and then "OK" or "ERR <reason>".
"""

import json
import os
import signal
import socket
import subprocess
import time

import kxbed


class SimError(RuntimeError):
    pass


class Sim:
    def __init__(self, root, boards):
        self.root = root
        self.boards = boards  # [(slot, kinds)]: kinds a subsystem id or letters
        self.proc = None
        self.sock = None
        self.buf = b""

    def start(self):
        exe = kxbed.prog("telsim")
        if not exe:
            raise SimError("telsim is not built")
        argv = [exe, "--root", self.root]
        for slot, kinds in self.boards:
            argv += ["--board", "%d:%s" % (slot, kinds if isinstance(kinds, str) else "0x%04x" % kinds)]
        # the board node is served by the real board driver on the kernel
        # stand-in unless the run says otherwise (KX_TELSIM_KERNEL=0)
        self.errf = open(os.path.join(self.root, "telsim.err"), "wb")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.errf,
                                     stderr=self.errf, start_new_session=True,
                                     env=dict(os.environ, KX_ROOT=self.root,
                                              KX_TELSIM_KERNEL=os.environ.get("KX_TELSIM_KERNEL", "1")))
        path = os.path.join(self.root, "sim", "telsim.ctl")
        end = time.time() + 10
        while True:
            if self.proc.poll() is not None:
                raise SimError("telsim ended with %d" % self.proc.returncode)
            if os.path.exists(path):
                try:
                    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    s.connect(path)
                    self.sock = s
                    break
                except OSError:
                    s.close()
            if time.time() > end:
                raise SimError("telsim control socket did not appear")
            time.sleep(0.02)
        self.cmd("ping")

    def stop(self):
        if self.sock:
            self.sock.close()
            self.sock = None
        if self.proc and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(timeout=5)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.proc.wait()
        if getattr(self, "errf", None):
            self.errf.close()
            self.errf = None
        # a simulator that ends badly (a BUG or a leftover of the board
        # driver on the kernel stand-in, a crash) fails the run
        if self.proc and self.proc.returncode != 0:
            rc, self.proc = self.proc.returncode, None
            try:
                with open(os.path.join(self.root, "telsim.err"), "rb") as f:
                    tail = f.read()[-2000:].decode(errors="replace")
            except OSError:
                tail = ""
            raise SimError("telsim ended with %d:\n%s" % (rc, tail))

    def cmd(self, line):
        """Sends one command; returns its data lines."""
        self.sock.sendall(line.encode() + b"\n")
        lines = []
        self.sock.settimeout(10)
        while True:
            while b"\n" not in self.buf:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise SimError("telsim closed the control connection")
                self.buf += chunk
            l, self.buf = self.buf.split(b"\n", 1)
            l = l.decode("latin-1")
            if l == "OK":
                return lines
            if l.startswith("ERR"):
                raise SimError("%s: %s" % (line, l))
            lines.append(l)

    # handsets and lines -------------------------------------------------------
    def offhook(self, port):
        self.cmd("offhook %d" % port)

    def onhook(self, port):
        self.cmd("onhook %d" % port)

    def dtmf(self, port, digits, flags=None):
        self.cmd("dtmf %d %s%s" % (port, digits, "" if flags is None else " %d" % flags))

    def pulse(self, port, digits):
        self.cmd("pulse %d %s" % (port, digits))

    def ring(self, port, on):
        self.cmd("ring %d %s" % (port, "on" if on else "off"))

    def state(self, port):
        return json.loads(self.cmd("state %d" % port)[0])

    def wait_state(self, port, pred, timeout=10.0, what="condition"):
        end = time.time() + timeout
        while True:
            st = self.state(port)
            if pred(st):
                return st
            if time.time() > end:
                raise AssertionError("port %d: %s not reached in %.1fs: %s" % (port, what, timeout, st))
            time.sleep(0.03)

    def voice(self, port, what):
        self.cmd("voice %d %s" % (port, what))
