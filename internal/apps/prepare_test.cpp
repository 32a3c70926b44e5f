/*
 * Checks how a connector input is readied for saving, with a real app manager and ingest store
 * behind it. The fixture installs two built-in apps and one app without secrets, and passes inputs
 * to prepareConnector with or without a stored version. Since prepareConnector rewrites its input,
 * the tests read the outcome from the same object they passed in. The first test covers new inputs
 * and the reserved loopback input, the second when stored secrets may be reused.
 */
#include "internal/apps/prepare.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/apps/builtin.h"
#include "internal/apps/engine_test.h"

namespace orvanel::apps {
namespace {

using testing::Engine;

const Source kBuiltin{.Kind = "builtin", .Publisher = "Orvanel", .Official = true};

// An app whose one connector has no secret at all.
App plainApp() {
  // The org placeholder stands in the URL's path and not in its authority, and the auth type is
  // none, so an input of this app has nothing to keep secret.
  auto app = Parse(R"({"format": 1, "name": "plain", "version": "1.0.0", "title": "Plain", "description": "A plain feed.", "publisher": "Acme",
    "connectors": [{"name": "feed", "title": "Feed", "hosts": ["api.example.com"],
      "settings": [{"name": "org", "title": "Organisation", "type": "string", "required": true}],
      "auth": {"type": "none"},
      "request": {"url": "https://api.example.com/{{org}}/events"},
      "records": {"time": "t", "id": "id"}, "event": {"sourcetype": "plain:event"}}]})",
                   "1.0.0");
  EXPECT_TRUE(app) << app.error().message();
  return *app;
}

struct fixture {
  Engine e;
  // Made from e, so e has to be declared first; it is then also destroyed last.
  std::unique_ptr<Manager> m = e.manager();
  fixture() {
    for (const char* name : {"okta", "aws-cloudtrail"}) EXPECT_TRUE(m->Install(*Builtin(name), "ann", kBuiltin));
    EXPECT_TRUE(m->Install(plainApp(), "ann", {.Kind = "file", .Publisher = "Acme"}));
  }
  base::Status prepare(ingest::Input& in, const ingest::Input* stored) {
    return prepareConnector(m.get(), e.ingest.get(), in, stored);
  }
};

ingest::Input okta(std::map<std::string, std::string> settings, std::map<std::string, std::string> secrets) {
  return {.ID = "okta", .Type = "connector", .Enabled = true, .Connector = "okta/system-log",
          .Settings = std::move(settings), .Secrets = std::move(secrets)};
}

TEST(Prepare, NewInputs) {
  fixture f;
  // The capital and the trailing slash are there to be cleaned away: Acme.okta.com/ is saved as
  // acme.okta.com.
  ingest::Input in = okta({{"domain", "Acme.okta.com/"}}, {{"token", "t0k"}});
  ASSERT_TRUE(f.prepare(in, nullptr));
  EXPECT_EQ(in.Settings, (std::map<std::string, std::string>{{"domain", "acme.okta.com"}}));
  EXPECT_EQ(in.Secrets, (std::map<std::string, std::string>{{"token", "t0k"}}));
  EXPECT_EQ(in.Sourcetype, "okta:system");

  // The first connector input adds the reserved loopback input.
  auto lo = f.e.ingest->Input("orvanel-connectors");
  ASSERT_TRUE(lo);
  EXPECT_EQ(lo->Type, "hec");
  EXPECT_TRUE(lo->Enabled);
  EXPECT_EQ(lo->Bind, "127.0.0.1");
  EXPECT_EQ(lo->Port, 18090);
  ASSERT_EQ(lo->Tokens.size(), 1u);
  EXPECT_EQ(lo->Tokens[0].Name, "connectors");
  EXPECT_TRUE(RE2::FullMatch(lo->Tokens[0].Secret, "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"))
      << lo->Tokens[0].Secret;
  EXPECT_EQ(lo->HECUpstream(), "127.0.0.1:38090");

  // Later saves leave it alone, even disabled.
  lo->Enabled = false;
  ASSERT_TRUE(f.e.ingest->UpdateInput(*lo));
  // Carries its own sourcetype, which has to survive: the connector's plain:event is used for an
  // input that has none.
  ingest::Input plain{.ID = "p", .Type = "connector", .Connector = "plain/feed", .Settings = {{"org", "acme"}},
                      .Sourcetype = "mine"};
  ASSERT_TRUE(f.prepare(plain, nullptr));
  EXPECT_TRUE(plain.Secrets.empty());
  EXPECT_EQ(plain.Sourcetype, "mine");
  EXPECT_FALSE(f.e.ingest->Input("orvanel-connectors")->Enabled);

  struct Case {
    std::string name, connector;
    std::map<std::string, std::string> settings, secrets;
    std::string want;
  };
  // The token of two spaces is not empty, so it reaches the spec's cleaning and is refused there
  // as missing. The last three cases fail at the connector lookup, before a setting is looked at.
  Case refused[] = {
      {"unknown setting", "okta/system-log", {{"domain", "acme.okta.com"}, {"colour", "red"}}, {{"token", "t"}},
       "colour is not a setting of system-log"},
      {"unknown secret", "okta/system-log", {{"domain", "acme.okta.com"}}, {{"token", "t"}, {"pin", "1"}},
       "pin is not a setting of system-log"},
      {"required", "okta/system-log", {{"domain", "acme.okta.com"}}, {{"token", "  "}}, "API token (token) is required"},
      {"no slash", "okta", {}, {}, "\"okta\": a connector is app/name"},
      {"no such app", "nope/x", {}, {}, "connector nope/x: no such app"},
      {"no such connector", "okta/x", {}, {}, "app okta has no connector x"},
  };
  for (const auto& c : refused) {
    ingest::Input bad{.ID = "b", .Type = "connector", .Connector = c.connector, .Settings = c.settings,
                      .Secrets = c.secrets};
    auto st = f.prepare(bad, nullptr);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
  ingest::Input none = okta({{"domain", "acme.okta.com"}}, {{"token", "t"}});
  EXPECT_EQ(prepareConnector(nullptr, f.e.ingest.get(), none, nullptr).error().message(),
            "apps are not available on this engine");
}

TEST(Prepare, StoredSecretsStayOnlyWithTheirHosts) {
  fixture f;
  const ingest::Input stored = okta({{"domain", "acme.okta.com"}}, {{"token", "t0k"}});
  struct Case {
    std::string name;
    ingest::Input edit;
    std::string want_token, want_error;
  };
  // Names a different connector than the stored input, so the stored token is not offered to it
  // and its own required secret is reported missing.
  ingest::Input other = okta({}, {});
  other.Connector = "aws-cloudtrail/lookup-events";
  other.Settings = {{"region", "eu-west-1"}};
  // ACME.okta.com differs from the stored host in case alone and still counts as the same. A new
  // host is accepted once the token is typed again, because then no stored secret is kept.
  Case cases[] = {
      {"blank keeps", okta({{"domain", "acme.okta.com"}}, {{"token", ""}}), "t0k", ""},
      {"spaces keep", okta({{"domain", "ACME.okta.com"}}, {{"token", "   "}}), "t0k", ""},
      {"left out keeps", okta({{"domain", "acme.okta.com"}}, {}), "t0k", ""},
      {"typed replaces", okta({{"domain", "acme.okta.com"}}, {{"token", "new"}}), "new", ""},
      {"another host, blank", okta({{"domain", "evil.okta.com"}}, {{"token", ""}}), "",
       "the connector's hosts changed; enter its secrets again"},
      {"another host, typed", okta({{"domain", "evil.okta.com"}}, {{"token", "fresh"}}), "fresh", ""},
      {"another connector", other, "", "Access key ID (access_key_id) is required"},
  };
  // Copied, because prepare rewrites the input it is given.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    auto st = f.prepare(c.edit, &stored);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(c.edit.Secrets["token"], c.want_token);
  }

  // A setting in the authority of the request URL counts as a host too.
  ingest::Input aws = other;
  aws.Secrets = {{"access_key_id", "AKIA"}, {"secret_access_key", "s3cret"}};
  // Prepared with nothing stored, which leaves aws in its saved form, fit to serve as the stored
  // input below.
  ASSERT_TRUE(f.prepare(aws, nullptr));
  ingest::Input moved = aws;
  // The secrets are left out while the region moves, so both would have to be kept, and the
  // changed authority refuses that.
  moved.Settings["region"] = "us-east-1";
  moved.Secrets = {};
  auto st = f.prepare(moved, &aws);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the connector's hosts changed; enter its secrets again");
  ingest::Input same = aws;
  same.Secrets = {};
  ASSERT_TRUE(f.prepare(same, &aws));
  EXPECT_EQ(same.Secrets["secret_access_key"], "s3cret");
}

}  // namespace
}  // namespace orvanel::apps
