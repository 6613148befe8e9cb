"""What a benchmark's --check says: met, missed or undecided (the spread
of a measure covers its goal), and that it cannot run (a bad argument
too), each with its own exit status."""

import os
import subprocess
import sys

import pytest

import bench_common as bc
import bench_flood
import bench_latency
import bench_setup

HERE = os.path.dirname(os.path.abspath(__file__))
TTYTUN_BENCH = os.path.join(HERE, "..", "ttytun", "bench_ttytun.py")


def bench(name, args, build):
    """A benchmark run against the build folder `build`: (status, output)."""
    path = TTYTUN_BENCH if name == "bench_ttytun.py" else os.path.join(HERE, name)
    r = subprocess.run([sys.executable, path] + args, env=dict(os.environ, KX_BUILD_DIR=str(build)),
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, timeout=60)
    return r.returncode, r.stdout


@pytest.mark.parametrize("values, goal, at_least, verdict", [
    ([0.97, 1.01, 1.05], 1.05, False, bc.MET),        # the goal itself is within it
    ([1.06, 1.2, 1.07], 1.05, False, bc.MISSED),
    ([0.98, 1.01, 1.09], 1.05, False, bc.UNDECIDED),  # the median alone would say met
    ([1.02, 1.06, 1.11], 1.05, False, bc.UNDECIDED),  # ... and here missed
    ([1.3], 1.05, False, bc.MISSED),
    ([1.05, 1.3], 1.05, False, bc.UNDECIDED),         # one round on the goal
    ([250, 200, 763], 200, True, bc.MET),             # a rate: the goal is a floor
    ([199.5, 120], 200, True, bc.MISSED),
    ([180, 230, 210], 200, True, bc.UNDECIDED),
    ([150, 200], 200, True, bc.UNDECIDED),
    ([float("nan"), 0.5], 1.0, False, bc.UNDECIDED),  # a round with no figure decides nothing
])
def test_a_spread_decides_only_on_one_side_of_the_goal(values, goal, at_least, verdict):
    assert bc.decide(values, goal, at_least) is verdict


QUIET = dict(rate=700.0, p99=12.0, cpu_call=0.8, failed=0)
LOADED = dict(rate=150.0, p99=35.0, cpu_call=1.6)


@pytest.mark.parametrize("rounds, verdicts", [
    # goals: rate, p99 at 100/s, CPU at 100/s, CPU as fast as they go, no call failed
    ([{}, {}, {}], [bc.MET] * 5),
    # a loaded round among quiet ones leaves every timing goal open
    ([LOADED, {}, {}], [bc.UNDECIDED] * 4 + [bc.MET]),
    ([LOADED, LOADED], [bc.MISSED] * 4 + [bc.MET]),
    # a failed call fails its goal whatever the other rounds did
    ([dict(failed=1), {}, {}], [bc.MET] * 4 + [bc.MISSED]),
])
def test_set_up_goals_are_decided_over_the_rounds(rounds, verdicts):
    ms = [dict(QUIET, **r) for r in rounds]
    assert [v for _, v in bench_setup.setup_goals({"100/s": ms, "fastest": ms})] == verdicts


def test_set_up_goals_take_each_figure_from_its_own_run():
    # the rate counts as fast as they go, the p99 at 100/s; CPU at either
    slow_cpu = dict(QUIET, cpu_call=2.2)
    res = {"100/s": [dict(QUIET, rate=100.0)] * 2, "fastest": [dict(slow_cpu, p99=40.0)] * 2}
    assert [v for _, v in bench_setup.setup_goals(res)] == [bc.MET, bc.MET, bc.MET, bc.MISSED, bc.MET]


def added(spread_p99, at_once_p99=100.0):
    return {"spread": {"p50_us": 50.0, "p99_us": spread_p99, "p999_us": 900.0},
            "at once": {"p50_us": 50.0, "p99_us": at_once_p99, "p999_us": 900.0}}


@pytest.mark.parametrize("rounds, verdict", [
    ([added(300.0), added(450.0), added(-20.0)], bc.MET),
    ([added(690.0), added(200.0), added(-50.0)], bc.UNDECIDED),  # three quiet runs that disagree
    ([added(690.0), added(510.0), added(900.0)], bc.MISSED),
    # the ports sending all at once have no goal
    ([added(300.0, at_once_p99=2000.0)] * 3, bc.MET),
])
def test_the_latency_goal_is_decided_over_the_rounds(rounds, verdict):
    assert [v for _, v in bench_latency.latency_goals(rounds)] == [verdict]


FLOOD_QUIET = dict(alive=True, peak_kb=8 * 1024, back_kb=1024, cpu=1.0, caller=True, proxy=True)


@pytest.mark.parametrize("rounds, verdicts", [
    # goals: alive, peak RSS, caller answered, proxy answered, CPU after, RSS after
    ([{}, {}], [bc.MET] * 6),
    # figures on both sides of their goals leave them open
    ([{}, dict(peak_kb=40 * 1024, cpu=7.0, back_kb=5 * 1024)],
     [bc.MET, bc.UNDECIDED, bc.MET, bc.MET, bc.UNDECIDED, bc.UNDECIDED]),
    ([dict(cpu=6.0)] * 2, [bc.MET] * 4 + [bc.MISSED, bc.MET]),
    # a death or a peer left unanswered in one round is a fault
    ([{}, dict(alive=False, back_kb=None, cpu=0)],
     [bc.MISSED, bc.MET, bc.MET, bc.MET, bc.MET, bc.MISSED]),
    ([dict(caller=False), {}], [bc.MET, bc.MET, bc.MISSED, bc.MET, bc.MET, bc.MET]),
    ([{}, dict(proxy=False)], [bc.MET] * 3 + [bc.MISSED] + [bc.MET] * 2),
])
def test_flood_goals_are_decided_over_the_rounds(rounds, verdicts):
    res = {"options from 1 source": [dict(FLOOD_QUIET, **r) for r in rounds]}
    got = [bc.UNDECIDED if v is None else bool(v) for _, v in bench_flood.flood_goals(res)]
    assert got == verdicts


@pytest.mark.parametrize("name, says", [
    ("bench_relay.py", "benchmark cannot run: kelp is not built"),
    ("bench_latency.py", "benchmark cannot run: kelp is not built"),
    ("bench_setup.py", "benchmark cannot run: kelp is not built"),
    ("bench_flood.py", "benchmark cannot run: kelp is not built"),
    ("bench_ttytun.py", "cannot run: {build}/ttytun/ttytun is not built"),
])
def test_a_benchmark_that_cannot_run_says_so_apart(name, says, tmp_path):
    status, out = bench(name, ["--check"], tmp_path)
    assert status == 3, out
    assert out.startswith(says.format(build=tmp_path)), out


# Nothing is built in the fixture's folder: a benchmark that took the
# argument would say so instead.
@pytest.mark.parametrize("name, args, says", [
    ("bench_relay.py", ["--check", "--seconds", "x"], "argument --seconds: not a number above 0: 'x'"),
    ("bench_relay.py", ["--check", "--rounds", "0"], "argument --rounds: not an integer above 0: '0'"),
    ("bench_relay.py", ["--fast-us", "2.5"], "argument --fast-us: not an integer above 0: '2.5'"),
    ("bench_latency.py", ["--check", "--seconds", "-1"], "argument --seconds: not a number above 0: '-1'"),
    ("bench_latency.py", ["--check", "--seconds", "inf"], "argument --seconds: not a number above 0: 'inf'"),
    ("bench_latency.py", ["--check", "--rounds", "1.5"], "argument --rounds: not an integer above 0: '1.5'"),
    ("bench_setup.py", ["--check", "--seconds", "nan"], "argument --seconds: not a number above 0: 'nan'"),
    ("bench_setup.py", ["--check", "--rounds", "two"], "argument --rounds: not an integer above 0: 'two'"),
    ("bench_setup.py", ["--check", "20"], "unrecognized arguments: 20"),
    ("bench_flood.py", ["--check", "--after", "x"], "argument --after: not an integer above 0: 'x'"),
    ("bench_flood.py", ["--check", "--seconds", "0"], "argument --seconds: not a number above 0: '0'"),
    ("bench_flood.py", ["--check", "--rounds", "0"], "argument --rounds: not an integer above 0: '0'"),
    ("bench_flood.py", ["--check", "--sources", "1,x"],
     "argument --sources: not integers above 0 separated by commas: '1,x'"),
    ("bench_flood.py", ["--check", "--sources", "1,,64"],
     "argument --sources: not integers above 0 separated by commas: '1,,64'"),
    ("bench_flood.py", ["--check", "--sources", "0"],
     "argument --sources: not integers above 0 separated by commas: '0'"),
    ("bench_flood.py", ["--check", "--sources", "1,101"],
     "argument --sources: at most 100 sources: '1,101'"),
    ("bench_ttytun.py", ["--check", "--mb", "x"], "argument --mb: not an integer above 0: 'x'"),
    ("bench_ttytun.py", ["--check", "--rounds", "0"], "argument --rounds: not an integer above 0: '0'"),
    ("bench_ttytun.py", ["--check", "--bogus"], "unrecognized arguments: --bogus"),
])
def test_a_bad_argument_is_a_benchmark_that_cannot_run(name, args, says, tmp_path):
    status, out = bench(name, args, tmp_path)
    assert status == 3, out
    assert "benchmark cannot run: " + says in out.splitlines(), out
