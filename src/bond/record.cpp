// The bond record: fields, choice tables, options, managers, change tracking
// and the members that are bound so far.
#include "bond.hpp"
#include "field_checks.hpp"

namespace bond {

namespace {

// Builds the text behind Bond.__str__ from two related rows. For a bond in a space named Acme
// whose bonder prints as node7, the result is Acme-node7. Both relations have to be set: space and
// bonder are declared without null, and Django raises when an unset relation of that kind is read.
// That exception passes through to the Python caller, so code that logs a half-built bond should
// not format it with str().
py::object bond_str(py::handle self) {
    // Despite its name, this variable holds the name of the space and not the space object. The
    // chain follows a foreign key, so Django may run a query when the related row is not yet
    // loaded. Code that prints many bonds does better to load space and bonder together with them.
    py::object space = self.attr("space"_n).attr("name"_n);
    // The related object itself is kept here, not its name. It becomes text later, inside format,
    // so the text form of the bonder decides what the second half looks like. A change to how a
    // bonder prints therefore also changes how its bond prints.
    py::object bonder = self.attr("bonder"_n);
    // The work is left to Python's own str.format. Keyword names and values are two separate lists
    // matched by position: space goes with the first value and name with the second, so both lists
    // must keep the same order. The word name in the template stands for the bonder; the name of
    // the space fills the first placeholder.
    return ov::call_method("{space}-{name}"_n, "format"_n, {}, ov::keywords<"space", "name">(), {space, bonder});
}

// Turns a brace list of C strings into a Python list for the two config_update_fields attributes.
// Order and duplicates are kept, and no name is checked against the fields of the class, so a
// misspelt entry raises no error here. Each call makes a new list, but once set on the class that
// list is shared by all bonds: code that appends to it through one instance changes it for the
// others as well.
py::list names(std::initializer_list<const char*> items) {
    // Starts as an empty Python list, so an empty brace list gives an empty list and not None.
    py::list out;
    // append converts each C string into a Python str of its own, decoding it as UTF-8, so the
    // list doesn't depend on the C++ literals afterwards. A null pointer would be stored as None.
    for (const char* n : items) out.append(n);
    return out;
}

}  // namespace

// Assembles the Bond model class at run time and hands it to the C++ side. The module must already
// hold what is looked up on it by name, such as ConfigSaveMixin, BondStatus, BALANCING_CHOICES,
// both manager classes and the DEFAULT_ and default_ attributes; a missing one raises before the
// class exists. These attributes are read once, so rebinding one on the module later doesn't
// change the class. Defaults are passed on without being called here: Django calls a callable
// default for each new instance, while a plain value is used as it stands.
void define_bond(py::module_& m) {
    using ov::Field;
    // Choices comes from django-model-utils. With two-item tuples, the first item is both the
    // stored value and the attribute name, and the second is the label shown to users, so
    // security.hmac gives the string hmac. This is how the defaults further down are picked by
    // name rather than by position. A py::handle owns no reference, so the Choices class must be
    // kept alive by another owner while the three tables are built.
    py::handle Choices = ov::name("model_utils", "Choices");
    // Makes Django refuse to delete a row that a bond still refers to. It is used for the space,
    // the primary, secondary and current aggregator, and the QoS and classification profiles. An
    // aggregator can thus be deleted only once no bond names it in one of its three roles; a bond
    // that has moved to its secondary still holds on to its primary.
    auto protect = "on_delete"_a = ov::models("PROTECT");
    // Used for bonder and bond_status, and it works in one direction: deleting the bonder or the
    // status row takes the bond with it, while deleting the bond leaves both rows in place unless
    // code removes them. That is why the delete method bound below has to deal with the bonder and
    // the status row itself. Django's cascade doesn't call the delete method of the rows it
    // reaches, so extra steps placed there don't run when a bond goes away through its bonder.
    auto cascade = "on_delete"_a = ov::models("CASCADE");
    // Keeps a field out of Django's model forms and admin forms. It marks current_aggregator,
    // bonder, idmpq_w, tunnel_hmac_key and tunnel_subnet. The first two and tunnel_subnet have
    // neither a default nor null, so code has to fill them before the row can be stored.
    // tunnel_subnet is unique as well, so two bonds given the same address collide in the database
    // when the second one is written.
    auto noedit = "editable"_a = false;
    // Lets the database column hold NULL, which is separate from what a form accepts. Readers of
    // secondary_aggregator, agg_failover_datetime, qos_profile, classification_profile and created
    // must therefore expect None. bond_status takes blank without null: validation may let it pass
    // empty, yet the row still needs a status before it can be inserted.
    auto null = "null"_a = true;
    // Concerns validation, not storage: a form may leave the field empty. Relations and dates pair
    // it with null so that the empty value can be stored as NULL. The text fields note,
    // circuit_id, product and administrative_profile use it alone, because Django stores empty
    // text as an empty string; test those for emptiness rather than for None.
    auto blank = "blank"_a = true;
    // Shared recipe for the four leg timing fields, so their limits cannot drift apart. Values are
    // whole milliseconds from 1 to 30000, which makes 30 seconds the longest setting and leaves
    // out 0. The limits apply to one field at a time: a ping time of 5000 and a fail time of 200
    // are both within range, so these limits don't establish that the fail time is the longer one.
    // The caller supplies the default, and nothing here compares it with the limits.
    auto ms_range = [](py::object dflt, const char* help) {
        // Each call creates a new field object. This matters because Django binds a field to a
        // single attribute name, so the four timings could not share one object. The limits are
        // written once here; raising the maximum changes regular and failover legs together.
        return Field("ovcore.fields:IntegerRangeField", "default"_a = dflt, "min_value"_a = 1,
                     "max_value"_a = 30000, "help_text"_a = help);
    };

    // The first item of each pair is what the tunnel_security column stores, so renaming one would
    // leave existing rows with a value that is no longer a choice, while a label can be reworded
    // without touching stored data. The default is looked up as security.hmac, so the order of the
    // pairs affects display but not the default. A new value must fit in 32 characters, and the
    // properties tunnel_authenticate and encryption_enabled, which each stand for one mode, need
    // checking along with it.
    py::object security = Choices(py::make_tuple("hmac", "HMAC"), py::make_tuple("encryption", "Encryption"),
                                  py::make_tuple("none", "No security"));
    // The stored values are the names Linux uses for its TCP congestion control algorithms, so
    // they must be spelled exactly that way; the labels are free text. The default is fetched by
    // name as algorithms.bbr and doesn't depend on bbr being last. Removing that entry would make
    // the lookup fail while the class is being built, not later when a bond is created. New names
    // must fit the 32-character column; the longest here, highspeed, takes 9.
    py::object algorithms = Choices(
        py::make_tuple("cubic", "CUBIC"), py::make_tuple("bic", "BIC"), py::make_tuple("cdg", "CDG"),
        py::make_tuple("dctcp", "Datacenter TCP"), py::make_tuple("htcp", "Hamilton TCP"),
        py::make_tuple("highspeed", "Highspeed TCP"), py::make_tuple("hybla", "Hybla"),
        py::make_tuple("illinois", "Illinois"), py::make_tuple("lp", "Low priority"),
        py::make_tuple("reno", "Reno"), py::make_tuple("scalable", "Scalable TCP"),
        py::make_tuple("vegas", "Vegas"), py::make_tuple("veno", "Veno"),
        py::make_tuple("westwood", "Westwood"), py::make_tuple("yeah", "Yeah TCP"),
        py::make_tuple("bbr", "BBR (Recommended)"));
    // Stored values are upper case and are matched exactly, so aes128 is not a valid choice. The
    // default is looked up as ciphers.AES128, which means that entry has to stay for the class to
    // be built. The cipher stored on a bond feeds encryption_priority_string, while the
    // aggregator's string is described below as covering all three ciphers. When adding a fourth,
    // check the code behind both strings as well as this table.
    py::object ciphers = Choices(py::make_tuple("AES128", "AES 128"), py::make_tuple("AES256", "AES 256"),
                                 py::make_tuple("SALSA20", "SALSA20 256"));
    // Unlike the other three tables, this one belongs to the module and must be set before this
    // call. Its order matters: the default of the balancing field is item 0 of entry 0, so if the
    // first pair were ("a", "A"), new bonds would start with "a". Putting another pair first
    // changes the default for new bonds and leaves stored rows alone. An empty table raises an
    // index error while the class is being built, and stored values must fit in 20 characters.
    py::object balancing = m.attr("BALANCING_CHOICES"_n);

    // The chain gathers declarations, and create() at its end produces the class. The choice
    // tables are also set as class attributes, so Python code can compare with
    // Bond.SECURITY_CHOICES.hmac instead of a literal. config_update_fields mixes stored fields
    // with computed properties such as aggregator_ip, so renaming a property means updating that
    // list too. Python consults __getattr__ only after normal lookup fails; a field or property
    // added under one of its listed names, such as download_rate, would take precedence over it.
    // The default ordering goes by space alone, so the order of bonds within one space is not
    // fixed.
    py::object cls =
        ov::ClassDecl(m, "Bond", {m.attr("ConfigSaveMixin"_n)})
            .field("space", Field("ForeignKey", "ovcore.Space", protect, "related_name"_a = "bonds",
                                  "default"_a = m.attr("get_root_space_id"_n)))
            .field("aggregator", Field("ForeignKey", "ovnode.Aggregator", protect))
            .field("secondary_aggregator", Field("ForeignKey", "ovnode.Aggregator", protect,
                                                 "related_name"_a = "secondary_bonds", null, blank))
            .field("current_aggregator", Field("ForeignKey", "ovnode.Aggregator", protect,
                                               "related_name"_a = "current_bonds", noedit))
            .field("agg_failover_datetime", Field("DateTimeField", null, blank))
            .field("aggregator_failback",
                   Field("BooleanField", "default"_a = false,
                         "help_text"_a = "Automatically move this bond back to its primary aggregator when it recovers"))
            .field("qos_profile", Field("ForeignKey", "ovqos.Profile", protect, null, blank,
                                        "default"_a = m.attr("default_qos_profile"_n), "verbose_name"_a = "QoS profile"))
            .field("classification_profile",
                   Field("ForeignKey", "classify.ClassificationProfile", protect, null, blank,
                         "default"_a = py::none(), "verbose_name"_a = "Classification profile"))
            .field("flow_collectors", Field("ManyToManyField", "flowcollection.FlowCollector",
                                            "through"_a = "flowcollection.FlowCollectorBondAssignment"))
            .field("bonder", Field("OneToOneField", "ovnode.Bonder", cascade, noedit))
            .field("bond_status", Field("OneToOneField", m.attr("BondStatus"_n), cascade, blank))
            .field("note", Field("CharField", "max_length"_a = 200, blank))
            .field("balancing", Field("CharField", "max_length"_a = 20, "choices"_a = balancing,
                                      "default"_a = balancing[py::int_(0)][py::int_(0)],
                                      "verbose_name"_a = "Packet distribution"))
            .field("idmpq_w", Field("FloatField", "default"_a = m.attr("DEFAULT_IDMPQ_W"_n), noedit,
                                    "verbose_name"_a = "IDMPQ W", "help_text"_a = "W value in IDMPQ algorithm."))
            .field("flowlet_delta",
                   Field("PositiveIntegerField", "default"_a = 0,
                         "help_text"_a = "After pause of this duration, flow can be re-balanced to new leg (milliseconds)"))
            .field("automatic_reorder_max_hold",
                   Field("BooleanField", "default"_a = true, "verbose_name"_a = "Automatic reorder max hold",
                         "help_text"_a = "Automatically set reorder max hold value"))
            .field("reorder_max_hold", Field("PositiveIntegerField", "default"_a = 30,
                                             "help_text"_a = "Max duration to hold early packets (milliseconds)"))
            .field("compression", Field("BooleanField", "default"_a = true, "help_text"_a = "Compress traffic in tunnel"))
            .field("clamp_tcp", Field("BooleanField", "default"_a = true, "verbose_name"_a = "clamp TCP",
                                      "help_text"_a = "Conform TCP packet size to tunnel MTU"))
            .set("SECURITY_CHOICES", security)
            .field("tunnel_security", Field("CharField", "max_length"_a = 32, "choices"_a = security,
                                            "default"_a = security.attr("hmac"_n)))
            .field("source_address_verification",
                   Field("BooleanField", "default"_a = false,
                         "help_text"_a = "Drop upload traffic coming from unrecognized source IPs"))
            .field("tunnel_hmac_key", Field("CharField", "max_length"_a = 30,
                                            "default"_a = m.attr("default_tunnel_hmac_key"_n), noedit))
            .field("automatic_ping_timing", Field("BooleanField", "default"_a = true,
                                                  "help_text"_a = "Automatically set ping and failure intervals"))
            .field("regular_leg_ping_time", ms_range(m.attr("DEFAULT_REGULAR_LEG_PING_TIME"_n),
                                                     "Send pings this often on regular legs (milliseconds)"))
            .field("regular_leg_fail_time",
                   ms_range(m.attr("DEFAULT_REGULAR_LEG_FAIL_TIME"_n),
                            "Consider regular legs down after this receive idle time (milliseconds)"))
            .field("failover_leg_ping_time", ms_range(m.attr("DEFAULT_FAILOVER_LEG_PING_TIME"_n),
                                                      "Send pings this often on failover leg (milliseconds)"))
            .field("failover_leg_fail_time",
                   ms_range(m.attr("DEFAULT_FAILOVER_LEG_FAIL_TIME"_n),
                            "Consider failover leg down after this receive idle time (milliseconds)"))
            .field("packet_loss_detection", Field("BooleanField", "default"_a = true,
                                                  "help_text"_a = "Track packet loss on bonded legs"))
            .field("batched_leg_tx",
                   Field("BooleanField", "default"_a = m.attr("default_batched_leg_tx"_n),
                         "verbose_name"_a = "Batched leg send operations",
                         "help_text"_a = "Improve CPU utilization at the cost of up to 1ms extra latency on any sent packet"))
            .field("created", Field("DateTimeField", "auto_now_add"_a = true, null))
            .field("modified", Field("DateTimeField", "auto_now"_a = true))
            .field("replify_enabled", Field("BooleanField", "default"_a = false, blank))
            .field("debug",
                   Field("BooleanField", "default"_a = false,
                         "help_text"_a = "Enable debug logging for tunnel and TCP proxy applications on bonder and aggregator."))
            .field("tunnel_subnet", Field("GenericIPAddressField", noedit, "unique"_a = true, "protocol"_a = "IPv4"))
            .field("bridge_enabled", Field("BooleanField", "default"_a = false, "verbose_name"_a = "Enable TCP proxy"))
            .field("bridge_ports", Field("CharField", "default"_a = "80,443,8080", "max_length"_a = 1024,
                                         "verbose_name"_a = "TCP ports to proxy"))
            .field("bridge_concurrency", Field("ovcore.fields:IntegerRangeField", "default"_a = 4, "min_value"_a = 1,
                                               "max_value"_a = 32, "verbose_name"_a = "Concurrency"))
            .field("bridge_connection_timeout",
                   Field("ovcore.fields:FloatRangeField", "default"_a = 10.0, "min_value"_a = 1.0,
                         "max_value"_a = 120.0, "verbose_name"_a = "Connection timeout"))
            .field("bridge_file_descriptor_limit",
                   Field("ovcore.fields:IntegerRangeField", "default"_a = 16384, "min_value"_a = 1,
                         "max_value"_a = 100000, "verbose_name"_a = "File descriptor limit"))
            .set("BRIDGE_ALGORITHM_CHOICES", algorithms)
            .field("bridge_congestion_control_algorithm",
                   Field("CharField", "default"_a = algorithms.attr("bbr"_n), "max_length"_a = 32,
                         "choices"_a = algorithms, "verbose_name"_a = "Bridge congestion control algorithm"))
            .field("leg_mtu_detection", Field("BooleanField", "default"_a = true, "verbose_name"_a = "Leg MTU detection",
                                              "help_text"_a = "Automatically detect path MTU of links"))
            .field("leg_mtu_detection_time",
                   Field("IntegerField", "default"_a = m.attr("default_leg_mtu_detection_time"_n),
                         "validators"_a = py::make_tuple(ov::name("django.core.validators", "MinValueValidator")(1),
                                                         ov::name("django.core.validators", "MaxValueValidator")(168)),
                         "verbose_name"_a = "Leg MTU detection time",
                         "help_text"_a = "Repeat leg MTU detection at this interval (hours)"))
            .field("flap_detection",
                   Field("BooleanField", "default"_a = true,
                         "help_text"_a = "Detect and remove legs that are rapidly switching between up and down"))
            .set("ENCRYPTION_CIPHERS", ciphers)
            .field("encryption_cipher", Field("CharField", "max_length"_a = 512, "choices"_a = ciphers,
                                              "default"_a = ciphers.attr("AES128"_n)))
            .field("encryption_handshake_interval",
                   Field("PositiveIntegerField", "default"_a = 3600,
                         "help_text"_a = "Rehandshake interval in seconds, 0 to disable rehandshaking"))
            .field("encryption_replay_protection",
                   Field("BooleanField", "default"_a = true,
                         "help_text"_a = "Enables DTLS replay protection. This prevents potential attackers from "
                                         "performing replay attacks. However, if a leg is experiencing significant "
                                         "packet reordering, this may result in tunnel packet loss."))
            .field("circuit_id", Field("CharField", "max_length"_a = 200, blank, "default"_a = "",
                                       "verbose_name"_a = "Circuit ID"))
            .field("product", Field("CharField", "max_length"_a = 200, blank, "default"_a = ""))
            .field("send_jitter_buffer", Field("BooleanField", "default"_a = false, blank))
            .field("administrative_profile",
                   Field("CharField", "default"_a = m.attr("get_default_administrative_profile"_n), blank,
                         "max_length"_a = 256))
            .set("objects", m.attr("TrackUserManager"_n)())
            .set("privatewan_prefetch", m.attr("PrivateWANReferencesManager"_n)())
            .meta("app_label"_a = "ovcore",
                  "permissions"_a = py::make_tuple(
                      py::make_tuple("perform_bond_actions", "Can perform actions on bond"),
                      py::make_tuple("view_bond_service", "Can view bond services"),
                      py::make_tuple("change_bond_service", "Can change bond services"),
                      py::make_tuple("add_bond_service", "Can add bond services"),
                      py::make_tuple("delete_bond_service", "Can delete bond services")),
                  "ordering"_a = py::make_tuple("space__lft"))
            .set("config_update_fields",
                 names({"id",
                        "aggregator_ip",
                        "aggregator_routing_group",
                        "automatic_ping_timing",
                        "automatic_reorder_max_hold",
                        "balancing",
                        "bridge_concurrency",
                        "bridge_congestion_control_algorithm",
                        "bridge_connection_timeout",
                        "bridge_enabled",
                        "bridge_file_descriptor_limit",
                        "bridge_ports",
                        "clamp_tcp",
                        "classification_profile",
                        "compression",
                        "current_aggregator",
                        "debug",
                        "encryption_aggregator_priority_string",
                        "encryption_cipher",
                        "encryption_handshake_interval",
                        "encryption_priority_string",
                        "encryption_replay_protection",
                        "failover_leg_fail_time",
                        "failover_leg_ping_time",
                        "filter_unrecognized_traffic",
                        "flap_detection",
                        "flowlet_delta",
                        "idmpq_w",
                        "leg_mtu_detection",
                        "leg_mtu_detection_time",
                        "packet_loss_detection",
                        "private_wan_enabled",
                        "qos_profile",
                        "regular_leg_fail_time",
                        "regular_leg_ping_time",
                        "reorder_max_hold",
                        "send_jitter_buffer",
                        "source_address_verification",
                        "space",
                        "tunnel_authenticate",
                        "tunnel_hmac_key",
                        "tunnel_security",
                        "tunnel_subnet",
                        "uacctd_configuration",
                        "uacctd_enabled",
                        "connectedip",
                        "cpenatip",
                        "route"}))
            .set("config_update_fields_v2", names({"aggregator_ipv6", "batched_leg_tx"}))
            .set("bondtuners", m.attr("prefetch_property"_n)("bondtuner_set"))
            .method<&bond_str>("__str__", "(self, /)",
                               "Return \"{space}-{name}\": the name of the bond's space and the text of its bonder.")
            .set("__getattr__", ov::forwarding_getattr(m, "bond_status",
                                                       {"bridge_service_started_agg",
                                                        "bridge_service_started_bonder",
                                                        "download_rate",
                                                        "negotiated_config_agg",
                                                        "negotiated_config_agg_updated",
                                                        "negotiated_config_bonder",
                                                        "negotiated_config_bonder_updated",
                                                        "rates_updated",
                                                        "tunnel_mtu_agg",
                                                        "tunnel_mtu_agg_updated",
                                                        "tunnel_mtu_bonder",
                                                        "tunnel_mtu_bonder_updated",
                                                        "tunnel_service_started_agg",
                                                        "tunnel_service_started_bonder",
                                                        "upload_rate"}))
            .classmethod<&clear_cache>("clear_cache", "(cls, /)",
                                       "Empty the whole shared cache, the list of tunnel subnets being allocated "
                                       "included.")
            .classmethod<&get_next_tunnel_subnet>("get_next_tunnel_subnet", "(cls, /)",
                                                  "Get the next available Tunnel subnet")
            .property<&tunnel_bonder_tunnel_ipv6>("tunnel_bonder_tunnel_ipv6",
                                                  "The bonder's tunnel IPv6 address as text: fd80:1:: plus 2 * id - 1 "
                                                  "(ValueError before the first save).")
            // Read-only accessors: routed networks, flow accounting, node
            // capabilities, legs and tunnel security.
            .property<&legacy_legs>("legacy_legs", "The bond's legacy legs, as a query set.")
            .property<&legacy_routes>("legacy_routes", "The bond's IPv4 routes, as a query set.")
            .property<&legacy_connectedips>("legacy_connectedips", "The bond's IPv4 connected IPs, as a query set.")
            .method<&get_public_routed_ipv4_networks>(
                "get_public_routed_ipv4_networks", "(self, /)",
                "Return an iterator over the IPv4 networks the aggregator routes publicly for the bond: enabled "
                "connected IPs, routes, then CPE NAT IPs.")
            .method<&get_public_routed_ipv6_networks>(
                "get_public_routed_ipv6_networks", "(self, /)",
                "Return an iterator over the IPv6 networks the aggregator routes publicly for the bond: each "
                "connected IP's service pools and prefixes and its network, then routes.")
            .method<&update_flow_collector_assignments>(
                "update_flow_collector_assignments", nullptr,
                "Add and remove the bond's flow-collector assignments from old to new and tell the bonder; nothing "
                "when the two sets are equal.")
            .method<&get_version_error>("get_version_error", "(self, /)",
                                        "Return the message that the bonder runs newer software than its primary "
                                        "or online secondary aggregator, or None.")
            .method<&has_protocol_outside_pwan>("has_protocol_outside_pwan", "(self, /)",
                                                "Return whether the bonder has an enabled routing protocol outside "
                                                "the private WAN.")
            .property<&aggregator_ip>("aggregator_ip", "The IPv4 address of the bond's current aggregator.")
            .property<&aggregator_ipv6>("aggregator_ipv6",
                                        "The IPv6 address of the bond's current aggregator, or None.")
            .property<&aggregator_routing_group>("aggregator_routing_group",
                                                 "The routing group id of the bond's current aggregator.")
            .property<&private_wan_enabled>("private_wan_enabled",
                                            "Whether the private WAN of the bond's space is enabled.")
            .property<&uacctd_enabled>("uacctd_enabled",
                                       "Whether one of the bond's flow collectors gives a source address for the "
                                       "bond, so flow accounting runs.")
            .property<&uacctd_connected_ip>("uacctd_connected_ip",
                                            "The address of the bond's first enabled IPv4 connected IP by id, as "
                                            "text, or None.")
            .property<&uacctd_connected_ip6>("uacctd_connected_ip6",
                                             "The address of the bond's first enabled IPv6 connected IP by id, as "
                                             "text; None while the bonder's configuration version is older.")
            .property<&uacctd_configuration>("uacctd_configuration",
                                             "The flow-accounting agent configuration of the bond; empty unless a "
                                             "flow collector gives a source address for it.")
            .property<&capabilities>("capabilities",
                                     "The capability bits that the software versions of both the bonder and the "
                                     "current aggregator support.")
            .method<&has_capability>("has_capability", nullptr,
                                     "Return whether capabilities holds every bit of the mask capability.")
            .property<&mobilebroadband_legs>("mobilebroadband_legs",
                                             "The bond's mobile broadband legs, as a query set.")
            .property<&interface_legs>("interface_legs", "The bond's interface legs, as a query set.")
            .property<&has_cell_legs>("has_cell_legs", "Whether the bond has an active or idle mobile broadband leg.")
            .property<&can_have_qos_charting_data>(
                "can_have_qos_charting_data",
                "The bond's QoS profile when its bonder or an aggregator reports QoS data (MINIMUM_QOS_DATA_VERSION "
                "on), else False.")
            .property<&has_routing_objects>("has_routing_objects",
                                            "Whether the bond has an enabled connected IP, CPE NAT IP or route.")
            .property<&tunnel_authenticate>("tunnel_authenticate", "Whether the tunnel security is HMAC.")
            .property<&filter_unrecognized_traffic>(
                "filter_unrecognized_traffic",
                "Whether upload traffic from unrecognised source addresses is dropped (source_address_verification).")
            .property<&encryption_priority_string>(
                "encryption_priority_string",
                "The GnuTLS priority string of the bond's encryption cipher.")
            .property<&encryption_aggregator_priority_string>(
                "encryption_aggregator_priority_string",
                "The GnuTLS priority string of the aggregator side: every key exchange and all three ciphers.")
            .property<&encryption_enabled>("encryption_enabled", "Whether the tunnel security is encryption.")
            // Allocation checks and host name.
            .property<&has_allocations_at_routing_group>(
                "has_allocations_at_routing_group",
                "Whether the bond's space holds an IP allocation for the primary aggregator's routing group, or has "
                "delegations and uses its parent's groups.")
            .property<&routing_objects_requiring_allocations>(
                "routing_objects_requiring_allocations",
                "A new iterator over the bond's routing objects that need an IP allocation: connected IPs, CPE NAT "
                "IPs, then routes, IPv4 only.")
            .property<&has_routing_objects_invalid_at_parent_space>(
                "has_routing_objects_invalid_at_parent_space",
                "Whether the bond has a routing object that needs an IP allocation "
                "(routing_objects_requiring_allocations yields one).")
            .property<&bond_hostname>("hostname", "The host name of the bond's bonder.")
            // Validation, the negotiated configurations, page paths,
            // deletion and maintenance operations.
            .method<&ov::clean_fields>("clean_fields", nullptr, ov::clean_fields_doc)
            .method<&bond_clean>("clean", "(self, /)", "Validate options.")
            .staticmethod<&validate_flow_collectors_space>(
                "validate_flow_collectors_space", nullptr,
                "Raise ValidationError under flow_collectors when a collector is not valid in space, or space is "
                "None.")
            .method<&validate_flow_collectors>("validate_flow_collectors", nullptr,
                                               "Raise ValidationError under flow_collectors when a collector is not "
                                               "valid in the bond's space.")
            .method<&get_negotiated_config_bonder>(
                "get_negotiated_config_bonder", "(self, /)",
                "Return the configuration the bonder reported as negotiated, decoded from JSON, or None.")
            .method<&get_negotiated_config_agg>("get_negotiated_config_agg", "(self, /)",
                                                "Return the configuration the aggregator reported as negotiated, "
                                                "decoded from JSON, or None.")
            .method<&get_absolute_url>("get_absolute_url", "(self, /)",
                                       "Return the path of the bond's details page (route bond-details).")
            .method<&get_edit_url>("get_edit_url", "(self, /)",
                                   "Return the path of the bond's edit page (route bond-edit).")
            .method<&remove_cached_tunnel_subnet>("remove_cached_tunnel_subnet", "(self, /)",
                                                  "Remove the bond's tunnel subnet from the shared cache list, under "
                                                  "the allocation lock.")
            .method<&bond_save>("save", "(self, *args, **kwargs)",
                                "Store the bond: a bonder if it has none, a tunnel subnet, then the signals and node "
                                "updates (keyword notify_aggregators, default True).")
            .method<&set_current_aggregator>("_set_current_aggregator", nullptr,
                                             "Set current_aggregator field if necessary.")
            .method<&bond_delete>("delete", "(self, *args, **kwargs)",
                                  "Delete the bond with its services, routes, CPE NAT IPs, connected IPs, legs, "
                                  "status row and bonder, and send bond_deleted.")
            .method<&restore_to_primary_agg>("restore_to_primary_agg", "(self, *args, **kwargs)",
                                             "Move the bond back to its primary aggregator and save it; the arguments "
                                             "are ignored.")
            .method<&restart>("restart", "(self, *args, **kwargs)",
                              "Send bond_restarted for the bond with the keyword user (default None); other arguments "
                              "are ignored.")
            // Traffic-management settings, configuration documents, routing
            // delegations and tunnel bypass.
            .method<&get_traffic_management_config>(
                "get_traffic_management_config", "(self, /)",
                "Return the bond's traffic-management settings as a dictionary, the TCP proxy off.")
            .method<&update_config_dict_get_queryset>(
                "update_config_dict_get_queryset", nullptr,
                "Return the configuration mixin's query set for field; the legs each as their own kind.")
            .method<&get_config_dict_base>("get_config_dict_base", nullptr,
                                           "Return the six timing values of config, turned from milliseconds into "
                                           "seconds.")
            .method<&get_config_dict_v1>("get_config_dict_v1", nullptr,
                                         "Return the bond's v1 configuration document, a new dictionary.")
            .method<&get_config_dict_v2>("get_config_dict_v2", nullptr,
                                         "Return the bond's v2 configuration document; for_aggregator leaves out the "
                                         "parts only the bonder needs.")
            // Speed tests, tunings, leg MTU detection and leg state.
            .method<&detect_leg_mtus>("detect_leg_mtus", "(self, *args, **kwargs)",
                                      "Start MTU detection on each active leg with the arguments; return False when "
                                      "the nodes lack the capability, else True.")
            .method<&get_next_speedtest>("get_next_speedtest", "(self, /)",
                                         "Return the first queued speed test of the bond or its legs, by id, or None.")
            .method<&get_downtime_prevented>("get_downtime_prevented", nullptr,
                                             "Return the downtime the bond prevented between start and end.")
            .method<&active_tuner_status>("active_tuner_status", "(self, /)",
                                          "Return the status of the bond's pending tuning while it is active, else "
                                          "None.")
            .method<&latest_tuning>("latest_tuning", "(self, /)",
                                    "Return the tuning of the bond or its legs that awaits an answer, or None.")
            .method<&decline_pending_tunings>("decline_pending_tunings", nullptr,
                                              "Decline each pending tuning of the bond and its legs as ack_user; one "
                                              "already answered is passed over.")
            .method<&handle_link_state_changed>("handle_link_state_changed", "(self, /)",
                                                "Send bond_active_legs_up when every active leg of the bond is up.")
            .method<&handle_leg_updated>("handle_leg_updated", "(self, /)",
                                         "Send bond_active_legs_up when every active leg of the bond is up.")
            .method<&signal_if_all_active_legs_up>(
                "signal_if_all_active_legs_up", "(self, /)",
                "Send bond_active_legs_up when every active leg of the bond is up.")
            .method<&all_active_legs_up>("all_active_legs_up", "(self, /)",
                                         "Return whether every active leg of the bond is up.")
            .method<&update_routing_delegations>("update_routing_delegations", nullptr,
                                                 "When the bond's space differs from old_space, have each routing "
                                                 "object needing an allocation update its delegations.")
            .method<&tunnel_bypass_configured>("tunnel_bypass_configured", "(self, /)",
                                               "Return whether the bond has a classification profile and an active "
                                               "leg with tunnel bypass enabled.")
            .create();
    // Runs after create() has returned, so bond_cls receives a finished class. If a lookup or a
    // declaration above throws, this line is not reached and bond_cls keeps the state it had
    // before. C++ code that goes through bond_cls therefore has to run after define_bond has
    // completed.
    bond_cls.set(cls);
}

}  // namespace bond
