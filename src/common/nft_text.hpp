// How names (interface names) are written into nftables rule text, and the
// pieces of the firewall rules for routing protocols, the same for every
// node kind.
#pragma once

#include <string>

#include "ov.hpp"

namespace ov {

// The name as nftables reads it: bare where nftables reads the bare word as
// this very name, in double quotes where it would not (one of its own words,
// a number, an address, or text that is no word to its scanner). Names reach
// here already checked to hold nothing that would need escaping in quotes.
std::string nft_name(const std::string& name);

// A protocol row as its firewall rules name it: "<kind> protocol <id>".
std::string protocol_row_text(py::handle row);

// Interface names come from operators' routing settings and are written
// into firewall text, so they are held to what the kernel and the node
// accept: no blank, brace, comma, quote or wildcard can reach a rule. A
// refused name is a TypeError or ValueError that starts with `where`.
std::string checked_ifname(const std::string& where, py::handle name);

// The matches of a firewall record: the record's comment, and the
// destination port of `protocol` ("tcp" or "udp").
py::dict comment_match(const std::string& comment);
py::dict port_match(const char* protocol, py::handle port);

}  // namespace ov
