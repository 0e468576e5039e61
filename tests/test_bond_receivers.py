"""The receivers around the write of a bond's row: the stored copy, the
routing delegations after a move between spaces and the new bonder's
password. Bonds are written the way the framework writes them, so only the
receivers act."""
import inspect
from unittest import mock

import pytest
from django.db.models.signals import post_save, pre_save

import factories
from framework import live_receivers
from ovcore.models import bond as module
from ovcore.models.bond import Bond
from ovnode.models.bonder import Bonder

pytestmark = pytest.mark.django_db


def own_receivers(signal, sender):
    return [r.__name__ for r in live_receivers(signal, sender) if getattr(r, "__module__", "") == module.__name__]


def test_wiring_order_and_senders():
    assert own_receivers(pre_save, Bond)[:2] == ["retrieve_old_instance", "create_bond_status"]
    assert own_receivers(post_save, Bond)[:2] == ["update_bond_routing_delegations", "set_bonder_authorization"]
    assert own_receivers(pre_save, Bonder) == own_receivers(post_save, Bonder) == []
    for name in ("retrieve_old_instance", "update_bond_routing_delegations", "set_bonder_authorization"):
        assert str(inspect.signature(getattr(module, name))) == "(sender, **kwargs)"


def preseed(space, password):
    setup = space.node_setup
    setup.preseed_root_password = password
    setup.save()


@pytest.fixture
def delegations():
    with mock.patch.object(Bond, "update_routing_delegations", create=True) as update:
        yield update


def test_old_copy_holds_the_row_before_each_write(delegations):
    b = factories.bond(note="first")
    assert not hasattr(b, "_old_instance")
    b.note = "second"
    factories.store(b)
    first_copy = b._old_instance
    assert first_copy.note == "first" and first_copy is not b
    b.note = "third"
    factories.store(b)
    assert b._old_instance.note == "second" and first_copy.note == "first"


def test_a_raw_write_loads_no_copy_and_keeps_the_last_one(delegations):
    b = factories.bond(note="first")
    b.note = "second"
    factories.store(b)
    kept = b._old_instance
    delegations.reset_mock()
    b.note = "third"
    b.save_base(raw=True)
    assert b._old_instance is kept
    # The delegations still follow the copy that the object carries.
    assert delegations.call_args_list == [mock.call(kept.space)]


def test_a_bond_with_an_id_but_no_row_writes_nothing():
    b = Bond(id=424242, aggregator=factories.aggregator(), bonder=factories.bonder(), tunnel_subnet="100.64.8.0")
    b.current_aggregator = b.aggregator
    statuses = factories.model("ovcore.BondStatus").objects.count()
    with pytest.raises(Bond.DoesNotExist):
        super(Bond, b).save()
    assert factories.model("ovcore.BondStatus").objects.count() == statuses


@pytest.mark.parametrize("move", [True, False])
def test_routing_delegations_get_the_space_of_the_stored_copy(delegations, move):
    old, new = factories.space(), factories.space()
    b = factories.bond(space=old)
    assert delegations.call_args_list == []  # a new bond carries no copy
    if move:
        b.space = new
    factories.store(b)
    assert delegations.call_args_list == [mock.call(old)]


def test_new_bonder_gets_the_preseed_password_once():
    space = factories.space()
    preseed(space, "install-me")
    b = factories.bond(space=space)
    authorization = Bonder.objects.get(pk=b.bonder_id).authorization
    assert authorization.password == "install-me"
    preseed(space, "changed")
    authorization.password = "own"
    authorization.save()
    factories.store(b)
    assert Bonder.objects.get(pk=b.bonder_id).authorization.password == "own"


@pytest.mark.parametrize("kwargs", [{"created": True, "raw": True}, {"created": False, "raw": False}])
def test_password_is_left_alone_on_raw_and_later_saves(kwargs):
    b = factories.bond()
    preseed(b.space, "new")
    module.set_bonder_authorization(sender=Bond, instance=b, **kwargs)
    assert b.bonder.authorization.password != "new"


def test_a_bond_without_bonder_gets_no_password():
    assert module.set_bonder_authorization(sender=Bond, instance=Bond(), created=True, raw=False) is None


def test_a_space_without_node_setup_fails_after_the_row_is_written():
    from django.core.exceptions import ObjectDoesNotExist

    space = factories.space()
    space.node_setup.delete()
    space = factories.model("ovcore.Space").objects.get(pk=space.pk)
    b = Bond(space=space, aggregator=factories.aggregator(), bonder=factories.bonder(), tunnel_subnet="100.64.8.0")
    b.current_aggregator = b.aggregator
    with pytest.raises(ObjectDoesNotExist):
        factories.store(b)
    assert Bond.objects.filter(pk=b.pk).exists()
