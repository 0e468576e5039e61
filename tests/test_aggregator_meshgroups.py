"""The managed-mesh groups query against stored rows."""
from unittest import mock

import pytest

import factories
from ovnode.models import aggregator as module

pytestmark = pytest.mark.django_db


def groups(agg):
    """{space id: (key, [(routing group, ids, ips)])}, order-free."""
    rows = agg.get_space_managed_mesh_aggregator_groups()
    assert len({row[0] for row in rows}) == len(rows)
    return {
        space_id: (key, sorted((g["routinggroup_id"], sorted(g["aggregator_ids"]), sorted(g["aggregator_ips"]))
                               for g in aggregator_groups))
        for space_id, key, aggregator_groups in rows
    }


def group(*aggs):
    return (aggs[0].routing_group_id, sorted(a.id for a in aggs), sorted(str(a.ip) for a in aggs))


@pytest.fixture
def mesh():
    space = factories.space()
    factories.private_wan(space)
    return space


@pytest.fixture
def rg():
    return factories.routing_group()


def test_no_ties_no_rows(mesh):
    agg = factories.aggregator()
    factories.bond(factories.aggregator(), space=mesh)
    assert agg.get_space_managed_mesh_aggregator_groups() == []


@pytest.mark.parametrize("enabled, mode", [(False, "managed_mesh"), (True, "with_pwan_routers"), (True, "unmanaged")])
def test_only_enabled_managed_mesh_spaces(enabled, mode):
    space = factories.space()
    factories.private_wan(space, enabled=enabled, mode=mode)
    agg = factories.aggregator()
    factories.bond(agg, space=space)
    factories.ethernet_interface(agg, space=space)
    factories.aggregator_protocol(agg, space)
    assert groups(agg) == {}


@pytest.mark.parametrize("tie", ["current bond", "interface", "protocol"])
def test_each_tie_gives_the_space_with_the_aggregator_listed_once(mesh, tie):
    agg = factories.aggregator()
    for _ in range(2):
        {"current bond": lambda: factories.bond(agg, space=mesh),
         "interface": lambda: factories.ethernet_interface(agg, space=mesh),
         "protocol": lambda: factories.aggregator_protocol(agg, mesh)}[tie]()
    assert groups(agg) == {mesh.id: (mesh.key, [group(agg)])}


def test_row_shape_and_bare_addresses(mesh):
    agg = factories.aggregator(ip="198.51.100.7")
    factories.bond(agg, space=mesh)
    [(space_id, key, aggregator_groups)] = agg.get_space_managed_mesh_aggregator_groups()
    assert (space_id, key) == (mesh.id, mesh.key)
    assert aggregator_groups == [
        {"routinggroup_id": agg.routing_group_id, "aggregator_ids": [agg.id], "aggregator_ips": ["198.51.100.7"]}]


def test_secondary_only_tie(mesh, rg):
    runs_here = factories.aggregator(routing_group_=rg)
    standby = factories.aggregator(routing_group_=rg)
    # the bond names `standby` as primary and secondary but runs elsewhere
    factories.bond(standby, space=mesh, current_aggregator=runs_here, secondary_aggregator=standby)
    assert groups(standby) == {}
    assert groups(runs_here) == {mesh.id: (mesh.key, [group(runs_here, standby)])}


def test_groups_per_routing_group(mesh, rg):
    first, second = factories.aggregator(routing_group_=rg), factories.aggregator(routing_group_=rg)
    elsewhere = factories.aggregator()
    factories.bond(first, space=mesh)
    factories.ethernet_interface(second, space=mesh)
    factories.aggregator_protocol(elsewhere, mesh)
    factories.bond(elsewhere, space=mesh)
    expected = {mesh.id: (mesh.key, sorted([group(first, second), group(elsewhere)]))}
    assert groups(first) == groups(second) == groups(elsewhere) == expected


def test_archived_routing_groups_are_left_out(mesh, rg):
    agg = factories.aggregator(routing_group_=rg)
    factories.bond(agg, space=mesh)
    peer = factories.aggregator()
    factories.bond(peer, space=mesh)
    rg.archived = True
    rg.save()
    assert groups(agg) == {mesh.id: (mesh.key, [group(peer)])}
    peer.routing_group.archived = True
    peer.routing_group.save()
    assert groups(agg) == {mesh.id: (mesh.key, [])}


def test_spaces_are_answered_together(rg):
    agg = factories.aggregator(routing_group_=rg)
    spaces = [factories.space() for _ in range(3)]
    for space in spaces:
        factories.private_wan(space)
        factories.bond(agg, space=space)
    assert set(groups(agg)) == {s.id for s in spaces}


def test_id_is_bound_by_the_driver_and_the_cursor_closed(mesh):
    agg = factories.aggregator()
    cursor = mock.MagicMock()
    cursor.__enter__.return_value = cursor
    cursor.__exit__.return_value = False
    cursor.execute.side_effect = RuntimeError("database gone")
    connection = mock.Mock(cursor=mock.Mock(return_value=cursor))
    with mock.patch.object(module, "connection", connection), pytest.raises(RuntimeError, match="database gone"):
        agg.get_space_managed_mesh_aggregator_groups()
    [(sql, params)] = [c.args for c in cursor.execute.call_args_list]
    assert params == {"id": agg.id}
    assert sql.count("%(id)s") == 3 and str(agg.id) not in sql.replace("%(id)s", "")
    assert cursor.__exit__.call_args.args[0] is RuntimeError
