"""Spaces: the tree that bonds, nodes and allocations belong to."""
from django.db import models


class Space(models.Model):
    name = models.CharField(max_length=128)
    key = models.CharField(max_length=8, unique=True)
    parent = models.ForeignKey("self", null=True, blank=True, related_name="children", on_delete=models.PROTECT)
    lft = models.PositiveIntegerField(default=0)
    use_parent_routing_groups = models.BooleanField(default=True)

    class Meta:
        app_label = "ovcore"

    def __str__(self):
        return self.name
