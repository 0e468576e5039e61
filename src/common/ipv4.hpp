// IPv4 addresses as numbers, where C++ computes with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ov {

// The address a dotted quad names ("192.0.2.1"), read as strictly as
// Python's ipaddress reads it: four decimal parts of at most 255, no
// leading zeros, nothing before or after. Anything else gives nothing.
std::optional<std::uint32_t> ipv4_address(std::string_view text);

}  // namespace ov
