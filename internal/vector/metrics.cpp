#include "internal/vector/metrics.h"

#include <absl/time/clock.h>
#include <curl/curl.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "internal/base/bitmask.h"
#include "internal/json/json.h"
#include "internal/proc/proc.h"

namespace orvanel::vector {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxLine = 1 << 20;

// Exposition lines are ASCII as a rule: only a text that begins or ends in a
// blank or a byte past ASCII needs the Unicode trim.
[[gnu::always_inline]] inline bool Plain(char c) {
  return static_cast<unsigned char>(c) > ' ' && static_cast<unsigned char>(c) < 0x80;
}
[[gnu::always_inline]] inline std::string_view Trim(std::string_view s) {
  if (!s.empty() && Plain(s.front()) && Plain(s.back())) [[likely]] return s;
  return base::TrimSpace(s);
}

// Where four bytes lie in 64 bytes of a label list, bit i for byte i.
struct labelMarks {
  uint64_t quote = 0, eq = 0, comma = 0, backslash = 0;
};

#ifdef __SSE2__
[[gnu::always_inline]] inline void AddMarks(labelMarks& m, __m128i v, unsigned shift, unsigned drop = 0) {
  const auto bits = [&](char c) {
    const unsigned b = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
    return static_cast<uint64_t>(b >> drop) << shift;
  };
  m.quote |= bits('"');
  m.eq |= bits('=');
  m.comma |= bits(',');
  m.backslash |= bits('\\');
}
#endif

// The marks of p[base, min(n, base + 64)), sixteen bytes at a time; bits
// past n stay clear.
labelMarks MarkWord(const char* p, size_t n, size_t base) {
  labelMarks m;
#ifdef __SSE2__
  const size_t end = std::min(n, base + 64);
  size_t i = base;
  for (; i + 16 <= end; i += 16) AddMarks(m, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), i - base);
  if (i < end) {
    if (n >= 16) {
      // The last sixteen bytes of the list, those already marked dropped.
      AddMarks(m, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)), i - base, 16 - (end - i));
    } else {
      alignas(16) char tail[16] = {};  // zero bytes mark nothing
      std::memcpy(tail, p + i, end - i);
      AddMarks(m, _mm_load_si128(reinterpret_cast<const __m128i*>(tail)), i - base);
    }
  }
#else
  for (size_t i = base; i < std::min(n, base + 64); ++i) {
    const uint64_t bit = uint64_t{1} << (i - base);
    if (p[i] == '"') m.quote |= bit;
    if (p[i] == '=') m.eq |= bit;
    if (p[i] == ',') m.comma |= bit;
    if (p[i] == '\\') m.backslash |= bit;
  }
#endif
  return m;
}

// Each piece of a label list that has a key, in order, as the offsets of
// its start, its first "=" and its end. Pieces end at a comma outside
// values: a double quote no backslash escapes opens or closes one, so a
// byte is inside a value when an odd number of those come before it. The
// bytes are read 64 at a time as masks; only the pieces are visited.
template <typename Fn>
[[gnu::always_inline]] inline void forEachPiece(std::string_view text, Fn&& fn) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t start = 0, eq = std::string_view::npos;
  uint64_t inside = 0;  // all ones when the word begins inside a value
  uint64_t carry = 0;
  for (size_t base = 0; base < n; base += 64) {
    const labelMarks m = MarkWord(p, n, base);
    const uint64_t quotes = m.quote & ~base::EscapedBits(m.backslash, carry);
    const uint64_t in = base::PrefixXor(quotes) ^ inside;
    inside = static_cast<uint64_t>(static_cast<int64_t>(in) >> 63);
    uint64_t ends = m.comma & ~in;
    uint64_t eqs = m.eq;
    for (; ends != 0; ends &= ends - 1) {
      const unsigned c = static_cast<unsigned>(std::countr_zero(ends));
      const uint64_t below = eqs & ((uint64_t{1} << c) - 1);
      if (eq == std::string_view::npos && below != 0) eq = base + std::countr_zero(below);
      if (eq != std::string_view::npos) fn(start, eq, base + c);
      start = base + c + 1;
      eq = std::string_view::npos;
      eqs &= c == 63 ? 0 : ~uint64_t{0} << (c + 1);
    }
    if (eq == std::string_view::npos && eqs != 0) eq = base + std::countr_zero(eqs);
  }
  if (eq != std::string_view::npos) fn(start, eq, n);
}

[[gnu::always_inline]] inline std::string_view PieceKey(std::string_view text, size_t start, size_t eq) {
  return Trim(std::string_view(text.data() + start, eq - start));
}

// A piece's value: trimmed, its quotes taken off, its escapes kept.
[[gnu::always_inline]] inline std::string_view PieceValue(std::string_view text, size_t eq, size_t end) {
  std::string_view val = Trim(std::string_view(text.data() + eq + 1, end - eq - 1));
  while (!val.empty() && val.front() == '"') val.remove_prefix(1);
  while (!val.empty() && val.back() == '"') val.remove_suffix(1);
  return val;
}

// The first byte of t at or after from that is one of cs, else npos;
// sixteen bytes a step, where a piece of a label list is a few steps.
template <char... cs>
[[gnu::always_inline]] inline size_t FindAny(std::string_view t, size_t from) {
  const char* p = t.data();
  const size_t n = t.size();
#ifdef __SSE2__
  const auto mask = [](__m128i v) {
    return static_cast<unsigned>(_mm_movemask_epi8((_mm_cmpeq_epi8(v, _mm_set1_epi8(cs)) | ...)));
  };
  for (; from + 16 <= n; from += 16) {
    if (const unsigned m = mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from))); m != 0) {
      return from + std::countr_zero(m);
    }
  }
  if (from >= n) return std::string_view::npos;
  unsigned m;
  if (n >= 16) {
    m = mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16))) >> (16 - (n - from));
  } else {
    alignas(16) char tail[16] = {};  // zero bytes match none of cs
    std::memcpy(tail, p + from, n - from);
    m = mask(_mm_load_si128(reinterpret_cast<const __m128i*>(tail)));
  }
  return m != 0 ? from + std::countr_zero(m) : std::string_view::npos;
#else
  for (; from < n; ++from) {
    if (((p[from] == cs) || ...)) return from;
  }
  return std::string_view::npos;
#endif
}

// The same pieces as forEachPiece. Exporters write pieces as key="value"
// with no backslash in the value, and those are read a few steps each:
// the "=" the key ends at (no quote or comma before it), then the closing
// quote, then the comma after it. From the first piece of another form
// forEachPiece reads the rest; the state there is that of a fresh list,
// the piece before having ended at a comma outside any value.
template <typename Fn>
[[gnu::always_inline]] inline void forEachPieceQuick(std::string_view text, Fn&& fn) {
  const size_t n = text.size();
  size_t s = 0;
  while (s < n) {
    const size_t e = FindAny<'=', '"', ','>(text, s);
    if (e == std::string_view::npos || text[e] != '=' || e + 1 == n || text[e + 1] != '"') break;
    const size_t q = FindAny<'"', '\\'>(text, e + 2);
    if (q == std::string_view::npos || text[q] != '"' || (q + 1 < n && text[q + 1] != ',')) break;
    fn(s, e, q + 1);
    s = q + 2;
  }
  if (s < n) {
    forEachPiece(std::string_view(text.data() + s, n - s),
                 [&](size_t start, size_t eq, size_t end) { fn(s + start, s + eq, s + end); });
  }
}

// Whether key (two bytes or more) occurs in t: starts where its first and
// last bytes both match are found sixteen at a time, then compared.
bool Occurs(std::string_view t, std::string_view key) {
  const size_t k = key.size();
  if (t.size() < k) return false;
  const size_t starts = t.size() - k + 1;
  const auto at = [&](size_t i) { return std::memcmp(t.data() + i + 1, key.data() + 1, k - 2) == 0; };
#ifdef __SSE2__
  if (starts >= 16) {
    const __m128i first = _mm_set1_epi8(key.front()), last = _mm_set1_epi8(key.back());
    const auto mask = [&](size_t i) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i + k - 1));
      return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    };
    const auto any = [&](size_t i, unsigned m) {
      for (; m != 0; m &= m - 1) {
        if (at(i + std::countr_zero(m))) return true;
      }
      return false;
    };
    size_t i = 0;
    for (; i + 16 <= starts; i += 16) {
      if (any(i, mask(i))) return true;
    }
    // The last sixteen starts, those already tried dropped.
    return i < starts && any(starts - 16, mask(starts - 16) >> (i - (starts - 16)) << (i - (starts - 16)));
  }
#endif
  for (size_t i = 0; i < starts; ++i) {
    if (t[i] == key.front() && t[i + k - 1] == key.back() && at(i)) return true;
  }
  return false;
}

// Each key and value of a label list, in order.
template <typename Fn>
void forEachLabel(std::string_view text, Fn&& fn) {
  forEachPieceQuick(text, [&](size_t start, size_t eq, size_t end) {
    fn(PieceKey(text, start, eq), PieceValue(text, eq, end));
  });
}

std::optional<double> ParseValue(std::string_view rest) {
  // The blank after the name or labels, without the Unicode trim.
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // Counters are whole numbers as a rule: up to 15 digits are exact in a
  // double, and digits then a blank or the end read as below without the
  // trim, the scan for the blank or a float parse.
  {
    const size_t lim = std::min<size_t>(rest.size(), 16);
    int64_t n = 0;
    size_t i = 0;
    for (; i < lim; ++i) {
      const unsigned d = static_cast<unsigned char>(rest[i]) - unsigned{'0'};
      if (d > 9) break;
      n = n * 10 + d;
    }
    if (i > 0 && i <= 15 && (i == rest.size() || base::IsASCIISpace(rest[i]))) return static_cast<double>(n);
  }
  rest = Trim(rest);
  size_t end = 0;
  while (end < rest.size() && !base::IsASCIISpace(rest[end])) ++end;
  std::string_view plain = rest.substr(0, end);
  if (plain.empty()) return std::nullopt;
  if (plain.size() <= 15) {
    int64_t n = 0;
    size_t i = 0;
    for (; i < plain.size() && plain[i] >= '0' && plain[i] <= '9'; ++i) n = n * 10 + (plain[i] - '0');
    if (i == plain.size()) return static_cast<double>(n);
  }
  // The common decimal form without a copy; anything else as strtod reads it.
  if (plain.front() != '+') {
    double v = 0;
    auto [stop, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), v);
    if (ec == std::errc() && stop == plain.data() + plain.size()) return v;
  }
  std::string word(plain);
  if (word == "NaN") return std::nan("");
  if (word == "+Inf" || word == "Inf") return HUGE_VAL;
  if (word == "-Inf") return -HUGE_VAL;
  char* stop = nullptr;
  double v = std::strtod(word.c_str(), &stop);
  if (stop != word.c_str() + word.size()) return std::nullopt;
  return v;
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::vector<std::string> Journal(const base::Context& ctx, std::string_view unit, base::Time since) {
  if (unit.empty()) return {};
  auto limited = ctx.WithTimeout(5s);
  auto run = proc::Run(limited, {"journalctl", "-u", std::string(unit), "--since",
                                 fmt::format("@{}", absl::ToUnixSeconds(since)), "-o", "cat", "--no-pager"});
  if (!run || run->status != 0) return {};
  return ErrorLines(run->out);
}

std::string Detail(const base::Context& ctx, std::string_view unit, base::Time since) {
  std::string out;
  for (const auto& line : unitErrors()(ctx, unit, since)) {
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

}  // namespace

UnitErrorsFunc& unitErrors() {
  static UnitErrorsFunc fn = Journal;
  return fn;
}

std::string MetricsURL(std::string_view address) {
  if (address.empty()) return "";
  return "http://" + std::string(address) + "/metrics";
}

std::string_view SampleView::Label(std::string_view key) const {
  // Exporters list labels in a fixed order, so the key a reader wants most
  // (component_id) often leads: a first piece key="value" (the first stop
  // right after the key, no backslash in the value) is the answer unless
  // the key's bytes occur again later, where a piece of the same key
  // would have to be.
  const std::string_view t = LabelText;
  if (const size_t k = key.size(); k >= 2 && t.size() > k + 1 && t[k] == '=' && t[k + 1] == '"' &&
                                   Plain(key.front()) && Plain(key.back()) && t.starts_with(key) &&
                                   FindAny<'=', '"', ','>(t, 0) == k) {
    const size_t q = FindAny<'"', '\\'>(t, k + 2);
    if (q != std::string_view::npos && t[q] == '"' && (q + 1 == t.size() || t[q + 1] == ',') &&
        !Occurs(std::string_view(t.data() + q + 1, t.size() - q - 1), key)) {
      return std::string_view(t.data() + k + 2, q - k - 2);
    }
  }
  // Only the last piece with the key has its value read; a key shorter
  // than the one asked for is told apart without its trim.
  size_t at = std::string_view::npos, at_end = 0;
  forEachPieceQuick(LabelText, [&](size_t start, size_t eq, size_t end) {
    const size_t len = eq - start;
    if (len < key.size()) return;
    // A key with plain ends is its own trim.
    const bool plain = len > 0 && Plain(LabelText[start]) && Plain(LabelText[eq - 1]);
    if (plain ? len == key.size() && std::memcmp(LabelText.data() + start, key.data(), len) == 0
              : PieceKey(LabelText, start, eq) == key) {
      at = eq, at_end = end;
    }
  });
  return at == std::string_view::npos ? std::string_view() : PieceValue(LabelText, at, at_end);
}

void EachSample(std::string_view text, const std::function<void(const SampleView&)>& fn) {
  const char* at = text.data();
  const char* const stop = at + text.size();
  while (at < stop) {
    const char* nl = static_cast<const char*>(std::memchr(at, '\n', stop - at));
    const char* end = nl == nullptr ? stop : nl;
    if (static_cast<size_t>(end - at) > kMaxLine) break;
    const std::string_view line = Trim(std::string_view(at, end - at));
    at = end + 1;
    if (line.empty() || line.front() == '#') continue;
    const char* l = line.data();
    const size_t n = line.size();
    SampleView m;
    std::string_view rest;
    if (const auto* open = static_cast<const char*>(std::memchr(l, '{', n)); open != nullptr) {
      const auto* close = static_cast<const char*>(::memrchr(l, '}', n));
      if (close == nullptr || close < open) continue;
      m.Name = std::string_view(l, open - l);
      m.LabelText = std::string_view(open + 1, close - open - 1);
      rest = std::string_view(close + 1, l + n - close - 1);
    } else {
      const auto* sp = static_cast<const char*>(std::memchr(l, ' ', n));
      if (sp == nullptr) continue;
      m.Name = std::string_view(l, sp - l);
      rest = std::string_view(sp + 1, l + n - sp - 1);
    }
    auto v = ParseValue(rest);
    if (!v) continue;
    m.Value = *v;
    fn(m);
  }
}

std::vector<Metric> ParseMetrics(std::string_view text) {
  std::vector<Metric> out;
  EachSample(text, [&out](const SampleView& s) {
    Metric m{.Name = std::string(s.Name), .Value = s.Value};
    forEachLabel(s.LabelText, [&m](std::string_view k, std::string_view v) { m.Labels[std::string(k)] = std::string(v); });
    out.push_back(std::move(m));
  });
  return out;
}

base::Result<std::string> ScrapeText(const base::Context& ctx, std::string_view address) {
  std::string body;
  ORV_CHECK(ScrapeTextInto(ctx, address, &body));
  return body;
}

base::Status ScrapeTextInto(const base::Context& ctx, std::string_view address, std::string* into) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::string url = MetricsURL(address);
  if (url.empty()) return base::Fail("vector metrics: no address");
  long timeout_ms = 2000;
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - base::Clock::now()).count();
    timeout_ms = std::max<long>(1, std::min<long>(timeout_ms, left));
  }
  if (ctx.Done()) return base::Fail(ctx.Err());
  CURL* h = curl_easy_init();
  if (!h) return base::Fail("vector metrics: no HTTP handle");
  into->clear();  // its room kept: a scraper that keeps the string reads the next body without growing it
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // a loopback address, never through a proxy
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, into);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) return base::Failf("vector metrics: {}", curl_easy_strerror(rc));
  if (status != 200) return base::Failf("vector metrics: HTTP {}", status);
  return base::kOk;
}

base::Result<std::vector<Metric>> Scrape(const base::Context& ctx, std::string_view address) {
  auto body = ScrapeText(ctx, address);
  if (!body) return base::Fail(std::move(body).error());
  return ParseMetrics(*body);
}

Reloads ReadReloads(const base::Context& ctx, std::string_view address) {
  auto metrics = Scrape(ctx, address);
  if (!metrics) return {};
  Reloads r;
  r.Known = true;
  for (const auto& m : *metrics) {
    if (m.Name == "vector_started_total") r.Starts += m.Value;
    if (m.Name == "vector_reloaded_total") r.Reloaded += m.Value;
    if (m.Name == "vector_reload_errors_total") r.Refused += m.Value;
    if (m.Name == "vector_uptime_seconds") r.Uptime = m.Value;
  }
  return r;
}

ReloadOutcome AwaitReload(const base::Context& ctx, std::string_view address, Reloads before,
                          std::string_view unit, std::chrono::milliseconds limit, base::Time since) {
  Reloads base_line = before;
  if (!before.Known) {
    if (!ctx.SleepFor(1s)) return {"unknown", "", before};
    Reloads now = ReadReloads(ctx, address);
    if (!now.Known) return {"unknown", "", now};
    base_line = now;
    base_line.Reloaded -= 1;  // the first poll counts as a change
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<std::chrono::steady_clock::time_point> changed_at;
  bool seen_down = false;
  Reloads last = base_line;
  while (true) {
    Reloads r = ReadReloads(ctx, address);
    last = r;
    if (r.Known) {
      if (r.Refused > base_line.Refused) return {"refused", Detail(ctx, unit, since), r};
      if (r.Reloaded != base_line.Reloaded || r.Uptime < base_line.Uptime) {
        auto now = std::chrono::steady_clock::now();
        if (!changed_at) {
          changed_at = now;
        } else if (now - *changed_at >= 3s) {
          return {"reloaded", "", r};
        }
      }
    } else {
      if (changed_at) return {"down", Detail(ctx, unit, since), r};
      seen_down = true;
    }
    if (std::chrono::steady_clock::now() >= deadline || ctx.Done()) {
      if (!changed_at && seen_down) return {"down", Detail(ctx, unit, since), r};
      return {"unknown", "", r};
    }
    if (!ctx.SleepFor(500ms)) return {"unknown", "", last};
  }
}

std::vector<std::string> ErrorLines(std::string_view journal) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  size_t start = 0;
  while (start < journal.size() && out.size() < 5) {
    size_t nl = journal.find('\n', start);
    size_t end = nl == std::string_view::npos ? journal.size() : nl;
    std::string_view line = journal.substr(start, end - start);
    start = end + 1;
    auto v = json::Parse(line);
    if (!v || !v->is_object()) continue;
    auto text = [&](std::string_view key) -> std::string {
      const json::Value* m = v->Find(key);
      return m && m->is_string() ? m->AsString() : "";
    };
    if (text("level") != "ERROR") continue;
    std::string msg = text("message");
    if (msg.ends_with('.')) msg.pop_back();
    if (std::string err = text("error"); !err.empty()) msg += ": " + err;
    if (seen.insert(msg).second) out.push_back(msg);
  }
  return out;
}

}  // namespace orvanel::vector
