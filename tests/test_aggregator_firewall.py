"""The routing-protocol admissions of the aggregator's v2 document: firewall
records of its managed-mesh spaces and of its own protocols, and the
nftables input rules made from them."""
from unittest import mock

import pytest
from django.apps import apps
from django.db import connection
from django.test.utils import CaptureQueriesContext

import factories
from nftcheck import assert_nft_accepts

pytestmark = pytest.mark.django_db

Aggregator = apps.get_model("ovnode.Aggregator")
Space = apps.get_model("ovcore.Space")
SpaceProtocol = apps.get_model("dynamic_routing.SpaceProtocol")
MESH_SPACES = []


@pytest.fixture(autouse=True)
def later_members():
    MESH_SPACES.clear()
    with mock.patch.object(Aggregator, "bird_configuration", "", create=True), \
            mock.patch.object(Aggregator, "get_managed_mesh_vxlan_configurations", lambda self: iter(()),
                              create=True), \
            mock.patch.object(Aggregator, "get_managed_mesh_spaces",
                              lambda self: Space.objects.filter(pk__in=[s.pk for s in MESH_SPACES]), create=True):
        yield


@pytest.fixture
def agg():
    return factories.aggregator()


def rules(agg):
    part = Aggregator.objects.get(pk=agg.pk).get_config_dict_v2(False)
    return part["netfilter_rules"], [r["rule"] for r in part["nftable_rules"]], part["nftable_rules"]


def ospf(*names, version=2):
    return "ospf", {"version": version, "areas": [{"id": 0, "interfaces": [{"interfaces": list(names)}]}]}


def bgp(ip="192.0.2.1", range_=None, port=None, interface=None):
    neighbor = {"asn": 65001}
    if ip is not None:
        neighbor["ip"] = ip
    if range_ is not None:
        neighbor["range"] = range_
    local = {"asn": 65000}
    if port is not None:
        local["port"] = port
    settings = {"local": local, "neighbor": neighbor}
    if interface is not None:
        settings["interface"] = interface
    return "bgp", settings


def babel(*entries):
    """Entries are (port or None, [names])."""
    return "babel", {"interfaces": [dict({"interfaces": names}, **({"port": port} if port else {}))
                                    for port, names in entries]}


STATIC = ("static", {"routes": []})


def own(agg, kind_settings, space=None, enabled=True):
    kind, settings = kind_settings
    return factories.aggregator_protocol(agg, space, protocol=kind, settings=settings, enabled=enabled)


def pwan_space(key, enabled=True, mode="with_pwan_routers"):
    space = factories.space(key=key)
    factories.private_wan(space, enabled=enabled, mode=mode)
    return Space.objects.get(pk=space.pk)


def summary(netfilter):
    """(version, protocol, dport, in_interface, src) of each record."""
    out = []
    for r in netfilter:
        ports = [m["dport"] for m in r["matches"] if "dport" in m]
        out.append((r["version"], r["protocol"], ports[0] if ports else None, r.get("in_interface"), r.get("src")))
    return out


def comment(row):
    return {"name": "comment", "comment": "%s protocol %d" % (row.protocol, row.id)}


HEAD = [("min_version", "6.5")]
ACCEPT = ("target", {"name": "ACCEPT"})
TABLE = [("chain", "dynamic_routing"), ("table", "filter")]


def test_nothing_to_admit(agg):
    netfilter, nft, _ = rules(agg)
    assert netfilter == [] and nft == []


# ------------------------------------------------------ managed-mesh spaces


@pytest.fixture
def mesh(agg):
    """A managed-mesh space of `agg`, whose protocols name the aggregator's
    routing group, which has a VLAN in the space."""
    space = pwan_space("k1", mode="managed_mesh")
    factories.model("ovcore.SpaceRoutingGroupVLANAssignment").objects.create(
        mesh_plan=space.private_wan, routing_group=agg.routing_group, vlan_id=11)
    MESH_SPACES.append(space)

    def add(kind_settings, enabled=True, routing_group=None):
        kind, settings = kind_settings
        row = SpaceProtocol.objects.create(space=space, protocol=kind, table_id=1, settings=settings,
                                           enabled=enabled)
        row.routing_groups.add(routing_group or agg.routing_group)
        return row

    space.add = add
    return space


MULTICAST = HEAD + [("version", 6), ACCEPT, ("chain", "privatewan_mesh"), ("table", "filter"),
                    ("protocol", "udp"), ("in_interface", "vrf-k1"), ("dst", "ff02::1:6"),
                    ("matches", [{"name": "udp", "dport": 6696}])]


def test_mesh_space_without_enabled_rows_gets_its_multicast_rule(agg, mesh):
    mesh.add(ospf(version=3), enabled=False)
    mesh.add(STATIC)
    netfilter, nft, _ = rules(agg)
    assert [list(r.items()) for r in netfilter] == [MULTICAST]
    assert nft == []


def test_mesh_space_rules_in_full(agg, mesh):
    o = mesh.add(ospf(version=3))
    b = mesh.add(bgp(ip="fd00::1", range_="10.0.0.0/8", port=1179))
    # Linked to the routing group twice: its rules still come once.
    other_plan = pwan_space("k2", mode="managed_mesh").private_wan
    factories.model("ovcore.SpaceRoutingGroupVLANAssignment").objects.create(
        mesh_plan=other_plan, routing_group=agg.routing_group, vlan_id=12)
    c = mesh.add(babel((6697, ["wl0"]), (None, ["wl1"])))
    mesh.add(ospf(), routing_group=factories.routing_group())  # another group's
    netfilter, nft, _ = rules(agg)
    ospf_rule = HEAD + [ACCEPT] + TABLE + [("protocol", 89), ("in_interface", "vrf-k1"), ("version", 4),
                                           ("matches", [comment(o)])]
    assert [list(r.items()) for r in netfilter[:3]] == [
        ospf_rule,
        [(k, 6 if k == "version" else v) for k, v in ospf_rule],
        HEAD + [("version", 6), ACCEPT] + TABLE + [("protocol", "tcp"), ("src", "fd00::1"),
                                                   ("in_interface", "vrf-k1"),
                                                   ("matches", [{"name": "tcp", "dport": 1179}, comment(b)])],
    ]
    assert list(netfilter[3].items()) == HEAD + [("version", 4), ACCEPT] + TABLE + [
        ("protocol", "udp"), ("in_interface", "vrf-k1"), ("matches", [{"name": "udp", "dport": 6697}, comment(c)])]
    assert [(r["version"], r["matches"][0]["dport"]) for r in netfilter[3:7]] == [
        (4, 6697), (4, 6696), (6, 6697), (6, 6696)]
    assert list(netfilter[7].items()) == MULTICAST and len(netfilter) == 8
    # Only the OSPF sets take the mesh spaces' names.
    assert nft == ["ip protocol ospf iifname { vrf-k1 } accept", "ip6 nexthdr ospf iifname { vrf-k1 } accept"]


@pytest.mark.parametrize("settings, expected", [
    (ospf(version=2), [(4, 89, None, "vrf-k1", None)]),
    (bgp(ip=None, range_="10.0.0.0/8", port=0), [(4, "tcp", 179, "vrf-k1", "10.0.0.0/8")]),
    (babel(), []),
])
def test_mesh_space_row_variants(agg, mesh, settings, expected):
    mesh.add(settings)
    netfilter, _, _ = rules(agg)
    assert summary(netfilter[:-1]) == expected


def test_mesh_space_protocols_are_prefetched(agg, mesh):
    mesh.add(ospf())
    with CaptureQueriesContext(connection) as one:
        rules(agg)
    for n in range(3):
        space = pwan_space("m%d" % n, mode="managed_mesh")
        row = SpaceProtocol.objects.create(space=space, protocol="ospf", table_id=1, settings=ospf()[1])
        row.routing_groups.add(agg.routing_group)
        MESH_SPACES.append(space)
    with CaptureQueriesContext(connection) as four:
        netfilter, _, _ = rules(agg)
    assert len(four) == len(one) and len(netfilter) == 8


# ------------------------------------------------------ the own protocols


@pytest.mark.parametrize("settings, on_pwan_space, expected, nft", [
    (ospf("eth1", "eth2", version=2), False,
     [(4, 89, None, "eth1", None), (4, 89, None, "eth2", None)],
     ["ip protocol ospf iifname { eth1, eth2 } accept"]),
    (ospf("eth1", "eth2", version=3), False,
     [(4, 89, None, "eth1", None), (4, 89, None, "eth2", None), (6, 89, None, "eth1", None),
      (6, 89, None, "eth2", None)],
     ["ip protocol ospf iifname { eth1, eth2 } accept", "ip6 nexthdr ospf iifname { eth1, eth2 } accept"]),
    (ospf("eth1", version=7), False, [(4, 89, None, "eth1", None), (6, 89, None, "eth1", None)],
     ["ip protocol ospf iifname { eth1 } accept", "ip6 nexthdr ospf iifname { eth1 } accept"]),
    (ospf("eth1", version=2), True, [(4, 89, None, "vrf-k1", None)],
     ["ip protocol ospf iifname { vrf-k1 } accept"]),
    (ospf("eth1", version=3), True, [(4, 89, None, "vrf-k1", None), (6, 89, None, "vrf-k1", None)],
     ["ip protocol ospf iifname { vrf-k1 } accept", "ip6 nexthdr ospf iifname { vrf-k1 } accept"]),
    (ospf("eth1", version=7), True, [(4, 89, None, "vrf-k1", None)],
     ["ip protocol ospf iifname { vrf-k1 } accept"]),
    (bgp(), False, [(4, "tcp", 179, None, "192.0.2.1")], ["tcp dport 179 ip saddr { 192.0.2.1 } accept"]),
    (bgp(ip=None, range_="fd00:1::/64", port=1790, interface="eth0"), False,
     [(6, "tcp", 1790, "eth0", "fd00:1::/64")], ["tcp dport 1790 ip6 saddr { fd00:1::/64 } iifname eth0 accept"]),
    (bgp(port=0, interface="eth0"), True, [(4, "tcp", 179, "vrf-k1", "192.0.2.1")],
     ["tcp dport 179 ip saddr { 192.0.2.1 } iifname vrf-k1 accept"]),
    (babel((6697, ["wl0", "wl1"])), False,
     [(4, "udp", 6697, "wl0", None), (4, "udp", 6697, "wl1", None), (6, "udp", 6697, "wl0", None),
      (6, "udp", 6697, "wl1", None)], ["udp dport 6697 iifname { wl0, wl1 } accept"]),
    (babel((None, ["wl0"]), (6697, ["wl1"])), True,
     [(4, "udp", 6696, "vrf-k1", None), (4, "udp", 6697, "vrf-k1", None), (6, "udp", 6696, "vrf-k1", None),
      (6, "udp", 6697, "vrf-k1", None)],
     ["udp dport 6696 iifname { vrf-k1 } accept", "udp dport 6697 iifname { vrf-k1 } accept"]),
    # An entry without names opens its port nowhere.
    (babel((None, [])), False, [], []),
    (STATIC, False, [], []),
])
def test_own_protocols(agg, settings, on_pwan_space, expected, nft):
    space = pwan_space("k1") if on_pwan_space else None
    own(agg, settings, space)
    netfilter, texts, records = rules(agg)
    vrf = ["iifname { vrf-k1 } ip6 daddr ff02::1:6 udp dport 6696 accept"] if on_pwan_space else []
    assert summary(netfilter) == expected
    assert texts == nft + vrf
    if records:
        assert_nft_accepts(records)


@pytest.mark.parametrize("space_enabled", [None, False])
def test_disabled_rows_and_rows_of_spaces_without_private_wan_add_nothing(agg, space_enabled):
    if space_enabled is None:
        own(agg, ospf("eth1"), enabled=False)
        own(agg, bgp(), enabled=False)
    else:
        space = pwan_space("k1", enabled=False)
        own(agg, ospf("eth1"), space)
        own(agg, babel((None, ["wl0"])), space)
    netfilter, nft, _ = rules(agg)
    assert netfilter == [] and nft == []


def test_own_rule_key_order(agg):
    space = pwan_space("k1")
    o1 = own(agg, ospf("eth1", version=3))
    o2 = own(agg, ospf(version=3), space)
    b = own(agg, bgp(interface="eth0"))
    c = own(agg, babel((None, ["wl0"])))
    netfilter, _, _ = rules(agg)
    assert [list(r.items()) for r in netfilter] == [
        HEAD + [ACCEPT] + TABLE + [("protocol", 89), ("matches", [comment(o1)]), ("version", 4),
                                   ("in_interface", "eth1")],
        HEAD + [ACCEPT] + TABLE + [("protocol", 89), ("matches", [comment(o1)]), ("version", 6),
                                   ("in_interface", "eth1")],
        HEAD + [ACCEPT] + TABLE + [("protocol", 89), ("matches", [comment(o2)]), ("in_interface", "vrf-k1"),
                                   ("version", 4)],
        HEAD + [ACCEPT] + TABLE + [("protocol", 89), ("matches", [comment(o2)]), ("in_interface", "vrf-k1"),
                                   ("version", 6)],
        HEAD + [("version", 4), ACCEPT] + TABLE + [
            ("protocol", "tcp"), ("src", "192.0.2.1"), ("matches", [{"name": "tcp", "dport": 179}, comment(b)]),
            ("in_interface", "eth0")],
        HEAD + [("version", 4), ACCEPT] + TABLE + [
            ("protocol", "udp"), ("matches", [{"name": "udp", "dport": 6696}, comment(c)]), ("in_interface", "wl0")],
        HEAD + [("version", 6), ACCEPT] + TABLE + [
            ("protocol", "udp"), ("matches", [{"name": "udp", "dport": 6696}, comment(c)]), ("in_interface", "wl0")],
    ]
    bgp_without_interface = own(agg, bgp())
    netfilter, _, _ = rules(agg)
    assert "in_interface" not in netfilter[-1] and netfilter[-1]["matches"][1] == comment(bgp_without_interface)


# ------------------------------------------------------------ nftables rules


def test_nftables_order_grouping_and_syntax(agg):
    s_low, s_high = pwan_space("k4"), pwan_space("k9")
    own(agg, bgp(ip="2001:db8::1"))                 # "ip6", found first
    own(agg, babel((6697, ["wl0"])))
    own(agg, bgp(ip="192.0.2.1"))                   # "ip", port 179, no interface
    own(agg, bgp(ip="192.0.2.2", interface="eth0"))
    own(agg, bgp(ip="192.0.2.3"))                   # joins the first "ip" set
    own(agg, babel((None, ["wl1"])))
    own(agg, ospf("eth1", version=3))
    own(agg, STATIC, s_high)
    own(agg, STATIC, s_low)
    _, texts, records = rules(agg)
    assert texts == [
        "ip protocol ospf iifname { eth1 } accept",
        "ip6 nexthdr ospf iifname { eth1 } accept",
        "udp dport 6697 iifname { wl0 } accept",
        "udp dport 6696 iifname { wl1 } accept",
        "tcp dport 179 ip saddr { 192.0.2.1, 192.0.2.3 } accept",
        "tcp dport 179 ip saddr { 192.0.2.2 } iifname eth0 accept",
        "tcp dport 179 ip6 saddr { 2001:db8::1 } accept",
        "iifname { vrf-%s, vrf-%s } ip6 daddr ff02::1:6 udp dport 6696 accept"
        % tuple(s.key for s in sorted([s_low, s_high], key=lambda s: s.id)),
    ]
    assert all(list(r) == ["family", "table", "chain", "rule"] and
               (r["family"], r["table"], r["chain"]) == ("inet", "filter", "input") for r in records)
    assert len({id(r) for r in records}) == len(records)
    assert_nft_accepts(records)


@pytest.mark.parametrize("name, written", [
    ("eth", "eth"), ("accept", '"accept"'), ("br-lan", "br-lan"), ("_x1", "_x1"), ("vlan.5", "vlan.5"),
    ("wan0", "wan0"), ("inet", '"inet"'), ("0abc", '"0abc"'),
])
def test_names_nftables_would_misread_are_quoted(agg, name, written):
    own(agg, ospf(name))
    own(agg, bgp(interface=name))
    netfilter, texts, records = rules(agg)
    assert netfilter[0]["in_interface"] == name and netfilter[1]["in_interface"] == name
    assert texts == ["ip protocol ospf iifname { %s } accept" % written,
                     "tcp dport 179 ip saddr { 192.0.2.1 } iifname %s accept" % written]
    assert_nft_accepts(records)


@pytest.mark.parametrize("settings, error, message", [
    (ospf("eth1 accept"), ValueError, "not an interface name"),
    (ospf("eth1}"), ValueError, "not an interface name"),
    (ospf("abcdefghijklmnop"), ValueError, "not an interface name"),
    (ospf(7), TypeError, "must be texts"),
    (babel((None, ['wl0"'])), ValueError, "not an interface name"),
    (bgp(interface="eth0 accept"), ValueError, "not an interface name"),
    (bgp(ip="fe80::1%eth0 } accept"), ValueError, "may not carry a zone"),
    (bgp(ip="not an address"), ValueError, "does not appear to be an IPv4 or IPv6 address"),
    (bgp(ip=None, range_="10.0.0.1/8"), ValueError, "has host bits set"),
    (bgp(ip=None), TypeError, "must be a text"),
    (bgp(port="179 accept"), ValueError, "not a port"),
    (bgp(port=70000), ValueError, "not a port"),
    (babel((True, ["wl0"])), ValueError, "not a port"),
])
def test_operator_values_cannot_change_the_rules(agg, settings, error, message):
    row = own(agg, settings)
    with pytest.raises(error, match=message):
        rules(agg)
    if error is ValueError and "interface" in message:
        with pytest.raises(error, match="%s protocol %d" % (row.protocol, row.id)):
            rules(agg)


def test_port_given_as_text(agg):
    own(agg, babel(("6697", ["wl0"])))
    netfilter, texts, records = rules(agg)
    assert netfilter[0]["matches"][0]["dport"] == "6697"
    assert texts == ["udp dport 6697 iifname { wl0 } accept"]


def test_own_protocols_are_read_in_one_query(agg):
    space = pwan_space("k1")
    own(agg, ospf(version=3), space)
    with CaptureQueriesContext(connection) as one:
        rules(agg)
    for _ in range(3):
        own(agg, bgp(), space)
    with CaptureQueriesContext(connection) as four:
        rules(agg)
    assert len(four) == len(one)
