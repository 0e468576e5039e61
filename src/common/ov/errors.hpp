// Validation errors built as the framework builds them; a part of ov.hpp.
#pragma once

#include "models.hpp"

namespace ov {

// Raises django.core.exceptions.ValidationError(arg, **kwargs).
[[noreturn]] void raise_validation_error(py::handle arg);

// Messages gathered per field (or under NON_FIELD_ERRORS) and raised once.
class ErrorCollector {
public:
    ErrorCollector();
    void add(const char* field, const std::string& message);
    void add(py::handle field, py::handle message);
    bool empty() const { return py::len(errors_) == 0; }
    py::dict& dict() { return errors_; }
    void raise_if_any();  // raises ValidationError(dict of lists) when not empty

private:
    py::dict errors_;
};

}  // namespace ov
