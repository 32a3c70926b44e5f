// Summary indexes: a stats or timechart search kept bucket by bucket as
// aggregate states in a ClickHouse table of its own, filled by a
// materialized view or by roll-ups of closed buckets. The records live in
// the state document summaries.json; the Manager owns them and their tables.
//
//   summary::Manager m;
//   m.State = store; m.Database = "orvanel"; m.Client = client;
//   auto s = m.Create(ctx, "alice", "alice",
//                     {.Name = "web_status", .Query = "index=web | stats count by status", .Span = "5m"});
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/ch/client.h"
#include "internal/chsql/builder.h"
#include "internal/json/json.h"
#include "internal/json/stamp.h"
#include "internal/logx/logx.h"
#include "internal/plan/plan.h"
#include "internal/plan/summary_json.h"
#include "internal/summary/run.h"
#include "internal/state/store.h"


namespace orvanel::summary {

// A request or change that is not valid; its message is the one sentence.
inline constexpr base::Kind kErrInvalid{"summary_invalid", "invalid summary", base::Category::kValidation};
inline constexpr base::Kind kErrNoSuchSummary{"no_such_summary", "no such summary", base::Category::kNotFound};
// A name taken, a backfill already running or none to cancel.
inline constexpr base::Kind kErrConflict{"summary_conflict", "the summary changed", base::Category::kConflict};
// Fills refused: the search reads indexes the summary was not checked for.
inline constexpr base::Kind kErrRefused{"summary_refused", "the summary's fills are refused",
                                        base::Category::kValidation};

inline constexpr std::string_view kDocument = "summaries.json";
inline constexpr int64_t kMaxBackfillDays = 3660;
inline constexpr int64_t kMaxLookBack = 10080;
inline constexpr absl::Duration kSettle = absl::Seconds(120);

using TimeRange = chsql::TimeRange;

// A time that the document leaves out while it is zero.
using json::Stamp;

struct Backfill {
  absl::Time From = base::kZeroTime;
  absl::Time To = base::kZeroTime;
  absl::Time Next = base::kZeroTime;
  int64_t Steps = 0;
  int64_t Done = 0;
  std::string State;
  std::string Error;
  std::string Actor;
  absl::Time Started = base::kZeroTime;
  std::optional<absl::Time> Ended;
  std::vector<TimeRange> Waiting;
  int64_t Filled = 0;
};
ORV_JSON(Backfill, F("from", &Backfill::From), F("to", &Backfill::To), F("next", &Backfill::Next),
         F("steps", &Backfill::Steps), F("done", &Backfill::Done), F("state", &Backfill::State),
         F("error", &Backfill::Error, kOmitEmpty), F("actor", &Backfill::Actor), F("started", &Backfill::Started),
         F("ended", &Backfill::Ended, kOmitEmpty), F("waiting", &Backfill::Waiting, kOmitEmpty),
         F("filled_s", &Backfill::Filled))

struct Summary {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Owner;
  bool Shared = false;
  std::string Query;
  std::string ExpandedQuery;
  std::string Refused;
  std::string Span;
  std::string Kind;
  std::vector<std::string> By;
  std::vector<std::string> Indexes;
  std::string Mode;
  std::string ModeWhy;
  int64_t RetentionDays = 0;
  std::string State;
  std::string Error;
  // Why the pending fill was last held back (a replica it reads may lack
  // acknowledged events); cleared when a fill lands.
  std::string Held;
  std::string Template;
  std::vector<chsql::SummaryState> States;
  std::vector<std::string> Keys;
  // The table keeps each state merged per UTC day too (a projection), which
  // searches over whole days read; tables made before it have none.
  bool DayStates = false;
  absl::Time Boundary = base::kZeroTime;
  std::vector<TimeRange> Covered;
  std::optional<int64_t> LookBackMinutes;
  Stamp IndexedTo;
  std::vector<TimeRange> Refill;
  std::optional<summary::Pending> Pending;
  Stamp BackfillFrom;
  std::optional<summary::Backfill> Backfill;
  int64_t Hits = 0;
  Stamp LastUsed;
  int64_t Rebuilds = 0;
  absl::Time Created = base::kZeroTime;
  std::string CreatedBy;
  absl::Time Updated = base::kZeroTime;
  std::string UpdatedBy;
  std::string From;

  // The covered ranges the table still holds under its retention.
  std::vector<TimeRange> ReadCovered(absl::Time now) const;
  // How far the filled part trails now.
  absl::Duration Lag(absl::Time now) const;
  // The oldest bucket start that still takes late events at index mark t.
  absl::Time lateFloor(absl::Time t) const;
  // The late-events and roll-up step due at now, and whether one is.
  std::pair<lateRun, bool> planLate(absl::Time now, absl::Duration settle = kSettle) const;
};
ORV_JSON(Summary, F("id", &Summary::ID), F("name", &Summary::Name),
         F("description", &Summary::Description, kOmitEmpty), F("owner", &Summary::Owner),
         F("shared", &Summary::Shared), F("query", &Summary::Query),
         F("expanded_query", &Summary::ExpandedQuery, kOmitEmpty), F("refused", &Summary::Refused, kOmitEmpty),
         F("span", &Summary::Span), F("kind", &Summary::Kind), F("by", &Summary::By, kOmitEmpty),
         F("indexes", &Summary::Indexes), F("mode", &Summary::Mode), F("mode_why", &Summary::ModeWhy, kOmitEmpty),
         F("retention_days", &Summary::RetentionDays), F("state", &Summary::State),
         F("error", &Summary::Error, kOmitEmpty), F("held", &Summary::Held, kOmitEmpty),
         F("template", &Summary::Template), F("states", &Summary::States),
         F("keys", &Summary::Keys), F("day_states", &Summary::DayStates, kOmitEmpty),
         F("boundary", &Summary::Boundary), F("covered", &Summary::Covered),
         F("look_back_minutes", &Summary::LookBackMinutes, kOmitEmpty),
         F("indexed_to", &Summary::IndexedTo, kOmitEmpty), F("refill", &Summary::Refill, kOmitEmpty),
         F("pending", &Summary::Pending, kOmitEmpty),
         F("backfill_from", &Summary::BackfillFrom, kOmitEmpty), F("backfill", &Summary::Backfill, kOmitEmpty),
         F("hits", &Summary::Hits), F("last_used", &Summary::LastUsed, kOmitEmpty),
         F("rebuilds", &Summary::Rebuilds, kOmitEmpty), F("created", &Summary::Created),
         F("created_by", &Summary::CreatedBy), F("updated", &Summary::Updated),
         F("updated_by", &Summary::UpdatedBy, kOmitEmpty), F("from", &Summary::From, kOmitEmpty))

// The document summaries.json.
struct Document {
  std::vector<Summary> Summaries;
};
ORV_JSON(Document, F("summaries", &Document::Summaries))

struct Request {
  std::string Name;
  std::string Description;
  std::string Query;
  std::string Span;
  bool Shared = false;
  int64_t BackfillDays = 0;
  int64_t RetentionDays = 0;
  std::string Mode;
  std::string From;
  std::optional<int64_t> LookBackMinutes;
  // Set by the caller: given the compiled search's indexes, refuses the
  // creation with its error.
  std::function<base::Status(const std::vector<std::string>&)> Allow;
};
ORV_JSON(Request, F("name", &Request::Name), F("description", &Request::Description), F("query", &Request::Query),
         F("span", &Request::Span), F("shared", &Request::Shared), F("backfill_days", &Request::BackfillDays),
         F("retention_days", &Request::RetentionDays), F("mode", &Request::Mode), F("from", &Request::From),
         F("look_back_minutes", &Request::LookBackMinutes))

struct Change {
  std::optional<std::string> Name;
  std::optional<std::string> Description;
  std::optional<bool> Shared;
  std::optional<int64_t> RetentionDays;
  std::optional<int64_t> LookBackMinutes;
};
ORV_JSON(Change, F("name", &Change::Name), F("description", &Change::Description), F("shared", &Change::Shared),
         F("retention_days", &Change::RetentionDays), F("look_back_minutes", &Change::LookBackMinutes))

// Attached to a kErrRefused error: the indexes the search reads that the
// summary was not checked for.
struct RefusedError : base::Detail {
  std::vector<std::string> Indexes;
  std::string Sentence() const;
};
base::Error Refused(std::vector<std::string> indexes);

// Attached to an error of Update that came after the record was written.
struct UpdatedDetail : base::Detail {
  explicit UpdatedDetail(Summary s) : S(std::move(s)) {}
  Summary S;
};

// t rounded down to a multiple of span counted from midnight UTC.
absl::Time Truncate(absl::Time t, absl::Duration span);
// t in UTC less the settle time, to the millisecond.
absl::Time markAt(absl::Time t, absl::Duration settle = kSettle);
base::Status validLookBack(const std::optional<int64_t>& m);
// Open ranges closed at cut, or dropped when cut is not after their start.
std::vector<TimeRange> closeOpen(const std::vector<TimeRange>& ranges, absl::Time cut);
std::optional<Backfill> newBackfill(const Summary& s, absl::Time from, std::string_view actor, absl::Time now);
Backfill rangeBackfill(absl::Time from, absl::Time to, std::string_view actor, absl::Time now);
// The span as a duration (the summary's span was checked when it was made).
absl::Duration spanOf(const Summary& s);
// Whether a new table of s keeps day states: a stats summary in buckets
// shorter than a day, which its reads merge over keys.
bool dayStatesFit(const Summary& s);

// The Distributed table over the shards' summary tables of id, made ON
// CLUSTER unless here (a step of one node that makes it on that node
// alone, as `cluster init` does).
std::string TwinStatement(std::string_view database, std::string_view cluster, std::string_view id, bool here);
// Whether name is a summary's own table (not its view or twin).
bool IsStoredTable(std::string_view name);

base::Status ValidName(std::string_view name);
base::Result<std::string> newID();
// The indexes the text names that the summary was not checked for, as a
// refusal.
base::Status checkIndexes(const Summary& s, std::string_view text);
// The search text a fill compiles.
base::Result<std::string> fillText(const Summary& s);

class Manager {
 public:
  std::shared_ptr<state::Store> State;
  std::string Database;
  std::shared_ptr<logx::Logger> Logger;
  std::optional<ch::Client> Client;
  // The cluster the summaries' objects are made on, replicated, whenever the
  // events are replicated: "" on one node.
  std::function<std::string()> Cluster;
  // Whether searches and fills read every shard, through the Distributed
  // table; absent: whenever there is a cluster. On one shard of several
  // replicas they read the replica they run on, which holds every row.
  std::function<bool()> Shards;
  std::function<plan::Options(std::string_view owner)> Options;
  std::function<absl::Time()> Now;
  // How long after its time an event is taken to have arrived: fills leave
  // younger buckets for later. Shorter only in tests, which would otherwise
  // wait it out on the real clock (the events' index times are ClickHouse's).
  absl::Duration Settle = kSettle;
  std::function<bool()> HoldBackfills;
  std::function<base::Status(const Summary&, const std::vector<chsql::FillPart>&)> insertHook;
  // The replicas a fill reads, checked just before it is sent: "" when
  // each holds every row acknowledged so far, else why not. A fill stored
  // from a replica behind would count its buckets short for good, so it is
  // held back, its plan kept, and sent again at a later pass. None: one
  // replica, nothing to check.
  std::function<std::string(const base::Context&)> ReadsConfirmed;
  // Names this filler in the pending plans it writes; empty: host and
  // process id.
  std::string Holder;
  // Told of each summary a pass left to the filler that holds its plan.
  std::function<void(const Summary&)> Skipped;

  absl::Time now() const;
  base::Result<std::vector<Summary>> List() const;
  // The document's summaries as List gives them, with the version they were
  // read at; shared, uncopied, while the document stays at that version.
  struct Listing {
    std::string Version;
    std::vector<Summary> Summaries;
  };
  base::Result<std::shared_ptr<const Listing>> Listed() const;
  base::Result<Summary> Get(std::string_view id) const;
  // Read-modify-write of one summary; none and no error when change answered
  // unchanged.
  base::Result<std::optional<Summary>> update(std::string_view id,
                                              const std::function<base::Status(Summary&)>& change) const;
  base::Result<plan::SummaryShape> Check(std::string_view owner, const Request& r) const;
  base::Result<Summary> Create(const base::Context& ctx, std::string_view owner, std::string_view actor,
                               const Request& r);

  // Tables and fills.
  std::string on() const;
  bool readsShards() const;
  std::string qualified(std::string_view name) const;
  std::string ReadTable(const Summary& s) const;
  // The table under ReadTable that each replica holds and replicates through
  // its own log on a cluster, unquoted.
  std::string StoredTable(const Summary& s) const;
  base::Result<std::string> fillParts(const Summary& s, const std::vector<TimeRange>& ranges,
                                      const std::vector<chsql::FillPart>& parts) const;
  base::Status createTables(const base::Context& ctx, const Summary& s) const;
  base::Status startFill(const base::Context& ctx, Summary& s, absl::Time now) const;
  base::Status dropTables(const base::Context& ctx, const Summary& s) const;
  base::Status deleteFrom(const base::Context& ctx, const Summary& s, absl::Time t) const;
  base::Result<Summary> StartBackfill(std::string_view id, int64_t days, std::string_view actor) const;
  base::Result<Summary> CancelBackfill(std::string_view id, std::string_view actor) const;

  // The statements, for the tables above and their checks.
  base::Result<std::string> tableStatement(const Summary& s) const;
  std::string distributedStatement(const Summary& s) const;
  // The day states of a table with DayStates; empty without.
  std::string daysStatement(const Summary& s) const;
  base::Result<std::string> viewStatement(const Summary& s, absl::Time boundary) const;
  std::vector<std::string> dropStatements(const Summary& s) const;
  std::string deleteStatement(const Summary& s, absl::Time t) const;
  std::string ttlStatement(const Summary& s) const;

  // Changes and use counts.
  base::Result<Summary> Update(const base::Context& ctx, std::string_view id, std::string_view actor,
                               const Change& c);
  base::Result<Summary> Pause(const base::Context& ctx, std::string_view id, std::string_view actor);
  // Pauses a summary whose fill was refused; logs, never fails.
  void refuse(const base::Context& ctx, const Summary& s, const base::Error& refusal);
  base::Result<Summary> Resume(const base::Context& ctx, std::string_view id, std::string_view actor);
  base::Result<Summary> Rebuild(const base::Context& ctx, std::string_view id, std::string_view actor,
                                const std::function<base::Status(const std::vector<std::string>&)>& allow = {});
  // The summary as it was; with a failed document write, that error too.
  base::Result<Summary> Delete(const base::Context& ctx, std::string_view id, base::Status* written = nullptr);
  bool Stale(const Summary& s) const;
  // What Stale reads of an owner, read once for many of their summaries.
  struct OwnerCompile {
    plan::Options Options;
    std::optional<std::string> Key;  // plan::compileKey of Options
  };
  OwnerCompile CompileOf(std::string_view owner) const;
  bool Stale(const Summary& s, const OwnerCompile& c) const;
  // Counts the statements this manager sent that may change a summary
  // table's size (fills, deletes, drops, makes).
  uint64_t TableChanges() const { return tableChanges.load(); }
  void Used(std::string_view id, absl::Time at);
  base::Status Flush();

  // The fill loop.
  void Run(const base::Context& ctx, const std::function<bool()>& leader = {});
  void Tick(const base::Context& ctx);
  struct StepResult {
    std::optional<Summary> S;
    bool More = false;
  };
  base::Result<StepResult> BackfillStep(const base::Context& ctx, std::string_view id);
  base::Status lateStep(const base::Context& ctx, const Summary& s);
  void keepExpanded(const base::Context& ctx, std::vector<Summary>& all);
  base::Status insert(const base::Context& ctx, const Summary& s, const std::vector<chsql::FillPart>& parts,
                      std::string_view token = {}) const;
  base::Result<std::pair<std::string, ch::Settings>> insertSQL(const Summary& s,
                                                               const std::vector<chsql::FillPart>& parts,
                                                               std::string_view token = {}) const;

 private:
  const logx::Logger& log() const;
  plan::Options optionsFor(std::string_view owner) const;
  base::Status exec(const base::Context& ctx, std::string_view sql) const;
  base::Result<Summary> pause(const base::Context& ctx, std::string_view id, std::string_view actor,
                              std::string_view refused);
  base::Status flushHits();
  std::string holder() const;
  // Another live filler's plan, when s carries one.
  bool heldElsewhere(const Summary& s, absl::Time t) const;
  // Re-sends and applies the pending plan of s; gives the record after it.
  base::Result<std::optional<Summary>> finishPending(const base::Context& ctx, const Summary& s);
  base::Result<std::optional<Summary>> writePending(std::string_view id, const Pending& p,
                                                    const std::function<bool(const Summary&)>& still);
  base::Status clearPending(std::string_view id, std::string_view token);

  mutable std::mutex mu;
  mutable std::mutex hitsMu;
  // Stale's last verdict of each summary, with the key it was reached under.
  mutable std::atomic<uint64_t> tableChanges{0};
  // The document's summaries as List last decoded them, with their version.
  mutable std::mutex listMu;
  mutable std::shared_ptr<const Listing> listing;
  mutable std::mutex staleMu;
  mutable std::map<std::string, std::pair<std::string, bool>, std::less<>> staleVerdicts;
  std::map<std::string, int64_t, std::less<>> hits;
  std::map<std::string, absl::Time, std::less<>> lastUsed;
};

}  // namespace orvanel::summary
