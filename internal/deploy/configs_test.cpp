/*
 * Tests the configuration methods of the registry against a store that each registry test sets up
 * for itself through FilesFleet. Groups, rollouts and long version lists are put straight into the
 * store's documents, which sets up states that would take many calls to reach. The calls under
 * test then go through the registry, and refusals are checked by their exact message and, for
 * saving and replacing, by comparing the stored bytes before and after.
 */
#include <gtest/gtest.h>

#include "internal/deploy/testing_test.h"

namespace orvanel::deploy {
namespace {

// A failed ASSERT here ends only this helper, not the test that called it, so the test runs on
// with the document unwritten.
template <typename T>
void Store(state::Store& st, std::string_view doc, const T& v) {
  ASSERT_TRUE(state::Put(st, doc, v));
}

// Makes a group with just a name and its references, each a configuration's name and a version. An
// empty list still sets Configs, so such a group has a list that names nothing.
Group Pinning(std::string name, std::vector<ConfigRef> refs) {
  Group g;
  g.Name = std::move(name);
  g.Configs = std::move(refs);
  return g;
}

TEST(CheckInputs, RepeatedIdsSlashesAndTheWholeList) {
  // The third a is reported against the second one, at place 2 and so input 3, and not against the
  // first.
  auto dup = Inputs({"a", "b", "a", "c", "a"});
  EXPECT_EQ(CheckInputs(dup), (std::vector<InputProblem>{{2, "id", "input 1 has the id a too"},
                                                         {4, "id", "input 3 has the id a too"}}));

  auto slash = Inputs({"x/y"});
  slash[0].start_at = "now";  // its own checks are not run
  EXPECT_EQ(CheckInputs(slash),
            (std::vector<InputProblem>{{0, "id", "an input's id has no '/'; the configuration's name is put in front"}}));

  std::vector<agent::Input> many;
  // One more than the limit of 100, with ids that differ, so no repeat problems mix in.
  for (int i = 0; i < 101; ++i) many.push_back(FileInput("i" + std::to_string(i)));
  // A fault in one input shows that the checks go on after the limit is passed: the problem of the
  // whole list comes first, then the one at place 7.
  many[7].start_at = "now";
  auto problems = CheckInputs(many);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0], (InputProblem{-1, "inputs", "a configuration has at most 100 inputs"}));
  EXPECT_EQ(problems[1], (InputProblem{7, "start_at", "start_at is end or beginning"}));
  EXPECT_EQ(json::Marshal(problems[1]).value(),
            R"({"input":7,"field":"start_at","message":"start_at is end or beginning"})");
}

TEST(SaveConfig, RefusalsWriteNothing) {
  FilesFleet f;
  // This group runs no configuration; its name alone is enough to refuse one called web.
  Store(*f.store, kGroupsDoc, std::vector<Group>{Pinning("web", {})});
  // Gives app its version 1, so the cases with base 1 have a current base and fail for the reason
  // they are named after.
  ASSERT_TRUE(f.reg->SaveConfig("app", "", Inputs({"a"}), 0, "", "alice"));
  std::vector<agent::Input> many;
  for (int i = 0; i < 101; ++i) many.push_back(FileInput("i" + std::to_string(i)));
  struct Case {
    const char* what;
    std::string name;
    std::string description;
    std::vector<agent::Input> inputs;
    int64_t base;
    std::string want;
  };
  const Case cases[] = {
      {"name", "App", "", {}, 0, "a configuration's name is 1 to 63 of a-z, 0-9, _ and -"},
      {"description", "app", std::string(2001, 'd'), {}, 1, "the description and the note are at most 2000 characters"},
      {"101 inputs", "app", "", many, 1, "a configuration has at most 100 inputs"},
      {"slash", "app", "", Inputs({"ok", "a/b"}), 1,
       "input 2 (a/b): an input's id has no '/'; the configuration's name is put in front"},
      {"duplicate", "app", "", Inputs({"a", "a"}), 1, "input 2 (a): input 1 has the id a too"},
      {"group's name", "web", "", {}, 0, "a group is named web; a configuration takes another name"},
      {"stale base", "app", "", Inputs({"b"}), 0, "the configuration changed since it was opened; open it again"},
      {"new with a base", "other", "", {}, 2, "the configuration changed since it was opened; open it again"},
  };
  // Taken after app is saved, so the comparison covers a document with content in it.
  std::string before = Bytes(*f.store, kConfigsDoc);
  for (const auto& c : cases) {
    auto r = f.reg->SaveConfig(c.name, c.description, c.inputs, c.base, "", "bob");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.want) << c.what;
    // The expected message also picks the expected kind: the two cases about base give
    // ErrConfigChanged, the others a validation error.
    bool changed = c.want.starts_with("the configuration changed");
    EXPECT_TRUE(Is(r.error(), changed ? ErrConfigChanged : ValidationError)) << c.what;
    EXPECT_EQ(Bytes(*f.store, kConfigsDoc), before) << c.what;
  }
}

TEST(SaveConfig, VersionsNotesAndOrder) {
  FilesFleet f;
  auto first = f.reg->SaveConfig("app", "logs", Inputs({"a", "b"}), 0, "first", "alice");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->version.version, 1);
  EXPECT_EQ(first->config.updated, f.now);

  // The same inputs: no version; the note only when one is given.
  f.now += absl::Minutes(1);
  // The clock has moved on by a minute, so the check of updated below can tell this save's time
  // from the first one's.
  auto same = f.reg->SaveConfig("app", "web logs", Inputs({"a", "b"}), 1, "", "bob");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->version.version, 1);
  EXPECT_EQ(same->version.note, "first");
  EXPECT_EQ(same->config.description, "web logs");
  EXPECT_EQ(same->config.updated_by, "bob");
  EXPECT_EQ(same->config.updated, f.now);
  auto noted = f.reg->SaveConfig("app", "web logs", Inputs({"a", "b"}), 1, "renamed", "bob");
  ASSERT_TRUE(noted);
  EXPECT_EQ(noted->config.versions.size(), 1u);
  EXPECT_EQ(noted->version.note, "renamed");

  // Another order is another version; the old base is then stale.
  auto swapped = f.reg->SaveConfig("app", "", Inputs({"b", "a"}), 1, "", "bob");
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped->version.version, 2);
  // The swap made version 2, so the same base that worked one call earlier is now refused.
  auto stale = f.reg->SaveConfig("app", "", Inputs({"c"}), 1, "", "bob");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), ErrConfigChanged));

  auto got = f.reg->Config("app");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Latest()->version, 2);
  EXPECT_EQ(got->Version(1)->note, "renamed");
  EXPECT_FALSE(f.reg->Config("nope"));
  // An empty inputs list is written as a list.
  ASSERT_TRUE(f.reg->SaveConfig("empty", "", {}, 0, "", "bob"));
  EXPECT_NE(Bytes(*f.store, kConfigsDoc).find(R"("inputs": [])"), std::string::npos);
  auto all = f.reg->Configs();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at(0).name, "app");  // by name, not by creation
}

// 50 versions saved, then a 51st with some of them in use.
std::vector<int64_t> After51st(std::vector<ConfigRef> pins, bool rollout_from_4 = false) {
  FilesFleet f;
  std::vector<Group> groups;
  // Each pin gets a group of its own, g0, g1 and so on, so the versions in use must be gathered
  // over several groups.
  for (size_t i = 0; i < pins.size(); ++i) groups.push_back(Pinning("g" + std::to_string(i), {pins[i]}));
  Configuration c{.name = "app"};
  for (int v = 1; v <= 50; ++v) c.versions.push_back({.version = v, .inputs = Inputs({"a"})});
  c.versions.back().inputs = Inputs({"last"});
  // A failed step returns an empty list, since ASSERT works only in functions that return void.
  // The callers check the size first, so they fail there before they read an element.
  if (!state::Put(*f.store, kConfigsDoc, std::vector<Configuration>{c})) return {};
  if (!state::Put(*f.store, kGroupsDoc, groups)) return {};
  if (rollout_from_4) {
    // Adds 4 and 5 to the versions in use without any group naming them.
    ConfigRollout r{.id = "r", .group = "g0", .config = "app", .from = 4, .to = 5, .state = "running"};
    if (!state::Put(*f.store, kConfigRolloutsDoc, std::vector<ConfigRollout>{r})) return {};
  }
  // Base 50 matches the newest stored version and the inputs differ from its own, so this adds
  // version 51 and sets off the pruning.
  auto saved = f.reg->SaveConfig("app", "", Inputs({"new"}), 50, "", "alice");
  if (!saved) return {};
  std::vector<int64_t> kept;
  for (const auto& v : saved->config.versions) kept.push_back(v.version);
  return kept;
}

TEST(SaveConfig, PruningSparesVersionsInUse) {
  // Of 51 versions one must go. Version 1 is the oldest and unused, so the list now runs from 2 to
  // 51.
  auto kept = After51st({{"app", 3}});
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front(), 2);
  EXPECT_EQ(kept.back(), 51);

  // A live rollout's from and to are in use too, so 1 goes rather than 4.
  kept = After51st({{"app", 1}, {"app", 2}, {"app", 3}}, true);
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(std::vector<int64_t>(kept.begin(), kept.begin() + 5), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  // Groups use 1 to 3 and the rollout 4 and 5, so 6 is the oldest unused version and the one
  // dropped: 7 follows 5.
  EXPECT_EQ(kept[5], 7);

  std::vector<ConfigRef> every;
  for (int v = 1; v <= 50; ++v) every.push_back({"app", v});
  // With 1 to 50 all in use, the only unused version is the new 51, which has to stay. The list
  // therefore keeps 51, one over the limit.
  kept = After51st(every);
  EXPECT_EQ(kept.size(), 51u);
}

TEST(SaveConfig, At200ANewOneIsRefused) {
  FilesFleet f;
  std::vector<Configuration> list;
  // Each one has a version 1, which lets the save of c7 below pass with base 1.
  for (int i = 0; i < 200; ++i) list.push_back({.name = "c" + std::to_string(i), .versions = {{.version = 1}}});
  Store(*f.store, kConfigsDoc, list);
  auto r = f.reg->SaveConfig("one-more", "", {}, 0, "", "alice");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "there are 200 configurations, the most");
  EXPECT_TRUE(f.reg->SaveConfig("c7", "", Inputs({"a"}), 1, "", "alice"));  // an existing one still saves
}

TEST(DeleteConfig, RefusedWhileAGroupRunsIt) {
  FilesFleet f;
  ASSERT_TRUE(f.reg->SaveConfig("app", "", Inputs({"a"}), 0, "", "alice"));
  ASSERT_TRUE(f.reg->SaveConfig("spare", "", {}, 0, "", "alice"));
  // The reference to app has version 0, and it blocks the delete all the same. The group web comes
  // first but runs only spare, so the message must name db.
  Store(*f.store, kGroupsDoc, std::vector<Group>{Pinning("web", {{"spare", 1}}), Pinning("db", {{"app", 0}})});
  auto st = f.reg->DeleteConfig("app");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the group db runs app; take it off the group first");
  EXPECT_TRUE(Is(f.reg->DeleteConfig("gone").error(), ErrNotFound));
  // Writes the groups again without db, which takes the last reference to app away. The one to
  // spare stays and does not stand in the way.
  Store(*f.store, kGroupsDoc, std::vector<Group>{Pinning("web", {{"spare", 1}})});
  ASSERT_TRUE(f.reg->DeleteConfig("app"));
  auto left = f.reg->Configs();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->at(0).name, "spare");
}

TEST(ReplaceConfigs, ChecksThenWritesAsItComes) {
  FilesFleet f;
  ASSERT_TRUE(f.reg->SaveConfig("keep", "", {}, 0, "", "alice"));
  std::string before = Bytes(*f.store, kConfigsDoc);
  auto bad_input = Inputs({"a"});
  bad_input[0].start_at = "now";
  // These have empty names too, so the expected message also shows that the size is checked before
  // the names.
  std::vector<Configuration> too_many(201);
  struct Case {
    const char* what;
    std::vector<Configuration> list;
    std::string want;
  };
  const Case cases[] = {
      {"too many", too_many, "there are 201 configurations, the most is 200"},
      {"bad name", {{.name = "Bad\tname"}}, R"(configuration "Bad\tname": a bad or repeated name)"},
      {"repeated", {{.name = "a"}, {.name = "a"}}, R"(configuration "a": a bad or repeated name)"},
      {"input", {{.name = "a", .versions = {{.version = 4, .inputs = bad_input}}}},
       "configuration a version 4: start_at is end or beginning"},
  };
  for (const auto& c : cases) {
    auto st = f.reg->ReplaceConfigs(c.list, "restore");
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message(), c.want) << c.what;
    EXPECT_EQ(Bytes(*f.store, kConfigsDoc), before) << c.what;
  }
  // The new list leaves out keep, so the size of 2 checked below also shows that the old list is
  // replaced and not merged.
  ASSERT_TRUE(f.reg->ReplaceConfigs({{.name = "b", .versions = {{.version = 9}, {.version = 3}}},
                                     {.name = "a", .updated_by = "carol"}},
                                    "restore"));
  // Reads the list in its stored order; Configs would sort it and put a before b.
  auto stored = f.reg->configs();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->value.size(), 2u);
  EXPECT_EQ(stored->value[0].name, "b");  // the given order, versions as they came
  EXPECT_EQ(stored->value[0].versions[0].version, 9);
  // An empty updated_by takes the name given to the call, while carol, already set, is kept.
  EXPECT_EQ(stored->value[0].updated_by, "restore");
  EXPECT_EQ(stored->value[1].updated_by, "carol");
  // The configuration a came without versions, and that is written as an empty list.
  EXPECT_NE(Bytes(*f.store, kConfigsDoc).find(R"("versions": [])"), std::string::npos);
}

TEST(CheckConfigRefs, AVersionZeroIsNotLookedUp) {
  FilesFleet f;
  ASSERT_TRUE(f.reg->SaveConfig("app", "", {}, 0, "", "alice"));
  // No configuration is called new-one, yet its reference passes because of the 0. The one to app
  // has a real number and passes because version 1 exists.
  EXPECT_TRUE(f.reg->checkConfigRefs(Pinning("web", {{"new-one", 0}, {"app", 1}})));
  auto missing = f.reg->checkConfigRefs(Pinning("web", {{"app", 2}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "the configuration app has no version 2");
}

}  // namespace
}  // namespace orvanel::deploy
