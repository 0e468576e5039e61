"""QoS profiles: traffic classes and the packet filters that sort traffic
into them, handed to the nodes whose bonds use the profile."""
from django.core.validators import MaxValueValidator, MinValueValidator
from django.db import models


class ProfileQuerySet(models.QuerySet):
    def available_in(self, space):
        """Profiles a bond of `space` may use: those of the space or one of
        its ancestors, and those of no space (offered everywhere)."""
        return self.filter(models.Q(space__isnull=True) | models.Q(space__in=_space_and_ancestors(space)))


def _space_and_ancestors(space):
    ids = []
    while space is not None:
        ids.append(space.pk)
        space = space.parent
    return ids


class Profile(models.Model):
    name = models.CharField(max_length=128)
    # The space whose bonds (and whose descendants' bonds) may use the
    # profile; none offers it to every space.
    space = models.ForeignKey("ovcore.Space", null=True, blank=True, on_delete=models.CASCADE)

    objects = ProfileQuerySet.as_manager()

    class Meta:
        ordering = ["id"]

    def __str__(self):
        return self.name

    def _classes(self):
        return [traffic_class.get_config_dict() for traffic_class in self.trafficclass_set.all()]

    def get_config_dict_v1(self):
        return {"id": self.id, "name": self.name, "classes": self._classes()}

    def get_config_dict_v2(self):
        return {"id": self.id, "name": self.name, "traffic_classes": self._classes()}


class TrafficClass(models.Model):
    profile = models.ForeignKey(Profile, on_delete=models.CASCADE)
    name = models.CharField(max_length=128)
    priority = models.PositiveSmallIntegerField(default=0, validators=[MaxValueValidator(7)])
    # Shares of the bond's rate, in percent.
    guaranteed_percent = models.PositiveSmallIntegerField(default=0, validators=[MaxValueValidator(100)])
    limit_percent = models.PositiveSmallIntegerField(
        default=100, validators=[MinValueValidator(1), MaxValueValidator(100)]
    )

    class Meta:
        ordering = ["id"]

    def __str__(self):
        return self.name

    def get_config_dict(self):
        return {
            "id": self.id,
            "name": self.name,
            "priority": self.priority,
            "guaranteed_percent": self.guaranteed_percent,
            "limit_percent": self.limit_percent,
            "packet_filters": [packet_filter.get_config_dict() for packet_filter in self.packetfilter_set.all()],
        }


class PacketFilter(models.Model):
    PROTOCOLS = (("any", "Any"), ("tcp", "TCP"), ("udp", "UDP"), ("icmp", "ICMP"))

    traffic_class = models.ForeignKey(TrafficClass, on_delete=models.CASCADE)
    protocol = models.CharField(max_length=4, choices=PROTOCOLS, default="any")
    source = models.GenericIPAddressField(null=True, blank=True)
    destination = models.GenericIPAddressField(null=True, blank=True)
    destination_port = models.PositiveIntegerField(
        null=True, blank=True, validators=[MinValueValidator(1), MaxValueValidator(65535)]
    )
    dscp = models.PositiveSmallIntegerField(null=True, blank=True, validators=[MaxValueValidator(63)])

    class Meta:
        ordering = ["id"]

    def get_config_dict(self):
        return {
            "id": self.id,
            "protocol": self.protocol,
            "source": self.source,
            "destination": self.destination,
            "destination_port": self.destination_port,
            "dscp": self.dscp,
        }
