"""The managed-mesh groups query against stored rows."""
import json
from unittest import mock

import pytest
from django.db import connection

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


# The statement as first written: the groups ORed over joined bonds,
# interfaces and protocol rows. The statement sent now must give its rows.
JOINED = """
SELECT DISTINCT
    ovcore_space.id,
    ovcore_space.key,
    json_array_elements(
        json_build_array(
            array (
                SELECT json_build_object(
                    'routinggroup_id', ovcore_routinggroup.id,
                    'aggregator_ids', ARRAY_AGG(DISTINCT ovnode_aggregator.node_ptr_id),
                    'aggregator_ips', ARRAY_AGG(DISTINCT ovnode_aggregator.ip)
                )
                FROM ovcore_routinggroup
                    LEFT OUTER JOIN ovnode_aggregator ON (ovcore_routinggroup.id = ovnode_aggregator.routing_group_id)
                    LEFT OUTER JOIN ovcore_bond ON
                        (ovnode_aggregator.node_ptr_id = ovcore_bond.current_aggregator_id) OR
                        (ovnode_aggregator.node_ptr_id = ovcore_bond.secondary_aggregator_id)
                    LEFT OUTER JOIN ovnode_node ON (ovnode_aggregator.node_ptr_id = ovnode_node.id)
                    LEFT OUTER JOIN ovcore_interface ON (ovnode_node.id = ovcore_interface.node_id)
                    LEFT OUTER JOIN dynamic_routing_aggregatorprotocol ON (ovnode_aggregator.node_ptr_id = dynamic_routing_aggregatorprotocol.aggregator_id)
                WHERE (
                    NOT (ovcore_routinggroup.archived = True)
                    AND (ovcore_bond.space_id = ovcore_space.id
                    OR ovcore_interface.space_id = ovcore_space.id
                    OR dynamic_routing_aggregatorprotocol.space_id = ovcore_space.id)
                )
                GROUP BY ovcore_routinggroup.id
            )
        )
    )::jsonb
FROM ovcore_space
INNER JOIN ovcore_meshplan ON
    (ovcore_space.private_wan_id = ovcore_meshplan.id)
WHERE
    ovcore_meshplan.enabled = True AND
    ovcore_meshplan.mode = 'managed_mesh' AND
    ovcore_space.id IN (
        SELECT DISTINCT ovcore_space.id
        FROM ovcore_space
        INNER JOIN ovcore_meshplan ON
            (ovcore_space.private_wan_id = ovcore_meshplan.id)
        WHERE (
            ovcore_meshplan.enabled = True AND
            ovcore_meshplan.mode = 'managed_mesh' AND
            ovcore_space.id IN (
                SELECT DISTINCT ovcore_space.id
                FROM ovcore_space
                INNER JOIN ovcore_meshplan ON
                    (ovcore_space.private_wan_id = ovcore_meshplan.id)
                LEFT OUTER JOIN ovcore_bond ON
                    (ovcore_space.id = ovcore_bond.space_id)
                LEFT OUTER JOIN ovcore_interface ON
                    (ovcore_space.id = ovcore_interface.space_id)
                LEFT OUTER JOIN ovnode_node ON
                    (ovcore_interface.node_id = ovnode_node.id)
                LEFT OUTER JOIN ovnode_aggregator ON
                    (ovnode_node.id = ovnode_aggregator.node_ptr_id)
                LEFT OUTER JOIN dynamic_routing_aggregatorprotocol ON
                    (ovcore_space.id = dynamic_routing_aggregatorprotocol.space_id)
                WHERE (
                    ovcore_meshplan.enabled = True AND
                    ovcore_meshplan.mode = 'managed_mesh' AND
                    (
                        ovcore_bond.current_aggregator_id = %(id)s OR
                        ovnode_aggregator.node_ptr_id = %(id)s OR
                        dynamic_routing_aggregatorprotocol.aggregator_id = %(id)s
                    )
                )
            )
        )
    )
;
"""


def as_sets(rows):
    """Rows as a set, each group's id and address lists as sets."""
    out = set()
    for space_id, key, aggregator_groups in rows:
        if isinstance(aggregator_groups, str):
            aggregator_groups = json.loads(aggregator_groups)
        out.add((space_id, key, frozenset(
            (g["routinggroup_id"], frozenset(g["aggregator_ids"]), frozenset(g["aggregator_ips"]))
            for g in aggregator_groups)))
    return out


@pytest.fixture
def rich_fleet():
    """Three managed meshes (one whose tied routing groups are all archived),
    a mesh of routers and a disabled mesh; aggregators in four routing groups
    (one archived) tied to the spaces by each tie alone and by several,
    bonds with and without a secondary, a group whose aggregators are tied
    nowhere, and aggregators tied to nothing."""
    meshes = [factories.space() for _ in range(3)]
    for space in meshes:
        factories.private_wan(space)
    routers, off = factories.space(), factories.space()
    factories.private_wan(routers, mode="with_pwan_routers")
    factories.private_wan(off, enabled=False)
    groups = [factories.routing_group() for _ in range(4)]
    groups[3].archived = True
    groups[3].save()
    aggs = [factories.aggregator(routing_group_=groups[i % 4]) for i in range(12)]
    bond = factories.bond
    # current aggregator alone, with and without a secondary
    bond(aggs[0], space=meshes[0])
    bond(aggs[1], space=meshes[0], secondary_aggregator=aggs[2])
    # secondary alone: runs on another aggregator than its primary
    bond(aggs[4], space=meshes[1], current_aggregator=aggs[5], secondary_aggregator=aggs[6])
    # interface alone, protocol alone, and all ties at once
    factories.ethernet_interface(aggs[8], space=meshes[1])
    factories.aggregator_protocol(aggs[9], meshes[0])
    for _ in range(2):
        bond(aggs[1], space=meshes[1], secondary_aggregator=aggs[0])
        factories.ethernet_interface(aggs[1], space=meshes[1])
        factories.aggregator_protocol(aggs[1], meshes[1])
    # only aggregators of the archived group in this mesh
    bond(aggs[3], space=meshes[2], secondary_aggregator=aggs[7])
    factories.ethernet_interface(aggs[7], space=meshes[2])
    # spaces that never count, tied all the same
    for space in (routers, off):
        bond(aggs[0], space=space, secondary_aggregator=aggs[1])
        factories.ethernet_interface(aggs[2], space=space)
        factories.aggregator_protocol(aggs[4], space)
    return aggs


def test_rows_are_those_of_the_joined_statement(rich_fleet):
    seen = set()
    for agg in rich_fleet:
        with connection.cursor() as cursor:
            cursor.execute(JOINED, {"id": agg.id})
            expected = as_sets(cursor.fetchall())
        rows = agg.get_space_managed_mesh_aggregator_groups()
        assert as_sets(rows) == expected, agg
        assert len(rows) == len(expected)
        # spaces in id order, groups in routing-group order, lists sorted
        assert [r[0] for r in rows] == sorted(r[0] for r in rows)
        for _, _, aggregator_groups in rows:
            assert [g["routinggroup_id"] for g in aggregator_groups] == sorted(
                g["routinggroup_id"] for g in aggregator_groups)
            assert all(g["aggregator_ids"] == sorted(g["aggregator_ids"]) for g in aggregator_groups)
        seen |= {(r[0], len(r[2])) for r in expected}
    # the fixture gives spaces with several groups and a space with none
    assert max(n for _, n in seen) >= 2 and min(n for _, n in seen) == 0

