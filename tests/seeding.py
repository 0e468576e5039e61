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
