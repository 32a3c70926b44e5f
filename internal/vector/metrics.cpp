#include "internal/vector/metrics.h"

#include <absl/time/clock.h>
#include <curl/curl.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "internal/json/json.h"
#include "internal/proc/proc.h"

namespace orvanel::vector {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxLine = 1 << 20;

// Exposition lines are ASCII as a rule: only a text that begins or ends in a
// blank or a byte past ASCII needs the Unicode trim.
std::string_view Trim(std::string_view s) {
  auto plain = [](char c) { return static_cast<unsigned char>(c) > ' ' && static_cast<unsigned char>(c) < 0x80; };
  if (!s.empty() && plain(s.front()) && plain(s.back())) return s;
  return base::TrimSpace(s);
}

// Each key and value of a label list, in order; values keep their escapes.
// Pieces end at a comma outside values (a quote not behind a backslash
// opens or closes one); a piece's key ends at its first "=". One pass.
template <typename Fn>
void forEachLabel(std::string_view text, Fn&& fn) {
  const size_t n = text.size();
  size_t start = 0, eq = std::string_view::npos;
  bool inside = false;
  for (size_t i = 0; i <= n; ++i) {
    if (i < n) {
      const char c = text[i];
      if (c == '"') {
        if (i == 0 || text[i - 1] != '\\') inside = !inside;
        // A value is skipped to its closing quote at once, unless an "="
        // the piece's key would end at lies inside it.
        while (inside && eq != std::string_view::npos) {
          const size_t q = text.find('"', i + 1);
          if (q == std::string_view::npos) {
            i = n - 1;
            break;
          }
          i = q;
          if (text[q - 1] != '\\') inside = false;
        }
        continue;
      }
      if (c == '=' && eq == std::string_view::npos) eq = i;
      if (c != ',' || inside) continue;
    }
    if (eq != std::string_view::npos) {
      std::string_view key = Trim(text.substr(start, eq - start));
      std::string_view val = Trim(text.substr(eq + 1, i - eq - 1));
      while (!val.empty() && val.front() == '"') val.remove_prefix(1);
      while (!val.empty() && val.back() == '"') val.remove_suffix(1);
      fn(key, val);
    }
    start = i + 1;
    eq = std::string_view::npos;
  }
}

std::optional<double> ParseValue(std::string_view rest) {
  // The blank after the name or labels, without the Unicode trim.
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  rest = Trim(rest);
  size_t end = 0;
  while (end < rest.size() && !base::IsASCIISpace(rest[end])) ++end;
  std::string_view plain = rest.substr(0, end);
  if (plain.empty()) return std::nullopt;
  // Counters are whole numbers as a rule: up to 15 digits are exact in a
  // double, so they need no float parse.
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

namespace {

bool IdentifierChars(std::string_view key) {
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return !key.empty();
}

// The first comma of t at or after from, else t.size(): eight bytes a step
// (a byte equal to ',' is a zero byte of w ^ kCommas), where the commas of a
// label list are a few bytes apart and a library call costs more than the
// search.
size_t NextComma(std::string_view t, size_t from) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL, kCommas = kOnes * ',';
  if constexpr (std::endian::native == std::endian::little) {
    for (; from + 8 <= t.size(); from += 8) {
      uint64_t w;
      std::memcpy(&w, t.data() + from, 8);
      const uint64_t x = w ^ kCommas;
      // The lowest flagged byte is always a true zero byte.
      if (const uint64_t hit = (x - kOnes) & ~x & kHighs; hit != 0) return from + (std::countr_zero(hit) >> 3);
    }
  }
  while (from < t.size() && t[from] != ',') ++from;
  return from;
}

// Whether a piece after the start of t could have key as its key: some
// comma in t (inside a value or not) followed, past blanks and bytes that
// could be Unicode spaces, by key's text.
bool KeyAgain(std::string_view t, std::string_view key) {
  for (size_t c = NextComma(t, 0); c < t.size(); c = NextComma(t, c + 1)) {
    size_t at = c + 1;
    while (at < t.size() && (base::IsASCIISpace(t[at]) || static_cast<unsigned char>(t[at]) >= 0x80)) ++at;
    // Keys of one exporter often share their start: the last letter first.
    if (at + key.size() <= t.size() && t[at + key.size() - 1] == key.back() && t.substr(at).starts_with(key)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view SampleView::Label(std::string_view key) const {
  // Exporters list labels in a fixed order, so the key a reader wants most
  // (component_id) usually leads: take it without walking the list, when
  // the walk could not read it otherwise (no escape in the value, the piece
  // ends at its closing quote, the key not given again later).
  const std::string_view t = LabelText;
  if (t.size() > key.size() + 2 && t.starts_with(key) && t[key.size()] == '=' && t[key.size() + 1] == '"' &&
      IdentifierChars(key)) {
    const size_t from = key.size() + 2;
    size_t q = from;
    while (q < t.size() && t[q] != '"' && t[q] != '\\') ++q;  // values are short: no call
    if (q < t.size() && t[q] == '"' && (q + 1 == t.size() || t[q + 1] == ',') && !KeyAgain(t.substr(q + 1), key)) {
      return t.substr(from, q - from);
    }
  }
  std::string_view found;
  forEachLabel(LabelText, [&](std::string_view k, std::string_view v) {
    if (k == key) found = v;
  });
  return found;
}

void EachSample(std::string_view text, const std::function<void(const SampleView&)>& fn) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (end - start > kMaxLine) break;
    std::string_view line = Trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    SampleView m;
    std::string_view rest;
    if (size_t open = line.find('{'); open != std::string_view::npos) {
      size_t close = line.rfind('}');
      if (close == std::string_view::npos || close < open) continue;
      m.Name = line.substr(0, open);
      m.LabelText = line.substr(open + 1, close - open - 1);
      rest = line.substr(close + 1);
    } else {
      size_t sp = line.find(' ');
      if (sp == std::string_view::npos) continue;
      m.Name = line.substr(0, sp);
      rest = line.substr(sp + 1);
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
