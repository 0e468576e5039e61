"""The bond status row: fields, defaults and the cleaned rates."""
import sys

import pytest
from django.db import connection

from ovcore.models.bond import BondStatus

pytestmark = pytest.mark.django_db

DENORMAL = sys.float_info.min / 8


def test_new_row_has_zero_rates_and_everything_else_empty():
    row = BondStatus.objects.create()
    row.refresh_from_db()
    assert (row.upload_rate, row.download_rate) == (0.0, 0.0)
    others = [f.attname for f in BondStatus._meta.concrete_fields if f.attname not in ("id", "upload_rate", "download_rate")]
    assert len(others) == 13
    assert {name: getattr(row, name) for name in others} == dict.fromkeys(others)
    assert BondStatus._meta.db_table == "ovcore_bondstatus"
    assert not any(f.editable for f in BondStatus._meta.concrete_fields if f.attname != "id")


def test_save_cleans_both_rates():
    row = BondStatus(upload_rate=DENORMAL, download_rate=-DENORMAL)
    row.save()
    assert (row.upload_rate, row.download_rate) == (0.0, 0.0)
    stored = BondStatus.objects.values_list("upload_rate", "download_rate").get(pk=row.pk)
    assert stored == (0.0, 0.0)


def test_save_passes_rates_through_handle_denormal_even_when_unchanged(monkeypatch):
    from ovcore.models import bond

    seen = []
    monkeypatch.setattr(bond, "handle_denormal", lambda x: seen.append(x) or x + 1)
    row = BondStatus.objects.create(upload_rate=1.0, download_rate=2.0)
    row.save()
    assert seen == [1.0, 2.0, 2.0, 3.0]


def test_save_with_update_fields_cleans_the_object_but_writes_only_those_fields():
    row = BondStatus.objects.create(upload_rate=5.0)
    row.upload_rate = DENORMAL
    row.tunnel_mtu_agg = 1400
    row.save(update_fields=["tunnel_mtu_agg"])
    assert row.upload_rate == 0.0
    with connection.cursor() as cursor:
        cursor.execute("SELECT upload_rate, tunnel_mtu_agg FROM ovcore_bondstatus WHERE id = %s", [row.pk])
        assert cursor.fetchone() == (5.0, 1400)


def test_save_error_in_cleaning_writes_nothing(monkeypatch):
    from ovcore.models import bond

    def boom(x):
        raise ValueError("bad rate")

    monkeypatch.setattr(bond, "handle_denormal", boom)
    with pytest.raises(ValueError, match="bad rate"):
        BondStatus(upload_rate=1.0).save()
    assert not BondStatus.objects.exists()


def test_text_of_a_row_without_bond_raises():
    with pytest.raises(AttributeError):
        str(BondStatus.objects.create())
