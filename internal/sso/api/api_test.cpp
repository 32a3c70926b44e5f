/*
 * Drives the single sign-on routes through requests to a test engine and checks what the browser
 * gets, which accounts and sessions exist afterwards and what the audit holds. An OIDC test starts
 * a flow, fetches the issuer's redirect with a user name added, and hands the callback path back
 * to the engine with the cookie of the start; the state in the URL and that cookie have to belong
 * together. The LDAP tests post a login instead and get a JSON answer. Each fixture builds its
 * engine anew for a test, so flows, accounts and lockouts do not carry over. One fixture runs two
 * engines on one database and waits for the second to see what the first changed.
 */
#include "internal/sso/api/api.h"
#include "internal/sso/api/env_test.h"
#include "internal/sso/api/internal.h"

#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/auth/records/audit.h"
#include "internal/fsutil/fsutil.h"
#include "internal/auth/password.h"
#include "internal/auth/store.h"
#include "internal/logx/logx.h"
#include "internal/routes/routes.h"
#include "internal/server/server.h"
#include "internal/server/testutil_test.h"
#include "internal/sso/idp_testing.h"
#include "internal/sso/ldap_testing.h"
#include "internal/sso/oidc.h"
#include "internal/sso/store.h"
#include "internal/state/files.h"
#include "internal/testutil/state_standin.h"
#include "internal/testutil/testutil.h"

namespace orvanel::sso::api {
namespace {

using testenv::Answer;
using testenv::Env;
using testenv::Fixed;
using server::Request;
using sso::testing::IdP;

// Gives the Cookie header for a later request. When the answer set no session the value is empty,
// so that request goes out signed out and fails at its own check.
std::string sessionCookie(const Answer& a) { return "orvanel_session=" + a.cookie("orvanel_session").value_or(""); }

// The list has to answer 200 with no entries, as a sign-in page can ask for it on an engine
// without single sign-on; only the routes that need a provider answer 404.
TEST(SignInRoutes, WithoutProviderStore) {
  Env env(false);
  Answer a = env.call("GET", "/api/auth/providers");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(json::Encode(a.json()), R"({"providers":[]})");
  for (std::string path : {"/api/auth/oidc/x/start", "/api/auth/oidc/x/callback?state=a&code=b"}) {
    Answer b = env.call("GET", path);
    EXPECT_EQ(b.status, 404) << path;
    EXPECT_EQ(b.json().Find("error")->AsString(), "single sign-on is not available on this engine");
  }
}

// The sign-in page shows its own sentence for each code the engine sends;
// the two lists say the same.
TEST(SignInFailures, ThePageHoldsTheSameSentences) {
  std::string app = fsutil::ReadFile(testutil::SourcePath("internal/web/app.js").string()).value();
  // Its long sentences are written as joined literals.
  for (size_t at; (at = app.find("' +\n")) != std::string::npos;) {
    // The search starts at + 4, past the quote, space, plus and newline just matched, so it finds
    // the opening quote of the next literal. Erasing both quotes and all between them joins the
    // text: 'ab' +, newline, 'cd' becomes 'abcd'. Each pass removes one joint, which ends the
    // loop.
    size_t next = app.find('\'', at + 4);
    app.erase(at, next - at + 1);
  }
  // The failures are named by hand, so a new one is compared with the page only once it is added
  // here. The check runs from the engine to the page: a sentence that only the page has goes
  // unnoticed.
  for (const signInFailure* f :
       {&failures::kFailed, &failures::kNotAnswered, &failures::kNotStarted, &failures::kRefused, &failures::kExpired,
        &failures::kOtherBrowser, &failures::kNoRole, &failures::kUsernameTaken, &failures::kDisabled,
        &failures::kNoIdentity, &failures::kNoSession}) {
    std::string sentence(f->sentence);
    // The page's literals are in single quotes, so an apostrophe stands there with a backslash
    // before it. The insert moves the apostrophe to i + 1, and the step of 2 passes both: in
    // "provider's" the quote at 8 moves to 9 and the search goes on at 10. A step of 1 would find
    // the same quote forever.
    for (size_t i = 0; (i = sentence.find('\'', i)) != std::string::npos; i += 2) sentence.insert(i, "\\");
    // The code has to stand as a bare key followed by a colon, one space and the whole sentence;
    // other spacing or quoting in the page fails this even when the words agree.
    EXPECT_NE(app.find(std::string(f->code) + ": '" + sentence + "'"), std::string::npos) << f->code;
  }
}

// One engine with three providers: "test" works against the running issuer, "off" is the same but
// turned off, and "dir" is of another kind, there for the list and for the refusal of a non-OIDC
// start. No test of this fixture signs in through "dir".
class SignInRoutesIssuer : public sso::testing::IssuerSuite {
 protected:
  void SetUp() override {
    IssuerSuite::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the lines
    // below would go on and use an issuer that is not there.
    if (IsSkipped()) return;
    env_ = std::make_unique<Env>();
    env_->addProvider(idp_->provider("main", "test"));
    sso::Provider off = idp_->provider("main", "off");
    off.Enabled = false;
    env_->addProvider(off);
    sso::Provider ldap;
    ldap.ID = "dir";
    ldap.Kind = sso::kLDAP;
    ldap.Name = "Directory";
    ldap.Enabled = true;
    ldap.URL = "ldaps://127.0.0.1:1";
    ldap.UserDNTemplate = "uid={username},ou=people,dc=test";
    ldap.BaseDN = "dc=test";
    env_->addProvider(ldap);
    // Alice's groups orvanel-admins and staff give her admin and readonly, the pair of roles the
    // tests below expect. An identity with no mapped group falls to the default role unless
    // DenyUnmapped is set.
    auth::SSOMapping m;
    m.Groups = {{"orvanel-admins", {"admin"}}, {"staff", {"readonly"}}};
    m.DefaultRole = "readonly";
    ASSERT_TRUE(env_->accounts->SetSSO("admin", m));
  }
  std::unique_ptr<Env> env_;
};

// Follows one sign-in from the provider list to the new session, then replays its callback and
// signs in again. The steps build on each other: the replay needs the flow to be used up, and the
// second sign-in needs the account the first one created.
TEST_F(SignInRoutesIssuer, SignsInEndToEnd) {
  Env& env = *env_;
  Answer list = env.call("GET", "/api/auth/providers");
  // "off" is missing because it is turned off, and the order is not the one the providers were
  // added in, as "dir" was added last.
  EXPECT_EQ(json::Encode(list.json()),
            R"({"providers":[{"id":"dir","type":"ldap","name":"Directory"},{"id":"test","type":"oidc","name":"Test issuer"}]})");

  // The provider is asked for in capitals, yet the redirect address and the flow below carry its
  // stored ID "test". The address has to match what is registered at an issuer, so the spelling of
  // the request must not reach it.
  Answer start = env.call("GET", "/api/auth/oidc/TEST/start");
  ASSERT_EQ(start.status, 302) << start.body;
  EXPECT_TRUE(start.location().starts_with(idp_->issuer() + "/authorize?"));
  auto q = sso::testing::QueryOf(start.location());
  EXPECT_EQ(q["redirect_uri"], "http://engine.test/api/auth/oidc/test/callback");
  EXPECT_EQ(q["code_challenge_method"], "S256");
  EXPECT_EQ(q["client_id"], "orvanel-test");
  // The cookie holds the same state that travels in the URL, which ties the callback to the
  // browser that began the flow. SameSite=Lax still lets it come along when the issuer redirects
  // the browser back; Strict would hold it back. It lives 600 seconds, ten minutes.
  EXPECT_EQ(start.setCookie("orvanel_oidc"),
            "orvanel_oidc=" + q["state"] + "; Path=/api/auth/oidc/; Max-Age=600; HttpOnly; SameSite=Lax");

  // Someone already signed in on this browser: that session ends.
  auth::User local = *env.accounts->CreateUser("old", "", "readonly", "correct-horse-battery-9", false);
  std::string oldSession = *env.accounts->CreateSession(local.Name, "192.0.2.10", "x");
  auto back = sso::testing::Get(start.location() + "&user=alice");
  auto cb = back.location.substr(std::string("http://engine.test").size());
  Answer done = env.call("GET", cb, "orvanel_oidc=" + q["state"] + "; orvanel_session=" + oldSession);
  ASSERT_EQ(done.status, 302) << done.body;
  EXPECT_EQ(done.location(), "/");
  // A browser drops a cookie only when the name and the path are those it was set with, so the
  // path here has to equal the one in the start's cookie.
  EXPECT_EQ(done.setCookie("orvanel_oidc"), "orvanel_oidc=; Path=/api/auth/oidc/; Max-Age=0; HttpOnly; SameSite=Lax");
  // The SAML flow's cookie is cleared too although no SAML flow was begun: the end of a browser
  // sign-in is common to both kinds.
  EXPECT_EQ(done.setCookie("orvanel_saml"), "orvanel_saml=; Path=/api/auth/saml/; Max-Age=0; HttpOnly; SameSite=Lax");
  ASSERT_TRUE(done.cookie("orvanel_session"));
  // The session is gone from the store, not just replaced in the browser, so a copy of the old
  // cookie no longer signs anyone in.
  EXPECT_FALSE(env.accounts->Session(oldSession));

  Answer me = env.call("GET", "/api/auth/me", sessionCookie(done));
  ASSERT_EQ(me.status, 200) << me.body;
  const json::Value user = *me.json().Find("user");
  EXPECT_EQ(user.Find("name")->AsString(), "alice");
  EXPECT_EQ(json::Encode(*user.Find("roles")), R"(["admin","readonly"])");

  auto events = env.events();
  // The two events must stand next to each other. The check against the end comes before the
  // dereference because login could be the last entry.
  auto login = std::find(events.begin(), events.end(), "login");
  ASSERT_NE(login, events.end());
  ASSERT_NE(login + 1, events.end());
  EXPECT_EQ(*(login + 1), "user.create");
  json::Value ev = env.audit("login").back();
  EXPECT_EQ(ev.Find("actor")->AsString(), "alice");
  EXPECT_EQ(ev.Find("via")->AsString(), "session");
  EXPECT_TRUE(ev.Find("ok")->AsBool());
  EXPECT_TRUE(ev.Find("details")->Find("created")->AsBool());
  // The subject is the issuer's own identifier for the person and differs from the username;
  // accounts are looked up by provider and subject, as SSOUser is in the tests below.
  EXPECT_EQ(ev.Find("details")->Find("subject")->AsString(), "sub-alice");
  EXPECT_TRUE(env.audit("user.create").back().Find("details")->Find("jit")->AsBool());

  // The callback URL once more: the flow is gone.
  Answer again = env.call("GET", cb, "orvanel_oidc=" + q["state"]);
  EXPECT_EQ(again.status, 302);
  EXPECT_EQ(again.location(), "/?sso_error=expired");

  // A second sign-in with changed groups carries the roles before.
  Answer second = env.signIn("test", "alice", "groups_string");
  ASSERT_EQ(second.status, 302);
  json::Value ev2 = env.audit("login").back();
  EXPECT_FALSE(ev2.Find("details")->Find("created")->AsBool());
  EXPECT_EQ(json::Encode(*ev2.Find("details")->Find("roles_before")), R"(["admin","readonly"])");
}

// Two engines on one ClickHouse state store, each with its own poll of it at
// the engine's period: what one changes in the sign-in settings holds on the
// other within that period, a provider deleted or turned off above all.
class SignInAcrossEnginesIT : public sso::testing::IssuerSuite {
 protected:
  void SetUp() override {
    IssuerSuite::SetUp();
    if (IsSkipped()) return;
    auto client = testutil::StandIn("default");
    if (!client) GTEST_SKIP() << "no ClickHouse stand-in";
    const std::string& db = database_.name();
    for (auto* st : {&stA_, &stB_}) {
      // The store is opened once for each engine on the same database. With one shared object B
      // would see A's changes at once and the test would show nothing about the poll. The two
      // seconds given here leave room within the five that within5s waits.
      auto opened = state::OpenClickHouse(base::Context::Background().WithTimeout(std::chrono::seconds(60)), *client,
                                          db, std::chrono::seconds(2));
      ASSERT_TRUE(opened) << opened.error().message();
      *st = std::shared_ptr<state::Store>(std::move(*opened));
    }
    a_ = std::make_unique<Env>(true, stA_);
    b_ = std::make_unique<Env>(true, stB_);
    auth::SSOMapping m;
    m.DefaultRole = "readonly";
    // Set through B alone, because the sign-ins of this fixture take place on B and need a role to
    // give.
    ASSERT_TRUE(b_->accounts->SetSSO("admin", m));
  }
  void TearDown() override {
    // The engines go first because they use the stores, which are closed next.
    a_.reset();
    b_.reset();
    for (auto& st : {stA_, stB_}) {
      // TearDown also runs after a SetUp that skipped or failed halfway, when one store or both
      // were never opened.
      if (st) (void)st->Close();
    }
  }
  // Waits up to 5 s for B's answer to hold; gives the time it took.
  std::optional<std::chrono::milliseconds> within5s(const std::function<bool()>& holds) {
    auto start = std::chrono::steady_clock::now();
    // The limit is checked between tries, not during one: a try begun at 4.9 s that returns true
    // at 5.3 s still counts and gives 5300 ms. The steady clock keeps a change of the system time
    // out of the measure.
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
      if (holds()) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }
  // Dropped after the stores below have closed.
  testutil::TestDatabase database_{"ssofeed"};
  // Members are destroyed in reverse order, so the engines go before the stores and the database
  // last; moving these lines changes that.
  std::shared_ptr<state::Store> stA_, stB_;
  std::unique_ptr<Env> a_, b_;
};

TEST_F(SignInAcrossEnginesIT, ADeletedProviderRefusesOnTheOtherEngine) {
  Env& a = *a_;
  Env& b = *b_;
  // Asks B over its route, so a match means the change has reached what B serves, not only its
  // stored settings.
  auto listed = [&] { return json::Encode(b.call("GET", "/api/auth/providers").json()); };
  a.addProvider(idp_->provider("main", "test"));
  const std::string one = R"({"providers":[{"id":"test","type":"oidc","name":"Test issuer"}]})";
  ASSERT_TRUE(within5s([&] { return listed() == one; })) << listed();
  // A sign-in that works on B first shows that the later refusals come from the deletion and not
  // from a broken setup.
  Answer first = b.signIn("test", "alice");
  ASSERT_EQ(first.status, 302) << first.body;
  EXPECT_EQ(first.location(), "/");
  ASSERT_TRUE(first.cookie("orvanel_session"));

  // A sign-in under way on B when A deletes the provider: neither it nor a
  // new one completes.
  Answer start = b.call("GET", "/api/auth/oidc/test/start");
  ASSERT_EQ(start.status, 302) << start.body;
  // Bob finishes at the issuer before the deletion, so B has a begun flow, a matching cookie and
  // the issuer's answer waiting; the missing provider is all that changed when the callback
  // arrives.
  auto back = sso::testing::Get(start.location() + "&user=bob");
  ASSERT_TRUE(a.settings->Delete("test"));
  // Each start begins a flow, and flows are few per client: B is asked
  // through its providers list until it shows the change.
  auto took = within5s([&] { return listed() == R"({"providers":[]})"; });
  ASSERT_TRUE(took) << "B still lists a provider A deleted";
  std::cout << "B refused the deleted provider after " << took->count() << " ms\n";
  EXPECT_EQ(b.call("GET", "/api/auth/oidc/test/start").status, 404);
  Answer late = b.call("GET", back.location.substr(std::string("http://engine.test").size()),
                       "orvanel_oidc=" + start.cookie("orvanel_oidc").value_or(""));
  // The exact form of the refusal is left open: an error redirect and a JSON answer without a
  // Location both differ from "/". What counts is that neither a session nor an account for bob
  // comes out of it.
  EXPECT_NE(late.location(), "/") << late.status << " " << late.body;
  EXPECT_FALSE(late.cookie("orvanel_session"));
  EXPECT_FALSE(b.accounts->User("bob"));

  // Turned off on A: refused on B the same way.
  a.addProvider(idp_->provider("main", "test"));
  ASSERT_TRUE(within5s([&] { return listed() == one; })) << listed();
  // The provider works again on B before it is turned off, so the 404 further down can only come
  // from the switch.
  EXPECT_EQ(b.call("GET", "/api/auth/oidc/test/start").status, 302);
  sso::Provider off = idp_->provider("main", "test");
  off.Enabled = false;
  // Adding a provider under an ID already in use replaces it, here with the same settings turned
  // off.
  a.addProvider(off);
  ASSERT_TRUE(within5s([&] { return listed() == R"({"providers":[]})"; }));
  Answer refused = b.call("GET", "/api/auth/oidc/test/start");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.json().Find("error")->AsString(), sso::ErrProviderOff.message);

  // The trusted proxies and the public URL follow too.
  ASSERT_TRUE(a.settings->SetTrustedProxies({"10.0.0.0/8"}));
  ASSERT_TRUE(a.settings->SetPublicURL("https://siem.example.com"));
  a.addProvider(idp_->provider("main", "test"));
  // Waits for the list and the public URL together, as the start below needs both. The proxies
  // were written before them and are read further down without a wait of their own.
  ASSERT_TRUE(within5s([&] { return listed() == one && b.settings->PublicURL() == "https://siem.example.com"; }));
  Answer s = b.call("GET", "/api/auth/oidc/test/start");
  ASSERT_EQ(s.status, 302) << s.body;
  EXPECT_EQ(sso::testing::QueryOf(s.location())["redirect_uri"], "https://siem.example.com/api/auth/oidc/test/callback");
  EXPECT_EQ(b.settings->TrustedProxies(), std::vector<std::string>{"10.0.0.0/8"});
  // Checks the parsed networks besides the text list, since both have to follow a change made on
  // the other engine.
  EXPECT_EQ(b.settings->TrustedNets()->size(), 1u);
}

// The page is told a code and shows its own sentence for it: neither the
// provider's text nor a link's reaches it.
TEST_F(SignInRoutesIssuer, FailuresRedirectWithOneSentence) {
  Env& env = *env_;
  // Each case is a function and not a finished answer, so that it runs inside the loop after the
  // accounts have been counted.
  struct Case {
    std::string name;
    std::function<Answer()> run;
    int status;
    std::string location;  // "" for a JSON answer
  };
  const std::string general = "/?sso_error=failed";
  std::vector<Case> cases = {
      {"no such provider", [&] { return env.call("GET", "/api/auth/oidc/nope/start"); }, 404, ""},
      {"not oidc", [&] { return env.call("GET", "/api/auth/oidc/dir/start"); }, 400, ""},
      {"turned off", [&] { return env.call("GET", "/api/auth/oidc/off/start"); }, 404, ""},
      {"without the cookie",
       [&] {
         // The flow is real and its state is known, but the callback comes without the start's
         // cookie, as it would from another browser. That is why the code is other_browser and not
         // expired.
         Answer s = env.call("GET", "/api/auth/oidc/test/start");
         auto back = sso::testing::Get(s.location());
         return env.call("GET", back.location.substr(std::string("http://engine.test").size()));
       },
       302, "/?sso_error=other_browser"},
      {"alg none", [&] { return env.signIn("test", "alice", "none"); }, 302, general},
      {"hs256 with the secret", [&] { return env.signIn("test", "alice", "hs256"); }, 302, general},
      {"es256 as DER", [&] { return env.signIn("test", "alice", "es_der"); }, 302, general},
      {"wrong audience", [&] { return env.signIn("test", "alice", "wrong_aud"); }, 302, general},
      {"expired", [&] { return env.signIn("test", "alice", "expired"); }, 302, general},
      {"nbf ahead", [&] { return env.signIn("test", "alice", "nbf6"); }, 302, general},
      {"another nonce", [&] { return env.signIn("test", "alice", "wrong_nonce"); }, 302, general},
      {"two signatures", [&] { return env.signIn("test", "alice", "json_serial"); }, 302, general},
      {"unknown state, 10 KiB and repeated",
       [&] {
         // The first state is 10240 characters long and the second equals the cookie. No flow was
         // begun under either, so the answer is expired, the same as for a flow already used.
         return env.call("GET", "/api/auth/oidc/test/callback?code=c&state=" + std::string(10240, 'a') + "&state=b",
                         "orvanel_oidc=b");
       },
       302, "/?sso_error=expired"},
      {"issuer refused",
       [&] {
         // The description decodes to text with a line break and a line shaped like a header. The
         // redirect carries only the code refused; the decoded text is looked for in the audit
         // below.
         return env.call("GET", "/api/auth/oidc/test/callback?error=access_denied&error_description=no%0D%0ASet-Cookie:+x=1");
       },
       302, "/?sso_error=refused"},
  };
  for (const auto& c : cases) {
    const size_t before = env.accounts->Users().size();
    Answer a = c.run();
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    // The cases answered with JSON have no address to compare; their status alone is checked.
    if (!c.location.empty()) {
      EXPECT_EQ(a.location(), c.location) << c.name;
    }
    EXPECT_FALSE(a.cookie("orvanel_session")) << c.name;
    EXPECT_EQ(env.accounts->Users().size(), before) << c.name;
  }
  // The audit names the real fault; the browser saw only the general sentence.
  bool none = false;
  // Goes through all login events since the position of the one for "alg none" depends on the
  // order of the cases. Events without an error text are passed over by the null and type checks.
  for (const auto& ev : env.audit("login")) {
    const json::Value* e = ev.Find("error");
    if (e != nullptr && e->is_string() &&
        e->AsString() == "verifying the ID token: the token's algorithm \"none\" is not accepted (RS, PS, ES or EdDSA)") {
      none = true;
      EXPECT_EQ(ev.Find("details")->Find("stage")->AsString(), "callback");
    }
  }
  EXPECT_TRUE(none);
  // Takes the newest login event, which belongs to "issuer refused" because that case is last in
  // the table; a case added after it would break this check.
  auto refused = env.audit("login").back();
  EXPECT_EQ(refused.Find("error")->AsString(), "the provider answered access_denied: no\r\nSet-Cookie: x=1");

  // Starts from the mapping in force and changes one switch. DefaultRole is still readonly, yet
  // dave is refused: DenyUnmapped wins over the default.
  auth::SSOMapping deny = env.accounts->SSO();
  deny.DenyUnmapped = true;
  ASSERT_TRUE(env.accounts->SetSSO("admin", deny));
  Answer unmapped = env.signIn("test", "dave");
  EXPECT_EQ(unmapped.location(), "/?sso_error=no_role");
  EXPECT_FALSE(env.accounts->User("dave"));
}

// The redirect address is taken from the public URL if one is set, otherwise from the request,
// where forwarded headers count only from a proxy in the trusted list. The steps change the
// settings one after another, so their order matters, and the starts are counted at the end.
TEST_F(SignInRoutesIssuer, CallbackURLFromProxyOrPublicURL) {
  Env& env = *env_;
  Answer plain = env.call("GET", "/api/auth/oidc/test/start");
  EXPECT_EQ(sso::testing::QueryOf(plain.location())["redirect_uri"], "http://engine.test/api/auth/oidc/test/callback");
  // Forwarded scheme and host count only from a trusted proxy.
  const std::vector<std::pair<std::string, std::string>> forwarded = {{"X-Forwarded-Proto", "https"},
                                                                      {"X-Forwarded-Host", "proxy.example.test"}};
  Answer untrusted = env.call("GET", "/api/auth/oidc/test/start", "", forwarded);
  EXPECT_EQ(sso::testing::QueryOf(untrusted.location())["redirect_uri"],
            "http://engine.test/api/auth/oidc/test/callback");
  // This range covers the address env.call sends from, so the same headers that were ignored above
  // now count.
  ASSERT_TRUE(env.settings->SetTrustedProxies({"192.0.2.0/24"}));
  // A proxy forwards the host the browser named: only one of the engine's
  // own names is taken from it.
  Answer proxiedOwn = env.call("GET", "/api/auth/oidc/test/start", "",
                               {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "engine.test:8443"}});
  EXPECT_EQ(sso::testing::QueryOf(proxiedOwn.location())["redirect_uri"],
            "https://engine.test:8443/api/auth/oidc/test/callback");
  // The forwarded scheme is https, so the flow's cookie is marked Secure although the engine
  // itself was reached over plain HTTP.
  EXPECT_NE(proxiedOwn.setCookie("orvanel_oidc").find("; Secure"), std::string::npos);
  Answer proxied = env.call("GET", "/api/auth/oidc/test/start", "", forwarded);
  // Even a trusted proxy cannot bring in a host the engine does not answer as; with no public URL
  // set there is no address to build, and no flow is begun.
  EXPECT_EQ(proxied.status, 409) << proxied.location();
  ASSERT_TRUE(env.settings->SetPublicURL("https://siem.example.test"));
  Answer proxiedPub = env.call("GET", "/api/auth/oidc/test/start", "", forwarded);
  EXPECT_EQ(sso::testing::QueryOf(proxiedPub.location())["redirect_uri"],
            "https://siem.example.test/api/auth/oidc/test/callback");
  Answer pub = env.call("GET", "/api/auth/oidc/test/start");
  EXPECT_EQ(sso::testing::QueryOf(pub.location())["redirect_uri"],
            "https://siem.example.test/api/auth/oidc/test/callback");

  // Twenty starts of this address wait at the issuer; the next is refused.
  for (int i = 0; i < 15; ++i) ASSERT_EQ(env.call("GET", "/api/auth/oidc/test/start").status, 302);
  // Five flows were begun above (plain, untrusted, proxiedOwn, proxiedPub and pub) and the start
  // answered 409 began none; with the fifteen of the loop that makes twenty. A start added or
  // removed above needs the loop's count changed to match.
  Answer busy = env.call("GET", "/api/auth/oidc/test/start");
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.header.Get("Retry-After"), "60");
  EXPECT_EQ(busy.json().Find("kind")->AsString(), "busy");
  EXPECT_EQ(busy.json().Find("error")->AsString(),
            "too many sign-ins are waiting at the identity provider; try again in a minute");
  // A refused start begins no flow, so there is no state to bind to the browser.
  EXPECT_FALSE(busy.cookie("orvanel_oidc"));
}

// Without a public URL the addresses given to the provider come from the
// engine's own names, never from a Host header of the sender's choice.
TEST_F(SignInRoutesIssuer, ANameTheEngineDoesNotAnswerAsBuildsNoSignInAddress) {
  Env& env = *env_;
  sso::Provider saml;
  saml.ID = "corp";
  saml.Kind = sso::kSAML;
  saml.Name = "Corp";
  saml.Enabled = true;
  saml.IdPEntityID = "https://idp.example.test";
  saml.IdPSSOURL = "https://idp.example.test/sso";
  saml.IdPCertPEM = fsutil::ReadFile(testutil::SourcePath("internal/sso/testdata/saml/sign.crt").string()).value();
  env.addProvider(saml);
  // A foreign name, the same with a port, a longer name that begins with the engine's own, and an
  // IPv6 address that is not loopback. The third would pass a comparison by prefix, so names have
  // to match whole.
  for (std::string host : {"evil.example", "evil.example:443", "engine.test.evil.example", "[2001:db8::1]:8443"}) {
    env.host = host;
    Answer start = env.call("GET", "/api/auth/oidc/test/start");
    EXPECT_EQ(start.status, 409) << host << " " << start.location();
    EXPECT_EQ(start.json().Find("error")->AsString(),
              "this engine does not know the address people reach it at; an administrator sets the public URL in "
              "the sign-in settings (needed behind a proxy)");
    EXPECT_EQ(start.location().find("evil"), std::string::npos);
    EXPECT_EQ(env.call("GET", "/api/auth/saml/corp/start").status, 409) << host;
    Answer meta = env.call("GET", "/api/auth/saml/corp/metadata");
    EXPECT_EQ(meta.status, 409) << host;
    // The refusal must not repeat the host it was sent, just as the start's Location must not.
    EXPECT_EQ(meta.body.find("evil"), std::string::npos);
  }
  // The engine's own names and loopback ones are its own.
  for (std::string host : {"ENGINE.test:9443", "localhost:8080", "127.0.0.1:8080"}) {
    env.host = host;
    Answer start = env.call("GET", "/api/auth/oidc/test/start");
    ASSERT_EQ(start.status, 302) << host << " " << start.body;
    // Names are compared without regard to case and port, but the address is built from the host
    // as sent: ENGINE.test:9443 stays in capitals and keeps its port.
    EXPECT_EQ(sso::testing::QueryOf(start.location())["redirect_uri"],
              "http://" + host + "/api/auth/oidc/test/callback");
    Answer meta = env.call("GET", "/api/auth/saml/corp/metadata");
    EXPECT_EQ(meta.status, 200) << host;
    EXPECT_NE(meta.body.find("http://" + host + "/api/auth/saml/corp/acs"), std::string::npos) << meta.body;
  }
  // With a public URL set, the address no longer depends on the request, so the host refused above
  // can start a sign-in and the provider still gets the public address.
  env.host = "evil.example";
  ASSERT_TRUE(env.settings->SetPublicURL("https://siem.example.test"));
  Answer pub = env.call("GET", "/api/auth/oidc/test/start");
  EXPECT_EQ(sso::testing::QueryOf(pub.location())["redirect_uri"],
            "https://siem.example.test/api/auth/oidc/test/callback");
}

// A try goes through the whole flow at the issuer and reports the outcome as JSON, without a
// redirect, a session or an account.
TEST_F(SignInRoutesIssuer, ATryAnswersWithWhatASignInWouldDo) {
  Env& env = *env_;
  ASSERT_TRUE(env.accounts->CreateUser("alice", "", "readonly", "correct-horse-battery-9", false));
  sso::Provider off = *env.settings->Provider("off");
  const std::string cb = "http://engine.test/api/auth/oidc/off/callback";
  auto tryOnce = [&](std::string_view user) {
    // The flow is begun directly on the engine's OIDC object, because the start route answers 404
    // for a provider that is turned off. The callback route finds it there, which lets a provider
    // be tried before it is turned on.
    auto begun = env.oidc->BeginFrom(base::Context::Background(), off, cb, true, "192.0.2.10");
    EXPECT_TRUE(begun);
    auto back = sso::testing::Get(begun->first + "&user=" + std::string(user));
    return env.call("GET", back.location.substr(std::string("http://engine.test").size()),
                    "orvanel_oidc=" + begun->second);
  };
  Answer a = tryOnce("alice");
  ASSERT_EQ(a.status, 200) << a.body;
  json::Value v = a.json();
  EXPECT_EQ(v.Find("identity")->Find("username")->AsString(), "alice");
  EXPECT_EQ(json::Encode(*v.Find("identity")->Find("groups")), R"(["orvanel-admins","staff"])");
  EXPECT_EQ(v.Find("claims")->Find("sub")->AsString(), "sub-alice");
  EXPECT_EQ(v.Find("redirect_url")->AsString(), cb);
  EXPECT_EQ(json::Encode(*v.Find("roles")), R"(["admin","readonly"])");
  EXPECT_EQ(v.Find("roles_error")->AsString(), "");
  // The identity is linked to no account yet, so the field is missing. The local alice is not
  // counted as its account; she only causes the warning below.
  EXPECT_EQ(v.Find("account"), nullptr);
  EXPECT_EQ(json::Encode(*v.Find("warnings")),
            R"(["the username alice belongs to a local account already; this sign-in would be refused until that )"
            R"(account links this identity from its Account page, or is renamed or deleted"])");
  // What a try leaves behind is its own audit event; the browser gets no session and the identity
  // still belongs to nobody.
  EXPECT_FALSE(a.cookie("orvanel_session"));
  EXPECT_EQ(env.audit("sso.provider.test").back().Find("target")->AsString(), "off");
  EXPECT_FALSE(env.accounts->SSOUser("off", "sub-alice"));

  // Only a missing username comes back to a try as its error.
  Answer nameless = tryOnce("nobody");
  // The same fault in a real sign-in would send the browser back with a code; here the full reason
  // is given in the body.
  EXPECT_EQ(nameless.status, 502);
  EXPECT_TRUE(nameless.json().Find("error")->AsString().starts_with(
      "the ID token and UserInfo have no \"preferred_username\" claim"));
}

TEST_F(SignInRoutesIssuer, LinkEndsOnTheAccountPageWithANewSession) {
  Env& env = *env_;
  auth::User local = *env.accounts->CreateUser("ann", "", "readonly", "correct-horse-battery-9", false);
  std::string oldSession = *env.accounts->CreateSession(local.Name, "192.0.2.10", "x");
  sso::Provider p = *env.settings->Provider("test");
  // The flow remembers the account that asked for the link. The identity that comes back is bob's,
  // and the callback attaches it to ann instead of signing in or creating a bob.
  auto begun = env.oidc->BeginLink(base::Context::Background(), p, "http://engine.test/api/auth/oidc/test/callback", "ann");
  ASSERT_TRUE(begun);
  auto back = sso::testing::Get(begun->first + "&user=bob");
  Answer done = env.call("GET", back.location.substr(std::string("http://engine.test").size()),
                         "orvanel_oidc=" + begun->second + "; orvanel_session=" + oldSession);
  ASSERT_EQ(done.status, 302) << done.body;
  EXPECT_EQ(done.location(), "/?linked=test#settings/account");
  ASSERT_TRUE(done.cookie("orvanel_session"));
  EXPECT_NE(*done.cookie("orvanel_session"), oldSession);
  // Linking swaps the session: the one ann came with ends and the new cookie takes its place, so a
  // copy of the old token is of no use afterwards.
  EXPECT_FALSE(env.accounts->Session(oldSession));
  EXPECT_TRUE(env.accounts->Session(*done.cookie("orvanel_session")));
  auto owner = env.accounts->SSOUser("test", "sub-bob");
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->Name, "ann");
  auto link = env.audit("user.link").back();
  EXPECT_EQ(link.Find("actor")->AsString(), "ann");
  EXPECT_TRUE(link.Find("ok")->AsBool());

  // The identity signs in to the linked account and keeps its roles.
  Answer in = env.signIn("test", "bob");
  ASSERT_EQ(in.status, 302);
  auto ev = env.audit("login").back();
  // The issuer vouches for bob but the actor is ann: the account is found by the linked subject
  // and not by the username.
  EXPECT_EQ(ev.Find("actor")->AsString(), "ann");
  EXPECT_EQ(ev.Find("details")->Find("linked")->AsString(), "ann");
  EXPECT_EQ(ev.Find("details")->Find("roles_before"), nullptr);

  // A second account cannot take the same identity.
  env.accounts->CreateUser("cy", "", "readonly", "correct-horse-battery-9", false);
  auto again = env.oidc->BeginLink(base::Context::Background(), p, "http://engine.test/api/auth/oidc/test/callback", "cy");
  ASSERT_TRUE(again);
  back = sso::testing::Get(again->first + "&user=bob");
  Answer refused = env.call("GET", back.location.substr(std::string("http://engine.test").size()),
                            "orvanel_oidc=" + again->second);
  // A code, not the error's text: the page gives the sentence.
  EXPECT_EQ(refused.location(), "/?link_error=identity_taken#settings/account");
  // The refusal happens at the callback, after the issuer has accepted bob, and must not hand out
  // a session for either account.
  EXPECT_FALSE(refused.cookie("orvanel_session"));
}

}  // namespace
}  // namespace orvanel::sso::api

namespace orvanel::sso::api {
namespace {

// One engine with four providers: "dir" is the running directory, "down" and "off" are copies of
// it that differ only in the address or the switch, and "web" is of the wrong kind for a password
// login. Each refusal therefore comes from a single difference.
class LDAPSignIn : public sso::testing::DirectorySuite {
 protected:
  void SetUp() override {
    DirectorySuite::SetUp();
    if (IsSkipped()) return;
    env_ = std::make_unique<Env>();
    env_->addProvider(dir_->service("dir"));
    sso::Provider down = dir_->service("down");
    down.URL = "ldap://127.0.0.1:1";
    env_->addProvider(down);
    sso::Provider off = dir_->service("off");
    off.Enabled = false;
    env_->addProvider(off);
    sso::Provider oidc;
    oidc.ID = "web";
    oidc.Kind = sso::kOIDC;
    oidc.Name = "Web";
    oidc.Enabled = true;
    oidc.Issuer = "https://idp.example.test";
    oidc.ClientID = "c";
    oidc.ClientSecret = "s";
    env_->addProvider(oidc);
    auth::SSOMapping m;
    // The groups are mapped by their short names. Alice is in Admins, devs and staff: the first
    // gives admin, the last readonly, and devs is not mapped.
    m.Groups = {{"Admins", {"admin"}}, {"staff", {"readonly"}}};
    m.DefaultRole = "readonly";
    ASSERT_TRUE(env_->accounts->SetSSO("admin", m));
  }
  std::unique_ptr<Env> env_;
};

TEST_F(LDAPSignIn, SignsInOverStartTLS) {
  Env& env = *env_;
  // The provider is named in capitals to show that its ID is matched without regard to case.
  Answer a = env.login("DIR", "alice", "pw");
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value user = *a.json().Find("user");
  EXPECT_EQ(user.Find("name")->AsString(), "alice");
  EXPECT_EQ(json::Encode(*user.Find("roles")), R"(["admin","readonly"])");
  ASSERT_TRUE(a.cookie("orvanel_session"));
  auto u = env.accounts->User("alice");
  ASSERT_TRUE(u);
  // Each of the three groups is kept twice, by its full directory name and by its short one, so a
  // mapping can use either. The six are in byte order, which puts the capital A of Admins before
  // every cn=.
  EXPECT_EQ(u->Groups, (std::vector<std::string>{"Admins", "cn=Admins,ou=groups,dc=orvanel,dc=test",
                                                 "cn=devs,ou=groups,dc=orvanel,dc=test",
                                                 "cn=staff,ou=groups,dc=orvanel,dc=test", "devs", "staff"}));
  auto events = env.events();
  auto login = std::find(events.begin(), events.end(), "login");
  ASSERT_NE(login, events.end());
  ASSERT_NE(login + 1, events.end());
  EXPECT_EQ(*(login + 1), "user.create");
  EXPECT_TRUE(env.audit("login").back().Find("details")->Find("created")->AsBool());
}

// Checks both sides of each refusal: the plain sentence for the person and the exact reason in the
// audit. The last step makes six logins against a directory that is down, one more than the five
// failures that lock an account out.
TEST_F(LDAPSignIn, Refusals) {
  Env& env = *env_;
  // A local bob holds the name, so the directory's bob is refused although his password is right.
  ASSERT_EQ(env.accounts->CreateUser("bob", "", "readonly", "correct-horse-battery-9", false).has_value(), true);
  struct Case {
    std::string provider, user, password;
    int status;
    std::string error, audited;  // audited: "" when the same as error
  };
  // In the search case every special character of the username is escaped, * as \2a, ) as \29 and
  // ( as \28, so it stays a plain value in the filter and matches nobody. The empty password is
  // refused before the directory is asked, because many directories answer a bind with a name and
  // no password as a success.
  std::vector<Case> cases = {
      {"nope", "alice", "pw", 400, "that sign-in provider is not available", "unknown or disabled provider"},
      {"off", "alice", "pw", 400, "that sign-in provider is not available", "unknown or disabled provider"},
      {"web", "alice", "pw", 400, "use the provider's sign-in button", "not an LDAP provider"},
      {"dir", "*)(uid=*", "pw", 401, "invalid username or password",
       "user_search: no entry matches (&(objectClass=inetOrgPerson)(uid=\\2a\\29\\28uid=\\2a)) under dc=orvanel,dc=test"},
      {"dir", "alice", "", 401, "invalid username or password", "refused before the directory was reached"},
      {"down", "alice", "pw", 502, "the directory did not answer; try again or sign in with a local account", "?"},
      {"dir", "bob", "pw", 403, std::string(auth::kErrUsernameTaken.message), ""},
  };
  for (const auto& c : cases) {
    Answer a = env.login(c.provider, c.user, c.password);
    EXPECT_EQ(a.status, c.status) << c.provider << "/" << c.user << ": " << a.body;
    EXPECT_EQ(a.json().Find("error")->AsString(), c.error) << c.provider << "/" << c.user;
    EXPECT_EQ(a.json().Find("kind")->AsString(), "login") << c.provider << "/" << c.user;
    // The "?" marks a case whose audit text is not compared: it comes from the failed connection.
    if (c.audited != "?") {
      auto ev = env.audit("login").back();
      EXPECT_EQ(ev.Find("error")->AsString(), c.audited.empty() ? c.error : c.audited) << c.provider << "/" << c.user;
    }
  }
  // A directory that is down does not lock anyone out.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(env.login("down", "carol", "pw").status, 502);

}

TEST_F(LDAPSignIn, LockedOutAfterFiveWrongPasswords) {
  Env& env = *env_;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(env.login("dir", "alice", "wrong").status, 401);
  // This password is the right one: once locked, a login is refused without regard to it. The
  // failures belong to this test's own engine, so they do not reach the other tests.
  Answer locked = env.login("dir", "alice", "pw");
  EXPECT_EQ(locked.status, 429);
  // Retry-After holds a date here, the moment the lock ends, while the busy answers give a number
  // of seconds.
  EXPECT_TRUE(locked.header.Get("Retry-After").ends_with(" GMT")) << locked.header.Get("Retry-After");
  EXPECT_EQ(locked.json().Find("error")->AsString(), "too many failed logins; try again later");
}

// Every directory slot taken for longer than the five seconds a sign-in waits.
TEST_F(LDAPSignIn, BusyWhenNoBindSlotFrees) {
  Env& env = *env_;
  std::vector<auth::gate::Slot> held;
  // The gate is shared by the whole process, so slots taken here are missing to the login route.
  // The number is read from the gate, which keeps the test right when the limit changes. A slot
  // stays taken for as long as its object lives in held.
  for (int i = 0; i < auth::LDAPGate().slots(); ++i) {
    auto slot = auth::LDAPGate().enter(std::chrono::seconds(1));
    ASSERT_TRUE(slot);
    held.push_back(std::move(*slot));
  }
  Answer a = env.login("dir", "alice", "pw");
  EXPECT_EQ(a.status, 503) << a.body;
  EXPECT_EQ(a.header.Get("Retry-After"), "5");
  EXPECT_EQ(a.json().Find("kind")->AsString(), "busy");
  // Destroying the slots gives them back, and the login after it shows that the refusal came from
  // the full gate and left nothing blocked.
  held.clear();
  EXPECT_EQ(env.login("dir", "alice", "pw").status, 200);
}

TEST_F(LDAPSignIn, NoMappedRole) {
  Env& env = *env_;
  auth::SSOMapping m = env.accounts->SSO();
  // Replaces the whole group list, so staff no longer gives a role, and the empty default below
  // leaves nothing to fall back on. Bob's password is accepted by the directory, which is why the
  // answer is 403 and not 401.
  m.Groups = {{"Admins", {"admin"}}};
  m.DenyUnmapped = true;
  m.DefaultRole = "";
  ASSERT_TRUE(env.accounts->SetSSO("admin", m));
  Answer a = env.login("dir", "bob", "pw");
  EXPECT_EQ(a.status, 403) << a.body;
  EXPECT_EQ(a.json().Find("error")->AsString(),
            "none of your directory groups maps to a role on this host; ask an administrator");
  // The roles are settled before an account is made, so a refused person leaves none behind.
  EXPECT_FALSE(env.accounts->User("bob"));
}

}  // namespace
}  // namespace orvanel::sso::api
