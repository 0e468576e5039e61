// BIRD text every node kind shares: the fixed header (its router id filled
// in with printf-style %s) and the closing include of the node's drop-in folder.
#pragma once

namespace ov {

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

}  // namespace ov
