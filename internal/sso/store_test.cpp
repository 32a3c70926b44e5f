#include "internal/sso/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "internal/fsutil/fsutil.h"
#include "internal/state/files.h"
#include "internal/state/json_helpers.h"
#include "internal/testutil/state_standin.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/deadline.h"

namespace orvanel::sso {
namespace {

std::shared_ptr<state::Store> Files(const testutil::TempDir& dir) {
  return std::shared_ptr<state::Store>(state::OpenFiles(dir.path()).value());
}

std::shared_ptr<Store> Open(std::shared_ptr<state::Store> st) {
  auto s = Store::OpenStore(std::move(st), secrets::Key());
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : nullptr;
}

// The proxy behaviour every backend must give: a and b are two stores over
// one state store, opened before anything was written.
void TrustedProxiesOn(std::shared_ptr<state::Store> st, std::shared_ptr<state::Store> other) {
  auto a = Open(st);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->TrustedProxies().empty());
  auto none = a->TrustedNets();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(a->SetTrustedProxies({"10.1.2.3/8", " ", "::ffff:192.0.2.1"}));
  EXPECT_EQ(a->TrustedProxies(), (std::vector<std::string>{"10.0.0.0/8", "192.0.2.1/32"}));
  auto nets = a->TrustedNets();
  EXPECT_EQ(nets->size(), 2u);
  EXPECT_EQ(a->TrustedNets(), nets);  // unchanged list: the same networks
  EXPECT_TRUE(Trusted(*nets, "10.9.9.9"));

  auto bad = a->SetTrustedProxies({"10.0.0.9", "10.0.0.5:80"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "\"10.0.0.5:80\" is not an address or a network (10.0.0.5, 10.0.0.0/8, fd00::/8)");
  EXPECT_EQ(a->TrustedNets(), nets);

  // Another engine put a provider in meanwhile: a's write keeps it.
  auto doc = st->Read(kDocument);
  ASSERT_TRUE(doc);
  std::string withProvider = doc->data;
  withProvider.replace(withProvider.find("null"), 4, "[{\"id\": \"corp\", \"type\": \"oidc\"}]");
  ASSERT_TRUE(st->Write(kDocument, withProvider, doc->version));
  auto b = Open(other);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->TrustedProxies(), a->TrustedProxies());
  ASSERT_TRUE(a->SetTrustedProxies({"fd00::1/8"}));
  auto after = st->Read(kDocument);
  ASSERT_TRUE(after);
  EXPECT_NE(after->data.find("\"corp\""), std::string::npos) << after->data;
  EXPECT_NE(after->data.find("\"fd00::/8\""), std::string::npos) << after->data;
  // b read before a's write; its own change keeps a's providers too.
  ASSERT_TRUE(b->SetTrustedProxies({}));
  after = other->Read(kDocument);
  EXPECT_NE(after->data.find("\"corp\""), std::string::npos) << after->data;
  EXPECT_EQ(after->data.find("trusted_proxies"), std::string::npos) << after->data;
  EXPECT_TRUE(b->TrustedNets()->empty());
}

TEST(SSOStore, TrustedProxiesOnFiles) {
  testutil::TempDir dir("sso");
  TrustedProxiesOn(Files(dir), Files(dir));
  struct stat info {};
  ASSERT_EQ(::stat((dir / "sso.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The networks every request asks for come without the store's lock while
// the document stays as it was; any write, this store's, another's or one
// beside both, is in force at the next ask, also while others ask at once.
TEST(SSOStore, TrustedNetsFollowEveryWrite) {
  testutil::TempDir dir("sso");
  auto st = Files(dir);
  auto a = Open(st);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->SetTrustedProxies({"10.0.0.0/8"}));
  auto held = a->TrustedNets();
  EXPECT_EQ(a->TrustedNets(), held);
  ASSERT_TRUE(Files(dir)->Write(kDocument, R"({"trusted_proxies":["192.0.2.0/24"]})", state::kAnyVersion));
  auto nets = a->TrustedNets();
  ASSERT_EQ(nets->size(), 1u);
  EXPECT_TRUE(Trusted(*nets, "192.0.2.7"));
  EXPECT_FALSE(Trusted(*nets, "10.0.0.1"));

  std::atomic<bool> done{false};
  std::vector<std::thread> askers;
  for (int i = 0; i < 4; ++i) {
    askers.emplace_back([&] {
      while (!done) ASSERT_TRUE(a->TrustedNets());
    });
  }
  auto b = Open(Files(dir));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE((i % 2 ? a : b)->SetTrustedProxies({fmt::format("10.{}.0.0/16", i)}));
  done = true;
  for (auto& t : askers) t.join();
  EXPECT_TRUE(Trusted(*a->TrustedNets(), "10.49.3.4"));
  EXPECT_FALSE(Trusted(*a->TrustedNets(), "10.48.3.4"));
  EXPECT_TRUE(Trusted(*b->TrustedNets(), "10.49.3.4"));
}

TEST(SSOStoreIT, TrustedProxiesOnClickHouse) {
  testutil::TestDatabase db_made("sso");
  const std::string& db = db_made.name();
  std::shared_ptr<state::Store> a = testutil::StateOnStandIn(db), b = testutil::StateOnStandIn(db);
  if (!a || !b) GTEST_SKIP() << "no ClickHouse stand-in";
  TrustedProxiesOn(a, b);
  (void)a->Close();
  (void)b->Close();
}

TEST(SSOStore, OpenAndFailedWrite) {
  testutil::TempDir dir("sso");
  ASSERT_TRUE(fsutil::WriteAtomic(dir / "sso.json", "{\"providers\": null, \"trusted_proxies\": [\"10.0.0.0/8\"]}\n", 0600));
  auto ro = std::shared_ptr<state::Store>(state::OpenFilesReadOnly(dir.path()));
  auto s = Open(ro);
  ASSERT_TRUE(s);
  auto nets = s->TrustedNets();
  ASSERT_EQ(nets->size(), 1u);
  auto st = s->SetTrustedProxies({"192.0.2.1"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), state::kErrReadOnly)) << st.error().message();
  EXPECT_EQ(s->TrustedProxies(), std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(s->TrustedNets(), nets);

  for (std::string doc : {"not json", "[1, 2]"}) {
    testutil::TempDir d("sso");
    ASSERT_TRUE(fsutil::WriteAtomic(d / "sso.json", doc, 0600));
    auto got = Store::OpenStore(Files(d), secrets::Key());
    ASSERT_FALSE(got) << doc;
    EXPECT_TRUE(got.error().message().starts_with("sso.json: ")) << got.error().message();
    EXPECT_EQ(*fsutil::ReadFile(d / "sso.json"), doc);
  }
  testutil::TempDir empty("sso");
  ASSERT_TRUE(fsutil::WriteAtomic(empty / "sso.json", "", 0600));
  auto e = Open(Files(empty));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->TrustedProxies().empty());
}

}  // namespace
}  // namespace orvanel::sso

namespace orvanel::sso {
namespace {

std::string clientOf(const Store& s, std::string_view peer) {
  server::Request r;
  r.remote_addr = std::string(peer);
  r.header.Add("X-Forwarded-For", "1.2.3.4");
  server::fromProxy(&s, r);
  return r.remote_addr;
}

// The server asks the store on every request: a change counts at once, a
// failed one never.
TEST(SSOStore, ServerBelievesTheStoredList) {
  testutil::TempDir dir("sso");
  auto s = Open(Files(dir));
  ASSERT_TRUE(s);
  EXPECT_EQ(clientOf(*s, "10.0.0.1:9"), "10.0.0.1:9");
  ASSERT_TRUE(s->SetTrustedProxies({"10.0.0.0/8"}));
  EXPECT_EQ(clientOf(*s, "10.0.0.1:9"), "1.2.3.4:0");
  ASSERT_TRUE(s->SetTrustedProxies({"192.0.2.1"}));
  EXPECT_EQ(clientOf(*s, "10.0.0.1:9"), "10.0.0.1:9");
  EXPECT_EQ(clientOf(*s, "192.0.2.1:9"), "1.2.3.4:0");

  auto ro = Open(std::shared_ptr<state::Store>(state::OpenFilesReadOnly(dir.path())));
  ASSERT_TRUE(ro);
  ASSERT_FALSE(ro->SetTrustedProxies({"10.0.0.0/8"}));
  EXPECT_EQ(clientOf(*ro, "10.0.0.1:9"), "10.0.0.1:9");
  EXPECT_EQ(clientOf(*ro, "192.0.2.1:9"), "1.2.3.4:0");
}

}  // namespace
}  // namespace orvanel::sso

namespace orvanel::sso {
namespace {

Provider OIDCProvider(std::string id, std::string secret) {
  Provider p;
  p.ID = std::move(id);
  p.Kind = kOIDC;
  p.Name = "Okta";
  p.Enabled = true;
  p.Issuer = "https://example.okta.com";
  p.ClientID = "client";
  p.ClientSecret = std::move(secret);
  return p;
}

Provider SAMLProvider(std::string id) {
  Provider p;
  p.ID = std::move(id);
  p.Kind = kSAML;
  p.Name = "IdP";
  p.IdPEntityID = "https://idp.example.com";
  p.IdPSSOURL = "https://idp.example.com/sso";
  p.IdPCertPEM = fsutil::ReadFile(testutil::SourcePath("internal/sso/testdata/idp-signing.pem").string()).value();
  return p;
}

std::string ClientSecretIn(const std::string& doc) {
  auto v = json::Parse(doc);
  return v->Find("providers")->items()[0].Find("client_secret")->AsString();
}

TEST(SSOStore, SecretsSealedAtRest) {
  secrets::Key key = secrets::Generate();
  testutil::TempDir dir("sso");
  auto s = *Store::OpenStore(Files(dir), key);
  auto put = s->Put("alice", OIDCProvider("okta", "s3cret"));
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_EQ(put->ClientSecret, "s3cret");
  EXPECT_EQ(put->UpdatedBy, "alice");
  std::string doc = *fsutil::ReadFile(dir / "sso.json");
  EXPECT_TRUE(ClientSecretIn(doc).starts_with("enc:v1:")) << doc;
  EXPECT_EQ(doc.find("s3cret"), std::string::npos);
  EXPECT_EQ(doc.find("_set"), std::string::npos);
  EXPECT_EQ((*Store::OpenStore(Files(dir), key))->Provider("okta")->ClientSecret, "s3cret");

  // Sealed under another key (or none): the open fails and writes nothing.
  for (secrets::Key other : {secrets::Generate(), secrets::Key()}) {
    auto bad = Store::OpenStore(Files(dir), other);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("sso.json: provider okta: ")) << bad.error().message();
    EXPECT_EQ(*fsutil::ReadFile(dir / "sso.json"), doc);
  }

  // Clear secrets are sealed on open with a key, left alone without one.
  testutil::TempDir clear("sso");
  std::string plain = "{\"providers\": [{\"id\": \"okta\", \"type\": \"oidc\", \"client_secret\": \"p\"}]}\n";
  ASSERT_TRUE(fsutil::WriteAtomic(clear / "sso.json", plain, 0600));
  ASSERT_TRUE(Store::OpenStore(Files(clear), secrets::Key()));
  EXPECT_EQ(*fsutil::ReadFile(clear / "sso.json"), plain);
  auto sealed = Store::OpenStore(Files(clear), key);
  ASSERT_TRUE(sealed);
  EXPECT_EQ((*sealed)->Provider("okta")->ClientSecret, "p");
  EXPECT_TRUE(ClientSecretIn(*fsutil::ReadFile(clear / "sso.json")).starts_with("enc:v1:"));

  // Without a key, secrets are written in the clear.
  testutil::TempDir nokey("sso");
  ASSERT_TRUE(Open(Files(nokey))->Put("a", OIDCProvider("okta", "open")));
  EXPECT_EQ(ClientSecretIn(*fsutil::ReadFile(nokey / "sso.json")), "open");
}

// The settings view's list is kept encoded while the document stays as it
// is, and follows every change to it: this store's, another's, one beside
// both; it never holds a secret.
TEST(SSOStore, PublicProvidersFollowTheDocument) {
  testutil::TempDir dir("sso");
  auto s = Open(Files(dir));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->PublicProviders()->json, "[]");
  ASSERT_TRUE(s->Put("a", OIDCProvider("zeta", "s3cret-one")));
  auto list = s->PublicProviders();
  ASSERT_EQ(list->providers.size(), 1u);
  EXPECT_EQ(s->PublicProviders(), list);
  auto whole = s->Providers();
  whole[0].MakePublic();
  EXPECT_EQ(list->json, "[" + *json::Marshal(whole[0]) + "]");
  EXPECT_EQ(list->json.find("s3cret"), std::string::npos) << list->json;

  ASSERT_TRUE(Open(Files(dir))->Put("b", OIDCProvider("alpha", "s3cret-two")));
  list = s->PublicProviders();
  ASSERT_EQ(list->providers.size(), 2u);
  EXPECT_EQ(list->providers[0].ID, "alpha");
  EXPECT_EQ(list->json.find("s3cret"), std::string::npos) << list->json;
  ASSERT_TRUE(s->Delete("zeta"));
  EXPECT_EQ(s->PublicProviders()->providers.size(), 1u);
  ASSERT_TRUE(Files(dir)->Write(kDocument, R"({"providers":[]})", state::kAnyVersion));
  EXPECT_EQ(s->PublicProviders()->json, "[]");
}

TEST(SSOStore, ProviderChanges) {
  testutil::TempDir dir("sso");
  auto s = Open(Files(dir));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Enabled().empty());
  EXPECT_EQ(s->PublicURL(), "");
  ASSERT_TRUE(s->Put("a", OIDCProvider("zeta", "one")));
  ASSERT_TRUE(s->Put("a", OIDCProvider("alpha", "two")));
  auto all = s->Providers();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ID, "alpha");
  EXPECT_EQ(s->Enabled().size(), 2u);
  EXPECT_EQ(s->Enabled()[0].ID, "alpha");

  // An empty secret keeps the stored one; the type cannot change.
  auto again = s->Put("b", OIDCProvider("zeta", ""));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ClientSecret, "one");
  std::string before = *fsutil::ReadFile(dir / "sso.json");
  auto changed = s->Put("b", SAMLProvider("zeta"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "a provider's type cannot change; make a new provider");
  EXPECT_EQ(*fsutil::ReadFile(dir / "sso.json"), before);

  // SP keys: none for IdP-initiated only, one when signing turns on, never
  // from the caller; renewals keep one previous pair.
  Provider saml = SAMLProvider("idp");
  saml.AllowIdPInitiated = true;
  saml.SPKey = "caller's key";
  auto p = s->Put("a", saml);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->SPKey, "");
  saml.SignRequests = true;
  p = s->Put("a", saml);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->SPKey.starts_with("-----BEGIN PRIVATE KEY-----"));
  auto first = s->RenewSPKey("idp", "a");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->SPPrevKey, p->SPKey);
  auto second = s->RenewSPKey("idp", "a");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->SPPrevKey, first->SPKey);
  EXPECT_EQ(second->SPPrevCert, first->SPCert);
  EXPECT_NE(second->SPKey, first->SPKey);
  EXPECT_EQ(s->RenewSPKey("zeta", "a").error().message(), "only a SAML provider has a key of the engine's");
  EXPECT_TRUE(Is(s->RenewSPKey("none", "a").error(), ErrNoSuchProvider));

  before = *fsutil::ReadFile(dir / "sso.json");
  EXPECT_TRUE(Is(s->Delete("none").error(), ErrNoSuchProvider));
  EXPECT_EQ(*fsutil::ReadFile(dir / "sso.json"), before);
  ASSERT_TRUE(s->Delete("alpha"));
  EXPECT_TRUE(Is(s->Provider("alpha").error(), ErrNoSuchProvider));

  struct Case {
    std::string in, want, err;
  } urls[] = {
      {" https://engine.example.com/base// ", "https://engine.example.com/base", ""},
      {"http://localhost:8000", "http://localhost:8000", ""},
      {"", "", ""},
      {"https://engine.example.com/?q=1", "", "public_url must be https://host[:port][/path], with no query"},
      {"https://engine.example.com/#top", "", "public_url must be https://host[:port][/path], with no query"},
      {"ftp://engine.example.com", "", "public_url must be https://host[:port][/path], with no query"},
      {"http://engine.example.com", "", "public_url must use https (http is allowed for localhost only)"},
  };
  for (const auto& c : urls) {
    ASSERT_TRUE(s->SetPublicURL("https://old.example.com"));
    auto st = s->SetPublicURL(c.in);
    EXPECT_EQ(st ? "" : st.error().message(), c.err) << c.in;
    EXPECT_EQ(s->PublicURL(), c.err.empty() ? c.want : "https://old.example.com") << c.in;
  }

  // A failed write leaves memory as it was.
  auto ro = Open(std::shared_ptr<state::Store>(state::OpenFilesReadOnly(dir.path())));
  ASSERT_TRUE(ro);
  auto snapshot = *state::Marshal(ro->Providers());
  std::string url = ro->PublicURL();
  EXPECT_FALSE(ro->Put("a", OIDCProvider("new", "x")));
  EXPECT_FALSE(ro->Delete("zeta"));
  EXPECT_FALSE(ro->RenewSPKey("idp", "a"));
  EXPECT_FALSE(ro->SetPublicURL("https://other.example.com"));
  EXPECT_EQ(*state::Marshal(ro->Providers()), snapshot);
  EXPECT_EQ(ro->PublicURL(), url);
}

// Two engines on one state store: a proxy change from a stale store keeps
// the provider another store wrote meanwhile.
void NoLostWrites(std::shared_ptr<state::Store> one, std::shared_ptr<state::Store> two) {
  auto a = Open(one), b = Open(two);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Put("a", OIDCProvider("okta", "s")));
  ASSERT_TRUE(b->SetTrustedProxies({"10.0.0.1"}));
  ASSERT_TRUE(b->Provider("okta"));
  ASSERT_TRUE(a->SetPublicURL("https://engine.example.com"));
  auto doc = two->Read(kDocument);
  ASSERT_TRUE(doc);
  for (std::string want : {"\"okta\"", "10.0.0.1/32"}) EXPECT_NE(doc->data.find(want), std::string::npos) << doc->data;
  EXPECT_EQ(a->TrustedProxies(), std::vector<std::string>{"10.0.0.1/32"});
}

// What one engine changes holds in another's store once its state store
// shows it (at once on files, at the poll on ClickHouse), without a reload:
// the providers with their SP keys, the public URL and the proxies.
void FollowsOtherWriters(std::shared_ptr<state::Store> one, std::shared_ptr<state::Store> two) {
  auto a = Open(one), b = Open(two);
  ASSERT_TRUE(a && b);
  auto within = [](const std::function<bool()>& holds) {
    for (testutil::Deadline d; d.Before();) {
      if (holds()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  Provider saml = SAMLProvider("idp");
  saml.SignRequests = true;
  ASSERT_TRUE(a->Put("a", saml));
  ASSERT_TRUE(a->Put("a", OIDCProvider("okta", "s")));
  ASSERT_TRUE(within([&] { return b->Provider("idp") && b->Provider("okta"); }));
  EXPECT_EQ(b->Provider("okta")->ClientSecret, "s");
  auto renewed = a->RenewSPKey("idp", "a");
  ASSERT_TRUE(renewed);
  EXPECT_TRUE(within([&] { return b->Provider("idp")->SPKey == renewed->SPKey; }));
  EXPECT_EQ(b->Provider("idp")->SPPrevKey, renewed->SPPrevKey);
  ASSERT_TRUE(a->Delete("okta"));
  EXPECT_TRUE(within([&] { return !b->Provider("okta") && b->Providers().size() == 1; }));
  ASSERT_TRUE(a->SetPublicURL("https://siem.example.com"));
  ASSERT_TRUE(a->SetTrustedProxies({"10.0.0.0/8"}));
  EXPECT_TRUE(within([&] { return b->PublicURL() == "https://siem.example.com" && b->TrustedNets()->size() == 1; }));
  // B's own change starts from what A wrote.
  ASSERT_TRUE(b->SetTrustedProxies({"192.0.2.0/24"}));
  EXPECT_TRUE(within([&] { return a->TrustedProxies() == std::vector<std::string>{"192.0.2.0/24"}; }));
  EXPECT_EQ(a->PublicURL(), "https://siem.example.com");
  // A document that does not read leaves the settings as they were.
  ASSERT_TRUE(one->Write(kDocument, "{\"providers\": 7}", state::kAnyVersion));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_TRUE(b->Provider("idp"));
  EXPECT_EQ(b->PublicURL(), "https://siem.example.com");
  // Removed: no settings.
  ASSERT_TRUE(one->Remove(kDocument));
  EXPECT_TRUE(within([&] { return b->Providers().empty() && b->PublicURL().empty(); }));
}

TEST(SSOStore, FollowsOtherWritersOnFiles) {
  testutil::TempDir dir("sso");
  FollowsOtherWriters(Files(dir), Files(dir));
}

TEST(SSOStoreIT, FollowsOtherWritersOnClickHouse) {
  testutil::TestDatabase db_made("sso");
  const std::string& db = db_made.name();
  std::shared_ptr<state::Store> a = testutil::StateOnStandIn(db), b = testutil::StateOnStandIn(db);
  if (!a || !b) GTEST_SKIP() << "no ClickHouse stand-in";
  FollowsOtherWriters(a, b);
  (void)a->Close();
  (void)b->Close();
}

TEST(SSOStore, NoLostWritesOnFiles) {
  testutil::TempDir dir("sso");
  NoLostWrites(Files(dir), Files(dir));
}

TEST(SSOStoreIT, NoLostWritesOnClickHouse) {
  testutil::TestDatabase db_made("sso");
  const std::string& db = db_made.name();
  std::shared_ptr<state::Store> a = testutil::StateOnStandIn(db), b = testutil::StateOnStandIn(db);
  if (!a || !b) GTEST_SKIP() << "no ClickHouse stand-in";
  NoLostWrites(a, b);
  (void)a->Close();
  (void)b->Close();
}

}  // namespace
}  // namespace orvanel::sso

namespace orvanel::sso {
namespace {

TEST(SSOStore, Restore) {
  testutil::TempDir dir("sso");
  auto s = Open(Files(dir));
  ASSERT_TRUE(s->Put("a", OIDCProvider("okta", "kept")));
  ASSERT_TRUE(s->SetTrustedProxies({"10.0.0.1"}));
  std::string before = *fsutil::ReadFile(dir / "sso.json");

  struct Case {
    std::vector<Provider> providers;
    std::string url;
    std::vector<std::string> proxies;
    std::string err;
  } bad[] = {
      {{OIDCProvider("okta", ""), OIDCProvider(" OKTA ", "")}, "", {}, "provider \"okta\" twice"},
      {{SAMLProvider("okta")}, "", {}, "provider \"okta\": its type cannot change from oidc to saml"},
      {{OIDCProvider("Bad_Id", "")}, "", {},
       "provider \"bad_id\": provider id must be 1-32 characters of a-z, 0-9 and dash, starting with a letter"},
      {{}, "", {"host"}, "trusted_proxies: \"host\" is not an address or a network (10.0.0.5, 10.0.0.0/8, fd00::/8)"},
      {{}, "http://engine.example.com", {}, "public_url must use https (http is allowed for localhost only)"},
  };
  for (const auto& c : bad) {
    auto got = s->Restore(c.providers, c.url, c.proxies, "restorer");
    ASSERT_FALSE(got) << c.err;
    EXPECT_EQ(got.error().message(), c.err);
    EXPECT_EQ(*fsutil::ReadFile(dir / "sso.json"), before);
    EXPECT_EQ(s->Providers().size(), 1u);
  }

  Provider back = OIDCProvider("okta", "");
  back.Name = "Okta again";
  auto off = s->Restore({OIDCProvider("zeta", "from export"), back}, "https://engine.example.com/", {"10.0.0.2"},
                        "restorer");
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_EQ(*off, std::vector<std::string>{"zeta"});
  auto all = s->Providers();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ClientSecret, "kept");
  EXPECT_EQ(all[0].Name, "Okta again");
  EXPECT_TRUE(all[0].Enabled);
  EXPECT_EQ(all[1].ClientSecret, "");
  EXPECT_FALSE(all[1].Enabled);
  EXPECT_EQ(all[1].UpdatedBy, "restorer");
  EXPECT_EQ(s->PublicURL(), "https://engine.example.com");
  EXPECT_EQ(s->TrustedProxies(), std::vector<std::string>{"10.0.0.2/32"});
  EXPECT_EQ(*s->Restore({}, "", {}, "r"), std::vector<std::string>{});
  EXPECT_TRUE(s->Providers().empty());
}

}  // namespace
}  // namespace orvanel::sso

namespace orvanel::sso {
namespace {

TEST(SSOStore, Reload) {
  testutil::TempDir dir("sso");
  auto a = Open(Files(dir)), b = Open(Files(dir));
  ASSERT_TRUE(a->Put("a", OIDCProvider("okta", "s")));
  EXPECT_EQ(b->Providers().size(), 1u);  // another writer's change counts without a reload
  ASSERT_TRUE(b->Reload());
  EXPECT_EQ(b->Providers().size(), 1u);
  ASSERT_TRUE(fsutil::WriteAtomic(dir / "sso.json", "{", 0600));
  auto bad = b->Reload();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("sso.json: ")) << bad.error().message();
  EXPECT_EQ(b->Providers().size(), 1u);
  ASSERT_TRUE(fsutil::WriteAtomic(dir / "sso.json", "", 0600));
  ASSERT_TRUE(b->Reload());
  EXPECT_TRUE(b->Providers().empty());
}

}  // namespace
}  // namespace orvanel::sso

namespace orvanel::sso {
namespace {

std::string DocOf(state::Store& st) {
  auto d = st.Read(kDocument);
  return d ? d->data : "";
}

// The store's edge cases through any backend, the document read back
// through the same state store.
void ProviderEdgesOn(std::shared_ptr<state::Store> st) {
  secrets::Key key = secrets::Generate();
  auto s = *Store::OpenStore(st, key);
  ASSERT_TRUE(s->Put("a", OIDCProvider("okta", "s3cret")));
  EXPECT_TRUE(ClientSecretIn(DocOf(*st)).starts_with("enc:v1:"));
  EXPECT_EQ(s->Put("a", OIDCProvider("okta", ""))->ClientSecret, "s3cret");
  std::string before = DocOf(*st);
  EXPECT_EQ(s->Put("a", SAMLProvider("okta")).error().message(), "a provider's type cannot change; make a new provider");
  EXPECT_TRUE(Is(s->Delete("none").error(), ErrNoSuchProvider));
  EXPECT_EQ(s->Restore({OIDCProvider("okta", ""), OIDCProvider("okta", "")}, "", {}, "r").error().message(),
            "provider \"okta\" twice");
  EXPECT_EQ(DocOf(*st), before);

  Provider saml = SAMLProvider("idp");
  saml.WantEncrypted = true;
  ASSERT_TRUE(s->Put("a", saml));
  auto first = s->RenewSPKey("idp", "a");
  auto second = s->RenewSPKey("idp", "a");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->SPPrevKey, first->SPKey);
  auto again = *Store::OpenStore(st, key);
  auto stored = again->Provider("idp");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->SPKey, second->SPKey);
  EXPECT_EQ(stored->SPPrevKey, first->SPKey);
  EXPECT_EQ(again->Provider("okta")->ClientSecret, "s3cret");
}

TEST(SSOStore, ProviderEdgesOnFiles) {
  testutil::TempDir dir("sso");
  ProviderEdgesOn(Files(dir));
}

TEST(SSOStoreIT, ProviderEdgesOnClickHouse) {
  testutil::TestDatabase db("sso");
  std::shared_ptr<state::Store> st = testutil::StateOnStandIn(db.name());
  if (!st) GTEST_SKIP() << "no ClickHouse stand-in";
  ProviderEdgesOn(st);
  (void)st->Close();
}

}  // namespace
}  // namespace orvanel::sso
