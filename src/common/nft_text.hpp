// How names (interface names) are written into nftables rule text, the same
// for every node kind.
#pragma once

#include <string>

namespace ov {

// The name as nftables reads it: bare where nftables reads the bare word as
// this very name, in double quotes where it would not (one of its own words,
// a number, an address, or text that is no word to its scanner). Names reach
// here already checked to hold nothing that would need escaping in quotes.
std::string nft_name(const std::string& name);

}  // namespace ov
