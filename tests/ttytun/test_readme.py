"""The README's walk-through of ttytun with the serial-line simulator, as
written."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import readme_walk  # noqa: E402


def test_readme_walk_through(tmp_path):
    readme_walk.need("socat", "ss", "mktemp", "head", "printf", "wc")
    r = readme_walk.run("## Serial tunnel `ttytun`", tmp_path, port_line="PORT=7001")
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout == "hello\nin=DTR out=CD,DSR flags=0x0000 fail=none\n", r.stdout
    assert os.listdir(str(tmp_path)) == []
