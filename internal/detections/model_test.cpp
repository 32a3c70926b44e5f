/*
 * Pins down, mostly through tables of cases, how a detection's stored settings combine with its
 * rule and any built-in entry into the settings its search runs under, and what is refused or
 * tidied on the way. Expected JSON and nearly all error sentences are compared as exact text, so a
 * change of wording or field order fails here. The rule text kRule feeds the parsing tests, which
 * carry on into fill.
 */
#include "internal/detections/model.h"

#include <gtest/gtest.h>

#include "internal/json/json.h"
#include "internal/state/json_helpers.h"

namespace orvanel::detections {
namespace {

sigma::Correlation corr(int64_t seconds, std::vector<std::string> group_by) {
  sigma::Correlation c;
  c.Type = "event_count";
  c.Rules = {"a"};
  c.Seconds = seconds;
  c.Timespan = "x";
  c.GroupBy = std::move(group_by);
  return c;
}

// Earliest reaches back one period, plus the correlation's span rounded up to whole minutes, plus
// the minute by which Latest lags. For 90 seconds every 15 minutes that is 2 + 15 + 1, so -18m@m;
// for an hour every 5 minutes, 60 + 5 + 1 gives -66m@m.
TEST(Effective, Defaults) {
  struct Case {
    std::string name;
    Detection d;
    int every;
    std::string cron, earliest, severity;
    int64_t throttle;
    std::vector<std::string> throttle_fields;
    // Null and an empty list are different results: null when neither a correlation nor a setting
    // gives a group, empty when the one that applies names no fields.
    std::optional<std::vector<std::string>> inbox;
  };
  // Two more than kMaxGroupFields: the throttle is expected to keep all seven, while the inbox
  // group is cut to the first five.
  std::vector<std::string> seven = {"a", "b", "c", "d", "e", "f", "g"};
  std::vector<Case> cases = {
      {"no settings", {.Level = "high"}, 15, "*/15 * * * *", "-16m@m", "high", 3600, {"host"}, std::nullopt},
      {"hour correlation every 5",
       {.Correlation = corr(3600, {"user"}), .Settings = {.Every = 5}},
       5, "*/5 * * * *", "-66m@m", "medium", 3600, {"user"}, std::vector<std::string>{"user"}},
      {"90 s correlation every 15", {.Correlation = corr(90, {})}, 15, "*/15 * * * *", "-18m@m", "medium", 3600, {},
       std::vector<std::string>{}},
      {"seven group fields", {.Correlation = corr(60, seven)}, 15, "*/15 * * * *", "-17m@m", "medium", 3600, seven,
       std::vector<std::string>{"a", "b", "c", "d", "e"}},
      {"throttle 0 stays", {.Settings = {.ThrottleS = 0}}, 15, "*/15 * * * *", "-16m@m", "medium", 0, {"host"},
       std::nullopt},
      {"capital level", {.Level = "High"}, 15, "*/15 * * * *", "-16m@m", "medium", 3600, {"host"}, std::nullopt},
      {"informational", {.Level = "informational"}, 15, "*/15 * * * *", "-16m@m", "info", 3600, {"host"},
       std::nullopt},
      {"every day", {.Settings = {.Every = 1440}}, 1440, "0 0 * * *", "-1441m@m", "medium", 3600, {"host"},
       std::nullopt},
      {"every hour", {.Settings = {.Every = 60}}, 60, "0 * * * *", "-61m@m", "medium", 3600, {"host"}, std::nullopt},
      {"every 4 hours", {.Settings = {.Every = 240}}, 240, "0 */4 * * *", "-241m@m", "medium", 3600, {"host"},
       std::nullopt},
      {"own fields and empty inbox group",
       {.Settings = {.Severity = "low", .ThrottleFields = std::vector<std::string>{}, .InboxGroupBy =
                                                                                          std::vector<std::string>{}}},
       15, "*/15 * * * *", "-16m@m", "low", 3600, {}, std::vector<std::string>{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Effective e = c.d.Effective();
    EXPECT_EQ(e.Every, c.every);
    EXPECT_EQ(e.Cron, c.cron);
    EXPECT_EQ(e.Earliest, c.earliest);
    EXPECT_EQ(e.Latest, "-1m@m");
    EXPECT_EQ(e.Severity, c.severity);
    EXPECT_EQ(e.ThrottleS, c.throttle);
    EXPECT_EQ(e.ThrottleFields, c.throttle_fields);
    EXPECT_EQ(e.InboxGroupBy, c.inbox);
  }
}

// With no correlation the group is null, not an empty list. The empty index and field map are
// still written, because the mapping of Effective omits nothing.
TEST(Effective, WrittenWithEveryFieldAndNullGroup) {
  auto text = json::Marshal(Detection{}.Effective());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"every":15,"cron":"*/15 * * * *","earliest":"-16m@m","latest":"-1m@m","severity":"medium",)"
            R"("throttle_s":3600,"throttle_fields":["host"],"index":"","fields":{},"inbox_group_by":null})");
}

// A built-in's own period and throttle fields take the place of the general defaults, 15 minutes
// and host. The entry goes into the process-wide registry, so its id must stay distinct from those
// of other tests.
TEST(Effective, BuiltinDefaults) {
  RegisterBuiltin(Builtin{.ID = "model-test-builtin", .Kind = "test", .Every = 60,
                          .ThrottleFields = std::vector<std::string>{"src"}});
  Detection d{.ID = "model-test-builtin", .Kind = "test"};
  Effective e = d.Effective();
  EXPECT_EQ(e.Every, 60);
  EXPECT_EQ(e.ThrottleFields, std::vector<std::string>{"src"});
  // A stored period outranks the built-in's 60; the 0 held until here let the 60 through.
  d.Settings.Every = 5;
  EXPECT_EQ(d.Effective().Every, 5);
}

TEST(Settings, Check) {
  struct Case {
    std::string name;
    Settings in;
    // A question mark means the input must be refused, but its sentence is not compared.
    std::string err;  // empty: accepted
  };
  std::map<std::string, std::string> many;
  // f0 to f100 are 101 valid names, one more than kMaxRenames, so only the count can cause the
  // refusal.
  for (int i = 0; i < 101; ++i) many["f" + std::to_string(i)] = "g";
  std::vector<Case> cases = {
      {"every 7", {.Every = 7}, "the schedule is every 5, 10, 15, 30 or 60 minutes, 4 hours or a day"},
      {"every 1440", {.Every = 1440}, ""},
      {"severity", {.Severity = "urgent"}, R"(severity "urgent": one of info, low, medium, high, critical)"},
      {"throttle -1", {.ThrottleS = -1}, "the throttle is 0 to 2592000 seconds"},
      {"throttle 2592001", {.ThrottleS = 2592001}, "the throttle is 0 to 2592000 seconds"},
      {"throttle 2592000", {.ThrottleS = 2592000}, ""},
      {"six throttle fields", {.ThrottleFields = std::vector<std::string>{"a", "b", "c", "d", "e", "f"}},
       "at most 5 throttle fields"},
      {"bad throttle field", {.ThrottleFields = std::vector<std::string>{" 1x "}},
       R"(throttle field "1x": not a field name)"},
      {"six inbox fields", {.InboxGroupBy = std::vector<std::string>{"a", "b", "c", "d", "e", "f"}},
       "at most 5 inbox group fields"},
      {"bad inbox field", {.InboxGroupBy = std::vector<std::string>{"a b"}},
       R"(inbox group field "a b": not a field name)"},
      {"bad index", {.Index = "web, ../x"}, "?"},
      {"101 renames", {.Fields = many}, "at most 100 field renames on one rule"},
      {"rename to a b", {.Fields = {{"Image", "a b"}}},
       R"(field "Image" to "a b": a field name is letters, digits and _ . : @ -)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Check rewrites the object it is called on, so it runs on a copy of the const case.
    Settings s = c.in;
    auto st = s.Check();
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    ASSERT_NE(AsValidationError(st.error()), nullptr);
    EXPECT_EQ(base::CategoryOf(st.error()), base::Category::kValidation);
    if (c.err != "?") {
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
}

// The second host equals the first once trimmed, so it is dropped, as is the empty name. A rename
// to a blank target is removed rather than refused.
TEST(Settings, CheckNormalises) {
  Settings s{.Severity = "  HIGH ",
             .ThrottleFields = std::vector<std::string>{"host", " host ", ""},
             .Index = "  web ",
             .Fields = {{"Image", "  "}}};
  ASSERT_TRUE(s.Check());
  EXPECT_EQ(s.Severity, "high");
  EXPECT_EQ(s.ThrottleFields, std::vector<std::string>{"host"});
  EXPECT_EQ(s.Index, "web");
  EXPECT_TRUE(s.Fields.empty());
  auto text = json::Marshal(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"severity":"high","throttle_fields":["host"],"index":"web"})");
}

// Ends with exactly one newline, the form Parse gives back, so a separator or a comment can be
// appended as a line of its own. Only the two tags starting with "attack." are to reach
// Detection::Attack.
const std::string kRule = R"(title: Whoami
id: 1e7d6d8a-e0de-5b72-fa2c-c950f5a8a5f3
tags: [attack.execution, attack.t1059, car.2016]
logsource: {product: windows, category: process_creation}
detection:
  selection:
    Image|endswith: '\whoami.exe'
  condition: selection
level: medium
)";

TEST(Parse, Sizes) {
  // The filler sits in a YAML comment, so the rule itself stays the same and only the length
  // decides: 65536 bytes pass, 65537 do not.
  std::string pad = kRule + "# ";
  std::string at_limit = pad + std::string(kMaxRuleBytes - pad.size(), 'x');
  ASSERT_EQ(at_limit.size(), 65536u);
  auto p = Parse(at_limit);
  EXPECT_TRUE(p) << p.error().message();
  auto over = Parse(at_limit + "x");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "the rule is larger than 64 KiB");
}

TEST(Parse, OneDocument) {
  auto two = Parse(kRule + "---\n" + kRule);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "one rule at a time: this text holds 2 documents");
  auto empty = Parse("");
  ASSERT_FALSE(empty);
  EXPECT_FALSE(empty.error().message().empty());
  auto p = Parse("\n\n" + kRule + "\n\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Text, kRule);
  Detection d;
  fill(d, p->Rule, p->Text);
  EXPECT_EQ(d.RuleID, "1e7d6d8a-e0de-5b72-fa2c-c950f5a8a5f3");
  EXPECT_EQ(d.Attack, (std::vector<std::string>{"attack.execution", "attack.t1059"}));
  EXPECT_EQ(d.YAML, kRule);
  EXPECT_EQ(d.Logsource.Product, "windows");
}

TEST(NewID, CutAndSuffix) {
  std::string title(60, 'a');
  // The cut to 50 characters comes before the suffix, so a suffixed id is longer, 52 here.
  // Numbering starts at 2 and goes on past ids already taken.
  std::string id = newID(title, {});
  EXPECT_EQ(id, std::string(50, 'a'));
  EXPECT_EQ(newID(title, {id}), id + "-2");
  EXPECT_EQ(newID(title, {id, id + "-2"}), id + "-3");
  // A cut that ends on a separator drops it.
  std::string dashed = std::string(49, 'b') + " c" + std::string(20, 'd');
  // The title's space becomes a dash in position 50, so the cut would end on it; 49 characters
  // remain.
  EXPECT_EQ(newID(dashed, {}), std::string(49, 'b'));
  EXPECT_EQ(newID("Whoami Recon!", {}), "whoami-recon");
}

// A throttle of 0 is written because the optional is set, while empty strings and lists are left
// out. Version has no entry in the JSON mapping, so its text must not appear. Fractions of a
// second are written only when there are some.
TEST(Detection, DocumentForm) {
  Detection d{.ID = "x",
              .Title = "T",
              .Settings = {.ThrottleS = 0},
              .CreatedAt = absl::FromUnixMillis(1700000000123),
              .UpdatedAt = absl::FromUnixMillis(1700000000000),
              .Version = "never written"};
  auto text = state::Marshal(d);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "id": "x",
  "title": "T",
  "logsource": {},
  "enabled": false,
  "settings": {
    "throttle_s": 0
  },
  "created_at": "2023-11-14T22:13:20.123Z",
  "updated_at": "2023-11-14T22:13:20Z"
}
)");
  Detection back;
  ASSERT_TRUE(json::Unmarshal(*text, &back));
  EXPECT_EQ(back.Settings.ThrottleS, std::optional<int64_t>(0));
  EXPECT_EQ(back.CreatedAt, d.CreatedAt);
  // Writing the copy that was read back must give the same bytes, so loading and saving alone does
  // not alter a document.
  EXPECT_EQ(*state::Marshal(back), *text);
}

// A value sent as false or "" must overwrite the stored one, while an absent one must leave it
// alone. The optionals carry that difference.
TEST(Change, AbsentAndPresentTold) {
  Change c;
  ASSERT_TRUE(json::Unmarshal(R"({"enabled": false, "notes": "", "updated_at": "2024-01-01T00:00:00.5Z"})", &c));
  EXPECT_EQ(c.Enabled, std::optional<bool>(false));
  EXPECT_EQ(c.Notes, std::optional<std::string>(""));
  EXPECT_FALSE(c.Settings);
  EXPECT_FALSE(c.YAML);
  EXPECT_EQ(c.UpdatedAt, absl::FromUnixMillis(1704067200500));
}

TEST(Errors, Kinds) {
  base::Error r = Refused("Whoami", {"a", "b"});
  EXPECT_EQ(r.message(), "Whoami cannot run here: a; b");
  ASSERT_NE(AsRefusedError(r.Wrapped("ctx")), nullptr);
  EXPECT_EQ(AsRefusedError(r)->Problems.size(), 2u);
  EXPECT_EQ(base::CategoryOf(r), base::Category::kValidation);
  // Both error types share the kValidation category, so only the detail type tells them apart.
  EXPECT_EQ(AsValidationError(r), nullptr);
  EXPECT_EQ(base::CategoryOf(base::Error(ErrNoSuchDetection)), base::Category::kNotFound);
  EXPECT_EQ(base::CategoryOf(base::Error(ErrDetectionChanged)), base::Category::kConflict);
}

// A length of 57 leaves seven characters for a suffix after the 50 that newID keeps of a title.
TEST(IsID, Pattern) {
  EXPECT_TRUE(IsID("a"));
  EXPECT_TRUE(IsID(std::string(57, 'a')));
  EXPECT_FALSE(IsID(std::string(58, 'a')));
  EXPECT_FALSE(IsID("../x"));
  EXPECT_FALSE(IsID("-a"));
  EXPECT_FALSE(IsID("A"));
}

}  // namespace
}  // namespace orvanel::detections
