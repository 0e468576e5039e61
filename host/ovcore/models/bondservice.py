"""Services a bonder runs for the whole bond."""
from django.db import models


class DNSCacheService(models.Model):
    enabled = models.BooleanField(default=True)
    connectedips = models.ManyToManyField("ovcore.ConnectedIP", blank=True, related_name="dnscacheservices")

    class Meta:
        app_label = "ovcore"
        verbose_name = "DNS cache service"
        ordering = ["id"]

    def get_config_dict_v2(self):
        ids = [c.id for c in self.connectedips.all()] if self.pk else []
        return {"id": self.id, "enabled": self.enabled, "connectedips": ids}

    def delete(self, *args, user=None, **kwargs):
        self._user = user
        return super().delete(*args, **kwargs)
