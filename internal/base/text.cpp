/*
 * Converts strings, durations, times, floats, base64 and hex to text and back with the results of
 * Go's standard library, and adds small escapers for URLs, HTML, PEM, mount fields and shell
 * words. Quoting runs through QuoteWith and AppendEscapedRune; times get their calendar fields
 * from wallClockOf; floats are first reduced to decimal digits by ToDigits and then laid out by
 * FmtE or FmtF. The parsers consume a view from the front and return an error at the first piece
 * they cannot read. The functions keep no changing state between calls; the base64 tables are
 * built once and then just read.
 */
#include "internal/base/text.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "internal/base/unicode.h"

namespace orvanel::base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out.push_back(kLowerHex[c >> 4]);
  out.push_back(kLowerHex[c & 0xF]);
}

// strconv.appendEscapedRune.
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // Just the quote in use is escaped, so Quote leaves a single quote bare and QuoteRune leaves a
  // double quote bare.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out.push_back(static_cast<char>(r));
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  // The short escapes come before the \xNN form, so a tab becomes \t and not \x09.
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    AppendHexByte(out, static_cast<unsigned char>(r));
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out.push_back(kLowerHex[(r >> s) & 0xF]);
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out.push_back(kLowerHex[(r >> s) & 0xF]);
  }
}

std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t r = c;
    size_t w = 1;
    if (c >= 0x80) r = DecodeRune(s.substr(i), &w);
    // An error rune of width 1 marks a byte that is not valid UTF-8. It is written as \xNN so its
    // value is kept, whereas a real U+FFFD in the text is three bytes wide and passes as a rune.
    if (w == 1 && r == kRuneError) {
      AppendHexByte(out, c);
      ++i;
      continue;
    }
    AppendEscapedRune(out, r, quote, ascii_only);
    i += w;
  }
  out.push_back(quote);
  return out;
}

// The time package's own quoting: non-ASCII and control bytes as \xNN.
std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c < ' ') {
      // A whole rune is escaped byte by byte, so "é" becomes \xc3\xa9.
      size_t w = 1;
      if (c >= 0x80) DecodeRune(s.substr(i), &w);
      for (size_t j = 0; j < w; ++j) AppendHexByte(out, static_cast<unsigned char>(s[i + j]));
      i += w;
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
    ++i;
  }
  out.push_back('"');
  return out;
}

// The value of a hex digit in either case, or -1 for another character; callers test for a
// negative result before they use it.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error SyntaxError() { return Error("invalid syntax"); }

// strconv.UnquoteChar: one (possibly escaped) character from s.
bool UnquoteChar(std::string_view& s, char quote, std::string& out) {
  // s must not be empty, which the loop in Unquote ensures. On success the character is removed
  // from s and its bytes are added to out.
  unsigned char c = static_cast<unsigned char>(s[0]);
  // The outer quotes are already cut off, so a bare quote here would have ended the literal early.
  if (c == static_cast<unsigned char>(quote) && (quote == '\'' || quote == '"')) return false;
  if (c >= 0x80) {
    size_t w = 0;
    char32_t r = DecodeRune(s, &w);
    // The source bytes are copied instead of the decoded rune, so bytes that are not valid UTF-8
    // come through unchanged.
    out.append(s.substr(0, w));
    (void)r;
    s.remove_prefix(w);
    return true;
  }
  if (c != '\\') {
    out.push_back(static_cast<char>(c));
    s.remove_prefix(1);
    return true;
  }
  // A backslash at the end has nothing to escape.
  if (s.size() <= 1) return false;
  char e = s[1];
  s.remove_prefix(2);
  switch (e) {
    case 'a': out.push_back('\a'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'v': out.push_back('\v'); return true;
    case 'x':
    case 'u':
    case 'U': {
      size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      char32_t v = 0;
      for (size_t j = 0; j < n; ++j) {
        int h = HexVal(s[j]);
        if (h < 0) return false;
        // Eight digits of four bits fill the 32 bits of v exactly, so the shift loses nothing.
        v = (v << 4) | static_cast<char32_t>(h);
      }
      s.remove_prefix(n);
      if (e == 'x') {
        out.push_back(static_cast<char>(v));
        return true;
      }
      if (!ValidRune(v)) return false;
      AppendRune(out, v);
      return true;
    }
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
      int v = e - '0';
      // The switch has taken the first octal digit and two more must follow. For \101 v goes 1, 8,
      // 65, which is "A".
      if (s.size() < 2) return false;
      for (int j = 0; j < 2; ++j) {
        int d = s[j] - '0';
        if (d < 0 || d > 7) return false;
        v = (v << 3) | d;
      }
      s.remove_prefix(2);
      // Three octal digits reach 511, but the result is one byte: \377 is 255 and fits, \400 is
      // 256 and fails.
      if (v > 255) return false;
      out.push_back(static_cast<char>(v));
      return true;
    }
    case '\\': out.push_back('\\'); return true;
    case '\'':
    case '"':
      // Only the quote that encloses the text may be escaped, so \' fails between double quotes.
      if (e != quote) return false;
      out.push_back(e);
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }
std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, '"', true); }

std::string QuoteRune(char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', false);
  out.push_back('\'');
  return out;
}

// Reads a Go literal, its first character choosing the rules: back quotes hold raw text, double
// quotes hold escaped text of whatever length, and single quotes hold exactly one character.
Result<std::string> Unquote(std::string_view s) {
  // A lone quote is both first and last character; without this test it would pass for a pair and
  // the length below would wrap.
  if (s.size() < 2) return Fail(SyntaxError());
  char quote = s.front();
  if (quote != s.back()) return Fail(SyntaxError());
  std::string_view in = s.substr(1, s.size() - 2);
  if (quote == '`') {
    if (in.find('`') != std::string_view::npos) return Fail(SyntaxError());
    std::string out;
    for (char c : in) {
      // Go drops carriage returns from raw literals, so they vanish here too.
      if (c != '\r') out.push_back(c);
    }
    return out;
  }
  if (quote != '"' && quote != '\'') return Fail(SyntaxError());
  if (in.find('\n') != std::string_view::npos) return Fail(SyntaxError());
  std::string out;
  size_t runes = 0;
  while (!in.empty()) {
    if (!UnquoteChar(in, quote, out)) return Fail(SyntaxError());
    ++runes;
    if (quote == '\'' && runes > 1) return Fail(SyntaxError());
  }
  // An empty pair of single quotes skips the loop and is caught here.
  if (quote == '\'' && runes != 1) return Fail(SyntaxError());
  return out;
}

// ---- durations ----

namespace {

// Writes the fraction of v/10^prec into the tail of buf (trailing zeros and a
// bare point omitted); returns the new start and v/10^prec.
size_t FmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // Digits come out from the right, and nothing is written until one is not zero. For v = 1500 and
  // prec = 3 the two zeros are dropped, "5" and the point are written, and v is left at 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Writes v in decimal so that it ends just before buf[w], and returns the new start. Zero needs
// its own case, as the loop would write nothing for it.
size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

// Fills buf from its end towards the front, smallest unit first, with w as the start of the text
// so far. The longest result, -2562047h47m16.854775808s, takes 25 of the 32 bytes.
std::string FormatDuration(Duration d) {
  char buf[32];
  size_t w = sizeof(buf);
  int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  bool neg = n < 0;
  // Negating the unsigned copy is defined for the smallest int64 as well, where negating n would
  // overflow.
  if (neg) u = -u;
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    // Keeps the byte before "s" for the letter of the smaller unit. Zero puts its digit there and
    // becomes "0s".
    --w;
    if (u == 0) {
      buf[w] = '0';
      return std::string(buf + w, sizeof(buf) - w);
    } else if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The micro sign takes two bytes in UTF-8, one more than was kept.
      --w;
      std::memcpy(buf + w, "\xC2\xB5", 2);  // µ
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    // prec is the number of digits below the chosen unit: 1500000 ns has prec 6, so the fraction
    // is ".5", u drops to 1, and the text is "1.5ms".
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    // Larger units appear only when reached, but the smaller ones then stay even at zero: 90 s
    // gives "1m30s" and 3600 s gives "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

// Adds up pairs of number and unit, such as "1h30m" or "1.5s". Units may come in whatever order
// and may repeat, so "1m1m" is two minutes. The sum is kept as an unsigned magnitude and gets its
// sign at the end.
Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto fail = [&](std::string_view what) {
    return Fail("time: " + std::string(what) + " " + TimeQuote(orig));
  };
  // 2^63 is the magnitude of the smallest int64 and one more than the largest, so it is allowed
  // until the sign is applied.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that needs no unit; the sign is already gone, so "-0" and "+0" pass
  // too.
  if (s == "0") return Duration(0);
  if (s.empty()) return fail("invalid duration");
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return fail("invalid duration");
    size_t pl = s.size();
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before the multiplication so that v * 10 cannot wrap; the second test catches a
      // last digit that passes 2^63.
      if (v > kLimit / 10) return fail("invalid duration");
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return fail("invalid duration");
    }
    s.remove_prefix(i);
    // Digits must stand on at least one side of the point: "1.s" and ".5s" are read, ".s" is not.
    bool pre = pl != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t fl = s.size();
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Once f is full, further digits are consumed but not counted. They lie far below a
        // nanosecond, so a long fraction is no error.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        // scale grows with the digits held in f: ".25" gives f = 25 and scale = 100.
        scale *= 10;
      }
      s.remove_prefix(j);
      post = fl != s.size();
    }
    if (!pre && !post) return fail("invalid duration");
    size_t k = 0;
    // The unit runs up to the next digit or point. A space is therefore part of it, and "1 h"
    // fails with an unknown unit.
    for (; k < s.size(); ++k) {
      char c = s[k];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (k == 0) return fail("missing unit in duration");
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    // Microseconds may be spelled with "u", the micro sign U+00B5 or the Greek letter U+03BC.
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") unit = 1000;
    else if (u == "ms") unit = 1000000;
    else if (u == "s") unit = 1000000000ULL;
    else if (u == "m") unit = 60ULL * 1000000000ULL;
    else if (u == "h") unit = 3600ULL * 1000000000ULL;
    else return fail("unknown unit " + TimeQuote(u) + " in duration");
    // Dividing the limit instead of multiplying v finds an overflow before it can happen.
    if (v > kLimit / unit) return fail("invalid duration");
    v *= unit;
    if (f > 0) {
      // For ".5h" this is 5 * (3.6e12 / 10) = 1.8e12 ns. What is left below a nanosecond is cut
      // off, not rounded.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return fail("invalid duration");
    }
    d += v;
    if (d > kLimit) return fail("invalid duration");
  }
  // At d = 2^63 the unsigned negation gives 2^63 again, which converts to the smallest int64.
  // Without a minus sign that magnitude does not fit, hence the test after this one.
  if (neg) return Duration(static_cast<int64_t>(-d));
  if (d > kLimit - 1) return fail("invalid duration");
  return Duration(static_cast<int64_t>(d));
}

// ---- times ----

Time ZeroTime() { return kZeroTime; }

bool IsZeroTime(Time t) { return t == kZeroTime; }

namespace {

// Pads with zeros up to width and never cuts a longer number. The sign is not counted in the
// width, so -5 at width 4 becomes "-0005".
void AppendPadded(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  char digits[20];
  int n = 0;
  do {
    // Digits are collected lowest first and then written out in reverse.
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

// A time's wall clock in a zone, its subsecond and offset.
struct wallClock {
  int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  absl::Duration subsecond;
  int offset = 0;
};

// Years 1 to 9999 in UTC are worked out here (days to dates as in the
// proleptic Gregorian calendar), as the zone lookup costs more than the
// rest of the text; every other time asks the zone.
wallClock wallClockOf(Time t, absl::TimeZone tz) {
  constexpr int64_t kFirst = -62135596800;  // 0001-01-01T00:00:00Z
  constexpr int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
  wallClock w;
  // The upper bound is the second after kLast, exclusive, so the fractions of the last second are
  // still handled here.
  if (tz == absl::UTCTimeZone() && t >= absl::FromUnixSeconds(kFirst) && t < absl::FromUnixSeconds(kLast + 1)) {
    const int64_t secs = absl::ToUnixSeconds(t);  // rounds down
    // As secs is rounded down, this lies from 0 up to but not including one second, also for times
    // before 1970.
    w.subsecond = t - absl::FromUnixSeconds(secs);
    int64_t days = secs / 86400, rest = secs % 86400;
    // A C++ remainder takes the sign of the dividend. One second before 1970 gives days = 0 and
    // rest = -1, which becomes day -1 at second 86399, or 23:59:59.
    if (rest < 0) {
      rest += 86400;
      --days;
    }
    w.hour = static_cast<int>(rest / 3600);
    w.minute = static_cast<int>(rest / 60 % 60);
    w.second = static_cast<int>(rest % 60);
    // Years are counted from 1 March, so a leap day comes last and does not shift the months
    // before it. For 1970-01-01 z is 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, which
    // gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
    const int64_t z = days + 719468;  // days from 0000-03-01
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    w.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    w.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the year that began in March and so belong to the next calendar
    // year.
    w.year = yoe + era * 400 + (w.month <= 2 ? 1 : 0);
    return w;
  }
  // Other zones, and times outside those years, take their fields and their offset, in seconds
  // east of UTC, from absl.
  const absl::TimeZone::CivilInfo ci = tz.At(t);
  w.year = ci.cs.year();
  w.month = ci.cs.month();
  w.day = ci.cs.day();
  w.hour = ci.cs.hour();
  w.minute = ci.cs.minute();
  w.second = ci.cs.second();
  w.subsecond = ci.subsecond;
  w.offset = ci.offset;
  return w;
}

std::string FormatRFC3339Impl(Time t, absl::TimeZone tz, bool nano) {
  const wallClock cs = wallClockOf(t, tz);
  std::string out;
  out.reserve(36);
  AppendPadded(out, cs.year, 4);
  out.push_back('-');
  AppendPadded(out, cs.month, 2);
  out.push_back('-');
  AppendPadded(out, cs.day, 2);
  out.push_back('T');
  AppendPadded(out, cs.hour, 2);
  out.push_back(':');
  AppendPadded(out, cs.minute, 2);
  out.push_back(':');
  AppendPadded(out, cs.second, 2);
  if (nano) {
    int64_t ns = absl::ToInt64Nanoseconds(cs.subsecond);
    if (ns > 0) {
      char frac[10];
      // Writes all nine digits with leading zeros, then the trailing zeros are cut: 5000000 ns is
      // "005000000" and ends as ".005". A whole second gets no point at all.
      for (int i = 8; i >= 0; --i) {
        frac[i] = static_cast<char>('0' + ns % 10);
        ns /= 10;
      }
      int n = 9;
      while (n > 0 && frac[n - 1] == '0') --n;
      out.push_back('.');
      out.append(frac, static_cast<size_t>(n));
    }
  }
  int off = cs.offset;
  // The offset alone decides on "Z", so a zone other than UTC that stands at offset zero gets it
  // too.
  if (off == 0) {
    out.push_back('Z');
  } else {
    out.push_back(off < 0 ? '-' : '+');
    // The sign is out already; dividing a positive offset keeps both parts positive, so -19800
    // becomes "-05:30".
    if (off < 0) off = -off;
    AppendPadded(out, off / 3600, 2);
    out.push_back(':');
    AppendPadded(out, (off / 60) % 60, 2);
  }
  return out;
}

bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// time.getnum: one or two digits (two when fixed).
bool GetNum(std::string_view& s, bool fixed, int* out) {
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    *out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  *out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// month must be 1 to 12, as it indexes the table; the parser checks its range before it calls
// this.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

}  // namespace

std::string FormatRFC3339(Time t, absl::TimeZone tz) { return FormatRFC3339Impl(t, tz, false); }

// Writes date, time and milliseconds at fixed places in a 23-byte buffer and then adds suffix.
// Only years of four digits fit those places; other years and the infinite times go through
// absl::FormatTime.
std::string FormatMillis(Time t, char sep, std::string_view suffix, absl::TimeZone tz) {
  const wallClock w = wallClockOf(t, tz);
  if (t == absl::InfiniteFuture() || t == absl::InfinitePast() || w.year < 1000 || w.year > 9999) {
    std::string layout = "%Y-%m-%d";
    layout += sep;
    layout += "%H:%M:%E3S";
    layout += suffix;
    return absl::FormatTime(layout, t, tz);
  }
  char out[23];
  // Fills exactly the given number of places from the right, so short values get leading zeros.
  auto put = [&](int at, int64_t v, int digits) {
    for (int i = digits - 1; i >= 0; i--, v /= 10) out[at + i] = static_cast<char>('0' + v % 10);
  };
  put(0, w.year, 4);
  out[4] = '-';
  put(5, w.month, 2);
  out[7] = '-';
  put(8, w.day, 2);
  out[10] = sep;
  put(11, w.hour, 2);
  out[13] = ':';
  put(14, w.minute, 2);
  out[16] = ':';
  put(17, w.second, 2);
  out[19] = '.';
  put(20, absl::ToInt64Milliseconds(w.subsecond), 3);  // never negative: toward the past
  std::string s;
  s.reserve(sizeof out + suffix.size());
  s.append(out, sizeof out);
  s.append(suffix);
  return s;
}
std::string FormatRFC3339Nano(Time t, absl::TimeZone tz) { return FormatRFC3339Impl(t, tz, true); }

// Walks the fixed layout from left to right, with value as the text not yet read. hold keeps the
// start of an element, so the error quotes the text from there even when part of it was consumed.
// The result is the instant together with the offset in seconds that the text named.
Result<ParsedTime> ParseRFC3339WithOffset(std::string_view input) {
  static constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
  std::string_view value = input;
  auto cannot = [&](std::string_view value_elem, std::string_view layout_elem) {
    return Fail("parsing time " + TimeQuote(input) + " as " + TimeQuote(kLayout) +
                ": cannot parse " + TimeQuote(value_elem) + " as " + TimeQuote(layout_elem));
  };
  auto range = [&](std::string_view what) {
    return Fail("parsing time " + TimeQuote(input) + ": " + std::string(what) + " out of range");
  };
  auto literal = [&](char c) {
    if (value.empty() || value[0] != c) return false;
    value.remove_prefix(1);
    return true;
  };

  int year = 0, month = 0, day = 0, hour = 0, minute = 0, sec = 0, nsec = 0;
  // 2006
  {
    std::string_view hold = value;
    if (value.size() < 4 || !IsDigitAt(value, 0)) return cannot(hold, "2006");
    for (size_t i = 0; i < 4; ++i) {
      if (!IsDigitAt(value, i)) return cannot(hold, "2006");
      year = year * 10 + (value[i] - '0');
    }
    value.remove_prefix(4);
  }
  if (!literal('-')) return cannot(value, "-");
  {
    std::string_view hold = value;
    if (!GetNum(value, true, &month)) return cannot(hold, "01");
    // Checked at once, while the day has to wait until the end of the text: its bound depends on
    // month and year.
    if (month <= 0 || month > 12) return range("month");
  }
  if (!literal('-')) return cannot(value, "-");
  {
    std::string_view hold = value;
    if (!GetNum(value, true, &day)) return cannot(hold, "02");
  }
  if (!literal('T')) return cannot(value, "T");
  {
    std::string_view hold = value;
    // The hour may have a single digit, as in "T7:00:00"; the other two-digit fields may not.
    if (!GetNum(value, false, &hour)) return cannot(hold, "15");
    if (hour >= 24) return range("hour");
  }
  if (!literal(':')) return cannot(value, ":");
  {
    std::string_view hold = value;
    if (!GetNum(value, true, &minute)) return cannot(hold, "04");
    if (minute >= 60) return range("minute");
  }
  if (!literal(':')) return cannot(value, ":");
  {
    std::string_view hold = value;
    if (!GetNum(value, true, &sec)) return cannot(hold, "05");
    if (sec >= 60) return range("second");
    // The fraction is accepted although the layout has none, after a point or a comma. A point
    // without a digit is left in value and then fails as a zone.
    if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigitAt(value, 1)) {
      size_t n = 2;
      while (IsDigitAt(value, n)) ++n;
      // n counts the separator too, so 10 means nine digits, which is whole nanoseconds. Further
      // digits are consumed but cut off without rounding.
      size_t nbytes = n > 10 ? 10 : n;
      int ns = 0;
      for (size_t i = 1; i < nbytes; ++i) ns = ns * 10 + (value[i] - '0');
      // Scales short fractions up to nanoseconds: ".5" gives ns = 5 and n = 2, and eight
      // multiplications make 500000000.
      for (size_t i = nbytes; i < 10; ++i) ns *= 10;
      nsec = ns;
      value.remove_prefix(n);
    }
  }
  int offset = 0;
  {
    std::string_view hold = value;
    if (!value.empty() && value[0] == 'Z') {
      value.remove_prefix(1);
    } else {
      // An offset is six bytes with the colon at index 3, as in "+07:00", so the slices below stay
      // inside the text.
      if (value.size() < 6 || value[3] != ':') return cannot(hold, "Z07:00");
      std::string_view hs = value.substr(1, 2), ms = value.substr(4, 2);
      char sign = value[0];
      value.remove_prefix(6);
      int hr = 0, mm = 0;
      if (!GetNum(hs, true, &hr) || !GetNum(ms, true, &mm)) return cannot(hold, "Z07:00");
      // Both bounds are inclusive, as in Go's own parser.
      if (hr > 24) return range("time zone offset hour");
      if (mm > 60) return range("time zone offset minute");
      offset = (hr * 60 + mm) * 60;
      if (sign == '-') {
        offset = -offset;
      } else if (sign != '+') {
        return cannot(hold, "Z07:00");
      }
    }
  }
  if (!value.empty()) {
    return Fail("parsing time " + TimeQuote(input) + ": extra text: " + TimeQuote(value));
  }
  // Reached only after the whole text has been read, so a malformed zone or extra text is reported
  // before a day such as 30 February.
  if (day < 1 || day > DaysIn(month, year)) {
    return Fail("parsing time " + TimeQuote(input) + ": day out of range");
  }
  // The fields are read as if they were UTC and the offset is then taken off: 12:00:00+02:00
  // becomes 10:00:00Z.
  Time t = absl::FromCivil(absl::CivilSecond(year, month, day, hour, minute, sec),
                           absl::UTCTimeZone()) +
           absl::Nanoseconds(nsec) - absl::Seconds(offset);
  return ParsedTime{t, offset};
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto p = ParseRFC3339WithOffset(s);
  if (!p) return std::unexpected(std::move(p).error());
  return p->time;
}

// ---- numbers ----

namespace {

// Decimal digits of |f| (no trailing zeros) with the decimal point position:
// value = 0.d1d2... * 10^dp. ndigits < 0 gives the shortest that reads back.
struct Digits {
  std::string d;
  int dp = 0;
};

// Lets to_chars round in scientific form and takes its text apart. 12.5 is written "1.25e+01",
// which gives d = "125" and dp = 2, as 0.125 * 10^2 is 12.5. f must be finite, since the search
// for "e" relies on an exponent; the sign is dropped and left to the caller.
Digits ToDigits(double f, int bits, int ndigits) {
  char buf[64];
  std::to_chars_result r;
  double a = std::fabs(f);
  if (ndigits < 0) {
    // The shortest digits depend on the type: 0.1 as a float needs just "1", while the same value
    // widened to double would need many more.
    r = bits == 32 ? std::to_chars(buf, buf + sizeof(buf), static_cast<float>(a),
                                   std::chars_format::scientific)
                   : std::to_chars(buf, buf + sizeof(buf), a, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof(buf), a, std::chars_format::scientific, ndigits - 1);
  }
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  Digits out;
  size_t e = s.find('e');
  for (size_t i = 0; i < e; ++i) {
    if (s[i] != '.') out.d.push_back(s[i]);
  }
  int exp = 0;
  // from_chars does not accept a leading plus, so it is skipped; a minus is left for it to read.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  out.dp = exp + 1;
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  if (out.d.empty()) out.dp = 0;
  return out;
}

// Writes one digit, prec decimals and an exponent of at least two digits. Missing digits become
// zeros: "125" with dp = 2 and prec = 4 gives 1.2500e+01. Surplus digits would be cut, so rounding
// has to be done before.
void FmtE(std::string& out, bool neg, const Digits& dg, int prec, char fmt) {
  if (neg) out.push_back('-');
  out.push_back(dg.d.empty() ? '0' : dg.d[0]);
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    int m = std::min(static_cast<int>(dg.d.size()), prec + 1);
    if (i < m) {
      out.append(dg.d, 1, static_cast<size_t>(m - 1));
      i = m;
    }
    for (; i <= prec; ++i) out.push_back('0');
  }
  out.push_back(fmt);
  // dp puts the point before the first digit and this form puts it after, so the exponent is one
  // less. Zero has no digits and gets exponent 0.
  int exp = dg.dp - 1;
  if (dg.d.empty()) exp = 0;
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) {
    out.push_back('0');
    out.push_back(static_cast<char>('0' + exp));
  } else {
    out += std::to_string(exp);
  }
}

void FmtF(std::string& out, bool neg, const Digits& dg, int prec) {
  if (neg) out.push_back('-');
  int nd = static_cast<int>(dg.d.size());
  if (dg.dp > 0) {
    int m = std::min(nd, dg.dp);
    out.append(dg.d, 0, static_cast<size_t>(m));
    // Fills up to the point when the digits run out: "125" with dp = 5 becomes 12500.
    for (; m < dg.dp; ++m) out.push_back('0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      // j is the digit that belongs at decimal place i, and places outside the digits are zeros.
      // For "5" with dp = -2, j runs -2, -1, 0 and the text is 0.005.
      int j = dg.dp + i - 1;
      out.push_back(j >= 0 && j < nd ? dg.d[static_cast<size_t>(j)] : '0');
    }
  }
}

}  // namespace

// A negative prec asks for the fewest digits that read back to the same value. Otherwise prec
// counts decimals for "e" and "f", and significant digits for "g".
std::string FormatFloat(double f, char fmt, int prec, int bits) {
  // Rounds to float first, so that the digits and the test for infinity are those of the 32-bit
  // value.
  if (bits == 32) f = static_cast<float>(f);
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  bool neg = std::signbit(f);
  bool shortest = prec < 0;
  std::string out;
  // A fixed number of decimals needs no digit list: to_chars rounds exactly and writes the sign
  // itself, also that of a negative zero.
  if (fmt == 'f' && !shortest) {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::fixed, prec);
    return std::string(buf, static_cast<size_t>(r.ptr - buf));
  }
  Digits dg;
  if (shortest) {
    if (f != 0) dg = ToDigits(f, bits, -1);
    int nd = static_cast<int>(dg.d.size());
    // Picks prec so that all digits are shown and no more: 12.5 has nd = 3 and dp = 2, which gives
    // two decimals in "e" form and one in "f" form.
    switch (fmt) {
      case 'e': case 'E': prec = std::max(nd - 1, 0); break;
      case 'f': prec = std::max(nd - dg.dp, 0); break;
      default: prec = nd; break;
    }
  } else {
    int digits = prec;
    if (fmt == 'e' || fmt == 'E') {
      digits = prec + 1;
    } else {
      if (prec == 0) prec = 1;
      digits = prec;
    }
    if (f != 0) dg = ToDigits(f, bits, digits);
  }
  int nd = static_cast<int>(dg.d.size());
  switch (fmt) {
    case 'e':
    case 'E':
      FmtE(out, neg, dg, prec, fmt);
      return out;
    case 'f':
      FmtF(out, neg, dg, prec);
      return out;
    case 'g':
    case 'G': {
      int eprec = prec;
      if (eprec > nd && nd >= dg.dp) eprec = nd;
      // The shortest form changes to an exponent at 10^6: 100000 has exp 5 and stays plain,
      // 1000000 has exp 6 and becomes 1e+06. At the small end 0.0001 stays plain and 0.00001
      // becomes 1e-05.
      if (shortest) eprec = 6;
      int exp = dg.dp - 1;
      if (exp < -4 || exp >= eprec) {
        // Limits the digits to those there are, so no zeros are added: 1e30 with prec 10 is
        // written 1e+30.
        if (prec > nd) prec = nd;
        FmtE(out, neg, dg, prec - 1, fmt == 'g' ? 'e' : 'E');
        return out;
      }
      if (prec > dg.dp) prec = nd;
      // Turns significant digits into decimals by taking off those before the point: 12.5 has 3 -
      // 2 = 1.
      FmtF(out, neg, dg, std::max(prec - dg.dp, 0));
      return out;
    }
    default:
      return std::string("%") + fmt;
  }
}

// Writes a number as Go's encoding/json does: plain between 1e-6 and 1e21, with an exponent
// outside, and in the shortest digits.
std::string FormatJSONFloat(double f, int bits) {
  double a = std::fabs(bits == 32 ? static_cast<double>(static_cast<float>(f)) : f);
  char fmt = 'f';
  if (a != 0 && (a < 1e-6 || a >= 1e21)) fmt = 'e';
  // For 32 bits the bounds are compared as floats, because 1e-6 rounded to float is not the same
  // number as the double 1e-6.
  if (bits == 32 && a != 0) {
    float fa = static_cast<float>(a);
    fmt = (fa < 1e-6f || fa >= 1e21f) ? 'e' : 'f';
  }
  std::string s = FormatFloat(f, fmt, -1, bits);
  if (fmt == 'e') {
    size_t n = s.size();
    // Drops the zero that FmtE puts before a single exponent digit: 1e-07 becomes 1e-7. Positive
    // exponents start at 21 here and have no such zero.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  return s;
}

std::string FormatInt(int64_t v) { return std::to_string(v); }
std::string FormatUint(uint64_t v) { return std::to_string(v); }

// ---- base64 ----

namespace {

// decode maps a byte to its six-bit value, 0 to 63, and holds 0xFF for bytes outside the alphabet.
struct Alphabet {
  const char* chars;
  bool pad;
  std::array<unsigned char, 256> decode;
};

Alphabet MakeAlphabet(const char* chars, bool pad) {
  Alphabet a{chars, pad, {}};
  a.decode.fill(0xFF);
  for (int i = 0; i < 64; ++i) a.decode[static_cast<unsigned char>(chars[i])] = static_cast<unsigned char>(i);
  return a;
}

const Alphabet& GetAlphabet(Base64 enc) {
  static const char kStdChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static const char kURLChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // The tables are built on the first call, which C++ makes safe across threads, and live until
  // the program ends, so the returned reference stays valid.
  static const Alphabet kStd = MakeAlphabet(kStdChars, true);
  static const Alphabet kURL = MakeAlphabet(kURLChars, true);
  static const Alphabet kRawStd = MakeAlphabet(kStdChars, false);
  static const Alphabet kRawURL = MakeAlphabet(kURLChars, false);
  switch (enc) {
    case Base64::kStd: return kStd;
    case Base64::kURL: return kURL;
    case Base64::kRawStd: return kRawStd;
    case Base64::kRawURL: return kRawURL;
  }
  return kStd;
}

Error CorruptInput(size_t at) {
  return Error("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

std::string Base64Encode(std::string_view data, Base64 enc) {
  const Alphabet& a = GetAlphabet(enc);
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form 24 bits, which are read back as four groups of six: "Man" becomes "TWFu".
    uint32_t v = (uint32_t(byte(i)) << 16) | (uint32_t(byte(i + 1)) << 8) | byte(i + 2);
    out.push_back(a.chars[(v >> 18) & 0x3F]);
    out.push_back(a.chars[(v >> 12) & 0x3F]);
    out.push_back(a.chars[(v >> 6) & 0x3F]);
    out.push_back(a.chars[v & 0x3F]);
  }
  size_t rem = data.size() - i;
  if (rem > 0) {
    // One leftover byte needs two characters and two bytes need three, with the unused low bits
    // zero. "M" gives "TQ", followed by "==" when the alphabet pads.
    uint32_t v = uint32_t(byte(i)) << 16;
    if (rem == 2) v |= uint32_t(byte(i + 1)) << 8;
    out.push_back(a.chars[(v >> 18) & 0x3F]);
    out.push_back(a.chars[(v >> 12) & 0x3F]);
    if (rem == 2) {
      out.push_back(a.chars[(v >> 6) & 0x3F]);
      if (a.pad) out.push_back('=');
    } else if (a.pad) {
      out += "==";
    }
  }
  return out;
}

// Line breaks are skipped wherever they stand. With strict_bits the unused low bits of a short
// last group must be zero. A failure names the offset of the input byte and returns none of the
// bytes decoded before it.
Result<std::string> Base64Decode(std::string_view src, Base64 enc, bool strict_bits) {
  const Alphabet& a = GetAlphabet(enc);
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  auto is_nl = [](char c) { return c == '\n' || c == '\r'; };
  // One quantum at a time, as encoding/base64's decodeQuantum.
  while (si < src.size()) {
    unsigned char dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool trailing_error = false;
    size_t trailing_at = 0;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // The input ended between two groups, perhaps after line breaks, which is a proper end.
        if (j == 0) return out;
        // A single character carries six bits and cannot make a byte. With padding a group must be
        // complete, so stopping after two or three characters is accepted just for the raw
        // alphabets.
        if (j == 1 || a.pad) return Fail(CorruptInput(si - static_cast<size_t>(j)));
        dlen = j;
        break;
      }
      char in = src[si++];
      unsigned char v = a.decode[static_cast<unsigned char>(in)];
      if (v != 0xFF) {
        dbuf[j] = v;
        continue;
      }
      if (is_nl(in)) {
        // Undoes the loop's step, so that a line break takes no place in the group.
        --j;
        continue;
      }
      if (!a.pad || in != '=') return Fail(CorruptInput(si - 1));
      // Padding may begin at the third or fourth character at the earliest, as two characters are
      // needed for one byte.
      if (j == 0 || j == 1) return Fail(CorruptInput(si - 1));
      // A "=" in third place needs a second one, possibly after line breaks.
      if (j == 2) {
        while (si < src.size() && is_nl(src[si])) ++si;
        if (si == src.size()) return Fail(CorruptInput(src.size()));
        if (src[si] != '=') return Fail(CorruptInput(si - 1));
        ++si;
      }
      while (si < src.size() && is_nl(src[si])) ++si;
      // Text after the padding is an error, but it is reported only after this group has been
      // checked, so a failure of strict_bits comes first.
      if (si < src.size()) {
        trailing_error = true;
        trailing_at = si;
      }
      dlen = j;
      break;
    }
    uint32_t val = (uint32_t(dbuf[0]) << 18) | (uint32_t(dbuf[1]) << 12) |
                   (uint32_t(dbuf[2]) << 6) | dbuf[3];
    unsigned char b0 = static_cast<unsigned char>(val >> 16);
    unsigned char b1 = static_cast<unsigned char>(val >> 8);
    unsigned char b2 = static_cast<unsigned char>(val);
    switch (dlen) {
      case 4:
        out.push_back(static_cast<char>(b0));
        out.push_back(static_cast<char>(b1));
        out.push_back(static_cast<char>(b2));
        break;
      case 3:
        if (strict_bits && b2 != 0) return Fail(CorruptInput(si - 1));
        out.push_back(static_cast<char>(b0));
        out.push_back(static_cast<char>(b1));
        break;
      case 2:
        // "TQ==" passes, while "TR==" sets a bit below the one byte it encodes, which leaves b1 =
        // 0x10. It fails here and would give "M" too without strict_bits.
        if (strict_bits && (b1 != 0 || b2 != 0)) return Fail(CorruptInput(si - 2));
        out.push_back(static_cast<char>(b0));
        break;
      default:
        break;
    }
    if (trailing_error) return Fail(CorruptInput(trailing_at));
  }
  return out;
}

// ---- hex ----

std::string HexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out.push_back(kLowerHex[c >> 4]);
    out.push_back(kLowerHex[c & 0xF]);
  }
  return out;
}

std::string HexEncode(std::span<const uint8_t> data) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

namespace {

// hex.InvalidByteError: the byte as %#U, which shows the character only when
// it is printable.
Error InvalidHexByte(char c) {
  // Going through unsigned char keeps bytes from 0x80 up positive, so 0xE9 prints as U+00E9.
  auto r = static_cast<unsigned char>(c);
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned>(r));
  if (IsPrint(r)) {
    text += " '";
    AppendRune(text, r);
    text += "'";
  }
  return Error(std::move(text));
}

}  // namespace

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  // Stops before an unpaired last digit, which is judged after the loop, so a bad character in an
  // earlier pair is reported first.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = HexVal(text[i]), lo = HexVal(text[i + 1]);
    if (hi < 0) return Fail(InvalidHexByte(text[i]));
    if (lo < 0) return Fail(InvalidHexByte(text[i + 1]));
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (text.size() % 2 == 1) {
    // Go names a bad last byte before the odd length.
    if (HexVal(text.back()) < 0) return Fail(InvalidHexByte(text.back()));
    return Fail("encoding/hex: odd length hex string");
  }
  return out;
}

// ---- white space ----

std::string_view TrimSpace(std::string_view s) {
  // Trims Unicode white space at both ends. The result is a view into the same text and is valid
  // only as long as that text is.
  while (!s.empty()) {
    size_t width = 0;
    if (!IsSpace(DecodeRune(s, &width))) break;
    s.remove_prefix(width);
  }
  while (!s.empty()) {
    // The last rune starts at most three bytes before the end.
    size_t start = s.size() - 1;
    // Bounds the walk back to the last four bytes, the longest UTF-8 form, so a long run of
    // continuation bytes is not scanned again and again.
    size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
    while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t width = 0;
    char32_t r = DecodeRune(s.substr(start), &width);
    // If the rune found does not reach the end, the tail is broken UTF-8 and not white space, so
    // trimming stops.
    if (start + width != s.size() || !IsSpace(r)) break;
    s.remove_suffix(width);
  }
  return s;
}

std::string_view TrimASCIISpace(std::string_view s) {
  while (!s.empty() && IsASCIISpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsASCIISpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // Lowers the first letter as Go writes such texts, "No such file" becoming "no such file", but
  // leaves it when a second capital shows an abbreviation.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// Decodes in a single pass, so a "%" or "+" that comes out of an escape is not read again: "%2B"
// stays a plus even with plus_space. The resulting bytes are not checked to be UTF-8.
Result<std::string> PercentDecode(std::string_view s, bool plus_space) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two digits must follow within the text; the error quotes the sign and up to two characters
      // after it.
      if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) {
        return Failf("invalid URL escape {}", Quote(s.substr(i, 3)));
      }
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else if (c == '+' && plus_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string EscapeUnreserved(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Works on bytes, so "é" becomes %C3%A9. They are unsigned because isalnum is undefined for
  // negative values and the shift has to give an index from 0 to 15.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// An ampersand is escaped even where it already begins an entity, so applying this twice escapes
// twice.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string PEMEncode(std::string_view type, std::string_view der) {
  std::string b64 = Base64Encode(der);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  // Breaks the base64 into lines of 64 characters; append stops at the end of the text, so the
  // last line may be shorter. Empty input gives no line between the markers.
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

std::string_view CutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // s[n] is the first byte to be left out. While it is a continuation byte the cut would split a
  // rune, so n moves back: "aé" is three bytes, and with max = 2 just "a" remains.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// Mount tables write spaces and similar bytes as a backslash and three octal digits: \040 is 0 *
// 64 + 4 * 8 + 0 = 32, a space. A backslash without three such digits is copied as it stands.
std::string UnescapeMountField(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) return std::string(text);
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) && octal(text[i + 2]) &&
        octal(text[i + 3])) {
      const int v = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
      // Three octal digits can exceed a byte, as \777 is 511; such text is left unchanged.
      if (v <= 0xff) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Between single quotes a POSIX shell takes all characters literally except the quote itself. Each
// quote therefore closes the string, adds an escaped quote and opens it again. An empty s gives a
// pair of quotes, which is still one argument.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace orvanel::base
