"""A save or delete that writes several rows and fails inside the caller's
transaction leaves none of them: the caller catches the error, goes on and
commits, and finds nothing of the failed save stored, the instance as it was
before the save, and a retry that stores exactly one set of rows. A commit
hook that raises after the commit leaves the committed rows as they are."""
import contextlib
import ipaddress
from unittest import mock

import pytest
from django.apps import apps
from django.core.exceptions import ValidationError
from django.db import DatabaseError, connection, transaction
from django.db.models import signals
from django.test import override_settings

import factories
from ovcore.models.bond import Bond
from ovcore.models.meshplan import ManagedMeshGatewayAggregator, MeshPlan, SpaceRoutingGroupVLANAssignment
from ovnode.models.aggregator import Aggregator
from ovnode.models.bonder import Bonder

pytestmark = pytest.mark.django_db(transaction=True)


class Failed(Exception):
    pass


def fail(*args, **kwargs):
    raise Failed()


def rows():
    """How many rows every table of the project holds."""
    return {m._meta.label: m._base_manager.count() for m in apps.get_models()
            if not m._meta.proxy and m._meta.managed}


# Queues of pending work whose rows coalesce per node: how many a save adds
# hangs on what is queued already, not on the save alone.
QUEUES = {"ovconfig.ConfigUpdate", "ovnode.TaskCall"}


def added(since):
    return {k: v - since[k] for k, v in rows().items() if k not in QUEUES}


def instance_state(obj):
    own = vars(obj)
    fields = {f.attname: own.get(f.attname, "<unloaded>") for f in obj._meta.concrete_fields}
    cache = {k: id(v) for k, v in obj._state.fields_cache.items()}
    return fields, cache, obj._state.adding, obj._state.db


@pytest.fixture
def world():
    """A managed mesh in one routing group: two aggregators (one with a
    managed trunk, both assigned the space's VLAN), a bond on the first."""
    space = factories.space()
    plan = factories.private_wan(space)
    rg = factories.routing_group()
    a = factories.aggregator(name="A", routing_group_=rg, space=space)
    b = factories.aggregator(name="B", routing_group_=rg, space=space)
    factories.ethernet_interface(a, managed_trunk_interface=True)
    assignment = SpaceRoutingGroupVLANAssignment.objects.create(mesh_plan=plan, routing_group=rg, vlan_id=10)
    bond = factories.bond(aggregator_=a, space=space)
    return {"space": space, "plan": plan, "rg": rg, "A": a, "B": b, "assignment": assignment, "bond": bond}


# Each kind: (model whose row is the save's own, make the object in the
# state the operation starts from, the operation). A make() is called twice:
# once for the failing object, once for a twin stored cleanly, whose rows
# are the one set a retry must add.
def _new_bond(w):
    return Bond(aggregator=w["A"], space=w["space"])


def _edited_bond(w):
    bond = factories.bond(aggregator_=w["A"], space=w["space"])
    bond = Bond.objects.get(pk=bond.pk)
    bond.aggregator, bond.debug = w["B"], True
    return bond


def _new_aggregator(w):
    return Aggregator(name=factories._numbered("agg", next(factories._seq)), ip=factories._aggregator_ip(
        next(factories._seq)), routing_group=w["rg"], space=w["space"])


def _edited_aggregator(w):
    agg = factories.aggregator(routing_group_=w["rg"], space=w["space"])
    agg = Aggregator.objects.get(pk=agg.pk)
    agg.wireguard_key, agg.routing_group = "x" * 43 + "=", factories.routing_group()
    return agg


def _new_bonder(w):
    return Bonder(name=factories._numbered("bonder", next(factories._seq)))


def _edited_bonder(w):
    bonder = Bonder.objects.get(pk=factories.bonder().pk)
    bonder.name, bonder.dns_servers = bonder.name + "-renamed", "192.0.2.53"
    return bonder


def _edited_plan(w):
    plan = MeshPlan.objects.get(pk=w["plan"].pk)
    plan.mode = "full_mesh" if plan.mode != "full_mesh" else "managed_mesh"
    plan.enabled = not plan.enabled
    return plan


def _new_assignment(w):
    space = factories.space()
    return SpaceRoutingGroupVLANAssignment(mesh_plan=factories.private_wan(space), routing_group=w["rg"],
                                           vlan_id=100 + next(factories._seq) % 3000)


def _edited_assignment(w):
    row = _new_assignment(w)
    row.save()
    row = SpaceRoutingGroupVLANAssignment.objects.get(pk=row.pk)
    row.vlan_id += 3000
    return row


def _new_gateway(w):
    agg = factories.aggregator(routing_group_=w["rg"], space=w["space"])
    factories.ethernet_interface(agg, managed_trunk_interface=True)
    return ManagedMeshGatewayAggregator(mesh_plan=w["plan"], aggregator=agg)


def _stored(make):
    def stored(w):
        obj = make(w)
        obj.save()
        return type(obj)._base_manager.get(pk=obj.pk)
    return stored


SAVE = lambda obj: obj.save()  # noqa: E731
DELETE = lambda obj: obj.delete()  # noqa: E731

KINDS = {
    "new bond": (Bond, _new_bond, SAVE),
    "edited bond": (Bond, _edited_bond, SAVE),
    "deleted bond": (Bond, _stored(_new_bond), DELETE),
    "new aggregator": (Aggregator, _new_aggregator, SAVE),
    "edited aggregator": (Aggregator, _edited_aggregator, SAVE),
    "deleted aggregator": (Aggregator, _stored(_new_aggregator), DELETE),
    "new bonder": (Bonder, _new_bonder, SAVE),
    "edited bonder": (Bonder, _edited_bonder, SAVE),
    "deleted bonder": (Bonder, _stored(_new_bonder), DELETE),
    "edited mesh plan": (MeshPlan, _edited_plan, SAVE),
    "new VLAN assignment": (SpaceRoutingGroupVLANAssignment, _new_assignment, SAVE),
    "edited VLAN assignment": (SpaceRoutingGroupVLANAssignment, _edited_assignment, SAVE),
    "deleted VLAN assignment": (SpaceRoutingGroupVLANAssignment, _stored(_new_assignment), DELETE),
    "new gateway row": (ManagedMeshGatewayAggregator, _new_gateway, SAVE),
    "deleted gateway row": (ManagedMeshGatewayAggregator, _stored(_new_gateway), DELETE),
}


@contextlib.contextmanager
def receiver(signal, model, fn):
    signal.connect(fn, sender=model, dispatch_uid="failing")
    try:
        yield
    finally:
        signal.disconnect(sender=model, dispatch_uid="failing")


@contextlib.contextmanager
def database_refusal(model, deleting):
    """A trigger that makes the database refuse the write of the row."""
    table = connection.ops.quote_name(model._meta.db_table)
    what = "DELETE" if deleting else "INSERT OR UPDATE"
    with connection.cursor() as cursor:
        cursor.execute("CREATE FUNCTION refuse_row() RETURNS trigger LANGUAGE plpgsql AS "
                       "$$ BEGIN RAISE EXCEPTION 'refused'; END $$")
        cursor.execute("CREATE TRIGGER refuse_row BEFORE %s ON %s FOR EACH ROW EXECUTE FUNCTION refuse_row()"
                       % (what, table))
    try:
        yield
    finally:
        with connection.cursor() as cursor:
            cursor.execute("DROP TRIGGER refuse_row ON %s" % table)
            cursor.execute("DROP FUNCTION refuse_row()")


def failure(point, model, deleting):
    if point == "before the write":
        return receiver(signals.pre_delete if deleting else signals.pre_save, model, fail), Failed
    if point == "the database refusing the row":
        return database_refusal(model, deleting), DatabaseError
    if point == "after the write":
        return receiver(signals.post_delete if deleting else signals.post_save, model, fail), Failed
    if point == "the baseline write":
        return mock.patch.object(model, "save_new_configuration", fail), Failed
    raise AssertionError(point)


POINTS = ["before the write", "the database refusing the row", "after the write", "the baseline write"]
# The saves that write a configuration baseline of their own.
WITH_BASELINE = {"new bond", "edited bond"}

CASES = [pytest.param(kind, point, id="%s-%s" % (kind, point)) for kind in KINDS for point in POINTS
         if point != "the baseline write" or kind in WITH_BASELINE]


@pytest.fixture
def net():
    with override_settings(TUNNEL_NETWORK=ipaddress.ip_network("10.0.0.0/22")):
        yield


def caller(in_transaction):
    return transaction.atomic() if in_transaction else contextlib.nullcontext()


IN_TRANSACTION = pytest.mark.parametrize("in_transaction", [True, False], ids=["in-transaction", "autocommit"])


@IN_TRANSACTION
@pytest.mark.parametrize("kind, point", CASES)
def test_a_failed_save_leaves_nothing_and_a_retry_stores_it_once(world, net, kind, point, in_transaction):
    model, make, operation = KINDS[kind]
    deleting = operation is DELETE
    obj = make(world)
    stored_before = rows()
    before = instance_state(obj)
    patch, error = failure(point, model, deleting)
    with caller(in_transaction):
        with patch, pytest.raises(error):
            operation(obj)
        # The caller's transaction goes on and commits.
        factories.routing_group(name="after the failure")
    after = rows()
    after["ovcore.RoutingGroup"] -= 1
    assert after == stored_before
    assert instance_state(obj) == before

    twin = make(world)
    twin_before = rows()
    operation(twin)
    one_set = added(twin_before)

    retry_before = rows()
    with caller(in_transaction):
        operation(obj)
    assert added(retry_before) == one_set
    if not deleting:
        stored = model._base_manager.get(pk=obj.pk)
        assert [f.value_to_string(stored) for f in model._meta.concrete_fields] == \
               [f.value_to_string(obj) for f in model._meta.concrete_fields]


@IN_TRANSACTION
@pytest.mark.parametrize("kind", list(KINDS))
def test_a_raising_commit_hook_of_another_receiver_leaves_the_committed_rows(world, net, kind, in_transaction):
    model, make, operation = KINDS[kind]
    deleting = operation is DELETE

    def hook(sender, **kwargs):
        transaction.on_commit(fail)

    obj = make(world)
    twin = make(world)
    twin_before = rows()
    operation(twin)
    one_set = added(twin_before)
    stored_before = rows()
    with receiver(signals.post_delete if deleting else signals.post_save, model, hook), pytest.raises(Failed):
        with caller(in_transaction):
            operation(obj)
    assert added(stored_before) == one_set
    assert (obj.pk is None) == deleting and not obj._state.adding


@pytest.mark.parametrize("field", ["ipv4_excluded_addresses", "ipv6_excluded_addresses"])
@pytest.mark.parametrize("value", [b"", b"10.0.0.1", bytearray(b""), memoryview(b"")])
def test_bytes_in_an_address_array_are_refused_by_full_clean(world, field, value):
    row = SpaceRoutingGroupVLANAssignment(mesh_plan=world["plan"], routing_group=factories.routing_group(),
                                          vlan_id=40, **{field: value})
    with pytest.raises(ValidationError) as excinfo:
        row.full_clean()
    assert excinfo.value.message_dict[field] == ["Enter a valid value."]
    wrong_type = SpaceRoutingGroupVLANAssignment(mesh_plan=world["plan"], routing_group=factories.routing_group(),
                                                 vlan_id=40, **{field: {"10.0.0.1"}})
    with pytest.raises(ValidationError) as other:
        wrong_type.full_clean()
    assert other.value.message_dict[field] == excinfo.value.message_dict[field]
