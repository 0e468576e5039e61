"""The aggregator's configuration documents: the v1 and v2 wrappers, the v2
node part's keys, the bonds' policy-routing rules, the interface lists, VRF
devices, masters and space VLAN routes."""
from unittest import mock

import pytest
from django.apps import apps
from django.db import connection
from django.test.utils import CaptureQueriesContext

import factories

pytestmark = pytest.mark.django_db

Aggregator = apps.get_model("ovnode.Aggregator")
Space = apps.get_model("ovcore.Space")
BIRD_TEXT = "# bird text\n"
MESH_VXLAN = []


@pytest.fixture(autouse=True)
def later_members():
    """The BIRD text and the managed-mesh records are built elsewhere; the
    documents only call them."""
    MESH_VXLAN.clear()
    with mock.patch.object(Aggregator, "bird_configuration", BIRD_TEXT, create=True), \
            mock.patch.object(Aggregator, "get_managed_mesh_vxlan_configurations",
                              lambda self: iter([dict(r) for r in MESH_VXLAN]), create=True), \
            mock.patch.object(Aggregator, "get_managed_mesh_spaces", lambda self: Space.objects.none(),
                              create=True):
        yield


@pytest.fixture
def agg():
    return factories.aggregator()


def fresh(agg):
    return Aggregator.objects.get(pk=agg.pk)


def pwan_space(enabled=True, key=None):
    space = factories.space(key=key)
    factories.private_wan(space, enabled=enabled, mode="with_pwan_routers")
    return Space.objects.get(pk=space.pk)


V2_KEYS = ["ip_rules", "vxlan_interfaces", "vlan_interfaces", "ethernet_interfaces", "bridge_interfaces",
           "vrf_interfaces", "netfilter_rules", "nftable_rules", "routes"]


# ------------------------------------------------------------------ wrappers


def recorder(version):
    def build(self, *args, **kwargs):
        return {"built": version, "of": type(self).__name__, "id": self.pk, "args": args, "kwargs": kwargs}
    return build


@pytest.fixture
def recorded_builders():
    Bond = apps.get_model("ovcore.Bond")
    Profile = apps.get_model("ovqos.Profile")
    Router = apps.get_model("ovnode.PrivateWANRouter")
    patches = [mock.patch.object(Bond, "get_config_dict_v1", recorder("v1"), create=True),
               mock.patch.object(Bond, "get_config_dict_v2", recorder("v2"), create=True),
               mock.patch.object(Space, "get_config_dict_v1", recorder("v1")),
               mock.patch.object(Space, "get_config_dict_v2", recorder("v2")),
               mock.patch.object(Profile, "get_config_dict_v1", recorder("v1")),
               mock.patch.object(Profile, "get_config_dict_v2", recorder("v2")),
               mock.patch.object(Router, "get_basic_config_dict_v1", recorder("v1"), create=True),
               mock.patch.object(Router, "get_basic_config_dict_v2", recorder("v2"), create=True)]
    for p in patches:
        p.start()
    yield
    for p in reversed(patches):
        p.stop()


@pytest.mark.parametrize("version", [1, 2])
def test_without_related_documents_the_node_part_alone(agg, version):
    base = getattr(super(Aggregator, fresh(agg)), "get_config_dict_v%d" % version)(False)
    for call in (lambda a: getattr(a, "get_config_dict_v%d" % version)(False),
                 lambda a: getattr(a, "get_config_dict_v%d" % version)(expand_related=False)):
        with CaptureQueriesContext(connection) as queries:
            part = call(fresh(agg))
        assert not any("outboundgateway" in q["sql"] for q in queries.captured_queries)
        if version == 1:
            assert part == base
        else:
            assert list(part)[:len(base)] == list(base) and list(part)[len(base):] == V2_KEYS
            assert "bird_configuration" in base  # the node base's, not added by the document


@pytest.mark.parametrize("version, keys", [
    (1, ["type", "role", "aggregator", "bonds", "privatewanrouters", "spaces", "qos_profiles",
         "outbound_gateways"]),
    (2, ["type", "aggregator", "bonds", "privatewanrouters", "spaces", "qos_profiles", "outbound_gateways"]),
])
def test_wrapper_keys_and_empty_lists(agg, version, keys, recorded_builders):
    doc = getattr(fresh(agg), "get_config_dict_v%d" % version)()
    assert list(doc) == keys
    assert doc["type"] == "aggregator" and doc.get("role", "aggregator") == "aggregator"
    assert [doc[k] for k in keys[-5:]] == [[], [], [], [], []]
    if version == 2:
        assert list(doc["aggregator"])[-len(V2_KEYS):] == V2_KEYS and doc["aggregator"]["ip_rules"] == []


@pytest.mark.parametrize("version", [1, 2])
def test_wrapper_lists(agg, version, recorded_builders):
    other = factories.aggregator(routing_group_=agg.routing_group)
    Router = apps.get_model("ovnode.PrivateWANRouter")
    kept = Router.objects.create(name="r1", routing_group=agg.routing_group)
    Router.objects.create(name="r2", routing_group=agg.routing_group, archived=True)
    late, early = pwan_space(), pwan_space()
    profile = factories.qos_profile()
    first = factories.bond(agg, space=late, qos_profile=profile)
    second = factories.bond(agg, space=early)
    factories.bond(other, space=early)  # not on this aggregator
    factories.bond(other, current_aggregator=agg, space=late)  # runs here: a current bond

    doc = getattr(fresh(agg), "get_config_dict_v%d" % version)()
    tag = "v%d" % version
    bond_args = {} if version == 1 else {"for_aggregator": True}
    current = list(agg.current_bonds.all())
    assert [b["id"] for b in doc["bonds"]] == [b.id for b in current]
    assert all((b["built"], b["args"], b["kwargs"]) == (tag, (), bond_args) for b in doc["bonds"])
    assert {first.id, second.id} <= {b["id"] for b in doc["bonds"]}
    assert [(r["id"], r["built"], r["args"]) for r in doc["privatewanrouters"]] == [(kept.id, tag, ())]
    spaces = [s.id for s in agg.active_spaces] if version == 1 else sorted(s.id for s in agg.active_spaces)
    assert [(s["id"], s["built"], s["args"]) for s in doc["spaces"]] == [(i, tag, ()) for i in spaces]
    assert [(p["id"], p["built"]) for p in doc["qos_profiles"]] == [(profile.id, tag)]


@pytest.mark.parametrize("field, in_v1", [
    ("route.outboundgateway", True), ("connectedip.outboundgateway", True),
    ("route.outboundgateway6", False), ("connectedip.outboundgateway6", False),
])
def test_outbound_gateways(agg, field, in_v1, recorded_builders):
    bond = factories.bond(agg)
    gateway = factories.outbound_gateway(routing_groups=2)
    factories.outbound_gateway()  # used by no bond
    kind, attr = field.split(".")
    row = factories.route(bond) if kind == "route" else factories.connected_ip(bond)
    setattr(row, attr, gateway)
    row.save()
    assignments = list(gateway.routinggroupoutboundgatewayassignment_set.all())
    v1 = fresh(agg).get_config_dict_v1()["outbound_gateways"]
    v2 = fresh(agg).get_config_dict_v2()["outbound_gateways"]
    assert v2 == [a.config_v2 for a in assignments]
    assert v1 == ([a.config_v1 for a in assignments] if in_v1 else [])


def test_v1_bonds_load_their_related_rows_once(agg, recorded_builders):
    bonds = [factories.bond(agg) for _ in range(3)]
    for bond in bonds:
        factories.route(bond)
        factories.connected_ip(bond)

    def touching(self, *args, **kwargs):
        list(self.route_set.all()), list(self.connectedip_set.all()), list(self.staticleg_set.all())
        return {"id": self.pk}

    with mock.patch.object(apps.get_model("ovcore.Bond"), "get_config_dict_v1", touching, create=True):
        with CaptureQueriesContext(connection) as few:
            fresh(agg).get_config_dict_v1()
        factories.bond(agg)
        with CaptureQueriesContext(connection) as more:
            fresh(agg).get_config_dict_v1()
    assert len(more) == len(few)


def test_errors_of_related_builders_propagate(agg, recorded_builders):
    factories.bond(agg)
    with mock.patch.object(apps.get_model("ovcore.Bond"), "get_config_dict_v2", side_effect=LookupError("bond")):
        with pytest.raises(LookupError, match="bond"):
            fresh(agg).get_config_dict_v2()


@pytest.mark.parametrize("args, kwargs, message", [
    ((True, True), {}, "takes from 1 to 2 positional arguments but 3 were given"),
    ((), {"expand": True}, "unexpected keyword argument 'expand'"),
    ((True,), {"expand_related": True}, "multiple values"),
])
def test_argument_errors(agg, args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        fresh(agg).get_config_dict_v2(*args, **kwargs)


# ------------------------------------------------------- policy-routing rules


def ip_rules(agg):
    return fresh(agg).get_config_dict_v2(False)["ip_rules"]


def test_rules_of_a_bond_without_public_networks(agg):
    space = pwan_space()
    bond = factories.bond(agg, space=space, tunnel_subnet="100.64.9.4")
    table = 8192 + space.id
    iif = "tun%d" % bond.id
    assert [list(r.items()) for r in ip_rules(agg)] == [
        [("priority", 900), ("from", "100.64.9.4"), ("to", None), ("iif", iif), ("table", 254)],
        [("priority", 900), ("from", bond.tunnel_bonder_tunnel_ipv6), ("to", None), ("iif", iif), ("family", 6),
         ("table", 254)],
        [("priority", 1000), ("from", "0.0.0.0/0"), ("to", None), ("iif", iif), ("table", table)],
        [("priority", 1000), ("from", "::/0"), ("to", None), ("iif", iif), ("table", table)],
    ]


def test_public_networks_come_first_ipv4_then_ipv6(agg):
    bond = factories.bond(agg, space=pwan_space())
    networks = {"get_public_routed_ipv4_networks": lambda self: iter(["198.51.100.0/24", "203.0.113.8/29"]),
                "get_public_routed_ipv6_networks": lambda self: iter(["2001:db8::/48"])}
    Bond = apps.get_model("ovcore.Bond")
    with mock.patch.multiple(Bond, **networks):
        rules = ip_rules(agg)
    assert [list(r.items()) for r in rules[:3]] == [
        [("priority", 800), ("from", net), ("to", None), ("iif", "tun%d" % bond.id), ("table", 254)]
        for net in ["198.51.100.0/24", "203.0.113.8/29", "2001:db8::/48"]
    ]
    assert [r["priority"] for r in rules] == [800, 800, 800, 900, 900, 1000, 1000]


def test_stored_public_networks(agg):
    bond = factories.bond(agg, space=pwan_space())
    factories.route(bond, network="172.20.0.0/16")
    factories.connected_ip(bond, ip="10.77.0.1/24")
    froms = [r["from"] for r in ip_rules(agg) if r["priority"] == 800]
    assert froms == [str(n) for n in bond.get_public_routed_ipv4_networks()] and len(froms) == 2


def test_bonds_in_id_order_and_disabled_private_wan_skipped(agg):
    late, early, off = pwan_space(), pwan_space(), pwan_space(enabled=False)
    # Bonds are stored in the default order of their spaces: `late` first.
    b1 = factories.bond(agg, space=late)
    b_off = factories.bond(agg, space=off)
    b3 = factories.bond(agg, space=early)
    Space.objects.filter(pk=late.pk).update(lft=10 ** 6)
    iifs = [r["iif"] for r in ip_rules(agg)]
    assert iifs == ["tun%d" % b1.id] * 4 + ["tun%d" % b3.id] * 4
    assert "tun%d" % b_off.id not in iifs
    doc_bonds = [b.id for b in fresh(agg).current_bonds.all()]
    assert doc_bonds.index(b3.id) < doc_bonds.index(b1.id)


def test_policy_rules_query_count_does_not_grow_with_bonds(agg):
    space = pwan_space()

    def add_bond():
        bond = factories.bond(agg, space=space)
        factories.route(bond)
        factories.connected_ip(bond)

    add_bond()
    with CaptureQueriesContext(connection) as few:
        fresh(agg).get_config_dict_v2(False)
    for _ in range(3):
        add_bond()
    with CaptureQueriesContext(connection) as more:
        fresh(agg).get_config_dict_v2(False)
    assert len(more) == len(few)


def test_ipv6_services_give_rules_at_a_fixed_query_count(agg):
    """Only IPv6 connected IPs have their services read; their networks
    come with the others whatever the number of bonds."""
    space = pwan_space()
    RA = apps.get_model("ovcore.RouterAdvertisementService")

    def add_bond(n):
        bond = factories.bond(agg, space=space)
        factories.connected_ip(bond)
        v6 = factories.connected_ip(bond, ip="2001:db8:%d::1/64" % n)
        RA.objects.create(connectedip=v6, prefix="2001:db8:%d:1::/64" % n)
        return bond

    bonds = [add_bond(1)]
    with CaptureQueriesContext(connection) as few:
        fresh(agg).get_config_dict_v2(False)
    bonds += [add_bond(n) for n in range(2, 5)]
    with CaptureQueriesContext(connection) as more:
        rules = ip_rules(agg)
    assert len(more) == len(few)
    for n, bond in enumerate(bonds, 1):
        froms = [r["from"] for r in rules if r["priority"] == 800 and r["iif"] == "tun%d" % bond.id]
        assert froms == [str(x) for x in stored_networks(bond)]
        assert "2001:db8:%d:1::/64" % n in froms


def stored_networks(bond):
    bond = apps.get_model("ovcore.Bond").objects.get(pk=bond.pk)
    return list(bond.get_public_routed_ipv4_networks()) + list(bond.get_public_routed_ipv6_networks())


# ------------------------------------------------ interfaces, VRFs and routes


def part(agg):
    return fresh(agg).get_config_dict_v2(False)


def test_no_interfaces(agg):
    MESH_VXLAN.append({"id": 1000001, "ifname": "msh-x-int", "space": None})
    p = part(agg)
    assert [p[k] for k in ("vlan_interfaces", "ethernet_interfaces", "bridge_interfaces", "routes",
                           "vrf_interfaces")] == [[], [], [], [], []]
    assert p["vxlan_interfaces"] == [{"id": 1000001, "ifname": "msh-x-int", "space": None, "master": None}]


def test_interfaces_by_kind_in_id_order(agg):
    m = factories.model
    eth2 = factories.ethernet_interface(agg, "eth2")
    eth1 = factories.ethernet_interface(agg, "eth1")
    vlan = m("ovcore.VLANInterface").objects.create(node=agg, ifname="eth1.5", vlan_tag=5, ethernet_interface=eth1)
    bridge = m("ovcore.BridgeInterface").objects.create(node=agg, ifname="br0")
    vx = m("ovcore.VXLANInterface").objects.create(node=agg, ifname="vx0", vni=10)
    m("ovcore.Interface").objects.create(node=agg, ifname="plain0")  # of no kind
    MESH_VXLAN.append({"id": 1000001, "ifname": "msh-x-int", "space": None})
    p = part(agg)
    ids = {k: [r["id"] for r in p[k]] for k in ("vxlan_interfaces", "vlan_interfaces", "ethernet_interfaces",
                                                 "bridge_interfaces")}
    assert ids == {"vxlan_interfaces": [vx.id, 1000001], "vlan_interfaces": [vlan.id],
                   "ethernet_interfaces": [eth2.id, eth1.id], "bridge_interfaces": [bridge.id]}
    assert p["ethernet_interfaces"][0] == dict(eth2.get_config_dict_v2(for_aggregator=True), master=None)


@pytest.mark.parametrize("manager", ["objects", "privatewan_prefetch"])
def test_sorting_interfaces_by_kind_costs_the_same_statements_for_one_or_many(agg, manager):
    def statements():
        loaded = getattr(Aggregator, manager).get(pk=agg.pk)
        with CaptureQueriesContext(connection) as seen:
            p = loaded.get_config_dict_v2(False)
        return len(seen), [r["ifname"] for r in p["ethernet_interfaces"]]

    factories.ethernet_interface(agg, "eth0")
    one, names = statements()
    for n in (1, 2, 3):
        factories.ethernet_interface(agg, "eth%d" % n)
    many, more_names = statements()
    assert (many, names, more_names) == (one, ["eth0"], ["eth0", "eth1", "eth2", "eth3"])


def test_vrfs_masters_and_routes(agg):
    low, high, off = pwan_space(key="k4"), pwan_space(key="k9"), pwan_space(enabled=False)
    # The space tree puts `high` first; the VRFs follow the space ids.
    Space.objects.filter(pk=low.pk).update(lft=10 ** 6)
    factories.aggregator_protocol(agg, low)
    factories.aggregator_protocol(agg, high)
    factories.space_vlan_interface(agg, high, ipv4_gateway_address="10.0.5.1", ipv6_gateway_address="fd00:5::1")
    v6_only = factories.space_vlan_interface(agg, low, ipv6_gateway_address="fd00:4::1")
    # No gateway, no route; its space's private WAN is off, so no master.
    unrelated = factories.space_vlan_interface(agg, off)
    MESH_VXLAN.append({"id": 1000001, "ifname": "msh-%s-int" % high.key, "space": high.id})
    p = part(agg)
    assert [list(v.items()) for v in p["vrf_interfaces"]] == [
        [("id", 18000000 + s.id), ("table", 8192 + s.id), ("ifname", "vrf-" + s.key), ("space", s.id),
         ("ip_addresses", ["127.0.0.2/8"])] for s in (low, high)
    ]
    assert [(r["dst"], r["gateway"], r["table"]) for r in p["routes"]] == [
        ("0.0.0.0/0", "10.0.5.1", 8192 + high.id), ("::/0", "fd00:5::1", 8192 + high.id),
        ("::/0", "fd00:4::1", 8192 + low.id)]
    assert list(p["routes"][0]) == ["mtu", "type", "proto", "scope", "iifname", "oifname", "priority", "dst",
                                    "prefsrc", "gateway", "table"]
    assert p["routes"][0]["proto"] == "80" and p["routes"][0]["mtu"] is None
    masters = {r["ifname"]: r["master"] for k in ("vxlan_interfaces", "vlan_interfaces", "ethernet_interfaces")
               for r in p[k]}
    assert masters[v6_only.ifname] == "vrf-" + low.key
    assert masters["msh-%s-int" % high.key] == "vrf-" + high.key
    assert masters[unrelated.ifname] is None
    assert all(r["master"] is None for r in p["ethernet_interfaces"] if r["space"] is None)


def test_rows_a_build_shares_among_its_parts_are_read_again_by_the_next(agg):
    """One build reads the active spaces and the protocols once for all its
    parts; the same aggregator object reads them afresh afterwards."""
    loaded = fresh(agg)
    first = pwan_space(key="k1")
    factories.aggregator_protocol(agg, first)
    vrfs = lambda: [v["space"] for v in loaded.get_config_dict_v2(False)["vrf_interfaces"]]
    assert vrfs() == [first.id]
    second = pwan_space(key="k2")
    factories.aggregator_protocol(agg, second)
    assert loaded.active_space_ids == {first.id, second.id}
    assert vrfs() == [first.id, second.id]
    with mock.patch.object(Aggregator, "get_managed_mesh_vxlan_configurations", lambda self: 1 / 0):
        with pytest.raises(ZeroDivisionError):
            loaded.get_config_dict_v2(False)
    third = pwan_space(key="k3")
    factories.aggregator_protocol(agg, third)
    assert vrfs() == [first.id, second.id, third.id]


def test_record_without_space_key_fails(agg):
    MESH_VXLAN.append({"id": 1000001, "ifname": "msh-x-int"})
    with pytest.raises(KeyError, match="space"):
        part(agg)


def test_failing_kind_accessor_propagates(agg):
    factories.ethernet_interface(agg, "eth1")
    Interface = apps.get_model("ovcore.Interface")
    with mock.patch.object(Interface, "bridgeinterface", property(lambda self: 1 / 0)):
        with pytest.raises(ZeroDivisionError):
            part(agg)


@pytest.mark.parametrize("version", [1, 2])
def test_real_related_documents_are_embedded_unchanged(agg, version):
    space = pwan_space()
    bond = factories.bond(agg, space=space, qos_profile=factories.qos_profile(classes=1))
    trunk = factories.ethernet_interface(agg, "eth1")
    factories.connected_ip(bond, interface=trunk)
    factories.route(bond)
    factories.interface_leg(bond, addressings=["dhcp"])
    factories.legacy_leg("static", bond)
    gateway = factories.outbound_gateway()
    factories.route(bond, outboundgateway=gateway)
    apps.get_model("ovnode.PrivateWANRouter").objects.create(name="r1", routing_group=agg.routing_group)
    doc = getattr(fresh(agg), "get_config_dict_v%d" % version)()
    bond_doc = bond.get_config_dict_v1() if version == 1 else bond.get_config_dict_v2(for_aggregator=True)
    assert doc["bonds"] == [bond_doc]
    assert doc["spaces"] == [getattr(space, "get_config_dict_v%d" % version)()]
    assert len(doc["privatewanrouters"]) == 1 and len(doc["qos_profiles"]) == 1
    assert doc["outbound_gateways"] == [getattr(a, "config_v%d" % version)
                                        for a in gateway.routinggroupoutboundgatewayassignment_set.all()]


def test_v2_spaces_are_read_once_for_vrfs_and_wrapper(agg, recorded_builders):
    factories.aggregator_protocol(agg, pwan_space())
    with CaptureQueriesContext(connection) as one:
        doc = fresh(agg).get_config_dict_v2()
    for _ in range(3):
        factories.aggregator_protocol(agg, pwan_space())
    with CaptureQueriesContext(connection) as four:
        doc = fresh(agg).get_config_dict_v2()
    assert len(four) == len(one)
    assert [s["id"] for s in doc["spaces"]] == [v["space"] for v in doc["aggregator"]["vrf_interfaces"]]
    # the active spaces, in id order, are read by one statement
    assert sum('FROM "ovcore_space"' in q["sql"] and q["sql"].endswith('ORDER BY "ovcore_space"."id" ASC')
               for q in four.captured_queries) == 1


def test_space_vlan_interface_without_space_fails_clearly(agg):
    vlan = factories.space_vlan_interface(agg, pwan_space(), ipv4_gateway_address="10.0.0.1")
    apps.get_model("ovcore.Interface").objects.filter(pk=vlan.pk).update(space=None)
    with pytest.raises(ValueError, match="has no space"):
        part(agg)


# ------------------------------------------------------ outbound gateways pinned


def joined_assignments(agg, with_ipv6):
    """The assignments as the test ORed over the joined ties returns them."""
    from django.db.models import Q
    bonds = agg.current_bonds.all()
    q = Q(outbound_gateway__route__bond__in=bonds) | Q(outbound_gateway__connectedip__bond__in=bonds)
    if with_ipv6:
        q = q | Q(outbound_gateway__route6__bond__in=bonds) | Q(outbound_gateway__connectedip6__bond__in=bonds)
    return apps.get_model("ovcore", "RoutingGroupOutboundGatewayAssignment").objects.filter(q)


def test_outbound_gateways_are_the_joined_rows_in_order(agg):
    """Gateways tied by one tie and by several, through rows of this
    aggregator's bonds and of others', several rows a tie: each assignment
    as often as the joined ties give it, in the same order."""
    other = factories.aggregator()
    mine = [factories.bond(agg), factories.bond(agg)]
    theirs = factories.bond(other)
    gateways = [factories.outbound_gateway(routing_groups=n) for n in (1, 2, 3, 1, 2)]
    ties = [
        # (gateway, row kind, field, bond)
        (0, "route", "outboundgateway", mine[0]),
        (1, "route", "outboundgateway", mine[0]), (1, "route", "outboundgateway", mine[1]),
        (1, "route", "outboundgateway", theirs), (1, "connectedip", "outboundgateway", theirs),
        (1, "connectedip", "outboundgateway6", mine[1]),
        (2, "connectedip", "outboundgateway", mine[1]), (2, "route", "outboundgateway6", mine[0]),
        (2, "route", "outboundgateway6", mine[1]), (2, "connectedip", "outboundgateway6", theirs),
        (3, "route", "outboundgateway6", mine[0]), (3, "route", "outboundgateway", theirs),
        (4, "route", "outboundgateway", theirs), (4, "connectedip", "outboundgateway6", theirs),
    ]
    for gateway, kind, field, bond in ties:
        row = factories.route(bond) if kind == "route" else factories.connected_ip(bond)
        setattr(row, field, gateways[gateway])
        row.save()
    for version, with_ipv6 in ((1, False), (2, True)):
        expected = [getattr(a, "config_v%d" % version) for a in joined_assignments(agg, with_ipv6)]
        assert len(expected) > len(set(e["id"] for e in expected))  # the joins repeat rows
        for manager in ("objects", "privatewan_prefetch"):
            loaded = getattr(Aggregator, manager).get(pk=agg.pk)
            assert getattr(loaded, "get_config_dict_v%d" % version)()["outbound_gateways"] == expected
