"""Tunnel subnet allocation benchmark: allocations per second on the
ordinary path and the time of the first-fit search past the network's end,
with 10k and 100k stored bonds in the default 100.64.0.0/10 (two million
pairs), for three layouts of the stored pairs: the first free pair early
(gap first), just below the highest stored bond (gap last), or above all of
them (none). It also times allocations of one pair per transaction with no
other pair reserved and with HELD pairs held by a live reserver in another
process (its transaction still open), in alternating rounds; the ratio is
the median of the rounds' ratios.

    make bench
    /usr/bin/python3 bench/allocation.py --explain   # also the search's plans at 100k

It creates its own database (test_<PGDATABASE>_bench), seeds the bonds with
SQL by cloning one bond built through the models (a bond has multi-table
children and required relations, so bulk_create cannot make them), and
drops the database at the end.
"""
import argparse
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
# Pairs held by a live reserver elsewhere, and the allocations timed beside
# them and without them, in alternating rounds.
HELD = 1000
ROUNDS = 10
PER_ROUND = 40
# Set from the command line.
EXPLAIN = False


def explain(connection, Bond):
    """The plan of every statement one search runs on the default connection."""
    from django.test.utils import CaptureQueriesContext

    from orvane.caching import cache_clear

    cache_clear()
    with CaptureQueriesContext(connection) as queries:
        Bond.get_next_tunnel_subnet()
    with connection.cursor() as cursor:
        for query in queries:
            if not query["sql"].startswith("SELECT"):
                continue
            cursor.execute("EXPLAIN (ANALYZE, BUFFERS) " + query["sql"])
            print("    " + query["sql"])
            print("\n".join("      " + row[0] for row in cursor.fetchall()))


def start_reserver(connection, count):
    """Another process holding `count` pairs in a transaction left open."""
    import subprocess

    run_py = os.path.join(HERE, "..", "tests", "workers", "run.py")
    proc = subprocess.Popen([sys.executable, run_py, connection.settings_dict["NAME"], "workers.allocation:hold_pairs",
                             str(count)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if proc.stdout.readline().strip() != "ready":
        raise SystemExit("the reserver did not start")
    return proc


def per_transaction(Bond):
    """Seconds per allocation, each in a transaction of its own that rolls
    back (the list keeps only the others' pairs)."""
    from django.db import transaction

    started = time.perf_counter()
    for _ in range(PER_ROUND):
        with transaction.atomic():
            Bond.get_next_tunnel_subnet()
            transaction.set_rollback(True)
    return (time.perf_counter() - started) / PER_ROUND


def beside_held_pairs(connection, Bond):
    """Per-transaction allocations with no pair held and with HELD pairs of
    a live reserver listed, in alternating rounds: the shared cache's entries
    as the reserver left them are put back for each round with them, and
    emptied for each round without."""
    from orvane.caching import cache_clear, cache_exists, get_cache, update_cache

    cache_clear()
    reserver = start_reserver(connection, HELD)
    try:
        keys = [key for key in ("tunnel_subnet", "tunnel_subnet_holders") if cache_exists(key)]
        left = {key: get_cache(key) for key in keys}
        alone, beside = [], []
        for _ in range(ROUNDS):
            cache_clear()
            alone.append(per_transaction(Bond))
            for key, value in left.items():
                update_cache(key, value)
            beside.append(per_transaction(Bond))
    finally:
        reserver.communicate("")
        cache_clear()
    return (1 / statistics.median(alone), 1 / statistics.median(beside),
            statistics.median(b / a for a, b in zip(alone, beside)))


def run():
    from django.conf import settings
    from django.db import connection, transaction

    import factories
    from orvane.caching import cache_clear
    from seeding import seed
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
        with transaction.atomic():
            for _ in range(ORDINARY_ALLOCATIONS):
                Bond.get_next_tunnel_subnet()
            elapsed = time.perf_counter() - started
            transaction.set_rollback(True)
        print("%7d bonds: ordinary path  %6.0f allocations/s (%d in a row in one transaction, every pair"
              " still reserved on the shared list)" % (size, ORDINARY_ALLOCATIONS / elapsed, ORDINARY_ALLOCATIONS))

        alone, beside, ratio = beside_held_pairs(connection, Bond)
        print("%7d bonds: one per transaction %6.0f allocations/s with no pair held, %6.0f with %d held by a"
              " live reserver (%.2fx the time, median of %d rounds)" % (size, alone, beside, HELD, ratio, ROUNDS))

        # With the last pair taken every allocation searches from the bottom.
        with connection.cursor() as cursor:
            seed(cursor, template, network.num_addresses // 2 - 1, 1, network)
            cursor.execute("ANALYZE ovcore_bond")
        layouts = (("gap first: pair 10 free", 10), ("gap last: pair %d free" % (size - 2), size - 2),
                   ("none: first free pair after all bonds", None))
        for label, gap in layouts:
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
            if EXPLAIN and size == SIZES[-1]:
                explain(connection, Bond)
            if gap is not None:
                with connection.cursor() as cursor:
                    cursor.execute("UPDATE ovcore_bond SET tunnel_subnet = %s WHERE tunnel_subnet = %s",
                                   [str(network[2 * gap]), str(last - 2)])
        with connection.cursor() as cursor:
            cursor.execute("DELETE FROM ovcore_bond WHERE tunnel_subnet = %s", [str(last)])
        cache_clear()


def main():
    global EXPLAIN
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--explain", action="store_true", help="also print the search's plans with 100k bonds")
    EXPLAIN = parser.parse_args().explain
    # Each row as soon as it is measured, into a pipe too.
    sys.stdout.reconfigure(line_buffering=True)
    from throwaway import run_on_test_database

    run_on_test_database(run)


if __name__ == "__main__":
    main()
