"""The bonder and its status row, and the read-only legacy view."""
from unittest import mock

import pytest
from django.core.exceptions import ObjectDoesNotExist, ValidationError
from django.db import NotSupportedError, connection
from django.db.models.signals import pre_save

import factories
from framework import live_receivers
from ovnode.models import bonder as bondermod
from ovnode.models.bonder import Bonder, BonderStatus, LegacyBonder
from ovsettings.models import Settings

pytestmark = pytest.mark.django_db


def test_defaults_read_the_setting_of_the_moment():
    row = Settings.get()
    first = Bonder()
    Settings.objects.filter(pk=row.pk).update(default_automatic_source_ip=not row.default_automatic_source_ip)
    second = Bonder()
    assert (first.manage_process_affinity, first.tunnel_affinity_core) == (True, 2)
    assert first.automatic_source_ip == row.default_automatic_source_ip
    assert second.automatic_source_ip != first.automatic_source_ip
    assert len(bondermod.default_description()) == bondermod.DEFAULT_DESC_LEN == 8


@pytest.mark.parametrize("core, valid", [(0, False), (1, True), (64, True)])
def test_tunnel_affinity_core_minimum(core, valid):
    b = Bonder(name="b", tunnel_affinity_core=core)
    exclude = [f.name for f in Bonder._meta.fields if f.name != "tunnel_affinity_core"]
    if valid:
        b.clean_fields(exclude=exclude)
    else:
        with pytest.raises(ValidationError):
            b.clean_fields(exclude=exclude)


@pytest.mark.parametrize(
    "distro, supported",
    [("Debian 6.0.10", False), ("Debian 7.11", True), ("debian 6", True), ("", True)],
)
def test_supports_mobile_broadband(distro, supported):
    b = factories.bonder()
    b.bonder_status.distro = distro
    b.bonder_status.save()
    assert Bonder.objects.get(pk=b.pk).supports_mobile_broadband is supported


def test_small_members():
    b = factories.bonder(name="b12")
    assert (str(b), b.get_type_str(), Bonder.NODE_TYPE, b.subclass) == ("b12", "bonder", "bonder", b)
    first = b.allowed_cert_types()
    first.append("server")
    assert b.allowed_cert_types() == ["client"]
    assert str(b.bonder_status) == "Bonder Status: b12"
    assert Bonder.config_update_fields == ["manage_process_affinity", "automatic_source_ip"]
    assert Bonder.config_update_fields_v2 == ["tunnel_affinity_core"]


def test_hostname_is_generated_from_space_key_and_name():
    bond = factories.bond(space=factories.space(key="east"), bonder_=factories.bonder(name="b12"))
    with mock.patch.object(Bonder, "generate_hostname", autospec=True, return_value="made") as gen:
        assert bond.bonder.hostname == "made"
    gen.assert_called_once_with(bond.bonder, "east-b12")


def test_get_bond_finds_only_its_own_bond():
    mine, other = factories.bond(), factories.bond()
    assert mine.bonder.get_bond(mine.pk) == mine
    with pytest.raises(ObjectDoesNotExist):
        mine.bonder.get_bond(other.pk)
    with pytest.raises(ObjectDoesNotExist):
        mine.bonder.get_bond(10**9)


def test_bonders_are_listed_by_name():
    for name in ["c", "a", "b"]:
        factories.bonder(name=name)
    assert list(Bonder.objects.values_list("name", flat=True)) == ["a", "b", "c"]


def test_status_row_is_created_once_and_mirrored_on_the_node():
    b = factories.bonder()
    assert b.bonder_status_id is not None and b.node_status_id == b.bonder_status_id
    count = BonderStatus.objects.count()
    b.save()
    assert BonderStatus.objects.count() == count


def test_raw_save_creates_no_status_row_but_mirrors_the_id():
    b = Bonder(name="raw", node_status_id=123)
    pre_save.send(sender=Bonder, instance=b, raw=True, using="default", update_fields=None)
    assert b.bonder_status_id is None and b.node_status_id is None


def test_receiver_order():
    names = [getattr(r, "__name__", "") for r in live_receivers(pre_save, Bonder)]
    assert names.index("create_node_authorization") < names.index("create_bonder_status")
    assert "create_bonder_status" not in [getattr(r, "__name__", "") for r in live_receivers(pre_save, BonderStatus)]


def test_legacy_view_shows_each_bonder_with_its_status():
    bonders = [factories.bonder(name=n) for n in ("x", "y")]
    bonders[0].bonder_status.cpu = "4 cores"
    bonders[0].bonder_status.save()
    rows = list(LegacyBonder.objects.order_by("pk"))
    assert [(r.pk, r.name) for r in rows] == [(b.pk, b.name) for b in bonders]
    assert rows[0].cpu == "4 cores"
    with connection.cursor() as cursor:
        cursor.execute("SELECT count(*), bool_and(id = bonder_ptr_id) FROM legacybonder_view")
        assert cursor.fetchone() == (2, True)
        cursor.execute("SELECT * FROM legacybonder_view LIMIT 0")
        assert len(cursor.description) == 66


def test_legacy_view_is_read_only_and_deleting_a_bonder_still_works():
    b = factories.bonder()
    legacy = LegacyBonder.objects.get(pk=b.pk)
    with pytest.raises(NotSupportedError, match="read-only"):
        legacy.delete()
    with pytest.raises(NotSupportedError, match="read-only"):
        LegacyBonder.objects.all().delete()
    assert Bonder.objects.filter(pk=b.pk).exists()
    with connection.cursor() as cursor:
        cursor.execute("DELETE FROM legacybonder_view")  # the rule turns it into nothing
    assert LegacyBonder.objects.filter(pk=b.pk).exists()
    b.delete()
    assert not LegacyBonder.objects.filter(pk=b.pk).exists()
