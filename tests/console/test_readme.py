"""The README's walk-through of portkeepd and termweb, behind lighttpd
too, as written."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import readme_walk  # noqa: E402

# the programs it runs besides the project's and the shell's own
COMMANDS = ("socat", "curl", "lighttpd", "mktemp", "ln", "head", "cat", "printf")


def test_readme_walk_through(tmp_path):
    readme_walk.need(*COMMANDS)
    r = readme_walk.run("## Console ports: `portkeepd` and `termweb`", tmp_path, port_line="PORT=8080")
    assert r.returncode == 0, r.stdout + r.stderr
    readme_walk.lines_in_order(r.stdout, ["Router login: ",
                                          "{'ttylist':[{'dev':'ttyS1','text':'Password: '}]}"])
    assert "secret" in r.stdout.split("\n"), r.stdout
