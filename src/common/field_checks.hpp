// What a model's `clean` needs so that validating never fails the wrong way:
// Django runs `clean` even after a field failed its own validation, so the
// checks there must read related rows and values that may be unusable.
#pragma once

#include "ov.hpp"

namespace ov {

// Values that pass Django's own field validation but that the database or
// the stored documents refuse, filed as field errors: None in a field that
// may be blank (or is not editable, with a default) but not null, a number that is not finite in a float field,
// and a NUL character in a text field. Covers the fields `model` declares
// itself (not those of a parent model); fields with their own error are
// left to it.
void check_field_values(py::handle self, py::handle model, ErrorCollector& errors);

// `clean_fields(exclude=None)` of the modules' models: Django's own, except
// that a field whose reading of a value fails with TypeError, ValueError
// (UnicodeError among them) or OverflowError gets its "invalid" message
// instead of that error, and that values Django's loop lets through but
// the row cannot hold are refused the same way: an empty list, tuple, dict
// or set outside an array field, a dict or set in one, and text that does
// not encode as UTF-8. An empty text in a relation's id is no row, as
// Django writes it: it becomes None.
py::object clean_fields(py::handle self, py::args args, py::kwargs kwargs);
// Its docstring, the same on every model that declares it.
inline constexpr const char* clean_fields_doc =
    "Clean each field as Django does; a value the field cannot read becomes that field's validation error.";

// True for an error a field's reading of a value ends in when the value is
// of the wrong kind: its ValidationError, or the TypeError, ValueError or
// OverflowError that Django's fields let through (an infinite float read
// as an integer, bytes read as an address).
bool refused_value(const py::error_already_set& e);

// The related row of the relation `field`, or None when it is unset or its
// row does not exist (the field's own validation reports the missing row).
py::object related_or_none(py::handle self, const char* field);

// The value of `field` as the field's validation reads it, or a null object
// when the field refuses it (its own validation reports that).
py::object cleaned(py::handle self, const char* field);

// A value that checks comparing two fields can compare: a real number, as
// Python counts them. Such checks run whatever the fields' own validators
// say of the values (a range error is reported beside them); only a value
// of the wrong type is left to its field alone.
bool real_number(py::handle value);

}  // namespace ov
