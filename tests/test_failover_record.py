"""What a failover and a recovery of a mixed fleet do, pinned in full: every
signal sent with its keywords and values in order, the rows each statement
writes, table by table in order, every NOTIFY, every log record, the
call's result, and afterwards the documents and BIRD texts of every node
and the stored bonds. The fleet holds bonds in a managed mesh, in a space
routed through private WAN routers and in a plain space; encrypted bonds;
bonds without a secondary; secondaries down, offline or on an old version;
two receiving aggregators in two routing groups; failback on and off. It
is recorded for 3 and for 30 moving bonds, with the shortcuts on and off:
all four records of a size are one pinned record.

Ids are counted from one base for the length of the test, whatever other
tests made before; random keys and times are replaced by labels."""
import datetime
import decimal
import hashlib
import ipaddress
import json
import logging
import os
import re
from unittest import mock

import pytest
from django.db import connection, models, transaction
from django.dispatch import Signal
from django.test import override_settings

import factories
from ovcore.models.bond import Bond
from ovnode.models.aggregator import Aggregator

pytestmark = pytest.mark.django_db

PIN = os.path.join(os.path.dirname(__file__), "pins", "failover_record.json")
# Above the rows the migrations make, and small: addresses and AS numbers
# are made of ids.
ID_BASE = 1000
APP_TABLES = "^(ovcore|ovnode|ovconfig|ovqos|ovsettings|ovspeedtest|classify|flowcollection|dynamic_routing)_"
WRITE = re.compile(r"^\s*(INSERT|UPDATE|DELETE)\b", re.I)
NOTIFY = re.compile(r"pg_notify|^\s*NOTIFY\b", re.I)
ISO_TIME = re.compile(r"\d{4}-\d\d-\d\d[T ]\d\d:\d\d:\d\d(\.\d+)?([+-]\d\d:?\d\d|Z)?")
SIGNAL_MODULES = ("ovcore.signals", "ovconfig.signals", "ovsettings.signals", "django.db.models.signals")
LOGGERS = ("ovnode.models.aggregator", "ovcore.models.bond", "ovnode.models.bonder", "ovcore.models.meshplan")


class Ids:
    """Every sequence of the database restarted at a base of its own for
    the test, and put back afterwards (sequences are not rolled back). A
    serial column's sequence depends on its table automatically ('a'), an
    identity column's (the framework's from 4.1) internally ('i')."""

    def __init__(self):
        self.tables = []
        self.saved = []

    def __enter__(self):
        with connection.cursor() as cursor:
            cursor.execute(
                "SELECT s.relname, t.relname FROM pg_class s JOIN pg_depend d ON d.objid = s.oid"
                " JOIN pg_class t ON t.oid = d.refobjid WHERE s.relkind = 'S' AND d.deptype IN ('a', 'i')"
                " AND t.relname ~ %s ORDER BY t.relname", [APP_TABLES])
            for sequence, table in cursor.fetchall():
                cursor.execute('SELECT last_value, is_called FROM "%s"' % sequence)
                self.saved.append((sequence,) + cursor.fetchone())
                self.tables.append(table)
                cursor.execute("SELECT setval(%s, %s)", ['"%s"' % sequence, ID_BASE])
        return self

    def __exit__(self, *exc):
        with connection.cursor() as cursor:
            for sequence, value, called in self.saved:
                cursor.execute("SELECT setval(%s, %s, %s)", ['"%s"' % sequence, value, called])



class Labels:
    def __init__(self, secrets):
        self.secrets = secrets

    def text(self, text):
        for secret, label in self.secrets.items():
            text = text.replace(secret, label)
        return ISO_TIME.sub("<time>", text)

    def value(self, value):
        if isinstance(value, models.Model):
            return "<%s %s>" % (type(value).__name__, value.pk)
        if isinstance(value, dict):
            return {"dict": [[self.value(k), self.value(v)] for k, v in value.items()]}
        if isinstance(value, (set, frozenset)):
            return {"set": sorted((self.value(v) for v in value), key=repr)}
        if isinstance(value, (list, tuple)):
            return [self.value(v) for v in value]
        if isinstance(value, models.QuerySet):
            return {"queryset": value.model._meta.db_table, "rows": [self.value(v) for v in value]}
        if isinstance(value, (datetime.datetime, datetime.date, datetime.time)):
            return "<time>"
        if isinstance(value, type):
            return "<class %s>" % value.__name__
        if isinstance(value, str):
            return self.text(value)
        if isinstance(value, bool) or value is None:
            return value
        if isinstance(value, int):
            return value
        if isinstance(value, float):
            return {"float": repr(value)}
        if isinstance(value, (decimal.Decimal, ipaddress._BaseAddress, ipaddress._BaseNetwork)):
            return {type(value).__name__: str(value)}
        if isinstance(value, (bytes, memoryview)):
            return {"bytes": bytes(value).hex()}
        if hasattr(value, "adapted") and callable(getattr(value, "dumps", None)):
            # A JSON value the framework hands the driver wrapped (4.2 and
            # later) rather than as its text (3.2): the same text either way.
            return self.text(value.dumps(value.adapted))
        return {"type": type(value).__name__, "text": self.text(str(value))}


# ----------------------------------------------------------------- the fleet

def aggregator(name, group, ip, **status):
    agg = factories.aggregator(name=name, routing_group_=group, ip=ip)
    return factories.with_status(agg, **status) if status else agg


def trunk(agg, ifname):
    return factories.model("ovcore.EthernetInterface").objects.create(
        node=agg, ifname=ifname, managed_trunk_interface=True)


def build(size):
    """The fleet; `size` bonds move on a failover. Returns (primary, third,
    down), the failing aggregator, an aggregator that neither is primary
    nor secondary of any bond, and the secondary that is down."""
    model = factories.model
    groups = [model("ovcore.RoutingGroup").objects.create(name="pin-rg-%s" % g) for g in "ab"]
    root = factories.root_space()
    mesh = factories.space(name="pin-mesh", key="pmesh", parent=root)
    factories.private_wan(mesh)
    routed = factories.space(name="pin-routed", key="prouted", parent=root)
    factories.private_wan(routed, mode="with_pwan_routers")
    plain = factories.space(name="pin-plain", key="pplain", parent=root)
    # The static address of the first group goes to the aggregator that
    # carries most of the space's bonds, which the moves change.
    for n, group in enumerate(groups):
        model("ovcore.SpaceRoutingGroupVLANAssignment").objects.create(
            mesh_plan=mesh.private_wan, routing_group=group, vlan_id=301 + n,
            ipv4_address_pool="100.80.%d.0/24" % n,
            **({"ipv4_static_address": "100.80.0.250/24", "ipv4_gateway_address": "100.80.0.254"} if n == 0 else {}))
    up = {"version": "6.1", "openvpn_connected": True}
    primary = aggregator("pin-primary", groups[0], "198.18.200.1", **up)
    near = aggregator("pin-near", groups[0], "198.18.200.2", **up)
    far = aggregator("pin-far", groups[1], "198.18.200.3", **up)
    old = aggregator("pin-old", groups[0], "198.18.200.4", version="2014.1", openvpn_connected=True)
    offline = aggregator("pin-offline", groups[0], "198.18.200.5", version="6.1", openvpn_connected=False)
    down = aggregator("pin-down", groups[1], "198.18.200.6", **up)
    third = aggregator("pin-third", groups[1], "198.18.200.7", **up)
    for n, agg in enumerate((primary, near, far)):
        trunk(agg, "pin-trunk%d" % n)
    # routers of both groups hear of bonds moving between the groups
    Router = model("ovnode.PrivateWANRouter")
    for n, group in enumerate(groups):
        Router.objects.create(name="pin-pwr-%d" % n, routing_group=group)
    Router.objects.create(name="pin-pwr-archived", routing_group=groups[1], archived=True)
    qos = factories.qos_profile(name="pin-qos", classes=1)
    counter = iter(range(1, 1000))

    def bond(space, secondary, **fields):
        k = next(counter)
        made = factories.bond(primary, bonder_=factories.bonder(name="pin-bonder-%03d" % k), space=space,
                              secondary_aggregator=secondary, tunnel_subnet="100.64.9.%d" % (2 * k), **fields)
        factories.interface_leg(made, addressings=("dhcp", "static"))
        factories.connected_ip(made, ip="10.77.%d.1/24" % k)
        factories.route(made, network="172.30.%d.0/24" % k)
        return made

    # those that stay where they are
    bond(mesh, None, tunnel_security="encryption")
    bond(plain, None, aggregator_failback=True)
    bond(routed, old, tunnel_security="encryption")
    bond(mesh, offline, aggregator_failback=True)
    bond(plain, down)
    bond(mesh, down, aggregator_failback=True)
    # already away from its primary: no candidate, and back on a recovery
    bond(plain, near, current_aggregator=third, aggregator_failback=True)
    bond(routed, near, current_aggregator=far, aggregator_failback=False)
    kinds = [
        (mesh, near, {"aggregator_failback": True}),
        (mesh, far, {"aggregator_failback": False, "qos_profile": qos}),
        (routed, far, {"aggregator_failback": True, "tunnel_security": "encryption"}),
        (plain, near, {"aggregator_failback": True, "tunnel_security": "encryption"}),
        (plain, old, {"aggregator_failback": True}),
        (mesh, far, {"aggregator_failback": True, "tunnel_security": "none"}),
        (routed, near, {"aggregator_failback": False}),
    ]
    for n in range(size):
        space, secondary, fields = kinds[n % len(kinds)]
        bond(space, secondary, **fields)
    return primary, third, down


def secrets():
    """The random values the fleet drew, each as a label."""
    model = factories.model
    found = {}
    for label, rows in (
            ("bond key", model("ovcore.Bond").objects.order_by("pk").values_list("tunnel_hmac_key", flat=True)),
            ("node key", model("ovnode.Node").objects.order_by("pk").values_list("key", flat=True)),
            ("password", model("ovnode.NodeAuthorization").objects.order_by("pk").values_list("password", flat=True)),
    ):
        for n, value in enumerate(rows, 1):
            if value and len(value) >= 8:
                found.setdefault(value, "<%s %d>" % (label, n))
    for field in model("ovnode.Node")._meta.concrete_fields:
        if "key" in field.name and field.name != "key" and isinstance(field, models.CharField):
            for n, value in enumerate(model("ovnode.Node").objects.order_by("pk")
                                      .values_list(field.name, flat=True), 1):
                if value and len(value) >= 8:
                    found.setdefault(value, "<%s %d>" % (field.name, n))
    return found


# ------------------------------------------------------------- the recording

class Recorder(logging.Handler):
    def __init__(self, labels):
        super().__init__(logging.DEBUG)
        self.labels = labels
        self.signals, self.logs, self.notifies = [], [], []
        self.writes = {}
        self.names = {}
        for module in SIGNAL_MODULES:
            mod = __import__(module, fromlist=["*"])
            for name, obj in vars(mod).items():
                if isinstance(obj, Signal):
                    self.names.setdefault(id(obj), name)

    def emit(self, record):
        self.logs.append([record.name, record.levelname, self.labels.text(record.getMessage())])

    def signal(self, signal, sender, named):
        name = self.names.get(id(signal), "?")
        # How many rows are read is no receiver's business.
        if name in ("pre_init", "post_init"):
            return
        self.signals.append([name, self.labels.value(sender),
                             [[k, self.labels.value(v)] for k, v in named.items()]])

    def statement(self, execute, sql, params, many, context):
        write = WRITE.match(sql)
        if write or NOTIFY.search(sql):
            rows = params if many else [params]
            shown = [self.labels.value(content_types(sql, p)) for p in rows]
            text = self.labels.text(re.sub(r"\s+", " ", sql.strip()))
            if write:
                table = re.search(r'(?:INTO|UPDATE|FROM)\s+"?([\w.]+)"?', sql, re.I)
                self.writes.setdefault(table.group(1) if table else "?", []).append([text, shown])
            else:
                self.notifies.append([text, shown])
        return execute(sql, params, many, context)


def columns(sql):
    """The column each placeholder of a write stands for, where it shows."""
    insert = re.search(r"\(([^()]*)\)\s*VALUES", sql, re.I)
    if insert:
        return [c.strip(' "') for c in insert.group(1).split(",")]
    named = []
    for match in re.finditer(r"%s", sql):
        column = re.search(r'"(\w+)"\s*=\s*$', sql[max(0, match.start() - 80):match.start()])
        named.append(column.group(1) if column else None)
    return named


def content_types(sql, params):
    """Content types are made again after a flush of the database, under
    other ids: they are named by their model instead."""
    if params is None:
        return None
    params = list(params) if isinstance(params, (list, tuple)) else params
    if not isinstance(params, list) or "content_type" not in sql:
        return params
    from django.contrib.contenttypes.models import ContentType

    for n, column in enumerate(columns(sql)[:len(params)]):
        if column == "content_type_id" and isinstance(params[n], int):
            kind = ContentType.objects.get_for_id(params[n])
            params[n] = "<content type %s.%s>" % (kind.app_label, kind.model)
    return params


def canonical(value):
    """A document with the parts whose order the database leaves open in
    one order: entries with ids (the bonds of one space come in the order
    the rows are found) and the lines of a text."""
    if isinstance(value, dict):
        return {k: canonical(v) for k, v in value.items()}
    if isinstance(value, list):
        items = [canonical(v) for v in value]
        if items and all(isinstance(v, dict) and "dict" in v and any(k == "id" for k, _ in v["dict"])
                         for v in items):
            items.sort(key=lambda v: json.dumps(v, sort_keys=True))
        return items
    if isinstance(value, str) and "\n" in value:
        return {"lines": sorted(value.splitlines())}
    return value


def documents(labels):
    """Every node's documents and BIRD text, and the stored bonds."""
    model = factories.model
    out = {}
    for agg in Aggregator.objects.order_by("pk"):
        out["aggregator %s" % agg.pk] = canonical(labels.value(
            [Aggregator.objects.get(pk=agg.pk).get_config_dict_v1(),
             Aggregator.objects.get(pk=agg.pk).get_config_dict_v2(),
             Aggregator.objects.get(pk=agg.pk).bird_configuration]))
    Bonder = model("ovnode.Bonder")
    for bonder in Bonder.objects.order_by("pk"):
        out["bonder %s" % bonder.pk] = canonical(labels.value(
            [Bonder.objects.get(pk=bonder.pk).get_config_dict_v1(),
             Bonder.objects.get(pk=bonder.pk).get_config_dict_v2(),
             Bonder.objects.get(pk=bonder.pk).bird_configuration]))
    out["bonds"] = labels.value(list(Bond.objects.order_by("pk").values()))
    out["aggregator status"] = labels.value(list(
        model("ovnode.AggregatorStatus").objects.order_by("pk").values(
            "pk", "aggfail_failure_count", "aggfail_recovery_count")))
    return out


def status(down_pk):
    # The monitor's reading: every secondary up but the one that failed.
    return property(lambda self: "down" if self.pk == down_pk else "up")


def record(step, size, fast):
    # The bonds' own order leaves bonds of one space in the order the
    # database finds them, which what other tests wrote before changes.
    with Ids(), override_settings(ORVANE_FAST_PATHS=fast), \
            mock.patch.object(Bond._meta, "ordering", list(Bond._meta.ordering) + ["id"]):
        primary, third, down = build(size)
        with mock.patch.object(Aggregator, "status", status(down.pk)):
            if step == "recover":
                Aggregator.objects.get(pk=primary.pk).failover()
            labels = Labels(secrets())
            recorder = Recorder(labels)
            original = Signal.send

            def send(signal, sender, **named):
                recorder.signal(signal, sender, named)
                return original(signal, sender, **named)

            loggers = [logging.getLogger(name) for name in LOGGERS]
            levels = [logger.level for logger in loggers]
            for logger in loggers:
                logger.addHandler(recorder)
                logger.setLevel(logging.DEBUG)
            failing = Aggregator.objects.get(pk=primary.pk)
            try:
                with mock.patch.object(Signal, "send", send), connection.execute_wrapper(recorder.statement):
                    result = getattr(failing, step)()
            finally:
                for logger, level in zip(loggers, levels):
                    logger.removeHandler(recorder)
                    logger.setLevel(level)
            after = documents(labels)
    return {
        "result": labels.value(result),
        "signals": recorder.signals,
        "writes": recorder.writes,
        "notifies": recorder.notifies,
        "logs": recorder.logs,
        "documents": after,
    }


def digested(got):
    """The large parts of the larger fleet's record as digests of their
    canonical text: compared in full, stored small."""
    out = dict(got)
    out["documents"] = {key: hashlib.sha256(json.dumps(value, sort_keys=True).encode()).hexdigest()
                        for key, value in got["documents"].items()}
    return out


@pytest.mark.parametrize("fast", [True, False], ids=["shortcuts", "framework"])
@pytest.mark.parametrize("size", [3, 30])
@pytest.mark.parametrize("step", ["failover", "recover"])
def test_failover_and_recovery_record_as_pinned(step, size, fast):
    got = full = json.loads(json.dumps(record(step, size, fast)))
    if size > 3:
        got = digested(got)
    key = "%s %d" % (step, size)
    if os.environ.get("PIN_WRITE") and fast:
        pins = json.load(open(PIN)) if os.path.exists(PIN) else {}
        pins[key] = got
        with open(PIN, "w") as out:
            json.dump(pins, out, indent=0, sort_keys=True)
    pinned = json.load(open(PIN))[key]
    if os.environ.get("PIN_DUMP"):
        with open(os.path.join(os.environ["PIN_DUMP"], "%s-%s.json" % (key.replace(" ", "-"), fast)), "w") as out:
            json.dump(full, out, indent=0, sort_keys=True)
    for part in ("result", "signals", "writes", "notifies", "logs", "documents"):
        assert got[part] == pinned[part], part


def left_on(bond):
    """What a moved bond object holds besides its values: its attributes,
    its related objects loaded and its prefetched sets."""
    return {
        "attributes": sorted(k for k in vars(bond) if k != "_state"),
        "related": sorted(bond._state.fields_cache),
        "prefetched": sorted(getattr(bond, "_prefetched_objects_cache", {})),
        "space": sorted(k for k in vars(bond.space) if k != "_state"),
    }


@pytest.mark.parametrize("step", ["failover", "recover"])
def test_moved_bonds_are_left_as_the_framework_leaves_them(step):
    """The rows the moves share are taken off each bond again: the bonds a
    call returns hold what they hold with the shortcuts off."""
    held = {}
    for fast in (False, True):
        # Each run on the same fleet, rolled back after it.
        with transaction.atomic(), override_settings(ORVANE_FAST_PATHS=fast), \
                mock.patch.object(Bond._meta, "ordering", list(Bond._meta.ordering) + ["id"]):
            primary, third, down = build(7)
            with mock.patch.object(Aggregator, "status", status(down.pk)):
                if step == "recover":
                    Aggregator.objects.get(pk=primary.pk).failover()
                result = getattr(Aggregator.objects.get(pk=primary.pk), step)()
            moved = result if step == "failover" else result[0]
            assert moved
            held[fast] = [left_on(bond) for bond in moved]
            transaction.set_rollback(True)
    for fast_one, framework in zip(held[True], held[False]):
        assert {k: v for k, v in fast_one.items() if v != framework[k]} == {k: v for k, v in framework.items() if v != fast_one[k]}
