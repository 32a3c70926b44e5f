// Correlation rows made readable for people (window times, the span, a
// summary and a link to the group's events) and the holds in which the
// throttle counts what it swallowed until the next firing reports it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/json.h"
#include "internal/saved/model.h"
#include "internal/saved/records.h"
#include "internal/saved/scheduler_types.h"

namespace orvanel::saved {

// baseURL: the engine's public base URL; may be empty.
Result correlationRows(const Search& s, const Result& r, std::string_view baseURL);
std::string CorrelationEvents(const Correlation& c, const Row& row);
std::string correlationSummary(const Correlation& c, const json::Value* metric, base::Time start, base::Time end,
                               bool bounds);
// A window bound in epoch seconds, rounded to the millisecond.
std::optional<base::Time> epoch(const json::Value* v);
std::string correlationMessage(const Search& s, const Result& r);
std::string groupLabel(const std::vector<std::string>& fields, const Row& row);

inline constexpr size_t kMaxHolds = 1000;
inline constexpr absl::Duration kHoldAge = absl::Hours(24 * 7);
inline constexpr size_t kMaxHeldPrints = 1000;
// The caller holds the scheduler's mutex over st. A held run of key: its
// rows not among those of the key's run before count as matches (a run
// without rows counts its count whole); gives how many it counted.
int64_t addHeld(State& st, const std::string& key, const std::vector<Row>& rows, int64_t count, base::Time now);
std::optional<Held> takeHeld(State& st, const std::string& key);
// A run of key that fired: the hold it ends is taken, and its rows' prints
// stay, so that the next held run counts only the events this one had not.
std::optional<Held> takeHeldFiring(State& st, const std::string& key, const std::vector<Row>& rows, base::Time now);
void pruneHeld(std::map<std::string, Held>& holds, base::Time now);
std::string heldText(const std::optional<Held>& h);
std::string matchesText(int64_t n);

}  // namespace orvanel::saved
