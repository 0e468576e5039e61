"""The modules' shortcuts past the framework's paths give every caller what
the framework's own paths give: each document of the table is built from
objects loaded the caller's way, once with the shortcuts on and once with
them off (`ORVANE_FAST_PATHS`), and the two builds must agree on the
document or text (in order), on the error raised, on the caller's objects
before and after the build and on the databases the statements went to.
Where the managers' own loading is asked of, the framework's manager with
the same lookups gives the third answer that both must match.

The caller shapes that went wrong in use come first in the table."""
import datetime
import ipaddress
import threading
import uuid
from contextlib import ExitStack, contextmanager
from decimal import Decimal

import pytest
from django.apps import apps
from django.db import connections, models
from django.db.models import Prefetch
from django.test.utils import override_settings

import factories
from framework import ITERATOR_PREFETCHES, with_the_lookups_of
from ovcore.models.bond import Bond
from ovnode.models.aggregator import Aggregator
from ovnode.models.bonder import Bonder

pytestmark = pytest.mark.django_db(databases=["default", "other"])

Space = apps.get_model("ovcore.Space")
ConnectedIP = apps.get_model("ovcore.ConnectedIP")
Route = apps.get_model("ovcore.Route")
Leg = apps.get_model("ovcore.Leg")
LegStatus = apps.get_model("ovcore.LegStatus")
PrivateWANRouter = apps.get_model("ovnode.PrivateWANRouter")

MANAGERS = ["objects", "privatewan_prefetch"]


# ---------------------------------------------------------------- the fleet

class OnOther:
    """Sends every model but the shared cache to the second database, for
    building its rows with the same factories."""

    def db_for_read(self, model, **hints):
        return None if model._meta.app_label == "django_cache" else "other"

    db_for_write = db_for_read


@contextmanager
def on_other():
    with override_settings(DATABASE_ROUTERS=[OnOther(), "orvane.dbrouter.SharedCacheRouter"]):
        yield


def rich_bond(agg, space, gateway, n, **fields):
    bond = factories.bond(agg, space=space, **fields)
    up, down = (LegStatus.objects.create(state=state, connected_tunnel_ip="100.64.9.%d" % (2 * n + i))
                for i, state in enumerate(("up", "down")))
    factories.interface_leg(bond, addressings=("dhcp", "static"), aggregator_status=up, bonder_status=down,
                            down_speed=10 + n, up_speed=5)
    factories.mobilebroadband_leg(bond)
    # Two connected IPs on one interface of the bonder: rows of one set
    # that name the same interface.
    interface = factories.ethernet_interface(bond.bonder)
    cip = factories.connected_ip(bond, outboundgateway=gateway, interface=interface)
    factories.connected_ip(bond, interface=interface)
    factories.model("ovcore.RouterAdvertisementService").objects.create(connectedip=cip,
                                                                         prefix="2001:db8:%x::/64" % (n + 1))
    factories.cpe_nat_ip(bond, "192.0.2.%d" % (n + 1), connectedip=cip)
    factories.route(bond, outboundgateway=gateway)
    return bond


def build_fleet(bonds, tag):
    """An aggregator with `bonds` rich bonds spread over a managed-mesh
    space, a space meshed through private WAN routers and a plain one; a
    second aggregator with a bond of the mesh space and one of this
    aggregator's as secondary. The names carry `tag`, so that rows read
    from the wrong database show."""
    agg = factories.aggregator(name="agg-%s" % tag)
    second = factories.aggregator(name="agg2-%s" % tag)
    mesh = factories.space(name="mesh-%s" % tag)
    routed = factories.space(name="routed-%s" % tag)
    plain = factories.space(name="plain-%s" % tag)
    factories.private_wan(mesh)
    factories.private_wan(routed, mode="with_pwan_routers")
    PrivateWANRouter.objects.create(name="pwr-%s" % tag, routing_group=agg.routing_group, ip="192.0.2.200")
    spaces = [mesh, routed, plain, mesh, mesh]
    # One gateway for every other bond: rows of several bonds that name
    # the same gateway.
    gateway = factories.outbound_gateway()
    for n in range(bonds):
        rich_bond(agg, spaces[n % len(spaces)], gateway if n % 2 == 0 else None, n)
    rich_bond(second, mesh, factories.outbound_gateway(), bonds, secondary_aggregator=agg)
    factories.ethernet_interface(agg, space=mesh)
    factories.aggregator_protocol(agg, routed)
    bonds = Bond.objects.filter(current_aggregator=agg).order_by("pk")
    return {"agg": agg.pk, "aggregators": [agg.pk, second.pk], "mesh": mesh.pk,
            "bonds": list(bonds.values_list("pk", flat=True)),
            "bonders": sorted(bonds.values_list("bonder_id", flat=True))}


@pytest.fixture
def fleet():
    ours = build_fleet(4, "default")
    # The second database's rows never share a key with the default's,
    # however the tests before this one moved either's sequences: a read of
    # the wrong database then finds nothing instead of a row that happens
    # to have the key. (Some queries of the aggregator's own, neither
    # related managers nor shortcuts, read the default database on either
    # path; the table compares the shortcuts with the framework's paths.)
    # Above the default's highest key drawn so far, and no further than
    # that: test databases kept for the next run keep their sequences, and
    # a fixed step per test would run them out of their range.
    with connections["default"].cursor() as cursor:
        cursor.execute("SELECT coalesce(max(last_value), 0) FROM pg_sequences")
        above = cursor.fetchone()[0] + 100000
    with connections["other"].cursor() as cursor:
        cursor.execute("SELECT setval(oid, greatest(nextval(oid), %s), false) FROM pg_class WHERE relkind = 'S'",
                       [above])
    with on_other():
        theirs = build_fleet(2, "other")
    # The routing groups of the second database's aggregators have a
    # router of the default database's too: a read of the routers by the
    # group's key on the wrong database finds it.
    RoutingGroup = apps.get_model("ovcore.RoutingGroup")
    for group in Aggregator.objects.using("other").values_list("routing_group_id", flat=True):
        if not RoutingGroup.objects.filter(pk=group).exists():
            RoutingGroup.objects.create(pk=group, name="rg-decoy-%d" % group)
        PrivateWANRouter.objects.create(name="pwr-decoy-%d-default" % group, routing_group_id=group)
    return {"default": ours, "other": theirs}


# ---------------------------------------------------------------- what a build gives and leaves

# The framework's private names read here, against Django 3.2.25: a model
# instance's `_state.fields_cache` and `_prefetched_objects_cache`, a query
# set's `_result_cache` and `_prefetch_related_lookups`, a query's
# `select_related`.

PLAIN = (type(None), bool, int, float, str, bytes, Decimal, datetime.date, datetime.time, datetime.timedelta,
         uuid.UUID, ipaddress.IPv4Address, ipaddress.IPv6Address, ipaddress.IPv4Interface,
         ipaddress.IPv6Interface, ipaddress.IPv4Network, ipaddress.IPv6Network)


class Objects:
    """The model instances met, numbered in the order they are first met
    and kept alive, so that a number stays one object's across the reads
    of one build (before it and after it)."""

    def __init__(self):
        self.numbers, self.held, self.met = {}, [], []

    def number(self, obj, meet=True):
        if id(obj) not in self.numbers:
            self.numbers[id(obj)] = len(self.held)
            self.held.append(obj)
        if meet:
            self.met.append(obj)
        return self.numbers[id(obj)]


def value(v, objects):
    """A value as a comparable structure, in order: dicts as their items,
    instances as their numbers, a loaded set as its rows."""
    if isinstance(v, models.Model):
        return ("instance", objects.number(v))
    if isinstance(v, models.QuerySet):
        rows = v._result_cache
        return ("query set", type(v).__name__, None if rows is None else [value(r, objects) for r in rows])
    if isinstance(v, dict):
        return ("dict", [(k, value(x, objects)) for k, x in v.items()])
    if isinstance(v, (list, tuple)) or type(v).__name__ == "deque":
        return (type(v).__name__, [value(x, objects) for x in v])
    if isinstance(v, PLAIN):
        return v
    return ("object", type(v).__module__, type(v).__qualname__)


def caller_objects(roots, objects):
    """Each instance reachable from `roots` through relation caches,
    prefetched sets and attributes (to_attr lists, cached values), in the
    order met: its number, model, key, database, every attribute's value,
    the relations it has loaded and the sets prefetched on it. The same
    structure read from two loads compares equal; a build that put another
    object where the caller's was, or loaded a relation, shows."""
    objects.met = list(roots)
    seen, states = set(), []
    while objects.met:
        obj = objects.met.pop(0)
        if id(obj) in seen:
            continue
        seen.add(id(obj))
        number = objects.number(obj, meet=False)
        attributes = sorted((k, value(v, objects)) for k, v in vars(obj).items()
                            if k not in ("_state", "_prefetched_objects_cache"))
        states.append((
            number, type(obj).__name__, obj.pk, obj._state.db, obj._state.adding, attributes,
            sorted((k, value(v, objects)) for k, v in obj._state.fields_cache.items()),
            # (None where the object has no dict of prefetched sets at all:
            # the framework's prefetch gives one, even an empty one, to each
            # object it reads a lookup's next step from.)
            None if "_prefetched_objects_cache" not in vars(obj) else
            sorted((k, value(v, objects)) for k, v in vars(obj)["_prefetched_objects_cache"].items()),
        ))
    return states


@contextmanager
def statements_by_alias():
    """The alias of every statement run meanwhile, on every connection."""
    seen = []

    def recorder(alias):
        def record(execute, sql, params, many, context):
            seen.append(alias)
            return execute(sql, params, many, context)
        return record

    with ExitStack() as stack:
        for alias in connections:
            stack.enter_context(connections[alias].execute_wrapper(recorder(alias)))
        yield seen


# ---------------------------------------------------------------- the table

DOCUMENTS = {
    "aggregator v1": (Aggregator, lambda o: o.get_config_dict_v1()),
    "aggregator v2": (Aggregator, lambda o: o.get_config_dict_v2()),
    "aggregator BIRD text": (Aggregator, lambda o: o.bird_configuration),
    "aggregator LV records": (Aggregator, lambda o: o.get_lv_records("aggregator")),
    "bond v1": (Bond, lambda o: o.get_config_dict_v1()),
    "bond v2": (Bond, lambda o: o.get_config_dict_v2()),
    "bond v2 for aggregator": (Bond, lambda o: o.get_config_dict_v2(for_aggregator=True)),
    "bonder v1": (Bonder, lambda o: o.get_config_dict_v1()),
    "bonder v2": (Bonder, lambda o: o.get_config_dict_v2()),
    "bonder BIRD text": (Bonder, lambda o: o.bird_configuration),
}


def source(model, manager, framework=False, db_manager=None):
    """The caller's query set through `manager`, or, with `framework`,
    through the framework's own manager given the same joins and lookups.
    A bonder has no manager of its own that loads more: through
    `privatewan_prefetch` it comes with its bond loaded through the bond's."""
    if issubclass(model, Bonder):
        qs = (model.objects.db_manager(db_manager) if db_manager else model.objects).all()
        if manager == "privatewan_prefetch":
            qs = qs.prefetch_related(Prefetch("bond", queryset=source(Bond, manager, framework)))
        return qs
    chosen = getattr(model, "objects" if framework else manager)
    qs = (chosen.db_manager(db_manager) if db_manager else chosen).all()
    if framework and manager != "objects":
        # The query set's own record of its joins and lookups.
        own = getattr(model, manager).all()
        qs.query.select_related = own.query.select_related
        qs._prefetch_related_lookups = own._prefetch_related_lookups
    return qs


def targets(fleet, model, db="default"):
    return fleet[db][{Aggregator: "aggregators", Bond: "bonds", Bonder: "bonders"}[model._meta.concrete_model]]


def each(qs, fleet, model, db="default"):
    return list(qs.filter(pk__in=targets(fleet, model, db)).order_by("pk"))


def one(qs, fleet, model, db="default"):
    return [qs.get(pk=targets(fleet, model, db)[0])]


class Shape:
    """A way of loading the caller's objects: `load(src, fleet, model)`
    with `src(db_manager=None, model=None)` the caller's query set."""

    def __init__(self, name, load, kinds=(Aggregator, Bond, Bonder), again=None, db="default"):
        self.name, self.load, self.kinds, self.again, self.db = name, load, kinds, again, db


def narrowed_bonds(fleet):
    return Bond.objects.filter(space_id=fleet["default"]["mesh"])


class OwnSpaces(Aggregator):
    """A caller's aggregator that names its own active spaces and managed
    mesh spaces."""

    class Meta:
        proxy = True
        app_label = "ovnode"

    @property
    def active_spaces(self):
        return super().active_spaces.exclude(private_wan__mode="with_pwan_routers")

    def get_managed_mesh_spaces(self):
        return Space.objects.none()


def touched(objects):
    """The caller read some relations of its objects before the build."""
    for obj in objects:
        if isinstance(obj, Aggregator):
            bonds = sorted(obj.current_bonds.all(), key=lambda b: b.pk)
            bonds[0].bonder, bonds[-1].space, obj.routing_group
        elif isinstance(obj, Bond):
            obj.space, list(obj.leg_set.all())
        else:
            obj.bond.space
    return objects


SETS_NARROWED = {
    Aggregator: lambda: [
        "current_bonds", Prefetch("current_bonds__connectedip_set",
                                  queryset=ConnectedIP.objects.filter(outboundgateway__isnull=False)),
        Prefetch("current_bonds__route_set", queryset=Route.objects.filter(outboundgateway__isnull=True)),
        Prefetch("current_bonds__leg_set", queryset=Leg.objects.filter(interfaceleg__isnull=False))],
    Bond: lambda: [
        Prefetch("connectedip_set", queryset=ConnectedIP.objects.filter(outboundgateway__isnull=False)),
        Prefetch("route_set", queryset=Route.objects.filter(outboundgateway__isnull=True)),
        Prefetch("leg_set", queryset=Leg.objects.filter(interfaceleg__isnull=False))],
    Bonder: lambda: [
        Prefetch("bond__connectedip_set", queryset=ConnectedIP.objects.filter(outboundgateway__isnull=False)),
        Prefetch("bond__leg_set", queryset=Leg.objects.filter(interfaceleg__isnull=False))],
}

SETS_TO_ATTR = {
    Aggregator: lambda f: [Prefetch("current_bonds", queryset=narrowed_bonds(f), to_attr="mesh_bonds"),
                           Prefetch("current_bonds__connectedip_set", to_attr="ips")],
    Bond: lambda f: [Prefetch("connectedip_set", queryset=ConnectedIP.objects.filter(outboundgateway__isnull=False),
                              to_attr="gateway_ips"), Prefetch("leg_set", to_attr="legs")],
    Bonder: lambda f: [Prefetch("bond__connectedip_set", to_attr="ips")],
}

JOINED = {
    Aggregator: ("routing_group", "space__private_wan", "aggregator_status"),
    Bond: ("bonder", "space__private_wan", "aggregator", "current_aggregator", "bond_status"),
    Bonder: ("bond__space__private_wan", "bond__current_aggregator"),
}

# (a bond's manager joins its current aggregator, which must then be loaded)
ONLY = {Aggregator: ("id", "name"), Bond: ("id", "bonder", "space", "current_aggregator"), Bonder: ("id", "name")}
DEFERRED = {Aggregator: ("dns_servers", "wireguard_key", "ip"), Bond: ("note", "tunnel_hmac_key", "tunnel_subnet"),
            Bonder: ("dns_servers", "openvpn_ip")}

SHAPES = [
    # The shapes that went wrong in use.
    Shape("a Prefetch of current_bonds, narrowed", lambda src, f, m: each(
        src().prefetch_related(Prefetch("current_bonds", queryset=narrowed_bonds(f))), f, m), kinds=[Aggregator]),
    Shape("db_manager() of the second database",
          lambda src, f, m: each(src(db_manager="other"), f, m, "other"), db="other"),
    Shape("using() the second database", lambda src, f, m: each(src().using("other"), f, m, "other"), db="other"),
    # The rest.
    Shape("the other sets narrowed", lambda src, f, m: each(src().prefetch_related(*SETS_NARROWED[m]()), f, m)),
    Shape("sets to_attr'd", lambda src, f, m: each(src().prefetch_related(*SETS_TO_ATTR[m](f)), f, m)),
    Shape("select_related()", lambda src, f, m: each(src().select_related(*JOINED[m]), f, m)),
    Shape("only()", lambda src, f, m: each(src().only(*ONLY[m]), f, m)),
    Shape("defer()", lambda src, f, m: each(src().defer(*DEFERRED[m]), f, m)),
    Shape("a proxy naming its own spaces", lambda src, f, m: each(src(model=OwnSpaces), f, m), kinds=[Aggregator]),
    Shape("relations read before the build", lambda src, f, m: touched(each(src(), f, m))),
    Shape("one get()", lambda src, f, m: one(src(), f, m)),
    Shape("several in one query", lambda src, f, m: each(src(), f, m)),
    Shape("iterator()", lambda src, f, m: list(
        src().filter(pk__in=targets(f, m)).order_by("pk").iterator(chunk_size=2))),
    Shape("built twice", lambda src, f, m: each(src(), f, m), again="build"),
    Shape("after refresh_from_db()", lambda src, f, m: each(src(), f, m), again="refresh"),
]


def consistent(document, roots, built, db):
    """What a build must give whichever way it is built: an aggregator's
    document agrees with the same object's own members and names the
    gateways of the bonds it lists only; nothing built from the second
    database's objects names the default database's rows."""
    faults = []
    if db == "other" and "-default" in repr(built):
        faults.append("names rows of the default database")
    if not document.startswith("aggregator v"):
        return faults
    for root, doc in zip(roots, built):
        bonds = [b["id"] for b in doc["bonds"]]
        gateways = set(ConnectedIP.objects.using(db).filter(bond_id__in=bonds).values_list(
            "outboundgateway_id", flat=True)) | set(Route.objects.using(db).filter(bond_id__in=bonds).values_list(
                "outboundgateway_id", flat=True))
        if not {g["outbound_gateway"] for g in doc["outbound_gateways"]} <= gateways:
            faults.append("gateways of bonds it does not list")
        if document == "aggregator v2" and doc["aggregator"]["bird_configuration"] != root.bird_configuration:
            faults.append("a BIRD text other than the object's own")
    return faults


def attempt(call):
    """What `call` gave, or the error it raised, as a comparable value."""
    try:
        return call(), None
    except Exception as error:  # the same error, both ways, is what is asked
        return None, ("raised", type(error).__name__, str(error))


def build(shape, document, manager, fleet, fast, framework=False):
    """One build from objects loaded the caller's way: what the load gave,
    the caller's objects before and after, what each build gave and the
    databases the statements went to."""
    model, read = DOCUMENTS[document]
    objects = Objects()
    with override_settings(ORVANE_FAST_PATHS=fast), statements_by_alias() as aliases:
        def src(db_manager=None, model=model):
            return source(model, manager, framework, db_manager)

        roots, error = attempt(lambda: shape.load(src, fleet, model))
        if error:
            return {"load": error, "aliases": sorted(set(aliases))}
        found = {"before": caller_objects(roots, objects)}
        built, error = attempt(lambda: [read(r) for r in roots])
        found["built"] = [error or value(built, objects)]
        found["faults"] = [] if error else consistent(document, roots, built, shape.db)
        if shape.again == "refresh":
            for root in roots:
                root.refresh_from_db()
            found["refreshed"] = caller_objects(roots, objects)
        if shape.again:
            again, error = attempt(lambda: [read(r) for r in roots])
            found["built"].append(error or value(again, objects))
        found["after"] = caller_objects(roots, objects)
    found["aliases"] = sorted(set(aliases))
    return found


# The shapes whose Prefetch meets one of the manager's own lookups.
CONFLICTING = {Aggregator: ("a Prefetch of current_bonds, narrowed", "the other sets narrowed"),
               Bond: ("the other sets narrowed",)}


def rows():
    for shape in SHAPES:
        for document, (model, _) in DOCUMENTS.items():
            if model not in shape.kinds:
                continue
            for manager in MANAGERS:
                yield pytest.param(shape, document, manager, id="%s-%s-%s" % (shape.name, document, manager))


@pytest.mark.parametrize("shape, document, manager", rows())
def test_a_build_gives_what_the_frameworks_paths_give(fleet, shape, document, manager):
    off = build(shape, document, manager, fleet, fast=False)
    # Only a caller's Prefetch of a set the manager loads itself fails, at
    # the load, as the framework refuses it; every other row builds.
    assert ("load" in off) == (manager == "privatewan_prefetch" and DOCUMENTS[document][0] in (Aggregator, Bond)
                               and shape.name in CONFLICTING.get(DOCUMENTS[document][0], ())), off.get("load")
    assert [b for b in off.get("built", []) if b[0] == "raised"] == []
    on = build(shape, document, manager, fleet, fast=True)
    differ = ["fast paths on: " + part for part in differing(on, off)]
    if manager != "objects":
        framework = build(shape, document, manager, fleet, fast=False, framework=True)
        differ += ["the framework's manager: " + part for part in differing(off, framework)]
    faults = ["built either way: " + fault for fault in off.get("faults", [])]
    assert not faults + differ, "; ".join(faults + differ)


def differing(found, expected):
    """The parts (load, objects before, builds, objects after, databases)
    in which two builds differ."""
    return [part for part in dict(expected, **found) if found.get(part) != expected.get(part)]



# ---------------------------------------------------------------- rows that are not instances

ROW_SHAPES = {
    "values()": lambda qs: list(qs.values()),
    "values() of two fields": lambda qs: list(qs.values("id", "name")),
    "values_list() of the keys, flat": lambda qs: list(qs.values_list("pk", flat=True)),
    "values_list() of pairs": lambda qs: list(qs.values_list("id", "name")),
    "values_list(named=True)": lambda qs: [(type(row).__name__, row._asdict())
                                           for row in qs.values_list("id", "name", named=True)],
    "values_list() iterated": lambda qs: list(qs.values_list("pk", flat=True).iterator()),
    "count()": lambda qs: qs.count(),
    "exists()": lambda qs: qs.exists(),
}


@pytest.mark.parametrize("fast", [False, True], ids=["fast paths off", "fast paths on"])
@pytest.mark.parametrize("model", [Aggregator, Bond], ids=["aggregators", "bonds"])
@pytest.mark.parametrize("shape", ROW_SHAPES)
def test_the_managers_rows_are_the_frameworks_managers_rows(fleet, shape, model, fast):
    """Rows that are no instances take no prefetch: the manager gives what
    every manager gives."""
    def rows(manager):
        qs = getattr(model, manager).filter(pk__in=targets(fleet, model)).order_by("pk")
        if manager == "objects":
            # (from 5.0 the framework refuses iterator() of a query set
            # with lookups and no chunk size)
            qs = with_the_lookups_of(model.privatewan_prefetch.all(), qs)
        found, error = attempt(lambda: ROW_SHAPES[shape](qs))
        return error or value(found, Objects())

    with override_settings(ORVANE_FAST_PATHS=fast):
        assert rows("privatewan_prefetch") == rows("objects")


# ---------------------------------------------------------------- threads

# Builds per thread, until one goes wrong: enough for builds of one
# instance to overlap (a build that rewrote the shared instance's relation
# caches under the others failed within 6 on 7 runs in 8).
ROUNDS = 8
THREADED = [(document, manager) for document in ("aggregator v1", "aggregator v2", "aggregator BIRD text", "bond v2",
                                                 "bonder v2") for manager in MANAGERS]


@pytest.mark.django_db(transaction=True)
@pytest.mark.parametrize("fast", [False, True], ids=["fast paths off", "fast paths on"])
@pytest.mark.parametrize("document, manager", THREADED)
def test_one_instance_built_in_several_threads_at_once(document, manager, fast):
    """Each thread gets what a build alone gets, and no thread an error."""
    fleet = {"default": build_fleet(3, "default")}
    model, read = DOCUMENTS[document]
    with override_settings(ORVANE_FAST_PATHS=False):
        alone = value(read(one(source(model, manager), fleet, model)[0]), Objects())
    results, start = [], threading.Barrier(6)
    with override_settings(ORVANE_FAST_PATHS=fast):
        shared = one(source(model, manager), fleet, model)[0]

        def builds():
            try:
                start.wait()
                for _ in range(ROUNDS):
                    built, error = attempt(lambda: read(shared))
                    results.append(error or value(built, Objects()))
                    if results[-1] != alone:
                        break
            finally:
                connections.close_all()

        threads = [threading.Thread(target=builds) for _ in range(6)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert [r for r in results if r != alone] == []
