/*
 * Runs SQL compiled from Django querysets and reuses the compiled text when a call differs from an
 * earlier one only in its integer ids. reused_rows has the statement built once with marker
 * numbers in place of the ids, notes which parameters came out as markers, and keeps the result by
 * caller's key and database alias. Later calls copy the kept parameters, write the real ids over
 * the markers and execute. Ids of other types, and statements where some marker did not come
 * through as a parameter, are built with the real ids on each call.
 */
#include "reused_sql.hpp"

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

// The exact check turns away bool, a subclass of int, so True does not pass for an id.
bool is_integer(py::handle value) { return PyLong_CheckExact(value.ptr()); }

// The marker index `value` is, or -1.
long long marker_index(py::handle value, size_t markers) {
    if (!is_integer(value)) return -1;
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // -1 is both a legal value and the error signal, so PyErr_Occurred tells them apart; a number
    // too large for long long is simply no marker.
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
    // Parameters [5, first marker, second marker, first marker] give the places (1, 0), (2, 1) and
    // (3, 0). A marker nested inside a list parameter or written into the SQL text is not found,
    // which leaves the statement not reusable.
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

Statement statement_of(py::handle queryset, py::handle alias) {
    try {
        py::tuple compiled = queryset.attr("query").attr("get_compiler")("using"_a = alias).attr("as_sql")();
        return {str(compiled[0]), py::list(compiled[1])};
    } catch (py::error_already_set& e) {
        if (!empty_result(e)) throw;
        // Django raises EmptyResultSet when a filter can match nothing; this statement still
        // executes and yields no rows.
        return {"SELECT NULL WHERE FALSE", py::list()};
    }
}

Statement exists_of(py::handle queryset, py::handle alias) {
    try {
        py::object query = queryset.attr("query").attr("exists")("using"_a = alias);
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
        // Parameters are joined in column order because placeholders are matched by position.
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
        // The separator keeps key "ab" with alias "c" apart from "a" with "bc". The number of ids
        // is not part of the lookup, so a key must always go with the same count and order of ids.
        const std::string at = std::string(key) + '\x1f' + str(alias);
        auto found = kept().find(at);
        if (found == kept().end()) {
            std::vector<py::object> markers;
            for (size_t i = 0; i < ids.size(); ++i) markers.push_back(py::int_(kFirstMarker + static_cast<long long>(i)));
            // A statement that turns out not reusable is kept too, so the build with markers is
            // not repeated for it.
            Kept k = keep(build(markers, alias), ids.size());
            found = kept().try_emplace(at, std::move(k)).first;
        }
        const Kept& k = found->second;
        if (k.reusable) {
            // The ids go into a copy, so the kept list still holds its markers for the next call.
            py::list params(k.params.attr("copy")());
            for (const auto& [param, id] : k.places) params[param] = ids[id];
            return rows_of(alias, k.sql, params);
        }
    }
    Statement own = build(ids, alias);
    return rows_of(alias, own.first, own.second);
}

}  // namespace ov
