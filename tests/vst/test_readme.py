"""The README's walk-through of the vst command, as written."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import readme_walk  # noqa: E402

# a user other than root has ~/.vst, not /etc/vst
pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="the walk-through runs as root")


def test_readme_walk_through(tmp_path):
    r = readme_walk.run("## The configuration database `vst`", tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    keys = ["sys_demon_buf_size=8192", "sys_demon_iface_name=ttyS0", "sys_demon_ttyS1_enable=1"]
    readme_walk.lines_in_order(r.stdout, keys + ["ttyS0"] + ["export " + k for k in keys] +
                               ['buf_size="8192"', 'iface_name="ttyS0"', 'ttyS1_enable="1"', "ttyS1",
                                "ntp_0=10.0.0.2", "not set", "vst", "vst.md5", "vst.res", "vst.res.md5"])
    assert os.listdir(str(tmp_path)) == []
