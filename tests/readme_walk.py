"""Runs a walk-through of the README as it is written: the shell block of
one section, with B the build folder.  A step that fails ends the run; the
trap then stops what the walk-through started (background jobs, daemons
by their pid files) and removes its root."""

import os
import re
import shutil
import socket
import subprocess

import pytest

SOURCE = os.environ.get("KX_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
BUILD = os.environ.get("KX_BUILD_DIR", "")

CLEANUP = """trap 'exit 143' TERM
trap 'rc=$?; set +e
if [ $rc != 0 ] && [ -d "$KX_ROOT" ]; then
  for f in $KX_ROOT/var/run/*.pid; do [ -s "$f" ] && kill $(cat "$f"); done 2>/dev/null
  kill $(jobs -p) 2>/dev/null; wait; rm -rf "$KX_ROOT"
fi; exit $rc' EXIT
"""


def section(heading):
    """The shell block of the README section with this heading."""
    with open(os.path.join(SOURCE, "README.md")) as f:
        text = f.read()
    start = text.index("\n" + heading + "\n")
    end = text.find("\n## ", start + 1)
    m = re.compile(r"```sh\n(.*?)```", re.S).search(text, start, end if end >= 0 else len(text))
    assert m, "no walk-through under " + heading
    return m.group(1)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def run(heading, tmp_path, port_line=None, timeout=120):
    """Runs the walk-through; port_line: its `PORT=N` line, given a free
    port instead (the machine's other users may hold N).  The result."""
    script = section(heading)
    if port_line:
        assert ("\n" + port_line + "\n") in script, port_line
        script = script.replace("\n" + port_line + "\n", "\nPORT=%d\n" % free_port())
    env = dict(os.environ, B=BUILD, TMPDIR=str(tmp_path), HOME=str(tmp_path))
    for k in ("KX_ROOT", "VST", "REQUEST_METHOD", "QUERY_STRING"):
        env.pop(k, None)
    return run_script(CLEANUP + script, env, timeout)


def run_script(script, env, timeout):
    """bash -e on the script; one that does not end in time is ended with
    SIGTERM, so that its trap still cleans up, and fails."""
    p = subprocess.Popen(["bash", "-ec", script], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.terminate()
        out, err = p.communicate(timeout=30)
        raise AssertionError("the walk-through did not end within %d s:\n%s%s" % (timeout, out, err))
    return subprocess.CompletedProcess(p.args, p.returncode, out, err)


def lines_in_order(out, expected):
    """Every expected line of the output, in this order."""
    got = out.split("\n")
    pos = 0
    for e in expected:
        assert e in got[pos:], "missing %r after line %d of:\n%s" % (e, pos, out)
        pos = got.index(e, pos) + 1


def setup_packages():
    """The packages scripts/setup installs."""
    with open(os.path.join(SOURCE, "scripts", "setup")) as f:
        m = re.search(r"^pkgs=\((.*?)^\)", f.read(), re.S | re.M)
    assert m, "no package list in scripts/setup"
    return set(m.group(1).split())


def package_of(path):
    """The Debian package that owns a program's file, or None."""
    names = [path, os.path.realpath(path)]
    # with /bin a link to /usr/bin, the package may list either
    for n in list(names):
        if n.startswith("/usr/"):
            names.append(n[4:])
    for n in names:
        r = subprocess.run(["dpkg-query", "-S", n], capture_output=True, text=True)
        if r.returncode == 0:
            return r.stdout.split(":")[0].split(",")[0].strip()
    return None


def need(*commands):
    """Fails, never skips, where a command that a walk-through runs is
    missing or comes from no package that scripts/setup installs (or that
    every Debian system has): a walk-through without it would hang or be
    left untried."""
    wanted = setup_packages()
    for c in commands:
        path = shutil.which(c) or shutil.which(c, path="/usr/sbin:/sbin")
        if not path:
            pytest.fail("%s is not installed (scripts/setup installs what the walk-throughs run)" % c)
        pkg = package_of(path)
        if pkg in wanted:
            continue
        essential = pkg and subprocess.run(["dpkg-query", "-W", "-f=${Essential}", pkg],
                                           capture_output=True, text=True).stdout == "yes"
        assert essential, "%s comes from %s, which scripts/setup does not install" % (c, pkg)
