// The eval functions: each call becomes one ClickHouse expression and the
// kind of its value.
#include <algorithm>
#include <charconv>
#include <ranges>
#include <set>
#include <span>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/number.h"
#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/chsql/internal_builder.h"
#include "internal/spl/round.h"
#include "internal/spl/timemod.h"

namespace orvanel::chsql {

namespace {

const std::vector<std::string>& Names() {
  static const std::vector<std::string> names = {
      "if",        "case",         "coalesce", "nullif",   "null",     "isnull",   "isnotnull",
      "isnum",     "isint",        "isstr",    "true",     "false",    "exact",    "len",
      "lower",     "upper",        "trim",     "ltrim",    "rtrim",    "substr",   "replace",
      "split",     "mvcount",      "mvindex",  "mvjoin",   "round",    "abs",      "floor",
      "sqrt",      "exp",          "ceil",     "ceiling",  "ln",       "log",      "pow",
      "max",       "min",          "random",   "tonumber", "tostring", "mvfilter", "now",
      "strftime",  "strptime",     "match",    "like",     "cidrmatch", "md5",     "sha1",
      "sha256",    "sha512",       "urldecode", "json_extract", "spath", "relative_time"};
  return names;
}

std::string N(const CompiledArg& a) { return numOf(a.sql, a.kind); }

// F of an array that stands for none where it is empty (a split of a
// missing value): none there, as the engine's function of no value. The
// array is bound once, as split binds its text.
std::string NoneIfEmpty(const CompiledArg& a, const std::string& f_of_e) {
  return "arrayElement(arrayMap(__ne -> if(empty(__ne), NULL, " + f_of_e + "), [" + a.sql + "]), 1)";
}

std::string T(const CompiledArg& a) {
  if (a.emptyIsNone) return NoneIfEmpty(a, strOf("__ne", a.kind));
  return strOf(a.sql, a.kind);
}

// The text of A for a text function: an absent value stays NULL, as the
// engine gives no value for it (toString would make it "", a boolean "false").
std::string TK(const CompiledArg& a) {
  if (a.emptyIsNone) return NoneIfEmpty(a, strOrNull("__ne", a.kind));
  return strOrNull(a.sql, a.kind);
}

std::string S(const CompiledArg& a) { return TK(a); }

std::string B(const CompiledArg& a) { return boolOf(a.sql, a.kind); }

Compiled Num(std::string sql) { return {std::move(sql), Kind::kNumber}; }
Compiled Str(std::string sql) { return {std::move(sql), Kind::kString}; }
Compiled Bool(std::string sql) { return {std::move(sql), Kind::kBool}; }

// The arguments' forms after unify, dynamic values keeping NULL when the
// common kind is text (so that coalesce skips an absent value).
std::pair<std::vector<std::string>, Kind> UnifyKeepNull(const std::vector<CompiledArg>& values) {
  auto [forms, kind] = unify(values);
  if (kind == Kind::kString) {
    for (size_t i = 0; i < values.size(); i++) {
      if (values[i].kind == Kind::kDynamic) forms[i] = strKeepNull(values[i].sql, values[i].kind);
    }
  }
  return {std::move(forms), kind};
}

// The branches of if, case and coalesce, which SQL must give one type.
// Lists beside none alone stay lists, the none the empty list, which is
// none to what reads it where every list's own empty value is (`none`
// says whether a branch may give none). A list beside a value runs in the
// engine: a list column would make the value a list of one, which no later
// step reads as the value (sum, +, a number's kind).
// A number beside a text (an absent value is neither) keeps each as it is,
// in one Dynamic: the engine's branch keeps its value's kind, which orders
// it.
base::Result<std::pair<std::vector<std::string>, Kind>> Branches(const std::vector<CompiledArg>& values,
                                                                 bool keep_null, bool* empty_is_none = nullptr,
                                                                 bool may_be_none = false) {
  const bool lists = std::any_of(values.begin(), values.end(), [](const auto& v) { return v.kind == Kind::kArray; });
  auto none = [](const CompiledArg& v) { return v.sql == "NULL"; };
  // A boolean keeps its kind beside a text or a number, as a number does
  // beside a text: the eval that stores it makes it 1 or 0, a text of it
  // reads "true" or "false".
  const bool numbers = std::any_of(values.begin(), values.end(),
                                   [&](const auto& v) { return v.kind == Kind::kNumber && !none(v); });
  const bool bools = std::any_of(values.begin(), values.end(),
                                 [&](const auto& v) { return v.kind == Kind::kBool && !none(v); });
  const bool number = numbers || bools;
  const bool text = std::any_of(values.begin(), values.end(), [&](const auto& v) {
    return (v.kind == Kind::kString || v.kind == Kind::kDynamic) && !none(v);
  });
  const bool mixed = std::any_of(values.begin(), values.end(), [](const auto& v) { return v.mixed; });
  // An event's value picked keeps its kind too, whatever the others.
  const bool events = std::any_of(values.begin(), values.end(), [](const auto& v) { return v.kind == Kind::kDynamic; });
  if (!lists && ((number && text) || (numbers && bools) || mixed || events)) {
    std::vector<std::string> out;
    for (const auto& v : values) {
      out.push_back(none(v)                  ? "NULL"
                    : v.kind == Kind::kBool ? "CAST(CAST(" + v.sql + ", " + std::string(kDynamicBool) + "), 'Dynamic')"
                                            : dynamicOf(v.sql, v.kind));
    }
    return std::make_pair(std::move(out), Kind::kDynamic);
  }
  if (!lists && bools && !numbers && !text) {
    // Booleans beside no value stay booleans.
    std::vector<std::string> out;
    for (const auto& v : values) out.push_back(none(v) ? "NULL" : v.sql);
    return std::make_pair(std::move(out), Kind::kBool);
  }
  if (!lists && numbers && !text) {
    // Numbers beside no value stay numbers, each a float as the engine's
    // are: ClickHouse finds no type for a 64-bit integer (a length, a
    // count) beside a float.
    std::vector<CompiledArg> some;
    for (const auto& v : values) {
      if (!none(v)) some.push_back(v);
    }
    auto [forms, kind] = unify(some);
    if (kind == Kind::kNumber) {
      std::vector<std::string> out;
      for (size_t i = 0, j = 0; i < values.size(); i++) {
        out.push_back(none(values[i]) ? "NULL" : some.size() > 1 ? "toFloat64(" + forms[j++] + ")" : forms[j++]);
      }
      return std::make_pair(std::move(out), kind);
    }
  }
  if (!lists) return keep_null ? UnifyKeepNull(values) : unify(values);
  bool flagged = true;
  for (const auto& v : values) {
    if (v.kind != Kind::kArray && !none(v)) {
      return base::Fail(base::Error(ErrNotPushable, "a list beside a value in a branch runs in the engine"));
    }
    may_be_none = may_be_none || none(v);
    flagged = flagged && (v.kind != Kind::kArray || v.emptyIsNone);
  }
  // An empty list a branch picked is a list in the engine, a none beside
  // it is none: SQL's one empty list cannot tell them apart.
  if (may_be_none && !flagged) {
    return base::Fail(base::Error(ErrNotPushable, "an empty list beside none in a branch runs in the engine"));
  }
  if (empty_is_none) *empty_is_none = flagged;
  std::vector<std::string> out;
  for (const auto& v : values) out.push_back(none(v) ? "CAST([], 'Array(String)')" : v.sql);
  return std::make_pair(std::move(out), Kind::kArray);
}

// Whether the branches' answer is a Dynamic of numbers beside texts.
bool Mixed(Kind k, const std::vector<CompiledArg>& values) {
  return k == Kind::kDynamic &&
         std::any_of(values.begin(), values.end(), [](const auto& v) { return v.kind != Kind::kDynamic || v.mixed; });
}

// A CIDR text that does not read is no range: the row's answer is false, and
// ClickHouse sees a valid prefix in its place. A bare address is its own
// /32 or /128.
// The Gregorian calendar's cycle: 400 years, 146,097 days.
constexpr int64_t kCycleSeconds = 12'622'780'800;

struct CycledTime {
  std::string finite;  // whether the value is a time at all
  std::string shift;   // Int64: the milliseconds taken off to bring it into range
  std::string years;   // Int64: the years taken off
  std::string time;    // DateTime64(3) in the zone, within 1900 to 2299
};

// A strftime format cut where the year is written (%Y, %F's and %y: 'Y'
// or 'y') and the offset (%z: 'z'), each piece between the rest of the
// format (0); a %% stays in its piece.
std::vector<std::pair<std::string, char>> yearSplit(std::string_view format) {
  std::vector<std::pair<std::string, char>> out;
  std::string piece;
  auto year = [&](char c) {
    if (!piece.empty()) out.emplace_back(std::move(piece), 0);
    piece.clear();
    out.emplace_back("", c);
  };
  for (size_t i = 0; i < format.size(); i++) {
    if (format[i] != '%') {
      piece += format[i];
      continue;
    }
    // A last % is written as it is; ClickHouse refuses it unpaired.
    if (i + 1 == format.size()) {
      piece += "%%";
      continue;
    }
    const char c = format[++i];
    if (c == 'Y' || c == 'F' || c == 'y' || c == 'z') {
      year(c == 'F' ? 'Y' : c);
      if (c == 'F') piece += "-%m-%d";
    } else {
      piece += '%';
      piece += c;
    }
  }
  if (!piece.empty()) out.emplace_back(std::move(piece), 0);
  return out;
}

// The pattern of what strptime reads before a format's one year (%Y or
// %F's), so that the year's four digits can be found in the text; nullopt
// for a format with no year, with two, or with a directive before it this
// cannot follow.
std::optional<std::string> beforeYear(std::string_view format) {
  std::string out;
  std::optional<std::string> found;
  for (size_t i = 0; i < format.size(); i++) {
    if (format[i] != '%' || i + 1 == format.size()) {
      if (!found) out += RE2::QuoteMeta(std::string(1, format[i]));
      continue;
    }
    const char d = format[++i];
    if (d == 'Y' || d == 'F' || d == 'c') {
      if (found || d == 'c') return std::nullopt;
      found = out;
      continue;
    }
    if (found) continue;
    switch (d) {
      case 'm': case 'd': case 'H': case 'I': case 'M': case 'S': out += "[0-9]{1,2}"; break;
      case 'e': out += " ?[0-9]{1,2}"; break;
      case 'y': out += "[0-9]{2}"; break;
      case 'j': out += "[0-9]{1,3}"; break;
      case 'b': case 'h': case 'a': out += "[A-Za-z]{3}"; break;
      case 'B': case 'A': out += "[A-Za-z]+"; break;
      case 'p': out += "(?:[AaPp][Mm])"; break;
      case 'T': out += "[0-9]{1,2}:[0-9]{1,2}:[0-9]{1,2}"; break;
      case 'R': out += "[0-9]{1,2}:[0-9]{1,2}"; break;
      case '%': out += "%"; break;
      default: return std::nullopt;
    }
  }
  return found;
}

// The text x with each one-digit day, month, hour, minute and second the
// format reads given a leading zero, and a day of the year of one or two
// digits its zeros: the engine reads fewer digits there, ClickHouse's
// parse all. A text the format's pattern does not
// match whole is left as it is; so is x under a format this cannot follow.
std::string paddedFields(std::string_view format, const std::string& x) {
  std::string f;
  for (size_t i = 0; i < format.size(); i++) {
    if (format[i] == '%' && i + 1 < format.size()) {
      const char d = format[i + 1];
      const char* whole = d == 'F' ? "%Y-%m-%d" : d == 'T' ? "%H:%M:%S" : d == 'R' ? "%H:%M" : d == 'r' ? "%I:%M:%S %p" : nullptr;
      f += whole ? std::string(whole) : format.substr(i, 2);
      i++;
      continue;
    }
    f += format[i];
  }
  std::string re = "^";
  std::vector<std::string> parts;  // each a group's piece of the text
  bool pads = false;
  size_t groups = 0;
  std::string text;
  auto flush = [&] {
    if (!text.empty()) parts.push_back(lit(text));
    text.clear();
  };
  for (size_t i = 0; i < f.size(); i++) {
    if (f[i] != '%' || i + 1 == f.size()) {
      re += RE2::QuoteMeta(std::string(1, f[i]));
      text += f[i];
      continue;
    }
    const char d = f[++i];
    std::string g;
    int pad = 0;  // the digits ClickHouse's parse needs
    switch (d) {
      case 'd': case 'm': case 'H': case 'I': case 'M': case 'S': g = "[0-9]{1,2}"; pad = 2; break;
      case 'e': g = " ?[0-9]{1,2}"; break;
      case 'Y': g = "[0-9]{4}"; break;
      case 'y': g = "[0-9]{2}"; break;
      case 'j': g = "[0-9]{1,3}"; pad = 3; break;
      case 'b': case 'h': case 'a': g = "[A-Za-z]{3}"; break;
      case 'B': case 'A': g = "[A-Za-z]+"; break;
      case 'p': g = "[AaPp][Mm]"; break;
      case '%':
        re += "%";
        text += '%';
        continue;
      default: return x;
    }
    flush();
    re += "(" + g + ")";
    const std::string piece = "__pg[" + std::to_string(++groups) + "]";
    parts.push_back(pad ? fmt::format("leftPad({}, {}, '0')", piece, pad) : piece);
    pads = pads || pad > 0;
  }
  flush();
  if (!pads) return x;
  re += "$";
  return "arrayElement(arrayMap(__pt -> arrayElement(arrayMap(__pg -> if(length(__pg) = " + std::to_string(groups) +
         ", concat(" + fmt::format("{}", fmt::join(parts, ", ")) + (parts.size() == 1 ? ", ''" : "") +
         "), __pt), [extractGroups(ifNull(__pt, ''), " + lit(re) + ")]), 1), [" + x + "]), 1)";
}

// The whole cycles of an offset step, taken out of it: what is left moves
// less than 400 years. The calendar's counts are bounded as the engine
// bounds them.
int64_t splitCycles(spl::RelStep& s) {
  using U = spl::TimeUnit;
  int64_t per = 1;
  switch (s.Unit) {
    case U::kSecond: per = kCycleSeconds; break;
    case U::kMinute: per = kCycleSeconds / 60; break;
    case U::kHour: per = kCycleSeconds / 3600; break;
    case U::kDay: per = 146'097; break;
    case U::kWeek: per = 146'097 / 7; break;
    case U::kMonth: per = 4'800; break;
    case U::kQuarter: per = 1'600; break;
    case U::kYear: per = 400; break;
  }
  if (s.Unit != U::kSecond && s.Unit != U::kMinute && s.Unit != U::kHour) {
    s.N = std::clamp<int64_t>(s.N, -spl::kMaxCalendarSteps, spl::kMaxCalendarSteps);
  }
  const int64_t whole = s.N / per;
  s.N -= whole * per;
  return whole;
}

// How far a step (its whole cycles taken out) may move a time, in
// milliseconds: a month at most 31 days, a day 25 hours (a change of
// summer time), a snap back to its unit's start.
int64_t stepReach(const spl::RelStep& s) {
  using U = spl::TimeUnit;
  constexpr int64_t day = 90'000'000;
  int64_t unit = 0;
  switch (s.Unit) {
    case U::kSecond: unit = 1'000; break;
    case U::kMinute: unit = 60'000; break;
    case U::kHour: unit = 3'600'000; break;
    case U::kDay: unit = day; break;
    case U::kWeek: unit = 7 * day; break;
    case U::kMonth: unit = 31 * day; break;
    case U::kQuarter: unit = 92 * day; break;
    case U::kYear: unit = 366 * day; break;
  }
  if (s.Snap) return unit;
  // Past half a year the reach is too long for the six years' reading.
  const int64_t n = s.N < 0 ? -s.N : s.N;
  return n > 400 * 366 ? 400 * 366 * day : n * unit;
}

constexpr int64_t kCycleMs = kCycleSeconds * 1000;
constexpr int64_t k1900Ms = -2'208'988'800'000;
constexpr int64_t kDayMs = 86'400'000;

// The milliseconds __m (a lambda's) read within ClickHouse's times, which
// run from 1900 to 2299 and clamp the rest. The calendar repeats every 400
// years (146,097 days, whole weeks): a time outside is read as the one whole
// cycles into that range. That range is one cycle long, so a time within
// `reach` of its ends (what the caller moves it, 300 days at most) is read
// six years on from 1899-1901 instead, whose days and weekdays 1905-1907
// repeat (the reach keeps it within them).
CycledTime rangedTime(const std::string& z, int64_t reach) {
  std::string cycles = "__k", six_on = "0";
  if (reach > 0) {
    const std::string high = fmt::format("__u >= {}", k1900Ms + kCycleMs - reach);
    cycles = "(__k + (" + high + "))";
    six_on = fmt::format("(__u < {} OR {})", k1900Ms + reach, high);
  }
  // Cycles from 1900 on, rounded down (__k), and the time within them (__u).
  auto bound = [&](const std::string& e) {
    return fmt::format("arrayElement(arrayMap(__k -> arrayElement(arrayMap(__u -> {2}, [__m - __k * {1}]), 1), "
                       "[intDiv(__m - {0} - if(__m < {0}, {1} - 1, 0), {1})]), 1)",
                       k1900Ms, kCycleMs, e);
  };
  const std::string shift = fmt::format("({} * {} - {} * {})", cycles, kCycleMs, six_on, 2'191 * kDayMs);
  return {"", bound(shift), bound(fmt::format("(400 * {} - 6 * {})", cycles, six_on)),
          bound("fromUnixTimestamp64Milli(toInt64(__m - " + shift + "), " + z + ")")};
}

// A number of seconds as milliseconds, and whether it is a time at all: no
// value, none that is finite or one past the engine's times (milliseconds
// past 9.2e18) is no time. Rounded half away from zero, as the engine holds
// a time; ClickHouse's conversion truncates. ClickHouse's conversion reads
// the value under a NULL too (an infinity a NULL hides fails it), so that
// one reads 0.
std::pair<std::string, std::string> millisOf(const std::string& v) {
  const std::string finite = "isFinite(ifNull(" + v + ", nan)) AND abs(round(ifNull(" + v + ", 0) * 1000)) < 9.2e18";
  return {finite, "arrayElement(arrayMap(__y -> toInt64(trunc(__y)) + toInt64(sign(__y)) * toInt64(abs(__y - "
                  "trunc(__y)) >= 0.5), [if(" + finite + ", ifNull(" + v + ", 0), 0) * 1000]), 1)"};
}

// The number of seconds v as a time in range (rangedTime), each part bound
// to its milliseconds.
CycledTime timeOfNumber(const std::string& v, const std::string& z, int64_t reach) {
  const auto [finite, ms] = millisOf(v);
  const CycledTime r = rangedTime(z, reach);
  auto bound = [&](const std::string& e) { return "arrayElement(arrayMap(__m -> " + e + ", [" + ms + "]), 1)"; };
  return {finite, bound(r.shift), bound(r.years), bound(r.time)};
}

// One relative_time step of the milliseconds __m, to milliseconds (Int128):
// read within range (rangedTime), the step's whole cycles added apart, and
// an offset that would leave the range taken a cycle the other way, given
// back after.
std::string relStepMillis(spl::RelStep s, const std::string& z) {
  using U = spl::TimeUnit;
  const int64_t whole = s.Snap ? 0 : splitCycles(s);
  const int64_t reach = stepReach(s) + 2 * kDayMs;
  const CycledTime r0 = rangedTime(z, reach <= 300 * kDayMs ? reach : 0);
  // The time read (__x) and what was taken off it (__sh), bound once.
  auto bound = [&](const std::string& e) {
    return "arrayElement(arrayMap((__x, __sh) -> " + e + ", [" + r0.time + "], [" + r0.shift + "]), 1)";
  };
  const CycledTime r{"", "__sh", "", "__x"};
  const std::string back = "toInt128(toUnixTimestamp64Milli({})) + " + r.shift;
  if (s.Snap) return bound(fmt::format(fmt::runtime(back), relStep(r.time, s, z)));
  int64_t per = 0, months = 0, ms = 0;
  const char* fn = "addSeconds";
  switch (s.Unit) {
    case U::kSecond: fn = "addSeconds", per = kCycleSeconds, ms = 1'000; break;
    case U::kMinute: fn = "addMinutes", per = kCycleSeconds / 60, ms = 60'000; break;
    case U::kHour: fn = "addHours", per = kCycleSeconds / 3600, ms = 3'600'000; break;
    case U::kDay: fn = "addDays", per = 146'097, ms = kDayMs; break;
    case U::kWeek: fn = "addWeeks", per = 146'097 / 7, ms = 7 * kDayMs; break;
    case U::kMonth: fn = "addMonths", per = 4'800, months = 1; break;
    case U::kQuarter: fn = "addQuarters", per = 1'600, months = 3; break;
    case U::kYear: fn = "addYears", per = 400, months = 12; break;
  }
  // Where the offset would take the time, against the range's ends.
  const std::string to =
      months ? fmt::format("toYear({0}) * 12 + toMonth({0}) - 1 + {1}", r.time, s.N * months)
             : fmt::format("toUnixTimestamp64Milli({}) + {}", r.time, s.N * ms);
  const std::string low = months ? "22800" : std::to_string(k1900Ms);
  const std::string high = months ? "27600" : std::to_string(k1900Ms + kCycleMs);
  const std::string c = fmt::format("(if({0} < {1}, 1, if({0} >= {2}, -1, 0)))", to, low, high);
  // A month's day past the end of the month it reaches rolls over into the
  // next, as the engine's calendar does (ClickHouse's stops at the last):
  // the first of the month moved, then the days after it.
  const std::string day = "(toDayOfMonth(" + r.time + ") - 1)";
  const std::string moved =
      months ? fmt::format("addDays({}(addDays({}, -{}), {} + {} * {}), {})", fn, r.time, day, s.N, c, per, day)
             : fmt::format("{}({}, {} + {} * {})", fn, r.time, s.N, c, per);
  return bound(fmt::format(fmt::runtime(back), moved) +
               fmt::format(" - toInt128({}) * {} + toInt128({}) * {}", c, kCycleMs, whole, kCycleMs));
}

// A calendar step or snap of the milliseconds m in a zone, as the engine
// takes it: on the wall clock (the time plus its offset, __zo, read in UTC),
// then back through the offsets the engine's zone data gives. A wall time
// is an instant by its offset read as UTC, looked up once more at the
// instant that gives; a snapped one keeps the time's own offset where that
// offset holds there.
std::string zonedStepMillis(const spl::RelStep& s, const std::string& m, absl::TimeZone zone) {
  auto let = [](const std::string& name, const std::string& v, const std::string& e) {
    return "arrayElement(arrayMap(" + name + " -> " + e + ", [" + v + "]), 1)";
  };
  auto off = [&](const std::string& ms) { return zoneOffsetOf(ms, zone); };
  const std::string wall = let("__zw1", off("__zn"), let("__zw2", off("__zn - __zw1 * 1000"), "__zn - __zw2 * 1000"));
  const std::string back =
      s.Snap ? let("__zk", "__zn - __zo * 1000", "if(" + off("__zk") + " = __zo, __zk, " + wall + ")") : wall;
  return let("__m0", m,
             let("__zo", off("__m0"),
                 let("__m", "__m0 + __zo * 1000", let("__zn", relStepMillis(s, "'UTC'"), back))));
}

std::string CidrMatch(const std::string& cidr, const std::string& ip) {
  const std::string c = "ifNull(" + cidr + ", '')";
  const std::string slash = "position(" + c + ", '/')";
  const std::string addr = "splitByChar('/', " + c + ")[1]";
  const std::string len = "if(" + slash + " > 0, substring(" + c + ", " + slash + " + 1), '')";
  const std::string max = "if(isNotNull(toIPv4OrNull(" + addr + ")), 32, 128)";
  const std::string w = "and(isNotNull(toIPv6OrNull(" + addr + ")), or(" + len + " = '', and(match(" +
                        len + ", '^[0-9]{1,3}$'), toUInt16OrZero(" + len + ") <= " + max + ")))";
  const std::string prefix =
      "concat(" + addr + ", '/', if(" + len + " = '', toString(" + max + "), " + len + "))";
  const std::string v = "isNotNull(toIPv6OrNull(" + ip + "))";
  // ifNull before the cast: a constant NULL with a type is cast while the
  // query is planned, whatever the if picks.
  return "(" + v + " AND " + w + " AND isIPAddressInRange(if(" + v + ", CAST(ifNull(" + ip +
         ", '::') AS String), '::'), if(" + w + ", " + prefix + ", '::/0')))";
}

// A replacement that ClickHouse expands as the engine does: no "$", and
// every backslash followed by a digit.
bool PlainReplacement(std::string_view r) {
  for (size_t i = 0; i < r.size(); i++) {
    if (r[i] == '$') return false;
    if (r[i] == '\\') {
      if (i + 1 == r.size() || r[i + 1] < '0' || r[i + 1] > '9') return false;
      i++;
    }
  }
  return true;
}

// Whether the pattern may match an empty text somewhere; a pattern that does
// not compile is left to the check that reports it.
bool MatchesEmpty(const std::string& pattern) {
  RE2 re(pattern, RE2::Quiet);
  if (!re.ok()) return false;
  return RE2::PartialMatch("", re) || pattern.find("\\b") != std::string::npos ||
         pattern.find("\\B") != std::string::npos;
}

// E once, NULL when it is not finite: no answer holds NaN or an infinity.
// The lambda reads E once however deep the expressions nest.
std::string Finite(const std::string& e) {
  return "arrayElement(arrayMap(__f -> if(isFinite(__f), __f, NULL), [" + e + "]), 1)";
}

// N rounded to places, halves away from zero as the engine rounds (ClickHouse
// rounds a float's halves to even): the whole part of N x 10^places and one
// more step when its fraction is half or more; N itself when the scaled value
// overflows, NULL when N is not finite.
std::string RoundHalfAway(const std::string& n, int places) {
  const std::string p = places == 0 ? "" : fmt::format("1e{}", places);
  const std::string v = p.empty() ? "__r" : "(__r * " + p + ")";
  // A half or more steps away; less keeps the whole part, a -0 among them.
  std::string y = "if(abs(" + v + " - trunc(" + v + ")) >= 0.5, trunc(" + v + ") + sign(" + v + "), trunc(" + v + "))";
  if (!p.empty()) y = "(" + y + " / " + p + ")";
  return "arrayElement(arrayMap(__r -> if(isFinite(" + y + "), " + y + ", if(isFinite(__r), __r, NULL)), [" + n +
         "]), 1)";
}

std::string SpathLiteral(std::string path) {
  if (!path.starts_with("$")) path = "$." + path;
  return lit(path);
}

// A literal pattern is the user's: one ClickHouse cannot compile is refused
// here, named, rather than sent. Patterns made by expressions go as they are.
base::Status checkLiteralPattern(std::string_view func, const CompiledArg& a) {
  if (a.expr == nullptr) return base::kOk;
  const auto* s = a.expr->As<spl::StrLit>();
  if (!s) return base::kOk;
  RE2::Options o;
  o.set_log_errors(false);
  RE2 re(s->Value, o);
  if (!re.ok()) return base::Failf("{}(): bad regular expression {}: {}", func, base::Quote(s->Value), re.error());
  return base::kOk;
}

}  // namespace

namespace {

// What CaseMapped wraps around its text, one way: the characters lowerUTF8
// or upperUTF8 maps apart from the engine, their class, and the mapping of
// a text character by character.
struct CaseMap {
  std::string fn, cls, each;
};

CaseMap MakeCaseMap(bool upper) {
  // The characters whose full upper case is more than one; İ is lower
  // case's, and Σ its one whose mapping hangs on its neighbours.
  static constexpr std::pair<char32_t, char32_t> kLonger[] = {
      {0xDF, 0xDF},     {0x149, 0x149},   {0x1F0, 0x1F0},   {0x390, 0x390},   {0x3B0, 0x3B0},   {0x587, 0x587},
      {0x1E96, 0x1E9A}, {0x1F50, 0x1F50}, {0x1F52, 0x1F52}, {0x1F54, 0x1F54}, {0x1F56, 0x1F56}, {0x1F80, 0x1FAF},
      {0x1FB2, 0x1FB4}, {0x1FB6, 0x1FB7}, {0x1FBC, 0x1FBC}, {0x1FC2, 0x1FC4}, {0x1FC6, 0x1FC7}, {0x1FCC, 0x1FCC},
      {0x1FD2, 0x1FD3}, {0x1FD6, 0x1FD7}, {0x1FE2, 0x1FE4}, {0x1FE6, 0x1FE7}, {0x1FF2, 0x1FF4}, {0x1FF6, 0x1FF7},
      {0x1FFC, 0x1FFC}, {0xFB00, 0xFB06}, {0xFB13, 0xFB17}};
  static constexpr std::pair<char32_t, char32_t> kLower[] = {{0x130, 0x130}, {0x3A3, 0x3A3}};
  std::vector<std::string> from, to;
  for (const auto& [lo, hi] : upper ? std::span<const std::pair<char32_t, char32_t>>(kLonger) : kLower) {
    for (char32_t r = lo; r <= hi; r++) {
      from.push_back(base::EncodeRune(r));
      to.push_back(base::EncodeRune(upper ? base::ToUpperRune(r) : base::ToLowerRune(r)));
    }
  }
  CaseMap m;
  m.fn = upper ? "upperUTF8" : "lowerUTF8";
  // \C keeps a byte that starts no character as it is, as the whole text's
  // mapping does.
  m.each = "arrayStringConcat(arrayMap(__cc -> transform(__cc, [" + fmt::format("{}", fmt::join(
      from | std::views::transform(lit), ", ")) + "], [" + fmt::format("{}", fmt::join(to | std::views::transform(lit), ", ")) +
      "], " + m.fn + "(__cc)), extractAll(ifNull(__cu, ''), " + lit("(?s).|\\C") + ")))";
  m.cls = lit("[" + fmt::format("{}", fmt::join(from, "")) + "]");
  return m;
}

}  // namespace

// lowerUTF8 and upperUTF8 map by Unicode's full rules (ß to SS, a final Σ
// to ς), the engine by the simple one-to-one ones. A text holding a
// character the two map apart goes character by character, those mapped as
// the engine maps them.
std::string CaseMapped(const std::string& x, bool upper) {
  static const CaseMap kUp = MakeCaseMap(true), kDown = MakeCaseMap(false);
  const CaseMap& m = upper ? kUp : kDown;
  return "arrayElement(arrayMap(__cu -> if(match(__cu, " + m.cls + "), " + m.each + ", " + m.fn + "(__cu)), [" + x +
         "]), 1)";
}

std::vector<std::string> EvalFunctions() { return Names(); }

std::string intOf(const std::string& n) {
  return "if(isFinite(" + n + "), toInt64(if(isFinite(" + n + "), " + n + ", 0)), NULL)";
}

std::string Builder::timeZone() const { return lit(location().name()); }

base::Result<Compiled> Builder::call(const spl::Call& c) {
  const std::string& f = c.Func;
  static const std::set<std::string> known(Names().begin(), Names().end());
  if (!known.contains(f)) return base::Failf("the eval function {}() is not supported yet", f);
  if (f == "mvfilter") return mvfilter(c);

  auto one = [&](int min, int max) { return args(c, min, max); };
  auto literal = [&](const CompiledArg& a) { return constString(f, a); };
  // A separator or cut set ClickHouse takes as a constant only, where the
  // engine takes any value (or reads it only beside a value): the engine
  // runs the other forms.
  auto constant = [&](const CompiledArg& a) -> base::Result<std::string> {
    auto s = constString(f, a);
    if (!s) return base::Fail(base::Error(ErrNotPushable, fmt::format("{}() of an expression runs in the engine", f)));
    return s;
  };

  if (f == "if") {
    auto a = ORV_TRY(one(3, 3));
    bool none = false;
    auto [u, k] = ORV_TRY(Branches({a[1], a[2]}, false, &none));
    Compiled out{"if(" + B(a[0]) + ", " + u[0] + ", " + u[1] + ")", k, Mixed(k, {a[1], a[2]})};
    out.emptyIsNone = none;
    return out;
  }
  if (f == "case") {
    auto a = ORV_TRY(one(2, -1));
    if (a.size() % 2 != 0) return base::Fail("case() needs condition, value pairs");
    std::vector<CompiledArg> values;
    for (size_t i = 1; i < a.size(); i += 2) values.push_back(a[i]);
    // No condition that holds gives none.
    bool none = false;
    auto [u, k] = ORV_TRY(Branches(values, false, &none, true));
    std::vector<std::string> parts;
    for (size_t i = 0; i < a.size(); i += 2) {
      parts.push_back(B(a[i]));
      parts.push_back(u[i / 2]);
    }
    parts.push_back(k == Kind::kArray ? "CAST([], 'Array(String)')" : "NULL");
    Compiled out{fmt::format("multiIf({})", fmt::join(parts, ", ")), k, Mixed(k, values)};
    out.emptyIsNone = none;
    return out;
  }
  if (f == "coalesce") {
    auto a = ORV_TRY(one(1, -1));
    auto [u, k] = ORV_TRY(Branches(a, true));
    if (k != Kind::kArray) return Compiled{fmt::format("coalesce({})", fmt::join(u, ", ")), k, Mixed(k, a)};
    // Lists are never NULL: the first that holds a value, and where none
    // does none, as the engine's skips an empty list too.
    std::string out = u.back();
    for (size_t i = u.size() - 1; i-- > 0;) out = "if(notEmpty(" + u[i] + "), " + u[i] + ", " + out + ")";
    Compiled c{out, k};
    c.emptyIsNone = true;
    return c;
  }
  if (f == "nullif") {
    auto a = ORV_TRY(one(2, 2));
    // The first value unchanged, of its own kind, unless both are present
    // and equal. A number or boolean on either side compares as numbers, as
    // in the engine: nullif(1, "1.0") is absent.
    auto numeric = [](Kind x) { return x == Kind::kNumber || x == Kind::kBool; };
    std::string eq = numeric(a[0].kind) || numeric(a[1].kind) ? N(a[0]) + " = " + N(a[1])
                                                               : S(a[0]) + " = " + S(a[1]);
    // A value of either kind (if of a number and a text) is a number or a
    // boolean by what it holds in the row: nullif(if(k > 5, 1, t), true()).
    if (!numeric(a[0].kind) && !numeric(a[1].kind) &&
        (a[0].kind == Kind::kDynamic || a[1].kind == Kind::kDynamic)) {
      auto holds = [](const auto& c) {
        return c.kind == Kind::kDynamic
                   ? "dynamicType(CAST(" + c.sql + ", 'Dynamic')) IN ('Int64', 'UInt64', 'Float64', 'Bool')"
                   : std::string("0");
      };
      eq = "if(" + holds(a[0]) + " OR " + holds(a[1]) + ", " + N(a[0]) + " = " + N(a[1]) + ", " + eq + ")";
    }
    // A list has no NULL in SQL: its none is the empty list, which stands
    // for none only where the list's own empty value does.
    const bool list = a[0].kind == Kind::kArray;
    if (list && !a[0].emptyIsNone) {
      return base::Fail(base::Error(ErrNotPushable, "nullif() of a list that may be empty runs in the engine"));
    }
    Compiled out{"if(ifNull(" + eq + ", 0), " + std::string(list ? "CAST([], 'Array(String)')" : "NULL") + ", " +
                     a[0].sql + ")",
                 a[0].kind, a[0].mixed};
    out.emptyIsNone = list;
    return out;
  }
  if (f == "null") {
    ORV_TRY(one(0, 0));
    return Str("NULL");
  }
  if (f == "true" || f == "false") {
    ORV_TRY(one(0, 0));
    return Bool(f == "true" ? "1" : "0");
  }
  if (f == "exact") {
    auto a = ORV_TRY(one(1, 1));
    Compiled out{a[0].sql, a[0].kind};
    out.emptyIsNone = a[0].emptyIsNone;
    return out;
  }

  if (f == "isnull" || f == "isnotnull") {
    auto a = ORV_TRY(one(1, 1));
    // A list column's none is the empty list.
    if (a[0].kind == Kind::kArray) return Bool((f == "isnull" ? "empty(" : "notEmpty(") + a[0].sql + ")");
    return Bool((f == "isnull" ? "isNull(" : "isNotNull(") + a[0].sql + ")");
  }
  if (f == "isint") {
    auto a = ORV_TRY(one(1, 1));
    return Bool("isNotNull(toInt64OrNull(" + trimBlanks(T(a[0])) + "))");
  }
  if (f == "isnum") {
    auto a = ORV_TRY(one(1, 1));
    return Bool("isNotNull(" + textToNumber(T(a[0])) + ")");
  }
  if (f == "isstr") {
    auto a = ORV_TRY(one(1, 1));
    // A list whose empty value is none holds no text there.
    const std::string holds = a[0].emptyIsNone ? "notEmpty(" + a[0].sql + ")" : "isNotNull(" + a[0].sql + ")";
    return Bool("and(" + holds + ", isNull(" + textToNumber(T(a[0])) + "))");
  }
  if (f == "like" || f == "match") {
    auto a = ORV_TRY(one(2, 2));
    if (f == "match") ORV_CHECK(checkLiteralPattern(f, a[1]));
    // ClickHouse matches a pattern of each row's own only in a text of each
    // row's own, not in a constant one.
    const bool literal_pattern = a[1].expr && a[1].expr->As<spl::StrLit>();
    const std::string text = literal_pattern ? S(a[0]) : "materialize(" + S(a[0]) + ")";
    return Bool(f + "(" + text + ", " + S(a[1]) + ")");
  }
  if (f == "cidrmatch") {
    auto a = ORV_TRY(one(2, 2));
    // Either absent: no value, as the engine gives.
    // Both bound once (__c, __i): the test reads the range many times.
    return Bool("arrayElement(arrayMap((__c, __i) -> if(__c IS NULL OR __i IS NULL, NULL, " + CidrMatch("__c", "__i") +
                "), [" + TK(a[0]) + "], [" + TK(a[1]) + "]), 1)");
  }

  if (f == "abs" || f == "exp" || f == "sqrt" || f == "floor") {
    auto a = ORV_TRY(one(1, 1));
    return Num(Finite(f + "(" + N(a[0]) + ")"));
  }
  if (f == "ceil" || f == "ceiling") {
    auto a = ORV_TRY(one(1, 1));
    return Num(Finite("ceil(" + N(a[0]) + ")"));
  }
  if (f == "ln") {
    auto a = ORV_TRY(one(1, 1));
    return Num(Finite("log(" + N(a[0]) + ")"));
  }
  if (f == "log") {
    auto a = ORV_TRY(one(1, 2));
    if (a.size() == 1) return Num(Finite("log10(" + N(a[0]) + ")"));
    return Num(Finite("(log(" + N(a[0]) + ") / log(" + N(a[1]) + "))"));
  }
  if (f == "pow") {
    auto a = ORV_TRY(one(2, 2));
    // ClickHouse's pow answers a finite number, even a negative one, where
    // |y ln x| is past about 1e15 (pow(68, 3.1e16) is 1.2e308, pow(68,
    // -3.1e16) -7e-323). Far past the doubles' range the answer is known:
    // infinite or zero, its sign a negative x's under an odd y, NaN under
    // one that is no integer, as C's pow gives.
    return Num(Finite(
        "arrayElement(arrayMap((__x, __y) -> if(isFinite(__x) AND isFinite(__y) AND __x != 0 AND "
        "abs(__y * log(abs(__x))) > 10000, multiIf(__x < 0 AND __y != trunc(__y), nan, __y * log(abs(__x)) > 0, "
        "if(__x < 0 AND modulo(__y, 2) != 0, -inf, inf), if(__x < 0 AND modulo(__y, 2) != 0, -0., 0.)), "
        "pow(__x, __y)), [" + N(a[0]) + "], [" + N(a[1]) + "]), 1)"));
  }
  if (f == "round") {
    auto a = ORV_TRY(one(1, 2));
    int places = a.size() == 1 ? 0 : ORV_TRY(spl::RoundPlaces(*c.Args[1]));
    return Num(RoundHalfAway(N(a[0]), places));
  }
  if (f == "max" || f == "min") {
    auto a = ORV_TRY(one(2, -1));
    std::vector<std::string> ns;
    // Every number a float, as the engine's are: ClickHouse finds no type
    // for a length's integer beside a float.
    for (const auto& x : a) ns.push_back("toFloat64(" + N(x) + ")");
    // The arguments bound once (__v). One that is not a number makes the
    // answer absent, as in the engine; arrayMin and arrayMax would pass
    // over it. -0 orders before 0, as stats' min and max take them, not
    // whichever ClickHouse met first: a pick of 0 leaves no value of the
    // other sign, so 1 / x tells the zeros apart.
    const bool max = f == "max";
    const std::string pick = max ? "arrayMax(__v)" : "arrayMin(__v)";
    return Num("arrayElement(arrayMap(__v -> if(arrayExists(__x -> isNull(__x), __v), NULL, if(" + pick +
               " = 0, if(arrayExists(__x -> 1 / __x " + (max ? "> 0, __v), 0., -0.)" : "< 0, __v), -0., 0.)") +
               ", " + pick + ")), [[" + fmt::format("{}", fmt::join(ns, ", ")) + "]]), 1)");
  }
  if (f == "random") {
    ORV_TRY(one(0, 0));
    // An argument of the row's own: over rows that hold the same values
    // (makeresults) ClickHouse gives a bare rand() once for all of them.
    return Num("rand(rowNumberInAllBlocks())");
  }
  if (f == "tonumber") {
    auto a = ORV_TRY(one(1, 2));
    if (a.size() == 1) return Num(N(a[0]));
    return tonumberBase(a[0], a[1]);
  }
  if (f == "len") {
    auto a = ORV_TRY(one(1, 1));
    return Num("toFloat64(lengthUTF8(" + TK(a[0]) + "))");
  }
  if (f == "now") {
    ORV_TRY(one(0, 0));
    return Num(numberSQL(std::to_string(absl::ToUnixSeconds(clock()))));
  }

  if (f == "lower" || f == "upper") {
    auto a = ORV_TRY(one(1, 1));
    return Str(CaseMapped(TK(a[0]), f == "upper"));
  }
  if (f == "trim" || f == "ltrim" || f == "rtrim") {
    auto a = ORV_TRY(one(1, 2));
    const char* side = f == "trim" ? "BOTH" : f == "ltrim" ? "LEADING" : "TRAILING";
    std::string chars = "' '";
    if (a.size() == 2) chars = lit(ORV_TRY(constant(a[1])));
    return Str(fmt::format("trim({} {} FROM {})", side, chars, TK(a[0])));
  }
  if (f == "substr") {
    auto a = ORV_TRY(one(2, 3));
    // As the engine cuts: start 0 gives the empty text (ClickHouse refuses
    // it), a negative start counts from the end and stops at the first
    // character, a negative length runs to the end (ClickHouse's drops
    // that many from the end).
    // Each argument is bound once (__x, __s, __l): the cut reads each
    // several times, and a nested call's SQL would be written as often.
    const std::string x = "__x", start = "__s";
    const std::string n = "toInt64(lengthUTF8(ifNull(" + x + ", '')))";
    // Each if takes the NULL of no number to its else, which is that NULL.
    std::string sql = "substringUTF8(" + x + ", if(" + start + " <= 0, greatest(1, " + n + " + " + start + " + 1), " +
                      start + ")";
    std::string names = "__x, __s", values = "[" + TK(a[0]) + "], [" + intOf(N(a[1])) + "]";
    if (a.size() == 3) {
      const std::string len = "__l";
      sql += ", if(" + len + " < 0, " + n + ", " + len + ")";
      names += ", __l";
      values += ", [" + intOf(N(a[2])) + "]";
    }
    return Str("arrayElement(arrayMap((" + names + ") -> if(" + start + " = 0 AND " + x + " IS NOT NULL, '', " + sql +
               ")), " + values + "), 1)");
  }
  if (f == "replace") {
    auto a = ORV_TRY(one(3, 3));
    ORV_CHECK(checkLiteralPattern(f, a[1]));
    // ClickHouse reads only \N in a replacement; the engine expands $N,
    // ${name} and $$ too, and keeps a backslash before anything but a digit.
    auto with = constString(f, a[2]);
    if (!with || !PlainReplacement(*with)) {
      return base::Fail(base::Error(ErrNotPushable, "replace() with this replacement runs in the engine"));
    }
    // Nor does it replace empty matches as the engine does ("aaa" with a*).
    auto pattern = constString(f, a[1]);
    if (!pattern || MatchesEmpty(*pattern)) {
      return base::Fail(base::Error(ErrNotPushable, "replace() with this pattern runs in the engine"));
    }
    return Str("replaceRegexpAll(" + TK(a[0]) + ", " + T(a[1]) + ", " + T(a[2]) + ")");
  }
  if (f == "urldecode") {
    auto a = ORV_TRY(one(1, 1));
    // The form decoding: "+" is a space, as in the engine.
    return Str("decodeURLFormComponent(" + TK(a[0]) + ")");
  }
  if (f == "md5" || f == "sha1" || f == "sha256" || f == "sha512") {
    auto a = ORV_TRY(one(1, 1));
    std::string fn = f;
    for (char& ch : fn) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return Str("lower(hex(" + fn + "(" + TK(a[0]) + ")))");
  }
  if (f == "tostring") {
    auto a = ORV_TRY(one(1, 2));
    if (a.size() == 1) return Str(TK(a[0]));
    return tostringFormat(a[0], a[1]);
  }
  if (f == "spath" || f == "json_extract") {
    auto a = ORV_TRY(one(2, 2));
    std::string path = ORV_TRY(literal(a[1]));
    return Str("nullIf(JSON_VALUE(" + T(a[0]) + ", " + SpathLiteral(std::move(path)) + "), '')");
  }

  if (f == "mvcount") {
    auto a = ORV_TRY(one(1, 1));
    const auto& x = a[0];
    // A count is a double, as the engine's numbers are.
    if (x.kind == Kind::kArray && x.emptyIsNone) return Num(NoneIfEmpty(x, "toFloat64(length(__ne))"));
    if (x.kind == Kind::kArray) return Num("toFloat64(length(" + x.sql + "))");
    if (x.kind == Kind::kDynamic) {
      return Num("if(isNull(" + x.sql + "), NULL, toFloat64(length(" + dynamicValues(x.sql) + ")))");
    }
    return Num("if(isNull(" + x.sql + "), NULL, 1.)");
  }
  if (f == "mvindex") {
    auto a = ORV_TRY(one(2, 2));
    const auto& x = a[0];
    // No value (a split of a field the rows do not have) has no element.
    if (x.sql == "NULL") return Str("NULL");
    const std::string i = N(a[1]);
    // One value is a list of one: element 0 (or -1) is the value.
    if (x.kind != Kind::kArray && x.kind != Kind::kDynamic) {
      return Compiled{"if(" + intOf(i) + " IN (0, -1), " + x.sql + ", NULL)", x.kind};
    }
    auto element = [&](const std::string& values) {
      const std::string at = intOf("if(" + i + " < 0, length(" + values + ") + " + i + " + 1, " + i + " + 1)");
      // Before the first element too: ClickHouse would count a negative
      // position from the end once more.
      const std::string from_start = "if(" + at + " >= 1, " + at + ", 0)";
      // Past either end there is no element: NULL, as in the engine.
      return "arrayElementOrNull(" + values + ", " + from_start + ")";
    };
    if (x.kind == Kind::kArray) return Str(element(x.sql));
    // A dynamic value that is no list is the value itself, of its own type
    // (a boolean a branch picked stays one, a number a number), as the
    // engine keeps it; a list's element is its text. The value (__mv) and
    // its texts (__vs) bound once: the steps after repeat it.
    return Compiled{"arrayElement(arrayMap(__mv -> arrayElement(arrayMap(__vs -> if(startsWith(dynamicType(__mv), "
                    "'Array'), CAST(" + element("__vs") + ", 'Dynamic'), if(" + intOf(i) +
                        " IN (0, -1), __mv, NULL)), [" + dynamicValues("__mv") + "]), 1), [CAST(" + x.sql +
                        ", 'Dynamic')]), 1)",
                    Kind::kDynamic, true};
  }
  if (f == "mvjoin") {
    auto a = ORV_TRY(one(2, 2));
    const auto& x = a[0];
    const std::string sep = lit(ORV_TRY(constant(a[1])));
    if (x.kind == Kind::kArray && x.emptyIsNone) return Str(NoneIfEmpty(x, "arrayStringConcat(__ne, " + sep + ")"));
    if (x.kind == Kind::kArray) return Str("arrayStringConcat(" + x.sql + ", " + sep + ")");
    if (x.kind == Kind::kDynamic) {
      return Str("if(isNull(" + x.sql + "), NULL, arrayStringConcat(" + dynamicValues(x.sql) + ", " +
                 sep + "))");
    }
    // One value joined is its text; none stays none.
    return Str(TK(x));
  }
  if (f == "split") {
    auto a = ORV_TRY(one(2, 2));
    const std::string given = ORV_TRY(constant(a[1]));
    const std::string sep = lit(given);
    // A field the rows do not have splits to no value, as in the engine: a
    // list of a NULL of no type would be none that list functions take.
    if (a[0].sql == "NULL") return Compiled{"NULL", Kind::kString};
    // By the empty separator the empty text splits to the empty list, a
    // value that counts and groups, and a missing value to none: one empty
    // list in SQL cannot be both.
    const spl::Expr* in = c.Args[0].get();
    if (given.empty() && !in->As<spl::StrLit>() && !in->As<spl::NumLit>()) {
      return base::Fail(base::Error(ErrNotPushable, "split() by the empty separator runs in the engine"));
    }
    // A missing value splits to no value: the empty list, a list column's
    // none (the split of its empty text would be a list of ""). A split of
    // none's list is none too.
    Kind k = a[0].kind;
    std::string x = a[0].sql;
    // So is a boolean of none (match of a missing value): no text to split.
    if (a[0].emptyIsNone || k == Kind::kBool) {
      x = T(a[0]);
      k = Kind::kString;
    }
    if (k != Kind::kString && k != Kind::kNumber && k != Kind::kDynamic) {
      return Compiled{"splitByString(" + sep + ", " + T(a[0]) + ")", Kind::kArray};
    }
    // The text bound once: a split of a split's element (convert's
    // dur2sec) would write its argument twice at every depth. By a
    // separator a text always gives one piece or more, so the empty list
    // is the missing value's alone; by the empty one, the empty text's too.
    Compiled out{"arrayElement(arrayMap(__s -> if(isNull(__s), CAST([] AS Array(String)), splitByString(" + sep +
                     ", assumeNotNull(" + strOf("__s", k) + "))), [" + x + "]), 1)",
                 Kind::kArray};
    out.emptyIsNone = !given.empty() && !in->As<spl::StrLit>() && !in->As<spl::NumLit>();
    return out;
  }

  if (f == "strftime" || f == "strptime") {
    auto a = ORV_TRY(one(2, 2));
    const std::string given = ORV_TRY(literal(a[1]));
    const std::string fmt = lit(timeFormat(given));
    const std::string z = timeZone();
    if (f == "strftime") {
      if (auto d = unwritableDirective(given)) {
        return base::Fail(base::Error(ErrNotPushable, fmt::format("strftime() writes %{} in the engine", *d)));
      }
      // Two days of reach: a zone's day at either end is within ClickHouse's.
      const int64_t reach = 2 * kDayMs;
      // Outside UTC the clock is read in UTC at the time plus the zone's
      // offset as the engine's zone data has it (__zo): ClickHouse's zones
      // hold 1900 to 2299 only, to the minute, and before 1970 some a day off.
      const bool utc = location() == absl::UTCTimeZone();
      const CycledTime t = utc ? timeOfNumber(N(a[0]), z, reach) : rangedTime("'UTC'", reach);
      const std::string zf = utc ? z : "'UTC'";
      // The year is written as the engine writes it (four digits or more,
      // a minus sign within them), the cycles put back; every other
      // directive reads the same 400 years on.
      const std::string real = "toInt64(toYear(" + t.time + ")) + " + t.years;
      const std::string year = "arrayElement(arrayMap(__yr -> if(__yr < 0, concat('-', leftPad(toString(-__yr), "
                               "greatest(3, length(toString(-__yr))), '0')), leftPad(toString(__yr), greatest(4, "
                               "length(toString(__yr))), '0')), [" + real + "]), 1)";
      const std::string two = "leftPad(toString(((" + real + ") % 100 + 100) % 100), 2, '0')";
      // The offset's hours and minutes, its seconds left out as the engine
      // writes them.
      const std::string offset = "concat(if(__zo < 0, '-', '+'), leftPad(toString(intDiv(abs(__zo), 3600)), 2, '0'), "
                                 "leftPad(toString(intDiv(abs(__zo), 60) % 60), 2, '0'))";
      std::vector<std::string> parts;
      for (const auto& [text, kind] : yearSplit(given)) {
        parts.push_back(kind == 'Y'            ? year
                        : kind == 'y'          ? two
                        : kind == 'z' && !utc ? offset
                                               : "formatDateTime(" + t.time + ", " +
                                                     lit(timeFormat(kind == 'z' ? "%z" : text)) + ", " + zf + ")");
      }
      std::string written = parts.empty()      ? std::string("''")
                            : parts.size() == 1 ? parts[0]
                                                : "concat(" + fmt::format("{}", fmt::join(parts, ", ")) + ")";
      if (utc) return Str("if(" + t.finite + ", " + written + ", NULL)");
      const auto [finite, ms] = millisOf(N(a[0]));
      written = "arrayElement(arrayMap(__m0 -> arrayElement(arrayMap(__zo -> arrayElement(arrayMap(__m -> " + written +
                ", [__m0 + __zo * 1000]), 1), [" + zoneOffsetOf("__m0", location()) + "]), 1), [" + ms + "]), 1)";
      return Str("if(" + finite + ", " + written + ", NULL)");
    }
    // DateTime64's parse: DateTime's ends in 1970 and 2106. Outside UTC,
    // a text that names no offset of its own is read as a wall time in
    // UTC and made an instant by the engine's zone data (ClickHouse's is to
    // the minute and holds its own changes).
    // A day of the year beside a month or a day of the month: the engine
    // takes the month and day written, as glibc does, ClickHouse's parse
    // the day of the year.
    bool own = false, yday = false, date = false;
    for (size_t i = 0; i + 1 < given.size(); i++) {
      if (given[i] != '%') continue;
      const char d = given[++i];
      own = own || d == 'z' || d == 'Z' || d == 's';
      yday = yday || d == 'j';
      date = date || std::string_view("demhbBFD").find(d) != std::string_view::npos;
    }
    if (yday && date) {
      return base::Fail(
          base::Error(ErrNotPushable, "strptime() reads a day of the year beside a month or a day in the engine"));
    }
    const bool wall = location() != absl::UTCTimeZone() && !own;
    const std::string given_text = paddedFields(given, T(a[0]));
    // A year outside ClickHouse's is read whole 400-year cycles into them
    // (__k of them), the same days and weekdays, and the cycles put back.
    if (auto before = beforeYear(given)) {
      const std::string groups = "extractGroups(ifNull(__t, ''), " + lit("^(" + *before + ")([0-9]{4})") + ")";
      const std::string k = "intDiv(toInt64OrZero(__g[2]) - 1900 + 4000, 400) - 10";
      // The text with its year moved (__r), bound inside the text (__t), its
      // groups (__g) and cycles (__k).
      auto bound = [&](const std::string& e) {
        const std::string read = "arrayElement(arrayMap(__r -> " + e +
                                 ", [if(length(__g) = 2, concat(__g[1], leftPad(toString(toInt64OrZero(__g[2]) - 400 * "
                                 "__k), 4, '0'), substring(__t, length(__g[1]) + 5)), __t)]), 1)";
        return "arrayElement(arrayMap(__t -> arrayElement(arrayMap(__g -> arrayElement(arrayMap(__k -> " + read +
               ", [if(length(__g) = 2, " + k + ", 0)]), 1), [" + groups + "]), 1), [" + given_text + "]), 1)";
      };
      const std::string ms = "toUnixTimestamp64Milli(parseDateTime64OrNull(__r, " + fmt + ", " + (wall ? "'UTC'" : z) +
                             ")) + __k * " + std::to_string(kCycleMs);
      if (!wall) return Num(bound("toFloat64(" + ms + ") / 1000"));
      return Num(bound("arrayElement(arrayMap(__p -> if(__p IS NULL, NULL, toFloat64(" +
                       zoneOffsetOf("ifNull(__p, 0)", location(), true) + ") / 1000), [" + ms + "]), 1)"));
    }
    if (wall) {
      return Num("arrayElement(arrayMap(__p -> if(__p IS NULL, NULL, toFloat64(" +
                 zoneOffsetOf("ifNull(__p, 0)", location(), true) + ") / 1000), [toUnixTimestamp64Milli(parseDateTime64OrNull(" +
                 given_text + ", " + fmt + ", 'UTC'))]), 1)");
    }
    return Num("toFloat64(toUnixTimestamp64Milli(parseDateTime64OrNull(" + given_text + ", " + fmt + ", " + z +
               "))) / 1000");
  }
  if (f == "relative_time") {
    auto a = ORV_TRY(one(2, 2));
    const std::string mod = ORV_TRY(literal(a[1]));
    auto steps = spl::ParseRelative(mod);
    if (!steps) return base::Failf("relative_time(): {}", steps.error().message());
    const std::string z = timeZone();
    const auto [finite, ms] = millisOf(N(a[0]));
    std::string m = "toInt128(" + ms + ")";
    const bool utc = location() == absl::UTCTimeZone();
    for (const auto& s : *steps) {
      using U = spl::TimeUnit;
      if (utc || (!s.Snap && (s.Unit == U::kSecond || s.Unit == U::kMinute || s.Unit == U::kHour))) {
        m = "arrayElement(arrayMap(__m -> " + relStepMillis(s, utc ? z : "'UTC'") + ", [" + m + "]), 1)";
        continue;
      }
      m = zonedStepMillis(s, m, location());
    }
    // A time moved past the milliseconds a time holds is none, as one
    // given past them.
    return Num("arrayElement(arrayMap(__ms -> if(" + finite +
               " AND abs(__ms) < 9200000000000000000, toFloat64(toInt64(__ms)) / 1000, NULL), [" + m + "]), 1)");
  }
  return base::Failf("the eval function {}() is not supported yet", f);
}

std::optional<std::string> unwritableDirective(std::string_view format) {
  // The directives formatDateTime writes as the engine does, once timeFormat
  // has spelled them; ClickHouse reads others differently (%c, %s, %Q) or
  // not at all (%N, %3N), and %e without its padding.
  static constexpr std::string_view kSame = "abhdFHIjmMprRSTyYzAB%";
  for (size_t i = 0; i + 1 < format.size(); i++) {
    if (format[i] != '%') continue;
    const char c = format[++i];
    if (kSame.find(c) == std::string_view::npos) return std::string(1, c);
  }
  return std::nullopt;
}

std::string timeFormat(std::string_view format) {
  std::string out;
  out.reserve(format.size());
  for (size_t i = 0; i < format.size(); i++) {
    if (format[i] != '%' || i + 1 == format.size()) {
      out += format[i];
      continue;
    }
    const char c = format[++i];
    if (c == 'M') {
      out += "%i";
    } else if (c == 'A') {
      out += "%W";
    } else if (c == 'B') {
      out += "%M";
    } else if (c == 'h') {
      out += "%b";
    } else if (c == 'r') {
      out += "%I:%i:%S %p";
    } else {
      out += '%';
      out += c;
    }
  }
  return out;
}

std::string relStep(const std::string& x, const spl::RelStep& step, const std::string& z) {
  using U = spl::TimeUnit;
  if (!step.Snap) {
    const char* fn = "addSeconds";
    switch (step.Unit) {
      case U::kSecond: fn = "addSeconds"; break;
      case U::kMinute: fn = "addMinutes"; break;
      case U::kHour: fn = "addHours"; break;
      case U::kDay: fn = "addDays"; break;
      case U::kWeek: fn = "addWeeks"; break;
      case U::kMonth: fn = "addMonths"; break;
      case U::kQuarter: fn = "addQuarters"; break;
      case U::kYear: fn = "addYears"; break;
    }
    return fmt::format("{}({}, {})", fn, x, step.N);
  }
  // toStartOfMinute, toStartOfHour and the day and calendar starts answer
  // DateTime or Date, which wrap before 1970; these forms stay DateTime64
  // and Date32, read in the zone of x.
  auto midnight = [&](const std::string& date) { return fmt::format("toDateTime64({}, 3, {})", date, z); };
  auto less = [&](const std::string& ms) { return fmt::format("({} - toIntervalMillisecond({}))", x, ms); };
  const std::string day = midnight(fmt::format("toDate32({})", x));
  switch (step.Unit) {
    case U::kSecond: return fmt::format("toDateTime64(toStartOfSecond({}), 3, {})", x, z);
    case U::kMinute: return less(fmt::format("toSecond({0}) * 1000 + toMillisecond({0})", x));
    case U::kHour: return less(fmt::format("toMinute({0}) * 60000 + toSecond({0}) * 1000 + toMillisecond({0})", x));
    case U::kDay: return day;
    case U::kWeek:
      return fmt::format("addDays({}, -((toDayOfWeek({}) % 7 - {} + 7) % 7))", day, x, step.Weekday);
    case U::kMonth: return midnight(fmt::format("makeDate32(toYear({0}), toMonth({0}), 1)", x));
    case U::kQuarter: return midnight(fmt::format("makeDate32(toYear({0}), intDiv(toMonth({0}) - 1, 3) * 3 + 1, 1)", x));
    case U::kYear: return midnight(fmt::format("makeDate32(toYear({}), 1, 1)", x));
  }
  return x;
}

base::Result<Compiled> tostringFormat(const CompiledArg& x, const CompiledArg& format) {
  std::string given = ORV_TRY(constString("tostring", format));
  std::string f = given;
  for (char& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Typed: the commas' array functions refuse a NULL of no type (a list's).
  const std::string v = typedNone(N(x), Kind::kNumber);
  if (f == "hex") {
    // The sign after "0x", as the engine writes a negative (0x-FF), not
    // the two's complement.
    const std::string h = "trim(LEADING '0' FROM hex(" + intOf("abs(" + v + ")") + "))";
    return Str("if(" + v + " IS NULL, NULL, concat('0x', if(" + v + " <= -1, '-', ''), if(" + h + " = '', '0', " + h +
               ")))");
  }
  if (f == "commas") {
    // Rounded as round(x, 2) rounds.
    const std::string r = RoundHalfAway(v, 2);
    const std::string a = strOf("abs(" + r + ")", Kind::kNumber);
    const std::string i = "splitByChar('.', " + a + ")[1]";
    const std::string fr =
        "if(position(" + a + ", '.') > 0, concat('.', splitByChar('.', " + a + ")[2]), '')";
    const std::string g = "reverse(arrayStringConcat(arrayMap(__i -> substring(reverse(" + i +
                          "), __i, 3), range(1, length(" + i + ") + 1, 3)), ','))";
    return Str("if(" + v + " IS NULL, NULL, concat(if(" + r + " < 0, '-', ''), " + g + ", " + fr + "))");
  }
  if (f == "duration") {
    const std::string i = intOf("floor(" + v + ")");
    const std::string r = "(" + i + " % 86400)";
    const std::string d = "intDiv(" + i + ", 86400)";
    return Str("if(" + v + " IS NULL, NULL, concat(if(" + d + " > 0, concat(toString(" + d +
               "), '+'), ''), leftPad(toString(intDiv(" + r + ", 3600)), 2, '0'), ':', leftPad(toString(intDiv(" +
               r + " % 3600, 60)), 2, '0'), ':', leftPad(toString(" + r + " % 60), 2, '0')))");
  }
  return base::Failf("tostring() format {} is not one of hex, commas, duration", Q(given));
}

base::Result<Compiled> tonumberBase(const CompiledArg& x, const CompiledArg& base) {
  const std::string given = ORV_TRY(constString("tonumber", base));
  int b = 0;
  std::string_view digits = given;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  bool ok = !digits.empty();
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  if (ok) {
    auto [p, ec] = std::from_chars(given.data() + (given[0] == '+' ? 1 : 0), given.data() + given.size(), b);
    ok = ec == std::errc() && p == given.data() + given.size() && b >= 2 && b <= 36;
  }
  if (!ok) return base::Failf("tonumber() needs a base from 2 to 36, got {}", Q(given));
  // Base 10 reads the value's text: a boolean's or an infinity's is none.
  if (b == 10) return Num(textToNumber(T(x)));
  const std::string s = "upper(trim(BOTH ' ' FROM ifNull(" + T(x) + ", '')))";
  const std::string g = "startsWith(" + s + ", '-')";
  const std::string d =
      "arrayMap(__c -> toInt64(position('0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ', __c)) - 1, "
      "splitByString('', if(" + g + ", substring(" + s + ", 2), " + s + ")))";
  const std::string k = fmt::format("and(length({0}) > 0, arrayAll(__v -> __v >= 0 AND __v < {1}, {0}))", d, b);
  const std::string fl = fmt::format("arrayFold((__acc, __v) -> __acc * {} + __v, {}, toFloat64(0))", b, d);
  return Num("if(" + k + ", if(" + g + ", -" + fl + ", " + fl + "), NULL)");
}

base::Result<Compiled> Builder::mvfilter(const spl::Call& c) {
  if (c.Args.size() != 1) return base::Failf("mvfilter() takes 1 argument(s), got {}", c.Args.size());
  std::set<std::string> names;
  fieldRefs(c.Args[0].get(), names);
  if (names.size() != 1) {
    return base::Failf("mvfilter() needs an expression over exactly one field, found {}", names.size());
  }
  const std::string name = *names.begin();
  // The engine refuses it on a row with a value to filter only: over rows
  // that lack the field it answers.
  if (bound_.contains(name)) {
    return base::Fail(base::Error(ErrNotPushable, "mvfilter() nested over the same field runs in the engine"));
  }
  Ref r = ref(name);
  if (!r.present) return Compiled{"CAST([], 'Array(String)')", Kind::kArray};
  const std::string values =
      r.kind == Kind::kArray
          ? r.sql
          : "if(" + r.sql + " IS NULL, CAST([], 'Array(String)'), [" + strOf(r.sql, r.kind) + "])";
  bound_[name] = "__mv";
  auto cond = evalExpr(c.Args[0].get());
  bound_.erase(name);
  if (!cond) return std::unexpected(cond.error());
  return Compiled{"arrayFilter(__mv -> ifNull(" + boolOf(cond->sql, cond->kind) + ", 0), " + values + ")",
                  Kind::kArray};
}

}  // namespace orvanel::chsql
