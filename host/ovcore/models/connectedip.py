"""Connected IPs of bonds and the services that run on them."""
from django.core.exceptions import ObjectDoesNotExist, ValidationError
from django.db import models
from netfields import CidrAddressField, InetAddressField

from ovcore.models.routingobject import RoutingObject, _private_wan_enabled
from ovcore.utils import RoutingMethod
from ovcore.validators import AddressFamilyValidator, validate_no_scope_id, validate_strict_network


def _text(value):
    return None if value in (None, "") else str(value)


class ConnectedIP(RoutingObject):
    """An address with its prefix length that the bonder puts on the LAN
    side; its network is routed to the bond."""

    ip = InetAddressField(validators=[validate_no_scope_id])
    interface = models.ForeignKey("ovcore.Interface", null=True, blank=True, on_delete=models.SET_NULL)
    outboundgateway = models.ForeignKey("ovcore.OutboundGateway", null=True, blank=True,
                                        on_delete=models.SET_NULL)
    outboundgateway6 = models.ForeignKey("ovcore.OutboundGateway", null=True, blank=True,
                                         on_delete=models.SET_NULL, related_name="connectedip6_set",
                                         related_query_name="connectedip6")
    use_ipv6_link_local_address = models.BooleanField(default=False)

    class Meta:
        app_label = "ovcore"
        verbose_name = "connected IP"
        ordering = ["id"]

    def __str__(self):
        return str(self.ip)

    @property
    def ip_version(self):
        return self.ip.version if self.ip not in (None, "") else None

    def routed_network(self):
        if self.ip in (None, ""):
            return None
        return self.ip.network

    def clean_conflicting_ips(self):
        """No other connected IP of a bond in the same space may overlap."""
        bond = self._bond()
        if bond is None or self.ip in (None, ""):
            return
        others = ConnectedIP.objects.filter(bond__space_id=bond.space_id,
                                            ip__net_overlaps=str(self.ip.network))
        if self.pk is not None:
            others = others.exclude(pk=self.pk)
        conflict = others.first()
        if conflict is not None:
            raise ValidationError("%(ip)s overlaps connected IP %(other)s.",
                                  params={"ip": self.ip, "other": conflict})

    def clean(self, enabled=None):
        super().clean(enabled=enabled)
        self.clean_conflicting_ips()

    def get_config_dict_v2(self):
        return {"id": self.id, "enabled": self.enabled, "ip": _text(self.ip),
                "interface": self.interface_id, "include_private_wan": self.include_private_wan,
                "use_ipv6_link_local_address": self.use_ipv6_link_local_address}


class ConnectedIPService(models.Model):
    """Base of the services of one connected IP."""

    enabled = models.BooleanField(default=True)
    include_private_wan = models.BooleanField(default=False)

    class Meta:
        abstract = True
        ordering = ["id"]

    def get_routing_method(self):
        try:
            bond = self.connectedip.bond
        except (AttributeError, ObjectDoesNotExist):
            return RoutingMethod.NONE
        if self.include_private_wan and _private_wan_enabled(bond.space):
            return RoutingMethod.PRIVATE_WAN
        return RoutingMethod.AGGREGATOR

    def delete(self, *args, user=None, **kwargs):
        self._user = user
        return super().delete(*args, **kwargs)


class DnsmasqService(ConnectedIPService):
    """DHCPv4 and DNS for the connected IP's LAN."""

    connectedip = models.OneToOneField(ConnectedIP, related_name="dnsmasq", on_delete=models.CASCADE)
    dhcp_range_start = InetAddressField(store_prefix_length=False, null=True, blank=True,
                                        validators=[AddressFamilyValidator(4), validate_no_scope_id])
    dhcp_range_end = InetAddressField(store_prefix_length=False, null=True, blank=True,
                                      validators=[AddressFamilyValidator(4), validate_no_scope_id])
    lease_time = models.PositiveIntegerField(default=3600)

    class Meta(ConnectedIPService.Meta):
        app_label = "ovcore"

    def get_config_dict_v2(self):
        return {"id": self.id, "enabled": self.enabled, "connectedip": self.connectedip_id,
                "dhcp_range_start": _text(self.dhcp_range_start), "dhcp_range_end": _text(self.dhcp_range_end),
                "lease_time": self.lease_time}


class DHCPv6NonTemporaryAddressService(ConnectedIPService):
    connectedip = models.ForeignKey(ConnectedIP, on_delete=models.CASCADE)
    pool = CidrAddressField(validators=[AddressFamilyValidator(6), validate_strict_network])

    class Meta(ConnectedIPService.Meta):
        app_label = "ovcore"

    def get_config_dict_v2(self):
        return {"id": self.id, "enabled": self.enabled, "connectedip": self.connectedip_id, "pool": _text(self.pool)}


class DHCPv6PrefixDelegationService(ConnectedIPService):
    connectedip = models.ForeignKey(ConnectedIP, on_delete=models.CASCADE)
    prefix = CidrAddressField(validators=[AddressFamilyValidator(6), validate_strict_network])
    delegated_length = models.PositiveSmallIntegerField(default=64)

    class Meta(ConnectedIPService.Meta):
        app_label = "ovcore"

    def get_config_dict_v2(self):
        return {"id": self.id, "enabled": self.enabled, "connectedip": self.connectedip_id,
                "prefix": _text(self.prefix), "delegated_length": self.delegated_length}


class RouterAdvertisementService(ConnectedIPService):
    connectedip = models.ForeignKey(ConnectedIP, on_delete=models.CASCADE)
    prefix = CidrAddressField(validators=[AddressFamilyValidator(6), validate_strict_network])

    class Meta(ConnectedIPService.Meta):
        app_label = "ovcore"

    def get_config_dict_v2(self):
        return {"id": self.id, "enabled": self.enabled, "connectedip": self.connectedip_id,
                "prefix": _text(self.prefix)}
