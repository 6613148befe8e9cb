"""Reliability of the vst store: concurrent writers, kills during commits,
a full file system."""
import os
import random
import resource
import shutil
import signal
import subprocess
import threading
import time

import pytest

from conftest import Router, db_of, parse_db, plain_vst_binary


def test_concurrent_listadd_gives_distinct_items(router):
    router.write_db(db_of([("other", "x")]))
    for rnd in range(2):
        procs = [subprocess.Popen([router.vst, "listadd", "L%d_=p%d" % (rnd, i)], env=router.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                 for i in range(20)]
        for p in procs:
            _, err = p.communicate(timeout=60)
            assert p.returncode == 0, err
        items = dict(kv for kv in parse_db(router.db_text()) if kv[0].startswith("L%d_" % rnd))
        assert sorted(items) == sorted("L%d_%d" % (rnd, i) for i in range(20))
        assert sorted(items.values()) == sorted("p%d" % i for i in range(20))
    assert router.read(router.db + ".md5") == router.md5(router.db)


def kill_lane(lane, seed, tries, outcomes):
    entries = {"k_%04d" % i: "value_%d_" % i + "x" * 60 for i in range(1000)}
    lane.write_db(db_of(sorted(entries.items())))
    assert dict(parse_db(lane.db_text())) == entries

    # A killed run never reaches the leak check at its exit: leave it out, so
    # that the kills fall into the run itself and the test stays quick.
    env = dict(lane.env, ASAN_OPTIONS="detect_leaks=0:exitcode=86")
    # How long a whole run takes, to spread the kills over it.
    t0 = time.monotonic()
    assert lane.run("set", "k_0000=warmup", env=env)[0] == 0
    entries["k_0000"] = "warmup"
    span = time.monotonic() - t0

    rng = random.Random(seed)
    olds = 0
    for i in range(tries):
        # Runs grow slower when the machine gets busier than at the warm-up:
        # widen the spread until kills land after commits again.
        if olds >= 8:
            span *= 1.5
            olds = 0
        key = "k_%04d" % rng.randrange(1000)
        new = dict(entries)
        new[key] = "try %d" % i
        p = subprocess.Popen([lane.vst, "set", "%s=try %d" % (key, i)], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            p.wait(timeout=rng.uniform(0, span * 1.1))
        except subprocess.TimeoutExpired:
            p.send_signal(signal.SIGKILL)
            p.wait()
        now = dict(parse_db(lane.db_text()))
        check_digest(lane, env)
        if now == new:
            outcomes.append("new")
            entries = new
            olds = 0
        else:
            assert now == entries, "try %d: neither old nor new content" % i
            outcomes.append("old")
            olds += 1
    # The database still loads and works through the command, and the next
    # commit leaves nothing of the killed ones behind.
    rc, out, _ = lane.run("get", "k_0001")
    assert rc == 0 and out == entries["k_0001"] + "\n"
    assert lane.run("set", "k_0002=last", env=env)[0] == 0
    assert sorted(os.listdir(lane.etc)) == ["vst", "vst.md5", "vst.res", "vst.res.md5"]
    assert lane.read(lane.db + ".md5") == lane.md5(lane.db)
    assert lane.read(lane.res + ".md5") == lane.md5(lane.res)


def check_digest(lane, env):
    """After a kill the digest agrees with the database, or the next run,
    a reader too, makes it agree."""
    if lane.read(lane.db + ".md5") == lane.md5(lane.db):
        return
    assert os.path.exists(lane.db + ".md5.new"), "digest disagrees, no repair pending"
    assert lane.run("get", "k_0000", env=env)[0] == 0
    assert lane.read(lane.db + ".md5") == lane.md5(lane.db)
    assert not os.path.exists(lane.db + ".md5.new")


def test_kill_during_commit_leaves_old_or_new(router):
    # Four databases side by side, 50 kills each.
    lanes = [Router(os.path.join(router.root, "lane%d" % n)) for n in range(4)]
    outcomes = []
    errors = []

    def run(n):
        try:
            kill_lane(lanes[n], 4711 + n, 50, outcomes)
        except BaseException as e:  # reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=run, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    assert len(outcomes) == 200
    assert "old" in outcomes and "new" in outcomes


FULL_FS = r"""
set -e
mount -t tmpfs -o size=256k tmpfs "$KX_ROOT/etc" || exit 77
v() { "$VSTBIN" "$@"; }
printf 'VST\nVST END\n' > "$KX_ROOT/etc/vst"
v set a=1
v set b=2
v set c=2
# Fill the file system; the next commit needs room for its new file.
dd if=/dev/zero of="$KX_ROOT/etc/fill" bs=1k 2>/dev/null || true
for f in vst vst.md5 vst.res vst.res.md5; do cp "$KX_ROOT/etc/$f" "$KX_ROOT/before.$f"; done
set +e
v set big=$(head -c 1000 /dev/zero | tr '\0' x)
echo "rc=$?" > "$KX_ROOT/result"
v export "$KX_ROOT/etc/vst"
echo "export=$?" >> "$KX_ROOT/result"
for f in vst vst.md5 vst.res vst.res.md5; do
	cmp -s "$KX_ROOT/etc/$f" "$KX_ROOT/before.$f" && echo "same:$f" >> "$KX_ROOT/result"
done
ls "$KX_ROOT/etc" > "$KX_ROOT/files"
rm -f "$KX_ROOT/etc/fill"
v set c=3
echo "after=$?" >> "$KX_ROOT/result"
"""


def on_tmpfs(script, env, timeout=60):
    """`script` run by sh in a mount namespace of our own, where the tmpfs
    it mounts goes away with it; the test is skipped where none can be
    mounted (the script exits 77 when its mount fails)."""
    if os.geteuid() != 0:
        pytest.skip("needs root to mount a tmpfs")
    p = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                       env=env, capture_output=True, timeout=timeout)
    if p.returncode == 77 or b"unshare" in p.stderr and p.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: %s" % p.stderr.decode(errors="replace"))
    assert p.returncode == 0, p.stderr
    return p


def test_commit_on_full_file_system(router):
    on_tmpfs(FULL_FS, dict(router.env, VSTBIN=router.vst))
    result = router.read(os.path.join(router.root, "result")).split()
    assert result == ["rc=1", "export=1", "same:vst", "same:vst.md5", "same:vst.res",
                      "same:vst.res.md5", "after=0"]
    files = router.read(os.path.join(router.root, "files")).split()
    assert sorted(files) == ["fill", "vst", "vst.md5", "vst.res", "vst.res.md5"]


EXPORT_FULL_FS = r"""
set -e
out=$KX_ROOT/out
mkdir "$out"
mount -t tmpfs -o size=64k tmpfs "$out" || exit 77
echo precious > "$out/exp"
set +e
"$VSTBIN" export "$out/exp"
echo "old=$?" > "$KX_ROOT/result"
"$VSTBIN" export "$out/new"
echo "new=$?" >> "$KX_ROOT/result"
ls "$out" > "$KX_ROOT/files"
cp "$out/exp" "$KX_ROOT/exp"
"""


def test_export_on_full_file_system(router):
    # more than the file system holds
    router.write_db(db_of([("k%04d" % i, "x" * 100) for i in range(1000)]))
    p = on_tmpfs(EXPORT_FULL_FS, dict(router.env, VSTBIN=router.vst))
    assert b"export: No space left on device" in p.stderr
    # the old target whole, no new one, nothing left beside them
    assert router.read(os.path.join(router.root, "result")).split() == ["old=1", "new=1"]
    assert router.read(os.path.join(router.root, "files")).split() == ["exp"]
    assert router.read(os.path.join(router.root, "exp")) == "precious\n"


def test_commit_with_unwritable_backup(router):
    router.write_db(db_of([("a", "1")]))
    before = router.db_text()
    os.mkdir(router.res)  # cannot be replaced by a file
    rc, _, err = router.run("set", "b=2")
    assert rc == 1
    assert "Can't copy" in err
    assert router.db_text() == before
    assert sorted(os.listdir(router.etc)) == ["vst", "vst.res"]


def test_commit_with_unwritable_digest(router):
    router.write_db(db_of([]))
    assert router.run("set", "a=1")[0] == 0  # a digest to back up
    before = router.db_text()
    os.mkdir(router.db + ".md5.new")  # the digest's new text cannot be staged
    rc, _, err = router.run("set", "b=2")
    assert rc == 1
    assert "fopen '%s'" % (router.db + ".md5") in err
    assert router.db_text() == before
    assert not [f for f in os.listdir(router.etc) if ".tmp-" in f]


def test_commit_with_unreadable_digest(router):
    router.write_db(db_of([("a", "1")]))
    before = router.db_text()
    os.mkdir(router.db + ".md5")  # there is a digest, but it cannot be copied
    rc, _, err = router.run("set", "b=2")
    assert rc == 1
    assert "Can't copy %s.md5 to %s.md5" % (router.db, router.res) in err
    assert router.db_text() == before
    assert not [f for f in os.listdir(router.etc) if ".tmp-" in f or f.endswith(".new")]


def strace_run(router, inject, args, path=None, env=None):
    """The command under strace with one failure injected (leak checks do not
    work under ptrace)."""
    if not shutil.which("strace"):
        pytest.skip("strace is not installed")
    trace = ["strace", "-o", "/dev/null", "-e", "inject=" + inject]
    if path:
        trace += ["-P", path]
    env = dict(router.env, **(env or {}), ASAN_OPTIONS="detect_leaks=0:exitcode=86")
    p = subprocess.run(trace + [router.vst, *args], env=env, capture_output=True, timeout=60)
    return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")


def test_read_error_fails_every_loading_command(router):
    # More than one read of the file: the error comes after entries were
    # loaded, and the entry looked up is behind it.
    entries = [("key%04d" % i, "value_%d_" % i + "x" * 40) for i in range(300)]
    router.write_db(db_of(entries))
    assert router.run("set", "key0000=first")[0] == 0
    before = {f: router.read(os.path.join(router.etc, f)) for f in os.listdir(router.etc)}
    for words in (["get", "key0299"], ["list"], ["klist", "*"], ["sls", "key"], ["isset", "key0000"],
                  ["sskls", "*", "key", "_"], ["export"], ["set", "key0001=2"], ["del", "key0002"],
                  ["rename", "key0003", "k"], ["listadd", "L_=1"], ["list", ":", "set", "n=1"]):
        rc, out, err = strace_run(router, "read:error=EIO:when=2", words, path=router.db)
        assert rc == 1, (words, err)
        assert "fgets: Input/output error" in err, words
        assert "key0299" not in out and "VST END" not in out, words
        assert {f: router.read(os.path.join(router.etc, f))
                for f in os.listdir(router.etc)} == before, words
    # the first read, of the header line, is a read error too, not a bad format
    rc, _, err = strace_run(router, "read:error=EIO:when=1", ["get", "key0000"], path=router.db)
    assert rc == 1 and "fgets: Input/output error" in err and "bad file format" not in err


def test_failed_close_of_the_digest_fails_the_commit(router):
    router.write_db(db_of([("a", "1")]))
    assert router.run("set", "b=2")[0] == 0
    before = {f: router.read(os.path.join(router.etc, f)) for f in os.listdir(router.etc)}
    rc, _, err = strace_run(router, "close:error=EIO:when=1", ["set", "c=3"],
                            path=router.db + ".md5.new")
    assert rc == 1
    assert "fopen '%s.md5' Input/output error" % router.db in err
    assert {f: router.read(os.path.join(router.etc, f)) for f in os.listdir(router.etc)} == before


def backup_pair_agrees(router):
    return router.read(router.res + ".md5") == router.md5(router.res)


def test_kill_between_the_renames_of_the_backup_pair(router):
    router.write_db(db_of([("a", "1")]))
    for change in ("b=2", "c=3"):
        assert router.run("set", change)[0] == 0
    # The second rename of a commit puts the backup in place, after its
    # digest: killed there, the pair disagrees until the next run.
    rc, _, _ = strace_run(router, "rename:error=EIO:signal=SIGKILL:when=2", ["set", "d=4"])
    assert rc == -signal.SIGKILL
    assert not backup_pair_agrees(router)
    rc, out, _ = router.run("get", "c")
    assert (rc, out) == (0, "3\n")
    assert backup_pair_agrees(router)
    assert router.read(router.db + ".md5") == router.md5(router.db)
    # A rename that fails there is put right by the commit itself.
    rc, _, err = strace_run(router, "rename:error=EACCES:when=2", ["set", "d=4"])
    assert rc == 1 and "Can't copy" in err
    assert backup_pair_agrees(router)
    assert router.run("set", "e=5")[0] == 0
    assert backup_pair_agrees(router)
    assert sorted(os.listdir(router.etc)) == ["vst", "vst.md5", "vst.res", "vst.res.md5"]


ETC_FILES = ["vst", "vst.md5", "vst.res", "vst.res.md5"]


def etc_state(router):
    return {f: router.read(os.path.join(router.etc, f)) for f in os.listdir(router.etc)
            if f != "fill"}


def restore(router, files):
    for f in os.listdir(router.etc):
        if f != "fill":
            os.unlink(os.path.join(router.etc, f))
    for f, text in files.items():
        with open(os.path.join(router.etc, f), "w", encoding="latin-1") as out:
            out.write(text)


def check_run(router, case, rc, err, before, full, writer):
    """What a run prints and its status say what it left: the database
    holds the run whole (status 0), nothing of it (1, all as before), or
    what the writer's own commit put there (1, or 0 when nothing of the
    run was left out), said with what the backup copy holds.  Returns the
    kind of outcome."""
    after = etc_state(router)
    db, res = after["vst"], after.get("vst.res")
    assert sorted(after) == ETC_FILES, case
    assert after["vst.md5"] == router.md5(router.db), case
    assert "database not written" not in err or db == before["vst"], case
    held = "%s holds the database as %s wrote it, %s " % (router.db, writer, router.res)
    if held in err:
        backup = err.split(held, 1)[1]
        assert backup.startswith(("the one before it", "a copy of it")), case
        assert res == (db if backup.startswith("a copy") else before["vst"]), case
    if db == full and (rc == 0 or full != before["vst"]):
        assert rc == 0, case
        if not err:
            return "whole"
        assert "Warning: " + held in err, case
        return "whole, backup not updated"
    if db == before["vst"] and held not in err:
        assert rc == 1 and after["vst.md5"] == before["vst.md5"], case
        # a commit stopped after the backup pair was renamed leaves a copy
        # of the database as it is there
        assert res in (before["vst.res"], db), case
        assert after["vst.res.md5"] == router.md5(router.res), case
        return "nothing"
    assert rc == 1 and "Error: " + held in err and "later changes not written" in err, case
    return "the writer's commit only"


def test_runs_that_commit_before_their_end(router):
    # A commit renames four files: the backup's digest, the backup, the
    # database, its digest.  A rename that fails in the second commit of a
    # run leaves the first one's database, said as such.  (The digest's
    # rename comes once the database is in place, and is left out.)
    router.write_db(db_of([]))
    for a in "01":  # a backup pair and a digest to keep
        assert router.run("set", "a=" + a)[0] == 0
    before = etc_state(router)
    old = parse_db(before["vst"])
    imp = os.path.join(router.root, "imp")
    imported = db_of([("i", "1")])
    with open(imp, "w") as f:
        f.write(imported)
    other = db_of([("o", "2")])
    imp2 = os.path.join(router.root, "imp2")
    with open(imp2, "w") as f:
        f.write(other)
    # (words, environment, the database after the whole run, the command
    # whose commit comes first, what the run's second commit failing gives)
    whole, part = "whole, backup not updated", "the writer's commit only"
    chains = [
        (["import", imp], {}, imported, "import " + imp, whole),
        (["edit"], {"EDITOR": "cp " + imp}, imported, "edit", whole),
        (["set", "z=1", ":", "export", router.db], {}, db_of(old + [("z", "1")]),
         "export " + router.db, whole),
        (["import", imp, ":", "set", "z=1"], {}, db_of([("i", "1"), ("z", "1")]),
         "import " + imp, part),
        (["import", imp, ":", "import", imp2], {}, other, "import " + imp, part),
        (["export", router.db, ":", "set", "z=1"], {}, db_of(old + [("z", "1")]),
         "export " + router.db, part),
    ]
    # A guard that stops the run after the import loses nothing.
    rc, _, err = router.run("import", imp, ":", "isset", "zz")
    assert (rc, err) == (1, "") and router.db_text() == imported
    for words, env, full, writer, second in chains:
        kinds = set()
        for when in (1, 2, 3, 5, 6, 7):
            restore(router, before)
            rc, _, err = strace_run(router, "rename:error=EIO:when=%d" % when, words, env=env)
            kinds.add(check_run(router, (when, words, rc, err), rc, err, before, full, writer))
        assert kinds == {"nothing", second}, (words, kinds)


FULL_FS_LEVELS = r"""
set -e
e=$KX_ROOT/etc
mount -t tmpfs -o size=200k tmpfs "$e" || exit 77
run() {
	out=$KX_ROOT/out/$1/$2
	shift 2
	mkdir -p "$out"
	rm -f "$e"/*
	cp "$KX_ROOT"/start/* "$e"/
	dd if=/dev/zero of="$e/fill" bs=4k 2>/dev/null || true
	truncate -s -"$level"K "$e/fill"
	set +e
	"$@" 2> "$out/err"
	echo $? > "$out/rc"
	set -e
	cp "$e"/vst* "$out"/
}
for level in $LEVELS; do
	run 0 $level "$VSTBIN" import "$IMP"
	run 1 $level "$VSTBIN" import "$IMP" : set z=1
	run 2 $level "$VSTBIN" set z=1 : export "$e/vst"
	run 3 $level env EDITOR="cp $IMP" "$VSTBIN" edit
done
"""


def test_runs_that_commit_before_their_end_on_a_full_file_system(router):
    if os.geteuid() != 0:
        pytest.skip("needs root to mount a tmpfs")
    router.write_db(db_of([]))
    for a in "01":  # a backup pair and a digest to keep
        assert router.run("set", "a=" + a)[0] == 0
    before = etc_state(router)
    start = os.path.join(router.root, "start")
    shutil.copytree(router.etc, start)
    imp = os.path.join(router.root, "imp")
    imported = db_of([("k%03d" % i, "v" * 60) for i in range(150)])
    with open(imp, "w") as f:
        f.write(imported)
    levels = range(0, 56, 4)  # KB free
    env = dict(router.env, VSTBIN=router.vst, IMP=imp, LEVELS=" ".join(map(str, levels)))
    on_tmpfs(FULL_FS_LEVELS, env, timeout=300)
    whole, part = "whole, backup not updated", "the writer's commit only"
    # (the database after the whole run, the command that commits first,
    # what its commit alone gives)
    chains = [(imported, "import " + imp, whole),
              (db_of(parse_db(imported) + [("z", "1")]), "import " + imp, part),
              (db_of([("a", "1"), ("z", "1")]), "export " + router.db, whole),
              (imported, "edit", whole)]
    for n, (full, writer, second) in enumerate(chains):
        kinds = set()
        for level in levels:
            out = os.path.join(router.root, "out", str(n), str(level))
            restore(router, {f: router.read(os.path.join(out, f))
                             for f in os.listdir(out) if f.startswith("vst")})
            rc = int(router.read(os.path.join(out, "rc")))
            err = router.read(os.path.join(out, "err"))
            kinds.add(check_run(router, (n, level, rc, err), rc, err, before, full, writer))
        # the set before the export needs as much room as the export
        assert {"nothing", "whole"} <= kinds and (n == 2 or second in kinds), (n, kinds)


def test_commands_short_of_memory(router):
    # 1 MB of entries, an import file of 2 MB: the import's own commit fits
    # in less than the run's final commit, which copies the larger file
    router.write_db(db_of([("k%04d" % i, "x" * 500) for i in range(2000)]))
    vst = plain_vst_binary()

    def run(limit_kb, *words):
        def short_of_memory():
            resource.setrlimit(resource.RLIMIT_AS, (limit_kb * 1024, limit_kb * 1024))
        p = subprocess.run([vst, *words], env=router.env, capture_output=True, timeout=60,
                           preexec_fn=short_of_memory if limit_kb else None)
        return p.returncode, p.stderr.decode()

    for a in "01":  # a backup pair and a digest to keep
        assert run(0, "set", "a=" + a) == (0, "")
    before = etc_state(router)
    old = parse_db(before["vst"])
    imp = os.path.join(router.root, "imp")
    imported = db_of([("k%04d" % i, "y" * 1000) for i in range(2000)])
    with open(imp, "w") as f:
        f.write(imported)
    target = os.path.join(router.root, "exp")
    # (words, the database after the whole run, the command that commits
    # before the end)
    chains = [
        (["import", imp], imported, "import " + imp),
        (["import", imp, ":", "set", "z=1"], db_of(parse_db(imported) + [("z", "1")]),
         "import " + imp),
        (["set", "z=1", ":", "export", router.db], db_of(old + [("z", "1")]),
         "export " + router.db),
        (["set", "a=2"], db_of(sorted(dict(old, a="2").items())), None),
        (["set", "b=2", ":", "del", "k0001"],
         db_of(sorted([kv for kv in old if kv[0] != "k0001"] + [("b", "2")])), None),
        (["export", target], before["vst"], None),
    ]
    for words, full, writer in chains:
        # from a limit that lets nothing through up to one that lets all
        kinds = []
        for limit_kb in range(6000, 40000, 500):
            restore(router, before)
            with open(target, "w") as f:
                f.write("precious\n")
            rc, err = run(limit_kb, *words)
            case = (limit_kb, words, rc, err)
            if words[0] == "export":
                # a failed export leaves its target as it was
                assert router.read(target) == (router.db_text() if rc == 0 else "precious\n"), case
                assert sorted(os.listdir(router.root)) == ["etc", "exp", "imp", "tmp"], case
            kinds.append(check_run(router, case, rc, err, before, full, writer))
            if kinds[-1] == "whole":
                break
        assert kinds[0] == "nothing" and kinds[-1] == "whole", (words, kinds)
        # an import's commit needs less than the final one here
        if words[0] == "import":
            assert "whole, backup not updated" in kinds or "the writer's commit only" in kinds, \
                (words, kinds)
    # what fits in the limit still works under it
    small = os.path.join(router.root, "small")
    with open(small, "w") as f:
        f.write(db_of([("a", "1")]))
    assert run(150000, "-f", small, "set", "b=2") == (0, "")
    assert parse_db(router.read(small)) == [("a", "1"), ("b", "2")]
