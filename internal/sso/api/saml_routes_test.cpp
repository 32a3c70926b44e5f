/*
 * Runs the SAML sign-in, single logout, metadata and provider test routes end to end: requests go
 * through Env::call, and responses from a scripted identity provider are fed back in. A typical
 * test starts a flow, takes the request ID from the redirect and the relay state from the cookie,
 * has the script build a matching response, and posts it to the ACS. What the browser sees is then
 * compared with what the audit log recorded, since refusals are often vaguer to the browser. The
 * fixture's providers differ in a few switches, and tests that need another setup store an edited
 * copy of "s1".
 */
#include <gtest/gtest.h>

#include "internal/fsutil/fsutil.h"
#include "internal/sso/api/env_test.h"
#include "internal/sso/api/internal.h"
#include "internal/sso/saml_testing.h"
#include "internal/sso/slo.h"
#include "internal/sso/metadata.h"

namespace orvanel::sso::api {
namespace {

using testenv::Answer;
using testenv::Env;

// The scripted provider puts URLs under this base into its messages as ACS, audience or logout
// destination, so it has to equal the base the engine derives for its own endpoints.
constexpr std::string_view kBase = "http://engine.test/api/auth/saml/";

// The ID of the AuthnRequest a start sent the browser off with.
std::string requestID(const std::string& location) {
  // 12 is the length of "SAMLRequest=", so `at` is the first character of the value. The location
  // has to carry that parameter; callers in doubt assert it first.
  const size_t at = location.find("SAMLRequest=") + 12;
  // The layers come off in the reverse of the order in which the redirect binding puts them on:
  // URL escape, base64, raw deflate. With no '&' after the value, find gives npos and substr takes
  // the rest of the string.
  const std::string v = *server::Unescape(location.substr(at, location.find('&', at) - at), true);
  const std::string xml = sso::testing::inflateRaw(base::Base64Decode(v).value());
  // The leading space keeps the search from stopping in a longer attribute name that ends in ID; 5
  // is the length of the searched text, opening quote included.
  const size_t id = xml.find(" ID=\"") + 5;
  return xml.substr(id, xml.find('"', id) - id);
}

// Builds a urlencoded body, so {{"a", "x/y"}, {"b", "z"}} becomes a=x%2Fy&b=z. Only values are
// escaped; names have to be plain already.
std::string form(std::vector<std::pair<std::string, std::string>> values) {
  std::string out;
  for (const auto& [k, v] : values) out += (out.empty() ? "" : "&") + k + "=" + queryEscape(v);
  return out;
}

// Holds one fresh engine per test with three stored SAML providers: "s1" takes only answers to its
// own requests, "open" also takes sign-ins started at the provider, and "off" is turned off.
class SAMLRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scripted provider needs pysaml2. GTEST_SKIP returns from SetUp at once and the test body
    // does not run, so env_ is still null then and no test may use it in a destructor or TearDown.
    if (auto why = sso::testing::pysaml2Missing(); !why.empty()) GTEST_SKIP() << why;
    env_ = std::make_unique<Env>();
    sso::Provider p;
    p.ID = "s1";
    p.Kind = sso::kSAML;
    p.Name = "SAML";
    p.Enabled = true;
    p.IdPEntityID = "https://idp.example.org/idp";
    p.IdPSSOURL = "https://idp.example.org/sso";
    p.IdPCertPEM = fsutil::ReadFile(testutil::SourcePath("internal/sso/testdata/saml/sign.crt").string()).value();
    p.WantEncrypted = true;
    env_->addProvider(p);
    // The same struct is edited and stored again, so each provider inherits what was set before:
    // "open" and "off" want encryption too, and "off" also allows sign-ins started at the
    // provider. A field set above reaches all that follow.
    p.ID = "open";
    p.AllowIdPInitiated = true;
    env_->addProvider(p);
    p.ID = "off";
    p.Enabled = false;
    env_->addProvider(p);
    auth::SSOMapping m;
    // Members of the group "admins" get the role admin; a person with no mapped group falls back
    // to readonly instead of being turned away.
    m.Groups = {{"admins", {"admin"}}};
    m.DefaultRole = "readonly";
    ASSERT_TRUE(env_->accounts->SetSSO("admin", m));
  }

  // A response of the scripted provider for this engine's provider id.
  std::string response(const std::string& id, std::vector<std::string> extra) {
    // ACS and audience both come from the provider id, so a response built for one id does not fit
    // another. The caller's extra arguments come last.
    std::vector<std::string> args = {"--acs", std::string(kBase) + id + "/acs", "--audience",
                                     std::string(kBase) + id + "/metadata"};
    args.insert(args.end(), extra.begin(), extra.end());
    return sso::testing::scriptedResponse(args);
  }
  // Writes the engine's certificate for this provider to a file, because the script takes a path
  // to encrypt to. The provider has to be stored already; its certificate is read back from the
  // settings, not from the struct SetUp filled in.
  std::string spCert(const std::string& id) {
    const std::string path = dir_ / (id + ".crt");
    EXPECT_TRUE(fsutil::WriteAtomic(path, env_->settings->Provider(id)->SPCert, 0644));
    return path;
  }
  // Posts to the ACS as a browser would. Leaving out the cookies stands for a browser that did not
  // start the flow.
  Answer post(const std::string& id, const std::string& body, const std::string& cookies = "") {
    return env_->call("POST", "/api/auth/saml/" + id + "/acs", cookies,
                      {{"Content-Type", "application/x-www-form-urlencoded"}}, body);
  }

  // Members are destroyed in reverse order, so the engine in env_ goes before this directory does.
  testutil::TempDir dir_{"orvanel-saml-routes"};
  std::unique_ptr<Env> env_;
};

TEST_F(SAMLRoutes, SignInStartedHere) {
  Env& env = *env_;
  // The id is written in upper case on purpose: "S1" has to find the provider stored as "s1".
  Answer start = env.call("GET", "/api/auth/saml/S1/start");
  ASSERT_EQ(start.status, 302) << start.body;
  EXPECT_TRUE(start.location().starts_with("https://idp.example.org/sso?SAMLRequest=")) << start.location();
  // The cookie value doubles as the relay state. The ACS can then compare what the provider sends
  // back with what this browser holds.
  const std::string relay = start.cookie("orvanel_saml").value_or("");
  // The path keeps the cookie to the SAML routes, and 600 seconds give the user ten minutes at the
  // provider.
  EXPECT_EQ(start.setCookie("orvanel_saml"),
            "orvanel_saml=" + relay + "; Path=/api/auth/saml/; Max-Age=600; HttpOnly; SameSite=Lax");
  EXPECT_NE(start.location().find("&RelayState=" + relay), std::string::npos);

  // The response must name the ID of the very request sent above, and is encrypted because "s1"
  // was stored with WantEncrypted.
  const std::string posted = response("s1", {"--in-response-to", requestID(start.location()), "--encrypt", spCert("s1")});
  const std::string body = form({{"SAMLResponse", posted}, {"RelayState", relay}});
  Answer done = post("s1", body, "orvanel_saml=" + relay);
  ASSERT_EQ(done.status, 302) << done.body;
  EXPECT_EQ(done.location(), "/");
  const std::string session = "orvanel_session=" + done.cookie("orvanel_session").value_or("");
  Answer me = env.call("GET", "/api/auth/me", session);
  EXPECT_EQ(me.status, 200);
  EXPECT_NE(me.body.find("\"admin\""), std::string::npos) << me.body;
  auto logins = env.audit("login");
  ASSERT_FALSE(logins.empty());
  const json::Value* d = logins.back().Find("details");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Find("signed")->AsString(), "assertion");
  EXPECT_TRUE(d->Find("encrypted")->AsBool());
  // started_at is recorded only for sign-ins begun at the provider; StartedAtTheProvider checks
  // the other case.
  EXPECT_EQ(d->Find("started_at"), nullptr);

  // The same post again: the flow is used up.
  Answer again = post("s1", body, "orvanel_saml=" + relay);
  EXPECT_EQ(again.location(), "/?sso_error=expired");
}

TEST_F(SAMLRoutes, BoundToTheBrowserAndTheRequest) {
  Env& env = *env_;
  Answer start = env.call("GET", "/api/auth/saml/s1/start");
  const std::string relay = start.cookie("orvanel_saml").value_or("");
  // Another browser posts a good answer with the victim's relay state.
  const std::string posted = response("s1", {"--in-response-to", requestID(start.location())});
  // Request ID and relay state are both right here; only the cookie is missing, and that alone
  // gives the other_browser answer.
  Answer stolen = post("s1", form({{"SAMLResponse", posted}, {"RelayState", relay}}));
  EXPECT_EQ(stolen.location(),
            "/?sso_error=other_browser");

  // An answer to another request, or for another provider's ACS, is refused.
  const std::string general = "/?sso_error=failed";
  for (const auto& [answer, note] :
       {std::pair{response("s1", {"--in-response-to", "_someone-else"}), "other request"},
        std::pair{std::string(), "placeholder"}}) {
    if (answer.empty()) continue;
    // A new flow with its own cookie and relay state, so the refusal cannot come from the browser
    // check or from a flow used up earlier.
    Answer s2 = env.call("GET", "/api/auth/saml/s1/start");
    const std::string r2 = s2.cookie("orvanel_saml").value_or("");
    EXPECT_EQ(post("s1", form({{"SAMLResponse", answer}, {"RelayState", r2}}), "orvanel_saml=" + r2).location(),
              general)
        << note;
  }
  Answer s3 = env.call("GET", "/api/auth/saml/s1/start");
  const std::string r3 = s3.cookie("orvanel_saml").value_or("");
  // Carries the request ID of the flow at "s1", but the ACS and audience of "open". Knowing the
  // right request is not enough when the answer was made out to another provider's endpoint.
  const std::string forOpen = response("open", {"--in-response-to", requestID(s3.location())});
  EXPECT_EQ(post("s1", form({{"SAMLResponse", forOpen}, {"RelayState", r3}}), "orvanel_saml=" + r3).location(),
            general);
  EXPECT_EQ(env.call("GET", "/api/auth/me").status, 401);
}

TEST_F(SAMLRoutes, StartedAtTheProvider) {
  Env& env = *env_;
  // There is no --in-response-to, as no request was made. The fixed ID matters for the second
  // post, which has to present the same assertion again.
  const std::string posted = response("open", {"--id", "_idp1", "--encrypt", spCert("open")});
  // With no flow waiting, the relay state is read as the path to return to after sign-in rather
  // than as the key of a flow.
  const std::string body = form({{"SAMLResponse", posted}, {"RelayState", "/search?q=x"}});
  Answer first = post("open", body);
  ASSERT_EQ(first.location(), "/search?q=x") << json::Encode(env.audit("login").back());
  EXPECT_EQ(env.audit("login").back().Find("details")->Find("started_at")->AsString(), "provider");
  // No flow exists that could be used up, so the repeat has to be recognised by the assertion
  // itself. The browser learns only "failed"; the reason goes to the audit log.
  Answer again = post("open", body);
  EXPECT_EQ(again.location(), "/?sso_error=failed");
  EXPECT_EQ(env.audit("login").back().Find("error")->AsString(),
            "this assertion was used before; a sign-in started at the provider is good once");

  // A provider that does not allow them, and a return path off this engine.
  EXPECT_EQ(post("s1", form({{"SAMLResponse", response("s1", {"--id", "_idp2"})}})).location(),
            "/?sso_error=expired");
  // Browsers drop tabs from URLs, so "/\t/evil.example" would turn into "//evil.example", which is
  // another host. The path has to be replaced by "/", not passed on. A new ID keeps the replay
  // check out of the way.
  Answer away = post("open", form({{"SAMLResponse", response("open", {"--id", "_idp3", "--encrypt", spCert("open")})},
                                   {"RelayState", "/\t/evil.example"}}));
  EXPECT_EQ(away.location(), "/");
}

TEST_F(SAMLRoutes, RequestsRefused) {
  Env& env = *env_;
  // Each row is one request with the status and the exact error text expected. The size limit is
  // tested to the byte: "RelayState=" is 11 long, so (1 << 20) - 10 letters make 1048577 bytes,
  // one too many, while the post after the loop sends (1 << 20) - 11 and lands on 1048576.
  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"off", "GET", "/api/auth/saml/off/start", "", 404, "the provider is turned off"},
      {"unknown", "GET", "/api/auth/saml/nope/start", "", 404, "no such provider"},
      {"acs by GET", "GET", "/api/auth/saml/s1/acs?SAMLResponse=abc", "", 405,
       "the assertion consumer service takes a posted SAMLResponse or a SAMLart"},
      {"over 1 MiB", "POST", "/api/auth/saml/s1/acs", "RelayState=" + std::string((1 << 20) - 10, 'a'), 400,
       "the posted form could not be read"},
      {"bad escape", "POST", "/api/auth/saml/s1/acs", "SAMLResponse=%zz", 400, "the posted form could not be read"},
      {"slo off", "GET", "/api/auth/saml/s1/slo", "", 400,
       "the logout message was refused: the provider has no single logout"},
      {"slo over 1 MiB", "POST", "/api/auth/saml/s1/slo", "RelayState=" + std::string(1 << 20, 'a'), 400,
       "the posted form could not be read"},
  };
  for (const auto& k : cases) {
    Answer a = env.call(k.method, k.path, "", {{"Content-Type", "application/x-www-form-urlencoded"}}, k.body);
    EXPECT_EQ(a.status, k.status) << k.name << " " << a.body;
    const json::Value answer = a.json();
    // A body without an error field compares as an empty string, so a missing message fails the
    // row instead of dereferencing null.
    const json::Value* e = answer.Find("error");
    EXPECT_EQ(e ? e->AsString() : "", k.error) << k.name;
  }
  // Exactly 1 MiB is read (and the relay state names no flow).
  Answer mib = post("s1", "RelayState=" + std::string((1 << 20) - 11, 'a'));
  EXPECT_EQ(mib.status, 302);
  // Neither the refused requests above nor this post may leave a flow waiting. The same count is
  // checked again at the end, so it has to start from zero.
  EXPECT_EQ(env.saml->pending(), 0u);
  // Empty and broken responses to a waiting flow.
  for (const char* bad : {"", "not*base64"}) {
    Answer s = env.call("GET", "/api/auth/saml/s1/start");
    const std::string r = s.cookie("orvanel_saml").value_or("");
    post("s1", form({{"SAMLResponse", bad}, {"RelayState", r}}), "orvanel_saml=" + r);
    // *bad is the terminating zero for the empty string, which selects the "sent no SAMLResponse"
    // text; the other value selects the base64 one.
    EXPECT_TRUE(env.audit("login").back().Find("error")->AsString().starts_with(
        *bad ? "the SAMLResponse is not base64" : "the provider sent no SAMLResponse"));
  }
  // An artifact cannot be resolved yet, and uses the flow up.
  Answer s = env.call("GET", "/api/auth/saml/s1/start");
  const std::string r = s.cookie("orvanel_saml").value_or("");
  env.call("GET", "/api/auth/saml/s1/acs?SAMLart=AAQ&RelayState=" + r, "orvanel_saml=" + r);
  EXPECT_EQ(env.audit("login").back().Find("error")->AsString(),
            "the provider sent an artifact, and it is not set to the artifact binding");
  // Zero again after three more starts, so the two broken responses used up their flows just as
  // the artifact did.
  EXPECT_EQ(env.saml->pending(), 0u);
}

// The provider's redirect-binding logout message, from testdata/saml/slo_cases.py.
std::string sloQuery(const std::vector<std::string>& args) { return sso::testing::runScript("slo_cases.py", args); }

TEST_F(SAMLRoutes, SingleLogoutBothWays) {
  Env& env = *env_;
  sso::Provider p = env.settings->Provider("s1").value();
  p.ID = "slo";
  // Encryption is off for this copy, so signIn can post plain responses.
  p.WantEncrypted = false;
  p.SingleLogout = true;
  p.IdPSLOURL = "https://idp.example.org/slo";
  // Without this the copy would carry the key pair of "s1". The logout answer is checked further
  // down against the certificate read back for "slo".
  p.SPKey.clear();
  p.SPCert.clear();
  env.addProvider(p);
  const std::string slo = std::string(kBase) + "slo/slo";
  // Goes through a whole sign-in under the given name and returns the session as a cookie header.
  // Each call makes a separate session, even for the same name.
  const auto signIn = [&](const std::string& name) {
    Answer start = env.call("GET", "/api/auth/saml/slo/start");
    const std::string relay = start.cookie("orvanel_saml").value_or("");
    const std::string posted = response("slo", {"--in-response-to", requestID(start.location()), "--name", name});
    Answer done = post("slo", form({{"SAMLResponse", posted}, {"RelayState", relay}}), "orvanel_saml=" + relay);
    EXPECT_EQ(done.status, 302) << done.body;
    return "orvanel_session=" + done.cookie("orvanel_session").value_or("");
  };
  const std::string first = signIn("ada"), second = signIn("ada"), bob = signIn("bob");
  const auto signedIn = [&](const std::string& jar) { return env.call("GET", "/api/auth/me", jar).status == 200; };
  // The query is appended exactly as the script printed it. Parsing and rebuilding it would lose
  // the duplicates, the order and the escape spelling these cases are about.
  const auto get = [&](const std::string& query, const std::string& jar) {
    return env.call("GET", "/api/auth/saml/slo/slo?" + query, jar);
  };

  // A second SAMLRequest behind a captured signed one ends nothing.
  Answer dup = get(sloQuery({"--kind", "request", "--dest", slo, "--name", "bob", "--case", "dup",
                             "--other-name", "ada"}), first);
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(dup.json().Find("error")->AsString(),
            "the logout message was refused: the logout message names SAMLRequest twice");
  EXPECT_EQ(env.audit("logout").back().Find("details")->Find("single_logout")->AsString(), "refused");
  // A refused message must have no effect at all, neither for the name in the signed request nor
  // for the one in the added request.
  EXPECT_TRUE(signedIn(first) && signedIn(second) && signedIn(bob));
  // A redirect signature covers the URL-encoded text, not the decoded values, so %2F and %2f are
  // different signed bytes. The slash and the space in the relay state make sure there are escapes
  // to differ.
  Answer lower = get(sloQuery({"--kind", "request", "--dest", slo, "--relay", "/x y", "--case", "lowerhex"}), first);
  EXPECT_EQ(lower.json().Find("error")->AsString(),
            "the logout message was refused: the logout message's signature does not verify with the provider's "
            "certificate");

  // Started at the provider, parameters in the reverse order, arriving in
  // bob's browser: both of ada's sessions end, bob's stays and keeps its cookie.
  Answer ended =
      get(sloQuery({"--kind", "request", "--dest", slo, "--relay", "/back?a=1", "--case", "reordered"}), bob);
  ASSERT_EQ(ended.status, 302) << ended.body;
  EXPECT_FALSE(signedIn(first) || signedIn(second));
  EXPECT_TRUE(signedIn(bob));
  // No Set-Cookie for the session at all: bob's browser only carried the message, and clearing its
  // cookie would sign out the wrong person.
  EXPECT_EQ(ended.cookie("orvanel_session"), std::nullopt);
  json::Value event = env.audit("logout").back();
  EXPECT_EQ(event.Find("via")->AsString(), "saml");
  EXPECT_EQ(event.Find("details")->Find("sessions")->AsInt64().value_or(-1), 2);
  EXPECT_EQ(event.Find("details")->Find("name_id")->AsString(), "ada");
  const std::string back = ended.location();
  ASSERT_TRUE(back.starts_with("https://idp.example.org/slo?SAMLResponse=")) << back;
  const std::string q = back.substr(back.find('?') + 1);
  // rawParam returns the value still escaped, hence the comparison with the escaped form. The
  // provider's relay state has to come back unchanged.
  EXPECT_EQ(sso::rawParam(q, "RelayState").first, queryEscape("/back?a=1"));
  // Read back from the settings because the local p had its certificate cleared before it was
  // stored.
  const sso::Provider stored = env.settings->Provider("slo").value();
  EXPECT_TRUE(sso::verifyRedirectSignature(q, "SAMLResponse", sso::parseCerts(stored.SPCert).value(), false));
  const std::string answer = sso::testing::inflateRaw(
      base::Base64Decode(*server::Unescape(sso::rawParam(q, "SAMLResponse").first, true)).value());
  // The answer names the ID of the logout request, which is how the provider matches the two.
  EXPECT_NE(answer.find("InResponseTo=\"_req1\""), std::string::npos) << answer;

  // The engine's own session of the browser goes when the message named it.
  const std::string third = signIn("ada");
  Answer own = get(sloQuery({"--kind", "request", "--dest", slo, "--index", "_s1"}), third);
  ASSERT_EQ(own.status, 302) << own.body;
  // An empty value at the very start of the header is the cookie being cleared, in contrast to
  // bob's case above.
  EXPECT_EQ(own.setCookie("orvanel_session").find("orvanel_session=;"), 0u) << own.setCookie("orvanel_session");

  // Started here: the sign-out sends the browser to the provider, whose
  // answer returns to the SLO URL once.
  Answer out = env.call("POST", "/api/auth/logout", bob, {{"X-Orvanel-Client", "web"}});
  ASSERT_EQ(out.status, 200) << out.body;
  const std::string to = out.json().Find("redirect")->AsString();
  ASSERT_TRUE(to.starts_with("https://idp.example.org/slo?SAMLRequest=")) << to;
  const std::string id = requestID(to);
  // The local session ends at once, before the provider has answered. A provider that never
  // replies cannot keep it alive.
  EXPECT_FALSE(signedIn(bob));
  const std::string answered = sloQuery({"--kind", "response", "--dest", slo, "--in-response-to", id});
  // Sent without cookies, as bob's session is already gone. The answer is matched by the ID of the
  // logout request it names.
  Answer done = get(answered, "");
  ASSERT_EQ(done.status, 302) << done.body;
  EXPECT_EQ(done.location(), "/");
  event = env.audit("logout").back();
  EXPECT_TRUE(event.Find("ok")->AsBool());
  EXPECT_EQ(event.Find("details")->Find("single_logout")->AsString(), "done");
  EXPECT_EQ(event.Find("details")->Find("status")->AsString(), "urn:oasis:names:tc:SAML:2.0:status:Success");
  // The first answer used up the waiting logout, so the same message now matches nothing.
  Answer again = get(answered, "");
  EXPECT_EQ(again.json().Find("error")->AsString(),
            "the logout message was refused: the logout response answers no logout of this engine's");
}

TEST_F(SAMLRoutes, ArtifactSignIn) {
  Env& env = *env_;
  sso::testing::ArtifactService svc;
  sso::Provider p = env.settings->Provider("s1").value();
  p.ID = "art";
  p.WantEncrypted = false;
  // Under this binding the browser brings only a short reference, and the engine fetches the
  // response itself from IdPArtifactURL, here the local service.
  p.Binding = "artifact";
  p.IdPArtifactURL = svc.url("ok");
  p.SPKey.clear();
  p.SPCert.clear();
  env.addProvider(p);
  Answer start = env.call("GET", "/api/auth/saml/art/start");
  ASSERT_EQ(start.status, 302) << start.body;
  const std::string relay = start.cookie("orvanel_saml").value_or("");
  std::string resp = base::Base64Decode(response("art", {"--in-response-to", requestID(start.location())})).value();
  // The fetched response travels inside another XML message, and an XML declaration is allowed
  // only at the start of a document. The 2 covers the "?>" itself.
  if (resp.starts_with("<?xml")) resp.erase(0, resp.find("?>") + 2);
  // Can be written only after the start, since the response names its request ID, and has to be
  // there before the ACS call, which triggers the fetch.
  ASSERT_TRUE(fsutil::WriteAtomic(svc.dir.path() + "/seen/response.xml", resp, 0644));
  Answer done = env.call("GET",
                         "/api/auth/saml/art/acs?SAMLart=" + queryEscape(sso::testing::artifactFor(p.IdPEntityID)) +
                             "&RelayState=" + relay,
                         "orvanel_saml=" + relay);
  ASSERT_EQ(done.status, 302) << done.body;
  EXPECT_EQ(done.location(), "/");
  // One sign-in resolves the artifact exactly once; artifacts are meant for a single use.
  EXPECT_EQ(svc.requests(), 1u);
  EXPECT_EQ(env.call("GET", "/api/auth/me", "orvanel_session=" + done.cookie("orvanel_session").value_or("")).status,
            200);
  const json::Value login = env.audit("login").back();
  EXPECT_TRUE(login.Find("ok")->AsBool());
  EXPECT_EQ(login.Find("details")->Find("binding")->AsString(), "artifact");
}

TEST_F(SAMLRoutes, TooManyFromOneNetwork) {
  Env& env = *env_;
  for (int i = 0; i < 20; ++i) {
    // Gives 2001:db8:1:2::1 up to ::20, twenty different addresses with the same first 64 bits.
    // One client can hold a whole such network, so counting single addresses would limit nothing.
    env.remote = "[2001:db8:1:2::" + std::to_string(i + 1) + "]:1000";
    ASSERT_EQ(env.call("GET", "/api/auth/saml/s1/start").status, 302) << i;
  }
  // Differs from the others only after bit 64, so it shares their used-up budget. The address
  // further down changes the 64th bit itself (1:2 to 1:3) and starts afresh. Together they pin the
  // grouping to exactly /64.
  env.remote = "[2001:db8:1:2:ffff::1]:1000";
  Answer busy = env.call("GET", "/api/auth/saml/s1/start");
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.header.Get("Retry-After"), "60");
  EXPECT_EQ(busy.json().Find("kind")->AsString(), "busy");
  env.remote = "[2001:db8:1:3::1]:1000";
  EXPECT_EQ(env.call("GET", "/api/auth/saml/s1/start").status, 302);
}

TEST_F(SAMLRoutes, Metadata) {
  Env& env = *env_;
  // Metadata is served for a turned-off provider too, so the other side can be set up before
  // sign-in is enabled.
  Answer off = env.call("GET", "/api/auth/saml/off/metadata");
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(off.header.Get("Content-Type"), "application/samlmetadata+xml");
  EXPECT_EQ(off.header.Get("Cache-Control"), "no-store");
  auto p = env.settings->Provider("off").value();
  // Compared with the stored provider's own rendering, so the route may add or change nothing.
  EXPECT_EQ(off.body, p.SPMetadata(p.Endpoints("http://engine.test")));
  EXPECT_NE(off.body.find("<md:KeyDescriptor use=\"encryption\">"), std::string::npos);
}

TEST_F(SAMLRoutes, TryNeedsSettingsWriteAndRunsOnATurnedOffProvider) {
  Env& env = *env_;
  ASSERT_TRUE(env.accounts->CreateUser("ada", "Ada", "admin", "a-long-password-1", false));
  ASSERT_TRUE(env.accounts->CreateUser("rita", "Rita", "readonly", "a-long-password-2", false));
  // Sessions are created directly in the account store, so no sign-in flow comes between the test
  // and the route's permission check.
  const std::string admin = "orvanel_session=" + env.accounts->CreateSession("ada", "192.0.2.10", "test-browser").value();
  const std::string reader = "orvanel_session=" + env.accounts->CreateSession("rita", "192.0.2.10", "test-browser").value();
  // No session gives 401, a session without the needed permission 403. The admin then gets through
  // although /start refuses this provider with 404.
  EXPECT_EQ(env.call("GET", "/api/sso/providers/off/try").status, 401);
  EXPECT_EQ(env.call("GET", "/api/sso/providers/off/try", reader).status, 403);
  Answer tried = env.call("GET", "/api/sso/providers/off/try", admin);
  ASSERT_EQ(tried.status, 302) << tried.body;
  EXPECT_TRUE(tried.location().starts_with("https://idp.example.org/sso?SAMLRequest="));

  // The test answer instead of a session.
  const std::string relay = tried.cookie("orvanel_saml").value_or("");
  const std::string posted =
      response("off", {"--in-response-to", requestID(tried.location()), "--encrypt", spCert("off")});
  // Both cookies are sent: one ties the post to the flow, the other is the admin's session.
  Answer done = post("off", form({{"SAMLResponse", posted}, {"RelayState", relay}}), "orvanel_saml=" + relay + "; " + admin);
  // An ordinary sign-in ends in a 302 with a session cookie; a try ends in 200 with a JSON report.
  ASSERT_EQ(done.status, 200) << done.body;
  const json::Value answer = done.json();
  EXPECT_EQ(answer.Find("signed")->AsString(), "assertion");
  EXPECT_TRUE(answer.Find("encrypted")->AsBool());
  EXPECT_EQ(answer.Find("endpoints")->Find("acs_url")->AsString(), std::string(kBase) + "off/acs");
  EXPECT_EQ(answer.Find("name_id")->AsString(), "ada");
}

TEST(SAMLAdminHelpers, AuditDetailsAndFetch) {
  sso::Provider p;
  p.Kind = sso::kSAML;
  p.IdPEntityID = "https://idp.example.org/idp";
  p.IdPCertPEM = "not a certificate";
  Details d;
  samlAuditDetails(d, p);
  // A PEM that cannot be parsed leaves the field out rather than reporting zero or failing.
  EXPECT_EQ(d.count("certificates"), 0u);
  EXPECT_EQ(d["idp_entity_id"].AsString(), "https://idp.example.org/idp");
  EXPECT_FALSE(d["allow_sha1"].AsBool());
  const std::string one =
      fsutil::ReadFile(testutil::SourcePath("internal/sso/testdata/saml/sign.crt").string()).value();
  // Two PEM blocks in one string count as two, even when they hold the same certificate.
  p.IdPCertPEM = one + one;
  samlAuditDetails(d, p);
  EXPECT_EQ(d["certificates"].AsInt64().value_or(-1), 2);

  // A URL of nothing but white space counts as none: the call succeeds and leaves the metadata
  // alone.
  p.IdPMetadataURL = "  \t ";
  p.IdPMetadata = "kept";
  EXPECT_TRUE(fetchSAMLMetadata(base::Context::Background(), p));
  EXPECT_EQ(p.IdPMetadata, "kept");
  p.IdPMetadataURL = "http://metadata.example.org/md";
  // A failed fetch must not wipe the metadata the provider already has.
  EXPECT_FALSE(fetchSAMLMetadata(base::Context::Background(), p));
  EXPECT_EQ(p.IdPMetadata, "kept");
}

}  // namespace
}  // namespace orvanel::sso::api
