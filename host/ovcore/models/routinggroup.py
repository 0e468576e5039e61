"""Routing groups: the sets of aggregators that route together."""
from django.db import models


class RoutingGroupQuerySet(models.QuerySet):
    def unarchived(self):
        return self.filter(archived=False)


class RoutingGroup(models.Model):
    name = models.CharField(max_length=128, unique=True)
    archived = models.BooleanField(default=False)
    # The space that owns the routing group; none for a group of the whole
    # system. A bond's two aggregators must use groups of one space.
    space = models.ForeignKey("ovcore.Space", null=True, blank=True, related_name="owned_routing_groups",
                              on_delete=models.PROTECT)

    objects = RoutingGroupQuerySet.as_manager()

    class Meta:
        app_label = "ovcore"
        ordering = ["name"]

    def __str__(self):
        return self.name
