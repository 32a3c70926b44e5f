// Each account's past searches, newest first, at most 200: one state
// document per account. A search run again with the same text and range
// moves to the top and counts one more run.
//
//   history::Store h(stateStore);
//   h.Record("ann", {.Query = "index=web", .Earliest = "-24h", .Latest = "now", .Count = 3});
//   auto list = h.List("ann");
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/json/json.h"

namespace orvanel::state {
class Store;
}

namespace orvanel::history {

inline constexpr base::Kind ErrNoSuchEntry{"no_such_history_entry", "no such history entry",
                                           base::Category::kNotFound};
inline constexpr size_t kMaxEntries = 200;

struct Entry {
  std::string ID;
  std::string Query;
  std::string Earliest;
  std::string Latest;
  base::Time RanAt = base::kZeroTime;
  int64_t Runs = 0;
  int64_t Count = 0;
  bool Events = false;
  bool Limited = false;
  double ElapsedMS = 0;
};
ORV_JSON(Entry, F("id", &Entry::ID), F("query", &Entry::Query), F("earliest", &Entry::Earliest),
         F("latest", &Entry::Latest), F("ran_at", &Entry::RanAt), F("runs", &Entry::Runs),
         F("count", &Entry::Count), F("events", &Entry::Events), F("limited", &Entry::Limited),
         F("elapsed_ms", &Entry::ElapsedMS))

class Store {
 public:
  explicit Store(std::shared_ptr<state::Store> st) : st_(std::move(st)) {}

  std::function<base::Time()> Now;  // empty: the system clock

  base::Result<std::vector<Entry>> List(std::string_view account);
  base::Status Record(std::string_view account, Entry e);
  base::Status Delete(std::string_view account, std::string_view id);
  base::Status Clear(std::string_view account);

 private:
  std::shared_ptr<state::Store> st_;
  std::mutex mu_;  // around every operation
};

// "history/" + account + ".json"; refuses names that would leave the folder.
base::Result<std::string> path(std::string_view account);
// 16 lower-case hexadecimal digits from 8 random bytes.
std::string newID();

}  // namespace orvanel::history
