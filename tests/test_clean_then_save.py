"""Hostile values in the fields the modules declare, as a form or an API
handler might send them: `full_clean()` refuses them with a
`ValidationError` only, and what it lets through is stored by `save()` and
reads back unchanged."""
import math

import pytest
from django.contrib.postgres.fields import ArrayField
from django.core.exceptions import ValidationError
from django.db import models, transaction
from hypothesis import HealthCheck, given, settings, strategies as st

import factories

pytestmark = [
    pytest.mark.django_db,
    # A boolean in an address field reads as the integer address; Python
    # warns about bool standing in for int there.
    pytest.mark.filterwarnings("ignore:__int__ returned non-int:DeprecationWarning"),
]

EXAMPLES = settings(max_examples=200, deadline=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])

texts = st.one_of(
    st.text(max_size=12),
    st.sampled_from(["", "\x00", "a\x00b", '"', "'", "{", "}", "{}", "a;b", "nan", "inf", "1e999", "-1",
                     "999.1.1.1", "10.0.0.1", "10.0.0.0/24", "fd00::1", "wrr", "managed_mesh", "x" * 300]),
)
huge_ints = st.one_of(st.integers(-2 ** 70, 2 ** 70), st.sampled_from([0, -1, 2 ** 31, 2 ** 63, -2 ** 63 - 1]))
floats = st.one_of(st.floats(allow_nan=True, allow_infinity=True), st.sampled_from([math.nan, math.inf, -math.inf]))
ids = st.one_of(st.none(), st.sampled_from([0, -1, 2 ** 31 - 1, 2 ** 40, "abc", "1", 1.5]))


def values_for(field):
    """Hostile values for one field, of every kind its callers could send."""
    if field.is_relation:
        return ids
    if isinstance(field, ArrayField):
        # Django's own array field reads a text as JSON and fails on one
        # that is not, before any model code runs.
        return st.one_of(st.none(), st.lists(st.one_of(texts, huge_ints, st.none()), max_size=3))
    anything = [st.none(), texts, st.booleans()]
    if isinstance(field, models.FloatField):
        anything += [floats, huge_ints]
    elif isinstance(field, (models.IntegerField, models.BooleanField)):
        # Django's own integer field fails on an infinite float with
        # OverflowError before any model code runs.
        anything += [huge_ints, st.floats(allow_nan=True, allow_infinity=False)]
    elif isinstance(field, (models.CharField, models.TextField)):
        anything += [huge_ints]
    else:
        anything += [st.lists(texts, max_size=3)]
    return st.one_of(*anything)


def hostile_fields(model, skip=()):
    fields = [f for f in model._meta.local_concrete_fields
              if not f.primary_key and f.name not in skip and not isinstance(f, models.DateTimeField)]
    return st.lists(st.sampled_from(fields), min_size=1, max_size=4, unique=True).flatmap(
        lambda chosen: st.fixed_dictionaries({f.attname: values_for(f) for f in chosen}))


def field_of(model, attname):
    return next(f for f in model._meta.concrete_fields if f.attname == attname)


def comparable(field, value):
    value = field.to_python(value)
    if field.null and value in field.empty_values:
        return None  # a blank value is stored as NULL where the column allows it
    if isinstance(value, tuple):
        value = list(value)  # an array field stores a tuple as a list
    return value if value is None or isinstance(value, (bool, int, float, str, list)) else str(value)


def clean_then_save(build, rows, values):
    """The errors full_clean() names, or None once the row it let through was
    stored and read back unchanged."""
    # One savepoint per example: each starts from the same rows.
    with transaction.atomic():
        instance = build(rows)
        model = type(instance)
        for name, value in values.items():
            setattr(instance, name, value)
        try:
            instance.full_clean()
        except ValidationError as e:
            transaction.set_rollback(True)
            return e.message_dict
        expected = {name: comparable(field_of(model, name), getattr(instance, name)) for name in values}
        instance.save()
        stored = model.objects.get(pk=instance.pk)
        for name, value in expected.items():
            if name in SET_BY_SAVE:
                continue
            assert comparable(field_of(model, name), getattr(stored, name)) == value, name
        transaction.set_rollback(True)


@pytest.fixture
def rows():
    agg = factories.aggregator()
    return {"aggregator": agg, "bonder": factories.bonder(), "space": factories.space(),
            "group": factories.routing_group()}


def new_bond(rows):
    agg = rows["aggregator"]
    return factories.model("ovcore.Bond")(aggregator=agg, current_aggregator=agg, bonder=factories.bonder())


def new_aggregator(rows):
    return factories.model("ovnode.Aggregator")(name="agg-h", ip="192.0.2.201", routing_group=rows["group"])


def new_bonder(rows):
    return factories.model("ovnode.Bonder")(name="bonder-h")


def stored_plan(rows):
    return type(rows["space"].private_wan).objects.get(pk=rows["space"].private_wan.pk)


def new_vlan(rows):
    return factories.model("ovcore.SpaceRoutingGroupVLANAssignment")(
        mesh_plan=rows["space"].private_wan, routing_group=rows["group"], vlan_id=7)


def new_vlan_with_pool(rows):
    vlan = new_vlan(rows)
    vlan.ipv4_address_pool, vlan.ipv4_static_address, vlan.ipv4_gateway_address = (
        "10.0.0.0/24", "10.0.0.5/24", "10.0.0.1")
    return vlan


def new_gateway(rows):
    return factories.model("ovcore.ManagedMeshGatewayAggregator")(mesh_plan=rows["space"].private_wan,
                                                                 aggregator=rows["aggregator"])


# The status rows and the node behind a node are made by the save.
SKIP = ("bond_status", "aggregator_status", "bonder_status", "node_ptr", "bonder")
# Chosen by the save itself: the bond's current aggregator and tunnel pair.
SET_BY_SAVE = {"current_aggregator_id", "tunnel_subnet"}


@pytest.mark.parametrize("build, label", [
    (new_bond, "ovcore.Bond"),
    (new_aggregator, "ovnode.Aggregator"),
    (new_bonder, "ovnode.Bonder"),
    (stored_plan, "ovcore.MeshPlan"),
    (new_vlan, "ovcore.SpaceRoutingGroupVLANAssignment"),
], ids=["bond", "aggregator", "bonder", "meshplan", "vlan"])
def test_full_clean_refuses_with_validation_errors_only_and_what_passes_is_stored(rows, build, label):
    @EXAMPLES
    @given(values=hostile_fields(factories.model(label), SKIP))
    def check(values):
        clean_then_save(build, rows, values)

    check()


# Values of the wrong kind for each kind of field, as a caller could send
# them: each is refused with a `ValidationError` naming its field, or stored
# and read back as given.
COMMON = [[], {}, (), set(), b"1", b"\xff\xfe", "\ud800", "a\udcffb", object()]
NUMBERS = [math.inf, -math.inf, math.nan, 2 ** 70, -2 ** 70, 1e300, "abc", "1e999"]
HOSTILE = {
    "relation": [math.inf, -math.inf, math.nan, "", "abc", 1.5, 2 ** 70, b"", [1]],
    "array": [5, "not json", "5", "{}", {}, {"10.0.0.1": 1}, {"10.0.0.1"}, [b"10.0.0.1"], ["\ud800"], [[]],
              [{}], [math.inf]],
    "integer": NUMBERS + [1.5, True],
    "float": NUMBERS + [2 ** 2000, True],
    "boolean": NUMBERS + ["maybe", 2],
    "text": NUMBERS + [b"x", ["x"], {"a": 1}],
    "datetime": NUMBERS + [5, "yesterday", "2026-13-01 00:00", b"2026-01-01"],
    "address": NUMBERS + [5, "999.1.1.1", "10.0.0.0/33", b"10.0.0.1", bytearray(b"10.0.0.1")],
}
KINDS = [(ArrayField, "array"), (models.BooleanField, "boolean"), (models.FloatField, "float"),
         (models.IntegerField, "integer"), (models.DateTimeField, "datetime"), (models.CharField, "text"),
         (models.TextField, "text")]


def kind_of(field):
    if field.is_relation:
        return "relation"
    for cls, kind in KINDS:
        if isinstance(field, cls):
            return kind
    return "address"  # the address fields are the rest


TABLE_MODELS = [
    (new_bond, "ovcore.Bond"),
    (new_aggregator, "ovnode.Aggregator"),
    (new_bonder, "ovnode.Bonder"),
    (stored_plan, "ovcore.MeshPlan"),
    (new_vlan, "ovcore.SpaceRoutingGroupVLANAssignment"),
    (new_vlan_with_pool, "ovcore.SpaceRoutingGroupVLANAssignment"),
    (new_gateway, "ovcore.ManagedMeshGatewayAggregator"),
]


def table_fields(label, kind):
    model = factories.model(label)
    return [f for f in model._meta.local_concrete_fields
            if not f.primary_key and f.name not in SKIP and kind_of(f) == kind]


TABLE = [(build, label, kind) for build, label in TABLE_MODELS for kind in HOSTILE if table_fields(label, kind)]


@pytest.mark.parametrize("build, label, kind", TABLE, ids=["%s-%s" % (b.__name__, k) for b, _, k in TABLE])
def test_hostile_values_of_every_field_are_refused_on_that_field_or_stored_as_given(rows, build, label, kind):
    unnamed = []
    for field in table_fields(label, kind):
        for value in COMMON + HOSTILE[kind]:
            errors = clean_then_save(build, rows, {field.attname: value})
            # A value its field reads may fail a check filed on another.
            if errors is not None and field.name not in errors and not reads(build(rows), field, value):
                unnamed.append((field.name, value, errors))
    assert unnamed == []


def reads(instance, field, value):
    try:
        with transaction.atomic():
            field.clean(value, instance)
            transaction.set_rollback(True)
    except Exception:
        return False
    return True
