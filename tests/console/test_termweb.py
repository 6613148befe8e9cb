"""termweb against a listener on its socket that records the request bytes
and answers with a canned reply."""
import os
import socket
import subprocess
import threading
import time

import pytest

from console_env import TERMWEB, Root, write_db


class Listener:
    """reply None: the connection is closed at once, unread, as the daemon
    does when every client slot is taken.  piece: the reply is written in
    pieces of that size, a moment apart."""

    def __init__(self, path, reply=b""):
        self.reply = reply
        self.piece = 0
        self.requests = []
        self.srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.srv.bind(path)
        self.srv.listen(4)
        self.srv.settimeout(0.1)
        self.stopping = False
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.stopping:
            try:
                conn, _ = self.srv.accept()
            except socket.timeout:
                continue
            if self.reply is None:
                conn.close()
                continue
            # termweb may take its time to send (it reads the database for
            # r after connecting); once bytes come, the rest follows at once
            conn.settimeout(20)
            data = b""
            try:
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                    conn.settimeout(0.3)
            except socket.timeout:
                pass
            self.requests.append(data)
            try:
                step = self.piece or len(self.reply) or 1
                for i in range(0, len(self.reply), step):
                    conn.sendall(self.reply[i:i + step])
                    if self.piece:
                        time.sleep(0.01)
            except OSError:
                pass
            conn.close()

    def stop(self):
        self.stopping = True
        self.thread.join()
        self.srv.close()


@pytest.fixture
def root():
    r = Root()
    write_db(r.db, {"sys_demon_buf_size": 4096})
    yield r
    r.stop_all()


@pytest.fixture
def listener(root):
    lst = Listener(root.sock_path)
    yield lst
    lst.stop()


def run(root, args=(), env=None, timeout=10):
    e = root.env(**(env or {}))
    return subprocess.run([TERMWEB] + list(args), env=e, capture_output=True, timeout=timeout)


ARGV_CASES = [
    # args, reply, request sent, output
    (["-pttyS12", "-r", "0"], b"abc", b"r;12;4096\0", b"abc\n"),
    (["-pttyS1", "-r", "10"], b"abc", b"r;1;10\0", b"abc\n"),
    (["-pttyS1", "-r", "9999"], b"abc", b"r;1;4096\0", b"abc\n"),
    (["-pttyS1", "-r", "x"], b"\xff", b"r;1;4096\0", b""),
    (["-pttyS1", "-r", "1"], b"\x00\xfe", b"r;1;1\0", b"\x00\xfe\n"),
    (["-pttyS3", "-w", "ls -l"], b"ls -l\r\nfile\r\n", b"w;3;ls -l;5;", b"ls -l\r\nfile\r\n"),
    (["-pttyS3", "-w", "a;b"], b"x", b"w;3;a;b;3;", b"x"),
    (["-pttyS3", "-w", "ls"], b"NONE\0", b"w;3;ls;2;", b""),
    (["-pttyS3", "-w", "ls"], b"", b"w;3;ls;2;", b""),
    (["-pttyS3", "-w", "ls"], b"ab\0cd", b"w;3;ls;2;", b"ab"),
    (["-pttyS2", "-t", "sh"], b"OK\0", b"t;2;sh;3;", b""),
    (["-pttyS2", "-c", "13"], b"xyq", b"c;2;\r;1;", b"xyq"),
    (["-pttyS2", "-c", "321"], b"NONE\0", b"c;2;A;1;", b""),
    (["-pttyS2", "-c", "0"], b"NONE\0", b"c;2;\0;1;", b""),
    (["-pttyS2", "-d", "x"], b"OK\0", b"d;2;\b;100;", b""),
    (["-p*", "-a"], b"{'ttylist':[]}", b"a", b"{'ttylist':[]}"),
    (["-p*", "-a", "x", "y"], b"{'ttylist':[]}", b"a", b"{'ttylist':[]}"),
    (["-pttyS1", "-z", "x"], b"", b"", b""),
]


@pytest.mark.parametrize("args,reply,sent,output", ARGV_CASES)
def test_command_line(root, listener, args, reply, sent, output):
    listener.reply = reply
    r = run(root, args)
    assert r.returncode == 0, r.stdout
    assert listener.requests == [sent]
    assert r.stdout == output


QUERY_CASES = [
    ("port=3;w;ls", b"ls\r\n", b"w;3;ls;2;", b"ls\r\n"),
    ("port=2;c;13", b"q", b"c;2;\r;1;", b"q"),
    ("port=12;r;0", b"abc", b"r;12;4096\0", b"abc\n"),
    ("port=0;a;", b"{'ttylist':[]}", b"a", b"{'ttylist':[]}"),
    ("port=5;d;", b"OK\0", b"d;5;\b;100;", b""),
    ("port=5;t;ca", b"OK\0", b"t;5;ca;3;", b""),
    ("port=1;w;a%20b", b"", b"w;1;a%20b;5;", b""),   # no URL decoding
    ("port=1;q;x", b"", b"", b""),
]


@pytest.mark.parametrize("query,reply,sent,output", QUERY_CASES)
def test_cgi_query(root, listener, query, reply, sent, output):
    listener.reply = reply
    r = run(root, env={"REQUEST_METHOD": "GET", "QUERY_STRING": query})
    assert r.returncode == 0, r.stdout
    assert listener.requests == [sent]
    assert r.stdout == output


BAD_QUERIES = [
    (None, b"Error: no QUERY_STRING\n"),
    ("", b"Error: bad QUERY_STRING\n"),
    ("port=x;w;ls", b"Error: bad QUERY_STRING\n"),
    ("port=3", b"Error: bad QUERY_STRING\n"),
    ("port=3;", b"Error: bad QUERY_STRING\n"),
    ("port=3;w", b"Error: bad QUERY_STRING\n"),
    ("port=99999999999999999999;r;0", b"Error: check port name\n"),
    ("port=1;w;" + "x" * 1004, b"Error: data too long\n"),
    ("port=1;w;" + "x" * 100000, b"Error: data too long\n"),
]


@pytest.mark.parametrize("query,output", BAD_QUERIES)
def test_malformed_query(root, listener, query, output):
    env = {"REQUEST_METHOD": "GET"}
    if query is not None:
        env["QUERY_STRING"] = query
    r = run(root, env=env)
    assert r.returncode == 255
    assert r.stdout == output
    assert r.stderr == b""          # the sanitizers stay silent
    assert listener.requests == []


def usage(prog):
    return (("Usage:\n     for read data form port: %s -pttyUSB0 -r 'how many bytes to read (0 - all buffer)'\n"
             "     for write data to port: %s -pttyUSB0 -w 'data to send'\n"
             "     for read data from all ports: %s -p* -a'\n") % (prog, prog, prog)).encode()


@pytest.mark.parametrize("args", [[], ["-pttyS1"], ["-xttyS1", "-r", "0"], ["p", "-r", "0"]])
def test_usage(root, listener, args):
    r = run(root, args)
    assert r.returncode == 255
    assert r.stdout == usage(TERMWEB)
    assert listener.requests == []


@pytest.mark.parametrize("args,output", [
    (["-pttyS", "-w", "x"], b"Error: check port name\n"),
    (["-pttyS1", "-w", "x" * 1004], b"Error: data too long\n"),
])
def test_bad_arguments(root, listener, args, output):
    r = run(root, args)
    assert r.returncode == 255
    assert r.stdout == output
    assert listener.requests == []


def test_no_daemon(root):
    r = run(root, ["-pttyS1", "-w", "x"])
    assert (r.returncode, r.stdout) == (255, b"Error: cannot connect to socket\n")


@pytest.mark.parametrize("letter", ["t", "c", "d"])
def test_reply_missing(root, listener, letter):
    r = run(root, ["-pttyS1", "-" + letter, "1"])
    assert (r.returncode, r.stdout) == (255, b"Error: cannot read from socket\n")


def test_buf_size_missing(root, listener):
    write_db(root.db, {"other": "x"})
    listener.reply = b"OK\0"
    r = run(root, ["-pttyS1", "-r", "0"])
    assert (r.returncode, r.stdout) == (255, b"Error: cannot read buf size from vst\n")
    r = run(root, ["-pttyS1", "-d", "0"])
    assert (r.returncode, r.stdout) == (0, b"")
    assert listener.requests == [b"", b"d;1;\b;100;"]


def test_reply_read_until_close(root, listener):
    # a long port list arrives in several pieces; all of it is printed,
    # also beyond 64 KiB, and up to a NUL only
    for n in (60000, 240000):
        text = b"{'ttylist':[{'dev':'ttyS0','text':'" + b"x" * n + b"'}]}"
        listener.reply = text
        listener.piece = 4096
        r = run(root, ["-p*", "-a"])
        assert (r.returncode, r.stdout) == (0, text), n
    listener.reply = b"x" * 70000 + b"\0yz"
    r = run(root, ["-p*", "-a"])
    assert (r.returncode, r.stdout) == (0, b"x" * 70000)
    # the r reply is cut at the buffer size
    write_db(root.db, {"sys_demon_buf_size": 8})
    listener.reply = b"0123456789"
    listener.piece = 3
    r = run(root, ["-pttyS1", "-r", "0"])
    assert r.stdout == b"01234567\n"
    listener.reply = b"ls\r\nfile\r\n"
    r = run(root, ["-pttyS1", "-w", "ls"])
    assert r.stdout == b"ls\r\nfile\r\n"


@pytest.mark.parametrize("args", [["-p*", "-a"], ["-pttyS1", "-r", "0"], ["-pttyS1", "-w", "x"],
                                  ["-pttyS1", "-c", "13"], ["-pttyS1", "-t", "x"]])
@pytest.mark.parametrize("reply", [None, b""])
def test_daemon_closing_without_an_answer(root, listener, args, reply):
    # a w answer that the daemon's filter emptied is no bytes, and no error
    listener.reply = reply
    r = run(root, args)
    if args[1] == "-w" and reply == b"":
        assert (r.returncode, r.stdout) == (0, b"")
        return
    assert r.returncode == 255, r.stdout
    assert r.stdout.startswith(b"Error: cannot "), r.stdout


@pytest.mark.parametrize("value,sent", [
    ("4096", b"r;1;4096\0"),
    (" 16x", b"r;1;16\0"),
    ("99999999999", None),          # beyond an int
    ("4294967297", None),           # wraps to 1 in an int
    ("2097152", None),              # more than the daemon takes
    ("1", None),
    ("-5", None),
    ("0x10", None),
])
def test_buf_size_read_as_the_daemon_reads_it(root, listener, value, sent):
    write_db(root.db, {"sys_demon_buf_size": value})
    listener.reply = b"\xff"
    r = run(root, ["-pttyS1", "-r", "0"])
    if sent is None:
        assert (r.returncode, r.stdout) == (255, b"Error: cannot read buf size from vst\n")
        assert listener.requests == [b""]
    else:
        assert (r.returncode, r.stdout) == (0, b"")
        assert listener.requests == [sent]
