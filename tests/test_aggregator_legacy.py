"""The legacy aggregator view: readable with its columns, and read-only."""
import pytest
from django.db import NotSupportedError, connection, transaction

from ovcore.models.routinggroup import RoutingGroup
from ovnode.models.aggregator import Aggregator, AggregatorStatus, LegacyAggregator
from ovnode.models.node import Node, NodeStatus

pytestmark = pytest.mark.django_db

FORWARDED = [f.name for f in LegacyAggregator._meta.local_fields if not f.primary_key]


@pytest.fixture
def aggregators():
    group = RoutingGroup.objects.create(name="rg")
    made = []
    for name, ip in [("one", "192.0.2.1"), ("two", "192.0.2.2")]:
        agg = Aggregator(name=name, ip=ip, routing_group=group)
        agg.save()
        made.append(agg)
    status = made[1].aggregator_status
    status.version, status.ssl_failover_status, status.aggfail_failure_count = "2015.4", "failed", 3
    status.save()
    return made


def test_sql_creates_the_view_its_rule_and_nothing_else():
    statements = [s.strip() for s in LegacyAggregator.SQL.split(";") if s.strip()]
    assert LegacyAggregator.SQL.startswith("\n    ")
    assert statements[0] == "DROP VIEW IF EXISTS legacyaggregator_view"
    assert statements[1].startswith("CREATE OR REPLACE VIEW legacyaggregator_view AS\n    SELECT")
    assert statements[1].endswith("ORDER BY AGG.node_ptr_id ASC")
    assert statements[2] == ("CREATE OR REPLACE RULE legacyaggregator_view_DELETE AS ON DELETE TO "
                             "legacyaggregator_view DO INSTEAD NOTHING")
    assert len(statements) == 3
    select = statements[1].split("SELECT", 1)[1].split("FROM", 1)[0]
    items = [i.strip() for i in select.split(",")]
    assert len(items) == 96
    sources = [i.split(".")[0] for i in items]
    assert [sources.count(a) for a in ("AGG", "AGG_STATUS", "NODE", "NODE_STATUS")] == [11, 22, 36, 27]
    assert LegacyAggregator._meta.managed is False and LegacyAggregator._meta.db_table == "legacyaggregator_view"


def test_view_lists_every_aggregator_with_its_status_columns(aggregators):
    one, two = aggregators
    with connection.cursor() as cursor:
        cursor.execute("SELECT * FROM legacyaggregator_view")
        columns = [c.name for c in cursor.description]
        rows = cursor.fetchall()
    assert len(columns) == 96 and columns.count("id") == 1
    assert set(FORWARDED) <= set(columns)
    by_name = [dict(zip(columns, row)) for row in rows]
    assert [(r["id"], r["aggregator_ptr_id"], r["name"]) for r in by_name] == [
        (one.pk, one.pk, "one"), (two.pk, two.pk, "two")]

    legacy = LegacyAggregator.objects.get(pk=two.pk)
    assert (legacy.version, legacy.ssl_failover_status, legacy.aggfail_failure_count) == ("2015.4", "failed", 3)
    assert str(legacy.ip) == "192.0.2.2" and legacy.name == "two"
    assert list(LegacyAggregator.objects.filter(ssl_failover_status="failed")) == [legacy]
    assert [f.name for f in LegacyAggregator._meta.local_fields][1:] == sorted(FORWARDED)
    assert len(FORWARDED) == 49


def test_aggregator_without_status_row_shows_empty_status_columns(aggregators):
    one, _ = aggregators
    # Only possible behind the model's back: the reference is not null.
    with connection.cursor() as cursor:
        cursor.execute("SET CONSTRAINTS ALL IMMEDIATE")
        cursor.execute("ALTER TABLE ovnode_aggregator ALTER COLUMN aggregator_status_id DROP NOT NULL")
        cursor.execute("UPDATE ovnode_aggregator SET aggregator_status_id = NULL WHERE node_ptr_id = %s", [one.pk])
        cursor.execute("SELECT aggfail_failure_count, version, name FROM legacyaggregator_view WHERE id = %s",
                       [one.pk])
        assert cursor.fetchone() == (None, None, "one")


def test_sql_delete_on_the_view_changes_nothing(aggregators):
    with connection.cursor() as cursor:
        cursor.execute("DELETE FROM legacyaggregator_view")
        assert cursor.rowcount == 0
    assert Aggregator.objects.count() == 2


@pytest.mark.parametrize(
    "delete",
    [
        lambda: LegacyAggregator.objects.get(name="one").delete(),
        lambda: LegacyAggregator.objects.filter(name="one").delete(),
        lambda: LegacyAggregator.objects.all().delete(),
    ],
    ids=["instance", "queryset", "all"],
)
def test_orm_delete_of_a_legacy_row_is_refused_and_keeps_the_aggregator(aggregators, delete):
    counts = (Aggregator.objects.count(), Node.objects.count(), AggregatorStatus.objects.count(),
              NodeStatus.objects.count())
    with pytest.raises(NotSupportedError, match="read-only view"):
        with transaction.atomic():
            delete()
    assert (Aggregator.objects.count(), Node.objects.count(), AggregatorStatus.objects.count(),
            NodeStatus.objects.count()) == counts


def test_deleting_an_aggregator_is_not_blocked_by_its_view_row(aggregators):
    one, _ = aggregators
    one.delete()
    assert list(LegacyAggregator.objects.values_list("name", flat=True)) == ["two"]
