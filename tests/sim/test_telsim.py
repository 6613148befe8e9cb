"""telsim and telsimctl as programs: layouts, the control client's
results, and two simulated routers side by side."""
import json
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.environ.get("KX_SOURCE_DIR", "."), "sim"))
from telsim import Telsim, TelsimError, _binary  # noqa: E402


def ctl(root, *args, stdin=None):
    return subprocess.run([_binary("telsimctl"), "--root", str(root)] + list(args),
                          input=stdin, capture_output=True, text=True, timeout=10)


@pytest.mark.parametrize("args,msg", [
    (["--board", "3:sx"], "bad chip kinds"),
    (["--board", "32:s"], "bad PCI slot"),
    (["--board", "3:s", "--board", "3:o"], "two boards in slot 3"),
    (["--board", "2:s", "--board", "3:s", "--board", "4:s", "--board", "5:s", "--board", "6:s"],
     "more than 4 boards"),
    (["--board", "3:s:irq=x"], "bad board option"),
    (["extra"], "usage"),
])
def test_bad_layout_is_refused(tmp_path, args, msg):
    r = subprocess.run([_binary("telsim"), "--root", str(tmp_path)] + args,
                       capture_output=True, text=True, timeout=10)
    assert r.returncode == 2
    assert msg in r.stderr
    assert not (tmp_path / "dev").exists()


def test_needs_a_root(tmp_path):
    env = dict(os.environ)
    env.pop("KX_ROOT", None)
    r = subprocess.run([_binary("telsim"), "--board", "3:s"], capture_output=True, text=True,
                       env=env, timeout=10)
    assert r.returncode == 2
    assert "KX_ROOT" in r.stderr


def test_layout_file_and_numbering(tmp_path):
    cfg = tmp_path / "router.conf"
    cfg.write_text("# slot 4 is the driver's first board\n"
                   "board 4 o-v-\n"
                   "board 3 ss--  irq=11\n"
                   "missing vin21\n")
    with Telsim(tmp_path / "r", args=["--config", str(cfg)]) as sim:
        lay = sim.layout()
        assert [(c["chip"], c["kind"], c["ports"]) for c in lay["chips"]] == [
            (1, "FXO", [17, 16]), (2, "VF", [21, 20]), (3, "FXS", [9, 8]), (4, "FXS", [11, 10])]
        assert lay["boards"][1]["irq"] == 11
        assert not os.path.exists(sim.path("/dev/vin21"))
        assert os.path.exists(sim.path("/dev/vin22"))
        st = sim.state(20)
        assert (st["chip"], st["chan"], st["node"], st["kind"]) == (2, 2, "vin22", "VF")
        assert sim.wait_closed(1.0)


def test_telsimctl_results(tmp_path):
    with Telsim(tmp_path, boards=["3:s---"]) as sim:
        r = ctl(tmp_path, "state", "8")
        assert r.returncode == 0
        assert json.loads(r.stdout)["port"] == 8
        r = ctl(tmp_path, "state", "40")
        assert r.returncode == 1
        assert r.stderr == "telsimctl: no such port\n"
        r = ctl(tmp_path, "bogus")
        assert r.returncode == 1
        assert "unknown command bogus" in r.stderr
        # several commands from standard input; the worst result counts
        r = ctl(tmp_path, stdin="offhook 8\ndtmf 8 12#\nbogus\nchip 1\n")
        assert r.returncode == 1
        assert json.loads(r.stdout)["queue"] == 4
        with pytest.raises(TelsimError):
            sim.dtmf(8, "x")
    r = ctl(tmp_path, "ping")
    assert r.returncode == 2
    assert "telsim.ctl" in r.stderr


def test_two_routers_at_once(tmp_path):
    with Telsim(tmp_path / "a", boards=["3:s"]) as a, Telsim(tmp_path / "b", boards=["5:o"]) as b:
        a.offhook(8)
        assert a.chip(1)["queue"] == 1
        assert b.chip(1)["queue"] == 0
        assert b.state(24)["kind"] == "FXO"
        assert a.stop() == 0
        assert b.nodes()["vin10"]["present"]
        assert not os.path.exists(a.path("/dev/vin10"))
