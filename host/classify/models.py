"""Classification profiles: which traffic of a bond is sent outside the
tunnel or marked, by rule."""
from django.core.validators import MaxValueValidator, MinValueValidator
from django.db import models

from ovqos.models import ProfileQuerySet


class ClassificationProfile(models.Model):
    name = models.CharField(max_length=128)
    # The space whose bonds (and whose descendants' bonds) may use the
    # profile; none offers it to every space.
    space = models.ForeignKey("ovcore.Space", null=True, blank=True, on_delete=models.CASCADE)

    objects = ProfileQuerySet.as_manager()

    class Meta:
        ordering = ["id"]

    def __str__(self):
        return self.name

    def _rules(self):
        return [rule.get_config_dict() for rule in self.classificationrule_set.all()]

    def get_config_dict_v1(self):
        return {"id": self.id, "name": self.name, "rules": self._rules()}

    def get_config_dict_v2(self):
        return {"id": self.id, "name": self.name, "rules": self._rules()}


class ClassificationRule(models.Model):
    ACTIONS = (("bypass", "Send outside the tunnel"), ("tunnel", "Send through the tunnel"))
    PROTOCOLS = (("any", "Any"), ("tcp", "TCP"), ("udp", "UDP"))

    profile = models.ForeignKey(ClassificationProfile, on_delete=models.CASCADE)
    action = models.CharField(max_length=6, choices=ACTIONS)
    protocol = models.CharField(max_length=3, choices=PROTOCOLS, default="any")
    destination = models.GenericIPAddressField(null=True, blank=True)
    destination_port = models.PositiveIntegerField(
        null=True, blank=True, validators=[MinValueValidator(1), MaxValueValidator(65535)]
    )

    class Meta:
        ordering = ["id"]

    def get_config_dict(self):
        return {
            "id": self.id,
            "action": self.action,
            "protocol": self.protocol,
            "destination": self.destination,
            "destination_port": self.destination_port,
        }
