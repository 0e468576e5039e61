"""Tunnel subnet allocation benchmark: allocations per second on the
ordinary path and the time of the first-fit search past the network's end,
with 10k and 100k stored bonds in the default 100.64.0.0/10 (two million
pairs).

    make bench

It creates its own database (test_<PGDATABASE>_bench), seeds the bonds with
SQL by cloning one bond built through the models (a bond has multi-table
children and required relations, so bulk_create cannot make them), and
drops the database at the end.
"""
import ipaddress
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "host"), os.path.join(HERE, "..", "tests")]
os.environ.setdefault("DJANGO_SETTINGS_MODULE", "orvane.settings")
os.environ["PGDATABASE"] = os.environ.get("PGDATABASE", "orvane") + "_bench"

SIZES = (10_000, 100_000)
ORDINARY_ALLOCATIONS = 500
SEARCH_REPEATS = 20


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


def run():
    from django.conf import settings
    from django.db import connection

    import factories
    from orvane.caching import cache_clear
    from ovcore.models.bond import Bond

    network = ipaddress.ip_network(settings.TUNNEL_NETWORK)
    last = network[-2]
    print("tunnel network %s: %d pairs" % (network, network.num_addresses // 2))
    template = factories.bond(tunnel_subnet=str(network[0])).pk
    stored = 1
    for size in SIZES:
        with connection.cursor() as cursor:
            seed(cursor, template, stored, size - stored, network)
            cursor.execute("VACUUM ANALYZE ovcore_bond")
        stored = size

        cache_clear()
        started = time.perf_counter()
        for _ in range(ORDINARY_ALLOCATIONS):
            Bond.get_next_tunnel_subnet()
        elapsed = time.perf_counter() - started
        print("%7d bonds: ordinary path  %6.0f allocations/s (%d in a row, pairs reserved on the shared list)"
              % (size, ORDINARY_ALLOCATIONS / elapsed, ORDINARY_ALLOCATIONS))

        # With the last pair taken every allocation searches from the bottom.
        with connection.cursor() as cursor:
            seed(cursor, template, network.num_addresses // 2 - 1, 1, network)
            cursor.execute("ANALYZE ovcore_bond")
        for label, gap in (("first gap at pair 10", 10), ("first gap after all bonds", None)):
            if gap is not None:
                with connection.cursor() as cursor:
                    cursor.execute("UPDATE ovcore_bond SET tunnel_subnet = %s WHERE tunnel_subnet = %s",
                                   [str(last - 2), str(network[2 * gap])])
            times = []
            for _ in range(SEARCH_REPEATS):
                cache_clear()
                started = time.perf_counter()
                subnet = Bond.get_next_tunnel_subnet()
                times.append(time.perf_counter() - started)
            print("%7d bonds: first-fit search %6.2f ms median, %6.2f ms max (%s: %s)"
                  % (size, statistics.median(times) * 1000, max(times) * 1000, label, subnet))
            if gap is not None:
                with connection.cursor() as cursor:
                    cursor.execute("UPDATE ovcore_bond SET tunnel_subnet = %s WHERE tunnel_subnet = %s",
                                   [str(network[2 * gap]), str(last - 2)])
        with connection.cursor() as cursor:
            cursor.execute("DELETE FROM ovcore_bond WHERE tunnel_subnet = %s", [str(last)])
        cache_clear()


def main():
    from throwaway import run_on_test_database

    run_on_test_database(run)


if __name__ == "__main__":
    main()
