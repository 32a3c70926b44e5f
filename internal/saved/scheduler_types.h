// The scheduler's run state and the interfaces through which it reaches the
// rest of the engine: the runner of searches, mail, the inbox sink and the
// chat and paging sender. Records and interfaces only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/json/json.h"
#include "internal/saved/model.h"
#include "internal/saved/records.h"

namespace orvanel::saved {

// Sends made in one whole minute (UTC).
struct SendCount {
  base::Time At = base::kZeroTime;
  int64_t N = 0;
};
ORV_JSON(SendCount, F("at", &SendCount::At), F("n", &SendCount::N))

// Sends of one action that its limits held back in a run.
struct LimitHit {
  int64_t Action = 0;  // from 1
  std::string Type;
  std::string Mode;
  int64_t Sent = 0;
  int64_t Skipped = 0;
  std::string Limit;
};
ORV_JSON(LimitHit, F("action", &LimitHit::Action), F("type", &LimitHit::Type), F("mode", &LimitHit::Mode, kOmitEmpty),
         F("sent", &LimitHit::Sent), F("skipped", &LimitHit::Skipped), F("limit", &LimitHit::Limit))

struct Run {
  base::Time At = base::kZeroTime;
  std::string Via;  // "schedule", "catchup" or "manual"
  std::string By;
  base::Time Due = base::kZeroTime;
  int64_t Count = 0;
  bool Fired = false;
  bool Suppressed = false;
  std::string Message;
  std::string Error;
  double ElapsedMS = 0;
  std::vector<ActionResult> Actions;
  int64_t Groups = 0;
  int64_t Held = 0;
  int64_t Deferred = 0;
  int64_t HeldMatches = 0;
  int64_t Limited = 0;
  // The search answer's notices, such as a replica out of step.
  std::vector<std::string> Messages;
};
ORV_JSON(Run, F("at", &Run::At), F("via", &Run::Via), F("by", &Run::By, kOmitEmpty), F("due", &Run::Due),
         F("count", &Run::Count), F("fired", &Run::Fired, kOmitEmpty), F("suppressed", &Run::Suppressed, kOmitEmpty),
         F("message", &Run::Message, kOmitEmpty), F("error", &Run::Error, kOmitEmpty), F("elapsed_ms", &Run::ElapsedMS),
         F("actions", &Run::Actions, kOmitEmpty), F("groups", &Run::Groups, kOmitEmpty),
         F("held", &Run::Held, kOmitEmpty), F("deferred", &Run::Deferred, kOmitEmpty),
         F("held_matches", &Run::HeldMatches, kOmitEmpty), F("limited", &Run::Limited, kOmitEmpty),
         F("messages", &Run::Messages, kOmitEmpty))

// The run state of one saved search, as "saved-state.json" keeps it.
struct State {
  base::Time LastRun = base::kZeroTime;
  int64_t LastCount = 0;
  std::string LastError;
  base::Time LastFired = base::kZeroTime;
  base::Time LastDue = base::kZeroTime;
  int64_t Failures = 0;
  std::map<std::string, base::ParsedTime> Groups;  // keeps the engine's local offset
  std::map<std::string, saved::Held> Held;
  std::map<std::string, std::vector<SendCount>> Sent;
  std::vector<Run> Runs;  // newest first, at most 20
};
ORV_JSON(State, F("last_run", &State::LastRun), F("last_count", &State::LastCount),
         F("last_error", &State::LastError, kOmitEmpty), F("last_fired", &State::LastFired),
         F("last_due", &State::LastDue), F("failures", &State::Failures, kOmitEmpty),
         F("groups", &State::Groups, kOmitEmpty), F("held", &State::Held, kOmitEmpty),
         F("sent", &State::Sent, kOmitEmpty), F("runs", &State::Runs))

inline constexpr std::string_view kStateDoc = "saved-state.json";
// Runs recorded since kStateDoc was last written, one JSON line each
// ({"id":…,"run":…}), where the store appends in place: a run whose record
// is only the run itself costs one flush of its line rather than a rewrite
// of the whole state. The next write of kStateDoc takes them in and removes
// the log; a line already in kStateDoc (the log outlived that write) is not
// applied twice.
inline constexpr std::string_view kRunLog = "saved-state-runs.jsonl";

// Who a run or an audit event runs as.
struct Actor {
  std::string User;
  std::string Via;
  std::string IP;
  std::string RequestID;
};

// The cells of a search answer's rows as its CSV attachment writes them:
// each row's texts in column order, one after another in one buffer, so
// that the attachment is written in one pass over them. Only the rows the
// attachment's limits can reach are kept.
struct answerCells {
  std::vector<std::string> columns;
  size_t width = 0;      // columns.size()
  size_t answered = 0;   // rows in the answer
  size_t kept = 0;       // the first rows, whose cells are here; the next could not be written
  std::string bytes;
  std::vector<uint32_t> ends;  // width a row: where each cell ends in bytes
};

// The answer's cells (answerCells) beside the Rows made from the same
// answer, and for a part of those Rows which of the answer's rows they are.
// Only the Result they were made with keeps them: a copy, which may go on
// to change its rows, starts without.
class answerRows {
 public:
  answerRows() = default;
  explicit answerRows(std::shared_ptr<const answerCells> cells, std::vector<uint32_t> picked = {}, bool part = false)
      : cells_(std::move(cells)), picked_(std::move(picked)), part_(part) {}
  answerRows(const answerRows&) {}
  answerRows& operator=(const answerRows&) {
    cells_.reset();
    picked_.clear();
    part_ = false;
    return *this;
  }
  answerRows(answerRows&&) noexcept = default;
  answerRows& operator=(answerRows&&) noexcept = default;

  const answerCells* get() const { return cells_.get(); }
  // The same cells for the answer rows at picked (in that order), for the
  // Rows of a Result made of those of the rows these were made with.
  answerRows part(size_t rows, std::vector<uint32_t> picked) const {
    return cells_ && !part_ && cells_->answered == rows ? answerRows(cells_, std::move(picked), true) : answerRows();
  }
  // Whether these are some of the answer's rows, picked.
  bool isPart() const { return part_; }
  const std::vector<uint32_t>& picked() const { return picked_; }

 private:
  std::shared_ptr<const answerCells> cells_;
  std::vector<uint32_t> picked_;
  bool part_ = false;
};

// What a search gave.
struct Result {
  int64_t Count = 0;
  std::vector<std::string> Columns;
  std::vector<Row> Rows;
  absl::Duration Elapsed;
  std::vector<std::string> Indexes;
  std::vector<std::string> Messages;  // the search answer's notices
  // Set where Rows were made from a search answer (answerResult), for the
  // CSV attachment to read in column order instead of walking each row's
  // map; whatever changes Rows in place must drop it.
  answerRows Answer;
};

// One check of the engine's health report.
struct HealthCheck {
  std::string Name;
  std::string Status;  // "ok", "warn" or "fail"
  std::string Message;
  std::string Fix;
};
ORV_JSON(HealthCheck, F("name", &HealthCheck::Name), F("status", &HealthCheck::Status),
         F("message", &HealthCheck::Message), F("fix", &HealthCheck::Fix, kOmitEmpty))
struct HealthReport {
  std::vector<HealthCheck> Checks;
};

// A file attached to an alert mail.
struct Attachment {
  std::string Name;
  std::string ContentType;
  std::string Data;
};

class Runner {
 public:
  virtual ~Runner() = default;
  virtual void Audit(const Actor& actor, std::string_view event, std::string_view target, const base::Error* err,
                     const std::map<std::string, json::Value>& details) = 0;
  // Never fails.
  virtual HealthReport Health(const base::Context& ctx) = 0;
  virtual base::Status Insert(const base::Context& ctx, const std::vector<Row>& rows) = 0;
  // Runs the query as the search's owner; ends when ctx ends.
  virtual base::Result<saved::Result> RunSearch(const base::Context& ctx, const Search& s, const Actor& actor) = 0;
};

class Mailer {
 public:
  virtual ~Mailer() = default;
  virtual bool Configured() = 0;
  virtual base::Status Send(const base::Context& ctx, const std::vector<std::string>& to, std::string_view subject,
                            std::string_view body, const std::vector<Attachment>& attachments) = 0;
};

// A Mailer that also sends copies.
class CcMailer {
 public:
  virtual ~CcMailer() = default;
  virtual base::Status SendCc(const base::Context& ctx, const std::vector<std::string>& to,
                              const std::vector<std::string>& cc, std::string_view subject, std::string_view body,
                              const std::vector<Attachment>& attachments) = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Files the firing in the inbox; the items filed or updated. Never fails.
  virtual std::vector<ItemRef> Firing(const base::Context& ctx, const Search& s, const Run& run,
                                      const saved::Result& result) = 0;
};

// A Sink that is also told when action limits held sends back.
class LimitSink {
 public:
  virtual ~LimitSink() = default;
  virtual void ActionLimit(const base::Context& ctx, const Search& s, const Run& run,
                           const std::vector<LimitHit>& hits) = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // The alert's condition no longer holds: resolve what followed it.
  virtual void Quiet(const base::Context& ctx, const Search& s) = 0;
  // Delivers one chat or paging action. *target is the target in words,
  // also when the delivery fails once the destination was looked up.
  virtual base::Status Send(const base::Context& ctx, const Search& s, const Action& a, const saved::Firing& f,
                            std::string* target) = 0;
};

}  // namespace orvanel::saved
