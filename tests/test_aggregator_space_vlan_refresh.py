"""Which VLAN assignments refresh their space VLAN interfaces after a change
on an aggregator."""
from unittest import mock

import pytest

import factories
from ovcore.models.interface import EthernetInterface
from ovcore.models.meshplan import SpaceRoutingGroupVLANAssignment

pytestmark = pytest.mark.django_db


@pytest.fixture
def maintained():
    """Assignment ids in the order their maintenance ran, with its arguments."""
    calls = []

    def maintain(self, *args, **kwargs):
        calls.append((self.pk, args, kwargs))

    with mock.patch.object(SpaceRoutingGroupVLANAssignment, "update_space_vlan_interfaces_for_aggregators",
                           maintain, create=True):
        yield calls


def assignment(space, routing_group):
    # Above the factories' VLAN ids (1-4000), which follow a sequence shared
    # by every test of the worker.
    return SpaceRoutingGroupVLANAssignment.objects.create(
        mesh_plan=space.private_wan, routing_group=routing_group,
        vlan_id=SpaceRoutingGroupVLANAssignment.objects.count() + 4001)


def refreshing(maintained):
    """Forgets the maintenance the assignments' own saves asked for while the
    test built its rows: only the refresh's calls are checked."""
    maintained.clear()


def ids(calls):
    return [pk for pk, _, _ in calls]


@pytest.fixture
def agg():
    return factories.aggregator()


def test_in_space_maintains_the_assignment_of_the_routing_group(agg, maintained):
    space = factories.space()
    # the plan's mode and flag are the maintenance's business
    factories.private_wan(space, enabled=False, mode="unmanaged")
    own = assignment(space, agg.routing_group)
    assignment(space, factories.routing_group())
    assignment(factories.space(), agg.routing_group)
    refreshing(maintained)
    agg.update_space_vlan_interfaces_in_space(space)
    assert maintained == [(own.pk, (), {})]


def test_in_space_without_an_assignment_maintains_nothing(agg, maintained):
    space = factories.space()
    assignment(space, factories.routing_group())
    refreshing(maintained)
    agg.update_space_vlan_interfaces_in_space(space=space)
    assert maintained == []


def test_in_space_needs_the_space():
    with pytest.raises(TypeError):
        factories.aggregator().update_space_vlan_interfaces_in_space()


@pytest.mark.parametrize("with_old_group", [False, True])
def test_all_maintains_own_interfaces_then_both_routing_groups(agg, maintained, with_old_group):
    space = factories.space()
    interface = factories.space_vlan_interface(agg, space)
    own = interface.space_routing_group_vlan_assignment
    # another space's assignment in the present routing group counts too
    present = assignment(factories.space(), agg.routing_group)
    old_group = factories.routing_group()
    old = assignment(factories.space(), old_group)
    assignment(factories.space(), factories.routing_group())
    refreshing(maintained)
    if with_old_group:
        agg.update_all_space_vlan_interfaces(old_group)
    else:
        agg.update_all_space_vlan_interfaces()
    present_group = sorted([own.pk, present.pk])
    expected = [own.pk] + ([old.pk] if with_old_group else [])
    assert ids(maintained)[:len(expected)] == expected
    assert sorted(ids(maintained)[len(expected):]) == present_group
    assert all(args == () and kwargs == {} for _, args, kwargs in maintained)


def test_all_without_a_managed_trunk_maintains_own_interfaces_only(agg, maintained):
    first = factories.space_vlan_interface(agg, factories.space())
    second = factories.space_vlan_interface(agg, factories.space())
    EthernetInterface.objects.filter(node_id=agg.id).update(managed_trunk_interface=False)
    assignment(factories.space(), agg.routing_group)
    old_group = factories.routing_group()
    refreshing(maintained)
    agg.update_all_space_vlan_interfaces(old_routing_group=old_group)
    assert sorted(ids(maintained)) == sorted(
        [first.space_routing_group_vlan_assignment_id, second.space_routing_group_vlan_assignment_id])


def test_all_with_nothing_on_the_aggregator_maintains_nothing(agg, maintained):
    factories.ethernet_interface(agg, managed_trunk_interface=False)
    assignment(factories.space(), agg.routing_group)
    refreshing(maintained)
    agg.update_all_space_vlan_interfaces()
    assert maintained == []


def test_all_with_a_trunk_but_no_interfaces_maintains_the_routing_group(agg, maintained):
    factories.ethernet_interface(agg, managed_trunk_interface=True)
    present = assignment(factories.space(), agg.routing_group)
    refreshing(maintained)
    agg.update_all_space_vlan_interfaces(None)
    assert ids(maintained) == [present.pk]


def test_a_failing_maintenance_stops_the_refresh(agg):
    factories.space_vlan_interface(agg, factories.space())
    factories.space_vlan_interface(agg, factories.space())
    calls = []

    def fail(self):
        calls.append(self.pk)
        raise RuntimeError("no trunk")

    with mock.patch.object(SpaceRoutingGroupVLANAssignment, "update_space_vlan_interfaces_for_aggregators",
                           fail, create=True):
        with pytest.raises(RuntimeError, match="no trunk"):
            agg.update_all_space_vlan_interfaces()
    assert len(calls) == 1
