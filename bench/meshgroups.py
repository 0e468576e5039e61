#!/usr/bin/python3
"""Time of the managed-mesh groups query at a few hundred bonds per aggregator.

    make build && /usr/bin/python3 bench/meshgroups.py [--scales 100,300,600] [--explain]

Starts the private cluster if needed, migrates its own database
(PGDATABASE, default "orvane_bench"), seeds everything inside one
transaction and rolls it back at the end, so runs repeat from the same
empty state. Bonds, their bonders and status rows are cloned from one
template row each with INSERT ... SELECT; the ORM would take minutes.

The statement tests each tie of an aggregator to a space (its bonds as
current and as secondary aggregator, its interfaces, its protocol rows)
with a probe of its own, so its cost stays flat as the bonds grow.
"joined/space" is, for comparison, the number of rows a form that joins
those ties before it aggregates would read for one space: bonds x
interfaces x protocols of the aggregators in the space.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "host"))
os.environ.setdefault("PGDATABASE", "orvane_bench")
os.environ.setdefault("DJANGO_SETTINGS_MODULE", "orvane.settings")

AGGREGATORS = 6  # in two routing groups
MESH_SPACES = 4
INTERFACES_PER_AGGREGATOR = 8
PROTOCOLS_PER_AGGREGATOR = 4
REPEAT = 7


class Rollback(Exception):
    pass


def prepare_database():
    subprocess.run([os.path.join(ROOT, "scripts", "pg.sh"), "start"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([os.path.join(ROOT, "scripts", "pg.sh"), "createdb", os.environ["PGDATABASE"]], check=True)
    import django

    django.setup()
    from django.core.management import call_command

    call_command("migrate", verbosity=0)
    call_command("createcachetable", verbosity=0)



class Seeder:
    def __init__(self):
        from django.apps import apps

        self.apps = apps
        self.model = apps.get_model
        self.bonds_per_aggregator = 0
        self.serial = 0

    def base(self):
        import factories

        groups = [factories.routing_group("bench-rg%d" % g) for g in range(2)]
        self.aggregators = [
            factories.aggregator(name="bench-agg%d" % a, routing_group_=groups[a % 2], ip="198.18.0.%d" % (a + 1))
            for a in range(AGGREGATORS)
        ]
        self.spaces = []
        for s in range(MESH_SPACES):
            space = factories.space(name="bench-mesh%d" % s, key="bm%d" % s)
            factories.private_wan(space)
            self.spaces.append(space)
        other = factories.space(name="bench-routers", key="br")
        factories.private_wan(other, mode="with_pwan_routers")
        Interface = self.model("ovcore.Interface")
        Protocol = self.model("dynamic_routing.AggregatorProtocol")
        Interface.objects.bulk_create(
            Interface(node=agg, space=self.spaces[i % MESH_SPACES], ifname="bench%d" % i)
            for agg in self.aggregators for i in range(INTERFACES_PER_AGGREGATOR))
        Protocol.objects.bulk_create(
            Protocol(aggregator=agg, space=self.spaces[p % MESH_SPACES], protocol="static", table_id=100 + p)
            for agg in self.aggregators for p in range(PROTOCOLS_PER_AGGREGATOR))
        self.template = factories.bond(self.aggregators[0], space=other, tunnel_subnet="100.127.255.254")

    def grow(self, bonds_per_aggregator, cursor):
        """Adds bonds until every aggregator runs `bonds_per_aggregator`;
        each names the next aggregator as its secondary one."""
        add = bonds_per_aggregator - self.bonds_per_aggregator
        if add <= 0:
            return
        n = add * AGGREGATORS
        from seeding import clone_bonds

        # /31 subnets counted up from 100.65.0.0
        clone_bonds(cursor, self.model, self.template, n, "bench-bonder-", "100.65.0.0", self.serial, self.serial,
                    self.aggregators, self.spaces)
        self.serial += n
        self.bonds_per_aggregator = bonds_per_aggregator
        cursor.execute("ANALYZE")


def measure(aggregators):
    times = []
    rows = None
    for _ in range(REPEAT):
        for agg in aggregators:
            start = time.perf_counter()
            result = agg.get_space_managed_mesh_aggregator_groups()
            times.append((time.perf_counter() - start) * 1000)
            rows = rows or result
    return times, rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scales", default="100,300,600", help="bonds per aggregator, comma-separated")
    parser.add_argument("--explain", action="store_true", help="print the plan at the largest scale")
    parser.add_argument("--no-jit", action="store_true", help="turn PostgreSQL's JIT compilation off")
    options = parser.parse_args()
    scales = sorted(int(s) for s in options.scales.split(","))
    # Each row as soon as it is measured, into a pipe too.
    sys.stdout.reconfigure(line_buffering=True)

    prepare_database()
    sys.path.insert(0, os.path.join(ROOT, "tests"))
    from django.db import connection, transaction

    print("%d aggregators in 2 routing groups, %d managed-mesh spaces, %d interfaces and %d protocol rows "
          "per aggregator; each bond runs on one aggregator and names the next as secondary."
          % (AGGREGATORS, MESH_SPACES, INTERFACES_PER_AGGREGATOR, PROTOCOLS_PER_AGGREGATOR))
    print("%9s %8s %10s %10s %10s %12s" % ("bonds/agg", "bonds", "median ms", "min ms", "max ms", "joined/space"))
    try:
        with transaction.atomic():
            seeder = Seeder()
            seeder.base()
            with connection.cursor() as cursor:
                if options.no_jit:
                    cursor.execute("SET LOCAL jit = off")
                for scale in scales:
                    seeder.grow(scale, cursor)
                    times, rows = measure(seeder.aggregators)
                    assert len(rows) == MESH_SPACES and all(len(groups) == 2 for _, _, groups in rows), rows
                    # The groups of each space join every aggregator's bonds
                    # (as current and as secondary aggregator, in any space)
                    # with all its interfaces and protocol rows, and only
                    # then keep the rows of that space.
                    joined = AGGREGATORS * 2 * scale * INTERFACES_PER_AGGREGATOR * PROTOCOLS_PER_AGGREGATOR
                    print("%9d %8d %10.1f %10.1f %10.1f %12d" % (
                        scale, scale * AGGREGATORS, statistics.median(times), min(times), max(times), joined))
                if options.explain:
                    from ovnode.models import aggregator

                    sql = _statement(aggregator)
                    cursor.execute("EXPLAIN (ANALYZE, BUFFERS) " + sql, {"id": seeder.aggregators[0].pk})
                    print("\n".join(row[0] for row in cursor.fetchall()))
            raise Rollback
    except Rollback:
        pass


def _statement(aggregator_module):
    """The statement as the method sends it, caught from a recording cursor."""
    from unittest import mock

    from django.db import connection

    seen = {}
    real = connection.cursor

    class Recorder:
        def __init__(self):
            self.inner = real()

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            self.inner.close()

        def execute(self, sql, params):
            seen["sql"] = sql
            return self.inner.execute(sql, params)

        def fetchall(self):
            return self.inner.fetchall()

    with mock.patch.object(aggregator_module, "connection", mock.Mock(cursor=Recorder)):
        aggregator_module.Aggregator.objects.first().get_space_managed_mesh_aggregator_groups()
    return seen["sql"].rstrip().rstrip(";")


if __name__ == "__main__":
    main()
