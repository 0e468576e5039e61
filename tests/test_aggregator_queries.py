"""What runs on an aggregator: QoS profiles, private-WAN spaces, space VLAN
interface spaces and the yes/no questions about its resources."""
import django
import pytest

import factories

pytestmark = pytest.mark.django_db


@pytest.fixture
def agg():
    return factories.aggregator()


@pytest.fixture
def other():
    return factories.aggregator()


def ids(rows):
    return sorted(row.id for row in rows)


# Ways a space gets a resource of `agg`; `other` stands for another aggregator.
RESOURCES = {
    "primary bond": lambda agg, other, space: factories.bond(agg, space=space, current_aggregator=other),
    "secondary bond": lambda agg, other, space: factories.bond(other, space=space, secondary_aggregator=agg),
    "current bond only": lambda agg, other, space: factories.bond(other, space=space, current_aggregator=agg),
    "interface": lambda agg, other, space: factories.ethernet_interface(agg, space=space),
    "protocol": lambda agg, other, space: factories.aggregator_protocol(agg, space),
    "space VLAN interface": lambda agg, other, space: factories.space_vlan_interface(agg, space),
    # Stored as a fixture would be: the designation's own follow-up
    # (interfaces, peers' configuration) is not what these queries test.
    "mesh gateway": lambda agg, other, space: factories.model("ovcore.ManagedMeshGatewayAggregator").objects.bulk_create(
        [factories.model("ovcore.ManagedMeshGatewayAggregator")(mesh_plan=space.private_wan, aggregator=agg)]),
    "another aggregator's bond": lambda agg, other, space: factories.bond(other, space=space),
}


def test_bond_route_models_are_looked_up_by_label(agg):
    from django.apps import apps

    models = agg._bond_route_models
    assert models == [apps.get_model(label) for label in ("ovcore.ConnectedIP", "ovcore.Route", "ovcore.CpeNatIP")]
    assert agg._bond_route_models is not models


# ---------------------------------------------------------------- QoS profiles


def test_active_qos_profiles(agg, other):
    unused, secondary, both, current_only, elsewhere = (factories.qos_profile() for _ in range(5))
    factories.bond(other, qos_profile=unused)
    factories.bond(other, secondary_aggregator=agg, qos_profile=secondary)
    factories.bond(agg, qos_profile=both)
    factories.bond(other, secondary_aggregator=agg, qos_profile=both)
    factories.bond(other, current_aggregator=agg, qos_profile=current_only)
    factories.bond(other, qos_profile=elsewhere)
    assert ids(agg.active_qos_profiles) == ids([secondary, both])
    assert agg.active_qos_profile_ids == {secondary.id, both.id}


def test_active_qos_profiles_load_classes_and_filters_in_two_queries(agg, django_assert_num_queries):
    for _ in range(3):
        factories.bond(agg, qos_profile=factories.qos_profile(classes=2))
    with django_assert_num_queries(3):
        filters = [f for p in agg.active_qos_profiles for c in p.trafficclass_set.all()
                   for f in c.packetfilter_set.all()]
    assert len(filters) == 6


def test_active_qos_profile_ids_are_one_query(agg, django_assert_num_queries):
    profiles = [factories.qos_profile(classes=2) for _ in range(3)]
    for profile in profiles:
        factories.bond(agg, qos_profile=profile)
    with django_assert_num_queries(1):
        assert agg.active_qos_profile_ids == {p.id for p in profiles}


def test_id_sets_are_new_on_every_read(agg):
    space = factories.space()
    factories.private_wan(space, mode="unmanaged")
    factories.bond(agg, space=space, qos_profile=factories.qos_profile())
    assert agg.active_space_ids == agg.active_space_ids == {space.id}
    assert agg.active_space_ids is not agg.active_space_ids
    assert agg.active_qos_profile_ids is not agg.active_qos_profile_ids
    assert all(type(i) is int for i in agg.active_space_ids | agg.active_qos_profile_ids)


# ---------------------------------------------------------------- spaces


@pytest.mark.parametrize(
    "resource, enabled, mode, active, vlan_space",
    [
        ("primary bond", True, "with_pwan_routers", True, False),
        ("primary bond", True, "managed_mesh", True, True),
        ("secondary bond", True, "unmanaged", True, False),
        ("secondary bond", True, "managed_mesh", True, True),
        ("interface", True, "managed_mesh", True, True),
        ("protocol", True, "with_pwan_routers", True, False),
        ("protocol", True, "managed_mesh", True, True),
        # the aggregator's own space VLAN interface is there because of the
        # answer and must not keep its space in it
        ("space VLAN interface", True, "managed_mesh", True, False),
        ("mesh gateway", True, "managed_mesh", False, True),
        ("current bond only", True, "managed_mesh", False, False),
        ("another aggregator's bond", True, "managed_mesh", False, False),
        ("primary bond", False, "managed_mesh", False, False),
        ("interface", False, "unmanaged", False, False),
        ("protocol", False, "with_pwan_routers", False, False),
    ],
)
def test_spaces_with_resources(agg, other, resource, enabled, mode, active, vlan_space):
    space = factories.space()
    factories.private_wan(space, enabled=enabled, mode=mode)
    RESOURCES[resource](agg, other, space)
    assert (ids(agg.active_spaces), ids(agg.get_space_vlan_interface_spaces())) == (
        [space.id] if active else [], [space.id] if vlan_space else [])


def test_spaces_with_many_resources_are_listed_once(agg, other):
    space = factories.space()
    factories.private_wan(space)
    for resource in ("primary bond", "primary bond", "secondary bond", "interface", "interface", "protocol",
                     "mesh gateway"):
        RESOURCES[resource](agg, other, space)
    assert ids(agg.active_spaces) == ids(agg.get_space_vlan_interface_spaces()) == [space.id]
    assert agg.active_space_ids == {space.id}


def test_space_queries_are_lazy(agg, django_assert_num_queries):
    with django_assert_num_queries(0):
        agg.active_spaces, agg.get_space_vlan_interface_spaces(), agg.active_qos_profiles


# The query sets callers combine with their own: each is distinct, so it
# combines with a distinct query set either way round and, as Django
# refuses to mix the two kinds, with no other.
# (name, the query set of `agg` in a world where it has one row, its model)
COMBINED = [
    ("active_spaces", lambda agg: agg.active_spaces, "ovcore.Space"),
    ("active_qos_profiles", lambda agg: agg.active_qos_profiles, "ovqos.Profile"),
    ("get_space_vlan_interface_spaces", lambda agg: agg.get_space_vlan_interface_spaces(), "ovcore.Space"),
    ("get_managed_mesh_spaces", lambda agg: agg.get_managed_mesh_spaces(), "ovcore.Space"),
    ("Space.active_aggregators", lambda agg: agg.bond_set.get().space.active_aggregators, "ovnode.Aggregator"),
]


@pytest.mark.parametrize("query, model", [c[1:] for c in COMBINED], ids=[c[0] for c in COMBINED])
def test_query_sets_combine_with_distinct_query_sets_either_way(agg, other, query, model):
    space = factories.space()
    factories.private_wan(space, mode="managed_mesh")
    factories.bond(agg, space=space, qos_profile=factories.qos_profile())
    rows = query(agg)
    found = ids(rows)
    assert len(found) == 1
    everything = factories.model(model).objects.all()
    for combined in (rows | everything.distinct(), everything.distinct() | rows):
        assert ids(combined) == ids(everything)
    # Django 4.0 made the framework's refusal a TypeError.
    refusal = TypeError if django.VERSION >= (4, 0) else AssertionError
    for mixed in (lambda: rows | everything, lambda: everything | rows):
        with pytest.raises(refusal, match="Cannot combine a unique query with a non-unique query"):
            mixed()


# ---------------------------------------------------------------- yes/no


@pytest.mark.parametrize(
    "enabled, mode, role, primary, secondary",
    [
        (True, "unmanaged", "primary bond", True, False),
        (True, "managed_mesh", "primary bond", True, False),
        (True, "with_pwan_routers", "primary bond", False, False),
        (False, "managed_mesh", "primary bond", False, False),
        (True, "managed_mesh", "secondary bond", False, True),
        (True, "with_pwan_routers", "secondary bond", False, False),
        (True, "managed_mesh", "current bond only", False, False),
        (True, "managed_mesh", "interface", False, False),
    ],
)
def test_private_wan_v3_spaces(agg, other, enabled, mode, role, primary, secondary):
    space = factories.space()
    factories.private_wan(space, enabled=enabled, mode=mode)
    RESOURCES[role](agg, other, space)
    assert (agg.has_private_wan_v3_spaces, agg.has_secondary_private_wan_v3_spaces) == (primary, secondary)


def test_has_interfaces_and_protocols(agg, other):
    factories.ethernet_interface(other)
    factories.aggregator_protocol(other)
    assert (agg.has_interfaces, agg.has_protocols) == (False, False)
    factories.ethernet_interface(agg)
    assert (agg.has_interfaces, agg.has_protocols) == (True, False)
    factories.aggregator_protocol(agg)
    assert (agg.has_interfaces, agg.has_protocols) == (True, True)

