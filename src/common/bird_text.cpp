#include "bird_text.hpp"

namespace ov {

bool is_bird_symbol(const std::string& s) {
    if (s.empty() || s.size() > 64) return false;
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!letter(s[0])) return false;
    for (char c : s)
        if (!letter(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}

py::object bird_filter_name(py::handle row, const std::string& relation) {
    // An empty relation is known from its key without loading anything.
    if (row.attr((relation + "_id").c_str()).is_none()) return py::none();
    return row.attr(relation.c_str()).attr("bird_name");
}

py::dict bird_row_channel(py::handle row, const std::string& family) {
    py::object table_id = row.attr("table_id");
    // The id becomes part of a table name: only a plain integer keeps it one.
    if (!PyLong_CheckExact(table_id.ptr()))
        throw py::value_error("not a kernel table id: " + str(py::repr(table_id)));
    py::object table = py::str("krt{}{}").format(table_id, family);
    py::dict channel;
    channel["import"] = row.attr((family + "_import").c_str());
    channel["import_filter"] = bird_filter_name(row, family + "_import_filter");
    channel["export"] = row.attr((family + "_export").c_str());
    channel["export_filter"] = bird_filter_name(row, family + "_export_filter");
    channel["table"] = table;
    channel["preference"] = py::int_(700);
    return channel;
}

}  // namespace ov
