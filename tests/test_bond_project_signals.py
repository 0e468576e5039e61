"""The bond module's receivers of project signals, and the order in which
all its receivers are connected."""
import inspect
import logging
from unittest import mock

import pytest
from django.db import connection
from django.db.models.signals import post_delete, post_save, pre_save
from django.test.utils import CaptureQueriesContext

import factories
from framework import live_receivers
from ovcore.models import bond as bondmod
from ovcore.models.bond import Bond
from ovcore.signals import bond_moved
from ovsettings.signals import settings_changed

pytestmark = pytest.mark.django_db

BondSpeedTest = factories.model("ovspeedtest.BondSpeedTest")
LegSpeedTest = factories.model("ovspeedtest.LegSpeedTest")
SpeedTest = factories.model("ovspeedtest.SpeedTest")
Bonder = factories.model("ovnode.Bonder")
FlowCollector = factories.model("flowcollection.FlowCollector")
REASON = "Bond moved to another aggregator before test could complete."


@pytest.fixture
def tested_bond():
    """A bond with tests in every state, on itself and on two legs, and a
    queued test of another bond."""
    b = factories.bond()
    legs = [factories.leg(b), factories.leg(b)]
    tests = {
        "bond queued": BondSpeedTest.objects.create(bond=b, status="queued"),
        "bond completed": BondSpeedTest.objects.create(bond=b, status="completed"),
        "leg running": LegSpeedTest.objects.create(leg=legs[0], status="running"),
        "leg failed": LegSpeedTest.objects.create(leg=legs[0], status="failed"),
        "other leg queued": LegSpeedTest.objects.create(leg=legs[1], status="queued"),
        "other bond queued": BondSpeedTest.objects.create(bond=factories.bond(), status="queued"),
    }
    return b, tests


def test_a_moved_bond_cancels_its_pending_tests_only(tested_bond):
    b, tests = tested_bond
    bond_moved.send(sender=object(), instance=b, user="operator")
    state = {name: (t.status, t.reason) for name, t in tests.items() for t in [SpeedTest.objects.get(pk=t.pk)]}
    assert state == {
        "bond queued": ("cancelled", REASON),
        "bond completed": ("completed", ""),
        "leg running": ("cancelled", REASON),
        "leg failed": ("failed", ""),
        "other leg queued": ("cancelled", REASON),
        "other bond queued": ("queued", ""),
    }


def test_bond_tests_are_cancelled_before_leg_tests_and_an_error_stops(tested_bond):
    b, tests = tested_bond
    seen = []

    def cancel(test, *args, **kwargs):
        seen.append((test.pk,) + args + tuple(kwargs.items()))
        if len(seen) == 2:
            raise RuntimeError("cancel failed")

    with mock.patch.object(SpeedTest, "cancel", cancel):
        with pytest.raises(RuntimeError, match="cancel failed"):
            bond_moved.send(sender=Bond, instance=b, user=None)
    assert seen == [(tests["bond queued"].pk, REASON), (tests["leg running"].pk, REASON)]


def test_leg_tests_are_cancelled_leg_by_leg_in_one_query_however_many_legs():
    """Leg by leg in the legs' order, each leg's tests in theirs: a later
    leg's test made first still comes after the first leg's."""
    counts = []
    for n in (2, 5):
        b = factories.bond()
        legs = [factories.leg(b) for _ in range(n)]
        made = [LegSpeedTest.objects.create(leg=leg, status="queued") for leg in reversed(legs)]
        made += [LegSpeedTest.objects.create(leg=leg, status="running") for leg in legs]
        expected = sorted(made, key=lambda t: (t.leg_id, t.pk))
        seen = []
        with mock.patch.object(SpeedTest, "cancel", lambda test, reason: seen.append(test.pk)):
            with CaptureQueriesContext(connection) as queries:
                bond_moved.send(sender=Bond, instance=b, user=None)
        assert seen == [t.pk for t in expected]
        counts.append(len(queries))
    assert counts[0] == counts[1]


def test_a_moved_bond_without_tests_or_legs():
    b = factories.bond()
    with mock.patch.object(SpeedTest, "cancel") as cancel:
        bond_moved.send(sender=Bond, instance=b, user=None)
    cancel.assert_not_called()


@pytest.fixture
def collected():
    """Bonds with two, none and one flow collector, and a recorder of their
    bonders' handlers."""
    collectors = [FlowCollector.objects.create(name="fc%d" % n, address="192.0.2.%d" % n) for n in (1, 2)]
    bonds = [factories.bond(), factories.bond(), factories.bond()]
    bonds[0].flow_collectors.add(*collectors)
    bonds[2].flow_collectors.add(collectors[1])
    seen = []

    def handler(bonder, *args, **kwargs):
        seen.append((bonder.pk,) + args + tuple(kwargs.items()))

    with mock.patch.object(Bonder, "flow_collector_updated_handler", handler):
        yield bonds, seen


def test_a_changed_flow_collection_aggregate_updates_bonds_with_collectors(collected, caplog):
    bonds, seen = collected
    with caplog.at_level(logging.INFO, logger=bondmod.logger.name):
        settings_changed.send(sender=object(), changes={"other": (1, 2), "flow_collection_aggregate": (False, True)})
    assert sorted(seen) == sorted([(bonds[0].bonder_id,), (bonds[2].bonder_id,)])
    [record] = [r for r in caplog.records if r.name == bondmod.logger.name]
    assert (record.levelno, record.msg, record.args) == (
        logging.INFO, "Changing flow collection aggregate from %s to %s", (False, True))


@pytest.mark.parametrize("changes, error", [
    ({"other": (1, 2)}, None),
    ({}, None),
    ({"flow_collection_aggregate": (1, 2, 3)}, ValueError),
    ({"flow_collection_aggregate": (1,)}, ValueError),
    ({"flow_collection_aggregate": 7}, TypeError),
])
def test_other_changes_and_malformed_values(collected, caplog, changes, error):
    _, seen = collected
    with caplog.at_level(logging.INFO, logger=bondmod.logger.name):
        if error:
            with pytest.raises(error, match="unpack"):
                settings_changed.send(sender=None, changes=changes)
        else:
            settings_changed.send(sender=None, changes=changes)
    assert seen == [] and not [r for r in caplog.records if r.name == bondmod.logger.name]


def module_receivers(signal, sender):
    return [r.__name__ for r in live_receivers(signal, sender) if getattr(r, "__module__", "") == bondmod.__name__]


def test_receivers_run_in_connection_order_for_their_senders():
    status = factories.model("ovcore.BondStatus")
    assert module_receivers(post_save, Bond)[-1] == "notify_aggregators_on_bond_save"
    assert module_receivers(post_delete, Bond) == ["notify_aggregators_on_bond_delete"]
    assert module_receivers(post_save, status) == module_receivers(post_delete, status) == []
    assert "create_bond_status" in module_receivers(pre_save, Bond)
    for sender in (Bond, object(), None):
        assert module_receivers(bond_moved, sender) == ["cancel_pending_speed_tests"]
        assert module_receivers(settings_changed, sender) == ["update_bond_if_flow_collection_aggregate_changed"]
    doc = bondmod.update_bond_if_flow_collection_aggregate_changed.__doc__
    assert doc.strip().endswith("Find any bond that has a flow collector and make it handle this update")
    for name in ("notify_aggregators_on_bond_save", "notify_aggregators_on_bond_delete",
                 "cancel_pending_speed_tests", "update_bond_if_flow_collection_aggregate_changed"):
        assert str(inspect.signature(getattr(bondmod, name))) == "(sender, **kwargs)"
