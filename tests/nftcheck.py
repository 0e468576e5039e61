"""Running nftables' own parser over rule texts.

`nft -c` checks whole rule sets, so the rules of the input chain of the
inet filter table are wrapped in that table and chain before checking.
Nothing is loaded into the kernel.

Even a check needs network-admin rights: without them nft runs in a user
and network namespace of its own (where it is root over an empty network),
and the checks are skipped only where the system refuses that namespace.
"""
import functools
import os
import subprocess
import tempfile

import pytest

NFT = "/usr/sbin/nft"
UNSHARE = ["unshare", "--user", "--map-root-user", "--net"]
# A rule set nft accepts wherever it may check at all.
PROBE = "table inet filter {\n    chain input {\n        tcp dport 22 accept\n    }\n}\n"


def ruleset(records):
    lines = ["table inet filter {", "    chain input {"]
    for record in records:
        assert (record["family"], record["table"], record["chain"]) == ("inet", "filter", "input"), record
        lines.append("        " + record["rule"])
    lines += ["    }", "}", ""]
    return "\n".join(lines)


def _run(prefix, args, text, timeout=30):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "rules.nft")
        with open(path, "w") as handle:
            handle.write(text)
        return subprocess.run(prefix + [NFT, *args, "-f", path], capture_output=True, text=True, timeout=timeout)


def _said(result):
    return (result.stdout + result.stderr).strip()


@functools.lru_cache(maxsize=None)
def nft_prefix():
    """The words to put before nft so that it may check rules here: none
    when it may as it is (root), else the namespace; None with the reason
    when neither works."""
    refusals = []
    for prefix in ([], UNSHARE):
        try:
            result = _run(prefix, ["-c"], PROBE)
        except OSError as error:
            refusals.append("%s: %s" % (" ".join(prefix + [NFT]), error))
            continue
        if result.returncode == 0:
            return prefix, None
        said = _said(result).splitlines()
        refusals.append("%s: %s" % (" ".join(prefix + [NFT]), said[-1] if said else "exit %d" % result.returncode))
    return None, "nft may not check rules here, not even in a user namespace of its own (%s)" % "; ".join(refusals)


def nft_run(args, text, timeout=30):
    """Runs nft with `args` over the rule set `text` (as `-f FILE`); skips
    the test where nft may not check rules at all."""
    prefix, reason = nft_prefix()
    if prefix is None:
        pytest.skip(reason)
    return _run(prefix, list(args), text, timeout)


def nft_check(records):
    """(accepted, nft's message) for the nftables rule records."""
    result = nft_run(["-c"], ruleset(records))
    return result.returncode == 0, _said(result)


def assert_nft_accepts(records):
    accepted, message = nft_check(records)
    assert accepted, "nft refused the rules: %s\n----\n%s" % (message, ruleset(records))


def nft_netlink(rules):
    """nft -c over rule texts of the input chain, with the netlink form it
    compiles them to: (accepted, netlink text, error messages). Rule i of the
    list stands on line i + 3 of the checked text."""
    text = ruleset([{"family": "inet", "table": "filter", "chain": "input", "rule": r} for r in rules])
    result = nft_run(["--debug=netlink", "-c"], text, timeout=120)
    return result.returncode == 0, result.stdout, result.stderr
