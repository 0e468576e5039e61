"""Routing groups: the sets of aggregators that route together."""
from django.db import models


class RoutingGroup(models.Model):
    name = models.CharField(max_length=128, unique=True)

    class Meta:
        app_label = "ovcore"

    def __str__(self):
        return self.name
