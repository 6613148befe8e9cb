"""portkeepd driven as a black box on pseudo-terminals and a test database."""
import fcntl
import itertools
import os
import random
import resource
import select
import signal
import socket
import stat
import subprocess
import termios
import threading
import time

import pytest

from console_env import (NOT_ENABLED, PORTKEEPD, PORTKEEPD_PLAIN, TERMWEB, Root, alive,
                         read_to_end, sigint_default, stop_pid, wait_for)


@pytest.fixture
def root():
    r = Root()
    yield r
    r.stop_all()


def feed(root, name, data):
    root.write_all(name, data)


def stops_within_a_second(pid, gone, seconds=1.0):
    """SIGTERM ends the daemon within `seconds`, timed to its own clean-up
    removing the file `gone` (the sanitizer's work at exit comes later)."""
    start = time.time()
    os.kill(pid, signal.SIGTERM)
    assert wait_for(lambda: not os.path.exists(gone), 10, step=0.005)
    took = time.time() - start
    assert wait_for(lambda: not alive(pid), 10)
    assert took < seconds


def idle_clients(root, n):
    clients = []
    for _ in range(n):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(root.sock_path)
        clients.append(s)
    return clients


def answer_later(root, name, expect, reply):
    """Equipment that answers `reply` once it has seen `expect`."""
    def run():
        got = root.read_master(name, len(expect))
        if got.endswith(expect):
            os.write(root.masters[name], reply)
    t = threading.Thread(target=run)
    t.start()
    return t


def test_port_list_escapes_and_drains(root):
    root.consoles([0, 3])
    root.start()
    feed(root, "ttyS3", b"a'b\r\n")
    assert root.request(b"a") == b"{'ttylist':[{'dev':'ttyS0','text':''},{'dev':'ttyS3','text':'a\\'bX'}]}".replace(b"X", b"\n")
    assert root.request(b"a") == b"{'ttylist':[{'dev':'ttyS0','text':''},{'dev':'ttyS3','text':''}]}"
    feed(root, "ttyS0", b'q"\\\x00\xe9')
    assert root.request(b"a") == b"{'ttylist':[{'dev':'ttyS0','text':'q\\\"\\\\\x00\xe9'},{'dev':'ttyS3','text':''}]}"


def test_port_list_without_ports(root):
    root.consoles([])
    root.start()
    assert root.request(b"a") == b"{'ttylist':[]}"


def test_only_enabled_port_opened_by_number(root):
    # ttyS5 exists but its key is 0; ttyS12 has two digits
    root.add_pty("ttyS5")
    root.consoles([3, 12], extra={"sys_demon_ttyS5_enable": "0"})
    root.start()
    feed(root, "ttyS12", b"twelve")
    # nobody reads ttyS5: a pass of the loop is all it gets
    os.write(root.masters["ttyS5"], b"five")
    time.sleep(0.3)
    assert root.request(b"a") == b"{'ttylist':[{'dev':'ttyS3','text':''},{'dev':'ttyS12','text':'twelve'}]}"


@pytest.mark.parametrize("req", [b"r;5;10\0", b"w;5;ls;2;", b"t;5;ab;3;", b"c;5;x;1;",
                                 b"d;5;\b;100;", b"r;16;10\0", b"r;99999999999;1\0",
                                 b"r;x;10\0", b"r;-1;10\0"])
def test_disabled_port_and_bad_index(root, req):
    root.consoles([0])
    root.start()
    assert root.request(req) == NOT_ENABLED
    assert len(NOT_ENABLED) == 50


def test_read_buffer(root):
    root.consoles([1])
    root.start()
    assert root.request(b"r;1;10\0") == b"\xff"
    feed(root, "ttyS1", b"abcd")
    assert root.request(b"r;1;2\0") == b"ab"
    assert root.request(b"r;1;0\0") == b""
    assert root.request(b"r;1;-3\0") == b""
    assert root.request(b"r;1;10\0") == b"cd"
    assert root.request(b"r;1;10\0") == b"\xff"


def test_ring_keeps_newest_bytes(root):
    root.consoles([1], buf_size=16)
    root.start()
    feed(root, "ttyS1", bytes(range(65, 65 + 20)))
    assert root.request(b"r;1;100\0") == bytes(range(65 + 5, 65 + 20))


@pytest.mark.parametrize("value", [None, "1", "0", "abc", "99999999999", "dup"])
def test_unusable_buf_size_keeps_4096(root, value):
    root.consoles([1], buf_size=None if value == "dup" else value)
    if value == "dup":
        with open(root.db) as f:
            text = f.read()
        with open(root.db, "w") as f:
            f.write(text.replace("VST\n", "VST\nsys_demon_buf_size=64\nsys_demon_buf_size=64\n"))
    root.start()
    feed(root, "ttyS1", b"x" * 5000)
    assert len(root.request(b"r;1;100000\0")) == 4095


def test_filter_on_the_ring(root):
    root.consoles([2])
    root.start()
    # split across two reads: ESC [ then 2 J
    feed(root, "ttyS2", b"one\x1b[")
    feed(root, "ttyS2", b"2Jtwo\x1b[1;31mred\x9b2J\x9c")
    assert root.request(b"r;2;100\0") == b"onetwored\x9c"


def test_write_returns_filtered_answer(root):
    root.consoles([4])
    root.start()
    t = answer_later(root, "ttyS4", b"ls", b"ls\r\n\x1b[1mfile\x1b[0m\r\n")
    assert root.request(b"w;4;ls;2;") == b"ls\r\nfile\r\n"
    t.join()


def test_write_to_silent_port_and_echo_suppression(root):
    root.consoles([4])
    root.start()
    start = time.time()
    assert root.request(b"w;4;ls;2;") == b"NONE\0"
    assert time.time() - start >= 0.9
    assert root.read_master("ttyS4", 2) == b"ls"
    # the echo arrives late: it is kept out of the ring, the output is not
    feed(root, "ttyS4", b"ls\r\n\r\nfile\r\n")
    assert root.request(b"r;4;100\0") == b"file\r\n"


def test_echo_split_over_reads(root):
    root.consoles([4])
    root.start()
    assert root.request(b"w;4;ls;2;") == b"NONE\0"
    feed(root, "ttyS4", b"l")
    feed(root, "ttyS4", b"s\r\nout")
    assert root.request(b"r;4;100\0") == b"out"


def test_write_answer_of_clear_screen_only(root):
    root.consoles([4])
    root.start()
    t = answer_later(root, "ttyS4", b"cls", b"\x1b[2J")
    assert root.request(b"w;4;cls;3;") == b""
    t.join()


@pytest.mark.parametrize("req,sent", [
    (b"w;4;ls;2;", b"ls"),
    (b"w;4;ls;1;", b"l"),
    (b"w;4;ls;999;", b"ls"),       # the length never reaches past the text
    (b"w;4;ls;-5;", b""),
    (b"w;4;a;b;2;", b""),          # ';' ends the text, the rest is the length
])
def test_write_length_field(root, req, sent):
    root.consoles([4])
    root.start()
    assert root.request(req) == b"NONE\0"
    assert root.drain_master("ttyS4") == sent


@pytest.mark.parametrize("req,sent", [
    (b"t;6;ab;3;", b"ab\t"),
    (b"t;6;ab;1;", b"\t"),
    (b"t;6;ab;500;", b"ab\t"),
    (b"d;6;\b;100;", b"\b" * 100),
    (b"d;6;zz;1;", b"\b" * 100),
])
def test_tab_and_erase(root, req, sent):
    root.consoles([6])
    root.start()
    assert root.request(req) == b"OK\0"
    assert root.read_master("ttyS6", len(sent)) == sent


def test_char_with_ring_bytes(root):
    root.consoles([7])
    root.start()
    feed(root, "ttyS7", b"xyz")
    t = answer_later(root, "ttyS7", b"\r", b"q")
    assert root.request(b"c;7;\r;3;") == b"xyq"
    t.join()
    assert root.request(b"r;7;10\0") == b"z"


def test_char_to_silent_port_keeps_ring(root):
    root.consoles([7])
    root.start()
    feed(root, "ttyS7", b"xyz")
    start = time.time()
    assert root.request(b"c;7;k;3;") == b"NONE\0"
    # 300 ms, not the 1 s of w; generous above for a loaded machine
    assert 0.25 <= time.time() - start < 5
    assert root.request(b"r;7;10\0") == b"xyz"
    assert root.drain_master("ttyS7") == b"k"


def test_char_semicolon_sends_nul(root):
    root.consoles([7])
    root.start()
    assert root.request(b"c;7;;;1;") == b"NONE\0"
    assert root.drain_master("ttyS7") == b"\0"


@pytest.mark.parametrize("req", [b"", b"x;0;1\0", b"w;0", b"w;0;ls", b"r;0", b"c;0;x"])
def test_no_reply(root, req):
    root.consoles([0])
    root.start()
    assert root.request(req) == b""
    # the daemon serves on
    assert root.request(b"r;0;1\0") == b"\xff"
    assert root.drain_master("ttyS0") == b""


def test_client_vanishing_during_write(root):
    root.consoles([4])
    pid = root.start()
    for _ in range(3):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(root.sock_path)
        s.sendall(b"w;4;ls;2;")
        s.close()
    time.sleep(3.5)
    assert alive(pid)
    assert root.request(b"a") == b"{'ttylist':[{'dev':'ttyS4','text':''}]}"


def test_more_clients_than_slots(root):
    root.consoles([0])
    pid = root.start()
    fds = len(os.listdir("/proc/%d/fd" % pid))
    idle = idle_clients(root, 12)
    time.sleep(1.5)
    for s in idle:
        s.close()
    # every slot is given back once the daemon has seen them go
    assert wait_for(lambda: len(os.listdir("/proc/%d/fd" % pid)) == fds)
    assert alive(pid)
    assert root.request(b"r;0;1\0") == b"\xff"
    for _ in range(15):
        root.request(b"r;0;1\0")
    assert len(os.listdir("/proc/%d/fd" % pid)) == fds


def proc_stat(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(") ", 1)[1].split()


def test_detached_without_controlling_terminal(root):
    root.consoles([0, 1])
    pid = root.start()
    st = proc_stat(pid)
    assert st[4] == "0"                 # tty_nr
    assert int(st[3]) == pid            # session leader (setsid)
    for n in (0, 1, 2):
        assert os.readlink("/proc/%d/fd/%d" % (pid, n)) == "/dev/null"
    assert os.readlink("/proc/%d/cwd" % pid) == "/"
    mode = stat.S_IMODE(os.stat(root.pid_path).st_mode)
    assert mode == 0o644


def test_hung_up_port_does_not_spin(root):
    root.consoles([0])
    pid = root.start()
    os.close(root.masters.pop("ttyS0"))
    time.sleep(0.5)
    before = sum(int(x) for x in proc_stat(pid)[11:13])
    time.sleep(2)
    after = sum(int(x) for x in proc_stat(pid)[11:13])
    assert after - before < 20           # clock ticks of CPU in 2 s
    assert root.request(b"a") == b"{'ttylist':[{'dev':'ttyS0','text':''}]}"


def test_sigterm_cleans_up(root):
    root.consoles([0])
    pid = root.start()
    assert os.path.exists(root.sock_path) and os.path.exists(root.pid_path)
    os.kill(pid, signal.SIGTERM)
    assert wait_for(lambda: not alive(pid))
    assert not os.path.exists(root.sock_path)
    assert not os.path.exists(root.pid_path)


def test_sigint_in_foreground_exits_zero(root):
    root.consoles([0])
    p = root.start_foreground()
    p.send_signal(signal.SIGINT)
    assert p.wait(10) == 0
    assert not os.path.exists(root.sock_path)
    assert not os.path.exists(root.pid_path)


def test_pid_file_of_live_process(root):
    root.consoles([0])
    sleeper = subprocess.Popen(["sleep", "30"])
    try:
        with open(root.pid_path, "w") as f:
            f.write("%d\n" % sleeper.pid)
        r = subprocess.run([PORTKEEPD, "-v"], env=root.env(), capture_output=True, timeout=10)
        assert r.returncode == 0
        assert r.stdout == b"file locked by process with pid=%d\n" % sleeper.pid
        assert not os.path.exists(root.sock_path)
        # the same number written in hex is read alike
        with open(root.pid_path, "w") as f:
            f.write("0x%x\n" % sleeper.pid)
        r = root.start(check=False)
        assert r.returncode == 0 and not os.path.exists(root.sock_path)
    finally:
        sleeper.kill()
        sleeper.wait()


def dead_pid():
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


@pytest.mark.parametrize("content", ["dead", "", "garbage\n", "0\n", "-1\n"])
def test_stale_pid_file_is_replaced(root, content):
    root.consoles([0])
    if content == "dead":
        content = "%d\n" % dead_pid()
    with open(root.pid_path, "w") as f:
        f.write(content)
    # a socket file left behind goes with it
    with open(root.sock_path, "w") as f:
        f.write("")
    pid = root.start()
    assert root.request(b"a") == b"{'ttylist':[{'dev':'ttyS0','text':''}]}"
    assert alive(pid)


def test_second_start_while_running(root):
    root.consoles([0])
    pid = root.start()
    r = subprocess.run([PORTKEEPD], env=root.env(), capture_output=True, timeout=10)
    assert r.returncode == 0
    with open(root.pid_path) as f:
        assert int(f.read()) == pid
    assert root.request(b"r;0;1\0") == b"\xff"


def test_concurrent_starts_only_one_wins(root):
    root.consoles([0])
    procs = [subprocess.Popen([PORTKEEPD], env=root.env()) for _ in range(6)]
    for p in procs:
        assert p.wait(20) == 0
    with open(root.pid_path) as f:
        pid = int(f.read())
    root.pids.append(pid)

    def running():
        return [int(d) for d in os.listdir("/proc") if d.isdigit() and alive(int(d))
                and os.path.exists("/proc/%s/exe" % d)
                and proc_exe(int(d)) == os.path.realpath(PORTKEEPD)
                and root.path in proc_environ(int(d))]
    # the losers end on their own, the sanitizer's exit work taking a while
    wait_for(lambda: running() == [pid])
    assert running() == [pid]


def proc_exe(pid):
    try:
        return os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return ""


def proc_environ(pid):
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            return f.read().decode("latin-1")
    except OSError:
        return ""


def test_bind_failure_ends_start(root):
    root.consoles([0])
    os.rmdir(os.path.join(root.path, "tmp"))
    r = root.start(check=False)
    assert r.returncode != 0
    assert b"bind" in r.stderr
    assert not os.path.exists(root.pid_path)


def test_foreground_dump(root):
    root.consoles([0])
    p = root.start_foreground()
    os.write(root.masters["ttyS0"], b"a_\x1bc")
    root.settle("ttyS0")
    assert root.request(b"r;0;9\0") == b"a_"
    assert root.request(b"w;0;ls;2;") == b"NONE\0"
    t = answer_later(root, "ttyS0", b"ls\r", b"z\x9b")
    assert root.request(b"c;0;\r;1;") == b"z"
    t.join()
    p.send_signal(signal.SIGTERM)
    assert p.wait(10) == 0
    out = p.stdout.read()
    assert b"from port readed (4 byte): 61[a] 5f[_] 1b 63[c] \n" in out
    assert b"from socket readed:(1 byte) a\n" in out
    assert b"from socket readed:(6 byte) r;0;9\n" in out
    assert b"In port write 2 byte: [6c 73 ]\n" in out
    assert b"from port readed (2 byte): 7a[z] ffffff9b \n\n===-101[\x9b]ffffff9b====\n" in out
    assert b"time = 0." in out


def test_control_bytes_reach_the_ring(root):
    # ^C, ^\ and ^Z from the equipment are output, not signals that flush
    # what came before them; SUB (^Z) is then dropped by the filter alone
    root.consoles([1])
    root.start()
    feed(root, "ttyS1", b"before\x03after\x1cquit\x1asusp")
    assert root.request(b"r;1;100\0") == b"before\x03after\x1cquitsusp"


def test_console_that_does_not_read(root):
    # the equipment never reads: the daemon writes what the port takes and
    # drops the rest, and goes on serving every port
    root.consoles([0, 1])
    pid = root.start()
    text = b"x" * 1003
    for i in range(60):
        assert root.request(b"t;1;%s;1004;" % text, timeout=3) == b"OK\0", i
        assert root.request(b"r;0;1\0", timeout=3) == b"\xff", i
    assert root.request(b"d;1;\b;100;", timeout=3) == b"OK\0"
    took = len(root.drain_master("ttyS1"))
    assert 0 < took < 60 * 1004
    stops_within_a_second(pid, root.sock_path)
    assert not os.path.exists(root.sock_path)


def test_sigterm_during_queued_waits(root):
    # five writes to a silent port queue five 1 s waits; a stop does not
    # wait for them
    root.consoles([4])
    pid = root.start()
    clients = idle_clients(root, 5)
    for s in clients:
        s.sendall(b"w;4;ls;2;")
    # the port has the first write: the daemon is in its wait
    assert root.read_master("ttyS4", 2).startswith(b"ls")
    stops_within_a_second(pid, root.pid_path)
    for s in clients:
        s.close()
    assert not os.path.exists(root.pid_path)


def test_sigterm_while_a_client_does_not_read(root):
    # a port list far larger than the socket buffer, to a client that
    # never reads: the write waits, and a stop ends it
    root.consoles([0], buf_size=1024 * 1024)
    pid = root.start()
    root.write_all("ttyS0", b"\\" * (400 * 1024))   # escaped, each byte doubles
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(root.sock_path)
    s.sendall(b"a")
    # the reply has begun: the rest waits for a client that never reads
    # (for PK_CLIENT_STALL_MS, 5 s), which a stop does not
    assert wait_for(lambda: fcntl.ioctl(s, termios.FIONREAD, b"\0\0\0\0") != b"\0\0\0\0")
    stops_within_a_second(pid, root.pid_path, seconds=2.5)
    s.close()


def test_long_port_list_reaches_a_reading_client(root):
    # far more than the socket takes at once: the rest follows as the
    # client reads
    root.consoles([0], buf_size=1024 * 1024)
    root.start()
    text = bytes(b"abcdefghij"[i % 10] for i in range(600 * 1024))
    root.write_all("ttyS0", text)
    assert root.request(b"a") == b"{'ttylist':[{'dev':'ttyS0','text':'" + text + b"'}]}"
    # termweb prints all of it, and nothing is left behind
    root.write_all("ttyS0", text)
    r = subprocess.run([TERMWEB, "-p*", "-a"], env=root.env(), capture_output=True, timeout=20)
    assert (r.returncode, r.stdout) == (0, b"{'ttylist':[{'dev':'ttyS0','text':'" + text + b"'}]}")
    assert root.request(b"a") == b"{'ttylist':[{'dev':'ttyS0','text':''}]}"


def pattern(n, size, alphabet=b"abcdefghij"):
    return bytes(alphabet[(i + n) % len(alphabet)] for i in range(size))


def never_reading(root, req, gone=False):
    """A client that sends `req` and reads nothing; returns once the daemon
    has begun the reply (it sits in the socket).  A client `gone` has shut
    its reading side first: the daemon can send it nothing."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(root.sock_path)
    if gone:
        s.shutdown(socket.SHUT_RD)
    s.sendall(req)
    if not gone:
        assert wait_for(lambda: fcntl.ioctl(s, termios.FIONREAD, b"\0\0\0\0") != b"\0\0\0\0")
    return s


def read_after_cut(s):
    """Waits until the daemon has cut the client, then reads what the
    socket had taken for it."""
    p = select.poll()
    p.register(s, 0)
    assert p.poll(20000), "never cut"
    s.settimeout(5)
    return read_to_end(s)


def test_clients_that_do_not_read_hold_nobody(root):
    # ten replies of 600 KB to clients that never read: far more than their
    # sockets take, and they wait; everyone else is served meanwhile
    root.consoles(range(12), buf_size=1024 * 1024)
    root.start()
    for n in range(10):
        root.write_all("ttyS%d" % n, pattern(n, 600 * 1024))
    stuck = [never_reading(root, b"r;%d;1048576\0" % n) for n in range(10)]
    start = time.time()
    os.write(root.masters["ttyS10"], b"fresh")
    root.settle("ttyS10", timeout=10)
    assert root.request(b"r;10;100\0", timeout=3) == b"fresh"
    assert root.request(b"r;11;1\0", timeout=3) == b"\xff"
    # a client stalled takes up to PK_CLIENT_STALL_MS (5 s) before its cut
    assert time.time() - start < 2.5
    for s in stuck:
        s.close()


def test_slow_reader_gets_its_whole_reply(root):
    # a client that keeps reading, however slowly, is not cut: the time-out
    # runs from the last bytes it took, not from the request
    root.consoles([0], buf_size=1024 * 1024)
    root.start()
    text = pattern(0, 900 * 1024)
    root.write_all("ttyS0", text)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(root.sock_path)
    s.sendall(b"r;0;1048576\0")
    s.settimeout(10)
    got = b""
    start = time.time()
    while True:
        chunk = s.recv(64 * 1024)
        if not chunk:
            break
        got += chunk
        time.sleep(0.5)
    s.close()
    assert time.time() - start > 6     # longer than PK_CLIENT_STALL_MS
    assert got == text


def unescape(text):
    out = bytearray()
    i = 0
    while i < len(text):
        if text[i:i + 1] == b"\\":
            i += 1
            if i == len(text):
                break        # half an escape: its byte was not sent whole
        out += text[i:i + 1]
        i += 1
    return bytes(out)


LIST_HEAD = b"{'ttylist':[{'dev':'ttyS0','text':'"


def list_text(reply):
    assert reply.startswith(LIST_HEAD)
    reply = reply[len(LIST_HEAD):]
    if reply.endswith(b"'}]}"):
        reply = reply[:-4]
    return unescape(reply)


# request, the ring bytes in what a client got, the port's answer
CUT_CASES = [
    ("r", lambda got: got, None),
    ("a", list_text, None),
    ("c", lambda got: got, b"q"),
]


@pytest.mark.parametrize("gone", [False, True], ids=["stops reading", "gone before the reply"])
@pytest.mark.parametrize("letter,ring_part,answer", CUT_CASES, ids=[c[0] for c in CUT_CASES])
def test_cut_client_leaves_its_ring_bytes_to_the_next(root, letter, ring_part, answer, gone):
    # a client that stops reading is cut; what its socket never took goes
    # back to the ring, before anything that came since
    root.consoles([0], buf_size=1024 * 1024)
    root.start()
    # quotes and backslashes: escaped in the port list, two bytes each
    text = pattern(0, 600 * 1024, b"ab\\'c\"de\n")
    root.write_all("ttyS0", text)
    if answer:
        t = answer_later(root, "ttyS0", b"x", answer)
    req = {"r": b"r;0;1048576\0", "a": b"a", "c": b"c;0;x;%d;" % (len(text) + 1)}[letter]
    s = never_reading(root, req, gone)
    if answer:
        t.join()
        # the daemon has read the answer alone: what comes next is the
        # ring's, not part of the answer
        root.settle("ttyS0")
    feed(root, "ttyS0", b"NEW")
    got = read_after_cut(s)
    if gone:
        assert got == b""
    else:
        got = ring_part(got)
        assert 0 < len(got) < len(text)
    rest = root.request(b"r;0;1048576\0")
    assert got + rest == text + b"NEW"


# Each client's bytes in a letter range of their own, so that the ring
# shows whose they are; the port's newest bytes are digits.
CLIENT_ALPHABETS = [b"abcdefgh", b"ijklmnop", b"qrstuvwx"]
NEWEST = b"0123456789"
# what a client's socket holds ahead of its reads, and so loses when it
# closes without reading (the daemon asks for a 16 kB send buffer, which
# the kernel doubles; it held some 219 kB by default)
LOST_AT_MOST = 48 * 1024


def check_order(ring, parts, newest, cap):
    """`ring` must be what is left of `parts` (one per client, oldest first)
    and then `newest`, in that order: of each part no more than its first
    LOST_AT_MOST bytes gone, and on a full ring (`cap` bytes) the oldest
    of them all.  Returns how many bytes each client lost."""
    assert ring.endswith(newest[-cap:]), "the port's newest bytes are not last"
    ring = ring[:len(ring) - len(newest)]
    lost = []
    for n, part in enumerate(parts):
        alphabet = CLIENT_ALPHABETS[n]
        run = 0
        while run < len(ring) and ring[run] in alphabet:
            run += 1
        got, ring = ring[:run], ring[run:]
        assert part.endswith(got), "client %d's bytes out of order" % (n + 1)
        lost.append(len(part) - len(got))
    assert ring == b"", "bytes of the clients out of their order"
    total = sum(len(p) for p in parts) + len(newest)
    # every byte gone from the front: on a full ring the oldest went;
    # after the first client with some bytes kept, each lost only what
    # its socket held
    kept = [n for n, l in enumerate(lost) if l < len(parts[n])]
    full = total - sum(lost) > cap or (kept and lost[kept[0]] > LOST_AT_MOST)
    for n in range(len(parts)):
        if full and (not kept or n <= kept[0]):
            continue
        assert lost[n] <= LOST_AT_MOST, "client %d lost %d bytes" % (n + 1, lost[n])
    return lost


def daemon_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


CUT_ORDERS = [order for n in (1, 2, 3) for order in itertools.permutations(range(n))]


@pytest.mark.parametrize("ring", ["roomy", "full"])
@pytest.mark.parametrize("letter", ["r", "a"])
@pytest.mark.parametrize("order", CUT_ORDERS, ids=["cut " + "".join(str(n + 1) for n in o)
                                                    for o in CUT_ORDERS])
def test_clients_cut_in_any_order_leave_the_ports_order(root, letter, ring, order):
    # each client takes what the port sent since the last one and stops
    # reading; then the port sends more, and the clients close in `order`.
    # The ring holds what they did not get and the newest bytes, in the
    # order the port sent them, and when that is more than the ring holds,
    # the oldest go
    size = {"roomy": 1024 * 1024, "full": 80 * 1024}[ring]
    cap = size - 1
    ports = [0, 1] if letter == "a" else [0]
    root.consoles(ports, buf_size=size)
    pid = root.start()
    sizes = {0: 64 * 1024, 1: 8 * 1024}
    parts = {p: [] for p in ports}
    clients = []
    for n in range(len(order)):
        for p in ports:
            parts[p].append(pattern(n, sizes[p], CLIENT_ALPHABETS[n]))
            root.write_all("ttyS%d" % p, parts[p][-1])
        req = b"a" if letter == "a" else b"r;0;1048576\0"
        clients.append(never_reading(root, req))
    newest = pattern(0, 40 * 1024, NEWEST)
    for p in ports:
        root.write_all("ttyS%d" % p, newest)
    base = daemon_fds(pid)
    for k, n in enumerate(order):
        clients[n].close()
        # the daemon has seen this one go before the next goes
        assert wait_for(lambda: daemon_fds(pid) <= base - k - 1)
    for p in ports:
        left = root.request(b"r;%d;1048576\0" % p)
        lost = check_order(left, parts[p], newest, cap)
        if p == 1:
            # the port list's text for port 0 came first: nothing of port 1
            # was in any socket
            assert lost == [0] * len(order) or ring == "full"


def vm_size(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmSize for %d" % pid)


def test_port_list_short_of_memory(root):
    # 1 MB rings on all 16 ports: a list of them all escaped is 32 MB
    root.consoles(range(16), buf_size=1024 * 1024)
    r = subprocess.run([PORTKEEPD_PLAIN], env=root.env(), capture_output=True, timeout=20)
    assert r.returncode == 0, r.stderr
    pid = int(open(root.pid_path).read())
    root.pids.append(pid)
    empty = b"{'ttylist':[" + b",".join(b"{'dev':'ttyS%d','text':''}" % n
                                        for n in range(16)) + b"]}"
    assert root.request(b"a") == empty   # what serving takes once is had now
    # little more address space than the daemon has
    resource.prlimit(pid, resource.RLIMIT_AS, (vm_size(pid) + 512 * 1024, resource.RLIM_INFINITY))
    for _ in range(3):
        assert root.request(b"a") == empty
    # a list that needs more than is left: that client is told, the rings
    # are kept and the daemon goes on
    root.write_all("ttyS3", b"\\" * (600 * 1024))
    assert root.request(b"a") == b"Error: cannot allocate memory\n\0"
    assert alive(pid) and root.request(b"r;3;1;") == b"\\"
    resource.prlimit(pid, resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    full = root.request(b"a")
    assert full.count(b"\\\\") == 600 * 1024 - 1 and len(full) == len(empty) + 2 * (600 * 1024 - 1)


def termweb_with_every_slot_taken(root, pid, args, tries=5):
    """termweb while idle clients hold every slot (they connect first, so
    the daemon takes them first).  A try counts only if they still held
    them when termweb was done: on a loaded machine the daemon's idle
    limit of 5 s may come first."""
    base = len(os.listdir("/proc/%d/fd" % pid))
    for _ in range(tries):
        clients = idle_clients(root, 10)
        try:
            r = subprocess.run([TERMWEB] + args, env=root.env(), capture_output=True, timeout=10)
            # an idle client is sent nothing: readable is dropped
            held = not select.select(clients, [], [], 0)[0]
        finally:
            for s in clients:
                s.close()
        assert wait_for(lambda: len(os.listdir("/proc/%d/fd" % pid)) == base)
        if held:
            return r
    pytest.fail("the idle clients were dropped before termweb was done, %d times" % tries)


def test_idle_clients_are_dropped(root):
    root.consoles([0], buf_size=4096)
    pid = root.start()
    # every slot taken: the daemon closes the connection unserved, and
    # termweb says so instead of printing nothing
    for args in (["-p*", "-a"], ["-pttyS0", "-r", "0"], ["-pttyS0", "-w", "x"]):
        r = termweb_with_every_slot_taken(root, pid, args)
        assert r.returncode == 255, (args, r.stdout)
        assert r.stdout.startswith(b"Error: "), (args, r.stdout)
    # within 5 s and a pass of the loop the idle ones are gone
    clients = idle_clients(root, 10)
    for s in clients:
        s.settimeout(8)
        assert s.recv(1) == b""
        s.close()
    r = subprocess.run([TERMWEB, "-p*", "-a"], env=root.env(), capture_output=True, timeout=10)
    assert (r.returncode, r.stdout) == (0, b"{'ttylist':[{'dev':'ttyS0','text':''}]}")
    assert alive(pid)


def wchan(pid):
    try:
        with open("/proc/%d/wchan" % pid) as f:
            return f.read()
    except OSError:
        return ""


def daemons_of(root):
    """Live portkeepd processes of this test's KX_ROOT."""
    mark = ("KX_ROOT=%s" % root.path).encode()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                prog = f.read().split(b"\0")[0]
            with open("/proc/%s/environ" % name, "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if os.path.basename(prog).startswith(b"portkeepd") and mark in env and alive(int(name)):
            found.append(int(name))
    return found


# moments after the start at which a stop comes: before the daemon reaches
# the wait for the database lock, as it enters it, and during it
STOP_DELAYS = [0, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.4]


def stop_moments(tries):
    rnd = random.Random()
    # the first ones come before the daemon can have taken SIGINT
    return [0, 0.0005] + [rnd.choice(STOP_DELAYS) * rnd.uniform(0.5, 1.5) for _ in range(tries - 2)]


@pytest.fixture
def sigint_ignored():
    """The test run as in the background of a script (`cmd &`), which has
    SIGINT ignored: what the test starts must not inherit that."""
    old = signal.signal(signal.SIGINT, signal.SIG_IGN)
    yield
    signal.signal(signal.SIGINT, old)


def test_stop_at_any_moment_while_the_database_lock_is_held(root, sigint_ignored):
    root.consoles([0])
    with open(root.db) as held:
        fcntl.flock(held, fcntl.LOCK_EX)   # as a `vst list | sleep` would
        for delay in stop_moments(30):
            start = subprocess.Popen([PORTKEEPD], env=root.env(), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
            root.procs.append(start)
            assert wait_for(lambda: os.path.exists(root.pid_path) and
                            open(root.pid_path).read().strip() != "")
            pid = int(open(root.pid_path).read())
            root.pids.append(pid)
            time.sleep(delay)
            os.kill(pid, signal.SIGTERM)
            assert wait_for(lambda: not alive(pid), 5), "stopped %.4f s after the start" % delay
            # the start command does not report a daemon that never served
            _, err = start.communicate(timeout=5)
            assert start.returncode == 1 and b"daemon ended during start" in err
            assert not os.path.exists(root.pid_path) and not os.path.exists(root.sock_path)

        for delay in stop_moments(10):
            fg = subprocess.Popen([PORTKEEPD, "-v"], env=root.env(), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, preexec_fn=sigint_default)
            root.procs.append(fg)
            time.sleep(delay)
            fg.send_signal(signal.SIGINT)
            # a stop before the daemon took SIGINT ends it all the same
            assert fg.wait(5) in (0, -signal.SIGINT), "stopped %.4f s after the start" % delay
            assert not os.path.exists(root.pid_path) and not os.path.exists(root.sock_path)


def start_command(root):
    start = subprocess.Popen([PORTKEEPD], env=root.env(), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, preexec_fn=sigint_default)
    root.procs.append(start)
    return start


def test_stopped_start_ends_its_daemon(root, sigint_ignored):
    root.consoles([0])
    with open(root.db) as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        for n, delay in enumerate(stop_moments(20)):
            start = start_command(root)
            time.sleep(delay)
            # Ctrl-C reaches the start command alone: its daemon has a
            # session of its own
            start.send_signal(signal.SIGINT if n % 2 == 0 else signal.SIGTERM)
            # ended while the lock is still held, and not as a success;
            # the daemon has ended when the start command returns
            try:
                start.communicate(timeout=10)
                left = daemons_of(root)
            finally:
                for pid in daemons_of(root):
                    stop_pid(pid)
            moment = "stopped %.4f s after the start" % delay
            assert start.returncode != 0, moment
            assert left == [], moment
            assert not os.path.exists(root.pid_path) and not os.path.exists(root.sock_path), moment


def proc_state(pid):
    return proc_stat(pid)[0]


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_start_stopped_once_its_daemon_serves(root, sig):
    # the daemon closes its end of the start pipe when it serves: a stop
    # of the start command that comes after that waits for the daemon too
    root.consoles([0])
    held = open(root.db)
    fcntl.flock(held, fcntl.LOCK_EX)
    start = start_command(root)
    assert wait_for(lambda: os.path.exists(root.pid_path) and
                    open(root.pid_path).read().strip() != "")
    daemon = int(open(root.pid_path).read())
    root.pids.append(daemon)
    # the start command waits for its daemon, which waits for the lock
    assert wait_for(lambda: "poll" in wchan(start.pid))
    os.kill(start.pid, signal.SIGSTOP)
    assert wait_for(lambda: proc_state(start.pid) == "T")
    held.close()
    assert wait_for(lambda: os.path.exists(root.sock_path) and root.request(b"a").startswith(b"{"))
    # the daemon is held where it would end, and the start command sees its
    # stop only now, with the daemon's "serving" waiting in the pipe
    os.kill(daemon, signal.SIGSTOP)
    assert wait_for(lambda: proc_state(daemon) == "T")
    os.kill(start.pid, sig)
    os.kill(start.pid, signal.SIGCONT)
    assert wait_for(lambda: start.poll() is not None or wchan(start.pid) == "do_wait")
    assert start.poll() is None, "returned while its daemon ran"
    os.kill(daemon, signal.SIGCONT)
    _, err = start.communicate(timeout=10)
    assert start.returncode == 1 and b"start stopped" in err
    assert not alive(daemon)
    assert not os.path.exists(root.pid_path) and not os.path.exists(root.sock_path)


def test_sigterm_while_the_dump_is_not_read(root):
    root.consoles([0])
    p = root.start_foreground()
    # each byte from the port takes a few of the dump: the pipe fills, and
    # the daemon waits in the write
    fd = root.masters["ttyS0"]
    end = time.time() + 30
    while "pipe_write" not in wchan(p.pid):
        assert time.time() < end and p.poll() is None
        try:
            os.write(fd, b"y" * 4096)
        except BlockingIOError:
            time.sleep(0.01)
    p.send_signal(signal.SIGTERM)
    assert p.wait(5) == 0
    assert not os.path.exists(root.sock_path) and not os.path.exists(root.pid_path)


def test_port_settings(root):
    import termios
    root.consoles([0])
    fd = os.open(root.slaves["ttyS0"], os.O_RDWR | os.O_NOCTTY)
    try:
        # the opposite of what the daemon sets, so that each setting shows
        attrs = termios.tcgetattr(fd)
        attrs[0] |= termios.ICRNL | termios.IXON | termios.IXANY | termios.IXOFF
        attrs[1] &= ~termios.ONLCR
        attrs[2] &= ~(termios.HUPCL | termios.CRTSCTS)
        attrs[3] |= termios.ICANON | termios.ECHO | termios.ECHONL | termios.ECHOCTL | termios.ISIG
        attrs[6][termios.VMIN] = 0
        attrs[6][termios.VTIME] = 5
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
        root.start()
        iflag, oflag, cflag, lflag, _, _, cc = termios.tcgetattr(fd)
    finally:
        os.close(fd)
    assert iflag & (termios.ICRNL | termios.IXON | termios.IXANY | termios.IXOFF) == 0
    assert oflag & termios.ONLCR
    assert cflag & (termios.HUPCL | termios.CRTSCTS) == termios.HUPCL | termios.CRTSCTS
    assert lflag & (termios.ICANON | termios.ECHO | termios.ECHONL | termios.ECHOCTL |
                    termios.ISIG) == 0
    assert (cc[termios.VMIN], cc[termios.VTIME]) == (1, 0)


def fill_fds_from(low):
    """For the child: every descriptor from low up to FD_SETSIZE taken, as
    by a parent that leaks them."""
    def fill():
        null = os.open("/dev/null", os.O_RDONLY)
        for fd in range(low, 1024):
            if fd != null:
                os.dup2(null, fd)
        if null >= low:
            os.dup2(null, 1023 if null != 1023 else 1022)
    return fill


def test_client_beyond_the_select_set_is_refused(root):
    root.consoles([0])
    r = subprocess.run([PORTKEEPD], env=root.env(), capture_output=True, timeout=20,
                       close_fds=False, preexec_fn=fill_fds_from(12))
    assert r.returncode == 0, r.stderr
    pid = int(open(root.pid_path).read())
    root.pids.append(pid)
    used = {int(n) for n in os.listdir("/proc/%d/fd" % pid)}
    holes = [fd for fd in range(1024) if fd not in used]
    assert len(holes) < 10        # fewer than the client slots
    clients = idle_clients(root, len(holes))
    # the next one would be descriptor 1024, which select cannot watch
    extra = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    extra.settimeout(3)
    extra.connect(root.sock_path)
    try:
        got = extra.recv(1)
    except ConnectionResetError:   # closed unserved, either way
        got = b""
    assert got == b""
    extra.close()
    for s in clients:
        s.close()
    # once the daemon has seen them go, their descriptors serve again
    assert wait_for(lambda: len(os.listdir("/proc/%d/fd" % pid)) <= len(used))
    assert alive(pid)
    assert root.request(b"a") == b"{'ttylist':[{'dev':'ttyS0','text':''}]}"
