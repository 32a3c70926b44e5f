#include "internal/destinations/destinations.h"

#include <array>

#include <gtest/gtest.h>

#include "internal/json/json.h"
#include "internal/state/files.h"
#include "internal/state/json_helpers.h"
#include "internal/testutil/testutil.h"

namespace orvanel::destinations {
namespace {

constexpr std::string_view kHook = "https://hooks.example.com/services/T0/B0/HOOKSECRET";
constexpr std::string_view kToken = "xoxb-1-TOKENSECRET";
constexpr std::string_view kKey = "ROUTINGKEYSECRET0123456789abcdef";

secrets::Key testKey() {
  std::array<uint8_t, secrets::kKeySize> raw;
  raw.fill(7);
  return secrets::Key::FromBytes(raw);
}

Destination slackHook(std::string name = "Ops alerts") {
  return {.Name = std::move(name), .Type = "slack", .URL = std::string(kHook)};
}
Destination slackBot(std::string channel) {
  return {.Name = "Bot", .Type = "slack", .Mode = "bot", .Channel = std::move(channel), .Token = std::string(kToken)};
}
Destination pager() { return {.Name = "Pager", .Type = "pagerduty", .RoutingKey = std::string(kKey)}; }
Destination chat() { return {.Name = "Chat", .Type = "chat", .URL = "https://chat.example.com/hook/x"}; }

TEST(Validate, RefusesWithTheSentenceAndNormalises) {
  struct Case {
    std::string name;
    Destination in;
    std::string err;  // empty: valid
    std::function<void(const Destination&)> check;
  };
  auto sev = [](std::vector<std::string> s) {
    Destination d = slackHook();
    d.Severities = std::move(s);
    return d;
  };
  auto rate = [](int64_t n) {
    Destination d = slackHook();
    d.PerMinute = n;
    return d;
  };
  auto retries = [](int64_t n) {
    Destination d = slackHook();
    d.Retries = n;
    return d;
  };
  std::vector<Case> cases = {
      {"name of 80 bytes", slackHook(testutil::Repeat("a", 80)), "", nullptr},
      {"name of 81 bytes", slackHook(testutil::Repeat("a", 81)), "a name of 1 to 80 characters is required", nullptr},
      {"name of 27 three-byte characters", slackHook(testutil::Repeat("€", 27)), "a name of 1 to 80 characters is required",
       nullptr},
      {"blank name", slackHook("   "), "a name of 1 to 80 characters is required", nullptr},
      {"bad id", Destination{.ID = "Ops", .Name = "x", .Type = "slack", .URL = std::string(kHook)},
       "id \"Ops\": lower-case letters, digits and dashes, up to 63", nullptr},
      {"description of 501 bytes",
       Destination{.Name = "x", .Type = "slack", .Description = testutil::Repeat("d", 501), .URL = std::string(kHook)},
       "the description is longer than 500 characters", nullptr},
      {"unknown type", Destination{.Name = "x", .Type = "Mail"},
       "type \"mail\": one of slack, teams, pagerduty, chat", nullptr},
      {"type and mode normalised", Destination{.Name = "x", .Type = "Slack ", .URL = std::string(kHook)}, "",
       [](const Destination& d) {
         EXPECT_EQ(d.Type, "slack");
         EXPECT_EQ(d.Mode, "webhook");
       }},
      {"webhook without URL", Destination{.Name = "x", .Type = "slack"},
       "a Slack incoming webhook needs its URL (https://hooks.slack.com/services/...)", nullptr},
      {"webhook URL not http", Destination{.Name = "x", .Type = "slack", .URL = "ftp://h/x"},
       "the webhook URL: the url must start with http:// or https://", nullptr},
      {"unknown mode", Destination{.Name = "x", .Type = "slack", .Mode = "RTM"},
       "Slack's mode \"rtm\": webhook or bot", nullptr},
      {"bot without token", Destination{.Name = "x", .Type = "slack", .Mode = "bot", .Channel = "#ops"},
       "a Slack bot needs its token (xoxb-...)", nullptr},
      {"token with a space", Destination{.Name = "x", .Type = "slack", .Mode = "bot", .Channel = "#ops", .Token = "a b"},
       "the bot token has spaces in it", nullptr},
      {"channel General", slackBot("General"), "", [](const Destination& d) { EXPECT_EQ(d.Channel, "#general"); }},
      {"channel id stays", slackBot("C0123ABCD"), "", [](const Destination& d) { EXPECT_EQ(d.Channel, "C0123ABCD"); }},
      {"channel #General", slackBot("#General"), "channel \"#General\": #name, or its id (C0123ABCD)", nullptr},
      {"empty channel", slackBot(""), "channel \"\": #name, or its id (C0123ABCD)", nullptr},
      {"public API base dropped",
       Destination{.Name = "x", .Type = "slack", .Mode = "bot", .Channel = "#ops", .APIURL = "https://slack.com/api/",
                   .URL = std::string(kHook), .Token = std::string(kToken)},
       "",
       [](const Destination& d) {
         EXPECT_EQ(d.APIURL, "");
         EXPECT_EQ(d.URL, "") << "a bot never keeps a URL";
       }},
      {"own API URL kept without slash",
       Destination{.Name = "x", .Type = "slack", .Mode = "bot", .Channel = "#ops", .APIURL = "http://127.0.0.1:9/api//",
                   .Token = std::string(kToken)},
       "", [](const Destination& d) { EXPECT_EQ(d.APIURL, "http://127.0.0.1:9/api"); }},
      {"teams drops token and region",
       Destination{.Name = "x", .Type = "teams", .Region = "eu", .URL = "https://t.example.com/w", .Token = "tok"}, "",
       [](const Destination& d) {
         EXPECT_EQ(d.Token, "");
         EXPECT_EQ(d.Region, "");
         EXPECT_EQ(d.Mode, "");
       }},
      {"teams without URL", Destination{.Name = "x", .Type = "teams"},
       "a Teams workflow needs its webhook URL (the one the workflow's trigger gives)", nullptr},
      {"pagerduty region us", pager(), "", [](const Destination& d) { EXPECT_EQ(d.Region, "us"); }},
      {"pagerduty without key", Destination{.Name = "x", .Type = "pagerduty"},
       "PagerDuty needs the integration key of an Events API v2 integration", nullptr},
      {"routing key of 31", Destination{.Name = "x", .Type = "pagerduty", .RoutingKey = testutil::Repeat("a", 31)},
       "the integration key is 32 letters and digits", nullptr},
      {"custom without endpoint", Destination{.Name = "x", .Type = "pagerduty", .Region = "custom", .RoutingKey = std::string(kKey)},
       "the events URL: the url must start with http:// or https://", nullptr},
      {"unknown region", Destination{.Name = "x", .Type = "pagerduty", .Region = "ap", .RoutingKey = std::string(kKey)},
       "region \"ap\": us, eu or custom", nullptr},
      {"chat format TEXT", Destination{.Name = "x", .Type = "chat", .Format = "TEXT", .URL = "https://c.example.com/h"},
       "", [](const Destination& d) { EXPECT_EQ(d.Format, "text"); }},
      {"chat format default", chat(), "", [](const Destination& d) { EXPECT_EQ(d.Format, "slack"); }},
      {"chat format unknown", Destination{.Name = "x", .Type = "chat", .Format = "md", .URL = "https://c.example.com/h"},
       "format \"md\": slack or text", nullptr},
      {"chat without URL", Destination{.Name = "x", .Type = "chat"}, "a chat webhook needs its URL", nullptr},
      {"severities sorted and deduplicated", sev({" High", "high", "", "low"}), "",
       [](const Destination& d) { EXPECT_EQ(d.Severities, (std::vector<std::string>{"low", "high"})); }},
      {"all five severities", sev({"critical", "info", "low", "medium", "high"}), "",
       [](const Destination& d) { EXPECT_TRUE(d.Severities.empty()); }},
      {"unknown severity", sev({"Urgent"}), "severity \"urgent\": one of info, low, medium, high, critical", nullptr},
      {"rate 600", rate(600), "", [](const Destination& d) { EXPECT_EQ(d.PerMinute, 600); }},
      {"rate 601", rate(601), "the rate limit is 1 to 600 messages a minute", nullptr},
      {"rate -1", rate(-1), "the rate limit is 1 to 600 messages a minute", nullptr},
      {"rate 30 stored as 0", rate(30), "", [](const Destination& d) { EXPECT_EQ(d.PerMinute, 0); }},
      {"retries 0", retries(0), "", [](const Destination& d) { EXPECT_EQ(d.Retries, 0); }},
      {"retries 5", retries(5), "", nullptr},
      {"retries 6", retries(6), "the retries are 0 to 5", nullptr},
      {"retries -1", retries(-1), "the retries are 0 to 5", nullptr},
      {"follow true absent", [] { auto d = slackHook(); d.Follow = true; return d; }(), "",
       [](const Destination& d) { EXPECT_FALSE(d.Follow.has_value()); }},
      {"follow false stays", [] { auto d = slackHook(); d.Follow = false; return d; }(), "",
       [](const Destination& d) { EXPECT_EQ(d.Follow, false); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.in.Validate();
    if (c.err.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      if (c.check) c.check(c.in);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
      ASSERT_NE(AsValidationError(st.error()), nullptr);
      EXPECT_EQ(AsValidationError(st.error())->Msg, c.err);
    }
  }
}

TEST(ViewAndTarget, HideEverySecret) {
  Destination bot = slackBot("#ops");
  ASSERT_TRUE(bot.Validate());
  Destination pd = pager();
  ASSERT_TRUE(pd.Validate());
  Destination eu = pager();
  eu.Region = "eu";
  ASSERT_TRUE(eu.Validate());
  Destination hook = slackHook();
  ASSERT_TRUE(hook.Validate());

  struct Case {
    Destination d;
    std::string target, hint;
    bool set;
  } cases[] = {
      {bot, "Bot (Slack #ops)", "https://slack.com", true},
      {pd, "Pager (PagerDuty https://events.pagerduty.com)", "https://events.pagerduty.com", true},
      {eu, "Pager (PagerDuty https://events.eu.pagerduty.com)", "https://events.eu.pagerduty.com", true},
      {hook, "Ops alerts (Slack https://hooks.example.com)", "https://hooks.example.com", true},
      {Destination{.Name = "Empty", .Type = "teams"}, "Empty (Microsoft Teams webhook)", "", false},
  };
  for (const auto& c : cases) {
    View v = MakeView(c.d);
    EXPECT_EQ(v.Target, c.target);
    EXPECT_EQ(v.Hint, c.hint);
    EXPECT_EQ(v.SecretSet, c.set);
    std::string text = json::Encode(ToJSON(v));
    for (std::string_view key : {"\"url\"", "\"token\"", "\"routing_key\"", "HOOKSECRET", "TOKENSECRET", "ROUTINGKEY"}) {
      EXPECT_EQ(text.find(key), std::string::npos) << key << " in " << text;
    }
    EXPECT_NE(text.find("\"type_name\""), std::string::npos);
  }
}

class DestStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = state::OpenFiles(dir_.path());
    ASSERT_TRUE(st) << st.error().message();
    files_ = std::move(*st);
  }
  Store& store(secrets::Key key = testKey()) {
    store_ = std::make_unique<Store>();
    store_->State = files_.get();
    store_->Key = key;
    store_->Now = [this] { return clock_; };
    return *store_;
  }
  std::string raw() {
    auto doc = files_->Read(kDocument);
    return doc ? doc->data : "";
  }

  testutil::TempDir dir_{"destinations"};
  std::unique_ptr<state::Files> files_;
  std::unique_ptr<Store> store_;
  base::Time clock_ = absl::FromUnixMillis(1765000000123) + absl::Microseconds(456);
};

TEST_F(DestStore, CreateMakesIdsFromTheNameAndSealsSecrets) {
  Store& s = store();
  auto a = s.Create("ann", slackHook("Ops alerts"));
  ASSERT_TRUE(a) << a.error().message();
  auto b = s.Create("bob", slackHook("Ops alerts"));
  ASSERT_TRUE(b);
  auto c = s.Create("ann", Destination{.Name = "!!!", .Type = "pagerduty", .RoutingKey = std::string(kKey)});
  ASSERT_TRUE(c);
  auto d = s.Create("ann", slackHook("search"));
  ASSERT_TRUE(d);
  EXPECT_EQ(a->ID, "ops-alerts");
  EXPECT_EQ(b->ID, "ops-alerts-2");
  EXPECT_EQ(c->ID, "pagerduty");
  EXPECT_EQ(d->ID, "search");
  EXPECT_EQ(a->CreatedAt, absl::FromUnixMillis(1765000000123)) << "whole milliseconds";
  EXPECT_EQ(a->CreatedBy, "ann");
  EXPECT_EQ(a->URL, kHook) << "records handed back hold secrets in clear";

  auto taken = s.Create("ann", Destination{.ID = "ops-alerts", .Name = "x", .Type = "slack", .URL = std::string(kHook)});
  ASSERT_FALSE(taken);
  EXPECT_TRUE(base::Is(taken.error(), kErrDestinationExists));

  std::string doc = raw();
  EXPECT_EQ(doc.find("HOOKSECRET"), std::string::npos);
  EXPECT_EQ(doc.find(kKey), std::string::npos);
  EXPECT_NE(doc.find("\"url\": \"enc:v1:"), std::string::npos);
  // Sorted by id in the document; by name in List.
  EXPECT_LT(doc.find("\"ops-alerts\""), doc.find("\"pagerduty\""));
  auto list = s.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].Name, "!!!");
  EXPECT_EQ((*list)[1].URL, kHook);
}

TEST_F(DestStore, AtMostTwoHundred) {
  std::vector<Destination> many;
  for (int i = 0; i < kMaxDestinations; ++i) {
    Destination d = slackHook();
    d.ID = fmt::format("d{}", i);
    many.push_back(d);
  }
  ASSERT_TRUE(state::Put(*files_, kDocument, many));
  auto r = store().Create("ann", slackHook());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "at most 200 destinations");
  EXPECT_NE(AsValidationError(r.error()), nullptr);
}

TEST_F(DestStore, UpdateKeepsTypeAndBlankSecrets) {
  Store& s = store();
  ASSERT_TRUE(s.Create("ann", slackBot("#ops")));
  clock_ += absl::Seconds(5);
  auto u = s.Update("bob", Destination{.ID = "bot", .Name = "Bot 2", .Mode = "bot", .Channel = "#sec", .Token = "  "});
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->Type, "slack");
  EXPECT_EQ(u->Token, kToken);
  EXPECT_EQ(u->UpdatedBy, "bob");
  EXPECT_EQ(u->CreatedBy, "ann");
  EXPECT_GT(u->UpdatedAt, u->CreatedAt);
  auto got = s.Get("bot");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Channel, "#sec");
  EXPECT_EQ(got->Token, kToken);

  auto other = s.Update("bob", Destination{.ID = "bot", .Name = "x", .Type = "teams"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "a destination's type does not change; make a new one");
  auto missing = s.Update("bob", Destination{.ID = "nope", .Name = "x"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), kErrNoSuchDestination));
}

TEST_F(DestStore, DeleteRemovesTheLogAndUnknownWritesNothing) {
  Store& s = store();
  ASSERT_TRUE(s.Create("ann", slackHook()));
  std::string before = files_->Stat(kDocument).value_or("?");
  auto gone = s.Delete("nope");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "no such destination");
  EXPECT_EQ(files_->Stat(kDocument).value_or("?"), before);

  ASSERT_TRUE(files_->Write(LogDocument("ops-alerts"), "[]\n", state::kAnyVersion));
  ASSERT_TRUE(s.Delete("ops-alerts"));
  EXPECT_EQ(files_->Stat(LogDocument("ops-alerts")).value_or("?"), "");
  EXPECT_EQ(raw(), "[]\n") << "the last one leaves an empty array";
  ASSERT_TRUE(s.Create("ann", slackHook("Never used")));
  EXPECT_TRUE(s.Delete("never-used")) << "no delivery log is no error";
}

TEST_F(DestStore, SealedDocumentWithoutKeyFailsEveryOperationButProbe) {
  ASSERT_TRUE(store().Create("ann", slackHook()));
  Store& nokey = store(secrets::Key());
  auto list = nokey.List();
  ASSERT_FALSE(list);
  EXPECT_TRUE(base::Is(list.error(), secrets::kErrValueEncrypted));
  EXPECT_TRUE(list.error().message().starts_with("destinations.json: ops-alerts: ")) << list.error().message();
  EXPECT_FALSE(nokey.Get("ops-alerts"));
  EXPECT_FALSE(nokey.Create("ann", chat()));
  EXPECT_FALSE(nokey.Update("ann", Destination{.ID = "ops-alerts", .Name = "x"}));
  EXPECT_FALSE(nokey.Delete("ops-alerts"));
  Destination probe = slackHook();
  probe.ID = "ops-alerts";
  auto p = nokey.Probe(probe);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->URL, kHook);
}

TEST_F(DestStore, WithoutKeySecretsAreWrittenInClearAndReadBack) {
  Store& s = store(secrets::Key());
  ASSERT_TRUE(s.Create("ann", chat()));
  EXPECT_NE(raw().find("https://chat.example.com/hook/x"), std::string::npos);
  auto got = s.Get("chat");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->URL, "https://chat.example.com/hook/x");
}

TEST_F(DestStore, ProbeCompletesFromTheStoredDestination) {
  Store& s = store();
  ASSERT_TRUE(s.Create("ann", pager()));
  auto p = s.Probe(Destination{.ID = "pager", .Name = "Pager", .Region = "EU"});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Type, "pagerduty");
  EXPECT_EQ(p->RoutingKey, kKey);
  EXPECT_EQ(p->Region, "eu");
  // Another type takes nothing from the stored one.
  auto other = s.Probe(Destination{.ID = "pager", .Name = "Pager", .Type = "chat"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "a chat webhook needs its URL");
  auto stored = s.Get("pager");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Region, "us") << "nothing stored";
}

TEST_F(DestStore, ABrokenDocumentFailsWithItsName) {
  ASSERT_TRUE(files_->Write(kDocument, "{not json", state::kAnyVersion));
  auto r = store().List();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("destinations.json: ")) << r.error().message();
}

}  // namespace
}  // namespace orvanel::destinations
