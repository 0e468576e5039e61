// LegacyAggregator: read-only model over the view that joins every
// aggregator with its node, status and node-status rows.
#include "aggregator.hpp"

#include <string>

namespace aggregator {

namespace {

// Select list of the view, in column order.
constexpr const char* kViewColumns[] = {
    "AGG_STATUS.aggfail_failure_count",
    "AGG_STATUS.aggfail_recovery_count",
    "NODE.asset_tag",
    "NODE.authorization_id",
    "NODE_STATUS.config_service_started",
    "NODE.conntrack_bucket_size",
    "NODE.conntrack_table_size",
    "NODE_STATUS.cpu",
    "NODE.cpu_governor",
    "NODE_STATUS.current_conntrack_entries",
    "NODE.debug",
    "NODE_STATUS.distro",
    "NODE.dns_servers",
    "NODE_STATUS.dsa_fingerprint",
    "NODE_STATUS.ecdsa_fingerprint",
    "AGG.failover_check_fail_threshold",
    "AGG.failover_check_interval",
    "AGG.failover_check_max_flap_checks",
    "AGG.failover_check_recovery_checks",
    "AGG.failover_check_recv_timeout",
    "NODE_STATUS.fs_readonly",
    "NODE_STATUS.fs_readonly_updated",
    "NODE.id",
    // The parent link of the model looks for its key under this name.
    "NODE.id AS aggregator_ptr_id",
    "AGG.ip",
    "AGG.ipv6",
    "NODE.ip_conntrack_tcp_timeout_established",
    "NODE_STATUS.kernel",
    "NODE.key",
    "NODE_STATUS.last_boot",
    "NODE_STATUS.last_config_download",
    "NODE_STATUS.last_config_update_completed_at",
    "NODE_STATUS.last_config_version",
    "AGG_STATUS.last_failed_time",
    "NODE_STATUS.max_conntrack_entries",
    "NODE_STATUS.memory",
    "NODE.mesh_encryption_tso_enabled",
    "NODE.metric_collection_interval",
    "NODE.metric_reporting_interval",
    "NODE.mgmt_express_addr",
    "NODE.mgmt_statrelay_addr",
    "AGG.monitor_aggfail",
    "NODE.name",
    "NODE.netconsole_address",
    "NODE.netconsole_enabled",
    "NODE.netconsole_port",
    "NODE_STATUS.node_service_started",
    "AGG_STATUS.openvpn_before_maintenance_state",
    "AGG_STATUS.openvpn_check_failures",
    "AGG_STATUS.openvpn_check_successes",
    "NODE_STATUS.openvpn_client_addr",
    "NODE_STATUS.openvpn_client_connected",
    "NODE_STATUS.openvpn_client_disconnected",
    "NODE_STATUS.openvpn_connected",
    "AGG_STATUS.openvpn_failover_status",
    "AGG_STATUS.openvpn_heartbeat_failures",
    "AGG_STATUS.openvpn_heartbeat_recovery_count",
    "AGG_STATUS.openvpn_heartbeat_recovery_multiplier",
    "NODE.openvpn_ip",
    "NODE.openvpn_ipv6",
    "AGG_STATUS.openvpn_last_heartbeat_failure",
    "AGG_STATUS.openvpn_last_heartbeat_success",
    "NODE.openvpn_server",
    "AGG_STATUS.overall_failover_status",
    "AGG.proxy_arp",
    "AGG.routing_group_id",
    "NODE_STATUS.rsa_fingerprint",
    "NODE.salt_acceptance_wait_time",
    "NODE.salt_acceptance_wait_time_max",
    "NODE_STATUS.salt_connected",
    "NODE_STATUS.salt_connected_time",
    "NODE_STATUS.salt_fingerprint",
    "NODE.salt_grains_refresh_every",
    "NODE.salt_master",
    "NODE.salt_mine_interval",
    "NODE.salt_ping_interval",
    "NODE.salt_random_reauth_delay",
    "NODE.salt_recon_default",
    "NODE.salt_recon_max",
    "NODE.serial_number",
    "AGG.space_id",
    "AGG_STATUS.ssl_before_maintenance_state",
    "AGG_STATUS.ssl_check_failures",
    "AGG_STATUS.ssl_check_successes",
    "AGG_STATUS.ssl_failover_status",
    "AGG_STATUS.ssl_heartbeat_failures",
    "AGG_STATUS.ssl_heartbeat_recovery_count",
    "AGG_STATUS.ssl_heartbeat_recovery_multiplier",
    "AGG_STATUS.ssl_last_heartbeat_failure",
    "AGG_STATUS.ssl_last_heartbeat_success",
    "NODE_STATUS.subprocess_service_started",
    "NODE_STATUS.system",
    "NODE.tcp_congestion_control_algorithm",
    "NODE_STATUS.version",
    "NODE.web_server",
    "NODE.wireguard_key",
};

// Only builds the text, and nothing here runs it: define_legacy stores it on the class as SQL. It
// holds four statements that belong together and in this order: drop the view, create it, and
// attach the delete rule, with the SELECT list taken from kViewColumns.
std::string view_sql() {
    // PostgreSQL's CREATE OR REPLACE VIEW can add columns at the end but cannot remove, rename or
    // reorder them, so the old view is dropped first to let kViewColumns change freely. The drop
    // has no CASCADE and fails if another database object depends on the view.
    std::string sql =
        "\n    DROP VIEW IF EXISTS legacyaggregator_view;"
        "\n    CREATE OR REPLACE VIEW legacyaggregator_view AS"
        "\n    SELECT";
    bool first = true;
    // Without an alias a view column takes the name after the dot, so "AGG.ip" becomes ip. These
    // names must be unique, which is why NODE.id can appear a second time only as
    // aggregator_ptr_id.
    for (const char* column : kViewColumns) {
        // The comma goes in front of each column but the first, so the list never ends in one,
        // which SQL would reject before FROM. The text starts "SELECT", then
        // AGG_STATUS.aggfail_failure_count, then a comma and AGG_STATUS.aggfail_recovery_count.
        sql += first ? "\n        " : ",\n        ";
        sql += column;
        first = false;
    }
    // The left joins start from the aggregator table, so an aggregator without a status row still
    // appears. Its AGG_STATUS columns are NULL, and so are the NODE_STATUS ones, because that join
    // goes through AGG_STATUS; an inner join would lose the row. The rule turns a DELETE on the
    // view into nothing: it removes no rows and raises no error. Dropping the view drops its rule
    // too, so the rule has to be created again here.
    sql +=
        "\n    FROM ovnode_aggregator AS AGG"
        "\n    LEFT JOIN ovnode_aggregatorstatus AGG_STATUS ON (AGG.aggregator_status_id = AGG_STATUS.nodestatus_ptr_id)"
        "\n    LEFT JOIN ovnode_node NODE ON (AGG.node_ptr_id = NODE.id)"
        "\n    LEFT JOIN ovnode_nodestatus NODE_STATUS ON (AGG_STATUS.nodestatus_ptr_id = NODE_STATUS.id)"
        "\n    ORDER BY AGG.node_ptr_id ASC;"
        "\n    CREATE OR REPLACE RULE legacyaggregator_view_DELETE AS ON DELETE TO legacyaggregator_view DO INSTEAD NOTHING;"
        "\n    ";
    return sql;
}

}  // namespace

// Comes last in the load sequence because it needs finished pieces from earlier steps:
// aggregator_cls as base class and link target, and VersionField, which bind_imports put on the
// module. Apart from the parent link it declares just the columns of the two status tables; those
// of the node and the aggregator are inherited from the base.
void define_legacy(py::module_& m) {
    using ov::Field;
    // Both helpers return a ready keyword argument. Its value is converted to a Python object at
    // once, so nothing refers to the lambda's parameter after it returns.
    auto help = [](const char* text) { return "help_text"_a = text; };
    // With managed off, Django creates no column from these lengths; they matter only to
    // validation and forms. They should still cover the values shown: 20 is enough for the longest
    // channel code, "newly-monitored", at 15 characters.
    auto chars = [](int n) { return "max_length"_a = n; };
    // Django takes the column name from the field name, so each field needs a column of that name
    // in the view, and the link aggregator_ptr needs aggregator_ptr_id. A new status value
    // therefore takes two edits, one in kViewColumns and one here; a field without its column
    // makes queries on the model fail. Because managed is false, migrations neither create nor
    // alter the view, and the text under SQL has to be executed separately.
    py::object cls =
        ov::ClassDecl(m, "LegacyAggregator", {aggregator_cls.get()})
            .set("__doc__", py::str("\n    A read-only database view of the Aggregator model that bridges Aggregator and\n"
                                    "    AggregatorStatus.\n    "))
            // Deleting an aggregator leaves its view row to the view: the
            // framework must not cascade into it.
            .field("aggregator_ptr",
                   Field("OneToOneField", aggregator_cls.get(), "on_delete"_a = ov::models("DO_NOTHING"),
                         "parent_link"_a = true, "auto_created"_a = true, "primary_key"_a = true,
                         "serialize"_a = false))
            .field("aggfail_failure_count", Field("PositiveIntegerField"))
            .field("aggfail_recovery_count", Field("PositiveIntegerField"))
            .field("config_service_started", Field("DateTimeField"))
            .field("cpu", Field("CharField", chars(160)))
            .field("current_conntrack_entries", Field("IntegerField"))
            .field("distro", Field("CharField", chars(60)))
            .field("dsa_fingerprint", Field("CharField", chars(96)))
            .field("ecdsa_fingerprint", Field("CharField", chars(96)))
            .field("fs_readonly", Field("BooleanField", help("Whether the filesystem was detected to be read-only or not.")))
            .field("fs_readonly_updated", Field("DateTimeField", help("Last time the read-only filesystem status was updated.")))
            .field("kernel", Field("CharField", chars(160)))
            .field("last_boot", Field("DateTimeField"))
            .field("last_config_download", Field("DateTimeField"))
            .field("last_config_update_completed_at", Field("DateTimeField"))
            .field("last_config_version", Field("PositiveIntegerField"))
            .field("last_failed_time", Field("DateTimeField"))
            .field("max_conntrack_entries", Field("IntegerField"))
            .field("memory", Field("CharField", chars(30)))
            .field("node_service_started", Field("DateTimeField"))
            .field("openvpn_before_maintenance_state", Field("CharField", chars(20)))
            .field("openvpn_check_failures", Field("PositiveIntegerField"))
            .field("openvpn_check_successes", Field("PositiveIntegerField"))
            .field("openvpn_client_addr", Field("CharField", chars(100)))
            .field("openvpn_client_connected", Field("DateTimeField"))
            .field("openvpn_client_disconnected", Field("DateTimeField"))
            .field("openvpn_connected", Field("BooleanField"))
            .field("openvpn_failover_status", Field("CharField", chars(20)))
            .field("openvpn_heartbeat_failures", Field("PositiveIntegerField"))
            .field("openvpn_heartbeat_recovery_count", Field("PositiveIntegerField"))
            .field("openvpn_heartbeat_recovery_multiplier", Field("PositiveIntegerField"))
            .field("openvpn_last_heartbeat_failure", Field("DateTimeField"))
            .field("openvpn_last_heartbeat_success", Field("DateTimeField"))
            .field("overall_failover_status", Field("CharField", chars(32)))
            .field("rsa_fingerprint", Field("CharField", chars(96)))
            .field("salt_connected", Field("BooleanField", help("Whether or not the salt minion is connected to the master.")))
            .field("salt_connected_time", Field("DateTimeField", help("The last time the salt minion was seen connected to the master.")))
            .field("salt_fingerprint", Field("CharField", chars(96)))
            .field("ssl_before_maintenance_state", Field("CharField", chars(20)))
            .field("ssl_check_failures", Field("PositiveIntegerField"))
            .field("ssl_check_successes", Field("PositiveIntegerField"))
            .field("ssl_failover_status", Field("CharField", chars(20)))
            .field("ssl_heartbeat_failures", Field("PositiveIntegerField"))
            .field("ssl_heartbeat_recovery_count", Field("PositiveIntegerField"))
            .field("ssl_heartbeat_recovery_multiplier", Field("PositiveIntegerField"))
            .field("ssl_last_heartbeat_failure", Field("DateTimeField"))
            .field("ssl_last_heartbeat_success", Field("DateTimeField"))
            .field("subprocess_service_started", Field("DateTimeField"))
            .field("system", Field("CharField", chars(160)))
            .field("version", ov::call(m.attr("VersionField"_n)))
            .meta("managed"_a = false, "app_label"_a = "ovnode", "db_table"_a = "legacyaggregator_view")
            .set("SQL", py::str(view_sql()))
            .create();
    // Set only once create() has returned, so code that reads legacy_cls gets the complete class
    // with its fields, meta options and SQL.
    legacy_cls.set(cls);
    // Needs the created class, so it follows create(). The rule inside the view covers deletes
    // that reach the database, but it swallows them silently and tells the caller nothing.
    ov::guard_read_only_view(m, cls, "refuse_legacy_aggregator_delete");
}

}  // namespace aggregator
