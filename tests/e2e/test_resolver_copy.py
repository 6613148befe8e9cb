"""The SIP stack's own copy of the resolver configuration: name servers
it can send nothing to are left out, everything else is kept as written,
the local host comes last, and following the system file costs nothing
for good."""

import os
import time

# how often kelp looks at the system file
CHECK_S = 5.0


def copy_of(r, want=None, timeout=3 * CHECK_S):
    path = os.path.join(r.root, "var", "kelp", "resolv.conf")
    end = time.time() + timeout
    while True:
        try:
            with open(path) as f:
                text = f.read()
        except FileNotFoundError:
            text = None
        if want is None or text == want or time.time() > end:
            return text
        time.sleep(0.2)


def test_resolver_copy_keeps_reachable_servers_and_other_lines(make_bed):
    bed = make_bed(routers=1, peers=("dns",))
    r = bed.routers[0]
    peer = bed.peers["dns"]
    system = os.path.join(r.root, "etc", "resolv.conf")
    rows = [
        # (line of the system file, line of the copy)
        ("# the uplink's servers", "# the uplink's servers"),
        ("search example.net", "search example.net"),
        ("options timeout:1 attempts:1", "options timeout:1 attempts:1"),
        ("nameserver 192.0.2.53", "# unreachable: nameserver 192.0.2.53"),  # no route
        ("nameserver %s" % peer.ip, "nameserver %s" % peer.ip),
        ("nameserver 2001:db8::53", "# unreachable: nameserver 2001:db8::53"),  # no route
        ("nameserver ::1", "nameserver ::1"),
        ("nameserver ns.example.net", "# unreachable: nameserver ns.example.net"),
    ]
    with open(system, "w") as f:
        f.write("".join(s + "\n" for s, _ in rows))
    r.start()
    want = "".join(c + "\n" for _, c in rows) + "nameserver 127.0.0.1\n"
    assert copy_of(r, want) == want

    # following the file costs no descriptor
    fds = r.fd_count()
    time.sleep(2 * CHECK_S + 1)
    assert r.fd_count() == fds, "descriptors %d -> %d" % (fds, r.fd_count())

    # with the local host in the file it is not added again; a last line
    # without its end is ended
    with open(system, "w") as f:
        f.write("nameserver 127.0.0.1\nnameserver %s" % peer.ip)
    want = "nameserver 127.0.0.1\nnameserver %s\n" % peer.ip
    assert copy_of(r, want) == want

    # without a system file the local host alone is left
    os.unlink(system)
    want = "nameserver 127.0.0.1\n"
    assert copy_of(r, want) == want
    assert r.kelp_alive()
