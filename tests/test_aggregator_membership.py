"""Managed-mesh membership against stored rows: the spaces an aggregator
meshes in, its partners of one routing group in one space and its mesh
interface address."""
import ipaddress

import pytest

import factories

pytestmark = pytest.mark.django_db


@pytest.fixture
def rg():
    return factories.routing_group()


@pytest.fixture
def agg(rg):
    return factories.aggregator(routing_group_=rg)


@pytest.fixture
def other(rg):
    return factories.aggregator(routing_group_=rg)


@pytest.fixture
def mesh():
    space = factories.space()
    factories.private_wan(space)
    return space


def ids(rows):
    return sorted(row.id for row in rows)


def pair(agg):
    """(id, ip) as read back from the database."""
    return (agg.id, ipaddress.ip_address(str(agg.ip)))


def gateway(agg, space):
    Gateway = factories.model("ovcore.ManagedMeshGatewayAggregator")
    Gateway.objects.bulk_create([Gateway(mesh_plan=space.private_wan, aggregator=agg)])


# Ways `agg` gets tied to `space`; `other` stands for another aggregator.
TIES = {
    "current bond": lambda agg, other, space: factories.bond(other, space=space, current_aggregator=agg),
    "primary bond": lambda agg, other, space: factories.bond(agg, space=space, current_aggregator=other),
    "secondary bond": lambda agg, other, space: factories.bond(other, space=space, current_aggregator=other,
                                                               secondary_aggregator=agg),
    "interface": lambda agg, other, space: factories.ethernet_interface(agg, space=space),
    "protocol": lambda agg, other, space: factories.aggregator_protocol(agg, space),
    "mesh gateway": lambda agg, other, space: gateway(agg, space),
}

# tie: (counts for get_managed_mesh_spaces, counts for the routing-group query)
COUNTS = {
    "current bond": (True, False),
    "primary bond": (False, True),
    "secondary bond": (False, True),
    "interface": (True, True),
    "protocol": (True, True),
    "mesh gateway": (False, True),
}


# ------------------------------------------------------ get_managed_mesh_spaces


@pytest.mark.parametrize("tie", sorted(TIES))
def test_managed_mesh_spaces_count_current_bonds_interfaces_and_protocols(agg, other, mesh, tie):
    TIES[tie](agg, other, mesh)
    assert ids(agg.get_managed_mesh_spaces()) == ([mesh.id] if COUNTS[tie][0] else [])


@pytest.mark.parametrize("enabled, mode", [(True, "with_pwan_routers"), (True, "unmanaged"),
                                           (False, "managed_mesh")])
def test_managed_mesh_spaces_need_an_enabled_managed_mesh_plan(agg, other, enabled, mode):
    space = factories.space()
    factories.private_wan(space, enabled=enabled, mode=mode)
    for tie in ("current bond", "interface", "protocol"):
        TIES[tie](agg, other, space)
    assert list(agg.get_managed_mesh_spaces()) == []


def test_a_space_with_several_ties_is_listed_once(agg, other, mesh):
    for _ in range(3):
        factories.bond(other, space=mesh, current_aggregator=agg)
    factories.ethernet_interface(agg, space=mesh)
    factories.aggregator_protocol(agg, mesh)
    second = factories.space()
    factories.private_wan(second)
    factories.aggregator_protocol(agg, second)
    factories.ethernet_interface(other, space=factories.space())
    assert ids(agg.get_managed_mesh_spaces()) == sorted([mesh.id, second.id])


def test_managed_mesh_spaces_stay_a_lazy_query_with_the_plan_joined(agg, mesh, django_assert_num_queries):
    from django.db.models import Prefetch, QuerySet

    factories.ethernet_interface(agg, space=mesh)
    with django_assert_num_queries(0):
        query = agg.get_managed_mesh_spaces()
    assert isinstance(query, QuerySet)
    with django_assert_num_queries(1):
        rows = list(query)
        assert [(s.id, s.private_wan.mode, s.private_wan.enabled) for s in rows] == [(mesh.id, "managed_mesh", True)]
    factories.aggregator_protocol(agg, mesh, protocol="ospf")
    refined = agg.get_managed_mesh_spaces().prefetch_related(
        Prefetch("aggregatorprotocol_set", to_attr="filtered_protocols"))
    with django_assert_num_queries(2):
        assert [len(s.filtered_protocols) for s in refined] == [1]


def test_managed_mesh_spaces_of_an_aggregator_without_ties(agg, mesh):
    factories.ethernet_interface(factories.aggregator(), space=mesh)
    assert list(agg.get_managed_mesh_spaces()) == []


# ------------------------------------- get_managed_mesh_aggregators_in_routing_group


@pytest.mark.parametrize("tie", sorted(TIES))
def test_partners_in_routing_group_by_tie(agg, other, rg, mesh, tie):
    # The aggregator on the bond's other end is of another routing group.
    third = factories.aggregator()
    TIES[tie](other, third, mesh)
    expected = [pair(other)] if COUNTS[tie][1] else []
    assert list(agg.get_managed_mesh_aggregators_in_routing_group(rg, mesh)) == expected


def test_partners_leave_out_self_and_other_routing_groups_and_repeat_none(agg, other, rg, mesh):
    stranger = factories.aggregator()
    for a in (agg, other, stranger):
        factories.ethernet_interface(a, space=mesh)
        factories.aggregator_protocol(a, mesh)
        factories.bond(a, space=mesh)
        gateway(a, mesh)
    factories.bond(agg, space=mesh, secondary_aggregator=other)
    elsewhere = factories.aggregator(routing_group_=rg)
    factories.ethernet_interface(elsewhere, space=factories.space())
    assert list(agg.get_managed_mesh_aggregators_in_routing_group(rg, mesh)) == [pair(other)]
    assert list(agg.get_managed_mesh_aggregators_in_routing_group(routing_group=stranger.routing_group,
                                                                  space=mesh)) == [pair(stranger)]


def test_partners_in_a_disabled_plan_still_count(agg, other, rg):
    space = factories.space()
    factories.private_wan(space, enabled=False)
    factories.ethernet_interface(other, space=space)
    assert list(agg.get_managed_mesh_aggregators_in_routing_group(rg, space)) == [pair(other)]


def test_a_bond_running_elsewhere_ties_its_primary_only_for_the_partners_query(agg, other, rg, mesh):
    # `other` is the primary of a bond that runs on `agg` now.
    factories.bond(other, space=mesh, current_aggregator=agg)
    assert ids(agg.get_managed_mesh_spaces()) == [mesh.id]
    assert list(other.get_managed_mesh_spaces()) == []
    assert list(agg.get_managed_mesh_aggregators_in_routing_group(rg, mesh)) == [pair(other)]
    assert list(other.get_managed_mesh_aggregators_in_routing_group(rg, mesh)) == []


def test_partners_follow_the_aggregator_order_and_stay_lazy(rg, mesh, django_assert_num_queries):
    from django.db.models import QuerySet

    b, a, me = (factories.aggregator(name=n, routing_group_=rg) for n in ("mesh-b", "mesh-a", "mesh-me"))
    for x in (b, a, me):
        factories.ethernet_interface(x, space=mesh)
    mesh = factories.model("ovcore.Space").objects.select_related("private_wan").get(pk=mesh.pk)
    with django_assert_num_queries(0):
        query = me.get_managed_mesh_aggregators_in_routing_group(rg, mesh)
    assert isinstance(query, QuerySet)
    with django_assert_num_queries(1):
        assert list(query) == [pair(a), pair(b)]


def test_partners_arguments_are_required(agg, rg, mesh):
    with pytest.raises(TypeError):
        agg.get_managed_mesh_aggregators_in_routing_group(rg)
    with pytest.raises(TypeError):
        agg.get_managed_mesh_aggregators_in_routing_group(rg, mesh, None)


def test_partners_of_a_space_without_plan_value_fail_with_its_error(agg, rg):
    class Broken:
        @property
        def private_wan(self):
            raise LookupError("no plan")

    with pytest.raises(LookupError, match="no plan"):
        agg.get_managed_mesh_aggregators_in_routing_group(rg, Broken())


# ------------------------------------------------------------ get_mesh_ip_address


@pytest.mark.parametrize("space_id, agg_id, text", [
    (5, 7, "240.5.0.7/4"),
    (0, 1, "240.0.0.1/4"),
    (4095, 65535, "255.255.255.255/4"),
    (1, 65536, "240.2.0.0/4"),
])
def test_mesh_ip_address(space_id, agg_id, text):
    agg = factories.model("ovnode.Aggregator")(id=agg_id)
    value = agg.get_mesh_ip_address(space_id)
    assert value == agg.get_mesh_ip_address(space_id=space_id)
    assert isinstance(value, ipaddress.IPv4Interface)
    assert str(value) == text and value.network.prefixlen == 4


def test_mesh_ip_address_beyond_the_ipv4_range_is_an_error():
    agg = factories.model("ovnode.Aggregator")(id=65536)
    with pytest.raises(ipaddress.AddressValueError):
        agg.get_mesh_ip_address(4095)
    with pytest.raises(TypeError):
        factories.model("ovnode.Aggregator")().get_mesh_ip_address(1)
