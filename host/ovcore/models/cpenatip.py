"""CPE NAT IPs: single public IPv4 addresses a bond NATs its LAN behind."""
import ipaddress

from django.db import models
from netfields import InetAddressField

from ovcore.models.routingobject import RoutingObject
from ovcore.validators import AddressFamilyValidator, validate_no_scope_id


class CpeNatIP(RoutingObject):
    ip = InetAddressField(store_prefix_length=False, validators=[AddressFamilyValidator(4), validate_no_scope_id])
    connectedip = models.ForeignKey("ovcore.ConnectedIP", null=True, blank=True, on_delete=models.CASCADE)

    class Meta:
        app_label = "ovcore"
        verbose_name = "CPE NAT IP"
        ordering = ["id"]

    def __str__(self):
        return str(self.ip)

    def routed_network(self):
        if self.ip in (None, ""):
            return None
        return ipaddress.ip_network("%s/%d" % (self.ip, self.ip.max_prefixlen))

    def get_config_dict_v2(self):
        return {"id": self.id, "enabled": self.enabled, "ip": str(self.ip) if self.ip else None,
                "connectedip": self.connectedip_id}
