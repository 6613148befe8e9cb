"""scripts/test and scripts/demo as a user other than root: each stops at
once with its reason, before it installs or builds anything."""

import os
import shutil
import subprocess
import tempfile

import pytest

SOURCE = os.environ.get("KX_SOURCE_DIR",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


@pytest.fixture
def fake_bin():
    """A folder whose cmake, sudo and apt-get only say that they ran."""
    d = tempfile.mkdtemp(prefix="kx-scripts-")
    os.chmod(d, 0o755)
    for name in ("cmake", "sudo", "apt-get"):
        path = os.path.join(d, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\necho \"ran %s\" >&2\nexit 1\n" % name)
        os.chmod(path, 0o755)
    yield d
    shutil.rmtree(d)


@pytest.mark.parametrize("script, why", [
    ("test", "scripts/test: needs root (network and mount namespaces)"),
    ("demo", "scripts/demo: needs root (network namespaces)"),
])
def test_another_user_is_stopped_before_the_build(fake_bin, script, why):
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.skip("needs root and setpriv to run as another user")
    env = dict(os.environ, PATH=fake_bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
    r = subprocess.run(NOBODY + [os.path.join(SOURCE, "scripts", script)], env=env,
                       capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert r.returncode == 1, r.stdout + r.stderr
    assert why in r.stderr
    assert "ran " not in r.stderr
    assert r.stdout == ""
