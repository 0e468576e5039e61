#include "orm/reused_sql.hpp"

#include "orm/caller_objects.hpp"
#include "fast_paths.hpp"
#include "orm/compat.hpp"

#include <unordered_map>

namespace ov {

namespace {

// Far above any row id, and each the id of no row the statement could mean.
constexpr long long kFirstMarker = 7315000000000000000LL;

struct Kept {
    bool reusable = false;
    std::string sql;
    py::object params;                              // a list, with the markers in it
    std::vector<std::pair<size_t, size_t>> places;  // (parameter, id) pairs
};

// Kept for the process; never destroyed, so nothing is released after the
// interpreter is gone.
std::unordered_map<std::string, Kept>& kept() {
    static auto* statements = new std::unordered_map<std::string, Kept>();
    return *statements;
}

bool is_integer(py::handle value) { return PyLong_CheckExact(value.ptr()); }

// An id as the kept statements take it: an integer, or a list of them.
bool is_id(py::handle value) {
    if (is_integer(value)) return true;
    if (!PyList_CheckExact(value.ptr())) return false;
    for (py::handle item : value) {
        if (!is_integer(item)) return false;
    }
    return true;
}

// The marker index `value` is, or -1.
long long marker_index(py::handle value, size_t markers) {
    if (!is_integer(value)) return -1;
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow || (n == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return -1;
    }
    if (n < kFirstMarker || n >= kFirstMarker + static_cast<long long>(markers)) return -1;
    return n - kFirstMarker;
}

Kept keep(const Statement& built, size_t markers) {
    Kept k;
    k.sql = built.first;
    k.params = built.second;
    std::vector<bool> found(markers, false);
    for (size_t i = 0; i < py::len(built.second); ++i) {
        long long index = marker_index(built.second[i], markers);
        if (index < 0) continue;
        k.places.emplace_back(i, static_cast<size_t>(index));
        found[static_cast<size_t>(index)] = true;
    }
    k.reusable = true;
    for (bool f : found) k.reusable = k.reusable && f;
    return k;
}

// The entry kept at `key` for `alias`, made by `make(markers)` the first time.
template <class Entry, class Make>
const Entry& kept_for(std::unordered_map<std::string, Entry>& entries, const char* key, py::handle alias, size_t ids,
                      const Make& make) {
    const std::string at = std::string(key) + '\x1f' + str(alias);
    auto found = entries.find(at);
    if (found == entries.end()) {
        std::vector<py::object> markers;
        for (size_t i = 0; i < ids; ++i) markers.push_back(py::int_(kFirstMarker + static_cast<long long>(i)));
        found = entries.try_emplace(at, make(markers)).first;
    }
    return found->second;
}

// The kept parameters with the ids in the markers' places.
py::list with_ids(const Kept& k, const std::vector<py::object>& ids) {
    py::list params(k.params.attr("copy")());
    for (const auto& [param, id] : k.places) params[param] = ids[id];
    return params;
}

py::list rows_of(py::handle alias, const std::string& sql, py::handle params) {
    py::object cursor = name("django.db", "connections")[alias].attr("cursor")();
    py::list rows;
    try {
        cursor.attr("execute")(sql, params);
        rows = py::list(cursor.attr("fetchall")());
    } catch (...) {
        try {
            cursor.attr("close")();
        } catch (py::error_already_set&) {
            // the statement's own error is the one to report
        }
        throw;
    }
    cursor.attr("close")();
    return rows;
}

bool empty_result(py::error_already_set& e) {
    return e.matches(name("django.core.exceptions", "EmptyResultSet"));
}

}  // namespace

Statement exists_of(py::handle queryset, py::handle alias) {
    try {
        py::object query = compat::exists_query(queryset.attr("query"), alias);
        py::tuple compiled = query.attr("get_compiler")("using"_a = alias).attr("as_sql")();
        return {"EXISTS (" + str(compiled[0]) + ")", py::list(compiled[1])};
    } catch (py::error_already_set& e) {
        if (!empty_result(e)) throw;
        return {"FALSE", py::list()};
    }
}

Statement select_all(const std::vector<Statement>& columns) {
    Statement all{"SELECT ", py::list()};
    for (size_t i = 0; i < columns.size(); ++i) {
        all.first += (i ? ", " : "") + columns[i].first;
        for (py::handle p : columns[i].second) all.second.append(p);
    }
    return all;
}

py::list reused_rows(const char* key, py::handle model, const std::vector<py::object>& ids,
                     const std::function<Statement(const std::vector<py::object>& ids, py::handle alias)>& build) {
    py::object alias = name("django.db", "router").attr("db_for_read")(model);
    bool integers = true;
    for (const py::object& id : ids) integers = integers && is_integer(id);
    if (integers) {
        const Kept& k = kept_for(kept(), key, alias, ids.size(), [&](const std::vector<py::object>& markers) {
            return keep(build(markers, alias), markers.size());
        });
        if (k.reusable) return rows_of(alias, k.sql, with_ids(k, ids));
    }
    Statement own = build(ids, alias);
    return rows_of(alias, own.first, own.second);
}

namespace {

// What making the instances of a kept query set's rows needs of its
// compiler: the columns' converters and the way the framework's iteration
// puts rows into instances (the model's own columns, then the joined parts).
struct KeptInstances {
    Kept statement;
    py::object model_cls;
    size_t first = 0, end = 0, columns = 0;
    py::object init_list;
    py::object populators;
    std::vector<std::pair<size_t, py::object>> converters;  // column, (converters, expression)
};

std::unordered_map<std::string, KeptInstances>& kept_instances() {
    static auto* statements = new std::unordered_map<std::string, KeptInstances>();
    return *statements;
}

}  // namespace

bool plain_model_rows(py::handle queryset, bool with_lookups) {
    py::handle iterable = queryset.attr("_iterable_class");
    // A query set of subclasses that is asked for none reads plain rows.
    const bool model_rows = iterable.is(name("django.db.models.query", "ModelIterable")) ||
                            (iterable.is(name("model_utils.managers", "InheritanceIterable")) &&
                             !truthy(getattr_or(queryset, "subclasses", py::none())));
    if (!model_rows || truthy(queryset.attr("_known_related_objects")) ||
        (!with_lookups && truthy(queryset.attr("_prefetch_related_lookups"))) || !queryset.attr("_fields").is_none())
        return false;
    py::object query = queryset.attr("query");
    // Each column of the model in its place, nothing more: what the
    // iteration below makes instances of, read the same on every version.
    py::object deferred = query.attr("deferred_loading");
    if (!getattr_or(query, "combinator", py::none()).is_none() || truthy(query.attr("select_for_update")) ||
        truthy(getattr_or(query, "_filtered_relations", py::none())) || truthy(query.attr("annotations")) ||
        truthy(query.attr("extra")) || truthy(query.attr("extra_tables")) || truthy(query.attr("values_select")) ||
        !truthy(query.attr("default_cols")) || !query.attr("group_by").is_none() ||
        truthy(deferred[py::int_(0)]) || !truthy(deferred[py::int_(1)]) || truthy(query.attr("select")))
        return false;
    return true;
}

namespace {

KeptInstances keep_instances(py::handle queryset, py::handle alias, size_t markers) {
    KeptInstances k;
    if (!plain_model_rows(queryset)) return k;
    py::object compiler = queryset.attr("query").attr("get_compiler")("using"_a = alias);
    py::tuple compiled;
    try {
        compiled = compiler.attr("as_sql")();
    } catch (py::error_already_set& e) {
        if (!empty_result(e)) throw;
        return k;
    }
    if (truthy(compiler.attr("annotation_col_map")) || truthy(compiler.attr("has_extra_select"))) return k;
    k.statement = keep({str(compiled[0]), py::list(compiled[1])}, markers);
    if (!k.statement.reusable) return k;
    py::list select(compiler.attr("select"));
    py::dict klass_info = compiler.attr("klass_info");
    py::list select_fields(klass_info["select_fields"]);
    k.model_cls = klass_info["model"];
    k.first = select_fields[0].cast<size_t>();
    k.end = select_fields[py::len(select_fields) - 1].cast<size_t>() + 1;
    py::list init_list;
    for (size_t i = k.first; i < k.end; ++i) init_list.append(select[i][py::int_(0)].attr("target").attr("attname"));
    k.init_list = init_list;
    k.populators = name("django.db.models.query", "get_related_populators")(klass_info, select, alias);
    k.columns = compiler.attr("col_count").cast<size_t>();
    py::list expressions;
    for (size_t i = 0; i < k.columns; ++i) expressions.append(select[i][py::int_(0)]);
    py::dict converters = compiler.attr("get_converters")(expressions);
    for (auto item : converters) k.converters.emplace_back(item.first.cast<size_t>(), py::reinterpret_borrow<py::object>(item.second));
    return k;
}

py::list instances_of(const KeptInstances& k, py::handle alias, py::handle params) {
    py::list rows = rows_of(alias, k.statement.sql, params);
    py::object connection = name("django.db", "connections")[alias];
    py::object from_db = k.model_cls.attr("from_db");
    py::list out;
    for (py::handle fetched : rows) {
        py::list row(py::reinterpret_borrow<py::object>(fetched));
        for (const auto& [column, converter] : k.converters) {
            py::object value = row[column];
            py::object expression = converter[py::int_(1)];
            for (py::handle convert : converter[py::int_(0)]) value = convert(value, expression, connection);
            row[column] = value;
        }
        py::object obj = from_db(alias, k.init_list, row[py::slice(k.first, k.end, 1)]);
        for (py::handle populator : k.populators) populator.attr("populate")(row, obj);
        out.append(obj);
    }
    return out;
}

}  // namespace

py::list reused_instances(const char* key, py::handle alias, const std::vector<py::object>& ids,
                          const std::function<py::object(const std::vector<py::object>& ids)>& build) {
    bool usable = fast_paths();
    for (const py::object& id : ids) usable = usable && is_id(id);
    if (usable) {
        const KeptInstances& k =
            kept_for(kept_instances(), key, alias, ids.size(), [&](const std::vector<py::object>& markers) {
                return keep_instances(build(markers), alias, markers.size());
            });
        if (k.statement.reusable) return instances_of(k, alias, with_ids(k.statement, ids));
    }
    return py::list(build(ids).attr("using")(alias));
}

namespace {

// (the set's `name` hides the function below)
py::handle name_of(const char* module, const char* attr) { return name(module, attr); }

// A query set that reads plain rows of its model, as its default manager or
// a Prefetch gives it: what a kept statement may stand for.
bool plain_query(py::handle queryset) {
    py::object query = queryset.attr("query");
    return plain_model_rows(queryset) && !truthy(query.attr("where").attr("children")) &&
           !truthy(query.attr("distinct")) && query.attr("low_mark").cast<long long>() == 0 &&
           query.attr("high_mark").is_none();
}

// The query sets a parent's related manager gives for the set, one per
// parent. The manager makes one for the first parent, read as a pattern
// and let go; each parent's own is that one's state with its parent in it
// (the hints, the deferred filter on the parent, the parent as the known
// related object, a query of its own): what the manager would make for
// it, without the filter and clone it puts together each time. Where the
// pattern holds the parent anywhere else, or not in that form, the manager
// makes each.
class SetQuerySets {
public:
    SetQuerySets(py::handle field, py::handle target_attname)
        : field_(py::reinterpret_borrow<py::object>(field)),
          target_(py::reinterpret_borrow<py::object>(target_attname)) {}

    py::object of(py::handle parent, const py::str& name) {
        if (!first_) {
            first_ = parent.attr(name).attr("get_queryset")();
            copyable_ = copyable(parent);
            if (!copyable_) return first_;
            // (Reading its namespace gives the pattern a dict of its own.)
            state_ = py::list(first_.attr("__dict__").attr("items")());
        } else if (!copyable_) {
            return parent.attr(name).attr("get_queryset")();
        }
        // Each attribute set in the pattern's order, as the manager's own
        // query set takes them: the interpreter keeps them in its compact
        // per-class storage then, as it does for the framework's, where a
        // namespace written as a whole would be a dict of its own per set.
        py::handle type = py::type::of(first_);
        py::object queryset = type.attr("__new__")(type);
        for (py::handle item : state_) {
            py::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
            py::object value = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 1));
            auto is = [&](const char* k) { return PyUnicode_CompareWithASCIIString(key.ptr(), k) == 0; };
            if (is("_hints")) {
                py::dict hints(value.attr("copy")());
                hints["instance"] = parent;
                value = hints;
            } else if (is("_deferred_filter")) {
                py::tuple deferred = value;
                py::dict on_parent;
                on_parent[field_.attr("name")] = parent;
                value = py::make_tuple(deferred[0], deferred[1], on_parent);
            } else if (is("_known_related_objects")) {
                py::dict known;
                known[parent.attr(target_)] = parent;
                py::dict by_field;
                by_field[field_] = known;
                value = by_field;
            } else if (is("_query")) {
                value = value.attr("chain")();
            }
            if (PyObject_GenericSetAttr(queryset.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
        }
        return queryset;
    }

private:
    // The first's state holds its parent in the three places above, in the
    // form the copies are given, and nowhere else at its top.
    bool copyable(py::handle parent) {
        py::dict state = first_.attr("__dict__");
        for (const char* needed : {"_hints", "_deferred_filter", "_known_related_objects", "_query"}) {
            if (!state.contains(needed)) return false;
        }
        py::dict hints = state["_hints"];
        if (py::len(hints) != 1 || !hints.contains("instance") || py::object(hints["instance"]).ptr() != parent.ptr()) return false;
        py::object deferred = state["_deferred_filter"];
        if (!py::isinstance<py::tuple>(deferred) || py::len(deferred) != 3 || truthy(deferred[py::int_(1)]))
            return false;
        py::object kwargs = deferred[py::int_(2)];
        if (!py::isinstance<py::dict>(kwargs) || py::len(kwargs) != 1) return false;
        py::object on = field_.attr("name");
        if (!kwargs.contains(on) || py::object(kwargs[on]).ptr() != parent.ptr()) return false;
        py::object known = state["_known_related_objects"];
        if (!py::isinstance<py::dict>(known) || py::len(known) != 1 || !known.contains(field_)) return false;
        py::object of_field = known[field_];
        py::object key = parent.attr(target_);
        if (!py::isinstance<py::dict>(of_field) || py::len(of_field) != 1 || !of_field.contains(key) ||
            py::object(of_field[key]).ptr() != parent.ptr())
            return false;
        for (auto item : state) {
            const std::string k = str(item.first);
            if (k == "_hints" || k == "_deferred_filter" || k == "_known_related_objects") continue;
            if (item.second.ptr() == parent.ptr()) return false;
        }
        return py::object(state["_result_cache"]).is_none();
    }

    py::object field_, target_;
    py::object first_;
    py::list state_;  // the pattern's namespace as it was made
    bool copyable_ = false;
};

}  // namespace

bool reverse_key(py::handle type, const char* name, py::object& field, py::object& target) {
    py::handle descriptors = name_of("django.db.models.fields", "related_descriptors");
    py::object descriptor = getattr_or(type, name, py::none());
    if (!py::isinstance(descriptor, descriptors.attr("ReverseManyToOneDescriptor")) ||
        py::isinstance(descriptor, descriptors.attr("ManyToManyDescriptor")))
        return false;
    field = descriptor.attr("field");
    try {
        target = field.attr("target_field");
    } catch (py::error_already_set& e) {
        if (!e.matches(name_of("django.core.exceptions", "FieldError"))) throw;
        return false;
    }
    return true;
}

py::object any_of_ids(py::handle alias, py::handle model, const char* field, py::handle ids) {
    py::object connection = name_of("django.db", "connections")[alias];
    const std::string column = quoted_table(connection, model) + "." + quoted_column(connection, model, field);
    return name_of("django.db.models.expressions", "RawSQL")(column + " = ANY (%s)", py::make_tuple(ids),
                                                             "output_field"_a = models("BooleanField")());
}

py::list kept_children(const char* key, py::handle parent, const char* name,
                       const std::function<py::object(py::object queryset)>& shape) {
    py::object field, target;
    py::object pk = parent.attr("pk");
    // Rows the caller loaded are the caller's view of the set: the related
    // manager answers from them, and so does every read of a build.
    if (!fast_paths() || prefetched_rows(parent, py::str(name)) ||
        !reverse_key(py::type::of(parent), name, field, target) || !PyLong_CheckExact(pk.ptr()) ||
        !target.attr("primary_key").cast<bool>())
        return py::list(shape(parent.attr(name).attr("all")()));
    py::object model = field.attr("model");
    py::object alias = name_of("django.db", "router").attr("db_for_read")(model, "instance"_a = parent);
    py::list rows = reused_instances(key, alias, {pk}, [&](const std::vector<py::object>& ids) {
        py::dict on_parent;
        on_parent[field.attr("attname")] = ids[0];
        return shape(model.attr("_default_manager").attr("filter")(**on_parent));
    });
    py::object field_name = field.attr("name"), cache_name = compat::cache_name(field);
    for (py::handle row : rows) {
        PyObject* fields = fields_cache(row.ptr());
        const bool cached = fields && PyDict_Contains(fields, cache_name.ptr()) == 1;
        Py_XDECREF(fields);
        if (!cached) py::setattr(row, field_name, parent);
    }
    return rows;
}

bool load_set(const py::list& pending, const py::str& name, py::handle step, SetForm form) {
    if (!fast_paths()) return false;
    if (py::len(pending) == 0) return true;
    py::object field, target;
    if (!reverse_key(py::type::of(pending[0]), name.cast<std::string>().c_str(), field, target)) return false;
    py::object model = field.attr("model");
    py::object base = step.is_none() ? model.attr("_default_manager").attr("all")()
                                     : py::reinterpret_borrow<py::object>(step);
    if (!plain_query(base)) return false;
    py::object target_attname = target.attr("attname");
    py::list keys;
    py::dict parent_of;
    for (py::handle parent : pending) {
        py::object key = parent.attr(target_attname);
        if (!PyLong_CheckExact(key.ptr())) return false;
        keys.append(key);
        parent_of[key] = parent;
    }
    py::object alias = name_of("django.db", "router").attr("db_for_read")(model, "instance"_a = pending[0]);
    const std::string key = "related set\x1f" + str(model.attr("_meta").attr("label")) + "\x1f" +
                            str(field.attr("name")) + "\x1f" + str(py::type::of(base).attr("__qualname__")) +
                            "\x1f" + str(py::repr(base.attr("query").attr("select_related"))) + "\x1f" +
                            str(py::repr(base.attr("query").attr("order_by"))) + "\x1f" +
                            str(py::repr(base.attr("query").attr("default_ordering")));
    const std::string field_name_text = str(field.attr("name"));
    py::list rows = reused_instances(key.c_str(), alias, {keys}, [&](const std::vector<py::object>& ids) {
        return base.attr("filter")(any_of_ids(alias, model, field_name_text.c_str(), ids[0]));
    });
    py::object attname = field.attr("attname"), field_name = field.attr("name");
    py::dict sets;
    for (py::handle row : rows) {
        py::object key_of_row = row.attr(attname);
        if (!parent_of.contains(key_of_row)) continue;
        py::setattr(row, field_name, parent_of[key_of_row]);
        if (!sets.contains(key_of_row)) sets[key_of_row] = py::list();
        sets[key_of_row].cast<py::list>().append(row);
    }
    py::object cache_name = compat::cache_name(field.attr("remote_field"));
    SetQuerySets query_sets(field, target_attname);
    for (py::handle parent : pending) {
        py::object key_of_parent = parent.attr(target_attname);
        py::list rows_of_parent = sets.contains(key_of_parent) ? py::list(sets[key_of_parent]) : py::list();
        py::object cache = prefetched_cache_made(parent);
        if (form == SetForm::list) {
            cache[name] = rows_of_parent;
            continue;
        }
        // As the framework's prefetch leaves a set: the related manager's
        // own query set, holding the rows.
        py::object queryset = query_sets.of(parent, name);
        queryset.attr("_result_cache") = rows_of_parent;
        queryset.attr("_prefetch_done") = true;
        cache[cache_name] = queryset;
    }
    return true;
}

}  // namespace ov
