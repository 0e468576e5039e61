"""The aggregator record and its status row: defaults, display texts, status
forwarding, the status-row receiver and its order, permissions, managers."""
import time
from unittest import mock

import pytest
from django.contrib.auth.models import Permission
from django.core.exceptions import ValidationError
from django.db import models
from django.db.models.signals import post_save, pre_save

from framework import live_receivers
from ovcore.models.routinggroup import RoutingGroup
from ovcore.models.space import Space
from ovnode.models import aggregator as module
from ovnode.models.aggregator import Aggregator, AggregatorStatus
from ovnode.models.node import NodeStatus

pytestmark = pytest.mark.django_db

FORWARDED = [
    "aggfail_failure_count", "aggfail_recovery_count", "config_service_started", "cpu",
    "current_conntrack_entries", "distro", "dsa_fingerprint", "ecdsa_fingerprint", "fs_readonly",
    "fs_readonly_updated", "kernel", "last_boot", "last_config_download", "last_config_update_completed_at",
    "last_config_version", "last_failed_time", "max_conntrack_entries", "memory", "node_service_started",
    "openvpn_before_maintenance_state", "openvpn_check_failures", "openvpn_check_successes",
    "openvpn_client_addr", "openvpn_client_connected", "openvpn_client_disconnected", "openvpn_connected",
    "openvpn_failover_status", "openvpn_heartbeat_failures", "openvpn_heartbeat_recovery_count",
    "openvpn_heartbeat_recovery_multiplier", "openvpn_last_heartbeat_failure", "openvpn_last_heartbeat_success",
    "overall_failover_status", "rsa_fingerprint", "salt_connected", "salt_connected_time", "salt_fingerprint",
    "ssl_before_maintenance_state", "ssl_check_failures", "ssl_check_successes", "ssl_failover_status",
    "ssl_heartbeat_failures", "ssl_heartbeat_recovery_count", "ssl_heartbeat_recovery_multiplier",
    "ssl_last_heartbeat_failure", "ssl_last_heartbeat_success", "subprocess_service_started", "system", "version",
]


def make_aggregator(name="agg1", ip="192.0.2.1", **kwargs):
    group = kwargs.pop("routing_group", None) or RoutingGroup.objects.get_or_create(name="rg")[0]
    agg = Aggregator(name=name, ip=ip, routing_group=group, **kwargs)
    agg.save()
    return agg


def test_forwarded_names_are_exactly_the_status_fields():
    own = {f.name for f in AggregatorStatus._meta.get_fields() if f.concrete and not f.primary_key
           and f.model is AggregatorStatus}
    inherited = {f.name for f in NodeStatus._meta.concrete_fields if not f.primary_key}
    assert len(own) == 22 and len(FORWARDED) == 49
    assert set(FORWARDED) == own | (inherited & set(FORWARDED))


def test_new_status_row_holds_every_default():
    row = AggregatorStatus.objects.create()
    row.refresh_from_db()
    counters = [f.name for f in AggregatorStatus._meta.fields
                if isinstance(f, models.PositiveIntegerField) and f.model is AggregatorStatus]
    assert len(counters) == 12 and {getattr(row, c) for c in counters} == {0}
    assert (row.openvpn_failover_status, row.ssl_failover_status, row.overall_failover_status) == (
        "unmonitored", "unmonitored", "available")
    empty = ["last_failed_time", "openvpn_before_maintenance_state", "ssl_before_maintenance_state",
             "openvpn_last_heartbeat_failure", "openvpn_last_heartbeat_success",
             "ssl_last_heartbeat_failure", "ssl_last_heartbeat_success"]
    assert [getattr(row, f) for f in empty] == [None] * 7
    row.overall_failover_status = "failed"
    row.openvpn_failover_status = "failed"
    assert (row.get_overall_failover_status_display(), row.get_openvpn_failover_status_display()) == (
        "failed", "Failed")


@pytest.mark.parametrize(
    "field, value, valid",
    [
        ("overall_failover_status", "maybe-failed", True),
        ("overall_failover_status", "maybe-failed-recovering", True),
        ("overall_failover_status", "maintenance", False),
        ("openvpn_failover_status", "maybe-failed", False),
        ("ssl_failover_status", "maintenance", True),
        ("ssl_failover_status", "newly-monitored", True),
    ],
)
def test_status_choices_are_validated_per_table(field, value, valid):
    row = AggregatorStatus(**{field: value})
    if valid:
        row.full_clean(exclude=["nodestatus_ptr"])
    else:
        with pytest.raises(ValidationError) as err:
            row.full_clean(exclude=["nodestatus_ptr"])
        assert list(err.value.message_dict) == [field]


def test_display_texts():
    space = Space.objects.create(name="Customers", key="cust")
    agg = make_aggregator(space=space)
    assert str(agg) == "Customers-agg1"
    assert str(agg.aggregator_status) == "Aggregator Status: agg1"
    with pytest.raises(AggregatorStatus.aggregator.RelatedObjectDoesNotExist):
        str(AggregatorStatus.objects.create())
    assert agg.subclass is agg


def test_new_aggregator_defaults():
    agg = make_aggregator()
    agg.refresh_from_db()
    assert agg.space_id == Space.objects.get(parent__isnull=True).pk
    assert (agg.monitor_aggfail, agg.proxy_arp, agg.ipv6) == (True, False, None)
    assert Aggregator.NODE_TYPE == "aggregator"


def test_status_forwarding_reads_only_the_listed_names():
    agg = make_aggregator()
    status = agg.aggregator_status
    status.version, status.openvpn_connected, status.ssl_failover_status = "2015.4", True, "failed"
    status.save()
    agg = Aggregator.objects.get(pk=agg.pk)
    reads = []
    real = type(agg).status_subclass

    with mock.patch.object(type(agg), "status_subclass",
                           property(lambda self: reads.append(1) or real.fget(self))):
        assert (agg.version, agg.openvpn_connected, agg.ssl_failover_status) == ("2015.4", True, "failed")
        assert len(reads) == 3
        values = {name: getattr(agg, name) for name in FORWARDED}
        assert values == {name: getattr(Aggregator.objects.get(pk=agg.pk).status_subclass, name)
                          for name in FORWARDED}
        reads.clear()
        for name in ["Version", "VERSION", "status_subclasses", "no_such_thing", "__deepcopy__"]:
            with pytest.raises(AttributeError, match="'Aggregator' object has no attribute '%s'" % name):
                getattr(agg, name)
        assert reads == []

    # Writes land on the aggregator, never on its status row.
    agg.cpu = "written on the aggregator"
    assert agg.cpu == "written on the aggregator"
    assert AggregatorStatus.objects.get(pk=status.pk).cpu != "written on the aggregator"


def test_unknown_names_fail_fast():
    agg = Aggregator()
    start = time.perf_counter()
    for _ in range(20000):
        try:
            agg.no_such_attribute
        except AttributeError:
            pass
    assert (time.perf_counter() - start) / 20000 < 20e-6


def test_status_row_receiver():
    agg = make_aggregator()
    assert AggregatorStatus.objects.count() == 1
    stored = Aggregator.objects.get(pk=agg.pk)
    assert stored.aggregator_status_id == stored.node_status_id == agg.aggregator_status.pk
    # A later save keeps the row and copies its key again.
    stored.node_status_id = None
    stored.save()
    assert AggregatorStatus.objects.count() == 1
    assert Aggregator.objects.get(pk=agg.pk).node_status_id == stored.aggregator_status_id


def test_raw_save_creates_no_status_but_still_copies_the_key():
    instance = Aggregator(name="raw", aggregator_status_id=None, node_status_id=5)
    module.create_aggregator_status(sender=Aggregator, instance=instance, raw=True, using="default")
    assert AggregatorStatus.objects.count() == 0
    assert instance.node_status_id is None


WIRED = ["create_node_authorization", "create_aggregator_status", "node_authorization_post_save"]


@pytest.mark.parametrize("signal, expected", [
    (pre_save, ["create_node_authorization", "create_aggregator_status"]),
    (post_save, ["node_authorization_post_save"]),
])
def test_receivers_are_connected_once_in_wiring_order(signal, expected):
    names = [getattr(r, "__name__", None) for r in live_receivers(signal, Aggregator)]
    assert [n for n in names if n in WIRED] == expected


def test_permissions():
    assert Aggregator._meta.permissions == (
        ("view_aggregatorauthorization", "Can view aggregator authorization details."),
        ("change_aggregatorauthorization", "Can change aggregator authorization details."),
    )
    stored = Permission.objects.filter(content_type__app_label="ovnode", content_type__model="aggregator")
    assert set(stored.values_list("codename", "name")) >= {
        ("view_aggregatorauthorization", "Can view aggregator authorization details."),
        ("change_aggregatorauthorization", "Can change aggregator authorization details."),
    }


def test_options_and_change_tracking_lists():
    assert Aggregator._default_manager is Aggregator.objects
    assert type(Aggregator.privatewan_prefetch).__name__ == "PrivateWANReferencesManager"
    assert Aggregator._meta.ordering == ["space__lft", "name"]
    assert Aggregator.config_update_fields == [
        "ip", "hostname", "proxy_arp", "private_wan_encrypt_within_routing_groups",
        "private_wan_encrypt_between_routing_groups", "routing_group", "space"]
    assert Aggregator.config_update_fields_v2 == ["ipv6", "bird_configuration"]


def test_ordering_by_space_position_then_name():
    late = Space.objects.create(name="late", key="late", lft=20)
    early = Space.objects.create(name="early", key="early", lft=10)
    make_aggregator("b", "192.0.2.1", space=late)
    make_aggregator("z", "192.0.2.2", space=early)
    make_aggregator("a", "192.0.2.3", space=late)
    assert [a.name for a in Aggregator.objects.all()] == ["z", "a", "b"]


def test_addresses_unique_but_missing_ipv6_may_repeat():
    make_aggregator("a", "192.0.2.1")
    make_aggregator("b", "192.0.2.2")
    c = Aggregator(name="c", ip="192.0.2.1", ipv6="2001:db8::1", routing_group=RoutingGroup.objects.get())
    with pytest.raises(ValidationError) as err:
        c.full_clean(exclude=["aggregator_status"])
    assert "ip" in err.value.message_dict
    c.ip = "198.51.100.7"
    c.full_clean(exclude=["aggregator_status"])
    c.save()
    d = Aggregator(name="d", ip="198.51.100.8", ipv6="2001:db8::1", routing_group=c.routing_group)
    with pytest.raises(ValidationError) as err:
        d.full_clean(exclude=["aggregator_status"])
    assert "ipv6" in err.value.message_dict


@pytest.mark.parametrize(
    "values, bad",
    [
        ({"failover_check_interval": 1.0, "failover_check_recv_timeout": 1.0}, set()),
        ({"failover_check_interval": 0.5}, {"failover_check_interval"}),
        ({"ip": "2001:db8::5"}, {"ip"}),
        ({"ipv6": "192.0.2.9"}, {"ipv6"}),
        ({"failover_check_fail_threshold": 40000}, {"failover_check_fail_threshold"}),
    ],
)
def test_field_validation(values, bad):
    fields = dict(name="v", ip="192.0.2.50", routing_group=RoutingGroup.objects.create(name="v"))
    fields.update(values)
    agg = Aggregator(**fields)
    errors = set()
    try:
        agg.clean_fields(exclude=["aggregator_status"])
    except ValidationError as e:
        errors = set(e.message_dict)
    assert errors == bad


@pytest.mark.django_db
def test_private_wan_prefetch_query_count_does_not_grow_with_aggregators(django_assert_num_queries):
    import factories
    from django.db import connection
    from django.test.utils import CaptureQueriesContext

    def load():
        rows = list(Aggregator.privatewan_prefetch.all())
        for agg in rows:
            for b in agg.current_bonds.all():
                list(b.connectedip_set.all()), list(b.leg_set.all()), b.space.private_wan
            list(agg.interfaces.all()), agg.space.private_wan
        return rows

    factories.bond()
    with CaptureQueriesContext(connection) as one:
        assert len(load()) == 1
    for _ in range(2):
        agg = factories.aggregator()
        factories.bond(aggregator_=agg)
        factories.bond(aggregator_=agg)
    with django_assert_num_queries(len(one.captured_queries)):
        assert len(load()) == 3
