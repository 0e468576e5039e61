"""The node base every bonder and aggregator extends, and its status row."""
from django.db import models


class NodeStatus(models.Model):
    class Meta:
        app_label = "ovnode"


class Node(models.Model):
    name = models.CharField(max_length=128)
    node_status = models.OneToOneField(NodeStatus, null=True, blank=True, on_delete=models.SET_NULL)

    class Meta:
        app_label = "ovnode"

    def __str__(self):
        return self.name
