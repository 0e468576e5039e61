// LegacyBonder: a read-only model over the legacybonder_view database view,
// which shows each bonder with its node-status columns as its own fields.
#include "bonder.hpp"

namespace bonder {

namespace {

// The view's creation script. Nothing here runs it: the schema migrations do.
const char* const kLegacyBonderSQL = R"SQL(
        DROP VIEW IF EXISTS legacybonder_view;
        CREATE OR REPLACE VIEW legacybonder_view AS
            SELECT
                NODE.asset_tag,
                NODE.authorization_id,
                BONDER.automatic_source_ip,
                NODE_STATUS.config_service_started,
                NODE.conntrack_bucket_size,
                NODE.conntrack_table_size,
                NODE_STATUS.cpu,
                NODE.cpu_governor,
                NODE_STATUS.current_conntrack_entries,
                NODE.debug,
                NODE_STATUS.distro,
                NODE.dns_servers,
                NODE_STATUS.dsa_fingerprint,
                NODE_STATUS.ecdsa_fingerprint,
                NODE_STATUS.fs_readonly,
                NODE_STATUS.fs_readonly_updated,
                NODE.id,
                NODE.id AS bonder_ptr_id,
                NODE.ip_conntrack_tcp_timeout_established,
                NODE_STATUS.kernel,
                NODE.key,
                NODE_STATUS.last_boot,
                NODE_STATUS.last_config_download,
                NODE_STATUS.last_config_update_completed_at,
                NODE_STATUS.last_config_version,
                BONDER.manage_process_affinity,
                NODE_STATUS.max_conntrack_entries,
                NODE_STATUS.memory,
                NODE.mesh_encryption_tso_enabled,
                NODE.metric_collection_interval,
                NODE.metric_reporting_interval,
                NODE.mgmt_express_addr,
                NODE.mgmt_statrelay_addr,
                NODE.name,
                NODE.netconsole_address,
                NODE.netconsole_enabled,
                NODE.netconsole_port,
                NODE_STATUS.node_service_started,
                NODE_STATUS.openvpn_client_addr,
                NODE_STATUS.openvpn_client_connected,
                NODE_STATUS.openvpn_client_disconnected,
                NODE_STATUS.openvpn_connected,
                NODE.openvpn_ip,
                NODE.openvpn_ipv6,
                NODE.openvpn_server,
                NODE_STATUS.rsa_fingerprint,
                NODE.salt_acceptance_wait_time,
                NODE.salt_acceptance_wait_time_max,
                NODE_STATUS.salt_connected,
                NODE_STATUS.salt_connected_time,
                NODE_STATUS.salt_fingerprint,
                NODE.salt_grains_refresh_every,
                NODE.salt_master,
                NODE.salt_mine_interval,
                NODE.salt_ping_interval,
                NODE.salt_random_reauth_delay,
                NODE.salt_recon_default,
                NODE.salt_recon_max,
                NODE.serial_number,
                NODE_STATUS.subprocess_service_started,
                NODE_STATUS.system,
                NODE.tcp_congestion_control_algorithm,
                BONDER.tunnel_affinity_core,
                NODE_STATUS.version,
                NODE.web_server,
                NODE.wireguard_key
            FROM ovnode_bonder AS BONDER
                LEFT JOIN ovnode_bonderstatus BONDER_STATUS ON (BONDER.bonder_status_id = BONDER_STATUS.nodestatus_ptr_id)
                LEFT JOIN ovnode_node NODE ON (BONDER.node_ptr_id = NODE.id)
                LEFT JOIN ovnode_nodestatus NODE_STATUS ON (BONDER_STATUS.nodestatus_ptr_id = NODE_STATUS.id)
            ORDER BY BONDER.node_ptr_id ASC
        ;

        CREATE OR REPLACE RULE legacybonder_view_DELETE AS ON DELETE TO legacybonder_view DO INSTEAD NOTHING;
    )SQL";

}  // namespace

// Needs Bonder on the module, both as the base class and as the target of bonder_ptr, so it has to
// run after define_bonder. Columns of the bonder and its node come by inheritance; what is
// declared here is the parent link and the columns that the view takes from NODE_STATUS. A field
// added, renamed or dropped here needs the same change in the view's SELECT list, because Django
// asks the view for every declared column by name.
void define_legacy_bonder(py::module_& m) {
    using ov::Field;
    // Shared by the status columns below: they are filled from the node status row through the
    // view, so Django must not offer them for input in model forms.
    auto noedit = "editable"_a = false;
    // The model is unmanaged, so this flag creates or alters no column. It describes to Django a
    // view column that may hold NULL, such as a time that was never recorded.
    auto null = "null"_a = true;
    auto blank = "blank"_a = true;
    // This and the next bundle both carry the keyword "default", so one Field call can take either
    // of them but not both. Nullable columns start as None, text columns as an empty string.
    auto none = "default"_a = py::none();
    auto empty = "default"_a = "";
    // Captures the bundles by reference, which holds because the lambda is used only while this
    // function runs. For example, text(160) gives a CharField of at most 160 characters that
    // starts as "" and cannot be edited. A nullable text column must not go through it:
    // openvpn_client_addr spells out its own Field to start as None instead.
    auto text = [&](int length) { return Field("CharField", "max_length"_a = length, empty, blank, noedit); };
    // For times without a help text. The two that have one, fs_readonly_updated and
    // salt_connected_time, repeat the same arguments in full to add it.
    auto when = [&]() { return Field("DateTimeField", null, none, noedit); };
    // No field names a db_column, so Django derives each column from the field name: cpu reads the
    // view's cpu, while the relation bonder_ptr reads bonder_ptr_id. That is why the view selects
    // NODE.id a second time under that alias. With managed set to false, Django's migrations
    // neither create nor drop legacybonder_view as a table.
    py::object cls =
        ov::ClassDecl(m, "LegacyBonder", {m.attr("Bonder"_n)})
            .set("__doc__", py::str("A readonly database view of the `Bonder` model to bridge functionality "
                                    "between Bonder and NodeStatus."))
            .set("SQL", py::str(kLegacyBonderSQL))
            // Deleting a bonder leaves its view row to the view: the
            // framework must not cascade into it.
            .field("bonder_ptr", Field("OneToOneField", m.attr("Bonder"_n), "on_delete"_a = ov::models("DO_NOTHING"),
                                       "parent_link"_a = true, "auto_created"_a = true, "primary_key"_a = true,
                                       "serialize"_a = false))
            .field("config_service_started", when())
            .field("cpu", text(160))
            .field("current_conntrack_entries", Field("IntegerField", "default"_a = 0, noedit))
            .field("distro", text(60))
            .field("dsa_fingerprint", text(96))
            .field("ecdsa_fingerprint", text(96))
            .field("fs_readonly", Field("BooleanField", "default"_a = false, noedit,
                                        "help_text"_a = "Whether the filesystem was detected to be read-only or not."))
            .field("fs_readonly_updated", Field("DateTimeField", null, none, noedit,
                                                "help_text"_a = "Last time the read-only filesystem status was updated."))
            .field("kernel", text(160))
            .field("last_boot", when())
            .field("last_config_download", when())
            .field("last_config_update_completed_at", when())
            .field("last_config_version", Field("PositiveIntegerField", null, none, noedit))
            .field("max_conntrack_entries", Field("IntegerField", "default"_a = 0, noedit))
            .field("memory", text(30))
            .field("node_service_started", when())
            .field("openvpn_client_addr", Field("CharField", "max_length"_a = 100, null, none, noedit))
            .field("openvpn_client_connected", when())
            .field("openvpn_client_disconnected", when())
            .field("openvpn_connected", Field("BooleanField", "default"_a = false, noedit))
            .field("rsa_fingerprint", text(96))
            .field("salt_connected", Field("BooleanField", "default"_a = false, noedit,
                                           "help_text"_a = "Whether or not the salt minion is connected to the master."))
            .field("salt_connected_time",
                   Field("DateTimeField", null, none, noedit,
                         "help_text"_a = "The last time the salt minion was seen connected to the master."))
            .field("salt_fingerprint", text(96))
            .field("subprocess_service_started", when())
            .field("system", text(160))
            .field("version", Field("ovnode.fields:VersionField", empty, blank, noedit))
            .meta("managed"_a = false, "app_label"_a = "ovnode", "db_table"_a = "legacybonder_view")
            .create();
    // Takes the finished class, so it has to follow create(). The view's own DELETE rule covers
    // only statements against the view, and it drops them without an error. That alone would not
    // protect the bonder: Django's delete of a child instance goes on to its parent rows, which
    // here are the real Bonder and Node rows reached through bonder_ptr.
    ov::guard_read_only_view(m, cls, "refuse_legacy_bonder_delete");
}

}  // namespace bonder
