// The resource limits of searches: one record read from the environment at
// start, completed from the built-in defaults, shown by the settings page and
// handed to whoever bounds a search.
//
//   auto [lim, err] = limits::FromEnv(limits::ProcessEnv);
//   if (err) return Fail(*err);                       // serve stops on it
//   auto full = lim.WithDefaults(limits::Defaults());
//   full.EngineTimeout();                            // 126 s for the defaults
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/json.h"

namespace orvanel::limits {

// A field that is zero or negative is not set.
struct Limits {
  std::chrono::nanoseconds Timeout{0};
  int64_t MaxMemory = 0;
  int64_t MaxMemoryAll = 0;
  int64_t MaxRowsToRead = 0;
  int64_t MaxBytesToRead = 0;
  int64_t MaxThreads = 0;
  int64_t Concurrency = 0;
  int64_t PerUser = 0;
  int64_t PerAdmin = 0;
  int64_t Events = 0;
  int64_t TableRows = 0;
  int64_t TableBytes = 0;
  int64_t SubsearchRows = 0;
  std::chrono::nanoseconds SubsearchTimeout{0};
  int64_t SubsearchDepth = 0;
  int64_t MaxQueryBytes = 0;

  // Every unset field takes d's; the memory of all searches is then raised to
  // at least the memory of one.
  Limits WithDefaults(const Limits& d) const;
  // Timeout plus the larger of Timeout/20 and 5 s.
  std::chrono::nanoseconds EngineTimeout() const;
  // The sixteen variables in their fixed order, times in whole seconds.
  std::vector<std::pair<std::string, std::string>> Env() const;

  // The rows of the search user's ClickHouse profile, in their fixed order.
  std::vector<struct Setting> ClickHouseSettings() const;
  // 2 x max(TableRows, Events) + 1: the result rows one search query may give.
  int64_t ClickHouseResultRows() const;
  // 4 x TableBytes.
  int64_t ClickHouseResultBytes() const;
  // One sentence for reports.
  std::string Summary() const;

  bool operator==(const Limits&) const = default;
};

// One setting of the search profile; Const ones are written as constraints
// that a query cannot change.
struct Setting {
  std::string Name;
  std::string Value;
  bool Const = false;
  bool operator==(const Setting&) const = default;
};

ORV_JSON(Limits, F("timeout", &Limits::Timeout), F("max_memory", &Limits::MaxMemory),
         F("max_memory_all", &Limits::MaxMemoryAll), F("max_rows_to_read", &Limits::MaxRowsToRead),
         F("max_bytes_to_read", &Limits::MaxBytesToRead), F("max_threads", &Limits::MaxThreads),
         F("concurrency", &Limits::Concurrency), F("per_user", &Limits::PerUser),
         F("per_admin", &Limits::PerAdmin), F("events", &Limits::Events),
         F("table_rows", &Limits::TableRows), F("table_bytes", &Limits::TableBytes),
         F("subsearch_rows", &Limits::SubsearchRows),
         F("subsearch_timeout", &Limits::SubsearchTimeout),
         F("subsearch_depth", &Limits::SubsearchDepth),
         F("max_query_bytes", &Limits::MaxQueryBytes))

// The built-in limits (time-out 120 s).
const Limits& Defaults();

// The variable names in the order of Env.
const std::vector<std::string_view>& Variables();
bool IsVariable(std::string_view name);

using Lookup = std::function<std::optional<std::string>(std::string_view)>;
// The process environment.
std::optional<std::string> ProcessEnv(std::string_view name);

// Reads the variables; an unset or empty one leaves its field 0. The first
// value that is not a whole number above 0 gives "%s=%q: want a whole number
// above 0", and the variables after it are not read. The record is given back
// with the error, defaults not applied.
std::pair<Limits, std::optional<base::Error>> FromEnv(const Lookup& env);

// The check of one variable's value, as FromEnv does it.
base::Result<int64_t> ParseValue(std::string_view name, std::string_view value);

}  // namespace orvanel::limits
