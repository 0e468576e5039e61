"""The bond module's constants, priority strings and callable defaults."""
import logging

import pytest
from django.db.migrations.writer import MigrationWriter
from django.test import override_settings
from django.utils.module_loading import import_string

from ovcore.models import bond
from ovsettings.models import Settings

CIPHER_TAIL = ":+MAC-ALL:+SIGN-ALL:+COMP-NULL:+CURVE-ALL"
KX = "NONE:+VERS-DTLS-ALL:+ECDHE-ECDSA:+ECDHE-RSA:+DHE-RSA:"


def test_constants():
    assert bond.BALANCING_CHOICES == (
        ("wrr", "Weighted round robin"),
        ("flowlet", "Flowlet"),
        ("idmpq", "IDMPQ"),
    )
    values = {
        "DEFAULT_IDMPQ_W": 0.5,
        "DEFAULT_REGULAR_LEG_PING_TIME": 100,
        "DEFAULT_REGULAR_LEG_FAIL_TIME": 300,
        "DEFAULT_FAILOVER_LEG_PING_TIME": 1000,
        "DEFAULT_FAILOVER_LEG_FAIL_TIME": 3000,
        "TUNNEL_HMAC_KEY_LEN": 30,
    }
    assert {name: getattr(bond, name) for name in values} == values
    assert type(bond.DEFAULT_IDMPQ_W) is float and type(bond.TUNNEL_HMAC_KEY_LEN) is int


def test_priority_strings():
    assert bond.AGGREGATOR_PRIORITY_STRING == (
        "NONE:+VERS-DTLS-ALL:+KX-ALL:+AES-128-GCM:+AES-256-CBC:+SALSA20-256" + CIPHER_TAIL
    )
    assert list(bond.PRIORITY_MAPPINGS.items()) == [
        ("AES128", KX + "+AES-128-GCM" + CIPHER_TAIL),
        ("AES256", KX + "+AES-256-CBC" + CIPHER_TAIL),
        ("SALSA20", KX + "+SALSA20-256" + CIPHER_TAIL),
    ]


def test_logger_is_named_after_the_module():
    assert bond.logger is logging.getLogger("ovcore.models.bond")


def test_import_table_names_are_module_attributes():
    from django.core.exceptions import ValidationError
    from model_utils import Choices

    assert bond.ValidationError is ValidationError and bond.Choices is Choices
    assert bond.json.__name__ == "json" and bond.islice.__name__ == "islice"


DEFAULTS = [
    "default_tunnel_hmac_key",
    "default_qos_profile",
    "default_leg_mtu_detection_time",
    "default_batched_leg_tx",
    "get_default_administrative_profile",
]


@pytest.mark.parametrize("name", DEFAULTS)
def test_defaults_serialise_to_an_importable_path(name):
    func = getattr(bond, name)
    path, imports = MigrationWriter.serialize(func)
    assert path == "ovcore.models.bond." + name
    assert import_string(path) is func
    with pytest.raises(TypeError):
        func(1)


def test_hmac_key_is_fresh_for_every_call(monkeypatch):
    keys = {bond.default_tunnel_hmac_key() for _ in range(50)}
    assert len(keys) == 50 and {len(k) for k in keys} == {30}
    # The length is read from the module at each call.
    monkeypatch.setattr(bond, "TUNNEL_HMAC_KEY_LEN", 8)
    assert len(bond.default_tunnel_hmac_key()) == 8


def test_qos_profile_default_reads_the_project_setting_now():
    with override_settings(DEFAULT_BOND_QOS_PROFILE_ID=7):
        assert bond.default_qos_profile() == 7
    with override_settings(DEFAULT_BOND_QOS_PROFILE_ID=None):
        assert bond.default_qos_profile() is None
    with override_settings():
        from django.conf import settings

        del settings.DEFAULT_BOND_QOS_PROFILE_ID
        with pytest.raises(AttributeError):
            bond.default_qos_profile()


@pytest.mark.django_db
@pytest.mark.parametrize(
    "func, setting, value",
    [
        ("default_leg_mtu_detection_time", "default_leg_mtu_detection_time", 72),
        ("default_batched_leg_tx", "default_batched_leg_tx", True),
        ("get_default_administrative_profile", "default_administrative_profile", "strict"),
    ],
)
def test_setting_defaults_read_the_global_setting_uncached(func, setting, value):
    first = getattr(bond, func)()
    assert first == Settings._meta.get_field(setting).default
    # Warm the settings cache, then change the row behind its back.
    Settings.get_setting(setting, cache=True)
    Settings.objects.filter(pk=1).update(**{setting: value})
    assert getattr(bond, func)() == value
