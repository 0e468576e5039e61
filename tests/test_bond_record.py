"""The bond record at run time: defaults of a new bond, its text, status
forwarding, the status receiver and the private WAN prefetch manager."""
import pytest
from django.core.exceptions import ObjectDoesNotExist, ValidationError
from django.db.models.signals import post_delete, pre_save
from django.test import override_settings

import factories
from framework import live_receivers
from ovcore.models import bond as bondmod
from ovcore.models.bond import Bond, BondStatus
from ovsettings.models import Settings

pytestmark = pytest.mark.django_db

FORWARDED = [f.name for f in BondStatus._meta.concrete_fields if f.name != "id"]


def test_new_bond_defaults():
    b = Bond()
    expected = {
        "balancing": "wrr", "idmpq_w": 0.5, "flowlet_delta": 0, "reorder_max_hold": 30,
        "automatic_reorder_max_hold": True, "compression": True, "clamp_tcp": True,
        "tunnel_security": "hmac", "source_address_verification": False,
        "regular_leg_ping_time": 100, "regular_leg_fail_time": 300,
        "failover_leg_ping_time": 1000, "failover_leg_fail_time": 3000, "automatic_ping_timing": True,
        "packet_loss_detection": True, "leg_mtu_detection": True, "flap_detection": True,
        "encryption_replay_protection": True, "encryption_cipher": "AES128",
        "encryption_handshake_interval": 3600, "bridge_enabled": False, "bridge_ports": "80,443,8080",
        "bridge_concurrency": 4, "bridge_connection_timeout": 10.0, "bridge_file_descriptor_limit": 16384,
        "bridge_congestion_control_algorithm": "bbr", "send_jitter_buffer": False, "debug": False,
        "replify_enabled": False, "aggregator_failback": False, "agg_failover_datetime": None,
        "note": "", "circuit_id": "", "product": "", "classification_profile_id": None,
        "secondary_aggregator_id": None, "tunnel_subnet": None,
    }
    assert {k: getattr(b, k) for k in expected} == expected
    assert b.space_id == factories.root_space().pk
    assert len(b.tunnel_hmac_key) == 30 and b.tunnel_hmac_key != Bond().tunnel_hmac_key
    settings = Settings.get()
    assert (b.batched_leg_tx, b.leg_mtu_detection_time, b.administrative_profile) == (
        settings.default_batched_leg_tx, settings.default_leg_mtu_detection_time,
        settings.default_administrative_profile)


def test_defaults_follow_the_settings_of_the_moment():
    with override_settings(DEFAULT_BOND_QOS_PROFILE_ID=None):
        assert Bond().qos_profile_id is None
    Settings.objects.filter(pk=Settings.get().pk).update(default_leg_mtu_detection_time=7)
    assert Bond().leg_mtu_detection_time == 7
    assert Bond(leg_mtu_detection_time=3).leg_mtu_detection_time == 3


@pytest.mark.parametrize("hours, valid", [(0, False), (1, True), (168, True), (169, False)])
def test_leg_mtu_detection_time_bounds(hours, valid):
    b = Bond(leg_mtu_detection_time=hours)
    if valid:
        b.clean_fields(exclude=[f.name for f in Bond._meta.fields if f.name != "leg_mtu_detection_time"])
    else:
        with pytest.raises(ValidationError) as err:
            b.clean_fields(exclude=[f.name for f in Bond._meta.fields if f.name != "leg_mtu_detection_time"])
        assert "leg_mtu_detection_time" in err.value.message_dict


@pytest.fixture
def stored_bond():
    space = factories.space(name="Main")
    return factories.bond(space=space, bonder_=factories.bonder(name="branch-01"))


def test_text_is_space_and_bonder(stored_bond):
    assert str(stored_bond) == "Main-branch-01"
    stored_bond.bonder.name = "east-branch-02"
    assert str(stored_bond) == "Main-east-branch-02"


def test_status_names_are_forwarded_for_reading_only(stored_bond):
    status = stored_bond.bond_status
    status.upload_rate = 12.5
    status.tunnel_mtu_agg = 1400
    status.save()
    fresh = Bond.objects.get(pk=stored_bond.pk)
    assert {n: getattr(fresh, n) for n in FORWARDED} == {n: getattr(status, n) for n in FORWARDED}
    assert len(FORWARDED) == 15
    fresh.upload_rate = 99.0  # lands on the bond object, not on its status row
    assert fresh.bond_status.upload_rate == 12.5


@pytest.mark.parametrize("name", ["Upload_Rate", "no_such_name", "id_", "_state_x"])
def test_other_names_raise_a_plain_attribute_error(stored_bond, name):
    with pytest.raises(AttributeError) as err:
        getattr(stored_bond, name)
    assert name in str(err.value) and not isinstance(err.value, ObjectDoesNotExist)


def test_missing_related_rows_raise_their_own_errors():
    b = Bond()
    with pytest.raises(ObjectDoesNotExist):  # a forwarded name without status row
        b.upload_rate
    with pytest.raises(ObjectDoesNotExist):  # a relation that is not set
        b.bonder


def test_first_save_creates_one_status_row_and_no_more(stored_bond):
    count = BondStatus.objects.count()
    status_id = stored_bond.bond_status_id
    stored_bond.note = "again"
    factories.store(stored_bond)
    assert (BondStatus.objects.count(), stored_bond.bond_status_id) == (count, status_id)


def test_raw_save_creates_no_status_row():
    b = Bond(bond_status_id=None)
    before = BondStatus.objects.count()
    pre_save.send(sender=Bond, instance=b, raw=True, using="default", update_fields=None)
    assert b.bond_status_id is None and BondStatus.objects.count() == before


def test_receivers_are_connected_for_bonds_only():
    def receivers(signal, sender):
        return [r.__name__ for r in live_receivers(signal, sender)]

    assert "create_bond_status" in receivers(pre_save, Bond)
    assert "create_bond_status" not in receivers(pre_save, BondStatus)
    assert "notify_aggregators_on_bond_delete" in receivers(post_delete, Bond)
    assert "notify_aggregators_on_bond_delete" not in receivers(post_delete, BondStatus)
    assert bondmod.create_bond_status.__doc__.strip().endswith("Create the BondStatus object")


def test_prefetch_manager_query_count_does_not_grow_with_bonds(django_assert_num_queries):
    agg = factories.aggregator()
    factories.bond(aggregator_=agg)

    def load():
        return [(b.space.private_wan, b.bonder, b.current_aggregator, list(b.connectedip_set.all()),
                 list(b.leg_set.all()), list(b.flow_collectors.all())) for b in agg.bond_set(manager="privatewan_prefetch").all()]

    from django.db import connection
    from django.test.utils import CaptureQueriesContext

    with CaptureQueriesContext(connection) as one:
        assert len(load()) == 1
    factories.bond(aggregator_=agg)
    factories.bond(aggregator_=agg)
    factories.bond()  # another aggregator's bond stays out
    with django_assert_num_queries(len(one.captured_queries)):
        assert len(load()) == 3
    assert sorted(b.pk for b in Bond.privatewan_prefetch.all()) == sorted(Bond.objects.values_list("pk", flat=True))
