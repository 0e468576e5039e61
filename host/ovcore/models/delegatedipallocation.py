"""Delegations: part of a space's allocation lent to a space below it."""
from django.core.exceptions import ValidationError
from django.db import models
from django.db.models.signals import pre_delete
from django.dispatch import receiver
from netfields import CidrAddressField

from ovcore.models.ipallocation import _contains
from ovcore.signals import pre_delete_delegation
from ovcore.validators import validate_strict_network


class DelegatedIPAllocation(models.Model):
    allocation = models.ForeignKey("ovcore.IPAllocation", related_name="delegations", on_delete=models.CASCADE)
    space = models.ForeignKey("ovcore.Space", related_name="delegations", on_delete=models.CASCADE)
    network = CidrAddressField(validators=[validate_strict_network])

    class Meta:
        app_label = "ovcore"
        ordering = ["network"]

    def __str__(self):
        return "%s (delegated)" % self.network

    def clean(self):
        errors = {}
        if self.allocation_id is not None and self.network is not None:
            if not _contains(self.allocation.network, self.network):
                errors["network"] = "%s is not within %s." % (self.network, self.allocation.network)
        if self.allocation_id is not None and self.space_id is not None:
            if not self.space.is_descendant_of(self.allocation.space):
                errors["space"] = "Allocations can only be delegated to spaces below their own."
        if errors:
            raise ValidationError(errors)

    def contains(self, value):
        return _contains(self.network, value)

    @property
    def routing_groups(self):
        return self.allocation.routing_groups


@receiver(pre_delete, sender=DelegatedIPAllocation, dispatch_uid="ovcore.send_pre_delete_delegation")
def send_pre_delete_delegation(sender, instance, **kwargs):
    pre_delete_delegation.send(sender=sender, instance=instance)
