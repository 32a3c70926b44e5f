#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/number.h"
#include "internal/base/text.h"
#include "internal/base/unicode.h"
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

namespace {

// A zone's offsets as the engine reads them (absl over the system's tz
// database), written once per zone as SQL literals. ClickHouse's own zone
// data holds 1900 to 2299 only, in whole minutes, from a tz database of its
// own, and its offsets before 1970 are a day off in some zones.
struct ZoneTable {
  std::string at;      // the instants the offset changes, in seconds, padded
  std::string offset;  // the offset before the first, then from each
  std::string first;   // per 2^25 s from base, the changes before it
  int64_t base = 0;
  int64_t buckets = 1;
  int64_t many = 0;     // the most changes within one such span
  std::string cycle;  // per kind of year, the first day of one of 2101 to 2128
};

constexpr int kSpanBits = 25;                  // about 388 days
constexpr int64_t kGap = 500'000;              // past any offset
constexpr int64_t k2130 = 5'049'216'000;       // 2130-01-01T00:00:00Z
constexpr int64_t k2131 = 5'080'752'000;       // 2131-01-01T00:00:00Z
constexpr int64_t k2101 = 4'133'980'800;       // 2101-01-01T00:00:00Z

int64_t floorShift(int64_t v, int bits) { return v >= 0 ? v >> bits : -((-v - 1) >> bits) - 1; }

// By wall times (wall): a change is keyed by the later of the two wall
// clocks at it, so a wall time it repeats takes the offset before it, and
// one in its gap the change's instant, as absl's FromCivil reads them.
ZoneTable buildZoneTable(absl::TimeZone zone, bool wall) {
  std::vector<int64_t> at;
  std::vector<int64_t> offset;
  absl::Time cur = absl::InfinitePast();
  absl::TimeZone::CivilTransition tr;
  const absl::Time end = absl::FromUnixSeconds(k2131);
  // Past the tz database's last rule the zone keeps its yearly rule, which
  // cctz repeats without end: changes are listed through 2130 and a later
  // year is read as one of 2101 to 2128 of its kind.
  for (int guard = 0; guard < 20'000 && zone.NextTransition(cur, &tr); guard++) {
    const absl::Time t = zone.At(tr.to).trans;
    if (t >= end || (cur != absl::InfinitePast() && t <= cur)) break;
    const int64_t o = zone.At(t).offset;
    if (offset.empty()) offset.push_back(zone.At(t - absl::Seconds(1)).offset);
    if (o != offset.back()) {
      at.push_back(absl::ToUnixSeconds(t));
      offset.push_back(o);
    }
    cur = t;
  }
  if (offset.empty()) offset.push_back(zone.At(absl::UnixEpoch()).offset);
  if (wall) {
    // A change forward keys its gap too, whose every wall time is the
    // change's instant (written as kGap plus it in millions).
    std::vector<int64_t> keys, values{offset[0]};
    for (size_t i = 0; i < at.size(); i++) {
      if (offset[i + 1] > offset[i]) {
        keys.push_back(at[i] + offset[i]);
        values.push_back(at[i] * 1'000'000 + kGap);
      }
      keys.push_back(at[i] + std::max(offset[i], offset[i + 1]));
      values.push_back(offset[i + 1]);
    }
    at = std::move(keys);
    offset = std::move(values);
  }
  ZoneTable z;
  z.base = at.empty() ? 0 : floorShift(at.front(), kSpanBits) << kSpanBits;
  z.buckets = at.empty() ? 1 : ((at.back() - z.base) >> kSpanBits) + 1;
  std::vector<int64_t> first;
  for (int64_t b = 0; b <= z.buckets; b++) {
    const int64_t start = z.base + (b << kSpanBits);
    first.push_back(std::lower_bound(at.begin(), at.end(), start) - at.begin());
  }
  for (int64_t b = 0; b < z.buckets; b++) z.many = std::max(z.many, first[b + 1] - first[b]);
  first.pop_back();
  std::vector<int64_t> padded = at;
  for (int64_t k = 0; k < z.many; k++) padded.push_back(std::numeric_limits<int64_t>::max());
  z.at = fmt::format("[{}]", fmt::join(padded, ","));
  z.offset = fmt::format("[{}]", fmt::join(offset, ","));
  z.first = fmt::format("[{}]", fmt::join(first, ","));
  // A yearly rule only where the zone still changes in those years.
  if (!at.empty() && at.back() >= k2101) {
    std::array<int64_t, 14> day{};
    std::array<bool, 14> seen{};
    for (int y = 2101; y <= 2128; y++) {
      const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
      const int64_t d = absl::ToUnixSeconds(absl::FromCivil(absl::CivilDay(y, 1, 1), absl::UTCTimeZone())) / 86'400;
      const int kind = (leap ? 7 : 0) + static_cast<int>(((d + 4) % 7 + 7) % 7);
      if (!seen[kind]) day[kind] = d, seen[kind] = true;
    }
    z.cycle = fmt::format("[{}]", fmt::join(day, ","));
  }
  return z;
}

const ZoneTable& zoneTable(absl::TimeZone zone, bool wall) {
  static std::mutex mu;
  static std::map<std::pair<std::string, bool>, std::unique_ptr<ZoneTable>> tables;  // guarded by mu
  std::lock_guard<std::mutex> lock(mu);
  auto& t = tables[{zone.name(), wall}];
  if (!t) t = std::make_unique<ZoneTable>(buildZoneTable(zone, wall));
  return *t;
}

}  // namespace

std::string zoneOffsetOf(const std::string& ms, absl::TimeZone zone, bool wall) {
  const ZoneTable& z = zoneTable(zone, wall);
  if (z.at == "[]") {
    const std::string o = z.offset.substr(1, z.offset.size() - 2);
    return wall ? "(" + ms + ") - " + o + " * 1000" : o;
  }
  auto let = [](const std::string& name, const std::string& v, const std::string& e) {
    return "arrayElement(arrayMap(" + name + " -> " + e + ", [" + v + "]), 1)";
  };
  // Each value bound once (ClickHouse plans an expression at every place it
  // is written); the lists named where first read, inside the lambda that
  // reads them (a constant captured from outside is copied into every row).
  std::string name = wall ? "__wall_" : "__zone_";
  for (char c : zone.name()) {
    name += std::isalnum(static_cast<unsigned char>(c)) ? std::string(1, c) : fmt::format("_{:02x}", c);
  }
  std::string count = "__zf";
  for (int64_t k = 1; k <= z.many; k++) {
    count += fmt::format(" + (arrayElement({}, __zf + {}) <= __zt)", k == 1 ? "(" + z.at + " AS " + name + ")" : name, k);
  }
  const std::string bucket = fmt::format("toUInt64(least(greatest(intDiv(__zt - {}, {}), 0), {}) + 1)", z.base,
                                         int64_t{1} << kSpanBits, z.buckets - 1);
  std::string found = "toInt64(arrayElement(" + z.offset + ", toUInt64(" + count + " + 1)))";
  if (wall) {
    // The instant in milliseconds: the wall time less its offset, or in a
    // gap the change's instant (moved back by the years a far one was
    // read as) with the wall time's milliseconds.
    found = let("__zv", found,
                fmt::format("if(abs(__zv) >= {0}, (intDiv(__zv - {0}, 1000000) + __zs - __zt) * 1000 + ({1}) - __zs * "
                            "1000, ({1}) - __zv * 1000)",
                            kGap, ms));
  }
  std::string lookup = let("__zf", "toInt64(arrayElement(" + z.first + ", " + bucket + "))", found);
  // The seconds, rounded down.
  std::string t = "__zs";
  if (!z.cycle.empty()) {
    // A year past 2129 is read as the year of 2101 to 2128 that starts on
    // its weekday and is as long, whose changes the yearly rule puts at the
    // same days and hours; its kind is found whole 400-year cycles back,
    // within ClickHouse's years (__zc), from its first day (__zj).
    const std::string kind = "toUInt64((toDayOfYear(makeDate32(toYear(__zj), 12, 31)) = 366) * 7 + toDayOfWeek(__zj) % 7 + 1)";
    t = fmt::format("if(__zs >= {}, {}, __zs)", k2130,
                    let("__zc", fmt::format("{0} + (__zs - {0}) % {1}", -2'208'988'800, 12'622'780'800),
                        let("__zj", "makeDate32(toYear(toDateTime64(__zc, 0, 'UTC')), 1, 1)",
                            "__zc - (toInt64(toInt32(__zj)) - arrayElement(" + z.cycle + ", " + kind + ")) * 86400")));
  }
  return let("__zs", fmt::format("toInt64(intDiv({0} - if({0} < 0, 999, 0), 1000))", ms), let("__zt", t, lookup));
}

std::string Quote(std::string_view name) { return q(name); }
std::string Literal(std::string_view text) { return lit(text); }
std::string TimeLiteral(absl::Time t) { return ts(t); }

std::string HoldsFolded(std::string_view x, std::string_view text) {
  if (base::IsASCII(text)) return fmt::format("positionCaseInsensitive({}, {}) > 0", x, lit(text));
  return fmt::format("match({}, {})", x, lit(base::SearchFoldPattern(text, false, false)));
}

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
