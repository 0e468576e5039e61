// The aggregator's own allocation and its save, which announces the two
// changes the stored row alone cannot: a move to another routing group and a
// new WireGuard key.
#include "aggregator.hpp"
#include "all_or_nothing.hpp"

namespace aggregator {

namespace {

// The routing group, or None on an instance that has not been given one
// (reading the required relation would raise).
py::object routing_group_of(py::handle aggregator) {
    if (aggregator.attr("routing_group_id"_n).is_none()) return py::none();
    return aggregator.attr("routing_group"_n);
}

// update_fields as Model.save takes it: by keyword or fourth positional.
py::object update_fields_of(const py::args& args, const py::kwargs& kwargs) {
    if (kwargs.contains("update_fields")) return kwargs["update_fields"];
    if (py::len(args) > 3) return args[3];
    return py::none();
}

bool writes_routing_group(py::handle update_fields) {
    if (update_fields.is_none()) return true;
    for (py::handle name : update_fields) {
        std::string text = ov::str(name);
        if (text == "routing_group" || text == "routing_group_id") return true;
    }
    return false;
}

}  // namespace

py::object aggregator_clean_allocation(py::handle self) {
    py::object ip = self.attr("ip"_n);
    bool has_ip = truthy(ip);
    if (self.attr("routing_group_id"_n).is_none() || !has_ip) {
        self.attr("allocation"_n) = py::none();
        return py::none();
    }
    py::object candidate;
    try {
        candidate = global("validate_allocated_in_space")(self.attr("space"_n), ip);
        global("validate_allocated_to_routing_group")(candidate, self.attr("routing_group"_n));
    } catch (py::error_already_set& e) {
        // An address outside the allocations usable here keeps whatever
        // the aggregator consumed before; the address checks report it.
        if (!ov::is(e, global("ValidationError"))) throw;
        return py::none();
    }
    self.attr("allocation"_n) = candidate;
    return py::none();
}

namespace {

py::object save_steps(py::handle self, const py::args& args, const py::kwargs& kwargs) {
    py::object stored;
    if (!self.attr("id"_n).is_none())
        stored = aggregator_cls.get().attr("objects"_n).attr("get"_n)("id"_a = self.attr("id"_n));
    // A save that does not write the routing group leaves the aggregator
    // where it was; announcing a move would send routers and peers to a
    // group the row does not hold.
    bool announce_move = stored && writes_routing_group(update_fields_of(args, kwargs)) &&
                         routing_group_of(self).not_equal(routing_group_of(stored));
    if (announce_move) self.attr("aggregator_routing_group_changed_handler_pre"_n)(stored);

    ov::super_attr(aggregator_cls, self, "save")(*args, **kwargs);
    if (!stored) return py::none();

    if (announce_move && routing_group_of(self).not_equal(routing_group_of(stored))) {
        py::object user = ov::getattr_or(self, "_user", py::none());
        self.attr("aggregator_routing_group_changed_handler"_n)(stored, user);
    }
    // The other aggregators' WireGuard peer records carry this key.
    if (self.attr("wireguard_key"_n).not_equal(stored.attr("wireguard_key"_n))) {
        for (py::handle aggregator : aggregator_cls.get().attr("objects"_n).attr("all"_n)())
            aggregator.attr("computed_config_update_handler"_n)(py::none());
    }
    return py::none();
}

}  // namespace

// The row, its node and status rows and the handlers' announcements are
// stored together or not at all, in the caller's transaction too.
py::object aggregator_save(py::handle self, py::args args, py::kwargs kwargs) {
    return ov::all_or_nothing(self, ov::write_alias(self, args, kwargs, 2),
                              [&]() -> py::object { return save_steps(self, args, kwargs); });
}

py::object aggregator_delete(py::handle self, py::args args, py::kwargs kwargs) {
    return ov::delete_all_or_nothing(aggregator_cls, self, args, kwargs);
}

}  // namespace aggregator
