"""The module host runs lintra on the SHDSL chip model: the README's
walk-through, and the card's commands and their errors."""
import os
import re
import subprocess

import pytest

SRC = os.environ.get("KX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("KX_BUILD_DIR", os.path.join(SRC, "build"))
KMODHOST = os.path.join(BUILD, "platform", "kernel", "kmodhost")
LINTRA = os.path.join(BUILD, "drivers", "shdsl", "lintra.so")

pytestmark = pytest.mark.skipif(not os.path.exists(KMODHOST) or not os.path.exists(LINTRA),
                                reason="kmodhost or lintra not built")


def walk_through():
    text = open(os.path.join(SRC, "README.md")).read()
    sec = text.index("## Running `lintra` on the SHDSL card model")
    m = re.compile(r"```sh\n(.*?)```", re.S).search(text, sec)
    return m.group(1)


def run(script, tmp_path, stdin=None):
    env = dict(os.environ, B=BUILD, KX_ROOT=str(tmp_path / "root"), TMPDIR=str(tmp_path))
    return subprocess.run(["bash", "-ec", script], env=env, input=stdin, capture_output=True, text=True,
                          timeout=240)


def test_readme_walk_through(tmp_path):
    r = run(walk_through(), tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    out = r.stdout
    # a master in the Normal back-off mode: words 19 and 20 of the span
    # profile, the second byte of the first PMD message
    expected = ["link_state\nmode\n", "on_off\n", "uptime_all\n2048\n",
                "160 0\n060 0\n064 0 0 3e800 56ea00 0 0 0 0 1 0 0 0 0 0 0 4 1 2 0 0 8 0\n161 0 1 2\n",
                "180 2422 2 8 0\n", "180 2472 ", "161 0 4 0\n1\n",
                "TX: To line=1 Recv from mii=2 Aborted=3 Oversized=4 Error marked=5",
                "overflow=12\n", "Error Getting statistic\n0\n",
                "<5>DSLAM dsl00: link is UP\n", "<5>DSLAM dsl00: link is DOWN\n",
                "<5>lintra: mpi_cmd Bad RC (3) in ACK_PMD_Reset \n"]
    pos = 0
    for e in expected:
        i = out.find(e, pos)
        assert i >= 0, "missing %r after offset %d in:\n%s" % (e, pos, out)
        pos = i + len(e)
    assert "BUG" not in r.stderr + out
    # its mktemp -d root went with it
    assert sorted(p.name for p in tmp_path.iterdir()) == [], list(tmp_path.iterdir())


def host(tmp_path, card, script):
    cmd = '%s --card "%s" -s - %s' % (KMODHOST, card, LINTRA)
    return run(cmd, tmp_path, stdin=script)


def test_card_without_firmware_fails_its_probe_and_says_so(tmp_path):
    r = host(tmp_path, "shdsl slot=2", "netdevs\nlog\n")
    assert r.returncode == 0, r.stderr
    assert "dsl00" not in r.stdout and "DFE firmware file not found" in r.stdout, r.stdout
    # where the user looks: before the error of the first command on the card
    r = host(tmp_path, "shdsl slot=2", "cat /sys/class/net/dsl00/qk_private/rate\n")
    assert r.returncode == 1
    err = r.stderr
    assert err.index('kmodhost: card "shdsl slot=2": no driver took it\n') < \
        err.index("DFE firmware file not found") < err.index("rate: No such file or directory"), err
    r = host(tmp_path, "shdsl slot=2 firmware=1", "netdevs\n")
    assert r.stdout == "dsl00\ndsl01\ndsl02\ndsl03\n", r.stdout + r.stderr


def test_hot_plugged_card_the_probe_refuses_is_named_with_its_log(tmp_path):
    refused = ('kmodhost: card "shdsl slot=3 subsys=7": no driver took it\n'
               "<5>lintra: error hardware PCI Subsystem ID for module\n"
               "<5>lintra: tmx7_probe_one init card faild \n")
    r = host(tmp_path, "shdsl slot=2 firmware=1", "card shdsl slot=3 subsys=7\nnetdevs\n")
    assert r.returncode == 1
    # the lines of its own probe, not the log from before
    assert r.stderr == refused, r.stderr
    assert r.stdout == "dsl00\ndsl01\ndsl02\ndsl03\n", r.stdout
    # echoed as they were written (-v), they are not given twice
    cmd = '%s -v --card "shdsl slot=2 firmware=1" -s - %s' % (KMODHOST, LINTRA)
    r = run(cmd, tmp_path, stdin="card shdsl slot=3 subsys=7\n")
    assert r.returncode == 1
    assert r.stderr.count("Subsystem ID") == 1, r.stderr
    assert refused.splitlines()[0] + "\n" in r.stderr, r.stderr


@pytest.mark.parametrize("line, message", [
    ("sdfe4 3 cmds", "no shdsl card in slot 3"),
    ("sdfe4 2 state 4 3", "sdfe4: state CH STATE"),
    ("sdfe4 2 drop 0x143 x", "sdfe4: drop ID"),
    ("sdfe4 2 rc 0x160 16", "sdfe4: rc ID RC"),
    ("sdfe4 2 frobnicate 1", "unknown subcommand frobnicate"),
    ("sdfe4 2", "subcommands:\n  state     CH STATE [PARAM]   EVT_PMD_LinkState\n"),
])
def test_bad_chip_commands_are_refused(tmp_path, line, message):
    r = host(tmp_path, "shdsl slot=2 firmware=1", line + "\n")
    assert r.returncode == 1
    assert message in r.stderr, r.stderr


def test_chip_command_alone_lists_its_subcommands_aligned(tmp_path):
    r = host(tmp_path, "shdsl slot=2 firmware=1", "sdfe4\n")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "sdfe4: SLOT SUBCOMMAND ...; subcommands:", r.stdout
    assert len(lines) == 12 and "  ack-delay MS                 acknowledgements arrive MS later" in lines
    # every argument list and every description starts in its own column
    assert len({l.index(l.split()[1]) for l in lines[1:]}) == 1, r.stdout
    assert len({len(l) - len(l[30:].lstrip()) for l in lines[1:]}) == 1, r.stdout


@pytest.mark.parametrize("source", ["file", "stdin"])
def test_script_runs_on_after_a_failing_command(tmp_path, source):
    script = "cat /sys/class/net/dsl09/qk_private/mode\ncat /sys/class/net/dsl00/qk_private/mode\n"
    if source == "file":
        f = tmp_path / "script"
        f.write_text(script)
        r = run('%s --card "shdsl slot=2 firmware=1" -s %s %s' % (KMODHOST, f, LINTRA), tmp_path)
    else:
        r = host(tmp_path, "shdsl slot=2 firmware=1", script)
    assert r.returncode == 1
    assert "dsl09/qk_private/mode: No such file or directory" in r.stderr
    assert r.stdout == "slave\n", r.stdout


def test_card_options_are_checked(tmp_path):
    r = run('env -u KX_ROOT %s --card "shdsl slot=2 firmware=1" %s' % (KMODHOST, LINTRA), tmp_path)
    assert r.returncode == 1 and "firmware=1 needs KX_ROOT" in r.stderr, r.stderr
    r = host(tmp_path, "shdsl slot=2 auto=2", "")
    assert r.returncode == 1 and "auto: 0 or 1" in r.stderr, r.stderr


def test_line_comes_up_by_itself_and_power_bits_show(tmp_path):
    script = ("advance 12000\ncat /sys/class/net/dsl02/qk_private/link_state\n"
              "sdfe4 2 reg 0x23 0x04\ncat /sys/class/net/dsl03/qk_private/pwrovl\n"
              "unplug 2\nnetdevs\nlog\n")
    r = host(tmp_path, "shdsl slot=2 firmware=1 auto=1 auto_ms=2000", script)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("1\n1\n<5>"), r.stdout
    assert "<5>DSLAM dsl02: link is UP\n" in r.stdout


def test_help_lists_every_command_and_the_chip_model():
    r = subprocess.run([KMODHOST, "--help"], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0
    for word in ["cat PATH", "write PATH TEXT", "advance MS", "unplug SLOT", "fail KIND", "help",
                 "sdfe4 SLOT SUB", "firmware=1", "card types: qvatab, shdsl, pci"]:
        assert word in r.stdout, word
