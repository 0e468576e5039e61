// Statements of a fixed shape whose parameters are row ids that change from
// call to call. Putting such a statement together through the framework's
// query sets (lookups resolved, joins planned, text compiled) costs more
// than the server takes to run it; here the framework does it once per
// process and database, with markers in the ids' places, and every later
// call sends that same text with its own ids. A key names one shape: its
// builder must make the same statement, but for the ids, on every call.
#pragma once

#include "ov.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ov {

// A statement's text and parameters.
using Statement = std::pair<std::string, py::list>;

// The statement of whether the query set has rows ("SELECT EXISTS (...)"
// of the framework's own exists() query, false for a query that can have
// none), as one column for `select_all`.
Statement exists_of(py::handle queryset, py::handle alias);
// One row of each statement's single column, in one statement.
Statement select_all(const std::vector<Statement>& columns);

// The rows of the statement `build(ids)` makes, read on the database the
// router reads `model` from. The first call for `key` builds it with
// markers for the ids and keeps the text; a call with an id that is no
// integer (None above all), or a statement that does not pass every marker
// as a parameter, is built for its own ids. The caller reads through the
// framework instead while the fast paths are off (fast_paths.hpp).
py::list reused_rows(const char* key, py::handle model, const std::vector<py::object>& ids,
                     const std::function<Statement(const std::vector<py::object>& ids, py::handle alias)>& build);

// Whether the query set reads plain rows of its model and nothing else:
// every column of the model, no annotations, extra columns or tables,
// values, deferred fields, combined queries, row locks, filtered relations,
// grouping, known related objects or (unless `with_lookups`) further lookups
// to prefetch. Only such query sets are read with kept statements; any
// other goes the framework's way.
bool plain_model_rows(py::handle queryset, bool with_lookups = false);

// The model instances of the query set `build(ids)`, on the database
// `alias`, made the way the framework's own iteration makes them (each
// column through its converters, the parts select_related joins put on
// each row's instance). An id may also be a list of integers (for an
// "= ANY (%s)" condition). Kept like reused_rows: the first call for `key`
// compiles the query set built with markers and keeps the text and the
// compiler's description of the columns; a query set that is not plain
// model rows (annotations, known related objects, extra columns, further
// lookups to prefetch: see plain_model_rows), a call with an id that is
// neither an integer nor a list of them, and every call while the fast paths
// are off (fast_paths.hpp), are read through the framework, on `alias` too.
py::list reused_instances(const char* key, py::handle alias, const std::vector<py::object>& ids,
                          const std::function<py::object(const std::vector<py::object>& ids)>& build);

// The foreign key (`field`) and its target field (`target`) of the reverse
// foreign key set `name` of the model class `type`; false for a set of
// another kind (many-to-many, a key on several columns) or no set at all.
bool reverse_key(py::handle type, const char* name, py::object& field, py::object& target);

// The condition "the column of `field` of `model` is one of `ids`" (a list,
// or a marker standing for one), for a kept statement on database `alias`.
py::object any_of_ids(py::handle alias, py::handle model, const char* field, py::handle ids);

// The rows of `parent`'s reverse foreign key set `name`, as its related
// manager reads them (each row with `parent` as its related object), with
// `shape` applied to the query set (select_related, order_by), read with a
// statement kept as reused_instances keeps it. A parent not stored yet, a
// parent whose set is loaded already (the caller's rows: the related manager
// answers from them), a set of another kind, or the fast paths off, and the
// set is read through the related manager.
py::list kept_children(const char* key, py::handle parent, const char* name,
                       const std::function<py::object(py::object queryset)>& shape);

// How a loaded set is left on its parent row: as a plain list (for a build
// that drops it afterwards) or as the framework's prefetch leaves it (the
// related manager's query set holding the rows), for rows a caller keeps.
enum class SetForm { list, queryset };

// The reverse foreign key set `name` of the rows `pending`, read from
// `queryset` (none: the related model's default manager) with one
// statement kept as reused_instances keeps it, each row with its parent
// set on it as the framework's prefetch sets it. False, with nothing done,
// for a set of another kind, a query set that is not plain rows of its
// model, parents whose key is no integer, or the fast paths off: the
// framework loads those.
bool load_set(const py::list& pending, const py::str& name, py::handle queryset, SetForm form);

}  // namespace ov
