#include "ipv4.hpp"

#include <arpa/inet.h>

#include <string>

namespace ov {

std::optional<std::uint32_t> ipv4_address(std::string_view text) {
    // The C library reads up to a NUL; one inside the text is no address.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    std::string copy(text);
    in_addr address{};
    if (inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
    return ntohl(address.s_addr);
}

}  // namespace ov
