"""Private WAN routers: customer routers that join a routing group's
private WAN beside its aggregators."""
import ipaddress

from django.core.exceptions import ValidationError
from django.db import models
from netfields import InetAddressField

from ovconfig.configupdatemixin import plain_value
from ovconfig.signals import meshplan_updated_configupdate
from ovnode.models.node import Node


class PrivateWANRouterQuerySet(models.QuerySet):
    def unarchived(self):
        return self.filter(archived=False)


class PrivateWANRouterManager(models.Manager.from_queryset(PrivateWANRouterQuerySet)):
    pass


class PrivateWANRouter(Node):
    NODE_TYPE = "privatewanrouter"

    routing_group = models.ForeignKey(
        "ovcore.RoutingGroup", related_name="privatewanrouters", on_delete=models.CASCADE
    )
    ip = InetAddressField(store_prefix_length=False, null=True, blank=True)
    ipv6 = InetAddressField(store_prefix_length=False, null=True, blank=True)
    enabled = models.BooleanField(default=True)
    archived = models.BooleanField(default=False)

    objects = PrivateWANRouterManager()

    basic_config_fields = ("id", "name", "ip", "ipv6", "routing_group", "enabled")
    config_update_fields = ("ip", "ipv6", "routing_group", "enabled")

    class Meta:
        app_label = "ovnode"
        ordering = ["name", "id"]

    def clean(self):
        super().clean()
        errors = {}
        for name, version in (("ip", 4), ("ipv6", 6)):
            value = getattr(self, name)
            if value in (None, ""):
                continue
            text = str(value)
            try:
                address = ipaddress.ip_address(text)
            except ValueError:
                errors[name] = ["Enter a valid IPv%d address." % version]
                continue
            if address.version != version or "%" in text:
                errors[name] = ["Enter a valid IPv%d address." % version]
        if errors:
            raise ValidationError(errors)

    def _basic_config(self):
        config = {}
        for name in self.basic_config_fields:
            field = self._meta.get_field(name)
            config[name] = plain_value(getattr(self, field.attname))
        return config

    def get_basic_config_dict_v1(self):
        return self._basic_config()

    def get_basic_config_dict_v2(self):
        return self._basic_config()

    def bond_created_handler(self, bond, user):
        self.computed_config_update_handler(user)

    def bond_deleted_handler(self, bond, user):
        self.computed_config_update_handler(user)

    def aggregator_created_handler(self, aggregator, user):
        self.computed_config_update_handler(user)

    def aggregator_deleted_handler(self, aggregator, user):
        self.computed_config_update_handler(user)

    def meshplan_updated_handler(self, updated_meshplan, diff_v1, diff_v2, user):
        if not self.should_send_update() or self.archived:
            return
        changes = self.config_version_check(v1=diff_v1, v2=diff_v2)
        if changes:
            meshplan_updated_configupdate.send(sender=self, updated=updated_meshplan, config=changes, user=user)
