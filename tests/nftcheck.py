"""Running nftables' own parser over rule texts.

`nft -c` checks whole rule sets, so the rules of the input chain of the
inet filter table are wrapped in that table and chain before checking.
Nothing is loaded into the kernel.
"""
import os
import subprocess
import tempfile

NFT = "/usr/sbin/nft"


def ruleset(records):
    lines = ["table inet filter {", "    chain input {"]
    for record in records:
        assert (record["family"], record["table"], record["chain"]) == ("inet", "filter", "input"), record
        lines.append("        " + record["rule"])
    lines += ["    }", "}", ""]
    return "\n".join(lines)


def nft_check(records):
    """(accepted, nft's message) for the nftables rule records."""
    text = ruleset(records)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "rules.nft")
        with open(path, "w") as handle:
            handle.write(text)
        result = subprocess.run([NFT, "-c", "-f", path], capture_output=True, text=True, timeout=30)
    return result.returncode == 0, (result.stdout + result.stderr).strip()


def assert_nft_accepts(records):
    accepted, message = nft_check(records)
    assert accepted, "nft refused the rules: %s\n----\n%s" % (message, ruleset(records))


def nft_netlink(rules):
    """nft -c over rule texts of the input chain, with the netlink form it
    compiles them to: (accepted, netlink text, error messages). Rule i of the
    list stands on line i + 3 of the checked text."""
    text = ruleset([{"family": "inet", "table": "filter", "chain": "input", "rule": r} for r in rules])
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "rules.nft")
        with open(path, "w") as handle:
            handle.write(text)
        result = subprocess.run([NFT, "--debug=netlink", "-c", "-f", path], capture_output=True, text=True,
                                timeout=120)
    return result.returncode == 0, result.stdout, result.stderr
