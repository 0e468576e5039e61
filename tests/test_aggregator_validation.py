"""Aggregator.clean: one row per rule with its exact message and key, the
netconsole defaults, the address checks' edges, the merge with the inherited
validation, and the routing objects' allocations written on a routing-group
change (and left alone when the aggregator is refused)."""
from unittest import mock

import pytest
from django.core.exceptions import NON_FIELD_ERRORS, ValidationError
from django.db import connection
from django.test.utils import CaptureQueriesContext

import factories
from ovcore.models.connectedip import ConnectedIP
from ovcore.models.cpenatip import CpeNatIP
from ovcore.models.ipallocation import IPAllocation, RoutingGroupIPAllocation
from ovcore.models.route import Route
from ovnode.models.aggregator import Aggregator
from ovnode.models.node import Node
from ovnode.models.privatewanrouter import PrivateWANRouter
from ovsettings.models import Settings

pytestmark = pytest.mark.django_db

NFE = NON_FIELD_ERRORS


def errors_of(agg):
    with pytest.raises(ValidationError) as err:
        agg.clean()
    return err.value.message_dict


@pytest.fixture
def agg():
    """A stored aggregator in a space of its own, valid as it stands."""
    return factories.aggregator(name="edge1", space=factories.space(name="west"), ip="192.0.2.10",
                                failover_check_interval=5.0, failover_check_recv_timeout=2.0,
                                netconsole_enabled=False)


# Each maker breaks one rule of a valid aggregator and returns what it expects.
def netconsole_without_address(a):
    a.netconsole_enabled, a.netconsole_address, a.netconsole_port = True, None, 6666
    return NFE, "Netconsole address must be set if netconsole is enabled."


def netconsole_without_port(a):
    a.netconsole_enabled, a.netconsole_address, a.netconsole_port = True, "192.0.2.99", None
    return NFE, "Netconsole port must be set if netconsole is enabled."


def timeout_equal_to_interval(a):
    a.failover_check_recv_timeout = a.failover_check_interval = 3.0
    return "failover_check_recv_timeout", "The failover receive timeout must be less than the failover interval."


INVALID_FOR_BONDS = (
    "This aggregator cannot be moved to the space west because that space is invalid for some of the bonds "
    "currently assigned to the aggregator. To move the aggregator, either unassign all its bonds or ensure "
    "that its bonds are in the west space or a descendant space and that all related spaces are allowed to "
    "use aggregators from their parent.")


SPLIT_PAIRS = ("This aggregator cannot be moved to the space north because some bonds would have a primary and "
               "secondary aggregator in different spaces.")


def space_invalid_for_primary_bonds(a):
    factories.bond(aggregator_=a, space=factories.root_space())
    return NFE, INVALID_FOR_BONDS


def space_invalid_for_secondary_bonds(a):
    other = factories.aggregator(space=factories.root_space(), routing_group_=a.routing_group)
    factories.bond(aggregator_=other, secondary_aggregator=a, space=factories.root_space())
    return NFE, INVALID_FOR_BONDS


def archived_space(a):
    a.space.archived = True
    a.space.save()
    return NFE, "This aggregator cannot be moved to the space west because that space has been deleted."


def routing_group_not_of_space(a):
    a.space.use_parent_routing_groups = False
    a.space.save()
    return NFE, "This aggregator's routing group is not valid for space west."


def host_name_taken(a):
    factories.aggregator(name="edge1", space=a.space)
    return "name", "A node with the name edge1 already exists in the space west."


def moved_with_failover_pairs(a):
    # The bonds stand in the new space, so only the pair rule objects.
    north = factories.space(name="north")
    factories.bond(aggregator_=a, secondary_aggregator=factories.aggregator(), space=north)
    a.space = north
    return NFE, SPLIT_PAIRS


def moved_as_secondary(a):
    # Wherever the bond's primary stands, a secondary may not move away.
    north = factories.space(name="north")
    factories.bond(aggregator_=factories.aggregator(space=north), secondary_aggregator=a, space=north)
    a.space = north
    return NFE, SPLIT_PAIRS


def router_holds_ip(a):
    PrivateWANRouter.objects.create(name="pwr-a", routing_group=a.routing_group, ip="192.0.2.10")
    return NFE, "IP conflicts with private WAN router pwr-a."


def router_holds_ipv6(a):
    a.ipv6 = "2001:db8::10"
    PrivateWANRouter.objects.create(name="pwr-b", routing_group=a.routing_group, ipv6="2001:db8::10")
    return NFE, "IPv6 conflicts with private WAN router pwr-b."


def bond_routes_ip(a):
    peer = factories.aggregator(routing_group_=a.routing_group)
    bond = factories.bond(aggregator_=peer, bonder_=factories.bonder(name="shop"), space=factories.root_space())
    cip = ConnectedIP.objects.create(bond=bond, ip="192.0.2.1/24")
    return NFE, "IPv4 conflicts with connected IP %d on bond %s-shop." % (cip.id, factories.root_space().name)


def aggregator_holds_ipv6(a):
    other = factories.aggregator(routing_group_=a.routing_group, ipv6="2001:db8::77",
                                 space=factories.space(name="east"))
    a.ipv6 = "2001:db8::77"
    return NFE, "IPv6 conflicts with aggregator %d in space east." % other.id


RULES = [
    netconsole_without_address, netconsole_without_port, timeout_equal_to_interval,
    space_invalid_for_primary_bonds, space_invalid_for_secondary_bonds, archived_space,
    routing_group_not_of_space, host_name_taken, moved_with_failover_pairs, moved_as_secondary, router_holds_ip,
    router_holds_ipv6, bond_routes_ip, aggregator_holds_ipv6,
]


def test_the_base_aggregator_is_valid(agg):
    assert agg.clean() is None


@pytest.mark.parametrize("rule", RULES, ids=[r.__name__ for r in RULES])
def test_each_rule_files_its_message_under_its_key(agg, rule):
    key, message = rule(agg)
    assert errors_of(agg) == {key: [message]}


def test_every_failed_rule_is_reported_at_once_in_step_order(agg):
    netconsole_without_port(agg)
    timeout_equal_to_interval(agg)
    archived_space(agg)
    host_name_taken(agg)
    router_holds_ip(agg)
    errors = errors_of(agg)
    assert list(errors) == [NFE, "failover_check_recv_timeout", "name"]
    assert errors[NFE] == [
        "Netconsole port must be set if netconsole is enabled.",
        "This aggregator cannot be moved to the space west because that space has been deleted.",
        "IP conflicts with private WAN router pwr-a.",
    ]


def test_one_router_holding_both_addresses_is_named_twice(agg):
    agg.ipv6 = "2001:db8::10"
    PrivateWANRouter.objects.create(name="both", routing_group=agg.routing_group, ip="192.0.2.10",
                                    ipv6="2001:db8::10")
    assert errors_of(agg) == {NFE: ["IP conflicts with private WAN router both.",
                                    "IPv6 conflicts with private WAN router both."]}


@pytest.mark.parametrize("archived, other_group", [(True, False), (False, True)])
def test_archived_routers_and_other_groups_do_not_conflict(agg, archived, other_group):
    group = factories.routing_group() if other_group else agg.routing_group
    PrivateWANRouter.objects.create(name="r", routing_group=group, ip="192.0.2.10", archived=archived)
    assert agg.clean() is None


def test_without_ipv4_address_no_address_check_runs(agg):
    agg.ip, agg.ipv6 = None, "2001:db8::10"
    PrivateWANRouter.objects.create(name="r", routing_group=agg.routing_group, ipv6="2001:db8::10")
    factories.aggregator(routing_group_=agg.routing_group, ip="192.0.2.11", ipv6="2001:db8::10")
    assert agg.clean() is None


def test_new_aggregator_gets_the_address_checks():
    group = factories.routing_group()
    PrivateWANRouter.objects.create(name="r", routing_group=group, ip="192.0.2.200")
    new = Aggregator(name="fresh", ip="192.0.2.200", routing_group=group, netconsole_enabled=False)
    assert errors_of(new) == {NFE: ["IP conflicts with private WAN router r."]}


def test_moving_a_primary_without_secondaries_is_allowed(agg):
    north = factories.space(name="north")
    factories.bond(aggregator_=agg, space=north)
    agg.space = north
    assert agg.clean() is None


def test_inherited_messages_follow_the_own_ones(agg):
    host_name_taken(agg)
    netconsole_without_port(agg)
    inherited = ValidationError({"name": ["inherited name"], NFE: ["inherited whole"]})
    with mock.patch.object(Node, "clean", side_effect=inherited):
        errors = errors_of(agg)
    assert errors == {
        NFE: ["Netconsole port must be set if netconsole is enabled.", "inherited whole"],
        "name": ["A node with the name edge1 already exists in the space west.", "inherited name"],
    }


def test_other_errors_of_the_inherited_validation_propagate(agg):
    with mock.patch.object(Node, "clean", side_effect=LookupError("broken")):
        with pytest.raises(LookupError):
            agg.clean()


@pytest.mark.parametrize("interval, timeout", [(None, 2.0), (5.0, None), ("x", 2.0)])
def test_unreadable_timing_is_left_to_the_field_validation(agg, interval, timeout):
    agg.failover_check_interval, agg.failover_check_recv_timeout = interval, timeout
    assert agg.clean() is None
    with pytest.raises(ValidationError) as err:
        agg.full_clean(exclude=["aggregator_status"])
    assert set(err.value.message_dict) <= {"failover_check_interval", "failover_check_recv_timeout"}


# ---------------------------------------------------------------- netconsole


@pytest.mark.parametrize(
    "stored, expected",
    [
        # a stored false is kept, nothing is filled in, nothing reported
        ((False, None, None), (False, None, None)),
        # unset: enabled from the settings, the present address stays
        ((None, "192.0.2.50", None), (True, "192.0.2.50", 7777)),
        ((None, None, 1234), (True, "198.51.100.9", 1234)),
        ((None, None, None), (True, "198.51.100.9", 7777)),
    ],
)
def test_netconsole_defaults(agg, stored, expected):
    settings = Settings.get()
    settings.default_aggregator_netconsole_enabled = True
    settings.default_aggregator_netconsole_address = "198.51.100.9"
    settings.default_aggregator_netconsole_port = 7777
    settings.save()
    agg.netconsole_enabled, agg.netconsole_address, agg.netconsole_port = stored
    agg.clean()
    assert (agg.netconsole_enabled, agg.netconsole_address, agg.netconsole_port) == expected


# ---------------------------------------------------------------- allocations


@pytest.fixture
def moving(agg):
    """`agg` with a bond whose connected IP has lost track of its allocation
    and whose route is up to date, about to change its routing group."""
    root = factories.root_space()
    allocation = IPAllocation.objects.create(space=root, network="10.50.0.0/16")
    new_group = factories.routing_group()
    RoutingGroupIPAllocation.objects.create(routing_group=new_group, ip_allocation=allocation)
    agg.space = root
    agg.save()
    bond = factories.bond(aggregator_=agg, space=root)
    stale = ConnectedIP.objects.create(bond=bond, ip="10.50.1.1/24")
    current = Route.objects.create(bond=bond, network="10.50.2.0/24")
    Route.objects.filter(pk=current.pk).update(_allocation=allocation)
    agg.routing_group = new_group
    return agg, allocation, stale, current


def route_updates(queries):
    return [q["sql"] for q in queries if q["sql"].startswith("UPDATE") and "ovcore_route" in q["sql"]]


def test_routing_group_change_writes_only_changed_allocations(moving):
    agg, allocation, stale, current = moving
    with CaptureQueriesContext(connection) as queries:
        agg.clean()
    stale.refresh_from_db()
    assert (stale._allocation_id, stale._delegation_id) == (allocation.id, None)
    assert route_updates(queries) == []
    cip_updates = [q["sql"] for q in queries if q["sql"].startswith("UPDATE") and "ovcore_connectedip" in q["sql"]]
    assert len(cip_updates) == 1 and '"_allocation_id"' in cip_updates[0] and '"ip"' not in cip_updates[0]


def test_refused_clean_leaves_every_row_unchanged(moving):
    agg, _, stale, _ = moving
    agg.netconsole_enabled, agg.netconsole_address, agg.netconsole_port = True, None, None
    with pytest.raises(ValidationError):
        agg.clean()
    stale.refresh_from_db()
    assert stale._allocation_id is None
    # the caller's transaction is still usable
    assert ConnectedIP.objects.filter(pk=stale.pk).exists()


def test_without_routing_group_change_nothing_is_revalidated(moving):
    agg, _, stale, _ = moving
    agg.routing_group = Aggregator.objects.get(pk=agg.pk).routing_group
    agg.clean()
    stale.refresh_from_db()
    assert stale._allocation_id is None


def test_secondary_bonds_are_revalidated_too(moving):
    agg, allocation, _, _ = moving
    other = factories.aggregator(space=factories.root_space())
    bond = factories.bond(aggregator_=other, secondary_aggregator=agg, space=factories.root_space())
    nat = CpeNatIP.objects.create(bond=bond, ip="10.50.9.9")
    agg.clean()
    nat.refresh_from_db()
    assert nat._allocation_id == allocation.id
