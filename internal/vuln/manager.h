// The vulnerability manager: the one object through which the engine and the
// `vulns` command check the platform's components against advisories. It
// owns the settings, runs one check or upload at a time (scheduled, by hand
// or from the command line), reports the running check's progress, matches
// advisories to components and keeps the report, the history of runs, the
// timeline of findings and the advisory cache in "vulns/" documents.
//
//   vuln::Manager m;
//   m.State = store;
//   m.Components = [&](const base::Context& ctx) { return inventory(ctx); };
//   auto out = m.Check(ctx, "cli", "cli");       // out.run, out.err
//   std::jthread loop([&](std::stop_token st) { m.Run(base::Context::FromStopToken(st), leader, nullptr, nullptr); });
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/egress/manager.h"
#include "internal/logx/logx.h"
#include "internal/state/store.h"
#include "internal/vuln/advisory_file.h"
#include "internal/vuln/calls/funcs.h"
#include "internal/vuln/component.h"
#include "internal/vuln/enrich.h"
#include "internal/vuln/records.h"

namespace orvanel::vuln {

// A second run while one runs in this process.
inline constexpr base::Kind kErrCheckRunning{"vuln_busy", "a check is running; wait for it to finish",
                                             base::Category::kConflict};
// Ends a run's outbound calls when the manager goes with the engine.
inline constexpr base::Kind kErrStopping{"vuln_stopping", "the engine is stopping"};
// SetInbox when the finding already carries that item.
inline constexpr base::Kind kErrUnchanged{"vuln_unchanged", "unchanged"};

// The OSV service as messages name it, and its web site's advisory pages.
inline constexpr std::string_view kOSVName = "OSV";
inline constexpr std::string_view kOSVSite = "https://osv.dev";
inline constexpr auto kCheckLimit = std::chrono::seconds(900);
// How long telling people of an import's findings may take.
inline constexpr auto kTellLimit = std::chrono::minutes(5);
inline constexpr auto kTick = std::chrono::seconds(60);

// What the component source gives: the components and what could not be read.
struct Inventory {
  std::vector<Component> components;
  std::vector<std::string> warnings;
};
// Executable name (a component's used-by entry) to its function set.
using FuncTables = std::map<std::string, calls::Funcs, std::less<>>;
// A component's reference to the advisory ids the OSV API named for it.
using HitSets = std::map<std::string, std::set<std::string>, std::less<>>;

// The known-exploited CVEs, the scores and why either is short.
struct Exploits {
  std::set<std::string, std::less<>> kev;
  std::map<std::string, EPSS> scores;
  std::vector<std::string> warnings;
};

// How a run ended: the run as recorded and its error, if any.
struct Outcome {
  vuln::Run run;
  base::Status err;
};

class Manager {
 public:
  using DoneFunc = std::function<void(const base::Status&, const vuln::Run&)>;
  using ExpiredFunc = std::function<void(const std::vector<Decision>&)>;

  std::shared_ptr<state::Store> State;
  std::shared_ptr<logx::Logger> Logger;           // absent: the process's default
  std::shared_ptr<egress::HttpClient> HTTP;       // absent: egress "vulns", 60 s
  std::string Agent;                              // User-Agent; empty sends none
  std::function<Inventory(const base::Context&)> Components;
  std::function<std::shared_ptr<const FuncTables>()> Funcs;  // function tables
  std::function<std::shared_ptr<const FuncTables>()> Calls;  // call graphs
  std::function<void(const base::Context&, const vuln::Run&, const std::vector<Finding>&)> Found;
  std::function<absl::Time()> Now;  // absent: the system clock

  // tick: the background loop's period.
  explicit Manager(std::chrono::milliseconds tick = kTick) : tick_(tick) {}
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Cancels a started check's outbound calls and waits for it to be recorded.
  ~Manager();

  // Readers.
  base::Result<vuln::Settings> Settings() const;
  std::optional<vuln::Progress> Progress() const;
  base::Result<vuln::Report> Report() const;
  base::Result<std::vector<vuln::Run>> History() const;
  base::Result<std::vector<LogEntry>> Log() const;
  base::Result<std::map<std::string, Decision>> Decisions() const;
  // The CVEs an uploaded EPSS file's scores are kept for (epssNames of the
  // stored advisories), so that a parse holds no others.
  base::Result<std::set<std::string, std::less<>>> EPSSNames() const;

  // Validated, stamped and written over whatever is there.
  base::Result<vuln::Settings> SetSettings(std::string_view by, vuln::Settings s);
  // A check in a task of its own (900 s); returns at once.
  base::Status Start(std::string_view via, std::string_view by, DoneFunc done);
  Outcome Check(const base::Context& ctx, std::string_view via, std::string_view by);
  Outcome Import(const base::Context& ctx, std::string_view name, std::string_view via, std::string_view by,
                 const Parsed& parsed);
  // The background loop; returns when ctx ends.
  void Run(const base::Context& ctx, const std::function<bool()>& leader, DoneFunc done, ExpiredFunc expired);
  Inventory ComponentsNow(const base::Context& ctx) { return components(ctx); }

  // Decisions (decide.cpp).
  base::Result<Decision> Decide(std::string_view by, const Decision& d, Decision* completed = nullptr);
  base::Result<Decision> Reopen(std::string_view key, std::string_view by);
  base::Result<std::vector<Decision>> Sweep();
  // Notes the inbox item filed for a finding: kErrUnchanged when it already
  // carries that number, kErrNoSuchFinding when the report has no such key.
  base::Status SetInbox(std::string_view key, int64_t item, std::string_view by);
  // The same for many findings (key to item) in one write of the report and
  // one of the timeline; keys it does not hold and numbers already noted
  // are passed over. Gives the keys noted.
  base::Result<std::vector<std::string>> SetInboxes(const std::vector<std::pair<std::string, int64_t>>& items,
                                                    std::string_view by);
  // Ends a started check (its outbound calls) and waits until it is recorded.
  void stopTask();
  // Queues a call of Found for one task that tells of the imports' findings
  // in turn; returns at once, whatever is being told.
  void tell(vuln::Run run, std::vector<Finding> fresh);
  // Waits until the findings of every import queued so far have been told.
  void waitTold();

  // The pieces of a run, for the package's own tests.
  absl::Time now() const;
  const logx::Logger& logger() const;
  void log(const std::vector<LogEntry>& entries);
  Outcome failed(std::chrono::steady_clock::time_point start, base::Error err, vuln::Run run);
  void addRun(const vuln::Run& run);
  base::Status begin(std::string_view via, std::string_view by);
  void setPhase(std::string_view phase, int64_t done, int64_t total);
  void end(const base::Status& err, const vuln::Run& run);
  static std::string newID();
  Inventory components(const base::Context& ctx);
  Outcome check(const base::Context& ctx, std::string_view via, std::string_view by);
  Outcome importParsed(const base::Context& ctx, std::string_view name, std::string_view via, std::string_view by,
                       const Parsed& parsed);
  Exploits exploitability(const base::Context& ctx, const Advisories& advisories, const vuln::Settings& s);
  std::vector<Finding> match(const std::vector<Component>& comps, const Advisories& advisories,
                             const HitSets* hits, const Exploits& exploits);
  Outcome record(const base::Context& ctx, std::chrono::steady_clock::time_point start,
                 const std::vector<Component>& comps, vuln::Run run, std::vector<Finding> findings,
                 std::string_view source, absl::Time as_of, const std::vector<std::string>& warnings);

  // Serialises the read-modify-write of the report within the process.
  std::mutex writeMu;

 private:
  std::shared_ptr<egress::HttpClient> http() const;

  const std::chrono::milliseconds tick_;
  mutable std::mutex mu;
  std::optional<vuln::Progress> progress_;  // guarded by mu
  // What the imports have to tell, in order, shared with the task that tells
  // it: the task may outlive the manager (a Found may hold its last owner).
  struct Tells {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<std::function<void(const base::Context&)>> queue;  // guarded by mu
    bool busy = false;                                             // guarded by mu
  };
  std::shared_ptr<Tells> tells_ = std::make_shared<Tells>();
  std::jthread tell_;  // the task that tells; guarded by tells_->mu
  std::mutex task_mu_;
  std::jthread task_;  // the started check; guarded by task_mu_, last so it goes first
};

// A component the OSV API can be asked about: an ecosystem and a version.
bool checkable(const Component& c);

}  // namespace orvanel::vuln
