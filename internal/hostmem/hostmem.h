// The host's memory, for budgets that scale with it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace orvanel::hostmem {

// The host's memory in bytes from the MemTotal line of /proc/meminfo, read
// once per process; 0 when unreadable.
int64_t Total();

// The MemTotal of a meminfo text in bytes; 0 when it has none.
int64_t parseMemTotal(std::string_view meminfo);

// The MemAvailable of a meminfo text in bytes; 0 when it has none.
int64_t parseMemAvailable(std::string_view meminfo);

// Every "Name: value [kB]" line of a meminfo text, in bytes; lines that are
// not of that form (or whose value overflows) are skipped, the first of a
// name wins.
std::map<std::string, int64_t> parseMeminfo(std::string_view meminfo);

}  // namespace orvanel::hostmem
