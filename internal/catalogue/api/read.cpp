/*
 * Keeps loaded answers in a cache for as long as callers accept them, reads cells of a ClickHouse
 * row as integers or times, and builds the pieces of SQL that name the events table and match a
 * column against patterns. The cache does its work under one lock, sweeping out stale entries on
 * the way to a lookup. The cell readers never fail: an unusable cell becomes 0 or no time. clean
 * may return an empty list, which anyOf must not be given.
 */
#include <absl/strings/ascii.h>
#include <absl/time/clock.h>
#include <absl/strings/numbers.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "internal/catalogue/api/api.h"
#include "internal/chsql/builder.h"

namespace orvanel::catalogue::api {

// The lock is held while load runs, so callers who want the same key wait and then find the entry
// instead of loading it again; callers of other keys wait too. With a max_age of 30 s an entry 40
// s old is loaded anew, even if it was stored with an age of 60 s. A failed load stores nothing.
base::Result<std::shared_ptr<const void>> memo::get(const std::string& key, std::chrono::nanoseconds max_age,
                                                    bool refresh, const Loader& load) {
  std::lock_guard lock(mu_);
  const absl::Duration age = absl::FromChrono(max_age);
  base::Time t = now();
  auto it = m_.find(key);
  // The age asked now counts before the sweep, so that this key's entry is
  // judged by what this caller allows.
  if (it != m_.end()) it->second.age = age;
  sweep(t);
  // The sweep may have erased this very entry, so the iterator from before it cannot be used.
  it = m_.find(key);
  if (it != m_.end() && !refresh && t - it->second.at < age) return it->second.v;
  auto v = load();
  if (!v) return base::Fail(std::move(v).error());
  // Stamped after the load, so that a slow load does not use up part of the entry's life.
  m_[key] = entry{now(), *v, age};
  return std::move(*v);
}

void memo::drop(const std::string& key) {
  std::lock_guard lock(mu_);
  m_.erase(key);
}

// Counts stale entries too, until a sweep takes them out.
size_t memo::size() const {
  std::lock_guard lock(mu_);
  return m_.size();
}

base::Time memo::now() const { return clock ? clock() : absl::Now(); }

// Called with mu_ held. It walks the map at most once a minute, so frequent lookups stay cheap.
void memo::sweep(base::Time t) {
  if (!base::IsZeroTime(swept_) && t - swept_ < absl::Minutes(1)) return;
  swept_ = t;
  for (auto it = m_.begin(); it != m_.end();) {
    if (t - it->second.at >= it->second.age) {
      it = m_.erase(it);
    } else {
      ++it;
    }
  }
}

bool internal(std::string_view index) { return !index.empty() && index[0] == '_'; }

// A float is cut toward zero (-2.9 gives -2). A text counts only when all of it is a number: "42"
// gives 42, "42 " and "42x" give 0.
int64_t asInt(const ch::Row& row, size_t i) {
  if (i >= row.size()) return 0;
  const ch::Value& v = row[i];
  if (v.is_int()) return v.integer();
  if (v.is_float()) {
    double d = std::trunc(v.number());
    if (!std::isfinite(d)) return 0;
    // 9.2e18 lies just under the int64 limit of about 9.223e18, so the cast below stays in range.
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  if (v.is_text()) {
    std::string s(v.text());
    if (s.empty()) return 0;
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(s.c_str(), &end, 10);
    if (end != s.c_str() + s.size() || !(std::isdigit(static_cast<unsigned char>(s.back())))) return 0;
    return n;  // out of range: strtoll gives the nearest bound
  }
  return 0;
}

std::optional<base::Time> asTime(const ch::Row& row, size_t i) {
  if (i >= row.size() || !row[i].is_time()) return std::nullopt;
  base::Time t = row[i].time();
  if (base::IsZeroTime(t)) return std::nullopt;
  return t;
}

// For the column index and the values "web" and "app_*" the result compares with = 'web' or with
// LIKE and the pattern app\_%. values must hold at least one entry, or only "()" is left.
std::string anyOf(std::string_view column, const std::vector<std::string>& values) {
  std::string out = "(";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += " OR ";
    out += "`" + std::string(column) + "`";
    const std::string& v = values[i];
    if (v.find('*') == std::string::npos) {
      out += " = " + chsql::Literal(v);
      continue;
    }
    std::string pattern;
    for (char c : v) {
      switch (c) {
        case '\\': pattern += "\\\\"; break;
        case '%': pattern += "\\%"; break;
        case '_': pattern += "\\_"; break;
        case '*': pattern += '%'; break;
        default: pattern += c;
      }
    }
    out += " LIKE " + chsql::Literal(pattern);
  }
  return out + ")";
}

std::vector<std::string> clean(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    std::string t(absl::StripAsciiWhitespace(v));
    // A lone "*" matches everything and so restricts nothing.
    if (!t.empty() && t != "*") out.push_back(std::move(t));
  }
  return out;
}

// One node reads its own table; the cluster form joins when a replica
// picker that reads shards exists.
std::string eventsRead(const Deps& d) { return "`" + d.Database + "`.`events`"; }

bool noEventsTable(const base::Error& err) {
  // UNKNOWN_TABLE. A missing database stays a failure: the engine cannot
  // work without it, and health says so too.
  return ch::IsUnknownTable(err);
}

}  // namespace orvanel::catalogue::api
