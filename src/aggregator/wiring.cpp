// The module's receiver wiring, in the order the receivers must run.
#include "aggregator.hpp"

namespace aggregator {

namespace {

py::object keyword(const py::kwargs& kwargs, const char* name) {
    if (!kwargs.contains(name)) throw py::type_error(std::string("missing the keyword argument '") + name + "'");
    return kwargs[name];
}

// Every aggregator shares one status row with its node base; the row must
// exist before the aggregator's not-null reference to it is written.
py::object create_aggregator_status(py::args, py::kwargs kwargs) {
    py::object instance = keyword(kwargs, "instance");
    bool raw = keyword(kwargs, "raw").cast<bool>();
    if (!raw && instance.attr("aggregator_status_id"_n).is_none()) {
        py::object status = status_cls.get().attr("objects"_n).attr("create"_n)();
        status.attr("save"_n)();
        instance.attr("aggregator_status"_n) = status;
    }
    instance.attr("node_status_id"_n) = instance.attr("aggregator_status_id"_n);
    return py::none();
}

// Every aggregator's document carries the private WAN settings these
// receivers watch; none of them names an acting user.
void update_every_aggregator() {
    for (py::handle agg : aggregator_cls.get().attr("objects"_n).attr("all"_n)()) {
        if (py::bool_(agg.attr("should_send_update"_n)())) agg.attr("computed_config_update_handler"_n)(py::none());
    }
}

bool names_any(py::handle changes, std::initializer_list<const char*> settings) {
    for (const char* name : settings) {
        if (changes.contains(py::str(name))) return true;
    }
    return false;
}

py::object settings_changed_aggregator(py::args, py::kwargs kwargs) {
    if (names_any(keyword(kwargs, "changes"),
                  {"private_wan_encrypt_within_routing_groups", "private_wan_encrypt_between_routing_groups"}))
        update_every_aggregator();
    return py::none();
}

py::object update_private_wan_mesh_port(py::args, py::kwargs kwargs) {
    if (names_any(keyword(kwargs, "changes"), {"private_wan_mesh_port"})) update_every_aggregator();
    return py::none();
}

// The notification joins the caller's transaction on the default alias:
// listeners hear of the change when it commits, never of a rolled-back one.
// Channel and payload are bound as parameters, never spliced into the text.
void notify(py::handle instance, const char* type) {
    py::object payload = py::str("{} {}").format(instance.attr("id"_n), type);
    py::object cursor = global("connections")[py::str("default")].attr("cursor"_n)();
    ov::with(cursor, [&] {
        return cursor.attr("execute"_n)("SELECT pg_notify(%s, %s)",
                                      py::make_tuple(global("AGGREGATOR_UPDATE_NOTIFY_CHANNEL"), payload));
    });
}

py::object pg_notify_aggregator(py::args, py::kwargs kwargs) {
    if (keyword(kwargs, "raw").cast<bool>()) return py::none();
    notify(keyword(kwargs, "instance"), keyword(kwargs, "created").cast<bool>() ? "created" : "updated");
    return py::none();
}

py::object pg_notify_aggregator_delete(py::args, py::kwargs kwargs) {
    notify(keyword(kwargs, "instance"), "deleted");
    return py::none();
}

}  // namespace

void connect_receivers(py::module_& m) {
    py::handle cls = aggregator_cls.get();
    ov::connect(m.attr("pre_save"_n), m.attr("create_node_authorization"_n), cls);
    ov::connect(m.attr("post_save"_n), m.attr("node_authorization_post_save"_n), cls);
    // Class methods reached through the class, so they act on it.
    ov::connect(m.attr("pre_delete_allocation"_n), cls.attr("_check_losing_allocation"_n), m.attr("IPAllocation"_n));
    ov::connect(m.attr("pre_delete_delegation"_n), cls.attr("_check_losing_delegation"_n),
                m.attr("DelegatedIPAllocation"_n));
    ov::connect(m.attr("post_delete"_n), cls.attr("_check_losing_routing_group_allocation"_n),
                m.attr("RoutingGroupIPAllocation"_n));
    ov::connect(m.attr("post_save"_n), cls.attr("_check_gaining_routing_group_allocation"_n),
                m.attr("RoutingGroupIPAllocation"_n));
    ov::receiver<&create_aggregator_status>(
        m, "create_aggregator_status", m.attr("pre_save"_n), cls,
        "Pre-save receiver: give an aggregator without a status row a new one (not on a raw save) and share it with "
        "its node.",
        "(sender, instance, raw, **kwargs)");
    ov::receiver<&settings_changed_aggregator>(
        m, "settings_changed_aggregator", m.attr("settings_changed"_n), py::none(),
        "Receiver of settings_changed: when a private WAN encryption setting changed, update every aggregator.",
        "(changes, **kwargs)");
    ov::receiver<&update_private_wan_mesh_port>(
        m, "update_private_wan_mesh_port", m.attr("settings_changed"_n), py::none(),
        "Receiver of settings_changed: when private_wan_mesh_port changed, update every aggregator.",
        "(changes, **kwargs)");
    ov::receiver<&pg_notify_aggregator>(
        m, "pg_notify_aggregator", m.attr("post_save"_n), cls,
        "Post-save receiver: NOTIFY aggregator_updated with the id and \"created\" or \"updated\" (not on a raw "
        "save).",
        "(sender, instance, created, raw, using, update_fields, **kwargs)");
    ov::receiver<&pg_notify_aggregator_delete>(
        m, "pg_notify_aggregator_delete", m.attr("post_delete"_n), cls,
        "Post-delete receiver: NOTIFY aggregator_updated with the id and \"deleted\".",
        "(sender, instance, **kwargs)");
}

}  // namespace aggregator
