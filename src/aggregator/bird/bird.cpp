// The aggregator's BIRD text: the common header with the router id, the
// operator's filters, the private-WAN and managed-mesh chunks, the
// operator's protocols and the closing include of the node's drop-in folder.
#include "bird/bird.hpp"
#include "bird_text.hpp"

namespace aggregator {

namespace bird {

namespace {

constexpr const char* kHeader = ov::kBirdHeader;

constexpr const char* kInclude = ov::kBirdInclude;

// The router id goes into the header as it stands, so it must be the
// dotted quad of an IPv4 address and nothing else.
std::string router_id_text(py::handle value) {
    if (value.is_none()) throw py::value_error("the aggregator has no IPv4 address for its BIRD router id");
    std::string text = ov::str(value);
    py::object address;
    try {
        address = global("ip_address")(py::str(text));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        throw py::value_error("not an IPv4 address for the BIRD router id: " + ov::str(py::repr(value)));
    }
    if (!equal(address.attr("version"_n), py::int_(4)))
        throw py::value_error("not an IPv4 address for the BIRD router id: " + ov::str(py::repr(value)));
    return ov::str(address);
}

// The notes open for the text this thread is writing, if any: the text's
// rendering calls into Python, where another thread may write a text of
// its own meanwhile.
thread_local TableNotes* open_notes = nullptr;

// A field of a protocol value or a key of its dictionary, the same way.
py::object field(py::handle value, const char* name) {
    if (value.is_none()) return py::none();
    return value.attr("get"_n)(name);
}

// The tables the channels of `value` run on, by family: a channel's own
// table, which a BGP protocol's settings of the family override.
void note_channel_tables(py::handle value) {
    bool bgp = equal(field(value, "protocol"), py::str("bgp"));
    py::object settings = bgp ? field(value, "bgp") : py::object(py::none());
    for (const char* family : {"ipv4", "ipv6"}) {
        py::object table = py::none();
        for (py::object source : {field(value, family), bgp ? field(settings, family) : py::object(py::none())}) {
            py::object own = field(source, "table");
            if (!own.is_none()) table = own;
        }
        if (!table.is_none()) TableNotes::used(family, ov::str(table));
    }
}

std::vector<std::string> own_protocol_families(py::handle value) {
    py::object kind = value.attr("protocol"_n);
    if (equal(kind, py::str("static"))) {
        py::object static_ = value.attr("static"_n);
        py::object routes = static_.is_none() ? py::object(py::none()) : py::object(static_.attr("routes"_n));
        if (routes.is_none() || py::len(routes) == 0) return {};
        py::object net = global("ip_network")(routes[py::int_(0)].attr("network"_n));
        return {equal(net.attr("version"_n), py::int_(4)) ? "ipv4" : "ipv6"};
    }
    if (equal(kind, py::str("ospf")))
        return {equal(value.attr("ospf"_n).attr("channel"_n), py::int_(4)) ? "ipv4" : "ipv6"};
    return {"ipv4", "ipv6"};
}

}  // namespace

Tables::Tables() : names_{"krt2000ipv4", "krt2000ipv6"} {}

bool Tables::known(const std::string& name) const {
    for (const std::string& n : names_)
        if (n == name) return true;
    return false;
}

std::string Tables::declare_missing(py::handle value, const std::vector<std::string>& families) {
    std::string out;
    for (const std::string& family : families) {
        py::object channel = value[py::str(family)];
        std::string name = ov::str(channel[py::str("table")]);
        if (!ov::is_bird_symbol(name)) throw py::value_error("not a BIRD table name: " + name);
        if (known(name)) continue;
        add(name);
        out += declaration(family, name);
    }
    return out;
}

TableNotes::TableNotes() : previous_(open_notes) { open_notes = this; }

TableNotes::~TableNotes() { open_notes = previous_; }

void TableNotes::declared(const std::string& name) {
    if (open_notes) open_notes->declared_.push_back(name);
}

void TableNotes::used(const std::string& family, const std::string& name) {
    if (open_notes) open_notes->used_.emplace_back(family, name);
}

std::string TableNotes::declare_used(Tables& tables) {
    for (const std::string& name : declared_)
        if (!tables.known(name)) tables.add(name);
    std::string out;
    for (const auto& [family, name] : used_) {
        if (!ov::is_bird_symbol(name) || tables.known(name)) continue;
        tables.add(name);
        out += family + " table " + name + ";\n";
    }
    declared_.clear();
    used_.clear();
    return out;
}

std::string declaration(const std::string& family, const std::string& name) {
    TableNotes::declared(name);
    return family + " table " + name + ";\n";
}

py::object render_protocol(py::handle value) {
    py::object text = global("ProtocolConfiguration").attr("as_bird"_n)(value);
    if (open_notes) note_channel_tables(value);
    return text;
}

}  // namespace bird

using namespace bird;

py::object get_bird_router_id(py::handle self) { return self.attr("ip"_n); }

py::object bird_configuration(py::handle self) {
    py::list parts;
    Tables tables;

    std::string header = kHeader;
    header.replace(header.find("%s"), 2, router_id_text(self.attr("get_bird_router_id"_n)()));
    parts.append(py::str(header));

    py::object filter_value = global("AggregatorFilter");
    for (py::handle row : self.attr("aggregatorfilter_set"_n).attr("all"_n)())
        parts.append(render_filter(filter_value(row)));

    {
        TableNotes notes;
        for (const char* producer : {"get_private_wan_bird_configuration", "get_managed_mesh_bird_configurations"}) {
            for (py::handle chunk : self.attr(producer)()) {
                // A managed-mesh space may run here without being one of the
                // private WAN spaces whose tables the text declared already.
                std::string declarations = notes.declare_used(tables);
                if (!declarations.empty()) parts.append(py::str(declarations));
                parts.append(chunk);
            }
        }
    }

    py::object protocol_value = global("AggregatorProtocol");
    for (py::handle row : own_protocols(self)) {
        py::object value = protocol_value(row);
        value.attr("protocol_name"_n) = py::str("{}_{}").format(row.attr("protocol"_n), row.attr("id"_n));

        std::vector<std::string> families = own_protocol_families(value);
        for (const std::string& family : families) value.attr(family.c_str()) = ov::bird_row_channel(row, family);

        py::object space = value.attr("space"_n);
        if (!space.is_none()) {
            if (truthy(space.attr("private_wan"_n).attr("enabled"_n)))
                value.attr("vrf"_n) = py::str("vrf-{}").format(space.attr("key"_n));
            else
                value.attr("enabled"_n) = false;
        }

        std::string declarations = tables.declare_missing(value, families);
        if (!declarations.empty()) parts.append(py::str(declarations));
        parts.append(render_protocol(value));
    }

    parts.append(py::str(kInclude));
    return py::str("").attr("join"_n)(parts);
}

}  // namespace aggregator
