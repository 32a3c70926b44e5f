// The TLS run record: the pause record and its measure, opening a run, the
// membership edit's retries, the check write over a real files store, and
// the write monitor against a ClickHouse stand-in of the test's own that is
// stopped for a while in the middle of a phase.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <signal.h>
#include <sys/wait.h>
#include <sstream>
#include <thread>

#include "internal/base/text.h"
#include "internal/cluster/versions.h"
#include "internal/fsutil/fsutil.h"
#include "internal/localca/ca.h"
#include "internal/cluster/local_file.h"
#include "internal/cluster/host/cluster_tls.h"
#include "internal/cluster/host/keeperclient.h"
#include "internal/install/log.h"
#include "internal/install/sys.h"
#include "internal/proc/proc.h"
#include "internal/state/files.h"
#include "internal/state/forwarding.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/zookeeper.h"
#include "internal/testutil/deadline.h"
#include "standins/clickhouse/testing.h"

namespace orvanel::cluster::host {
namespace {

// The membership the run tests start from unless a fixture is given another: one data node with an
// engine and one witness. No node carries a TLS level, a keeper_id or a step record, so levels
// read as 0, which the refusals print as "plain", and waitHealthy has no quorum to ask about.
const char kTLSRunMembership[] = R"({"id":"c0ffee000222","name":"tls","created":"2026-03-01T09:00:00Z",
  "interserver":"enc:v1:AAAA","nodes":[
  {"name":"n1","addr":"10.78.0.11","roles":["data","engine"],"shard":1,"added":"2026-03-01T09:00:00Z"},
  {"name":"w1","addr":"10.78.0.15","roles":["witness"],"added":"2026-03-01T09:00:00Z"}]})";

// Samples and phase bounds both go through this one fixed base, so a gap between two of them is
// the plain difference of the table's numbers whatever the real clock says. The base prints as
// 2027-01-15T08:00:00Z.
absl::Time tlsAt(double s) { return absl::FromUnixSeconds(1'800'000'000) + absl::Seconds(s); }

TEST(TLSPause, JSONInWholeMillisecondsAndTheSentence) {
  // One nanosecond short of 2 ms: cluster_ms 1 shows that the fraction is cut off, not rounded.
  TLSPause p{.Step = "keeper", .Phase = "n1 restarts", .Cluster = absl::Nanoseconds(1'999'999)};
  EXPECT_EQ(*json::Marshal(p), R"({"step":"keeper","phase":"n1 restarts","cluster_ms":1})");
  // With no nodes the JSON leaves nodes_ms out altogether, while the sentence keeps its brackets
  // around an empty list.
  EXPECT_EQ(p.Describe(), "the longest time no node took a write was 0.0 s (the longest per node: )");
  // n2 is given before n1 to show that the JSON and the sentence both list nodes by name and not
  // by insertion.
  p.Nodes = {{"n2", absl::Milliseconds(4049)}, {"n1", absl::Milliseconds(500)}};
  // 1.25 is exact in binary, so printing one decimal meets a tie and gives 1.2, not 1.3. The JSON
  // keeps the full 1250.
  p.Cluster = absl::Milliseconds(1250);
  EXPECT_EQ(*json::Marshal(p),
            R"({"step":"keeper","phase":"n1 restarts","cluster_ms":1250,"nodes_ms":{"n1":500,"n2":4049}})");
  EXPECT_EQ(p.Describe(),
            "the longest time no node took a write was 1.2 s (the longest per node: n1 0.5 s, n2 4.0 s)");
  TLSPause back;
  ASSERT_TRUE(json::Unmarshal(*json::Marshal(p), &back));
  EXPECT_EQ(back.Nodes["n2"], absl::Milliseconds(4049));
  ClusterTLSResult res;
  // An empty result still writes plans as an empty array, so a reader of the JSON can rely on that
  // key, while the empty notes are left out.
  EXPECT_EQ(*json::Marshal(res), R"({"plans":[]})");
}

// longestGap starts from the last success at or before the phase's start, or from the start itself
// when there is none, and takes the largest distance between neighbours. If the writes are still
// silent at the phase's end, the gap runs to the next success after it, or to the end when none
// came.
TEST(TLSPause, LongestGapMeasuresFromTheLastSuccessBeforeThePhase) {
  // Worked from the table: writes at 2 and 5 with a phase of 10 to 20 give 20 - 5 = 15, longer
  // than the phase itself. Writes at 10, 11 and 30 with a phase of 10 to 12 give 30 - 11 = 19,
  // since the silence that began inside the phase ended only at 30.
  struct Case {
    std::string name;
    std::vector<double> times;
    double from, to, want;
  } cases[] = {
      {"none at all: the whole phase", {}, 10, 20, 10},
      {"steady writes", {9.8, 10.3, 10.8, 11.3, 11.8}, 10, 11.8, 0.5},
      {"silent since before the phase", {2, 5}, 10, 20, 15},
      {"a hole inside", {9.9, 10.4, 14.4, 14.9}, 10, 14.9, 4.0},
      {"writes after the phase end stop the walk", {10, 11, 30}, 10, 12, 19},
      {"first write only during the phase", {13, 13.5}, 10, 13.5, 3},
  };
  for (const auto& c : cases) {
    std::vector<absl::Time> ts;
    for (double t : c.times) ts.push_back(tlsAt(t));
    EXPECT_EQ(longestGap(ts, tlsAt(c.from), tlsAt(c.to)), absl::Seconds(c.want)) << c.name;
  }
  // Node A steady, node B silent in the phase: the cluster pause stays short.
  writeMonitor mon;
  // Half a second is exact in binary, so adding it up does not drift and the expected pause can be
  // compared for equality.
  for (double t = 0; t <= 20; t += 0.5) mon.ok["a"].push_back(tlsAt(t));
  // The last success at 2 lies before the phase, so b's pause is 15 - 2 = 13 s although the phase
  // lasts 10 s.
  mon.ok["b"] = {tlsAt(1), tlsAt(2)};
  // The cluster's pause is taken over the writes of both nodes together: a's steady writes fill
  // b's silence, which is why it is 0.5 s and not the longest per-node value.
  auto p = mon.pause(tlsAt(5), tlsAt(15));
  EXPECT_EQ(p.Cluster, absl::Milliseconds(500));
  EXPECT_EQ(p.Nodes["a"], absl::Milliseconds(500));
  EXPECT_EQ(p.Nodes["b"], absl::Seconds(13));
  // pause fills in the measures alone; the step and phase names are left for the caller to set.
  EXPECT_TRUE(p.Step.empty());
}

// openTLSRun learns which host it is on from the cluster file under the root, so a test here
// chooses its host by writing that file. A fresh temporary root without the file stands for a host
// outside any cluster.
class TLSRunOpen : public ::testing::Test {
 protected:
  // Writes the membership with self as this host's node. A second call replaces the file, so one
  // test can go through several hosts in turn.
  void writeCluster(std::string_view self) {
    auto m = cluster::Parse(kTLSRunMembership);
    ASSERT_TRUE(m);
    cluster::Local l;
    // Assigning through the base reference fills the membership part of the Local and leaves This
    // untouched, so This has to be set separately.
    static_cast<cluster::Membership&>(l) = *m;
    l.This = std::string(self);
    std::filesystem::create_directories(std::filesystem::path(cluster::ClusterFile(dir.path())).parent_path());
    ASSERT_TRUE(fsutil::WriteAtomic(cluster::ClusterFile(dir.path()), *l.Encode(), 0644));
  }
  testutil::TempDir dir;
  // The order of these members matters: log holds the address of out and sys the address of log,
  // so each must be built after the one it points to and destroyed before it.
  std::ostringstream out;
  install::Log log{&out};
  install::Sys sys{&log, false};
  ClusterTLSResult res;
};

TEST_F(TLSRunOpen, OffAClusterAndOnAWitnessNothingIsOpened) {
  auto none = openTLSRun(base::Context::Background(), dir.path(), sys, &res, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "this host is not in a cluster");
  writeCluster("w1");
  auto witness = openTLSRun(base::Context::Background(), dir.path(), sys, &res, {});
  ASSERT_FALSE(witness);
  EXPECT_EQ(witness.error().message(), "the TLS steps run on a data or ingest node; w1 is a witness");
  // The witness is turned away before any engine data directory has been made under the root.
  EXPECT_FALSE(std::filesystem::exists(hostpaths::Paths{dir.path()}.EngineData()));
  // A data node goes on to its client: none is installed in this root.
  writeCluster("n1");
  auto data = openTLSRun(base::Context::Background(), dir.path(), sys, &res, {});
  ASSERT_FALSE(data);
  // Proves just that n1 got past the role check; the error it does end with depends on what comes
  // next and is left open.
  EXPECT_NE(data.error().message(), "the TLS steps run on a data or ingest node; n1 is a witness");
}

// A run over a files store holding the membership, nothing applied here.
struct TLSRunFixture {
  testutil::TempDir dir;
  std::ostringstream out;
  install::Log log{&out};
  install::Sys sys{&log, false};
  ClusterTLSResult res;
  // run and run.change point into the members above (sys, res, the store), so run is declared
  // after them, and a fixture must stay where it was built.
  tlsRun run;

  // Fills a tlsRun by hand instead of through openTLSRun, so no engine or client is needed. Tests
  // then swap single parts: the store, the clock, the Sys, the waits or the ClickHouse client.
  explicit TLSRunFixture(std::string_view membership = kTLSRunMembership) {
    auto m = cluster::Parse(membership);
    EXPECT_TRUE(m) << m.error().message();
    auto files = state::OpenFiles(dir.path() + "/state");
    EXPECT_TRUE(files);
    run.st = std::move(*files);
    // The "*" puts no condition on the stored version. The write therefore works on an empty store
    // here, and the take-over test uses the same form to put its document back between cases.
    EXPECT_TRUE(run.st->Write(kMembershipDoc, *m->Encode(), "*"));
    // This root is only a path beside the state directory. Nothing is installed in it until a test
    // does so, which is why engines without a client set by the test cannot be reached.
    run.p = hostpaths::Paths{dir.path() + "/root"};
    run.sys = &sys;
    run.res = &res;
    static_cast<cluster::Membership&>(run.loc) = *m;
    // The membership does not say which node this host is, so it is set apart. The haproxy fixture
    // changes it to n0 afterwards.
    run.loc.This = "n1";
    // Polling every 20 ms lets a wait that succeeds end quickly, while Wait bounds one that fails
    // and shows up in the error texts that tests compare.
    run.opt.Poll = absl::Milliseconds(20);
    run.opt.Wait = absl::Seconds(2);
    run.opt.Now = [] { return absl::Now(); };
    run.change.p = run.p;
    run.change.sys = &sys;
    run.change.loc = run.loc;
    // A bare pointer to the store that run.st owns. Membership edits go through this pointer and
    // other reads and writes through run.st, so a test that replaces one store must decide about
    // the other as well.
    run.change.st = run.st.get();
    run.change.noApply = true;
    // The waits are set on run and on change separately; a test that shortens run.opt.Wait sets
    // change.opt.Wait too, or the inner record keeps the old bound.
    run.change.opt.Poll = run.opt.Poll;
    run.change.opt.Wait = run.opt.Wait;
    run.change.defaults();
  }
};

TEST(TLSRun, AnEditBecomesTheRunsCopyAndARehearsalTriesOnce) {
  TLSRunFixture f;
  auto m = f.run.update([](cluster::Membership& m) {
    m.Nodes[0].TLS = cluster::TLSLevel{1};
    return base::kOk;
  });
  ASSERT_TRUE(m) << m.error().message();
  // The callback changed the membership it was handed, not run.loc. After the write has landed,
  // update makes the edited membership the run's own copy.
  EXPECT_EQ(static_cast<int64_t>(f.run.loc.Nodes[0].TLS), 1);

  // An edit that fails: in a rehearsal once, live again every 2 s until the
  // run is called off.
  int tries = 0;
  // Counts its calls and fails, so tries is the number of attempts that update made.
  auto refuse = [&](cluster::Membership&) {
    ++tries;
    return base::Fail("no");
  };
  // The second argument makes this Sys a rehearsal. Only run.sys is swapped and change.sys stays
  // live, so the single try shows that the retry rule follows run.sys.
  install::Sys rehearsal{&f.log, true};
  f.run.sys = &rehearsal;
  EXPECT_FALSE(f.run.update(refuse));
  EXPECT_EQ(tries, 1);
  f.run.sys = &f.sys;
  tries = 0;
  auto [c, cancel] = base::Context::Background().WithCancel();
  // update waits between tries on run.ctx, so the cancellable context has to be in place before it
  // is called.
  f.run.ctx = c;
  std::thread stopper([&, cancel = cancel] {
    // With a retry every 2 s the tries fall at about 0, 2 and 4 s. Cancelling at 4.5 s lies
    // between the third and the fourth, which gives exactly 3.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    cancel();
  });
  auto r = f.run.update(refuse);
  // Joined before the first ASSERT: an early return would destroy a joinable thread, and that ends
  // the program.
  stopper.join();
  ASSERT_FALSE(r);
  // A cancelled update hands back the last edit's own error and not the cancellation, so the user
  // still reads why the edit failed.
  EXPECT_EQ(r.error().message(), "no");
  EXPECT_EQ(tries, 3);
  // The run's notes are its own; the inner record's stay there.
  f.run.note("a {} note", "run");
  // The note is kept bare in the result, while the log line gets the indent and the "warning: "
  // prefix.
  EXPECT_EQ(f.res.Notes, std::vector<std::string>{"a run note"});
  EXPECT_NE(f.out.str().find("    warning: a run note"), std::string::npos);
}

// A store where another writer's edit lands between the run's read of the
// membership and its conditional write, once: the run's first write meets a
// changed document, as when an engine, a witness's sync or the renewal
// writes beside a step.
class tlsRacedStore : public state::Forwarding {
 public:
  // at counts conditional membership writes from 1: with 1 the first is raced, with 2 the first
  // goes through untouched and the second is raced.
  tlsRacedStore(std::shared_ptr<state::Store> inner, std::function<void(cluster::Membership&)> other, int at = 1)
      : Forwarding(std::move(inner)), other_(std::move(other)), at_(at) {}
  int writes = 0;
  std::string theirs;  // what the other writer wrote
  // When the counted write arrives, the other writer's edit is read, made and written to the inner
  // store first. The caller's expected version is then out of date, so the inner store's own
  // version check refuses the caller's write. Other documents, unconditional writes and later
  // attempts are passed on unchanged.
  base::Result<std::string> Write(std::string_view name, std::string_view data, std::string_view expected) override {
    if (name == kMembershipDoc && expected != state::kAnyVersion) {
      // Counted before the comparison, so writes is also the number of conditional attempts, which
      // tests use to tell an immediate refusal (1) from a retry that landed (2).
      if (++writes == at_) {
        auto cur = inner_->Read(name);
        EXPECT_TRUE(cur);
        auto m = cluster::Parse(cur->data);
        EXPECT_TRUE(m);
        other_(*m);
        theirs = *m->Encode();
        // Goes straight to inner_ with the version just read, so the other writer's own write is
        // neither counted nor raced.
        EXPECT_TRUE(inner_->Write(name, theirs, cur->version));
      }
    }
    return inner_->Write(name, data, expected);
  }

 private:
  std::function<void(cluster::Membership&)> other_;
  int at_;
};

// A phase's write during a step meets another writer's change: one that
// leaves the step's parts alone is kept and the phase's edit made over it;
// one that moved them (a level, the record, its phase, a change under way)
// refuses the write at once, and the other writer's change stands.
TEST(TLSRun, AWriteMeetingAnotherWritersChangeGoesOverItOnlyWhenTheStepsPartsStand) {
  struct Case {
    std::string name;
    std::function<void(cluster::Membership&)> other;
    std::string refused;  // "" when the phase's write lands
  };
  // Shared by the cases through references, so it must outlive them. The take-over case moves both
  // By and Started, the start by 3 s, to give a record that is plainly another run's.
  const absl::Time started = absl::Now() - absl::Seconds(5);
  // Each refused text is the beginning of the reason inside the refusal's brackets. The last one
  // stops at "since" because a time of day follows it.
  const std::vector<Case> cases{
      {"the record renewed", [&](cluster::Membership& m) { m.TLS->Step->Renewed = absl::Now(); }, ""},
      {"a bundle reserved",
       [&](cluster::Membership& m) { ASSERT_TRUE(m.NewJoin("n1", "10.78.0.19", 1, absl::Now())); }, ""},
      {"a level moved", [](cluster::Membership& m) { m.Nodes[1].TLS = cluster::TLSLevel{1}; },
       "w1's level went from plain to certificates"},
      {"the record cleared", [](cluster::Membership& m) { m.TLS->Step.reset(); }, "the step's record was cleared"},
      {"the record taken over",
       [&](cluster::Membership& m) {
         m.TLS->Step->By = "n2";
         m.TLS->Step->Started = started + absl::Seconds(3);
       },
       "the step's record is now n2's"},
      {"the phase called off", [](cluster::Membership& m) { m.TLS->Step->Batch.clear(); }, "its phase was called off"},
      {"a change under way",
       [&](cluster::Membership& m) {
         // The change is in n1's own name, the host the step runs on: a change under way refuses
         // the write no matter who began it.
         m.Change = cluster::ChangeRecord{.Action = "drain", .Target = "w1", .By = "n1", .Started = absl::Now()};
       },
       "a change is under way (`orvanel cluster drain w1` since"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLSRunFixture f;
    // The step's record with a phase under way, as the run last wrote it.
    auto rec = f.run.update([&](cluster::Membership& m) {
      m.TLS.emplace();
      m.TLS->Step = cluster::TLSStep{.Name = "certs", .By = "n1", .Started = started, .Renewed = started};
      m.TLS->Step->Batch = {"w1"};
      m.TLS->Step->At = started + absl::Seconds(30);
      return base::kOk;
    });
    ASSERT_TRUE(rec) << rec.error().message();
    // The real store is taken out of the run and shared, so the test can read what was stored
    // without passing through the raced store. run.st is empty from here until the end of the
    // case; update works through change.st.
    std::shared_ptr<state::Store> files(std::move(f.run.st));
    tlsRacedStore raced(files, c.other);
    f.run.change.st = &raced;
    // Switched on only after the step's record has been written. It makes update compare the
    // step's parts with what the run last held before it writes again; the unguarded edit further
    // down skips that comparison.
    f.run.guarded = true;
    auto w = f.run.update([](cluster::Membership& m) {
      m.Nodes[0].TLS = cluster::TLSLevel{1};
      return base::kOk;
    });
    auto stored = cluster::Parse(files->Read(kMembershipDoc)->data);
    ASSERT_TRUE(stored);
    if (c.refused.empty()) {
      ASSERT_TRUE(w) << w.error().message();
      // The first write met the changed document; the second was made over the other writer's
      // version and landed.
      EXPECT_EQ(raced.writes, 2);
      EXPECT_EQ(static_cast<int64_t>(stored->Nodes[0].TLS), 1);
      // The other writer's change is kept beside the phase's.
      auto expect = cluster::Parse(raced.theirs);
      ASSERT_TRUE(expect);
      expect->Nodes[0].TLS = cluster::TLSLevel{1};
      // Comparing the whole encoded text shows that nothing else was lost or changed, beyond the
      // two fields one would think to look at.
      EXPECT_EQ(*stored->Encode(), *expect->Encode());
      EXPECT_EQ(*static_cast<cluster::Membership&>(f.run.loc).Encode(), *expect->Encode());
    } else {
      ASSERT_FALSE(w);
      // The refusal carries its own error kind, so a caller can tell it from a store failure
      // without reading the text.
      EXPECT_TRUE(base::Is(w.error(), kErrTLSRefused));
      EXPECT_NE(w.error().message().find("refused: the membership changed under the step (" + c.refused),
                std::string::npos)
          << w.error().message();
      // Refused at once: no write over the other's change, no retries.
      EXPECT_EQ(raced.writes, 1);
      EXPECT_EQ(static_cast<int64_t>(stored->Nodes[0].TLS), 0);
      // Equal byte for byte to what the other writer stored, so the refused edit left no trace.
      EXPECT_EQ(*stored->Encode(), raced.theirs);
      // Unguarded (the undo, the clean-up) the edit goes over it.
      f.run.guarded = false;
      auto again = f.run.update([](cluster::Membership& m) {
        m.Nodes[0].TLS = cluster::TLSLevel{0};
        return base::kOk;
      });
      EXPECT_TRUE(again) << again.error().message();
    }
    // Hands the run a store again over the same files, since its own was moved out above.
    f.run.st = std::make_unique<state::Forwarding>(files);
  }
}

// A step's clean-up meets its record taken over by another host (this run
// was taken for gone): the other's record stays; its own goes.
TEST(TLSRun, TheCleanUpClearsOnlyItsOwnRecord) {
  // The other writer steps in before the clean-up in both rounds. In the first it writes back just
  // what it read, so the clean-up must still go through; in the second it puts n2's record in
  // place.
  for (bool takenOver : {false, true}) {
    SCOPED_TRACE(takenOver ? "taken over" : "its own");
    TLSRunFixture f;
    install::Sys rehearsal{&f.log, true};
    // Both Sys pointers are set to the rehearsal, so the step runs without a network or an engine.
    // Its membership edits still reach the store, which is what the raced store counts.
    f.run.sys = &rehearsal;
    f.run.change.sys = &rehearsal;
    std::shared_ptr<state::Store> files(std::move(f.run.st));
    // Seven seconds ahead, so it cannot equal the start time of the run's own record when the two
    // are compared.
    const absl::Time theirs = absl::Now() + absl::Seconds(7);
    // The step's record is the first write, its clean-up the second.
    tlsRacedStore raced(
        files,
        [&](cluster::Membership& m) {
          if (takenOver) m.TLS->Step = cluster::TLSStep{.Name = "certs", .By = "n2", .Started = theirs, .Renewed = theirs};
        },
        2);
    f.run.change.st = &raced;
    f.run.st = std::make_unique<state::Forwarding>(files);
    // Read from the real store; the edits through the raced one.
    ASSERT_TRUE(f.run.runStep(cluster::TLSPlan{.Step = "certs", .Enable = true}));
    auto stored = cluster::Parse(files->Read(kMembershipDoc)->data);
    ASSERT_TRUE(stored);
    // The step turns the guard off when it ends; otherwise the run's later edits would be held to
    // a record that no longer exists.
    EXPECT_FALSE(f.run.guarded);
    if (!takenOver) {
      // With its record gone the TLS part of the membership disappears as a whole and is not left
      // behind empty.
      EXPECT_FALSE(stored->TLS) << *stored->Encode();
    } else {
      ASSERT_TRUE(stored->TLS && stored->TLS->Step) << *stored->Encode();
      EXPECT_EQ(stored->TLS->Step->By, "n2");
      EXPECT_EQ(absl::Time(stored->TLS->Step->Started), theirs);
    }
  }
}

// A store whose writes all fail.
class tlsRefusingStore : public state::Forwarding {
 public:
  using Forwarding::Forwarding;
  // Reads still go through to the inner store; a write fails whatever its name, data or version.
  base::Result<std::string> Write(std::string_view, std::string_view, std::string_view) override {
    return base::Fail("the store refuses");
  }
};

TEST(TLSRun, WithoutKeepersOneCheckWriteHolds) {
  TLSRunFixture f;
  // A fixed clock makes both texts exact: the elapsed time prints as 0s, and a quarter of a second
  // prints as .25 without a trailing zero.
  f.run.opt.Now = [] { return absl::FromUnixSeconds(1'800'000'000) + absl::Milliseconds(250); };
  ASSERT_TRUE(f.run.waitHealthy({.Nodes = {"n1"}, .Says = "n1"}));
  // The check write has a document of its own, named after the node that writes it, apart from the
  // membership.
  auto doc = f.run.st->Read("cluster/tls-check/n1.json");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->data, R"({"by":"n1","at":"2027-01-15T08:00:00.25Z"})");
  EXPECT_NE(f.out.str().find("    the quorum holds and writes go through (0s)"), std::string::npos) << f.out.str();
  // One data node: a failing local write is the answer, no other node tried.
  f.run.st = std::make_unique<tlsRefusingStore>(std::move(f.run.st));
  auto gone = f.run.writeOnce(base::Context::Background());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "the store refuses");
}

TEST(TLSRun, ARehearsalGathersWithoutTheNetworkAndEveryNodeLooksReady) {
  TLSRunFixture f;
  install::Sys rehearsal{&f.log, true};
  f.run.sys = &rehearsal;
  auto m = f.run.loc;
  auto facts = f.run.gather(m);
  // Both nodes get a Keeper fact although this membership gives neither a keeper_id: in a
  // rehearsal the facts are made up as favourable, so that a plan can be shown.
  ASSERT_EQ(facts.Keepers.size(), 2u);
  EXPECT_TRUE(facts.Keepers["w1"].Reachable);
  EXPECT_TRUE(facts.Keepers["w1"].InQuorum);
  EXPECT_TRUE(facts.Replicas["n1"].Answering);
  EXPECT_TRUE(facts.Certs["n1"].Client);
  EXPECT_EQ(facts.Versions["w1"], "1.6.0");
  EXPECT_TRUE(facts.ClientCerts["w1"]);
  EXPECT_FALSE(facts.Round);
  // Versions are compared number by number; as text "1.10.0" would sort before "1.9.0". Names that
  // are not versions, such as dev-a and dev-b, still get an order.
  EXPECT_TRUE(facts.Less("1.9.0", "1.10.0"));
  EXPECT_FALSE(facts.Less("1.10.0", "1.9.0"));
  EXPECT_TRUE(facts.Less("dev-a", "dev-b"));
  // The made-up certificate ends two calendar years after the time gather itself took, so the
  // comparison uses facts.Now and not a fresh reading of the clock.
  EXPECT_EQ(static_cast<absl::Time>(facts.Certs["n1"].NotAfter), localca::addYears(facts.Now, 2));
}

// One engine on a stand-in, stopped for a while in the middle of a phase.
TEST(TLSWriteMonitor, AStoppedEngineShowsAsItsPauseAndTheClusters) {
  namespace st = chstandin::testing;
  auto dir = st::TempDir("tls-monitor");
  std::filesystem::create_directories(dir / "ch");
  st::Standin standin(dir / "ch", {"orvanel:pw"});
  if (!standin.Start()) GTEST_SKIP() << "the stand-in did not start";
  auto client = ch::Client::Open(fmt::format("http://orvanel:pw@127.0.0.1:{}", standin.port()), "");
  ASSERT_TRUE(client);
  auto m = *cluster::Parse(kTLSRunMembership);
  cluster::Local local;
  static_cast<cluster::Membership&>(local) = m;
  local.This = "n1";
  auto mon = startWriteMonitor(base::Context::Background(), dir.string(), *client, local, m);
  ASSERT_EQ(mon->wg.size(), 1u);  // the witness gets no writer
  // The writer's thread appends to ok while the test looks on, so the count is read under the
  // monitor's lock.
  auto wrote = [&] {
    std::lock_guard lock(mon->mu);
    return mon->ok["n1"].size();
  };
  // Waiting for three successes makes sure there is a last success before the phase, from which
  // the pause can be measured.
  for (testutil::Deadline d; wrote() < 3 && d.Before();)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_GE(wrote(), 3u) << "n1's writer did not write";
  // Taken before the stop, so the whole outage lies inside the phase.
  absl::Time from = absl::Now();
  standin.Stop();
  absl::Time stopped = absl::Now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(standin.Start());
  size_t before = wrote();
  // One success would close the gap; the two after it move the phase's end on. The gap may begin a
  // little before from, and this room keeps it within to - from.
  for (testutil::Deadline deadline; wrote() < before + 3 && deadline.Before();)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  absl::Time to = absl::Now();
  mon->stop();
  auto p = mon->pause(from, to);
  ASSERT_EQ(p.Nodes.count("n1"), 1u);
  EXPECT_GE(p.Nodes["n1"], absl::Seconds(2));
  EXPECT_LE(p.Nodes["n1"], to - from);
  // With a single writer the writes of the cluster are that node's writes, so the two measures
  // must agree.
  EXPECT_EQ(p.Cluster, p.Nodes["n1"]);
  // No writes while stopped; writes again after.
  {
    std::lock_guard lock(mon->mu);
    for (absl::Time t : mon->ok["n1"]) {
      // The first 100 ms are left out for a write that was answered just before the stop and
      // stamped after it. The upper edge is no later than the restart, because the sleep between
      // them took at least 2 s.
      EXPECT_FALSE(t > stopped + absl::Milliseconds(100) && t < stopped + absl::Seconds(2));
    }
  }
  size_t after = wrote();
  // A writer still running would have added a success within this second, judging by the rate seen
  // above.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(wrote(), after);  // stop ended every writer
  standin.Stop();
}

// n1 is at the loopback address with an engine, and two witnesses have none. Having two allows one
// witness record with a readable certificate time and one without in the same run of gather.
const char kTLSFactsMembership[] = R"({"id":"c0ffee000222","name":"tls","created":"2026-03-01T09:00:00Z",
  "interserver":"enc:v1:AAAA","nodes":[
  {"name":"n1","addr":"127.0.0.1","roles":["data","engine"],"shard":1,"added":"2026-03-01T09:00:00Z"},
  {"name":"w1","addr":"10.78.0.15","roles":["witness"],"added":"2026-03-01T09:00:00Z"},
  {"name":"w2","addr":"10.78.0.16","roles":["witness"],"added":"2026-03-01T09:00:00Z"}]})";

// This host's engine on a stand-in, the version records in a files store.
// (A stand-in under libfaketime still answers now64 with the real time: the
// library's clock does not go through the interposed calls.)
TEST(TLSFacts, ClockOffsetsVersionRecordsAndWitnessCertificateTimes) {
  namespace st = chstandin::testing;
  auto dir = st::TempDir("tls-facts");
  TLSRunFixture f(kTLSFactsMembership);
  auto record = [&](std::string node, std::string engine, std::string tls) {
    cluster::NodeVersions v{.Node = node, .Engine = engine, .Seen = absl::Now(), .TLSClient = tls};
    ASSERT_TRUE(cluster::WriteNodeVersions(*f.run.st, v));
  };
  // Four kinds of record: w1's time can be parsed, w2's "soon" cannot, n1 has an engine that is
  // asked directly, and "gone" is not in the membership at all.
  record("w1", "1.6.0", "2027-06-01T00:00:00Z");
  record("w2", "1.6.0", "soon");
  record("n1", "1.7.0", "2027-06-01T00:00:00Z");
  record("gone", "1.5.0", "");

  auto measure = [&]() -> std::optional<absl::Duration> {
    std::filesystem::create_directories(dir / "ch");
    st::Standin standin(dir / "ch", {"orvanel:pw"});
    if (!standin.Start()) return std::nullopt;
    auto client = *ch::Client::Open(fmt::format("http://orvanel:pw@127.0.0.1:{}", standin.port()), "");
    f.run.client = client;
    // run and change each hold a client of their own, so both are set.
    f.run.change.client = client;
    auto facts = f.run.gather(f.run.loc);
    EXPECT_EQ(facts.Versions, (std::map<std::string, std::string>{
                                  {"gone", "1.5.0"}, {"n1", "1.7.0"}, {"w1", "1.6.0"}, {"w2", "1.6.0"}}));
    // A text in the record is enough to count as having a client certificate, so w2 is true here
    // even though "soon" is no date. "gone", whose text is empty, does not appear.
    EXPECT_EQ(facts.ClientCerts, (std::map<std::string, bool>{{"n1", true}, {"w1", true}, {"w2", true}}));
    // The record holds the certificate's end, 2027-06-01, and the issue time is worked out as two
    // years before it.
    EXPECT_EQ(static_cast<absl::Time>(facts.Certs["w1"].Issued), *base::ParseRFC3339("2025-06-01T00:00:00Z"));
    EXPECT_TRUE(facts.Certs["w1"].Client);
    // Without a readable end there is no certificate fact for w2, rather than one with an empty
    // date.
    EXPECT_EQ(facts.Certs.count("w2"), 0u);
    EXPECT_EQ(facts.Certs.count("n1"), 0u);  // its ClickHouse presented none
    EXPECT_EQ(facts.Replicas.count("n1"), 1u);
    standin.Stop();
    if (!facts.Offsets.count("n1")) return std::nullopt;
    return facts.Offsets["n1"];
  };
  auto plain = measure();
  ASSERT_TRUE(plain) << "no offset for the stand-in";
  EXPECT_LT(absl::AbsDuration(*plain), absl::Milliseconds(50)) << *plain;
}

// The session wait names the node and the port it waits for; a node with no
// client ends it at once.
TEST(TLSRun, TheSessionWaitNamesTheNodeAndThePort) {
  namespace st = chstandin::testing;
  auto dir = st::TempDir("tls-clients");
  std::filesystem::create_directories(dir / "ch");
  st::Standin standin(dir / "ch", {"orvanel:pw"});
  if (!standin.Start()) GTEST_SKIP() << "the stand-in did not start";
  TLSRunFixture f(kTLSFactsMembership);
  // The bound appears in the error as "600ms"; it is kept short because this wait is meant to run
  // out.
  f.run.opt.Wait = absl::Milliseconds(600);
  f.run.change.opt.Wait = f.run.opt.Wait;
  f.run.client = *ch::Client::Open(fmt::format("http://orvanel:pw@127.0.0.1:{}", standin.port()), "");
  // The stand-in has no system.zookeeper_connection: the query's error is the last word.
  auto waited = f.run.waitClients(true);
  ASSERT_FALSE(waited);
  // The true passed to waitClients chooses the Keeper's TLS port, 9281; the plain port in these
  // tests is 9181.
  EXPECT_TRUE(waited.error().message().starts_with("n1's Keeper session on port 9281: not within 600ms"))
      << waited.error().message();
  EXPECT_NE(waited.error().message().find("zookeeper_connection"), std::string::npos) << waited.error().message();
  // A second engine whose client cannot be made.
  f.run.loc.Nodes.push_back({.Name = "n2", .Addr = "10.78.0.12", .Roles = {"data", "engine"}, .Shard = 1});
  // n1 is removed after n2 was added, so n2 is the one engine left to wait for. The fixture's root
  // has nothing from which to make a client for it.
  f.run.loc.Nodes.erase(f.run.loc.Nodes.begin());
  auto none = f.run.waitClients(false);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("node n2: ")) << none.error().message();
  install::Sys rehearsal{&f.log, true};
  f.run.sys = &rehearsal;
  // The same membership that failed a moment ago passes in a rehearsal, because no session is
  // waited for there.
  EXPECT_TRUE(f.run.waitClients(true));
  standin.Stop();
}

// ---- against Keepers on fixed ports, in a network of the tests' own ----

TEST(TLSKeepersLauncher, InItsOwnNetwork) { testutil::RunInOwnNetwork("TLSKeepers*:TLSEnsemble*:TLSFronts*"); }

// A four-letter listener: each connection's command (four bytes) gets the
// answer the function gives, then the connection closes.
class FourLetterFake {
 public:
  // Serves one connection at a time on its own thread. The thread starts in the constructor's
  // body, once the members it uses exist, and the destructor joins it before they go.
  FourLetterFake(const std::string& addr, int port, std::function<std::string(const std::string&)> answer)
      : listening_(addr, port), answer_(std::move(answer)) {
    loop_ = std::thread([this] {
      while (!done_) {
        pollfd p{listening_.fd(), POLLIN, 0};
        // A bounded poll instead of a blocking accept: the loop comes back to done_ at least every
        // 100 ms, and without that the destructor's join could wait for a connection that does not
        // come.
        if (::poll(&p, 1, 100) <= 0) continue;
        // Close-on-exec keeps child processes started by the tests from inheriting the connection;
        // a copy held there would keep it open after the close below.
        int c = ::accept4(listening_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        pollfd q{c, POLLIN, 0};
        std::string cmd;
        char buf[4];
        const int wait_ms = static_cast<int>(std::chrono::milliseconds(testutil::kWait).count());
        // The command has no terminator and may arrive in pieces, so exactly four bytes are
        // gathered. A TLS client's first bytes are taken as a command in the same way; fakeSays
        // answers them with nothing, so the handshake fails.
        while (cmd.size() < 4 && ::poll(&q, 1, wait_ms) > 0) {
          ssize_t n = ::read(c, buf, 4 - cmd.size());
          // A client that leaves early ends the reading; the shorter command is still recorded and
          // passed to the answer function.
          if (n <= 0) break;
          cmd.append(buf, static_cast<size_t>(n));
        }
        std::string out;
        {
          // One lock covers the record and the answer, so a test cannot swap the function while it
          // runs. The function itself must not call asked or answer on the same fake, since the
          // lock is not recursive.
          std::lock_guard lock(mu_);
          asked_.push_back(cmd);
          out = answer_(cmd);
        }
        // An empty answer sends no bytes and goes straight to the close, which is how a Keeper
        // that says nothing is played. A failed write is ignored because the client may have left.
        if (!out.empty()) (void)!::write(c, out.data(), out.size());
        ::close(c);
      }
    });
  }
  ~FourLetterFake() {
    done_ = true;
    loop_.join();
  }
  // False when the address or port could not be taken. Tests check it first, as a fake without a
  // listener would look like a Keeper that is down.
  bool bound() const { return listening_.ok(); }
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  // Takes effect from the next command on; commands asked before stay in the record.
  void answer(std::function<std::string(const std::string&)> a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }

 private:
  testutil::Listening listening_;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::function<std::string(const std::string&)> answer_;
  std::vector<std::string> asked_;
  std::thread loop_;
};

// Lines of a key, a tab and a value, in the form of ZooKeeper's mntr answer. The fakes' tests vary
// the state alone.
std::string mntrSays(std::string_view state) {
  return fmt::format("zk_version\t3.8.4\nzk_server_state\t{}\nzk_followers\t0\n", state);
}
std::function<std::string(const std::string&)> fakeSays(std::string state) {
  // The state is captured by value because the function outlives this call. Commands other than
  // mntr, rqld among them, get an empty answer.
  return [state](const std::string& cmd) { return cmd == "mntr" ? mntrSays(state) : ""; };
}

// Three Keepers with ids 1 to 3, each at its own loopback address, so the fakes can all listen on
// the same fixed port on one machine.
const char kTLSFakeMembership[] = R"({"id":"c0ffee000222","name":"tls","created":"2026-03-01T09:00:00Z",
  "interserver":"enc:v1:AAAA","nodes":[
  {"name":"n1","addr":"127.0.0.12","roles":["data","engine"],"keeper_id":1,"shard":1,"added":"2026-03-01T09:00:00Z"},
  {"name":"n2","addr":"127.0.0.13","roles":["data","engine"],"keeper_id":2,"shard":1,"added":"2026-03-01T09:00:00Z"},
  {"name":"w1","addr":"127.0.0.14","roles":["witness"],"keeper_id":3,"added":"2026-03-01T09:00:00Z"}]})";

// The fakes need fixed ports and addresses, so these tests skip themselves unless the launcher has
// started them in a network of their own. Both waits are cut to 1 s because many cases end by
// running out, and the expected text says "not within 1s".
class TLSKeepers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::InOwnNetwork()) GTEST_SKIP() << "runs under TLSKeepersLauncher";
    f_ = std::make_unique<TLSRunFixture>(kTLSFakeMembership);
    f_->run.opt.Wait = absl::Seconds(1);
    f_->run.change.opt.Wait = absl::Seconds(1);
  }
  const cluster::Node& node(std::string_view name) { return *FindNode(f_->run.loc, name); }
  std::unique_ptr<TLSRunFixture> f_;
};

// The check wants a majority, 2 of 3, and a leader among them. After a phase that restarts Keepers
// it wants those very Keepers back as well, so leader, follower and observer holds in general but
// not when w1, the observer, was the one restarted.
TEST_F(TLSKeepers, TheQuorumCheckCountsStatesAndNamesARestartedKeeperThatIsNotBack) {
  struct Case {
    std::string name;
    std::vector<std::string> states;  // "" for no listener
    cluster::TLSPhase phase;
    std::string want;  // "" when the check holds
  } cases[] = {
      {"all in", {"leader", "follower", "follower"}, {}, ""},
      {"two of three with a leader", {"leader", "follower", ""}, {}, ""},
      {"standalone counts", {"standalone", "follower", "leader"}, {}, ""},
      {"two of three without a leader", {"follower", "follower", ""}, {}, R"(2 of 3 Keepers in the quorum, leader "")"},
      {"one of three", {"leader", "looking", ""}, {}, R"(1 of 3 Keepers in the quorum, leader "n1")"},
      {"a restarted Keeper out of the quorum",
       {"leader", "follower", "observer"},
       {.Nodes = {"w1"}, .Restart = true},
       "Keeper 3 (w1) is not in the quorum (observer)"},
      {"a restarted Keeper that does not answer",
       {"leader", "follower", ""},
       {.Nodes = {"w1"}, .Restart = true},
       "Keeper 3 (w1) is not in the quorum ("},
      {"a phase that restarts nothing names nobody", {"leader", "follower", ""}, {.Nodes = {"w1"}}, ""},
  };
  const char* addrs[] = {"127.0.0.12", "127.0.0.13", "127.0.0.14"};
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<FourLetterFake>> fakes;
    for (int i = 0; i < 3; ++i) {
      // With no listener the connection is refused at once, which stands for a Keeper that is
      // down.
      if (c.states[i].empty()) continue;
      fakes.push_back(std::make_unique<FourLetterFake>(addrs[i], 9181, fakeSays(c.states[i])));
      ASSERT_TRUE(fakes.back()->bound()) << c.name;
    }
    auto st = f_->run.waitHealthy(c.phase);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      // The error holds the last reason found beside the wait that ran out. A reason ending in an
      // open bracket is cut there because the connection error's wording follows.
      EXPECT_NE(st.error().message().find(c.want), std::string::npos) << c.name << ": " << st.error().message();
      EXPECT_NE(st.error().message().find("the quorum and a write: not within 1s"), std::string::npos)
          << st.error().message();
    }
  }
}

TEST_F(TLSKeepers, ALoneStandaloneKeeperHoldsTheQuorumAfterItsRestart) {
  for (auto& n : f_->run.loc.Nodes) {
    // A keeper_id of 0 means that no Keeper runs on the node. That leaves one Keeper in all, so
    // one in the quorum is a majority, and "standalone" serves as its leader.
    if (n.Name != "n1") n.KeeperID = 0;
  }
  FourLetterFake k1("127.0.0.12", 9181, fakeSays("standalone"));
  auto st = f_->run.waitHealthy({.Nodes = {"n1"}, .Restart = true});
  EXPECT_TRUE(st) << st.error().message();
}

TEST_F(TLSKeepers, TheLeadGoesToTheFirstCandidateAndIsWatchedUntilItLeads) {
  std::atomic<bool> asked{false};
  FourLetterFake k1("127.0.0.12", 9181, fakeSays("leader"));
  // This Keeper turns leader once it has been sent rqld, so the run can see the lead move only
  // after asking for it.
  FourLetterFake k2("127.0.0.13", 9181, [&](const std::string& cmd) -> std::string {
    if (cmd == "rqld") {
      asked = true;
      return "Sent leadership request to leader.\n";
    }
    return mntrSays(asked ? "leader" : "follower");
  });
  FourLetterFake k3("127.0.0.14", 9181, fakeSays("follower"));
  ASSERT_TRUE(k1.bound() && k2.bound() && k3.bound());
  // n1 leads and is about to restart, so the candidates are the Keepers outside the phase, n2 and
  // w1 in that order. n2 is asked, and the third Keeper must not see the request.
  f_->run.handOffLead({.Nodes = {"n1"}, .Restart = true});
  EXPECT_NE(f_->out.str().find("    Keeper 2 (n2) took the lead from n1 before its restart"), std::string::npos)
      << f_->out.str();
  // A successful hand-over goes to the log; notes are kept for what did not work.
  EXPECT_TRUE(f_->res.Notes.empty());
  for (const auto& cmd : k3.asked()) EXPECT_NE(cmd, "rqld");

  // A follower restarting while the leader stays: nothing is asked.
  k2.answer(fakeSays("follower"));
  // The first hand-over already left an rqld in this record, so only the commands after this point
  // are looked at.
  size_t before = k2.asked().size();
  f_->run.handOffLead({.Nodes = {"w1"}, .Restart = true});
  for (size_t i = before; i < k2.asked().size(); ++i) EXPECT_NE(k2.asked()[i], "rqld");
  // The leader and every other Keeper restarting: no candidate.
  f_->run.handOffLead({.Nodes = {"n1", "n2", "w1"}, .Restart = true});
  for (size_t i = before; i < k2.asked().size(); ++i) EXPECT_NE(k2.asked()[i], "rqld");

  // Asked and never leading: the note after 15 s of the run's clock.
  absl::Time fake = absl::Now();
  // Each reading moves the clock on by one second, so the 15 s limit is reached in a few short
  // polls. The lambda holds fake by reference, which must therefore outlive the calls.
  f_->run.opt.Now = [&] { return fake += absl::Seconds(1); };
  k2.answer([](const std::string& cmd) -> std::string {
    return cmd == "rqld" ? "Sent leadership request to leader.\n" : mntrSays("follower");
  });
  f_->run.handOffLead({.Nodes = {"n1"}, .Restart = true});
  ASSERT_EQ(f_->res.Notes.size(), 1u);
  // The hand-over is an attempt: it reports through the note and lets the restart go ahead.
  EXPECT_EQ(f_->res.Notes[0], "Keeper 2 (n2) was asked to take the lead and has not yet; n1 restarts anyway");
}

TEST_F(TLSKeepers, AKeeperSayingNothingIsReachableAndNotServing) {
  // Two forms of not serving: this one closes without a byte, and the next sends a line with no
  // tab and so no key or value. Both count as reachable because the connection was made.
  FourLetterFake k1("127.0.0.12", 9181, [](const std::string&) { return std::string(); });
  FourLetterFake k2("127.0.0.13", 9181, [](const std::string&) { return std::string("no tab here\n"); });
  FourLetterFake k3("127.0.0.14", 9181, fakeSays("leader"));
  // Not part of the membership, so gather leaves it alone; it is probed directly further down.
  FourLetterFake big("127.0.0.15", 9181, [](const std::string&) {
    std::string out = "zk_server_state\tfollower\n";
    while (out.size() < (1 << 20)) out += "zk_filler\t1\n";
    return out;
  });
  FourLetterFake k3s("127.0.0.14", 9281, fakeSays("leader"));  // only takes connections
  auto facts = f_->run.gather(f_->run.loc);
  const auto& a = facts.Keepers["n1"];
  EXPECT_TRUE(a.Reachable);
  EXPECT_FALSE(a.InQuorum);
  EXPECT_EQ(a.Error, "not serving yet: the Keeper at 127.0.0.12:9181");
  EXPECT_TRUE(facts.Keepers["n2"].Reachable);
  EXPECT_FALSE(facts.Keepers["n2"].InQuorum);
  // 1 MiB of lines after the state: read through.
  cluster::Node n4{.Name = "w2", .Addr = "127.0.0.15", .Roles = {"witness"}, .KeeperID = 4};
  auto info = f_->run.probe(base::Context::Background(), n4);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->State, "follower");
  // w1's TLS port takes connections but its TLS fails: secure, unreachable.
  EXPECT_TRUE(facts.Keepers["w1"].Secure);
  // The same Keeper would answer "leader" on its plain port. Once the TLS port is open the probe
  // uses that one and does not fall back, so a broken TLS setup is not hidden.
  EXPECT_FALSE(facts.Keepers["w1"].Reachable);
  EXPECT_FALSE(facts.Keepers["w1"].Error.empty());
  // Engines without an answering ClickHouse: a replica fact with its error,
  // no certificate fact, no clock offset.
  ASSERT_EQ(facts.Replicas.count("n2"), 1u);
  EXPECT_FALSE(facts.Replicas["n2"].Answering);
  EXPECT_EQ(facts.Certs.count("n2"), 0u);
  EXPECT_EQ(facts.Offsets.count("n2"), 0u);
  // A witness has no engine, so it gets no replica fact, not even one with an error.
  EXPECT_EQ(facts.Replicas.count("w1"), 0u);
}

// For a witness the ports are what can be seen: levels 0 and 1 need the plain port open and the
// TLS port closed, level 2 needs both open, and level 3 needs the plain port closed. The ports
// look alike at 0 and 1, so the same fakes satisfy either.
TEST_F(TLSKeepers, AWitnessShowsItsLevelByItsKeeperPorts) {
  struct Case {
    bool plain, tls;
    int64_t target;
    bool reached;
    std::string words;
  } cases[] = {
      {true, false, 0, true, "plain"},
      {true, false, 1, true, "presents a certificate with both purposes"},
      {true, true, 0, false, "its Keeper's TLS port is still open"},
      {true, false, 2, false, "its Keeper's TLS port is not open yet"},
      {true, true, 2, true, "its Keeper is on TLS"},
      {false, true, 2, false, "its Keeper's plain port is not open yet"},
      {true, true, 3, false, "its Keeper's plain port is still open"},
      {false, false, 1, false, "its Keeper's plain port is not open yet"},
  };
  for (const auto& c : cases) {
    // Built anew for each case and destroyed at its end, which frees the ports for the next one.
    std::optional<FourLetterFake> plain, tls;
    if (c.plain) plain.emplace("127.0.0.14", 9181, fakeSays("follower"));
    if (c.tls) tls.emplace("127.0.0.14", 9281, fakeSays("follower"));
    auto [reached, words] = f_->run.shows(node("w1"), cluster::TLSLevel{c.target});
    EXPECT_EQ(reached, c.reached) << c.target << " " << c.words;
    EXPECT_EQ(words, c.words) << c.target;
  }
}

// A real three-server ZooKeeper ensemble as the Keepers.
class TLSEnsemble : public ::testing::Test {
 protected:
  // One ensemble serves the whole suite, so a test that stops a server has to start it again. A
  // failed start is kept in failed_ and reported by each test's SetUp.
  static void SetUpTestSuite() {
    if (!testutil::InOwnNetwork() || !testutil::ZooKeeperEnsemble::Available()) return;
    zk_ = new testutil::ZooKeeperEnsemble({"127.0.0.12", "127.0.0.13", "127.0.0.14"});
    if (!zk_->WaitQuorum(std::chrono::seconds(120))) failed_ = "the ensemble did not come up:\n" + zk_->Log(1);
  }
  static void TearDownTestSuite() {
    delete zk_;
    zk_ = nullptr;
  }
  void SetUp() override {
    if (!testutil::InOwnNetwork()) GTEST_SKIP() << "runs under TLSKeepersLauncher";
    if (!zk_) GTEST_SKIP() << "no ZooKeeper here: scripts/apt-packages.txt lists Debian's zookeeper";
    ASSERT_TRUE(failed_.empty()) << failed_;
    // Asked again before each test, because the one before may have stopped a server and the
    // election after its return takes time.
    ASSERT_TRUE(zk_->WaitQuorum(std::chrono::seconds(120)));
    f_ = std::make_unique<TLSRunFixture>(kTLSFakeMembership);
    f_->run.opt.Wait = absl::Seconds(20);
    f_->run.change.opt.Wait = absl::Seconds(20);
  }
  // Gives the Keeper id of the leader, or 0 when no server says that it leads, which is why
  // callers check for 0 before using it as an index.
  int leader() {
    for (int id = 1; id <= 3; ++id) {
      if (zk_->State(id) == "leader") return id;
    }
    return 0;
  }
  static inline testutil::ZooKeeperEnsemble* zk_ = nullptr;
  static inline std::string failed_;
  std::unique_ptr<TLSRunFixture> f_;
};

// Indexed by Keeper id. Ids begin at 1, so the first entry is a placeholder.
const char* kTLSNames[] = {"", "n1", "n2", "w1"};

TEST_F(TLSEnsemble, FactsAgreeWithTheServersAndZooKeeperRefusesTheLead) {
  auto facts = f_->run.gather(f_->run.loc);
  int leaders = 0;
  for (int id = 1; id <= 3; ++id) {
    const auto& k = facts.Keepers[kTLSNames[id]];
    EXPECT_TRUE(k.Reachable) << id << " " << k.Error;
    EXPECT_TRUE(k.InQuorum) << id;
    EXPECT_FALSE(k.Secure);
    EXPECT_EQ(k.State, zk_->State(id));
    // Adds a bool: exactly one Keeper may be seen as the leader.
    leaders += k.Leader;
  }
  EXPECT_EQ(leaders, 1);
  // kazoo, a client of its own, reading srvr on each server says the same.
  std::string venv = testutil::Env("ORVANEL_TEST_VENV");
  if (venv.empty()) venv = testutil::Env("HOME") + "/.cache/orvanel-venv/test";
  if (testutil::FakeClickHouseAvailable()) {
    for (int id = 1; id <= 3; ++id) {
      auto run = proc::Run(
          base::Context::Background().WithTimeout(testutil::kWait),
          {venv + "/bin/python", "-c",
           "import sys\nfrom kazoo.client import KazooClient\nz = KazooClient(hosts=sys.argv[1])\nz.start(20)\n"
           "out = z.command(b'srvr')\nz.stop()\n"
           "print([l.split(': ')[1] for l in out.splitlines() if l.startswith('Mode: ')][0])",
           zk_->HostPort(id)});
      ASSERT_TRUE(run && run->status == 0) << (run ? run->err : run.error().message());
      EXPECT_EQ(std::string(base::TrimSpace(run->out)), facts.Keepers[kTLSNames[id]].State) << id;
    }
  }
  int l = leader();
  ASSERT_NE(l, 0);
  // The hand-over asks the first Keeper outside the phase in membership order: n1, or n2 when n1
  // is the one leading.
  int candidate = l == 1 ? 2 : 1;
  f_->run.handOffLead({.Nodes = {kTLSNames[l]}, .Restart = true});
  ASSERT_EQ(f_->res.Notes.size(), 1u) << f_->out.str();
  EXPECT_TRUE(f_->res.Notes[0].starts_with(fmt::format("Keeper {} ({}) did not take the lead before {} restarts (",
                                                       candidate, kTLSNames[candidate], kTLSNames[l])))
      << f_->res.Notes[0];
  EXPECT_TRUE(f_->res.Notes[0].ends_with("); the quorum chooses another when it goes")) << f_->res.Notes[0];
  EXPECT_EQ(leader(), l);  // nothing moved
}

TEST_F(TLSEnsemble, AWitnessClockIsItsRecordAgainstTheKeepersStamp) {
  if (!testutil::FakeClickHouseAvailable()) GTEST_SKIP() << "no kazoo in the test venv";
  testutil::InstallFakeClickHouse(f_->run.p.Root);
  // The Keeper is there: a first TLS handshake on a loaded host takes
  // keeper-client's own connect time.
  setenv("FAKE_KEEPER_CONNECT_TIMEOUT", "10", 1);
  auto keeper = [&](const std::string& cmd) {
    auto [out, st] = keeperClient(base::Context::Background(), f_->sys, f_->run.p.Root, "127.0.0.14", cmd);
    EXPECT_TRUE(st) << cmd << ": " << st.error().message();
  };
  // Made from the top down, since ZooKeeper refuses a node whose parent does not exist, and set
  // needs the node to be there already.
  for (std::string cmd : {"touch '/orvanel'", "touch '/orvanel/nodes'", "touch '/orvanel/nodes/w1'"}) keeper(cmd);
  // w1 writes its record by a clock 20 s ahead. The Keeper stamps the write
  // somewhere between before and after: a slow client start on a loaded
  // machine widens that window, never the offset's error.
  const absl::Time before = absl::Now();
  cluster::NodeVersions rec{.Node = "w1", .Engine = "1.6.0", .Seen = before + absl::Seconds(20)};
  keeper("set '/orvanel/nodes/w1' " + keeperLiteral(*json::Marshal(rec)));
  // The offset is the record's Seen less the Keeper's stamp, and the stamp lies between before and
  // before + took. The true value is therefore between 20 s - took and 20 s, with one second of
  // slack on either side: a write that took 3 s must give more than 16 s and less than 21 s.
  const absl::Duration took = absl::Now() - before;
  auto facts = f_->run.gather(f_->run.loc);
  ASSERT_EQ(facts.Offsets.count("w1"), 1u) << f_->out.str();
  EXPECT_GT(facts.Offsets["w1"], absl::Seconds(20) - took - absl::Seconds(1)) << facts.Offsets["w1"];
  EXPECT_LT(facts.Offsets["w1"], absl::Seconds(21)) << facts.Offsets["w1"];
  EXPECT_EQ(facts.Offsets.count("n1"), 0u);  // no ClickHouse answered
  unsetenv("FAKE_KEEPER_CONNECT_TIMEOUT");
}

TEST_F(TLSEnsemble, AKilledFollowerKeepsARestartPhaseFromHoldingButNotTheQuorum) {
  int l = leader();
  ASSERT_NE(l, 0);
  // Picks a follower: server 3, or 2 when 3 is the leader. Killing the leader would start an
  // election and test something else.
  int down = l == 3 ? 2 : 3;
  zk_->Kill(down);
  // The phase names the leader, which is up, and 2 of 3 Keepers still hold the quorum, so the dead
  // follower does not matter here.
  auto held = f_->run.waitHealthy({.Nodes = {kTLSNames[l]}, .Restart = true});
  EXPECT_TRUE(held) << held.error().message();
  // The next wait is expected to run out, so it is shortened.
  f_->run.opt.Wait = absl::Seconds(3);
  f_->run.change.opt.Wait = absl::Seconds(3);
  auto named = f_->run.waitHealthy({.Nodes = {kTLSNames[down]}, .Restart = true});
  // Started again before the assertions, so a failure here does not leave the shared ensemble
  // short of a server.
  zk_->Start(down);
  ASSERT_FALSE(named);
  EXPECT_NE(named.error().message().find(fmt::format("Keeper {} ({}) is not in the quorum (", down, kTLSNames[down])),
            std::string::npos)
      << named.error().message();
  ASSERT_TRUE(zk_->WaitQuorum(std::chrono::seconds(120)));
  EXPECT_TRUE(f_->run.waitHealthy({.Nodes = {kTLSNames[down]}, .Restart = true}));
}

// ---- a node's ClickHouse as haproxy on its 8443, in the tests' network ----

const char kTLSFrontMembership[] = R"({"id":"c0ffee000222","name":"tls","created":"2026-03-01T09:00:00Z",
  "interserver":"enc:v1:AAAA","nodes":[
  {"name":"n0","addr":"127.0.0.11","roles":["data","engine"],"shard":1,"added":"2026-03-01T09:00:00Z"},
  {"name":"n1","addr":"127.0.0.12","roles":["data","engine"],"shard":1,"added":"2026-03-01T09:00:00Z"}]})";

// haproxy plays the HTTPS side of n1's ClickHouse, since a node's level shows in the certificate
// it presents and in whether it asks for one. This host is n0, with a CA and a certificate of its
// own on disk; ca_ keeps the signing side so tests can issue further certificates.
class TLSFronts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::InOwnNetwork()) GTEST_SKIP() << "runs under TLSKeepersLauncher";
    if (!std::filesystem::exists("/usr/sbin/haproxy")) GTEST_SKIP() << "no haproxy here";
    f_ = std::make_unique<TLSRunFixture>(kTLSFrontMembership);
    f_->run.loc.This = "n0";
    hostpaths::Paths& p = f_->run.p;
    for (auto d : {p.TLS(), p.ClickHouseTLS()}) std::filesystem::create_directories(d);
    auto made = localca::NewLocalCA("n0");
    ASSERT_TRUE(made);
    ASSERT_TRUE(fsutil::WriteAtomic(p.CACert(), made->certPEM, 0644));
    ca_ = std::move(made->ca);
    auto mine = ca_->NodeCert({"n0"}, {"127.0.0.11"});
    ASSERT_TRUE(mine);
    ASSERT_TRUE(fsutil::WriteAtomic(p.ClickHouseCert(), mine->certPEM, 0644));
    ASSERT_TRUE(fsutil::WriteAtomic(p.ClickHouseKey(), mine->keyPEM, 0600));
    // Reads the CA, certificate and key from the root, so the three files must be written before
    // this.
    auto conf = RootClusterTLS(p.Root);
    ASSERT_TRUE(conf) << conf.error().message();
    f_->run.conf = *conf;
    // The same trust but no client certificate. Connecting with this configuration shows whether a
    // node still lets in a client that has none.
    f_->run.bare = ClusterTLSConfig{.CAPEM = conf->CAPEM};
  }
  // haproxy on addr:8443 presenting cert, asking for a client certificate
  // as verify says; ended with the returned guard.
  std::shared_ptr<void> front(const localca::IssuedCert& cert, std::string_view verify,
                              const std::string& addr = "127.0.0.12") {
    // A directory for each address lets two fronts run side by side; a later front on the same
    // address overwrites the files of the one before.
    std::string d = dir_.path() + "/" + addr;
    std::filesystem::create_directories(d);
    // haproxy reads the certificate and its key from one PEM file, so the two are joined.
    EXPECT_TRUE(fsutil::WriteAtomic(d + "/server.pem", cert.certPEM + cert.keyPEM, 0600));
    std::ofstream(d + "/haproxy.cfg")
        << "global\n  maxconn 50\ndefaults\n  mode http\n  timeout connect 2s\n  timeout client 5s\n"
        << "  timeout server 5s\nfrontend f\n  bind " << addr << ":8443 ssl crt " << d << "/server.pem ca-file "
        << f_->run.p.CACert() << " verify " << verify << "\n"
        << "  http-request return status 200 content-type text/plain string \"26.5\"\n";
    // The new process group lets the guard end haproxy together with whatever it has started, by
    // signalling -pid.
    pid_t pid = testutil::Spawn({"haproxy", "-db", "-f", d + "/haproxy.cfg"},
                                {.out = d + "/haproxy.log", .new_group = true});
    bool up = false;
    for (testutil::Deadline deadline; !up && deadline.Before();) {
      up = dialOK(base::Context::Background(), addr + ":8443");
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(up) << fsutil::ReadFile(d + "/haproxy.log").value_or("");
    // A shared_ptr runs its deleter even for a null pointer, which makes it a plain scope guard
    // here. Waiting for the killed process also reaps it, so the next front can take the same
    // address.
    return std::shared_ptr<void>(nullptr, [pid](void*) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    });
  }
  const cluster::Node& n1() { return *FindNode(f_->run.loc, "n1"); }
  testutil::TempDir dir_;
  std::unique_ptr<TLSRunFixture> f_;
  std::optional<localca::LocalCA> ca_;
};

TEST_F(TLSFronts, ADataNodeShowsItsLevelByItsCertificateAndWhatItAsks) {
  auto both = *ca_->NodeCert({"n1"}, {"127.0.0.12"});
  // Issued through the lower-level call so as to leave out the client purpose, as a certificate
  // from before the first step would.
  auto serverOnly = *ca_->issue({"n1"}, {"127.0.0.12"}, {localca::ExtKeyUsage::kServerAuth});
  auto elsewhere = *ca_->NodeCert({"n1"}, {"127.0.0.99"});
  auto stranger = *(*localca::NewLocalCA("other")).ca.NodeCert({"n1"}, {"127.0.0.12"});
  // Issued as of three years ago, which is longer than these certificates last, so it has expired
  // by now.
  auto expired = *ca_->NodeCert({"n1"}, {"127.0.0.12"}, absl::Now() - absl::Hours(24 * 365 * 3));
  // verify stands for ClickHouse's own setting: "optional" lets a client without a certificate in,
  // "required" does not. Required is what level 3 needs and too much for level 1. Level 2 passes
  // like level 1 because n1 has no keeper_id and so no Keeper ports to look at.
  struct Case {
    const localca::IssuedCert* cert;
    std::string verify;
    int64_t target;
    bool reached;
    std::string words;  // a prefix when it ends in ": "
  } cases[] = {
      {&both, "optional", 0, true, "plain"},
      {&both, "optional", 1, true, "presents a certificate with both purposes"},
      {&both, "optional", 2, true, "presents a certificate with both purposes"},  // no Keeper
      {&serverOnly, "optional", 1, false, "its certificate has the server purpose alone yet"},
      {&elsewhere, "optional", 1, false, "its certificate: tls: failed to verify certificate: "},
      {&stranger, "optional", 1, false, "its certificate: tls: failed to verify certificate: "},
      {&expired, "optional", 1, false, "its certificate: tls: failed to verify certificate: certificate has expired"},
      {&both, "required", 1, false, "its ClickHouse still asks for a certificate"},
      {&both, "required", 3, true, "asks every client for a certificate"},
      {&both, "optional", 3, false, "its ClickHouse does not ask for a certificate yet"},
  };
  for (const auto& c : cases) {
    // The guard ends with the iteration, so the port is free before the next case starts its own
    // haproxy.
    auto guard = front(*c.cert, c.verify);
    auto [reached, words] = f_->run.shows(n1(), cluster::TLSLevel{c.target});
    EXPECT_EQ(reached, c.reached) << c.words;
    if (c.words.ends_with(": ")) {
      EXPECT_TRUE(words.starts_with(c.words)) << words;
      // The reason from the TLS library must follow the prefix, so an empty explanation would be
      // caught.
      EXPECT_GT(words.size(), c.words.size()) << words;
    } else {
      EXPECT_EQ(words, c.words);
    }
  }
  // The certificate read: its dates and purposes.
  auto guard = front(both, "optional");
  auto cert = f_->run.peerCert(base::Context::Background(), n1());
  ASSERT_TRUE(cert) << cert.error().message();
  EXPECT_TRUE(cert->ClientAuth);
  EXPECT_EQ(cert->IPs, std::vector<std::string>{"127.0.0.12"});
  // A rotation mark exactly an hour after its not-before: from before it;
  // a minute earlier: after it.
  f_->run.loc.TLS = cluster::TLSState{.Rotated = cert->NotBefore + absl::Hours(1)};
  EXPECT_EQ(f_->run.shows(n1(), cluster::TLSLevel{1}).second, "its certificate is from before the rotation");
  f_->run.loc.TLS->Rotated = cert->NotBefore + absl::Minutes(59);
  EXPECT_EQ(f_->run.shows(n1(), cluster::TLSLevel{1}).second, "presents a certificate with both purposes");
  // The certificate fact the planner is given.
  auto facts = f_->run.gather(f_->run.loc);
  ASSERT_EQ(facts.Certs.count("n1"), 1u);
  EXPECT_EQ(static_cast<absl::Time>(facts.Certs["n1"].NotAfter), cert->NotAfter);
  // The planner gets the bare not-before time, without the hour that the comparison with the
  // rotation mark allows for.
  EXPECT_EQ(static_cast<absl::Time>(facts.Certs["n1"].Issued), cert->NotBefore);
  EXPECT_TRUE(facts.Certs["n1"].Client);
}


// A run taking over a stopped step reads each node's level from its answers
// alone: a node that takes connections and never answers, or refuses them,
// shows no level, not plain; the take-over waits for it and then refuses,
// leaving the stopped step's record as it was, and one that comes back
// while it waits is read.
TEST_F(TLSFronts, ATakeOverTakesALevelOnlyFromAnAnswerAndWaitsForANodeThatGivesNone) {
  auto mine = *ca_->NodeCert({"n0"}, {"127.0.0.11"});
  auto both = *ca_->NodeCert({"n1"}, {"127.0.0.12"});
  // Stays up for the whole test, so that n0 can be read in every case and n1 alone decides the
  // outcome.
  auto n0 = front(mine, "optional", "127.0.0.11");
  // The strict step killed after it recorded n1 strict: n0 runs Keeper over
  // TLS as recorded, n1 as it was before the step (it asks no certificate).
  cluster::Membership killed = f_->run.loc;
  // Levels as the stopped step left them: n1 already recorded at 3 and n0 still at 2, while both
  // started from 2.
  for (auto& n : killed.Nodes) n.TLS = cluster::TLSLevel{n.Name == "n1" ? 3 : 2};
  killed.TLS.emplace();
  killed.TLS->Step = cluster::TLSStep{.Name = "strict",
                                      .By = "n9",
                                      .Started = absl::Now() - absl::Minutes(40),
                                      .Renewed = absl::Now() - absl::Minutes(31),
                                      .From = {{"n0", 2}, {"n1", 2}}};
  // Kept as text, both to put the same document back before each case and to show afterwards that
  // a refusal wrote nothing.
  const std::string killedText = *killed.Encode();
  // The levels are tried in the order 3, 2, 0, 1, starting with the one recorded for n1, and the
  // reason quoted is the one met at that first level.
  const std::string none =
      "n1 shows none of the levels tried (certificates required, Keeper over TLS, plain, certificates); at "
      "certificates required, its certificate: ";
  struct Case {
    std::string name;
    std::string n1;     // "answers", "silent" (takes connections, never answers), "refuses", "late"
    std::string words;  // what the refusal says of n1 ("" when n1 is read)
  } cases[] = {
      {"n1 answers", "answers", ""},
      {"n1 takes connections and never answers", "silent", none + "tls: handshake timed out"},
      {"n1 refuses connections", "refuses", none + "connecting to 127.0.0.12:8443: "},
      {"n1 answers once the take-over waits for it", "late", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(f_->run.st->Write(kMembershipDoc, killedText, "*"));
    f_->out.str("");
    std::shared_ptr<void> n1front;
    std::optional<testutil::Listening> silent;
    if (c.n1 == "answers") n1front = front(both, "optional");
    if (c.n1 == "silent") {
      // The kernel completes connections waiting in the backlog without an accept, so a client
      // connects and then gets no reply to its TLS handshake.
      silent.emplace("127.0.0.12", 8443, 64);  // never accepted
      ASSERT_TRUE(silent->ok()) << silent->error();
    }
    // The clock is read when the take-over begins and after each round of
    // probes: n1's front comes up after the first round.
    int reads = 0;
    // The late case needs time for haproxy to start; the others are meant to run out, and their
    // refusal quotes the 2 s.
    f_->run.opt.Wait = c.n1 == "late" ? absl::Minutes(1) : absl::Seconds(2);
    // front returns once the port takes connections, so the round of probes after the second
    // reading finds n1 up. The lambda refers to this iteration's variables and must be replaced
    // before the next one calls it.
    f_->run.opt.Now = [&] {
      if (++reads == 2 && c.n1 == "late") n1front = front(both, "optional");
      return absl::Now();
    };
    if (c.n1 == "silent" || c.n1 == "refuses") {
      // Neither is plain: the undo's and the steps' waits read no level either.
      auto [reached, words] = f_->run.shows(n1(), cluster::TLSLevel{0});
      EXPECT_FALSE(reached) << words;
      EXPECT_TRUE(words.starts_with("its ClickHouse gave no answer to a client without a certificate (")) << words;
    }
    auto st = f_->run.takeOver(killed);
    // Frees n1's address, which the next case may need for a listener of its own or expects to
    // refuse.
    silent.reset();
    auto [version, m] = *readMembership(*f_->run.st, killed.ID);
    if (c.words.empty()) {
      ASSERT_TRUE(st) << st.error().message() << f_->out.str();
      // n1 lets a client in without a certificate, so it is not at 3; the next level tried, 2,
      // fits its certificate. The record goes from 3 to 2 and the log says so.
      EXPECT_NE(f_->out.str().find("    n1: recorded at certificates required, shows Keeper over TLS"),
                std::string::npos)
          << f_->out.str();
      // n0 was recorded at 2 and shows 2, so nothing is said about it.
      EXPECT_EQ(f_->out.str().find("n0: recorded"), std::string::npos) << f_->out.str();
      EXPECT_EQ(static_cast<int64_t>(FindNode(m, "n0")->TLS), 2);
      EXPECT_EQ(static_cast<int64_t>(FindNode(m, "n1")->TLS), 2);
      EXPECT_FALSE(m.TLS && m.TLS->Step) << "the stopped record is closed";
      // A node that answers in the first round is read without any waiting message; only the late
      // case prints one.
      EXPECT_EQ(f_->out.str().find("waiting up to") != std::string::npos, c.n1 == "late") << f_->out.str();
      continue;
    }
    ASSERT_FALSE(st) << f_->out.str() << f_->run.st->Read(kMembershipDoc)->data;
    EXPECT_TRUE(base::Is(st.error(), kErrTLSRefused)) << st.error().message();
    const std::string& msg = st.error().message();
    EXPECT_TRUE(msg.starts_with("refused: the step \"strict\" of n9 stopped part way and no level could be read "
                                "within 2s: " +
                                c.words))
        << msg;
    EXPECT_TRUE(msg.ends_with(" (first: bring n1 back so that it answers, then run the command again; the stopped "
                              "step's record stays until then)"))
        << msg;
    // n0 was read, so the refusal names n1 alone.
    EXPECT_EQ(msg.find("n0 shows"), std::string::npos) << msg;
    // Rounds of refused connections are short: the take-over waited its
    // time (a silent node's first round outlasts it).
    if (c.n1 == "refuses") {
      EXPECT_NE(f_->out.str().find("; waiting up to 2s for an answer"), std::string::npos) << f_->out.str();
    }
    EXPECT_EQ(f_->run.st->Read(kMembershipDoc)->data, killedText) << "nothing written on no answer";
  }
}

}  // namespace
}  // namespace orvanel::cluster::host
