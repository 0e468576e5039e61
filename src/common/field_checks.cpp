#include "field_checks.hpp"
#include "orm/compat.hpp"

#include <cmath>

namespace ov {

namespace {

py::handle validation_error() { return name("django.core.exceptions", "ValidationError"); }

// The errors of a field's reading of a value of the wrong kind that
// Django's fields let through.
bool reading_error(const py::error_already_set& e) {
    return e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError);
}

// field.clean(value, instance), or a null object when it refuses the value.
py::object clean_value(py::handle field, py::handle value, py::handle self) {
    try {
        return field.attr("clean")(value, self);
    } catch (py::error_already_set& e) {
        if (!refused_value(e)) throw;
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

bool encodes(py::handle text) {
    if (PyUnicode_AsUTF8AndSize(text.ptr(), nullptr)) return true;
    PyErr_Clear();
    return false;
}

// A value the field's own reading lets through but its column cannot hold.
bool unstorable(py::handle field, py::handle value) {
    if (PyUnicode_Check(value.ptr())) return !encodes(value);
    bool mapping_or_set = PyDict_Check(value.ptr()) || PyAnySet_Check(value.ptr());
    // Bytes iterate as numbers, and an empty one passes the field's checks
    // only for the database to refuse it as an array.
    bool bytes = PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()) || PyMemoryView_Check(value.ptr());
    if (py::isinstance(field, name("django.contrib.postgres.fields", "ArrayField"))) return mapping_or_set || bytes;
    if (!mapping_or_set && !PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) return false;
    return py::len(value) == 0;
}

// The field's "invalid" error for `value`, as Django words it: a relation's
// id is read by the field it points to (through a parent link, by the
// parent's key); a field without such a message gets that of Django's
// validators. A text that does not encode is shown escaped.
py::object invalid(py::handle field, py::handle value) {
    py::object reading = py::reinterpret_borrow<py::object>(field);
    while (truthy_attr(reading, "is_relation")) reading = reading.attr("target_field");
    py::dict params;
    py::object message = compat::invalid_message(reading, params);
    if (message.is_none()) message = name("django.core.validators", "RegexValidator").attr("message");
    py::object shown = py::reinterpret_borrow<py::object>(value);
    if (PyUnicode_Check(value.ptr()) && !encodes(value))
        shown = value.attr("encode")("utf-8", "backslashreplace").attr("decode")("utf-8");
    params["value"] = shown;
    return validation_error()(message, "code"_a = "invalid", "params"_a = params);
}

}  // namespace

bool refused_value(const py::error_already_set& e) { return e.matches(validation_error()) || reading_error(e); }

const MemberSignature clean_fields_sig{"clean_fields", {"self", {"exclude", Py_None}}};

py::object clean_fields(py::handle self, py::args args, py::kwargs kwargs) {
    auto [exclude] = clean_fields_sig.take<1>(args, kwargs);
    if (exclude.is_none()) exclude = py::list();
    py::dict errors;
    for (py::handle field : self.attr("_meta").attr("fields")) {
        py::object field_name = field.attr("name");
        if (contains(exclude, field_name)) continue;
        py::object attname = field.attr("attname");
        py::object raw = self.attr(attname);
        if (unstorable(field, raw)) {
            errors[field_name] = list(invalid(field, raw));
            continue;
        }
        if (truthy_attr(field, "is_relation") && PyUnicode_Check(raw.ptr()) && py::len(raw) == 0 &&
            truthy_attr(field, "null")) {
            raw = py::none();
            self.attr(attname) = raw;
        }
        // Django leaves a blank value of a field that may be blank as it is.
        if (truthy_attr(field, "blank") && contains(field.attr("empty_values"), raw)) continue;
        try {
            self.attr(attname) = field.attr("clean")(raw, self);
        } catch (py::error_already_set& e) {
            if (e.matches(validation_error())) {
                errors[field_name] = e.value().attr("error_list");
            } else if (reading_error(e)) {
                errors[field_name] = list(invalid(field, raw));
            } else {
                throw;
            }
        }
    }
    if (py::len(errors)) raise_validation_error(errors);
    return py::none();
}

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
            if (!refused_value(e)) throw;
            return py::none();
        }
    }
    return part_or_none(self, field);
}

bool real_number(py::handle value) { return py::isinstance(value, name("numbers", "Real")); }

py::object cleaned(py::handle self, const char* field) {
    py::object f = self.attr("_meta").attr("get_field")(field);
    return clean_value(f, self.attr(f.attr("attname")), self);
}

}  // namespace ov
