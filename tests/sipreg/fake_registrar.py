"""A scripted SIP server on a UDP (and optionally a TCP) socket: answers each request with what
the test's function returns, and keeps every request it got."""

import re
import threading
import time


def header_lines(msg, name):
    return re.findall(r"(?im)^(?:%s):[^\r\n]*" % name, msg)


class FakeServer:
    def __init__(self, sock, answer, tcp=None):
        """answer(method, msg, n) -> (status, phrase, extra header lines) or
        None; tcp: a listening TCP socket served the same way."""
        self.sock = sock
        self.tcp = tcp
        self.answer = answer
        self.requests = []   # (time, method, text)
        self.received = None  # address a NAT would show: put on our Via
        self.stop = False
        self.t = threading.Thread(target=self._run, daemon=True)
        self.sock.settimeout(0.2)
        self.t.start()
        self.tt = None
        if tcp:
            tcp.settimeout(0.05)
            self.tt = threading.Thread(target=self._run_tcp, daemon=True)
            self.tt.start()

    def _run(self):
        while not self.stop:
            try:
                data, addr = self.sock.recvfrom(65536)
            except OSError:
                continue
            reply = self.handle(data.decode("latin-1"))
            if reply:
                self.sock.sendto(reply, addr)

    def _run_tcp(self):
        conns = []
        while not self.stop:
            try:
                c, _ = self.tcp.accept()
                c.settimeout(0.05)
                conns.append([c, b""])
            except OSError:
                pass
            for item in conns:
                try:
                    chunk = item[0].recv(65536)
                except OSError:
                    continue
                item[1] += chunk
                while b"\r\n\r\n" in item[1]:
                    head, rest = item[1].split(b"\r\n\r\n", 1)
                    m = re.search(rb"(?im)^(?:Content-Length|l):\s*(\d+)", head)
                    n = int(m.group(1)) if m else 0
                    if len(rest) < n:
                        break
                    item[1] = rest[n:]
                    reply = self.handle((head + b"\r\n\r\n" + rest[:n]).decode("latin-1"))
                    if reply:
                        item[0].sendall(reply)
        for c, _ in conns:
            c.close()

    def handle(self, msg):
        """The answer to one message, or None."""
        msg = msg.lstrip("\r\n")
        if not msg:
            return None
        first = msg.split("\r\n", 1)[0]
        if first.startswith("SIP/2.0"):
            return None
        method = first.split(" ", 1)[0]
        self.requests.append((time.time(), method, msg))
        n = sum(1 for r in self.requests if r[1] == method)
        if method == "ACK":
            return None
        a = self.answer(method, msg, n)
        if not a:
            return None
        status, phrase, extra = a
        to = header_lines(msg, "To|t")[0]
        if ";tag=" not in to and status > 100:
            to += ";tag=fake%d" % n
        lines = ["SIP/2.0 %d %s" % (status, phrase)]
        vias = header_lines(msg, "Via|v")
        if self.received and vias:
            vias[0] += ";received=%s" % self.received
        lines += vias
        lines += header_lines(msg, "From|f") + [to]
        lines += header_lines(msg, "Call-ID|i") + header_lines(msg, "CSeq")
        lines += list(extra) + ["Content-Length: 0", "", ""]
        return "\r\n".join(lines).encode()

    def methods(self):
        return [m for _, m, _ in self.requests]

    def close(self):
        self.stop = True
        self.t.join()
        self.sock.close()
        if self.tt:
            self.tt.join()
            self.tcp.close()
