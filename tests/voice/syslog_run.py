"""Runs kelp once with a system log of its own and prints what happened as
JSON: the system log lines, standard error, the start command's and the
daemon's exit status.

    unshare -m -n python3 syslog_run.py ROOT [--shutdown] -- KELP ARGS...

Started in a private mount and network namespace: a tmpfs covers /dev
there, with the host's null, zero, random and urandom bound into it and a
datagram socket of ours at /dev/log, so nothing of the host changes and
the mounts go with the namespace.  kelp's daemon is re-parented to this
process (a child subreaper), which collects its status."""

import ctypes
import json
import os
import socket
import subprocess
import sys
import threading
import time

PR_SET_CHILD_SUBREAPER = 36


def sh(*args):
    subprocess.run(list(args), check=True)


def private_dev(root):
    host = os.path.join(root, "hostdev")
    os.makedirs(host, exist_ok=True)
    sh("mount", "--make-rprivate", "/")
    sh("mount", "--bind", "/dev", host)
    sh("mount", "-t", "tmpfs", "tmpfs", "/dev")
    for n in ("null", "zero", "random", "urandom"):
        open("/dev/" + n, "w").close()
        sh("mount", "--bind", os.path.join(host, n), "/dev/" + n)
    sh("ip", "link", "set", "lo", "up")


def children():
    me = os.getpid()
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                stat = f.read()
        except OSError:
            continue
        if int(stat[stat.rindex(")") + 2:].split()[1]) == me:
            out.append(int(d))
    return out


def main():
    root = sys.argv[1]
    shutdown = "--shutdown" in sys.argv
    cmd = sys.argv[sys.argv.index("--") + 1:]
    private_dev(root)

    lines = []
    log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    log.bind("/dev/log")
    log.settimeout(0.1)
    done = threading.Event()

    def listen():
        while not done.is_set():
            try:
                lines.append(log.recv(4096).decode("latin-1"))
            except socket.timeout:
                pass

    t = threading.Thread(target=listen)
    t.start()

    ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    err_path = os.path.join(root, "kelp.stderr")
    with open(err_path, "wb") as err:
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=err, env=dict(os.environ, KX_ROOT=root))
        starter = p.wait(timeout=30)
    sock = os.path.join(root, "var", "kelp", "kelp-socket")
    status = None
    answer = None
    deadline = time.time() + 30
    # a refused start has waited for its daemon's end
    while starter == 0 and time.time() < deadline:
        pid, st = os.waitpid(-1, os.WNOHANG)
        if pid:
            status = os.waitstatus_to_exitcode(st)
            break
        if shutdown and answer is None and os.path.exists(sock):
            c = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            c.bind(os.path.join(root, "client.sock"))
            c.settimeout(15)
            c.sendto(b"shutdown\0", sock)
            answer = c.recv(1000).decode()
            c.close()
        time.sleep(0.02)
    if starter == 0 and status is None:
        # still running: end our own children (the daemon) the hard way
        for pid in children():
            try:
                os.kill(pid, 9)
            except OSError:
                pass
            os.waitpid(pid, 0)
    done.set()
    t.join()
    # the daemon has ended: all it logged is queued by now
    log.setblocking(False)
    while True:
        try:
            lines.append(log.recv(4096).decode("latin-1"))
        except BlockingIOError:
            break
    with open(err_path, "rb") as f:
        stderr = f.read().decode("latin-1")
    print(json.dumps({"starter": starter, "status": status, "syslog": lines,
                      "stderr": stderr, "answer": answer}))


if __name__ == "__main__":
    main()
