"""The firewall rules of the bonder's v2 document that let its dynamic-routing
protocols through: netfilter records and nftables rule texts."""
import pytest
from dynamic_routing.models import BonderProtocol

import factories
from nftcheck import assert_nft_accepts, nft_check

pytestmark = pytest.mark.django_db


def ospf(*names, version=2):
    return "ospf", {"version": version, "channel": 4,
                    "areas": [{"id": 0, "interfaces": [{"interfaces": list(names)}]}]}


def bgp(port=None, interface=None):
    local = {"asn": 65000}
    if port is not None:
        local["port"] = port
    settings = {"local": local, "neighbor": {"asn": 65001, "ip": "192.0.2.1"}}
    if interface is not None:
        settings["interface"] = interface
    return "bgp", settings


def babel(*entries):
    """Entries are (port or None, [names])."""
    return "babel", {"interfaces": [dict({"interfaces": names, "type": "wired"}, **({"port": port} if port else {}))
                                    for port, names in entries]}


STATIC = ("static", {"routes": [{"network": "10.9.0.0/16", "destination": "blackhole"}]})


@pytest.fixture
def bonder():
    return factories.bonder()


def add(bonder, kind_settings, enabled=True):
    kind, settings = kind_settings
    # Stored as the rows stand, without the form's validation.
    return BonderProtocol.objects.create(bonder=bonder, protocol=kind, table_id=1, settings=settings,
                                         enabled=enabled)


def rules(bonder):
    part = type(bonder).objects.get(pk=bonder.pk).get_config_dict_v2(False)
    return part["netfilter_rules"], part["nftable_rules"]


def summary(netfilter):
    """(version, protocol, dport, in_interface) of each record."""
    out = []
    for r in netfilter:
        dport = r["matches"][0]["dport"] if len(r["matches"]) == 2 else None
        out.append((r["version"], r["protocol"], dport, r["in_interface"]))
    return out


def test_ospf_records_in_full(bonder):
    row = add(bonder, ospf("eth1", "eth2"))
    netfilter, nftables = rules(bonder)
    comment = {"name": "comment", "comment": "ospf protocol %d" % row.id}
    assert [list(r.items()) for r in netfilter] == [
        [("min_version", "6.5"), ("version", v), ("target", {"name": "ACCEPT"}), ("chain", "dynamic_routing"),
         ("table", "filter"), ("protocol", 89), ("matches", [comment]), ("in_interface", name)]
        for v, name in [(4, "eth1"), (4, "eth2"), (6, "eth1"), (6, "eth2")]
    ]
    assert list(netfilter[0]["matches"][0]) == ["name", "comment"]
    assert [list(r.items()) for r in nftables] == [
        [("family", "inet"), ("table", "filter"), ("chain", "input"),
         ("rule", "ip protocol ospf iifname { eth1, eth2 } accept")]
    ]


def test_port_matches_and_comments(bonder):
    first = add(bonder, bgp(port=1790, interface="eth0"))
    second = add(bonder, babel((None, ["wg0"])))
    netfilter, _ = rules(bonder)
    assert [list(r["matches"][0].items()) for r in netfilter] == [
        [("name", "tcp"), ("dport", 1790)]] * 2 + [[("name", "udp"), ("dport", 6696)]] * 2
    assert [r["matches"][1]["comment"] for r in netfilter] == (
        ["bgp protocol %d" % first.id] * 2 + ["babel protocol %d" % second.id] * 2)
    assert [r["protocol"] for r in netfilter] == ["tcp", "tcp", "udp", "udp"]


@pytest.mark.parametrize("rows, records, texts", [
    pytest.param([], [], [], id="no-protocols"),
    pytest.param([ospf("eth1", "eth2", version=3)],
                 [(4, 89, None, "eth1"), (4, 89, None, "eth2"), (6, 89, None, "eth1"), (6, 89, None, "eth2")],
                 ["ip protocol ospf iifname { eth1, eth2 } accept", "ip6 nexthdr ospf iifname { eth1, eth2 } accept"],
                 id="ospf-v3-adds-ip6"),
    pytest.param([ospf("eth1"), ospf("eth1", "eth2")],
                 [(4, 89, None, "eth1"), (6, 89, None, "eth1"),
                  (4, 89, None, "eth1"), (4, 89, None, "eth2"), (6, 89, None, "eth1"), (6, 89, None, "eth2")],
                 ["ip protocol ospf iifname { eth1, eth2 } accept"], id="ospf-names-once"),
    pytest.param([bgp()], [(4, "tcp", 179, None), (6, "tcp", 179, None)], ["tcp dport 179 accept"],
                 id="bgp-any-interface"),
    pytest.param([bgp(interface="eth0"), bgp()],
                 [(4, "tcp", 179, "eth0"), (6, "tcp", 179, "eth0"), (4, "tcp", 179, None), (6, "tcp", 179, None)],
                 ["tcp dport 179 accept"], id="bgp-one-without-interface-opens-port"),
    pytest.param([bgp(port=1790, interface="eth0")], [(4, "tcp", 1790, "eth0"), (6, "tcp", 1790, "eth0")],
                 ["tcp dport 1790 iifname { eth0 } accept"], id="bgp-port-and-interface"),
    pytest.param([babel((None, ["wg0", "wg1"]))],
                 [(4, "udp", 6696, "wg0"), (4, "udp", 6696, "wg1"), (6, "udp", 6696, "wg0"), (6, "udp", 6696, "wg1")],
                 ["udp dport 6696 iifname { wg0, wg1 } accept"], id="babel-default-port"),
    pytest.param([babel((6697, ["wg1"]), (None, ["wg0"]))],
                 [(4, "udp", 6697, "wg1"), (4, "udp", 6696, "wg0"), (6, "udp", 6697, "wg1"), (6, "udp", 6696, "wg0")],
                 ["udp dport 6697 iifname { wg1 } accept", "udp dport 6696 iifname { wg0 } accept"],
                 id="babel-ports-in-order-met"),
    pytest.param([babel((None, []))], [], [], id="babel-without-names-opens-nothing"),
    pytest.param([babel((6697, []), (6696, ["wg0"]), (6697, ["wg1"]))],
                 [(4, "udp", 6696, "wg0"), (4, "udp", 6697, "wg1"), (6, "udp", 6696, "wg0"), (6, "udp", 6697, "wg1")],
                 ["udp dport 6697 iifname { wg1 } accept", "udp dport 6696 iifname { wg0 } accept"],
                 id="babel-empty-entry-keeps-port-place"),
    pytest.param([STATIC], [], [], id="static-gives-nothing"),
    pytest.param([bgp(), babel((None, ["wg0"])), ospf("eth1")],
                 [(4, "tcp", 179, None), (6, "tcp", 179, None), (4, "udp", 6696, "wg0"), (6, "udp", 6696, "wg0"),
                  (4, 89, None, "eth1"), (6, 89, None, "eth1")],
                 ["ip protocol ospf iifname { eth1 } accept", "udp dport 6696 iifname { wg0 } accept",
                  "tcp dport 179 accept"], id="nftables-ospf-then-babel-then-bgp"),
])
def test_rules(bonder, rows, records, texts):
    for row in rows:
        add(bonder, row)
    netfilter, nftables = rules(bonder)
    assert summary(netfilter) == records
    assert [r["rule"] for r in nftables] == texts
    assert_nft_accepts(nftables)


def test_disabled_row_counts_and_records_are_separate(bonder):
    add(bonder, ospf("eth1"), enabled=False)
    add(bonder, babel((None, ["wg0"])))
    netfilter, nftables = rules(bonder)
    assert summary(netfilter)[:2] == [(4, 89, None, "eth1"), (6, 89, None, "eth1")]
    assert len({id(r) for r in nftables}) == len(nftables) == 2
    assert len({id(r["target"]) for r in netfilter}) == len(netfilter)


def test_nftables_would_refuse_an_empty_set():
    # Why an empty Babel entry must not become a rule.
    accepted, _ = nft_check([{"family": "inet", "table": "filter", "chain": "input",
                              "rule": "udp dport 6696 iifname {  } accept"}])
    assert not accepted


@pytest.mark.parametrize("name, written", [
    ("eth0.100", "eth0.100"),
    ("br-lan0", "br-lan0"),
    ("x_1-2.3", "x_1-2.3"),
    ("lo", "lo"),
    ("_x1", "_x1"),
    # Read bare, these would be keywords, numbers or addresses of nftables.
    ("accept", '"accept"'),
    ("tcp", '"tcp"'),
    ("icmpv6", '"icmpv6"'),
    ("rt0", '"rt0"'),
    ("0x10", '"0x10"'),
    ("123", '"123"'),
    ("1.2.3.4", '"1.2.3.4"'),
])
def test_names_that_nftables_would_misread_are_quoted(bonder, name, written):
    add(bonder, ospf(name))
    add(bonder, bgp(port=1790, interface=name))
    add(bonder, babel((None, [name])))
    netfilter, nftables = rules(bonder)
    assert {r["in_interface"] for r in netfilter} == {name}
    assert [r["rule"] for r in nftables] == [
        "ip protocol ospf iifname { %s } accept" % written,
        "udp dport 6696 iifname { %s } accept" % written,
        "tcp dport 1790 iifname { %s } accept" % written,
    ]
    assert_nft_accepts(nftables)


BAD_NAMES = ["eth0 } accept", "eth0,eth1", "a;b", "x y", 'e"x', "e*", "eth0\n", "-eth0", ".", "", "a" * 16]


@pytest.mark.parametrize("row", [
    *[pytest.param(ospf(name), id="ospf-%r" % name) for name in BAD_NAMES],
    *[pytest.param(babel((None, ["wg0", name])), id="babel-%r" % name) for name in BAD_NAMES[:4]],
    *[pytest.param(bgp(interface=name), id="bgp-%r" % name) for name in BAD_NAMES[:4]],
])
def test_names_outside_the_interface_character_set_are_refused(bonder, row):
    protocol = add(bonder, row)
    with pytest.raises(ValueError, match="%s protocol %d: not an interface name" % (protocol.protocol, protocol.id)):
        rules(bonder)


@pytest.mark.parametrize("row", [ospf(5), babel((None, [["wg0"]])), bgp(interface=7)])
def test_names_must_be_texts(bonder, row):
    add(bonder, row)
    with pytest.raises(TypeError, match="interface names must be texts"):
        rules(bonder)


@pytest.mark.parametrize("row", [
    bgp(port="179; drop"), bgp(port=70000), bgp(port=True), bgp(port=2 ** 70), bgp(port=-1),
    babel(("6696 accept", ["wg0"])), babel((1.5, ["wg0"])),
])
def test_ports_must_be_port_numbers(bonder, row):
    protocol = add(bonder, row)
    with pytest.raises(ValueError, match="%s protocol %d: not a port" % (protocol.protocol, protocol.id)):
        rules(bonder)


@pytest.mark.parametrize("row, text", [
    (bgp(port=0), "tcp dport 179 accept"),
    (babel((0, ["wg0"])), "udp dport 6696 iifname { wg0 } accept"),
])
def test_zero_port_means_the_protocol_default(bonder, row, text):
    add(bonder, row)
    assert [r["rule"] for r in rules(bonder)[1]] == [text]
