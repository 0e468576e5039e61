"""Many stored bonds at once, with SQL: one bond built through the models is
cloned (a bond has multi-table children and required relations, so
bulk_create cannot make them). Used by the benchmarks and by tests that need
more bonds than the models could store in reasonable time."""


def columns(cursor, table):
    cursor.execute(
        "SELECT column_name FROM information_schema.columns WHERE table_name = %s ORDER BY ordinal_position",
        [table],
    )
    return [row[0] for row in cursor.fetchall()]


def next_id(cursor, table, pk):
    cursor.execute('SELECT coalesce(max("%s"), 0) + 1 FROM "%s"' % (pk, table))
    return cursor.fetchone()[0]


def clone(cursor, table, pk, template, count, overrides):
    """`count` copies of the template row; `overrides` maps a column to an SQL
    expression of the copy's number g (0, 1, ...)."""
    cols = columns(cursor, table)
    exprs = [overrides.get(c, 't."%s"' % c) for c in cols]
    cursor.execute(
        'INSERT INTO "%s" (%s) SELECT %s FROM "%s" t, generate_series(0, %%s) g WHERE t."%s" = %%s'
        % (table, ", ".join('"%s"' % c for c in cols), ", ".join(exprs), table, pk),
        [count - 1, template],
    )


def reset_sequences(cursor, tables):
    for table in tables:
        cursor.execute(
            "SELECT setval(pg_get_serial_sequence(%s, 'id'), (SELECT max(id) FROM " + '"%s"' % table + "))",
            [table],
        )


def seed(cursor, template, first_pair, count, network):
    """Bonds at pairs first_pair .. first_pair+count-1, each with its own
    bonder (node, node status, bonder status) and bond status row."""
    cursor.execute(
        "SELECT b.bonder_id, b.bond_status_id, n.node_status_id, r.bonder_status_id FROM ovcore_bond b"
        " JOIN ovnode_node n ON n.id = b.bonder_id JOIN ovnode_bonder r ON r.node_ptr_id = b.bonder_id"
        " WHERE b.id = %s",
        [template],
    )
    node, bond_status, node_status, bonder_status = cursor.fetchone()
    ns = next_id(cursor, "ovnode_nodestatus", "id")
    nd = next_id(cursor, "ovnode_node", "id")
    bs = next_id(cursor, "ovcore_bondstatus", "id")
    bd = next_id(cursor, "ovcore_bond", "id")
    clone(cursor, "ovnode_nodestatus", "id", bonder_status, count, {"id": "%d + g" % ns})
    clone(cursor, "ovnode_bonderstatus", "nodestatus_ptr_id", bonder_status, count,
          {"nodestatus_ptr_id": "%d + g" % ns})
    clone(cursor, "ovnode_node", "id", node, count, {
        "id": "%d + g" % nd,
        "name": "'bench-' || (%d + g)" % nd,
        "authorization_id": "NULL",
        "node_status_id": "NULL" if node_status is None else "%d + g" % ns,
    })
    clone(cursor, "ovnode_bonder", "node_ptr_id", node, count,
          {"node_ptr_id": "%d + g" % nd, "bonder_status_id": "%d + g" % ns})
    clone(cursor, "ovcore_bondstatus", "id", bond_status, count, {"id": "%d + g" % bs})
    clone(cursor, "ovcore_bond", "id", template, count, {
        "id": "%d + g" % bd,
        "bonder_id": "%d + g" % nd,
        "bond_status_id": "%d + g" % bs,
        "tunnel_subnet": "'%s'::inet + 2 * (%d + g)" % (network.network_address, first_pair),
    })
    reset_sequences(cursor, ["ovnode_nodestatus", "ovnode_node", "ovcore_bondstatus", "ovcore_bond"])


def clone_rows(cursor, model, template_pk, count, overrides):
    """`count` copies of one row of `model`'s own table; `overrides` maps a
    column to an SQL expression over the ordinal `v.i` (1..count) and the
    named parameters in `overrides["params"]`. Returns the new keys in
    order."""
    meta = model._meta
    params = dict(overrides.pop("params", {}), tpl=template_pk, n=count)
    cols, values = [], []
    for field in meta.local_concrete_fields:
        column = field.column
        if field.primary_key and not field.is_relation:
            continue  # a fresh serial key
        if column in overrides:
            values.append(overrides.pop(column))
        elif field.unique:
            raise ValueError("%s.%s is unique and needs a value" % (meta.db_table, column))
        else:
            values.append("tpl.%s" % column)
        cols.append(column)
    if overrides:
        raise ValueError("no such columns: %s" % ", ".join(overrides))
    sql = ("INSERT INTO {t} ({c}) SELECT {v} FROM {t} AS tpl CROSS JOIN generate_series(1, %(n)s) AS v(i) "
           "WHERE tpl.{pk} = %(tpl)s ORDER BY v.i RETURNING {pk}").format(
        t=meta.db_table, c=", ".join(cols), v=", ".join(values), pk=meta.pk.column)
    cursor.execute(sql, params)
    return [row[0] for row in cursor.fetchall()]


def clone_bonds(cursor, get_model, template, count, name, first_subnet, first_pair, serial, aggregators, spaces):
    """`count` copies of the stored bond `template`, each with a bonder,
    node and status rows of its own: bond i (1..count) runs on aggregator i
    of `aggregators` (cyclically) and names the next one as secondary, its
    space cycles through `spaces` once per round of aggregators, its bonder
    is named `name` + (serial + i) and its /31 is pair first_pair + i
    counted from `first_subnet`."""
    bonder = template.bonder
    statuses = clone_rows(cursor, get_model("ovnode.NodeStatus"), bonder.bonder_status_id, count, {})
    clone_rows(cursor, get_model("ovnode.BonderStatus"), bonder.bonder_status_id, count, {
        "nodestatus_ptr_id": "(%(s)s::int[])[v.i]", "params": {"s": statuses}})
    nodes = clone_rows(cursor, get_model("ovnode.Node"), bonder.pk, count, {
        "authorization_id": "NULL", "node_status_id": "(%(s)s::int[])[v.i]",
        "name": "%(name)s || (%(serial)s + v.i)", "params": {"s": statuses, "name": name, "serial": serial}})
    clone_rows(cursor, get_model("ovnode.Bonder"), bonder.pk, count, {
        "node_ptr_id": "(%(nodes)s::int[])[v.i]", "bonder_status_id": "(%(s)s::int[])[v.i]",
        "params": {"nodes": nodes, "s": statuses}})
    bond_statuses = clone_rows(cursor, get_model("ovcore.BondStatus"), template.bond_status_id, count, {})
    aggs = [a.pk for a in aggregators]
    clone_rows(cursor, get_model("ovcore.Bond"), template.pk, count, {
        "bonder_id": "(%(nodes)s::int[])[v.i]",
        "bond_status_id": "(%(bs)s::int[])[v.i]",
        "tunnel_subnet": "%(subnet)s::inet + 2 * (%(first)s + v.i)",
        "aggregator_id": "(%(aggs)s::int[])[1 + v.i %% %(na)s]",
        "current_aggregator_id": "(%(aggs)s::int[])[1 + v.i %% %(na)s]",
        "secondary_aggregator_id": "(%(aggs)s::int[])[1 + (v.i + 1) %% %(na)s]",
        "space_id": "(%(spaces)s::int[])[1 + (v.i / %(na)s) %% %(ns)s]",
        "params": {"nodes": nodes, "bs": bond_statuses, "subnet": first_subnet, "first": first_pair,
                   "aggs": aggs, "na": len(aggs), "spaces": [s.pk for s in spaces], "ns": len(spaces)},
    })
