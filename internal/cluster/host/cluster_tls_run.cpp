// The TLS run record: opening a run, its warnings, its membership edits, and
// the write monitor with the pauses it measures.
#include <algorithm>
#include <chrono>

#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/cluster/local_file.h"
#include "internal/cluster/host/cluster_change.h"
#include "internal/cluster/host/cluster_tls.h"
#include "internal/hostenv/envfile.h"
#include "internal/install/log.h"
#include "internal/install/statestore.h"
#include "internal/install/sys.h"
#include "internal/state/clickhouse.h"
#include "internal/state/storecmd.h"

namespace orvanel::cluster::host {

namespace {

constexpr auto kTLSUpdateRetryFor = std::chrono::minutes(2);
constexpr auto kTLSUpdatePause = std::chrono::seconds(2);
// Also the grain of the measured pauses: a healthy node still shows gaps of about half a second
// plus the time of a write.
constexpr auto kMonitorEvery = std::chrono::milliseconds(500);
constexpr auto kMonitorPollPeriod = std::chrono::hours(1);

// Cuts and does not round: 1.9996 s gives 1999. A pause read back from JSON can thus be up to a
// millisecond shorter than the one measured.
int64_t wholeMillis(absl::Duration d) { return absl::ToInt64Nanoseconds(d) / 1000000; }

}  // namespace

// One document per name. The write monitor passes "monitor-" and the node's name, so its writes
// and those of writeOnce go to different documents.
std::string tlsCheckDoc(std::string_view name) { return fmt::format("cluster/tls-check/{}.json", name); }

bool witnessOnly(const cluster::Node& n) {
  // A witness that is an engine node too does not count: it has a ClickHouse, and is probed
  // through that.
  return n.HasRole(cluster::kRoleWitness) && !n.HasRole(cluster::kRoleEngine);
}

// ---- the pause of a phase ----

json::Value ToJSON(const TLSPause& p) {
  json::Value::Object o;
  o.emplace_back("step", json::Value(p.Step));
  o.emplace_back("phase", json::Value(p.Phase));
  o.emplace_back("cluster_ms", json::Value(wholeMillis(p.Cluster)));
  // nodes_ms is left out when there are no nodes, and FromJSON reads its absence as an empty map.
  if (!p.Nodes.empty()) {
    json::Value::Object nodes;
    for (const auto& [name, d] : p.Nodes) nodes.emplace_back(name, json::Value(wholeMillis(d)));
    o.emplace_back("nodes_ms", json::Value(std::move(nodes)));
  }
  return json::Value(std::move(o));
}

base::Status FromJSON(const json::Value& v, TLSPause* p) {
  // Only a value that is not an object is an error, and it leaves p untouched. Missing fields keep
  // their defaults, and a number that cannot be read becomes zero.
  if (!v.is_object()) return base::Fail("a pause is an object");
  *p = TLSPause{};
  if (const auto* s = v.Find("step")) p->Step = s->AsString();
  if (const auto* s = v.Find("phase")) p->Phase = s->AsString();
  if (const auto* c = v.Find("cluster_ms")) p->Cluster = absl::Milliseconds(c->AsInt64().value_or(0));
  if (const auto* n = v.Find("nodes_ms")) {
    for (const auto& [name, ms] : n->members()) p->Nodes[name] = absl::Milliseconds(ms.AsInt64().value_or(0));
  }
  return base::kOk;
}

std::string TLSPause::Describe() const {
  std::vector<std::string> each;
  for (const auto& [name, d] : Nodes) each.push_back(fmt::format("{} {:.1f} s", name, absl::ToDoubleSeconds(d)));
  return fmt::format("the longest time no node took a write was {:.1f} s (the longest per node: {})",
                     absl::ToDoubleSeconds(Cluster), absl::StrJoin(each, ", "));
}

// The times must be in ascending order. A gap that crosses an end of the window counts in full:
// for writes at 1, 4, 9 and 12 and a window from 3 to 10, the gaps are 3, 5 and 3, so 5. With
// writes at 1 and 4 only, the tail from 4 to 10 gives 6. With none, the result is the whole
// window.
absl::Duration longestGap(const std::vector<absl::Time>& times, absl::Time from, absl::Time to) {
  // Ends up at the last write not after from, or at from itself when there is none.
  absl::Time mark = from;
  for (absl::Time t : times) {
    if (t <= from) mark = t;
  }
  absl::Duration gap = absl::ZeroDuration();
  for (absl::Time t : times) {
    if (t <= mark) continue;
    gap = std::max(gap, t - mark);
    mark = t;
    // The first write past the window closes the last gap that began inside it; later ones do not
    // matter. mark is then beyond to, so the tail below adds nothing.
    if (t > to) break;
  }
  if (mark < to) gap = std::max(gap, to - mark);
  return gap;
}

// ---- the write monitor ----

void writeMonitor::stop() {
  // The cancel must come before the joins, because the loops end only when their context does. The
  // threads write through a plain pointer to the monitor, so they must be joined before it is
  // destroyed. A second call finds no threads left.
  if (cancel) cancel();
  for (auto& t : wg) {
    if (t.joinable()) t.join();
  }
  wg.clear();
}

TLSPause writeMonitor::pause(absl::Time from, absl::Time to) {
  // The threads may still be adding times, so the lock is held throughout. A node that has had no
  // successful write yet has no entry and is missing from Nodes; if none has, Cluster is the whole
  // window. Step and Phase are left to the caller.
  std::lock_guard lock(mu);
  TLSPause p;
  std::vector<absl::Time> all;
  for (const auto& [name, times] : ok) {
    p.Nodes[name] = longestGap(times, from, to);
    all.insert(all.end(), times.begin(), times.end());
  }
  // longestGap needs ascending times, and the nodes' lists were appended one after another.
  std::sort(all.begin(), all.end());
  p.Cluster = longestGap(all, from, to);
  return p;
}

std::unique_ptr<writeMonitor> startWriteMonitor(const base::Context& ctx, const std::string& root,
                                                const ch::Client& client, const cluster::Local& local,
                                                const cluster::Membership& m) {
  auto mon = std::make_unique<writeMonitor>();
  // A child context: the threads end with the caller's context or on stop(), and stop() does not
  // cancel the caller's.
  auto [mctx, cancel] = ctx.WithCancel();
  mon->cancel = cancel;
  writeMonitor* w = mon.get();
  for (const auto& n : m.Nodes) {
    if (!n.HasRole(cluster::kRoleEngine)) continue;
    std::optional<ch::Client> c;
    if (n.Name == local.This) {
      c = client;
    } else if (auto dc = DataNodeClient(root, n)) {
      c = std::move(*dc);
    } else {
      // A node whose client cannot be made is passed over without an error, and so does not show
      // in the pauses.
      continue;
    }
    // The client, the name and the context are copied into the thread, as the loop's variables are
    // gone by the time it runs; only the monitor is shared, through w.
    mon->wg.emplace_back([w, mctx, c = std::move(*c), name = n.Name] {
      std::unique_ptr<state::ClickHouse> store;
      std::string doc = tlsCheckDoc("monitor-" + name);
      while (!mctx.Done()) {
        // Opened on the first pass that succeeds and kept from then on, also after a failed write,
        // so a write that works again does not first wait for another open.
        if (!store) {
          // No bound of its own beyond each request's: the open reads the
          // whole state table, and one cut short at a large state was tried
          // again every pass and never wrote, a pause as long as the step.
          auto s = state::OpenClickHouse(mctx, c, state::kMetaDatabase,
                                         std::chrono::duration_cast<std::chrono::milliseconds>(kMonitorPollPeriod));
          if (s) store = std::move(*s);
        }
        if (store) {
          std::string body = fmt::format("{{\"at\":\"{}\"}}", base::FormatRFC3339Nano(absl::Now()));
          if (store->Write(doc, body, state::kAnyVersion)) {
            // Taken when the write has returned but before the lock, so waiting for pause() does
            // not shift it. A failed write records nothing, which is what makes the gap.
            absl::Time done = absl::Now();
            std::lock_guard lock(w->mu);
            w->ok[name].push_back(done);
          }
        }
        // A cancelled context cuts the sleep short, so stop() need not wait for it to run out.
        if (!mctx.SleepFor(kMonitorEvery)) break;
      }
      if (store) (void)store->Close();
    });
  }
  return mon;
}

// ---- the run record ----

void tlsRun::noteText(std::string text) {
  // The log line must come first, as the text is moved into the notes after it.
  sys->log->Warnf("{}", text);
  res->Notes.push_back(std::move(text));
}

std::string tlsStepMoved(const cluster::Membership& was, const cluster::Membership& now) {
  // A copy this run wrote holds its times as it made them, one read back as
  // the document's text keeps them.
  const auto same = cluster::SameInstant;
  // Collects every difference the step depends on, and the joined text is empty when there is
  // none: members, their levels, the clients' port, the step's record and the change record. Other
  // parts of the membership may differ without being reported.
  std::vector<std::string> why;
  for (const auto& n : was.Nodes) {
    const cluster::Node* c = FindNode(now, n.Name);
    if (!c) {
      why.push_back(n.Name + " left the membership");
    } else if (c->TLS != n.TLS) {
      why.push_back(fmt::format("{}'s level went from {} to {}", n.Name, cluster::TLSLevelName(n.TLS),
                                cluster::TLSLevelName(c->TLS)));
    }
  }
  // The first loop sees only nodes that were there before, so joiners need this second one. A
  // renamed node shows up as one that left and one that joined.
  for (const auto& n : now.Nodes) {
    if (!FindNode(was, n.Name)) why.push_back(n.Name + " joined");
  }
  const bool clientsWas = was.TLS && was.TLS->Clients, clientsNow = now.TLS && now.TLS->Clients;
  if (clientsWas != clientsNow) why.push_back("the Keeper clients' port moved");
  const cluster::TLSStep* a = was.TLS && was.TLS->Step ? &*was.TLS->Step : nullptr;
  const cluster::TLSStep* b = now.TLS && now.TLS->Step ? &*now.TLS->Step : nullptr;
  // At most one reason about the step is given, the widest first: the record is gone, it is
  // another step, or it is the same step in another phase. The phase's fields mean something only
  // when the step is the same.
  if (a && !b) {
    why.push_back("the step's record was cleared");
  } else if (a && (b->By != a->By || !same(b->Started, a->Started) || b->Name != a->Name)) {
    why.push_back(fmt::format("the step's record is now {}'s {} of {}", b->By, base::Quote(b->Name),
                              base::FormatRFC3339(absl::Time(b->Started))));
  } else if (a && (b->Batch != a->Batch || !same(b->At, a->At) || b->Flip != a->Flip)) {
    why.push_back("its phase was called off");
  }
  // Presence is compared first, so SameRecord dereferences both records only when both exist.
  if (was.Change.has_value() != now.Change.has_value() ||
      (was.Change && !cluster::SameRecord(*was.Change, *now.Change))) {
    why.push_back(now.Change ? fmt::format("a change is under way (`orvanel {}` since {} on {})",
                                           cluster::ChangeCommand(*now.Change),
                                           base::FormatRFC3339(now.Change->Started.t), now.Change->By)
                             : "the change record went");
  }
  return absl::StrJoin(why, "; ");
}

// Edits the membership and tries again on failure for about two minutes. The edit may run several
// times, each time on a newly read copy, so it must not rely on running once.
base::Result<cluster::Membership> tlsRun::update(const std::function<base::Status(cluster::Membership&)>& edit) {
  auto first = std::chrono::steady_clock::now();
  // What the step's parts must still be on every read the edit is made on:
  // the copy this run last wrote or read.
  const std::optional<cluster::Membership> stands =
      guarded ? std::optional<cluster::Membership>(static_cast<const cluster::Membership&>(loc)) : std::nullopt;
  bool moved = false;
  const auto onRead = [&](cluster::Membership& m) -> base::Status {
    if (stands) {
      if (std::string why = tlsStepMoved(*stands, m); !why.empty()) {
        // Marks the refusal apart from failures that may pass: trying again could not bring the
        // old state back, so the loop returns at once.
        moved = true;
        return base::Fail(base::Error(
            kErrTLSRefused, fmt::format("refused: the membership changed under the step ({}); the step's write was "
                                        "not made",
                                        why)));
      }
    }
    return edit(m);
  };
  for (;;) {
    auto m = change.update(onRead);
    if (m) {
      // Both copies must move on together. If loc stayed behind, the next guarded update would
      // take this run's own edit for someone else's and refuse it. The cast assigns the membership
      // part only, so This and the other local fields stay.
      static_cast<cluster::Membership&>(loc) = *m;
      static_cast<cluster::Membership&>(change.loc) = *m;
      return m;
    }
    if (moved || sys->Rehearsal || ctx.Done()) return m;
    // Tested after a failed try, so there is at least one try, and one that fails at 119s is
    // followed by another at about 121s. The steady clock keeps changes of the system time out of
    // it.
    if (std::chrono::steady_clock::now() - first >= kTLSUpdateRetryFor) return m;
    if (!ctx.SleepFor(kTLSUpdatePause)) return m;
  }
}

base::Result<std::unique_ptr<tlsRun>> openTLSRun(const base::Context& ctx, const std::string& root, install::Sys& sys,
                                                 ClusterTLSResult* res, ClusterTLSOptions opt) {
  auto local = ORV_TRY(cluster::LoadCluster(root));
  if (!local) return base::Fail("this host is not in a cluster");
  const cluster::Node* self = FindNode(*local, local->This);
  // A run needs a local ClickHouse, as its state store is opened through this host's client; a
  // node with only the witness role has none.
  if (!self || !self->HasRole(cluster::kRoleEngine)) {
    return base::Failf("the TLS steps run on a data or ingest node; {} is a witness", local->This);
  }
  auto run = std::make_unique<tlsRun>();
  run->ctx = ctx;
  run->p = hostpaths::Paths{root};
  run->sys = &sys;
  run->res = res;
  // Zero and negative values both mean the default. This is done before opt is copied, so the run
  // and its change run get the same values.
  if (opt.Poll <= absl::ZeroDuration()) opt.Poll = absl::Seconds(2);
  if (opt.Wait <= absl::ZeroDuration()) opt.Wait = absl::Seconds(180);
  if (!opt.Now) opt.Now = [] { return absl::Now(); };
  run->opt = opt;
  // self points into the object moved from here and must not be used after this line.
  run->loc = std::move(*local);
  if (opt.Client) {
    run->client = *opt.Client;
  } else {
    run->client = ORV_TRY(hostenv::installedClient(root));
  }
  auto opened = install::OpenState(ctx, root, &*run->client);
  if (!opened) return base::Wrap(std::move(opened).error(), "state store");
  run->st = std::move(opened->store);
  auto conf = RootClusterTLS(root);
  if (!conf) {
    (void)run->st->Close();
    return base::Fail(std::move(conf).error());
  }
  run->conf = *conf;
  // The CA without a certificate or key: a client that can check the server but has nothing to
  // offer, which is what bareAnswer needs.
  run->bare = ClusterTLSConfig{.CAPEM = conf->CAPEM};

  changeRun& c = run->change;
  c.ctx = ctx;
  c.p = run->p;
  c.sys = &sys;
  // A copy and not a reference, which is why update() has to write both after an edit.
  c.loc = run->loc;
  c.client = run->client;
  // Borrowed: run->st owns the store, which must stay open for as long as the change run uses it.
  c.st = run->st.get();
  c.opt.Poll = opt.Poll;
  c.opt.Wait = opt.Wait;
  c.opt.Now = opt.Now;
  c.defaults();
  return run;
}

}  // namespace orvanel::cluster::host
