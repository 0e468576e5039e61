"""Mesh plans, their space VLAN assignments and gateway designations."""
import logging

import pytest
from django.core.exceptions import ValidationError
from django.db import IntegrityError, transaction
from django.db.models import ProtectedError

from ovcore.models import meshplan
from ovcore.models.meshplan import ManagedMeshGatewayAggregator, MeshPlan, SpaceRoutingGroupVLANAssignment
from ovcore.models.routinggroup import RoutingGroup
from ovcore.models.space import Space
from ovnode.models.aggregator import Aggregator

MODES = [
    ("with_pwan_routers", "With private WAN routers"),
    ("managed_mesh", "Managed mesh"),
    ("unmanaged", "Unmanaged"),
]


def test_modes_table():
    assert list(MeshPlan.MODES) == MODES
    assert [MeshPlan.MODES.with_pwan_routers, MeshPlan.MODES.managed_mesh, MeshPlan.MODES.unmanaged] == [
        code for code, _ in MODES]
    assert list(MeshPlan._meta.get_field("mode").choices) == MODES
    assert MeshPlan.config_update_fields == ["enabled"]


def test_module_prologue():
    assert meshplan.logger is logging.getLogger("ovcore.models.meshplan")
    assert meshplan.NoDefaultTrunkException.__bases__ == (Exception,)
    assert meshplan.NoDefaultTrunkException.__module__ == "ovcore.models.meshplan"
    assert type(MeshPlan._default_manager).__name__ == "TrackUserManager"
    assert SpaceRoutingGroupVLANAssignment._meta.verbose_name == "Space routing group VLAN assignment"


@pytest.fixture
def plan(db):
    plan = MeshPlan.objects.create()
    return plan


@pytest.fixture
def group(db):
    return RoutingGroup.objects.create(name="rg")


@pytest.mark.django_db
def test_new_plan_defaults_and_text(plan):
    plan.refresh_from_db()
    assert (plan.enabled, plan.mode, plan.managed_mesh_include_aggregator_interfaces) == (
        False, "with_pwan_routers", False)
    assert not plan.managed_mesh_gateway_aggregators.exists() and not plan.protocol_routing_groups.exists()
    space = Space.objects.create(name="Customers", key="cust", private_wan=plan)
    plan = MeshPlan.objects.get(pk=plan.pk)
    assert str(plan) == "Private WAN: Customers"
    space.name = "Renamed"
    space.save()
    assert str(MeshPlan.objects.get(pk=plan.pk)) == "Private WAN: Renamed"
    plan.mode = "mesh"
    with pytest.raises(ValidationError) as err:
        plan.clean_fields()
    assert list(err.value.message_dict) == ["mode"]


@pytest.mark.django_db
@pytest.mark.parametrize(
    "values, bad",
    [
        ({"vlan_id": 1}, set()),
        ({"vlan_id": 4096}, set()),
        ({"vlan_id": 0}, {"vlan_id"}),
        ({"vlan_id": 4097}, {"vlan_id"}),
        ({"ipv4_static_address": "192.0.2.1/24", "ipv4_gateway_address": "192.0.2.254",
          "ipv4_address_pool": "192.0.2.0/24", "ipv4_excluded_addresses": ["192.0.2.9"]}, set()),
        ({"ipv6_static_address": "2001:db8::1/64", "ipv6_gateway_address": "2001:db8::fe",
          "ipv6_address_pool": "2001:db8::/64", "ipv6_excluded_addresses": ["2001:db8::9"]}, set()),
        ({"ipv4_static_address": "2001:db8::1/64"}, {"ipv4_static_address"}),
        ({"ipv6_gateway_address": "192.0.2.1"}, {"ipv6_gateway_address"}),
        ({"ipv4_address_pool": "2001:db8::/64"}, {"ipv4_address_pool"}),
        ({"ipv4_excluded_addresses": ["192.0.2.1", "2001:db8::1"]}, {"ipv4_excluded_addresses"}),
        ({"ipv6_excluded_addresses": ["192.0.2.1"]}, {"ipv6_excluded_addresses"}),
    ],
)
def test_assignment_field_validation(plan, group, values, bad):
    fields = {"mesh_plan": plan, "routing_group": group, "vlan_id": 10}
    fields.update(values)
    errors = set()
    try:
        SpaceRoutingGroupVLANAssignment(**fields).clean_fields()
    except ValidationError as e:
        errors = set(e.message_dict)
    assert errors == bad


@pytest.mark.django_db
def test_new_assignments_are_empty_and_never_share_a_list(plan, group):
    other = RoutingGroup.objects.create(name="other")
    first = SpaceRoutingGroupVLANAssignment.objects.create(mesh_plan=plan, routing_group=group, vlan_id=10)
    second = SpaceRoutingGroupVLANAssignment(mesh_plan=plan, routing_group=other, vlan_id=10)
    assert first.ipv4_excluded_addresses == [] and first.ipv4_excluded_addresses is not second.ipv4_excluded_addresses
    second.save()
    first.refresh_from_db()
    assert [getattr(first, f) for f in ("ipv4_static_address", "ipv4_gateway_address", "ipv4_address_pool",
                                        "ipv6_static_address", "ipv6_gateway_address", "ipv6_address_pool")] == [None] * 6
    assert (first.ipv4_excluded_addresses, first.ipv6_excluded_addresses) == ([], [])
    assert list(plan.space_routing_group_vlan_assignments.order_by("id")) == [first, second]
    assert list(group.space_routing_group_vlan_assignments.all()) == [first]
    assert list(plan.protocol_routing_groups.order_by("id")) == [group, other]


@pytest.mark.django_db
@pytest.mark.parametrize(
    "second_plan, second_group, vlan, fails",
    [
        (False, False, 11, True),   # same plan, same group
        (True, False, 10, True),    # same tag in the same group
        (True, True, 10, False),    # same tag in another group
    ],
)
def test_assignment_uniqueness(plan, group, second_plan, second_group, vlan, fails):
    SpaceRoutingGroupVLANAssignment.objects.create(mesh_plan=plan, routing_group=group, vlan_id=10)
    other_plan = MeshPlan.objects.create() if second_plan else plan
    other_group = RoutingGroup.objects.create(name="g2") if second_group else group
    row = SpaceRoutingGroupVLANAssignment(mesh_plan=other_plan, routing_group=other_group, vlan_id=vlan)
    if fails:
        with pytest.raises(ValidationError):
            row.validate_unique()
        with pytest.raises(IntegrityError), transaction.atomic():
            row.save()
    else:
        row.validate_unique()
        row.save()


@pytest.mark.django_db
def test_gateway_designations_and_deletion_rules(plan, group):
    agg = Aggregator(name="gw", ip="192.0.2.1", routing_group=group)
    agg.save()
    ManagedMeshGatewayAggregator.objects.create(mesh_plan=plan, aggregator=agg)
    other = MeshPlan.objects.create()
    ManagedMeshGatewayAggregator.objects.create(mesh_plan=other, aggregator=agg)
    with pytest.raises(IntegrityError), transaction.atomic():
        ManagedMeshGatewayAggregator.objects.create(mesh_plan=plan, aggregator=agg)
    assert list(plan.managed_mesh_gateway_aggregators.all()) == [agg]
    assert Aggregator.objects.filter(managedmeshgatewayaggregator__mesh_plan=other).get() == agg
    with pytest.raises(ProtectedError), transaction.atomic():
        agg.delete()
    SpaceRoutingGroupVLANAssignment.objects.create(mesh_plan=plan, routing_group=group, vlan_id=5)
    plan.delete()
    assert not SpaceRoutingGroupVLANAssignment.objects.exists()
    assert ManagedMeshGatewayAggregator.objects.get().mesh_plan == other
