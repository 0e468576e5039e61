"""Cancelling speed tests and acknowledging tuning results."""
import pytest

from ovspeedtest.exceptions import ResultsAcknowledgementError
from ovspeedtest.models import BondSpeedTest, BondTuner, LegSpeedTest, LegTunerFacade, SpeedTest

import factories

pytestmark = pytest.mark.django_db


def subject(model):
    """The bond or leg a test or tuner row of `model` is about."""
    if model in (BondSpeedTest, BondTuner):
        return {"bond": factories.bond()}
    return {"leg": factories.leg()}


@pytest.mark.parametrize("model", [BondSpeedTest, LegSpeedTest])
@pytest.mark.parametrize("status, cancelled", [
    ("queued", True), ("running", True), ("completed", False), ("failed", False), ("cancelled", False),
])
def test_only_pending_tests_are_cancelled(model, status, cancelled):
    test = model.objects.create(status=status, reason="", **subject(model))
    assert test.cancel("Bond moved to another aggregator before test could complete.") is cancelled
    stored = SpeedTest.objects.get(pk=test.pk)
    assert stored.status == ("cancelled" if cancelled else status)
    assert test.status == stored.status
    assert (stored.reason == "Bond moved to another aggregator before test could complete.") is cancelled


@pytest.mark.parametrize("model", [BondTuner, LegTunerFacade])
def test_results_are_acknowledged_once(model, django_user_model):
    user = django_user_model.objects.create(username="operator")
    tuner = model.objects.create(state_string="complete", submitted_by=user, **subject(model))
    tuner.acknowledge_results(ack="declined", ack_user=user)
    stored = model.objects.get(pk=tuner.pk)
    assert (stored.results_acknowledgement, stored.acknowledged_by) == ("declined", user)
    with pytest.raises(ResultsAcknowledgementError):
        tuner.acknowledge_results(ack="accepted", ack_user=user)
    assert model.objects.get(pk=tuner.pk).results_acknowledgement == "declined"


def test_an_unknown_answer_is_refused_and_leaves_the_tuner_pending():
    tuner = BondTuner.objects.create(bond=factories.bond())
    with pytest.raises(ResultsAcknowledgementError):
        tuner.acknowledge_results(ack="maybe", ack_user=None)
    assert BondTuner.objects.get(pk=tuner.pk).results_acknowledgement == "pending"
    assert BondTuner.ACTIVE_STATE_STRINGS + LegTunerFacade.ACTIVE_STATE_STRINGS
