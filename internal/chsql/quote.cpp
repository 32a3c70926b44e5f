#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/number.h"
#include "internal/base/text.h"
#include "internal/chsql/internal_builder.h"

namespace orvanel::chsql {

namespace {

std::string Escaped(std::string_view s, char quote) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  for (char c : s) {
    // A raw line break would take the indent of every enclosing subquery.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '\\' || c == quote) out += '\\';
    out += c;
  }
  out += quote;
  return out;
}

}  // namespace

std::string q(std::string_view name) { return Escaped(name, '`'); }
std::string lit(std::string_view text) { return Escaped(text, '\''); }
std::string ts(absl::Time t) {
  return fmt::format("fromUnixTimestamp64Milli({}, 'UTC')", absl::ToUnixMillis(t));
}

bool calendarHolds(absl::Time t) {
  return t >= absl::FromUnixSeconds(-2'208'988'800) && t < absl::FromUnixSeconds(10'413'792'000);
}

std::string Quote(std::string_view name) { return q(name); }
std::string Literal(std::string_view text) { return lit(text); }
std::string TimeLiteral(absl::Time t) { return ts(t); }

base::Result<std::string> num(double v) {
  if (!std::isfinite(v)) {
    return base::Failf("{} is not a number a search can use", base::FormatFloat(v));
  }
  return base::FormatFloat(v);
}

bool finite(std::string_view text) {
  auto f = base::ParseFloat(text);
  return f && std::isfinite(*f);
}

std::string likeEscape(std::string_view text, bool wildcard) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '%':
        out += "\\%";
        break;
      case '_':
        out += "\\_";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '*':
        out += wildcard ? '%' : '*';
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string likePattern(std::string_view text) { return lit(likeEscape(text, true)); }
std::string substringPattern(std::string_view text) {
  return lit("%" + likeEscape(text, false) + "%");
}

std::string indent(std::string_view text) {
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  std::string out(text.size() + 4 * lines, ' ');
  char* w = out.data();
  const char* r = text.data();
  const char* end = r + text.size();
  while (true) {
    w += 4;
    const char* nl = static_cast<const char*>(std::memchr(r, '\n', static_cast<size_t>(end - r)));
    const char* stop = nl ? nl + 1 : end;
    std::memcpy(w, r, static_cast<size_t>(stop - r));
    w += stop - r;
    if (!nl) return out;
    r = stop;
  }
}

std::string Q(std::string_view text) { return base::Quote(text); }

}  // namespace orvanel::chsql
