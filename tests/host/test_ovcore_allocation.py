"""IP allocations, delegations and their consumers."""
import ipaddress

import pytest
from django.core.exceptions import ValidationError

from ovcore.allocation import find_allocation, validate_allocated_in_space, validate_allocated_to_routing_group
from ovcore.models import (
    ConnectedIP,
    DelegatedIPAllocation,
    IPAllocation,
    RoutingGroup,
    RoutingGroupIPAllocation,
    Space,
)
from ovcore.signals import pre_delete_allocation, pre_delete_delegation

import factories

pytestmark = pytest.mark.django_db


@pytest.fixture
def setup():
    root = factories.root_space()
    child = Space(name="child", key="child", parent=root)
    child.save()
    root.refresh_from_db()
    group = RoutingGroup.objects.create(name="g")
    allocation = IPAllocation.objects.create(space=root, network=ipaddress.ip_network("192.0.2.0/24"))
    RoutingGroupIPAllocation.objects.create(routing_group=group, ip_allocation=allocation)
    delegation = DelegatedIPAllocation.objects.create(
        allocation=allocation, space=child, network=ipaddress.ip_network("192.0.2.128/25"))
    return root, child, group, allocation, delegation


@pytest.mark.parametrize("space,value,expected", [
    ("root", "192.0.2.7", "allocation"),
    ("root", "192.0.2.200/32", "allocation"),
    ("child", "192.0.2.200", "delegation"),
    ("child", "192.0.2.7", None),           # the child only has the delegated half
    ("root", "198.51.100.1", None),
    ("root", "192.0.2.0/23", None),          # wider than the allocation
    ("root", "2001:db8::1", None),
])
def test_find_allocation(setup, space, value, expected):
    root, child, group, allocation, delegation = setup
    space = {"root": root, "child": child}[space]
    found = find_allocation(space, value)
    assert found == {"allocation": allocation, "delegation": delegation, None: None}[expected]
    if expected is None:
        with pytest.raises(ValidationError):
            validate_allocated_in_space(space, value)


def test_routing_group_check_follows_a_delegation_to_its_source(setup):
    root, child, group, allocation, delegation = setup
    validate_allocated_to_routing_group(delegation, group)
    other = RoutingGroup.objects.create(name="other")
    with pytest.raises(ValidationError):
        validate_allocated_to_routing_group(allocation, other)


def test_allocation_property_keeps_both_references(setup):
    root, child, group, allocation, delegation = setup
    ip = ConnectedIP(ip=ipaddress.ip_interface("192.0.2.130/25"))
    ip.allocation = delegation
    assert (ip._allocation, ip._delegation, ip.allocation) == (allocation, delegation, delegation)
    ip.allocation = allocation
    assert (ip._allocation, ip._delegation, ip.allocation) == (allocation, None, allocation)
    ip.allocation = None
    assert (ip._allocation_id, ip._delegation_id, ip.allocation) == (None, None, None)
    with pytest.raises(TypeError):
        ip.allocation = group


def test_deleting_allocations_sends_the_signals_while_rows_exist(setup):
    root, child, group, allocation, delegation = setup
    seen = []

    def allocation_gone(sender, instance, **kw):
        seen.append(("allocation", sender, instance.pk, IPAllocation.objects.filter(pk=instance.pk).exists()))

    def delegation_gone(sender, instance, **kw):
        seen.append(("delegation", sender, instance.pk,
                     DelegatedIPAllocation.objects.filter(pk=instance.pk).exists()))

    pre_delete_allocation.connect(allocation_gone)
    pre_delete_delegation.connect(delegation_gone)
    try:
        # A queryset delete cascades to the delegation: both are announced.
        IPAllocation.objects.filter(pk=allocation.pk).delete()
    finally:
        pre_delete_allocation.disconnect(allocation_gone)
        pre_delete_delegation.disconnect(delegation_gone)
    assert sorted(seen, key=str) == sorted([
        ("allocation", IPAllocation, allocation.pk, True),
        ("delegation", DelegatedIPAllocation, delegation.pk, True),
    ], key=str)


def test_delegation_must_stay_inside_and_below(setup):
    root, child, group, allocation, delegation = setup
    with pytest.raises(ValidationError) as e:
        DelegatedIPAllocation(allocation=allocation, space=root,
                              network=ipaddress.ip_network("198.51.100.0/24")).clean()
    assert set(e.value.error_dict) == {"network", "space"}
