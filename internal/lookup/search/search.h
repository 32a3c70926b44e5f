// Lookups in searches: the resolver the planner asks for a lookup named in
// `lookup` or `inputlookup` (joined in ClickHouse when its copy is in place on
// every node the search reads), the writer of a search ending in
// `outputlookup`, and the saved searches and sourcetypes that use each lookup.
//
//   auto r = lookup::search::NewResolver(engine, ctx, /*shards=*/false);
//   opts.Lookups = r;                                      // plan::Options
//   auto w = lookup::search::writeOutputLookup(engine, ctx, "ips", cmd, cols, rows, "alice");
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/exec/value.h"
#include "internal/json/json.h"
#include "internal/lookup/engine.h"
#include "internal/lookup/store.h"
#include "internal/plan/plan.h"

namespace orvanel::spl {
class OutputlookupCmd;
}
namespace orvanel::saved {
class Store;
}
namespace orvanel::ingest {
class Store;
}

namespace orvanel::lookup::search {

// Answers the planner for one search; ClickHouse trouble only moves the
// lookup into the engine, with a warning. A name is resolved once per
// search, however often the planner asks.
class lookupResolver final : public plan::Lookups {
 public:
  // node: the data node a search of one replica runs on; "" or this node's
  // name: this node's ClickHouse.
  lookupResolver(Engine e, base::Context ctx, bool shards, std::string node = "")
      : e_(std::move(e)), ctx_(std::move(ctx)), shards_(shards), node_(std::move(node)) {}
  base::Result<plan::LookupRef> Resolve(std::string_view name) override;
  bool Recheck() override;

 private:
  base::Result<plan::LookupRef> resolve(std::string_view name);
  // Brings r's copy up to date; false, with a warning, when it cannot be.
  bool syncedOn(const Replica& r, const plan::LookupRef& ref, bool* trusted);

  const Engine e_;
  const base::Context ctx_;
  const bool shards_;
  const std::string node_;
  std::mutex mu_;
  std::map<std::string, base::Result<plan::LookupRef>, std::less<>> done_;  // guarded by mu_
  // The nodes' tables taken to be current on the process's record of them.
  std::vector<std::pair<ch::Client, std::string>> trusted_;  // guarded by mu_
};
std::shared_ptr<plan::Lookups> NewResolver(Engine e, base::Context ctx, bool shards, std::string node = "");

inline constexpr size_t kMaxWrittenRows = 500000;

struct Written {
  bool Wrote = false;
  Meta M;  // the stored record; empty when the lookup does not exist
};
// Stores a search's results into a lookup as the options say (none: the
// parser's defaults) and pushes it; errors begin "outputlookup: " and leave
// the lookup as it was. Writes to one lookup are serialised in the process;
// another engine's write meanwhile makes an append or key write redo once.
base::Result<Written> writeOutputLookup(const Engine& e, const base::Context& ctx, std::string_view name,
                                        const spl::OutputlookupCmd* opts, const std::vector<std::string>& columns,
                                        const std::vector<exec::Row>& rows, std::string_view actor);
// The old rows widened with the new fields, then the new rows by field name.
Table appendLookup(const Table& old, const Table& more);
// The result rows written into a key-value table by key field.
base::Result<Table> upsertLookup(const Table& old, const Table& results, std::string_view key_field);

// Lookup name to the lower-case command word that first names it.
std::map<std::string, std::string> lookupsInQuery(std::string_view query);

struct lookupUse {
  std::string Kind;  // "saved" or "sourcetype"
  std::string ID;
  std::string Title;
  std::string Command;
};
ORV_JSON(lookupUse, F("kind", &lookupUse::Kind), F("id", &lookupUse::ID), F("title", &lookupUse::Title),
         F("command", &lookupUse::Command))

// Where the uses are found; either store may be absent.
struct UseSources {
  std::shared_ptr<saved::Store> Saved;
  std::shared_ptr<ingest::Store> Inputs;
};
// The uses of each lookup that the caller may see; never fails.
std::map<std::string, std::vector<lookupUse>> lookupUses(const UseSources& s, std::string_view user,
                                                         const std::function<bool(std::string_view)>& can);

}  // namespace orvanel::lookup::search
