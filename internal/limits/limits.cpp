#include "internal/limits/limits.h"

#include <charconv>
#include <cstdlib>

#include "internal/base/text.h"

namespace orvanel::limits {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Each variable with the field it sets; the two time-outs are seconds.
struct Field {
  std::string_view name;
  int64_t Limits::*integer = nullptr;
  nanoseconds Limits::*duration = nullptr;
};

const std::vector<Field>& Fields() {
  static const std::vector<Field> f = {
      {"ORVANEL_SEARCH_TIMEOUT", nullptr, &Limits::Timeout},
      {"ORVANEL_SEARCH_MAX_MEMORY", &Limits::MaxMemory},
      {"ORVANEL_SEARCH_MAX_MEMORY_ALL", &Limits::MaxMemoryAll},
      {"ORVANEL_SEARCH_MAX_ROWS_TO_READ", &Limits::MaxRowsToRead},
      {"ORVANEL_SEARCH_MAX_BYTES_TO_READ", &Limits::MaxBytesToRead},
      {"ORVANEL_SEARCH_MAX_THREADS", &Limits::MaxThreads},
      {"ORVANEL_SEARCH_CONCURRENCY", &Limits::Concurrency},
      {"ORVANEL_SEARCH_PER_USER", &Limits::PerUser},
      {"ORVANEL_SEARCH_PER_ADMIN", &Limits::PerAdmin},
      {"ORVANEL_MAX_EVENTS", &Limits::Events},
      {"ORVANEL_SEARCH_TABLE_ROWS", &Limits::TableRows},
      {"ORVANEL_SEARCH_TABLE_BYTES", &Limits::TableBytes},
      {"ORVANEL_SUBSEARCH_ROWS", &Limits::SubsearchRows},
      {"ORVANEL_SUBSEARCH_TIMEOUT", nullptr, &Limits::SubsearchTimeout},
      {"ORVANEL_SUBSEARCH_DEPTH", &Limits::SubsearchDepth},
      {"ORVANEL_SEARCH_MAX_QUERY_BYTES", &Limits::MaxQueryBytes},
  };
  return f;
}

}  // namespace

const Limits& Defaults() {
  static const Limits d = [] {
    Limits l;
    l.Timeout = seconds(120);
    l.MaxMemory = int64_t{512} << 20;
    l.MaxMemoryAll = int64_t{1} << 30;
    l.MaxRowsToRead = 1'000'000'000;
    l.MaxBytesToRead = int64_t{1} << 40;
    l.MaxThreads = 1;
    l.Concurrency = 3;
    l.PerUser = 2;
    l.PerAdmin = 3;
    l.Events = 5000;
    l.TableRows = 50000;
    l.TableBytes = int64_t{32} << 20;
    l.SubsearchRows = 10000;
    l.SubsearchTimeout = seconds(60);
    l.SubsearchDepth = 3;
    l.MaxQueryBytes = 65536;
    return l;
  }();
  return d;
}

Limits Limits::WithDefaults(const Limits& d) const {
  Limits out = *this;
  for (const auto& f : Fields()) {
    if (f.integer && out.*f.integer <= 0) out.*f.integer = d.*f.integer;
    if (f.duration && (out.*f.duration).count() <= 0) out.*f.duration = d.*f.duration;
  }
  if (out.MaxMemoryAll < out.MaxMemory) out.MaxMemoryAll = out.MaxMemory;
  return out;
}

nanoseconds Limits::EngineTimeout() const {
  nanoseconds margin = Timeout / 20;
  if (margin < seconds(5)) margin = seconds(5);
  return Timeout + margin;
}

std::vector<std::pair<std::string, std::string>> Limits::Env() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : Fields()) {
    int64_t v = f.integer ? this->*f.integer
                          : std::chrono::duration_cast<seconds>(this->*f.duration).count();
    out.emplace_back(std::string(f.name), std::to_string(v));
  }
  return out;
}

const std::vector<std::string_view>& Variables() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> n;
    for (const auto& f : Fields()) n.push_back(f.name);
    return n;
  }();
  return names;
}

bool IsVariable(std::string_view name) {
  for (auto n : Variables()) {
    if (n == name) return true;
  }
  return false;
}

std::optional<std::string> ProcessEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

base::Result<int64_t> ParseValue(std::string_view name, std::string_view value) {
  // Base 10 with an optional sign, as Go's ParseInt reads it.
  std::string_view digits = value.starts_with('+') ? value.substr(1) : value;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  bool whole = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
  if (!whole || n <= 0 || (value.starts_with('+') && digits.starts_with('-'))) {
    return base::Failf("{}={}: want a whole number above 0", name, base::Quote(value));
  }
  return n;
}

std::pair<Limits, std::optional<base::Error>> FromEnv(const Lookup& env) {
  Limits l;
  for (const auto& f : Fields()) {
    auto v = env(f.name);
    if (!v || v->empty()) continue;
    auto n = ParseValue(f.name, *v);
    if (!n) return {l, std::move(n).error()};
    if (f.integer) {
      l.*f.integer = *n;
    } else {
      // Seconds past what a duration holds saturate rather than wrap.
      constexpr int64_t kMaxSeconds = INT64_MAX / 1'000'000'000;
      l.*f.duration = *n > kMaxSeconds ? nanoseconds::max() : nanoseconds(seconds(*n));
    }
  }
  return {l, std::nullopt};
}

}  // namespace orvanel::limits
