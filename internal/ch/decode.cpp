#include "internal/ch/decode.h"

#include "internal/base/number.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <simdjson.h>

#include "internal/base/unicode.h"
#include "internal/ch/internal_value.h"

namespace orvanel::ch {

namespace ondemand = simdjson::ondemand;

namespace {

using Rep = ValueAccess::Rep;
using EntryRep = ValueAccess::EntryRep;

enum class ColumnKind { kPlain, kTime, kFloat };

ColumnKind KindOf(std::string_view type) {
  if (type.starts_with("DateTime") || type.starts_with("Nullable(DateTime") ||
      type.starts_with("Date")) {
    return ColumnKind::kTime;
  }
  if (type.find("Float") != std::string_view::npos) return ColumnKind::kFloat;
  return ColumnKind::kPlain;
}

// Whether a column of this type holds scalars only, so that its rows are
// worth reading by Builder::FlatRow.
bool ScalarType(std::string_view type) {
  for (std::string_view nested : {"Array", "Map", "Tuple", "JSON", "Object", "Nested", "Variant", "Dynamic"}) {
    if (type.find(nested) != std::string_view::npos) return false;
  }
  return true;
}

// ---- digits read eight at a time ----

[[gnu::always_inline]] inline uint64_t LoadWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// How many of the word's bytes, from the first, are decimal digits.
[[gnu::always_inline]] inline unsigned DigitPrefix(uint64_t w) {
  uint64_t high = (w & 0xF0F0F0F0F0F0F0F0) ^ 0x3030303030303030;
  // A carry out of a non-digit byte only reaches the bytes after it.
  uint64_t past9 = ((w + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) ^ 0x3030303030303030;
  uint64_t bad = high | past9;
  return bad ? static_cast<unsigned>(__builtin_ctzll(bad)) >> 3 : 8;
}

// The value of the word's first k (1 to 8) bytes, all digits.
[[gnu::always_inline]] inline uint64_t DigitsValue(uint64_t w, unsigned k) {
  // A borrow from a byte past the digits only reaches the bytes after it,
  // which the shift drops.
  w = (w - 0x3030303030303030) << (8 * (8 - k));
  w = (w * 10 + (w >> 8)) & 0x00FF00FF00FF00FF;
  w = (w * 100 + (w >> 16)) & 0x0000FFFF0000FFFF;
  return (w * 10000 + (w >> 32)) & 0xFFFFFFFF;
}

constexpr uint64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// ---- times ----

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// "YYYY-MM-DD" at the start of s.
bool ParseDate(std::string_view s, int& y, int& mo, int& d) {
  if (!Digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, mo) ||
      s[7] != '-' || !Digits(s, 8, 2, d)) {
    return false;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1) return false;
  int max = kDays[mo - 1] + (mo == 2 && LeapYear(y) ? 1 : 0);
  return d <= max;
}

// "HH:MM:SS" at pos, then an optional fraction of 1 to 9 digits when allowed.
bool ParseClock(std::string_view s, size_t& pos, bool fraction, int& h, int& mi, int& sec,
                int64_t& nanos) {
  if (!Digits(s, pos, 2, h) || pos + 8 > s.size() || s[pos + 2] != ':' ||
      !Digits(s, pos + 3, 2, mi) || s[pos + 5] != ':' || !Digits(s, pos + 6, 2, sec)) {
    return false;
  }
  if (h > 23 || mi > 59 || sec > 59) return false;
  pos += 8;
  nanos = 0;
  if (fraction && pos < s.size() && s[pos] == '.') {
    size_t n = 0;
    int64_t v = 0;
    ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (++n > 9) return false;
      v = v * 10 + (s[pos] - '0');
      ++pos;
    }
    if (n == 0) return false;
    for (size_t i = n; i < 9; ++i) v *= 10;
    nanos = v;
  }
  return true;
}

// A point in time as seconds since the epoch and nanoseconds past them.
struct Instant {
  int64_t secs = 0;
  int64_t nanos = 0;
};

Instant MakeTime(int y, int mo, int d, int h, int mi, int sec, int64_t nanos, int offset) {
  return {DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset, nanos};
}

// RFC 3339 with zone, with or without a fraction.
bool ParseRFC3339Form(std::string_view s, bool fraction, Instant& out) {
  int y, mo, d, h, mi, sec;
  int64_t nanos;
  if (!ParseDate(s, y, mo, d) || s.size() < 11 || s[10] != 'T') return false;
  size_t pos = 11;
  if (!ParseClock(s, pos, fraction, h, mi, sec, nanos)) return false;
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 6 > s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return false;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return false;
  }
  if (pos != s.size()) return false;
  out = MakeTime(y, mo, d, h, mi, sec, nanos, offset);
  return true;
}

// "YYYY-MM-DD HH:MM:SS[.fraction]", read as UTC.
bool ParseSpaceForm(std::string_view s, bool fraction, Instant& out) {
  int y, mo, d, h, mi, sec;
  int64_t nanos;
  if (!ParseDate(s, y, mo, d) || s.size() < 11 || s[10] != ' ') return false;
  size_t pos = 11;
  if (!ParseClock(s, pos, fraction, h, mi, sec, nanos) || pos != s.size()) return false;
  out = MakeTime(y, mo, d, h, mi, sec, nanos, 0);
  return true;
}

// A word's bytes against a pattern of digits ('D') and fixed bytes.
struct WordPattern {
  uint64_t expect = 0;  // '0' for a digit, else the byte itself
  uint64_t high = 0;    // bits that must be clear after the xor: 0xF0 for a digit, else 0xFF
  uint64_t six = 0;     // 0x06 for a digit: a digit plus six stays below 0x10
  uint64_t top = 0;     // 0xF0 for a digit
};

constexpr WordPattern Pattern(const char (&p)[9]) {
  WordPattern w;
  for (int i = 0; i < 8; ++i) {
    bool digit = p[i] == 'D';
    w.expect |= uint64_t{static_cast<unsigned char>(digit ? '0' : p[i])} << (8 * i);
    w.high |= uint64_t{digit ? 0xF0u : 0xFFu} << (8 * i);
    w.six |= uint64_t{digit ? 0x06u : 0u} << (8 * i);
    w.top |= uint64_t{digit ? 0xF0u : 0u} << (8 * i);
  }
  return w;
}

// The 8 bytes at p with each digit's value in its byte; `bad` gains a bit
// where they do not fit the pattern. A carry from adding six can only leave a
// byte that already failed the first test.
uint64_t FitWord(const unsigned char* p, const WordPattern& pat, uint64_t& bad) {
  static_assert(std::endian::native == std::endian::little, "patterns are for little-endian words");
  uint64_t w;
  std::memcpy(&w, p, 8);
  uint64_t x = w ^ pat.expect;
  bad |= (x & pat.high) | ((x + pat.six) & pat.top);
  return x;
}

unsigned Two(uint64_t x, int i) {
  return static_cast<unsigned>((x >> (8 * i)) & 0xFF) * 10 + static_cast<unsigned>((x >> (8 * i + 8)) & 0xFF);
}

// Days from 1970-01-01 for years 0 to 9999, with multiplications only: the
// year counts from March and is moved 400 years on, so nothing is negative.
int64_t DaysSinceEpoch(unsigned y, unsigned m, unsigned d) {
  static constexpr uint16_t kFromMarch[] = {306, 337, 0, 31, 61, 92, 122, 153, 184, 214, 245, 275};
  unsigned yy = y + 400 - (m <= 2);
  int64_t days = int64_t{yy} * 365 + yy / 4 - yy / 100 + yy / 400 + kFromMarch[m - 1] + d - 1;
  return days - 719468 - 146097;
}

// The form the engine writes, "YYYY-MM-DDTHH:MM:SS[.fraction]Z", and
// ClickHouse's own "YYYY-MM-DD HH:MM:SS[.fraction]", read a word at a time
// without the bounds checks of the general forms; false leaves it to them.
bool ParseUTCForm(std::string_view s, Instant& out) {
  const bool zoned = !s.empty() && s.back() == 'Z';
  if (s.size() < (zoned ? 20u : 19u)) return false;
  const auto* c = reinterpret_cast<const unsigned char*>(s.data());
  static constexpr WordPattern kDate = Pattern("DDDD-DD-"), kDay = Pattern("DDTDD:DD"),
                               kSpaceDay = Pattern("DD DD:DD"), kClock = Pattern("DD:DD:DD");
  uint64_t bad = 0;
  uint64_t a = FitWord(c, kDate, bad), b = FitWord(c + 8, zoned ? kDay : kSpaceDay, bad),
           t = FitWord(c + 11, kClock, bad);
  if (bad) return false;
  unsigned y = Two(a, 0) * 100 + Two(a, 2), mo = Two(a, 5), d = Two(b, 0), h = Two(t, 0), mi = Two(t, 3),
           sec = Two(t, 6);
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && LeapYear(static_cast<int>(y)) ? 1u : 0u)) {
    return false;
  }
  if (h > 23 || mi > 59 || sec > 59) return false;
  int64_t nanos = 0;
  size_t last = zoned ? s.size() - 1 : s.size();  // the 'Z', or the end
  if (last > 19) {
    size_t n = last - 20;
    if (c[19] != '.' || n == 0 || n > 9) return false;
    if (n < 9) {
      // The word that ends at `last` holds the fraction in its last n bytes;
      // the bytes before them read as leading zeros.
      uint64_t keep = ~uint64_t{0} << (8 * (8 - n));
      uint64_t w = (LoadWord(s.data() + last - 8) & keep) | (0x3030303030303030 & ~keep);
      if (DigitPrefix(w) != 8) return false;
      nanos = static_cast<int64_t>(DigitsValue(w, 8) * kPow10[9 - n]);
    } else {
      int64_t v = 0;
      for (size_t i = 20; i < last; ++i) {
        if (static_cast<unsigned>(c[i] - '0') > 9u) return false;
        v = v * 10 + (c[i] - '0');
      }
      nanos = v;
    }
  }
  out = {DaysSinceEpoch(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec, nanos};
  return true;
}

bool ParseTime(std::string_view s, Instant& out) {
  if (ParseUTCForm(s, out)) return true;
  if (ParseRFC3339Form(s, true, out) || ParseRFC3339Form(s, false, out) ||
      ParseSpaceForm(s, true, out) || ParseSpaceForm(s, false, out)) {
    return true;
  }
  int y, mo, d;
  if (s.size() == 10 && ParseDate(s, y, mo, d)) {
    out = MakeTime(y, mo, d, 0, 0, 0, 0, 0);
    return true;
  }
  return false;
}

// ---- numbers ----

// strconv.ParseFloat(s, 64); false on syntax or range errors (a value past
// the float64 range).
bool ParseFloat(std::string_view s, double& out) {
  auto v = base::ParseFloat(s, 64);
  if (!v) return false;
  out = *v;
  return true;
}

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// A number past what get_int64 and get_double take, from its text.
Rep ConvertNumber(Arena& arena, std::string_view text) {
  int64_t i;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
  if (ec == std::errc() && ptr == text.data() + text.size()) return ValueAccess::Int(i);
  double d;
  if (ParseFloat(text, d)) return ValueAccess::Float(d);
  return ValueAccess::Text(arena.Text(text), text.size());
}

// Text of a DateTime, Date or Float column; the text is copied only when it stays text.
Rep ConvertKind(Arena& arena, std::string_view text, ColumnKind kind) {
  if (kind == ColumnKind::kTime) {
    Instant t;
    if (ParseTime(text, t)) return ValueAccess::TimeOf(t.secs, t.nanos);
  } else if (kind == ColumnKind::kFloat) {
    if (text == "nan") return ValueAccess::Scalar(Value::Kind::kNull);
    double d;
    if (text != "inf" && text != "-inf" && ParseFloat(text, d)) return ValueAccess::Float(d);
  }
  return ValueAccess::Text(arena.Text(text), text.size());
}

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJSONNumber(std::string_view s) {
  size_t i = 0, n = s.size();
  auto digits = [&] {
    size_t b = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i > b;
  };
  if (i < n && s[i] == '-') ++i;
  if (i < n && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

// More than 19 digits before the exponent. simdjson's get_double misreads
// some of these (0.95000000000000000000 as 0.0277), so they go by the text.
bool LongMantissa(std::string_view s) {
  size_t digits = 0;
  for (char c : s) {
    if (c == 'e' || c == 'E') break;
    digits += c >= '0' && c <= '9';
  }
  return digits > 19;
}


// A JSON number at p that is an integer of up to 15 digits, or a decimal
// without exponent of up to 15 digits in all: those are exact (the decimal as
// one correctly rounded division, as any correct reader gives it). Gives the
// end of its digits, or nullptr for everything else, left to simdjson. The
// number lies in a buffer padded past its end, so words may be read past it.
[[gnu::always_inline]] inline const char* NumberAt(const char* p, Rep& out) {
  bool negative = *p == '-';
  p += negative;
  uint64_t w = LoadWord(p);
  unsigned k = DigitPrefix(w);
  if (k == 0 || (k > 1 && *p == '0')) return nullptr;
  uint64_t u;
  if (k < 8) {
    u = DigitsValue(w, k);
  } else {
    uint64_t w2 = LoadWord(p + 8);
    unsigned k2 = DigitPrefix(w2);
    if (k2 == 8) return nullptr;
    u = DigitsValue(w, 8);
    if (k2 > 0) u = u * kPow10[k2] + DigitsValue(w2, k2);
    k += k2;
  }
  const char* q = p + k;
  unsigned fraction = 0;
  if (*q == '.') {
    uint64_t w3 = LoadWord(q + 1);
    fraction = DigitPrefix(w3);
    if (fraction == 0 || fraction == 8 || k + fraction > 15) return nullptr;
    u = u * kPow10[fraction] + DigitsValue(w3, fraction);
    q += 1 + fraction;
  } else if (k > 15) {
    return nullptr;
  }
  if (fraction == 0 && negative && u == 0) {
    // Only a float is written -0 (an integer's zero is 0, a Dynamic's
    // too): it stays the float -0, as the engine's own.
    out = ValueAccess::Float(-0.0);
  } else if (fraction == 0) {
    out = ValueAccess::Int(negative ? -static_cast<int64_t>(u) : static_cast<int64_t>(u));
  } else {
    double d = static_cast<double>(u) / static_cast<double>(kPow10[fraction]);
    out = ValueAccess::Float(negative ? -d : d);
  }
  return q;
}

[[gnu::always_inline]] inline bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A JSON number token (blanks after it allowed) of NumberAt's forms. The
// token ends at the next structural character, so no '.' lies at its end.
[[gnu::always_inline]] inline bool FastNumber(std::string_view token, Rep& out) {
  const char* end = token.data() + token.size();
  const char* q = NumberAt(token.data(), out);
  if (!q) return false;
  while (q < end && Blank(*q)) ++q;
  return q == end;
}

// Where the first '"', backslash or control character lies at or after p (a
// buffer padded past limit), or limit when none lies before it.
[[gnu::always_inline]] inline const char* QuoteOrEscape(const char* p, const char* limit) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  for (; p < limit; p += 8) {
    uint64_t w = LoadWord(p);
    uint64_t q = w ^ (kOnes * '"'), b = w ^ (kOnes * '\\');
    // The lowest flagged byte is the first match (flags above it may be
    // false); a byte below 0x20 borrows from its own top bit.
    uint64_t hit = ((q - kOnes) & ~q & kHigh) | ((b - kOnes) & ~b & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh);
    if (hit) {
      const char* at = p + (__builtin_ctzll(hit) >> 3);
      return at < limit ? at : limit;
    }
  }
  return limit;
}

// Comparisons of short map keys, without a call for most.
bool Less(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

bool Same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() > 16) return a == b;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Turns on-demand values into values in the arena. The members of lists and
// maps gather on stacks shared by all depths, then move to the arena in one
// piece of their final size.
class Builder {
 public:
  Builder(Arena& arena, const ondemand::parser& parser) : arena_(arena), parser_(parser) {}

  // The converted value; on failure err is set and the value is to be dropped.
  // Values go by reference and reps are stored a word at a time: copies of
  // these small structs through the stack stall on the stores before them.
  Rep Convert(ondemand::value& v, ColumnKind kind, simdjson::error_code& err) {
    ondemand::json_type t;
    if ((err = v.type().get(t))) return {};
    switch (t) {
      case ondemand::json_type::string:
        return String(v, kind, err);
      case ondemand::json_type::number:
        return Number(v, err);
      case ondemand::json_type::object: {
        ondemand::object obj;
        if ((err = v.get_object().get(obj))) return {};
        return Object(obj, err);
      }
      case ondemand::json_type::array: {
        ondemand::array arr;
        if ((err = v.get_array().get(arr))) return {};
        size_t start = items_.size();
        Rep out;
        if (!(err = Elements(arr, nullptr))) {
          out = ValueAccess::List(arena_, items_.data() + start, items_.size() - start);
        }
        items_.resize(start);
        return out;
      }
      case ondemand::json_type::boolean: {
        bool b = false;
        err = v.get_bool().get(b);
        return ValueAccess::Bool(b);
      }
      case ondemand::json_type::null: {
        bool is_null = false;
        if (!(err = v.is_null().get(is_null)) && !is_null) err = simdjson::INCORRECT_TYPE;
        return ValueAccess::Scalar(Value::Kind::kNull);
      }
    }
    err = simdjson::INCORRECT_TYPE;
    return {};
  }

  // The elements of an array, pushed on the item stack; the caller takes
  // them and pops them. Row values are converted by their column's kind.
  simdjson::error_code Elements(ondemand::array arr, const std::vector<ColumnKind>* kinds) {
    size_t i = 0;
    simdjson::error_code err = simdjson::SUCCESS;
    for (auto el : arr) {
      if ((err = el.error())) return err;
      ondemand::value& v = el.value_unsafe();
      // Numbers, most of a stats row, go straight from the token: the call
      // through the type switch costs as much as reading them.
      std::string_view token = v.raw_json_token();
      Rep r;
      if (char c = token[0]; (c >= '0' && c <= '9') || c == '-') {
        if (!FastNumber(token, r)) r = SlowNumber(v, err);
      } else {
        ColumnKind kind = kinds && i < kinds->size() ? (*kinds)[i] : ColumnKind::kPlain;
        r = Convert(v, kind, err);
      }
      if (err) return err;
      Rep& slot = items_.emplace_back();
      slot.head = r.head;
      slot.u.i = r.u.i;
      ++i;
    }
    return err;
  }

  std::vector<Rep>& items() { return items_; }

  // A number at p past NumberAt's forms but without exponent (a Float64
  // average, a big UInt64), as SlowNumber reads it: an integer that fits
  // int64 as itself, anything else as the nearest double, which simdjson's
  // get_double gives within 19 digits and ConvertNumber (Go's ParseFloat)
  // past them. Gives its end, or nullptr.
  static const char* LongNumberAt(const char* p, const char* limit, Rep& out) {
    const char* from = p;
    if (*p == '-') ++p;
    const char* digits = p;
    while (p < limit && *p >= '0' && *p <= '9') ++p;
    if (p == digits || (*digits == '0' && p - digits > 1)) return nullptr;
    bool integer = true;
    if (p < limit && *p == '.') {
      integer = false;
      const char* fraction = ++p;
      while (p < limit && *p >= '0' && *p <= '9') ++p;
      if (p == fraction) return nullptr;
    }
    if (p < limit && (*p == 'e' || *p == 'E')) return nullptr;
    std::string_view text(from, static_cast<size_t>(p - from));
    if (integer) {
      int64_t i;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
      if (ec == std::errc() && end == text.data() + text.size()) {
        out = ValueAccess::Int(i);
        return p;
      }
    }
    // Correctly rounded, as both of those are; without exponent the text is
    // also what from_chars reads, and it cannot pass the float range unless
    // very long, which is left to simdjson.
    double d;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec != std::errc() || end != text.data() + text.size()) return nullptr;
    out = ValueAccess::Float(d);
    return p;
  }

  // A row of scalars read straight from its text at p (its '['), its values
  // pushed on the item stack as Elements would push them, without simdjson:
  // most stats rows. Accepts only valid JSON that the paths above read the
  // same way, given UTF-8 text (checked by the caller); gives the end of the
  // row, or nullptr, with the stack as it was, leaving the row to simdjson:
  // escapes, nesting, long and exponent numbers and every error. The text
  // lies in a buffer padded past limit.
  const char* FlatRow(const char* p, const char* limit, const std::vector<ColumnKind>& kinds) {
    const size_t start = items_.size();
    auto fail = [&]() -> const char* {
      items_.resize(start);
      return nullptr;
    };
    ++p;
    while (p < limit && Blank(*p)) ++p;
    if (p < limit && *p == ']') return p + 1;
    for (size_t i = 0;; ++i) {
      if (p >= limit) return fail();
      Rep r;
      char c = *p;
      if (c == '"') {
        const char* q = QuoteOrEscape(p + 1, limit);
        if (q >= limit || *q != '"') return fail();
        std::string_view text(p + 1, static_cast<size_t>(q - p - 1));
        if (text.size() > UINT32_MAX) return fail();
        ColumnKind kind = i < kinds.size() ? kinds[i] : ColumnKind::kPlain;
        r = kind == ColumnKind::kPlain ? ValueAccess::Text(arena_.Text(text), text.size())
                                       : ConvertKind(arena_, text, kind);
        p = q + 1;
      } else if ((c >= '0' && c <= '9') || c == '-') {
        const char* q = NumberAt(p, r);
        p = q ? q : LongNumberAt(p, limit, r);
        if (!p) return fail();
      } else if (c == 'n' && std::memcmp(p, "null", 4) == 0) {
        r = ValueAccess::Scalar(Value::Kind::kNull);
        p += 4;
      } else if (c == 't' && std::memcmp(p, "true", 4) == 0) {
        r = ValueAccess::Bool(true);
        p += 4;
      } else if (c == 'f' && std::memcmp(p, "false", 5) == 0) {
        r = ValueAccess::Bool(false);
        p += 5;
      } else {
        return fail();
      }
      Rep& slot = items_.emplace_back();
      slot.head = r.head;
      slot.u.i = r.u.i;
      while (p < limit && Blank(*p)) ++p;
      if (p >= limit) return fail();
      if (*p == ']') return p + 1;
      if (*p != ',') return fail();
      ++p;
      while (p < limit && Blank(*p)) ++p;
    }
  }

  // Rows of one answer have their map keys in the same order: keys are
  // shared with the row before when they match.
  void NextRow() { key_index_ = 0; }

 private:
  Rep String(ondemand::value& v, ColumnKind kind, simdjson::error_code& err) {
    if (kind == ColumnKind::kTime) {
      // The time straight from the token when it reads as one there: a time
      // holds no backslash, so its text is the token's, unescaped or not.
      std::string_view token = TrimRight(v.raw_json_token());
      Instant t;
      if (token.size() >= 2 && token.back() == '"' && ParseTime(token.substr(1, token.size() - 2), t)) {
        return ValueAccess::TimeOf(t.secs, t.nanos);
      }
    }
    if (kind != ColumnKind::kPlain) {
      std::string_view s;
      if ((err = v.get_string().get(s))) return {};
      if (s.size() > UINT32_MAX) {
        err = simdjson::CAPACITY;
        return {};
      }
      return ConvertKind(arena_, s, kind);
    }
    // Unescaped straight into the arena: the token (quotes and blanks up to
    // the next structural character) bounds the text, and the unescaper
    // writes whole blocks past its end.
    size_t room = v.raw_json_token().size() + simdjson::SIMDJSON_PADDING;
    ondemand::raw_json_string raw;
    if ((err = v.get_raw_json_string().get(raw))) return {};
    char* dst = arena_.Reserve(room);
    auto* end = reinterpret_cast<uint8_t*>(dst);
    std::string_view s;
    if ((err = parser_.unescape(raw, end).get(s))) return {};
    if (s.size() > UINT32_MAX) {
      err = simdjson::CAPACITY;
      return {};
    }
    if (s.empty()) return ValueAccess::Text(nullptr, 0);
    arena_.Commit(s.size());
    return ValueAccess::Text(dst, s.size());
  }

  Rep Number(ondemand::value& v, simdjson::error_code& err) {
    // Plain integers and short decimals straight from the token, which the
    // array or object around it then skips; the rest through simdjson.
    Rep out;
    if (FastNumber(v.raw_json_token(), out)) return out;
    return SlowNumber(v, err);
  }

  Rep SlowNumber(ondemand::value& v, simdjson::error_code& err) {
    // Integers from their exact text; other numbers read as Go's ParseFloat
    // would (simdjson rounds correctly up to 19 digits); longer ones and the
    // rare rest (past the integer or float range) through the slow path on
    // the raw text.
    int64_t i;
    auto e = v.get_int64().get(i);
    if (!e) return ValueAccess::Int(i);
    std::string_view raw = TrimRight(v.raw_json_token());
    double d;
    if ((e == simdjson::INCORRECT_TYPE || e == simdjson::NUMBER_OUT_OF_RANGE) &&
        !LongMantissa(raw) && !v.get_double().get(d)) {
      return ValueAccess::Float(d);
    }
    if (!IsJSONNumber(raw)) {
      err = simdjson::NUMBER_ERROR;
      return {};
    }
    return ConvertNumber(arena_, raw);
  }

  Rep Object(ondemand::object obj, simdjson::error_code& err) {
    size_t start = entries_.size();
    bool sorted = true;
    for (auto fr : obj) {
      if ((err = fr.error())) break;
      ondemand::field& field = fr.value_unsafe();
      std::string_view key = KnownKey(field.key());
      // Stage 1 has checked that the key is closed.
      if (key.data() == nullptr) {
        if ((err = field.unescaped_key().get(key))) break;
        key = SharedKey(key);
      }
      if (entries_.size() > start && !Less(Key(entries_.back()), key)) sorted = false;
      Rep value = Convert(field.value(), ColumnKind::kPlain, err);
      if (err) break;
      EntryRep& e = entries_.emplace_back();
      e.key.head = Rep::Head(Value::Kind::kText, static_cast<uint32_t>(key.size()));
      e.key.u.s = key.data();
      e.value.head = value.head;
      e.value.u.i = value.u.i;
    }
    if (err) {
      entries_.resize(start);
      return {};
    }
    auto first = entries_.begin() + static_cast<ptrdiff_t>(start);
    if (!sorted) {
      // The engine writes keys sorted; other input is ordered here, and of
      // equal keys the later wins.
      std::stable_sort(first, entries_.end(),
                       [](const EntryRep& x, const EntryRep& y) { return Key(x) < Key(y); });
      auto last = entries_.end();
      auto kept = first;
      for (auto it = first; it != last; ++it) {
        if (it + 1 != last && Key(it[1]) == Key(*it)) continue;
        *kept++ = *it;
      }
      entries_.erase(kept, last);
    }
    Rep out = ValueAccess::Map(arena_, entries_.data() + start, entries_.size() - start);
    entries_.resize(start);
    return out;
  }

  // The key at the same place in the row before, when the raw key is that
  // key unchanged (then it needs no unescaping); else a null view, and the
  // place is left for SharedKey.
  std::string_view KnownKey(ondemand::raw_json_string raw) {
    size_t i = key_index_;
    if (i >= keys_.size() || !keys_[i].plain) return {};
    const KnownKeyAt& k = keys_[i];
    std::string_view known = k.key;
    const char* p = raw.raw();
    // Known keys hold no quote, so a match ends at or before the raw key's
    // closing quote; up to the padding past it the bytes can be read at once:
    // the first 16 as two words against the key's own, the rest (long keys
    // only) byte by byte.
    uint64_t w0, w1;
    std::memcpy(&w0, p, 8);
    std::memcpy(&w1, p + 8, 8);
    if ((((w0 ^ k.word[0]) & k.mask[0]) | ((w1 ^ k.word[1]) & k.mask[1])) != 0) return {};
    for (size_t j = 16; j < known.size(); ++j) {
      if (p[j] != known[j]) return {};
    }
    if (p[known.size()] != '"') return {};
    ++key_index_;
    return known;
  }

  // The key in the arena: the one at the same place in the row before, when
  // it matches, else a new copy.
  std::string_view SharedKey(std::string_view key) {
    size_t i = key_index_++;
    if (i < keys_.size() && Same(keys_[i].key, key)) return keys_[i].key;
    std::string_view copy(arena_.Text(key), key.size());
    bool plain = key.find_first_of("\\\"") == std::string_view::npos;
    if (i < keys_.size()) {
      keys_[i] = KnownKeyAt(copy, plain);
    } else if (i < kMaxSharedKeys) {
      keys_.push_back(KnownKeyAt(copy, plain));
    }
    return copy;
  }

  static std::string_view Key(const EntryRep& e) { return {e.key.u.s, e.key.size()}; }

  static constexpr size_t kMaxSharedKeys = 256;
  Arena& arena_;
  const ondemand::parser& parser_;
  std::vector<Rep> items_;
  std::vector<EntryRep> entries_;
  struct KnownKeyAt {
    KnownKeyAt(std::string_view k, bool p) : key(k), plain(p) {
      static_assert(std::endian::native == std::endian::little, "masks are for little-endian words");
      char head[16] = {};
      const size_t n = std::min<size_t>(k.size(), 16);
      std::memcpy(head, k.data(), n);
      std::memcpy(word, head, 16);
      auto ones = [](size_t bytes) { return bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1; };
      mask[0] = ones(n);
      mask[1] = n > 8 ? ones(n - 8) : 0;
    }
    std::string_view key;
    bool plain;  // no quote or backslash: its raw form is itself
    // The key's first 16 bytes as words (zero past its end) and the masks of
    // the bytes it has, in the order the bytes lie in memory.
    uint64_t word[2];
    uint64_t mask[2];
  };
  std::vector<KnownKeyAt> keys_;  // by place in the row
  size_t key_index_ = 0;
};

}  // namespace

Value ConvertText(std::string text, std::string_view type) {
  Arena arena;
  return ValueAccess::Own(ConvertKind(arena, text, KindOf(type)));
}

struct Decoder::Impl {
  int64_t byte_cap = 0;
  std::string buf;        // unparsed bytes; capacity kept SIMDJSON_PADDING past size
  int64_t buf_base = 0;   // offset in the answer of buf[0]
  size_t start = 0;       // first unparsed byte of buf
  // In a region being parsed after a UTF-8 repair: the end of each line in
  // buf and the bytes the repair added after it, which buf_base leaves out.
  std::vector<std::pair<size_t, size_t>> repaired_lines;
  size_t scan = 0;        // where the search for the last newline resumes
  ondemand::parser parser;
  // The rows' storage, shared by every row of the result.
  std::shared_ptr<Arena> arena = std::make_shared<Arena>();
  std::shared_ptr<const void> storage = arena;
  Builder builder{*arena, parser};
  int headers = 0;
  std::vector<ColumnKind> kinds;
  bool flat = true;  // rows are tried by Builder::FlatRow first
  size_t flat_tried = 0, flat_missed = 0;
  Result result;
  bool stopped = false;
  std::optional<base::Error> error;

  Impl() { parser.threaded = false; }

  void Fail(std::string why) {
    error = base::Error("decoding ClickHouse response: " + std::move(why));
    stopped = true;
  }

  void Append(std::string_view chunk) {
    if (start > 0 && (start == buf.size() || start * 2 > buf.size())) {
      buf.erase(0, start);
      buf_base += static_cast<int64_t>(start);
      scan -= start;
      start = 0;
    }
    size_t need = buf.size() + chunk.size() + simdjson::SIMDJSON_PADDING;
    if (buf.capacity() < need) buf.reserve(std::max(need, buf.capacity() * 2));
    buf.append(chunk);
  }

  template <typename Doc>
  bool Header(Doc& doc) {
    ondemand::array arr;
    if (auto err = doc.get_array().get(arr)) {
      Fail(err == simdjson::INCORRECT_TYPE ? "header is not a JSON array"
                                           : simdjson::error_message(err));
      return false;
    }
    std::vector<std::string>& out = headers == 0 ? result.columns : result.types;
    for (auto el : arr) {
      ondemand::value v;
      Rep conv;
      simdjson::error_code err = el.get(v);
      if (!err) conv = builder.Convert(v, ColumnKind::kPlain, err);
      if (err) {
        Fail(simdjson::error_message(err));
        return false;
      }
      Value value = ValueAccess::Own(conv);
      out.push_back(value.is_text() ? std::string(value.text()) : value.String());
    }
    if (++headers == 2) {
      for (const auto& t : result.types) {
        kinds.push_back(KindOf(t));
        if (!ScalarType(t)) flat = false;
      }
    }
    return true;
  }

  // One row; end is the answer's byte count consumed through it.
  template <typename Doc>
  bool Row(Doc& doc, int64_t end) {
    ondemand::array arr;
    if (auto err = doc.get_array().get(arr)) {
      Fail(err == simdjson::INCORRECT_TYPE ? "row is not a JSON array"
                                           : simdjson::error_message(err));
      return false;
    }
    std::vector<Rep>& items = builder.items();
    items.clear();
    builder.NextRow();
    if (auto err = builder.Elements(arr, &kinds)) {
      Fail(simdjson::error_message(err));
      return false;
    }
    return Keep(end);
  }

  // The row on the item stack, unless it passes the byte cap.
  bool Keep(int64_t end) {
    std::vector<Rep>& items = builder.items();
    if (byte_cap > 0 && end > byte_cap) {
      result.truncated = true;
      stopped = true;
      return false;
    }
    result.rows.push_back(ValueAccess::MakeRow(*arena, items.data(), items.size(), storage));
    return true;
  }

  // Rows one a line read by Builder::FlatRow, from start up to end, with no
  // pass of simdjson at all once the region is known to be UTF-8; a line it
  // cannot read goes to simdjson alone, and the rest of the region too when
  // that line is no whole value. Answers whose rows keep failing it (escaped
  // texts) stop trying. False when reading should stop.
  bool FlatLines(size_t end, bool last) {
    const char* region = buf.data() + start;
    const char* limit = buf.data() + end;
    if (!simdjson::validate_utf8(region, end - start)) return true;
    for (const char* p = region; p < limit;) {
      const char* line = p;
      while (p < limit && Blank(*p)) ++p;
      if (p == limit) {
        start = end;
        break;
      }
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(limit - p)));
      const char* line_end = nl ? nl : limit;
      std::vector<Rep>& items = builder.items();
      items.clear();
      ++flat_tried;
      const char* q = *p == '[' ? builder.FlatRow(p, line_end, kinds) : nullptr;
      while (q && q < line_end && Blank(*q)) ++q;
      const size_t next = static_cast<size_t>((nl ? nl + 1 : limit) - buf.data());
      if (q != line_end) {
        start = static_cast<size_t>(line - buf.data());
        if (++flat_missed >= 8 && flat_missed * 4 > flat_tried) {
          flat = false;
          return true;
        }
        if (!Stream(next, last && next == end, false)) return false;
        if (start != next) return true;
        p = buf.data() + next;
        continue;
      }
      p = buf.data() + next;
      start = next;
      if (!Keep(Consumed(start, false))) return false;
    }
    return true;
  }

  // ClickHouse's JSON answers carry stored bytes as they are, UTF-8 or not
  // (it does not validate by default). Each byte that is not UTF-8 becomes
  // U+FFFD, as the engine's own JSON reading does, instead of failing the
  // whole answer. Rewrites buf[start, end) and gives its new end.
  size_t RepairUTF8(size_t end) {
    std::string_view in(buf.data() + start, end - start);
    // Line by line, to know what the repair added before each line's end
    // (no sequence spans a newline, so this repairs as the whole would).
    std::string fixed;
    fixed.reserve(in.size() + 16);
    repaired_lines.clear();
    for (size_t from = 0; from < in.size();) {
      size_t nl = in.find('\n', from);
      size_t to = nl == std::string_view::npos ? in.size() : nl + 1;
      fixed += base::ReplaceInvalidUTF8(in.substr(from, to - from));
      repaired_lines.emplace_back(start + fixed.size(), fixed.size() - to);
      from = to;
    }
    const size_t grown = fixed.size() - in.size();
    for (auto& line : repaired_lines) line.second = grown - line.second;
    if (buf.capacity() < buf.size() + grown + simdjson::SIMDJSON_PADDING) {
      buf.reserve(buf.size() + grown + simdjson::SIMDJSON_PADDING);
    }
    buf.replace(start, in.size(), fixed);
    // Byte counts stay those of the answer as it came.
    buf_base -= static_cast<int64_t>(grown);
    scan += grown;
    return start + fixed.size();
  }

  // The answer's byte count through buf position pos, the end of a line or
  // of the region being parsed.
  int64_t Consumed(size_t pos, bool repaired) const {
    int64_t n = buf_base + static_cast<int64_t>(pos);
    if (repaired) {
      auto it = std::lower_bound(repaired_lines.begin(), repaired_lines.end(),
                                 std::pair<size_t, size_t>(pos, 0));
      if (it != repaired_lines.end()) n += static_cast<int64_t>(it->second);
    }
    return n;
  }

  // Parses the values in buf[start, end); a value cut off at `end` stays for
  // the next call unless `last`.
  bool Parse(size_t end, bool last, bool repaired = false) {
    if (flat && headers == 2 && !repaired && start < end && !FlatLines(end, last)) return false;
    return Stream(end, last, repaired);
  }

  // Parses the values in buf[start, end) with simdjson, as Parse.
  bool Stream(size_t end, bool last, bool repaired) {
    size_t len = end - start;
    if (len == 0) return true;
    const char* region = buf.data() + start;
    ondemand::document_stream stream;
    if (auto err = parser.iterate_many(region, len, std::max<size_t>(len, 4096)).get(stream)) {
      Fail(simdjson::error_message(err));
      return false;
    }
    bool first = true;
    for (auto it = stream.begin(); it != stream.end(); ++it, first = false) {
      ondemand::document_reference doc;
      if (auto err = (*it).get(doc)) {
        // The whole region is one batch, so a UTF-8 fault shows before any
        // of its rows is taken.
        if (err == simdjson::UTF8_ERROR && first && !repaired) return Parse(RepairUTF8(end), last, true);
        Fail(simdjson::error_message(err));
        return false;
      }
      size_t through = 0;
      if (byte_cap > 0) {
        size_t doc_end = it.current_index() + it.source().size();
        const void* nl = std::memchr(region + doc_end, '\n', len - doc_end);
        through = nl ? static_cast<const char*>(nl) - region + 1 : len;
      }
      bool ok = headers < 2 ? Header(doc) : Row(doc, Consumed(start + through, repaired));
      if (!ok) return false;
    }
    size_t cut = stream.truncated_bytes();
    if (cut > 0 && last) {
      Fail("unexpected end of JSON input");
      return false;
    }
    start = end - cut;
    return true;
  }

  bool Feed(std::string_view chunk) {
    if (stopped) return false;
    Append(chunk);
    const char* base = buf.data();
    const char* nl = static_cast<const char*>(memrchr(base + scan, '\n', buf.size() - scan));
    scan = buf.size();
    if (!nl) return true;
    return Parse(nl - base + 1, false);
  }

  base::Result<Result> Finish() {
    if (!stopped && start < buf.size()) {
      size_t s = buf.size();
      if (buf.capacity() < s + simdjson::SIMDJSON_PADDING) buf.reserve(s + simdjson::SIMDJSON_PADDING);
      Parse(s, true);
    }
    if (error) return std::unexpected(*error);
    if (headers < 2) return base::Fail("ClickHouse response had no header");
    return std::move(result);
  }
};

Decoder::Decoder(int64_t byte_cap) : impl_(std::make_unique<Impl>()) {
  impl_->byte_cap = byte_cap;
}
Decoder::~Decoder() = default;

bool Decoder::Feed(std::string_view chunk) { return impl_->Feed(chunk); }
base::Result<Result> Decoder::Finish() { return impl_->Finish(); }

}  // namespace orvanel::ch
