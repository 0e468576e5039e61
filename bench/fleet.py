"""Fleet benchmark: the aggregator's documents and BIRD text, a bond save in
a managed-mesh space, failover and recovery, with 2,000 and 20,000 bonds
stored over 200 aggregators.

    make bench            (or: /usr/bin/python3 bench/fleet.py [--explain])

It creates its own database (test_<PGDATABASE>_fleet) and drops it at the
end. The fleet's bonds, bonders and status rows are cloned with SQL from
one bond built through the models; the measured aggregator's N = 10, 100
and 1,000 bonds are built through the models, each with two legs with
addressing, a connected IP and a route. Bonds run on their primary and
name the next aggregator as secondary; their tunnel subnets are counted up
from the bottom of the network, so allocation takes its ordinary path.

Each figure is the median of a few rounds; "plain SQL" is the time of
reading the same bond rows (bonds, legs, addressings, connected IPs,
routes) with one SELECT per table through the same connection. A round
runs, for each read, the plain fetch a few times in a row and then the
read as many times, and compares the read's mean with the plain fetch's
median; a document's ratio is the median of its rounds' ratios. Nothing runs the cycle collector by hand: each read pays for the
collections that the garbage of the reads before it in its row sets off, as
a server answering the same request again and again would. The peak
resident memory of 20 v2 reads through each manager is taken in a fresh
process per manager (its VmHWM), so neither shares the other's peak; in
two more, with the shortcuts on and off, what the caller's fetch through
`privatewan_prefetch` holds (traced memory, the collector's objects once
it is let go) and its time and a v2 build's from it, the collector run
before each timed call. With
--explain it prints EXPLAIN ANALYZE of each statement that matches rows
through several relations, in its joined form and as it is sent now.
ORVANE_FAST_PATHS=0 in the environment runs it with the modules' shortcuts
past the framework's own paths off.
"""
import argparse
import gc
import json
import os
import resource
import subprocess
import statistics
import sys
import time
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "host"), os.path.join(HERE, "..", "tests")]
os.environ.setdefault("DJANGO_SETTINGS_MODULE", "orvane.settings")
os.environ["PGDATABASE"] = os.environ.get("PGDATABASE", "orvane") + "_fleet"

AGGREGATORS = 200
GROUPS = 4
STORED = (2_000, 20_000)
SIZES = (10, 100, 1_000)
RSS_READS = 20
REPEATS = 3
MOVE_SIZES = (100, 1_000)
EXPLAIN_TIMEOUT_MS = 30_000



class Fleet:
    def __init__(self):
        import factories

        self.f = factories
        self.model = factories.model
        groups = [factories.routing_group("fleet-rg%d" % g) for g in range(GROUPS)]
        self.mesh = factories.space(name="fleet-mesh", key="fmesh")
        factories.private_wan(self.mesh)
        routed = [factories.space(name="fleet-pwan%d" % s, key="fpwan%d" % s) for s in range(2)]
        for space in routed:
            factories.private_wan(space, mode="with_pwan_routers")
        self.spaces = [self.mesh] + routed + [factories.space(name="fleet-plain", key="fplain")]
        self.aggregators = [
            factories.with_status(factories.aggregator(name="fleet-agg%d" % a, routing_group_=groups[a % GROUPS],
                                                       ip="198.18.%d.%d" % (a // 250, a % 250 + 1)),
                                  version="6.1", openvpn_connected=True)
            for a in range(AGGREGATORS)]
        self.template = factories.bond(self.aggregators[0], space=self.spaces[-1], tunnel_subnet="100.64.0.0")
        self.stored = 1
        # The measured aggregators (one for the documents, one that fails
        # over) and their secondary, in one group.
        self.targets = {
            role: [factories.aggregator(name="fleet-%s" % role, routing_group_=groups[0], ip="198.19.0.%d" % n), 0]
            for n, role in enumerate(("documents",) + tuple("failover%d" % size for size in MOVE_SIZES), 1)}
        self.made = 0
        self.secondary = factories.with_status(
            factories.aggregator(name="fleet-secondary", routing_group_=groups[0], ip="198.19.0.9"),
            version="6.1", openvpn_connected=True)

    def grow(self, total, cursor):
        n = total - self.stored
        if n <= 0:
            return
        from seeding import clone_bonds

        # Above every pair taken so far (the saves allocate the next ones).
        cursor.execute("SELECT (max(tunnel_subnet) - '100.64.0.0'::inet) / 2 FROM ovcore_bond")
        first = cursor.fetchone()[0]
        clone_bonds(cursor, self.model, self.template, n, "fleet-bonder-", "100.64.0.0", first, self.stored,
                    self.aggregators, self.spaces)
        self.stored = total
        cursor.execute("ANALYZE")

    def grow_target(self, role, size):
        """Bonds of a measured aggregator, built through the models.
        Returns the aggregator."""
        f = self.f
        target = self.targets[role]
        for _ in range(target[1], size):
            k = self.made
            self.made += 1
            # From the allocator, as a bond save would take it.
            subnet = str(self.model("ovcore.Bond").get_next_tunnel_subnet())
            bond = f.bond(target[0], space=self.mesh, secondary_aggregator=self.secondary,
                          aggregator_failback=True, tunnel_subnet=subnet)
            f.interface_leg(bond, addressings=("dhcp",))
            f.interface_leg(bond, addressings=("static",))
            f.connected_ip(bond, ip="10.%d.%d.1/24" % (k // 250, k % 250))
            f.route(bond, network="172.%d.%d.0/24" % (16 + k // 250, k % 250))
        target[1] = max(target[1], size)
        return target[0]


def timed(call, rounds, before=None, mean=False):
    from django.db import connection

    times, seen = [], []

    def counter(execute, sql, params, many, context):
        seen.append(1)
        return execute(sql, params, many, context)

    for _ in range(rounds):
        seen.clear()
        if before is not None:
            before()
        with connection.execute_wrapper(counter):
            started = time.perf_counter()
            call()
            times.append(time.perf_counter() - started)
    return len(seen), (statistics.mean(times) if mean else statistics.median(times)) * 1000


def plain_fetch(aggregator_id):
    """The measured bonds' rows, one SELECT per table."""
    from django.db import connection

    with connection.cursor() as cursor:
        cursor.execute("SELECT * FROM ovcore_bond WHERE current_aggregator_id = %s", [aggregator_id])
        ids = [row[0] for row in cursor.fetchall()]
        cursor.execute("SELECT * FROM ovcore_leg l LEFT JOIN ovcore_interfaceleg i ON i.leg_ptr_id = l.id"
                       " WHERE l.bond_id = ANY(%s)", [ids])
        legs = [row[0] for row in cursor.fetchall()]
        cursor.execute("SELECT * FROM ovcore_addressing a LEFT JOIN ovcore_dhcpaddressing d"
                       " ON d.addressing_ptr_id = a.id LEFT JOIN ovcore_staticaddressing s"
                       " ON s.addressing_ptr_id = a.id WHERE a.leg_id = ANY(%s)", [legs])
        cursor.fetchall()
        for table in ("ovcore_connectedip", "ovcore_route"):
            cursor.execute("SELECT * FROM %s WHERE bond_id = ANY(%%s)" % table, [ids])
            cursor.fetchall()


def row(label, stored, n, queries, ms, plain=None, per_bond=False, ratio=None):
    if plain is not None and ratio is None:
        ratio = ms / plain
    ratio = "" if ratio is None else "%7.1fx" % ratio
    plain_text = "" if plain is None else "%9.2f" % plain
    unit = " per moved bond" if per_bond else ""
    print("%-28s %7d %6s %9s %11.2f %10s %8s%s" % (label, stored, n, queries, ms, plain_text, ratio, unit))


def measure_documents(fleet, stored, sizes, rounds):
    """Each round runs, for each read, the plain fetch REPEATS times in a
    row and then the read as many times, and compares the read's mean with
    the plain fetch's median: a read pays for the collections that its own
    row's garbage sets off, and load from elsewhere on the machine weighs on
    both sides of a ratio alike."""
    from ovnode.models.aggregator import Aggregator

    reads = (("v1 document", "objects", lambda a: a.get_config_dict_v1()),
             ("v2 document", "objects", lambda a: a.get_config_dict_v2()),
             ("v2 document (prefetch)", "privatewan_prefetch", lambda a: a.get_config_dict_v2()),
             ("BIRD text", "objects", lambda a: a.bird_configuration))
    for size in sizes:
        # Building the bonds takes minutes at the largest N.
        print("(building the measured aggregator's %d bonds through the models, then %d rounds of reads...)"
              % (size, rounds))
        target = fleet.grow_target("documents", size)
        plain, results = [], {label: ([], [], []) for label, _, _ in reads}
        for _ in range(rounds):
            for label, manager, read in reads:
                # Its median: the plain fetch leaves no garbage of its own, and
                # the collection that the reads before it set off, which
                # lands in one of its runs, is theirs.
                plain_queries, plain_ms = timed(lambda: plain_fetch(target.pk), REPEATS)
                plain.append(plain_ms)
                queries, ms = timed(lambda: read(getattr(Aggregator, manager).get(pk=target.pk)), REPEATS, mean=True)
                counts, times, ratios = results[label]
                counts.append(queries)
                times.append(ms)
                ratios.append(ms / plain_ms)
        for label, _, _ in reads:
            counts, times, ratios = results[label]
            assert len(set(counts)) == 1, (label, counts)
            row(label, stored, size, counts[0], statistics.median(times), statistics.median(plain),
                ratio=statistics.median(ratios))
        for manager in ("objects", "privatewan_prefetch"):
            peak, start, garbage = rss_of(manager, target.pk)
            print("%-28s %7d %6s  peak RSS %7.1f MB (%.1f MB before the reads), %d v2 reads; %.1f objects collected"
                  " per bond and read" % ("  through " + manager, stored, size, peak / 1024, start / 1024,
                                          RSS_READS, garbage / size))
        for label, fast in (("the fetch", "1"), ("the framework's fetch", "0")):
            held = held_of(target.pk, fast)
            print("%-28s %7d %6s  %.1f kB and %.1f collector objects held per bond, %.1f ms; a v2 build from it"
                  " %.1f ms, %.1f objects left per bond" % ("  " + label, stored, size, held["kB"] / size,
                                                           held["objects"] / size, held["fetch ms"],
                                                           held["build ms"], held["left"] / size))


def rss_of(manager, aggregator_id):
    """Peak resident memory (kB) of a fresh process that makes RSS_READS v2
    reads of the aggregator through `manager`, its peak before the first,
    and the objects the cycle collector freed after one read."""
    from django.db import connection

    env = dict(os.environ, PGDATABASE=connection.settings_dict["NAME"])
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--rss-child", manager, str(aggregator_id)],
                         env=env, check=True, capture_output=True, text=True).stdout
    answer = json.loads(out.strip().splitlines()[-1])
    return answer["peak"], answer["start"], answer["garbage"]


def held_of(aggregator_id, fast):
    """What the caller's fetch through `privatewan_prefetch` holds, in a
    fresh process with the shortcuts on ("1") or off ("0"): its traced
    memory and the objects the cycle collector frees once the caller lets
    it go, the fetch's median time, and a v2 build's from the fetched
    aggregator with the objects that build leaves to the collector; the
    collector is run before each timed call, so that the figures are the
    fetch's and the build's own."""
    from django.db import connection

    env = dict(os.environ, PGDATABASE=connection.settings_dict["NAME"], ORVANE_FAST_PATHS=fast)
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--held-child", str(aggregator_id)],
                         env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def held_child(aggregator_id):
    import tracemalloc

    import django

    django.setup()
    from ovnode.models.aggregator import Aggregator

    def fetch():
        return Aggregator.privatewan_prefetch.get(pk=aggregator_id)

    def median_ms(call):
        times = []
        for _ in range(REPEATS * 2 + 1):
            gc.collect()
            started = time.perf_counter()
            call()
            times.append((time.perf_counter() - started) * 1000)
        return statistics.median(times)

    fetch().get_config_dict_v2()  # the process's first call puts the statements together
    gc.collect()
    tracemalloc.start()
    aggregator = fetch()
    held = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    aggregator.get_config_dict_v2()
    left = gc.collect()
    build_ms = median_ms(aggregator.get_config_dict_v2)
    gc.collect()  # the last build's garbage
    del aggregator
    objects = gc.collect()
    print(json.dumps({"kB": held / 1024, "objects": objects, "fetch ms": median_ms(fetch), "build ms": build_ms,
                      "left": left}))


def peak_rss():
    """The process's own peak resident memory in kB. ru_maxrss would not do:
    a process started by another inherits its parent's peak across fork and
    exec, whereas VmHWM is the high-water mark of this process's own memory."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def rss_child(manager, aggregator_id):
    import django

    django.setup()
    from ovnode.models.aggregator import Aggregator

    def read():
        getattr(Aggregator, manager).get(pk=aggregator_id).get_config_dict_v2()

    # The modules' first call per process puts their statements together.
    read()
    gc.collect()
    start = peak_rss()
    for _ in range(RSS_READS):
        read()
    peak = peak_rss()
    gc.collect()
    read()
    garbage = gc.collect()
    print(json.dumps({"peak": peak, "start": start, "garbage": garbage}))


def measure_saves(fleet, stored):
    from ovcore.models.bond import Bond

    f = fleet.f
    agg = fleet.aggregators[0]

    def create():
        Bond(aggregator=agg, secondary_aggregator=fleet.aggregators[1], space=fleet.mesh,
             bonder=bonders.pop()).save()

    bonders = [f.bonder() for _ in range(6)]
    row("bond created in mesh space", stored, "", *timed(create, 5))
    bond = Bond.objects.filter(space=fleet.mesh, aggregator=agg).order_by("-id").first()

    def edit():
        bond.name = "edited-%d" % time.monotonic_ns()
        bond.save()

    row("bond edited in mesh space", stored, "", *timed(edit, 15))

    # Inside a caller's transaction a save runs in a savepoint of its own;
    # the savepoint alone, on the same connection, is what that adds.
    from django.db import transaction

    def in_transaction(call):
        def run():
            with transaction.atomic():
                call()
        return run

    bonders.extend(f.bonder() for _ in range(5))
    row("bond created in a transaction", stored, "", *timed(in_transaction(create), 5))
    row("bond edited in a transaction", stored, "", *timed(in_transaction(edit), 15))

    def savepoint():
        with transaction.atomic():
            pass

    with transaction.atomic():
        row("savepoint alone", stored, "", *timed(savepoint, 200))


def measure_moves(fleet, stored):
    from ovnode.models.aggregator import Aggregator

    for size in MOVE_SIZES:
        # An aggregator of its own per N, so that each N is measured at
        # every stored count.
        role = "failover%d" % size
        print("(building the failing aggregator's %d bonds through the models...)" % size)
        target = Aggregator.objects.get(pk=fleet.grow_target(role, size).pk)
        # Every bond of a running fleet has been saved before and holds its
        # configuration baseline; the ones built here have none yet.
        for bond in fleet.model("ovcore.Bond").objects.filter(aggregator=target):
            if bond.get_stored_configuration() is None:
                bond.save_new_configuration()
        # The monitor has seen the secondary up; the status word is its reading.
        with mock.patch.object(Aggregator, "status", new_callable=mock.PropertyMock, return_value="up"):
            queries, ms = timed(target.failover, 1)
            moved = fleet.model("ovcore.Bond").objects.filter(aggregator=target).exclude(
                current_aggregator=target).count()
            assert moved == size, (moved, size)
            row("failover", stored, size, "%.1f" % (queries / size), ms / size, per_bond=True)
            queries, ms = timed(target.recover, 1)
            assert not fleet.model("ovcore.Bond").objects.filter(aggregator=target).exclude(
                current_aggregator=target).exists()
            row("recovery", stored, size, "%.1f" % (queries / size), ms / size, per_bond=True)


def explain(fleet):
    """EXPLAIN ANALYZE of each statement matching through several relations,
    in the joined form and as sent now."""
    from django.db import connection
    from django.db.models import Q

    from ovnode.models.aggregator import Aggregator

    Space = fleet.model("ovcore.Space")
    Profile = fleet.model("ovqos.Profile")
    agg, space = fleet.targets["documents"][0], fleet.mesh

    def joined(model, *qs):
        q = qs[0]
        for other in qs[1:]:
            q = q | other
        return model.objects.filter(q).distinct()

    managed = {"private_wan__enabled": True, "private_wan__mode": "managed_mesh"}
    cases = [
        ("Space.active_aggregators", space.active_aggregators,
         joined(Aggregator, Q(bond__space=space), Q(secondary_bonds__space=space), Q(current_bonds__space=space))),
        ("Aggregator.active_qos_profiles", agg.active_qos_profiles,
         joined(Profile, Q(bond__aggregator=agg), Q(bond__secondary_aggregator=agg))),
        ("Aggregator.active_spaces", agg.active_spaces,
         joined(Space, Q(bonds__aggregator=agg), Q(bonds__secondary_aggregator=agg),
                Q(interface__node__aggregator=agg), Q(aggregatorprotocol__aggregator=agg)).filter(
             private_wan__enabled=True)),
        ("get_space_vlan_interface_spaces", agg.get_space_vlan_interface_spaces(),
         joined(Space, Q(bonds__aggregator=agg), Q(bonds__secondary_aggregator=agg),
                Q(interface__node__aggregator=agg, interface__spacevlaninterface__isnull=True),
                Q(aggregatorprotocol__aggregator=agg),
                Q(private_wan__managedmeshgatewayaggregator__aggregator=agg)).filter(**managed)),
        ("get_managed_mesh_spaces", agg.get_managed_mesh_spaces(),
         joined(Space, Q(bonds__current_aggregator_id=agg.id), Q(interface__node_id=agg.id),
                Q(aggregatorprotocol__aggregator_id=agg.id)).filter(**managed)),
        ("mesh partners in routing group", agg.get_managed_mesh_aggregators_in_routing_group(agg.routing_group, space),
         joined(Aggregator, Q(bond__space=space), Q(secondary_bonds__space=space), Q(interfaces__space=space),
                Q(aggregatorprotocol__space=space), Q(managedmeshgatewayaggregator__mesh_plan=space.private_wan))
         .filter(routing_group=agg.routing_group).exclude(id=agg.id).values_list("id", "ip")),
    ]
    print("\nEXPLAIN ANALYZE, %d bonds stored (execution time; planning and JIT included where shown)" % fleet.stored)
    from django.db import OperationalError, transaction

    with connection.cursor() as cursor:
        for label, now, before in cases:
            for form, qs in (("joined", before), ("now", now)):
                sql, params = qs.query.sql_with_params()
                try:
                    with transaction.atomic():
                        # The joined forms run for minutes on this fleet.
                        cursor.execute("SET LOCAL statement_timeout = %s", [EXPLAIN_TIMEOUT_MS])
                        cursor.execute("EXPLAIN (ANALYZE, FORMAT JSON) " + sql, params)
                        plan = cursor.fetchone()[0][0]
                except OperationalError:
                    print("  %-34s %-7s   > %d ms (stopped)" % (label, form, EXPLAIN_TIMEOUT_MS))
                    continue
                jit = plan.get("JIT", {}).get("Timing", {}).get("Total", 0.0)
                print("  %-34s %-7s %10.2f ms  (plan %.2f ms, JIT %.1f ms)" % (
                    label, form, plan["Execution Time"], plan["Planning Time"], jit))


def run(with_explain, stored_sizes, sizes, rounds, documents_only, moves_only=False):
    from django.db import connection

    fleet = Fleet()
    print("%d aggregators in %d routing groups, 4 spaces (one managed mesh); the measured aggregator's bonds are"
          " in the managed mesh" % (AGGREGATORS, GROUPS))
    print("%-28s %7s %6s %9s %11s %10s %8s" % ("", "stored", "N", "queries", "median ms", "plain ms", "ratio"))
    for stored in stored_sizes:
        with connection.cursor() as cursor:
            fleet.grow(stored, cursor)
        if not documents_only:
            if not moves_only:
                measure_saves(fleet, stored)
            measure_moves(fleet, stored)
    if moves_only:
        return
    measure_documents(fleet, fleet.stored, sizes, rounds)
    if with_explain:
        explain(fleet)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--explain", action="store_true",
                        help="also print EXPLAIN ANALYZE of the statements that match rows through several relations")
    parser.add_argument("--stored", type=int, nargs="+", default=list(STORED), metavar="BONDS",
                        help="the fleet sizes to seed, in rising order (default: %(default)s)")
    parser.add_argument("--sizes", type=int, nargs="+", default=list(SIZES), metavar="N",
                        help="the measured aggregator's bond counts, in rising order (default: %(default)s)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds of document reads (default: %(default)s)")
    parser.add_argument("--documents-only", action="store_true",
                        help="measure the documents alone, without the saves, failover and recovery")
    parser.add_argument("--moves", action="store_true", help="measure failover and recovery alone")
    parser.add_argument("--rss-child", nargs=2, metavar=("MANAGER", "AGGREGATOR"), help=argparse.SUPPRESS)
    parser.add_argument("--held-child", metavar="AGGREGATOR", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.rss_child or options.held_child:
        os.environ["PGDATABASE"] = os.environ["PGDATABASE"][:-len("_fleet")]
        if options.rss_child:
            rss_child(options.rss_child[0], int(options.rss_child[1]))
        else:
            held_child(int(options.held_child))
        return
    # Each row as soon as it is measured, into a pipe too.
    sys.stdout.reconfigure(line_buffering=True)
    import django

    django.setup()
    from django.conf import settings
    from django.db import connections
    from django.test.utils import setup_databases, teardown_databases

    # The default database alone: no benchmark reads the second one.
    config = setup_databases(verbosity=0, interactive=False, aliases={"default"})
    try:
        print("fast paths %s (ORVANE_FAST_PATHS)" % ("on" if settings.ORVANE_FAST_PATHS else "off"))
        run(options.explain, options.stored, options.sizes, options.rounds, options.documents_only, options.moves)
    finally:
        for conn in connections.all():
            conn.close()
        teardown_databases(config, verbosity=0)


if __name__ == "__main__":
    main()
