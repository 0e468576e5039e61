"""The database-backed global settings: a single row."""
from django.contrib.postgres.fields import ArrayField
from django.core.exceptions import ValidationError
from django.core.validators import MaxValueValidator, MinValueValidator, RegexValidator
from django.db import models, transaction

from ovnode.validators import validate_dns_servers
from ovsettings.signals import settings_changed

DEFAULT_ADMINISTRATIVE_PROFILE = "default"

# Keys the flow-accounting agent can aggregate flows by.
FLOW_AGGREGATE_KEYS = (
    "src_host",
    "dst_host",
    "src_port",
    "dst_port",
    "proto",
    "tos",
    "src_mac",
    "dst_mac",
    "vlan",
    "src_net",
    "dst_net",
    "src_mask",
    "dst_mask",
    "tcpflags",
)


def default_administrative_profiles():
    return [DEFAULT_ADMINISTRATIVE_PROFILE]


def validate_flow_aggregate(value):
    keys = [k.strip() for k in (value or "").split(",")]
    unknown = [k for k in keys if k not in FLOW_AGGREGATE_KEYS]
    if unknown:
        raise ValidationError(
            "Unknown flow aggregation keys: %(keys)s.", code="invalid", params={"keys": ", ".join(unknown)}
        )


validate_profile_name = RegexValidator(
    r"^[A-Za-z0-9][A-Za-z0-9 ._-]*\Z", "Profile names are letters, digits, spaces and . _ -"
)

_port = [MinValueValidator(1), MaxValueValidator(65535)]


class Settings(models.Model):
    default_leg_mtu_detection_time = models.IntegerField(default=24, help_text="Hours")
    default_batched_leg_tx = models.BooleanField(default=False)

    administrative_profiles = ArrayField(
        models.CharField(max_length=256, validators=[validate_profile_name]), default=default_administrative_profiles
    )
    default_administrative_profile = models.CharField(
        max_length=256, blank=True, default=DEFAULT_ADMINISTRATIVE_PROFILE
    )

    default_agg_check_interval = models.FloatField(default=5.0, validators=[MinValueValidator(1.0)])
    default_agg_check_recv_timeout = models.FloatField(default=2.0, validators=[MinValueValidator(1.0)])
    default_agg_check_fail_threshold = models.PositiveSmallIntegerField(default=3, validators=[MinValueValidator(1)])
    default_agg_check_recovery_checks = models.PositiveSmallIntegerField(default=5, validators=[MinValueValidator(1)])
    default_agg_check_max_flap_checks = models.PositiveSmallIntegerField(default=10, validators=[MinValueValidator(1)])

    default_aggregator_netconsole_enabled = models.BooleanField(default=False)
    default_aggregator_netconsole_address = models.GenericIPAddressField(null=True, blank=True)
    default_aggregator_netconsole_port = models.PositiveIntegerField(default=6666, validators=_port)

    default_automatic_source_ip = models.BooleanField(default=True)
    node_dns_servers = models.CharField(max_length=255, blank=True, default="", validators=[validate_dns_servers])

    idmpq_leg_threshold = models.PositiveSmallIntegerField(default=2)

    private_wan_encrypt_within_routing_groups = models.BooleanField(default=False)
    private_wan_encrypt_between_routing_groups = models.BooleanField(default=True)
    private_wan_mesh_port = models.PositiveIntegerField(default=4789, validators=_port)

    flow_collection_aggregate = models.CharField(
        max_length=255, default="src_host,dst_host,src_port,dst_port,proto", validators=[validate_flow_aggregate]
    )

    class Meta:
        app_label = "ovsettings"
        verbose_name_plural = "settings"

    @classmethod
    def get(cls):
        """The settings row, created with its defaults the first time."""
        row = cls.objects.filter(pk=1).first()
        if row is None:
            with transaction.atomic():
                row, _ = cls.objects.get_or_create(pk=1)
        return row

    @classmethod
    def get_setting(cls, name, cache=True):
        """One setting's value; `cache` false reads the database now."""
        if name.startswith("_") or name not in _setting_names():
            raise KeyError("unknown global setting: %s" % name)
        if cache and _cached.get("row") is not None:
            return getattr(_cached["row"], name)
        row = cls.get()
        _cached["row"] = row
        return getattr(row, name)

    def clean(self):
        super().clean()
        errors = {}
        profile = self.default_administrative_profile
        if profile and profile not in (self.administrative_profiles or []):
            errors["default_administrative_profile"] = ["The default profile must be one of the administrative profiles."]
        if (
            self.default_agg_check_recv_timeout is not None
            and self.default_agg_check_interval is not None
            and self.default_agg_check_recv_timeout >= self.default_agg_check_interval
        ):
            errors["default_agg_check_recv_timeout"] = ["The receive timeout must be less than the check interval."]
        if errors:
            raise ValidationError(errors)

    def save(self, *args, **kwargs):
        self.pk = 1
        with transaction.atomic():
            stored = type(self).objects.select_for_update().filter(pk=1).first()
            before = stored if stored is not None else type(self)()
            super().save(*args, **kwargs)
        _cached.pop("row", None)
        names = _setting_names()
        if kwargs.get("update_fields") is not None:
            saved = set(kwargs["update_fields"])
            names = [n for n in names if n in saved or n.removesuffix("_id") in saved]
        changes = {}
        for name in names:
            old, new = getattr(before, name), getattr(self, name)
            if old != new:
                changes[name] = (old, new)
        if changes:
            settings_changed.send(sender=type(self), instance=self, changes=changes)


_cached = {}


def _setting_names():
    return [f.attname for f in Settings._meta.concrete_fields if f.attname != "id"]
