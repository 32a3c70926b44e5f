/*
 * Checks the SAML flow record, the request and its redirect encoding, the completion of posted
 * responses, and the record that lets an assertion sign in once. Most flow tests run on a hand-set
 * clock and reach into the private maps through a friend struct, so that age limits and full
 * tables need no waiting. The assertion record tests work on a store in a temporary directory and
 * look at the stored documents as well as the answers. The tests of sign-ins started at the
 * provider join both halves: a scripted response is posted to one or two engines that share a
 * store. Those are skipped when the tools they need are not there.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/auth/password.h"
#include "internal/base/text.h"
#include "internal/server/http.h"
#include "internal/sso/assertions.h"
#include "internal/sso/response_fixture_test.h"
#include "internal/sso/saml_state.h"
#include "internal/sso/saml_testing.h"
#include "internal/state/files.h"
#include "internal/state/forwarding.h"
#include "internal/testutil/state_standin.h"
#include "internal/testutil/deadline.h"

namespace orvanel::sso {

// The record's inside, for what no public call reaches in a test's time.
struct samlTesting {
  // Stores a flow without the sweep and the limit check of begin, but still counts its client,
  // because takeFlow will later release that key from limit_.
  static void put(SAML& s, const std::string& relay, samlFlow f) {
    std::lock_guard lock(s.mu_);
    s.limit_.add(f.client);
    s.flows_[relay] = std::move(f);
  }
  static void logout(SAML& s, const std::string& id, base::Time created) {
    std::lock_guard lock(s.mu_);
    s.logouts_[id] = {"p", created};
  }
  // Sets when the last sweep happened, so a test chooses how overdue the next one is, then runs
  // sweepLocked under the lock it requires.
  static void sweep(SAML& s, base::Time now, base::Time lastSwept) {
    std::lock_guard lock(s.mu_);
    s.limit_.swept = lastSwept;
    s.sweepLocked(now);
  }
  static size_t logouts(SAML& s) {
    std::lock_guard lock(s.mu_);
    return s.logouts_.size();
  }
  // The pointer leads into the map after the lock is gone. It stays good while other flows are
  // added, but not once this flow is taken or swept.
  static const samlFlow* flow(SAML& s, const std::string& relay) {
    std::lock_guard lock(s.mu_);
    auto it = s.flows_.find(relay);
    return it == s.flows_.end() ? nullptr : &it->second;
  }
};

namespace {

// The fixed start of most tests; times such as 08:08 in expected documents are counted from this
// 08:00.
const base::Time kT0 = base::ParseRFC3339("2026-12-18T08:00:00Z").value();

Provider samlProvider(std::string id = "idp-a") {
  Provider p;
  p.ID = std::move(id);
  p.Kind = kSAML;
  p.Enabled = true;
  p.IdPSSOURL = "https://idp.example.org/sso";
  p.IdPEntityID = std::string(fixtures::kIdP);
  return p;
}

SAMLEndpoints endpoints() {
  return {"https://engine.test/api/auth/saml/idp-a/acs", "https://engine.test/api/auth/saml/idp-a/metadata",
          "https://engine.test/api/auth/saml/idp-a/metadata", "https://engine.test/api/auth/saml/idp-a/slo"};
}

// A SAML object whose time stands still until a test moves t. The clock function holds this
// object's address, so a Clocked must stay where it was built.
struct Clocked {
  base::Time t = kT0;
  SAML s;
  Clocked() { s.Now = [this] { return t; }; }
  // Returns the relay state. A failed start is reported here and gives "", so the calling test
  // carries on.
  std::string begin(const Provider& p, std::string client = "", bool test = false) {
    auto b = s.BeginFrom(endpoints(), p, test, client);
    EXPECT_TRUE(b) << (b ? "" : b.error().message());
    return b ? b->second : "";
  }
};

// Keeps the parameters in the order of the URL, since the tests check positions too. A value that
// cannot be unescaped shows up as "?".
std::vector<std::pair<std::string, std::string>> queryOf(std::string_view url) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view q = url.substr(url.find('?') + 1);
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    const size_t eq = part.find('=');
    out.emplace_back(part.substr(0, eq), server::Unescape(part.substr(eq + 1), true).value_or("?"));
  }
  return out;
}

TEST(SAMLFlows, TenMinutesAndTheSweep) {
  Clocked c;
  const Provider p = samlProvider();
  // Two flows of the same moment: one is taken at the limit, the other is looked at just beyond
  // it.
  const std::string kept = c.begin(p), late = c.begin(p);
  c.t = kT0 + absl::Seconds(600);
  EXPECT_TRUE(c.s.Pending(late));
  auto atTen = c.s.takeFlow(kept, kept, p);
  EXPECT_TRUE(atTen.status) << atTen.status.error().message();
  // One nanosecond past ten minutes is enough for both Pending and takeFlow to call the flow
  // unknown.
  c.t += absl::Nanoseconds(1);
  EXPECT_FALSE(c.s.Pending(late));
  EXPECT_TRUE(base::Is(c.s.takeFlow(late, late, p).status.error(), ErrFlowUnknown));

  // 10,000 waiting: a sweep is due after a second; with fewer, only after a
  // minute; pending logouts do not count towards it.
  SAML big;
  // Eleven minutes is past the flow age, so whatever is planted with this time goes as soon as a
  // sweep really runs.
  const base::Time now = kT0 + absl::Hours(1), old = now - absl::Minutes(11);
  for (int i = 0; i < 9999; ++i) samlTesting::put(big, "f" + std::to_string(i), {.provider = "p", .created = old});
  for (int i = 0; i < 20000; ++i) samlTesting::logout(big, "l" + std::to_string(i), old);
  // Two seconds since the last sweep and 9,999 flows: not yet due, so nothing goes, although every
  // flow is expired and 20,000 logouts wait.
  samlTesting::sweep(big, now, now - absl::Seconds(2));
  EXPECT_EQ(big.pending(), 9999u);
  EXPECT_EQ(samlTesting::logouts(big), 20000u);
  // The ten-thousandth flow makes the same two seconds enough. The sweep takes the 9,999 old flows
  // and all logouts and leaves this fresh one.
  samlTesting::put(big, "last", {.provider = "p", .created = now});
  samlTesting::sweep(big, now, now - absl::Seconds(2));
  EXPECT_EQ(big.pending(), 1u);
  EXPECT_EQ(samlTesting::logouts(big), 0u);
}

TEST(SAMLFlows, PendingLogoutsAreBounded) {
  Clocked c;
  Provider p = samlProvider("p");
  p.SingleLogout = true;
  p.IdPSLOURL = "https://idp.example.org/slo";
  // BeginLogout signs its request, so the provider needs a working key here.
  p.SPKey = newSPKey("p", kT0).value().first;
  // Starts at 1 and so plants one logout fewer than the limit: the first BeginLogout takes the
  // last place and the second is refused.
  for (size_t i = 1; i < kMaxFlows; ++i) samlTesting::logout(c.s, "l" + std::to_string(i), c.t);
  ASSERT_TRUE(c.s.BeginLogout(p, endpoints(), "alice", "", ""));
  auto busy = c.s.BeginLogout(p, endpoints(), "alice", "", "");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(base::Is(busy.error(), ErrTooManyFlows));
  EXPECT_EQ(samlTesting::logouts(c.s), kMaxFlows) << "nothing stored";
  // Older than 10 minutes and a minute since the last sweep: the next call
  // sweeps them and fits.
  c.t += absl::Minutes(11);
  ASSERT_TRUE(c.s.BeginLogout(p, endpoints(), "alice", "", ""));
  EXPECT_EQ(samlTesting::logouts(c.s), 1u);
}

TEST(SAMLFlows, ClientLimit) {
  Clocked c;
  const Provider p = samlProvider();
  std::vector<std::string> relays;
  // Twenty waiting flows are the most one client may have; the twenty-first start is refused while
  // another client still gets in.
  for (int i = 0; i < 20; ++i) relays.push_back(c.begin(p, "203.0.113.7"));
  auto refused = c.s.BeginFrom(endpoints(), p, false, "203.0.113.7");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrTooManyFlows));
  EXPECT_TRUE(c.s.BeginFrom(endpoints(), p, false, "203.0.113.8"));
  // Taking a flow gives its place back to the client, so the next start with the same key
  // succeeds.
  EXPECT_TRUE(c.s.takeFlow(relays[0], relays[0], p).status);
  EXPECT_TRUE(c.s.BeginFrom(endpoints(), p, false, "203.0.113.7"));
  for (int i = 0; i < 25; ++i) c.begin(p);  // an empty key counts against the total only
}

TEST(SAMLFlows, BeginRefusals) {
  Provider off = samlProvider();
  off.Enabled = false;
  Provider ldap = samlProvider();
  ldap.Kind = kLDAP;
  // Off and of the wrong kind at once: the table uses it to pin the order of the two checks in
  // begin. As a sign-in it is reported as turned off; as a test it gets past that and fails on its
  // kind.
  Provider ldapOff = ldap;
  ldapOff.Enabled = false;
  struct Case {
    const char* name;
    Provider p;
    bool test;
    std::string want;  // "" for a start
  } cases[] = {
      {"off", off, false, "the provider is turned off"},
      {"off, test", off, true, ""},
      {"ldap", ldap, false, "not a SAML provider"},
      {"ldap off", ldapOff, false, "the provider is turned off"},
      {"ldap off, test", ldapOff, true, "not a SAML provider"},
  };
  for (const auto& k : cases) {
    // A new object for each case, so no case is affected by flows of an earlier one.
    SAML s;
    auto b = s.BeginFrom(endpoints(), k.p, k.test, "");
    EXPECT_EQ(b ? "" : b.error().message(), k.want) << k.name;
  }
  SAML s;
  auto link = s.BeginLink(endpoints(), samlProvider(), "");
  EXPECT_EQ(link.error().message(), "no account to link to");
  auto linked = s.BeginLink(endpoints(), samlProvider(), "alice");
  ASSERT_TRUE(linked);
  // The account appears twice in the flow: prefixed as the key for the client limit, and bare as
  // the account to link.
  EXPECT_EQ(samlTesting::flow(s, linked->second)->client, "link:alice");
  EXPECT_EQ(samlTesting::flow(s, linked->second)->link, "alice");
}

TEST(SAMLFlows, TakenOnceAndBoundToTheBrowser) {
  Clocked c;
  Provider a = samlProvider("idp-a"), b = samlProvider("idp-b");

  const std::string r1 = c.begin(a);
  // The same call twice: the first takes the flow out, so the second finds nothing under that
  // relay state.
  EXPECT_TRUE(c.s.takeFlow(r1, r1, a).status);
  EXPECT_EQ(c.s.takeFlow(r1, r1, a).status.error().message(), ErrFlowUnknown.message);

  // Without the cookie, or with another browser's: refused, and gone.
  const std::string r2 = c.begin(a), other = c.begin(a);
  EXPECT_EQ(c.s.takeFlow(r2, "", a).status.error().message(), ErrOtherBrowser.message);
  EXPECT_EQ(c.s.takeFlow(r2, r2, a).status.error().message(), ErrFlowUnknown.message);
  // A valid relay state with the cookie of another flow of the same provider is still refused, so
  // the cookie must match this very flow.
  EXPECT_EQ(c.s.takeFlow(other, r2, a).status.error().message(), ErrOtherBrowser.message);

  // Posted to another provider's ACS: unknown, and used up.
  const std::string r3 = c.begin(a);
  // The second call uses the right provider and still fails, because the first had already removed
  // the flow.
  EXPECT_EQ(c.s.takeFlow(r3, r3, b).status.error().message(), ErrFlowUnknown.message);
  EXPECT_EQ(c.s.takeFlow(r3, r3, a).status.error().message(), ErrFlowUnknown.message);

  // Turned off after the start: a test completes, a sign-in does not.
  const std::string test = c.begin(a, "", true), normal = c.begin(a);
  // takeFlow judges the provider as it is at completion, not as it was when the flow began.
  a.Enabled = false;
  auto t = c.s.takeFlow(test, test, a);
  EXPECT_TRUE(t.status);
  EXPECT_TRUE(t.result.Test);
  auto n = c.s.takeFlow(normal, normal, a);
  EXPECT_EQ(n.status.error().message(), ErrProviderOff.message);
  // Refused flows are gone as well as completed ones; none of the calls above left anything
  // behind.
  EXPECT_EQ(c.s.pending(), 0u);
}

TEST(AuthnRequest, Exact) {
  Provider p = samlProvider();
  p.Binding = "artifact";
  SAMLEndpoints e = endpoints();
  // The ampersand and angle brackets must come out escaped in the Issuer element.
  e.EntityID = "https://engine.test/sp?a=1&b=<2>";
  // The 700 milliseconds must not show in IssueInstant.
  const base::Time at = kT0 + absl::Milliseconds(700);
  EXPECT_EQ(authnRequest(e, p, "_0123", at),
            R"(<samlp:AuthnRequest xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" ID="_0123" Version="2.0" IssueInstant="2026-12-18T08:00:00Z" Destination="https://idp.example.org/sso" AssertionConsumerServiceURL="https://engine.test/api/auth/saml/idp-a/acs" ProtocolBinding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Artifact"><saml:Issuer>https://engine.test/sp?a=1&amp;b=&lt;2&gt;</saml:Issuer><samlp:NameIDPolicy AllowCreate="true"/></samlp:AuthnRequest>)");
  p.Binding = "";
  // Quotes would end the attribute early, so they must turn into entities; the empty Binding set
  // above must choose POST.
  p.NameIDFormat = "urn:x:\"fmt\"";
  const std::string r = authnRequest(e, p, "_0123", at);
  EXPECT_NE(r.find(R"(ProtocolBinding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST")"), std::string::npos);
  EXPECT_NE(r.find(R"(<samlp:NameIDPolicy Format="urn:x:&quot;fmt&quot;" AllowCreate="true"/>)"), std::string::npos);
}

TEST(AuthnRequest, RedirectBinding) {
  Clocked c;
  Provider p = samlProvider();
  // The query already in the sign-on URL must survive, with the SAML parameters joined by "&" and
  // not by a second "?".
  p.IdPSSOURL = "https://idp.example.org/sso?tenant=1";
  auto plain = c.s.BeginFrom(endpoints(), p, false, "");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->first.starts_with("https://idp.example.org/sso?tenant=1&SAMLRequest=")) << plain->first;
  auto q = queryOf(plain->first);
  // Three parameters: tenant, SAMLRequest and RelayState. An unsigned request has neither SigAlg
  // nor Signature.
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[1].first, "SAMLRequest");
  EXPECT_EQ(q[2], (std::pair<std::string, std::string>{"RelayState", plain->second}));
  // Undoes the encoding from the outside in: URL escapes in queryOf, then Base64, then raw
  // DEFLATE.
  const std::string request = testing::inflateRaw(base::Base64Decode(q[1].second).value());
  // The request ID is random, so it is read from the stored flow to rebuild the exact text that
  // must have been sent.
  const samlFlow* f = samlTesting::flow(c.s, plain->second);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(request, authnRequest(endpoints(), p, f->requestID, kT0));
  // One underscore and 48 random characters.
  EXPECT_EQ(f->requestID.size(), 49u);
  EXPECT_EQ(f->requestID[0], '_');

  p.IdPSSOURL = "https://idp.example.org/sso";
  p.SignRequests = true;
  p.SPKey = fixtures::read("sp.key");
  auto signedURL = c.s.BeginFrom(endpoints(), p, false, "");
  ASSERT_TRUE(signedURL);
  std::vector<std::string> names;
  for (const auto& [k, v] : queryOf(signedURL->first)) names.push_back(k);
  // The order matters: the redirect binding signs the request, RelayState and SigAlg in this
  // sequence, with Signature following.
  EXPECT_EQ(names, (std::vector<std::string>{"SAMLRequest", "RelayState", "SigAlg", "Signature"}));

  // An unreadable key must fail the start with the step named in front, not fall back to an
  // unsigned request.
  p.SPKey = "not a key";
  auto bad = c.s.BeginFrom(endpoints(), p, false, "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("signing the request: ")) << bad.error().message();
}

TEST(LocalPath, OnlyPathsOfThisEngine) {
  // The path with %09 passes because localPath checks escapes but does not decode them, while a
  // real tab is refused. The string with a zero byte gives its length, or it would end at that
  // byte.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/dashboards/ops?x=1", "/dashboards/ops?x=1"},
      {"/ok?x=1#f", "/ok?x=1#f"},
      {"/%09/x", "/%09/x"},
      {"/search?q=x", "/search?q=x"},
      {"", ""},
      {"https://evil.example/", ""},
      {"//evil.example", ""},
      {"/\\evil.example", ""},
      {"/\t/evil.example", ""},
      {"/\x0b/x", ""},
      {std::string("/\0/x", 4), ""},
      {"/\x7f", ""},
      {"/a\r\nLocation: x", ""},
      {"/%zz", ""},
      {"search", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(localPath(k.in), k.want) << base::Quote(k.in);
}

TEST(SAMLComplete, Fixtures) {
  // An empty want means success. The missing-attribute message lists names in byte order, which
  // puts NameID ahead of the lower-case ones.
  struct Case {
    const char* name;
    std::string file;
    std::string usernameAttr;
    bool singleLogout;
    std::string want;
    std::string username;
    bool session;
  } cases[] = {
      {"signed assertion", "signed-assertion.xml", "", false, "", "ada@example.org", false},
      {"with single logout", "signed-assertion.xml", "", true, "", "ada@example.org", true},
      {"transient", "transient.xml", "", false,
       "the NameID is transient (a new value every sign-in) and no username attribute is set, so no account could be "
       "found again; set the username attribute or ask the provider for a persistent NameID",
       "", false},
      {"no such attribute", "signed-assertion.xml", "uid", false,
       R"(the assertion has no "uid" attribute; present are NameID, NameID.Format, groups, mail, urn:oid:0.9.2342.19200300.100.1.3)",
       "", false},
  };
  for (const auto& k : cases) {
    Clocked c;
    // The fixture files are fixed documents with fixed times, so the clock is set to the moment
    // that suits them.
    c.t = fixtures::now();
    Provider p = fixtures::provider();
    p.Enabled = true;
    p.IdPCertPEM = fixtures::read("../sign.crt");
    p.UsernameAttr = k.usernameAttr;
    p.SingleLogout = k.singleLogout;
    samlFlow f = fixtures::flow();
    // takeFlow compares the flow's provider with p and its age with the clock; without these two
    // lines the case would end before the response is read.
    f.provider = p.ID;
    f.created = c.t;
    samlTesting::put(c.s, "relay1", f);
    auto done = c.s.Complete("relay1", "relay1", base::Base64Encode(fixtures::read(k.file)), p);
    EXPECT_EQ(done.status ? "" : done.status.error().message(), k.want) << k.name;
    if (!k.username.empty()) {
      EXPECT_EQ(done.result.Identity.Username, k.username) << k.name;
    }
    // A session is expected only in the case with single logout on; the same file without it must
    // give none.
    EXPECT_EQ(done.result.Session.has_value(), k.session) << k.name;
    if (k.session) {
      EXPECT_EQ(done.result.Session->SessionIndex, "_s1");
    }
    // Holds for the failing cases too: the flow is used up whatever the response turns out to be.
    EXPECT_EQ(c.s.pending(), 0u) << k.name;
  }

  // What the response gives before any check.
  Clocked c;
  Provider p = fixtures::provider();
  p.Enabled = true;
  p.IdPCertPEM = fixtures::read("../sign.crt");
  // Both bodies fail inside verify before the certificates are read. The second is matched by its
  // beginning, as the decoder's own words follow the colon.
  for (auto [body, want] : {std::pair{"", "the provider sent no SAMLResponse"},
                            std::pair{"not*base64", "the SAMLResponse is not base64: "}}) {
    // The same relay state can be planted again because the previous Complete removed it.
    samlTesting::put(c.s, "r", {.provider = p.ID, .created = c.t});
    auto done = c.s.Complete("r", "r", body, p);
    ASSERT_FALSE(done.status);
    EXPECT_TRUE(done.status.error().message().starts_with(want)) << done.status.error().message();
  }
}

// ---- the record of assertions ----

struct Record {
  // Members are built from top to bottom and destroyed in reverse, so the directory is there
  // before the store opens and goes only after it. The function seen reads t through this object's
  // address, so a Record must not be moved.
  testutil::TempDir dir{"orvanel-assertions"};
  std::shared_ptr<state::Store> store{state::OpenFiles(dir.path()).value()};
  base::Time t = kT0;
  SeenFunc seen = AssertionRecord(store, [this] { return t; });

  // A document that does not exist reads as "", which is how tests show that nothing was written.
  std::string doc() {
    auto d = store->Read(kAssertionsDocument);
    return d ? d->data : "";
  }
  std::string version() { return store->Stat(kAssertionsDocument).value_or("?"); }
  // A key's own document, and its version.
  std::string keyName(std::string_view key) { return "saml-assertions/" + auth::hashSecret(key) + ".json"; }
  std::string keyDoc(std::string_view key) {
    auto d = store->Read(keyName(key));
    return d ? d->data : "";
  }
  std::string keyVersion(std::string_view key) { return store->Stat(keyName(key)).value_or("?"); }
};

// Folds the three possible answers into one string, so an unexpected error shows its message in
// the failed comparison.
std::string result(const base::Result<bool>& r) { return r ? (*r ? "new" : "seen") : r.error().message(); }

TEST(AssertionRecord, OncePerKeyUntilItExpires) {
  Record r;
  const base::Time until = kT0 + absl::Minutes(8);
  EXPECT_EQ(result(r.seen("idp-a _a1", until)), "new");
  EXPECT_EQ(r.keyDoc("idp-a _a1"), R"({"idp-a _a1":"2026-12-18T08:08:00Z"})");
  // The version is taken before the repeat and compared after it, which would also expose a
  // rewrite with identical content.
  const std::string v = r.keyVersion("idp-a _a1");
  EXPECT_EQ(result(r.seen("idp-a _a1", until)), "seen");
  EXPECT_EQ(r.keyVersion("idp-a _a1"), v);  // nothing written
  // The same assertion ID under another provider is a different key and therefore new.
  EXPECT_EQ(result(r.seen("idp-b _a1", until)), "new");

  // Another zone is kept in UTC, milliseconds kept.
  const base::Time zoned = absl::FromCivil(absl::CivilSecond(2026, 12, 18, 10, 9, 0), absl::FixedTimeZone(2 * 3600)) +
                           absl::Milliseconds(250);
  EXPECT_EQ(result(r.seen("idp-a _a2", zoned)), "new");
  EXPECT_EQ(r.keyDoc("idp-a _a2"), R"({"idp-a _a2":"2026-12-18T08:09:00.25Z"})");

  // At its time the key is forgotten (both of that time), and it is good again.
  r.t = until;
  EXPECT_EQ(result(r.seen("idp-a _a1", until + absl::Minutes(5))), "new");
  EXPECT_EQ(r.keyDoc("idp-a _a1"), R"({"idp-a _a1":"2026-12-18T08:13:00Z"})");
  EXPECT_EQ(r.keyDoc("idp-a _a2"), R"({"idp-a _a2":"2026-12-18T08:09:00.25Z"})");
  EXPECT_EQ(r.doc(), "");  // the single document of earlier versions is never written
}

// The keys of the single document earlier versions wrote stay refused while
// they live, and that document is read again only when it changed.
TEST(AssertionRecord, EarlierSingleDocumentStillCounts) {
  Record r;
  ASSERT_TRUE(r.store->Write(kAssertionsDocument, R"({"p _old":"2026-12-18T08:05:00Z"})", ""));
  // Refused because of the earlier document alone; no document of its own exists for this key.
  EXPECT_EQ(result(r.seen("p _old", kT0 + absl::Minutes(8))), "seen");
  EXPECT_EQ(result(r.seen("p _new", kT0 + absl::Minutes(8))), "new");
  // The replacement carries the current version as the expected one. The next call must notice the
  // change and see the key that was just added.
  ASSERT_TRUE(r.store->Write(kAssertionsDocument, R"({"p _later":"2026-12-18T08:05:00Z"})", r.version()));
  EXPECT_EQ(result(r.seen("p _later", kT0 + absl::Minutes(8))), "seen");
  // At 08:05 the key in the earlier document has expired, so it is new again although that
  // document still lists it.
  r.t = kT0 + absl::Minutes(5);
  EXPECT_EQ(result(r.seen("p _later", kT0 + absl::Minutes(8))), "new");
  EXPECT_EQ(r.doc(), R"({"p _later":"2026-12-18T08:05:00Z"})");
}

// Expired keys' documents go in a sweep that runs beside the sign-ins, at
// most every ten minutes; live ones stay.
TEST(AssertionRecord, SweepRemovesOnlyTheExpired) {
  Record r;
  EXPECT_EQ(result(r.seen("p _short", kT0 + absl::Minutes(1))), "new");
  EXPECT_EQ(result(r.seen("p _long", kT0 + absl::Minutes(30))), "new");
  // Eleven minutes after the first sign-in a sweep is due; the short key ended at 08:01, the long
  // one lasts until 08:30.
  r.t = kT0 + absl::Minutes(11);
  EXPECT_EQ(result(r.seen("p _third", kT0 + absl::Minutes(30))), "new");
  // Sign-ins make a sweep due: one due while the first sweep (begun at the
  // first sign-in) still runs starts at a later sign-in.
  int pokes = 0;
  // Waits for the sweep with a time limit. Each round signs in with a fresh numbered key, since a
  // repeated one would answer "seen".
  for (testutil::Deadline d; !r.keyDoc("p _short").empty() && d.Before();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(result(r.seen("p _poke" + std::to_string(pokes++), kT0 + absl::Minutes(30))), "new");
  }
  EXPECT_EQ(r.keyDoc("p _short"), "");
  EXPECT_NE(r.keyDoc("p _long"), "");
  EXPECT_NE(r.keyDoc("p _third"), "");
  // With its document gone, the expired key can be recorded again like any other.
  EXPECT_EQ(result(r.seen("p _short", kT0 + absl::Minutes(30))), "new");
}

TEST(AssertionRecord, FullRefusesRatherThanForgetsALiveKey) {
  Record r;
  std::string full = "{";
  // Fills the record to its limit in one write. The first key ends at 08:01 and the rest at 08:09;
  // counting from 100000 gives all names the same length.
  for (size_t i = 0; i < kMaxAssertions; ++i) {
    if (i > 0) full += ',';
    full += "\"p _k" + std::to_string(100000 + i) + "\":\"2026-12-18T08:0" + (i == 0 ? "1" : "9") + ":00Z\"";
  }
  full += '}';
  ASSERT_TRUE(r.store->Write(kAssertionsDocument, full, ""));
  const std::string v = r.version();
  // The soonest to expire is still live: posting it again stays refused.
  EXPECT_EQ(result(r.seen("p _new", kT0 + absl::Minutes(8))), std::string(kAssertionsFull));
  EXPECT_EQ(r.version(), v);
  // A key that is already known is answered "seen" even when the record is full, so fullness does
  // not hide a repeat.
  EXPECT_EQ(result(r.seen("p _k100000", kT0 + absl::Minutes(8))), "seen");
  // Once it expires it goes, and the new key fits.
  r.t = kT0 + absl::Minutes(1);
  EXPECT_EQ(result(r.seen("p _new", kT0 + absl::Minutes(8))), "new");
  EXPECT_EQ(r.keyDoc("p _new"), R"({"p _new":"2026-12-18T08:08:00Z"})");
  EXPECT_EQ(r.version(), v);  // the earlier single document is read, never written
  // Now full again (99,999 of it live, and the new key).
  EXPECT_EQ(result(r.seen("p _newer", kT0 + absl::Minutes(8))), std::string(kAssertionsFull));
}

TEST(AssertionRecord, BadDocumentAndRaces) {
  Record r;
  ASSERT_TRUE(r.store->Write(kAssertionsDocument, R"(["p _a1"])", ""));
  // Asked twice because the failure must last: a bad document may not pass for an empty record on
  // the second try.
  for (int i = 0; i < 2; ++i) {
    auto got = r.seen("p _a2", kT0 + absl::Minutes(8));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "the record of assertions is not a JSON object of names to times");
  }
  EXPECT_EQ(r.doc(), R"(["p _a1"])");

  // Two engines sharing the store, racing with the same assertion: one wins.
  Record shared;
  // A second record over the same store, with its own memory, as another engine would have; only
  // the store can settle the race.
  SeenFunc other = AssertionRecord(shared.store, [&] { return shared.t; });
  std::atomic<int> firsts = 0, seens = 0;
  std::vector<std::thread> posts;
  // Eight posts, four through each record.
  for (int i = 0; i < 8; ++i) {
    posts.emplace_back([&, i] {
      auto got = (i % 2 ? other : shared.seen)("p _race", kT0 + absl::Minutes(8));
      // An error raises neither counter, so one first and seven seens also prove that no post
      // failed.
      if (got && *got) ++firsts;
      if (got && !*got) ++seens;
    });
  }
  for (auto& t : posts) t.join();
  EXPECT_EQ(firsts.load(), 1);
  EXPECT_EQ(seens.load(), 7);
}

// A store whose listing of the record, and whose write of one name, run a
// step of the test at that moment of a sweep.
struct Stepped : state::Forwarding {
  using Forwarding::Forwarding;
  // Each hook runs once. std::exchange clears it before the call, so a hook that signs in, and so
  // comes back through this store, does not start itself again.
  std::function<void()> beforeList, afterList, afterWrite;
  std::string heldName;
  base::Result<std::vector<std::string>> List(std::string_view prefix) override {
    if (prefix == "saml-assertions/" && beforeList) std::exchange(beforeList, nullptr)();
    auto r = inner_->List(prefix);
    if (prefix == "saml-assertions/" && afterList) std::exchange(afterList, nullptr)();
    return r;
  }
  base::Result<std::string> Write(std::string_view name, std::string_view data, std::string_view expected) override {
    // The document is already stored when the hook runs, but the caller has not yet heard of it;
    // the test stretches exactly that gap.
    auto r = inner_->Write(name, data, expected);
    if (name == heldName && afterWrite) std::exchange(afterWrite, nullptr)();
    return r;
  }
};

// Keys written while a sweep runs count once, whether its listing holds them
// or not, and a key counts until its own expiry, not the next sweep's: the
// record takes sign-ins up to its cap exactly, then refuses.
TEST(AssertionRecord, KeysWrittenDuringASweepCountOnce) {
  testutil::TempDir dir{"orvanel-assertions"};
  std::shared_ptr<state::Store> files = state::OpenFiles(dir.path()).value();
  auto store = std::make_shared<Stepped>(files);
  // Atomic because the clock is read from more than one thread while the test moves it.
  std::atomic<int> minutes = 0;
  SeenFunc seen = AssertionRecord(store, [&] { return kT0 + absl::Minutes(minutes.load()); });
  // An expired key whose document sorts after every key's: the sweep reads
  // it, and removes it, last.
  const std::string last = "saml-assertions/zz-last.json";
  // The planted key ended at 07:59, before the test's clock starts. The "*" lets the document be
  // written whatever is there, so it can be planted a second time.
  auto plantLast = [&] { ASSERT_TRUE(files->Write(last, R"({"p _gone":"2026-12-18T07:59:00Z"})", "*")); };
  // An empty version means the document is gone, and as it is the last one handled, the sweep has
  // finished with the others.
  auto sweptToTheEnd = [&] { return testutil::WaitUntil([&] { return files->Stat(last).value_or("?").empty(); }); };
  const base::Time later = kT0 + absl::Minutes(30), soon = kT0 + absl::Minutes(12);
  auto signIn = [&](const std::string& key, base::Time until = kT0 + absl::Minutes(30)) {
    return result(seen("p " + key, until));
  };

  // The first sign-in starts a sweep: keys written before its listing (in
  // it) and after (not in it).
  store->beforeList = [&] {
    // These end at 08:12, unlike the keys written after the listing, which last until 08:30; that
    // difference is used at the end of the test.
    for (std::string k : {"_b1", "_b2", "_b3"}) EXPECT_EQ(signIn(k, soon), "new");
  };
  store->afterList = [&] {
    for (std::string k : {"_a1", "_a2", "_a3"}) EXPECT_EQ(signIn(k), "new");
  };
  plantLast();
  EXPECT_EQ(signIn("_first"), "new");
  ASSERT_TRUE(sweptToTheEnd());

  // A write under way through a whole sweep: its document is in the listing,
  // its count lands after the sweep ended.
  store->heldName = "saml-assertions/" + auth::hashSecret("p _held") + ".json";
  store->afterWrite = [&] {
    plantLast();
    // At 08:11 the next sweep is due, and the sign-in on the other thread starts it while the held
    // write has still not returned.
    minutes = 11;
    std::thread trigger([&] { EXPECT_EQ(signIn("_trigger"), "new"); });
    EXPECT_TRUE(sweptToTheEnd());
    trigger.join();
  };
  EXPECT_EQ(signIn("_held"), "new");

  const size_t docs = files->List("saml-assertions/").value().size();
  // Three keys from before the listing, three from after it, and _first, _trigger and _held. The
  // planted document has been removed.
  ASSERT_EQ(docs, 9u);
  // The earlier single document fills the rest but one place.
  std::string fill = "{";
  // Nine documents and this many keys leave one place: _last takes it and _over is refused. A key
  // counted twice would refuse _last, a lost one would admit _over.
  for (size_t i = 0; i < kMaxAssertions - docs - 1; ++i) {
    if (i > 0) fill += ',';
    fill += "\"p _k" + std::to_string(100000 + i) + "\":\"" + base::FormatRFC3339Nano(later) + "\"";
  }
  fill += '}';
  ASSERT_TRUE(files->Write(kAssertionsDocument, fill, ""));
  EXPECT_EQ(signIn("_last"), "new");
  EXPECT_EQ(signIn("_over"), std::string(kAssertionsFull));
  // The three of the first sweep's keys that expire go at their time, before
  // any sweep (the next is due at 08:21): three places.
  minutes = 12;
  for (std::string k : {"_c1", "_c2", "_c3"}) EXPECT_EQ(signIn(k), "new") << k;
  EXPECT_EQ(signIn("_c4"), std::string(kAssertionsFull));
}

// ---- sign-ins started at the provider ----

class Unsolicited : public ::testing::Test {
 protected:
  void SetUp() override {
    // The responses are made by a script that needs pysaml2, so without it the tests of this class
    // are skipped, not failed.
    if (auto why = testing::pysaml2Missing(); !why.empty()) GTEST_SKIP() << why;
    p_ = samlProvider();
    p_.AllowIdPInitiated = true;
    p_.IdPCertPEM = fixtures::read("../sign.crt");
  }
  // Builds a response addressed to the test endpoints; extra arguments set things such as the
  // assertion ID or leave out the expiry.
  std::string response(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--acs", endpoints().ACS, "--audience", endpoints().EntityID};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::scriptedResponse(args);
  }
  Provider p_;
  Record record_;
};

TEST_F(Unsolicited, OnceOnEveryEngine) {
  SAML one, two;
  one.Seen = record_.seen;
  // The second engine has a record of its own over the same store, so it learns of the first
  // engine's sign-in only through that store.
  two.Seen = AssertionRecord(record_.store, [] { return absl::Now(); });
  const std::string posted = response({"--id", "_u1"});
  auto first = one.CompleteUnsolicited(endpoints(), p_, "/search?q=x", posted);
  ASSERT_TRUE(first.status) << first.status.error().message();
  EXPECT_EQ(first.result.ReturnTo, "/search?q=x");
  EXPECT_TRUE(first.details.Unsolicited);
  EXPECT_EQ(first.result.Identity.Username, "ada");
  const char* usedBefore = "this assertion was used before; a sign-in started at the provider is good once";
  // The first engine refuses its own repeat, and the second refuses an assertion it has never
  // handled.
  for (SAML* s : {&one, &two}) {
    auto again = s->CompleteUnsolicited(endpoints(), p_, "/search?q=x", posted);
    EXPECT_EQ(again.status ? "" : again.status.error().message(), usedBefore);
  }
  // Needs a fresh assertion, since the first is used up. A relay state pointing elsewhere empties
  // ReturnTo but does not stop the sign-in.
  auto elsewhere = one.CompleteUnsolicited(endpoints(), p_, "//evil.example", response({"--id", "_u2"}));
  ASSERT_TRUE(elsewhere.status) << elsewhere.status.error().message();
  EXPECT_EQ(elsewhere.result.ReturnTo, "");
}

TEST_F(Unsolicited, Refusals) {
  // One response serves several refusals below: each stops before the assertion is recorded, so it
  // is never used up.
  const std::string posted = response({"--id", "_u3"});
  SAML s;
  // This object has no Seen function yet, so the refusal comes before the response is looked at.
  auto noRecord = s.CompleteUnsolicited(endpoints(), p_, "", posted);
  EXPECT_EQ(noRecord.status.error().message(),
            "sign-ins started at the provider need the engine's record of assertions, which is not set up");
  s.Seen = record_.seen;
  Provider notAllowed = p_;
  notAllowed.AllowIdPInitiated = false;
  EXPECT_EQ(s.CompleteUnsolicited(endpoints(), notAllowed, "", posted).status.error().message(),
            "the response answers no request of this engine, and the provider does not allow sign-ins started at the "
            "provider");
  auto forever = s.CompleteUnsolicited(endpoints(), p_, "", response({"--id", "_u4", "--no-expiry"}));
  EXPECT_EQ(forever.status ? "" : forever.status.error().message(),
            "an assertion of a sign-in started at the provider must say when it expires (NotOnOrAfter)");
  EXPECT_EQ(record_.doc(), "");  // refused before the record was touched
  // Meant for another engine: refused before the record is touched.
  SAMLEndpoints other = endpoints();
  // The response names the usual test endpoints, so an engine with another entity ID and ACS must
  // not accept it.
  other.EntityID = "https://other.test/sp";
  other.ACS = "https://other.test/acs";
  auto elsewhere = s.CompleteUnsolicited(other, p_, "", posted);
  EXPECT_FALSE(elsewhere.status);
  EXPECT_EQ(record_.doc(), "");
}

// Two engines over one ClickHouse state store: the same assertion posted to
// both at once signs in once.
TEST(UnsolicitedIT, OnceAcrossEnginesOnClickHouse) {
  if (auto why = testing::pysaml2Missing(); !why.empty()) GTEST_SKIP() << why;
  testutil::TestDatabase database("saml");
  const std::string& db = database.name();
  // Two separate stores on one database, so the engines share nothing in memory.
  std::shared_ptr<state::Store> a = testutil::StateOnStandIn(db), b = testutil::StateOnStandIn(db);
  if (!a || !b) GTEST_SKIP() << "no ClickHouse stand-in";
  Provider p = samlProvider();
  p.AllowIdPInitiated = true;
  p.IdPCertPEM = fixtures::read("../sign.crt");
  SAML one, two;
  one.Seen = AssertionRecord(a, [] { return absl::Now(); });
  two.Seen = AssertionRecord(b, [] { return absl::Now(); });
  const std::string posted =
      testing::scriptedResponse({"--acs", endpoints().ACS, "--audience", endpoints().EntityID, "--id", "_race"});
  std::atomic<int> accepted = 0;
  // Each thread writes only its own slot, so the strings need no lock; they are read after both
  // threads are joined.
  std::vector<std::string> refusals(2);
  std::vector<std::thread> posts;
  for (int i = 0; i < 2; ++i) {
    posts.emplace_back([&, i] {
      auto done = (i == 0 ? one : two).CompleteUnsolicited(endpoints(), p, "/", posted);
      if (done.status) ++accepted;
      else refusals[i] = done.status.error().message();
    });
  }
  for (auto& t : posts) t.join();
  EXPECT_EQ(accepted.load(), 1);
  // Either engine may win. The loser's slot holds the message, and it must say the assertion was
  // used before, not report a failure of the store.
  const std::string refused = refusals[0].empty() ? refusals[1] : refusals[0];
  EXPECT_EQ(refused, "this assertion was used before; a sign-in started at the provider is good once");
  (void)a->Close();
  (void)b->Close();
}

}  // namespace
}  // namespace orvanel::sso
