// The catalogue routes the search page and the indexes page lean on: what
// indexes there are and what they hold (GET /api/indexes, PUT and DELETE
// /api/indexes/{name}), which fields a scope's newest events carry (GET
// /api/fields) and what arrived lately (GET /api/datasources). They read the
// events table with short aggregate queries and keep costly answers in
// memory for a while.
//
//   catalogue::api::Deps d;
//   d.Client = client;  d.SearchClient = searchClient;  d.Database = "orvanel";
//   catalogue::api::Register(srv.router(), std::make_shared<catalogue::api::Deps>(std::move(d)));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/ch/client.h"
#include "internal/server/handler.h"
#include "internal/server/reply.h"

namespace orvanel::logx {
class Logger;
}
namespace orvanel::auth {
class Store;
}
namespace orvanel::state {
class Store;
}

namespace orvanel::catalogue::api {

// The answer cache: one value per key, reloaded when older than the age the
// caller allows. One load runs at a time for the whole memo, so identical
// requests arriving together cost one load.
class memo {
 public:
  using Loader = std::function<base::Result<std::shared_ptr<const void>>()>;
  base::Result<std::shared_ptr<const void>> get(const std::string& key, std::chrono::nanoseconds max_age,
                                                bool refresh, const Loader& load);
  template <typename T>
  base::Result<std::shared_ptr<const T>> get(const std::string& key, std::chrono::nanoseconds max_age, bool refresh,
                                             const std::function<base::Result<T>()>& load) {
    auto v = get(key, max_age, refresh, [&]() -> base::Result<std::shared_ptr<const void>> {
      auto r = load();
      if (!r) return base::Fail(std::move(r).error());
      return std::shared_ptr<const void>(std::make_shared<const T>(std::move(*r)));
    });
    if (!v) return base::Fail(std::move(v).error());
    return std::static_pointer_cast<const T>(*v);
  }
  void drop(const std::string& key);
  size_t size() const;

  // The clock of loads and sweeps; absent: the wall clock. Set before use.
  std::function<base::Time()> clock;

 private:
  struct entry {
    base::Time at = base::kZeroTime;
    std::shared_ptr<const void> v;
    absl::Duration age = absl::ZeroDuration();  // the age last asked for the key
  };
  base::Time now() const;
  // At most once a minute: drops the entries older than the age last asked
  // for their key, which no caller would be served any more.
  void sweep(base::Time now);

  mutable std::mutex mu_;
  std::map<std::string, entry> m_;  // guarded by mu_
  base::Time swept_ = base::kZeroTime;  // guarded by mu_
};

// True when the name is one of the platform's own indexes ("_" first).
bool internal(std::string_view index);
// One value of an answer row as an integer: texts parsed, floats cut toward
// zero, anything else (and a position past the row) 0.
int64_t asInt(const ch::Row& row, size_t i);
// One value of a row as a time; none for anything that is not already one.
std::optional<base::Time> asTime(const ch::Row& row, size_t i);
// The condition that the column equals one of the values; a value with "*"
// is a LIKE pattern in which only "*" is a wildcard.
std::string anyOf(std::string_view column, const std::vector<std::string>& values);
// Trimmed values without empty ones and "*".
std::vector<std::string> clean(const std::vector<std::string>& values);

// The field summary of a scope.
struct fieldCount {
  std::string Name;
  int64_t Count = 0;
};
struct fieldValue {
  std::string Value;
  int64_t Count = 0;
};
struct IndexFields {
  std::vector<std::string> Index;
  std::vector<std::string> Sourcetype;
  base::Time Earliest = base::kZeroTime, Latest = base::kZeroTime;
  int64_t Sample = 0;
  std::vector<fieldCount> Fields;
  std::string Field;
  std::vector<fieldValue> Values;
};

// The overview of what arrived lately.
struct sourceCount {
  std::string Name;
  int64_t Count = 0;
  std::optional<base::Time> Last;
};
struct dataIndex {
  std::string Name;
  int64_t Count = 0;
  std::optional<base::Time> Last;
  std::vector<int64_t> Trend;
  std::vector<sourceCount> Sourcetypes, Hosts, Sources;
};
struct DataSources {
  int64_t Hours = 0;
  int64_t Buckets = 24;
  int64_t Events = 0;
  std::vector<dataIndex> Indexes;
  base::Time CheckedAt = base::kZeroTime;

  // Only the indexes the patterns admit, "events" summed again.
  DataSources visibleTo(const std::vector<std::string>& patterns) const;
};

// The index catalogue.
struct indexMeta {
  std::string Description;
  base::Time CreatedAt = base::kZeroTime;
  std::string CreatedBy;
};
struct indexStat {
  std::string Name;
  int64_t Events = 0, RawBytes = 0, DiskBytes = 0;
  std::optional<base::Time> First, Last;
  bool Builtin = false, Made = false;
  std::string Description;
  std::optional<base::Time> CreatedAt;
  std::string CreatedBy;
  std::vector<std::string> Readers;
  std::vector<std::string> Accounts;
};
struct indexTotals {
  int64_t Events = 0, DiskBytes = 0, DataBytes = 0, RawBytes = 0, Parts = 0;
  std::optional<base::Time> Oldest, Newest;
};
struct IndexesAnswer {
  std::vector<indexStat> Indexes;
  indexTotals Totals;
  double Counted = 0;
  base::Time CheckedAt = base::kZeroTime;
  std::string Error;
};
void sortIndexes(std::vector<indexStat>& list);

// The per-part breakdowns, counted once per part and kept until the part is
// merged away, and the last answer.
struct partKey {
  int64_t shard = 0;
  std::string name;
  friend auto operator<=>(const partKey&, const partKey&) = default;
};
struct partIndex {
  int64_t rows = 0, raw = 0, first = 0, last = 0;
};
struct partCounts {
  std::mutex mu;  // held for a whole computation
  std::map<partKey, std::map<std::string, partIndex>> parts;  // guarded by mu
  std::optional<IndexesAnswer> kept;                          // guarded by mu
  base::Time at = base::kZeroTime;                            // guarded by mu
};

struct Deps {
  std::optional<ch::Client> Client;        // the parts table and the counting
  std::optional<ch::Client> SearchClient;  // fields and data sources; empty: Client
  std::string Database;
  std::shared_ptr<state::Store> State;  // "indexes.json"; empty: PUT and DELETE answer 404
  std::shared_ptr<auth::Store> Auth;    // readers and accounts of an index
  std::shared_ptr<const server::Auditor> Audit;
  std::shared_ptr<logx::Logger> Log;
  int64_t CountBound = 300'000'000;  // rows counted per computation of the figures
  // Made by Register when absent.
  std::shared_ptr<memo> Memo;
  std::shared_ptr<partCounts> Parts;
};

void Register(server::Router& router, std::shared_ptr<Deps> d);

// The steps behind the routes, for tests and benchmarks.
std::string eventsRead(const Deps& d);
base::Result<IndexFields> indexFields(const Deps& d, const base::Context& ctx, const std::string& access,
                                      IndexFields req);
base::Result<DataSources> dataSources(const Deps& d, const base::Context& ctx, int64_t hours);
base::Result<IndexesAnswer> indexAnswer(Deps& d, const base::Context& ctx, bool refresh);

}  // namespace orvanel::catalogue::api
