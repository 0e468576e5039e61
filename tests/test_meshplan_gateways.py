"""Gateway aggregators of a managed mesh: their validation, and the follow-up
of every save and delete (the gateway's interfaces, the other aggregators'
configuration)."""
from unittest import mock

import pytest
from django.core.exceptions import ValidationError
from django.db import IntegrityError

import factories
from ovcore.models.meshplan import ManagedMeshGatewayAggregator, SpaceRoutingGroupVLANAssignment
from ovnode.models.aggregator import Aggregator

pytestmark = pytest.mark.django_db

NO_ASSIGNMENT = "That aggregator's routing group does not have a VLAN assignment for this space."
NOT_VALID = "Aggregator is not a valid choice for this space."
NO_TRUNK = "Aggregator must have a managed trunk interface."


@pytest.fixture
def space():
    return factories.space()


def candidate(space, assignment=True, valid=True, trunk=True):
    """An aggregator that meets the checks chosen."""
    agg = factories.aggregator(space=space if valid else factories.space())
    if assignment:
        SpaceRoutingGroupVLANAssignment.objects.create(
            mesh_plan=space.private_wan, routing_group=agg.routing_group, vlan_id=agg.pk % 4000 + 1)
    factories.ethernet_interface(agg, managed_trunk_interface=trunk)
    return agg


@pytest.mark.parametrize("assignment, valid, trunk, errors", [
    (True, True, True, []),
    (False, False, False, [NO_ASSIGNMENT, NOT_VALID, NO_TRUNK]),
    (True, True, False, [NO_TRUNK]),
    (False, True, True, [NO_ASSIGNMENT]),
    (True, False, True, [NOT_VALID]),
])
def test_clean(space, assignment, valid, trunk, errors):
    agg = candidate(space, assignment, valid, trunk)
    row = ManagedMeshGatewayAggregator(mesh_plan=space.private_wan, aggregator=agg)
    if not errors:
        row.clean()
        return
    with pytest.raises(ValidationError) as excinfo:
        row.clean()
    assert excinfo.value.message_dict == {"aggregator": errors}


def test_assignment_of_another_plan_does_not_count(space):
    agg = candidate(space, assignment=False)
    SpaceRoutingGroupVLANAssignment.objects.create(
        mesh_plan=factories.space().private_wan, routing_group=agg.routing_group, vlan_id=7)
    with pytest.raises(ValidationError) as excinfo:
        ManagedMeshGatewayAggregator(mesh_plan=space.private_wan, aggregator=agg).clean()
    assert excinfo.value.message_dict == {"aggregator": [NO_ASSIGNMENT]}


def test_full_clean_of_an_empty_row_reports_the_required_fields():
    with pytest.raises(ValidationError) as excinfo:
        ManagedMeshGatewayAggregator().full_clean()
    assert set(excinfo.value.message_dict) == {"mesh_plan", "aggregator"}


@pytest.fixture
def calls():
    log = []

    def refresh(self, space):
        log.append(("refresh", self.pk, space))

    def update(self, user=None):
        log.append(("update", self.pk, user))

    with mock.patch.object(Aggregator, "update_space_vlan_interfaces_in_space", refresh, create=True), \
            mock.patch.object(Aggregator, "computed_config_update_handler", update):
        yield log


@pytest.fixture
def served(space):
    """The space's active aggregators: one serving as primary and current of
    one bond and primary of another (listed once), one as secondary only."""
    first, second = factories.aggregator(), factories.aggregator()
    factories.bond(first, space=space)
    factories.bond(first, space=space, secondary_aggregator=second)
    return first, second


def test_save_refreshes_the_gateway_and_updates_the_others(space, served, calls):
    first, second = served
    gateway = candidate(space)
    row = ManagedMeshGatewayAggregator(mesh_plan=space.private_wan, aggregator=gateway)
    assert row.save() is None
    assert calls[0] == ("refresh", gateway.pk, space)
    assert sorted(calls[1:]) == sorted([("update", first.pk, None), ("update", second.pk, None)])
    calls.clear()
    row.save()  # unchanged, all the same
    assert len(calls) == 3


def test_an_active_gateway_is_not_asked_for_an_update(space, served, calls):
    first, second = served
    row = ManagedMeshGatewayAggregator.objects.create(mesh_plan=space.private_wan, aggregator=first)
    assert calls == [("refresh", first.pk, space), ("update", second.pk, None)]
    assert row.pk is not None


def test_the_only_active_aggregator_asks_no_update(space, calls):
    agg = candidate(space)
    factories.bond(agg, space=space)
    ManagedMeshGatewayAggregator.objects.create(mesh_plan=space.private_wan, aggregator=agg)
    assert calls == [("refresh", agg.pk, space)]


def test_delete_runs_the_same_follow_up(space, served, calls):
    first, second = served
    gateway = candidate(space)
    row = ManagedMeshGatewayAggregator.objects.create(mesh_plan=space.private_wan, aggregator=gateway)
    calls.clear()
    assert row.delete() is None
    assert not ManagedMeshGatewayAggregator.objects.exists()
    assert calls[0] == ("refresh", gateway.pk, space)
    assert sorted(calls[1:]) == sorted([("update", first.pk, None), ("update", second.pk, None)])


def test_a_failing_refresh_leaves_the_designation_as_it_was(space, calls):
    gateway = candidate(space, trunk=False)

    def refresh(self, space):
        raise RuntimeError("no trunk")

    with mock.patch.object(Aggregator, "update_space_vlan_interfaces_in_space", refresh, create=True):
        with pytest.raises(RuntimeError):
            ManagedMeshGatewayAggregator.objects.create(mesh_plan=space.private_wan, aggregator=gateway)
        assert not ManagedMeshGatewayAggregator.objects.exists()
        row = ManagedMeshGatewayAggregator(mesh_plan=space.private_wan, aggregator=gateway)
        ManagedMeshGatewayAggregator.objects.bulk_create([row])
        stored = ManagedMeshGatewayAggregator.objects.get()
        pk = stored.pk
        with pytest.raises(RuntimeError):
            stored.delete()
    assert ManagedMeshGatewayAggregator.objects.filter(pk=pk).exists()


def test_base_save_failure_skips_the_follow_up(space, calls):
    gateway = candidate(space)
    ManagedMeshGatewayAggregator.objects.create(mesh_plan=space.private_wan, aggregator=gateway)
    calls.clear()
    with pytest.raises(IntegrityError):
        ManagedMeshGatewayAggregator.objects.create(mesh_plan=space.private_wan, aggregator=gateway)
    assert calls == []
