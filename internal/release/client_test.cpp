/*
 * Runs the release client against a live test channel instead of a faked HTTP client. The fixture
 * publishes two signed releases before each of its tests; a test then bends the channel's answers
 * with Mode or puts raw manifests in its folder, and compares the client's result, the error text
 * or the channel's request log. The TLS and proxy tests start channels of their own. The
 * environment variable for the server and the default egress manager's CA bundle belong to the
 * whole process, so a test that changes them has to put them back.
 */
#include "internal/release/client.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/egress/manager.h"
#include "internal/egress/outcome.h"
#include "internal/egress/peers_testing.h"
#include "internal/release/channel_testing.h"
#include "internal/release/explain.h"

namespace orvanel::release {
namespace {

std::string Bytes(size_t n, char c) { return std::string(n, c); }

// Collects what a download writes. The writer holds a pointer to this object, so the Sink must
// outlive it, and a second download would append to the first one's bytes.
struct Sink {
  std::string got;
  Client::Writer writer() {
    return [this](std::string_view piece) {
      got.append(piece);
      return base::kOk;
    };
  }
};

class ReleaseClient : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("ORVANEL_RELEASE_SERVER");
    exe = Bytes(100, 'x');
    v190 = ch.Release("1.9.0", {{"orvanel-linux-amd64", exe}, {"orvanel-sbom.cdx.json", "{}"}});
    ch.Publish(v190);
    // At 300 KiB this file needs two writes, while the 100 bytes of 1.9.0 fit in one. Published
    // last, 1.9.1 is also what "latest" names.
    v191 = ch.Release("1.9.1", {{"orvanel-linux-amd64", Bytes(300 << 10, 'y')}});
    ch.Publish(v191);
  }
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& e : ch.Log()) out.push_back(e.Find("method")->AsString() + " " + e.Find("path")->AsString());
    return out;
  }

  // Declared before the channel, which keeps a reference to the keys and signs with them.
  TestKeys keys;
  TestChannel ch{keys};
  // BaseURL is empty here; a test that calls through c points it at a server first.
  Client c{.AgentVersion = "1.9.0"};
  std::string exe;
  Manifest v190, v191;
};

TEST_F(ReleaseClient, TrailingSlashesAndTheTwoRequests) {
  c.BaseURL = ch.base() + "//";
  EXPECT_EQ(c.base(), ch.base());
  auto m = c.Manifest(base::Context::Background(), "1.9.0");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Version, "1.9.0");
  EXPECT_EQ(m->SignedText(), v190.SignedText());
  auto latest = c.Manifest(base::Context::Background(), "latest");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->Version, "1.9.1");

  Sink sink;
  std::vector<std::pair<int64_t, int64_t>> progress;
  auto got = c.Download(base::Context::Background(), "1.9.0", BinaryName("amd64"), sink.writer(),
                        [&](int64_t n, int64_t of) { progress.emplace_back(n, of); });
  ASSERT_TRUE(got.Status) << got.Status.error().message();
  EXPECT_EQ(got.Bytes, 100);
  EXPECT_EQ(sink.got, exe);
  // 100 bytes never fill the buffer, so the one report comes from the flush after the body ended.
  EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{100, 100}}));
  // Larger than one piece: written in whole pieces of 256 KiB.
  Sink big;
  progress.clear();
  got = c.Download(base::Context::Background(), "1.9.1", BinaryName("amd64"), big.writer(),
                   [&](int64_t n, int64_t of) { progress.emplace_back(n, of); });
  ASSERT_TRUE(got.Status);
  EXPECT_EQ(big.got, Bytes(300 << 10, 'y'));
  // The first report follows the full 256 KiB piece, the second the remaining 44 KiB; both carry
  // the announced 300 KiB.
  EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{256 << 10, 300 << 10}, {300 << 10, 300 << 10}}));

  auto log = ch.Log();
  // Two manifests and two downloads make four requests, in call order; reading the log is not
  // among them.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].Find("path")->AsString(), "/1.9.0");
  EXPECT_EQ(log[0].Find("user_agent")->AsString(), "orvanel/1.9.0");
  EXPECT_EQ(log[1].Find("path")->AsString(), "/latest");
  EXPECT_EQ(log[2].Find("method")->AsString(), "POST");
  EXPECT_EQ(log[2].Find("path")->AsString(), "/1.9.0/orvanel-linux-amd64");
  EXPECT_EQ(log[2].Find("body")->AsString(), "{}");
}

TEST_F(ReleaseClient, TheServerFromTheEnvironment) {
  setenv("ORVANEL_RELEASE_SERVER", ("  " + ch.base() + "//  ").c_str(), 1);
  EXPECT_EQ(Client{}.base(), ch.base());
  EXPECT_TRUE(Client{}.Manifest(base::Context::Background(), "1.9.0"));
  // A setting of blanks alone counts as none, and the built-in address applies.
  setenv("ORVANEL_RELEASE_SERVER", "   ", 1);
  EXPECT_EQ(Client{}.base(), "https://orvanel.io/api/releases");
  unsetenv("ORVANEL_RELEASE_SERVER");
}

TEST_F(ReleaseClient, RefusedBeforeAnyRequest) {
  c.BaseURL = ch.base();
  Sink sink;
  // An empty name marks a bad version, which is tried with both calls; Download then gets the
  // valid name "f", so the version is what it refuses.
  struct Case {
    std::string version, name, text;
  } cases[] = {
      {"v1.9.0", "", "\"v1.9.0\" is not a release version"},
      {"1.9", "", "\"1.9\" is not a release version"},
      {"1.9.0", "a/b", "\"a/b\" is not a release file's name"},
      {"1.9.0", "..", "\"..\" is not a release file's name"},
      {"1.9.0", std::string(101, 'a'), "\"" + std::string(101, 'a') + "\" is not a release file's name"},
  };
  for (const auto& c2 : cases) {
    if (c2.name.empty()) {
      auto m = c.Manifest(base::Context::Background(), c2.version);
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message(), c2.text);
    }
    auto got = c.Download(base::Context::Background(), c2.version, c2.name.empty() ? "f" : c2.name, sink.writer());
    ASSERT_FALSE(got.Status);
    EXPECT_EQ(got.Status.error().message(), c2.text);
  }
  // The empty log shows that the refusals came before any request, not from the server.
  EXPECT_TRUE(ch.Log().empty());
  EXPECT_TRUE(sink.got.empty());
}

TEST_F(ReleaseClient, ManifestAnswers) {
  c.BaseURL = ch.base();
  auto ctx = base::Context::Background();
  // A status of 0 means that the error must not be a ServerError. Only the first case has it: the
  // answer is a properly signed manifest, and the comparison of versions turns it down.
  struct Case {
    std::string what, mode, version, text;
    int status = 0;
  } cases[] = {
      {"another version", R"({"manifest_of":"1.9.1"})", "1.9.0", "asked for 1.9.0, the server answered 1.9.1"},
      {"404 error member", R"({"status":404,"body":{"error":"no release 1.8.7"}})", "1.8.7",
       ch.host() + " answered 404: no release 1.8.7", 404},
      {"message wins", R"({"status":400,"body":{"error":"e","message":"m"}})", "1.9.0", ch.host() + " answered 400: m",
       400},
      {"503 empty", R"({"status":503})", "latest", ch.host() + " answered 503: Service Unavailable", 503},
      {"not JSON error", R"({"status":429,"body":"<html>"})", "latest", ch.host() + " answered 429: Too Many Requests",
       429},
  };
  for (const auto& k : cases) {
    ch.Mode(k.mode);
    auto m = c.Manifest(ctx, k.version);
    ASSERT_FALSE(m) << k.what;
    EXPECT_EQ(m.error().message(), k.text) << k.what;
    const auto* se = m.error().As<ServerError>();
    EXPECT_EQ(se ? se->Status : 0, k.status) << k.what;
  }
  ch.Mode("{}");
  // "latest" takes whatever version is served.
  ch.Mode(R"({"latest":"1.9.0"})");
  // 1.9.1 is the newest published, yet the 1.9.0 served is accepted, since "latest" gives no
  // version to compare.
  auto m = c.Manifest(ctx, "latest");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Version, "1.9.0");
  ch.Mode("{}");
}

TEST_F(ReleaseClient, ManifestsThatAreNotTaken) {
  c.BaseURL = ch.base();
  auto ctx = base::Context::Background();
  // Release signs with the release key; signing again with the stranger's key leaves a well-formed
  // manifest whose signature is from the wrong key.
  Manifest stranger = Sign(keys.stranger, ch.Release("2.0.0", {{"f", "x"}}));
  ch.PublishText("2.0.0", *json::Marshal(stranger));
  Manifest unsigned_m = v190;
  unsigned_m.Version = "2.0.1";
  unsigned_m.Signature.clear();
  ch.PublishText("2.0.1", *json::Marshal(unsigned_m));
  // Properly signed, so only its size can fail it: 5 MiB of notes pass the 4 MiB cap, the text is
  // cut inside the string, and the parser reports an early end just as for the half-written 2.0.3.
  Manifest huge = v190;
  huge.Version = "2.0.2";
  huge.Notes = std::string(5 << 20, 'n');
  ch.PublishText("2.0.2", *json::Marshal(Sign(keys.release, huge)));
  ch.PublishText("2.0.3", "{\"version\":");
  // What follows the first value is not read: the signed manifest stands.
  ch.PublishText("2.0.4", *json::Marshal(ch.Release("2.0.4", {{"f", "x"}})) + "garbage");
  struct Case {
    std::string version, text;
  } cases[] = {
      {"2.0.0", "the release's signature does not verify"},
      {"2.0.1", "the release's signature does not verify"},
      {"2.0.2", "the release server's manifest: unexpected end of JSON input"},
      {"2.0.3", "the release server's manifest: unexpected end of JSON input"},
  };
  for (const auto& k : cases) {
    auto m = c.Manifest(ctx, k.version);
    ASSERT_FALSE(m) << k.version;
    EXPECT_EQ(m.error().message(), k.text) << k.version;
  }
  EXPECT_TRUE(c.Manifest(ctx, "2.0.4"));
}

TEST_F(ReleaseClient, DownloadAnswers) {
  c.BaseURL = ch.base();
  auto ctx = base::Context::Background();
  std::string name = BinaryName("amd64");
  // text is the start of the error message, and empty when the download must succeed. truncated
  // says whether a TruncatedError must be attached.
  struct Case {
    std::string what, mode;
    int64_t bytes;
    std::string text;
    bool truncated = false;
  } cases[] = {
      {"2 GiB announced", R"({"size":10,"announce":2147483648})", 0,
       "orvanel-linux-amd64 is 2147483648 bytes, more than a release file is"},
      {"60 of 100", R"({"cut_after":60})", 60, "orvanel-linux-amd64: 60 of 100 bytes arrived", true},
      {"404", R"({"status":404,"body":{"error":"no such file"}})", 0, ch.host() + " answered 404: no such file"},
      {"empty, no length", R"({"size":0,"omit_length":true})", 0, ""},
  };
  for (const auto& k : cases) {
    ch.Mode(k.mode);
    Sink sink;
    auto got = c.Download(ctx, "1.9.0", name, sink.writer());
    EXPECT_EQ(got.Bytes, k.bytes) << k.what;
    EXPECT_EQ(static_cast<int64_t>(sink.got.size()), k.bytes) << k.what;
    if (k.text.empty()) {
      EXPECT_TRUE(got.Status) << k.what;
      continue;
    }
    ASSERT_FALSE(got.Status) << k.what;
    EXPECT_TRUE(got.Status.error().message().starts_with(k.text)) << k.what << ": " << got.Status.error().message();
    const auto* t = got.Status.error().As<TruncatedError>();
    EXPECT_EQ(t != nullptr, k.truncated) << k.what;
    if (t) {
      EXPECT_EQ(t->Got, 60);
      EXPECT_EQ(t->Want, 100);
    }
  }
  // A reset connection: the read error in parentheses, still truncated.
  ch.Mode(R"({"cut_after":60,"reset":true})");
  Sink sink;
  auto got = c.Download(ctx, "1.9.0", name, sink.writer());
  ASSERT_FALSE(got.Status);
  EXPECT_TRUE(got.Status.error().message().starts_with("orvanel-linux-amd64: 60 of 100 bytes arrived ("))
      << got.Status.error().message();
  EXPECT_NE(got.Status.error().As<TruncatedError>(), nullptr);
  EXPECT_TRUE(Explain(got.Status.error()).message().find("The download was cut off") != std::string::npos);

  // A failing writer ends the call with its error and the count before.
  ch.Mode("{}");
  // The 300 KiB file gives two writes. The first, 256 KiB, is counted; the second, the 44 KiB
  // flushed after the body ended, fails, so its error comes back with 262144 bytes.
  int calls = 0;
  got = c.Download(ctx, "1.9.1", name, [&](std::string_view) -> base::Status {
    if (++calls == 2) return base::Fail("disk gone");
    return base::kOk;
  });
  ASSERT_FALSE(got.Status);
  EXPECT_EQ(got.Status.error().message(), "disk gone");
  EXPECT_EQ(got.Bytes, 256 << 10);
}

TEST_F(ReleaseClient, AnAnswerWithoutALengthStopsPastOneGiB) {
  c.BaseURL = ch.base();
  // One byte over 1 GiB, with no length to refuse it by. 4096 pieces of 256 KiB make exactly 1
  // GiB, which still passes; the last byte, flushed at the end, goes over.
  ch.Mode(R"({"size":1073741825,"omit_length":true})");
  int64_t written = 0;
  // Counts the bytes without keeping them, as a Sink would hold the whole GiB in memory.
  auto got = c.Download(base::Context::Background(), "1.9.0", "orvanel-linux-amd64", [&](std::string_view p) {
    written += static_cast<int64_t>(p.size());
    return base::kOk;
  });
  ASSERT_FALSE(got.Status);
  EXPECT_EQ(got.Status.error().message(), "orvanel-linux-amd64 is larger than a release file is");
  EXPECT_GT(written, kMaxReleaseFile);
}

TEST(ReleaseClientTLS, OverHTTPSAndAnUntrustedCertificate) {
  TestKeys keys;
  // The constructor puts the channel's CA into the default egress manager, which this client uses
  // because it has no HTTPClient.
  TestChannel ch(keys, true);
  ch.Publish(ch.Release("1.9.0", {{"orvanel-linux-amd64", "x"}}));
  Client c{.BaseURL = ch.base(), .AgentVersion = "1.9.0"};
  auto m = c.Manifest(base::Context::Background(), "latest");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Version, "1.9.0");
  Sink sink;
  EXPECT_TRUE(c.Download(base::Context::Background(), "1.9.0", "orvanel-linux-amd64", sink.writer()).Status);
  EXPECT_EQ(sink.got, "x");
  // The system's roots do not know the channel's CA.
  egress::Default().SetCABundle("");
  // The same Client sees the changed bundle on its next call; it builds a new HTTP client for each
  // one.
  m = c.Manifest(base::Context::Background(), "latest");
  ASSERT_FALSE(m);
  EXPECT_TRUE(Explain(m.error()).message().starts_with("orvanel.io did not answer: ")) << m.error().message();
}

// Outbound settings with a manual proxy and a trusted bundle.
class ViaProxy : public egress::Source {
 public:
  ViaProxy(std::string proxy, std::string ca) : proxy_(std::move(proxy)), ca_(std::move(ca)) {}
  egress::Loaded Load() override {
    egress::Settings s = egress::DefaultSettings();
    s.Proxy.Mode = "manual";
    s.Proxy.URL = proxy_;
    s.CABundle = ca_;
    return egress::Loaded{s, "test"};
  }
  std::string Version() override { return "test"; }

 private:
  std::string proxy_, ca_;
};

// The release client behind an HTTP proxy (tinyproxy), the channel on an
// address off loopback (loopback is reached directly): the manifest and the
// file as proxied requests over HTTP, through a CONNECT tunnel over HTTPS,
// the file whole and the manifest verified either way.
TEST(ReleaseClientProxy, TinyproxyCarriesTheManifestAndTheFile) {
  auto addr = egress::testing::FirstNonLoopback();
  if (!addr) GTEST_SKIP() << "this host has no non-loopback IPv4 address to put the channel on";
  egress::testing::Tinyproxy proxy("", "");
  if (!proxy.ok()) GTEST_SKIP() << proxy.why();
  // Channel and manager are new in each round; the proxy and its log are shared, so the https
  // round still sees the lines of the http round.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    TestKeys keys;
    TestChannel ch(keys, tls, *addr);
    const std::string exe = Bytes(700 << 10, 'p');
    ch.Publish(ch.Release("1.9.1", {{"orvanel-linux-amd64", exe}}));
    egress::Manager m;
    // The channel's CA went to the default manager, not to this one, so it is handed over in the
    // settings.
    ASSERT_FALSE(m.Use(std::make_shared<ViaProxy>("http://127.0.0.1:" + std::to_string(proxy.port()),
                                                  tls ? egress::testing::Slurp(ch.caFile()) : "")));
    Client c{.BaseURL = ch.base(),
             .HTTPClient = m.Client("release", std::chrono::seconds(60)),
             .AgentVersion = "1.9.0"};
    auto man = c.Manifest(base::Context::Background(), "latest");
    ASSERT_TRUE(man) << man.error().message();
    EXPECT_EQ(man->Version, "1.9.1");
    Sink sink;
    auto got = c.Download(base::Context::Background(), "1.9.1", "orvanel-linux-amd64", sink.writer());
    EXPECT_TRUE(got.Status) << got.Status.error().message();
    EXPECT_EQ(sink.got, exe);
    // Asks the manager which way the last call went, so a direct connection would fail the test
    // even though the file arrived.
    auto last = m.Last("release", egress::HostKey(ch.base() + "/"));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Via, "proxy");
    const std::string log = egress::testing::Slurp(proxy.log());
    // Inside the tunnel the proxy sees only the host and port, so the paths can be checked for
    // plain HTTP alone.
    if (tls) {
      EXPECT_NE(log.find("CONNECT " + ch.host()), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("GET http://" + ch.host() + "/latest"), std::string::npos) << log;
      EXPECT_NE(log.find("POST http://" + ch.host() + "/1.9.1/orvanel-linux-amd64"), std::string::npos) << log;
    }
  }
}

TEST_F(ReleaseClient, NobodyListening) {
  // Stays in scope through the call so that no other process can take the port and answer.
  testutil::HeldPort held;  // bound, never listening: refused
  int port = held.port();
  c.BaseURL = "http://127.0.0.1:" + std::to_string(port);
  auto m = c.Manifest(base::Context::Background(), "latest");
  ASSERT_FALSE(m);
  EXPECT_TRUE(Explain(m.error()).message().starts_with("orvanel.io did not answer: ")) << Explain(m.error()).message();
}

}  // namespace
}  // namespace orvanel::release
