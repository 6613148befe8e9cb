"""The console benchmark's argument: seconds per figure that are not a
finite number above 0 are refused at once, as the other benchmarks
refuse a bad argument (exit 3)."""
import os
import subprocess

import pytest

BENCH = os.path.join(os.environ.get("KX_BUILD_DIR", ""), "tests", "console", "console_bench")


@pytest.mark.parametrize("args", [["--check", "inf"], ["--check", "1e999"], ["-inf"], ["nan"],
                                  ["--check", "-1"], ["0"], ["2s"], ["--bogus"]])
def test_bad_seconds_are_refused(args):
    # one of these taken would run without end
    r = subprocess.run([BENCH] + args, capture_output=True, text=True, timeout=30)
    assert r.returncode == 3, r.stdout + r.stderr
    assert r.stdout == ""
    assert ("benchmark cannot run: seconds per figure: not a number above 0: '%s'" % args[-1]
            in r.stderr.splitlines()), r.stderr


def test_a_short_run():
    r = subprocess.run([BENCH, "0.01"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert [line.split(":")[0] for line in r.stdout.splitlines()[:3]] == \
        ["filter", "ring add", "filter + ring"]
