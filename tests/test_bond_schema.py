"""The bond tables as the migrations build them, and the bond's declarations
that only show at run time (choices, options, managers, tracking lists)."""
import pytest
from django.contrib.auth.models import Permission

from ovcore.models import bond as bondmod
from ovcore.models.bond import Bond
from schema import columns, unique_columns

pytestmark = pytest.mark.django_db

VC = "varchar(%d)"
BOOL, INT, FLOAT, TS = "boolean", "integer", "float", "timestamptz"

# (column, type, nullable); migrations add relations after the table, so the
# physical order is not the declaration order.
BOND_COLUMNS = [
    ("space_id", INT, False),
    ("aggregator_id", INT, False),
    ("secondary_aggregator_id", INT, True),
    ("current_aggregator_id", INT, False),
    ("agg_failover_datetime", TS, True),
    ("aggregator_failback", BOOL, False),
    ("qos_profile_id", INT, True),
    ("classification_profile_id", INT, True),
    ("bonder_id", INT, False),
    ("bond_status_id", INT, False),
    ("note", VC % 200, False),
    ("balancing", VC % 20, False),
    ("idmpq_w", FLOAT, False),
    ("flowlet_delta", INT, False),
    ("automatic_reorder_max_hold", BOOL, False),
    ("reorder_max_hold", INT, False),
    ("compression", BOOL, False),
    ("clamp_tcp", BOOL, False),
    ("tunnel_security", VC % 32, False),
    ("source_address_verification", BOOL, False),
    ("tunnel_hmac_key", VC % 30, False),
    ("automatic_ping_timing", BOOL, False),
    ("regular_leg_ping_time", INT, False),
    ("regular_leg_fail_time", INT, False),
    ("failover_leg_ping_time", INT, False),
    ("failover_leg_fail_time", INT, False),
    ("packet_loss_detection", BOOL, False),
    ("batched_leg_tx", BOOL, False),
    ("created", TS, True),
    ("modified", TS, False),
    ("replify_enabled", BOOL, False),
    ("debug", BOOL, False),
    ("tunnel_subnet", "inet", False),
    ("bridge_enabled", BOOL, False),
    ("bridge_ports", VC % 1024, False),
    ("bridge_concurrency", INT, False),
    ("bridge_connection_timeout", FLOAT, False),
    ("bridge_file_descriptor_limit", INT, False),
    ("bridge_congestion_control_algorithm", VC % 32, False),
    ("leg_mtu_detection", BOOL, False),
    ("leg_mtu_detection_time", INT, False),
    ("flap_detection", BOOL, False),
    ("encryption_cipher", VC % 512, False),
    ("encryption_handshake_interval", INT, False),
    ("encryption_replay_protection", BOOL, False),
    ("circuit_id", VC % 200, False),
    ("product", VC % 200, False),
    ("send_jitter_buffer", BOOL, False),
    ("administrative_profile", VC % 256, False),
]

BONDSTATUS_COLUMNS = [
    ("id", INT, False),
    ("bridge_service_started_agg", TS, True),
    ("bridge_service_started_bonder", TS, True),
    ("download_rate", FLOAT, False),
    ("negotiated_config_agg", "text", True),
    ("negotiated_config_agg_updated", TS, True),
    ("negotiated_config_bonder", "text", True),
    ("negotiated_config_bonder_updated", TS, True),
    ("rates_updated", TS, True),
    ("tunnel_mtu_agg", INT, True),
    ("tunnel_mtu_agg_updated", TS, True),
    ("tunnel_mtu_bonder", INT, True),
    ("tunnel_mtu_bonder_updated", TS, True),
    ("tunnel_service_started_agg", TS, True),
    ("tunnel_service_started_bonder", TS, True),
    ("upload_rate", FLOAT, False),
]

BONDER_COLUMNS = [
    ("node_ptr_id", INT, False),
    ("bonder_status_id", INT, False),
    ("manage_process_affinity", BOOL, False),
    ("tunnel_affinity_core", INT, False),
    ("automatic_source_ip", BOOL, False),
]


@pytest.mark.parametrize(
    "table, expected, unique",
    [
        ("ovcore_bond", BOND_COLUMNS, {"id", "bonder_id", "bond_status_id", "tunnel_subnet"}),
        ("ovcore_bondstatus", BONDSTATUS_COLUMNS, {"id"}),
        ("ovnode_bonder", BONDER_COLUMNS, {"node_ptr_id", "bonder_status_id"}),
        ("ovnode_bonderstatus", [("nodestatus_ptr_id", INT, False)], {"nodestatus_ptr_id"}),
    ],
)
def test_tables_have_the_declared_columns(table, expected, unique):
    actual = columns(table)
    assert {name: actual.get(name) for name, _, _ in expected} == {
        name: (dtype, nullable) for name, dtype, nullable in expected
    }
    assert unique_columns(table) == unique


def test_choice_tables():
    assert list(Bond.SECURITY_CHOICES) == [("hmac", "HMAC"), ("encryption", "Encryption"), ("none", "No security")]
    algorithms = list(Bond.BRIDGE_ALGORITHM_CHOICES)
    assert len(algorithms) == 16
    assert algorithms[0] == ("cubic", "CUBIC") and algorithms[-1] == ("bbr", "BBR (Recommended)")
    assert dict(algorithms)["lp"] == "Low priority"
    assert list(Bond.ENCRYPTION_CIPHERS) == [("AES128", "AES 128"), ("AES256", "AES 256"), ("SALSA20", "SALSA20 256")]
    assert set(dict(Bond.ENCRYPTION_CIPHERS)) == set(bondmod.PRIORITY_MAPPINGS)
    assert (Bond.SECURITY_CHOICES.none, Bond.BRIDGE_ALGORITHM_CHOICES.bbr) == ("none", "bbr")


def test_options_managers_and_tracking_lists():
    meta = Bond._meta
    assert (meta.app_label, meta.db_table, meta.ordering) == ("ovcore", "ovcore_bond", ("space__lft",))
    assert [m.name for m in meta.managers] == ["objects", "privatewan_prefetch"]
    assert type(Bond.objects).__name__ == "TrackUserManager" and meta.default_manager.name == "objects"
    assert Bond.__module__ == "ovcore.models.bond"
    fields = Bond.config_update_fields
    assert len(fields) == 48 and fields[0] == "id" and fields[-3:] == ["connectedip", "cpenatip", "route"]
    assert fields[1:45] == sorted(fields[1:45])
    assert Bond.config_update_fields_v2 == ["aggregator_ipv6", "batched_leg_tx"]
    not_editable = {f.name for f in meta.get_fields() if getattr(f, "concrete", False) and not f.editable}
    assert not_editable >= {"current_aggregator", "bonder", "tunnel_hmac_key", "tunnel_subnet", "created", "modified", "idmpq_w"}


def test_permissions_exist_beside_the_defaults():
    codenames = set(Permission.objects.filter(content_type__app_label="ovcore", content_type__model="bond")
                    .values_list("codename", flat=True))
    assert codenames == {
        "add_bond", "change_bond", "delete_bond", "view_bond",
        "perform_bond_actions", "view_bond_service", "change_bond_service", "add_bond_service", "delete_bond_service",
    }
