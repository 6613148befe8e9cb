"""End to end: lighttpd runs termweb as a CGI program against a real
portkeepd; an HTTP client reads a console and types into it."""
import os
import shutil
import socket
import subprocess
import threading
import time
import urllib.request

import pytest

from console_env import TERMWEB, Root, wait_for

LIGHTTPD = shutil.which("lighttpd") or "/usr/sbin/lighttpd"
WRAPPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "termweb.cgi")


@pytest.fixture(autouse=True)
def lighttpd_installed():
    # a missing server fails the tests rather than leaving them untried
    if not os.path.exists(LIGHTTPD):
        pytest.fail("lighttpd is not installed (scripts/setup installs it)")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class WebServer:
    def __init__(self, root):
        self.dir = os.path.join(root.path, "www")
        os.makedirs(self.dir)
        shutil.copy(WRAPPER, os.path.join(self.dir, "termweb.cgi"))
        self.proc = None
        for _ in range(5):
            self.port = free_port()
            conf = os.path.join(root.path, "lighttpd.conf")
            with open(conf, "w") as f:
                f.write(f"""
server.modules = ("mod_cgi", "mod_setenv")
server.document-root = "{self.dir}"
server.bind = "127.0.0.1"
server.port = {self.port}
server.errorlog = "{root.path}/lighttpd-error.log"
cgi.assign = (".cgi" => "/bin/sh")
setenv.add-environment = ("KX_ROOT" => "{root.path}", "VST" => "{root.db}", "TERMWEB" => "{TERMWEB}")
""")
            self.proc = subprocess.Popen([LIGHTTPD, "-D", "-f", conf], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE)
            if wait_for(lambda: self.proc.poll() is not None or self.listening(), 10) and \
                    self.proc.poll() is None:
                return
            self.proc.wait()
        raise RuntimeError("lighttpd did not start: %r" % self.proc.stderr.read())

    def listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
            return True
        except OSError:
            return False

    def get(self, query):
        url = "http://127.0.0.1:%d/termweb.cgi?%s" % (self.port, query)
        with urllib.request.urlopen(url, timeout=10) as r:
            assert r.status == 200
            return r.read()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def bed():
    root = Root()
    root.consoles([0, 2], buf_size=4096)
    root.start()
    web = WebServer(root)
    yield root, web
    web.stop()
    root.stop_all()


def test_read_and_type_through_the_web(bed):
    root, web = bed
    os.write(root.masters["ttyS2"], b"\x1b[2JRouter login: ")
    root.settle("ttyS2")
    assert web.get("port=0;a;") == b"{'ttylist':[{'dev':'ttyS0','text':''},{'dev':'ttyS2','text':'Router login: '}]}"

    os.write(root.masters["ttyS2"], b"more output\r\n")
    root.settle("ttyS2")
    assert web.get("port=2;r;0") == b"more output\r\n\n"
    assert web.get("port=2;r;0") == b""

    # typing a command: the equipment sees it and answers
    def equipment():
        got = root.read_master("ttyS2", 4)
        if got == b"show":
            os.write(root.masters["ttyS2"], b"show\r\nall fine\r\n")
    t = threading.Thread(target=equipment)
    t.start()
    assert web.get("port=2;w;show") == b"show\r\nall fine\r\n"
    t.join()

    # the Enter key as a character code
    body = web.get("port=2;c;13")
    assert root.read_master("ttyS2", 1) == b"\r"
    assert body == b""                      # a silent port prints nothing


def test_errors_reach_the_page(bed):
    root, web = bed
    assert web.get("port=7;r;0") == b"We do not listen requsted port, enable it in vst\n\0\n"
    assert web.get("nothing") == b"Error: bad QUERY_STRING\n"
