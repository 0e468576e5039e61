"""Speed tests of bonds and legs, and the tuners that propose settings from
their results.

The relations to bonds and legs are declared with those models' schema.
"""
from django.conf import settings
from django.db import models, transaction
from django.utils import timezone

from ovspeedtest.exceptions import ResultsAcknowledgementError

PENDING_STATUSES = ("queued", "running")


class SpeedTest(models.Model):
    STATUSES = (
        ("queued", "Queued"),
        ("running", "Running"),
        ("completed", "Completed"),
        ("failed", "Failed"),
        ("cancelled", "Cancelled"),
    )

    status = models.CharField(max_length=9, choices=STATUSES, default="queued")
    reason = models.TextField(blank=True, default="")
    created = models.DateTimeField(default=timezone.now)
    finished = models.DateTimeField(null=True, blank=True)
    down_speed = models.FloatField(null=True, blank=True)
    up_speed = models.FloatField(null=True, blank=True)

    class Meta:
        ordering = ["id"]

    def cancel(self, reason):
        """Cancel the test with `reason` while it is queued or running;
        returns whether it was cancelled. A finished test keeps its result."""
        with transaction.atomic():
            updated = SpeedTest.objects.filter(pk=self.pk, status__in=PENDING_STATUSES).update(
                status="cancelled", reason=reason, finished=timezone.now()
            )
        if updated:
            self.refresh_from_db(fields=["status", "reason", "finished"])
        return bool(updated)


class BondSpeedTest(SpeedTest):
    pass


class LegSpeedTest(SpeedTest):
    pass


class Tuner(models.Model):
    ACKNOWLEDGEMENTS = (
        ("pending", "Pending"),
        ("accepted", "Accepted"),
        ("declined", "Declined"),
    )
    ACTIVE_STATE_STRINGS = ["queued", "testing", "tuning"]
    UNSUCCESSFUL_STATE_STRINGS = ["failed", "cancelled"]

    state_string = models.CharField(max_length=16, default="queued")
    status = models.CharField(max_length=256, blank=True, default="")
    results_acknowledgement = models.CharField(max_length=8, choices=ACKNOWLEDGEMENTS, default="pending")
    submitted_by = models.ForeignKey(
        settings.AUTH_USER_MODEL, null=True, blank=True, related_name="+", on_delete=models.SET_NULL
    )
    acknowledged_by = models.ForeignKey(
        settings.AUTH_USER_MODEL, null=True, blank=True, related_name="+", on_delete=models.SET_NULL
    )
    acknowledged_at = models.DateTimeField(null=True, blank=True)
    created = models.DateTimeField(default=timezone.now)

    class Meta:
        abstract = True
        ordering = ["id"]

    def acknowledge_results(self, ack, ack_user):
        """Accept or decline the results once; a second answer is refused."""
        if ack not in ("accepted", "declined"):
            raise ResultsAcknowledgementError("unknown acknowledgement %r" % (ack,))
        with transaction.atomic():
            updated = type(self).objects.filter(pk=self.pk, results_acknowledgement="pending").update(
                results_acknowledgement=ack, acknowledged_by=ack_user, acknowledged_at=timezone.now()
            )
        if not updated:
            raise ResultsAcknowledgementError("the results are no longer awaiting acknowledgement")
        self.refresh_from_db(fields=["results_acknowledgement", "acknowledged_by", "acknowledged_at"])


class BondTuner(Tuner):
    class Meta(Tuner.Meta):
        pass


class LegTunerFacade(Tuner):
    class Meta(Tuner.Meta):
        pass
