"""The node base every bonder and aggregator extends, and its status row."""
import re
import secrets

from django.conf import settings
from django.core.exceptions import ObjectDoesNotExist
from django.core.validators import MaxValueValidator, MinValueValidator
from django.db import models

from orvane.debpackageversion import release_gte, release_lt
from ovconfig.configupdatemixin import ConfigSaveMixin
from ovnode.fields import VersionField
from ovnode.validators import (
    validate_dns_servers,
    validate_host_text,
    validate_kernel_word,
    validate_single_line,
    validate_wireguard_key,
)

# Node software from which on nodes run dynamic routing (BIRD protocols).
MINIMUM_DYNAMIC_ROUTING_VERSION = "6.3"

# The status names a node answers from its status row. Subclasses with a
# richer status row forward more names with their own __getattr__.
NODE_STATUS_FORWARDED = frozenset({"version", "distro", "last_config_version"})

TCP_CONGESTION_CONTROL_ALGORITHMS = (
    ("cubic", "CUBIC"),
    ("bbr", "BBR"),
    ("reno", "Reno"),
    ("htcp", "H-TCP"),
    ("westwood", "Westwood+"),
)

NODE_KEY_BYTES = 24
PASSWORD_BYTES = 18

_KERNEL_VERSION = re.compile(r"(?<![\w.])(\d+\.\d+[0-9A-Za-z.+~-]*)")
_HOSTNAME_INVALID = re.compile(r"[^a-z0-9-]+")


def generate_node_key():
    return secrets.token_hex(NODE_KEY_BYTES)


def generate_password():
    return secrets.token_urlsafe(PASSWORD_BYTES)


class NodeStatus(models.Model):
    """What a node last reported about itself. Written by the monitoring
    outside this host; node kinds extend it by table inheritance."""

    config_service_started = models.DateTimeField(null=True, blank=True, editable=False)
    cpu = models.CharField(max_length=160, blank=True, default="", editable=False)
    current_conntrack_entries = models.IntegerField(default=0, editable=False)
    distro = models.CharField(max_length=60, blank=True, default="", editable=False)
    dsa_fingerprint = models.CharField(max_length=96, blank=True, default="", editable=False)
    ecdsa_fingerprint = models.CharField(max_length=96, blank=True, default="", editable=False)
    fs_readonly = models.BooleanField(
        default=False, editable=False, help_text="Whether the filesystem was detected to be read-only or not."
    )
    fs_readonly_updated = models.DateTimeField(
        null=True, blank=True, editable=False, help_text="Last time the read-only filesystem status was updated."
    )
    kernel = models.CharField(max_length=160, blank=True, default="", editable=False)
    last_boot = models.DateTimeField(null=True, blank=True, editable=False)
    last_config_download = models.DateTimeField(null=True, blank=True, editable=False)
    last_config_update_completed_at = models.DateTimeField(null=True, blank=True, editable=False)
    last_config_version = models.PositiveIntegerField(null=True, blank=True, editable=False)
    max_conntrack_entries = models.IntegerField(default=0, editable=False)
    memory = models.CharField(max_length=30, blank=True, default="", editable=False)
    node_service_started = models.DateTimeField(null=True, blank=True, editable=False)
    openvpn_client_addr = models.CharField(max_length=100, null=True, blank=True, editable=False)
    openvpn_client_connected = models.DateTimeField(null=True, blank=True, editable=False)
    openvpn_client_disconnected = models.DateTimeField(null=True, blank=True, editable=False)
    openvpn_connected = models.BooleanField(default=False, editable=False)
    rsa_fingerprint = models.CharField(max_length=96, blank=True, default="", editable=False)
    salt_connected = models.BooleanField(
        default=False, editable=False, help_text="Whether or not the salt minion is connected to the master."
    )
    salt_connected_time = models.DateTimeField(
        null=True, blank=True, editable=False, help_text="The last time the salt minion was seen connected to the master."
    )
    salt_fingerprint = models.CharField(max_length=96, blank=True, default="", editable=False)
    subprocess_service_started = models.DateTimeField(null=True, blank=True, editable=False)
    system = models.CharField(max_length=160, blank=True, default="", editable=False)
    version = VersionField(blank=True, default="", editable=False)

    class Meta:
        app_label = "ovnode"
        verbose_name_plural = "node statuses"

    def __str__(self):
        return "Node Status: %s" % self.pk


class NodeAuthorization(models.Model):
    """The credentials a node logs in to the server with.

    The node software is given the password itself (it is set as the
    node's login secret when the node is installed), so it is kept as
    given, never as a one-way hash; it is never part of a configuration
    document, a log line or the text form of the row.
    """

    username = models.CharField(max_length=64, blank=True, default="")
    password = models.CharField(max_length=128, blank=True, default=generate_password)
    modified = models.DateTimeField(auto_now=True)

    class Meta:
        app_label = "ovnode"

    def __str__(self):
        return "Node authorization %s" % (self.username or self.pk)

    def __repr__(self):
        return "<NodeAuthorization %s: %s>" % (self.pk, self.username or "-")


class Node(ConfigSaveMixin):
    """The row every node kind extends by table inheritance."""

    NODE_TYPE = "node"

    name = models.CharField(max_length=128, blank=True, default="", validators=[validate_single_line])
    key = models.CharField(max_length=64, default=generate_node_key, editable=False)
    asset_tag = models.CharField(max_length=64, blank=True, default="")
    serial_number = models.CharField(max_length=64, blank=True, default="")
    authorization = models.OneToOneField(
        NodeAuthorization, null=True, blank=True, editable=False, on_delete=models.SET_NULL, related_name="node"
    )
    node_status = models.OneToOneField(
        NodeStatus, null=True, blank=True, editable=False, on_delete=models.SET_NULL, related_name="node"
    )

    debug = models.BooleanField(default=False)
    dns_servers = models.CharField(max_length=255, blank=True, default="", validators=[validate_dns_servers])
    cpu_governor = models.CharField(max_length=32, blank=True, default="", validators=[validate_kernel_word])
    tcp_congestion_control_algorithm = models.CharField(
        max_length=16, choices=TCP_CONGESTION_CONTROL_ALGORITHMS, default=TCP_CONGESTION_CONTROL_ALGORITHMS[0][0]
    )
    conntrack_bucket_size = models.PositiveIntegerField(null=True, blank=True)
    conntrack_table_size = models.PositiveIntegerField(null=True, blank=True)
    ip_conntrack_tcp_timeout_established = models.PositiveIntegerField(null=True, blank=True)
    mesh_encryption_tso_enabled = models.BooleanField(default=False)
    wireguard_key = models.CharField(
        max_length=44, null=True, blank=True, validators=[validate_wireguard_key], help_text="WireGuard public key"
    )

    netconsole_enabled = models.BooleanField(null=True, blank=True, default=None)
    netconsole_address = models.GenericIPAddressField(null=True, blank=True)
    netconsole_port = models.PositiveIntegerField(
        null=True, blank=True, validators=[MinValueValidator(1), MaxValueValidator(65535)]
    )

    openvpn_ip = models.GenericIPAddressField(protocol="IPv4", null=True, blank=True)
    openvpn_ipv6 = models.GenericIPAddressField(protocol="IPv6", null=True, blank=True)
    openvpn_server = models.CharField(max_length=255, blank=True, default="", validators=[validate_host_text])
    web_server = models.CharField(max_length=255, blank=True, default="", validators=[validate_host_text])
    mgmt_express_addr = models.CharField(max_length=255, blank=True, default="", validators=[validate_host_text])
    mgmt_statrelay_addr = models.CharField(max_length=255, blank=True, default="", validators=[validate_host_text])
    metric_collection_interval = models.PositiveIntegerField(default=10, help_text="Seconds")
    metric_reporting_interval = models.PositiveIntegerField(default=60, help_text="Seconds")

    salt_master = models.CharField(max_length=255, blank=True, default="", validators=[validate_host_text])
    salt_acceptance_wait_time = models.PositiveIntegerField(default=10)
    salt_acceptance_wait_time_max = models.PositiveIntegerField(default=0)
    salt_grains_refresh_every = models.PositiveIntegerField(default=0)
    salt_mine_interval = models.PositiveIntegerField(default=60)
    salt_ping_interval = models.PositiveIntegerField(default=0)
    salt_random_reauth_delay = models.PositiveIntegerField(default=10)
    salt_recon_default = models.PositiveIntegerField(default=1000)
    salt_recon_max = models.PositiveIntegerField(default=10000)

    class Meta:
        app_label = "ovnode"

    def __str__(self):
        return self.name

    # ------------------------------------------------------------ status

    def __getattr__(self, name):
        # Reached only for names the normal lookup misses. Everything but the
        # forwarded status names fails at once, and so do they while the
        # instance is half-built (unpickling, copying, __init__).
        if name not in NODE_STATUS_FORWARDED:
            # A descriptor whose getter raised an AttributeError subclass (a
            # missing related object, say) lands here too: let its own error
            # through instead of a generic one.
            for klass in type(self).__mro__:
                attr = klass.__dict__.get(name)
                if attr is not None:
                    if hasattr(attr, "__get__"):
                        return attr.__get__(self, type(self))
                    break
            raise AttributeError("%r object has no attribute %r" % (type(self).__name__, name))
        state = self.__dict__
        if "_state" not in state or "node_status_id" not in state:
            raise AttributeError(name)
        status = self._status_row()
        return None if status is None else getattr(status, name)

    def _status_row(self):
        if self.__dict__.get("node_status_id") is None:
            return None
        return self.node_status

    @property
    def status_subclass(self):
        """The status row as its most specific model (a bonder's or an
        aggregator's own status row), or None."""
        status = self._status_row()
        if status is None:
            return None
        cached = self.__dict__.get("_status_subclass_cache")
        if cached is not None and cached[0] == status.pk:
            return cached[1]
        row = _most_specific(status)
        self.__dict__["_status_subclass_cache"] = (status.pk, row)
        return row

    @property
    def release(self):
        """The software release text shown in messages."""
        version = getattr(self, "version", None)
        return str(version) if version else "unknown"

    def is_online(self):
        status = self._status_row()
        return bool(status is not None and status.openvpn_connected)

    @property
    def status(self):
        """"unknown" before the node reported, "down" while it is not
        connected, "warning" while it reports a problem, else "up"."""
        status = self._status_row()
        if status is None:
            return "unknown"
        if not status.openvpn_connected:
            return "down"
        if status.fs_readonly:
            return "warning"
        return "up"

    def get_status_problems(self):
        status = self._status_row()
        if status is None:
            return ["The node has not reported its status."]
        problems = []
        if not status.openvpn_connected:
            problems.append("The node is not connected.")
        if status.fs_readonly:
            problems.append("The node's filesystem is read-only.")
        if not status.salt_connected:
            problems.append("The node's configuration management agent is not connected.")
        return problems

    @property
    def kernel_version(self):
        """The running kernel's version ("5.4.0-42-generic"), or None."""
        status = self._status_row()
        match = _KERNEL_VERSION.search(status.kernel) if status is not None and status.kernel else None
        return match.group(1) if match else None

    # ------------------------------------------------------------ versions

    def version_lt(self, version, *parts):
        """Whether the node's software is older than `version`; with a part
        count, only that many leading parts count. False when either
        version is unknown."""
        return release_lt(getattr(self, "version", None), version, parts[0] if parts else None)

    def version_gte(self, version, *parts):
        """Whether the node's software is `version` or newer (False when
        either version is unknown)."""
        return release_gte(getattr(self, "version", None), version, parts[0] if parts else None)

    # ------------------------------------------------------------ naming

    def generate_hostname(self, text):
        """A DNS label made of `text`: lower case, runs of other characters
        turned into one hyphen, at most 63 characters."""
        label = _HOSTNAME_INVALID.sub("-", str(text).lower()).strip("-")
        label = re.sub("-{2,}", "-", label)
        return label[:63].rstrip("-")

    def conflicting_hostname(self, space):
        """Whether another node of this name exists in `space`."""
        if space is None:
            return False
        from django.apps import apps

        lookups = (("ovnode", "Aggregator", "space"), ("ovnode", "Bonder", "bond__space"))
        for app_label, model_name, path in lookups:
            try:
                model = apps.get_model(app_label, model_name)
            except LookupError:
                continue
            others = model.objects.filter(**{path: space, "name": self.name})
            if self.pk is not None:
                others = others.exclude(pk=self.pk)
            if others.exists():
                return True
        return False

    # ------------------------------------------------------------ configuration

    @property
    def config_version(self):
        """The configuration document version the node works with: the one
        it last applied, or the current one for a node that never did."""
        version = getattr(self, "last_config_version", None)
        return version if version else settings.CURRENT_CONFIG_VERSION

    def should_send_update(self):
        return self.pk is not None

    def config_version_check(self, v1=None, v2=None):
        return v2 if self.config_version >= 2 else v1

    def should_do_classification_profile_update(self):
        # Classification profiles exist in the version 2 document only.
        return self.config_version >= 2

    def computed_config_update_handler(self, user=None):
        if not self.should_send_update():
            return
        from ovconfig.models import ConfigUpdate

        ConfigUpdate.record(self, ConfigUpdate.COMPUTED, user=user)

    def get_config_dict_v1(self, expand_related=True):
        config = {"id": self.pk, "name": self.name, "type": self.NODE_TYPE}
        config.update(_node_settings(self))
        config.update(super().get_config_dict_v1(expand_related))
        return config

    def get_config_dict_v2(self, expand_related=True):
        config = {"id": self.pk, "name": self.name, "type": self.NODE_TYPE}
        config.update(_node_settings(self))
        config.update(super().get_config_dict_v2(expand_related))
        return config

    # ------------------------------------------------------------ handlers

    def bond_updated_handler(self, updated_object, diff_v1, diff_v2, user):
        if not self.should_send_update():
            return
        from ovconfig.signals import bond_updated_configupdate

        changes = self.config_version_check(v1=diff_v1, v2=diff_v2)
        if changes:
            bond_updated_configupdate.send(sender=self, updated=updated_object, config=changes, user=user)

    def bond_changed_qos_profile_handler(self, bond, qos_profile, user):
        self.computed_config_update_handler(user)

    def bond_removed_qos_profile_handler(self, bond, qos_profile, user):
        self.computed_config_update_handler(user)

    def qos_profile_created_handler(self, qos_profile, user):
        self.computed_config_update_handler(user)

    def qos_profile_removed_handler(self, qos_profile, user):
        self.computed_config_update_handler(user)

    def speed_test_started_handler(self, test):
        self.computed_config_update_handler(None)

    # The node kinds send these changes themselves; the base has nothing
    # to add and only closes the chain of calls through the class hierarchy.
    def bond_child_updated_handler(self, updated_object, diff_v1, diff_v2, user):
        return None

    def bond_child_created_handler(self, created_object, user):
        return None

    def legacy_bond_child_updated_handler(self, updated_object, diff_v1, user):
        return None

    def legacy_bond_child_created_handler(self, created_object, user):
        return None

    def interface_updated_handler(self, updated_interface, diff_v1, diff_v2, user):
        return None

    def interface_created_handler(self, created_interface, user):
        return None

    def interface_deleted_handler(self, deleted_interface, user):
        return None


# Node settings every node document carries; the credentials never are.
_NODE_DOCUMENT_FIELDS = (
    "debug",
    "dns_servers",
    "cpu_governor",
    "tcp_congestion_control_algorithm",
    "conntrack_bucket_size",
    "conntrack_table_size",
    "ip_conntrack_tcp_timeout_established",
    "mesh_encryption_tso_enabled",
    "wireguard_key",
    "netconsole_enabled",
    "netconsole_address",
    "netconsole_port",
    "metric_collection_interval",
    "metric_reporting_interval",
)


def _node_settings(node):
    return {name: getattr(node, name) for name in _NODE_DOCUMENT_FIELDS}


def _most_specific(row):
    for rel in type(row)._meta.related_objects:
        if rel.one_to_one and rel.parent_link and issubclass(rel.related_model, type(row)):
            try:
                child = getattr(row, rel.get_accessor_name())
            except ObjectDoesNotExist:
                continue
            return _most_specific(child)
    return row


# ---------------------------------------------------------------- receivers


def create_node_authorization(sender, instance, raw=False, **kwargs):
    """Pre-save: every node gets its credentials before its first write."""
    if raw or instance.authorization_id is not None:
        return
    instance.authorization = NodeAuthorization.objects.create()


def node_authorization_post_save(sender, instance, created=False, raw=False, **kwargs):
    """Post-save: the login name follows the node's id, known only now."""
    if raw or instance.authorization_id is None:
        return
    username = "node-%d" % instance.pk
    authorization = instance.authorization
    if authorization.username != username:
        authorization.username = username
        authorization.save(update_fields=["username", "modified"])
