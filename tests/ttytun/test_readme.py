"""The README's walk-through of ttytun with the serial-line simulator, as
written."""
import os
import shutil
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import readme_walk  # noqa: E402

pytestmark = pytest.mark.skipif(not (shutil.which("socat") and shutil.which("ss")),
                                reason="socat and ss needed")


def test_readme_walk_through(tmp_path):
    r = readme_walk.run("## Serial tunnel `ttytun`", tmp_path, port_line="PORT=7001")
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout == "hello\nin=DTR out=CD,DSR flags=0x0000 fail=none\n", r.stdout
    assert os.listdir(str(tmp_path)) == []
