"""Which aggregators of a routing group carry a space's VLAN, which one is
primary, and which addresses an assignment keeps out of its pools."""
import ipaddress
from unittest import mock

import pytest

import factories
from ovcore.models.meshplan import ManagedMeshGatewayAggregator, MeshPlan, SpaceRoutingGroupVLANAssignment
from ovcore.models.space import Space
from ovnode.models.aggregator import Aggregator

pytestmark = pytest.mark.django_db


@pytest.fixture
def group():
    return factories.routing_group()


@pytest.fixture
def space():
    s = factories.space()
    factories.private_wan(s, enabled=True, mode="managed_mesh")
    return s


def trunked(group, **fields):
    agg = factories.aggregator(routing_group_=group, **fields)
    factories.ethernet_interface(agg, ifname="eth1", managed_trunk_interface=True)
    return agg


def assignment(space, group, **fields):
    # Rows only: the interface maintenance is not what these tests are about.
    with mock.patch.object(SpaceRoutingGroupVLANAssignment, "update_space_vlan_interfaces_for_aggregators"):
        return SpaceRoutingGroupVLANAssignment.objects.create(
            mesh_plan=space.private_wan, routing_group=group, vlan_id=fields.pop("vlan_id", 100), **fields)


def ids(rows):
    return [row["id"] for row in rows]


@pytest.mark.parametrize("enabled, mode", [
    (False, "managed_mesh"), (True, "with_pwan_routers"), (True, "unmanaged"),
])
def test_gate_gives_empty_queries(space, group, enabled, mode):
    agg = trunked(group)
    factories.bond(agg, space=space)
    ManagedMeshGatewayAggregator.objects.create(mesh_plan=space.private_wan, aggregator=agg)
    factories.private_wan(space, enabled=enabled, mode=mode)
    a = assignment(space, group)
    for query in (a.get_active_aggregators(), a.get_gateway_aggregators()):
        assert not query and len(query) == 0 and query.model is Aggregator


@pytest.mark.parametrize("tie", ["primary", "secondary", "interface", "protocol", "gateway"])
def test_each_tie_to_the_space_makes_an_aggregator_active(space, group, tie):
    agg = trunked(group)
    untied = trunked(group)
    elsewhere = factories.space()
    if tie == "primary":
        factories.bond(agg, space=space)
    elif tie == "secondary":
        factories.bond(untied, space=space, secondary_aggregator=agg)
        untied = trunked(group)  # the primary of that bond is active too
    elif tie == "interface":
        factories.ethernet_interface(agg, space=space)
    elif tie == "protocol":
        factories.aggregator_protocol(agg, space)
    else:
        ManagedMeshGatewayAggregator.objects.create(mesh_plan=space.private_wan, aggregator=agg)
    factories.bond(untied, space=elsewhere)
    rows = list(assignment(space, group).get_active_aggregators())
    assert agg.id in ids(rows) and untied.id not in ids(rows)
    row = next(r for r in rows if r["id"] == agg.id)
    assert list(row) == ["id", "has_space_vlan_interfaces", "num_bonds", "openvpn_connected"]
    assert row["num_bonds"] == (1 if tie == "primary" else 0)


def test_aggregators_that_cannot_carry_the_vlan_are_not_active(space, group):
    no_trunk = factories.aggregator(routing_group_=group)
    factories.bond(no_trunk, space=space)
    other_group = trunked(factories.routing_group())
    factories.bond(other_group, space=space)
    a = assignment(space, group, vlan_id=7)
    own_vlan_only = trunked(group)
    svi = factories.model("ovcore.SpaceVLANInterface").objects.create(
        node=own_vlan_only, aggregator=own_vlan_only, space=space, ifname="eth1.7", vlan_tag=7,
        ethernet_interface=own_vlan_only.interfaces.get().ethernetinterface, space_routing_group_vlan_assignment=a)
    ManagedMeshGatewayAggregator.objects.create(mesh_plan=space.private_wan, aggregator=no_trunk)
    assert ids(a.get_active_aggregators()) == []
    assert list(a.get_gateway_aggregators()) == []
    assert a.get_primary_aggregator([]) == {
        "id": own_vlan_only.id, "has_space_vlan_interfaces": svi.id, "openvpn_connected": False}


def test_rows_count_current_bonds_of_the_space_once_per_aggregator(space, group):
    busy, quiet = trunked(group), trunked(group)
    for _ in range(3):
        factories.bond(busy, space=space)
    factories.bond(quiet, space=space, secondary_aggregator=busy)
    # A bond that has failed over counts for the aggregator it runs on.
    factories.bond(busy, space=space, current_aggregator=quiet)
    factories.bond(busy, space=factories.space(parent=space))  # a child space's bond does not count
    factories.ethernet_interface(busy, space=space)
    factories.aggregator_protocol(busy, space)
    factories.with_status(quiet, openvpn_connected=True)
    a = assignment(space, group)
    svi = factories.model("ovcore.SpaceVLANInterface").objects.create(
        node=quiet, aggregator=quiet, space=space, ifname="eth1.100", vlan_tag=100,
        ethernet_interface=quiet.interfaces.get().ethernetinterface, space_routing_group_vlan_assignment=a)
    rows = list(a.get_active_aggregators())
    assert rows == [
        {"id": busy.id, "has_space_vlan_interfaces": None, "num_bonds": 3, "openvpn_connected": False},
        {"id": quiet.id, "has_space_vlan_interfaces": svi.id, "num_bonds": 2, "openvpn_connected": True},
    ]


def test_gateway_aggregators_are_objects_with_their_interface_id(space, group):
    first, second = trunked(group, name="b"), trunked(group, name="a")
    trunked(group)
    for agg in (first, second):
        ManagedMeshGatewayAggregator.objects.create(mesh_plan=space.private_wan, aggregator=agg)
    ManagedMeshGatewayAggregator.objects.create(mesh_plan=factories.space().private_wan, aggregator=first)
    gateways = list(assignment(space, group).get_gateway_aggregators())
    assert gateways == [second, first]  # default order: space position, then name
    assert [g.has_space_vlan_interfaces for g in gateways] == [None, None]


@pytest.mark.parametrize("counts, space_id, expected", [
    ([5, 5, 2], 7, 1),   # two rows share the highest count; 7 % 2 picks the second
    ([5, 5, 2], 8, 0),
    ([4, 1], 9, 0),
])
def test_primary_is_chosen_among_the_busiest_by_space_id(counts, space_id, expected):
    rows = [{"id": i, "has_space_vlan_interfaces": None, "num_bonds": n, "openvpn_connected": True}
            for i, n in enumerate(counts)]
    plan = MeshPlan()
    Space(id=space_id, private_wan=plan)
    a = SpaceRoutingGroupVLANAssignment(mesh_plan=plan)
    assert a.get_primary_aggregator(rows) is rows[expected]
    assert a.get_primary_aggregator(active_aggregators=rows) is rows[expected]


def test_primary_falls_back_to_every_trunked_aggregator_of_the_group(group):
    space = factories.space()  # private WAN off: nothing is active
    aggs = [trunked(group, name=name) for name in ("c", "a", "b")]
    a = assignment(space, group)
    assert list(a.get_active_aggregators()) == []
    by_name = sorted(aggs, key=lambda agg: agg.name)
    assert a.get_primary_aggregator(a.get_active_aggregators())["id"] == by_name[space.id % 3].id
    assert assignment(factories.space(), factories.routing_group()).get_primary_aggregator([]) is None


def test_excluded_addresses_keep_order_and_duplicates(space, group):
    a = assignment(space, group, ipv4_address_pool="10.1.0.0/24", ipv4_excluded_addresses=["10.1.0.9", "10.1.0.254"],
                   ipv4_static_address="10.1.0.1/24", ipv4_gateway_address="10.1.0.254",
                   ipv6_excluded_addresses=["2001:db8::5"])
    v4 = ipaddress.IPv4Address
    assert a.get_excluded_ipv4_addresses() == [v4("10.1.0.9"), v4("10.1.0.254"), v4("10.1.0.1"), v4("10.1.0.254")]
    assert a.get_excluded_ipv6_addresses() == [ipaddress.IPv6Address("2001:db8::5")]
    a.refresh_from_db()
    assert a.get_excluded_ipv4_addresses()[:2] == [v4("10.1.0.9"), v4("10.1.0.254")]
    assert a.get_excluded_ipv4_addresses() is not a.get_excluded_ipv4_addresses()


def test_active_rows_and_primary_cost_one_statement(space, group, django_assert_num_queries):
    agg = trunked(group)
    factories.bond(agg, space=space)
    a = assignment(space, group)
    a.mesh_plan.space  # noqa: B018 - the plan and its space are loaded once per save
    with django_assert_num_queries(1):
        active = a.get_active_aggregators()
        a.get_gateway_aggregators()
        primary = a.get_primary_aggregator(active)
        assert primary is active[0] and primary["id"] == agg.id
