// Starting a roll-off and the task that carries it out one day at a time.
#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/guard/guard.h"
#include "internal/logx/logx.h"

namespace orvanel::guard {

// The ID becomes the Key, by which refresh later finds the same filesystem in a new sample.
guard::FS fsOf(const Resource& r) {
  return guard::FS{.Key = r.ID,
                   .Mount = r.Name,
                   .Uses = r.Uses,
                   .Total = r.Total,
                   .Used = r.Used,
                   .Avail = r.Free,
                   .Disks = r.Disks,
                   .EventsBytes = r.EventsBytes,
                   .LargestDay = r.LargestDay,
                   .Pending = r.Pending};
}

std::string stepVerb(const Step& s) { return s.Action == kActionMove ? "moved to the cold tier" : "deleted"; }

// Copies the settings and the chosen resource under one hold of mu, so the two belong together and
// the caller can plan without the lock. An empty fs means the fullest disk that holds events; a
// named one must match a resource's ID.
base::Result<Guard::picked> Guard::pick(std::string_view fs) const {
  std::lock_guard l(mu);
  picked out{.s = settings};
  if (!o.Planner) return base::Fail("this engine cannot roll off: it has no ClickHouse client");
  const Resource* best = nullptr;
  for (const auto& r : status.Resources) {
    if (r.Kind != "disk" || r.EventsBytes == 0 || (!fs.empty() && r.ID != fs)) continue;
    // Strictly greater, so of two disks at 91% the first listed wins. best points into
    // status.Resources and is good only while mu is held, hence the copy below.
    if (!best || r.Pct > best->Pct) best = &r;
  }
  if (!best) {
    if (!fs.empty()) return base::Failf("no filesystem {} with events on this node", base::Quote(fs));
    return base::Fail("no filesystem on this node holds events");
  }
  out.r = *best;
  return out;
}

// Works on a copy, so the shared planner in o stays unchanged while Exported is asked afresh on
// each call.
guard::Planner Guard::planner() const {
  guard::Planner p = *o.Planner;
  if (o.Exported) p.Exported = o.Exported();
  return p;
}

Planned Guard::PreviewWith(const base::Context& ctx, std::string_view fs, double targetPct,
                           const guard::Settings& s) {
  auto p = pick(fs);
  if (!p) return Planned{.plan = {.FS = std::string(fs)}, .err = base::Fail(p.error())};
  // Plans with the caller's settings, not the ones pick copied, so settings can be tried before
  // they are saved. A target of 0 or less falls back to the resume point: with Resume at 85, a
  // targetPct of 0 plans down to 85%.
  return planner().Plan(ctx, fsOf(p->r), s, targetPct > 0 ? targetPct : s.Disk.Resume);
}

Planned Guard::Preview(const base::Context& ctx, std::string_view fs, double targetPct) {
  auto p = pick(fs);
  if (!p) return Planned{.plan = {.FS = std::string(fs)}, .err = base::Fail(p.error())};
  return planner().Plan(ctx, fsOf(p->r), p->s, targetPct > 0 ? targetPct : p->s.Disk.Resume);
}

// Plans in the caller's thread and returns that plan, while the deleting or moving goes on in a
// thread of its own. The task plans again for itself, so the steps it takes can differ from those
// returned here.
Planned Guard::RollOffNow(const base::Context& ctx, std::string_view fs, std::string_view by, double targetPct) {
  auto p = pick(fs);
  if (!p) return Planned{.plan = {.FS = std::string(fs)}, .err = base::Fail(p.error())};
  double target = targetPct > 0 ? targetPct : p->s.Disk.Resume;
  {
    // An early refusal that spares the planning. mu is let go before Plan runs, so startRollOff
    // has to test rolling again.
    std::lock_guard l(mu);
    if (rolling) return Planned{.plan = {.FS = std::string(fs)}, .err = base::Fail(kErrRollOffRunning)};
  }
  auto plan = planner().Plan(ctx, fsOf(p->r), p->s, target);
  // A failed plan or one without steps goes back as it is, and no task is started.
  if (!plan.err || plan.plan.Steps.empty()) return plan;
  // Another start may have claimed the slot since the check above; its
  // caller must not be told this one started.
  if (!startRollOff(base::Context::Background(), by, target, p->r, p->s)) {
    plan.err = base::Fail(kErrRollOffRunning);
  }
  return plan;
}

// Testing and setting rolling under one hold of mu is what keeps roll-offs to one at a time. The
// slot is filled before the thread exists, so rollOff finds its state there from its first pass.
// Settings and resource are copied into the thread, so later changes to either do not reach a
// running roll-off.
bool Guard::startRollOff(const base::Context& ctx, std::string_view by, double targetPct, const Resource& r,
                         const guard::Settings& s) {
  RollOffState st{.Running = true, .FS = r.ID, .Mount = r.Name, .Started = now(), .By = std::string(by)};
  {
    std::lock_guard l(mu);
    if (rolling) return false;
    rolling = st;
  }
  std::lock_guard l(tmu);
  threads.emplace_back([this, ctx, st, targetPct, r, s] { rollOff(ctx, st, targetPct, r, s); });
  return true;
}

// Moves the finished state from rolling to status.RollOff and frees the slot for the next start.
// Kick comes after the block, with mu released.
void Guard::endRollOff(std::string_view result, std::string_view err) {
  {
    std::lock_guard l(mu);
    if (rolling) {
      rolling->Running = false;
      rolling->Ended = now();
      rolling->Result = std::string(result);
      rolling->Error = std::string(err);
      status.RollOff = rolling;
      rolling.reset();
    }
    // Any end but a clean "reached" sets lastTry, including "nothing more may go", which carries
    // no error.
    if (!err.empty() || result != "reached") lastTry = now();
  }
  Kick();
}

// Only logs. It must run before endRollOff, which empties rolling: after that, current() in
// rollOff would fall back to the starting state, with no days and nothing freed.
void Guard::done(const RollOffState& st, std::string_view result, std::string_view note) {
  o.Logger->Info("resource guard: roll-off ended", {{"result", result},
                                                    {"days", int64_t(st.Days.size())},
                                                    {"freed", st.Freed},
                                                    {"note", note}});
}

// Measures the filesystem again half a second after a step. Without a prober, on an interrupted
// sleep or when the key is not in the sample, the old figures come back; the step then counts as
// having freed 0, and the next plan starts from the same use.
guard::FS Guard::refresh(const base::Context& ctx, const guard::FS& f) const {
  if (!o.Prober) return f;
  if (!ctx.SleepFor(std::chrono::milliseconds(500))) return f;
  auto s = o.Prober->Sample(ctx, now());
  for (const auto& g : s.FS) {
    if (g.Key == f.Key) return g;
  }
  return f;
}

// Each pass plans anew from the latest figures and runs only the first step, so a day that frees
// more than expected can end the roll-off early. Every way out goes through endRollOff; a return
// without it would leave rolling set and block later starts.
void Guard::rollOff(base::Context ctx, RollOffState st, double targetPct, Resource r, guard::Settings s) {
  guard::Planner p = planner();
  guard::FS f = fsOf(r);
  o.Logger->Warn("resource guard: rolling off old days",
                 {{"filesystem", r.Name}, {"pct", r.Pct}, {"target_pct", targetPct}, {"by", st.By}});
  // st is the state at the start; the days and bytes added since are in rolling, which is read
  // under mu.
  auto current = [&] {
    std::lock_guard l(mu);
    return rolling ? *rolling : st;
  };
  for (int pass = 0; pass < 400; ++pass) {
    if (ctx.Done()) return endRollOff("stopped", "the engine stopped");
    // Nothing is moved or deleted while a backup is being written. Each wait uses up a pass, so
    // 400 waits of 15 s, about 100 minutes, end the task as "stopped".
    if (p.BackupRunning(ctx)) {
      {
        std::lock_guard l(mu);
        if (rolling) rolling->Result = "waiting for the backup ClickHouse is writing";
      }
      ctx.SleepFor(std::chrono::seconds(15));
      continue;
    }
    auto planned = p.Plan(ctx, f, s, targetPct);
    if (!planned.err) {
      o.Logger->Error("resource guard: the roll-off could not be planned", {{"err", planned.err.error()}});
      return endRollOff("failed", planned.err.error().message());
    }
    const auto& plan = planned.plan;
    if (plan.Need == 0) {
      // Nothing more needs to go, yet use is still above the target because replaced parts are not
      // removed yet. With 90 used, a target of 85 and 6 pending, it ends as waiting instead of
      // claiming "reached".
      if (plan.Pending > 0 && f.Used > plan.Target) {
        done(current(), "waiting for ClickHouse", plan.Note);
        return endRollOff("waiting for ClickHouse to remove the parts merges replaced (" + Human(plan.Pending) + ")",
                          "");
      }
      done(current(), "reached",
           fmt::format("the filesystem at {} is at or below {}%", r.Name, base::FormatFloat(targetPct)));
      return endRollOff("reached", "");
    }
    if (plan.Steps.empty()) {
      std::string note = plan.Note;
      if (!plan.Blocked.empty()) {
        // At most three reasons go into the note: of five blocked entries, the first three are
        // shown.
        std::vector<std::string> first(plan.Blocked.begin(),
                                       plan.Blocked.begin() + std::min<size_t>(3, plan.Blocked.size()));
        note += " (" + fmt::format("{}", fmt::join(first, "; ")) + ")";
      }
      done(current(), "nothing more may go", note);
      return endRollOff("nothing more may go", "");
    }
    const Step& step = plan.Steps[0];
    auto began = absl::Now();
    // Taken before the step, since refresh replaces f below.
    int64_t before = f.Used;
    auto ran = p.Run(ctx, step);
    if (!ran) {
      o.Logger->Error("resource guard: a roll-off step failed",
                      {{"day", step.Day}, {"action", step.Action}, {"err", ran.error()}});
      audit("guard.rolloff", {{"day", json::Value(step.Day)},
                              {"action", json::Value(step.Action)},
                              {"ok", json::ToValue(false)},
                              {"error", json::Value(ran.error().message())},
                              {"by", json::Value(st.By)}});
      record(Entry{.Event = "rolloff-failed",
                   .Kind = "disk",
                   .Resource = r.Name,
                   .Detail = step.Day + ": " + ran.error().message(),
                   .By = st.By});
      return endRollOff("failed", ran.error().message());
    }
    // The planned count stands in when Run returns 0, as it does for a move. With 1000 rows and
    // 200 kept that is 800; if Run reports 790 deleted, 790 is used.
    int64_t events = step.Rows - step.KeptRows;
    if (*ran > 0) events = *ran;
    f = refresh(ctx, f);
    // Events that arrive during the step can outweigh what it freed: from 900 to 910 gives 0, not
    // -10.
    int64_t freed = std::max<int64_t>(0, before - f.Used);
    {
      std::lock_guard l(mu);
      if (rolling) {
        rolling->Days.push_back(step.Day);
        rolling->Freed += freed;
        rolling->Rows += events;
      }
    }
    std::map<std::string, json::Value> kept, deleted;
    // Splits the day's indexes by Keep for the audit entry: a kept with 5 rows and b not kept with
    // 7 give kept {a: 5} and deleted {b: 7}.
    for (const auto& ix : step.Indexes) (ix.Keep ? kept : deleted)[ix.Index] = json::ToValue(ix.Rows);
    // Gives both sizes, as they can differ: step.Bytes comes from the plan, freed from the
    // measured drop in use.
    std::string msg = fmt::format("{} {} on {}: {} events, about {}; the filesystem freed {}", stepVerb(step),
                                  step.Day, r.Name, events, Human(step.Bytes), Human(freed));
    o.Logger->Warn("resource guard: rolled off a day",
                   {{"day", step.Day},
                    {"action", step.Action},
                    {"events", events},
                    {"bytes", step.Bytes},
                    {"freed", freed},
                    {"kept_events", step.KeptRows},
                    {"took_ms", int64_t(absl::ToInt64Milliseconds(absl::Now() - began))}});
    audit("guard.rolloff", {{"day", json::Value(step.Day)},
                            {"action", json::Value(step.Action)},
                            {"ok", json::ToValue(true)},
                            {"events", json::ToValue(events)},
                            {"bytes", json::ToValue(step.Bytes)},
                            {"freed", json::ToValue(freed)},
                            {"deleted", json::ToValue(deleted)},
                            {"kept", json::ToValue(kept)},
                            {"filesystem", json::Value(r.Name)},
                            {"by", json::Value(st.By)}});
    record(Entry{.Event = "rolloff",
                 .Kind = "disk",
                 .Resource = r.Name,
                 .Detail = msg,
                 .Bytes = freed,
                 .Rows = events,
                 .Days = {step.Day},
                 .By = st.By});
  }
  // Reached only when all 400 passes are used up.
  endRollOff("stopped", "too many steps");
}

}  // namespace orvanel::guard
