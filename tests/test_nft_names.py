"""Interface names in nftables rule text: bare where nftables reads the bare
word as the same name, quoted where it would not. Checked against nftables
itself, for every word of the writer's table and for every word nftables
might know."""
import glob
import gzip
import itertools
import os
import re
import string
from concurrent.futures import ThreadPoolExecutor

import pytest
from dynamic_routing.models import BonderProtocol

import factories
from nftcheck import nft_netlink

SOURCE = os.path.join(os.path.dirname(__file__), "..", "src", "common", "nft_text.cpp")

NAMES_READ_BARE = ["lan", "wan", "lo", "eth0", "wg1", "vrf-east", "msh-east-int", "eth0.100", "_x1", "ip", "vlan"]
# Numbers and addresses are not names to nftables: some happen to convert
# back into the same text ("123"), these do not.
NOT_WORDS = ["0abc", "0x10", "0123", "1e3"]


def own_words():
    text = open(SOURCE).read()
    table = text.split("kOwnWords[] = {", 1)[1].split("};", 1)[0]
    return re.findall(r'"([^"]+)"', table)


def rule_forms(netlink):
    """The netlink form of each rule, in order, from nft's netlink output."""
    lines = netlink.splitlines()
    if lines and lines[0].startswith("inet (null)"):
        lines = lines[1:]  # the table
    return [block.strip("\n") for block in "\n".join(lines).split("\n\n") if block.strip()]


def compiled(rule):
    """nftables' netlink form of the rule in the input chain, or None when refused."""
    accepted, netlink, _ = nft_netlink([rule])
    return rule_forms(netlink)[0] if accepted else None


def refusal(rule):
    """What nft says of the rule."""
    return nft_netlink([rule])[2].strip()


# The two places a name stands in the rules: in a set and alone.
CONTEXTS = ["udp dport 6696 iifname { %s } accept", "tcp dport 179 ip saddr { 192.0.2.1 } iifname %s accept"]


def readings(name):
    """For each context: (the quoted name's form, the bare name's form)."""
    return [(compiled(context % ('"%s"' % name)), compiled(context % name)) for context in CONTEXTS]


def written(names):
    """The names as the bonder's rules write them, in order."""
    bonder = factories.bonder()
    BonderProtocol.objects.create(bonder=bonder, protocol="ospf", table_id=1, settings={
        "version": 2, "channel": 4, "areas": [{"id": 0, "interfaces": [{"interfaces": names}]}]})
    rule = type(bonder).objects.get(pk=bonder.pk).get_config_dict_v2(False)["nftable_rules"][0]["rule"]
    assert rule.startswith("ip protocol ospf iifname { ") and rule.endswith(" } accept")
    return rule[len("ip protocol ospf iifname { "):-len(" } accept")].split(", ")


def test_word_table_is_sorted_and_unique():
    # The writer looks words up by binary search.
    words = own_words()
    assert len(words) > 100 and words == sorted(set(words))


@pytest.mark.django_db
@pytest.mark.parametrize("names, quoted", [
    (NAMES_READ_BARE, False),
    (own_words(), True),
    (NOT_WORDS, True),
], ids=["names", "own-words", "not-words"])
def test_names_are_quoted_exactly_where_nftables_reads_them_otherwise(names, quoted):
    assert written(names) == [('"%s"' % n) if quoted else n for n in names]
    with ThreadPoolExecutor(8) as pool:
        results = dict(zip(names, pool.map(readings, names)))
    for name, forms in results.items():
        for context, (as_quoted, as_bare) in zip(CONTEXTS, forms):
            assert as_quoted is not None, "nft refused %s quoted in %r: %s" % (
                name, context, refusal(context % ('"%s"' % name)))
            if not quoted:
                assert as_bare == as_quoted, "%s bare in %r: %s" % (
                    name, context, refusal(context % name) if as_bare is None else "read otherwise")
        if quoted:
            # Refused or read as something else bare, in at least one place.
            assert any(as_bare != as_quoted for as_quoted, as_bare in forms), name


def test_a_name_with_a_colon_is_no_word_to_nftables():
    forms = readings("eth0:1")
    for context, (as_quoted, _) in zip(CONTEXTS, forms):
        assert as_quoted is not None, "nft refused eth0:1 quoted in %r: %s" % (context, refusal(context % '"eth0:1"'))
    assert any(b != q for q, b in forms)


# ------------------------------------------------ every word nftables might know

MANUALS = ["/usr/share/man/man8/nft.8.gz", "/usr/share/man/man8/nftables.8.gz",
           "/usr/share/man/man5/libnftables-json.5.gz"]
# Its parser's token names, in double quotes in the library.
LIBRARY = "/usr/lib/*/libnftables.so.1"
# The scanner also reads these as operators (`lshift` as `<<`); the
# manuals do not list them all and the parser names the operators by their
# symbols.
OPERATOR_WORDS = ["and", "or", "xor", "not", "lt", "gt", "le", "ge", "eq", "ne", "lshift", "rshift"]
# What the interface-name check lets through to the writer.
IFNAME = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.-]{0,14}\Z")
WORD = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.-]*")

# Every shape of rule the bonder and the aggregator write a name into, the
# name (%s) alone in a set, first and last in a set, and alone.
SHAPES = [
    "ip protocol ospf iifname { %s } accept",
    "ip6 nexthdr ospf iifname { %s } accept",
    "udp dport 6696 iifname { %s } accept",
    "tcp dport 179 iifname { %s } accept",
    "udp dport 6697 iifname { %s, wl0 } accept",
    "udp dport 6697 iifname { wl0, %s } accept",
    "tcp dport 179 ip saddr { 192.0.2.1 } iifname %s accept",
    "tcp dport 1790 ip6 saddr { fd00:1::/64 } iifname %s accept",
    "iifname { %s } ip6 daddr ff02::1:6 udp dport 6696 accept",
]
BATCH = 1000


def manual_words(path):
    text = gzip.open(path, "rt", errors="replace").read()
    # Font changes and special characters of the page's markup.
    text = re.sub(r"\\f[A-Z]|\\\(..|\\[&|^e]", " ", text).replace("\\-", "-")
    return set(WORD.findall(text))


def candidates():
    first = string.ascii_letters + string.digits + "_"
    words = set(first) | {a + b for a in first for b in first + ".-"}
    words |= set(OPERATOR_WORDS) | set(own_words())
    for path in MANUALS:
        words |= manual_words(path)
    for path in glob.glob(LIBRARY):
        words |= {w.decode() for w in re.findall(rb'"(%s)"' % WORD.pattern.encode(), open(path, "rb").read())}
    return sorted(w for w in words if IFNAME.match(w))


def batch_forms(rules):
    """{rule: its netlink form, or None where nftables refuses it}."""
    forms, live = {}, list(rules)
    while True:
        accepted, netlink, errors = nft_netlink(live)
        if accepted:
            break
        lines = {int(n) for n in re.findall(r"\.nft:(\d+):", errors)}
        if not lines and "Message too long" in errors and len(live) > 1:
            # A namespace of an ordinary user has smaller netlink buffers
            # than root's: the batch is checked in halves instead.
            half = len(live) // 2
            forms.update(batch_forms(live[:half]))
            forms.update(batch_forms(live[half:]))
            return forms
        assert lines and all(3 <= n < len(live) + 3 for n in lines), errors
        flagged = {live[n - 3] for n in lines}
        # After a few errors the parser may flag a sound rule too: each
        # flagged rule is tried alone.
        forms.update((rule, compiled(rule)) for rule in flagged)
        live = [rule for rule in live if rule not in flagged]
    found = rule_forms(netlink)
    assert len(found) == len(live)
    forms.update(zip(live, found))
    return forms


def netlink_forms(rules):
    forms = {}
    with ThreadPoolExecutor(min(8, os.cpu_count() or 1)) as pool:
        for part in pool.map(batch_forms, [rules[i:i + BATCH] for i in range(0, len(rules), BATCH)]):
            forms.update(part)
    return forms


@pytest.mark.django_db
def test_every_word_nftables_may_know_is_written_as_it_reads_the_name():
    words = candidates()
    assert set(OPERATOR_WORDS) <= set(words) and len(words) > 5000, "nftables' manuals are missing"
    forms = dict(zip(words, written(words)))
    assert all(forms[w] in (w, '"%s"' % w) for w in words)
    quoted = {(w, shape): shape % ('"%s"' % w) for w in words for shape in SHAPES}
    bare = {(w, shape): shape % w for w in words if forms[w] == w for shape in SHAPES}
    compiled_forms = netlink_forms(list(itertools.chain(quoted.values(), bare.values())))
    refused = [key for key, rule in quoted.items() if compiled_forms[rule] is None]
    misread = [key for key, rule in bare.items() if compiled_forms[rule] != compiled_forms[quoted[key]]]
    assert not refused, "nftables refuses these quoted: %r" % refused
    assert not misread, "written bare, nftables refuses these or reads them otherwise: %r" % sorted(
        {w for w, _ in misread})
