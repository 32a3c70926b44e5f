// The sizing of a host and the short text of a byte count that installer,
// backup, storage and health messages use.
#pragma once

#include <cstdint>
#include <string>

namespace orvanel::install {

// "%.1f GiB" from 1 GiB up, "%d MiB" from 1 MiB, else "%d B".
std::string Human(int64_t bytes);

}  // namespace orvanel::install
