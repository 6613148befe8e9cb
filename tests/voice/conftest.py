import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import kelp_env  # noqa: E402


@pytest.fixture
def router(request):
    """A router root with the configuration files and its simulator; a
    test's parameter can name its boards."""
    why = kelp_env.why_no_netns()
    if why:
        pytest.skip(why)
    yield from kelp_env.router_fixture(getattr(request, "param", None))
