"""Query counts that must not grow with the bonds: the aggregator's
documents and BIRD text, failover and recovery per moved bond, and a bond
save among more bonds of its space."""
from unittest import mock

import pytest
from django.db import connection
from django.test.utils import CaptureQueriesContext

import factories
from ovcore.models.bond import Bond
from ovnode.models.aggregator import Aggregator

pytestmark = pytest.mark.django_db


@pytest.fixture
def mesh():
    space = factories.space()
    factories.private_wan(space)
    return space


def rich_bonds(agg, space, count, **fields):
    """Bonds with two addressed legs, a mobile leg, a connected IP and a route each."""
    bonds = []
    for _ in range(count):
        bond = factories.bond(agg, space=space, **fields)
        factories.interface_leg(bond, addressings=("dhcp", "static"))
        factories.interface_leg(bond, addressings=("pppoe", "autoipv6"))
        factories.mobilebroadband_leg(bond)
        factories.connected_ip(bond)
        factories.route(bond)
        bonds.append(bond)
    return bonds


def count(call):
    with CaptureQueriesContext(connection) as queries:
        call()
    return len(queries.captured_queries)


READS = {
    "v1": lambda agg: agg.get_config_dict_v1(),
    "v2": lambda agg: agg.get_config_dict_v2(),
    "bird": lambda agg: agg.bird_configuration,
}


@pytest.mark.parametrize("manager", ["objects", "privatewan_prefetch"])
def test_documents_cost_the_same_for_3_and_12_bonds(mesh, manager):
    agg = factories.aggregator()
    # bonds of the space that run elsewhere are not this aggregator's to read
    rich_bonds(factories.aggregator(), mesh, 2)
    counts = {}
    for total in (3, 12):
        rich_bonds(agg, mesh, total - len(Bond.objects.filter(current_aggregator=agg)))
        for name, read in READS.items():
            loaded = getattr(Aggregator, manager).get(pk=agg.pk)
            counts.setdefault(name, []).append(count(lambda: read(loaded)))
    assert {name: len(set(c)) for name, c in counts.items()} == {name: 1 for name in READS}, counts


def items(value):
    """Dicts as their items in order, all the way down."""
    if isinstance(value, dict):
        return [(k, items(v)) for k, v in value.items()]
    if isinstance(value, (list, tuple)):
        return [items(v) for v in value]
    return value


@pytest.mark.parametrize("manager", ["objects", "privatewan_prefetch"])
def test_v2_bond_documents_are_each_bonds_own_document(mesh, manager):
    agg = factories.aggregator()
    bonds = rich_bonds(agg, mesh, 3) + rich_bonds(agg, factories.space(), 1)
    doc = getattr(Aggregator, manager).get(pk=agg.pk).get_config_dict_v2()
    alone = [Bond.objects.get(pk=b.pk).get_config_dict_v2(for_aggregator=True)
             for b in Aggregator.objects.get(pk=agg.pk).current_bonds.all()]
    assert len(alone) == len(bonds)
    assert items(doc["bonds"]) == items(alone)


def moves(size, step, mesh):
    """Queries of one failover or recovery of an aggregator with `size`
    bonds, each with a connected secondary."""
    primary = factories.aggregator()
    secondary = factories.with_status(factories.aggregator(), version="6.1", openvpn_connected=True)
    rich_bonds(primary, mesh, size, secondary_aggregator=secondary, aggregator_failback=True)
    primary = Aggregator.objects.get(pk=primary.pk)
    if step == "recover":
        Bond.objects.filter(aggregator=primary).update(current_aggregator=secondary)
    with mock.patch.object(Aggregator, "status", new_callable=mock.PropertyMock, return_value="up"):
        queries = count(getattr(primary, step))
    assert Bond.objects.filter(aggregator=primary, current_aggregator=primary).count() == (
        0 if step == "failover" else size)
    return queries


@pytest.mark.parametrize("step", ["failover", "recover"])
def test_failover_and_recovery_cost_the_same_per_moved_bond(mesh, step):
    moves(1, step, mesh)  # the first run fills caches
    one, three, nine = (moves(size, step, mesh) for size in (1, 3, 9))
    per_bond = (three - one) / 2
    assert (nine - one) / 8 == per_bond, (one, three, nine)


def bond_save(kind, agg, mesh):
    if kind == "create":
        bond = Bond(aggregator=agg, space=mesh, bonder=factories.bonder())
    else:
        bond = Bond.objects.get(pk=rich_bonds(agg, mesh, 1)[0].pk)
        bond.name = "renamed"
    return count(bond.save)


@pytest.mark.parametrize("kind", ["create", "edit"])
def test_bond_save_costs_the_same_with_40_more_bonds_in_its_space(mesh, kind):
    agg = factories.aggregator()
    # the aggregators serving the space are told of the change, so the
    # added bonds run on those already there
    others = [factories.aggregator() for _ in range(2)]
    rich_bonds(others[0], mesh, 1, secondary_aggregator=others[1])
    rich_bonds(others[1], mesh, 1, secondary_aggregator=others[0])
    bond_save(kind, agg, mesh)  # the first save of a kind fills caches
    before = bond_save(kind, agg, mesh)
    for n in range(40):
        factories.bond(others[n % 2], space=mesh, secondary_aggregator=others[(n + 1) % 2])
    assert bond_save(kind, agg, mesh) == before


@pytest.mark.parametrize("manager", ["objects", "privatewan_prefetch"])
def test_v2_document_aggregator_part_is_the_part_built_alone(mesh, manager):
    agg = factories.aggregator()
    rich_bonds(agg, mesh, 2)
    routed = factories.space()
    factories.private_wan(routed, mode="with_pwan_routers")
    rich_bonds(agg, routed, 2)
    rich_bonds(agg, factories.space(), 1)
    doc = getattr(Aggregator, manager).get(pk=agg.pk).get_config_dict_v2()
    alone = getattr(Aggregator, manager).get(pk=agg.pk).get_config_dict_v2(False)
    assert doc["aggregator"]["ip_rules"]
    assert items(doc["aggregator"]) == items(alone)


@pytest.mark.parametrize("fast", [True, False], ids=["shortcuts", "framework"])
@pytest.mark.parametrize("step", ["failover", "recover"])
def test_failover_and_recovery_cost_the_same_per_moved_bond_for_3_and_30(mesh, step, fast, settings):
    """What is read once per call stays once per call: the statements that
    the third bond adds and those the thirtieth adds are as many."""
    settings.ORVANE_FAST_PATHS = fast
    moves(1, step, mesh)  # the first run fills caches
    one, three, thirty = (moves(size, step, mesh) for size in (1, 3, 30))
    assert (three - one) / 2 == (thirty - one) / 29, (one, three, thirty)
