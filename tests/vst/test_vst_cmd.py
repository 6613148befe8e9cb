"""Black-box tests of the vst command."""
import os
import pathlib
import shutil
import stat
import subprocess

import pytest

from conftest import db_of, parse_db

BASE = [("a", "1"), ("b", "2")]
LIST = [("L_0", "x"), ("L_1", "y"), ("L_2", "z")]

# (start entries, words, exit status, stdout, entries afterwards or None
# for "unchanged")
COMMANDS = [
    (BASE, ["list"], 0, "a=1\nb=2\n", None),
    (BASE, ["ls", "b"], 0, "b=2\n", None),
    (BASE, ["get", "*"], 0, "1\n2\n", None),
    (BASE, ["get", ""], 0, "", None),
    (BASE, ["klist", "*"], 0, "a\nb\n", None),
    (BASE, ["klist"], 0, "", None),
    (BASE, ["isset", "a"], 0, "", None),
    (BASE, ["isset", "zz"], 1, "", None),
    (BASE, ["set", "a=b=c"], 0, "", [("a", "b=c"), ("b", "2")]),
    (BASE, ["set", "c="], 0, "", BASE + [("c", "")]),
    (BASE, ["set", "=b"], 1, "", None),
    (BASE, ["set", "nothing"], 1, "", None),
    (BASE, ["set", "*=9"], 0, "", [("a", "9"), ("b", "9")]),
    (BASE, ["set", "x*=9"], 0, "", None),
    (BASE, ["del", "*"], 0, "", []),
    (BASE, ["rm", "a"], 0, "", [("b", "2")]),
    (BASE, ["del", "nomatch"], 0, "", None),
    (BASE, ["rename", "a", "b"], 0, "", [("b", "1")]),
    (BASE, ["rn", "a", "c"], 0, "", [("b", "2"), ("c", "1")]),
    (BASE, ["rename", "zz", "b"], 1, "", None),
    (BASE, ["rename", "a"], 0, "", None),
    (BASE, ["rename", "a", "a"], 1, "", None),
    (BASE, ["rename", "a", ""], 1, "", None),
    (BASE, ["rename", "a", "-q"], 0, "", [("-q", "1"), ("b", "2")]),
    (BASE, ["set", "c=-l", ":", "get", "c"], 0, "-l\n", BASE + [("c", "-l")]),
    ([("L_0", "x"), ("L_1", "y"), ("L_3", "w")], ["listadd", "L_=n"], 0, "",
     [("L_0", "x"), ("L_1", "y"), ("L_2", "n"), ("L_3", "w")]),
    (BASE, ["ladd", "L_=n"], 0, "", BASE + [("L_0", "n")]),
    (BASE, ["listadd", "L=n"], 1, "", None),
    (LIST, ["listrm", "L_1"], 0, "", [("L_0", "x"), ("L_1", "z")]),
    (LIST, ["lrm", "L_0"], 0, "", [("L_0", "y"), ("L_1", "z")]),
    (BASE, ["listrm", "M_0"], 0, "", None),
    (BASE, ["listrm", "nounderscore"], 1, "", None),
    ([("p_a", "1"), ("p_b", "2"), ("p", "3"), ("q_a", "4")], ["sublist", "p_"], 0,
     "a=1\nb=2\n", None),
    ([("p_", "1")], ["sls", "p_"], 0, "=1\n", None),
    (BASE, ["slist", ""], 0, "", None),
    ([("sys_demon_ttyS0_enable", "1"), ("sys_demon_ttyS1_enable", "0"),
      ("sys_demon_ttyS2_enable", "1"), ("other_x_enable", "1")],
     ["sskls", "*=1", "sys_demon_", "_"], 0, "ttyS0\nttyS2\n", None),
    (BASE, ["sskls", "*", "a"], 1, "", None),
    (BASE, ["sskls", "*", "", "_"], 0, "", None),
    ([("ab", "1")], ["sskls", "*", "a", ""], 0, "\n", None),
    (BASE, ["export", "/nonexistent/dir/copy"], 1, "", None),
    (BASE, ["nosuch"], 1, None, None),
    (BASE, [], 1, None, None),
]


@pytest.mark.parametrize("start,words,status,out,after", COMMANDS,
                         ids=[" ".join(c[1]) or "(none)" for c in COMMANDS])
def test_command_table(router, start, words, status, out, after):
    router.write_db(db_of(start))
    before = router.db_text()
    rc, stdout, _ = router.run(*words)
    assert rc == status
    if out is not None:
        assert stdout == out
    else:
        assert stdout.startswith("Usage: ")
    if after is None:
        assert router.db_text() == before
        assert not os.path.exists(router.res)
    else:
        assert parse_db(router.db_text()) == sorted(after)


CHAINS = [
    (["list", ":", "get", "a"], 0, "a=1\nb=2\n1\n", None),
    (["list", "get", "k"], 0, "", None),  # list with pattern get, k skipped
    (["set", "a=5", ":", "set", "b", ":", "set", "c=3"], 1, "", None),
    (["isset", "a", ":", "set", "c=3"], 0, "", BASE + [("c", "3")]),
    (["isset", "zz", ":", "set", "c=3"], 1, "", None),
    ([":", "get", "a"], 0, "1\n", None),
    ([":x", "get", "a"], 0, "1\n", None),
    (["get", ":x"], 0, "", None),
    (["get", ":", "get", "b"], 0, "2\n", None),  # empty pattern, nothing
    (["set", "c=3", ":", "bogus", "x", "y", "get", "c"], 0, None, BASE + [("c", "3")]),
    (["rename", "a", ":"], 0, "", [(":", "1"), ("b", "2")]),
    (["del", "a", ":", "rename", "zz", "q"], 1, "", None),
    (["set", "c=3", ":", "get", "c"], 0, "3\n", BASE + [("c", "3")]),
]


@pytest.mark.parametrize("words,status,out,after", CHAINS,
                         ids=[" ".join(c[0]) for c in CHAINS])
def test_chains(router, words, status, out, after):
    router.write_db(db_of(BASE))
    before = router.db_text()
    rc, stdout, _ = router.run(*words)
    assert rc == status
    if out is not None:
        assert stdout == out
    if after is None:
        assert router.db_text() == before
    else:
        assert parse_db(router.db_text()) == sorted(after)


def test_output_modes(router):
    router.write_db(db_of([("k", "v"), ("m", "w")]))
    cases = [
        (["-c", "list"], "k=v\nm=w\nvst_lines_count=2\n"),
        (["-c", "klist", "k"], "k\nvst_lines_count=1\n"),
        (["-c", "sublist", "k"], "=v\nvst_lines_count=1\n"),
        (["-q", "list", "k"], 'k="v"\n'),
        (["-q", "-q", "list", "k"], "k='v'\n"),
        (["-qq", "get", "k"], "'v'\n"),
        (["-l", "list", "k"], "local k=v\n"),
        (["-e", "list", "k"], "export k=v\n"),
        (["-e", "-l", "list", "k"], "local k=v\n"),
        (["-l", "-qq", "-c", "list", "m"], "local m='w'\nlocal vst_lines_count='1'\n"),
        (["-e", "get", "k"], "v\n"),
    ]
    for words, expected in cases:
        rc, out, _ = router.run(*words)
        assert (rc, out) == (0, expected), words


def test_unknown_option_prints_usage_and_goes_on(router):
    router.write_db(db_of([("k", "v")]))
    rc, out, _ = router.run("-x", "get", "k")
    assert rc == 0
    assert out.startswith("Usage: ") and out.endswith("v\n")


HOSTILE = ["it's", 'say "hi"', "$(touch pwned)", "`touch pwned`", "back\\slash",
           "$HOME", "'; touch pwned; '", "multi\nline"]


@pytest.mark.parametrize("quote", ["-q", "-qq"])
def test_quoted_output_survives_eval(router, quote):
    entries = [("v%d" % i, s) for i, s in enumerate(HOSTILE)]
    router.write_db("VST\n" + "".join(
        "v%d=%s\n" % (i, s.replace("\\", "\\\\").replace("\n", "\\n").replace(" ", "\\040")
                      .replace("'", "\\'").replace('"', '\\"'))
        for i, s in enumerate(HOSTILE)) + "VST END\n")
    rc, out, _ = router.run(quote, "list")
    assert rc == 0
    script = out + "".join('printf "%%s\\0" "$v%d"\n' % i for i in range(len(HOSTILE)))
    p = subprocess.run(["sh", "-c", script], cwd=router.root, capture_output=True)
    assert p.returncode == 0
    assert p.stdout.decode().split("\0")[:-1] == HOSTILE
    assert not os.path.exists(os.path.join(router.root, "pwned"))


HOSTILE_KEYS = ["x;touch pwned;y", "$(touch pwned)", "`touch pwned`", "a b", "k'q", 'k"q',
                "back\\slash", "a=b"]


@pytest.mark.parametrize("opts", [["-q"], ["-qq"], ["-q", "-l"], ["-qq", "-e", "-c"]])
def test_quoted_output_of_hostile_keys_survives_eval(router, opts):
    router.write_db(db_of([]))
    for i, key in enumerate(HOSTILE_KEYS):
        assert router.run("set", "%s=%d" % (key, i))[0] == 0
    assert router.run("set", "plain_key=it's", ":", "set", "dotted.key=1")[0] == 0
    rc, out, _ = router.run(*opts, "list")
    assert rc == 0
    # Each pair line evaluated on its own (a shell stops at a bad export):
    # a plain key is still an assignment, the others are harmless words.
    lines = out.split("\n")[:-1]
    assert len(lines) == len(HOSTILE_KEYS) + 2 + ("-c" in opts)
    q = "'" if "-qq" in opts else '"'
    assert "%sa b%s=%s3%s" % (q, q, q, q) in out
    for line in lines:
        script = 'f() {\n%s\nprintf "%%s" "$plain_key"\n}\nf\n' % line
        p = subprocess.run(["sh", "-c", script], cwd=router.root, capture_output=True)
        assert not os.path.exists(os.path.join(router.root, "pwned")), line
        if "plain_key" in line:
            assert p.stdout.decode() == "it's", (line, p.stderr)
    rc, out, _ = router.run(*opts, "list", "dotted*")
    assert out.split("\n")[0].split()[-1].startswith("dotted.key=")


def test_env_values(router):
    router.write_db(db_of([]))
    env = {"name": "5", "item_": "seven", "FORM_x": "no"}
    rc, _, _ = router.run("set", "FORM_name=%ENV", ":", "listadd", "FORM_item_=%ENV",
                          ":", "set", "unset=%ENV", ":", "set", "plain=%ENV", env=env)
    assert rc == 0
    assert parse_db(router.db_text()) == [("FORM_item_0", "seven"), ("name", "5"),
                                          ("plain", ""), ("unset", "")]
    before = router.db_text()
    rc, _, err = router.run("set", "FORM_=%ENV", env={"": "x"})
    assert rc == 1 and "can't parse" in err
    assert router.db_text() == before


def test_export_import_round_trip(router):
    # Hand-made file: unsorted, unusual escapes.
    router.write_db("VST\nz=\\101\\7x\nb\\=c=\\q\ng=tab\there\nVST END\n")
    rc, out, _ = router.run("export")
    assert rc == 0
    assert out == "VST\nb\\075c=q\ng=tab\\there\nz=A\\ax\nVST END\n"
    assert router.db_text().startswith("VST\nz=")  # export does not touch the file

    exported = os.path.join(router.root, "copy")
    router.write_db(db_of([("k", "v")]))
    assert router.run("export", exported)[0] == 0
    assert router.read(exported) == router.db_text()
    # Stored by the store: export is byte for byte the file.
    assert router.run("set", "k2=w")[0] == 0
    assert router.run("export", "-")[1] == router.db_text()

    with open(exported, "w") as f:
        f.write(db_of([("i1", "one"), ("i2", "two\\040words")]))
    rc, _, err = router.run("import", exported)
    assert rc == 0, err
    assert parse_db(router.db_text()) == [("i1", "one"), ("i2", "two words")]
    assert router.read(router.res) == router.db_text()
    assert router.md5(router.db) == router.read(router.db + ".md5")

    # From standard input, with a change after it in the same run.
    rc, _, _ = router.run("import", "-", ":", "set", "extra=1", stdin=db_of([("s", "1")]).encode())
    assert rc == 0
    assert parse_db(router.db_text()) == [("extra", "1"), ("s", "1")]


def test_export_targets(router):
    router.write_db(db_of(BASE))
    text = router.db_text()
    # A file is replaced whole, keeping its mode; a link stays a link.
    kept = os.path.join(router.root, "kept")
    with open(kept, "w") as f:
        f.write("old\n" * 100)
    os.chmod(kept, 0o600)
    link = os.path.join(router.root, "link")
    os.symlink(kept, link)
    for name in (kept, link):
        assert router.run("export", name)[0] == 0, name
        assert router.read(kept) == text and stat.S_IMODE(os.stat(kept).st_mode) == 0o600
    assert os.path.islink(link)
    assert sorted(os.listdir(router.root)) == ["etc", "kept", "link", "tmp"]
    # Our standard output's file is written through, not replaced.
    out = os.path.join(router.root, "out")
    with open(out, "w") as f:
        ino = os.fstat(f.fileno()).st_ino
        p = subprocess.run([router.vst, "export", "/dev/stdout"], env=router.env, stdout=f,
                           timeout=30)
    assert p.returncode == 0
    assert router.read(out) == text and os.stat(out).st_ino == ino
    # So is a FIFO, read by whoever holds it open.
    fifo = os.path.join(router.root, "fifo")
    os.mkfifo(fifo)
    reader = subprocess.Popen(["cat", fifo], stdout=subprocess.PIPE)
    assert router.run("export", fifo)[0] == 0
    assert reader.communicate(timeout=30)[0].decode() == text
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)


def test_import_failures_leave_database(router):
    router.write_db(db_of(BASE))
    before = router.db_text()
    bad = os.path.join(router.root, "bad")
    with open(bad, "w") as f:
        f.write("VST\nok=1\nbroken line\nVST END\n")
    for words in (["import", bad], ["import", "/nonexistent/file"],
                  ["set", "a=7", ":", "import", bad]):
        rc, _, err = router.run(*words)
        assert rc == 1, words
        assert router.db_text() == before
    rc, _, err = router.run("import", "-", stdin=b"not a database\n")
    assert rc == 1 and "bad file format" in err
    assert router.db_text() == before


CUT = 'Error: input ends before "VST END", not imported'
CUT_EXPORTS = [
    ("mid-line", lambda t: t[:60], CUT),
    ("at a line end", lambda t: t[:t.index("\n", 60) + 1], CUT),
    ("no end line", lambda t: t[:-len("VST END\n")], CUT),
    ("header only", lambda t: "VST\n", CUT),
    # Not the end line, and no entry either.
    ("end line without newline", lambda t: t[:-1], "Error: can't parse: VST END"),
]


@pytest.mark.parametrize("cut,message", [c[1:] for c in CUT_EXPORTS],
                         ids=[c[0] for c in CUT_EXPORTS])
def test_import_of_a_cut_export_refused(router, cut, message):
    router.write_db(db_of([("k%02d" % i, "value_number_%d" % i) for i in range(10)]))
    assert router.run("set", "k00=x")[0] == 0  # a backup and a digest to keep
    files = {f: router.read(os.path.join(router.etc, f)) for f in os.listdir(router.etc)}
    part = os.path.join(router.root, "part")
    with open(part, "w") as f:
        f.write(cut(router.run("export")[1]))
    for words, stdin in ((["import", part], None), (["import", "-"], cut(router.db_text()))):
        rc, _, err = router.run(*words, stdin=stdin and stdin.encode())
        assert rc == 1, words
        assert message in err
        assert {f: router.read(os.path.join(router.etc, f))
                for f in os.listdir(router.etc)} == files


# (case, input, number of the line with the NUL); a text ends at a NUL
LONG_AFTER_NUL = b"k=v\0" + b"x" * (32767 - 4)
NUL_INPUTS = [
    ("in a value", b"VST\na=ab\0cd\nVST END\n", 2),
    ("in a key", b"VST\nok=1\nk\0ey=v\nVST END\n", 3),
    # the rest of the overlong line would be read as an entry of its own
    ("past the length check", b"VST\n" + LONG_AFTER_NUL + b"evil=1\nVST END\n", 2),
    ("in the header", b"VST\0\nk=v\nVST END\n", 1),
    ("far into the header", b"VST" + b"x" * 20 + b"\0tail=1\nk=v\nVST END\n", 1),
    ("alone on a line", b"VST\nk=v\n\0\nVST END\n", 3),
]


@pytest.mark.parametrize("text,line", [c[1:] for c in NUL_INPUTS], ids=[c[0] for c in NUL_INPUTS])
def test_input_with_a_nul_refused(router, text, line):
    router.write_db(db_of(BASE))
    assert router.run("set", "c=3")[0] == 0  # a backup and a digest to keep
    files = {f: router.read(os.path.join(router.etc, f)) for f in os.listdir(router.etc)}
    message = "Error: can't parse: NUL byte in line %d\n" % line
    path = os.path.join(router.root, "in")
    with open(path, "wb") as f:
        f.write(text)
    for words, stdin in ((["import", path], None), (["import", "-"], text)):
        rc, _, err = router.run(*words, stdin=stdin)
        assert (rc, err) == (1, "vst: " + message), words
        assert {f: router.read(os.path.join(router.etc, f))
                for f in os.listdir(router.etc)} == files, words
    # the database itself: nothing is set, and nothing cut is shown
    router.write_db(text)
    for words in (["set", "c=4"], ["get", "*"]):
        rc, out, err = router.run(*words)
        assert rc == 1 and message in err, words
        assert "cd" not in out and "evil" not in out, words
        assert router.read(router.db) == text.decode("latin-1"), words


# A first line that is not the header, whatever follows it on the line.
BAD_HEADERS = [
    ("a tail after the word", b"VST header-tail-evil=1\na=1\nVST END\n"),
    ("longer than a line", b"VST" + b"x" * 40000 + b"=1\na=1\nVST END\n"),
    ("a carriage return", b"VST\r\na=1\nVST END\n"),
    ("the word alone", b"VST"),
    ("lower case", b"vst\na=1\nVST END\n"),
    ("nothing", b""),
]


@pytest.mark.parametrize("text", [c[1] for c in BAD_HEADERS], ids=[c[0] for c in BAD_HEADERS])
def test_bad_header_refused(router, text):
    router.write_db(db_of(BASE))
    assert router.run("set", "c=3")[0] == 0  # a backup and a digest to keep
    files = {f: router.read(os.path.join(router.etc, f)) for f in os.listdir(router.etc)}
    path = os.path.join(router.root, "in")
    with open(path, "wb") as f:
        f.write(text)
    for words, stdin in ((["import", path], None), (["import", "-"], text)):
        rc, _, err = router.run(*words, stdin=stdin)
        assert (rc, err) == (1, "vst: bad file format\n"), words
        assert {f: router.read(os.path.join(router.etc, f))
                for f in os.listdir(router.etc)} == files, words
    # the database itself: nothing of the line is an entry
    router.write_db(text)
    for words in (["list"], ["set", "c=4"]):
        rc, out, err = router.run(*words)
        assert (rc, out, err) == (1, "", "vst: bad file format\n"), words
        assert router.read(router.db) == text.decode("latin-1"), words


def test_store_messages_printed_once(router):
    # each on standard error once, as the system log prints it
    router.write_db(db_of(BASE))
    missing = os.path.join(router.root, "missing")
    rc, _, err = router.run("-f", missing, "get", "a")
    assert (rc, err) == (1, "vst: fopen '%s' No such file or directory\n" % missing)
    os.mkdir(router.res)
    rc, _, err = router.run("set", "c=3")
    assert (rc, err) == (1, "vst: Can't copy %s to %s\n" % (router.db, router.res))
    os.rmdir(router.res)
    router.write_db(db_of([("k%04d" % i, "v") for i in range(2049)]))
    rc, _, err = router.run("get", "k0000")
    assert (rc, err) == (1, "vst: Warning: db_add(): MAX_LINES 2048 reached\n")


def test_database_not_a_regular_file(router):
    fifo = os.path.join(router.root, "fifo")
    os.mkfifo(fifo)
    folder = os.path.join(router.root, "folder")
    os.mkdir(folder)
    nodes = [fifo, folder]
    if os.geteuid() == 0:
        node = os.path.join(router.root, "null")
        os.mknod(node, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        nodes.append(node)
    link = os.path.join(router.root, "link")
    os.symlink(fifo, link)
    nodes.append(link)
    for node in nodes:
        kind = stat.S_IFMT(os.stat(node).st_mode)
        for words in (["get", "k"], ["list"], ["set", "a=1"], ["export"], ["create"],
                      ["create", node]):
            # A FIFO would hang the command: run's time-out fails the test.
            rc, out, err = router.run("-f", node, *words)
            assert (rc, out) == (1, ""), (node, words)
            assert "Error: %s is not a regular file" % node in err, (node, words)
            assert stat.S_IFMT(os.stat(node).st_mode) == kind, (node, words)
        assert router.run("get", "k", env={"VST": node})[0] == 1
    assert not os.path.exists(router.res)


def test_export_to_database_itself(router):
    unsorted = "VST\nb=2\na=1\nVST END\n"
    router.write_db(unsorted)
    rc, _, _ = router.run("export", router.db)
    assert rc == 0
    assert router.db_text() == db_of(BASE)
    # A commit: the digest is of the sorted file, the backup is the old one.
    assert router.read(router.db + ".md5") == router.md5(router.db)
    assert router.read(router.res) == unsorted
    # Not after a failed load: that would erase what was not read.
    broken = "VST\na=1\n=x\nz=26\nVST END\n"
    router.write_db(broken)
    rc, _, _ = router.run("export", router.db)
    assert rc == 1
    assert router.db_text() == broken


def test_failed_load_blocks_changes(router):
    broken = "VST\na=1\nno equals sign\nz=26\nVST END\n"
    router.write_db(broken)
    for words in (["set", "b=2"], ["listadd", "L_=1"], ["del", "a"], ["rename", "a", "c"],
                  ["listrm", "L_0"], ["set", "*=1"], ["list", ":", "create"]):
        rc, _, _ = router.run(*words)
        assert rc == 1, words
        assert router.db_text() == broken
    # A part of the database is no backup of it.
    copy = os.path.join(router.root, "copy")
    for words in (["export"], ["export", "-"], ["export", copy], ["list", ":", "export"]):
        rc, out, _ = router.run(*words)
        assert rc == 1, words
        assert "VST END" not in out, words
    # edit would show only what was read, and its import would drop the rest.
    rc, _, err = router.run("edit", env={"EDITOR": "true"})
    assert rc == 1 and "not edited" in err
    assert router.db_text() == broken
    # Reading commands show what was read, and fail: it is not all there is.
    for words, shown in ((["list"], "a=1\n"), (["get", "*"], "1\n"), (["klist", "*"], "a\n"),
                         (["sls", "a"], "=1\n"), (["sskls", "*", "a", "_"], "\n"),
                         (["isset", "a"], ""), (["rename", "a"], ""),
                         (["list", ":", "set", "n=1"], "a=1\n")):
        rc, out, err = router.run(*words)
        assert (rc, out) == (1, shown), words
        assert "Error: can't parse: no equals sign" in err
    assert router.db_text() == broken


def test_backup_and_digest(router):
    router.write_db(db_of([("a", "1")]))
    first = router.db_text()
    assert router.run("set", "b=2") == (0, "", "")  # a commit says nothing
    assert router.read(router.res) == first
    assert router.read(router.db + ".md5") == router.md5(router.db)
    assert not os.path.exists(router.res + ".md5")  # no digest before the first commit
    digest1 = router.read(router.db + ".md5")
    second = router.db_text()
    assert router.run("set", "c=3")[0] == 0
    assert router.read(router.res) == second
    assert router.read(router.res + ".md5") == digest1
    assert router.read(router.res + ".md5") == router.md5(router.res)
    assert router.read(router.db + ".md5") == router.md5(router.db)
    p = subprocess.run(["md5sum", router.db], capture_output=True, text=True)
    assert router.read(router.db + ".md5") == p.stdout.split()[0] + "\n"
    # A read-only chain commits nothing.
    mtime = os.stat(router.db).st_mtime_ns
    assert router.run("list", ":", "get", "a", ":", "del", "none")[0] == 0
    assert os.stat(router.db).st_mtime_ns == mtime


def test_database_choice(router):
    other = os.path.join(router.root, "other")
    with open(other, "w") as f:
        f.write(db_of([("o", "1")]))
    router.write_db(db_of([("d", "1")]))
    assert router.run("-f", other, "get", "o")[1] == "1\n"
    assert router.run("get", "o", env={"VST": other})[1] == "1\n"
    assert router.run("-f", other, "get", "d", env={"VST": router.db})[1] == ""
    assert router.run("get", "d")[1] == "1\n"
    rc, out, err = router.run("get", "d", env={"VST": ""})
    assert (rc, out) == (1, "") and "fopen '' " in err
    rc, _, err = router.run("-f", "x" * 300, "set", "a=1")
    assert rc == 1 and "longer than 254" in err
    assert not os.path.exists("x" * 300)
    # create tries no other name instead
    rc, _, err = router.run("create", "x" * 300)
    assert rc == 1 and "longer than 254" in err and "fopen" not in err


def test_create_then_failing_chain_keeps_database(router):
    router.write_db(db_of(BASE))
    before = router.db_text()
    for words in (["create", ":", "set", "b"], ["create", ":", "rename", "zz", "q"],
                  ["create", ":", "set", "n=1", ":", "isset", "a"]):
        rc, _, _ = router.run(*words)
        assert rc == 1, words
        assert router.db_text() == before, words
    assert router.run("get", "a") == (0, "1\n", "")
    # Within the run the table is empty at once, also after it was loaded;
    # the commit writes it.
    rc, out, _ = router.run("get", "a", ":", "create", ":", "list", ":", "set", "n=1")
    assert (rc, out) == (0, "1\n")
    assert router.db_text() == db_of([("n", "1")])
    assert router.read(router.res) == before


def test_create(router):
    newdb = os.path.join(router.root, "new")
    rc, _, err = router.run("create", newdb, ":", "set", "a=1")
    assert rc == 0, err
    assert router.read(newdb) == db_of([("a", "1")])
    rc, _, _ = router.run("create", newdb)
    assert rc == 0
    assert router.read(newdb) == "VST\nVST END\n"
    rc, _, err = router.run("create", "/nonexistent/dir/db")
    assert rc == 1 and "fopen" in err
    # Another file after the database was loaded: the commit goes there, and
    # the first database keeps its lock no longer than needed.
    other = os.path.join(router.root, "other")
    router.write_db(db_of(BASE))
    rc, out, err = router.run("get", "a", ":", "create", other, ":", "set", "x=1")
    assert (rc, out) == (0, "1\n"), err
    assert router.read(other) == db_of([("x", "1")])
    assert router.db_text() == db_of(BASE)
    # The editor starts from the emptied table, not from the old file.
    assert router.run("-f", newdb, "set", "a=1")[0] == 0
    rc, _, err = router.run("-f", newdb, "create", ":", "edit", env={"EDITOR": "sed -i 1ab=2"})
    assert rc == 0, err
    assert router.read(newdb) == db_of([("b", "2")])
    # So can an empty file (left by an earlier create).
    empty = os.path.join(router.root, "empty")
    open(empty, "w").close()
    rc, _, err = router.run("-f", empty, "edit", env={"EDITOR": "sed -i 1ac=3"})
    assert rc == 0, err
    assert router.read(empty) == db_of([("c", "3")])
    # A new, still empty database can be filled with the editor.
    fresh = os.path.join(router.root, "fresh")
    rc, _, err = router.run("create", fresh, ":", "edit", env={"EDITOR": "sed -i 1aa=1"})
    assert rc == 0, err
    assert router.read(fresh) == db_of([("a", "1")])


# Runs that fail after create made the file: (words, the backup copy
# cannot be written)
FAILED_CREATES = [
    (["create", "NEW", ":", "set", "b"], False),
    (["create", "NEW", ":", "isset", "zz"], False),
    (["-f", "NEW", "create", ":", "set", "n=1", ":", "rename", "zz", "q"], False),
    (["create", "NEW", ":", "create", "NEW2", ":", "set", "b"], False),
    (["create", "NEW"], True),
    (["create", "NEW", ":", "set", "n=1"], True),
]


@pytest.mark.parametrize("words,no_backup", FAILED_CREATES,
                         ids=[" ".join(c[0]) + (" (no backup)" if c[1] else "")
                              for c in FAILED_CREATES])
def test_failed_run_leaves_no_database_it_made(router, words, no_backup):
    router.write_db(db_of(BASE))
    before = router.db_text()
    if no_backup:
        os.mkdir(router.res)  # every commit fails
    names = {"NEW": os.path.join(router.root, "new"), "NEW2": os.path.join(router.root, "new2")}
    rc, _, err = router.run(*[names.get(w, w) for w in words])
    assert rc == 1
    assert not no_backup or "Can't copy" in err
    assert sorted(os.listdir(router.root)) == ["etc", "tmp"]
    assert router.db_text() == before
    # made again, the run that works keeps it
    if no_backup:
        os.rmdir(router.res)
    assert router.run("create", names["NEW"])[0] == 0
    assert router.read(names["NEW"]) == db_of([])


def test_overlong_arguments_refused(router):
    router.write_db(db_of(BASE))
    before = router.db_text()
    rc, _, err = router.run("set", "k=" + "v" * 1100)
    assert rc == 1 and "longer than 1023" in err
    rc, _, _ = router.run("listadd", "L" * 1022 + "_=v")
    assert rc == 1
    assert router.db_text() == before
    assert router.run("set", "k=" + "v" * 1000)[0] == 0


def test_no_words_does_not_open(router):
    rc, out, err = router.run()
    assert rc == 1 and out.startswith("Usage: ")
    assert err == ""  # no database around, and none was opened


EDITOR = """#!/bin/sh
# edits the exported text in place
sed -i 's/^a=1$/a=edited/' "$1"
echo 'new=entry' > "$1.add"
sed -i '/^VST END$/d' "$1"
cat "$1.add" >> "$1"
echo 'VST END' >> "$1"
rm -f "$1.add"
"""


def write_script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def test_edit(router):
    tmp_path = pathlib.Path(router.root)
    router.write_db(db_of(BASE))
    # Program path with a space and an apostrophe: quoted for the shell.
    # It notes how it is run, and runs vst under its own name.
    odd = tmp_path / "bin dir" / "it's vst"
    odd.parent.mkdir()
    calls = tmp_path / "calls"
    write_script(odd, '#!/bin/bash\necho "$*" >> %s\nexec -a "$0" %s "$@"\n' % (calls, router.vst))
    editor = tmp_path / "editor.sh"
    write_script(editor, EDITOR)
    rc, _, err = router.run("edit", ":", "get", "new", env={"EDITOR": str(editor)}, prog=str(odd))
    assert rc == 0, err
    assert parse_db(router.db_text()) == [("a", "edited"), ("b", "2"), ("new", "entry")]
    assert os.listdir(os.path.join(router.root, "tmp")) == []
    # The editor's text came from a run of the program itself.
    assert router.read(str(calls)) == "edit : get new\n-f %s export\n" % router.db

    # -f is honoured by the exporting child.
    other = os.path.join(router.root, "other")
    with open(other, "w") as f:
        f.write(db_of([("a", "1")]))
    rc, _, _ = router.run("-f", other, "edit", env={"EDITOR": str(editor)})
    assert rc == 0
    assert parse_db(router.read(other)) == [("a", "edited"), ("new", "entry")]

    # What the run printed before comes before what the editor prints.
    rc, out, _ = router.run("get", "b", ":", "edit", env={"EDITOR": "cat"})
    assert (rc, out) == (0, "2\n" + router.db_text())


def test_edit_given_up_or_broken(router):
    tmp_path = pathlib.Path(router.root)
    router.write_db(db_of(BASE))
    before = router.db_text()
    # An editor that fails: nothing imported, the run goes on.
    rc, out, err = router.run("edit", ":", "get", "a", env={"EDITOR": "false"})
    assert (rc, out) == (0, "1\n")
    assert router.db_text() == before
    # An editor that breaks the format: import fails, the text is kept.
    breaker = tmp_path / "breaker.sh"
    write_script(breaker, '#!/bin/sh\nsed -i 1agarbage "$1"\n')
    rc, _, err = router.run("edit", env={"EDITOR": str(breaker)})
    assert rc == 1
    assert router.db_text() == before
    kept = os.listdir(os.path.join(router.root, "tmp"))
    assert len(kept) == 2  # one per failed run above
    assert any(k in err for k in kept)
    # No database to import into: the editor is not started.
    marker = tmp_path / "started"
    rc, _, err = router.run("-f", str(tmp_path / "missing"), "edit",
                            env={"EDITOR": "touch %s" % marker})
    assert rc == 1 and "fopen" in err
    assert not marker.exists()
    assert len(os.listdir(os.path.join(router.root, "tmp"))) == 2
    # EDITOR is a shell text: arguments work.
    rc, _, _ = router.run("edit", env={"EDITOR": "sed -i s/^b=2$/b=3/"})
    assert rc == 0
    assert parse_db(router.db_text()) == [("a", "1"), ("b", "3")]


def test_given_up_edit_lets_the_chain_commit(router):
    router.write_db(db_of(BASE))
    rc, _, err = router.run("edit", ":", "set", "c=3", env={"EDITOR": "false"})
    assert rc == 0, err
    assert "editing given up" in err
    assert parse_db(router.db_text()) == BASE + [("c", "3")]
    assert router.read(router.db + ".md5") == router.md5(router.db)
    # The run's own changes before the edit are committed with the rest.
    rc, _, err = router.run("set", "c=4", ":", "edit", ":", "set", "g=7", env={"EDITOR": "false"})
    assert rc == 0, err
    assert parse_db(router.db_text()) == BASE + [("c", "4"), ("g", "7")]
    # Without a folder for its text the editor is not started.
    started = os.path.join(router.root, "started")
    rc, _, err = router.run("edit", ":", "set", "h=8",
                            env={"EDITOR": "touch %s" % started, "TMPDIR": "/nonexistent"})
    assert rc == 1 and "mkstemp" in err
    assert not os.path.exists(started)
    # Another process commits while the editor runs: its change is kept.
    meanwhile = {"EDITOR": "%s set m=1; false" % router.vst}
    rc, _, err = router.run("edit", ":", "set", "d=4", env=meanwhile)
    assert rc == 0, err
    assert parse_db(router.db_text()) == BASE + [("c", "4"), ("d", "4"), ("g", "7"), ("m", "1")]
    # With changes of its own before the edit the run would write over it:
    # nothing is committed, and the run says so.
    before = router.db_text()
    meanwhile = {"EDITOR": "%s set m=2; false" % router.vst}
    rc, _, err = router.run("set", "e=5", ":", "edit", ":", "set", "f=6", env=meanwhile)
    assert rc == 1 and "nothing committed" in err
    assert parse_db(router.db_text()) == sorted(dict(parse_db(before), m="2").items())


def test_mode_and_owner_of_database_kept(router):
    router.write_db(db_of(BASE))
    os.chmod(router.db, 0o640)
    if os.geteuid() == 0:
        os.chown(router.db, 1234, 4321)
    assert router.run("set", "c=3")[0] == 0
    st = os.stat(router.db)
    assert stat.S_IMODE(st.st_mode) == 0o640
    if os.geteuid() == 0:
        assert (st.st_uid, st.st_gid) == (1234, 4321)
    # The backup of a private database is private too; the digest's backup
    # keeps the digest's mode.
    os.chmod(router.db, 0o600)
    os.chmod(router.db + ".md5", 0o604)
    assert router.run("set", "d=4")[0] == 0
    for name, mode in ((router.res, 0o600), (router.res + ".md5", 0o604),
                       (router.db + ".md5", 0o604)):
        assert stat.S_IMODE(os.stat(name).st_mode) == mode, name
    if os.geteuid() == 0:
        st = os.stat(router.res)
        assert (st.st_uid, st.st_gid) == (1234, 4321)


def test_lost_output_is_a_failure(router):
    router.write_db(db_of(BASE))
    with open("/dev/full", "w") as full:
        p = subprocess.run([router.vst, "list"], env=router.env, stdout=full,
                           stderr=subprocess.PIPE, timeout=30)
    assert p.returncode == 1 and b"No space left" in p.stderr


NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def test_per_user_database(router):
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.skip("needs root and setpriv to run as another user")
    os.chmod(router.root, 0o755)
    home = os.path.join(router.root, "home")
    os.mkdir(home)
    user_db = os.path.join(home, ".vst")
    with open(user_db, "w") as f:
        f.write(db_of([("k", "home")]))
    os.chown(home, 65534, 65534)
    os.chown(user_db, 65534, 65534)
    router.write_db(db_of([("k", "etc")]))
    env = dict(router.env, HOME=home)

    def run(*words):
        p = subprocess.run(NOBODY + [router.vst, *words], env=env, capture_output=True,
                           timeout=30)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    rc, out, err = run()
    if not out.startswith("Usage: "):
        pytest.skip("the build cannot be run as another user here: %s" % err)
    # No backup that this user may write: create fails and leaves no file.
    os.unlink(user_db)
    rc, _, err = run("create")
    assert rc == 1 and "Can't copy %s to %s" % (user_db, router.res) in err
    assert os.listdir(home) == []
    with open(user_db, "w") as f:
        f.write(db_of([("k", "home")]))
    os.chown(user_db, 65534, 65534)
    assert run("get", "k") == (0, "home\n", "")
    # The backup in /etc is not writable for this user: no commit.
    rc, _, err = run("set", "k=2")
    assert rc == 1 and "Can't copy %s to %s" % (user_db, router.res) in err
    assert router.read(user_db) == db_of([("k", "home")])
    for name in (router.res, router.res + ".md5"):
        open(name, "w").close()
        os.chown(name, 65534, 65534)
    for value in ("2", "3"):
        assert run("set", "k=" + value)[0] == 0
    assert router.read(user_db) == db_of([("k", "3")])
    assert router.read(router.res) == db_of([("k", "2")])
    assert router.read(user_db + ".md5") == router.md5(user_db)
    assert router.read(router.db) == db_of([("k", "etc")])


# (mode of the database, words, exit status, stdout or None for the
# database text, text in stderr)
UNREADABLE = [
    (0o000, ["get", "k"], 1, "", "Permission denied"),
    (0o000, ["isset", "k"], 1, "", "Permission denied"),
    (0o000, ["list"], 1, "", "Permission denied"),
    (0o000, ["klist", "*"], 1, "", "Permission denied"),
    (0o000, ["export", "-"], 1, "", "Permission denied"),
    (0o000, ["del", "k"], 1, "", "Permission denied"),
    (0o000, ["rename", "k"], 1, "", "Permission denied"),
    (0o444, ["get", "k"], 0, "v\n", ""),
    (0o444, ["isset", "k"], 0, "", ""),
    (0o444, ["export", "-"], 0, None, ""),
    (0o444, ["set", "k=2"], 1, "", "Permission denied"),
    (0o444, ["get", "k", ":", "del", "k"], 1, "v\n", "Permission denied"),
]


def test_unreadable_or_read_only_database(router):
    router.write_db(db_of([("k", "v")]))
    text = router.db_text()
    prefix = []
    if os.geteuid() == 0:
        if not shutil.which("setpriv"):
            pytest.skip("needs setpriv to run as another user")
        os.chmod(router.root, 0o755)
        prefix = NOBODY
    for mode, words, status, out, err_part in UNREADABLE:
        os.chmod(router.db, mode)
        p = subprocess.run(prefix + [router.vst, "-f", router.db, *words], env=router.env,
                           capture_output=True, timeout=30)
        case = (oct(mode), words)
        assert p.returncode == status, case
        assert p.stdout.decode() == (text if out is None else out), case
        assert err_part in p.stderr.decode(), case
        os.chmod(router.db, 0o644)
        assert router.db_text() == text, case
        assert not os.path.exists(router.res), case


def test_database_in_a_folder_not_ours(router):
    # The file is writable for the user, its folder is not: the new text
    # cannot be put beside it, and the old one stays whole.
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.skip("needs root and setpriv to run as another user")
    os.chmod(router.root, 0o755)
    router.write_db(db_of([("k", "v")]))
    for name in (router.db, router.res, router.res + ".md5"):
        open(name, "a").close()
        os.chmod(name, 0o666)
    p = subprocess.run(NOBODY + [router.vst, "-f", router.db, "set", "k=2"], env=router.env,
                       capture_output=True, timeout=30)
    assert p.returncode == 1
    assert "Can't write %s: Permission denied" % router.db in p.stderr.decode()
    assert router.db_text() == db_of([("k", "v")])
    # An export there is written into the file itself.
    exp = os.path.join(router.etc, "exp")
    with open(exp, "w") as f:
        f.write("old\n" * 100)
    os.chmod(exp, 0o666)
    p = subprocess.run(NOBODY + [router.vst, "-f", router.db, "export", exp], env=router.env,
                       capture_output=True, timeout=30)
    assert p.returncode == 0, p.stderr
    assert router.read(exp) == db_of([("k", "v")])


READ_ONLY_MOUNT = r"""
mount --bind "$KX_ROOT/etc" "$KX_ROOT/etc" && mount -o remount,bind,ro "$KX_ROOT/etc" || exit 77
"$VSTBIN" get k
echo "get=$?"
"$VSTBIN" set k=2
echo "set=$?"
"""


def test_database_on_read_only_mount(router):
    if os.geteuid() != 0:
        pytest.skip("needs root to mount")
    router.write_db(db_of([("k", "v")]))
    p = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", READ_ONLY_MOUNT],
                       env=dict(router.env, VSTBIN=router.vst), capture_output=True, timeout=30)
    if p.returncode == 77 or p.returncode != 0 and b"unshare" in p.stderr:
        pytest.skip("cannot mount here: %s" % p.stderr.decode(errors="replace"))
    assert p.stdout.decode().split() == ["v", "get=0", "set=1"]
    assert "Read-only file system" in p.stderr.decode()
    assert router.db_text() == db_of([("k", "v")])


BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bench.sh")


@pytest.mark.parametrize("runs", ["8", "2", "0", "-5", "many", "9x"])
def test_bench_refuses_runs_it_cannot_time(router, runs):
    # fewer than 9 runs time no commit: refused before anything is built
    build = os.path.join(router.root, "bench-build")
    p = subprocess.run(["bash", BENCH, runs], env=dict(router.env, KX_BENCH_BUILD=build),
                       capture_output=True, text=True, timeout=60)
    assert (p.returncode, p.stdout) == (3, "")
    assert "RUNS must be a whole number of at least 9" in p.stderr
    assert not os.path.exists(build)
