"""The README's walk-through of the vst command, as written, for root and
for another user."""
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import readme_walk  # noqa: E402

HEADING = "## The configuration database `vst`"
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
OWN = "VST\nmine=1\nVST END\n"


def check(r, home, tmp):
    assert r.returncode == 0, r.stdout + r.stderr
    keys = ["sys_demon_buf_size=8192", "sys_demon_iface_name=ttyS0", "sys_demon_ttyS1_enable=1"]
    readme_walk.lines_in_order(r.stdout, keys + ["ttyS0"] + ["export " + k for k in keys] +
                               ['buf_size="8192"', 'iface_name="ttyS0"', 'ttyS1_enable="1"', "ttyS1",
                                "ntp_0=10.0.0.2", "not set", "vst", "vst.md5", "vst.res", "vst.res.md5"])
    # the user's own database is not touched, and nothing stays behind
    with open(os.path.join(home, ".vst")) as f:
        assert f.read() == OWN
    assert sorted(os.listdir(tmp)) == ([".vst"] if tmp == home else [])


def test_readme_walk_through(tmp_path):
    # tmp_path is HOME and TMPDIR of the walk-through
    (tmp_path / ".vst").write_text(OWN)
    check(readme_walk.run(HEADING, tmp_path), str(tmp_path), str(tmp_path))


def test_readme_walk_through_as_another_user():
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.skip("needs root and setpriv to run as another user")
    top = tempfile.mkdtemp(prefix="vst-readme-")
    try:
        os.chmod(top, 0o755)
        home, tmp = os.path.join(top, "home"), os.path.join(top, "tmp")
        for d in (home, tmp):
            os.mkdir(d)
            os.chown(d, 65534, 65534)
        with open(os.path.join(home, ".vst"), "w") as f:
            f.write(OWN)
        os.chown(os.path.join(home, ".vst"), 65534, 65534)
        probe = subprocess.run(NOBODY + [os.path.join(readme_walk.BUILD, "vst", "vst")],
                               capture_output=True, text=True)
        if not probe.stdout.startswith("Usage: "):
            pytest.skip("the build cannot be run as another user here: %s" % probe.stderr)
        env = dict(os.environ, B=readme_walk.BUILD, TMPDIR=tmp, HOME=home)
        for k in ("KX_ROOT", "VST"):
            env.pop(k, None)
        p = subprocess.run(NOBODY + ["bash", "-ec", readme_walk.CLEANUP + readme_walk.section(HEADING)],
                           env=env, capture_output=True, text=True, timeout=120)
        check(p, home, tmp)
    finally:
        shutil.rmtree(top)
