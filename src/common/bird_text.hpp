// BIRD text every node kind shares: the fixed header (its router id filled
// in with printf-style %s), the closing include of the node's drop-in
// folder, and what goes into the values of an operator's protocol rows.
#pragma once

#include <string>

#include "ov.hpp"

namespace ov {

// Mesh and private-WAN link addresses (240.0.0.0/4) stay out of BGP: the
// filter every node's sessions export through. A macro, so each node's
// fixed text can follow it as one literal.
#define OV_BIRD_BGP_OUT_FILTER \
    "\n" \
    "function is_link_local() {\n" \
    "    return net ~ [240.0.0.0/4{4, 32}];\n" \
    "}\n" \
    "\n" \
    "filter bgp_out {\n" \
    "    if is_link_local() then {\n" \
    "        reject;\n" \
    "    }\n" \
    "    accept;\n" \
    "}\n"

// Every node's text starts with this header; only the router id differs.
inline constexpr const char* kBirdHeader = R"(
router id %s;

protocol device {
    scan time 10;
}

protocol direct {}

ipv4 table krt2000ipv4;
ipv6 table krt2000ipv6;

protocol kernel kernel_bonding_ipv4 {
    ipv4 {
        import all;
        export all;
        preference 1000;
        table krt2000ipv4;
    };
    debug off;
    scan time 10;
    learn yes;
    kernel table 2000;
}
protocol kernel kernel_bonding_ipv6 {
    ipv6 {
        import all;
        export all;
        preference 1000;
        table krt2000ipv6;
    };
    debug off;
    scan time 10;
    learn yes;
    kernel table 2000;
}

)";

inline constexpr const char* kBirdInclude = R"(include "/etc/bonding/bird/*.conf";)";

// BIRD's unquoted symbol syntax; a table name is written into a
// declaration line of our own before the renderer sees it.
bool is_bird_symbol(const std::string& s);

// The BIRD name of the filter the relation `relation` of a protocol row
// names, or None when it names none.
py::object bird_filter_name(py::handle row, const std::string& relation);

// The channel an operator's protocol row gives for `family` ("ipv4" or
// "ipv6"), on the kernel table the row names.
py::dict bird_row_channel(py::handle row, const std::string& family);

}  // namespace ov
