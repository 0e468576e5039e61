"""Flow collectors: where bonds send their flow accounting.

The relation of an assignment to its bond is declared with the bond model's
schema.
"""
import ipaddress

from django.core.exceptions import ValidationError
from django.core.validators import MaxValueValidator, MinValueValidator
from django.db import models

from ovqos.models import ProfileQuerySet


class FlowCollector(models.Model):
    SOURCES = (
        ("tunnel", "The bond's tunnel address"),
        ("vpn", "The bonder's management VPN address"),
        ("connected", "The bond's first connected address"),
    )

    name = models.CharField(max_length=128)
    # The space whose bonds (and whose descendants' bonds) may use the
    # collector; none offers it to every space.
    space = models.ForeignKey("ovcore.Space", null=True, blank=True, on_delete=models.CASCADE)
    address = models.GenericIPAddressField(unpack_ipv4=True)
    port = models.PositiveIntegerField(default=2055, validators=[MinValueValidator(1), MaxValueValidator(65535)])
    source = models.CharField(max_length=9, choices=SOURCES, default="tunnel")
    sampling_rate = models.PositiveIntegerField(default=1, validators=[MinValueValidator(1), MaxValueValidator(65535)])

    objects = ProfileQuerySet.as_manager()

    class Meta:
        ordering = ["id"]

    def __str__(self):
        return self.name

    @property
    def version(self):
        return ipaddress.ip_address(self.address).version

    def clean(self):
        super().clean()
        if self.address and self.source == "tunnel" and self.version == 6:
            raise ValidationError({"source": "The tunnel has no IPv6 address to send from."})

    def get_source_ip(self, tunnel_ip, vpn_ip, vpn_ip6, connected_ip, connected_ip6):
        """The address the bond's flow records leave from towards this
        collector, of the collector's own family, or None when the bond has
        no such address."""
        if self.version == 4:
            candidates = {"tunnel": tunnel_ip, "vpn": vpn_ip, "connected": connected_ip}
        else:
            candidates = {"tunnel": None, "vpn": vpn_ip6, "connected": connected_ip6}
        chosen = candidates[self.source]
        if chosen is None or chosen == "":
            return None
        chosen = ipaddress.ip_interface(str(chosen)).ip
        if chosen.version != self.version:
            return None
        return str(chosen)


class FlowCollectorBondAssignment(models.Model):
    flow_collector = models.ForeignKey(FlowCollector, on_delete=models.CASCADE)

    class Meta:
        ordering = ["id"]
