"""Black-box tests of the voice daemon kelp's command line: the options
that end at once, and starts that end at the board library."""

import os
import re
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import kelp_run  # noqa: E402

USAGE = (b"Usage: kelp [OPTION]\nSIP VoIP User agent Daemon.\n\n"
         b"Mandatory arguments to long options are mandatory for short options too.\n"
         b"  -h, --help         display this help and exit\n"
         b"  -V, --version      displey current version and license info\n"
         b"  -d, --debug        set the debug level (form 0 to 9)\n\n"
         b"\tExecution example :\n\tkelp -d9\n"
         b"\tMeans, that you wont start daemon in debug mode with \n"
         b"\t\t\tmaximum debug output.\n\n"
         b"Report bugs to <")
INVALID = b"kelp : invalid option\nTry 'kelp --help' for more information.\n"
VERSION = re.compile(rb"^kelp-0\.1, built \[[A-Z][a-z]{2} [ 0-9]\d \d{4}\]-\[\d\d:\d\d:\d\d\]\n\n.+",
                     re.S)


@pytest.fixture
def root(tmp_path):
    return str(tmp_path)


def run(args, root):
    env = dict(os.environ, KX_ROOT=root)
    return subprocess.run([kelp_run.kelp_path()] + args, env=env, capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=30)


@pytest.mark.parametrize("args,status,out,err", [
    (["-h"], 0, "usage", b""),
    (["--help"], 0, "usage", b""),
    (["-V"], 0, "version", b""),
    (["--version"], 0, "version", b""),
    (["-h", "-V"], 0, "usage", b""),
    (["-V", "-h"], 0, "version", b""),
    (["stray", "-h"], 0, "usage", b""),
    (["-x"], 1, b"", INVALID),
    (["--bogus"], 1, b"", INVALID),
    (["-d"], 1, b"", INVALID),
    (["--debug"], 1, b"", INVALID),
    (["-x", "-h"], 1, b"", INVALID),
])
def test_options_that_end_at_once(root, args, status, out, err):
    r = run(args, root)
    assert r.returncode == status
    assert r.stderr == err
    if out == "usage":
        assert r.stdout.startswith(USAGE)
        assert re.fullmatch(rb"[^>\n]+>\.\n", r.stdout[len(USAGE):])
    elif out == "version":
        assert VERSION.match(r.stdout), r.stdout
    else:
        assert r.stdout == out


# Without a board node the start ends at the board library, with its
# message at level 0 on standard error (kept open by -d) and status 255
# from the command that started it.
@pytest.mark.parametrize("args", [
    ["-d", "0"], ["-d", "3", "-h"], ["-d", "15"], ["-d", "-3"], ["-d", "abc"], ["--debug=9"],
])
def test_start_without_board_node_fails_with_the_library_message(root, args):
    d = kelp_run.Daemon(args, root, netns=False)
    try:
        assert d.status == 255
        assert d.pid is None
        assert d.stderr() == b"main(): opening board device node\n"
        assert d.stdout() == b""
    finally:
        d.kill()


def test_start_without_d_logs_nothing_on_standard_error(root):
    d = kelp_run.Daemon([], root, netns=False)
    try:
        assert d.status == 255
        assert d.stderr() == b""
    finally:
        d.kill()
