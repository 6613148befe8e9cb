"""Black-box tests of tsx5_cfg against the serial card stand-in."""
import os
import subprocess

import pytest

BUILD = os.environ.get("KX_BUILD_DIR", "build")
TOOL = os.path.join(BUILD, "tools", "tsx5_cfg")
SERIALSIM = os.path.join(BUILD, "platform", "serial", "serialsim")


class Node:
    def __init__(self, root, name="ttyT0"):
        self.env = dict(os.environ, KX_ROOT=str(root))
        self.path = str(root / name)
        open(self.path, "w").close()
        self.sim("add")

    def sim(self, *args):
        r = subprocess.run([SERIALSIM, args[0], self.path] + list(args[1:]),
                           env=self.env, capture_output=True, text=True, check=True)
        return r.stdout.strip()

    def flags(self, value=None):
        if value is None:
            return int(self.sim("flags"), 16)
        self.sim("flags", hex(value))

    def run(self, *args, status=0):
        r = subprocess.run([TOOL] + list(args), env=self.env, capture_output=True, text=True,
                           timeout=10)
        assert r.returncode == status, r.stdout
        assert r.stderr == ""
        return r.stdout


@pytest.fixture
def node(tmp_path):
    return Node(tmp_path)


def shown(path, flow, fwd):
    return ("%s:\nHardware Flow Control: %s\nModem Control Signals Forwarding: %s\n"
            % (path, "enabled" if flow else "disabled", "enabled" if fwd else "disabled"))


@pytest.mark.parametrize("flags,flow,fwd", [
    (0x0000, False, False), (0x0001, True, False), (0x0002, False, True),
    (0x0003, True, True), (0xfffc, False, False),
])
def test_show(node, flags, flow, fwd):
    node.flags(flags)
    assert node.run("-n", node.path) == shown(node.path, flow, fwd)
    assert node.run("--node", node.path) == shown(node.path, flow, fwd)
    assert node.flags() == flags


@pytest.mark.parametrize("before,args,after", [
    (0x0002, ["-f", "1"], 0x0003),
    (0x0003, ["-s", "0"], 0x0001),
    (0x0000, ["-s", "7"], 0x0002),
    (0x8000, ["-f", "0x10"], 0x8001),     # any non-zero number enables
    (0x0003, ["-f", "on"], 0x0002),       # not a number: 0
    (0x0001, ["-f", "010"], 0x0001),      # octal 8
    (0x0000, ["--hw-fctrl=1", "--sig-fwd", "1"], 0x0003),
    (0x4003, ["-f", "0", "-s", "0"], 0x4000),
    (0x0001, ["-f", "1"], 0x0001),
])
def test_setup_changes_only_given_settings(node, before, args, after):
    node.flags(before)
    assert node.run("-n", node.path, *args) == ""
    assert node.flags() == after


def test_last_node_counts(tmp_path):
    first = Node(tmp_path, "ttyT1")
    second = Node(tmp_path, "ttyT2")
    assert second.run("-n", first.path, "-s", "1", "-n", second.path) == ""
    assert first.flags() == 0 and second.flags() == 0x0002


def test_errors_are_printed_on_stdout_with_status_1(node, tmp_path):
    missing = str(tmp_path / "missing")
    cases = [
        ([], "ERROR: no node name\n"),
        (["-f", "1"], "ERROR: no node name\n"),
        (["-n", missing], "ERROR: cannot open node %s\n" % missing),
        (["-n", missing, "-f", "1"], "ERROR: cannot open node %s\n" % missing),
        # A node whose driver knows no such request.
        (["-n", "/dev/null"], "ERROR: cannot retreive settings for /dev/null"),
        (["-n", "/dev/null", "-s", "1"], "ERROR: cannot retreive settings for /dev/null"),
    ]
    for args, msg in cases:
        assert node.run(*args, status=1) == msg, args


def test_failed_requests_change_nothing(node):
    node.flags(0x0002)
    node.sim("fail", "get")
    msg = "ERROR: cannot retreive settings for %s" % node.path
    assert node.run("-n", node.path, status=1) == msg
    assert node.run("-n", node.path, "-f", "1", status=1) == msg
    node.sim("fail", "set")
    assert node.run("-n", node.path, "-f", "1", status=1) == "ERROR: cannot setup %s" % node.path
    assert node.run("-n", node.path) == shown(node.path, False, True)
    node.sim("fail", "none")
    assert node.flags() == 0x0002


def test_unknown_option_is_reported_and_ignored(node):
    node.flags(0x0001)
    out = node.run("-x", "-n", node.path)
    assert out.endswith(shown(node.path, True, False))
    assert "invalid option" in out
