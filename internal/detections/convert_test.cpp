#include "internal/detections/convert.h"

#include <gtest/gtest.h>

namespace orvanel::detections {
namespace {

const std::string kWhoami = R"(title: Whoami
id: 1e7d6d8a-e0de-5b72-fa2c-c950f5a8a5f3
tags: [attack.execution, attack.t1059]
logsource: {product: windows, category: process_creation}
detection:
  selection:
    Image|endswith: '\whoami.exe'
  condition: selection
level: high
)";

Detection sigmaDetection(std::string id, std::string yaml) {
  Detection d{.ID = std::move(id)};
  auto p = Parse(yaml);
  EXPECT_TRUE(p) << p.error().message();
  if (p) fill(d, p->Rule, p->Text);
  return d;
}

TEST(Named, ByNameBeforeRuleIDNeverItselfNorBuiltin) {
  std::vector<Detection> all = {
      {.ID = "by-rule-id", .RuleID = "recon"},
      {.ID = "builtin", .Kind = "intel", .Name = "recon"},
      {.ID = "self", .Name = "recon"},
      {.ID = "by-name", .Name = "recon"},
      {.ID = "other", .Name = "other"},
  };
  struct Case {
    std::string name, own;
    std::string want;  // empty: none
  };
  std::vector<Case> cases = {
      {"recon", "corr", "self"},
      {"recon", "self", "by-name"},
      {"other", "corr", "other"},
      {"other", "other", ""},
      {"unknown", "corr", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " from " + c.own);
    const Detection* d = named(all, c.name, c.own);
    EXPECT_EQ(d ? d->ID : "", c.want);
  }
  std::vector<Detection> only_rule_id = {{.ID = "self", .RuleID = "r"}, {.ID = "x", .RuleID = "r"}};
  EXPECT_EQ(named(only_rule_id, "r", "self")->ID, "x");
}

TEST(Refs, BareWhenNotFoundOrNotReadable) {
  Detection good = sigmaDetection("whoami", kWhoami);
  good.Name = "whoami";
  good.Settings.Index = "win";
  Detection broken{.ID = "broken", .Name = "broken", .YAML = "title: [\n"};
  std::vector<Ref> refs = Refs({"whoami", "broken", "missing"}, sigma::NewTable({}), {good, broken}, "corr");
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0].Name, "whoami");
  EXPECT_EQ(refs[0].Title, "Whoami");
  ASSERT_TRUE(refs[0].Rule);
  EXPECT_EQ(refs[0].Options.Index, "win");
  EXPECT_FALSE(refs[1].Rule);
  EXPECT_EQ(refs[1].Title, "");
  EXPECT_FALSE(refs[2].Rule);
}

TEST(Convert, SigmaBuiltinAndBroken) {
  sigma::Table t = sigma::NewTable({});
  Detection d = sigmaDetection("whoami", kWhoami);
  sigma::Result r = Convert(t, {}, d);
  EXPECT_TRUE(r.Problems.empty());
  EXPECT_NE(r.Query.find("whoami.exe"), std::string::npos) << r.Query;
  d.Settings.Index = "win";
  EXPECT_EQ(Convert(t, {}, d).Query.rfind("index=win ", 0), 0u) << Convert(t, {}, d).Query;

  Detection absent{.ID = "convert-test-absent", .Kind = "intel", .Title = "Indicator match"};
  EXPECT_EQ(Convert(t, {}, absent).Problems, std::vector<std::string>{"this engine does not provide Indicator match"});

  RegisterBuiltin(Builtin{.ID = "convert-test-present", .Kind = "intel", .Query = [](const Detection& x) {
                            return std::pair<std::string, std::vector<std::string>>{"index=" + x.Settings.Index, {}};
                          }});
  Detection present{.ID = "convert-test-present", .Kind = "intel", .Settings = {.Index = "ioc"}};
  EXPECT_EQ(Convert(t, {}, present).Query, "index=ioc");

  Detection broken{.ID = "b", .YAML = "title: [\n"};
  sigma::Result br = Convert(t, {}, broken);
  ASSERT_EQ(br.Problems.size(), 1u);
  EXPECT_TRUE(br.Query.empty());
}

TEST(SearchID, DefaultAndBuiltin) {
  EXPECT_EQ(SearchID("x"), "sigma-x");
  RegisterBuiltin(Builtin{.ID = "convert-test-sid", .Kind = "intel", .SearchID = "intel-matches"});
  EXPECT_EQ(SearchID("convert-test-sid"), "intel-matches");
}

TEST(Search, NewRecordAndCuts) {
  Detection d = sigmaDetection("whoami", kWhoami);
  d.Title = std::string(250, 't');
  d.Description = std::string(2500, 'd');
  for (int i = 0; i < 40; ++i) d.Attack.push_back("attack.t" + std::to_string(1000 + i));
  d.Actions = {saved::Action{.Type = "slack", .Destination = "sec"}};
  d.Enabled = false;
  sigma::Result r{.Query = "index=* x"};
  saved::Search s = Search(nullptr, "ann", d, r);
  EXPECT_EQ(s.ID, "sigma-whoami");
  EXPECT_EQ(s.Owner, "ann");
  EXPECT_TRUE(s.Shared);
  EXPECT_EQ(s.Title.size(), 200u);
  EXPECT_EQ(s.Description.size(), 2000u);
  EXPECT_EQ(s.Attack.size(), 30u);
  EXPECT_EQ(s.Tags, std::vector<std::string>{"sigma"});
  EXPECT_EQ(s.Query, "index=* x");
  EXPECT_EQ(s.Earliest, "-16m@m");
  EXPECT_EQ(s.Latest, "-1m@m");
  ASSERT_TRUE(s.Schedule);
  EXPECT_EQ(s.Schedule->Cron, "*/15 * * * *");
  EXPECT_FALSE(s.Schedule->Enabled);
  EXPECT_EQ(s.Schedule->TZ, "");
  ASSERT_TRUE(s.Alert);
  EXPECT_EQ(s.Alert->Condition, "results");
  EXPECT_EQ(s.Alert->Severity, "high");
  EXPECT_EQ(s.Alert->ThrottleS, 3600);
  ASSERT_EQ(s.Alert->Actions.size(), 2u);
  EXPECT_EQ(s.Alert->Actions[0].Type, "index");
  EXPECT_EQ(s.Alert->Actions[1].Type, "slack");
  EXPECT_FALSE(s.Alert->Inbox);
  EXPECT_EQ(s.Detection, "whoami");
  EXPECT_FALSE(s.Correlation);
}

TEST(Search, StoredKeepsItsActionsAndOwner) {
  Detection d = sigmaDetection("whoami", kWhoami);
  d.Enabled = true;
  d.Actions = {saved::Action{.Type = "slack", .Destination = "sec"}};
  saved::Search stored{.ID = "sigma-whoami", .Owner = "bob", .Query = "old", .Health = "h",
                       .Alert = saved::Alert{.Actions = {saved::Action{.Type = "email", .To = {"a@b.c"}}}},
                       .Baseline = "kept"};
  saved::Search s = Search(&stored, "ann", d, sigma::Result{.Query = "new"});
  EXPECT_EQ(s.Owner, "bob");
  EXPECT_EQ(s.Baseline, "kept");
  EXPECT_EQ(s.Health, "");
  EXPECT_EQ(s.Query, "new");
  ASSERT_EQ(s.Alert->Actions.size(), 1u);
  EXPECT_EQ(s.Alert->Actions[0].Type, "email");
  EXPECT_TRUE(s.Schedule->Enabled);
}

TEST(Search, InboxOptions) {
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> group;
    std::optional<saved::InboxOptions> want;
  };
  std::vector<Case> cases = {
      {"null", std::nullopt, std::nullopt},
      {"empty", std::vector<std::string>{}, saved::InboxOptions{.Whole = true}},
      {"fields", std::vector<std::string>{"user"}, saved::InboxOptions{.GroupBy = {"user"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Detection d = sigmaDetection("whoami", kWhoami);
    d.Settings.InboxGroupBy = c.group;
    saved::Search s = Search(nullptr, "ann", d, {});
    ASSERT_EQ(s.Alert->Inbox.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(s.Alert->Inbox->Whole, c.want->Whole);
      EXPECT_EQ(s.Alert->Inbox->GroupBy, c.want->GroupBy);
    }
  }
}

}  // namespace
}  // namespace orvanel::detections
