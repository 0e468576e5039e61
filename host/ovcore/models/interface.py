"""Network interfaces of nodes.

`Interface` holds what every kind shares; each kind is a multi-table child
reached from an interface row by its accessor (`ethernetinterface`,
`vlaninterface`, `bridgeinterface`, `vxlaninterface`, `spacevlaninterface`).
Interface names and addresses go into node configuration and firewall text,
so they are held to what the kernel accepts and carry no scope ids.
"""
from django.core.exceptions import ObjectDoesNotExist, ValidationError
from django.core.validators import MaxValueValidator, MinValueValidator
from django.db import models
from ovcore.fields import InetAddressField

from orvane.fields import ArrayField
from ovcore.validators import (
    IFNAME_MAX_LENGTH,
    AddressFamilyValidator,
    validate_ifname,
    validate_no_scope_id,
)

KIND_ACCESSORS = ("ethernetinterface", "vlaninterface", "bridgeinterface", "vxlaninterface", "spacevlaninterface")


def _text(value):
    return None if value in (None, "") else str(value)


class Interface(models.Model):
    node = models.ForeignKey("ovnode.Node", related_name="interfaces", on_delete=models.CASCADE)
    space = models.ForeignKey("ovcore.Space", null=True, blank=True, on_delete=models.PROTECT)
    ifname = models.CharField(max_length=IFNAME_MAX_LENGTH, validators=[validate_ifname])
    mtu = models.PositiveIntegerField(null=True, blank=True,
                                      validators=[MinValueValidator(68), MaxValueValidator(65535)])
    ip_addresses = ArrayField(InetAddressField(validators=[validate_no_scope_id]), default=list, blank=True)

    class Meta:
        app_label = "ovcore"
        ordering = ["id"]
        unique_together = [("node", "ifname")]

    def __str__(self):
        return self.ifname

    @property
    def subclass(self):
        """The row as its concrete kind (itself when it is one already)."""
        if type(self) is not Interface:
            return self
        for accessor in KIND_ACCESSORS:
            try:
                return getattr(self, accessor)
            except ObjectDoesNotExist:
                continue
        return self

    @classmethod
    def ifname_exists(cls, node, ifname):
        return cls.objects.filter(node=node, ifname=ifname).exists()

    def get_config_dict_v2(self, for_aggregator=False):
        concrete = self.subclass
        if concrete is not self:
            return concrete.get_config_dict_v2(for_aggregator=for_aggregator)
        return self._base_config_v2()

    def _base_config_v2(self):
        return {
            "id": self.id,
            "ifname": self.ifname,
            "mtu": self.mtu,
            "space": self.space_id,
            "ip_addresses": [str(a) for a in self.ip_addresses or ()],
        }


class EthernetInterface(Interface):
    managed_trunk_interface = models.BooleanField(default=False)

    class Meta:
        app_label = "ovcore"

    def clean(self):
        super().clean()
        if self.managed_trunk_interface and self.node_id is not None:
            others = EthernetInterface.objects.filter(node_id=self.node_id, managed_trunk_interface=True)
            if self.pk is not None:
                others = others.exclude(pk=self.pk)
            if others.exists():
                raise ValidationError({"managed_trunk_interface": "This node already has a managed trunk interface."})

    def get_config_dict_v2(self, for_aggregator=False, mock=False):
        config = self._base_config_v2()
        config["type"] = "ethernet"
        config["managed_trunk_interface"] = self.managed_trunk_interface
        config["mock"] = bool(mock)
        return config


class VLANInterface(Interface):
    vlan_tag = models.PositiveIntegerField(validators=[MinValueValidator(1), MaxValueValidator(4094)])
    ethernet_interface = models.ForeignKey(EthernetInterface, related_name="vlan_interfaces", on_delete=models.CASCADE)
    class Meta:
        app_label = "ovcore"
        ordering = ["vlan_tag", "id"]

    def clean(self):
        super().clean()
        if self.ethernet_interface_id is not None and self.node_id is not None:
            if self.ethernet_interface.node_id != self.node_id:
                raise ValidationError({"ethernet_interface": "The parent interface belongs to another node."})

    def get_config_dict_v2(self, for_aggregator=False):
        config = self._base_config_v2()
        config["type"] = "vlan"
        config["vlan_tag"] = self.vlan_tag
        config["parent"] = self.ethernet_interface.ifname if self.ethernet_interface_id else None
        return config


class BridgeInterface(Interface):
    members = models.ManyToManyField(Interface, blank=True, related_name="bridges")

    class Meta:
        app_label = "ovcore"

    def get_config_dict_v2(self, for_aggregator=False):
        config = self._base_config_v2()
        config["type"] = "bridge"
        config["members"] = [m.ifname for m in self.members.all()] if self.pk else []
        return config


class VXLANInterface(Interface):
    vni = models.PositiveIntegerField(validators=[MinValueValidator(1), MaxValueValidator(16777215)])
    port = models.PositiveIntegerField(default=4789, validators=[MinValueValidator(1), MaxValueValidator(65535)])
    local_address = InetAddressField(store_prefix_length=False, null=True, blank=True,
                                     validators=[validate_no_scope_id])

    class Meta:
        app_label = "ovcore"

    @property
    def endpoints(self):
        """Remote ends: the ones given to an unsaved record, else the
        stored ones."""
        given = self.__dict__.get("_endpoints")
        if given is not None:
            return given
        if self.pk is None:
            return []
        return list(self.stored_endpoints.all())

    @endpoints.setter
    def endpoints(self, value):
        self.__dict__["_endpoints"] = list(value) if value is not None else None

    def get_config_dict_v2(self, for_aggregator=False):
        config = self._base_config_v2()
        config["type"] = "vxlan"
        config["vni"] = self.vni
        config["port"] = self.port
        config["local_address"] = _text(self.local_address)
        config["endpoints"] = [e.get_config_dict_v2() for e in self.endpoints]
        return config


class VXLANEndpoint(models.Model):
    interface = models.ForeignKey(VXLANInterface, null=True, blank=True, related_name="stored_endpoints",
                                  on_delete=models.CASCADE)
    address = InetAddressField(store_prefix_length=False, validators=[validate_no_scope_id])
    port = models.PositiveIntegerField(default=4789, validators=[MinValueValidator(1), MaxValueValidator(65535)])
    vni = models.PositiveIntegerField(validators=[MinValueValidator(1), MaxValueValidator(16777215)])

    class Meta:
        app_label = "ovcore"
        ordering = ["id"]

    def __str__(self):
        return "%s:%s vni %s" % (self.address, self.port, self.vni)

    def get_config_dict_v2(self):
        return {"address": _text(self.address), "port": self.port, "vni": self.vni}


class SpaceVLANInterface(Interface):
    """A space's VLAN on an aggregator's managed trunk, owned by the space's
    VLAN assignment for the aggregator's routing group."""

    aggregator = models.ForeignKey("ovnode.Aggregator", on_delete=models.CASCADE)
    space_routing_group_vlan_assignment = models.ForeignKey("ovcore.SpaceRoutingGroupVLANAssignment",
                                                            on_delete=models.CASCADE)
    vlan_tag = models.PositiveIntegerField(validators=[MinValueValidator(1), MaxValueValidator(4096)])
    ethernet_interface = models.ForeignKey(EthernetInterface, related_name="space_vlan_interfaces",
                                           on_delete=models.CASCADE)
    space_ipv4_address = InetAddressField(null=True, blank=True,
                                          validators=[AddressFamilyValidator(4), validate_no_scope_id])
    space_ipv6_address = InetAddressField(null=True, blank=True,
                                          validators=[AddressFamilyValidator(6), validate_no_scope_id])
    ipv4_gateway_address = InetAddressField(store_prefix_length=False, null=True, blank=True,
                                            validators=[AddressFamilyValidator(4), validate_no_scope_id])
    ipv6_gateway_address = InetAddressField(store_prefix_length=False, null=True, blank=True,
                                            validators=[AddressFamilyValidator(6), validate_no_scope_id])

    class Meta:
        app_label = "ovcore"
        verbose_name = "space VLAN interface"

    def _default_ifname(self):
        return "%s.%s" % (self.ethernet_interface.ifname, self.vlan_tag)

    def clean(self):
        if not self.ifname and self.ethernet_interface_id is not None and self.vlan_tag is not None:
            self.ifname = self._default_ifname()
        errors = {}
        try:
            self.clean_fields(exclude=["node", "space", "ethernet_interface"])
        except ValidationError as e:
            errors = e.update_error_dict(errors)
        if self.ethernet_interface_id is not None and self.node_id is not None:
            if self.ethernet_interface.node_id != self.node_id:
                errors.setdefault("ethernet_interface", []).append("The trunk interface belongs to another node.")
        for address in self.ip_addresses or ():
            try:
                validate_no_scope_id(address)
            except ValidationError as e:
                errors.setdefault("ip_addresses", []).extend(e.messages)
        if errors:
            raise ValidationError(errors)

    def save(self, *args, **kwargs):
        if not self.ifname and self.ethernet_interface_id is not None:
            self.ifname = self._default_ifname()
        if self.ip_addresses is None:
            self.ip_addresses = []
        super().save(*args, **kwargs)

    def get_config_dict_v2(self, for_aggregator=False):
        config = self._base_config_v2()
        config["type"] = "vlan"
        config["vlan_tag"] = self.vlan_tag
        config["parent"] = self.ethernet_interface.ifname if self.ethernet_interface_id else None
        addresses = [a for a in (self.space_ipv4_address, self.space_ipv6_address) if a]
        config["ip_addresses"] = [str(a) for a in addresses] + [str(a) for a in self.ip_addresses or ()]
        config["ipv4_gateway_address"] = _text(self.ipv4_gateway_address)
        config["ipv6_gateway_address"] = _text(self.ipv6_gateway_address)
        return config
