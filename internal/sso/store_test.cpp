#include "internal/sso/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/fsutil/fsutil.h"
#include "internal/state/files.h"
#include "internal/testutil/state_standin.h"
#include "internal/testutil/testutil.h"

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

TEST(SSOStoreIT, TrustedProxiesOnClickHouse) {
  std::string db = testutil::UniqueName("sso");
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
