"""Black-box tests of the voice daemon kelp: options, detaching, log
levels, start failures."""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.environ.get("KX_SOURCE_DIR", "."), "sim"))
import kelp_run  # noqa: E402
from telsim import Telsim  # noqa: E402

USAGE = (b"Usage: kelp [OPTION]\nSIP VoIP User agent Daemon.\n\n"
         b"Mandatory arguments to long options are mandatory for short options too.\n"
         b"  -h, --help         display this help and exit\n"
         b"  -V, --version      displey current version and license info\n"
         b"  -d, --debug        set the debug level (form 0 to 9)\n\n"
         b"\tExecution example :\n\tkelp -d9\n"
         b"\tMeans, that you wont start daemon in debug mode with \n"
         b"\t\t\tmaximum debug output.\n\n"
         b"Report bugs to <")
INVALID = b"kelp : invalid option\nTry 'kelp --help' for more information.\n"
VERSION = re.compile(rb"^kelp-0\.1, built \[[A-Z][a-z]{2} [ 0-9]\d \d{4}\]-\[\d\d:\d\d:\d\d\]\n\n.+",
                     re.S)


@pytest.fixture
def root(tmp_path):
    return str(tmp_path)


def run(args, root):
    env = dict(os.environ, KX_ROOT=root)
    return subprocess.run([kelp_run.kelp_path()] + args, env=env, capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=10)


@pytest.mark.parametrize("args,status,out,err", [
    (["-h"], 0, "usage", b""),
    (["--help"], 0, "usage", b""),
    (["-V"], 0, "version", b""),
    (["--version"], 0, "version", b""),
    (["-h", "-V"], 0, "usage", b""),
    (["-V", "-h"], 0, "version", b""),
    (["stray", "-h"], 0, "usage", b""),
    (["-x"], 1, b"", INVALID),
    (["--bogus"], 1, b"", INVALID),
    (["-d"], 1, b"", INVALID),
    (["--debug"], 1, b"", INVALID),
    (["-x", "-h"], 1, b"", INVALID),
])
def test_options_that_end_at_once(root, args, status, out, err):
    r = run(args, root)
    assert r.returncode == status
    assert r.stderr == err
    if out == "usage":
        assert r.stdout.startswith(USAGE)
        assert re.fullmatch(rb"[^>\n]+>\.\n", r.stdout[len(USAGE):])
    elif out == "version":
        assert VERSION.match(r.stdout), r.stdout
    else:
        assert r.stdout == out


# Without a board node the start ends at the board library, with its
# message at level 0 on standard error (kept open by -d) and status 255.
@pytest.mark.parametrize("args", [
    ["-d", "0"], ["-d", "3", "-h"], ["-d", "15"], ["-d", "-3"], ["-d", "abc"], ["--debug=9"],
])
def test_start_without_board_node_fails_with_the_library_message(root, args):
    d = kelp_run.Daemon(args, root, netns=False)
    try:
        assert d.status == 0
        assert d.pid is not None
        assert d.wait() == 255
        assert d.stderr() == b"main(): opening board device node\n"
        assert d.stdout() == b""
    finally:
        d.kill()


def test_start_without_d_logs_nothing_on_standard_error(root):
    d = kelp_run.Daemon([], root, netns=False)
    try:
        assert d.status == 0
        assert d.wait() == 255
        assert d.stderr() == b""
    finally:
        d.kill()


# ---- against a simulated router ----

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


@pytest.fixture
def router():
    """A router root with the configuration files and its simulator: one
    board in slot 5 with FXS in position 0 and FXO in position 1 (ports
    24, 25 FXS; 26, 27 FXO).  A short path: socket names have a limit."""
    root = tempfile.mkdtemp(prefix="kxv", dir="/tmp")
    os.makedirs(os.path.join(root, "etc", "kelp"))
    os.makedirs(os.path.join(root, "var"))
    for name, text in FILES.items():
        with open(os.path.join(root, "etc", "kelp", name), "w") as f:
            f.write(text)
    sim = Telsim(root, boards=["5:so--"])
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


def ask(root, request, timeout=5):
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


def wait_socket(d, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline and d.running():
        if os.path.exists(socket_file(d.root)):
            return True
        time.sleep(0.02)
    return False


def test_start_detaches_and_runs_its_event_loop(router):
    d = start(router, ["-d", "15"])
    assert d.status == 0
    assert d.running()
    assert d.wait_log(b"^^^^ kelp_create() ^^^^\n")
    assert wait_socket(d)
    err = d.stderr()
    # level 9: the dump while the configuration is read, then the trace
    assert err.index(DUMP) < err.index(b"vvvv kelp_create() vvvv\n")
    # the daemon is its own session leader, detached from the starter
    with open("/proc/%d/stat" % d.pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    assert int(fields[3]) == d.pid            # session id
    assert os.readlink("/proc/%d/cwd" % d.pid) == "/"
    assert os.readlink("/proc/%d/fd/0" % d.pid) == "/dev/null"
    assert os.readlink("/proc/%d/fd/1" % d.pid) == "/dev/null"
    # the boards were enumerated and every node opened
    log = router.log()
    opens = [e["node"] for e in log if e["name"] == "open"]
    assert opens[:1] == ["qvatab"]
    assert {"vin10", "vin11", "vin12", "vin20", "vin21", "vin22"} <= set(opens)
    # it keeps running and answers
    time.sleep(0.3)
    assert d.running()
    assert ask(router.root, b"jbt\0").startswith(b"Channel up/down: 0 / 4\n")


@pytest.mark.parametrize("args,dump,trace", [
    (["-d", "0"], False, False),
    (["-d", "abc"], False, False),
    (["-d", "-3"], False, False),
    (["-d", "3"], True, False),
    (["-d", "3", "-h"], True, False),
    (["-d", "15"], True, True),
])
def test_debug_levels(router, args, dump, trace):
    d = start(router, args)
    assert d.status == 0
    assert wait_socket(d)
    time.sleep(0.2)
    err = d.stderr()
    assert (DUMP in err) == dump, err
    assert (b"vvvv kelp_create() vvvv\n" in err) == trace
    # only the first option counts: -d 3 -h started the daemon, no usage
    assert d.stdout() == b""


def test_without_d_nothing_reaches_standard_error(router):
    d = start(router, [])
    assert d.status == 0
    assert wait_socket(d)
    time.sleep(0.2)
    assert d.running()
    assert d.stderr() == b""


def test_shutdown_ends_the_daemon_in_order(router):
    d = start(router, ["-d", "9"])
    assert wait_socket(d)
    assert ask(router.root, b"shutdown\0") == b'{"shutdown":"starting"}\n\0'
    assert d.wait(10) == 0
    assert not os.path.exists(socket_file(router.root))
    err = d.stderr()
    assert b"vvvv kelp_destroy() vvvv\n" in err
    assert err.rstrip().endswith(b"^^^^ kelp_destroy() ^^^^")
    # every node was closed again
    nodes = router.nodes()
    assert all(n["open"] == 0 for n in nodes.values()), nodes


def test_killed_daemon_leaves_its_socket_for_the_next_start(router):
    d = start(router, ["-d", "0"])
    assert wait_socket(d)
    d.kill()
    assert os.path.exists(socket_file(router.root))
    d2 = start(router, ["-d", "0"])
    assert wait_socket(d2)
    time.sleep(0.2)
    assert d2.running()
    assert ask(router.root, b"jbt\0").startswith(b"Channel up/down: 0 / 4\n")


def test_second_daemon_does_not_take_the_socket_of_a_running_one(router):
    d = start(router, ["-d", "0"])
    assert wait_socket(d)
    d2 = start(router, ["-d", "0"])
    assert d2.wait(10) == 255
    assert d2.stderr() == b"Error: can`t bind socket (98)\n"
    assert d.running()
    assert ask(router.root, b"jbt\0").startswith(b"Channel up/down: 0 / 4\n")


def test_start_with_no_boards_fails_with_the_library_message(tmp_path):
    root = tempfile.mkdtemp(prefix="kxv", dir="/tmp")
    try:
        with Telsim(root) as sim:
            d = kelp_run.Daemon(["-d", "0"], root)
            try:
                assert d.status == 0
                assert d.wait(10) == 255
                assert d.stderr() == b"main(): devices or channels number is zero\n"
            finally:
                d.kill()
    finally:
        shutil.rmtree(root, ignore_errors=True)


@pytest.mark.parametrize("name,text,message", [
    ("fxo.conf", None, b"fxo_init(): Config file syntax error in line 0\n"),
    ("rtp.conf", "rtp_prms = (\n(\"00\", 1, 1, \"on\" 0) );\n",
     b"audio_init(): Config file syntax error in line 2\n"),
    ("main.conf", "sip_registrar = \"r\"; sip_username = \"u\"; sip_password = \"p\";"
     " sip_uri = \"x\"; sip_chan = 26;\n",
     b"ATTENTION!! [26] is not FXS, as in /etc/kelp/main.conf.. EXIT\n"),
])
def test_configuration_failure_ends_the_start_with_255(router, name, text, message):
    path = os.path.join(router.root, "etc", "kelp", name)
    if text is None:
        os.unlink(path)
    else:
        with open(path, "w") as f:
            f.write(text)
    d = start(router, ["-d", "2"])
    assert d.status == 0
    assert d.wait(10) == 255
    assert message in d.stderr()
    assert not os.path.exists(socket_file(router.root))
    nodes = router.nodes()
    assert all(n["open"] == 0 for n in nodes.values()), nodes


# ---- the system log ----

SYSLOG = re.compile(r"<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d (kelp(?:\[\d+\])?): (.*)", re.S)
LOCAL5_INFO, LOCAL5_NOTICE, USER_NOTICE = 21 * 8 + 6, 21 * 8 + 5, 1 * 8 + 5


def run_with_syslog(sim, args, shutdown=False):
    """kelp in namespaces of its own with a private /dev/log; the
    messages as (priority, ident, text), the daemon's status, stderr."""
    helper = os.path.join(os.path.dirname(os.path.abspath(__file__)), "syslog_run.py")
    cmd = ["unshare", "-m", "-n", "/usr/bin/python3", helper, sim.root]
    if shutdown:
        cmd.append("--shutdown")
    r = subprocess.run(cmd + ["--", kelp_run.kelp_path()] + args, capture_output=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out["starter"] == 0
    msgs = []
    for line in out["syslog"]:
        m = SYSLOG.fullmatch(line)
        assert m, line
        msgs.append((int(m.group(1)), m.group(2), m.group(3)))
    return msgs, out["status"], out["stderr"]


def set_file(sim, name, text):
    with open(os.path.join(sim.root, "etc", "kelp", name), "w") as f:
        f.write(text)


def test_system_log_of_an_orderly_run(router):
    set_file(router, "main.conf", "log = 0;\n")
    msgs, status, err = run_with_syslog(router, [], shutdown=True)
    assert status == 0
    assert err == ""
    assert [(p, t) for p, _, t in msgs] == [(LOCAL5_INFO, "starting"), (LOCAL5_NOTICE, "terminated")]
    assert msgs[0][1] == msgs[1][1] and msgs[0][1].startswith("kelp[")


def test_system_log_at_the_configured_level(router):
    # level 3 from main.conf only once the configuration is read: no dump
    set_file(router, "main.conf", "log = 3;\n")
    msgs, status, _ = run_with_syslog(router, [], shutdown=True)
    assert status == 0
    texts = [t for _, _, t in msgs]
    assert texts[0] == "starting" and texts[-1] == "terminated"
    assert not any("=====" in t or "SIP net" in t for t in texts)
    assert all(p == LOCAL5_INFO for p, _, _ in msgs[:-1])


@pytest.mark.parametrize("log,seen", [(0, True), (-1, False)])
def test_errors_after_the_configuration_follow_its_level(router, log, seen):
    set_file(router, "main.conf", "log = %d;\n" % log)
    os.rmdir(os.path.join(router.root, "var"))
    with open(os.path.join(router.root, "var"), "w"):
        pass
    msgs, status, _ = run_with_syslog(router, [])
    assert status == 255
    texts = [t for _, _, t in msgs]
    expected = ["starting"] + (["Error getting info about /var/kelp/\n"] if seen else []) + ["terminated"]
    assert texts == expected


def test_configuration_errors_reach_the_system_log_at_level_0(router):
    os.unlink(os.path.join(router.root, "etc", "kelp", "fxo.conf"))
    msgs, status, _ = run_with_syslog(router, [])
    assert status == 255
    assert [(p, t) for p, _, t in msgs] == [
        (LOCAL5_INFO, "starting"),
        (LOCAL5_INFO, "fxo_init(): Config file syntax error in line 0\n"),
        (LOCAL5_NOTICE, "terminated")]


def test_with_d_only_terminated_reaches_the_system_log(router):
    msgs, status, err = run_with_syslog(router, ["-d", "3"], shutdown=True)
    assert status == 0
    assert msgs == [(USER_NOTICE, "kelp", "terminated")]
    assert DUMP in err.encode("latin-1")


def test_context_failure_ends_the_start_with_255(router):
    """Port 5060 taken in the daemon's network: the SIP stack can't be made."""
    ns = "kxv%d" % os.getpid()
    subprocess.run(["ip", "netns", "add", ns], check=True)
    blocker = None
    try:
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        blocker = subprocess.Popen(
            ["ip", "netns", "exec", ns, "/usr/bin/python3", "-c",
             "import socket, time\n"
             "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(('0.0.0.0', 5060))\n"
             "t = socket.socket(); t.bind(('0.0.0.0', 5060)); t.listen()\n"
             "print('ready', flush=True); time.sleep(60)\n"],
            stdout=subprocess.PIPE)
        assert blocker.stdout.readline() == b"ready\n"
        # a failed nua_create keeps blocks of its own: no leak report here
        d = kelp_run.Daemon(["-d", "0"], router.root, prefix=["ip", "netns", "exec", ns],
                            env={"ASAN_OPTIONS": "detect_leaks=0"})
        router.started.append(d)
        assert d.status == 0
        assert d.wait(15) == 255
        assert d.stderr() == b"Network is not initialized\n"
        assert not os.path.exists(socket_file(router.root))
        nodes = router.nodes()
        assert all(n["open"] == 0 for n in nodes.values()), nodes
    finally:
        if blocker:
            blocker.kill()
            blocker.wait()
        subprocess.run(["ip", "netns", "del", ns])
