// Bonder.clean: the host-name check within the bond's space, then the node
// base's own validation, reported together.
#include "bonder.hpp"
#include "field_checks.hpp"

namespace bonder {

py::object clean(py::handle self) {
    py::handle does_not_exist = ov::name("django.core.exceptions", "ObjectDoesNotExist");
    py::handle validation_error = ov::name("django.core.exceptions", "ValidationError");
    ov::ErrorCollector errors;
    ov::check_field_values(self, bonder_cls.get(), errors);

    if (self.attr("netconsole_enabled"_n).is_none()) self.attr("netconsole_enabled"_n) = py::bool_(false);

    // A bonder is validated before its bond is first stored; without a bond
    // (or a space) there is nothing its name could conflict with.
    py::object space = py::none();
    bool has_space = true;
    try {
        space = self.attr("bond"_n).attr("space"_n);
    } catch (py::error_already_set& e) {
        if (!e.matches(does_not_exist)) throw;
        has_space = false;
    }
    if (has_space) {
        if (truthy(self.attr("conflicting_hostname"_n)(space))) {
            errors.add(py::str("name"), py::str("A node with the name {name} already exists in the space {space}.")
                                            .attr("format"_n)("name"_a = self.attr("name"_n),
                                                            "space"_a = space.attr("name"_n)));
        }
    }

    try {
        ov::super_attr(bonder_cls, self, "clean")();
    } catch (py::error_already_set& e) {
        if (!e.matches(validation_error)) throw;
        e.value().attr("update_error_dict"_n)(errors.dict());
    }
    errors.raise_if_any();
    return py::none();
}

}  // namespace bonder
