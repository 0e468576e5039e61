// Validation of a mesh plan: no private WAN on the root space unless the
// project allows it, and, when the plan is switched on or off, every routing
// object of the space that joins the private WAN must still be valid under
// the new setting.
#include "meshplan.hpp"
#include "field_checks.hpp"

namespace meshplan {

namespace {

[[noreturn]] void raise_collection(py::handle errors) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(errors.ptr())), errors.ptr());
    throw py::error_already_set();
}

void add_message(py::handle errors, py::handle message) {
    errors.attr("add"_n)(global("ValidationError")(message));
}

// Revalidates the private WAN routing objects of the plan's space against
// the plan's new `enabled`; those that pass are kept for the save.
void revalidate_routing_objects(py::handle self, py::handle space, py::handle errors,
                                std::initializer_list<py::handle> routing_models) {
    py::object enabled = self.attr("enabled"_n);
    // The objects reach the unsaved plan through bond.space.private_wan.
    if (!space.is_none()) space.attr("private_wan"_n) = self;
    py::list kept;
    self.attr("_routing_objects"_n) = kept;
    if (space.is_none()) return;  // no space, so no bonds and no routing objects
    py::str message("When validating {obj.bond}, {obj._meta.verbose_name} {obj}: {err}");
    py::handle validation_error = global("ValidationError");
    for (py::handle model : routing_models) {
        py::object rows = model.attr("objects"_n).attr("select_for_update"_n)().attr("filter"_n)(
            "bond__space"_a = space, "include_private_wan"_a = true);
        for (py::handle row : rows) {
            row.attr("bond"_n).attr("space"_n) = space;
            try {
                row.attr("clean"_n)("enabled"_a = enabled);
            } catch (py::error_already_set& e) {
                if (!ov::is(e, validation_error)) throw;
                py::object first = e.value().attr("messages"_n)[py::int_(0)];
                add_message(errors, message.format("obj"_a = row, "err"_a = first));
                continue;
            }
            kept.append(row);
        }
    }
}

}  // namespace

py::object mesh_plan_clean(py::handle self) {
    ov::super_attr(mesh_plan_cls, self, "clean")();
    // Values the database would refuse are reported before the plan is
    // checked against its space.
    ov::ErrorCollector values;
    ov::check_field_values(self, mesh_plan_cls.get(), values);
    values.raise_if_any();
    py::object errors = global("ValidationErrorCollection")();
    py::handle apps = global("apps");
    py::object route = apps.attr("get_model"_n)("ovcore", "Route");
    py::object connected_ip = apps.attr("get_model"_n)("ovcore", "ConnectedIP");
    if (self.attr("pk"_n).is_none()) return py::none();

    // The locking query needs a transaction; inside the caller's the locks
    // last until it ends, and a clean called outside one still works.
    ov::with(ov::atomic(), [&]() -> py::object {
        py::object space = space_of(self);
        if (truthy(self.attr("enabled"_n)) && !space.is_none() && truthy(space.attr("is_root_space"_n)) &&
            !truthy(global("settings").attr("ALLOW_ROOT_PWAN"_n))) {
            add_message(errors, py::str("Enabling private WAN on the root space is not permitted."));
        }
        py::object stored = mesh_plan_cls.get().attr("objects"_n).attr("only"_n)("enabled").attr("get"_n)(
            "pk"_a = self.attr("pk"_n));
        if (!stored.is_none() && stored.attr("enabled"_n).not_equal(self.attr("enabled"_n)))
            revalidate_routing_objects(self, space, errors, {route, connected_ip});
        return py::none();
    });
    if (truthy(errors)) raise_collection(errors);
    return py::none();
}

}  // namespace meshplan
