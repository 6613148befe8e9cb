"""The README's walk-through of tsx5_cfg on the serial card stand-in, as
written."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import readme_walk  # noqa: E402


def test_readme_walk_through(tmp_path):
    r = readme_walk.run("## Serial card ports: `tsx5_cfg`", tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    node = r.stdout.split("\n")[0]
    assert node.startswith(str(tmp_path)) and node.endswith("/ttyT0:"), r.stdout
    shown = "%s\nHardware Flow Control: %s\nModem Control Signals Forwarding: %s\n"
    assert r.stdout == (shown % (node, "disabled", "disabled") + shown % (node, "enabled", "disabled")
                        + "0x0001\n"), r.stdout
    assert os.listdir(str(tmp_path)) == []
