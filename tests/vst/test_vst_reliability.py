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


def test_commit_on_full_file_system(router):
    if os.geteuid() != 0:
        pytest.skip("needs root to mount a tmpfs")
    env = dict(router.env, VSTBIN=router.vst)
    # A mount namespace of our own: the tmpfs goes away with it.
    p = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", FULL_FS],
                       env=env, capture_output=True, timeout=60)
    if p.returncode == 77 or b"unshare" in p.stderr and p.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: %s" % p.stderr.decode(errors="replace"))
    assert p.returncode == 0, p.stderr
    result = router.read(os.path.join(router.root, "result")).split()
    assert result == ["rc=1", "export=1", "same:vst", "same:vst.md5", "same:vst.res",
                      "same:vst.res.md5", "after=0"]
    files = router.read(os.path.join(router.root, "files")).split()
    assert sorted(files) == ["fill", "vst", "vst.md5", "vst.res", "vst.res.md5"]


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


def strace_run(router, inject, args, path=None):
    """The command under strace with one failure injected (leak checks do not
    work under ptrace)."""
    if not shutil.which("strace"):
        pytest.skip("strace is not installed")
    trace = ["strace", "-o", "/dev/null", "-e", "inject=" + inject]
    if path:
        trace += ["-P", path]
    env = dict(router.env, ASAN_OPTIONS="detect_leaks=0:exitcode=86")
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


def test_commands_short_of_memory(router):
    # 60 MB of entries: the table fits in the limits, the text and the
    # backup copy held whole as well do not
    big = [("k%04d" % i, "x" * 30000) for i in range(2000)]
    router.write_db(db_of(big))
    vst = plain_vst_binary()

    def run(limit_kb, *words):
        def short_of_memory():
            resource.setrlimit(resource.RLIMIT_AS, (limit_kb * 1024, limit_kb * 1024))
        p = subprocess.run([vst, *words], env=router.env, capture_output=True, timeout=60,
                           preexec_fn=short_of_memory if limit_kb else None)
        return p.returncode, p.stderr.decode()

    assert run(0, "set", "a=1") == (0, "")  # a backup and a digest to keep
    files = {f: router.read(os.path.join(router.etc, f)) for f in os.listdir(router.etc)}
    copy = os.path.join(router.root, "copy")
    for limit_kb, words in ((200000, ["set", "a=2"]),
                            (200000, ["set", "b=2", ":", "del", "k0001"]),
                            (200000, ["import", router.db]),
                            (150000, ["export", copy])):
        rc, err = run(limit_kb, *words)
        assert rc == 1 and "out of memory" in err, (words, rc, err)
        assert {f: router.read(os.path.join(router.etc, f))
                for f in os.listdir(router.etc)} == files, words
    # what fits in the limit still works under it
    small = os.path.join(router.root, "small")
    with open(small, "w") as f:
        f.write(db_of([("a", "1")]))
    assert run(150000, "-f", small, "set", "b=2") == (0, "")
    assert parse_db(router.read(small)) == [("a", "1"), ("b", "2")]
