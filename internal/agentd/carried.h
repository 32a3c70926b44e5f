// The release public keys this agent trusts, carried in the program (one
// hexadecimal Ed25519 key a line), generated from the release key list.
#pragma once

#include <string_view>

namespace orvanel::agentd {
std::string_view CarriedReleaseKeys();
}
