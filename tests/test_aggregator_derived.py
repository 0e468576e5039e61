"""Derived status and settings of an aggregator, its bond lookups, identity
and page URLs."""
import datetime
from unittest import mock

import pytest
from django.core.exceptions import ObjectDoesNotExist
from django.urls import NoReverseMatch, reverse

import factories
from ovconfig.configupdatemixin import ConfigSaveMixin
from ovnode.models.aggregator import Aggregator
from ovsettings.models import Settings

pytestmark = pytest.mark.django_db


@pytest.fixture
def agg():
    return factories.aggregator()


def status(agg, **fields):
    """Writes `fields` on the status row the aggregator reads."""
    row = agg.status_subclass
    for name, value in fields.items():
        setattr(row, name, value)
    return agg


def global_settings(**values):
    row = Settings.get()
    for name, value in values.items():
        setattr(row, name, value)
    row.save()


# ---------------------------------------------------------------- failover status


@pytest.mark.parametrize(
    "version, openvpn, ssl, expected",
    [
        # before 2015.2 only the OpenVPN channel is watched, whatever it holds
        ("2015.1", "failed", "available", "failed"),
        ("2014.2", None, "maintenance", None),
        ("2015.1", "bogus", "available", "bogus"),
        # from 2015.2 on the status table's order decides
        ("2015.2", "available", "failed", "available"),
        ("6.1", "failed", "newly-available", "newly-available"),
        ("6.1", "available", "maintenance", "maintenance"),
        ("6.1", "maintenance", "newly-failed", "maintenance"),
        ("6.1", "unmonitored", "available", "unmonitored"),
        ("6.1", "newly-monitored", "available", "newly-monitored"),
        ("6.1", "not-responding", "recovering", "not-responding"),
        ("6.1", "failed", "newly-failed", "failed"),
        ("6.1", None, "failed", "failed"),
        ("6.1", "newly-failed", None, "newly-failed"),
        ("6.1", None, None, None),
        ("6.1", "bogus", "recovering", "recovering"),
        ("6.1", "bogus", "", None),
        # an unknown version is not older than anything
        ("", "failed", "available", "available"),
    ],
)
def test_failover_status(agg, version, openvpn, ssl, expected):
    status(agg, version=version, openvpn_failover_status=openvpn, ssl_failover_status=ssl)
    assert agg.failover_status == expected


def test_failover_status_follows_the_stored_row(agg):
    type(agg.status_subclass).objects.filter(pk=agg.status_subclass.pk).update(
        version="6.5", openvpn_failover_status="failed", ssl_failover_status="recovering")
    assert Aggregator.objects.get(pk=agg.pk).failover_status == "recovering"


T0 = datetime.datetime(2024, 5, 1, 12, 0, tzinfo=datetime.timezone.utc)
T1 = T0 + datetime.timedelta(seconds=1)
# the same instant as T0, told apart by its zone
T0_ELSEWHERE = T0.astimezone(datetime.timezone(datetime.timedelta(hours=1)))


@pytest.mark.parametrize("prop", ["last_heartbeat_success", "last_heartbeat_failure"])
@pytest.mark.parametrize(
    "openvpn, ssl, expected",
    [(None, None, None), (None, T0, T0), (T0, None, T0), (T0, T1, T1), (T1, T0, T1), (T0_ELSEWHERE, T0, T0_ELSEWHERE)],
)
def test_last_heartbeat_is_the_later_channel(agg, prop, openvpn, ssl, expected):
    event = prop.rsplit("_", 1)[1]
    other = {"success": "failure", "failure": "success"}[event]
    late = T1 + datetime.timedelta(hours=1)
    status(agg, **{"openvpn_last_heartbeat_" + event: openvpn, "ssl_last_heartbeat_" + event: ssl,
                   "openvpn_last_heartbeat_" + other: late, "ssl_last_heartbeat_" + other: late})
    value = getattr(agg, prop)
    assert value == expected and getattr(value, "tzinfo", None) == getattr(expected, "tzinfo", None)


# ---------------------------------------------------------------- settings


@pytest.mark.parametrize(
    "legs, threshold, recommended",
    [
        ([], 0, True),
        ([["active", "active"]], 2, True),
        ([["active"], ["active"]], 2, True),
        ([["active", "active"], ["active"]], 2, False),
        ([["active", "idle", "offline"], ["idle"]], 1, True),
        ([["active", "idle"], ["active", "offline"]], 1, False),
    ],
)
def test_idmpq_recommended(agg, legs, threshold, recommended):
    global_settings(idmpq_leg_threshold=threshold)
    for modes in legs:
        bond = factories.bond(agg)
        for mode in modes:
            factories.leg(bond, link_mode=mode)
    assert agg.idmpq_recommended is recommended


def test_idmpq_counts_primary_bonds_only(agg):
    global_settings(idmpq_leg_threshold=1)
    other = factories.aggregator()
    for bond in (factories.bond(other, secondary_aggregator=agg), factories.bond(other, current_aggregator=agg)):
        factories.leg(bond)
        factories.leg(bond)
    assert agg.idmpq_recommended is True
    assert other.idmpq_recommended is False


def test_encryption_settings_follow_the_global_settings(agg):
    other = factories.aggregator()
    for within, between in [(True, False), (False, True)]:
        global_settings(private_wan_encrypt_within_routing_groups=within,
                        private_wan_encrypt_between_routing_groups=between)
        for a in (agg, other):
            assert (a.private_wan_encrypt_within_routing_groups,
                    a.private_wan_encrypt_between_routing_groups) == (within, between)


@pytest.mark.parametrize(
    "version, send",
    [("6.1", True), ("6.1.2", True), ("7.0", True), ("6.0", False), ("2015.4", False), ("", False), (None, False)],
)
def test_should_send_privatewanrouter_updates(agg, version, send):
    status(agg, version=version)
    assert agg.should_send_privatewanrouter_updates() is send


# ---------------------------------------------------------------- bonds


def test_bond_lookups(agg):
    other = factories.aggregator()
    primary = factories.bond(agg, current_aggregator=other)
    secondary = factories.bond(other, secondary_aggregator=agg)
    both = factories.bond(agg, secondary_aggregator=agg)
    current_only = factories.bond(other, current_aggregator=agg)
    unrelated = factories.bond(other)
    assert sorted(b.id for b in agg.primary_and_secondary_bonds()) == sorted([primary.id, secondary.id, both.id])
    assert agg.get_bond(secondary.id) == secondary
    assert agg.get_bond(bond_id=primary.id) == primary
    for bond in (current_only, unrelated):
        with pytest.raises(ObjectDoesNotExist):
            agg.get_bond(bond.id)


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {}), ((), {"id": 1}), ((1,), {"bond_id": 1})])
def test_get_bond_takes_one_bond_id(agg, args, kwargs):
    with pytest.raises(TypeError, match="bond_id"):
        agg.get_bond(*args, **kwargs)


# ---------------------------------------------------------------- identity


def test_identity(agg):
    assert agg.get_type_str() == "aggregator" == Aggregator.NODE_TYPE
    types = agg.allowed_cert_types()
    assert types == ["client", "server"]
    types.append("peer")
    assert agg.allowed_cert_types() == ["client", "server"]


def test_hostname_is_made_from_space_key_and_name(agg):
    space = factories.space(key="k7")
    agg.space, agg.name = space, "agg1"
    with mock.patch.object(Aggregator, "generate_hostname", autospec=True, return_value="host") as generate:
        assert agg.hostname == "host"
    generate.assert_called_once_with(agg, "k7-agg1")
    agg.name = "Edge Agg"
    assert agg.hostname == "k7-edge-agg"
    with pytest.raises(AttributeError):
        agg.hostname = "other"


def test_page_urls(agg):
    assert agg.get_absolute_url() == "/aggregators/%d/" % agg.id == reverse("aggregator-details", args=[agg.id])
    assert agg.get_edit_url() == "/aggregators/%d/edit/" % agg.id == reverse("aggregator-edit", args=[agg.id])


def test_page_urls_need_a_stored_aggregator():
    with pytest.raises(NoReverseMatch):
        Aggregator().get_absolute_url()


def test_field_plural_names(agg):
    fields = {name: Aggregator._meta.get_field(name) for name in ("bond", "secondary_bonds", "current_bonds")}
    with mock.patch.object(ConfigSaveMixin, "get_field_plural_name", autospec=True,
                           side_effect=ConfigSaveMixin.get_field_plural_name) as inherited:
        assert agg.get_field_plural_name(fields["current_bonds"]) == "current_bonds"
        assert not inherited.called
        assert agg.get_field_plural_name(field=fields["bond"]) == "bonds"
        assert agg.get_field_plural_name(fields["secondary_bonds"]) == "bonds"
    assert inherited.call_count == 2
