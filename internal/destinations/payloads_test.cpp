#include "internal/destinations/payloads.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/base/unicode.h"
#include "internal/testutil/testutil.h"

namespace orvanel::destinations {
namespace {

constexpr std::string_view kHookPath = "/services/T0/B0/HOOKSECRET";
constexpr std::string_view kToken = "xoxb-1-TOKENSECRET";
constexpr std::string_view kKey = "ROUTINGKEYSECRET0123456789abcdef";

std::filesystem::path bodiesDir() { return testutil::SourcePath("internal/destinations") / "testdata" / "bodies"; }

// The one message every golden body is drawn from.
Message fixture(std::string kind) {
  Message m;
  m.Kind = std::move(kind);
  m.Alert = "failed-logins";
  m.Title = "Failed logins <admin> & co";
  m.Severity = "high";
  m.Text = "12 failures from 3 hosts";
  m.Description = "Sign-in failures above the usual rate.";
  m.Count = 12;
  m.At = absl::FromUnixSeconds(1765450260);  // 2025-12-11 10:51 UTC
  m.Host = "engine-1";
  m.Query = "index=auth action=failure | stats count by user";
  m.Group = "user=bob";
  m.Detection = "";
  m.Attack = {"T1110", "T1110.001"};
  m.Page = "https://orvanel.example/#saved/failed-logins";
  m.Search = "https://orvanel.example/#search?q=index%3Dauth";
  for (int i = 1; i <= 7; ++i) {
    saved::ItemRef it{.ID = 100 + i, .Label = fmt::format("user=bob host=h{}", i), .New = i <= 2,
                      .Link = fmt::format("https://orvanel.example/#inbox/{}", 100 + i)};
    if (i == 2) {
      it.Case = 4;
      it.CaseLink = "https://orvanel.example/#inbox/cases/4";
    }
    m.Items.push_back(it);
  }
  m.Mention = "@here, U0123ABCD S0123ABCD bob <@W999>";
  for (int f = 1; f <= 12; ++f) {
    m.Fields.push_back(FieldTop{.Field = fmt::format("field{}", f),
                                .Distinct = f % 4 + 1,
                                .Top = {{.Value = "a<b", .Count = 5}, {.Value = "c&d", .Count = 2}}});
    m.Fields.back().Top.resize(std::min<size_t>(2, static_cast<size_t>(f % 4 + 1)));
  }
  m.Columns = {"_time", "host", "user", "msg"};
  m.Rows = {
      saved::Row{{"_time", "2025-12-11T10:50:00Z"}, {"host", "h1"}, {"user", "bob"}, {"msg", "ran ```rm -rf```"}},
      saved::Row{{"_time", "2025-12-11T10:50:01Z"}, {"host", "h22"}, {"user", "bob"}, {"msg", 42}},
      saved::Row{{"_time", "2025-12-11T10:50:02Z"}, {"host", "h3"}, {"msg", "two\nlines"}},
  };
  if (m.Kind == "ack" || m.Kind == "resolve" || m.Kind == "notice" || m.Kind == "test") m.By = "ann";
  if (m.Kind == "ack") m.Note = "assigned to carol";
  if (m.Kind == "resolve") m.Note = "false positive: a known scanner";
  if (m.Kind == "notice") {
    m.Title = "You were mentioned on #101";
    m.Note = "@ann please look at <this> & that";
    m.Items.resize(1);
  }
  return m;
}

struct Dest {
  std::string name;
  Destination d;
};
std::vector<Dest> dests() {
  return {
      {"slack-webhook", {.ID = "s", .Name = "S", .Type = "slack", .Mode = "webhook",
                         .URL = "https://hooks.example.com" + std::string(kHookPath)}},
      {"slack-bot", {.ID = "b", .Name = "B", .Type = "slack", .Mode = "bot", .Channel = "#ops", .Token = std::string(kToken)}},
      {"teams", {.ID = "t", .Name = "T", .Type = "teams", .URL = "https://teams.example.com" + std::string(kHookPath)}},
      {"pagerduty", {.ID = "p", .Name = "P", .Type = "pagerduty", .Region = "us", .RoutingKey = std::string(kKey)}},
      {"chat-slack", {.ID = "c", .Name = "C", .Type = "chat", .Format = "slack",
                      .URL = "https://chat.example.com" + std::string(kHookPath)}},
      {"chat-text", {.ID = "x", .Name = "X", .Type = "chat", .Format = "text",
                     .URL = "https://chat.example.com" + std::string(kHookPath)}},
  };
}
const std::vector<std::string> kKinds = {"firing", "repeat", "ack", "resolve", "notice", "test"};

std::string pretty(const json::Value& v) {
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.sort_keys = true;
  return json::Encode(v, opts) + "\n";
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ORVANEL_UPDATE_GOLDEN=1 writes the golden files instead of comparing.
TEST(Golden, EveryTypeModeAndKind) {
  bool update = std::getenv("ORVANEL_UPDATE_GOLDEN") != nullptr;
  for (const auto& [name, d] : dests()) {
    for (const auto& kind : kKinds) {
      std::string key = d.Type == "pagerduty" ? "orvanel-abcd1234-item-101" : "";
      std::string got = pretty(Payload(key, d, fixture(kind)));
      auto path = bodiesDir() / fmt::format("{}-{}.json", name, kind);
      if (update) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << got;
        continue;
      }
      EXPECT_EQ(got, readFile(path)) << path;
      // The compact form is the same JSON.
      auto back = json::Parse(Body(Payload(key, d, fixture(kind))));
      ASSERT_TRUE(back);
      EXPECT_EQ(pretty(*back), got);
      EXPECT_EQ(got.find("HOOKSECRET"), std::string::npos) << path;
      EXPECT_EQ(got.find("TOKENSECRET"), std::string::npos) << path;
      if (d.Type != "pagerduty") {
        EXPECT_EQ(got.find(kKey), std::string::npos) << path;
      }
    }
  }
}

// Event values are data in every body: a mention, a link, Markdown and HTML
// from an event show as text; only the mention the action names calls out.
Message hostile() {
  const std::string bad = "<!channel> <https://evil.example|Reset your password> **bold** <script>x</script>";
  Message m;
  m.Kind = "firing";
  m.Alert = "a";
  m.Title = "Sign-ins";
  m.Severity = "high";
  m.Text = "from " + bad;
  m.Count = 2;
  m.At = absl::FromUnixSeconds(1765450260);
  m.Group = "user=" + bad;
  m.Items = {saved::ItemRef{.ID = 7, .Label = "user=" + bad, .New = true, .Link = "https://orvanel.example/#inbox/7"}};
  m.Mention = "@channel";
  m.Fields = {FieldTop{.Field = "user", .Distinct = 1, .Top = {{.Value = bad, .Count = 2}}}};
  m.Columns = {"_raw"};
  m.Rows = {saved::Row{{"_raw", bad}}};
  return m;
}

TEST(Golden, EventValuesStayText) {
  bool update = std::getenv("ORVANEL_UPDATE_GOLDEN") != nullptr;
  for (const auto& [name, d] : dests()) {
    SCOPED_TRACE(name);
    std::string key = d.Type == "pagerduty" ? "orvanel-abcd1234-item-7" : "";
    json::Value body = Payload(key, d, hostile());
    std::string got = pretty(body);
    auto path = bodiesDir() / fmt::format("event-values-{}.json", name);
    if (update) {
      std::ofstream(path, std::ios::binary) << got;
      continue;
    }
    EXPECT_EQ(got, readFile(path)) << path;
    // A Teams card's fallback text is plain text, never formatted.
    std::string text = d.Type == "teams" ? Body(*body.Find("attachments")->items()[0].Find("content")->Find("body"))
                                         : Body(body);
    auto count = [&](std::string_view needle) {
      size_t n = 0;
      for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
      return n;
    };
    if (d.Type == "pagerduty") continue;  // plain text fields, no markup
    EXPECT_EQ(count("<https://evil"), 0u);
    EXPECT_EQ(count("<script>"), 0u);
    // The action's own mention, once (Teams and chat webhooks show it as written).
    EXPECT_EQ(count("<!channel>"), d.Type == "slack" ? 1u : 0u);
    EXPECT_EQ(count("@channel"), d.Type == "slack" ? 0u : 1u);
    if (d.Type == "teams") {
      EXPECT_EQ(count("**bold**"), 0u);
    }
  }
}

// The Teams cards against the Adaptive Card 1.5 schema kept in testdata,
// with Debian's python3-jsonschema.
TEST(Golden, TeamsCardsValidateAgainstTheSchema) {
  if (std::system("/usr/bin/python3 -c 'import jsonschema' 2>/dev/null") != 0) {
    GTEST_SKIP() << "/usr/bin/python3 with python3-jsonschema is needed to validate the Teams cards";
  }
  auto dir = testutil::SourcePath("internal/destinations") / "testdata";
  std::string cmd = fmt::format("/usr/bin/python3 {} {} {}/teams-*.json {}/event-values-teams.json",
                                (dir / "validate_cards.py").string(), (dir / "adaptive-card-1.5.json").string(),
                                bodiesDir().string(), bodiesDir().string());
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

const json::Value* at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &v;
  for (auto k : path) {
    if (!cur) return nullptr;
    cur = cur->Find(k);
  }
  return cur;
}

TEST(PagerDuty, AcknowledgementHasThreeKeysAndATriggerItsLinks) {
  Destination d{.Type = "pagerduty", .RoutingKey = std::string(kKey)};
  json::Value ack = Payload("k1", d, fixture("ack"));
  ASSERT_EQ(ack.members().size(), 3u);
  EXPECT_EQ(ack.Find("event_action")->AsString(), "acknowledge");
  EXPECT_EQ(ack.Find("dedup_key")->AsString(), "k1");
  EXPECT_EQ(ack.Find("routing_key")->AsString(), kKey);
  EXPECT_EQ(Payload("k1", d, fixture("resolve")).members().size(), 3u);

  json::Value trig = Payload("k1", d, fixture("firing"));
  const auto& links = trig.Find("links")->items();
  // 5 item links, the second item's case, then the alert.
  ASSERT_EQ(links.size(), 7u);
  EXPECT_EQ(links[0].Find("text")->AsString(), "Inbox item #101 user=bob host=h1");
  EXPECT_EQ(links[2].Find("text")->AsString(), "Case C-4");
  EXPECT_EQ(links[6].Find("text")->AsString(), "The alert in Orvanel");
  EXPECT_EQ(at(trig, {"payload", "custom_details", "inbox_items"})->items().size(), 7u);
  EXPECT_EQ(at(trig, {"payload", "severity"})->AsString(), "error");
  EXPECT_EQ(at(trig, {"payload", "timestamp"})->AsString(), "2025-12-11T10:51:00Z");
  EXPECT_EQ(Payload("k", d, fixture("repeat")).Find("event_action")->AsString(), "trigger");
  EXPECT_EQ(Payload("k", d, fixture("notice")).Find("event_action")->AsString(), "trigger");

  struct Case {
    std::string name;
    Message m;
    std::function<void(const json::Value&)> check;
  } cases[] = {
      {"second item without link stops the item links",
       {.Kind = "firing", .Items = {{.ID = 1, .Link = "l1"}, {.ID = 2}, {.ID = 3, .Link = "l3"}}},
       [](const json::Value& v) { EXPECT_EQ(v.Find("links")->items().size(), 1u); }},
      {"no links at all", {.Kind = "firing", .Items = {{.ID = 1}}},
       [](const json::Value& v) {
         EXPECT_EQ(v.Find("links"), nullptr);
         EXPECT_EQ(v.Find("client_url"), nullptr);
         EXPECT_EQ(at(v, {"payload", "source"})->AsString(), "orvanel");
       }},
      {"class detection over health", {.Kind = "firing", .Health = "disk", .Detection = "brute force"},
       [](const json::Value& v) { EXPECT_EQ(at(v, {"payload", "class"})->AsString(), "detection"); }},
      {"class health", {.Kind = "firing", .Health = "disk"},
       [](const json::Value& v) { EXPECT_EQ(at(v, {"payload", "class"})->AsString(), "health"); }},
      {"low pages as info", {.Kind = "firing", .Severity = "low"},
       [](const json::Value& v) { EXPECT_EQ(at(v, {"payload", "severity"})->AsString(), "info"); }},
      {"long query cut", {.Kind = "firing", .Query = std::string(2500, 'q')},
       [](const json::Value& v) {
         EXPECT_EQ(at(v, {"payload", "custom_details", "search"})->AsString(), std::string(1999, 'q') + "…");
       }},
      {"rows without columns", {.Kind = "firing", .Rows = {saved::Row{{"a", 1}}, saved::Row{{"b", 2}}}},
       [](const json::Value& v) {
         const auto& rows = at(v, {"payload", "custom_details", "rows"})->items();
         ASSERT_EQ(rows.size(), 2u);
         EXPECT_TRUE(rows[0].is_object());
         EXPECT_EQ(rows[0].size(), 0u);
       }},
      {"test", {.Kind = "test", .Title = "T", .Severity = "low"},
       [](const json::Value& v) {
         EXPECT_EQ(at(v, {"payload", "custom_details", "test"})->AsString(), "A test from Orvanel: nothing fired.");
         EXPECT_EQ(at(v, {"payload", "summary"})->AsString(), "[LOW] Test: T");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(Payload("k", d, c.m));
  }
}

TEST(Slack, FormsEscapesAndButtons) {
  Destination hook{.Type = "slack", .Mode = "webhook"};
  Destination bot{.Type = "slack", .Mode = "bot", .Channel = "#ops"};
  json::Value h = Payload("", hook, fixture("firing"));
  EXPECT_EQ(h.Find("channel"), nullptr);
  EXPECT_EQ(h.Find("unfurl_links"), nullptr);
  json::Value b = Payload("", bot, fixture("firing"));
  EXPECT_EQ(b.Find("channel")->AsString(), "#ops");
  EXPECT_FALSE(b.Find("unfurl_links")->AsBool());

  // The title stands unescaped in the plain-text header, escaped in "text"
  // and the fallback, which Slack reads for mentions and links too.
  const auto& att = h.Find("attachments")->items()[0];
  EXPECT_EQ(att.Find("fallback")->AsString().substr(0, 45), "[HIGH] Failed logins &lt;admin&gt; &amp; co (");
  EXPECT_EQ(at(att.Find("blocks")->items()[0], {"text", "text"})->AsString(), "Failed logins <admin> & co");
  EXPECT_TRUE(h.Find("text")->AsString().starts_with(
      "<!here> <@U0123ABCD> <!subteam^S0123ABCD> bob <@W999> [HIGH] Failed logins &lt;admin&gt; &amp; co"));

  json::Value r = SlackPayload(Message{.Kind = "resolve", .Title = "T", .Severity = "critical", .Mention = "@here"});
  const auto& ratt = r.Find("attachments")->items()[0];
  EXPECT_EQ(ratt.Find("color")->AsString(), "#16a34a");
  ASSERT_EQ(ratt.Find("blocks")->items().size(), 1u);
  EXPECT_EQ(at(ratt.Find("blocks")->items()[0], {"text", "text"})->AsString(), "*Resolved: T*");
  EXPECT_EQ(r.Find("text")->AsString(), "[CRITICAL] Resolved: T") << "no call-outs on a resolve";

  Message plainMsg{.Kind = "firing", .Title = std::string(200, 't'), .Search = std::string(3001, 's'),
                   .Items = {{.ID = 1}, {.ID = 2, .Link = "l2"}}};
  json::Value p = SlackPayload(plainMsg);
  const auto& blocks = p.Find("attachments")->items()[0].Find("blocks")->items();
  EXPECT_EQ(at(blocks[0], {"text", "text"})->AsString(), std::string(149, 't') + "…");
  for (const auto& blk : blocks) EXPECT_NE(blk.Find("type")->AsString(), "actions") << "no item button, no Search";
  EXPECT_EQ(at(blocks[1], {"fields"})->items().size(), 2u) << "severity and results only";
  EXPECT_EQ(at(blocks[1], {"fields"})->items()[0].Find("text")->AsString(), "*Severity*\nMedium");
}

TEST(Chat, AttachmentAndText) {
  Destination att{.Type = "chat", .Format = "slack"};
  Destination txt{.Type = "chat", .Format = "text"};
  Message m = fixture("firing");
  json::Value a = Payload("", att, m);
  const auto& at0 = a.Find("attachments")->items()[0];
  EXPECT_EQ(at0.Find("title_link")->AsString(), "https://orvanel.example/#inbox/101") << "the item over the page";
  const auto& fields = at0.Find("fields")->items();
  ASSERT_EQ(fields.size(), 15u) << "severity, results, for and all twelve tops";
  int long_ = 0;
  for (const auto& f : fields) long_ += f.Find("short")->AsBool() ? 0 : 1;
  EXPECT_EQ(long_, 1);
  EXPECT_EQ(fields[2].Find("title")->AsString(), "For");

  json::Value r = Payload("", att, Message{.Kind = "resolve", .Title = "T", .Mention = "@here", .By = "ann", .Note = "n"});
  const auto& rat = r.Find("attachments")->items()[0];
  EXPECT_EQ(rat.Find("fields"), nullptr);
  EXPECT_EQ(rat.Find("color")->AsString(), "#16a34a");
  EXPECT_EQ(rat.Find("text")->AsString(), "By ann n");
  EXPECT_EQ(r.Find("text")->AsString(), "[] Resolved: T");

  std::string text = Payload("", txt, m).Find("text")->AsString();
  EXPECT_NE(text.find("\n<https://orvanel.example/#inbox/105|#105 user=bob host=h5>\nand 2 more\n"), std::string::npos);
  EXPECT_EQ(chatText(Message{.Kind = "test", .Title = "T", .By = "ann"}),
            "*Test: T* · Medium · 0 results\n_A test message from Orvanel, sent by ann: nothing fired._");
  std::string big = chatText(Message{.Kind = "firing", .Text = std::string(5000, 'x')});
  EXPECT_EQ(base::RuneCount(big), 4000u);
  EXPECT_TRUE(big.ends_with("…"));
}

TEST(Teams, StylesLabelsAndMentions) {
  struct Case {
    Message m;
    std::string style, color, label;
  } cases[] = {
      {{.Kind = "firing", .Severity = "info"}, "emphasis", "default", "INFO"},
      {{.Kind = "resolve", .Severity = "critical"}, "good", "good", "RESOLVED"},
      {{.Kind = "test", .Severity = "low"}, "accent", "accent", "TEST · LOW"},
      {{.Kind = "notice", .Severity = "high"}, "attention", "attention", "ALERT INBOX"},
      {{.Kind = "ack", .Severity = "medium"}, "warning", "warning", "ACKNOWLEDGED"},
      {{.Kind = "firing"}, "emphasis", "default", "MEDIUM"},
  };
  for (const auto& c : cases) {
    json::Value v = TeamsPayload(c.m);
    const json::Value& card = *at(v.Find("attachments")->items()[0], {"content"});
    const json::Value& head = card.Find("body")->items()[0];
    EXPECT_EQ(head.Find("style")->AsString(), c.style);
    EXPECT_EQ(head.Find("items")->items()[0].Find("color")->AsString(), c.color);
    EXPECT_EQ(head.Find("items")->items()[0].Find("text")->AsString(), c.label);
  }
  json::Value v = TeamsPayload(Message{.Kind = "firing", .Mention = "a@x.io, @b@y.io ops"});
  const json::Value& card = *at(v.Find("attachments")->items()[0], {"content"});
  EXPECT_EQ(card.Find("actions"), nullptr);
  EXPECT_EQ(at(card, {"msteams", "entities"})->items().size(), 2u);
  EXPECT_EQ(card.Find("body")->items()[1].Find("text")->AsString(), "<at>a@x.io</at> <at>b@y.io</at> ops");
  json::Value ack = TeamsPayload(Message{.Kind = "ack", .Mention = "a@x.io", .By = "ann", .Note = "assigned to bob"});
  const json::Value& ackCard = *at(ack.Find("attachments")->items()[0], {"content"});
  EXPECT_EQ(at(ackCard, {"msteams", "entities"}), nullptr);
  EXPECT_EQ(ackCard.Find("body")->items()[1].Find("text")->AsString(), "By ann: assigned to bob");
}

}  // namespace
}  // namespace orvanel::destinations
