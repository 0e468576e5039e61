"""Legs: the internet links a bonder spreads its tunnel over.

`Leg` is the concrete base (its rows are what a bond's `leg_set` yields);
`InterfaceLeg` and `MobileBroadbandLeg` are its multi-table children, and
`Leg.objects.select_subclasses()` gives each row as its kind. An interface
leg's addressing rows (one per address family) are `Addressing` children
of four kinds. The legacy leg tables hold legs of nodes on configuration
version 1; `LegacyLeg` reads them all through one view.
"""
from django.db import models
from django.utils import timezone
from model_utils import Choices
from model_utils.managers import InheritanceManager
from ovcore.fields import InetAddressField

from ovcore.validators import AddressFamilyValidator, validate_no_scope_id

LINK_MODES = Choices(
    ("active", "Active"),
    ("idle", "Idle"),
    ("offline", "Offline"),
)

LEG_STATES = Choices(("up", "Up"), ("testing", "Testing"), ("down", "Down"), ("unknown", "Unknown"))


def _text(value):
    return None if value in (None, "") else str(value)


class ProviderProfile(models.Model):
    """Settings of one mobile broadband provider."""

    name = models.CharField(max_length=128, unique=True)
    apn = models.CharField(max_length=100, blank=True, default="")

    class Meta:
        app_label = "ovcore"
        ordering = ["name"]

    def __str__(self):
        return self.name

    def get_config_dict_v2(self):
        return {"id": self.id, "name": self.name, "apn": self.apn}


class LegStatus(models.Model):
    """A leg's state as one side of the tunnel reports it."""

    state = models.CharField(max_length=16, choices=LEG_STATES, default=LEG_STATES.unknown)
    connected_tunnel_ip = InetAddressField(store_prefix_length=False, null=True, blank=True)
    tx_rate = models.FloatField(default=0.0)
    rx_rate = models.FloatField(default=0.0)
    updated = models.DateTimeField(null=True, blank=True)

    class Meta:
        app_label = "ovcore"


class LegStatusMixin(models.Model):
    aggregator_status = models.OneToOneField(LegStatus, null=True, blank=True, editable=False,
                                             on_delete=models.SET_NULL, related_name="+")
    bonder_status = models.OneToOneField(LegStatus, null=True, blank=True, editable=False,
                                         on_delete=models.SET_NULL, related_name="+")

    class Meta:
        abstract = True

    @property
    def overall_state(self):
        """"up" when both ends see the leg up; otherwise the worse view."""
        states = [s.state for s in (self.aggregator_status, self.bonder_status) if s is not None]
        if len(states) < 2:
            return LEG_STATES.unknown
        if all(s == LEG_STATES.up for s in states):
            return LEG_STATES.up
        if LEG_STATES.down in states:
            return LEG_STATES.down
        if LEG_STATES.testing in states:
            return LEG_STATES.testing
        return LEG_STATES.unknown

    def is_up(self):
        return self.overall_state == LEG_STATES.up


class Leg(LegStatusMixin):
    LINK_MODES = LINK_MODES

    bond = models.ForeignKey("ovcore.Bond", on_delete=models.CASCADE)
    interface = models.ForeignKey("ovcore.Interface", null=True, blank=True, related_name="legs",
                                  on_delete=models.PROTECT)
    link_mode = models.CharField(max_length=16, choices=LINK_MODES, default=LINK_MODES.active)
    tunnel_bypass_enabled = models.BooleanField(default=False)
    up_speed = models.PositiveIntegerField(null=True, blank=True)
    down_speed = models.PositiveIntegerField(null=True, blank=True)
    failover = models.BooleanField(default=False)
    mtu_detection_requested = models.DateTimeField(null=True, blank=True, editable=False)

    objects = InheritanceManager()

    class Meta:
        app_label = "ovcore"
        ordering = ["id"]

    def __str__(self):
        return "Leg %s" % self.pk

    @property
    def subclass(self):
        if type(self) is not Leg:
            return self
        return Leg.objects.get_subclass(pk=self.pk)

    def detect_mtus(self, *args, **kwargs):
        """Asks the node to detect the leg's MTUs at its next check-in."""
        self.mtu_detection_requested = timezone.now()
        if self.pk is not None:
            Leg.objects.filter(pk=self.pk).update(mtu_detection_requested=self.mtu_detection_requested)

    def delete(self, *args, user=None, **kwargs):
        self._user = user
        return super().delete(*args, **kwargs)

    def _leg_config_v2(self):
        interface = self.interface.subclass if self.interface_id else None
        return {
            "id": self.id,
            "link_mode": self.link_mode,
            "failover": self.failover,
            "tunnel_bypass_enabled": self.tunnel_bypass_enabled,
            "up_speed": self.up_speed,
            "down_speed": self.down_speed,
            "ifname": interface.ifname if interface else None,
            "mtu": interface.mtu if interface else None,
        }

    def get_config_dict_v2(self):
        concrete = self.subclass
        if concrete is not self:
            return concrete.get_config_dict_v2()
        return self._leg_config_v2()


class InterfaceLeg(Leg):
    class Meta:
        app_label = "ovcore"

    def get_config_dict_v2(self):
        config = self._leg_config_v2()
        config["type"] = "interface"
        config["addressing"] = [a.subclass.get_config_dict_v2() for a in self.addressing.all()]
        return config


class MobileBroadbandLeg(Leg):
    provider = models.ForeignKey(ProviderProfile, null=True, blank=True, on_delete=models.PROTECT)

    class Meta:
        app_label = "ovcore"

    def get_config_dict_v2(self):
        config = self._leg_config_v2()
        config["type"] = "mobile_broadband"
        config["provider"] = self.provider.get_config_dict_v2() if self.provider_id else None
        return config


class LegOutage(models.Model):
    """One span during which a leg was down; open while `ended` is empty."""

    leg = models.ForeignKey(Leg, related_name="outages", on_delete=models.CASCADE)
    started = models.DateTimeField()
    ended = models.DateTimeField(null=True, blank=True)

    class Meta:
        app_label = "ovcore"
        ordering = ["started"]


# ---------------------------------------------------------------- addressing


class Addressing(models.Model):
    leg = models.ForeignKey(InterfaceLeg, related_name="addressing", on_delete=models.CASCADE)

    objects = InheritanceManager()

    type = None

    class Meta:
        app_label = "ovcore"
        ordering = ["id"]

    # The reverse accessors of the four kinds.
    KIND_ACCESSORS = ("dhcpaddressing", "autoipv6addressing", "staticaddressing", "pppoeaddressing")

    @property
    def subclass(self):
        if type(self) is not Addressing:
            return self
        # Loaded with its kinds (prefetched or joined): no query per row.
        cache = self._state.fields_cache
        if all(accessor in cache for accessor in self.KIND_ACCESSORS):
            return next((cache[a] for a in self.KIND_ACCESSORS if cache[a] is not None), self)
        return Addressing.objects.get_subclass(pk=self.pk)

    def get_config_dict_v2(self):
        concrete = self.subclass
        if concrete is not self:
            return concrete.get_config_dict_v2()
        return {"id": self.id, "type": self.type}


class DHCPAddressing(Addressing):
    type = "dhcp"

    class Meta:
        app_label = "ovcore"

    def get_config_dict_v2(self):
        return {"id": self.id, "type": self.type}


class AutoIPv6Addressing(Addressing):
    type = "autoipv6"

    class Meta:
        app_label = "ovcore"

    def get_config_dict_v2(self):
        return {"id": self.id, "type": self.type}


class StaticAddressing(Addressing):
    type = "static"

    ip = InetAddressField(validators=[validate_no_scope_id])
    gateway = InetAddressField(store_prefix_length=False, null=True, blank=True,
                               validators=[validate_no_scope_id])

    class Meta:
        app_label = "ovcore"

    def get_config_dict_v2(self):
        return {"id": self.id, "type": self.type, "ip": _text(self.ip), "gateway": _text(self.gateway)}


class PPPoEAddressing(Addressing):
    """The PPPoE password is sent to the bonder, which needs it to dial, so
    it is stored as given; it is in no text form of the row."""

    type = "pppoe"

    username = models.CharField(max_length=128)
    password = models.CharField(max_length=128, blank=True, default="")
    service_name = models.CharField(max_length=64, blank=True, default="")

    class Meta:
        app_label = "ovcore"

    def get_config_dict_v2(self):
        return {"id": self.id, "type": self.type, "username": self.username,
                "password": self.password, "service_name": self.service_name}


# --------------------------------------------------------------- legacy legs


class LegacyLegBase(LegStatusMixin):
    bond = models.ForeignKey("ovcore.Bond", on_delete=models.CASCADE)
    up_speed = models.PositiveIntegerField(null=True, blank=True)
    down_speed = models.PositiveIntegerField(null=True, blank=True)
    failover = models.BooleanField(default=False)
    ifname = models.CharField(max_length=15, blank=True, default="")

    leg_type = None

    class Meta:
        abstract = True
        ordering = ["id"]

    def get_config_dict_v1(self):
        return {"id": self.id, "type": self.leg_type, "ifname": self.ifname, "failover": self.failover,
                "up_speed": self.up_speed, "down_speed": self.down_speed}


class DHCPLeg(LegacyLegBase):
    leg_type = "dhcp"

    class Meta(LegacyLegBase.Meta):
        app_label = "ovcore"


class StaticLeg(LegacyLegBase):
    leg_type = "static"

    ip = InetAddressField(validators=[AddressFamilyValidator(4), validate_no_scope_id])
    gateway = InetAddressField(store_prefix_length=False, null=True, blank=True,
                               validators=[AddressFamilyValidator(4), validate_no_scope_id])

    class Meta(LegacyLegBase.Meta):
        app_label = "ovcore"

    def get_config_dict_v1(self):
        config = super().get_config_dict_v1()
        config["ip"] = _text(self.ip)
        config["gateway"] = _text(self.gateway)
        return config


class PPPoELeg(LegacyLegBase):
    leg_type = "pppoe"

    username = models.CharField(max_length=128)
    password = models.CharField(max_length=128, blank=True, default="")

    class Meta(LegacyLegBase.Meta):
        app_label = "ovcore"

    def get_config_dict_v1(self):
        config = super().get_config_dict_v1()
        config["username"] = self.username
        config["password"] = self.password
        return config


class LegacyMobileBroadbandLeg(LegacyLegBase):
    leg_type = "mobile_broadband"

    provider = models.ForeignKey(ProviderProfile, null=True, blank=True, related_name="+",
                                 on_delete=models.PROTECT)

    class Meta(LegacyLegBase.Meta):
        app_label = "ovcore"

    def get_config_dict_v1(self):
        config = super().get_config_dict_v1()
        config["provider"] = self.provider.name if self.provider_id else None
        return config


class LegacyLeg(models.Model):
    """Every legacy leg of every kind, read through the view below. The view
    is created with the legacy legs' bond column, in the same migration."""

    SQL = """
CREATE OR REPLACE VIEW ovcore_legacyleg_view AS
    SELECT 'dhcp-' || id AS uid, 'dhcp' AS leg_type, id AS leg_id, bond_id, up_speed, down_speed, failover
      FROM ovcore_dhcpleg
    UNION ALL
    SELECT 'static-' || id, 'static', id, bond_id, up_speed, down_speed, failover FROM ovcore_staticleg
    UNION ALL
    SELECT 'pppoe-' || id, 'pppoe', id, bond_id, up_speed, down_speed, failover FROM ovcore_pppoeleg
    UNION ALL
    SELECT 'mobile_broadband-' || id, 'mobile_broadband', id, bond_id, up_speed, down_speed, failover
      FROM ovcore_legacymobilebroadbandleg
"""

    uid = models.CharField(max_length=40, primary_key=True)
    # A view has no foreign keys of its own to enforce.
    bond = models.ForeignKey("ovcore.Bond", db_constraint=False, on_delete=models.DO_NOTHING)
    leg_type = models.CharField(max_length=16)
    leg_id = models.IntegerField()
    up_speed = models.PositiveIntegerField(null=True)
    down_speed = models.PositiveIntegerField(null=True)
    failover = models.BooleanField()

    class Meta:
        app_label = "ovcore"
        managed = False
        db_table = "ovcore_legacyleg_view"
        ordering = ["leg_type", "leg_id"]

    def __str__(self):
        return self.uid
