"""Black-box tests of kelp's system log: "starting" and "terminated", and
the level while and after the configuration is read."""

import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import kelp_run  # noqa: E402
from kelp_env import DUMP, FILES, why_no_mountns  # noqa: E402
import pytest  # noqa: E402

# /dev/log of our own needs a private mount namespace
pytestmark = pytest.mark.skipif(why_no_mountns() is not None, reason=str(why_no_mountns()))


SYSLOG = re.compile(r"<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d (kelp(?:\[\d+\])?): (.*)", re.S)
LOCAL5_INFO, LOCAL5_NOTICE, USER_NOTICE = 21 * 8 + 6, 21 * 8 + 5, 1 * 8 + 5


def run_with_syslog(sim, args, shutdown=False):
    """kelp in namespaces of its own with a private /dev/log; the
    messages as (priority, ident, text), the status, stderr.  The status
    is the daemon's once it started, else that of the start command."""
    helper = os.path.join(os.path.dirname(os.path.abspath(__file__)), "syslog_run.py")
    cmd = ["unshare", "-m", "-n", "/usr/bin/python3", helper, sim.root]
    if shutdown:
        cmd.append("--shutdown")
    r = subprocess.run(cmd + ["--", kelp_run.kelp_path()] + args, capture_output=True,
                       timeout=90)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    msgs = []
    for line in out["syslog"]:
        m = SYSLOG.fullmatch(line)
        assert m, line
        msgs.append((int(m.group(1)), m.group(2), m.group(3)))
    if out["starter"] != 0:
        assert out["status"] is None
        return msgs, out["starter"], out["stderr"]
    assert out["status"] == 0, "the start command reported a refused start as success"
    return msgs, out["status"], out["stderr"]


def set_file(sim, name, text):
    # main.conf keeps the bed's RTP range: a start without one is refused
    if name == "main.conf":
        text = FILES["main.conf"] + text
    with open(os.path.join(sim.root, "etc", "kelp", name), "w") as f:
        f.write(text)


def test_system_log_of_an_orderly_run(router):
    set_file(router, "main.conf", "log = 0;\n")
    msgs, status, err = run_with_syslog(router, [], shutdown=True)
    assert status == 0
    assert err == ""
    assert [(p, t) for p, _, t in msgs] == [(LOCAL5_INFO, "starting"), (LOCAL5_NOTICE, "terminated")]
    assert msgs[0][1] == msgs[1][1] and msgs[0][1].startswith("kelp[")


def test_system_log_at_the_configured_level(router):
    # level 3 from main.conf only once the configuration is read: no dump
    set_file(router, "main.conf", "log = 3;\n")
    msgs, status, _ = run_with_syslog(router, [], shutdown=True)
    assert status == 0
    texts = [t for _, _, t in msgs]
    assert texts[0] == "starting" and texts[-1] == "terminated"
    assert not any("=====" in t or "SIP net" in t for t in texts)
    assert all(p == LOCAL5_INFO for p, _, _ in msgs[:-1])


@pytest.mark.parametrize("log,seen", [(0, True), (-1, False)])
def test_errors_after_the_configuration_follow_its_level(router, log, seen):
    set_file(router, "main.conf", "log = %d;\n" % log)
    os.rmdir(os.path.join(router.root, "var"))
    with open(os.path.join(router.root, "var"), "w"):
        pass
    msgs, status, _ = run_with_syslog(router, [])
    assert status == 255
    texts = [t for _, _, t in msgs]
    expected = ["starting"] + (["Error getting info about /var/kelp/\n"] if seen else []) + ["terminated"]
    assert texts == expected


def test_configuration_errors_reach_the_system_log_at_level_0(router):
    os.unlink(os.path.join(router.root, "etc", "kelp", "fxo.conf"))
    msgs, status, _ = run_with_syslog(router, [])
    assert status == 255
    assert [(p, t) for p, _, t in msgs] == [
        (LOCAL5_INFO, "starting"),
        (LOCAL5_INFO, "fxo_init(): Config file syntax error in line 0\n"),
        (LOCAL5_NOTICE, "terminated")]


def test_with_d_only_terminated_reaches_the_system_log(router):
    msgs, status, err = run_with_syslog(router, ["-d", "3"], shutdown=True)
    assert status == 0
    assert msgs == [(USER_NOTICE, "kelp", "terminated")]
    assert DUMP in err.encode("latin-1")
