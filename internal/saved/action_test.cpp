/*
 * Pins down how actions are validated: the exact error texts, the stored form, and the wrapping
 * done by ValidateActions. Messages runs a table of refused actions through check and compares
 * whole strings, so rewording an error in action.cpp means changing its row here. Normalises calls
 * validate on the object itself and looks at what is left in it, partly through its JSON. The last
 * test covers the position, the error type and the limit on the number of actions.
 */
#include "internal/saved/action.h"

#include <gtest/gtest.h>

#include "internal/json/json.h"
#include "internal/saved/model.h"

namespace orvanel::saved {
namespace {

// Takes the action by value, so the caller's object stays as it was; tests that look at the
// normalised fields must call validate on it themselves. An empty string means that it passed.
std::string check(Action a) {
  auto st = a.validate();
  return st ? "" : st.error().message();
}

std::vector<std::string> n(size_t count, const std::string& prefix) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i) + "@example.com");
  return out;
}

// Some rows also fix the order of the checks. The first has a bad type and a bad mode and expects
// the mode's message, since the type is judged last. The index rows with a long message or a bad
// limit show that values are checked even where the type would drop them. Sizes sit just past the
// limit, such as 4001, 2001, 201 and 21.
TEST(Action, Messages) {
  // Must match the content and order of kSeverities, which the error lists as it stands.
  std::string sev = "info, low, medium, high, critical";
  struct Case {
    Action a;
    std::string msg;
  } cases[] = {
      {{.Type = "carrier-pigeon", .Mode = "sometimes"}, "mode \"sometimes\": one of once, each_row"},
      {{.Type = "carrier-pigeon"}, "type \"carrier-pigeon\": one of index, webhook, email, slack, teams, pagerduty, chat"},
      {{.Type = "index", .Message = std::string(4001, 'm')}, "the message is longer than 4000 characters"},
      {{.Type = "webhook", .URL = "https://h.example.com", .Message = std::string(4001, 'm')},
       "the message is longer than 4000 characters"},
      {{.Type = "index", .Message = "$alert.nope$"},
       "the message: $alert.nope$ is not one of the alert's values ($alert.<name>$, the names: id, title, "
       "description, severity, condition, count, message, owner, query, earliest, latest, health, host, link, page, "
       "time, group, detection, item, item_link, details)"},
      {{.Type = "index", .Mode = "each_row"},
       "the index action writes one event per firing, with its rows; it has no mode for each row"},
      {{.Type = "pagerduty", .Destination = "pd", .Mode = "each_row"},
       "a PagerDuty action pages once per inbox item, which its dedup key follows; group the inbox by the fields you "
       "want paged on instead of sending for each row"},
      {{.Type = "webhook"}, "a webhook needs a url"},
      {{.Type = "webhook", .URL = "ftp://h.example.com"}, "the url must start with http:// or https://"},
      {{.Type = "webhook", .URL = "https://h.example.com/$alert.id$"},
       "url: tokens go in the query string's values (after the ?), never in the scheme, the host or the path"},
      {{.Type = "webhook", .URL = "https://h.example.com", .BodyFields = {{"severity", "x"}}},
       "body field \"severity\": the body has a field of that name already"},
      {{.Type = "webhook", .URL = "https://h.example.com", .BodyFields = {{"a b", "x"}}},
       "body field \"a b\": not a field name"},
      {{.Type = "webhook", .URL = "https://h.example.com", .BodyFields = {{"team", std::string(2001, 'v')}}},
       "body field \"team\": longer than 2000 characters"},
      {{.Type = "webhook", .URL = "https://h.example.com", .BodyFields = {{"team", "$alert.x$"}}},
       "body field team: $alert.x$ is not one of the alert's values ($alert.<name>$, the names: id, title, "
       "description, severity, condition, count, message, owner, query, earliest, latest, health, host, link, page, "
       "time, group, detection, item, item_link, details)"},
      {{.Type = "email"}, "an email needs a recipient"},
      {{.Type = "email", .To = {" ", ""}}, "an email needs a recipient"},
      {{.Type = "email", .To = n(20, "r"), .Cc = n(1, "c")}, "at most 20 recipients, copies included"},
      {{.Type = "email", .To = {"a@example.com"}, .Subject = std::string(201, 's')},
       "the subject is longer than 200 characters"},
      {{.Type = "email", .To = {"a@example.com"}, .Subject = "$alert.sev$"},
       "the subject: $alert.sev$ is not one of the alert's values ($alert.<name>$, the names: id, title, "
       "description, severity, condition, count, message, owner, query, earliest, latest, health, host, link, page, "
       "time, group, detection, item, item_link, details)"},
      {{.Type = "email", .To = {"$owner$, boss@example.com"}},
       "recipient \"$owner$, boss@example.com\": one address in each entry; put each in its own"},
      {{.Type = "email", .To = {"a@example.com, b@example.com"}},
       "recipient \"a@example.com, b@example.com\": the address goes on after its domain"},
      {{.Type = "email", .To = {"a@example.com"}, .Cc = {"nobody"}}, "copy \"nobody\": the address has no @"},
      {{.Type = "email", .To = {"$alert.x$"}},
       "recipient \"$alert.x$\": $alert.x$ is not one of the alert's values ($alert.<name>$, the names: id, title, "
       "description, severity, condition, count, message, owner, query, earliest, latest, health, host, link, page, "
       "time, group, detection, item, item_link, details)"},
      {{.Type = "slack"}, "a slack action needs a destination: one of those under Settings, Chat and paging"},
      {{.Type = "teams", .Destination = "Ops Room"}, "destination \"Ops Room\": not a destination id"},
      {{.Type = "slack", .Destination = "ops", .Mention = std::string(201, 'm')},
       "the mention is longer than 200 characters"},
      {{.Type = "slack", .Destination = "ops", .Fields = {"a b"}}, "field \"a b\": not a field name"},
      {{.Type = "slack", .Destination = "ops", .Fields = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}},
       "at most 10 fields"},
      {{.Type = "chat", .Destination = "ops", .Rows = 21}, "the rows are 0 to 20"},
      {{.Type = "chat", .Destination = "ops", .Rows = -1}, "the rows are 0 to 20"},
      {{.Type = "chat", .Destination = "ops", .Severities = {"urgent"}}, "severity \"urgent\": one of " + sev},
      {{.Type = "pagerduty", .Destination = "pd", .Resolve = "later"}, "resolve \"later\": one of inbox, clear, never"},
      {{.Type = "index", .Limit = Limits{.MaxPerRun = 1001}}, "the most sends in a run is 1 to 1000 (0 is the default)"},
      {{.Type = "index", .Limit = Limits{.MaxPerRun = -1}}, "the most sends in a run is 1 to 1000 (0 is the default)"},
      {{.Type = "index", .Limit = Limits{.MaxPerHour = 100001}}, "the most sends an hour or a day is 1 to 100000 (0 is none)"},
      {{.Type = "index", .Limit = Limits{.MaxPerDay = -1}}, "the most sends an hour or a day is 1 to 100000 (0 is none)"},
      {{.Type = "email", .To = {"a@example.com"}, .Limit = Limits{.AllowedDomains = {"localhost"}}},
       "allowed domain \"localhost\": a domain name such as example.com"},
  };
  // A failing row prints its action as JSON, since the table has no row names; "?" stands in if it
  // cannot be marshalled.
  for (auto& c : cases) EXPECT_EQ(check(c.a), c.msg) << json::Marshal(c.a).value_or("?");
  Action many{.Type = "webhook", .URL = "https://h.example.com"};
  for (int i = 0; i < 21; ++i) many.BodyFields["f" + std::to_string(i)] = "v";
  // Makes 22 fields. This name is one of kPayloadKeys and would be refused by itself, so getting
  // the count message proves that the count is checked first.
  many.BodyFields["severity"] = "bad, but never looked at";
  EXPECT_EQ(check(many), "at most 20 added body fields");
  Limits domains;
  // The names must differ, because repeats are dropped before the domains are counted; 21 equal
  // ones would pass as one.
  for (int i = 0; i < 21; ++i) domains.AllowedDomains.push_back("d" + std::to_string(i) + ".example.com");
  EXPECT_EQ(check(Action{.Type = "email", .To = {"a@example.com"}, .Limit = domains}), "at most 20 allowed domains");
}

// Each block validates one action and checks what was trimmed, emptied or kept.
TEST(Action, Normalises) {
  Action mail{.Type = "Email", .To = {"  ann@example.com  ", ""}, .Cc = {}};
  // Runs on a copy first so that a failure shows its message; the next line changes the object
  // that the checks read.
  ASSERT_EQ(check(mail), "");
  ASSERT_TRUE(mail.validate());
  EXPECT_EQ(mail.Type, "email");
  EXPECT_EQ(mail.To, (std::vector<std::string>{"ann@example.com"}));
  // Empty fields are left out of the JSON, so the whole string also shows that nothing else was
  // left set.
  EXPECT_EQ(json::Marshal(mail).value(), R"({"type":"email","to":["ann@example.com"]})");

  // The first entry passes without being parsed as an address, as it holds a token. The other two
  // name the same mailbox and both stay.
  Action token{.Type = "email", .To = {"$owner_mail$", "Ann <ann@example.com>", "ann@example.com"}};
  ASSERT_TRUE(token.validate());
  EXPECT_EQ(token.To.size(), 3u);  // repeats stay

  // Exactly at the limit: 20 recipients and no copies.
  Action twenty{.Type = "email", .To = n(20, "r")};
  EXPECT_TRUE(twenty.validate());

  // Fills fields that an index action does not keep, all with valid values, so that they reach the
  // branch that empties them. "once" turns into the empty mode, leaving the type alone in the
  // JSON.
  Action index{.Type = "index", .URL = "https://x.example.com", .To = {"a@example.com"}, .Subject = "s",
               .AttachCSV = true, .Mode = "once", .Message = "m", .Limit = Limits{.MaxPerRun = 5}};
  ASSERT_TRUE(index.validate());
  EXPECT_EQ(json::Marshal(index).value(), R"({"type":"index"})");

  Action hook{.Type = "webhook", .URL = " https://h.example.com/x?id=$alert.id$ ", .URLSet = true, .Message = "hi",
              .BodyFields = {{"team", "$owner$"}},
              .Limit = Limits{.MaxPerHour = 10, .AllowedDomains = {"example.com"}}};
  ASSERT_EQ(check(hook), "");
  ASSERT_TRUE(hook.validate());
  EXPECT_EQ(hook.URL, "https://h.example.com/x?id=$alert.id$");
  EXPECT_FALSE(hook.URLSet);
  EXPECT_EQ(hook.Message, "");
  // MaxPerHour keeps the limits in place, while the domains, which are for email only, are
  // emptied.
  ASSERT_TRUE(hook.Limit);
  EXPECT_TRUE(hook.Limit->AllowedDomains.empty());

  // Limits with nothing set are dropped, so they are stored just like no limits.
  Action zero{.Type = "email", .To = {"a@example.com"}, .Limit = Limits{}};
  ASSERT_TRUE(zero.validate());
  EXPECT_FALSE(zero.Limit.has_value());

  // The first entry becomes example.com, which makes the third a repeat. Sorting then puts
  // b.example.org in front.
  Action dom{.Type = "email", .To = {"a@example.com"},
             .Limit = Limits{.AllowedDomains = {" @Example.COM ", "b.example.org", "example.com"}}};
  ASSERT_TRUE(dom.validate());
  EXPECT_EQ(dom.Limit->AllowedDomains, (std::vector<std::string>{"b.example.org", "example.com"}));

  // The destination is trimmed, a pagerduty action keeps no mention, and "inbox" is stored as
  // empty because it is the default.
  Action pd{.Type = "pagerduty", .Destination = " pd ", .Mention = "@here", .Resolve = "inbox"};
  ASSERT_TRUE(pd.validate());
  EXPECT_EQ(pd.Destination, "pd");
  EXPECT_EQ(pd.Mention, "");
  EXPECT_EQ(pd.Resolve, "");
  // Lowercased and kept, as it differs from the default.
  Action never{.Type = "pagerduty", .Destination = "pd", .Resolve = "Never"};
  ASSERT_TRUE(never.validate());
  EXPECT_EQ(never.Resolve, "never");
  // "clear" is a valid value, so there is no error, but only pagerduty keeps it.
  Action slack{.Type = "slack", .Destination = "ops", .Resolve = "clear", .Cc = {"x@example.com"},
               .BodyFields = {{"a", "b"}}};
  ASSERT_TRUE(slack.validate());
  EXPECT_EQ(slack.Resolve, "");
  EXPECT_TRUE(slack.Cc.empty());
  EXPECT_TRUE(slack.BodyFields.empty());

  // Alphabetical order would put critical first; the expected result follows kSeverities, with the
  // repeat gone.
  Action sev{.Type = "chat", .Destination = "ops", .Severities = {"critical", "info", "info"}};
  ASSERT_TRUE(sev.validate());
  EXPECT_EQ(sev.Severities, (std::vector<std::string>{"info", "critical"}));
  // All five severities, in any order, collapse to the empty list.
  Action all{.Type = "chat", .Destination = "ops", .Severities = {"high", "info", "low", "critical", "medium"}};
  ASSERT_TRUE(all.validate());
  EXPECT_TRUE(all.Severities.empty());
  EXPECT_EQ(kPayloadKeys.size(), 25u);
}

TEST(Action, ValidateActions) {
  auto ok = ValidateActions({Action{.Type = " INDEX "}});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0].Type, "index");
  EXPECT_TRUE(ValidateActions({})->empty());
  // The first action is valid, so the error has to carry the number 2, counted from 1.
  auto bad = ValidateActions({Action{.Type = "index"}, Action{.Type = "email"}});
  ASSERT_FALSE(bad);
  // Unlike the plain error of Action::validate, this one must be recognisable as a
  // ValidationError.
  ASSERT_NE(AsValidationError(bad.error()), nullptr);
  EXPECT_EQ(bad.error().message(), "action 2: an email needs a recipient");
  // Default actions have an empty type and would each fail, so this message shows that the count
  // is checked before any action.
  auto many = ValidateActions(std::vector<Action>(11));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "at most 10 actions");
}

}  // namespace
}  // namespace orvanel::saved
