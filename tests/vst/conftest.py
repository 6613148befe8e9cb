import hashlib
import os
import subprocess
import tempfile

import pytest


def vst_binary():
    build = os.environ.get("KX_BUILD_DIR")
    if not build:
        pytest.skip("KX_BUILD_DIR not set")
    path = os.path.join(build, "vst", "vst")
    if not os.path.exists(path):
        pytest.skip("vst not built")
    return path


def plain_vst_binary():
    """The command without the sanitizers, which take more address space
    than a memory limit leaves: the sanitizer build has a copy of it."""
    path = os.path.join(os.path.dirname(vst_binary()), "vst_plain")
    return path if os.path.exists(path) else vst_binary()


class Router:
    """One KX_ROOT with its own /etc/vst."""

    def __init__(self, root):
        self.root = str(root)
        self.etc = os.path.join(self.root, "etc")
        self.db = os.path.join(self.etc, "vst")
        self.res = os.path.join(self.etc, "vst.res")
        os.makedirs(self.etc)
        os.makedirs(os.path.join(self.root, "tmp"))
        self.vst = vst_binary()
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "KX_ROOT": self.root,
            "HOME": self.root,
            "TMPDIR": os.path.join(self.root, "tmp"),
            # A sanitizer report gets a status of its own: a crash must not
            # pass for an orderly failure (status 1).
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=1") + ":exitcode=86",
            "UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", "print_stacktrace=1") + ":exitcode=86",
        }

    def write_db(self, text):
        with open(self.db, "wb") as f:
            f.write(text.encode("latin-1") if isinstance(text, str) else text)

    def db_text(self):
        with open(self.db, "rb") as f:
            return f.read().decode("latin-1")

    def read(self, path):
        with open(path, "rb") as f:
            return f.read().decode("latin-1")

    def run(self, *args, env=None, stdin=None, prog=None):
        e = dict(self.env)
        if env:
            e.update(env)
        p = subprocess.run([prog or self.vst, *args], env=e, input=stdin,
                           capture_output=True, timeout=30)
        return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")

    def md5(self, path):
        with open(path, "rb") as f:
            return hashlib.md5(f.read()).hexdigest() + "\n"


def db_of(pairs):
    return "VST\n" + "".join("%s=%s\n" % kv for kv in pairs) + "VST END\n"


@pytest.fixture
def router():
    # A directory of our own, removed also after a failure.
    with tempfile.TemporaryDirectory(prefix="vst-test-") as root:
        yield Router(root)


_NAMED = {"a": "\a", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t", "v": "\v"}


def unescape(s):
    out, i = [], 0
    while i < len(s):
        c = s[i]
        i += 1
        if c != "\\":
            out.append(c)
            continue
        if i == len(s):
            break
        if s[i] in "01234567":
            j = i
            while j < len(s) and j - i < 3 and s[j] in "01234567":
                j += 1
            out.append(chr(int(s[i:j], 8) & 0xff))
            i = j
            continue
        out.append(_NAMED.get(s[i], s[i]))
        i += 1
    return "".join(out)


def parse_db(text):
    """Entries of a database text written by the store (strictly formed)."""
    lines = text.split("\n")
    assert lines[0] == "VST" and lines[-2] == "VST END" and lines[-1] == ""
    pairs = []
    for line in lines[1:-2]:
        k, v = line.split("=", 1)  # the store escapes every '=' of a key
        pairs.append((unescape(k), unescape(v)))
    assert [k for k, _ in pairs] == sorted(k for k, _ in pairs)
    return pairs
