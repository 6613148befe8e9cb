"""What a benchmark's --check says: met, missed or undecided (the spread
of a measure covers its goal), and that it cannot run, each with its own
exit status."""

import os
import subprocess
import sys

import pytest

import bench_common as bc

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.mark.parametrize("values, verdict", [
    ([0.97, 1.01, 1.05], bc.MET),        # the goal itself is within it
    ([1.06, 1.2, 1.07], bc.MISSED),
    ([0.98, 1.01, 1.09], bc.UNDECIDED),  # the median alone would say met
    ([1.02, 1.06, 1.11], bc.UNDECIDED),  # ... and here missed
    ([1.3], bc.MISSED),
])
def test_a_spread_decides_only_on_one_side_of_the_goal(values, verdict):
    assert bc.decide(values, 1.05) is verdict


@pytest.mark.parametrize("verdicts, check, status", [
    ([bc.MET, True], True, 0),
    ([bc.MET, bc.UNDECIDED], True, 2),
    ([bc.UNDECIDED, bc.MISSED], True, 1),  # a missed goal outweighs
    ([False, bc.MET], True, 1),
    ([bc.MISSED, bc.UNDECIDED], False, 0),  # without --check only a table
])
def test_exit_status_of_the_goals(verdicts, check, status, capsys):
    assert bc.goals([("goal %d" % i, v) for i, v in enumerate(verdicts)], check) == status
    words = capsys.readouterr().out.split("\n")
    want = {bc.MET: "met", True: "met", bc.MISSED: "MISSED", False: "MISSED", bc.UNDECIDED: "undecided"}
    for i, v in enumerate(verdicts):
        assert words[i].startswith("goal goal %d " % i) and words[i].endswith(" " + want[v])


@pytest.mark.parametrize("bench", ["bench_relay.py", "bench_latency.py", "bench_setup.py"])
def test_a_benchmark_that_cannot_run_says_so_apart(bench, tmp_path):
    env = dict(os.environ, KX_BUILD_DIR=str(tmp_path))
    r = subprocess.run([sys.executable, os.path.join(HERE, bench), "--check"], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
    assert r.returncode == 3, r.stdout
    assert r.stdout.startswith("benchmark cannot run: kelp is not built")
