#include "field_checks.hpp"

#include <cmath>

namespace ov {

namespace {

py::handle validation_error() { return name("django.core.exceptions", "ValidationError"); }

// field.clean(value, instance), or a null object when it refuses the value.
py::object clean_value(py::handle field, py::handle value, py::handle self) {
    try {
        return field.attr("clean")(value, self);
    } catch (py::error_already_set& e) {
        if (!e.matches(validation_error())) throw;
        return py::object();
    }
}

bool filled_in_by_save(py::handle field) {
    // Date fields that set themselves on save take no value from a caller.
    for (const char* flag : {"auto_now", "auto_now_add"}) {
        py::object set = getattr_or(field, flag, py::none());
        if (!set.is_none() && truthy(set)) return true;
    }
    return false;
}

bool truthy_attr(py::handle obj, const char* attr) { return truthy(obj.attr(attr)); }

}  // namespace

void check_field_values(py::handle self, py::handle model, ErrorCollector& errors) {
    py::handle float_field = models("FloatField");
    py::handle char_field = models("CharField");
    py::handle text_field = models("TextField");
    py::str nul(std::string(1, '\0'));
    for (py::handle field : model.attr("_meta").attr("local_concrete_fields")) {
        // Relations and keys are checked by their own validation and filled
        // in by the save.
        if (truthy_attr(field, "is_relation") || truthy_attr(field, "primary_key") || filled_in_by_save(field))
            continue;
        py::object value = self.attr(field.attr("attname"));
        py::object field_name = field.attr("name");
        if (value.is_none()) {
            // Django skips the validation of a blank value, and that of
            // every value of a field that is not editable; the column
            // refuses it. (A field that is not editable and has no default
            // is one the save fills in.)
            bool unchecked = truthy_attr(field, "blank") ||
                             (!truthy_attr(field, "editable") && field.attr("has_default")().cast<bool>());
            if (unchecked && !truthy_attr(field, "null"))
                errors.add(field_name, py::str("This field cannot be null."));
            continue;
        }
        bool is_float = py::isinstance(field, float_field);
        bool is_text = py::isinstance(field, char_field) || py::isinstance(field, text_field);
        if (!is_text && py::isinstance<py::str>(value) && py::len(value) == 0) {
            // An empty text skips the same validation, and outside text
            // columns it is no value: an address field stores it as NULL,
            // a boolean or number field refuses it only when the row is
            // written. The save fills in no field given one.
            if ((truthy_attr(field, "blank") || !truthy_attr(field, "editable")) && !truthy_attr(field, "null"))
                errors.add(field_name, py::str("This field cannot be blank."));
            continue;
        }
        if (!is_float && !is_text) continue;
        py::object clean = clean_value(field, value, self);
        if (!clean || clean.is_none()) continue;
        if (is_float && PyFloat_Check(clean.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(clean.ptr())))
            errors.add(field_name, py::str("Enter a finite number."));
        if (is_text && py::isinstance<py::str>(clean) && contains(clean, nul))
            errors.add(field_name, py::str("Null characters are not allowed."));
    }
}

py::object related_or_none(py::handle self, const char* field) {
    // An id its target field cannot read names no row either; asked for,
    // the database would be sent a value of the wrong type.
    // (A reverse relation holds no id of its own.)
    py::object f = self.attr("_meta").attr("get_field")(field);
    py::object attname = getattr_or(f, "attname", py::none());
    if (!attname.is_none()) {
        py::object id = self.attr(attname);
        if (id.is_none()) return py::none();
        try {
            f.attr("target_field").attr("to_python")(id);
        } catch (py::error_already_set& e) {
            if (!e.matches(validation_error())) throw;
            return py::none();
        }
    }
    return part_or_none(self, field);
}

py::object cleaned(py::handle self, const char* field) {
    py::object f = self.attr("_meta").attr("get_field")(field);
    return clean_value(f, self.attr(f.attr("attname")), self);
}

}  // namespace ov
