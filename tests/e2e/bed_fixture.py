"""The `make_bed` fixture, shared by every test folder that uses the test
bed: each bed is taken down after the test, whatever its outcome, and a
sanitizer report of any router's kelp fails the test."""

import pytest

import kxbed


def _why_not():
    for p in ("kelp", "telsim"):
        if not kxbed.prog(p):
            return "%s is not built (KX_BUILD_DIR=%r)" % (p, kxbed.BUILD)
    return kxbed.can_netns()


@pytest.fixture
def make_bed():
    """make_bed(routers=2, peers=(), extra_routes=(), ...) -> Bed."""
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
