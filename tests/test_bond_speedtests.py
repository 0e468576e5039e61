"""Which speed test of a bond runs next, the downtime it prevented, its
current tuning and the declining of tuning results."""
from datetime import datetime, timedelta, timezone
from unittest import mock

import pytest
from django.contrib.auth import get_user_model

import factories
from ovcore.models import bond as bondmod
from ovcore.models.bond import Bond
from ovcore.models.leg import InterfaceLeg, Leg, LegOutage
from ovspeedtest.exceptions import ResultsAcknowledgementError
from ovspeedtest.models import BondSpeedTest, BondTuner, LegSpeedTest, LegTunerFacade, SpeedTest

pytestmark = pytest.mark.django_db


@pytest.fixture
def user():
    return get_user_model().objects.create(username="operator")


@pytest.fixture
def bond():
    return factories.bond()


# ------------------------------------------------------------ next speed test

@pytest.mark.parametrize("tests, expected", [
    # (kind, status) in creation (id) order; expected: index of the winner
    ([("bond", "queued"), ("leg", "queued")], 0),
    ([("leg", "queued"), ("bond", "queued")], 0),
    ([("bond", "running"), ("leg", "completed"), ("bond", "queued")], 2),
    ([("bond", "running"), ("leg", "running"), ("leg", "cancelled")], None),
    ([("other-bond", "queued"), ("other-leg", "queued"), ("leg", "queued")], 2),
    ([], None),
])
def test_next_speedtest_is_the_lowest_queued_id_of_bond_and_legs(bond, tests, expected, django_assert_num_queries):
    leg = factories.leg(bond)
    other = factories.bond()
    other_leg = factories.leg(other)
    made = []
    for kind, status in tests:
        if kind.endswith("bond"):
            made.append(BondSpeedTest.objects.create(bond=other if kind == "other-bond" else bond, status=status))
        else:
            made.append(LegSpeedTest.objects.create(leg=other_leg if kind == "other-leg" else leg, status=status))
    with django_assert_num_queries(1):
        found = bond.get_next_speedtest()
    if expected is None:
        assert found is None
    else:
        assert type(found) is SpeedTest and found.pk == made[expected].pk


def test_a_bond_without_legs_finds_its_own_queued_test(bond):
    queued = BondSpeedTest.objects.create(bond=bond)
    assert bond.get_next_speedtest().pk == queued.pk


# ------------------------------------------------------------ downtime prevented

def test_downtime_prevented_is_the_utilitys_answer(bond):
    start = datetime(2024, 1, 1, tzinfo=timezone.utc)
    end = start + timedelta(days=1)
    leg = factories.leg(bond)
    LegOutage.objects.create(leg=leg, started=start - timedelta(hours=1), ended=start + timedelta(hours=2))
    assert bond.get_downtime_prevented(start, end) == timedelta(hours=2)
    with mock.patch.object(bondmod, "get_downtime_prevented_by_bond", return_value="answer") as utility:
        assert bond.get_downtime_prevented(end=end, start=start) == "answer"
    utility.assert_called_once_with(bond=bond, start=start, end=end)


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1,), {}), ((), {"end": 1}), ((1, 2, 3), {}),
                                          ((1, 2), {"start": 1}), ((1, 2), {"until": 1})])
def test_downtime_prevented_wants_exactly_start_and_end(bond, args, kwargs):
    with mock.patch.object(bondmod, "get_downtime_prevented_by_bond") as utility:
        with pytest.raises(TypeError):
            bond.get_downtime_prevented(*args, **kwargs)
    utility.assert_not_called()


# ------------------------------------------------------------ tunings

@pytest.fixture
def tuner(user):
    def make(owner, state="tuning", ack="pending", submitted=True, status=""):
        fields = dict(state_string=state, results_acknowledgement=ack, status=status,
                      submitted_by=user if submitted else None)
        if isinstance(owner, Bond):
            return BondTuner.objects.create(bond=owner, **fields)
        return LegTunerFacade.objects.create(leg=owner, **fields)
    return make


def fresh(bond):
    return Bond.objects.get(pk=bond.pk)


class TestLatestTuning:
    @pytest.mark.parametrize("bond_tuners, leg_tuners, expected", [
        # each tuner: (state, ack, submitted); expected: ("bond"|"leg", index) or None
        ([], [], None),
        ([("tuning", "pending", True)], [("tuning", "pending", True)], ("bond", 0)),
        ([("failed", "pending", True)], [("tuned", "pending", True)], ("leg", 0)),
        ([("cancelled", "pending", True), ("queued", "accepted", True)], [("failed", "pending", True)], None),
        ([("tuned", "pending", False)], [("queued", "pending", False)], None),
        ([("tuned", "declined", True)], [("tuned", "accepted", True), ("testing", "pending", True)], ("leg", 1)),
    ])
    def test_first_pending_submitted_and_not_failed_tuner(self, bond, tuner, bond_tuners, leg_tuners, expected):
        leg = factories.interface_leg(bond)
        made = {"bond": [tuner(bond, s, a, sub) for s, a, sub in bond_tuners],
                "leg": [tuner(leg, s, a, sub) for s, a, sub in leg_tuners]}
        found = fresh(bond).latest_tuning()
        if expected is None:
            assert found is None
        else:
            kind, index = expected
            assert found == made[kind][index] and type(found) is type(made[kind][index])

    def test_a_qualifying_bond_tuner_hides_later_leg_tuners(self, bond, tuner):
        leg = factories.leg(bond)
        mine = tuner(bond, "queued")
        tuner(leg, "tuning")
        assert fresh(bond).latest_tuning() == mine

    def test_leg_tuners_follow_the_order_of_the_legs(self, bond, tuner):
        first, second = factories.interface_leg(bond), factories.mobilebroadband_leg(bond)
        tuner(first, "failed")
        expected = tuner(second, "tuning")
        tuner(first, "queued", submitted=False)
        assert fresh(bond).latest_tuning() == expected

    def test_prefetched_bond_tuners_cost_no_query(self, bond, tuner, django_assert_num_queries):
        mine = tuner(bond)
        loaded = Bond.objects.prefetch_related("bondtuner_set__submitted_by").get(pk=bond.pk)
        with django_assert_num_queries(0):
            assert loaded.latest_tuning() == mine


class TestActiveTunerStatus:
    @pytest.mark.parametrize("state, active", [("queued", True), ("testing", True), ("tuning", True),
                                               ("tuned", False)])
    def test_status_only_while_the_latest_tuning_is_active(self, bond, tuner, state, active):
        tuner(factories.leg(bond), state, status="measuring the download")
        assert fresh(bond).active_tuner_status() == ("measuring the download" if active else None)

    def test_no_tuning_no_status(self, bond, tuner):
        tuner(bond, "failed", status="gave up")
        assert fresh(bond).active_tuner_status() is None

    def test_both_active_lists_serve_every_tuner_kind(self, bond, tuner):
        tuner(bond, "leg-only", status="x")
        with mock.patch.object(LegTunerFacade, "ACTIVE_STATE_STRINGS", ["leg-only"]):
            assert fresh(bond).active_tuner_status() == "x"
        assert fresh(bond).active_tuner_status() is None

    def test_the_latest_tuning_is_asked_by_name(self, bond):
        stand_in = mock.Mock(state_string="tuning", status="from the stand-in")
        with mock.patch.object(Bond, "latest_tuning", return_value=stand_in):
            assert bond.active_tuner_status() == "from the stand-in"


class TestDeclinePendingTunings:
    @pytest.fixture
    def tuners(self, bond, tuner):
        """Two bond tuners and two leg tuners awaiting an answer, in walk
        order, one of each never submitted or failed; and tuners that must
        not be touched."""
        leg = factories.interface_leg(bond)
        pending = [tuner(bond), tuner(bond, "failed", submitted=False), tuner(leg, "failed"), tuner(leg)]
        untouched = [tuner(bond, ack="accepted"), tuner(factories.leg(factories.bond()))]
        return pending, untouched

    @staticmethod
    def answers(rows):
        return [type(r).objects.get(pk=r.pk).results_acknowledgement for r in rows]

    def test_every_pending_tuner_is_declined_for_the_user(self, bond, tuners, user):
        pending, untouched = tuners
        assert bond.decline_pending_tunings(user) is None
        assert self.answers(pending) == ["declined"] * 4
        assert {type(r).objects.get(pk=r.pk).acknowledged_by for r in pending} == {user}
        assert self.answers(untouched) == ["accepted", "pending"]

    @pytest.mark.parametrize("error, declined", [
        (ResultsAcknowledgementError("answered meanwhile"), ["pending", "declined", "declined", "declined"]),
        (RuntimeError("database gone"), ["pending", "pending", "pending", "pending"]),
    ])
    def test_a_refusal_is_skipped_any_other_error_ends_the_walk(self, bond, tuners, user, error, declined):
        pending, _ = tuners
        real = BondTuner.acknowledge_results
        asked = []

        def acknowledge(self, **kwargs):
            asked.append(self.pk)
            if self.pk == pending[0].pk:
                raise error
            return real(self, **kwargs)

        with mock.patch.object(BondTuner, "acknowledge_results", acknowledge):
            if isinstance(error, ResultsAcknowledgementError):
                bond.decline_pending_tunings(ack_user=user)
            else:
                with pytest.raises(RuntimeError, match="database gone"):
                    bond.decline_pending_tunings(ack_user=user)
        assert self.answers(pending) == declined
        assert asked == ([pending[0].pk, pending[1].pk] if declined[1] == "declined" else [pending[0].pk])

    def test_a_tuner_answered_by_someone_else_meanwhile_is_skipped(self, bond, tuner, user):
        first, second = tuner(bond), tuner(factories.leg(bond))
        real = BondTuner.acknowledge_results

        def answered_elsewhere(self, **kwargs):
            BondTuner.objects.filter(pk=self.pk).update(results_acknowledgement="accepted")
            return real(self, **kwargs)

        with mock.patch.object(BondTuner, "acknowledge_results", answered_elsewhere):
            bond.decline_pending_tunings(user)
        assert self.answers([first, second]) == ["accepted", "declined"]

    def test_nothing_pending_costs_two_queries(self, bond, tuner, user, django_assert_num_queries):
        tuner(bond, ack="declined")
        with django_assert_num_queries(2):
            bond.decline_pending_tunings(user)

    def test_the_acting_user_is_required(self, bond, tuners, django_assert_num_queries):
        with django_assert_num_queries(0), pytest.raises(TypeError, match="ack_user"):
            bond.decline_pending_tunings()


@pytest.mark.parametrize("call", [
    lambda b: b.get_next_speedtest(),
    lambda b: b.latest_tuning(),
    lambda b: b.active_tuner_status(),
    lambda b: b.decline_pending_tunings(None),
])
def test_a_missing_speed_test_application_is_reported(bond, call):
    def get_model(label, name=None):
        raise LookupError("No installed app with label 'ovspeedtest'.")

    with mock.patch.object(bondmod.apps, "get_model", get_model):
        with pytest.raises(LookupError, match="ovspeedtest"):
            call(bond)


def test_members_are_plain_methods_in_declaration_order():
    names = ["detect_leg_mtus", "get_next_speedtest", "get_downtime_prevented", "active_tuner_status",
             "latest_tuning", "decline_pending_tunings", "handle_link_state_changed", "handle_leg_updated",
             "signal_if_all_active_legs_up", "all_active_legs_up", "update_routing_delegations",
             "tunnel_bypass_configured"]
    members = list(Bond.__dict__)
    assert [m for m in members if m in names] == names
    assert members.index("get_config_dict_v2") < members.index(names[0])
    assert not any(isinstance(Bond.__dict__[n], property) for n in names)
