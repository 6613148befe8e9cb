"""Runs the voice daemon kelp under a temporary KX_ROOT and follows the
detached daemon: this process becomes a child subreaper, so the daemon
that kelp forks off is re-parented here and its exit status can be read."""

import ctypes
import os
import signal
import subprocess
import time

PR_SET_CHILD_SUBREAPER = 36

_libc = ctypes.CDLL(None, use_errno=True)
_libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def kelp_path():
    return os.path.join(os.environ.get("KX_BUILD_DIR", "build"), "voice", "kelp")


def _children():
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
        # the command may hold blanks; the fields after it do not
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == me:
            out.append(int(d))
    return out


class Daemon:
    """One start of kelp: the starting process's status and output, and
    the detached daemon, if it started."""

    def __init__(self, args, root, netns=True, env=None, timeout=30, prefix=None,
                 err_path=None):
        self.root = root
        self.out_path = os.path.join(root, "kelp.stdout")
        self.err_path = err_path or os.path.join(root, "kelp.stderr")
        e = dict(os.environ)
        e["KX_ROOT"] = root
        if env:
            e.update(env)
        cmd = [kelp_path()] + list(args)
        if prefix:
            cmd = list(prefix) + cmd
        elif netns:
            # port 5060 of every address: each daemon gets a network of its own
            cmd = ["unshare", "-n", "sh", "-c",
                   'ip link set lo up && exec "$0" "$@"'] + cmd
        before = set(_children())
        with open(self.out_path, "wb") as out, open(self.err_path, "ab") as err:
            p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=err, env=e, cwd=root)
            self.status = p.wait(timeout=timeout)
        # the daemon is the only new child once its parent ended; a start
        # that fails has waited for its daemon's end
        self.pid = None
        deadline = time.time() + 10
        while self.status == 0 and time.time() < deadline:
            kids = [k for k in _children() if k not in before]
            if kids:
                self.pid = kids[0]
                break
            time.sleep(0.01)
        self.exit_status = None

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read()

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read()

    def running(self):
        return self.pid is not None and self.exit_status is None

    def wait(self, timeout=30):
        """Exit status of the daemon (a negative signal number when killed)."""
        if self.pid is None or self.exit_status is not None:
            return self.exit_status
        deadline = time.time() + timeout
        while time.time() < deadline:
            pid, st = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.exit_status = os.waitstatus_to_exitcode(st)
                return self.exit_status
            time.sleep(0.02)
        raise TimeoutError("kelp did not end")

    def wait_log(self, text, timeout=30):
        """Waits until standard error holds `text` (bytes)."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.stderr():
                return True
            if self.pid is not None and self.exit_status is None:
                pid, st = os.waitpid(self.pid, os.WNOHANG)
                if pid:
                    self.exit_status = os.waitstatus_to_exitcode(st)
            if self.exit_status is not None:
                return text in self.stderr()
            time.sleep(0.02)
        return False

    def kill(self):
        if self.running():
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.wait()
