#include "internal/deploy/jobs.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/deploy/testing_test.h"

namespace orvanel::deploy {
namespace {

deploy::Agent MakeAgent(std::string id, std::string version = "1.4.0",
                        std::vector<std::string> caps = {"actions", "restart", "collection", "rollback",
                                                         "decommission"}) {
  deploy::Agent a;
  a.id = std::move(id);
  a.name = "host-" + a.id;
  a.facts = HostFacts(a.name);
  a.facts.version = std::move(version);
  a.facts.capabilities = std::move(caps);
  return a;
}

BuildLookup Builds(std::string version) {
  return [version](std::string_view os, std::string_view) -> std::optional<std::string> {
    if (os != "linux") return std::nullopt;
    return version;
  };
}

void PutAgents(FilesFleet& f, const std::vector<deploy::Agent>& list) {
  ASSERT_TRUE(state::Put(*f.store, kAgentsDoc, list));
}

deploy::Agent Stored(FilesFleet& f, std::string_view id) {
  auto a = f.reg->Agent(id);
  if (!a) throw std::runtime_error(a.error().message());
  return *a;
}

agent::ActionResult Result(std::string job, std::string state, std::string msg = "") {
  return {.id = std::move(job), .state = std::move(state), .message = std::move(msg)};
}

TEST(PlanJob, EveryKindAgainstEveryKindOfAgent) {
  FilesFleet f;
  auto plain = MakeAgent("a1");
  auto revoked = plain;
  revoked.revoked = true;
  auto decom = plain;
  decom.decommissioned = f.now;
  auto pinned = plain;
  pinned.pin = "1.4.0";
  auto old = MakeAgent("a2", "1.2.0", {});
  auto noservice = MakeAgent("a3", "1.4.0", {"actions", "collection"});
  auto on_build = MakeAgent("a4", "1.5.0");
  auto newer = MakeAgent("a5", "1.6.0");
  auto unseen = MakeAgent("a6", "", {});
  auto mute = MakeAgent("a7", "1.9.0", {});
  auto with_cert = plain;
  with_cert.cert = CertRecord{.serial = "01"};
  auto keyed = with_cert;
  keyed.facts.capabilities.push_back("rotate-key");
  struct Case {
    std::string kind;
    JobArgs args;
    const deploy::Agent* agent;
    bool certs_off;
    std::string state, message;
  };
  const std::string kRevoked = "revoked: it is refused at its check-ins; reinstate it first";
  const Case cases[] = {
      {"restart", {}, &plain, false, "queued", "asked at its next check-in"},
      {"restart", {}, &revoked, false, "skipped", kRevoked},
      {"rollback", {}, &revoked, false, "unsupported", kRevoked},
      {"restart", {}, &decom, false, "skipped", "decommissioned; forget it, or tag it"},
      {"tag", {{"tags", "x"}}, &decom, false, "done", "tags x"},
      {"stop", {}, &old, false, "unsupported", "needs agent 1.3 or later; this one runs 1.2.0"},
      {"stop", {}, &unseen, false, "unsupported", "needs agent 1.3 or later; this one runs not seen yet"},
      {"stop", {}, &mute, false, "unsupported",
       "this agent runs 1.9.0 but its check-ins name no capabilities, so it takes no actions; restart it, or "
       "reinstall it from this engine"},
      {"restart", {}, &noservice, false, "unsupported",
       "this agent is not run as an installed service, which a service manager starts again"},
      {"decommission", {}, &noservice, false, "unsupported", "this agent's version (1.4.0) cannot do it"},
      {"rollback", {}, &plain, false, "queued", "asked to go back to the build before 1.4.0 at its next check-in"},
      {"upgrade", {}, &plain, false, "waiting",
       "upgrades to 1.5.0 at its next check-ins (the engine offers a build to at most 20 agents in ten minutes)"},
      {"upgrade", {}, &unseen, false, "waiting",
       "upgrades to 1.5.0 at its next check-ins (the engine offers a build to at most 20 agents in ten minutes)"},
      {"upgrade", {}, &revoked, false, "skipped", "revoked"},
      {"upgrade", {}, &pinned, false, "skipped", "pinned to 1.4.0; unpin it first"},
      {"upgrade", {}, &on_build, false, "skipped", "already on 1.5.0"},
      {"upgrade", {}, &newer, false, "skipped", "1.6.0 is newer than this engine's build, 1.5.0"},
      {"cancel-upgrade", {}, &plain, false, "skipped", "no upgrade asked"},
      {"pin", {}, &plain, false, "done", "held at 1.4.0: no upgrade until it is unpinned"},
      {"pin", {{"version", "1.3.0"}}, &plain, false, "done", "held at 1.3.0: no upgrade until it is unpinned"},
      {"pin", {}, &unseen, false, "skipped", "its version is not known yet"},
      {"unpin", {}, &pinned, false, "done", "unpinned"},
      {"unpin", {}, &plain, false, "skipped", "not pinned"},
      {"rotate-certificate", {}, &with_cert, true, "skipped", "client certificates are off (Settings, Agents)"},
      {"rotate-certificate", {}, &plain, false, "skipped",
       "it holds no certificate yet; it gets its first at a check-in"},
      {"rotate-certificate", {}, &keyed, false, "queued",
       "asked for a new key pair at its next check-in, then given a certificate for it"},
      {"rotate-certificate", {}, &with_cert, false, "waiting",
       "a new certificate for its key at its next check-in (this version cannot make a new key pair)"},
      {"move", {}, &plain, false, "skipped", "it follows the groups' rules already"},
      {"move", {{"group", "web"}}, &plain, false, "done",
       "moved to web; it takes that group and the groups that match every agent at its next check-in"},
      {"tag", {{"tags", "prod"}}, &plain, false, "done", "tags prod"},
      {"untag", {{"tags", "prod"}}, &plain, false, "skipped", "nothing to change"},
      {"revoke", {}, &revoked, false, "skipped", "revoked already"},
      {"reinstate", {}, &revoked, false, "done", "taken again at its next check-in (within ten minutes)"},
      {"forget", {}, &decom, false, "done",
       "forgotten: its record is gone and its credential refused; it stays installed on the host until uninstalled "
       "there"},
  };
  for (const auto& c : cases) {
    deploy::Agent before = *c.agent;
    JobAgent e = Plan(*f.reg, c.kind, c.args, Builds("1.5.0"), c.certs_off, *c.agent);
    EXPECT_EQ(e.state, c.state) << c.kind << " " << c.agent->id;
    EXPECT_EQ(e.message, c.message) << c.kind << " " << c.agent->id;
    EXPECT_EQ(*c.agent, before) << "Plan changed the record: " << c.kind;
  }
}

TEST(CheckJob, Refusals) {
  FilesFleet f;
  struct Case {
    std::string kind;
    JobArgs args;
    std::string want;
  };
  const Case cases[] = {
      {"reboot", {},
       "the actions are restart, stop, start, upgrade, cancel-upgrade, pin, unpin, rollback, rotate-certificate, "
       "move, tag, untag, revoke, reinstate, decommission, forget"},
      {"pin", {{"version", "1.4"}}, "\"1.4\" is not a version"},
      {"pin", {{"version", "v1.4.0"}}, "\"v1.4.0\" is not a version"},
      {"tag", {{"tags", "ok bad tag!"}}, "\"tag!\" is not a tag"},
      {"tag", {{"tags", ", ,,"}}, "name the tags"},
      {"untag", {}, "name the tags"},
      {"move", {{"group", "nowhere"}}, "there is no group nowhere"},
  };
  for (const auto& c : cases) {
    auto st = checkJob(*f.reg, c.kind, c.args);
    ASSERT_FALSE(st) << c.kind;
    EXPECT_TRUE(Is(st.error(), ValidationError));
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_TRUE(checkJob(*f.reg, "pin", {{"version", "1.4.0-rc.1"}}));
  EXPECT_EQ(splitTags("a, b  a,,c"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(StartJob, OneEntryPerIdAndNothingWrittenOnRefusal) {
  FilesFleet f;
  PutAgents(f, {MakeAgent("a1"), MakeAgent("a2")});
  std::vector<std::string> too_many(kMaxJobAgents + 1, "a1");
  auto refused = StartJob(*f.reg, "restart", {}, too_many, "", nullptr, false, "alice");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "at most 50000 agents in one job");
  EXPECT_FALSE(StartJob(*f.reg, "restart", {}, {}, "", nullptr, false, "alice"));
  EXPECT_FALSE(StartJob(*f.reg, "pin", {{"version", "1.4"}}, {"a1"}, "", nullptr, false, "alice"));
  auto listed = f.store->List(kJobsPrefix);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());

  auto preview = PreviewJob(*f.reg, "restart", {}, {"a1", "a1", "zz"}, nullptr, false);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->counts, (StateCounts{{"queued", 2}, {"skipped", 1}}));
  EXPECT_TRUE(Stored(f, "a1").actions.empty());

  std::vector<std::string> ids(kMaxJobAgents, "a2");
  ids[0] = "a1";
  ids[1] = "zz";
  auto j = StartJob(*f.reg, "restart", {}, ids, "two", nullptr, false, "alice");
  ASSERT_TRUE(j) << j.error().message();
  ASSERT_EQ(j->agents.size(), 3u);
  EXPECT_EQ(j->agents[1].name, "zz");
  EXPECT_EQ(j->agents[1].message, "no such agent");
  EXPECT_EQ(j->id.size(), 19u);
  EXPECT_EQ(j->state, "running");
  EXPECT_EQ(j->counts, (StateCounts{{"queued", 2}, {"skipped", 1}}));
  EXPECT_EQ(Stored(f, "a1").actions.at(0).agent, "restart");
  EXPECT_EQ(Stored(f, "a1").last_action->by, "alice");
  auto read = GetJob(*f.reg, j->id);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, *j);
  for (std::string bad : {"abcdef1", "ABCDEF12", "0123456789abcdef0123456789abcdef0123456789"}) {
    auto none = GetJob(*f.reg, bad);
    ASSERT_FALSE(none);
    EXPECT_TRUE(Is(none.error(), ErrNotFound)) << bad;
  }
}

TEST(StartJob, TagJobIsDoneAtOnceAndForgetRemovesRecordAndHistory) {
  FilesFleet f;
  auto a = MakeAgent("a1");
  a.tags = {"x"};
  PutAgents(f, {a, MakeAgent("a2")});
  f.reg->Record("a2", {{.at = f.now, .what = "enrolled"}});
  auto tag = StartJob(*f.reg, "tag", {{"tags", "x"}}, {"a1"}, "", nullptr, false, "alice");
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->state, "done");
  EXPECT_EQ(tag->ended, wholeSeconds(f.now));
  EXPECT_EQ(tag->agents[0].message, "nothing to change");

  auto forget = StartJob(*f.reg, "forget", {}, {"a2"}, "", nullptr, false, "alice");
  ASSERT_TRUE(forget);
  EXPECT_EQ(forget->agents[0].state, "done");
  EXPECT_FALSE(f.reg->Agent("a2"));
  auto hist = f.store->Stat("agent-history/a2.json");
  ASSERT_TRUE(hist);
  EXPECT_EQ(*hist, "");
}

// A store on which "another engine" creates the job document of the name
// about to be created, just before the first creation of a job document.
struct ClashingStore : state::Store {
  std::shared_ptr<state::Store> inner;
  std::string taken;
  explicit ClashingStore(std::shared_ptr<state::Store> s) : inner(std::move(s)) {}
  base::Status Close() override { return inner->Close(); }
  base::Result<std::vector<std::string>> List(std::string_view p) override { return inner->List(p); }
  base::Result<state::Document> Read(std::string_view n) override { return inner->Read(n); }
  base::Status Remove(std::string_view n) override { return inner->Remove(n); }
  base::Result<std::string> Stat(std::string_view n) override { return inner->Stat(n); }
  base::Result<std::string> Write(std::string_view n, std::string_view data, std::string_view expected) override {
    if (taken.empty() && n.starts_with(kJobsPrefix) && expected.empty()) {
      taken = std::string(n);
      Job theirs{.id = "theirs", .kind = "tag", .state = "done"};
      if (!state::Put(*inner, n, theirs)) throw std::runtime_error("no foreign job");
    }
    return inner->Write(n, data, expected);
  }
};

TEST(StartJob, AnotherEnginesJobOfTheSameIdIsNotWrittenOver) {
  FilesFleet f;
  auto clashing = std::make_shared<ClashingStore>(f.store);
  auto reg = f.Over(clashing);
  PutAgents(f, {MakeAgent("a1")});
  auto j = StartJob(*reg, "restart", {}, {"a1"}, "", nullptr, false, "alice");
  ASSERT_TRUE(j) << j.error().message();
  ASSERT_FALSE(clashing->taken.empty());
  EXPECT_NE(jobDoc(j->id), clashing->taken);
  Job theirs;
  ASSERT_TRUE(state::ReadJSON(*f.store, clashing->taken, &theirs));
  EXPECT_EQ(theirs.id, "theirs");
  // The record names the job under its new id, and its check-in settles it.
  EXPECT_EQ(Stored(f, "a1").actions.at(0).job, j->id);
  EXPECT_EQ(Stored(f, "a1").last_action->job, j->id);
  ASSERT_TRUE(CheckinActions(*reg, "a1", {}, MakeAgent("a1").facts));
  EXPECT_EQ(GetJob(*reg, j->id)->agents[0].state, "sent");
}

TEST(CheckinActions, RestartHandedOutResentAndSettled) {
  FilesFleet f;
  PutAgents(f, {MakeAgent("a1"), MakeAgent("a2")});
  auto j = StartJob(*f.reg, "restart", {}, {"a1", "a2"}, "", nullptr, false, "alice");
  ASSERT_TRUE(j);
  auto facts = MakeAgent("a1").facts;
  auto first = CheckinActions(*f.reg, "a1", {}, facts);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->at(0).id, j->id);
  EXPECT_EQ(first->at(0).kind, "restart");
  EXPECT_EQ(GetJob(*f.reg, j->id)->agents[0].state, "sent");
  f.now += absl::Seconds(119);
  EXPECT_TRUE(CheckinActions(*f.reg, "a1", {}, facts)->empty());
  f.now += absl::Seconds(1);
  EXPECT_EQ(CheckinActions(*f.reg, "a1", {}, facts)->size(), 1u);

  // 600 bytes of message with invalid bytes: valid UTF-8, at most 500 bytes.
  std::string msg = "\xff" + std::string(300, 'a') + std::string(150, '\0') + "\xc3\xa9\xc3\xa9\xc3\xa9";
  msg += std::string(600 - msg.size(), 'b');
  ASSERT_TRUE(CheckinActions(*f.reg, "a1", {Result(j->id, "done", msg)}, facts));
  auto read = GetJob(*f.reg, j->id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->agents[0].state, "done");
  EXPECT_LE(read->agents[0].message.size(), 500u);
  EXPECT_EQ(read->agents[0].message, clip(msg.substr(1), 500));
  EXPECT_TRUE(Stored(f, "a1").actions.empty());
  // A result for a job nobody knows changes nothing.
  EXPECT_TRUE(CheckinActions(*f.reg, "a1", {Result("0123456789abcdef", "done")}, facts));

  // a2 never answers: failed at the first listing 15 minutes after its hand-out.
  ASSERT_EQ(CheckinActions(*f.reg, "a2", {}, facts)->size(), 1u);
  f.now += absl::Minutes(15);
  EXPECT_EQ(GetJob(*f.reg, j->id)->agents[1].state, "sent");
  f.now += absl::Seconds(1);
  auto listed = Jobs(*f.reg);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).agents[1].state, "failed");
  EXPECT_EQ(listed->at(0).agents[1].message, "no answer from the agent within fifteen minutes");
  EXPECT_EQ(listed->at(0).state, "done");
  EXPECT_TRUE(Stored(f, "a2").actions.empty());
}

TEST(CheckinActions, AFinalEntryNeverChangesAcrossEngines) {
  FilesFleet f;
  auto other = f.Over(f.Open());
  PutAgents(f, {MakeAgent("a1")});
  auto j = StartJob(*f.reg, "restart", {}, {"a1"}, "", nullptr, false, "alice");
  ASSERT_TRUE(j);
  auto facts = MakeAgent("a1").facts;
  ASSERT_EQ(CheckinActions(*f.reg, "a1", {}, facts)->size(), 1u);
  // Engine A read the job while it was sent; engine B then settles it.
  auto stale = job(*f.reg, j->id);
  ASSERT_TRUE(stale);
  f.now += absl::Minutes(20);
  ASSERT_TRUE(CheckinActions(*other, "a1", {Result(j->id, "done", "restarted")}, facts));
  ASSERT_TRUE(sweepJob(*f.reg, *stale, f.now));
  auto read = job(*f.reg, j->id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->agents[0].state, "done");
  EXPECT_EQ(read->agents[0].message, "restarted");
}

// Two engines settle results of one job at the same time: no result is lost
// to the other engine's write of the job document.
TEST(CheckinActions, ResultsOnTwoEnginesAtOnce) {
  FilesFleet f;
  auto other = f.Over(f.Open());
  std::vector<deploy::Agent> list;
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    list.push_back(MakeAgent("a" + std::to_string(i)));
    ids.push_back(list.back().id);
  }
  PutAgents(f, list);
  auto j = StartJob(*f.reg, "restart", {}, ids, "", nullptr, false, "alice");
  ASSERT_TRUE(j);
  auto settle = [&](Registry* r, int first) {
    for (int i = first; i < 6; i += 2) {
      auto st = CheckinActions(*r, ids[i], {Result(j->id, "done", "ok")}, list[i].facts);
      EXPECT_TRUE(st) << st.error().message();
    }
  };
  std::thread a(settle, f.reg.get(), 0), b(settle, other.get(), 1);
  a.join();
  b.join();
  auto read = job(*f.reg, j->id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->counts, (StateCounts{{"done", 6}}));
  EXPECT_EQ(read->state, "done");
}

TEST(CheckinActions, RollbackDecommissionAndUpgradeSettle) {
  FilesFleet f;
  auto a = MakeAgent("a1", "1.4.0");
  PutAgents(f, {a});
  auto rb = StartJob(*f.reg, "rollback", {}, {"a1"}, "", nullptr, false, "alice");
  auto dec = StartJob(*f.reg, "decommission", {}, {"a1"}, "", nullptr, false, "alice");
  ASSERT_TRUE(rb && dec);
  auto handed = CheckinActions(*f.reg, "a1", {}, a.facts);
  ASSERT_TRUE(handed);
  ASSERT_EQ(handed->size(), 2u);
  // "done" of a rollback is only running until the agent is back on an older build.
  ASSERT_TRUE(CheckinActions(*f.reg, "a1", {Result(rb->id, "done", "going back")}, a.facts));
  EXPECT_EQ(GetJob(*f.reg, rb->id)->agents[0].state, "running");
  auto back = a.facts;
  back.version = "1.3.0";
  ASSERT_TRUE(CheckinActions(*f.reg, "a1", {}, back));
  EXPECT_EQ(GetJob(*f.reg, rb->id)->agents[0].message, "back to 1.3.0 from 1.4.0");
  EXPECT_EQ(GetJob(*f.reg, rb->id)->state, "done");

  auto up = StartJob(*f.reg, "upgrade", {}, {"a1"}, "", Builds("1.5.0"), false, "alice");
  ASSERT_TRUE(up);
  EXPECT_EQ(Stored(f, "a1").upgrade, "1.5.0");
  ASSERT_TRUE(CheckinActions(*f.reg, "a1", {Result(dec->id, "done")}, back));
  auto rec = Stored(f, "a1");
  EXPECT_EQ(rec.decommissioned, wholeSeconds(f.now));
  EXPECT_TRUE(rec.actions.empty()) << "a decommission drops the other actions";
  auto hist = History(*f.reg, "a1");
  ASSERT_TRUE(hist);
  bool seen = false;
  for (const auto& e : *hist) seen = seen || e.what == "decommissioned";
  EXPECT_TRUE(seen);
}

TEST(CheckinActions, AWaitingUpgradeRewritesNothing) {
  FilesFleet f;
  PutAgents(f, {MakeAgent("a1")});
  auto up = StartJob(*f.reg, "upgrade", {}, {"a1"}, "", Builds("1.5.0"), false, "alice");
  ASSERT_TRUE(up);
  auto before = f.store->Stat(kAgentsDoc);
  auto handed = CheckinActions(*f.reg, "a1", {}, MakeAgent("a1").facts);
  ASSERT_TRUE(handed);
  EXPECT_TRUE(handed->empty()) << "the engine settles an upgrade itself";
  EXPECT_EQ(*f.store->Stat(kAgentsDoc), *before);
  ASSERT_TRUE(CheckinActions(*f.reg, "a1", {}, MakeAgent("a1", "1.5.0").facts));
  EXPECT_EQ(GetJob(*f.reg, up->id)->agents[0].message, "upgraded to 1.5.0");
  EXPECT_TRUE(Stored(f, "a1").actions.empty());
}

TEST(CancelJob, SentAndQueuedEntries) {
  FilesFleet f;
  PutAgents(f, {MakeAgent("a1"), MakeAgent("a2")});
  auto j = StartJob(*f.reg, "stop", {}, {"a1", "a2"}, "", nullptr, false, "alice");
  ASSERT_TRUE(j);
  ASSERT_TRUE(CheckinActions(*f.reg, "a1", {}, MakeAgent("a1").facts));
  auto c = CancelJob(*f.reg, j->id, "bob");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->state, "cancelled");
  EXPECT_EQ(c->agents[0].message, "cancelled by bob; the agent had it already and may still do it");
  EXPECT_EQ(c->agents[1].message, "cancelled by bob");
  EXPECT_TRUE(Stored(f, "a1").actions.empty());
  auto again = CancelJob(*f.reg, j->id, "bob");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "the job is cancelled already");
}

TEST(CertIssued, SettlesEngineSideRotations) {
  FilesFleet f;
  auto a = MakeAgent("a1");
  a.cert = CertRecord{.serial = "01"};
  PutAgents(f, {a});
  auto j = StartJob(*f.reg, "rotate-certificate", {}, {"a1"}, "", nullptr, false, "alice");
  ASSERT_TRUE(j);
  EXPECT_TRUE(Stored(f, "a1").rotate_cert);
  std::lock_guard lock(f.reg->mu());
  JobUpdates u;
  auto rec = Stored(f, "a1");
  certIssued(rec, "0a0b", &u);
  EXPECT_FALSE(rec.rotate_cert);
  EXPECT_TRUE(rec.actions.empty());
  ASSERT_TRUE(applyJobUpdates(*f.reg, u, f.now));
  auto read = job(*f.reg, j->id);
  EXPECT_EQ(read->agents[0].message, "a new certificate, 0a0b");
  EXPECT_EQ(read->state, "done");
}

TEST(PruneJobs, NewestHundredAndFinishedOldOnesGo) {
  FilesFleet f;
  auto put = [&](absl::Time at, std::string state) {
    Job j{.id = newJobID(at), .kind = "restart", .created = at, .state = std::move(state)};
    EXPECT_TRUE(state::Put(*f.store, jobDoc(j.id), j));
    return j.id;
  };
  std::string oldest = put(f.now - absl::Hours(24 * 40), "running");
  std::string old_done = put(f.now - absl::Hours(24 * 31), "done");
  std::string old_running = put(f.now - absl::Hours(24 * 31), "running");
  for (int i = 0; i < 98; ++i) put(f.now - absl::Minutes(100 - i), "done");
  pruneJobs(*f.reg, f.now);
  auto names = f.store->List(kJobsPrefix);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 99u);
  EXPECT_FALSE(contains(*names, jobDoc(oldest)));
  EXPECT_FALSE(contains(*names, jobDoc(old_done)));
  EXPECT_TRUE(contains(*names, jobDoc(old_running)));
}

TEST(History, NewestFirstAndStableWithinASecond) {
  FilesFleet f;
  PutAgents(f, {MakeAgent("a1")});
  std::vector<HistoryEntry> stored;
  for (int i = 0; i < 30; ++i) stored.push_back({.at = f.now - absl::Seconds(30 - i), .what = "s" + std::to_string(i)});
  stored.push_back({.at = f.now, .what = "same-second"});
  ASSERT_TRUE(state::Put(*f.store, "agent-history/a1.json", stored));
  for (const char* t : {"x", "y", "z"}) {
    ASSERT_TRUE(StartJob(*f.reg, "tag", {{"tags", t}}, {"a1"}, "", nullptr, false, "alice"));
  }
  auto h = History(*f.reg, "a1");
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), 34u);
  EXPECT_EQ(h->at(0).what, "same-second");
  EXPECT_EQ(h->at(1).what, "tag x");
  EXPECT_EQ(h->at(3).what, "tag z");
  EXPECT_EQ(h->at(4).what, "s29");
  EXPECT_EQ(h->back().what, "s0");
  EXPECT_TRUE(Is(History(*f.reg, "A1").error(), ErrNotFound));
  auto empty = History(*f.reg, "b2");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace orvanel::deploy
