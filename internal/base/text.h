// Text forms the system's messages and files rely on, byte for byte the forms of
// Go's standard library: %q quoting, durations ("1h2m3.5s"), RFC 3339 times,
// float text, base64, hex and white-space trimming.
//
//   Quote("a\tb")                          // "\"a\\tb\""
//   QuoteRune(0xC3)                        // "'Ã'"
//   FormatDuration(3723500ms)              // "1h2m3.5s"
//   FormatRFC3339Nano(t)                   // "2024-05-01T10:00:00.5Z"
//   FormatFloat(1e21)                      // "1e+21"
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <absl/time/time.h>

#include "internal/base/error.h"

namespace orvanel::base {

// ---- quoting (strconv) ----

// strconv.Quote: double-quoted, Go escapes, non-printable runes as \u/\U,
// invalid bytes as \xNN.
std::string Quote(std::string_view s);
// strconv.QuoteToASCII: as Quote, non-ASCII runes escaped too.
std::string QuoteToASCII(std::string_view s);
// strconv.QuoteRune: single-quoted character literal ('a', '\n', '\'').
// %q of a byte in Go quotes the byte's value as a rune: QuoteRune(0xC3) is 'Ã'.
std::string QuoteRune(char32_t r);
// strconv.Unquote: accepts "...", '...' and `...`.
Result<std::string> Unquote(std::string_view s);

// A POSIX shell word that stands for s whatever it holds: single-quoted, each
// ' written as '\''.
std::string ShellQuote(std::string_view s);

// A field of the kernel's mount tables (/proc/*/mountinfo, mounts) with its
// octal escapes ("\040" for a blank) undone; a backslash not followed by
// three octal digits of a byte stays as it is.
std::string UnescapeMountField(std::string_view text);

// ---- durations (time.Duration) ----

using Duration = std::chrono::nanoseconds;

// time.Duration.String: "1h2m3.5s", "1.5µs", "0s", "-2m0s".
std::string FormatDuration(Duration d);
// time.ParseDuration, with its error texts (time: invalid duration "x", ...).
Result<Duration> ParseDuration(std::string_view s);

// ---- times ----

// Times are absl::Time (an instant). The zero time is Go's zero: the instant
// 0001-01-01T00:00:00Z, which is what an unset time reads and writes as.
// absl::Time{} is the Unix epoch, not the zero time: initialise time fields
// with kZeroTime.
using Time = absl::Time;
inline constexpr Time kZeroTime = absl::FromUnixSeconds(-62135596800);
Time ZeroTime();
bool IsZeroTime(Time t);

// time.RFC3339 ("2006-01-02T15:04:05Z07:00") and time.RFC3339Nano (fraction
// with trailing zeros trimmed, none when zero). "Z" when the offset in tz is 0.
std::string FormatRFC3339(Time t, absl::TimeZone tz = absl::UTCTimeZone());
std::string FormatRFC3339Nano(Time t, absl::TimeZone tz = absl::UTCTimeZone());
// The instant to the millisecond in tz, cut toward the past, exactly as
// absl::FormatTime("%Y-%m-%d<sep>%H:%M:%E3S<suffix>") writes it, without its
// parse of the format a call: FormatMillis(t, ' ') is ClickHouse's
// DateTime64(3) text, FormatMillis(t, 'T', "Z") a time cell's. The suffix
// holds no '%'. Years outside four digits and the infinite times are left to
// the format, which writes them its own way.
std::string FormatMillis(Time t, char sep, std::string_view suffix = {}, absl::TimeZone tz = absl::UTCTimeZone());

// time.Parse(time.RFC3339, s): accepts a fraction of any length and "Z" or a
// ±hh:mm offset. Errors in Go's wording
// (parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006").
struct ParsedTime {
  Time time = kZeroTime;
  int offset_seconds = 0;  // the offset written in the text
  bool operator==(const ParsedTime&) const = default;
};
Result<Time> ParseRFC3339(std::string_view s);
Result<ParsedTime> ParseRFC3339WithOffset(std::string_view s);

// ---- numbers (strconv) ----

// strconv.FormatFloat(f, fmt, prec, bits): fmt one of 'e' 'E' 'f' 'g' 'G';
// prec -1 is the shortest text that reads back exactly. bits 32 formats f as
// a float32.
std::string FormatFloat(double f, char fmt = 'g', int prec = -1, int bits = 64);
// The number text encoding/json writes for a float64 (and float32 with bits
// 32): shortest digits, 'f' form for 1e-6 <= |f| < 1e21, else 'e' form
// ("1e+21", "1e-7"). NaN and infinities have no JSON form; callers check first.
std::string FormatJSONFloat(double f, int bits = 64);
// strconv.Itoa / FormatInt.
std::string FormatInt(int64_t v);
std::string FormatUint(uint64_t v);

// ---- base64 (encoding/base64) ----

enum class Base64 {
  kStd,     // StdEncoding: + / with padding
  kURL,     // URLEncoding: - _ with padding
  kRawStd,  // RawStdEncoding: no padding
  kRawURL,  // RawURLEncoding
};
std::string Base64Encode(std::string_view data, Base64 enc = Base64::kStd);
// As Go's DecodeString: "illegal base64 data at input byte N" on a bad byte or
// bad or missing padding; \r and \n are skipped. Go's encodings accept
// nonzero trailing bits; strict_bits refuses them (Encoding.Strict()).
Result<std::string> Base64Decode(std::string_view text, Base64 enc = Base64::kStd,
                                 bool strict_bits = false);

// ---- hex (encoding/hex) ----

// hex.EncodeToString: two lower-case digits a byte.
std::string HexEncode(std::string_view data);
std::string HexEncode(std::span<const uint8_t> data);
// hex.DecodeString: either case; Go's errors ("encoding/hex: invalid byte:
// U+0067 'g'", "encoding/hex: odd length hex string").
Result<std::string> HexDecode(std::string_view text);

// ---- white space (strings) ----

// The longest prefix of s of at most max bytes that ends on a character
// boundary: a cut never splits a UTF-8 sequence.
std::string_view CutUTF8(std::string_view s, size_t max);

// strings.TrimSpace: Unicode white space off both ends; an invalid byte is no
// space.
std::string_view TrimSpace(std::string_view s);
// Only the ASCII white space of C's isspace: space, \t, \n, \v, \f, \r.
inline constexpr bool IsASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
std::string_view TrimASCIISpace(std::string_view s);

// The system's text for an errno value as Go writes it: the C library's
// sentence with its first letter in lower case ("no such file or directory").
std::string ErrnoText(int err);

// Percent-decoding of a URL part, "+" as a space when plus_space (a query);
// a bad escape fails as Go's url package does: invalid URL escape "%zz".
Result<std::string> PercentDecode(std::string_view s, bool plus_space);
// Every byte outside RFC 3986's unreserved set (letters, digits, "-._~") as
// "%XX" in upper-case hex: the strict form signatures and package URLs want.
std::string EscapeUnreserved(std::string_view s);

// Text for HTML: & < > " ' as entities, as Go's html.EscapeString writes them.
std::string EscapeHTML(std::string_view s);

// One PEM block: the type's BEGIN line, the data in standard base64 with
// lines of 64 characters, the END line, each ending in a newline.
std::string PEMEncode(std::string_view type, std::string_view der);

}  // namespace orvanel::base
