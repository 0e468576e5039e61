// Imports, module constants, callable field defaults and tunnel priority strings.
#include "bond.hpp"

namespace bond {

// Fills the module with the names its C++ functions read back through global(), such as chain,
// apps and bond_deleted. Because those lookups happen by string at run time, a name dropped from
// the table still compiles and fails only when a function first asks for it: without
// ObjectDoesNotExist, for example, bond_delete would break only on an error while removing a
// dnsmasq service.
void bind_imports(py::module_& m) {
    ov::bind_imports(m, {
        {"collections", {"defaultdict"}},
        {"ipaddress", {"ip_address", "ip_network", "ip_interface"}},
        {"json", {}},
        {"logging", {}},
        {"itertools", {}},
        {"model_utils", {"Choices"}},
        {"django.apps", {"apps"}},
        {"django.core.exceptions", {"ValidationError", "ObjectDoesNotExist", "NON_FIELD_ERRORS"}},
        {"django.core.validators", {"MinValueValidator", "MaxValueValidator"}},
        {"django.db.models", {"Q"}},
        {"django.db.models.deletion", {"PROTECT"}},
        {"django.db.models.signals", {"pre_save", "post_save", "post_delete"}},
        {"django.db", {"connection", "models", "transaction"}},
        {"django.dispatch", {"receiver"}},
        {"django.conf", {"settings"}},
        {"ovconfig.configupdatemixin", {"ConfigSaveMixin"}},
        {"ovnode.models.bonder", {"Bonder"}},
        {"ovcore.capabilities", {"CAP_MTU_DETECTION", "CAP_SPEED_DETECTION", "CAP_SCHEDULE_TUNING"}},
        {"ovnode.utils", {"handle_denormal"}},
        {"ovcore.fields", {"IntegerRangeField", "FloatRangeField"}},
        {"ovcore.utils", {"RoutingMethod"}},
        {"ovcore.models.leg", {"InterfaceLeg", "MobileBroadbandLeg"}},
        {"ovcore.randstring", {"randstring"}},
        {"ovcore.validators", {"validate_wrr"}},
        {"ovcore.signals",
         {"bond_created", "bond_updated", "bond_deleted", "bond_moved", "bond_changed_qos_profile",
          "bond_removed_qos_profile", "bond_restarted", "bond_active_legs_up",
          "bond_changed_classification_profile", "bond_removed_classification_profile"}},
        {"ovcore.space", {"get_root_space_id"}},
        {"orvane.caching", {"get_cache", "cache_exists", "update_cache", "cache_clear"}},
        {"ovnode.tasks", {"write_salt_state"}},
        {"orvane.locking", {"lock", "unlock"}},
        {"ovcore.utils", {"get_downtime_prevented_by_bond", "prefetch_property"}},
        {"ovcore.models.managers", {"TrackUserManager"}},
        {"ovspeedtest.exceptions", {"ResultsAcknowledgementError"}},
        {"ovsettings.models", {"Settings"}},
        {"ovsettings.signals", {"settings_changed"}},
        {"flowcollection.config", {"get_uacctd_config"}},
        {"flowcollection.models", {"FlowCollectorBondAssignment"}},
        {"itertools", {"chain", "islice"}},
    });
}

void define_constants(py::module_& m) {
    // A plain sequence of pairs: the field's default takes the first code.
    m.attr("BALANCING_CHOICES"_n) = py::make_tuple(py::make_tuple("wrr", "Weighted round robin"),
                                                 py::make_tuple("flowlet", "Flowlet"),
                                                 py::make_tuple("idmpq", "IDMPQ"));
    m.attr("DEFAULT_IDMPQ_W"_n) = 0.5;
    // get_config_dict_base divides leg ping and fail times by 1000, so 100 held in
    // regular_leg_ping_time goes out as 0.1. In both pairs here the fail time is three ping times
    // (300 to 100, 3000 to 1000), and the failover pair is ten times slower than the regular one.
    m.attr("DEFAULT_REGULAR_LEG_PING_TIME"_n) = 100;
    m.attr("DEFAULT_REGULAR_LEG_FAIL_TIME"_n) = 300;
    m.attr("DEFAULT_FAILOVER_LEG_PING_TIME"_n) = 1000;
    m.attr("DEFAULT_FAILOVER_LEG_FAIL_TIME"_n) = 3000;
    // Read through the module each time default_tunnel_hmac_key runs, so a changed value applies
    // to the next key generated and leaves existing keys as they are.
    m.attr("TUNNEL_HMAC_KEY_LEN"_n) = 30;
}

namespace {

// Looks up both the generator and the length on the module at call time, so each call draws a
// fresh key and a patched randstring or length takes effect at once.
py::object default_tunnel_hmac_key() {
    return global("randstring")(global("TUNNEL_HMAC_KEY_LEN"));
}
// Gives the identifier held in the Django settings, not a profile object; no query is made to
// check that such a profile exists.
py::object default_qos_profile() {
    return global("settings").attr("DEFAULT_BOND_QOS_PROFILE_ID"_n);
}
py::object default_leg_mtu_detection_time() {
    return ov::uncached_setting("default_leg_mtu_detection_time");
}
py::object default_batched_leg_tx() { return ov::uncached_setting("default_batched_leg_tx"); }
py::object get_default_administrative_profile() {
    return ov::uncached_setting("default_administrative_profile");
}

}  // namespace

// Publishes the functions above as module attributes, so a field can take the callable itself and
// get its value when a row is made instead of once at load. Django migrations refer to callable
// defaults by module and name, so renaming one breaks migrations that mention it.
void define_defaults(py::module_& m) {
    m.attr("default_tunnel_hmac_key"_n) = ov::function<&default_tunnel_hmac_key>(
        m, "default_tunnel_hmac_key", nullptr, "Return a new random HMAC key of TUNNEL_HMAC_KEY_LEN characters.");
    m.attr("default_qos_profile"_n) = ov::function<&default_qos_profile>(
        m, "default_qos_profile", nullptr, "Return the project setting DEFAULT_BOND_QOS_PROFILE_ID.");
    m.attr("default_leg_mtu_detection_time"_n) = ov::function<&default_leg_mtu_detection_time>(
        m, "default_leg_mtu_detection_time", nullptr,
        "Return the global setting default_leg_mtu_detection_time (hours), read uncached.");
    m.attr("default_batched_leg_tx"_n) = ov::function<&default_batched_leg_tx>(
        m, "default_batched_leg_tx", nullptr, "Return the global setting default_batched_leg_tx, read uncached.");
    m.attr("get_default_administrative_profile"_n) = ov::function<&get_default_administrative_profile>(
        m, "get_default_administrative_profile", nullptr,
        "Return the global setting default_administrative_profile, read uncached.");
}

void define_priority_strings(py::module_& m) {
    // GnuTLS syntax: NONE starts from an empty set and each + adds to it. This string admits all
    // three ciphers used in the mappings below, so it shares one with whichever of them the other
    // end picks.
    m.attr("AGGREGATOR_PRIORITY_STRING"_n) =
        "NONE:+VERS-DTLS-ALL:+KX-ALL:+AES-128-GCM:+AES-256-CBC:+SALSA20-256:+MAC-ALL:+SIGN-ALL:"
        "+COMP-NULL:+CURVE-ALL";
    // Each entry offers exactly one bulk cipher, which fixes the negotiated cipher, and only
    // ephemeral key exchanges, which the aggregator's KX-ALL covers. A new entry needs its cipher
    // added to AGGREGATOR_PRIORITY_STRING too, or a handshake between the two finds none in
    // common.
    py::dict mappings;
    mappings["AES128"] =
        "NONE:+VERS-DTLS-ALL:+ECDHE-ECDSA:+ECDHE-RSA:+DHE-RSA:+AES-128-GCM:+MAC-ALL:+SIGN-ALL:"
        "+COMP-NULL:+CURVE-ALL";
    // AES256 selects CBC mode where AES128 selects GCM, so the two entries differ in more than key
    // size.
    mappings["AES256"] =
        "NONE:+VERS-DTLS-ALL:+ECDHE-ECDSA:+ECDHE-RSA:+DHE-RSA:+AES-256-CBC:+MAC-ALL:+SIGN-ALL:"
        "+COMP-NULL:+CURVE-ALL";
    mappings["SALSA20"] =
        "NONE:+VERS-DTLS-ALL:+ECDHE-ECDSA:+ECDHE-RSA:+DHE-RSA:+SALSA20-256:+MAC-ALL:+SIGN-ALL:"
        "+COMP-NULL:+CURVE-ALL";
    m.attr("PRIORITY_MAPPINGS"_n) = mappings;
}

}  // namespace bond
