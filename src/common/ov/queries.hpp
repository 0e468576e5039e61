// SQL text for the framework's connections; a part of ov.hpp.
#pragma once

#include "values.hpp"

namespace ov {

// A condition on rows of `model` that holds where any of `conditions` does,
// each tested in its own subquery (`pk__in`). Conditions joined by OR over
// several relations make one join per relation and multiply their rows
// before DISTINCT folds them again; one subquery per relation reads only
// the rows that match. Each condition's lookups still meet one related row.
py::object any_of_related(py::handle model, std::initializer_list<py::object> conditions);
py::object any_of_related(py::handle model, const std::vector<py::object>& conditions);

// A model's table and one of its fields' column, quoted for SQL text on
// `connection` (a database connection of the framework).
std::string quoted_table(py::handle connection, py::handle model);
std::string quoted_column(py::handle connection, py::handle model, const char* field);

}  // namespace ov
