"""Outbound gateways of a space's private WAN and their routing-group
assignments, and the private WAN's port-forward and NAT rules."""
from django.core.validators import MaxValueValidator, MinValueValidator
from django.db import models
from model_utils import Choices
from netfields import CidrAddressField
from ovcore.fields import InetAddressField

from ovcore.validators import validate_no_scope_id, validate_strict_network

PORT_VALIDATORS = [MinValueValidator(1), MaxValueValidator(65535)]
PROTOCOLS = Choices(("tcp", "TCP"), ("udp", "UDP"))


def _mesh_plan(related_name):
    """The private WAN settings the row belongs to; a row of no plan is
    configured nowhere."""
    return models.ForeignKey("ovcore.MeshPlan", null=True, blank=True, related_name=related_name,
                             on_delete=models.CASCADE)


def _text(value):
    return None if value in (None, "") else str(value)


class OutboundGateway(models.Model):
    MODES = Choices(
        ("gateway-via-bonder", "gateway_via_bonder", "Gateway via bonder"),
        ("gateway-via-aggregator", "gateway_via_aggregator", "Gateway via aggregator"),
    )

    name = models.CharField(max_length=128)
    mode = models.CharField(max_length=32, choices=MODES, default=MODES.gateway_via_aggregator)
    mesh_plan = _mesh_plan("outbound_gateways")

    class Meta:
        app_label = "ovcore"
        ordering = ["id"]

    def __str__(self):
        return self.name


class RoutingGroupAssignment(models.Model):
    routing_group = models.ForeignKey("ovcore.RoutingGroup", on_delete=models.CASCADE, related_name="+")

    class Meta:
        abstract = True
        ordering = ["id"]

    @property
    def config_v1(self):
        return self.get_config()

    @property
    def config_v2(self):
        return self.get_config()


class RoutingGroupOutboundGatewayAssignment(RoutingGroupAssignment):
    outbound_gateway = models.ForeignKey(OutboundGateway, on_delete=models.CASCADE)
    gateway_ip = InetAddressField(store_prefix_length=False, validators=[validate_no_scope_id])

    class Meta(RoutingGroupAssignment.Meta):
        app_label = "ovcore"
        unique_together = [("outbound_gateway", "routing_group")]

    def get_config(self):
        return {"id": self.id, "outbound_gateway": self.outbound_gateway_id, "name": self.outbound_gateway.name,
                "mode": self.outbound_gateway.mode, "routing_group": self.routing_group_id,
                "gateway_ip": _text(self.gateway_ip)}


class PortForwardRule(models.Model):
    protocol = models.CharField(max_length=3, choices=PROTOCOLS, default=PROTOCOLS.tcp)
    internal_ip = InetAddressField(store_prefix_length=False, validators=[validate_no_scope_id])
    internal_port = models.PositiveIntegerField(validators=PORT_VALIDATORS)
    mesh_plan = _mesh_plan("port_forward_rules")

    class Meta:
        app_label = "ovcore"
        ordering = ["id"]


class RoutingGroupPortForwardRuleAssignment(RoutingGroupAssignment):
    port_forward_rule = models.ForeignKey(PortForwardRule, on_delete=models.CASCADE)
    external_ip = InetAddressField(store_prefix_length=False, validators=[validate_no_scope_id])
    external_port = models.PositiveIntegerField(validators=PORT_VALIDATORS)

    class Meta(RoutingGroupAssignment.Meta):
        app_label = "ovcore"

    def get_config(self):
        rule = self.port_forward_rule
        return {"id": self.id, "rule": rule.id, "routing_group": self.routing_group_id,
                "protocol": rule.protocol, "external_ip": _text(self.external_ip),
                "external_port": self.external_port, "internal_ip": _text(rule.internal_ip),
                "internal_port": rule.internal_port}


class NatRule(models.Model):
    source_network = CidrAddressField(validators=[validate_strict_network])
    mesh_plan = _mesh_plan("nat_rules")

    class Meta:
        app_label = "ovcore"
        ordering = ["id"]


class RoutingGroupNatRuleAssignment(RoutingGroupAssignment):
    nat_rule = models.ForeignKey(NatRule, on_delete=models.CASCADE)
    translated_ip = InetAddressField(store_prefix_length=False, validators=[validate_no_scope_id])

    class Meta(RoutingGroupAssignment.Meta):
        app_label = "ovcore"

    def get_config(self):
        return {"id": self.id, "rule": self.nat_rule_id, "routing_group": self.routing_group_id,
                "source_network": _text(self.nat_rule.source_network),
                "translated_ip": _text(self.translated_ip)}
