"""IP allocations: the networks a space may use, and what consumes them."""
from django.db import models
from django.db.models.signals import pre_delete
from django.dispatch import receiver
from netfields import CidrAddressField

from ovcore.signals import pre_delete_allocation
from ovcore.validators import validate_strict_network


class IPAllocation(models.Model):
    """A network handed to a space, usable by the routing groups assigned."""

    space = models.ForeignKey("ovcore.Space", on_delete=models.CASCADE)
    network = CidrAddressField(validators=[validate_strict_network])
    description = models.CharField(max_length=255, blank=True, default="")
    routing_groups = models.ManyToManyField(
        "ovcore.RoutingGroup", through="ovcore.RoutingGroupIPAllocation", blank=True,
        related_name="ip_allocations")

    class Meta:
        app_label = "ovcore"
        ordering = ["network"]

    def __str__(self):
        return str(self.network)

    def contains(self, value):
        return _contains(self.network, value)


class RoutingGroupIPAllocation(models.Model):
    """Assigns an allocation to a routing group; the group may be left
    empty while an operator reassigns it."""

    routing_group = models.ForeignKey("ovcore.RoutingGroup", null=True, blank=True, on_delete=models.CASCADE)
    ip_allocation = models.ForeignKey(IPAllocation, on_delete=models.CASCADE)

    class Meta:
        app_label = "ovcore"
        unique_together = [("routing_group", "ip_allocation")]

    def __str__(self):
        return "%s: %s" % (self.routing_group, self.ip_allocation)


def _contains(network, value):
    import ipaddress

    if value in (None, "") or network is None:
        return False
    if isinstance(value, (ipaddress.IPv4Network, ipaddress.IPv6Network)):
        return value.version == network.version and value.subnet_of(network)
    address = getattr(value, "ip", None) or ipaddress.ip_interface(str(value)).ip
    return address.version == network.version and address in network


class AbstractAllocationConsumption(models.Model):
    """Base of everything that consumes addresses of an allocation.

    `allocation` is what the object consumes: a delegated allocation when it
    lives on a delegation (then `_allocation` is the delegation's source, so
    losing either one frees the object), else an IP allocation."""

    _allocation = models.ForeignKey(
        "ovcore.IPAllocation", null=True, blank=True, editable=False,
        on_delete=models.SET_NULL, related_name="+")
    _delegation = models.ForeignKey(
        "ovcore.DelegatedIPAllocation", null=True, blank=True, editable=False,
        on_delete=models.SET_NULL, related_name="+")

    class Meta:
        abstract = True

    @property
    def allocation(self):
        if self._delegation_id is not None:
            return self._delegation
        if self._allocation_id is not None:
            return self._allocation
        return None

    @allocation.setter
    def allocation(self, value):
        from ovcore.models.delegatedipallocation import DelegatedIPAllocation

        if value is None:
            self._allocation = None
            self._delegation = None
        elif isinstance(value, DelegatedIPAllocation):
            self._delegation = value
            self._allocation = value.allocation
        elif isinstance(value, IPAllocation):
            self._allocation = value
            self._delegation = None
        else:
            raise TypeError("allocation must be an IPAllocation or a DelegatedIPAllocation")


@receiver(pre_delete, sender=IPAllocation, dispatch_uid="ovcore.send_pre_delete_allocation")
def send_pre_delete_allocation(sender, instance, **kwargs):
    # Also reached by cascades (a space's allocations), not only by delete().
    pre_delete_allocation.send(sender=sender, instance=instance)
