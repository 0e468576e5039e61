"""Interface names in nftables rule text: bare where nftables reads the bare
word as the same name, quoted where it would not. Checked against nftables
itself, for every word of the writer's table."""
import os
import re
from concurrent.futures import ThreadPoolExecutor

import pytest
from dynamic_routing.models import BonderProtocol

import factories
from nftcheck import nft_run

SOURCE = os.path.join(os.path.dirname(__file__), "..", "src", "common", "nft_text.cpp")

NAMES_READ_BARE = ["lan", "wan", "lo", "eth0", "wg1", "vrf-east", "msh-east-int", "eth0.100", "_x1", "ip", "vlan"]
# Numbers and addresses are not names to nftables: some happen to convert
# back into the same text ("123"), these do not.
NOT_WORDS = ["0abc", "0x10", "0123", "1e3"]


def own_words():
    text = open(SOURCE).read()
    table = text.split("kOwnWords[] = {", 1)[1].split("};", 1)[0]
    return re.findall(r'"([^"]+)"', table)


def compiled(rule):
    """(accepted, nftables' netlink form of the rule in the input chain or,
    when refused, what nft said)."""
    result = nft_run(["--debug=netlink", "-c"],
                     "table inet filter {\n    chain input {\n        %s\n    }\n}\n" % rule)
    if result.returncode == 0:
        return True, result.stdout
    return False, (result.stdout + result.stderr).strip()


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
            assert as_quoted[0], "nft refused %s quoted in %r: %s" % (name, context, as_quoted[1])
            if not quoted:
                assert as_bare == as_quoted, (name, context, as_bare[1])
        if quoted:
            # Refused or read as something else bare, in at least one place.
            assert any(as_bare != as_quoted for as_quoted, as_bare in forms), name


def test_a_name_with_a_colon_is_no_word_to_nftables():
    forms = readings("eth0:1")
    for context, (as_quoted, _) in zip(CONTEXTS, forms):
        assert as_quoted[0], "nft refused eth0:1 quoted in %r: %s" % (context, as_quoted[1])
    assert any(b != q for q, b in forms)
