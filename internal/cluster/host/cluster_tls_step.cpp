// The TLS step runner, the status and the certificate rotation.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/ch/cells.h"
#include "internal/cluster/tls_calloff.h"
#include "internal/cluster/host/cluster_tls.h"
#include "internal/cluster/host/keeperclient.h"
#include "internal/install/log.h"
#include "internal/install/statestore.h"
#include "internal/install/sys.h"
#include "internal/cluster/host/tlsrestart.h"
#include "internal/install/unixfs.h"

namespace orvanel::cluster::host {
namespace {

// Ten retries with a 3 second pause give a refusal about 30 seconds to clear, plus the time each
// new plan takes.
constexpr int kTLSRefusalRetries = 10;
constexpr auto kTLSRefusalPause = std::chrono::seconds(3);
// The lead puts a restart phase's time ahead of now, and the waits before that time have to fit
// into it. With 30 seconds and a phase time of 12:00:30, the sessions are watched until 12:00:28
// at the latest, and the last look starts at 12:00:20, or at once when the watching ran past that.
constexpr absl::Duration kTLSLead = absl::Seconds(30);
constexpr absl::Duration kTLSWitnessLead = absl::Seconds(80);
constexpr absl::Duration kTLSLastLookAhead = absl::Seconds(10);
constexpr absl::Duration kTLSSessionsUntil = absl::Seconds(2);
constexpr auto kTLSLookPerNode = std::chrono::seconds(3);
constexpr auto kTLSSessionQuery = std::chrono::seconds(5);
constexpr auto kTLSConfirmLimit = std::chrono::seconds(10);
// In this file the value only fills the note that finish writes. Whether a record is taken over is
// decided by cluster::TakesOverStep.
constexpr absl::Duration kTLSRecordTakeOver = absl::Minutes(30);

std::string tlsTimeOfDay(absl::Time t) { return absl::FormatTime("%H:%M:%S UTC", t, absl::UTCTimeZone()); }

// Rounds to the nearest second by adding half a second and cutting down: 1.4 s gives 1 s, 1.5 s
// gives 2 s. The durations passed in are not meant to be negative.
std::string tlsRoundedSecond(absl::Duration d) {
  return install::DurationText(absl::Seconds(absl::ToInt64Seconds(d + absl::Milliseconds(500))));
}

bool tlsInList(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

const cluster::Node* tlsNodeIn(const cluster::Membership& m, std::string_view name) { return FindNode(m, name); }

// Takes a bare address without a port. One with a colon in it gets brackets so that a port can
// follow: a::b becomes [a::b], and [a::b]:8443 can then be split again.
std::string tlsBracketed(const std::string& addr) {
  return addr.find(':') != std::string::npos ? "[" + addr + "]" : addr;
}

// The step's record, made when the membership has no TLS state.
cluster::TLSStep& tlsStepRecord(cluster::Membership& m) {
  // Only what is absent is made, so Clients and Rotated of an existing TLS state survive a new
  // step. The reference returned points into m and ends when Step or TLS is reset.
  if (!m.TLS) m.TLS.emplace();
  if (!m.TLS->Step) m.TLS->Step.emplace();
  return *m.TLS->Step;
}

// Name, By, Started, Renewed and From stay, as they say whose record it is and where the nodes
// began.
void tlsEmptyPhase(cluster::TLSStep& s) {
  s.Batch.clear();
  s.At = json::Stamp();
  s.Flip = false;
  s.Avoid.clear();
}

// A phase's nodes to their levels in before (0 when not there), the record's
// phase emptied.
base::Status tlsLevelsBack(cluster::Membership& m, const cluster::TLSPhase& phase, const cluster::Membership& before) {
  // Only the nodes of this phase are touched. Levels that earlier phases of the same step reached
  // stay as they are, and undo takes those back.
  for (auto& n : m.Nodes) {
    if (!tlsInList(phase.Nodes, n.Name)) continue;
    const cluster::Node* b = tlsNodeIn(before, n.Name);
    n.TLS = b ? b->TLS : cluster::TLSLevel{0};
  }
  if (m.TLS && m.TLS->Step) tlsEmptyPhase(*m.TLS->Step);
  return base::kOk;
}

json::Value tlsStringList(const std::vector<std::string>& v) {
  json::Value::Array a;
  for (const auto& s : v) a.emplace_back(s);
  return json::Value(std::move(a));
}

// The run's context swapped for another while a block runs: the undo and
// the clean-up go on after the run's own context ended.
class underContext {
 public:
  // Both contexts are saved before the body overwrites them, because the change holds one of its
  // own beside the run's. The destructor puts both back on every way out of the block, so these
  // objects must be scoped to exactly the work that needs the other context.
  underContext(tlsRun& run, base::Context c) : run_(run), ctx_(run.ctx), change_(run.change.ctx) {
    run.ctx = c;
    run.change.ctx = c;
  }
  ~underContext() {
    run_.ctx = ctx_;
    run_.change.ctx = change_;
  }

 private:
  tlsRun& run_;
  base::Context ctx_, change_;
};

}  // namespace

// Renews the step's record from a store of its own while runStep works through the phases. By and
// Started must both match: the next step of the same host has the same By and differs only in
// Started. When they do not match, the function given to membershipRenewer changes nothing and
// returns false.
tlsStepRenewer::tlsStepRenewer(std::unique_ptr<state::Store> st, std::string id, std::string self,
                               absl::Time started, absl::Duration every)
    : membershipRenewer(
          std::move(st), std::move(id),
          [self = std::move(self), started](cluster::Membership& m) {
            // Only this run's record: a step that ended, or another's, stays as it is.
            if (!m.TLS || !m.TLS->Step || m.TLS->Step->By != self ||
                !cluster::SameInstant(m.TLS->Step->Started, started)) {
              return false;
            }
            m.TLS->Step->Renewed = absl::Now();
            return true;
          },
          every) {}

// Narrows phases to the nodes whose level differs between the two memberships, keeping the order
// and the other fields of each phase. A node absent from either membership is dropped, and so is a
// phase left without nodes: of a phase with a, b and c where only b went from 1 to 2, b alone
// remains.
std::vector<cluster::TLSPhase> onlyMoved(const std::vector<cluster::TLSPhase>& phases,
                                         const cluster::Membership& current, const cluster::Membership& before) {
  std::vector<cluster::TLSPhase> out;
  for (const auto& ph : phases) {
    cluster::TLSPhase kept = ph;
    kept.Nodes.clear();
    for (const auto& name : ph.Nodes) {
      const cluster::Node* c = tlsNodeIn(current, name);
      const cluster::Node* b = tlsNodeIn(before, name);
      if (c && b && c->TLS != b->TLS) kept.Nodes.push_back(name);
    }
    if (!kept.Nodes.empty()) out.push_back(std::move(kept));
  }
  return out;
}

// ---- one step ----

std::pair<bool, base::Status> tlsRun::one() {
  bool tookOver = false;  // once a step: the refusal retries read what it wrote
  // Each call reads the membership afresh and gathers the facts again, so a retry after a refusal
  // judges the cluster as it is by then.
  auto plan_once = [&]() -> base::Result<cluster::TLSPlan> {
    auto [version, m] = ORV_TRY(readMembership(*st, loc.ID));
    // A takeover writes to the membership, so a rehearsal or a dry run skips it. Afterwards m is
    // out of date, since levels may have changed and the record been closed, and it has to be read
    // again before planning.
    if (!tookOver && !sys->Rehearsal && !opt.DryRun && cluster::TakesOverStep(m, loc.This, opt.Now(), ownEnded)) {
      tookOver = true;
      ORV_CHECK(takeOver(m));
      auto again = ORV_TRY(readMembership(*st, loc.ID));
      m = std::move(again.second);
    }
    // The assignment goes through the base type, so only the membership part is replaced and what
    // loc adds to it, such as this host's own name, stays. The change keeps a copy of its own that
    // has to follow.
    static_cast<cluster::Membership&>(loc) = m;
    static_cast<cluster::Membership&>(change.loc) = m;
    return cluster::PlanTLS(opt.Enable, gather(m));
  };
  auto planned = plan_once();
  if (!planned) return {false, base::Fail(std::move(planned).error())};
  cluster::TLSPlan plan = std::move(*planned);
  // When the refusal is still there after the last retry, the loop ends with that plan and the
  // refusal is returned further down. A dry run or a rehearsal keeps its first plan without
  // waiting.
  for (int retry = 0; !plan.Refuse.empty() && !opt.DryRun && !sys->Rehearsal && retry < kTLSRefusalRetries;
       ++retry) {
    if (!ctx.SleepFor(kTLSRefusalPause)) return {false, base::Fail(ctx.Err())};
    planned = plan_once();
    if (!planned) return {false, base::Fail(std::move(planned).error())};
    plan = std::move(*planned);
  }
  // The plan is stored and shown before any of the checks, so a caller also sees one that is
  // refused or only previewed.
  res->Plans.push_back(plan);
  if (opt.Planned) opt.Planned(plan);
  // An empty step means there is nothing left to do, and the true returned ends the loop in
  // ClusterTLS. This comes before the refusals are looked at, so they do not matter once no step
  // remains. A dry run also ends with success, its refusals being visible in the plan alone.
  if (plan.Step.empty()) return {true, base::kOk};
  if (opt.DryRun) return {false, base::kOk};
  if (!plan.Refuse.empty()) {
    const auto& r = plan.Refuse.front();
    return {false, base::Fail(base::Error(kErrTLSRefused, fmt::format("refused: {} (first: {})", r.Why, r.First)))};
  }
  // The step named by the caller binds only the first step of a run. With All, once certs is in
  // Done, a following keeper step passes although opt.Step still says certs.
  if (!opt.Step.empty() && res->Done.empty() && plan.Step != opt.Step) {
    return {false, base::Fail(base::Error(
                       kErrTLSRefused, fmt::format("refused: the next step is {}, not {} (the preview is out of "
                                                   "date; look again)",
                                                   plan.Step, opt.Step)))};
  }
  // This is the last point before runStep writes the step's record. A takeover done while planning
  // has been recorded by now and is not taken back by a cancel.
  if (opt.Confirm && !opt.Confirm(plan)) return {false, base::Fail(kErrTLSCancelled)};

  absl::Time started = opt.Now();
  // From here on st is the outcome of the step and hides the run's store of the same name.
  base::Status st = runStep(plan);
  if (!sys->Rehearsal) {
    // The step's dashes become underscores in the audit name: keeper-off is logged as
    // cluster.tls.keeper_off. The entry is written for a failed step too, with its message, before
    // the failure is returned.
    std::string name = plan.Step;
    std::replace(name.begin(), name.end(), '-', '_');
    json::Value::Array pauses;
    for (const auto& p : res->Pauses) pauses.push_back(ToJSON(p));
    std::map<std::string, json::Value> details{
        {"cluster", json::Value(loc.ID)},
        {"step", json::Value(plan.Step)},
        {"enable", json::Value(plan.Enable)},
        {"phases", json::Value(static_cast<int64_t>(plan.Phases.size()))},
        {"rolled_back", json::Value(res->RolledBack)},
        {"pauses", json::Value(std::move(pauses))},
        {"bundles", tlsStringList(res->Bundles)},
        {"seconds", json::Value(absl::ToInt64Seconds(opt.Now() - started))},
    };
    install::AuditRootEvent(p.Root, *sys, "cluster.tls." + name, opt.Actor, loc.Name, st ? "" : st.error().message(),
                            std::move(details));
  }
  if (!st) return {false, std::move(st)};
  res->Done.push_back(plan.Step);
  // A certs step that wrote witness bundles reports the run as finished, so ClusterTLS stops there
  // even with All set, and the steps after it need another run.
  return {plan.Step == "certs" && !plan.Bundles.empty(), base::kOk};
}

base::Status tlsRun::takeOver(const cluster::Membership& m) {
  // The record is used unchecked, so the caller must know that m has one. Every node is probed
  // first, and only when all have been read are the levels corrected and the record closed, both
  // in one update.
  const cluster::TLSStep& s = *m.TLS->Step;
  sys->log->Infof("the step {} of {} stopped part way; each node's level is taken from what it shows", base::Quote(s.Name),
                  s.By);
  // Its recorded level first, then its level at the step's start, then the
  // rest: where the probes cannot tell two levels apart, the record decides.
  std::map<std::string, std::vector<int64_t>> tries;
  for (const auto& n : m.Nodes) {
    // Duplicates are dropped while the order is kept. A node recorded at 2 that began the step at
    // 1 gives 2, 1, 0, 1, 2, 3 and is tried as 2, 1, 0, 3.
    std::vector<int64_t> order{static_cast<int64_t>(n.TLS)};
    if (auto f = s.From.find(n.Name); f != s.From.end()) order.push_back(f->second);
    for (int64_t l = 0; l <= 3; ++l) order.push_back(l);
    auto& t = tries[n.Name];
    for (int64_t l : order) {
      if (std::find(t.begin(), t.end(), l) == t.end()) t.push_back(l);
    }
  }
  // A node that shows none (it does not answer, or answers as no level
  // does) is waited for: a level is never taken from a probe that failed.
  std::map<std::string, cluster::TLSLevel> shown;
  std::map<std::string, std::string> unread;
  std::vector<std::string> read;
  const absl::Time until = opt.Now() + opt.Wait;
  // A node that was read once is not probed again; later rounds ask only those still unread. The
  // time is compared after a round of probes, so one full round takes place however short the wait
  // is.
  for (bool waited = false;; waited = true) {
    unread.clear();
    for (const auto& n : m.Nodes) {
      if (tlsInList(read, n.Name)) continue;
      if (ctx.Done()) return base::Fail(ctx.Err());
      auto [level, words] = showsOne(n, tries[n.Name]);
      if (!level) {
        unread[n.Name] = std::move(words);
        continue;
      }
      read.push_back(n.Name);
      // Only levels that differ from the record are kept, and the update leaves the other nodes
      // alone.
      if (*level != n.TLS) {
        shown[n.Name] = *level;
        sys->log->Infof("{}: recorded at {}, shows {}", n.Name, cluster::TLSLevelName(n.TLS),
                        cluster::TLSLevelName(*level));
      }
    }
    if (unread.empty()) break;
    std::vector<std::string> each;
    for (const auto& n : m.Nodes) {
      auto it = unread.find(n.Name);
      if (it == unread.end()) continue;
      std::vector<std::string> levels;
      for (int64_t l : tries[n.Name]) levels.push_back(cluster::TLSLevelName(cluster::TLSLevel{l}));
      each.push_back(fmt::format("{} shows none of the levels tried ({}); at {}, {}", n.Name,
                                 absl::StrJoin(levels, ", "), levels.front(), it->second));
    }
    // One unread node holds up the whole takeover: nothing is written, not even for the nodes that
    // were read, and the next run starts the probing over.
    if (opt.Now() >= until) {
      std::vector<std::string> names;
      for (const auto& [name, words] : unread) names.push_back(name);
      return base::Fail(base::Error(
          kErrTLSRefused,
          fmt::format("refused: the step {} of {} stopped part way and no level could be read within {}: {} (first: "
                      "bring {} back so that it answers, then run the command again; the stopped step's record "
                      "stays until then)",
                      base::Quote(s.Name), s.By, tlsRoundedSecond(opt.Wait), absl::StrJoin(each, "; "),
                      absl::StrJoin(names, ", "))));
    }
    if (!waited) {
      sys->log->Infof("{}; waiting up to {} for an answer", absl::StrJoin(each, "; "), tlsRoundedSecond(opt.Wait));
    }
    if (!ctx.SleepFor(absl::ToChronoNanoseconds(opt.Poll))) return base::Fail(ctx.Err());
  }
  // The levels about to be written are those the nodes already show, so there is nothing to apply.
  // The old value is put back after the update.
  bool noApply = change.noApply;
  change.noApply = true;
  // The levels now say what the killed step did, so its record is closed
  // here: left in place it outlives a run that refuses the next step, and
  // every later run would take it over again.
  auto w = update([&](cluster::Membership& cur) {
    for (auto& n : cur.Nodes) {
      if (auto it = shown.find(n.Name); it != shown.end()) n.TLS = it->second;
    }
    // The stored record is compared once more, as it may have been replaced during the wait.
    // Another run's step that began meanwhile keeps its record.
    if (cur.TLS && cur.TLS->Step && cur.TLS->Step->Started == s.Started && cur.TLS->Step->By == s.By) {
      cur.TLS->Step.reset();
      // A TLS state without client TLS and without a rotation mark holds nothing more, so it is
      // removed and the membership looks as it did before the first step.
      if (!cur.TLS->Clients && cur.TLS->Rotated.IsZero()) cur.TLS.reset();
    }
    return base::kOk;
  });
  change.noApply = noApply;
  // A failed write does not stop the run. plan_once reads what is stored and plans from that, and
  // tookOver keeps it from taking over a second time within this step.
  if (!w) note("the levels the nodes show were not recorded: {}", w.error().message());
  return base::kOk;
}

// ---- running a step ----

base::Status tlsRun::runStep(const cluster::TLSPlan& plan) {
  // This copy is read before the step's record is written and is the state that undo and
  // tlsLevelsBack return to. The same levels go into the record as From, so that a run taking over
  // a killed step can try them.
  auto read = ORV_TRY(readMembership(*st, loc.ID));
  before = read.second;
  absl::Time started = opt.Now();
  std::map<std::string, int64_t> from;
  for (const auto& n : before.Nodes) from[n.Name] = static_cast<int64_t>(n.TLS);
  auto rec = update([&](cluster::Membership& m) {
    cluster::TLSStep& s = tlsStepRecord(m);
    s = cluster::TLSStep{.Name = plan.Step, .By = loc.This, .Started = started, .Renewed = started, .From = from};
    return base::kOk;
  });
  if (!rec) return base::Fail(std::move(rec).error());
  // From here on a write meeting another writer's goes over it only while
  // the step's own parts are as this run left them.
  guarded = true;

  std::unique_ptr<tlsStepRenewer> renewer;
  // Once the record is written, each return of runStep has to go through here, or the record and
  // the monitor would be left behind. The renewer is dropped before the record is cleared. The
  // three minutes start from cleanupBase, so a run whose own context has ended still gets them. A
  // failure to clear is only noted and leaves the step's outcome as it was.
  auto finish = [&](base::Status out) -> base::Status {
    guarded = false;
    renewer.reset();
    base::Context c = cleanupBase.WithTimeout(std::chrono::minutes(3));
    underContext under(*this, c);
    if (mon) {
      mon->stop();
      mon.reset();
    }
    // Only this run's record: one another host took over stays its own.
    auto cleared = update([&](cluster::Membership& m) {
      if (m.TLS && m.TLS->Step && m.TLS->Step->By == loc.This &&
          cluster::SameInstant(m.TLS->Step->Started, started)) {
        m.TLS->Step.reset();
        if (!m.TLS->Clients && m.TLS->Rotated.IsZero()) m.TLS.reset();
      }
      return base::kOk;
    });
    if (!cleared) {
      note("the step's record was not cleared ({}); the next step takes it over after {}", cleared.error().message(),
           install::DurationText(kTLSRecordTakeOver));
    }
    return out;
  };

  // The bundles are written before the first phase, while no level has moved yet. A failure here
  // therefore ends the step without an undo.
  if (plan.Step == "certs") {
    for (const auto& w : plan.Bundles) {
      auto path = witnessBundle(w);
      if (!path) return finish(base::Wrapf(std::move(path).error(), "the witness {}'s certificate", w));
      res->Bundles.push_back(*path);
    }
  }
  if (!sys->Rehearsal) {
    mon = startWriteMonitor(ctx, p.Root, *client, loc, before);
    // The renewer gets a second store, separate from the one the phases write through. If it
    // cannot be opened the step goes on, and its record just keeps the time of its last write.
    if (auto second = install::OpenState(ctx, p.Root, &*client)) {
      renewer = std::make_unique<tlsStepRenewer>(std::move(second->store), loc.ID, loc.This, started);
    } else {
      note("the step's record is not renewed while it runs: {}", second.error().message());
    }
  }

  const size_t n = plan.Phases.size();
  for (size_t i = 0; i < n; ++i) {
    const cluster::TLSPhase& phase = plan.Phases[i];
    sys->log->Step(fmt::format("[{}/{}] {}", i + 1, n, phase.Says));
    // The two times bracket the phase so that the monitor can cut out its pause in writes. A phase
    // that failed is measured as well, because the result is looked at only afterwards.
    absl::Time t0 = opt.Now();
    base::Status st = runPhase(phase, plan);
    absl::Time t1 = opt.Now();
    if (mon) {
      TLSPause pause = mon->pause(t0, t1);
      pause.Step = plan.Step;
      pause.Phase = phase.Says;
      sys->log->Infof("writes: {}", pause.Describe());
      res->Pauses.push_back(std::move(pause));
    }
    if (st) continue;
    note("{}", st.error().message());
    sys->log->Step("Undoing the step");
    res->RolledBack = true;
    // Bounded by the waits of as many phases as the step could take back.
    size_t phases = std::max(n, before.Nodes.size()) + 1;
    auto bound = absl::ToChronoSeconds(
        (opt.Wait * 2 + kTLSWitnessLead + absl::Minutes(2)) * static_cast<double>(phases) + absl::Minutes(2));
    base::Status back;
    {
      // The undo goes back to before over whatever moved meanwhile.
      guarded = false;
      underContext under(*this, cleanupBase.WithTimeout(bound));
      back = undo(before, plan);
    }
    if (!back) {
      // The error that made the phase fail stays the one returned; what the undo ran into is added
      // to its text.
      const base::Error& e = st.error();
      return finish(base::Fail(e.WithMessage(
          fmt::format("{}; undoing the step: {} (orvanel cluster tls status shows where each node is; enable or "
                      "disable goes on from there)",
                      e.message(), back.error().message()))));
    }
    const base::Error& e = st.error();
    return finish(
        base::Fail(e.WithMessage(e.message() + "; the step was undone and the cluster is as it was before it")));
  }
  return finish(base::kOk);
}

// ---- running a phase ----

base::Status tlsRun::runPhase(const cluster::TLSPhase& phase, const cluster::TLSPlan& plan) {
  // A plan that sets Clients switches the Keeper clients and nothing else: the phase's level and
  // nodes are not used. undo depends on this, as it passes a phase with level -1, which must not
  // reach a node's record.
  if (plan.Clients) {
    bool clients = *plan.Clients;
    auto w = update([clients](cluster::Membership& m) {
      if (!m.TLS) m.TLS.emplace();
      m.TLS->Clients = clients;
      return base::kOk;
    });
    if (!w) return base::Fail(std::move(w).error());
    return waitClients(clients);
  }

  absl::Time at = base::kZeroTime;
  std::vector<std::string> avoid;
  if (phase.Restart) {
    absl::Duration lead = opt.FlipLead;
    // A lead set by the caller wins. Otherwise it is 30 seconds, or 80 as soon as one node of the
    // phase is a witness only.
    if (lead <= absl::ZeroDuration()) {
      lead = kTLSLead;
      for (const auto& name : phase.Nodes) {
        const cluster::Node* n = tlsNodeIn(loc, name);
        if (n && witnessOnly(*n)) lead = kTLSWitnessLead;
      }
    }
    // The hand-off comes before the phase time is computed, so the time it takes is not lost from
    // the lead. A flip has none, as its nodes restart together.
    if (!phase.Flip) handOffLead(phase);
    at = opt.Now() + lead;
    // Levels of 2 and up are one side, those below are the other. A flip avoids the Keepers it
    // leaves on the side opposite to its target: going to 2 with k1 and k2, a k3 at level 1 is
    // avoided, while one at 3 is not. Without a flip, the Keepers about to restart are the ones to
    // avoid.
    bool newSide = static_cast<int64_t>(phase.To) >= 2;
    for (const auto& k : loc.Keepers()) {
      bool in = tlsInList(phase.Nodes, k.Name);
      if (phase.Flip) {
        if (!in && (static_cast<int64_t>(k.TLS) >= 2) != newSide) avoid.push_back(k.Name);
      } else if (in) {
        avoid.push_back(k.Name);
      }
    }
    std::string nodes = absl::StrJoin(phase.Nodes, ", ");
    if (phase.Flip) {
      sys->log->Infof("the flip is at {}: {} restart then, and writes stop until they are back and the quorum has a leader",
                      tlsTimeOfDay(at), nodes);
    } else {
      sys->log->Infof("{} restarts at {}, once the Keeper clients have moved off it", nodes, tlsTimeOfDay(at));
    }
  }

  // A restart phase is recorded without being applied at once, since its nodes must hold until the
  // phase time. This host's part is started separately below.
  change.noApply = phase.Restart;
  // The levels and the phase's time go into one write, so a node that reads its new level finds
  // the batch and the time along with it.
  auto written = update([&](cluster::Membership& m) {
    for (auto& n : m.Nodes) {
      if (tlsInList(phase.Nodes, n.Name)) n.TLS = phase.To;
    }
    if (m.TLS && m.TLS->Step) {
      cluster::TLSStep& s = *m.TLS->Step;
      // The previous phase's values are cleared first. A phase without a restart would otherwise
      // carry the batch and the time of the one before it.
      tlsEmptyPhase(s);
      s.Renewed = absl::Now();
      if (phase.Restart) {
        s.Batch = phase.Nodes;
        s.At = at;
        s.Flip = phase.Flip;
        s.Avoid = avoid;
      }
    }
    return base::kOk;
  });
  change.noApply = false;
  if (!written) return base::Fail(std::move(written).error());

  if (phase.Restart) {
    // This node's own application; when it is in the batch it waits for the
    // confirmation and restarts here at the phase time.
    std::thread task;
    if (FindNode(*written, loc.This)) {
      // The thread works on copies of the change and the membership, so this function can go on
      // using its own. It must be joined on every way out of the block: destroying a std::thread
      // that is still joinable ends the process.
      task = std::thread([c = change, m = *written]() mutable { c.applyHere(m); });
    }
    auto join = [&] {
      if (task.joinable()) task.join();
    };
    // The order matters: first the sessions move away, then the nodes are looked at a last time,
    // and only when that finds nothing is the phase confirmed. Without the confirmation the phase
    // does not restart anything, which is what makes calling it off possible.
    if (!avoid.empty()) waitAvoided(avoid, at, phase.Flip);
    std::string reason = lastLook(phase, at);
    if (reason.empty()) {
      if (auto c = confirm(at); !c) reason = "the phase could not be confirmed in Keeper: " + c.error().message();
    }
    if (!reason.empty()) {
      // The levels are taken back in the record without applying them, and the thread is joined
      // only after that write. The old value of guarded is put back rather than set to true,
      // because an undo also runs phases, with the guard off.
      change.noApply = true;
      // Back over a call-off by the leader too, which went the same way.
      const bool wasGuarded = guarded;
      guarded = false;
      auto back = update([&](cluster::Membership& m) { return tlsLevelsBack(m, phase, before); });
      guarded = wasGuarded;
      change.noApply = false;
      join();
      if (!back) {
        const base::Error& e = back.error();
        return base::Fail(e.WithMessage(fmt::format(
            "{}; nothing restarted, as the phase was not confirmed, but its record was not taken back: {}", reason,
            e.message())));
      }
      // The write that took the levels back was not applied, so this host applies the stored
      // membership now. If it cannot be read, the call-off is still what gets returned.
      if (auto again = readMembership(*st, loc.ID)) {
        if (FindNode(again->second, loc.This)) change.applyHere(again->second);
      }
      return base::Failf("the phase was called off before its time, nothing restarted: {}", reason);
    }
    join();
  }

  absl::Duration wait = opt.Wait;
  // The restart begins only at the phase time, so what is left of the lead is added: with 5
  // seconds to go and a wait of 180, a node gets 185. The nodes are waited for one after another,
  // each with the whole time counted from its own start.
  if (phase.Restart && at > opt.Now()) wait += at - opt.Now();
  for (const auto& name : phase.Nodes) {
    const cluster::Node* n = tlsNodeIn(loc, name);
    if (!n) continue;
    ORV_CHECK(waitNode(phase.To, phase.Restart, wait, *n));
  }
  return waitHealthy(phase);
}

// Gives the sessions time to leave the named Keepers but never stops the phase: it returns
// nothing, and what is left when the time runs out becomes a note.
void tlsRun::waitAvoided(const std::vector<std::string>& names, absl::Time at, bool flip) {
  if (sys->Rehearsal) return;
  std::map<std::string, std::string> byAddr;
  for (const auto& name : names) {
    const cluster::Node* k = tlsNodeIn(loc, name);
    if (!k) continue;
    // A session's host may be written in several ways, so the bare address, the bracketed one and
    // both Keeper addresses with their ports all lead back to the node's name.
    byAddr[k->Addr] = name;
    byAddr[tlsBracketed(k->Addr)] = name;
    byAddr[cluster::KeeperAddr(*k)] = name;
    byAddr[cluster::KeeperSecureAddr(*k)] = name;
  }
  std::vector<std::string> findings;
  // The findings are emptied on each round, so after the loop they describe the last one only. An
  // engine that is not reached or shows no session counts as a finding, since nothing tells where
  // its session is.
  while (opt.Now() < at - kTLSSessionsUntil) {
    findings.clear();
    for (const auto& n : loc.Nodes) {
      if (!n.HasRole(cluster::kRoleEngine)) continue;
      auto c = open(n);
      if (!c) {
        findings.push_back(n.Name + " (not reached)");
        continue;
      }
      auto r = c->QueryWith(ctx.WithTimeout(kTLSSessionQuery), "SELECT host FROM system.zookeeper_connection", "", 0,
                            {});
      if (!r || r->rows.empty()) {
        findings.push_back(n.Name + " (no session)");
        continue;
      }
      std::string host = ch::cell(r->rows[0], 0).String();
      if (host.starts_with("secure://")) host = host.substr(9);
      if (auto it = byAddr.find(host); it != byAddr.end()) findings.push_back(n.Name + " (on " + it->second + ")");
    }
    if (findings.empty()) {
      if (flip) {
        sys->log->Infof("every Keeper session is off {}, which the flip leaves behind", absl::StrJoin(names, ", "));
      } else {
        sys->log->Infof("every Keeper session is off {} before it restarts", absl::StrJoin(names, ", "));
      }
      return;
    }
    // When the context has ended this returns without a word, and lastLook, called next, gives the
    // reason.
    if (!ctx.SleepFor(absl::ToChronoNanoseconds(opt.Poll))) return;
  }
  if (!findings.empty()) {
    note("at the flip some Keeper sessions were still on {}: {}; they move after their timeout",
         absl::StrJoin(names, ", "), absl::StrJoin(findings, ", "));
  }
}

// An empty result lets the phase go on, and any text is the reason to call it off. An ended
// context counts as such a reason, so a cancelled run does not confirm a restart.
std::string tlsRun::lastLook(const cluster::TLSPhase& phase, absl::Time at) {
  if (sys->Rehearsal) return "";
  absl::Duration until = at - kTLSLastLookAhead - opt.Now();
  if (until > absl::ZeroDuration() && !ctx.SleepFor(absl::ToChronoNanoseconds(until))) return ctx.Err().message();
  if (ctx.Done()) return ctx.Err().message();
  std::vector<std::string> findings;
  for (const auto& n : loc.Nodes) {
    auto c = ctx.WithTimeout(kTLSLookPerNode);
    // A Keeper counts as answering on either its secure or its plain address, as the nodes may be
    // at different levels. Keepers are checked on all nodes, ClickHouse only on those in the
    // phase. The dials for one node share a single 3 second limit.
    if (n.KeeperID != 0 && !dialOK(c, cluster::KeeperSecureAddr(n)) && !dialOK(c, cluster::KeeperAddr(n))) {
      findings.push_back(fmt::format("Keeper {} ({})", n.KeeperID, n.Name));
    } else if (tlsInList(phase.Nodes, n.Name) && n.HasRole(cluster::kRoleEngine) &&
               !dialOK(c, tlsBracketed(n.Addr) + ":8443")) {
      findings.push_back(n.Name + "'s ClickHouse");
    }
  }
  if (findings.empty()) return "";
  return absl::StrJoin(findings, ", ") + " stopped answering";
}

// Writes the phase's time as the value, so the confirmation names the moment it is for. The hosts
// are tried in turn and the first that takes the write is enough. Their attempts go to a separate
// log, and the last failure is returned, or "no Keeper" when there was no host to try.
base::Status tlsRun::confirm(absl::Time at) {
  if (sys->Rehearsal) return base::kOk;
  install::Log quietLog;
  install::Sys quiet(&quietLog, false);
  std::string value = base::FormatRFC3339Nano(at);
  base::Status last = base::Fail("no Keeper");
  for (const auto& host : tlsGoHosts(loc, loc.This)) {
    last = keeperSet(ctx.WithTimeout(kTLSConfirmLimit), quiet, p.Root, host, kTLSGoZnode, value);
    if (last) {
      sys->log->Infof("the phase is confirmed for {}", tlsTimeOfDay(at));
      return base::kOk;
    }
  }
  return last;
}

base::Status tlsRun::waitNode(cluster::TLSLevel target, bool, absl::Duration wait, const cluster::Node& n) {
  if (sys->Rehearsal) return base::kOk;
  std::string label = fmt::format("{} at {}", n.Name, cluster::TLSLevelName(target));
  absl::Time began = opt.Now();
  absl::Time deadline = began + wait;
  for (;;) {
    // The probe comes before the deadline check, so there is at least one even with no wait left,
    // and an answer that arrives late still counts.
    auto [ok, words] = shows(n, target);
    if (ok) {
      sys->log->Infof("{}: {} ({})", n.Name, words, tlsRoundedSecond(opt.Now() - began));
      return base::kOk;
    }
    if (opt.Now() > deadline) return base::Failf("{}: not within {}: {}", label, tlsRoundedSecond(wait), words);
    if (!ctx.SleepFor(absl::ToChronoNanoseconds(opt.Poll))) return base::Fail(ctx.Err());
  }
}

base::Result<std::string> tlsRun::witnessBundle(const std::string& witness) {
  return WriteWitnessBundle(p.Root, *sys, witness, opt.Now(), loc);
}

// Works out the way back by comparing the stored membership with was, so nodes that never moved
// are left alone. Each phase found goes through runPhase like a forward one, with its own waits
// and call-off.
base::Status tlsRun::undo(const cluster::Membership& was, const cluster::TLSPlan& plan) {
  auto read = ORV_TRY(readMembership(*st, loc.ID));
  const cluster::Membership& cur = read.second;
  std::vector<cluster::TLSPhase> phases;
  auto levelIn = [](const cluster::Membership& m, const std::string& name) -> std::optional<cluster::TLSLevel> {
    const cluster::Node* n = tlsNodeIn(m, name);
    if (!n) return std::nullopt;
    return n->TLS;
  };
  if (plan.Clients) {
    // Level -1 is a marker and not a level: the loop below turns it into a plan that sets only
    // Clients.
    cluster::TLSPhase ph{.To = cluster::TLSLevel{-1}, .Says = "the Keeper clients back"};
    if (!plan.Phases.empty()) ph.Nodes = plan.Phases.front().Nodes;
    phases.push_back(std::move(ph));
  } else if (plan.Step == "keeper" || plan.Step == "keeper-off") {
    // Undoing keeper goes to level 1 and undoing keeper-off to level 2. onlyMoved then drops the
    // nodes that had not flipped when the step failed.
    cluster::TLSLevel to{plan.Step == "keeper" ? 1 : 2};
    phases = onlyMoved(cluster::FlipPhases(to, "", cur), cur, was);
    for (const auto& n : cur.Nodes) {
      auto b = levelIn(was, n.Name);
      // A node without a Keeper is no part of the flip, so its level is only written back, without
      // a restart. If keeper had marked such a node from 1 to 2, this gives it a phase of its own
      // to 1.
      if (n.KeeperID != 0 || !b || *b == n.TLS) continue;
      phases.push_back({{n.Name}, *b, false, false, "marked back: " + n.Name});
    }
  } else {
    // Whether going back needs a restart is taken from the step's first phase. Each moved node
    // gets its own phase, so they go back one at a time.
    bool restart = !plan.Phases.empty() && plan.Phases.front().Restart;
    for (const auto& n : cur.Nodes) {
      auto b = levelIn(was, n.Name);
      if (!b || *b == n.TLS) continue;
      phases.push_back({{n.Name}, *b, restart, false, n.Name + " back to " + cluster::TLSLevelName(*b)});
    }
  }
  std::vector<std::string> failed;
  for (size_t i = 0; i < phases.size(); ++i) {
    sys->log->Step(fmt::format("[back {}/{}] {}", i + 1, phases.size(), phases[i].Says));
    cluster::TLSPlan with;
    // A membership that had no TLS state before the step had its clients without TLS, so they go
    // back to false.
    if (phases[i].To == cluster::TLSLevel{-1}) with.Clients = was.TLS ? was.TLS->Clients : false;
    // A failed phase does not stop the others: as many nodes as possible are taken back, and the
    // failures are returned together.
    if (auto st = runPhase(phases[i], with); !st) failed.push_back(st.error().message());
  }
  if (failed.empty()) return base::kOk;
  return base::Fail(absl::StrJoin(failed, "; "));
}

// ---- the entry points ----

std::string TLSRunLock(const std::string& root) { return hostpaths::Paths{root}.Etc() + "/.cluster-tls.lock"; }

std::pair<ClusterTLSResult, base::Status> ClusterTLS(const base::Context& ctx, const std::string& root,
                                                     install::Sys& sys, ClusterTLSOptions opt) {
  ClusterTLSResult res;
  // The defaults are filled in before openTLSRun is given the options. A poll of zero or less
  // would leave the waiting loops without a pause between probes.
  if (!opt.Now) opt.Now = [] { return absl::Now(); };
  if (opt.Poll <= absl::ZeroDuration()) opt.Poll = absl::Seconds(2);
  if (opt.Wait <= absl::ZeroDuration()) opt.Wait = absl::Seconds(180);
  // The run writes its plans, pauses and bundles through this pointer, so res has to outlive it
  // and is moved out only after the last step.
  auto opened = openTLSRun(ctx, root, sys, &res, opt);
  if (!opened) return {ClusterTLSResult{}, base::Fail(std::move(opened).error())};
  tlsRun& run = **opened;
  // This context does not derive from ctx unless the caller makes it so. That is why an undo can
  // still write after the run was cancelled.
  run.cleanupBase = opt.Cleanup.value_or(base::Context::Background());
  // A run killed on this host leaves its record renewed a moment ago; the
  // lock, which ended with its process, says it is gone, so the rerun takes
  // the record over at once instead of waiting out the renewal's bound.
  std::optional<install::FileLock> held;
  if (!sys.Rehearsal && !opt.DryRun) {
    auto lock = install::lockFile(TLSRunLock(root), "another run of orvanel cluster tls enable or disable is under way "
                                                    "on this host");
    if (!lock) {
      (void)run.st->Close();
      return {std::move(res), base::Fail(base::Error(kErrTLSRefused, "refused: " + lock.error().message() +
                                                                         " (first: wait for it to finish)"))};
    }
    // The lock is held until this function returns, so it covers every step of the loop and the
    // closing of the store. A dry run or a rehearsal takes none.
    held.emplace(std::move(*lock));
    run.ownEnded = true;
  }
  std::pair<bool, base::Status> last;
  do {
    // Another step follows only with All set, after a step that succeeded and did not report the
    // run as finished. A dry run stops after one plan, since the next one would be the same step
    // again.
    last = run.one();
  } while (last.second && opt.All && !last.first && !opt.DryRun);
  (void)run.st->Close();
  return {std::move(res), std::move(last.second)};
}

base::Result<ClusterTLSStatusResult> ClusterTLSStatus(const base::Context& ctx, const std::string& root,
                                                      install::Sys& sys, std::optional<ch::Client> client) {
  ClusterTLSResult res;
  ClusterTLSOptions opt{.Client = std::move(client), .Poll = absl::Seconds(2), .Wait = absl::Seconds(60)};
  opt.Now = [] { return absl::Now(); };
  auto run = ORV_TRY(openTLSRun(ctx, root, sys, &res, opt));
  auto read = readMembership(*run->st, run->loc.ID);
  if (!read) {
    (void)run->st->Close();
    return base::Fail(std::move(read).error());
  }
  // The membership is refreshed before loc is copied into the result, so Local agrees with the
  // facts gathered from the same read.
  static_cast<cluster::Membership&>(run->loc) = read->second;
  ClusterTLSStatusResult out{.Local = run->loc};
  out.Facts = run->gather(read->second);
  // Both directions are planned from the same facts, so the two answers belong to one look at the
  // cluster.
  out.Enable = cluster::PlanTLS(true, out.Facts);
  out.Disable = cluster::PlanTLS(false, out.Facts);
  (void)run->st->Close();
  return out;
}

std::pair<std::vector<std::string>, base::Status> ClusterTLSRotate(const base::Context& ctx, const std::string& root,
                                                                   install::Sys& sys, const std::string& actor,
                                                                   std::optional<ch::Client> client) {
  ClusterTLSResult res;
  ClusterTLSOptions opt{.Client = std::move(client), .Poll = absl::Seconds(2), .Wait = absl::Seconds(180)};
  opt.Now = [] { return absl::Now(); };
  auto opened = openTLSRun(ctx, root, sys, &res, opt);
  if (!opened) return {{}, base::Fail(std::move(opened).error())};
  tlsRun& run = **opened;
  std::vector<std::string> paths;
  // Certificate times are whole seconds, cut down: one issued as the nodes
  // apply (this host within the same second) has a not-before of the whole
  // second, which must come after the mark.
  absl::Time mark = absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now()) - 1);
  // Stores the mark, then goes through the nodes one by one. With the clock at 12:00:05.7 the mark
  // is 12:00:04, and a certificate issued at 12:00:05.9 begins at 12:00:05, which is after it. The
  // early returns leave only this lambda, so the audit entry and the closing of the store below
  // still follow a failure.
  auto rotate = [&]() -> base::Status {
    auto written = run.update([mark](cluster::Membership& m) {
      if (!m.TLS) m.TLS.emplace();
      m.TLS->Rotated = mark;
      return base::kOk;
    });
    if (!written) return base::Fail(std::move(written).error());
    for (const auto& n : written->Nodes) {
      // A node at level 0 is passed over, with no wait and no bundle.
      if (static_cast<int64_t>(n.TLS) <= 0) continue;
      // A node that is a witness only gets a bundle written here in place of a wait. Its path is
      // kept even if a later node fails.
      if (witnessOnly(n)) {
        auto path = ORV_TRY(WriteWitnessBundle(root, sys, n.Name, mark, run.loc));
        paths.push_back(std::move(path));
        continue;
      }
      // The node is waited for at the level it already has. The first one that does not get there
      // ends the rotation, while the mark stays in the membership.
      ORV_CHECK(run.waitNode(n.TLS, false, run.opt.Wait, n));
    }
    return base::kOk;
  };
  base::Status st = rotate();
  if (!sys.Rehearsal) {
    install::AuditRootEvent(root, sys, "cluster.tls.rotate", actor, run.loc.Name, st ? "" : st.error().message(),
                            {{"cluster", json::Value(run.loc.ID)}, {"bundles", tlsStringList(paths)}});
  }
  (void)run.st->Close();
  return {std::move(paths), std::move(st)};
}

}  // namespace orvanel::cluster::host
