"""Stored configuration baselines and the configuration updates for nodes."""
import json

from django.db import models

from ovconfig.configupdatemixin import plain_value


class ConfigBaseline(models.Model):
    """The configuration an object last handed to its nodes."""

    content_type = models.ForeignKey("contenttypes.ContentType", on_delete=models.CASCADE)
    object_id = models.CharField(max_length=64)
    config_v1 = models.JSONField(default=dict)
    config_v2 = models.JSONField(default=dict)
    stored = models.DateTimeField(auto_now=True)

    class Meta:
        app_label = "ovconfig"
        unique_together = [("content_type", "object_id")]


class ConfigUpdate(models.Model):
    """One configuration update waiting for a node: a change handed over by
    a configuration-update signal, or a request that the node's whole
    configuration be computed anew (`kind` "computed")."""

    COMPUTED = "computed"

    node = models.ForeignKey("ovnode.Node", null=True, blank=True, on_delete=models.CASCADE, related_name="config_updates")
    bond = models.ForeignKey("ovcore.Bond", null=True, blank=True, on_delete=models.CASCADE)
    kind = models.CharField(max_length=64)
    event = models.CharField(max_length=16, blank=True, default="")
    object_label = models.CharField(max_length=100, blank=True, default="")
    object_id = models.CharField(max_length=64, blank=True, default="")
    config = models.JSONField(null=True, blank=True)
    user_id = models.IntegerField(null=True, blank=True)
    user_name = models.CharField(max_length=150, blank=True, default="")
    created = models.DateTimeField(auto_now_add=True)

    class Meta:
        app_label = "ovconfig"
        ordering = ["id"]

    def __str__(self):
        return "%s for node %s" % (self.kind, self.node_id)

    @classmethod
    def record(cls, node, kind, changed=None, event="", config=None, user=None):
        row = cls(node=node if getattr(node, "pk", None) is not None and _is_node(node) else None, kind=kind, event=event)
        if changed is not None:
            meta = getattr(changed, "_meta", None)
            row.object_label = meta.label if meta is not None else type(changed).__name__
            row.object_id = "" if getattr(changed, "pk", None) is None else str(changed.pk)
            bond_id = _bond_id_of(changed)
            if bond_id is not None and _has_field(cls, "bond"):
                row.bond_id = bond_id
        if config is not None:
            row.config = json.loads(json.dumps(plain_value(config)))
        if user is not None:
            row.user_id = getattr(user, "pk", None)
            row.user_name = str(getattr(user, "username", user))[:150]
        row.save()
        return row


def _is_node(obj):
    from ovnode.models.node import Node

    return isinstance(obj, Node)


def _has_field(model, name):
    return any(f.name == name for f in model._meta.get_fields())


def _bond_id_of(obj):
    meta = getattr(obj, "_meta", None)
    if meta is None:
        return None
    if meta.label == "ovcore.Bond":
        return obj.pk
    return getattr(obj, "bond_id", None)
