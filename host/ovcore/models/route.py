"""Routes: further networks behind a bond."""
from django.core.exceptions import ValidationError
from django.db import models
from netfields import CidrAddressField, InetAddressField

from ovcore.models.routingobject import RoutingObject
from ovcore.validators import validate_no_scope_id, validate_strict_network


class Route(RoutingObject):
    network = CidrAddressField(validators=[validate_strict_network])
    next_hop = InetAddressField(store_prefix_length=False, null=True, blank=True, validators=[validate_no_scope_id])
    outboundgateway = models.ForeignKey("ovcore.OutboundGateway", null=True, blank=True, on_delete=models.SET_NULL)
    outboundgateway6 = models.ForeignKey("ovcore.OutboundGateway", null=True, blank=True,
                                         on_delete=models.SET_NULL, related_name="route6_set",
                                         related_query_name="route6")

    class Meta:
        app_label = "ovcore"
        ordering = ["id"]

    def __str__(self):
        return str(self.network)

    def routed_network(self):
        return None if self.network in (None, "") else self.network

    def clean_conflicting_networks(self):
        """No other route of a bond in the same space may route the same
        network."""
        bond = self._bond()
        if bond is None or self.network in (None, ""):
            return
        others = Route.objects.filter(bond__space_id=bond.space_id, network=self.network)
        if self.pk is not None:
            others = others.exclude(pk=self.pk)
        conflict = others.first()
        if conflict is not None:
            raise ValidationError("%(network)s is already routed to %(bond)s.",
                                  params={"network": self.network, "bond": conflict.bond})

    def clean(self, enabled=None):
        super().clean(enabled=enabled)
        self.clean_conflicting_networks()

    def get_config_dict_v2(self):
        return {"id": self.id, "enabled": self.enabled, "network": str(self.network) if self.network else None,
                "next_hop": str(self.next_hop) if self.next_hop else None,
                "include_private_wan": self.include_private_wan}
