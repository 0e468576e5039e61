"""nft checks rules for an ordinary user too: in a user and network
namespace of its own. As root the check runs as `nobody`."""
import json
import os
import shutil
import subprocess
import tempfile

import pytest

import nftcheck

pytestmark = pytest.mark.starts_processes

HERE = os.path.dirname(os.path.abspath(__file__))
ACCEPTED = {"family": "inet", "table": "filter", "chain": "input", "rule": "tcp dport 22 accept"}
REFUSED = dict(ACCEPTED, rule="tcp dport 99999 accept")

# What an ordinary user gets from the module: how nft is run, and the
# check of a rule it accepts and of one it refuses.
PROGRAM = """
import json, nftcheck
prefix, reason = nftcheck.nft_prefix()
print(json.dumps({"prefix": prefix, "reason": reason, "accepted": nftcheck.nft_check([%r]),
                  "refused": nftcheck.nft_check([%r])}))
""" % (ACCEPTED, REFUSED)


def as_ordinary_user():
    if os.geteuid() != 0:
        return subprocess.run(["/usr/bin/python3", "-c", PROGRAM], cwd=HERE, capture_output=True, text=True,
                              timeout=60)
    allowed = subprocess.run(["runuser", "-u", "nobody", "--", *nftcheck.UNSHARE, "true"], capture_output=True,
                             text=True, timeout=30)
    if allowed.returncode != 0:
        pytest.skip("this system refuses nobody a user namespace: " + allowed.stderr.strip())
    # A folder nobody may read, wherever the checkout is.
    folder = tempfile.mkdtemp(prefix="orvane-nft-")
    try:
        os.chmod(folder, 0o755)
        shutil.copy(os.path.join(HERE, "nftcheck.py"), folder)
        return subprocess.run(["runuser", "-u", "nobody", "--", "env", "HOME=/nonexistent", "/usr/bin/python3",
                               "-c", PROGRAM], cwd=folder, capture_output=True, text=True, timeout=60)
    finally:
        shutil.rmtree(folder)


def test_an_ordinary_user_checks_rules_in_a_namespace_of_its_own():
    done = as_ordinary_user()
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    assert seen["reason"] is None and seen["prefix"] in ([], nftcheck.UNSHARE), seen
    assert seen["accepted"] == [True, ""]
    accepted, said = seen["refused"]
    # nft's own words, where it points at the value it refuses.
    assert not accepted and "Error:" in said and "99999" in said, said
