#include "internal/hostmem/hostmem.h"

#include <fstream>
#include <sstream>
#include <string>

namespace orvanel::hostmem {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The bytes of the value part of one line ("  16303412 kB"): digits, then
// "kB" (times 1024) or nothing; nothing at all for any other form.
bool ParseValue(std::string_view rest, int64_t* out) {
  rest = TrimBlanks(rest);
  int64_t v = 0;
  size_t i = 0;
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    if (v > (INT64_MAX - 9) / 10 / 1024) return false;
    v = v * 10 + (rest[i] - '0');
  }
  if (i == 0) return false;
  std::string_view unit = TrimBlanks(rest.substr(i));
  if (unit == "kB") {
    *out = v * 1024;
  } else if (unit.empty()) {
    *out = v;
  } else {
    return false;
  }
  return true;
}

template <typename F>
void EachLine(std::string_view text, F&& f) {
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!f(line)) return;
  }
}

}  // namespace

namespace {

// The first line of that name gives the value; a value of another form is 0.
int64_t FirstValue(std::string_view meminfo, std::string_view name) {
  int64_t v = 0;
  EachLine(meminfo, [&](std::string_view line) {
    if (!line.starts_with(name)) return true;
    if (!ParseValue(line.substr(name.size()), &v)) v = 0;
    return false;
  });
  return v;
}

}  // namespace

int64_t parseMemTotal(std::string_view meminfo) { return FirstValue(meminfo, "MemTotal:"); }
int64_t parseMemAvailable(std::string_view meminfo) { return FirstValue(meminfo, "MemAvailable:"); }

std::map<std::string, int64_t> parseMeminfo(std::string_view meminfo) {
  std::map<std::string, int64_t> out;
  EachLine(meminfo, [&](std::string_view line) {
    size_t colon = line.find(':');
    int64_t v = 0;
    if (colon == std::string_view::npos || colon == 0 || !ParseValue(line.substr(colon + 1), &v)) return true;
    out.emplace(std::string(line.substr(0, colon)), v);
    return true;
  });
  return out;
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
