import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bed_fixture import make_bed  # noqa: E402,F401
