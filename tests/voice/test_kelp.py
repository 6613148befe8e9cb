"""Black-box tests of the voice daemon kelp against a simulated router:
detaching, log levels, the event loop, orderly shutdown, the control
socket file, start failures."""

import os
import signal
import subprocess
import sys
import tempfile
import shutil
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import kelp_run  # noqa: E402
from kelp_env import DUMP, Telsim, ask, socket_file, start, wait_socket  # noqa: E402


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
    status = {}
    with open("/proc/%d/status" % d.pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            status[k] = v.strip()
    assert status["Umask"] == "0000"
    ignored = int(status["SigIgn"], 16)
    for sig in (signal.SIGHUP, signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU, signal.SIGPIPE):
        assert ignored & (1 << (sig - 1)), sig
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGCHLD):
        assert not ignored & (1 << (sig - 1)), sig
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
    assert d.wait(30) == 0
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
    # the file is there all along: it answers once the new daemon's bind
    # has replaced it
    answer = None
    deadline = time.time() + 30
    while answer is None and time.time() < deadline and d2.running():
        try:
            answer = ask(router.root, b"jbt\0")
        except ConnectionRefusedError:
            time.sleep(0.02)
    assert d2.running()
    assert answer.startswith(b"Channel up/down: 0 / 4\n")


def write_conf(router, name, text):
    path = os.path.join(router.root, "etc", "kelp", name)
    if text is None:
        os.unlink(path)
    else:
        with open(path, "w") as f:
            f.write(text)


def var_is_a_file(router):
    os.rmdir(os.path.join(router.root, "var"))
    with open(os.path.join(router.root, "var"), "w"):
        pass


def socket_in_use(router):
    first = start(router, ["-d", "0"])
    assert wait_socket(first)
    return first


# ports 24, 25 FXS; 26, 27 VF
VF = ["5:sv--"]
ALAW = '"aLaw", "20", 8, "rtp", "adaptive", "on", 1, 20, 10, 60'


def vf_trunk(router, firmware=True, pair_router="1"):
    """Ports 26 and 27 a voice-frequency trunk to `pair_router`."""
    write_conf(router, "voicef.conf", 'voice_freq = ( ("26", "%s", "27", %s) );\n'
               % (pair_router, ALAW))
    if firmware:
        os.makedirs(os.path.join(router.root, "lib", "firmware"), exist_ok=True)
        with open(os.path.join(router.root, "lib", "firmware", "cramfw_vfn4.bin"), "wb") as f:
            f.write(bytes(range(64)))


# Every way a start is refused once kelp has forked: the command that
# started it ends with the daemon's status and its message, no daemon is
# left, and what it opened is closed again.
@pytest.mark.parametrize("router,setup,message", [
    pytest.param(None, lambda r: write_conf(r, "fxo.conf", None),
                 b"fxo_init(): Config file syntax error in line 0\n", id="missing fxo.conf"),
    pytest.param(None, lambda r: write_conf(r, "rtp.conf", "rtp_prms = (\n(\"00\", 1, 1, \"on\" 0) );\n"),
                 b"audio_init(): Config file syntax error in line 2\n", id="rtp.conf syntax"),
    pytest.param(None, lambda r: write_conf(
        r, "main.conf", "rtp_port_first = 20000;\nrtp_port_last = 20100;\n"
        "sip_registrar = \"r\"; sip_username = \"u\"; sip_password = \"p\";"
        " sip_uri = \"x\"; sip_chan = 26;\n"),
        b"ATTENTION!! [26] is not FXS, as in /etc/kelp/main.conf.. EXIT\n", id="account port not FXS"),
    pytest.param(None, lambda r: write_conf(r, "main.conf", ""),
                 b"main(): no port for RTP in range [0,0] (rtp_port_first, rtp_port_last in"
                 b" /etc/kelp/main.conf)\n", id="no RTP range"),
    pytest.param(None, lambda r: write_conf(r, "main.conf", "rtp_port_first = 20100;\nrtp_port_last = 20000;\n"),
                 b"main(): no port for RTP in range [20100,20000]", id="RTP range reversed"),
    pytest.param(VF, lambda r: vf_trunk(r, firmware=False),
                 b"kelp_atab_create(): can`t init channel with given CRAM\n", id="VF without firmware"),
    pytest.param(VF, lambda r: vf_trunk(r, pair_router="9"),
                 b"ERROR: Can`t place VF-call\n", id="VF partner unknown"),
    pytest.param(None, var_is_a_file, b"Error getting info about /var/kelp/\n", id="no control directory"),
    pytest.param(None, socket_in_use, b"Error: can`t bind socket (98)\n", id="control socket in use"),
], indirect=["router"])
def test_refused_start_ends_the_start_command_with_255(router, setup, message):
    first = setup(router)
    d = start(router, ["-d", "2"])
    assert d.status == 255, d.stderr()
    assert message in d.stderr()
    assert d.pid is None, "a daemon was left running"
    if first:
        # the running daemon keeps its socket and answers
        assert first.running()
        assert ask(router.root, b"jbt\0").startswith(b"Channel up/down: 0 / 4\n")
        return
    assert not os.path.exists(socket_file(router.root))
    nodes = router.nodes()
    assert all(n["open"] == 0 for n in nodes.values()), nodes


def children_of(pid):
    out = []
    for d in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % d) as f:
                stat = f.read()
        except (OSError, ValueError):
            continue
        if d.isdigit() and int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
            out.append(int(d))
    return out


def test_daemon_killed_during_its_start_ends_the_start_command(router):
    """The simulator held: the daemon waits on the boards, not yet ready."""
    router.proc.send_signal(signal.SIGSTOP)
    try:
        env = dict(os.environ, KX_ROOT=router.root)
        p = subprocess.Popen([kelp_run.kelp_path(), "-d", "0"], env=env, cwd=router.root,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        deadline = time.time() + 10
        kids = []
        while not kids and time.time() < deadline:
            kids = children_of(p.pid)
            time.sleep(0.02)
        assert kids, "no daemon forked"
        time.sleep(0.3)
        assert p.poll() is None, "the start command did not wait for its daemon"
        os.kill(kids[0], signal.SIGKILL)
        err = p.communicate(timeout=30)[1]
    finally:
        router.proc.send_signal(signal.SIGCONT)
    assert p.returncode == 128 + signal.SIGKILL
    assert err == b"kelp: daemon ended by signal 9 (Killed) before it was ready\n"


def test_refused_start_from_a_caller_that_ignores_sigchld(router):
    """An ignored SIGCHLD is inherited, and would take the daemon's status."""
    write_conf(router, "main.conf", "")
    env = dict(os.environ, KX_ROOT=router.root)
    r = subprocess.run([kelp_run.kelp_path(), "-d", "0"], env=env,
                       cwd=router.root, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=30,
                       preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
    assert r.returncode == 255, r.stderr
    assert r.stderr.startswith(b"main(): no port for RTP in range [0,0]")


def test_start_with_no_boards_fails_with_the_library_message(tmp_path):
    root = tempfile.mkdtemp(prefix="kxv", dir="/tmp")
    try:
        with Telsim(root):
            d = kelp_run.Daemon(["-d", "0"], root)
            try:
                assert d.status == 255
                assert d.pid is None
                assert d.stderr() == b"main(): devices or channels number is zero\n"
            finally:
                d.kill()
    finally:
        shutil.rmtree(root, ignore_errors=True)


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
        assert d.status == 255
        assert d.pid is None
        assert d.stderr() == b"Network is not initialized\n"
        assert not os.path.exists(socket_file(router.root))
        nodes = router.nodes()
        assert all(n["open"] == 0 for n in nodes.values()), nodes
    finally:
        if blocker:
            blocker.kill()
            blocker.wait()
        subprocess.run(["ip", "netns", "del", ns])
