"""Shared parts of kelp's black-box tests against a simulated router:
the configuration files, the expected dump, the control-socket client."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time


sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.environ.get("KX_SOURCE_DIR", "."), "sim"))
import kelp_run  # noqa: E402
from telsim import Telsim  # noqa: E402

def why_no_netns():
    """None when a network namespace of our own can be made, else why not."""
    r = subprocess.run(["unshare", "-n", "true"], capture_output=True)
    if r.returncode != 0:
        return "no network namespace: " + r.stderr.decode(errors="replace").strip()
    return None


def why_no_mountns():
    """None when a private mount namespace with a tmpfs works, else why not."""
    d = tempfile.mkdtemp(prefix="kxm", dir="/tmp")
    try:
        r = subprocess.run(["unshare", "-m", "sh", "-c",
                            "mount --make-rprivate / && mount -t tmpfs tmpfs '%s'" % d],
                           capture_output=True)
        if r.returncode != 0:
            return "no private mount namespace: " + r.stderr.decode(errors="replace").strip()
        return None
    finally:
        os.rmdir(d)


CODEC = '("aLaw", "20", 8, "rtp", "adaptive", "on", 1, 20, 10, 60)'
FILES = {
    "main.conf": "rtp_port_first = 20000;\nrtp_port_last = 20100;\n",
    "fxo.conf": 'fxo_prms = ( ("26", "tone") );\n',
    "routet.conf": "",
    "rtp.conf": "",
    "wlec.conf": "",
    "voicef.conf": "",
    "hw.conf": "",
    "hotline.conf": "",
    "addressb.conf": "",
    "codecs.conf": "int_codecs = ( %s );\n" % CODEC,
}
DUMP = (b"=========================\n"
        b"(null)[127.0.0.1] : log[0] : ports[20000:20100]\n"
        b"t:1/sz5/pt:0x8__[1:1]::[16:160:80:480]\n"
        b"SIP net : 0\nHotLine :\nVoiceF :\n"
        b"=========================\n")


def router_fixture(boards=None):
    """A router root with the configuration files and its simulator: one
    board in slot 5 with FXS in position 0 and FXO in position 1 (ports
    24, 25 FXS; 26, 27 FXO), or the `boards` given.  A short path: socket
    names have a limit."""
    root = tempfile.mkdtemp(prefix="kxv", dir="/tmp")
    os.makedirs(os.path.join(root, "etc", "kelp"))
    os.makedirs(os.path.join(root, "var"))
    for name, text in FILES.items():
        with open(os.path.join(root, "etc", "kelp", name), "w") as f:
            f.write(text)
    sim = Telsim(root, boards=boards or ["5:so--"])
    started = []
    try:
        sim.start()
        sim.started = started
        yield sim
    finally:
        for d in started:
            d.kill()
        sim.stop()
        shutil.rmtree(root, ignore_errors=True)


def start(sim, args, netns=True):
    d = kelp_run.Daemon(args, sim.root, netns=netns)
    sim.started.append(d)
    return d


def ask(root, request, timeout=15):
    """One request datagram to the daemon's control socket; the answer."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    path = os.path.join(root, "client-%d.sock" % time.monotonic_ns())
    try:
        s.bind(path)
        s.settimeout(timeout)
        s.sendto(request, os.path.join(root, "var", "kelp", "kelp-socket"))
        return s.recv(65536)
    finally:
        s.close()
        os.unlink(path)


def socket_file(root):
    return os.path.join(root, "var", "kelp", "kelp-socket")


def wait_socket(d, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline and d.running():
        if os.path.exists(socket_file(d.root)):
            return True
        time.sleep(0.02)
    return False
