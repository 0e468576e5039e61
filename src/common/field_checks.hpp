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

// The related row of the relation `field`, or None when it is unset or its
// row does not exist (the field's own validation reports the missing row).
py::object related_or_none(py::handle self, const char* field);

// The value of `field` as the field's validation reads it, or a null object
// when the field refuses it (its own validation reports that).
py::object cleaned(py::handle self, const char* field);

}  // namespace ov
