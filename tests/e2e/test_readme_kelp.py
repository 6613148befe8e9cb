"""The README's walk-through of kelp on the host, run as it is written:
the nodes telsim makes, the two refused starts and a call within one
router."""

import json
import os
import sys

import pytest

import kxbed

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import readme_walk  # noqa: E402

pytestmark = pytest.mark.skipif(not (kxbed.prog("kelp") and kxbed.prog("telsim")) or kxbed.can_netns(),
                                reason="kelp and telsim built and network namespaces (root) needed")

# whatever the walk-through leaves when a step fails
CLEANUP = """trap 'exit 143' TERM
trap 'rc=$?; set +e
if [ -n "$NS" ]; then ip netns pids $NS 2>/dev/null | xargs -r kill -9; ip netns del $NS 2>/dev/null; fi
[ -n "$T" ] && $T quit >/dev/null 2>&1; wait; exit $rc' EXIT
"""


def test_readme_walk_through(tmp_path):
    env = dict(os.environ, B=kxbed.BUILD, TMPDIR=str(tmp_path),
               ASAN_OPTIONS="detect_leaks=0:abort_on_error=0")
    env.pop("KX_ROOT", None)
    r = readme_walk.run_script(CLEANUP + readme_walk.section("## Running `kelp`"), env, 240)
    out = r.stdout
    assert r.returncode == 0, out + r.stderr
    nodes = out.split("\n")[:13]
    assert nodes == sorted(["qvatab"] + ["vin%d%d" % (c, n) for c in range(1, 5) for n in range(3)]), out
    first = out.index("self_values_init(): ERROR: No interfaces found with ip from route table\n"
                      "status 255\n")
    assert out.index("hotline_init(): Config file syntax error in line 0\nstatus 255\n") > first, out
    stat = json.loads(out.strip().split("\n")[-1])
    # the counters are read while voice flows: what has not arrived yet is
    # at most what the two chips sent (one packet each per 20 ms) within
    # the longest time a packet took, which a loaded machine stretches
    on_the_way = 10 + 2 * int(stat["max_us"] / 20000 + 1)
    assert stat["tx"] >= 60 and stat["rx_ok"] >= stat["tx"] - on_the_way, stat
    assert stat["rx_bad"] == stat["rx_dup"] == stat["rx_lost"] == stat["rx_foreign"] == 0, stat
    # the walk-through leaves no root behind
    assert os.listdir(str(tmp_path)) == [], os.listdir(str(tmp_path))
