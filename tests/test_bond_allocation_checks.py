"""What a move of a bond asks about IP allocations: the routing objects
that need one (produced lazily, stage by stage), whether any would be
invalid at a parent space, allocations at the aggregator's routing group;
and the bond's host name."""
from unittest import mock

import pytest
from django.db import connection
from django.test.utils import CaptureQueriesContext

import factories
from ovcore.models.connectedip import ConnectedIP
from ovcore.models.cpenatip import CpeNatIP
from ovcore.models.delegatedipallocation import DelegatedIPAllocation
from ovcore.models.ipallocation import IPAllocation, RoutingGroupIPAllocation
from ovcore.models.route import Route
from ovcore.models.routingobject import RoutingObject
from ovcore.models.routinggroup import RoutingGroup

pytestmark = pytest.mark.django_db


@pytest.fixture
def bond():
    return factories.bond(space=factories.space())


@pytest.fixture
def decisions():
    """Records each routing decision asked; an object is routed by the
    aggregator unless it joins the private WAN."""
    asked = []

    def decide(obj):
        asked.append(obj)
        return not obj.include_private_wan

    with mock.patch.object(RoutingObject, "agg_routing_decision", autospec=True, side_effect=decide):
        yield asked


def cip(bond, ip="10.1.0.1/24", **fields):
    return ConnectedIP.objects.create(bond=bond, ip=ip, **fields)


def nat(bond, ip="198.51.100.1", **fields):
    return CpeNatIP.objects.create(bond=bond, ip=ip, **fields)


def route(bond, network="10.2.0.0/24", **fields):
    return Route.objects.create(bond=bond, network=network, **fields)


def test_produced_objects_by_stage_and_filter(bond, decisions):
    # Created routes first, so the order shown is the stages', not the ids'.
    r1 = route(bond, enabled=False)
    route(bond, network="2001:db8:1::/48")
    route(bond, network="10.3.0.0/24", include_private_wan=True)
    r4 = route(bond, network="10.4.0.0/24")
    n1 = nat(bond)
    nat(bond, ip="198.51.100.2", enabled=False)
    nat(bond, ip="198.51.100.3", include_private_wan=True)
    c1 = cip(bond)
    cip(bond, ip="10.5.0.1/24", enabled=False)
    cip(bond, ip="2001:db8::1/64")
    cip(bond, ip="10.6.0.1/24", use_ipv6_link_local_address=True)
    cip(bond, ip="10.7.0.1/24", include_private_wan=True)
    c6 = cip(bond, ip="10.8.0.1/24")
    assert list(bond.routing_objects_requiring_allocations) == [c1, c6, n1, r1, r4]
    # Decisions are asked only of what the filters leave.
    assert len(decisions) == 3 + 2 + 3


def test_disabled_route_still_requires_an_allocation(bond):
    r = route(bond, enabled=False)
    assert r.agg_routing_decision()
    assert list(bond.routing_objects_requiring_allocations) == [r]
    assert bond.has_routing_objects_invalid_at_parent_space is True


def test_with_real_routing_decisions_private_wan_objects_are_left_out(bond):
    factories.private_wan(bond.space, enabled=True, mode=bond.space.private_wan.mode)
    kept = cip(bond)
    cip(bond, ip="10.9.0.1/24", include_private_wan=True)
    assert list(bond.routing_objects_requiring_allocations) == [kept]


def test_stages_run_as_the_consumer_advances(bond, decisions):
    first, second = cip(bond), cip(bond, ip="10.5.0.1/24")
    third = nat(bond)
    route(bond)
    with CaptureQueriesContext(connection) as queries:
        objects = bond.routing_objects_requiring_allocations
        assert (len(queries), len(decisions)) == (0, 0)
        assert next(objects) == first
        assert (len(queries), len(decisions)) == (1, 1)
        assert next(objects) == second
        assert (len(queries), len(decisions)) == (1, 2)
        assert next(objects) == third
        assert (len(queries), len(decisions)) == (2, 3)
    # Stopping here ran no query for the routes.
    assert "ovcore_route" not in " ".join(q["sql"] for q in queries)


def test_invalid_at_parent_space_stops_at_the_first_object(bond, decisions):
    cip(bond)
    cip(bond, ip="10.5.0.1/24")
    route(bond)
    with CaptureQueriesContext(connection) as queries:
        assert bond.has_routing_objects_invalid_at_parent_space is True
    assert (len(queries), len(decisions)) == (1, 1)


def test_invalid_at_parent_space_false_after_every_stage(bond, decisions):
    cip(bond, include_private_wan=True)
    with CaptureQueriesContext(connection) as queries:
        assert bond.has_routing_objects_invalid_at_parent_space is False
    assert (len(queries), len(decisions)) == (3, 1)


def test_each_read_is_a_new_sequence_of_the_rows_as_they_are(bond):
    c = cip(bond)
    before = bond.routing_objects_requiring_allocations
    after = bond.routing_objects_requiring_allocations
    assert before is not after
    assert list(before) == [c]
    r = route(bond)
    assert list(after) == [c, r]
    assert list(bond.routing_objects_requiring_allocations) == [c, r]


def test_routing_decision_error_ends_the_sequence(bond):
    c = cip(bond)
    cip(bond, ip="10.5.0.1/24")
    calls = iter([True, RuntimeError("decision failed")])

    def decide(obj):
        value = next(calls)
        if isinstance(value, Exception):
            raise value
        return value

    with mock.patch.object(RoutingObject, "agg_routing_decision", autospec=True, side_effect=decide):
        objects = bond.routing_objects_requiring_allocations
        assert next(objects) == c
        with pytest.raises(RuntimeError, match="decision failed"):
            next(objects)


# ------------------------------------------------------------ routing groups


def allocation(space, *groups, network="203.0.113.0/24"):
    alloc = IPAllocation.objects.create(space=space, network=network)
    for group in groups:
        RoutingGroupIPAllocation.objects.create(routing_group=group, ip_allocation=alloc)
    return alloc


@pytest.mark.parametrize(
    "allocated_to, delegated, use_parent, expected",
    [
        ("own group", False, False, True),
        ("group of the same name", False, False, True),
        ("other group", False, True, False),
        ("other space", False, True, False),
        (None, True, True, True),
        (None, True, False, False),
        (None, False, True, False),
        ("other group", True, True, True),
    ],
)
def test_has_allocations_at_routing_group(bond, allocated_to, delegated, use_parent, expected):
    space = bond.space
    group = bond.aggregator.routing_group
    if allocated_to == "own group":
        allocation(space, group)
    elif allocated_to == "group of the same name":
        # Matched by name: the aggregator's group is another object bearing
        # the name of the group the allocation is given to.
        allocation(space, group)
        bond.aggregator.routing_group = RoutingGroup(name=group.name)
    elif allocated_to == "other group":
        allocation(space, factories.routing_group())
    elif allocated_to == "other space":
        allocation(factories.space(), group)
    if delegated:
        parent = allocation(factories.root_space(), network="192.0.2.0/24")
        DelegatedIPAllocation.objects.create(allocation=parent, space=space, network="192.0.2.0/25")
    space.use_parent_routing_groups = use_parent
    space.save()
    assert bond.has_allocations_at_routing_group is expected


def test_use_parent_routing_groups_is_read_only_with_delegations(bond):
    class Space:
        ipallocation_set = IPAllocation.objects.none()
        available_delegations = []

        @property
        def use_parent_routing_groups(self):
            raise AssertionError("read without delegations")

    with mock.patch.object(type(bond), "space", Space()):
        assert bond.has_allocations_at_routing_group is False


def test_hostname_is_the_bonders(bond):
    assert bond.hostname == bond.bonder.hostname
    assert bond.space.key in bond.hostname and bond.bonder.name in bond.hostname
