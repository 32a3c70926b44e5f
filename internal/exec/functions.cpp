// The eval functions, chosen by exact name. Each checks its arity and
// evaluates every argument through args first, then reads literal arguments
// from the syntax tree, then computes.
#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <random>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include "internal/base/number.h"
#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/exec/agg.h"
#include "internal/exec/eval.h"
#include "internal/exec/functions.h"
#include "internal/exec/regex_replace.h"
#include "internal/exec/timefmt.h"
#include "internal/json/json.h"
#include "internal/spl/round.h"
#include "internal/spl/timemod.h"

namespace orvanel::exec {

namespace {

// The arguments' values; a field argument is the row's own value, which a
// function copies only where it gives it back.
class Args {
 public:
  // Owns the operands, so references from operator[] last only as long as this object. Indexing is
  // unchecked: functions rely on the arity test made before they run.
  explicit Args(std::vector<Operand> ops) : ops_(std::move(ops)) {}
  size_t size() const { return ops_.size(); }
  const Value& operator[](size_t i) const { return *ops_[i]; }

 private:
  std::vector<Operand> ops_;
};
using Fn = base::Result<Value> (*)(evaluator&, const spl::Call&, Args&);

std::optional<std::string> Text(const Value& v) { return ToString(v); }

// A float cut toward zero as a whole number, saturating at the 64-bit range;
// nullopt for NaN.
std::optional<int64_t> Whole(double f) {
  // The range tests must come before the cast, since converting a double outside the 64-bit range
  // is undefined. The bound is 2^63, which a double holds exactly, while the largest int64_t is
  // not representable.
  if (std::isnan(f)) return std::nullopt;
  if (f >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (f <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(f));
}

// Keeps whole milliseconds only: 1500 ms becomes 1.5.
Value Seconds(absl::Time t) { return Value(static_cast<double>(absl::ToUnixMillis(t)) / 1000.0); }

// Compiled patterns of the last text this thread used: rows repeat them.
const RE2& Compiled(std::string_view pattern) {
  // The returned reference is good until this thread asks for a different pattern, so a caller
  // must finish with it first. A pattern that fails to compile is kept too, which is why callers
  // test ok() on each call.
  thread_local std::string last_pattern;
  thread_local std::unique_ptr<RE2> last;
  if (!last || last_pattern != pattern) {
    RE2::Options opts;
    opts.set_log_errors(false);
    last = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
    last_pattern = std::string(pattern);
  }
  return *last;
}

// ---- conditionals ----

base::Result<Value> If(evaluator&, const spl::Call&, Args& a) {
  // A condition with no truth value counts as not true and picks the third argument.
  auto t = Truth(a[0]);
  return t && *t ? a[1] : a[2];
}

base::Result<Value> Case(evaluator&, const spl::Call&, Args& a) {
  // The table can only set a minimum of two arguments; the pairing has to be tested here.
  if (a.size() % 2 != 0) return base::Fail("case() needs condition, value pairs");
  for (size_t i = 0; i < a.size(); i += 2) {
    auto t = Truth(a[i]);
    if (t && *t) return a[i + 1];
  }
  return Value();
}

base::Result<Value> Coalesce(evaluator&, const spl::Call&, Args& a) {
  // An empty list holds no value to pick, as in SQL.
  for (size_t i = 0; i < a.size(); i++) {
    if (!a[i].is_null() && !(a[i].is_list() && a[i].list().empty())) return a[i];
  }
  return Value();
}

base::Result<Value> Nullif(evaluator&, const spl::Call&, Args& a) {
  bool numeric = isNumber(a[0]) || isNumber(a[1]);
  auto c = compareValues(a[0], a[1], !numeric);
  // A comparison without a result counts as different, so the first argument comes back unchanged.
  if (c && *c == 0) return Value();
  return a[0];
}

base::Result<Value> Null(evaluator&, const spl::Call&, Args&) { return Value(); }
base::Result<Value> True(evaluator&, const spl::Call&, Args&) { return Value(true); }
base::Result<Value> False(evaluator&, const spl::Call&, Args&) { return Value(false); }
base::Result<Value> Exact(evaluator&, const spl::Call&, Args& a) { return a[0]; }
// An empty list holds no value: none, as SQL's list of a missing value.
bool NoValue(const Value& v) { return v.is_null() || (v.is_list() && v.list().empty()); }
base::Result<Value> IsNull(evaluator&, const spl::Call&, Args& a) { return Value(NoValue(a[0])); }
base::Result<Value> IsNotNull(evaluator&, const spl::Call&, Args& a) { return Value(!NoValue(a[0])); }

bool TextIsNumber(const std::string& s) { return ToNumber(Value(s)).has_value(); }

base::Result<Value> IsNum(evaluator&, const spl::Call&, Args& a) {
  // Goes by the text form, so a string such as 12 is a number here. A value without text gives
  // false, not null; isint and isstr do the same.
  auto t = Text(a[0]);
  return Value(t && TextIsNumber(*t));
}

base::Result<Value> IsInt(evaluator&, const spl::Call&, Args& a) {
  auto t = Text(a[0]);
  return Value(t && base::ParseInt(base::TrimSpace(*t), 10, 64).has_value());
}

base::Result<Value> IsStr(evaluator&, const spl::Call&, Args& a) {
  auto t = Text(a[0]);
  return Value(t && !TextIsNumber(*t));
}

// ---- numbers ----

template <double (*F)(double)>
base::Result<Value> Num1(evaluator&, const spl::Call&, Args& a) {
  // F is a template argument so that each instance is a plain function pointer the table can hold.
  return num1(a[0], F);
}

double Abs(double x) { return std::fabs(x); }
double Ceil(double x) { return std::ceil(x); }
double Exp(double x) { return std::exp(x); }
double Floor(double x) { return std::floor(x); }
// Zero is refused along with negatives, as std::log would give minus infinity for it.
double Ln(double x) { return x <= 0 ? NAN : std::log(x); }
double Sqrt(double x) { return x < 0 ? NAN : std::sqrt(x); }
double Log10(double x) { return x <= 0 ? NAN : std::log10(x); }

base::Result<Value> Log(evaluator&, const spl::Call&, Args& a) {
  if (a.size() == 1) return num1(a[0], Log10);
  auto b = ToNumber(a[1]);
  if (!b) return Value();
  auto x = ToNumber(a[0]);
  if (!x) return Value();
  // Change of base: log(8, 2) is ln 8 / ln 2 = 3. Base 1 divides by zero and x = 0 gives an
  // infinity, and the finite test below turns both into null.
  double r = std::log(*x) / std::log(*b);
  if (!std::isfinite(r)) return Value();
  return Value(r);
}

base::Result<Value> Pow(evaluator&, const spl::Call&, Args& a) {
  auto y = ToNumber(a[1]);
  if (!y) return Value();
  auto x = ToNumber(a[0]);
  if (!x) return Value();
  double r = std::pow(*x, *y);
  // Catches overflow, as in pow(10, 400), and NaN, as in pow(-8, 0.5).
  if (!std::isfinite(r)) return Value();
  return Value(r);
}

base::Result<Value> Round(evaluator&, const spl::Call& c, Args& a) {
  int places = 0;
  // The places are read from the syntax tree, not from the evaluated argument, and a bad one is an
  // error even where the number is missing.
  if (c.Args.size() == 2) places = ORV_TRY(spl::RoundPlaces(*c.Args[1]));
  auto x = ToNumber(a[0]);
  if (!x) return Value();
  double r = roundTo(places, *x);
  if (!std::isfinite(r)) return Value();
  return Value(r);
}

template <bool kMax>
base::Result<Value> MinMax(evaluator&, const spl::Call&, Args& a) {
  double best = 0;
  for (size_t i = 0; i < a.size(); i++) {
    auto n = ToNumber(a[i]);
    // One argument that is not a number makes the whole result null; it is not skipped.
    if (!n) return Value();
    // -0 before 0, as stats' min and max take them.
    if (i == 0 || picks(*n, best, kMax)) best = *n;
  }
  return Value(best);
}

base::Result<Value> Random(evaluator&, const spl::Call&, Args&) {
  // One generator serves all threads and is not thread-safe itself, so each draw is taken under
  // the lock.
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  // The upper 32 bits give 0 to 4294967295, a range a double holds exactly.
  return Value(static_cast<double>(gen() >> 32));
}

base::Result<Value> Now(evaluator& ev, const spl::Call&, Args&) {
  // The environment's time takes precedence over the clock, which is read only when there is no
  // environment.
  absl::Time now = ev.env ? ev.env->Now : absl::Now();
  return Value(static_cast<double>(absl::ToUnixSeconds(now)));
}

// ---- text ----

base::Result<Value> Len(evaluator&, const spl::Call&, Args& a) {
  auto t = Text(a[0]);
  if (!t) return Value();
  return Value(static_cast<double>(base::RuneCount(*t)));
}

base::Result<Value> Lower(evaluator&, const spl::Call&, Args& a) {
  auto t = Text(a[0]);
  if (!t) return Value();
  return Value(base::ToLower(*t));
}

base::Result<Value> Upper(evaluator&, const spl::Call&, Args& a) {
  auto t = Text(a[0]);
  if (!t) return Value();
  return Value(base::ToUpper(*t));
}

// Leading and trailing runes of the cut set, as strings.Trim reads them.
template <bool kLeft, bool kRight>
base::Result<Value> Trim(evaluator&, const spl::Call& c, Args& a) {
  auto t = Text(a[0]);
  if (!t) return Value();
  // By default only the space is cut; tabs and newlines stay.
  std::string chars = " ";
  if (c.Args.size() == 2) chars = ORV_TRY(constString(c.Func, c.Args[1].get()));
  absl::flat_hash_set<char32_t> cut;
  // The characters form a set, not a prefix: cutting ab from abbac leaves c. DecodeRune sets w
  // before the loop's step reads it.
  for (size_t i = 0, w; i < chars.size(); i += w) cut.insert(base::DecodeRune(chars.substr(i), &w));
  std::string_view s = *t;
  if (kLeft) {
    size_t w;
    while (!s.empty() && cut.contains(base::DecodeRune(s, &w))) s.remove_prefix(w);
  }
  if (kRight) {
    while (!s.empty()) {
      // The last rune: step back over continuation bytes, at most three.
      size_t start = s.size() - 1;
      for (int k = 0; k < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; k++) start--;
      size_t w;
      char32_t r = base::DecodeRune(s.substr(start), &w);
      // A rune that ends short of the text's end means the final byte belongs to no complete
      // character, so it is judged and removed alone.
      if (start + w != s.size()) {
        r = base::kRuneError;  // an invalid last byte
        start = s.size() - 1;
      }
      if (!cut.contains(r)) break;
      s.remove_suffix(s.size() - start);
    }
  }
  return Value(s);
}

// Byte offsets of each character (an invalid byte is one), and the end.
std::vector<size_t> RuneStarts(std::string_view s) {
  std::vector<size_t> at;
  // One entry more than there are characters, so at[i] to at[j] bounds characters i up to j even
  // when j is the end. A one-byte letter followed by a two-byte one gives 0, 1, 3.
  at.reserve(s.size() + 1);
  for (size_t i = 0, w; i < s.size(); i += w) {
    at.push_back(i);
    base::DecodeRune(s.substr(i), &w);
  }
  at.push_back(s.size());
  return at;
}

base::Result<Value> Substr(evaluator& ev, const spl::Call&, Args& a) {
  auto t = Text(a[0]);
  auto sn = ToNumber(a[1]);
  if (!t || !sn) return Value();
  std::optional<double> ln;
  if (a.size() == 3) {
    ln = ToNumber(a[2]);
    if (!ln) return Value();
  }
  auto start = Whole(*sn);
  if (!start) return Value();
  // In ASCII text every byte is a character: no table of where each starts
  // (one allocation a row, most of substr's time over many events).
  const bool ascii = std::all_of(t->begin(), t->end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  std::vector<size_t> at;
  if (!ascii) at = RuneStarts(*t);
  // Counts characters; the table's last entry is the end, not a character.
  const int64_t n = ascii ? static_cast<int64_t>(t->size()) : static_cast<int64_t>(at.size()) - 1;
  auto offset = [&](int64_t i) { return ascii ? static_cast<size_t>(i) : at[i]; };
  // Positions count from 1, so 0 names no character and gives empty text.
  if (*start == 0) return Value("");
  // A negative start counts from the end: in hello, -3 gives index 2 and so llo, while -9 is held
  // at index 0.
  int64_t idx = *start > 0 ? *start - 1 : std::max<int64_t>(0, n + *start);
  if (idx >= n) return Value("");
  int64_t end = n;
  if (ln) {
    auto l = Whole(*ln);
    if (!l) return Value();
    // Compared with n - idx because idx + *l could overflow for a saturated length. In hello,
    // start 2 and length 3 give idx 1, end 4 and the text ell. A negative length leaves end at n,
    // taking the rest.
    if (*l >= 0) end = *l > n - idx ? n : idx + *l;
  }
  if (end <= idx) return Value("");
  return ev.Text(std::string_view(*t).substr(offset(idx), offset(end) - offset(idx)));
}

base::Result<Value> Split(evaluator&, const spl::Call&, Args& a) {
  auto t = Text(a[0]);
  auto sep = Text(a[1]);
  if (!t || !sep) return Value();
  Value::List out;
  // An empty separator splits into characters. The search below would find it at offset 0 each
  // time and never advance.
  if (sep->empty()) {
    for (size_t i = 0, w; i < t->size(); i += w) {
      out.emplace_back(base::EncodeRune(base::DecodeRune(std::string_view(*t).substr(i), &w)));
    }
    return Value(out);
  }
  std::string_view s = *t;
  // Adjacent separators give empty elements: a,,b splits into a, an empty text and b. The rest
  // after the last separator is added below even when empty, so empty text gives one empty
  // element.
  for (size_t at; (at = s.find(*sep)) != std::string_view::npos;) {
    out.emplace_back(s.substr(0, at));
    s.remove_prefix(at + sep->size());
  }
  out.emplace_back(s);
  return Value(out);
}

// Returns -1 for a character that is no hex digit, which callers must test before combining
// digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<Value> Urldecode(evaluator&, const spl::Call&, Args& a) {
  auto t = Text(a[0]);
  if (!t) return Value();
  std::string out;
  for (size_t i = 0; i < t->size(); i++) {
    char c = (*t)[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // A malformed escape leaves the whole text as it is.
      if (i + 2 >= t->size()) return Value(*t);
      int h = HexDigit((*t)[i + 1]), l = HexDigit((*t)[i + 2]);
      if (h < 0 || l < 0) return Value(*t);
      // Writes a raw byte, so a character escaped as several bytes is put together in the output:
      // %C3%A9 gives the two bytes of one UTF-8 letter. The loop's own step passes the third
      // character of the escape.
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += c;
    }
  }
  return Value(out);
}

base::Result<Value> Like(evaluator&, const spl::Call&, Args& a) {
  auto t = Text(a[0]);
  auto p = Text(a[1]);
  if (!t || !p) return Value();
  return Value(sqlLike(*t, *p));
}

base::Result<Value> Match(evaluator&, const spl::Call&, Args& a) {
  auto t = Text(a[0]);
  auto p = Text(a[1]);
  if (!t || !p) return Value();
  const RE2& re = Compiled(*p);
  if (!re.ok()) return base::Failf("match(): {}", re.error());
  // The pattern may match anywhere in the text; it needs its own anchors to cover all of it.
  return Value(RE2::PartialMatch(*t, re));
}

base::Result<Value> Replace(evaluator&, const spl::Call&, Args& a) {
  auto t = Text(a[0]);
  auto p = Text(a[1]);
  auto r = Text(a[2]);
  if (!t || !p || !r) return Value();
  const RE2& re = Compiled(*p);
  if (!re.ok()) return base::Failf("replace(): {}", re.error());
  return Value(ReplaceMatches(re, *t, BackslashGroups(*r), true));
}

template <const EVP_MD* (*Md)()>
base::Result<Value> Digest(evaluator&, const spl::Call&, Args& a) {
  auto t = Text(a[0]);
  if (!t) return Value();
  // Sized for the longest digest. EVP_Digest stores the real length in n, and only those bytes are
  // encoded: 16 for MD5, hence 32 hex digits.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(t->data(), t->size(), out, &n, Md(), nullptr);
  return Value(base::HexEncode(std::string_view(reinterpret_cast<char*>(out), n)));
}

// ---- multivalues ----

base::Result<Value> MvCount(evaluator&, const spl::Call&, Args& a) {
  // Null gives null, whereas an empty list gives 0.
  if (a[0].is_null()) return Value();
  if (a[0].is_list()) return Value(static_cast<double>(a[0].list().size()));
  return Value(1.0);
}

base::Result<Value> MvIndex(evaluator&, const spl::Call&, Args& a) {
  // A missing value has no element, as a list of none.
  if (a[0].is_null()) return Value();
  auto i = ToNumber(a[1]);
  if (!i) return Value();
  auto w = Whole(*i);
  if (!w) return Value();
  // One value is a list of one, as SQL reads an event's field.
  const bool one = !a[0].is_list();
  const int64_t n = one ? 1 : static_cast<int64_t>(a[0].list().size());
  // Indexes count from 0, and negative ones from the end. With three elements, -1 becomes 2 and -3
  // becomes 0, while -4 becomes -1 and is refused below.
  int64_t k = *w < 0 ? (*w < -n ? -1 : n + *w) : *w;
  if (k < 0 || k >= n) return Value();
  return one ? a[0] : a[0].list()[k];
}

base::Result<Value> MvJoin(evaluator&, const spl::Call&, Args& a) {
  if (a[0].is_null()) return Value();
  // A single value returns before the separator is looked at, so a missing separator matters only
  // for lists.
  if (!a[0].is_list()) return Value(ToStringOrEmpty(a[0]));
  auto sep = Text(a[1]);
  if (!sep) return Value();
  std::string out;
  bool first = true;
  for (const Value& e : a[0].list()) {
    if (!first) out += *sep;
    first = false;
    // An element without text still keeps its place between separators.
    out += ToStringOrEmpty(e);
  }
  return Value(out);
}

// ---- conversions ----

base::Result<Value> ToNumberFn(evaluator&, const spl::Call& c, Args& a) {
  if (a.size() == 1) {
    auto n = ToNumber(a[0]);
    return n ? Value(*n) : Value();
  }
  std::string base_text = ORV_TRY(constString(c.Func, c.Args[1].get()));
  auto b = base::ParseInt(base_text, 10, 64);
  // Tested before the value, so a bad base is an error even on rows where the value is missing.
  // The top is 36 because the digits are 0 to 9 and then A to Z.
  if (!b || *b < 2 || *b > 36) {
    return base::Failf("tonumber() needs a base from 2 to 36, got {}", base::Quote(base_text));
  }
  return tonumberBase(a[0], static_cast<int>(*b));
}

base::Result<Value> ToStringFn(evaluator&, const spl::Call& c, Args& a) {
  if (a.size() == 1) {
    auto t = Text(a[0]);
    return t ? Value(*t) : Value();
  }
  std::string format = ORV_TRY(constString(c.Func, c.Args[1].get()));
  return tostringFormat(format, a[0]);
}

base::Result<Value> StrftimeFn(evaluator& ev, const spl::Call& c, Args& a) {
  // A format that cannot be read is an error for the call, while a time that is missing or out of
  // range only gives null.
  std::string format = ORV_TRY(constString(c.Func, c.Args[1].get()));
  auto n = ToNumber(a[0]);
  if (!n) return Value();
  auto t = epochTime(*n);
  if (!t) return Value();
  return Value(Strftime(*t, Location(ev.env), format));
}

base::Result<Value> StrptimeFn(evaluator& ev, const spl::Call& c, Args& a) {
  std::string format = ORV_TRY(constString(c.Func, c.Args[1].get()));
  auto t = Text(a[0]);
  if (!t) return Value();
  auto p = Strptime(*t, format, Location(ev.env));
  if (!p) return Value();
  return Seconds(p->time);
}

base::Result<Value> RelativeTime(evaluator& ev, const spl::Call& c, Args& a) {
  std::string mod = ORV_TRY(constString(c.Func, c.Args[1].get()));
  // A modifier that does not parse fails the call before the time is looked at.
  auto steps = spl::ParseRelative(mod);
  if (!steps) return base::Wrap(std::move(steps).error(), "relative_time()");
  auto n = ToNumber(a[0]);
  if (!n) return Value();
  auto t = epochTime(*n);
  if (!t) return Value();
  // A time moved past the milliseconds a time holds is none, as one given
  // past them (not the nearest one held).
  const absl::Time moved = spl::ApplyRelative(*steps, *t, Location(ev.env));
  // Just under the int64_t maximum of about 9.223e18 ms, so a time that passes converts to
  // milliseconds without saturating. Both directions are tested because a modifier can move a time
  // either way.
  const absl::Duration limit = absl::Milliseconds(9'200'000'000'000'000'000);
  if (moved - absl::UnixEpoch() >= limit || absl::UnixEpoch() - moved >= limit) return Value();
  return Seconds(moved);
}

// An address as 16 bytes (IPv4 mapped) and whether it was IPv4.
bool ParseIP(std::string_view s, unsigned char out[16], bool* v4) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string z(s);
  unsigned char b4[4];
  if (inet_pton(AF_INET, z.c_str(), b4) == 1) {
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, b4, 4);
    *v4 = true;
    return true;
  }
  if (inet_pton(AF_INET6, z.c_str(), out) == 1) {
    *v4 = false;
    return true;
  }
  return false;
}

bool IsMapped(const unsigned char a[16]) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a, prefix, 12) == 0;
}

base::Result<Value> CidrMatch(evaluator&, const spl::Call&, Args& a) {
  auto cidr = Text(a[0]);
  auto ip = Text(a[1]);
  if (!cidr || !ip) return Value();
  std::string_view c = base::TrimSpace(*cidr);
  unsigned char net[16], addr[16];
  bool net4 = false, addr4 = false;
  // Stays -1 until a usable prefix length has been read.
  int bits = -1;
  if (size_t slash = c.find('/'); slash != std::string_view::npos) {
    auto len = base::ParseInt(c.substr(slash + 1), 10, 64);
    if (ParseIP(c.substr(0, slash), net, &net4) && len && *len >= 0 && *len <= (net4 ? 32 : 128) &&
        c.substr(slash + 1).find_first_not_of("0123456789") == std::string_view::npos) {
      bits = static_cast<int>(*len);
    }
  }
  if (bits < 0) {
    if (!ParseIP(c, net, &net4)) return Value(false);
    bits = net4 ? 32 : 128;
  }
  if (!ParseIP(base::TrimSpace(*ip), addr, &addr4)) return Value(false);
  // An IPv4-mapped IPv6 address counts as its IPv4 form.
  if (!addr4 && IsMapped(addr)) addr4 = true;
  if (net4 != addr4) return Value(false);
  int total = net4 ? bits + 96 : bits;
  for (int i = 0; i < total; i++) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((net[byte] >> bit) & 1) != ((addr[byte] >> bit) & 1)) return Value(false);
  }
  return Value(true);
}

base::Result<Value> JsonExtract(evaluator&, const spl::Call& c, Args& a) {
  std::string path = ORV_TRY(constString(c.Func, c.Args[1].get()));
  auto t = Text(a[0]);
  if (!t) return Value();
  return jsonExtract(*t, path);
}

struct FnDef {
  // Bounds on the argument count; a max of -1 sets no upper limit.
  int min, max;
  Fn fn;
};

const absl::flat_hash_map<std::string, FnDef>& Functions() {
  // Built once on first use, which the language makes thread-safe, and never freed, so it stays
  // usable while the program shuts down. mvfilter has no entry because its argument must not be
  // evaluated beforehand.
  static const auto* table = new absl::flat_hash_map<std::string, FnDef>{
      {"abs", {1, 1, Num1<Abs>}},
      {"case", {2, -1, Case}},
      {"ceil", {1, 1, Num1<Ceil>}},
      {"ceiling", {1, 1, Num1<Ceil>}},
      {"cidrmatch", {2, 2, CidrMatch}},
      {"coalesce", {1, -1, Coalesce}},
      {"exact", {1, 1, Exact}},
      {"exp", {1, 1, Num1<Exp>}},
      {"false", {0, 0, False}},
      {"floor", {1, 1, Num1<Floor>}},
      {"if", {3, 3, If}},
      {"isint", {1, 1, IsInt}},
      {"isnotnull", {1, 1, IsNotNull}},
      {"isnull", {1, 1, IsNull}},
      {"isnum", {1, 1, IsNum}},
      {"isstr", {1, 1, IsStr}},
      {"json_extract", {2, 2, JsonExtract}},
      {"len", {1, 1, Len}},
      {"like", {2, 2, Like}},
      {"ln", {1, 1, Num1<Ln>}},
      {"log", {1, 2, Log}},
      {"lower", {1, 1, Lower}},
      {"ltrim", {1, 2, Trim<true, false>}},
      {"match", {2, 2, Match}},
      {"max", {2, -1, MinMax<true>}},
      {"md5", {1, 1, Digest<EVP_md5>}},
      {"min", {2, -1, MinMax<false>}},
      {"mvcount", {1, 1, MvCount}},
      {"mvindex", {2, 2, MvIndex}},
      {"mvjoin", {2, 2, MvJoin}},
      {"now", {0, 0, Now}},
      {"null", {0, 0, Null}},
      {"nullif", {2, 2, Nullif}},
      {"pow", {2, 2, Pow}},
      {"random", {0, 0, Random}},
      {"relative_time", {2, 2, RelativeTime}},
      {"replace", {3, 3, Replace}},
      {"round", {1, 2, Round}},
      {"rtrim", {1, 2, Trim<false, true>}},
      {"sha1", {1, 1, Digest<EVP_sha1>}},
      {"sha256", {1, 1, Digest<EVP_sha256>}},
      {"sha512", {1, 1, Digest<EVP_sha512>}},
      {"spath", {2, 2, JsonExtract}},
      {"split", {2, 2, Split}},
      {"sqrt", {1, 1, Num1<Sqrt>}},
      {"strftime", {2, 2, StrftimeFn}},
      {"strptime", {2, 2, StrptimeFn}},
      {"substr", {2, 3, Substr}},
      {"tonumber", {1, 2, ToNumberFn}},
      {"tostring", {1, 2, ToStringFn}},
      {"trim", {1, 2, Trim<true, true>}},
      {"true", {0, 0, True}},
      {"upper", {1, 1, Upper}},
      {"urldecode", {1, 1, Urldecode}},
  };
  return *table;
}

// The field names an expression refers to, walked with a stack of its own.
void fieldRefs(const spl::Expr* e, absl::flat_hash_set<std::string>* names) {
  // Names go into a set, so a field used twice in an expression counts once. Node kinds not
  // handled below add nothing.
  std::vector<const spl::Expr*> todo{e};
  while (!todo.empty()) {
    const spl::Expr* x = todo.back();
    todo.pop_back();
    // Children are pushed without a test, so null ones are dropped here.
    if (x == nullptr) continue;
    if (const auto* f = x->As<spl::FieldRef>()) {
      names->insert(f->Name);
    } else if (const auto* b = x->As<spl::Binary>()) {
      todo.push_back(b->R.get());
      todo.push_back(b->L.get());
    } else if (const auto* u = x->As<spl::Unary>()) {
      todo.push_back(u->X.get());
    } else if (const auto* c = x->As<spl::Call>()) {
      for (const auto& a : c->Args) todo.push_back(a.get());
    }
  }
}

// Works on the syntax tree because its expression is evaluated once for each element, with the
// field's name bound to that element. Over the values 1, 5 and 9, the expression x > 3 keeps 5 and
// 9.
base::Result<Value> MvFilter(evaluator& ev, const spl::Call& c) {
  if (c.Args.size() != 1) return base::Failf("mvfilter() takes 1 argument(s), got {}", c.Args.size());
  absl::flat_hash_set<std::string> names;
  fieldRefs(c.Args[0].get(), &names);
  // Exactly one name is needed, as it decides both which field supplies the elements and what is
  // bound to each of them.
  if (names.size() != 1) {
    return base::Failf("mvfilter() needs an expression over exactly one field, found {}", names.size());
  }
  const std::string name = *names.begin();
  // An inner call over the same field would compete with the outer one for a single name's
  // binding.
  if (ev.bound && ev.bound->contains(name)) {
    return base::Fail("mvfilter() cannot be nested over the same field");
  }
  Value v = ev.row ? fieldValue(ev.row->Get(name)) : Value();
  Value::List elems;
  if (v.is_list()) {
    elems.assign(v.list().begin(), v.list().end());
  } else if (!v.is_null()) {
    // A single value is filtered as a list of one, in its text form.
    elems.emplace_back(ToStringOrEmpty(v));
  }
  Value::List kept;
  for (Value& e : elems) {
    ev.Bind(name, e);
    auto r = ev.eval(c.Args[0].get());
    if (!r) {
      // Each way out after a Bind must unbind, or later expressions would still see the element
      // under this name.
      ev.Unbind(name);
      return base::Fail(std::move(r).error());
    }
    auto t = Truth(*r);
    // The element is moved out only after its test is done, as the expression may still read it
    // until then.
    if (t && *t) kept.push_back(std::move(e));
  }
  ev.Unbind(name);
  // The result is a list even when nothing was kept or the field was missing.
  return Value(kept);
}

}  // namespace

// Rounds halves away from zero: at 0 places 2.5 gives 3 and -2.5 gives -3. Negative places round
// left of the point, so 1234 at -2 is scaled to 12.34, rounded to 12 and scaled back to 1200.
double roundTo(int places, double x) {
  double p = std::pow(10.0, places);
  double y = std::round(x * p) / p;
  // Scaling can overflow for a large x or many places; x is then returned unrounded.
  if (!std::isfinite(y)) return x;
  return y;
}

Value tonumberBase(const Value& x, int base) {
  auto t = ToString(x);
  if (!t) return Value();
  // Base 10 accepts whatever ToNumber reads. The other bases take whole digits only, after an
  // optional minus.
  if (base == 10) {
    auto n = ToNumber(Value(*t));
    return n ? Value(*n) : Value();
  }
  std::string s = base::ToUpper(base::TrimSpace(*t));
  bool neg = false;
  std::string_view d = s;
  if (d.starts_with("-")) {
    neg = true;
    d.remove_prefix(1);
  }
  if (d.empty()) return Value();
  static constexpr std::string_view kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  double v = 0;
  for (char ch : d) {
    size_t k = kDigits.find(ch);
    // Any character that is not a digit of this base makes the result null, so 0xFF in base 16 is
    // refused at its X.
    if (k == std::string_view::npos || static_cast<int>(k) >= base) return Value();
    // FF in base 16 gives 15, then 15 * 16 + 15 = 255. The sum is a double, so long inputs lose
    // low digits but do not wrap.
    v = v * base + static_cast<double>(k);
  }
  return Value(neg ? -v : v);
}

base::Result<Value> tostringFormat(const std::string& format, const Value& x) {
  std::string f = base::ToLower(format);
  // Checked before the value, so an unknown format is an error even where the value is null.
  if (f != "hex" && f != "commas" && f != "duration") {
    return base::Failf("tostring() format {} is not one of hex, commas, duration", base::Quote(format));
  }
  auto n = ToNumber(x);
  // Infinity has to stop here, as the hex loop below would never bring it under 1.
  if (!n || !std::isfinite(*n)) return Value();
  if (f == "hex") {
    // The exact digits of the whole number: a double above 2^63 is one.
    double w = std::trunc(*n);
    bool neg = w < 0;
    w = std::fabs(w);
    std::string digits;
    if (w == 0) digits = "0";
    // Takes the lowest digit first and puts each next one in front: 255 gives r = 15 with q = 15,
    // then r = 15 with q = 0, so FF. Dividing by 16 only changes a double's exponent at these
    // sizes, so no digit is lost.
    while (w >= 1) {
      double q = std::floor(w / 16);
      int r = static_cast<int>(w - q * 16);
      digits.insert(digits.begin(), "0123456789ABCDEF"[r]);
      w = q;
    }
    return Value(std::string("0x") + (neg ? "-" : "") + digits);
  }
  if (f == "commas") {
    double r = roundTo(2, *n);
    // The sign is left out so that it does not count as a digit in the grouping.
    std::string plain = FormatNumber(std::fabs(r));
    std::string whole = plain, frac;
    if (size_t dot = plain.find('.'); dot != std::string::npos) {
      whole = plain.substr(0, dot);
      frac = plain.substr(dot);
    }
    std::string out;
    for (size_t i = 0; i < whole.size(); i++) {
      // A comma goes wherever a multiple of three digits remains: 1234567 has seven, so commas
      // come before i = 1 and i = 4, giving 1,234,567.
      if (i > 0 && (whole.size() - i) % 3 == 0) out += ',';
      out += whole[i];
    }
    // The sign is taken from the rounded number, so -0.001 shows no minus.
    return Value((r < 0 ? "-" : "") + out + frac);
  }
  // duration: whole seconds, saturating.
  int64_t s = Whole(std::floor(*n)).value_or(0);
  // 90061 seconds split into 1 day and 3661 seconds, shown as 1+01:01:01. Without a full day the
  // day part is left out.
  int64_t days = s / 86400, rem = s % 86400;
  std::string hms = fmt::format("{:02d}:{:02d}:{:02d}", rem / 3600, rem % 3600 / 60, rem % 60);
  if (days > 0) return Value(fmt::format("{}+{}", days, hms));
  return Value(hms);
}

Value jsonExtract(std::string_view text, std::string_view path) {
  // Only the first JSON value in the text is parsed; what follows it is ignored.
  auto doc = json::Parse(text.substr(0, json::FirstValueEnd(text)));
  if (!doc) return Value();
  // $.a.b, .a.b and a.b all name the same place.
  if (path.starts_with("$")) path.remove_prefix(1);
  if (path.starts_with(".")) path.remove_prefix(1);
  // Walks inside doc without copying, so doc must stay alive until the result has been built.
  const json::Value* cur = &*doc;
  while (!path.empty()) {
    size_t dot = path.find('.');
    std::string piece(path.substr(0, dot));
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (piece.empty()) continue;
    std::vector<int64_t> idx;
    // Strips the indexes off the piece: items[2][0] leaves the key items with idx 2, 0. The key is
    // looked up first and the indexes are then applied in order. A piece of only [1] leaves no key
    // and indexes the current array directly.
    for (;;) {
      size_t open = piece.find('['), close = piece.find(']');
      if (open == std::string::npos || close == std::string::npos || close < open) break;
      auto n = base::ParseInt(piece.substr(open + 1, close - open - 1), 10, 64);
      if (!n) return Value();
      idx.push_back(*n);
      piece.erase(open, close - open + 1);
    }
    if (!piece.empty()) {
      if (!cur->is_object()) return Value();
      cur = cur->Find(piece);
      if (cur == nullptr) return Value();
    }
    for (int64_t i : idx) {
      // Indexes count from 0, and negative ones are refused rather than counted from the end as
      // mvindex does.
      if (!cur->is_array() || i < 0 || static_cast<size_t>(i) >= cur->items().size()) return Value();
      cur = &cur->items()[i];
    }
  }
  if (cur->is_null()) return Value();
  if (cur->is_string()) {
    // An empty string gives null, the same as a JSON null or a path that is not found.
    if (cur->AsString().empty()) return Value();
    return Value(cur->AsString());
  }
  json::EncodeOptions opts;
  opts.escape_html = true;
  // Sorted keys give equal objects equal text, whatever order their keys came in.
  opts.sort_keys = true;
  return Value(json::Encode(*cur, opts));
}

base::Result<Value> evaluator::call(const spl::Call& c) {
  // Must come before operands(), which would evaluate the filter expression against the whole
  // field.
  if (c.Func == "mvfilter") return MvFilter(*this, c);
  const auto& table = Functions();
  auto it = table.find(c.Func);
  if (it == table.end()) return base::Failf("the eval function {}() is not supported yet", c.Func);
  // The argument count is settled here, so a function may index up to its minimum freely but must
  // check a.size() or c.Args.size() before reading an optional argument.
  Args a(ORV_TRY(this->operands(c, it->second.min, it->second.max)));
  return it->second.fn(*this, c, a);
}

}  // namespace orvanel::exec
