"""Leg MTU detection over a bond and the announcement that all of a bond's
active legs are up."""
import logging
from unittest import mock

import pytest

import factories
from ovcore.models.bond import Bond
from ovcore.models.leg import Leg, LegStatus
from ovcore.signals import bond_active_legs_up

pytestmark = pytest.mark.django_db


def fresh(bond):
    return Bond.objects.get(pk=bond.pk)


@pytest.fixture
def bond():
    return factories.bond()


def versions(bond, bonder, aggregator):
    factories.node_status(bond.bonder, version=bonder)
    factories.node_status(bond.current_aggregator, version=aggregator)
    return fresh(bond)


def leg(bond, mode="active", agg="up", bonder="up"):
    """A leg of `bond` in link mode `mode` whose two ends report these states."""
    return factories.leg(bond, link_mode=mode, aggregator_status=LegStatus.objects.create(state=agg),
                         bonder_status=LegStatus.objects.create(state=bonder))


@pytest.fixture
def asked():
    """The legs asked to detect their MTUs, with the arguments they got."""
    calls = []

    def detect_mtus(self, *args, **kwargs):
        calls.append((self.pk, args, kwargs))

    with mock.patch.object(Leg, "detect_mtus", detect_mtus):
        yield calls


class TestDetectLegMtus:
    @pytest.mark.parametrize("bonder, aggregator", [
        ("", "2015.1"), ("2015.1", ""), ("2014.2", "2015.4"), ("2015.4", "2014.2"), ("", ""),
    ])
    def test_without_the_capability_no_leg_is_asked(self, bond, asked, bonder, aggregator):
        leg(bond)
        assert versions(bond, bonder, aggregator).detect_leg_mtus() is False
        assert asked == []

    def test_every_active_leg_gets_the_arguments_unchanged(self, bond, asked):
        legs = [leg(bond), leg(bond, "idle"), leg(bond, "offline"), factories.interface_leg(bond)]
        capable = versions(bond, "2015.1", "6.1")
        assert capable.detect_leg_mtus(5, force=True) is True
        assert asked == [(legs[0].pk, (5,), {"force": True}), (legs[3].pk, (5,), {"force": True})]

    def test_a_capable_bond_without_active_legs_asks_nobody(self, bond, asked):
        leg(bond, "idle")
        assert versions(bond, "2015.2", "2015.2").detect_leg_mtus() is True
        assert asked == []

    def test_the_request_reaches_the_stored_legs(self, bond):
        active, idle = leg(bond), leg(bond, "idle")
        versions(bond, "2015.4", "2015.4").detect_leg_mtus()
        assert Leg.objects.get(pk=active.pk).mtu_detection_requested is not None
        assert Leg.objects.get(pk=idle.pk).mtu_detection_requested is None

    def test_a_failing_leg_stops_the_walk(self, bond):
        legs = [leg(bond) for _ in range(3)]
        calls = []

        def detect_mtus(self):
            calls.append(self.pk)
            if self.pk == legs[1].pk:
                raise RuntimeError("node unreachable")

        with mock.patch.object(Leg, "detect_mtus", detect_mtus):
            with pytest.raises(RuntimeError, match="node unreachable"):
                versions(bond, "2015.4", "2015.4").detect_leg_mtus()
        assert calls == [legs[0].pk, legs[1].pk]


class TestAllActiveLegsUp:
    @pytest.mark.parametrize("legs, expected", [
        ([], True),
        ([("idle", "down", "down")], True),
        ([("active", "up", "up"), ("offline", "down", "up")], True),
        ([("active", "up", "up"), ("active", "up", "down")], False),
        ([("active", "testing", "up")], False),
        ([("active", "up", "unknown"), ("active", "up", "up")], False),
    ])
    def test_legs_in_use_decide(self, bond, legs, expected):
        for mode, agg, bonder in legs:
            leg(bond, mode, agg, bonder)
        assert bond.all_active_legs_up() is expected

    def test_up_needs_the_overall_state_too(self, bond):
        leg(bond, agg="down")
        with mock.patch.object(Leg, "is_up", return_value=True):
            assert bond.all_active_legs_up() is False

    def test_every_active_leg_is_asked_and_a_down_one_is_not_read_further(self, bond):
        legs = [leg(bond, agg="down"), leg(bond), leg(bond, "idle")]
        asked = []
        real_is_up = Leg.is_up

        def is_up(self):
            asked.append(self.pk)
            return real_is_up(self)

        with mock.patch.object(Leg, "is_up", is_up):
            assert bond.all_active_legs_up() is False
        assert asked == [legs[0].pk, legs[1].pk]
        with mock.patch.object(Leg, "is_up", return_value=False), \
                mock.patch.object(Leg, "overall_state", new_callable=mock.PropertyMock) as state:
            assert bond.all_active_legs_up() is False
        state.assert_not_called()


@pytest.fixture
def announcements():
    received = []

    def record(**kwargs):
        received.append(kwargs)

    bond_active_legs_up.connect(record)
    yield received
    bond_active_legs_up.disconnect(record)


class TestAnnouncement:
    @pytest.mark.parametrize("name", ["handle_link_state_changed", "handle_leg_updated",
                                      "signal_if_all_active_legs_up"])
    def test_each_call_with_all_legs_up_announces_again(self, bond, announcements, name):
        leg(bond)
        leg(bond, "idle", "down", "down")
        assert getattr(bond, name)() is None
        assert getattr(bond, name)() is None
        assert [set(a) for a in announcements] == [{"signal", "sender", "instance"}] * 2
        assert all(a["sender"] is Bond and a["instance"] is bond for a in announcements)

    def test_a_bond_without_active_legs_is_announced(self, bond, announcements):
        bond.handle_leg_updated()
        assert len(announcements) == 1

    def test_a_down_leg_suppresses_the_announcement(self, bond, announcements, caplog):
        leg(bond, bonder="testing")
        with caplog.at_level(logging.DEBUG, logger="ovcore.models.bond"):
            bond.handle_link_state_changed()
        assert announcements == [] and caplog.records == []

    def test_the_log_line_names_the_bond_and_comes_before_the_receivers(self, bond, caplog):
        def failing(**kwargs):
            raise RuntimeError("receiver broke")

        bond_active_legs_up.connect(failing)
        try:
            with caplog.at_level(logging.DEBUG, logger="ovcore.models.bond"):
                with pytest.raises(RuntimeError, match="receiver broke"):
                    bond.signal_if_all_active_legs_up()
        finally:
            bond_active_legs_up.disconnect(failing)
        # Formatted before it is handed over: no arguments left to the logger.
        assert [(r.levelno, r.msg, r.args) for r in caplog.records] == [
            (logging.DEBUG, "%s signalling all active legs up." % bond, ())]
        assert str(bond).startswith(bond.space.name + "-")

    @pytest.mark.parametrize("name", ["handle_link_state_changed", "handle_leg_updated"])
    def test_handlers_ask_by_name(self, bond, name):
        with mock.patch.object(Bond, "signal_if_all_active_legs_up") as signal, \
                mock.patch.object(Bond, "all_active_legs_up") as decide:
            getattr(bond, name)()
        signal.assert_called_once_with()
        decide.assert_not_called()

    def test_the_decision_is_asked_by_name(self, bond, announcements):
        leg(bond, agg="down")
        with mock.patch.object(Bond, "all_active_legs_up", return_value=True):
            bond.signal_if_all_active_legs_up()
        assert len(announcements) == 1
