"""Helpers of the registration tests: a registrar on the test bed and the
account settings of a router."""

import os
import shutil
import subprocess
import time

import kxbed

HERE = os.path.dirname(os.path.abspath(__file__))
KAMAILIO = shutil.which("kamailio") or "/usr/sbin/kamailio"


class Registrar:
    """kamailio in a peer namespace of the bed; accounts {user: password}
    must authenticate, every other user registers freely; `record_route`:
    it stays on the route of the calls it relays."""

    def __init__(self, bed, peer, accounts, record_route=False):
        self.peer = peer
        self.ip = peer.ip
        self.dir = os.path.join(bed.dir, "kam")
        os.makedirs(self.dir)
        with open(os.path.join(HERE, "kamailio.cfg")) as f:
            cfg = f.read()
        rows = "\n".join('\t$sht(pw=>%s) = "%s";' % kv for kv in accounts.items())
        cfg = cfg.replace("@IP@", self.ip).replace("@ACCOUNTS@", rows)
        self.cfg = os.path.join(self.dir, "kamailio.cfg")
        with open(self.cfg, "w") as f:
            f.write(cfg)
        self.log_path = os.path.join(self.dir, "kamailio.log")
        self.logf = open(self.log_path, "wb")
        self.proc = peer.popen([KAMAILIO, "-DD", "-E", "-f", self.cfg, "-Y", self.dir,
                                "-P", os.path.join(self.dir, "kam.pid"), "-m", "32", "-M", "4",
                                "-w", self.dir] + (["-A", "WITH_RR"] if record_route else []),
                               stdin=subprocess.DEVNULL, stdout=self.logf, stderr=self.logf)
        self._wait_up()

    def _wait_up(self):
        end = time.time() + 15
        while time.time() < end:
            if self.proc.poll() is not None:
                raise RuntimeError("kamailio ended: %s" % self.log())
            r = self.peer.run(["ss", "-lunt"], stdout=subprocess.PIPE, text=True)
            if "%s:5060" % self.ip in r.stdout:
                return
            time.sleep(0.1)
        raise RuntimeError("kamailio does not listen: %s" % self.log())

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("latin-1")


def account_conf(reg, user, password, chan=0):
    """main.conf lines of a router account at `reg`."""
    return ('sip_registrar = "sip:%s";\nsip_username = "%s";\nsip_password = "%s";\n'
            'sip_uri = "sip:%s@%s";\nsip_chan = %d;\n' % (reg.ip, user, password, user, reg.ip, chan))
