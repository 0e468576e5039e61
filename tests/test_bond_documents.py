"""The bond's configuration documents v1 and v2: the base part from the
configuration mixin, the keys the bond adds in their order, timings in
seconds, the parts only a bonder runs, and their cost in queries."""
import re
from unittest import mock

import pytest
from django.db import DatabaseError, connection
from django.test.utils import CaptureQueriesContext

import factories
from ovconfig.configupdatemixin import ConfigSaveMixin
from ovcore.models import (
    Addressing,
    ConnectedIP,
    DHCPv6NonTemporaryAddressService,
    DHCPv6PrefixDelegationService,
    DNSCacheService,
    DnsmasqService,
    InterfaceLeg,
    Leg,
    MobileBroadbandLeg,
    RouterAdvertisementService,
    RoutingGroupOutboundGatewayAssignment,
)
from ovcore.models.bond import Bond

pytestmark = pytest.mark.django_db

TIMINGS = ["flowlet_delta", "reorder_max_hold", "regular_leg_ping_time", "regular_leg_fail_time",
           "failover_leg_ping_time", "failover_leg_fail_time"]
BONDER_ONLY = ["auto_ipv6_addressings", "dhcp_addressings", "pppoe_addressings", "static_addressings",
               "dns_cache_services", "dnsmasq_services"]
V2_KEYS = ["outbound_gateways", *BONDER_ONLY, "router_advertisement_services",
           "dhcpv6_prefix_delegation_services", "dhcpv6_non_temporary_address_services", "interface_legs",
           "mobilebroadband_legs"]

# Names of the base part that other accessors of the bond provide; stand-ins
# while they are missing, so the mixin can build its part.
BASE_ACCESSORS = ["aggregator_ip", "aggregator_ipv6", "aggregator_routing_group", "encryption_priority_string",
                  "encryption_aggregator_priority_string", "filter_unrecognized_traffic", "private_wan_enabled",
                  "tunnel_authenticate", "uacctd_configuration", "uacctd_enabled"]


@pytest.fixture(autouse=True)
def accessors():
    patches = [mock.patch.object(Bond, name, new=property(lambda self: None), create=True)
               for name in BASE_ACCESSORS if not hasattr(Bond, name)]
    for p in patches:
        p.start()
    yield
    for p in reversed(patches):
        p.stop()


def in_seconds(base):
    return {k: (v / 1000.0 if k in TIMINGS else v) for k, v in base.items()}


def configs(rows):
    return [row.get_config_dict_v2() for row in rows]


def assignments(gateway, version=2):
    return [getattr(a, "config_v%d" % version) for a in gateway.routinggroupoutboundgatewayassignment_set.all()]


@pytest.fixture
def network():
    """A bond with every kind of related row the documents read."""
    b = factories.bond(regular_leg_ping_time=100, regular_leg_fail_time=300, failover_leg_ping_time=1000,
                       failover_leg_fail_time=3000, flowlet_delta=5, reorder_max_hold=30)
    # Created first, met last: its assignment has the lowest id.
    route_gw = factories.outbound_gateway()
    gw4 = factories.outbound_gateway(routing_groups=2)
    gw6 = factories.outbound_gateway()
    via_agg = factories.outbound_gateway(mode="gateway-via-aggregator")
    no_assignment = factories.outbound_gateway(routing_groups=0)

    cip = factories.connected_ip(b, outboundgateway=gw4)
    cip6 = factories.connected_ip(b, ip="2001:db8:1::1/64", outboundgateway6=gw6)
    factories.connected_ip(b, outboundgateway=via_agg, outboundgateway6=no_assignment)
    factories.connected_ip(b)
    # gw4 again, as an IPv6 gateway: listed once in version 2.
    factories.route(b, outboundgateway=route_gw, outboundgateway6=gw4)

    DnsmasqService.objects.create(connectedip=cip)
    RouterAdvertisementService.objects.create(connectedip=cip6, prefix="2001:db8:1::/64")
    RouterAdvertisementService.objects.create(connectedip=cip, prefix="2001:db8:2::/64")
    DHCPv6PrefixDelegationService.objects.create(connectedip=cip6, prefix="2001:db8:100::/56")
    DHCPv6NonTemporaryAddressService.objects.create(connectedip=cip6, pool="2001:db8:1::/64")
    DNSCacheService.objects.create(bond=b)

    first = factories.interface_leg(b, addressings=("dhcp", "autoipv6"))
    mobile = factories.mobilebroadband_leg(b)
    factories.leg(b)  # neither part
    second = factories.interface_leg(b, addressings=("pppoe", "static"))
    Addressing.objects.create(leg=second)  # of no known type

    for kind in ("static", "mobile_broadband", "dhcp", "pppoe"):
        factories.legacy_leg(kind, b)
    return dict(bond=b, route_gw=route_gw, gw4=gw4, gw6=gw6, first=first, second=second, mobile=mobile, cip=cip)


def load(pk, prefetched):
    return (Bond.privatewan_prefetch if prefetched else Bond.objects).get(pk=pk)


@pytest.mark.parametrize("prefetched", [False, True])
def test_v1_document(network, prefetched):
    b = load(network["bond"].pk, prefetched)
    doc = b.get_config_dict_v1()
    legs = [leg.get_config_dict_v1() for rel in ("dhcpleg_set", "pppoeleg_set", "staticleg_set",
                                                 "legacymobilebroadbandleg_set") for leg in getattr(b, rel).all()]
    assert [leg["type"] for leg in legs] == ["dhcp", "pppoe", "static", "mobile_broadband"]
    expected = list(in_seconds(ConfigSaveMixin.get_config_dict_v1(b, True)).items()) + [
        # IPv4 gateways through the bonder only: none of the IPv6 ones.
        ("outbound_gateways", assignments(network["gw4"], 1) + assignments(network["route_gw"], 1)),
        ("legs", legs),
    ]
    assert list(doc.items()) == expected


@pytest.mark.parametrize("prefetched", [False, True])
def test_v2_document_for_the_bonder(network, prefetched):
    b = load(network["bond"].pk, prefetched)
    first, second = network["first"], network["second"]
    cips = ConnectedIP.objects.filter(bond=b)
    added = {
        # First met first, each assignment once.
        "outbound_gateways": assignments(network["gw4"]) + assignments(network["gw6"])
        + assignments(network["route_gw"]),
        "auto_ipv6_addressings": configs(first.addressing.filter(autoipv6addressing__isnull=False).select_subclasses()),
        "dhcp_addressings": configs(first.addressing.filter(dhcpaddressing__isnull=False).select_subclasses()),
        "pppoe_addressings": configs(second.addressing.filter(pppoeaddressing__isnull=False).select_subclasses()),
        "static_addressings": configs(second.addressing.filter(staticaddressing__isnull=False).select_subclasses()),
        "dns_cache_services": configs(DNSCacheService.objects.filter(bond=b)),
        "dnsmasq_services": configs(DnsmasqService.objects.filter(connectedip=network["cip"])),
        # By connected IP, then by service.
        "router_advertisement_services": configs(
            RouterAdvertisementService.objects.filter(connectedip__in=cips).order_by("connectedip", "id")),
        "dhcpv6_prefix_delegation_services": configs(DHCPv6PrefixDelegationService.objects.all()),
        "dhcpv6_non_temporary_address_services": configs(DHCPv6NonTemporaryAddressService.objects.all()),
        "interface_legs": configs(InterfaceLeg.objects.filter(bond=b)),
        "mobilebroadband_legs": configs([network["mobile"]]),
    }
    assert all(added[k] for k in added), "every list of the fixture holds rows"
    assert len(added["outbound_gateways"]) == 4
    expected = list(in_seconds(ConfigSaveMixin.get_config_dict_v2(b, True)).items()) + [(k, added[k]) for k in V2_KEYS]
    assert list(b.get_config_dict_v2().items()) == expected


def test_v2_document_for_the_aggregator_leaves_out_what_only_the_bonder_runs(network):
    b = load(network["bond"].pk, prefetched=False)
    full = b.get_config_dict_v2()
    doc = b.get_config_dict_v2(for_aggregator=True)
    assert list(doc.items()) == [(k, v) for k, v in full.items() if k not in BONDER_ONLY]
    assert doc["interface_legs"] and doc["router_advertisement_services"]


@pytest.mark.parametrize("call", [
    lambda b: b.get_config_dict_v2(False),
    lambda b: b.get_config_dict_v2(expand_related=False, for_aggregator=True),
    lambda b: b.get_config_dict_v2(0, False),
])
def test_v2_document_not_expanded_holds_only_the_base_part(network, call):
    b = network["bond"]
    doc = call(b)
    assert list(doc.items()) == list(in_seconds(ConfigSaveMixin.get_config_dict_v2(b, False)).items())
    assert not set(V2_KEYS) & set(doc)


def test_v1_document_not_expanded_still_holds_the_legs(network):
    b = network["bond"]
    doc = b.get_config_dict_v1(expand_related=False)
    assert "outbound_gateways" not in doc
    assert [leg["type"] for leg in doc["legs"]] == ["dhcp", "pppoe", "static", "mobile_broadband"]
    assert list(doc)[:-1] == list(ConfigSaveMixin.get_config_dict_v1(b, False))


def test_the_mixin_gets_expand_related_alone():
    b = factories.bond()
    base = dict.fromkeys(TIMINGS, 2000)
    with mock.patch.object(ConfigSaveMixin, "get_config_dict_v2", return_value=base) as v2, \
            mock.patch.object(ConfigSaveMixin, "get_config_dict_v1", return_value=dict(base)) as v1:
        doc = b.get_config_dict_v2("", True)
        b.get_config_dict_v1(expand_related=[])
    assert v2.call_args == mock.call("") and v1.call_args == mock.call([])
    assert doc is base and doc == dict.fromkeys(TIMINGS, 2.0)


@pytest.mark.parametrize("stored, seconds", [(100, 0.1), (30, 0.03), (0, 0.0), (30000, 30.0)])
@pytest.mark.parametrize("version", [1, 2])
def test_timings_are_sent_in_seconds(version, stored, seconds):
    b = factories.bond(flowlet_delta=stored, reorder_max_hold=stored)
    doc = getattr(b, "get_config_dict_v%d" % version)()
    for key in ("flowlet_delta", "reorder_max_hold"):
        assert type(doc[key]) is float and doc[key] == seconds


def test_base_conversion_returns_a_new_dictionary_of_the_six_timings():
    config = {"other": 1, **{k: 1000 * (i + 1) for i, k in enumerate(reversed(TIMINGS))}}
    before = dict(config)
    out = Bond().get_config_dict_base(config)
    assert list(out.items()) == [(k, 6.0 - i) for i, k in enumerate(TIMINGS)]
    assert config == before


@pytest.mark.parametrize("config, error", [
    ({k: 1 for k in TIMINGS[:-1]}, KeyError),
    ({**{k: 1 for k in TIMINGS}, "reorder_max_hold": "30"}, TypeError),
])
def test_base_conversion_errors(config, error):
    with pytest.raises(error):
        Bond().get_config_dict_base(config)
    b = factories.bond()
    with mock.patch.object(ConfigSaveMixin, "get_config_dict_v1", return_value=config), pytest.raises(error):
        b.get_config_dict_v1()


@pytest.mark.parametrize("call", [
    lambda b: b.get_config_dict_v2(True, False, 1),
    lambda b: b.get_config_dict_v2(for_bonder=True),
    lambda b: b.get_config_dict_v1(True, expand_related=True),
    lambda b: b.get_config_dict_base(),
])
def test_wrong_arguments(call):
    with pytest.raises(TypeError):
        call(factories.bond())


# --------------------------------------------------------------- one-to-one parts

def raising(error):
    def get(self):
        raise error
    return property(get)


# What is left when a connected IP's part is absent.
WITHOUT = {
    "outboundgateway": (["gw6", "route_gw", "gw4"], ["route_gw"]),
    "outboundgateway6": (["gw4", "route_gw"], ["gw4", "route_gw"]),
    "dnsmasq": (["gw4", "gw6", "route_gw"], ["gw4", "route_gw"]),
}


@pytest.mark.parametrize("attr", list(WITHOUT))
@pytest.mark.parametrize("error, absent", [
    (ConnectedIP.DoesNotExist(), True),
    (AttributeError("gone"), True),
    (DatabaseError("connection lost"), False),
    (ValueError("bad row"), False),
])
def test_a_part_is_absent_only_when_it_does_not_exist(network, attr, error, absent):
    b = network["bond"]
    with mock.patch.object(ConnectedIP, attr, new=raising(error)):
        if not absent:
            # A node must never get a document with rows silently left out.
            with pytest.raises(type(error)):
                b.get_config_dict_v2()
            return
        v2 = b.get_config_dict_v2()
        v1 = b.get_config_dict_v1()
    names2, names1 = WITHOUT[attr]
    assert v2["outbound_gateways"] == sum((assignments(network[n]) for n in names2), [])
    assert v1["outbound_gateways"] == sum((assignments(network[n], 1) for n in names1), [])
    assert len(v2["dnsmasq_services"]) == (0 if attr == "dnsmasq" else 1)


@pytest.mark.parametrize("attr", ["outboundgateway", "dnsmasq"])
def test_database_errors_of_parts_reach_the_caller_in_both_versions(network, attr):
    b = network["bond"]
    with mock.patch.object(ConnectedIP, attr, new=raising(DatabaseError("lost"))), pytest.raises(DatabaseError):
        b.get_config_dict_v1() if attr == "outboundgateway" else b.get_config_dict_v2()


def test_errors_of_nested_documents_reach_the_caller(network):
    b = network["bond"]
    with mock.patch.object(RoutingGroupOutboundGatewayAssignment, "config_v2", new=raising(DatabaseError("x"))), \
            pytest.raises(DatabaseError):
        b.get_config_dict_v2()
    with mock.patch.object(InterfaceLeg, "get_config_dict_v2", side_effect=DatabaseError("y")), \
            pytest.raises(DatabaseError):
        b.get_config_dict_v2(True, True)


def test_outbound_gateway_order_is_stable(network):
    b = network["bond"]
    docs = [b.get_config_dict_v2()["outbound_gateways"] for _ in range(3)]
    assert docs[0] == docs[1] == docs[2]
    assert [a["outbound_gateway"] for a in docs[0]] == [
        network["gw4"].pk, network["gw4"].pk, network["gw6"].pk, network["route_gw"].pk]


# --------------------------------------------------------------- queries

def build_bond(n):
    """A bond with n legs of every kind."""
    b = factories.bond()
    for _ in range(n):
        factories.interface_leg(b, addressings=("dhcp", "autoipv6", "static", "pppoe"))
        factories.mobilebroadband_leg(b)
        factories.leg(b)
        for kind in factories.LEGACY_LEG_MODELS:
            factories.legacy_leg(kind, b)
    return b


def queries(b, build):
    with CaptureQueriesContext(connection) as ctx:
        doc = build(b)
    return len(ctx.captured_queries), doc


@pytest.mark.parametrize("prefetched", [False, True])
@pytest.mark.parametrize("build", [
    lambda b: b.get_config_dict_v1(),
    lambda b: b.get_config_dict_v2(),
    lambda b: b.get_config_dict_v2(for_aggregator=True),
], ids=["v1", "v2", "v2-aggregator"])
def test_documents_do_not_query_per_leg(build, prefetched):
    counts = []
    for n in (1, 20):
        b = load(build_bond(n).pk, prefetched)
        count, doc = queries(b, build)
        counts.append(count)
        legs = doc.get("interface_legs", doc.get("legs"))
        assert len(legs) == n * (1 if "interface_legs" in doc else 4)
        if "dhcp_addressings" in doc:
            assert len(doc["pppoe_addressings"]) == n
    assert counts[0] == counts[1]


@pytest.mark.parametrize("for_aggregator", [False, True])
def test_v2_document_reads_shared_relations_once_and_keeps_none_loaded(network, for_aggregator):
    b = load(network["bond"].pk, prefetched=False)
    with CaptureQueriesContext(connection) as ctx:
        b.get_config_dict_v2(for_aggregator=for_aggregator)
    # Rows of the bond itself, read by the bond's id.
    by_bond = ('"ovcore_connectedip"."bond_id"', '"ovcore_route"."bond_id"',
               '"flowcollection_flowcollectorbondassignment"."bond_id"')
    reads = {t: sum(1 for q in ctx.captured_queries if re.search(re.escape(t) + r" (=|IN) ", q["sql"]))
             for t in by_bond}
    assert reads == {t: 1 for t in by_bond}
    assert not getattr(b, "_prefetched_objects_cache", {})
    factories.route(b)
    factories.connected_ip(b)
    assert b.route_set.count() == len(b.route_set.all()) == 2
    assert len(b.get_config_dict_v2(for_aggregator=for_aggregator)["routes"]) == 2


# --------------------------------------------------------------- the mixin's hook

def test_legs_of_the_base_part_come_as_their_kind():
    b = factories.bond()
    factories.interface_leg(b)
    factories.mobilebroadband_leg(b)
    rows = list(b.update_config_dict_get_queryset(Bond._meta.get_field("leg")))
    assert [type(r) for r in rows] == [InterfaceLeg, MobileBroadbandLeg]
    assert [type(r) for r in ConfigSaveMixin.update_config_dict_get_queryset(b, Bond._meta.get_field("leg"))] == [
        Leg, Leg]


def test_other_relations_get_the_mixins_queryset_itself():
    b = factories.bond()
    route = Bond._meta.get_field("route")
    leg = mock.Mock()
    leg.name = "leg"
    with mock.patch.object(ConfigSaveMixin, "update_config_dict_get_queryset") as hook:
        assert b.update_config_dict_get_queryset(route) is hook.return_value
        assert not hook.return_value.select_subclasses.called
        assert b.update_config_dict_get_queryset(field=leg) is hook.return_value.select_subclasses.return_value
    assert hook.call_args_list == [mock.call(route), mock.call(leg)]
