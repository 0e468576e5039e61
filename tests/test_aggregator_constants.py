"""The aggregator module's prologue: imports, constants, failover tables and
the callable defaults of the failover-check settings."""
import ipaddress
import logging

import pytest
from django.db.migrations.writer import MigrationWriter
from django.utils.module_loading import import_string

from ovnode.models import aggregator
from ovsettings.models import Settings

FAILOVER_STATUSES = (
    ("maintenance", "Maintenance"),
    ("unmonitored", "Unmonitored"),
    ("newly-monitored", "Newly monitored"),
    ("available", "Available"),
    ("newly-available", "Newly available"),
    ("not-responding", "Not responding"),
    ("recovering", "Recovering"),
    ("failed", "Failed"),
    ("newly-failed", "Newly failed"),
)
OVERALL_FAILOVER_STATUSES = (
    ("available", "Available"),
    ("maybe-failed", "Maybe failed"),
    ("recovering", "Recovering"),
    ("maybe-failed-recovering", "Maybe failed recovering"),
    ("suspended-failed", "Suspended failed"),
    ("failed", "failed"),
)
CONSTANTS = {
    "RATE_EXPIRY": 30,
    "WIREGUARD_PEER_BASE": 4026531840,
    "WIREGUARD_DEFAULT_PORT": 1999,
    "WIREGUARD_DEFAULT_FWMARK": "off",
    "WIREGUARD_DEFAULT_PERSISTENT_KEEPALIVE": "off",
    "FAILOVER_STATUSES": FAILOVER_STATUSES,
    "OVERALL_FAILOVER_STATUSES": OVERALL_FAILOVER_STATUSES,
    "PRIVATE_WAN_WIREGUARD_STARTING_ID": 999999,
    "PRIVATE_WAN_VXLAN_STARTING_ID": 1000000,
    "PRIVATE_WAN_VRF_STARTING_ID": 18000000,
    "MESH_INT_IDX": 0,
    "MESH_EXT_IDX": 1,
    "UP_STATES": ("available", "newly-available", "not-responding", "unmonitored", "newly-monitored"),
    "AGGREGATOR_UPDATE_NOTIFY_CHANNEL": "aggregator_updated",
}


def test_constants_and_tables_exactly():
    values = {name: getattr(aggregator, name) for name in CONSTANTS}
    assert values == CONSTANTS
    # Same values, also the same types: "off" is text, the ids are integers.
    assert {name: type(v) for name, v in values.items()} == {name: type(v) for name, v in CONSTANTS.items()}
    assert ipaddress.ip_address(aggregator.WIREGUARD_PEER_BASE + 1) == ipaddress.ip_address("240.0.0.1")


def test_import_table_binds_outside_names_some_under_another_name():
    from dynamic_routing.bird.configuration.filter import Filter
    from dynamic_routing.bird.configuration.protocol import Protocol
    from ovcore.models.meshplan import MeshPlan, SpaceRoutingGroupVLANAssignment

    assert aggregator.ProtocolConfiguration is Protocol and aggregator.FilterConfiguration is Filter
    assert not hasattr(aggregator, "Protocol") and not hasattr(aggregator, "Filter")
    assert aggregator.MeshPlan is MeshPlan
    assert aggregator.SpaceRoutingGroupVLANAssignment is SpaceRoutingGroupVLANAssignment
    assert aggregator.datetime.__name__ == "datetime" and aggregator.itertools.__name__ == "itertools"
    assert aggregator.logger is logging.getLogger("ovnode.models.aggregator")


DEFAULTS = {
    "default_failover_check_interval": ("default_agg_check_interval", 7.5),
    "default_failover_check_recv_timeout": ("default_agg_check_recv_timeout", 3.5),
    "default_failover_check_fail_threshold": ("default_agg_check_fail_threshold", 9),
    "default_failover_check_recovery_checks": ("default_agg_check_recovery_checks", 11),
    "default_failover_check_max_flap_checks": ("default_agg_check_max_flap_checks", 40),
}


@pytest.mark.parametrize("name", sorted(DEFAULTS))
def test_default_serialises_to_an_importable_path_and_is_the_field_default(name):
    func = getattr(aggregator, name)
    path, _ = MigrationWriter.serialize(func)
    assert path == "ovnode.models.aggregator." + name
    assert import_string(path) is func
    field = name.replace("default_", "", 1)
    assert aggregator.Aggregator._meta.get_field(field).default is func
    with pytest.raises(TypeError):
        func(1)


@pytest.mark.django_db
@pytest.mark.parametrize("name", sorted(DEFAULTS))
def test_default_reads_the_global_setting_uncached(name):
    setting, value = DEFAULTS[name]
    func = getattr(aggregator, name)
    assert func() == Settings._meta.get_field(setting).default
    Settings.get_setting(setting, cache=True)  # warm the cache, then change the row behind it
    Settings.objects.filter(pk=1).update(**{setting: value})
    assert func() == value


@pytest.mark.django_db
def test_each_new_aggregator_reads_the_settings_when_it_is_built():
    fields = {name.replace("default_", "", 1): v for name, (_, v) in DEFAULTS.items()}
    first = aggregator.Aggregator()
    Settings.objects.filter(pk=1).update(**{s: v for s, v in DEFAULTS.values()})
    second = aggregator.Aggregator()
    explicit = aggregator.Aggregator(failover_check_interval=2.0)
    assert {f: getattr(second, f) for f in fields} == fields
    assert {f: getattr(first, f) for f in fields} != fields
    assert explicit.failover_check_interval == 2.0
