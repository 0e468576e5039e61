"""The aggregator's allocation references follow allocations that disappear
or that a routing group gains."""
import pytest
from django.db.models.signals import post_save

import factories
from ovcore.models.delegatedipallocation import DelegatedIPAllocation
from ovcore.models.ipallocation import IPAllocation, RoutingGroupIPAllocation
from ovcore.signals import pre_delete_allocation, pre_delete_delegation
from ovnode.models.aggregator import Aggregator

pytestmark = pytest.mark.django_db


@pytest.fixture
def aggregator_saves():
    """Aggregator saves as (id, update_fields)."""
    calls = []

    def record(sender, instance, update_fields=None, **kwargs):
        calls.append((instance.pk, sorted(update_fields) if update_fields else None))

    post_save.connect(record, sender=Aggregator, weak=False)
    yield calls
    post_save.disconnect(record, sender=Aggregator)


def references(agg):
    row = Aggregator.objects.get(pk=agg.pk)
    return row._allocation_id, row._delegation_id


def allocation(network, space=None):
    return IPAllocation.objects.create(space=space or factories.root_space(), network=network)


def using(agg, allocation_=None, delegation=None):
    Aggregator.objects.filter(pk=agg.pk).update(_allocation=allocation_, _delegation=delegation)
    return agg


def test_losing_an_allocation_clears_both_references_without_saves(aggregator_saves):
    lost, kept = allocation("10.1.0.0/16"), allocation("10.2.0.0/16")
    delegation = DelegatedIPAllocation.objects.create(allocation=kept, space=factories.space(),
                                                      network="10.2.1.0/24")
    first = using(factories.aggregator(), lost, delegation)
    second = using(factories.aggregator(), lost)
    other = using(factories.aggregator(), kept, delegation)
    aggregator_saves.clear()
    # sent while the allocation still exists, before the framework's own clearing
    pre_delete_allocation.send(sender=IPAllocation, instance=lost)
    assert [references(a) for a in (first, second, other)] == [(None, None), (None, None), (kept.id, delegation.id)]
    assert aggregator_saves == []


def test_losing_a_delegation_clears_the_allocation_too(aggregator_saves):
    source = allocation("10.1.0.0/16")
    delegation = DelegatedIPAllocation.objects.create(allocation=source, space=factories.space(),
                                                      network="10.1.1.0/24")
    agg = using(factories.aggregator(), source, delegation)
    bystander = using(factories.aggregator(), source)
    aggregator_saves.clear()
    delegation.delete()
    assert references(agg) == (None, None)
    assert references(bystander) == (source.id, None)
    assert aggregator_saves == []


def test_the_receivers_are_connected_to_the_project_signals():
    source = allocation("10.1.0.0/16")
    delegation = DelegatedIPAllocation.objects.create(allocation=source, space=factories.space(),
                                                      network="10.1.1.0/24")
    agg = using(factories.aggregator(), source, delegation)
    pre_delete_delegation.send(sender=DelegatedIPAllocation, instance=delegation)
    assert references(agg) == (None, None)
    # other senders are not listened to
    using(agg, source, delegation)
    pre_delete_delegation.send(sender=IPAllocation, instance=delegation)
    assert references(agg) == (source.id, delegation.id)


def test_an_allocation_leaving_a_routing_group_clears_only_that_group():
    group, other_group = factories.routing_group(), factories.routing_group()
    shared, elsewhere = allocation("10.1.0.0/16"), allocation("10.2.0.0/16")
    assignment = RoutingGroupIPAllocation.objects.create(routing_group=group, ip_allocation=shared)
    in_group = using(factories.aggregator(routing_group_=group), shared)
    other_allocation = using(factories.aggregator(routing_group_=group), elsewhere)
    other_group_agg = using(factories.aggregator(routing_group_=other_group), shared)
    assignment.delete()
    assert references(in_group) == (None, None)
    assert references(other_allocation) == (elsewhere.id, None)
    assert references(other_group_agg) == (shared.id, None)


def test_an_assignment_without_routing_group_leaving_changes_nothing():
    shared = allocation("10.1.0.0/16")
    assignment = RoutingGroupIPAllocation.objects.create(routing_group=None, ip_allocation=shared)
    agg = using(factories.aggregator(), shared)
    assignment.delete()
    assert references(agg) == (shared.id, None)


@pytest.mark.parametrize("gone", ["allocation", "routing_group"])
def test_assignments_deleted_with_their_allocation_or_group(gone):
    group = factories.routing_group()
    shared = allocation("10.1.0.0/16")
    RoutingGroupIPAllocation.objects.create(routing_group=group, ip_allocation=shared)
    agg = using(factories.aggregator(routing_group_=factories.routing_group() if gone == "routing_group" else group),
                shared)
    if gone == "allocation":
        shared.delete()
        assert references(agg) == (None, None)
    else:
        group.delete()
        assert references(agg) == (shared.id, None)


def test_gaining_an_allocation_allocates_covered_aggregators(aggregator_saves):
    group = factories.routing_group()
    covered = factories.aggregator(routing_group_=group, ip="10.1.2.3")
    outside = factories.aggregator(routing_group_=group, ip="10.2.0.1")
    other_group = factories.aggregator(ip="10.1.2.4")
    earlier = allocation("10.3.0.0/24")
    already = using(factories.aggregator(routing_group_=group, ip="10.1.2.5"), earlier)
    aggregator_saves.clear()
    gained = allocation("10.1.0.0/16")
    RoutingGroupIPAllocation.objects.create(routing_group=group, ip_allocation=gained)
    assert references(covered) == (gained.id, None)
    assert [references(a) for a in (outside, other_group)] == [(None, None), (None, None)]
    assert references(already) == (earlier.id, None)
    assert aggregator_saves == [(covered.pk, ["_allocation", "_delegation"])]


def test_an_aggregator_whose_allocation_check_fails_is_still_saved(aggregator_saves):
    group = factories.routing_group()
    agg = factories.aggregator(routing_group_=group, ip="10.1.2.3")
    aggregator_saves.clear()
    # the allocation belongs to a space the aggregator is not in
    gained = allocation("10.1.0.0/16", space=factories.space())
    RoutingGroupIPAllocation.objects.create(routing_group=group, ip_allocation=gained)
    assert references(agg) == (None, None)
    assert aggregator_saves == [(agg.pk, ["_allocation", "_delegation"])]


def test_changed_raw_or_groupless_assignments_allocate_nobody(aggregator_saves):
    group = factories.routing_group()
    agg = factories.aggregator(routing_group_=group, ip="10.1.2.3")
    gained = allocation("10.1.0.0/16")
    groupless = RoutingGroupIPAllocation.objects.create(routing_group=None, ip_allocation=gained)
    groupless.routing_group = group
    groupless.save()
    aggregator_saves.clear()
    post_save.send(sender=RoutingGroupIPAllocation, instance=groupless, created=True, raw=True)
    assert references(agg) == (None, None)
    assert aggregator_saves == []


def test_receivers_are_class_methods():
    assert Aggregator._check_losing_allocation.__self__ is Aggregator
    with pytest.raises(TypeError):
        Aggregator._check_gaining_routing_group_allocation(sender=RoutingGroupIPAllocation, instance=None)
