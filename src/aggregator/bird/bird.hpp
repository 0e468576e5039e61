// Pieces shared by the files that write the aggregator's BIRD text.
#pragma once

#include <string>
#include <vector>

#include "aggregator.hpp"
#include "bird_text.hpp"

namespace aggregator::bird {

// Python's a + b: ids, AS numbers and addresses stay Python ints and
// addresses, so nothing wraps; a missing id (None) fails with Python's
// own TypeError.
inline py::object add(py::handle a, py::handle b) {
    PyObject* r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// A mapping whose keys keep the order they are given in.
inline py::dict mapping(std::initializer_list<std::pair<const char*, py::object>> items) {
    py::dict d;
    for (const auto& [key, value] : items) d[key] = value;
    return d;
}

// The text of a protocol value; the tables its channels use are noted for
// the text being written (see TableNotes).
py::object render_protocol(py::handle value);

inline py::object render_filter(py::handle value) { return global("FilterConfiguration").attr("as_bird"_n)(value); }

// "krt" and the space's table number, 8192 above its id.
inline std::string space_table_base(py::handle space_id) {
    return ov::str(py::str("krt{}").format(add(py::int_(8192), space_id)));
}

// The channel of a BGP session of our own: everything in, everything but
// the mesh link addresses out.
inline py::dict session_channel() {
    return mapping({{"import", py::str("all")}, {"export", py::str("filter")}, {"export_filter", py::str("bgp_out")}});
}

// The timers of a BGP session of our own, put into its settings `bgp`.
inline void put_session_timers(py::dict& bgp) {
    bgp["connect_delay_time"] = 2;
    bgp["connect_retry_time"] = 10;
    bgp["error_wait_time"] = ov::list(5, 30);
    bgp["hold_time"] = 10;
    bgp["startup_hold_time"] = 10;
    bgp["strict_bind"] = true;
}

// The IPv4 settings of a BGP session of our own on `table`: the peer is
// the next hop, met directly.
inline py::dict session_ipv4(const py::str& table, int preference) {
    return mapping({{"gateway", py::str("direct")},
                    {"import", py::str("all")},
                    {"export", py::str("filter")},
                    {"export_filter", py::str("bgp_out")},
                    {"preference", py::int_(preference)},
                    {"table", table},
                    {"igp_table", table}});
}

// Tables the text declares so far. BIRD refuses a channel whose table is
// declared nowhere before it, and an operator may point a protocol at any
// kernel table (or at a space's table while its private WAN is off), so
// the missing declarations go in front of the protocol that needs them.
class Tables {
public:
    Tables();
    bool known(const std::string& name) const;
    void add(const std::string& name) { names_.push_back(name); }
    // Declaration lines of the tables of `families` on `value` (a protocol
    // value or its dictionary) that are not declared yet.
    std::string declare_missing(py::handle value, const std::vector<std::string>& families);

private:
    std::vector<std::string> names_;
};

// The declaration line of table `name` of `family`, noted for the text
// being written.
std::string declaration(const std::string& family, const std::string& name);

// What the pieces of the text declare and use, noted as the module builds
// them: the declarations it writes and the channel tables of the protocol
// values it hands to the renderer. While one is open, every piece made
// anywhere in the module (the private-WAN walk, the bond and router
// sessions, the managed mesh) notes into it; the text's writer takes the
// notes after each piece it reads, as they belong to that piece.
class TableNotes {
public:
    TableNotes();
    ~TableNotes();
    TableNotes(const TableNotes&) = delete;
    TableNotes& operator=(const TableNotes&) = delete;

    static void declared(const std::string& name);
    static void used(const std::string& family, const std::string& name);
    // Declaration lines of the tables the piece just read uses and `tables`
    // does not know, after learning those the piece declares; the notes
    // are cleared.
    std::string declare_used(Tables& tables);

private:
    TableNotes* previous_;
    std::vector<std::string> declared_;
    std::vector<std::pair<std::string, std::string>> used_;
};


}  // namespace aggregator::bird
