"""The module host program: cards, commands, exit status."""
import os
import subprocess

import pytest

KMODHOST = os.environ.get("KMODHOST", "")
CLEAN = os.environ.get("KXT_CLEAN", "")
LEAKY = os.environ.get("KXT_LEAKY", "")
QVATAB = os.environ.get("KX_QVATAB_MODULE", "")
PLUGIN = os.environ.get("KMH_PLUGIN", "")


def run(args, stdin=""):
    return subprocess.run([KMODHOST] + args, input=stdin, capture_output=True, text=True, timeout=60)


@pytest.fixture(autouse=True)
def need_host():
    if not os.path.exists(KMODHOST):
        pytest.skip("kmodhost not built")


def test_cards_file_and_script_reach_the_driver(tmp_path):
    if not os.path.exists(QVATAB):
        pytest.skip("drv_qvatab not built")
    cards = tmp_path / "cards"
    cards.write_text("# two telephony boards\nqvatab slot=2 subsys=0xc6\n\nqvatab slot=4 subsys=0x3  # FXS\n")
    script = "\n".join([
        "cat /proc/driver/qvatab/channels",
        "ioctl 254 0 0x20007301 00000000",
        "unplug 4",
        "ioctl 254 0 0x20007301 00000000",
        "cat /proc/driver/qvatab/major",
    ]) + "\n"
    r = run(["--cards", str(cards), "-s", "-", QVATAB], stdin=script)
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("00:VF\n01:VF\n02:FXO\n03:FXO\n06:FXS\n07:FXS\n16:FXS\n17:FXS\n"
                        "result 0 02000000\nresult 0 01000000\n254\n")


def test_module_runs_in_virtual_time_and_leaks_fail_the_run():
    r = run(["-j", "4294967000", "-e", "advance 1500", "-e", "cat /proc/kxt", "-e", "jiffies", CLEAN])
    assert r.returncode == 0, r.stderr
    assert r.stdout == "runs 1\n1204\n"  # wrapped past 2^32

    r = run(["-e", "resources kxt_leaky", LEAKY])
    assert r.returncode == 1
    assert "kxt_leaky kmalloc kmalloc 100 bytes\n" in r.stdout
    assert "5 resources left behind" in r.stderr


def test_modules_left_loaded_by_commands_count_at_the_end():
    leak = os.environ.get("KXT_FAULT_LEAK", "")
    if not os.path.exists(leak):
        pytest.skip("catch-matrix modules not built")
    # the leaky module is unloaded only when the kernel halts
    r = run(["-e", "load " + leak, CLEAN])
    assert r.returncode == 1, r.stderr
    assert "kxt_fault_leak_mem: unload left kmalloc" in r.stderr
    r = run(["-e", "load " + leak, "-e", "unload kxt_fault_leak_mem", CLEAN])
    assert r.returncode == 1
    assert "unload kxt_fault_leak_mem: 1 resources left behind" in r.stderr


@pytest.mark.parametrize("spec,message", [
    ("qvatab subsys=1", "card without slot="),
    ("tape slot=2", "unknown card type tape"),
    ("pci slot=40", "bad card option slot"),
])
@pytest.mark.parametrize("where", ["start-up", "command"])
def test_bad_cards_end_with_status_one(spec, message, where):
    if where == "start-up":
        r = run(["--card", spec, CLEAN])
    else:
        r = run(["-s", "-", CLEAN], stdin="card %s\necho still here\n" % spec)
        assert r.stdout == "still here\n"
    assert r.returncode == 1
    assert message in r.stderr


# A card type with a model of its own takes options the bus does not know,
# but a bus key out of range stays a bad spec: the card never lands in slot 0.
@pytest.mark.parametrize("spec", ["regs slot=32", "regs slot=99", "regs slot=2 irq=256",
                                  "regs slot=2 func=8"])
def test_model_cards_refuse_bus_keys_out_of_range(spec):
    message = "bad card option " + spec.split()[-1].split("=")[0]
    r = run(["-p", PLUGIN, "--card", spec, CLEAN])
    assert r.returncode == 1
    assert "kmodhost: card: " + message in r.stderr
    r = run(["-p", PLUGIN, "-s", "-", CLEAN], stdin="card %s\nls /sys/bus/pci/devices\n" % spec)
    assert r.returncode == 1
    assert "card: " + message in r.stderr
    assert r.stdout == ""


def test_injected_failure_and_unknown_commands_are_reported():
    r = run(["-e", "fail kmalloc", "-e", "load " + LEAKY, "-e", "frobnicate", "-e", "echo still here", CLEAN])
    assert r.returncode == 1
    assert "load " + LEAKY + ": Cannot allocate memory" in r.stderr
    assert "unknown command: frobnicate" in r.stderr
    assert r.stdout == "still here\n"


def test_hot_plugged_card_without_a_driver_is_named_and_fails_the_script():
    # the clean module drives no card: the start-up one is named with the
    # kernel log, the run goes on
    r = run(["--card", "pci slot=3", "-e", "echo on", CLEAN])
    assert r.returncode == 0, r.stderr
    assert r.stderr == 'kmodhost: card "pci slot=3": no driver took it\n<6>kxt: loaded\n'
    # with the log echoed as it is written, it is not given twice
    r = run(["-v", "--card", "pci slot=3", "-e", "echo on", CLEAN])
    assert r.returncode == 0, r.stderr
    assert r.stderr == ('<6>kxt: loaded\nkmodhost: card "pci slot=3": no driver took it\n'
                        '<6>kxt: unloaded\n')
    # one plugged in later, whose probe logged nothing
    r = run(["-s", "-", CLEAN], stdin="card pci slot=5\necho still here\n")
    assert r.returncode == 1
    assert r.stderr == 'kmodhost: card "pci slot=5": no driver took it\n'
    assert r.stdout == "still here\n"


def test_plugin_adds_a_card_type_and_a_command():
    r = run(["-p", PLUGIN, "--card", "regs slot=9 irq=9 fill=A", "-e", "pulse 9",
             "-e", "cat /sys/bus/pci/devices/0000:00:09.0/vendor", "-e", "cat /proc/kxt", CLEAN])
    assert r.returncode == 0, r.stderr
    assert r.stdout == "pulsed\n0x1234\nruns 0\n"
    r = run(["-p", PLUGIN, "--card", "regs slot=9 fill=AB", CLEAN])
    assert r.returncode == 1
    assert "fill= takes one character" in r.stderr
