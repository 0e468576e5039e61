"""Statements that match rows through several relations: the rows and their
order as the plain OR over joined relations gives them, on a fleet where
every relation ties some rows, several tie the same row and some tie none."""
import pytest
from django.db.models import Q

import factories
from ovcore.models.bond import Bond
from ovnode.models.aggregator import Aggregator

pytestmark = pytest.mark.django_db


@pytest.fixture
def fleet():
    """Two routing groups, a managed mesh, a mesh of routers and a space
    without private WAN; aggregators tied to the spaces by bonds in every
    role, interfaces (a space VLAN interface among them), protocol rows and
    a gateway entry, with ties repeated so a joined read would fan out."""
    groups = [factories.routing_group(), factories.routing_group()]
    mesh, routers, plain = factories.space(), factories.space(), factories.space()
    factories.private_wan(mesh)
    factories.private_wan(routers, mode="with_pwan_routers")
    aggs = [factories.aggregator(routing_group_=groups[i % 2]) for i in range(6)]
    profiles = [factories.qos_profile(), factories.qos_profile()]
    for i, (primary, secondary, current, space) in enumerate([
            (0, 1, 0, mesh), (0, 1, 1, mesh), (0, None, 0, mesh), (1, 2, 2, routers),
            (2, 0, 2, routers), (3, 0, 3, plain), (3, None, 3, mesh), (0, 1, 0, routers)]):
        factories.bond(aggs[primary], space=space, current_aggregator=aggs[current],
                       secondary_aggregator=None if secondary is None else aggs[secondary],
                       qos_profile=profiles[i % 2] if i < 5 else None)
    factories.ethernet_interface(aggs[4], space=mesh)
    factories.ethernet_interface(aggs[4], space=mesh)
    factories.space_vlan_interface(aggs[5], mesh)
    factories.aggregator_protocol(aggs[4], mesh)
    factories.aggregator_protocol(aggs[1], routers)
    factories.model("ovcore.ManagedMeshGatewayAggregator").objects.create(mesh_plan=mesh.private_wan,
                                                                          aggregator=aggs[5])
    Router = factories.model("ovnode.PrivateWANRouter")
    for n, (group, archived) in enumerate([(0, False), (0, True), (1, False)]):
        Router.objects.create(name="fleet-r%d" % n, routing_group=groups[group], archived=archived)
    return {"aggs": aggs, "groups": groups, "spaces": [mesh, routers, plain]}


def joined(model, *conditions):
    q = conditions[0]
    for c in conditions[1:]:
        q = q | c
    return model.objects.filter(q).distinct()


def rows(qs):
    return [(row.pk, str(row)) for row in qs]


MANAGED = {"private_wan__enabled": True, "private_wan__mode": "managed_mesh"}

# (what, the statement as read now, the same rows as the joined OR gives them)
CASES = [
    ("space's active aggregators",
     lambda f, space, agg: space.active_aggregators,
     lambda f, space, agg: joined(Aggregator, Q(bond__space=space), Q(secondary_bonds__space=space),
                                  Q(current_bonds__space=space))),
    ("space's private WAN routers",
     lambda f, space, agg: space.privatewanrouters.order_by("id"),
     lambda f, space, agg: factories.model("ovnode.PrivateWANRouter").objects.filter(
         routing_group_id__in=joined(Aggregator, Q(bond__space=space), Q(secondary_bonds__space=space),
                                     Q(current_bonds__space=space)).values_list("routing_group_id"),
         archived=False).order_by("id")),
    ("aggregator's QoS profiles",
     lambda f, space, agg: agg.active_qos_profiles,
     lambda f, space, agg: joined(factories.model("ovqos.Profile"), Q(bond__aggregator=agg),
                                  Q(bond__secondary_aggregator=agg))),
    ("aggregator's active spaces",
     lambda f, space, agg: agg.active_spaces,
     lambda f, space, agg: joined(factories.model("ovcore.Space"), Q(bonds__aggregator=agg),
                                  Q(bonds__secondary_aggregator=agg), Q(interface__node__aggregator=agg),
                                  Q(aggregatorprotocol__aggregator=agg)).filter(private_wan__enabled=True)),
    ("aggregator's space VLAN interface spaces",
     lambda f, space, agg: agg.get_space_vlan_interface_spaces(),
     lambda f, space, agg: joined(
         factories.model("ovcore.Space"), Q(bonds__aggregator=agg), Q(bonds__secondary_aggregator=agg),
         Q(interface__node__aggregator=agg, interface__spacevlaninterface__isnull=True),
         Q(aggregatorprotocol__aggregator=agg),
         Q(private_wan__managedmeshgatewayaggregator__aggregator=agg)).filter(**MANAGED)),
    ("aggregator's managed-mesh spaces",
     lambda f, space, agg: agg.get_managed_mesh_spaces(),
     lambda f, space, agg: joined(factories.model("ovcore.Space"), Q(bonds__current_aggregator_id=agg.id),
                                  Q(interface__node_id=agg.id),
                                  Q(aggregatorprotocol__aggregator_id=agg.id)).filter(**MANAGED)),
    ("aggregator's mesh partners in its routing group",
     lambda f, space, agg: agg.get_managed_mesh_aggregators_in_routing_group(agg.routing_group, space),
     lambda f, space, agg: joined(
         Aggregator, Q(bond__space=space), Q(secondary_bonds__space=space), Q(interfaces__space=space),
         Q(aggregatorprotocol__space=space), Q(managedmeshgatewayaggregator__mesh_plan=space.private_wan)
     ).filter(routing_group=agg.routing_group).exclude(id=agg.id).values_list("id", "ip")),
]


@pytest.mark.parametrize("read, reference", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_rows_and_order_as_the_joined_read_gives_them(fleet, read, reference):
    seen = 0
    for space in fleet["spaces"]:
        for agg in fleet["aggs"]:
            expected = list(reference(fleet, space, agg))
            got = list(read(fleet, space, agg))
            assert got == expected, (space, agg)
            seen += len(got)
    assert seen  # the fleet ties something to each statement
