"""Finding the allocation that covers an address or network."""
from django.apps import apps
from django.core.exceptions import ValidationError


def find_allocation(space, value):
    """The allocation of `space` covering `value`, else the delegation to
    `space` covering it, else None. Smallest network first, so a delegation
    carved out of a wider allocation of the same space wins."""
    if space is None or value in (None, ""):
        return None
    IPAllocation = apps.get_model("ovcore", "IPAllocation")
    DelegatedIPAllocation = apps.get_model("ovcore", "DelegatedIPAllocation")
    candidates = list(IPAllocation.objects.filter(space=space)) + list(
        DelegatedIPAllocation.objects.filter(space=space).select_related("allocation"))
    candidates = [c for c in candidates if c.contains(value)]
    if not candidates:
        return None
    return max(candidates, key=lambda c: c.network.prefixlen)


def validate_allocated_in_space(space, ip):
    allocation = find_allocation(space, ip)
    if allocation is None:
        raise ValidationError("%(ip)s is not within an IP allocation of space %(space)s.",
                              code="not_allocated", params={"ip": ip, "space": space})
    return allocation


def validate_allocated_to_routing_group(allocation, routing_group):
    """A delegation is usable where its source allocation is."""
    if routing_group is None:
        raise ValidationError("No routing group given.", code="no_routing_group")
    IPAllocation = apps.get_model("ovcore", "IPAllocation")
    source = allocation if isinstance(allocation, IPAllocation) else allocation.allocation
    if not source.routing_groups.filter(pk=routing_group.pk).exists():
        raise ValidationError("%(allocation)s is not allocated to routing group %(group)s.",
                              code="wrong_routing_group",
                              params={"allocation": allocation, "group": routing_group})
