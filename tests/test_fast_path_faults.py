"""What a caller gets of the aggregator's managers and documents where the
modules take shortcuts past the framework: the same as through the
framework's own paths, for query shapes the shortcuts do not take, for a
caller's own narrowed sets, on another database alias, in several threads
at once, and with the cycle collector as the caller set it."""
import gc
import threading

import pytest
from django.db import connections
from django.db.models import Count, FilteredRelation, Prefetch, Q

import factories
from framework import with_the_lookups_of
from test_aggregator_document_callers import agg as rich_agg  # noqa: F401 (a fixture)
from test_aggregator_document_callers import loaded_relations
from test_fleet_query_counts import items
from ovcore.models.bond import Bond
from ovnode.models.aggregator import Aggregator

pytestmark = pytest.mark.django_db


@pytest.fixture
def agg():
    """Three bonds in a managed mesh, each with a connected IP sending
    through a gateway of its own, a leg and a route; a router in the
    aggregator's routing group."""
    agg = factories.aggregator()
    mesh = factories.space()
    factories.private_wan(mesh)
    for n in range(3):
        bond = factories.bond(agg, space=mesh)
        factories.interface_leg(bond, addressings=("dhcp",))
        factories.connected_ip(bond, ip="10.91.%d.1/24" % n, outboundgateway=factories.outbound_gateway())
        factories.route(bond, network="172.29.%d.0/24" % n)
    factories.model("ovnode.PrivateWANRouter").objects.create(name="faults-router", routing_group=agg.routing_group)
    return agg


SHAPES = {
    "values": lambda qs: list(qs.values("pk", "name")),
    "values_list pairs": lambda qs: list(qs.values_list("pk", "name")),
    "values_list flat": lambda qs: list(qs.values_list("pk", flat=True)),
    "values_list named": lambda qs: [tuple(r) for r in qs.values_list("pk", "name", named=True)],
    "iterator": lambda qs: [a.pk for a in qs.iterator()],
    "only": lambda qs: [(a.pk, a.name, [b.pk for b in a.current_bonds.all()]) for a in qs.only("id", "name")],
    "annotated": lambda qs: [(a.pk, a.n) for a in qs.annotate(n=Count("current_bonds"))],
    "union": lambda qs: sorted(loaded_sets(a) for a in qs.union(qs.all())),
    "select_for_update": lambda qs: [loaded_sets(a) for a in qs.select_for_update()],
    "filtered relation": lambda qs: [
        loaded_sets(a) for a in qs.annotate(named=FilteredRelation("current_bonds", condition=Q(
            current_bonds__id__gt=0))).filter(named__isnull=False).distinct()],
}


def loaded_sets(aggregator):
    """The aggregator with its current bonds, their connected IPs and routes."""
    return (aggregator.pk, [(b.pk, [c.pk for c in b.connectedip_set.all()], [r.pk for r in b.route_set.all()])
                            for b in sorted(aggregator.current_bonds.all(), key=lambda b: b.pk)])


@pytest.mark.parametrize("shape", SHAPES)
def test_query_shapes_give_what_any_manager_gives(agg, shape):
    read = SHAPES[shape]
    # The framework's own manager of the same lookups (from 5.0 it refuses
    # iterator() without a chunk size).
    framework = with_the_lookups_of(Aggregator.privatewan_prefetch.all(), Aggregator.objects.filter(pk=agg.pk))
    assert outcome(read, Aggregator.privatewan_prefetch.filter(pk=agg.pk)) == outcome(read, framework)


def outcome(read, queryset):
    """The rows, or the error the framework refuses the shape with."""
    try:
        return read(queryset)
    except ValueError as error:
        return "ValueError", str(error)


def test_a_conflicting_prefetch_of_the_caller_is_refused_as_the_framework_refuses_it(agg):
    narrowed = Prefetch("current_bonds", queryset=Bond.objects.filter(pk=agg.current_bonds.first().pk))
    with pytest.raises(ValueError, match="different queryset"):
        list(Aggregator.privatewan_prefetch.filter(pk=agg.pk).prefetch_related(narrowed))


def narrowed_aggregator(agg):
    first, *_ = agg.current_bonds.order_by("id")
    loaded = Aggregator.objects.prefetch_related(
        Prefetch("current_bonds", queryset=Bond.objects.filter(pk=first.pk))).get(pk=agg.pk)
    return loaded, first


def test_every_read_of_a_v1_build_follows_the_callers_narrowed_bonds(agg):
    loaded, first = narrowed_aggregator(agg)
    doc = loaded.get_config_dict_v1()
    assert [b["id"] for b in doc["bonds"]] == [first.pk]
    gateway = first.connectedip_set.get().outboundgateway
    assert {g["name"] for g in doc["outbound_gateways"]} == {gateway.name}


def test_every_read_of_a_v2_build_follows_the_callers_narrowed_bonds(agg):
    loaded, first = narrowed_aggregator(agg)
    doc = loaded.get_config_dict_v2()
    assert [b["id"] for b in doc["bonds"]] == [first.pk]
    assert doc["aggregator"]["bird_configuration"] == narrowed_aggregator(agg)[0].bird_configuration
    assert {r["iif"] for r in doc["aggregator"]["ip_rules"]} == {"tun%d" % first.pk}
    gateway = first.connectedip_set.get().outboundgateway
    assert {g["name"] for g in doc["outbound_gateways"]} == {gateway.name}


def recorded(aliases):
    """Statements sent on each of `aliases`, as (alias, sql) pairs."""
    seen = []

    def wrapper(alias):
        def record(execute, sql, params, many, context):
            seen.append((alias, sql))
            return execute(sql, params, many, context)
        return record

    wrappers = [connections[a].execute_wrapper(wrapper(a)) for a in aliases]
    return seen, wrappers


@pytest.mark.django_db(transaction=True, databases=["default", "shared"])
@pytest.mark.parametrize("how", ["using", "db_manager"])
def test_the_routers_are_read_on_the_aggregators_own_database(agg, how):
    aggregator = (Aggregator.objects.using("shared") if how == "using"
                  else Aggregator.objects.db_manager("shared")).get(pk=agg.pk)
    seen, wrappers = recorded(["default", "shared"])
    for w in wrappers:
        w.__enter__()
    try:
        aggregator.get_config_dict_v2()
    finally:
        for w in reversed(wrappers):
            w.__exit__(None, None, None)
    # (the routers may come joined to their group's row)
    router_reads = {alias for alias, sql in seen if '"ovnode_privatewanrouter"."routing_group_id"' in sql}
    assert router_reads == {"shared"}


def in_threads(count, work):
    """Runs work(n) in `count` threads started together; the failures."""
    failures, start = [], threading.Barrier(count)

    def run(n):
        try:
            start.wait()
            work(n)
        except Exception as e:  # reported below, with the thread's number
            failures.append((n, repr(e)))
        finally:
            connections.close_all()

    threads = [threading.Thread(target=run, args=(n,)) for n in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return failures


@pytest.mark.django_db(transaction=True)
@pytest.mark.parametrize("manager", ["objects", "privatewan_prefetch"])
def test_builds_from_one_instance_in_several_threads_leave_it_and_each_other_alone(rich_agg, manager):
    shared = getattr(Aggregator, manager).get(pk=rich_agg.pk)
    expected = shared.get_config_dict_v2()
    # What builds one after the other leave on it (the v1 build keeps the
    # related objects it reads, as the framework's descriptors do).
    shared.get_config_dict_v1()
    before = loaded_relations(shared)
    wrong = []

    def build(n):
        for _ in range(5):
            doc = shared.get_config_dict_v2()
            if items(doc) != items(expected):
                wrong.append(n)
            shared.get_config_dict_v1()

    assert in_threads(6, build) == []
    assert wrong == []
    assert loaded_relations(shared) == before


@pytest.mark.django_db(transaction=True)
def test_a_thread_that_turned_the_collector_off_finds_it_off_while_others_build(rich_agg):
    was = gc.isenabled()
    seen, building = [], threading.Event()

    def work(n):
        if n:
            building.set()
            for _ in range(8):
                Aggregator.privatewan_prefetch.get(pk=rich_agg.pk).get_config_dict_v2()
            return
        # The watcher turns the collector off while the others are in the
        # middle of their builds.
        building.wait()
        threading.Event().wait(0.05)
        gc.disable()
        for _ in range(300):
            seen.append(gc.isenabled())
            threading.Event().wait(0.001)

    gc.enable()
    try:
        assert in_threads(4, work) == []
        assert seen and not any(seen)
    finally:
        (gc.enable if was else gc.disable)()


def cyclic_garbage(manager, pk):
    """Objects the cycle collector frees after a v2 build from an aggregator
    fetched through `manager` (the caller still holding it), and after the
    caller lets the aggregator go."""
    gc.collect()
    aggregator = getattr(Aggregator, manager).get(pk=pk)
    gc.collect()
    aggregator.get_config_dict_v2()
    of_build = gc.collect()
    del aggregator
    return of_build, gc.collect()


def test_a_build_through_the_prefetch_manager_leaves_no_more_cyclic_garbage_than_one_through_objects(agg):
    for _ in range(2):  # the first read of a process puts its statements together
        through = {m: cyclic_garbage(m, agg.pk) for m in ("objects", "privatewan_prefetch")}
    assert through["privatewan_prefetch"][0] <= through["objects"][0], through


def test_the_prefetch_managers_rows_are_no_more_cyclic_garbage_than_the_frameworks_prefetch(agg, settings):
    left = {}
    for on in (True, False, True):
        settings.ORVANE_FAST_PATHS = on
        gc.collect()
        aggregator = Aggregator.privatewan_prefetch.get(pk=agg.pk)
        del aggregator
        left[on] = gc.collect()
    assert left[True] <= left[False], left
