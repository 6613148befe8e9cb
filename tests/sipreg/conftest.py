import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

import kxbed  # noqa: E402


def _why_not():
    for p in ("kelp", "telsim"):
        if not kxbed.prog(p):
            return "%s is not built (KX_BUILD_DIR=%r)" % (p, kxbed.BUILD)
    return kxbed.can_netns()


@pytest.fixture
def make_bed():
    """make_bed(**Bed arguments) -> Bed, taken down after the test."""
    why = _why_not()
    if why:
        pytest.skip(why)
    beds = []

    def make(**kw):
        b = kxbed.Bed(**kw)
        beds.append(b)
        return b

    yield make
    reports = []
    for b in beds:
        for r in b.routers:
            rep = r.sanitizer_report()
            if rep:
                reports.append("router %d:\n%s" % (r.num, rep))
        b.close()
    assert not reports, "\n".join(reports)
