/*
 * Checks the built-in apps as they ship and the loader's handling of a bad file. The first test
 * pins names, versions and object counts, so adding a built-in app or changing its panels or
 * searches means updating the tables here.
 */
#include "internal/apps/builtin.h"

#include <gtest/gtest.h>

#include <set>

namespace orvanel::apps {
namespace {

TEST(Builtins, EightAppsAsTheyAreListed) {
  const auto& set = Builtins();
  ASSERT_FALSE(set.Err) << set.Err->message();
  std::vector<std::string> names;
  for (const auto& a : set.Apps) names.push_back(a.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"aws-cloudtrail", "cloudflare", "duo", "gcp-audit", "github",
                                             "google-workspace", "microsoft-365", "okta"}));
  // The first number is the panels of the app's dashboard, the second its saved searches: okta has
  // 8 and 2.
  const std::map<std::string, std::pair<int, int>> panels_searches = {
      {"aws-cloudtrail", {8, 2}}, {"cloudflare", {8, 3}},       {"duo", {9, 4}},           {"gcp-audit", {8, 2}},
      {"github", {8, 2}},         {"google-workspace", {9, 4}}, {"microsoft-365", {9, 4}}, {"okta", {8, 2}}};
  for (const auto& a : set.Apps) {
    EXPECT_EQ(a.Version, "1.0.0");
    EXPECT_EQ(a.Publisher, "Orvanel");
    EXPECT_TRUE(a.Requires.empty() && a.Detections.empty()) << a.Name;
    EXPECT_EQ(a.Connectors.size(), a.Name == "duo" ? 2u : 1u) << a.Name;
    ASSERT_EQ(a.Sourcetypes.size(), 1u);
    // A set Ref means the file names a library sourcetype and does not carry its own entry.
    EXPECT_FALSE(a.Sourcetypes[0].Ref.empty()) << a.Name;
    ASSERT_EQ(a.Dashboards.size(), 1u);
    EXPECT_EQ(int(a.Dashboards[0].Panels.size()), panels_searches.at(a.Name).first) << a.Name;
    EXPECT_EQ(int(a.Searches.size()), panels_searches.at(a.Name).second) << a.Name;
    for (const auto& s : a.Searches) {
      if (s.Schedule) {
        // A shipped search may have a schedule, but it has to come switched off.
        EXPECT_FALSE(s.Schedule->Enabled) << s.ID;
      }
    }
    EXPECT_TRUE(a.AddressHosts().empty()) << a.Name;
    for (const auto& c : a.Connectors) {
      for (const auto& st : c.Settings) {
        // A key id in plain would stand in the exported input, where the
        // history's secret scan refuses it.
        if (st.Name == "access_key_id") {
          EXPECT_EQ(st.Type, "secret");
        }
      }
    }
  }
  EXPECT_EQ(Builtin("okta")->Title, "Okta");
  // The lookup compares case, so only the lower-case name finds the app.
  EXPECT_EQ(Builtin("Okta"), nullptr);
}

TEST(Builtins, OneBadFileLeavesTheOthers) {
  const auto& okta = *Builtin("okta");
  // One file of each kind: broken JSON, a name without .json that is skipped with no error, and a
  // good app whose Marshal output serves as file content.
  auto set = loadBuiltins({{"b.json", "{not json"}, {"README.md", "text"}, {"okta.json", okta.Marshal()}});
  ASSERT_EQ(set.Apps.size(), 1u);
  EXPECT_EQ(set.Apps[0].Name, "okta");
  ASSERT_TRUE(set.Err);
  EXPECT_TRUE(set.Err->message().starts_with("built-in b.json: app: invalid character")) << set.Err->message();
}

}  // namespace
}  // namespace orvanel::apps
