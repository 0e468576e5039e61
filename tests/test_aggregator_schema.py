"""The tables the migrations create for the aggregator and mesh-plan models,
read back from the database catalogue."""
import pytest
from django.db import connection

pytestmark = pytest.mark.django_db

INT, SMALL, FLOAT, BOOL, TIME, INET, CIDR, INETS = "int4", "int2", "float8", "bool", "timestamptz", "inet", "cidr", "_inet"


def chars(n):
    return "varchar(%d)" % n


NULL, NOT_NULL = True, False

CHANNEL = [
    ("before_maintenance_state", chars(20), NULL),
    ("check_failures", INT, NOT_NULL),
    ("check_successes", INT, NOT_NULL),
    ("failover_status", chars(20), NOT_NULL),
    ("heartbeat_failures", INT, NOT_NULL),
    ("heartbeat_recovery_count", INT, NOT_NULL),
    ("heartbeat_recovery_multiplier", INT, NOT_NULL),
    ("last_heartbeat_failure", TIME, NULL),
    ("last_heartbeat_success", TIME, NULL),
]


def family(v):
    return [
        ("ipv%d_static_address" % v, INET, NULL, None),
        ("ipv%d_gateway_address" % v, INET, NULL, None),
        ("ipv%d_address_pool" % v, CIDR, NULL, None),
        ("ipv%d_excluded_addresses" % v, INETS, NOT_NULL, None),
    ]


# table: (columns as (name, type, nullable, referenced table), unique column sets)
SCHEMA = {
    "ovnode_aggregatorstatus": (
        [("nodestatus_ptr_id", INT, NOT_NULL, "ovnode_nodestatus"),
         ("aggfail_failure_count", INT, NOT_NULL, None),
         ("aggfail_recovery_count", INT, NOT_NULL, None),
         ("last_failed_time", TIME, NULL, None),
         ("overall_failover_status", chars(32), NOT_NULL, None)]
        + [(p + name, t, n, None) for p in ("openvpn_", "ssl_") for name, t, n in CHANNEL],
        [{"nodestatus_ptr_id"}],
    ),
    "ovnode_aggregator": (
        [("node_ptr_id", INT, NOT_NULL, "ovnode_node"),
         ("_allocation_id", INT, NULL, "ovcore_ipallocation"),
         ("_delegation_id", INT, NULL, "ovcore_delegatedipallocation"),
         ("aggregator_status_id", INT, NOT_NULL, "ovnode_aggregatorstatus"),
         ("ip", INET, NOT_NULL, None),
         ("ipv6", INET, NULL, None),
         ("monitor_aggfail", BOOL, NOT_NULL, None),
         ("space_id", INT, NOT_NULL, "ovcore_space"),
         ("routing_group_id", INT, NOT_NULL, "ovcore_routinggroup"),
         ("failover_check_interval", FLOAT, NOT_NULL, None),
         ("failover_check_recv_timeout", FLOAT, NOT_NULL, None),
         ("failover_check_fail_threshold", SMALL, NOT_NULL, None),
         ("failover_check_recovery_checks", SMALL, NOT_NULL, None),
         ("failover_check_max_flap_checks", SMALL, NOT_NULL, None),
         ("proxy_arp", BOOL, NOT_NULL, None)],
        [{"node_ptr_id"}, {"aggregator_status_id"}, {"ip"}, {"ipv6"}],
    ),
    "ovcore_meshplan": (
        [("id", INT, NOT_NULL, None),
         ("enabled", BOOL, NOT_NULL, None),
         ("mode", chars(17), NOT_NULL, None),
         ("managed_mesh_include_aggregator_interfaces", BOOL, NOT_NULL, None)],
        [{"id"}],
    ),
    "ovcore_spaceroutinggroupvlanassignment": (
        [("id", INT, NOT_NULL, None),
         ("mesh_plan_id", INT, NOT_NULL, "ovcore_meshplan"),
         ("routing_group_id", INT, NOT_NULL, "ovcore_routinggroup"),
         ("vlan_id", INT, NOT_NULL, None)] + family(4) + family(6),
        [{"id"}, {"mesh_plan_id", "routing_group_id"}, {"vlan_id", "routing_group_id"}],
    ),
    "ovcore_managedmeshgatewayaggregator": (
        [("id", INT, NOT_NULL, None),
         ("mesh_plan_id", INT, NOT_NULL, "ovcore_meshplan"),
         ("aggregator_id", INT, NOT_NULL, "ovnode_aggregator")],
        [{"id"}, {"mesh_plan_id", "aggregator_id"}],
    ),
}


def read_table(cursor, table):
    cursor.execute(
        """
        SELECT c.column_name,
               CASE WHEN c.data_type = 'character varying'
                    THEN 'varchar(' || c.character_maximum_length || ')' ELSE c.udt_name END,
               c.is_nullable = 'YES',
               (SELECT ref.relname FROM pg_constraint k
                  JOIN pg_class ref ON ref.oid = k.confrelid
                  JOIN pg_attribute a ON a.attrelid = k.conrelid AND a.attnum = k.conkey[1]
                 WHERE k.contype = 'f' AND k.conrelid = %s::regclass AND a.attname = c.column_name)
          FROM information_schema.columns c
         WHERE c.table_schema = current_schema() AND c.table_name = %s
        """,
        [table, table],
    )
    columns = sorted(cursor.fetchall())
    cursor.execute(
        """
        SELECT array_agg(a.attname::text) FROM pg_index i
          JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey)
         WHERE i.indrelid = %s::regclass AND i.indisunique
         GROUP BY i.indexrelid
        """,
        [table],
    )
    unique = sorted(sorted(names) for (names,) in cursor.fetchall())
    return columns, unique


@pytest.mark.parametrize("table", sorted(SCHEMA))
def test_migrated_table_matches_the_declarations(table):
    expected_columns, expected_unique = SCHEMA[table]
    with connection.cursor() as cursor:
        columns, unique = read_table(cursor, table)
    assert columns == sorted(expected_columns)
    assert unique == sorted(sorted(u) for u in expected_unique)
