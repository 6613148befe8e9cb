import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import kelp_env  # noqa: E402


@pytest.fixture
def router():
    """A router root with the configuration files and its simulator."""
    why = kelp_env.why_no_netns()
    if why:
        pytest.skip(why)
    yield from kelp_env.router_fixture()
