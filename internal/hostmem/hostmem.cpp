#include "internal/hostmem/hostmem.h"

#include <fstream>
#include <sstream>
#include <string>

namespace orvanel::hostmem {

int64_t parseMemTotal(std::string_view meminfo) {
  size_t at = 0;
  while (at < meminfo.size()) {
    size_t nl = meminfo.find('\n', at);
    std::string_view line = meminfo.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? meminfo.size() : nl + 1;
    if (!line.starts_with("MemTotal:")) continue;
    line.remove_prefix(9);
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    int64_t v = 0;
    size_t digits = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
      if (v > (INT64_MAX - 9) / 10 / 1024) return 0;
      v = v * 10 + (line[i] - '0');
    }
    if (digits == 0) return 0;
    std::string_view unit = line.substr(i);
    while (!unit.empty() && (unit.front() == ' ' || unit.front() == '\t')) unit.remove_prefix(1);
    while (!unit.empty() && (unit.back() == ' ' || unit.back() == '\r')) unit.remove_suffix(1);
    if (unit == "kB") return v * 1024;
    if (unit.empty()) return v;
    return 0;
  }
  return 0;
}

int64_t Total() {
  static const int64_t total = [] {
    std::ifstream f("/proc/meminfo");
    if (!f) return int64_t{0};
    std::stringstream ss;
    ss << f.rdbuf();
    return parseMemTotal(ss.str());
  }();
  return total;
}

}  // namespace orvanel::hostmem
