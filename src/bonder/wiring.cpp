// The bonder module's receivers, all for the sender Bonder, in the order
// they must run.
#include "bonder.hpp"

#include <cstddef>
#include <string>

namespace bonder {

namespace {

// A signal argument given by position (after `sender`) or by name.
py::object signal_arg(const py::args& args, const py::kwargs& kwargs, std::size_t position, const char* name,
                      py::handle dflt) {
    if (py::len(args) > position) return args[position];
    if (kwargs.contains(name)) return kwargs[name];
    if (!dflt) throw py::type_error(std::string("receiver missing required argument '") + name + "'");
    return py::reinterpret_borrow<py::object>(dflt);
}

py::object instance_arg(const py::args& args, const py::kwargs& kwargs) {
    return signal_arg(args, kwargs, 1, "instance", py::handle());
}

bool raw_arg(const py::args& args, const py::kwargs& kwargs) {
    return truthy(signal_arg(args, kwargs, 2, "raw", Py_False));
}

// The database alias of the save; the framework names it by keyword.
py::object using_arg(const py::kwargs& kwargs) {
    return kwargs.contains("using") ? py::object(kwargs["using"]) : py::object(py::none());
}

// Every bonder has its status row; the node base's status reference is kept
// pointing at it, also on raw saves (fixtures carry both ids).
py::object create_bonder_status(py::args args, py::kwargs kwargs) {
    py::object instance = instance_arg(args, kwargs);
    if (!raw_arg(args, kwargs) && instance.attr("bonder_status_id"_n).is_none()) {
        py::object status = global("BonderStatus").attr("objects"_n).attr("create"_n)();
        status.attr("save"_n)();
        instance.attr("bonder_status"_n) = status;
    }
    instance.attr("node_status_id"_n) = instance.attr("bonder_status_id"_n);
    return py::none();
}

// Remembers the stored DNS servers so the post-save receiver can tell
// whether they changed.
py::object previous_dns_servers(py::args args, py::kwargs kwargs) {
    py::object instance = instance_arg(args, kwargs);
    if (raw_arg(args, kwargs) || !truthy(instance.attr("dns_servers"_n))) return py::none();
    instance.attr("_previous_dns_servers"_n) = py::none();
    py::object stored = global("Bonder")
                            .attr("_default_manager"_n)
                            .attr("using"_n)(using_arg(kwargs))
                            .attr("filter"_n)("pk"_a = instance.attr("pk"_n));
    py::object row = stored.attr("values_list"_n)("dns_servers", "flat"_a = true).attr("first"_n)();
    // A bonder saved for the first time has no stored row.
    if (!row.is_none()) instance.attr("_previous_dns_servers"_n) = row;
    return py::none();
}

// Changed DNS servers are pushed to the node once the save is committed:
// a rolled-back save must not reach the node.
py::object update_salt_dns_servers(py::args args, py::kwargs kwargs) {
    py::object instance = instance_arg(args, kwargs);
    py::object servers = instance.attr("dns_servers"_n);
    if (!truthy(servers)) return py::none();
    py::object previous = ov::getattr_or(instance, "_previous_dns_servers", py::none());
    if (previous.equal(servers)) return py::none();
    py::list ids;
    ids.append(instance.attr("pk"_n));
    py::object push = ov::name("functools", "partial")(global("sync_salt_dns_servers"), ids);
    ov::name("django.db", "transaction").attr("on_commit"_n)(push, "using"_a = using_arg(kwargs));
    return py::none();
}

constexpr const char* kSignature = "(sender, instance, raw=False, **kwargs)";

}  // namespace

void connect_receivers(py::module_& m) {
    py::object bonder = m.attr("Bonder"_n);
    py::handle pre_save = ov::name("django.db.models.signals", "pre_save");
    py::handle post_save = ov::name("django.db.models.signals", "post_save");
    ov::connect(pre_save, m.attr("create_node_authorization"_n), bonder);
    ov::receiver<&create_bonder_status>(
        m, "create_bonder_status", pre_save, bonder,
        "Pre-save receiver: give a bonder without a status row a new one (not on a raw save) and share it with its "
        "node.",
        kSignature);
    ov::receiver<&previous_dns_servers>(
        m, "previous_dns_servers", pre_save, bonder,
        "Pre-save receiver: keep the stored DNS servers of a bonder with DNS servers as _previous_dns_servers.",
        kSignature);
    ov::receiver<&update_salt_dns_servers>(
        m, "update_salt_dns_servers", post_save, bonder,
        "Post-save receiver: after the commit, push changed DNS servers to the node (sync_salt_dns_servers).",
        kSignature);
}

}  // namespace bonder
