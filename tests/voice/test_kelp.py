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


def test_second_daemon_does_not_take_the_socket_of_a_running_one(router):
    d = start(router, ["-d", "0"])
    assert wait_socket(d)
    d2 = start(router, ["-d", "0"])
    assert d2.wait(30) == 255
    assert d2.stderr() == b"Error: can`t bind socket (98)\n"
    assert d.running()
    assert ask(router.root, b"jbt\0").startswith(b"Channel up/down: 0 / 4\n")


def test_start_with_no_boards_fails_with_the_library_message(tmp_path):
    root = tempfile.mkdtemp(prefix="kxv", dir="/tmp")
    try:
        with Telsim(root):
            d = kelp_run.Daemon(["-d", "0"], root)
            try:
                assert d.status == 0
                assert d.wait(30) == 255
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
    assert d.wait(30) == 255
    assert message in d.stderr()
    assert not os.path.exists(socket_file(router.root))
    nodes = router.nodes()
    assert all(n["open"] == 0 for n in nodes.values()), nodes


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
        assert d.wait(30) == 255
        assert d.stderr() == b"Network is not initialized\n"
        assert not os.path.exists(socket_file(router.root))
        nodes = router.nodes()
        assert all(n["open"] == 0 for n in nodes.values()), nodes
    finally:
        if blocker:
            blocker.kill()
            blocker.wait()
        subprocess.run(["ip", "netns", "del", ns])
