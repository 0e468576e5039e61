"""What a failover and a recovery of three bonds send and write, pinned
as recorded: the signals with their keywords in order and the rows written
in order, with keys and times replaced by stable labels."""
import datetime
import decimal
import ipaddress
import json
import os
import re
from unittest import mock

import pytest
from django.db import connection, models
from django.dispatch import Signal
from django.test.utils import CaptureQueriesContext

import factories
from ovcore.models.bond import Bond
from ovnode.models.aggregator import Aggregator

pytestmark = pytest.mark.django_db

PIN = os.path.join(os.path.dirname(__file__), "pins", "failover_three_bonds.json")
WRITE = re.compile(r"^\s*(INSERT|UPDATE|DELETE)\b")
# The tunnel keys each new bond draws.
RANDOM_KEY = re.compile(r"\b[A-Za-z0-9]{30}\b")


def masked(text):
    """Numbers (keys, addresses the factories count up) and drawn keys out
    of a text: what other tests made before changes them. Django 5.2 writes
    JSON values cast to jsonb, 3.2 and 4.2 without the cast: the statements
    are compared without it."""
    text = re.sub(r"'\d{4}-\d\d-\d\d[^']*'", "<time>", text)
    text = text.replace("'::jsonb", "'")
    return RANDOM_KEY.sub("<key>", re.sub(r"\b\d+\b", "<n>", text))


class Labels:
    """Keys as the order in which their rows were first met, per table."""

    def __init__(self):
        self.seen = {}

    def model(self, obj):
        table = obj._meta.db_table
        return "%s#%s" % (table, self.key(table, obj.pk))

    def key(self, table, pk):
        keys = self.seen.setdefault(table, {})
        return keys.setdefault(pk, len(keys) + 1) if pk is not None else None

    def value(self, value):
        if isinstance(value, models.Model):
            return self.model(value)
        if isinstance(value, dict):
            return [[str(k), self.value(v)] for k, v in value.items()]
        if isinstance(value, (list, tuple, set, frozenset)) and not isinstance(value, str):
            items = [self.value(v) for v in value]
            return sorted(items, key=repr) if isinstance(value, (set, frozenset)) else items
        if isinstance(value, models.QuerySet):
            return "queryset of %s" % value.model._meta.db_table
        if isinstance(value, (datetime.datetime, datetime.date)):
            return "<time>"
        if isinstance(value, type):
            return value.__name__
        if isinstance(value, str):
            return masked(value)
        if value is None or isinstance(value, bool):
            return value
        if isinstance(value, (int, float)):
            return type(value).__name__
        if isinstance(value, (decimal.Decimal, ipaddress._BaseAddress, ipaddress._BaseNetwork)):
            return masked(str(value))
        return type(value).__name__


def record(step, size=3):
    mesh = factories.space(name="pin-mesh", key="pinmesh")
    factories.private_wan(mesh)
    primary = factories.with_status(factories.aggregator(name="pin-primary"), version="6.1",
                                    openvpn_connected=True)
    secondary = factories.with_status(factories.aggregator(name="pin-secondary"), version="6.1",
                                      openvpn_connected=True)
    for n in range(size):
        bond = factories.bond(primary, space=mesh, secondary_aggregator=secondary, aggregator_failback=True)
        factories.interface_leg(bond, addressings=("dhcp", "static"))
        factories.connected_ip(bond, ip="10.9.%d.1/24" % n)
        factories.route(bond, network="172.31.%d.0/24" % n)
    primary = Aggregator.objects.get(pk=primary.pk)
    if step == "recover":
        with mock.patch.object(Aggregator, "status", new_callable=mock.PropertyMock, return_value="up"):
            primary.failover()
        primary = Aggregator.objects.get(pk=primary.pk)
    labels = Labels()
    labels.model(primary), labels.model(secondary)
    sent = []
    names = {}
    for module in ("ovcore.signals", "ovconfig.signals", "ovsettings.signals", "django.db.models.signals"):
        mod = __import__(module, fromlist=["*"])
        for name, obj in vars(mod).items():
            if isinstance(obj, Signal):
                names.setdefault(id(obj), name)
    original = Signal.send

    def send(signal, sender, **named):
        # How many rows are read is not what a receiver is told of.
        if names.get(id(signal)) not in ("pre_init", "post_init"):
            sent.append([names.get(id(signal), "?"), labels.value(sender),
                     [[k, labels.value(v)] for k, v in named.items()]])
        return original(signal, sender, **named)

    with mock.patch.object(Signal, "send", send), \
            mock.patch.object(Aggregator, "status", new_callable=mock.PropertyMock, return_value="up"), \
            CaptureQueriesContext(connection) as queries:
        getattr(primary, step)()
    written = []
    for query in queries.captured_queries:
        sql = query["sql"]
        if WRITE.match(sql):
            # Values inside the text: times and keys vary between runs.
            sql = masked(sql)
            written.append(sql)
    return {"signals": sent, "written": written}


@pytest.mark.parametrize("step", ["failover", "recover"])
def test_failover_and_recovery_send_and_write_as_pinned(step):
    got = json.loads(json.dumps(record(step), default=str))
    if os.environ.get("PIN_WRITE"):
        pins = json.load(open(PIN)) if os.path.exists(PIN) else {}
        pins[step] = got
        with open(PIN, "w") as out:
            json.dump(pins, out, indent=1, sort_keys=True)
    assert got == json.load(open(PIN))[step]
