// QoS profiles that appear on or disappear from an aggregator through a bond
// change. The snapshot lives on the in-memory object the bond's save or
// delete holds between the two calls.
#include "aggregator.hpp"
#include "failover/move_scope.hpp"

namespace aggregator {

namespace {

const ov::MemberSignature handle_related_changes_create_sig{"handle_related_changes_create",
                                                            {"self", "/", {"user", Py_None}}};
const ov::MemberSignature handle_related_changes_remove_sig{"handle_related_changes_remove",
                                                            {"self", "/", {"user", Py_None}}};

// Within a failover or recovery the moves leave the profiles alone.
py::object profile_ids(py::handle self) {
    MoveScope* scope = MoveScope::current();
    return scope ? scope->qos_profile_ids(self) : py::object(self.attr("active_qos_profile_ids"_n));
}

void announce(py::handle self, const ov::Signature& signature, py::args args, py::kwargs kwargs, bool gained,
              const char* handler) {
    auto bound = signature.bind(args, kwargs);
    py::object missing = ov::builtins("object")();
    if (ov::getattr_or(self, "_has_related_cache", missing).is(missing)) return;
    py::object current = profile_ids(self);
    py::object cached = self.attr("_cached_qos_profile_ids"_n);
    py::object changed = gained ? current - cached : cached - current;
    py::object profiles = global("Profile").attr("objects"_n).attr("filter"_n)("id__in"_a = changed);
    for (py::handle profile : profiles) self.attr(handler)(profile, bound[0]);
}

}  // namespace

py::object cache_related(py::handle self) {
    self.attr("_cached_qos_profile_ids"_n) = profile_ids(self);
    self.attr("_has_related_cache"_n) = py::bool_(true);
    return py::none();
}

py::object handle_related_changes_create(py::handle self, py::args args, py::kwargs kwargs) {
    announce(self, handle_related_changes_create_sig, args, kwargs, true, "qos_profile_created_handler");
    return py::none();
}

py::object handle_related_changes_remove(py::handle self, py::args args, py::kwargs kwargs) {
    announce(self, handle_related_changes_remove_sig, args, kwargs, false, "qos_profile_removed_handler");
    return py::none();
}

}  // namespace aggregator
