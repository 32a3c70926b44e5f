// The checksum of ClickHouse's compressed blocks.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

namespace orvanel::chstandin {

// CityHash128 (version 1.0.2): {low 64 bits, high 64 bits}.
std::pair<uint64_t, uint64_t> CityHash128(std::string_view data);

}  // namespace orvanel::chstandin
