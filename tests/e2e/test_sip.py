"""Calls with a foreign SIP peer (sipp): a caller offering PCMA with RTP
from its own capture, and a callee that receives the digits dialled
during a call as INFO requests."""

import os
import re
import shutil
import subprocess
import time

import rtp_pcap
from kxbed import HERE, coders_down, coders_up, lift_and_dial, ringing

SIPP = "/usr/bin/sipp"


def sipp_argv(workdir, scenario, peer, *extra):
    return [SIPP, "-sf", os.path.join(workdir, scenario), "-i", peer.ip, "-mi", peer.ip,
            "-nostdin", "-timeout", "40", "-timeout_error", "-trace_err",
            "-error_file", os.path.join(workdir, "errors.log")] + list(extra)


def prepare(bed):
    work = os.path.join(bed.dir, "sipp")
    os.makedirs(work)
    for f in os.listdir(os.path.join(HERE, "sipp")):
        shutil.copy(os.path.join(HERE, "sipp", f), work)
    rtp_pcap.write(os.path.join(work, "pcma.pcap"), 100)
    return work


def wait_bound(proc, port=5060, timeout=10.0):
    """Returns once sipp (`proc`, in its namespace) has bound UDP `port`."""
    want = ":%04X" % port
    end = time.time() + timeout
    while True:
        try:
            with open("/proc/%d/net/udp" % proc.pid) as f:
                if any(l.split()[1].endswith(want) for l in f.readlines()[1:]):
                    return
        except OSError:
            pass
        if proc.poll() is not None:
            out, _ = proc.communicate()
            raise AssertionError("sipp ended before binding port %d: %s"
                                 % (port, (out or b"").decode("latin-1")[-3000:]))
        if time.time() > end:
            raise AssertionError("sipp bound no UDP port %d within %.1fs" % (port, timeout))
        time.sleep(0.02)


def finish(proc, work, timeout=40):
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
    errs = ""
    if os.path.exists(os.path.join(work, "errors.log")):
        with open(os.path.join(work, "errors.log"), errors="replace") as f:
            errs = f.read()
    return proc.returncode, (out or b"").decode("latin-1")[-3000:] + errs[-3000:]


def test_foreign_caller_offering_pcma(make_bed):
    bed = make_bed(routers=1, peers=("sipp",))
    r = bed.routers[0]
    peer = bed.peers["sipp"]
    r.start()
    work = prepare(bed)
    p = peer.popen(sipp_argv(work, "uac_pcma.xml", peer, "-s", "05", "-p", "5060", "-mp", "6000",
                             "-m", "1", "-t", "u1", r.ip + ":5060"),
                   cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    ringing(r, 5, timeout=10)
    r.sim.voice(5, "reset")
    r.sim.offhook(5)
    st = coders_up(r, 5)
    assert st["enc"]["coder"] == 9 and st["pt_up"][9] == 8
    rc, out = finish(p, work)
    assert rc == 0, out
    coders_down(r, 5)
    v = r.sim.state(5)["voice"]
    # sipp's own packets (not the simulator's) reached the chip unchanged
    assert v["rx_foreign"] >= 90, v
    assert v["rx_bad"] == 0, v
    r.sim.onhook(5)


def test_digits_during_a_call_go_out_as_info(make_bed):
    bed = make_bed(routers=1, peers=("sipp",))
    peer = bed.peers["sipp"]
    bed.extra_routes.append(("3", peer.ip))
    r = bed.routers[0]
    r.start()
    work = prepare(bed)
    trace = os.path.join(work, "messages.log")
    p = peer.popen(sipp_argv(work, "uas_info.xml", peer, "-p", "5060", "-mp", "6000", "-t", "u1",
                             "-m", "1", "-trace_msg", "-message_file", trace),
                   cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    wait_bound(p)
    lift_and_dial(r, 0, "305")
    coders_up(r, 0, timeout=10)
    r.sim.dtmf(0, "5", 2)     # network-side DTMF: tone kind 1
    r.sim.dtmf(0, "#", 1)     # local-side DTMF: tone kind 2
    r.sim.pulse(0, "3")       # pulse digit: tone kind 0
    r.wait_log(r"got answer on INFO: 200", count=3, timeout=10)
    r.sim.onhook(0)
    rc, out = finish(p, work)
    assert rc == 0, out
    with open(trace, errors="replace") as f:
        text = f.read()
    bodies = re.findall(r"INFO sip:[^\n]*\n(?:[^\n]+\n)*?\n(tone:[^\n]*\ndigit:'.'\n)", text)
    assert bodies == ["tone:1\ndigit:'5'\n", "tone:2\ndigit:'#'\n", "tone:0\ndigit:'3'\n"], text[-4000:]
    # digits of a call never reach the dial plan
    assert "Choosed chan" not in r.log().split("got answer on INVITE: 200")[-1]


def test_info_bodies_on_a_pulse_dialling_line(make_bed):
    bed = make_bed(routers=1, peers=("sipp",))
    r = bed.routers[0]
    peer = bed.peers["sipp"]
    r.start(fxo={6: "pulse"})
    work = prepare(bed)
    p = peer.popen(sipp_argv(work, "uac_info.xml", peer, "-s", "fxo", "-p", "5060", "-mp", "6000",
                             "-m", "1", "-t", "u1", r.ip + ":5060"),
                   cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    rc, out = finish(p, work)
    assert rc == 0, out
    # well-formed digits are dialled (a pulse line dials DTMF ones too);
    # a body that names no digit dials nothing, a long one is read in part
    r.sim.wait_state(6, lambda s: s["hook"] == 0, what="line 6 on-hook")
    # children dial one digit after another: the last may end after the BYE
    r.sim.wait_state(6, lambda s: s["dialled"] == "789", what="789 dialled")
    assert r.log().count("DON`T Dial anything") == 2
