"""What the store reads and where it writes: every reader of its input
against inputs that never end, NUL bytes and huge files; every name that
an export or a commit writes through, on success, on a full disk and
short of memory."""
import os
import resource
import shlex
import shutil
import stat
import subprocess
import threading

import pytest

from conftest import db_of, plain_vst_binary
from test_vst_reliability import on_tmpfs

BASE = [("a", "1"), ("b", "2")]
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
# A run that reads without bound is stopped here, and fails.
TIME_LIMIT = 20


def etc_state(router):
    return {f: router.read(os.path.join(router.etc, f)) if os.path.isfile(os.path.join(router.etc, f))
            else stat.S_IFMT(os.lstat(os.path.join(router.etc, f)).st_mode)
            for f in os.listdir(router.etc)}


def feed(pipe_or_path, head, unit):
    """Writes head, then unit again and again until the reader goes away:
    an input without end (head alone without unit)."""
    def run():
        try:
            f = open(pipe_or_path, "wb") if isinstance(pipe_or_path, str) else pipe_or_path
            with f:
                f.write(head)
                chunk = unit * (65536 // len(unit) + 1) if unit else b""
                while chunk:
                    f.write(chunk)
        except (BrokenPipeError, ValueError, OSError):
            pass
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def unblock(fifo):
    """A writer still waiting for a reader of the FIFO gets one, which goes."""
    try:
        os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
    except OSError:
        pass


# (case, first bytes, bytes repeated without end, a file's text instead
# of the endless input, the message)
INPUTS = [
    ("a first line without end", b"VST", b"x", b"VST" + b"x" * (1 << 20),
     "bad file format"),
    ("NUL bytes", b"", b"\0", None, "NUL byte in line 1"),
    ("NUL bytes after the header", b"VST\n", b"\0", None, "NUL byte in line 2"),
    ("an entry line without end", b"VST\n", b"x", b"VST\n" + b"x" * 100000,
     "line longer than 32767 characters"),
    ("entries without end", b"VST\n", b"a=1\n", b"VST\n" + b"a=1\n" * 3000,
     "MAX_LINES 2048 reached"),
    # ends, but the writer of a FIFO is gone before the end line
    ("a cut text", b"VST\na=1\n", b"", b"VST\na=1\n", 'input ends before "VST END"'),
]
# how the reader is given the input
READERS = ["import FILE", "import - < FILE", "import - < pipe", "import FIFO", "import /dev/zero",
           "import - < /dev/zero", "the database FILE"]
READ_CASES = [(c, r) for c in INPUTS for r in READERS
              # /dev/zero holds NUL bytes alone; the database is a file
              if ("/dev/zero" not in r or c[0] == "NUL bytes")
              and not (r == "the database FILE" and c[0] == "a cut text")]


@pytest.mark.parametrize("case,reader", READ_CASES, ids=["%s: %s" % (c[0], r) for c, r in READ_CASES])
def test_every_reader_ends_on_every_input(router, case, reader):
    name, head, unit, text, message = case
    router.write_db(db_of(BASE))
    assert router.run("set", "c=3")[0] == 0  # a backup and a digest to keep
    before = etc_state(router)
    path = os.path.join(router.root, "in")
    if text is None:
        # a huge file: sparse, NUL bytes after the head
        with open(path, "wb") as f:
            f.write(head)
            f.truncate(1 << 30)
    else:
        with open(path, "wb") as f:
            f.write(text)
    words, stdin, feeder = ["import", path], None, None
    if reader == "import - < FILE":
        words, stdin = ["import", "-"], open(path, "rb")
    elif reader == "import - < pipe":
        words, stdin = ["import", "-"], subprocess.PIPE
    elif reader == "import FIFO":
        os.unlink(path)
        os.mkfifo(path)
        feeder = feed(path, head, unit)
    elif reader == "import /dev/zero":
        words = ["import", "/dev/zero"]
    elif reader == "import - < /dev/zero":
        words, stdin = ["import", "-"], open("/dev/zero", "rb")
    elif reader == "the database FILE":
        words = ["-f", path, "isset", "a"]
    p = subprocess.Popen([router.vst, *words], env=router.env, stdin=stdin,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if stdin == subprocess.PIPE:
        pipe, p.stdin = p.stdin, None  # the feeder's to close
        feeder = feed(pipe, head, unit)
    try:
        out, err = p.communicate(timeout=TIME_LIMIT)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        pytest.fail("still reading after %d s" % TIME_LIMIT)
    finally:
        if reader == "import FIFO":
            unblock(path)
        if stdin not in (None, subprocess.PIPE):
            stdin.close()
    if feeder:
        feeder.join(timeout=10)
    assert (p.returncode, out) == (1, b""), err
    assert message in err.decode(), err
    assert etc_state(router) == before


def node(path, kind):
    if kind == "FIFO":
        os.mkfifo(path)
    elif kind == "device":
        if os.geteuid() != 0:
            pytest.skip("needs root to make a device node")
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 5))  # a zero device
    else:  # huge: more than any database, sparse
        with open(path, "wb") as f:
            f.truncate(100 << 20)


# (file a commit or a load reads whole, what it is, the words, exit
# status, the message)
WHOLE_READS = [
    ("vst.md5", "FIFO", ["set", "c=4"], 1, "Can't copy {db}.md5 to {res}.md5"),
    ("vst.md5", "device", ["set", "c=4"], 1, "Can't copy {db}.md5 to {res}.md5"),
    ("vst.md5", "huge", ["set", "c=4"], 1, "Can't copy {db}.md5 to {res}.md5"),
    # read to mend the backup pair after a cut commit
    ("vst.res", "FIFO", ["get", "a"], 0, ""),
    ("vst.res", "device", ["get", "a"], 0, ""),
    ("vst.res.md5", "FIFO", ["get", "a"], 0, ""),
]


@pytest.mark.parametrize("name,kind,words,status,message", WHOLE_READS,
                         ids=["%s as %s: %s" % (c[0], c[1], " ".join(c[2])) for c in WHOLE_READS])
def test_files_read_whole_are_bounded(router, name, kind, words, status, message):
    router.write_db(db_of(BASE))
    for change in ("c=3", "d=4"):  # backup pair and digest
        assert router.run("set", change)[0] == 0
    if name.startswith("vst.res"):
        # a commit cut after the database's rename: the next run mends
        with open(router.db + ".md5.new", "w") as f:
            f.write(router.md5(router.db))
    path = os.path.join(router.etc, name)
    os.unlink(path)
    node(path, kind)
    before = etc_state(router)
    # a reader without bound would take all memory: the run gets a limit
    limit = 512 << 20

    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    # the copy without the sanitizers, which a limit leaves room for
    p = subprocess.Popen([plain_vst_binary(), *words], env=router.env, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, preexec_fn=limited)
    try:
        out, err = p.communicate(timeout=TIME_LIMIT)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        pytest.fail("still reading after %d s" % TIME_LIMIT)
    finally:
        if kind == "FIFO":
            unblock(path)
    err = err.decode()
    assert p.returncode == status, err
    assert message.format(db=router.db, res=router.res) in err
    if status == 1:
        assert etc_state(router) == before
    # and the file is what it was
    assert {"FIFO": stat.S_ISFIFO, "device": stat.S_ISCHR, "huge": stat.S_ISREG}[kind](
        os.lstat(path).st_mode)


# ---- writers ----

TEXT = "<the export>"
PRECIOUS = "precious\n"


def file_(text):
    return ("file", text)


def link(to):
    return ("link", to)


DIR = ("dir",)
FIFO = ("fifo",)


def make_tree(top, spec):
    for path, kind in sorted(spec.items()):
        full = os.path.join(top, path)
        if kind[0] == "file":
            with open(full, "w", encoding="latin-1") as f:
                f.write(kind[1])
        elif kind[0] == "link":
            os.symlink(kind[1], full)
        elif kind == DIR:
            os.mkdir(full)
        else:
            os.mkfifo(full)


def tree(top):
    """What a folder holds, links not followed."""
    out = {}
    for base, dirs, files in os.walk(top):
        for n in dirs + files:
            full = os.path.join(base, n)
            rel = os.path.relpath(full, top)
            st = os.lstat(full)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = link(os.readlink(full))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = DIR
            elif stat.S_ISFIFO(st.st_mode):
                out[rel] = FIFO
            else:
                with open(full, encoding="latin-1") as f:
                    out[rel] = file_(f.read())
    return out


def filled(spec, text):
    return {p: (k[0], k[1].replace(TEXT, text)) if k[0] == "file" else k for p, k in spec.items()}


# (case, the folder before, the name, where standard output and standard
# error go, the folder after a successful export or None for "as before",
# the message of a refusal).  Names are taken in the folder; "log" is
# appended to.  The run prints its "get" before the export.
EXPORTS = [
    ("a file", {"f": file_(PRECIOUS)}, "f", "pipe", "pipe", {"f": file_(TEXT)}, None),
    ("a link to a file", {"f": file_(PRECIOUS), "l": link("f")}, "l", "pipe", "pipe",
     {"f": file_(TEXT), "l": link("f")}, None),
    ("a dangling link", {"l": link("new")}, "l", "pipe", "pipe",
     {"l": link("new"), "new": file_(TEXT)}, None),
    ("a dangling link into another folder", {"sub": DIR, "l": link("sub/new")}, "l", "pipe", "pipe",
     {"sub": DIR, "l": link("sub/new"), "sub/new": file_(TEXT)}, None),
    ("a link to a dangling link", {"l": link("l2"), "l2": link("new")}, "l", "pipe", "pipe",
     {"l": link("l2"), "l2": link("new"), "new": file_(TEXT)}, None),
    ("a dangling link into a missing folder", {"l": link("missing/new")}, "l", "pipe", "pipe",
     None, "Error: cannot write through the link l: No such file or directory"),
    ("a loop of links", {"l": link("l2"), "l2": link("l")}, "l", "pipe", "pipe",
     None, "Error: cannot write through the link l: Too many levels of symbolic links"),
    ("a name in a missing folder", {}, "missing/f", "pipe", "pipe", None,
     "fopen: No such file or directory"),
    ("a directory", {"d": DIR}, "d", "pipe", "pipe", None, "fopen: Is a directory"),
    ("standard output by name", {"log": file_(PRECIOUS)}, "/dev/stdout", "log", "pipe",
     {"log": file_(PRECIOUS + "1\n" + TEXT)}, None),
    ("standard output by name, an empty file", {"log": file_("")}, "/dev/stdout", "log", "pipe",
     {"log": file_("1\n" + TEXT)}, None),
    ("standard output's file by its name", {"log": file_(PRECIOUS)}, "log", "log", "pipe",
     {"log": file_(PRECIOUS + "1\n" + TEXT)}, None),
    ("standard output, a pipe, by name", {}, "/dev/stdout", "pipe", "pipe", {}, None),
    ("standard error by name", {"log": file_(PRECIOUS)}, "/dev/stderr", "pipe", "log",
     {"log": file_(PRECIOUS + TEXT)}, None),
    ("a FIFO", {"p": FIFO}, "p", "pipe", "pipe", {"p": FIFO}, None),
    # opened to read as well, the export would take its text itself
    ("a FIFO read only after a while", {"p": FIFO}, "p", "pipe", "pipe", {"p": FIFO}, None),
    ("the database itself", {}, "DB", "pipe", "pipe", {}, None),
    ("a link to the database", {"l": link("DB")}, "l", "pipe", "pipe", {"l": link("DB")}, None),
]


def export_run(router, top, name, out, err, words, preexec=None, prog=None):
    """vst with words, NAME taken for the name, in the folder top."""
    name = router.db if name == "DB" else name
    words = [name if w == "NAME" else w for w in words]
    files = []
    streams = {}
    for key, where in (("stdout", out), ("stderr", err)):
        if where == "log":
            f = open(os.path.join(top, "log"), "ab")
            files.append(f)
            streams[key] = f
        else:
            streams[key] = subprocess.PIPE
    try:
        p = subprocess.Popen([prog or router.vst, *words], env=router.env, cwd=top,
                             preexec_fn=preexec, **streams)
        return p, files
    except BaseException:
        for f in files:
            f.close()
        raise


def finish(p, files):
    try:
        o, e = p.communicate(timeout=TIME_LIMIT)
    finally:
        for f in files:
            f.close()
    return p.returncode, (o or b"").decode("latin-1"), (e or b"").decode("latin-1")


@pytest.mark.parametrize("case,before,name,out,err,after,message", EXPORTS,
                         ids=[c[0] for c in EXPORTS])
def test_export_targets(router, case, before, name, out, err, after, message):
    router.write_db("VST\nb=2\na=1\nVST END\n")  # unsorted: an export sorts
    text = db_of(BASE)
    top = os.path.join(router.root, "out")
    os.mkdir(top)
    spec = {p: link(router.db) if k == link("DB") else k for p, k in before.items()}
    make_tree(top, spec)
    db_before = etc_state(router)
    p, files = export_run(router, top, name, out, err, ["get", "a", ":", "export", "NAME"])
    got = []
    if "FIFO" in case:
        if "after a while" in case:
            # the export waits for its reader, and has not ended without it
            with pytest.raises(subprocess.TimeoutExpired):
                p.wait(timeout=1)
        with open(os.path.join(top, "p"), encoding="latin-1") as f:
            got.append(f.read())
    rc, stdout, stderr = finish(p, files)
    if after is None:
        assert rc == 1, stderr
        assert message in stderr
        assert tree(top) == spec
        assert etc_state(router) == db_before
        return
    assert rc == 0, stderr
    assert tree(top) == filled({p: link(router.db) if k == link("DB") else k
                                for p, k in after.items()}, text)
    expected_out = "1\n" + text if name == "/dev/stdout" and out == "pipe" else \
        "" if out == "log" else "1\n"
    assert stdout == expected_out
    if "FIFO" in case:
        assert got == [text]
    if "database" in case:
        # a commit, with backup and digest
        assert router.db_text() == text
        assert router.read(router.res) == db_before["vst"]
        assert router.read(router.db + ".md5") == router.md5(router.db)
    else:
        assert etc_state(router) == db_before


# The exports that write into a file, short of room or memory: a failed
# one leaves every file as it was.
INTO_FILES = [c for c in EXPORTS if c[0] in (
    "a file", "a link to a file", "a dangling link", "a dangling link into another folder",
    "a link to a dangling link", "standard output by name", "standard output by name, an empty file",
    "standard output's file by its name", "standard error by name")]


def shell_tree(spec):
    cmds = []
    for path, kind in sorted(spec.items()):
        q = shlex.quote(path)
        if kind[0] == "file":
            cmds.append("printf %%s %s > %s" % (shlex.quote(kind[1]), q))
        elif kind[0] == "link":
            cmds.append("ln -s %s %s" % (shlex.quote(kind[1]), q))
        elif kind == DIR:
            cmds.append("mkdir %s" % q)
        else:
            cmds.append("mkfifo %s" % q)
    return "\n".join(cmds)


def check_failed(case, top, spec, err, rc, stderr):
    """A failed export: every file as it was; a message where its standard
    error goes to the log is what the log gained."""
    assert rc == 1, (case, stderr)
    now = tree(top)
    if err == "log":
        log = now.pop("log")[1]
        assert log.startswith(spec["log"][1]) and "VST" not in log, case
        stderr = log[len(spec["log"][1]):]
        spec = {p: k for p, k in spec.items() if p != "log"}
    assert now == spec, case
    return stderr


def test_export_targets_on_a_full_file_system(router):
    # more than the file system holds
    router.write_db(db_of([("k%04d" % i, "x" * 100) for i in range(1000)]))
    script = ["set -e", 'full=$KX_ROOT/full', 'mkdir "$full" "$KX_ROOT/res"',
              'mount -t tmpfs -o size=64k tmpfs "$full" || exit 77', "set +e"]
    for i, (case, before, name, out, err, after, message) in enumerate(INTO_FILES):
        res = "$KX_ROOT/res/%d" % i
        script += ['mkdir "$full/%d"' % i, 'cd "$full/%d"' % i, shell_tree(before),
                   '"$VSTBIN" export %s %s %s' % (
                       shlex.quote(name), ">> log" if out == "log" else '> "%s.out"' % res,
                       "2>> log" if err == "log" else '2> "%s.err"' % res),
                   'echo $? > "%s.rc"' % res, 'cp -a . "%s.tree"' % res, "cd /"]
    on_tmpfs("\n".join(script) + "\n", dict(router.env, VSTBIN=router.vst))
    for i, (case, before, name, out, err, after, message) in enumerate(INTO_FILES):
        res = os.path.join(router.root, "res", str(i))
        rc = int(router.read(res + ".rc"))
        stderr = router.read(res + ".err") if err != "log" else ""
        stderr = check_failed(case, res + ".tree", before, err, rc, stderr)
        assert "export: No space left on device" in stderr, case


def test_export_targets_short_of_memory(router):
    router.write_db(db_of([("k%04d" % i, "x" * 500) for i in range(2000)]))
    text = router.db_text()
    vst = plain_vst_binary()
    for i, (case, before, name, out, err, after, message) in enumerate(INTO_FILES):
        kinds = []
        for n, limit_kb in enumerate(range(6000, 40000, 500)):
            top = os.path.join(router.root, "out%d.%d" % (i, n))
            os.mkdir(top)
            make_tree(top, before)

            def short_of_memory():
                resource.setrlimit(resource.RLIMIT_AS, (limit_kb * 1024, limit_kb * 1024))
            p, files = export_run(router, top, name, out, err, ["export", "NAME"],
                                  preexec=short_of_memory, prog=vst)
            rc, stdout, stderr = finish(p, files)
            if rc == 0:
                # the export alone: nothing printed before it
                expected = {p: (k[0], k[1].replace("1\n" + TEXT, TEXT)) if k[0] == "file" else k
                            for p, k in after.items()}
                assert tree(top) == filled(expected, text), (case, limit_kb)
                kinds.append("written")
                break
            check_failed((case, limit_kb), top, before, err, rc, stderr)
            kinds.append("as before")
        assert kinds[0] == "as before" and kinds[-1] == "written", (case, kinds)


# (case, what stands at a name a commit writes, relative to the database's
# folder; the run's words (DB: a link to make the database through);
# exit status; what stands there afterwards, None for "as before")
BACKUPS = [
    ("the backup a link to a file", {"vst.res": link("../keep/res"), "../keep/res": file_(PRECIOUS)},
     ["set", "c=3"], 0, {"vst.res": link("../keep/res"), "../keep/res": file_("OLD")}),
    ("the backup a dangling link", {"vst.res": link("../keep/res")}, ["set", "c=3"], 0,
     {"vst.res": link("../keep/res"), "../keep/res": file_("OLD")}),
    ("the backup a dangling link into a missing folder", {"vst.res": link("../missing/res")},
     ["set", "c=3"], 1, None),
    ("the backup a directory", {"vst.res": DIR}, ["set", "c=3"], 1, None),
    ("the backup a FIFO", {"vst.res": FIFO}, ["set", "c=3"], 1, None),
    ("the backup a device", {"vst.res": ("device",)}, ["set", "c=3"], 1, None),
    ("the backup's digest a dangling link", {"vst.res.md5": link("../keep/md5")}, ["set", "c=3"], 0,
     {"vst.res.md5": link("../keep/md5"), "../keep/md5": file_("OLD MD5")}),
    ("the digest a dangling link", {"vst.md5": link("../keep/md5")}, ["set", "c=3"], 0,
     {"vst.md5": link("../keep/md5"), "../keep/md5": file_("NEW MD5")}),
    ("the database a dangling link", {"new": link("../keep/db")}, ["create", "NEW", ":", "set", "n=1"],
     0, {"new": link("../keep/db"), "../keep/db": file_(db_of([("n", "1")]))}),
    ("the database a dangling link, the run failing", {"new": link("../keep/db")},
     ["create", "NEW", ":", "set", "n"], 1, None),
]


def stands(path):
    st = os.lstat(path)
    if stat.S_ISLNK(st.st_mode):
        return link(os.readlink(path))
    if stat.S_ISREG(st.st_mode):
        with open(path, encoding="latin-1") as f:
            return file_(f.read())
    return {stat.S_IFDIR: DIR, stat.S_IFIFO: FIFO, stat.S_IFCHR: ("device",)}[stat.S_IFMT(st.st_mode)]


@pytest.mark.parametrize("case,before,words,status,after", BACKUPS, ids=[c[0] for c in BACKUPS])
def test_commit_writes_through_names(router, case, before, words, status, after):
    router.write_db(db_of(BASE))
    assert router.run("set", "z=1")[0] == 0  # a backup pair and a digest
    os.mkdir(os.path.join(router.root, "keep"))
    for path, kind in before.items():
        full = os.path.join(router.etc, path)
        if os.path.lexists(full):
            os.unlink(full)
        if kind == ("device",):
            if os.geteuid() != 0:
                pytest.skip("needs root to make a device node")
            os.mknod(full, 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # a null device
        else:
            make_tree(router.etc, {path: kind})
    old = router.db_text()
    old_md5 = router.read(router.db + ".md5") if os.path.isfile(router.db + ".md5") else None
    old_state = {p: stands(os.path.join(router.etc, p)) for p in before}
    etc_before = sorted(os.listdir(router.etc))
    rc, _, err = router.run(*[os.path.join(router.etc, "new") if w == "NEW" else w for w in words])
    assert rc == status, err
    if after is None:
        assert ("Can't copy %s to %s" % (router.db, router.res) in err if "backup" in case
                else "can't parse" in err), err
        assert {p: stands(os.path.join(router.etc, p)) for p in before} == old_state
        assert router.db_text() == old and sorted(os.listdir(router.etc)) == etc_before
        assert os.listdir(os.path.join(router.root, "keep")) == []
        return
    names = {"OLD": old, "OLD MD5": old_md5, "NEW MD5": router.md5(router.db)}
    for path, kind in after.items():
        if kind[0] == "file":
            kind = file_(names.get(kind[1], kind[1]))
        assert stands(os.path.join(router.etc, path)) == kind, path


def test_export_targets_when_the_text_cannot_be_had(router):
    # raw bytes that an export escapes to a line longer than any read
    router.write_db(b"VST\na=1\nk=" + b"\x01" * 10000 + b"\nVST END\n")
    for i, (case, before, name, out, err, after, message) in enumerate(INTO_FILES):
        top = os.path.join(router.root, "out%d" % i)
        os.mkdir(top)
        make_tree(top, before)
        rc, _, stderr = finish(*export_run(router, top, name, out, err, ["export", "NAME"]))
        stderr = check_failed(case, top, before, err, rc, stderr)
        assert "Error: entry 'k' too long to be read back" in stderr, case


def test_import_of_a_fifo_not_writable(router):
    # as a file to import must be writable: refused at once, not read
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.skip("needs root and setpriv to run as another user")
    os.chmod(router.root, 0o755)
    router.write_db(db_of(BASE))
    os.chmod(router.db, 0o666)
    fifo = os.path.join(router.root, "fifo")
    os.mkfifo(fifo, 0o644)
    feeder = feed(fifo, db_of([("i", "1")]).encode(), b"")
    try:
        p = subprocess.run(NOBODY + [router.vst, "-f", router.db, "import", fifo], env=router.env,
                           capture_output=True, text=True, timeout=TIME_LIMIT)
    finally:
        unblock(fifo)
        feeder.join(timeout=10)
    if "Usage: " in p.stdout or "cannot" in p.stderr and "setpriv" in p.stderr:
        pytest.skip("the build cannot be run as another user here: %s" % p.stderr)
    assert (p.returncode, p.stderr) == (1, "fopen: Permission denied\n")
    assert router.db_text() == db_of(BASE)


COMMIT_FULL_FS = r"""
set -e
keep=$KX_ROOT/keep
mkdir "$keep"
mount -t tmpfs -o size=64k tmpfs "$keep" || exit 77
echo precious > "$keep/res"
dd if=/dev/zero of="$keep/fill" bs=4k 2>/dev/null || true
set +e
"$VSTBIN" set c=3 2> "$KX_ROOT/err"
echo $? > "$KX_ROOT/rc"
cp -a "$keep" "$KX_ROOT/kept"
"""


@pytest.mark.parametrize("links", [{"vst.res": "../keep/res"}, {"vst.res": "../keep/new"},
                                   {"vst.md5": "../keep/md5"}],
                         ids=["the backup a link to a file", "the backup a dangling link",
                              "the digest a dangling link"])
def test_commit_through_links_on_a_full_file_system(router, links):
    # no room where the link leads
    router.write_db(db_of([("k%04d" % i, "x" * 100) for i in range(1000)]))
    assert router.run("set", "a=1")[0] == 0
    for name, to in links.items():
        os.unlink(os.path.join(router.etc, name))
        os.symlink(to, os.path.join(router.etc, name))
    before = {f: stands(os.path.join(router.etc, f)) for f in os.listdir(router.etc)}
    on_tmpfs(COMMIT_FULL_FS, dict(router.env, VSTBIN=router.vst))
    err = router.read(os.path.join(router.root, "err"))
    assert router.read(os.path.join(router.root, "rc")) == "1\n", err
    assert {f: stands(os.path.join(router.etc, f)) for f in os.listdir(router.etc)} == before
    kept = tree(os.path.join(router.root, "kept"))
    assert kept.pop("res") == file_("precious\n") and list(kept) == ["fill"]
