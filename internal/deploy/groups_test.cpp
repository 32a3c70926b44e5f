/*
 * Checks how groups are validated, stored and matched to agents. Validation and matching run
 * through tables, one change or one agent per case, while the storage tests work on the registry
 * of a FilesFleet and read the result back through it or from the stored text. Refusals are
 * compared by their full sentence, so new wording in the checks has to be carried over here.
 */
#include <gtest/gtest.h>

#include "internal/deploy/testing_test.h"

namespace orvanel::deploy {
namespace {

// A group with just a name passes CheckGroup and, having no rules, applies to every agent; the
// tests change it from there.
Group Named(std::string name) {
  Group g;
  g.Name = std::move(name);
  return g;
}

TEST(CheckGroup, EverySentenceInOrder) {
  struct Case {
    const char* name;
    std::function<void(Group&)> change;
    std::string want;
  };
  // The sizes are one past the limits, 2001 characters and 101 inputs. The start_at refusal names
  // web/x because it comes from the trial configuration with prefixed ids, while the index
  // refusals read the group's own inputs and name the bare x.
  const Case cases[] = {
      {"sound", [](Group&) {}, ""},
      {"name", [](Group& g) { g.Name = "Web"; }, "a group's name is 1 to 63 of a-z, 0-9, _ and -"},
      {"description", [](Group& g) { g.Description = std::string(2001, 'd'); },
       "the description is at most 2000 characters"},
      {"inputs", [](Group& g) { for (int i = 0; i < 101; ++i) g.Inputs.push_back(FileInput("i" + std::to_string(i))); },
       "a group has at most 100 inputs"},
      {"glob", [](Group& g) { g.Match.Names = {"web-*", "[a-"}; }, "\"[a-\" is not a name glob"},
      {"empty glob", [](Group& g) { g.Match.Names = {""}; }, "\"\" is not a name glob"},
      {"os", [](Group& g) { g.Match.OS = {"Linux"}; }, "os is linux, windows or darwin, not \"Linux\""},
      {"tag", [](Group& g) { g.Match.Tags = {"ok", "no way"}; }, "\"no way\" is not a tag"},
      {"slash", [](Group& g) { g.Inputs = {FileInput("a/b")}; },
       "input a/b: an input's id has no '/'; the group's name is put in front"},
      {"input problem", [](Group& g) { g.Inputs = {FileInput("x")}; g.Inputs[0].start_at = "now"; },
       "input web/x: start_at is end or beginning"},
      {"settings", [](Group& g) { g.Settings.checkin_s = 5; }, "checkin_s is 10 to 3600"},
      {"index outside", [](Group& g) { g.Settings.indexes = {"main"}; g.Inputs = {FileInput("x", "web")}; },
       "input x writes to web, which is not among the group's indexes"},
      {"no indexes: any", [](Group& g) { g.Inputs = {FileInput("x", "web")}; }, ""},
      {"default outside", [](Group& g) { g.Settings.indexes = {"main"}; g.Settings.default_index = "web"; },
       "the default index web is not among the group's indexes"},
  };
  for (const auto& c : cases) {
    // Each case starts from a new sound group, so a refusal can only come from its own change.
    Group g = Named("web");
    c.change(g);
    auto st = CheckGroup(g);
    // Success counts as the empty sentence, so a missing refusal and an unexpected one both show
    // up as a difference.
    EXPECT_EQ(st ? "" : st.error().message(), c.want) << c.name;
    if (!st) {
      EXPECT_TRUE(Is(st.error(), ValidationError)) << c.name;
    }
  }
}

TEST(Groups, PutKeepsOrClearsReferencesAndDropsInherit) {
  FilesFleet f;
  // Written straight to the store, so that the references below have versions 1 and 2 to be found.
  std::vector<Configuration> configs(1);
  configs[0].name = "base";
  configs[0].versions = {{.version = 1}, {.version = 2}};
  ASSERT_TRUE(state::Put(*f.store, kConfigsDoc, configs));

  Group g = Named("web");
  g.Configs = std::vector<ConfigRef>{{"base", 2}};
  g.Settings.proxy = agent::Proxy{"inherit", ""};
  auto stored = f.reg->PutGroup(g, "alice");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_FALSE(stored->Settings.proxy);
  EXPECT_EQ(stored->UpdatedBy, "alice");
  EXPECT_EQ(stored->Updated, f.now);

  Group again = Named("web");  // no configs key: the references stay
  ASSERT_TRUE(f.reg->PutGroup(again, "bob"));
  // The put by bob replaced the group but carried no references, so the ones from the first put
  // must have been copied over.
  EXPECT_EQ(f.reg->Groups()->at(0).Configs, (std::vector<ConfigRef>{{"base", 2}}));
  again.Configs = std::vector<ConfigRef>{};  // [] clears them
  ASSERT_TRUE(f.reg->PutGroup(again, "bob"));
  EXPECT_FALSE(f.reg->Groups()->at(0).Configs);
  // The raw text is searched because the keys themselves must be absent, which the parsed group
  // alone would not show.
  auto text = f.store->Read(kGroupsDoc);
  EXPECT_EQ(text->data.find("configs"), std::string::npos);
  EXPECT_EQ(text->data.find("proxy"), std::string::npos);
  EXPECT_EQ(f.Mode("agent-groups.json"), 0640u);

  struct Refused {
    Group g;
    std::string want;
  };
  Group twice = Named("two");
  // The versions differ and both exist, so only the repeated name can be the reason for the
  // refusal.
  twice.Configs = std::vector<ConfigRef>{{"base", 1}, {"base", 2}};
  Group missing = Named("miss");
  // One past the newest stored version, 2.
  missing.Configs = std::vector<ConfigRef>{{"base", 3}};
  Group pending = Named("pending");
  // No configuration of this name is stored at all, and the group is still accepted.
  pending.Configs = std::vector<ConfigRef>{{"nothing-yet", 0}};  // version 0 is not looked up
  for (const auto& [group, want] : std::vector<Refused>{{Named("base"), "a configuration is named base; a group takes another name"},
                                                        {twice, "the configuration base is on the group twice"},
                                                        {missing, "the configuration base has no version 3"},
                                                        {pending, ""}}) {
    auto r = f.reg->PutGroup(group, "alice");
    EXPECT_EQ(r ? "" : r.error().message(), want) << group.Name;
  }
}

TEST(Groups, AtMost200BothWays) {
  FilesFleet f;
  std::vector<Group> list;
  for (int i = 0; i < 200; ++i) list.push_back(Named("g" + std::to_string(i)));
  // Exactly 200 is allowed; the next group is refused whether it comes by a put or in a longer
  // list, with a different sentence for each way.
  ASSERT_TRUE(f.reg->ReplaceGroups(list, "restore"));
  auto r = f.reg->PutGroup(Named("one-more"), "alice");
  EXPECT_EQ(r.error().message(), "there are 200 groups, the most");
  list.push_back(Named("one-more"));
  EXPECT_EQ(f.reg->ReplaceGroups(list, "restore").error().message(), "there are 201 groups, the most is 200");

  // The first group is sound, so this also shows that a list is refused as a whole, with the
  // offending group's name in front of the sentence.
  std::vector<Group> bad = {Named("a"), Named("Bad")};
  auto st = f.reg->ReplaceGroups(bad, "restore");
  EXPECT_EQ(st.error().message(), "group Bad: a group's name is 1 to 63 of a-z, 0-9, _ and -");
  EXPECT_TRUE(Is(st.error(), ValidationError));
  EXPECT_EQ(f.reg->ReplaceGroups({Named("a"), Named("a")}, "r").error().message(), "the group a is there twice");
  // Still the 200 from the first call: a list stored in part would have left fewer.
  EXPECT_EQ(f.reg->Groups()->size(), 200u);  // nothing written by the refusals
}

TEST(Groups, OrderAndDelete) {
  FilesFleet f;
  ASSERT_TRUE(f.reg->ReplaceGroups({Named("a"), Named("b"), Named("c"), Named("d")}, "r"));
  // x names no group and is passed over, though it takes up a position. b and d are not named, so
  // they follow c and a in the order they had.
  ASSERT_TRUE(f.reg->OrderGroups({"c", "x", "a"}));
  std::vector<std::string> names;
  auto groups = f.reg->Groups();
  for (const auto& g : *groups) names.push_back(g.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"c", "a", "b", "d"}));

  // One agent sits in the group to be deleted and one in another, to show that only the first is
  // released.
  std::vector<Agent> agents(2);
  agents[0].id = "01", agents[0].group = "b";
  agents[1].id = "02", agents[1].group = "c";
  ASSERT_TRUE(state::Put(*f.store, kAgentsDoc, agents));
  ASSERT_TRUE(f.reg->DeleteGroup("b"));
  EXPECT_EQ(f.reg->Agent("01")->group, "");
  EXPECT_EQ(f.reg->Agent("02")->group, "c");
  // The group is already gone, so a second deletion reports that instead of succeeding quietly.
  EXPECT_TRUE(Is(f.reg->DeleteGroup("b").error(), ErrNotFound));
}

TEST(Group, AppliesTo) {
  // moved is the name of the group the agent was put into by hand; left empty, the rules decide.
  auto agent = [](std::string name, std::string os, std::vector<std::string> tags, std::string moved = "") {
    Agent a;
    a.name = std::move(name);
    a.facts.os = std::move(os);
    a.tags = std::move(tags);
    a.group = std::move(moved);
    return a;
  };
  Group web = Named("web");
  // The capital is deliberate: pattern and name are both lowered, so web-01 and WEB-02 match
  // alike. Tags get no such treatment, as the case with Prod shows.
  web.Match.Names = {"Web-*"};
  Group linux_prod = Named("lp");
  linux_prod.Match.OS = {"linux"};
  linux_prod.Match.Tags = {"prod", "dc:1"};
  Group all = Named("all");
  Group broken = Named("broken");
  // Its only pattern cannot be read. The group must then match nobody, and not pass for one
  // without a name rule.
  broken.Match.Names = {"[a-"};
  struct Case {
    const Group* g;
    Agent a;
    bool applies;
  };
  // A star does not reach across a slash, so web-01/x stays outside Web-*. The group all has no
  // rules and therefore also applies to an agent moved elsewhere.
  const Case cases[] = {
      {&web, agent("web-01", "linux", {}), true},
      {&web, agent("WEB-02", "linux", {}), true},
      {&web, agent("web-01/x", "linux", {}), false},
      {&web, agent("db-01", "linux", {}), false},
      {&web, agent("web-01", "linux", {}, "a"), false},  // moved into a: not by rules
      {&web, agent("db-01", "linux", {}, "web"), true},  // moved into web
      {&linux_prod, agent("x", "linux", {"prod", "dc:1", "more"}), true},
      {&linux_prod, agent("x", "linux", {"prod"}), false},
      {&linux_prod, agent("x", "windows", {"prod", "dc:1"}), false},
      {&linux_prod, agent("x", "linux", {"Prod", "dc:1"}), false},  // case counts
      {&all, agent("x", "darwin", {}), true},
      {&all, agent("x", "darwin", {}, "elsewhere"), true},
      {&broken, agent("a", "linux", {}), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // A failure prints the case's index, counted from 0 in the table.
    EXPECT_EQ(cases[i].g->AppliesTo(cases[i].a), cases[i].applies) << i;
  }
}

}  // namespace
}  // namespace orvanel::deploy
