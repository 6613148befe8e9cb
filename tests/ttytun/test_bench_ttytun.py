"""What the tunnel benchmark makes of a tunnel that loses or damages the
data it carries: a missed goal (exit 1), not a benchmark that cannot run
(exit 3).  A stand-in plays ttytun: it relays the port and its data
connection as ttytun does, with one fault."""
import os
import shutil
import stat
import subprocess
import sys

import pytest

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bench_ttytun.py")

# ttytun's command line as the benchmark gives it: PORT MODE HOST TCP 0
# listen PIDFILE ...  It answers once it listens, then serves from the
# background; a data and a state connection come in that order.
FAKE_TTYTUN = r'''#!/usr/bin/python3
import os, select, signal, socket, sys, tty
port, host, tcp, pidfile = sys.argv[1], sys.argv[3], int(sys.argv[4]), sys.argv[7]
fault = os.environ["FAKE_FAULT"]
AT = 100000
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((host, tcp))
srv.listen(2)
if os.fork():
    os._exit(0)
os.setsid()
null = os.open("/dev/null", os.O_RDWR)
for n in (0, 1, 2):
    os.dup2(null, n)
fd = os.open(port, os.O_RDWR | os.O_NOCTTY)
tty.setraw(fd)
with open(pidfile + ".new", "w") as f:
    f.write("%d\n" % os.getpid())
os.rename(pidfile + ".new", pidfile)
data, _ = srv.accept()
state, _ = srv.accept()
counts = {"out": 0, "in": 0}


def spoil(way, b):
    n = counts[way]
    counts[way] += len(b)
    if fault == "damage " + way and n <= AT < n + len(b):
        i = AT - n
        b = b[:i] + bytes([b[i] ^ 1]) + b[i + 1:]
    return b


while True:
    r, _, _ = select.select([fd, data], [], [])
    if fd in r:
        b = spoil("out", os.read(fd, 65536))
        if fault == "lose out" and counts["out"] > AT:
            data.close()
            while True:
                signal.pause()
        data.sendall(b)
    if data in r:
        b = data.recv(65536)
        if not b:
            break
        b = spoil("in", b)
        while b:
            b = b[os.write(fd, b):]
'''


@pytest.fixture
def fake_build(tmp_path):
    build = tmp_path / "build"
    for sub, name, text in (("ttytun", "ttytun", FAKE_TTYTUN),
                            ("platform/serial", "serialsim", "#!/bin/sh\nexit 0\n")):
        d = build / sub
        d.mkdir(parents=True)
        (d / name).write_text(text)
        (d / name).chmod(stat.S_IRWXU)
    return build


@pytest.mark.parametrize("fault, says", [
    ("lose out", "ttytun lost data port to peer: "),
    ("damage out", "ttytun damaged data port to peer after 100000 bytes"),
    ("damage in", "ttytun damaged data peer to port after 100000 bytes"),
])
def test_data_that_ttytun_lost_or_damaged_is_a_missed_goal(fake_build, fault, says):
    assert shutil.which("socat"), "socat is not installed (scripts/setup installs it)"
    r = subprocess.run([sys.executable, BENCH, "--check", "--mb", "1", "--rounds", "1"],
                       env=dict(os.environ, KX_BUILD_DIR=str(fake_build), FAKE_FAULT=fault),
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    assert r.returncode == 1, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].startswith(says) and lines[-1] == "goal: missed", r.stdout
