// The agent builds on the wire: the download an upgrade fetches, the offer
// at check-in with its slots, the install package route and the one-line
// install, against a whole engine on loopback and a folder of made-up builds.
#include <gtest/gtest.h>

#include <cstdio>

#include "internal/agent/config.h"
#include "internal/agentbuilds/testing_test.h"
#include "internal/deploy/api/testing_test.h"
#include "internal/fsutil/fsutil.h"

namespace orvanel::deploy::api {
namespace {

using namespace testing;
namespace ab = agentbuilds;

// Members are built in this order and torn down in reverse, so the folder exists before the
// manifest is written into it and outlasts the set loaded from it. Tests declare a Builds before
// the engine it serves, because the hook in Serve keeps a pointer to it.
struct Builds {
  testutil::TempDir dir{"builds"};
  ab::Manifest m;
  std::shared_ptr<const ab::Set> set;
  // The order of platforms is the order tests index the manifest by: with the defaults,
  // m.Builds[0] is linux/amd64 and m.Builds[1] is windows/amd64.
  explicit Builds(const std::vector<ab::Platform>& p = {{"linux", "amd64"}, {"windows", "amd64"}},
                  size_t size = 200000) {
    m = ab::testing::MakeDir(dir.path(), p, size);
    set = ab::Load(dir.path()).value();
  }
  // The set is read when the engine's hook runs, not when the folder was made, so a test may
  // damage a file and load the folder again first. The extra hook runs last and can override what
  // is set here.
  std::unique_ptr<Engine> Serve(const std::function<void(routes::Areas&)>& more = nullptr) {
    return std::make_unique<Engine>(nullptr, [this, more](routes::Areas& a) {
      a.Agents->AgentBuilds = set;
      if (more) more(a);
    });
  }
};

TEST(AgentBuilds, Download) {
  Builds b;
  auto e = b.Serve();
  std::string cred = e->Enroll();
  std::string auth = "Authorization: Bearer " + cred;
  // The credential is good and arm64 is not among the default platforms, so the request passes
  // authentication and stops at the lookup.
  auto miss = hec::Call("GET", "http://" + e->addr + "/api/agent/v1/builds/linux/arm64", {auth}, "");
  EXPECT_EQ(miss.status, 404);
  EXPECT_EQ(Str(Body(miss), "kind"), "invalid");
  EXPECT_EQ(Str(Body(miss), "error"), "no agent build for that platform on this engine");
  // Without a credential the handler answers before it looks for a build, even for a platform that
  // exists.
  EXPECT_EQ(hec::Call("GET", "http://" + e->addr + "/api/agent/v1/builds/linux/amd64", {}, "").status, 401);

  const ab::Build& linux = ab::Find(b.set.get(), "linux", "amd64").first;
  auto got = hec::Call("GET", "http://" + e->addr + "/api/agent/v1/builds/linux/amd64", {auth}, "");
  ASSERT_EQ(got.status, 200) << got.body;
  // The length is RawSize, the size of the bytes sent, which is what lets an agent notice a
  // download that was cut.
  EXPECT_EQ(got.headers["content-length"], std::to_string(linux.RawSize));
  EXPECT_EQ(got.headers["content-type"], "application/octet-stream");
  EXPECT_EQ(got.headers["x-orvanel-build-signature"], std::string(86, 'A') + "==");
  // Hashing the received body shows that the swapping of the two piece buffers neither loses,
  // repeats nor reorders a piece.
  EXPECT_EQ(ab::SHA256Hex(got.body), linux.SHA256);
  // The same download through a real client; sha256sum names standard input "-", hence the tail of
  // the expected text.
  EXPECT_EQ(ab::testing::Run("curl -fsS -H '" + auth + "' http://" + e->addr + "/api/agent/v1/builds/linux/amd64 | sha256sum"),
            linux.SHA256 + "  -\n");
}

TEST(AgentBuilds, ACorruptedBuildIsRefused) {
  Builds b;
  // This refers to the manifest kept in b.m, so it stays valid when b.set is replaced below.
  const ab::Build& w = b.m.Builds[1];
  std::string gz = fsutil::ReadFile(b.dir / w.File).value();
  // XOR with a nonzero mask changes the byte whatever it held before.
  gz[gz.size() / 2] ^= 0x55;  // same size: the load passes, the check does not
  ab::testing::WriteFile(b.dir / w.File, gz);
  // Loaded again after the damage and before Serve, so the engine gets a set that has not yet
  // checked this file.
  b.set = ab::Load(b.dir.path()).value();
  auto e = b.Serve();
  auto got = hec::Call("GET", "http://" + e->addr + "/api/agent/v1/builds/windows/amd64",
                       {"Authorization: Bearer " + e->Enroll()}, "");
  EXPECT_EQ(got.status, 503);
  EXPECT_EQ(Str(Body(got), "error"), "the build does not match its manifest");
  EXPECT_EQ(got.headers["retry-after"], "5");
  // The agent hears only the general message; the platform and the reason go to the log through
  // buildChecks.
  EXPECT_NE(e->sink->Text().find("agent build does not check"), std::string::npos);
}

// A build that passed its check and then reads otherwise (another valid
// gzip, same size decompressed) is cut short: curl and tar both fail.
TEST(AgentBuilds, AMismatchAtTheEndCutsTheAnswerShort) {
  Builds b;
  auto e = b.Serve();
  std::string auth = "Authorization: Bearer " + e->Enroll();
  const ab::Build linux = ab::Find(b.set.get(), "linux", "amd64").first;
  // Checked while the file still holds the manifest's bytes. The file is replaced only afterwards
  // and the set is not loaded again, so the engine works with the set that saw the good build.
  ASSERT_TRUE(b.set->Verify(linux));
  // The same decompressed size, so a count of bytes cannot tell the two apart; only the content
  // differs.
  std::string other = ab::testing::Program("darwin", "arm64", static_cast<size_t>(linux.RawSize));
  ab::testing::WriteFile(b.dir / linux.File, fsutil::stream::GzipText(other, 6).value());
  // curl exits nonzero when a body ends before its Content-Length, and with -f also on an error
  // status.
  int rc = 0;
  ab::testing::Run("curl -fsS -o /dev/null -H '" + auth + "' http://" + e->addr + "/api/agent/v1/builds/linux/amd64 2>/dev/null",
     &rc);
  EXPECT_NE(rc, 0);
  auto key = e->reg->CreateKey("pkg", {}, absl::Hours(1), 0, "alice").value();
  std::string pkg = "curl -fsS -H \"Authorization: Bearer " + key.text + "\" http://" + e->addr +
                    "/api/agent/v1/package/linux/amd64";
  // With pipefail a failing curl fails the pipeline even if tar is content. The command prints the
  // exit status, so "0" and a newline would mean success.
  EXPECT_NE(ab::testing::Run("bash -c 'set -o pipefail; " + pkg + " 2>/dev/null | tar tz >/dev/null 2>&1; echo $?'"), "0\n");
  EXPECT_NE(ab::testing::Run("bash -c '" + pkg + " -o /dev/null 2>/dev/null; echo $?'"), "0\n");
  EXPECT_NE(e->sink->Text().find("agent package cut short"), std::string::npos);
}

// Calls agentUpgrade directly, without a check-in. Four of the cases are offered a build, each
// under its own id, so the twenty slots never decide a result here.
TEST(AgentBuilds, UpgradeOffers) {
  Builds b;
  auto e = b.Serve();
  e->Enroll();  // makes the runtime state
  Deps d{.Registry = e->reg, .Log = logx::Default(), .Runtime = e->runtime, .AgentBuilds = b.set};
  auto agentAt = [](std::string id, std::string version) {
    Agent a;
    a.id = std::move(id);
    a.facts.os = "linux";
    a.facts.arch = "amd64";
    a.facts.version = std::move(version);
    return a;
  };
  agent::Settings autoS, manual;
  autoS.upgrade = "auto";
  manual.upgrade = "manual";
  struct Case {
    std::string name;
    Agent a;
    agent::Settings s;
    bool offered;
  };
  Agent asked = agentAt("asked", "1.8.0");
  // A wanted version on the agent makes the upgrade due even under manual settings.
  asked.upgrade = "1.9.0";
  Agent pinned_here = asked;
  pinned_here.id = "pinned-here";
  // The pin differs from the build's 1.9.0, so it holds the agent back although an upgrade was
  // asked for.
  pinned_here.pin = "1.8.0";
  Agent pinned_build = asked;
  pinned_build.id = "pinned-build";
  pinned_build.pin = "1.9.0";
  Agent no_build = agentAt("freebsd", "1.0.0");
  no_build.facts.os = "freebsd";
  // The same version ends the matter before settings are looked at, a newer agent is not older
  // than 1.9.0, and "dev" counts as older than any build on offer here.
  const Case cases[] = {
      {"manual, not asked", agentAt("m", "1.8.0"), manual, false},
      {"auto, older", agentAt("a", "1.8.0"), autoS, true},
      {"auto, not a version", agentAt("v", "dev"), autoS, true},
      {"auto, newer", agentAt("n", "2.0.0"), autoS, false},
      {"auto, same", agentAt("s", "1.9.0"), autoS, false},
      {"asked", asked, manual, true},
      {"pinned to its own", pinned_here, autoS, false},
      {"pinned to the build", pinned_build, manual, true},
      {"no build", no_build, autoS, false},
  };
  for (const auto& c : cases) {
    auto offer = agentUpgrade(d, c.a, c.s);
    EXPECT_EQ(offer.has_value(), c.offered) << c.name;
    if (offer) {
      EXPECT_EQ(offer->path, "/api/agent/v1/builds/linux/amd64");
      EXPECT_EQ(offer->size, b.m.Builds[0].RawSize);
      EXPECT_EQ(offer->sha256, b.m.Builds[0].SHA256);
      EXPECT_EQ(offer->version, "1.9.0");
      EXPECT_FALSE(offer->signature.empty());
    }
  }
}

TEST(AgentBuilds, TwentySlots) {
  Builds b;
  auto e = b.Serve();
  e->Enroll();
  Deps d{.Registry = e->reg, .Log = logx::Default(), .Runtime = e->runtime, .AgentBuilds = b.set};
  agent::Settings s;
  s.upgrade = "auto";
  auto at = [](int i) {
    Agent a;
    a.id = "agent-" + std::to_string(i);
    a.facts = {.os = "linux", .arch = "amd64", .version = "1.0.0"};
    return a;
  };
  // Slots are taken at seconds 0 to 19, which leaves the clock at 20 and gives each holder its own
  // expiry.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(agentUpgrade(d, at(i), s)) << i;
    e->Advance(absl::Seconds(1));
  }
  EXPECT_FALSE(agentUpgrade(d, at(20), s));
  // A holder is offered again without a second slot.
  EXPECT_TRUE(agentUpgrade(d, at(3), s));
  EXPECT_FALSE(agentUpgrade(d, at(20), s));
  // The oldest slot runs out 600 seconds after it was taken.
  e->Advance(absl::Seconds(600 - 20 + 1));
  // The clock is at 601: agent-0's slot is 601 seconds old and gone, while agent-1's is exactly
  // 600 and still held, since only an age above the limit expires. One place is free, and agent-20
  // takes it.
  EXPECT_TRUE(agentUpgrade(d, at(20), s));
  EXPECT_FALSE(agentUpgrade(d, at(21), s));
  // Reporting the build's version gives the slot back.
  Agent done = at(5);
  done.facts.version = "1.9.0";
  // No offer comes back, but the call has a side effect: agent-5's slot, 596 seconds old and still
  // held, is released, and agent-21 gets it next.
  EXPECT_FALSE(agentUpgrade(d, done, s));
  EXPECT_TRUE(agentUpgrade(d, at(21), s));
}

TEST(AgentBuilds, CheckinCarriesTheOffer) {
  Builds b;
  auto e = b.Serve();
  std::string cred = e->Enroll();
  // The wanted version is set on the stored agent, so the offer does not hang on the group's
  // upgrade setting.
  e->Change(cred, [](Agent& a) { a.upgrade = "1.9.0"; });
  // The build is looked up by the platform in this body, since the check-in puts the reported
  // facts over the stored ones before it asks for an offer.
  auto r = e->Checkin(cred, R"({"facts":{"hostname":"my-host","os":"linux","arch":"amd64","version":"1.0.0"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value body = Body(r);
  const json::Value* up = body.Find("upgrade");
  ASSERT_TRUE(up) << r.body;
  EXPECT_EQ(Str(*up, "path"), "/api/agent/v1/builds/linux/amd64");
}

}  // namespace
}  // namespace orvanel::deploy::api
