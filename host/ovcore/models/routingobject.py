"""What connected IPs, CPE NAT IPs and routes share: where they are routed
and which allocation of the bond's space their addresses come out of."""
import ipaddress

from django.core.exceptions import NON_FIELD_ERRORS, ObjectDoesNotExist, ValidationError
from django.db import models

from ovcore.allocation import find_allocation, validate_allocated_in_space, validate_allocated_to_routing_group
from ovcore.models.ipallocation import AbstractAllocationConsumption, IPAllocation
from ovcore.utils import RoutingMethod


def _private_wan_enabled(space):
    if space is None:
        return False
    try:
        plan = space.private_wan
    except (AttributeError, ObjectDoesNotExist):
        return False
    return bool(plan is not None and plan.enabled)


class RoutingObject(AbstractAllocationConsumption):
    enabled = models.BooleanField(default=True)
    include_private_wan = models.BooleanField(
        default=False, help_text="Route over the space's private WAN while it is enabled")

    class Meta:
        abstract = True

    # The network this object puts into routing tables.
    def routed_network(self):
        raise NotImplementedError

    def _bond(self):
        try:
            return self.bond
        except (AttributeError, ObjectDoesNotExist):
            return None

    def get_routing_method(self, private_wan_enabled=None):
        """PRIVATE_WAN while the object joins an enabled private WAN of its
        bond's space, else AGGREGATOR (the aggregator adds it to its
        routing table); NONE without a bond."""
        bond = self._bond()
        if bond is None:
            return RoutingMethod.NONE
        if private_wan_enabled is None:
            private_wan_enabled = _private_wan_enabled(bond.space)
        if self.include_private_wan and private_wan_enabled:
            return RoutingMethod.PRIVATE_WAN
        return RoutingMethod.AGGREGATOR

    def agg_routing_decision(self, private_wan_enabled=None):
        return self.get_routing_method(private_wan_enabled) == RoutingMethod.AGGREGATOR

    def requires_allocation(self, private_wan_enabled=None):
        network = self.routed_network()
        return network is not None and network.version == 4 and self.agg_routing_decision(private_wan_enabled)

    # ------------------------------------------------------------ allocations

    def get_delegation_or_allocation(self, space=None):
        """The allocation or delegation of the bond's space (or of `space`)
        that holds this object's network; None when there is none."""
        if space is None:
            bond = self._bond()
            space = bond.space if bond is not None else None
        return find_allocation(space, self.routed_network())

    def validate_allocation(self):
        """The network must lie in an allocation of the bond's space that is
        given to the routing group of each of the bond's aggregators."""
        bond = self._bond()
        network = self.routed_network()
        if bond is None or network is None:
            return
        allocation = validate_allocated_in_space(bond.space, network)
        for aggregator in (bond.aggregator, bond.secondary_aggregator):
            if aggregator is not None:
                validate_allocated_to_routing_group(allocation, aggregator.routing_group)
        return allocation

    def clean_allocation(self):
        """Ties the object to the allocation it consumes now, or to none
        when it needs none or none covers it."""
        if not self.requires_allocation():
            self.allocation = None
            return
        bond = self._bond()
        self.allocation = find_allocation(bond.space, self.routed_network())

    def update_routing_delegations(self, old_space):
        """After the bond moved: below the old space, the object keeps its
        network on a delegation of the old allocation; elsewhere it takes
        whatever the new space allocates to it."""
        from ovcore.models.delegatedipallocation import DelegatedIPAllocation

        bond = self._bond()
        if bond is None or old_space is None or bond.space_id == old_space.pk:
            return
        network = self.routed_network()
        new_space = bond.space
        allocation = find_allocation(new_space, network)
        if allocation is None and new_space.is_descendant_of(old_space):
            source = find_allocation(old_space, network)
            if source is not None:
                root = source if isinstance(source, IPAllocation) else source.allocation
                allocation = DelegatedIPAllocation.objects.create(
                    allocation=root, space=new_space, network=ipaddress.ip_network(network))
        self.allocation = allocation
        if self.pk is not None:
            type(self).objects.filter(pk=self.pk).update(
                _allocation=self._allocation_id, _delegation=self._delegation_id)

    # ------------------------------------------------------------ validation

    def clean(self, enabled=None):
        """`enabled` is the private WAN state to validate against (the
        space's own when not given): a change of it can move the object
        from the private WAN to the aggregator, which needs an allocation."""
        super().clean()
        if self.enabled and self.requires_allocation(enabled):
            try:
                self.validate_allocation()
            except ValidationError as e:
                raise ValidationError({NON_FIELD_ERRORS: e.messages})

    def delete(self, *args, user=None, **kwargs):
        self._user = user
        return super().delete(*args, **kwargs)
