/*
 * Checks the resolution of groups, configuration versions and rollouts through a registry on a
 * files store. ResolveFleet stores three groups, four configurations and one rollout, chosen so
 * that a single agent meets matches, duplicate references, missing versions and OS filtering at
 * once. The table test then varies the agent and the rollout state and compares the whole
 * explanation, the input ids and the settings. The other tests cover an agent without groups, an
 * unreadable groups document and the count behind SettingsReach.
 */
#include <gtest/gtest.h>

#include "internal/deploy/testing_test.h"

namespace orvanel::deploy {
namespace {

// Fills in paths for a file input and channels for a Windows event log; other types, such as
// journald, get neither.
agent::Input In(std::string id, std::string type = "file") {
  agent::Input in;
  in.id = std::move(id);
  in.type = std::move(type);
  if (in.type == "file") in.paths = {"/var/log/x"};
  if (in.type == "wineventlog") in.channels = {"Security"};
  return in;
}

// Each version gets the same single input, so a test tells versions apart by the explanation and
// not by the input ids.
Configuration Config(std::string name, std::vector<int64_t> versions, std::string input) {
  Configuration c;
  c.name = std::move(name);
  for (int64_t v : versions) c.versions.push_back({.version = v, .inputs = {In(input)}});
  return c;
}

// The order of the stored groups matters: web comes before all, so a web agent takes its settings
// and its base reference from web, and the base reference of all is ignored. The rollout state is
// a parameter because it decides whether version 3 or 4 of base reaches an agent.
struct ResolveFleet : FilesFleet {
  ResolveFleet(std::string rollout_state = "running") {
    Group web;
    web.Name = "web";
    web.Match.Names = {"web-*"};
    // One input per type gives the OS filter something to drop: Linux keeps syslog and jr, Windows
    // syslog and wl, darwin only syslog.
    web.Inputs = {In("syslog"), In("jr", "journald"), In("wl", "wineventlog")};
    web.Settings.checkin_s = 30;
    web.Settings.proxy = agent::Proxy{"manual", "http://proxy:8080"};
    web.Configs = std::vector<ConfigRef>{{"base", 3}};
    Group all;
    all.Name = "all";
    all.Settings.checkin_s = 99;
    all.Configs = std::vector<ConfigRef>{{"base", 1}, {"shared", 1}};
    Group third;
    third.Name = "third";
    third.Settings.require_cert = true;
    // gone has no stored configuration and pruned has version 8 but not 7, so both are reported as
    // missing. pending is referenced at version 0 and is left out of the explanation.
    third.Configs = std::vector<ConfigRef>{{"gone", 1}, {"pruned", 7}, {"pending", 0}};
    Store(kGroupsDoc, std::vector<Group>{web, all, third});
    Store(kConfigsDoc, std::vector<Configuration>{Config("base", {3, 4}, "syslog"), Config("shared", {1}, "app"),
                                                  Config("pruned", {8}, "x"), Config("pending", {1}, "p")});
    ConfigRollout r{.id = "r1", .group = "web", .config = "base", .from = 3, .to = 4, .state = rollout_state};
    // The offered agent aa resolves to version 4 and the pending bb to version 3. An agent not
    // listed here also gets 3.
    r.agents = {{.id = "aa", .name = "web-01", .state = "offered"}, {.id = "bb", .name = "web-02", .state = "pending"}};
    Store(kConfigRolloutsDoc, std::vector<ConfigRollout>{r});
  }
  template <typename T>
  void Store(std::string_view doc, const T& v) {
    if (!state::Put(*store, doc, v)) throw std::runtime_error("put");
  }
};

Agent Host(std::string id, std::string name, std::string os = "linux", std::string moved = "") {
  Agent a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.facts.os = std::move(os);
  // Without this capability resolve drops the proxy, so one case clears it to see that happen.
  a.facts.capabilities = {"proxy"};
  a.group = std::move(moved);
  return a;
}

std::vector<std::string> Ids(const agent::Config& c) {
  std::vector<std::string> out;
  for (const auto& in : c.inputs) out.push_back(in.id);
  return out;
}

TEST(Resolve, Table) {
  struct Case {
    const char* name;
    std::string rollout_state;
    Agent agent;
    std::vector<GroupUse> groups;
    std::vector<std::string> inputs;
    std::vector<ConfigUse> configs;
    int64_t checkin_s;
    bool proxy;
  };
  // What the groups after web add for an agent web matches. The base reference of all is absent
  // because web already used that name.
  const std::vector<ConfigUse> tail = {{"shared", 1, "all", "", false}, {"gone", 1, "third", "", true},
                                       {"pruned", 7, "third", "", true}};
  auto with = [&](ConfigUse first) {
    std::vector<ConfigUse> out = {first};
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  const std::vector<GroupUse> matched = {{"web", "its match"}, {"all", "every agent"}, {"third", "every agent"}};
  Agent no_proxy = Host("cc", "web-03", "darwin");
  no_proxy.facts.capabilities.clear();
  // The last two cases leave web out although the name matches web-*, as the agent was moved
  // elsewhere. base then comes from all at version 1, which is not stored, so it is missing, and
  // the settings of all bring 99 and no proxy. A move into a deleted group resolves the same way,
  // but all is then explained as applying to every agent.
  const Case cases[] = {
      {"offered: the rollout's to", "running", Host("aa", "web-01"), matched,
       {"web/syslog", "web/jr", "base/syslog", "shared/app"}, with({"base", 4, "web", "r1", false}), 30, true},
      {"pending: the rollout's from", "running", Host("bb", "web-02"), matched,
       {"web/syslog", "web/jr", "base/syslog", "shared/app"}, with({"base", 3, "web", "r1", false}), 30, true},
      {"paused holds", "paused", Host("aa", "web-01"), matched,
       {"web/syslog", "web/jr", "base/syslog", "shared/app"}, with({"base", 4, "web", "r1", false}), 30, true},
      {"done: the reference counts", "done", Host("aa", "web-01"), matched,
       {"web/syslog", "web/jr", "base/syslog", "shared/app"}, with({"base", 3, "web", "", false}), 30, true},
      {"windows gets wineventlog only", "running", Host("dd", "web-04", "windows"), matched,
       {"web/syslog", "web/wl", "base/syslog", "shared/app"}, with({"base", 3, "web", "r1", false}), 30, true},
      {"darwin without proxy capability", "running", no_proxy, matched,
       {"web/syslog", "base/syslog", "shared/app"}, with({"base", 3, "web", "r1", false}), 30, false},
      {"moved into all", "running", Host("ee", "web-05", "linux", "all"),
       {{"all", "moved"}, {"third", "every agent"}}, {"shared/app"},
       {{"base", 1, "all", "", true}, {"shared", 1, "all", "", false}, {"gone", 1, "third", "", true},
        {"pruned", 7, "third", "", true}},
       99, false},
      {"moved into a deleted group", "running", Host("ff", "web-06", "linux", "deleted"),
       {{"all", "every agent"}, {"third", "every agent"}}, {"shared/app"},
       {{"base", 1, "all", "", true}, {"shared", 1, "all", "", false}, {"gone", 1, "third", "", true},
        {"pruned", 7, "third", "", true}},
       99, false},
  };
  for (const auto& c : cases) {
    // A new fleet per case, since the rollout state is written when it is built.
    ResolveFleet f(c.rollout_state);
    auto r = f.reg->Explain(c.agent);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->why.Groups, c.groups) << c.name;
    EXPECT_EQ(Ids(r->config), c.inputs) << c.name;
    EXPECT_EQ(r->why.Configs, c.configs) << c.name;
    EXPECT_EQ(r->config.settings.checkin_s, c.checkin_s) << c.name;
    EXPECT_TRUE(r->config.settings.require_cert) << c.name;  // from the third group
    EXPECT_EQ(r->config.settings.proxy.has_value(), c.proxy) << c.name;
  }
}

TEST(Resolve, NoGroupAndTwoSyslogs) {
  FilesFleet f;
  Group a;
  a.Name = "a";
  a.Match.Names = {"web-*"};
  a.Inputs = {In("syslog")};
  a.Configs = std::vector<ConfigRef>{{"base", 1}};
  ASSERT_TRUE(state::Put(*f.store, kGroupsDoc, std::vector<Group>{a}));
  ASSERT_TRUE(state::Put(*f.store, kConfigsDoc, std::vector<Configuration>{Config("base", {1}, "syslog")}));
  // db-01 matches no group. That is a success with an empty configuration and default settings,
  // not an error.
  auto none = f.reg->ConfigFor(Host("01", "db-01"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->first.inputs.empty());
  EXPECT_EQ(none->first.settings, agent::Settings{});
  EXPECT_TRUE(none->second.empty());
  auto both = f.reg->ConfigFor(Host("02", "web-01"));
  // Both inputs are named syslog, and the prefixes keep the ids distinct; the group's own input
  // comes before that of its configuration.
  EXPECT_EQ(Ids(both->first), (std::vector<std::string>{"a/syslog", "base/syslog"}));
  EXPECT_EQ(both->second, std::vector<std::string>{"a"});
  EXPECT_TRUE(both->first.Validate());

  // A groups document that does not read fails the resolution.
  ASSERT_TRUE(f.store->Write(kGroupsDoc, "{", "*"));
  auto bad = f.reg->ConfigFor(Host("02", "web-01"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("agent-groups.json is not valid JSON"));
}

TEST(SettingsReach, CountsLiveAgentsOfTheFirstGroup) {
  ResolveFleet f;
  std::vector<Agent> agents = {Host("01", "web-01"), Host("02", "web-02"), Host("03", "db-01"),
                               Host("04", "db-02", "linux", "web")};
  // web-02 matches web but is revoked, so it must not be counted.
  agents[1].revoked = true;
  ASSERT_TRUE(state::Put(*f.store, kAgentsDoc, agents));
  EXPECT_EQ(*f.reg->SettingsReach("web"), 2);  // web-01 and the moved db-02
  EXPECT_EQ(*f.reg->SettingsReach("all"), 1);  // db-01
  // third applies to these agents too, but it comes after all in the list and so is not the first
  // group of any.
  EXPECT_EQ(*f.reg->SettingsReach("third"), 0);
}

}  // namespace
}  // namespace orvanel::deploy
