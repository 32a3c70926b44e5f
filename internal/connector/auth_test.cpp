#include "internal/connector/auth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "internal/connector/client.h"
#include "internal/egress/peers_testing.h"
#include "internal/fsutil/fsutil.h"

namespace orvanel::connector {
namespace {

using namespace std::chrono_literals;
using egress::testing::PeerServer;

std::string header(const egress::Request& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "(none)";
}

std::unique_ptr<authorizer> make(const Auth& a, vars v = {}) {
  auto r = newAuthorizer(v, a, nullptr);
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(*r) : nullptr;
}

TEST(Authorize, SimpleSchemes) {
  auto bg = base::Context::Background();
  vars v;
  v.settings = {{"token", "s3cr3t"}, {"user", "ada"}, {"pass", "p:w"}};
  {
    egress::Request r{.url = "https://api.example.com/x", .headers = {{"x-api-key", "from the request"}, {"A", "1"}}};
    auto a = make({.Type = "header", .Name = "x-api-key", .Value = "{{token}}"}, v);
    ASSERT_TRUE(a->authorize(bg, r, ""));
    EXPECT_EQ(header(r, "X-Api-Key"), "s3cr3t");
    EXPECT_EQ(header(r, "x-api-key"), "(none)");  // replaced
    EXPECT_EQ(a->headers(), (std::vector<std::string>{"X-Api-Key"}));
  }
  {
    egress::Request r{.url = "https://api.example.com/x?z=1&b=two%20words&key=old"};
    auto a = make({.Type = "query", .Name = "key", .Value = "k&{{token}}"}, v);
    ASSERT_TRUE(a->authorize(bg, r, ""));
    EXPECT_EQ(r.url, "https://api.example.com/x?b=two+words&key=k%26s3cr3t&z=1");
  }
  {
    egress::Request r{.url = "https://api.example.com/"};
    ASSERT_TRUE(make({.Type = "basic", .Username = "{{user}}", .Password = "{{pass}}"}, v)->authorize(bg, r, ""));
    EXPECT_EQ(header(r, "Authorization"), "Basic " + base::Base64Encode("ada:p:w"));
  }
  {
    egress::Request r{.url = "https://api.example.com/"};
    ASSERT_TRUE(make({.Type = "none"})->authorize(bg, r, ""));
    EXPECT_TRUE(r.headers.empty());
  }
}

TEST(Authorize, TheQueryKeyNeverReachesAMessage) {
  vars v;
  v.settings = {{"token", "k3y/+&9"}};
  auto a = make({.Type = "query", .Name = "api_key", .Value = "{{token}}"}, v);
  egress::Request r{.url = "https://user:pw@files.example.org/x?z=1"};
  ASSERT_TRUE(a->authorize(base::Context::Background(), r, ""));
  EXPECT_NE(r.url.find("api_key=k3y%2F%2B%269"), std::string::npos) << r.url;
  egress::Manager m;
  auto c = newHTTPClient(newGuard({"api.example.com"}, {m.Transport("connectors"), false, false}), a->headers());
  auto refused = c->Do(base::Context::Background(), r);
  ASSERT_FALSE(refused);
  std::string shown = a->redact(refused.error().message());
  // The client's own error withholds it now: api_key is a secret's name.
  EXPECT_EQ(refused.error().message().find("k3y%2F%2B%269"), std::string::npos) << refused.error().message();
  EXPECT_EQ(shown.find("k3y"), std::string::npos) << shown;
  EXPECT_EQ(shown.find(":pw@"), std::string::npos) << shown;
  EXPECT_NE(shown.find("api_key=xxxxx"), std::string::npos) << shown;
  EXPECT_EQ(a->redact("rendered k3y/+&9 alone"), "rendered xxxxx alone");
}

TEST(NewAuthorizer, BuildTimeSentences) {
  vars v;
  v.settings = {{"key", "{\"client_email\": \"a@b\", \"private_key\": \"x\", \"token_uri\": \"http://t\"}"}};
  struct Case {
    Auth a;
    std::string want;
  };
  Case cases[] = {
      {{.Type = "Header"}, "auth type \"Header\""},
      {{.Type = "oauth2_client", .TokenURL = "http://idp.example.com/token"}, "the token URL is not https"},
      {{.Type = "oauth2_client", .TokenURL = "HTTPS://idp.example.com/token"}, "the token URL is not https"},
      {{.Type = "google_service_account", .Key = "not json"}, "the service account key is not the JSON key file"},
      {{.Type = "google_service_account", .Key = "[]"}, "the service account key is not the JSON key file"},
      {{.Type = "google_service_account", .Key = "{\"client_email\": \"a@b\"}"},
       "the service account key has no client_email or private_key"},
      {{.Type = "google_service_account", .Key = "{{key}}"}, "the key's token_uri is not https"},
      {{.Type = "google_service_account", .Key = "{\"client_email\": \"a@b\", \"private_key\": \"x\"}"}, ""},
  };
  for (const auto& c : cases) {
    auto r = newAuthorizer(v, c.a, nullptr);
    EXPECT_EQ(r ? "" : r.error().message(), c.want) << c.a.Type;
  }
}

// botocore's SigV4Auth and duo-client's sign over the same requests
// (testdata/sign_oracle.py wrote their answers).
TEST(Signatures, MatchBotocoreAndDuoClient) {
  auto doc = json::Parse(fsutil::ReadFile(testutil::SourcePath("internal/connector/testdata/sign_cases.json").string())
                             .value())
                 .value();
  base::Time now = base::ParseRFC3339(doc.Find("now")->AsString()).value();
  clock fixed = [now] { return now; };
  int n = 0;
  for (const auto& c : doc.Find("cases")->items()) {
    auto s = [&](std::string_view k) { return c.Find(k)->AsString(); };
    egress::Request r{.method = s("method"), .url = s("url")};
    for (const auto& [k, v] : c.Find("headers")->members()) r.headers.emplace_back(k, v.AsString());
    std::unique_ptr<authorizer> a =
        s("scheme") == "sigv4"
            ? newAWSSigner(s("region"), s("service"), "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                           s("session"), fixed)
            : newDuoSigner("DIWJ8X6AEYOR5OMC6TQ1", "Zh5eGmUq9zpfQnyUIu5OL9iWoMMv5ZNmk3zLJ4Ep", fixed);
    ASSERT_TRUE(a->authorize(base::Context::Background(), r, s("body")));
    for (const auto& [k, v] : c.Find("want")->members()) {
      EXPECT_EQ(header(r, k), v.AsString()) << s("url") << " " << k;
    }
    n++;
  }
  EXPECT_EQ(n, 20);
}

TEST(Signatures, Pieces) {
  EXPECT_EQ(awsEscape("a b/~c"), "a%20b%2F~c");
  EXPECT_EQ(awsPath("/a%20b/c", "logs"), "/a%2520b/c");
  EXPECT_EQ(awsPath("/a%20b/c", "s3"), "/a%20b/c");
  EXPECT_EQ(awsPath("", "s3"), "/");
  EXPECT_EQ(awsPath("/bad%zz", "s3"), "/bad%25zz");  // kept as written, then escaped
  EXPECT_EQ(awsQuery(parseQuery("b=2&a=1&a=0")), "a=0&a=1&b=2");
  EXPECT_EQ(canonicalHeader("x-aMZ-target"), "X-Amz-Target");
  std::string empty512 = base::HexEncode(std::string(
      "\xcf\x83\xe1\x35\x7e\xef\xb8\xbd\xf1\x54\x28\x50\xd6\x6d\x80\x07\xd6\x20\xe4\x05\x0b\x57\x15\xdc\x83\xf4\xa9\x21"
      "\xd3\x6c\xe9\xce\x47\xd0\xd1\x3c\x5d\x85\xf2\xb0\xff\x83\x18\xd2\x87\x7e\xec\x2f\x63\xb9\x31\xbd\x47\x41\x7a\x81"
      "\xa5\x38\x32\x7a\xf9\x27\xda\x3e",
      64));
  std::string canon = duoCanonical("Fri, 18 Dec 2026 08:01:02 +0000", "get", "API-X.duosecurity.com", "/a b", {}, "", {});
  EXPECT_EQ(canon, "Fri, 18 Dec 2026 08:01:02 +0000\nGET\napi-x.duosecurity.com\n/a b\n\n" + empty512 + "\n" + empty512);
  // Each attempt signs with the clock's time of that moment.
  base::Time t = base::ParseRFC3339("2026-12-18T08:01:02Z").value();
  auto signer = newAWSSigner("us-east-1", "logs", "AK", "SK", "", [&t] { return t; });
  egress::Request r{.url = "https://logs.us-east-1.amazonaws.com/"};
  ASSERT_TRUE(signer->authorize(base::Context::Background(), r, ""));
  std::string first = header(r, "Authorization");
  t += absl::Seconds(1);
  ASSERT_TRUE(signer->authorize(base::Context::Background(), r, ""));
  EXPECT_EQ(header(r, "X-Amz-Date"), "20261218T080103Z");
  EXPECT_NE(header(r, "Authorization"), first);
  EXPECT_EQ(std::count_if(r.headers.begin(), r.headers.end(), [](const auto& h) { return h.first == "Authorization"; }),
            1);
}

// A fresh RSA key as PEM texts (private, public).
std::pair<std::string, std::string> rsaKey() {
  EVP_PKEY* k = EVP_RSA_gen(2048);
  BIO* priv = BIO_new(BIO_s_mem());
  BIO* pub = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(priv, k, nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_PUBKEY(pub, k);
  auto text = [](BIO* b) {
    char* d = nullptr;
    long n = BIO_get_mem_data(b, &d);
    return std::string(d, static_cast<size_t>(n));
  };
  std::pair<std::string, std::string> out{text(priv), text(pub)};
  BIO_free(priv);
  BIO_free(pub);
  EVP_PKEY_free(k);
  return out;
}

struct tokenPeer {
  struct fixed : egress::Source {
    egress::Settings s;
    egress::Loaded Load() override { return {s, "1", std::nullopt}; }
    std::string Version() override { return "1"; }
  };
  testutil::TempDir dir{"connector-token"};
  std::pair<std::string, std::string> key = rsaKey();
  std::unique_ptr<PeerServer> peer;
  egress::Manager m;

  tokenPeer() {
    egress::testing::Spit(dir / "jwt.pub", key.second);
    peer = std::make_unique<PeerServer>("127.0.0.1", true, "", std::vector<std::string>{"--jwt-key", dir / "jwt.pub"});
    auto src = std::make_shared<fixed>();
    src->s.Policy.Internal = {{"127.0.0.0/8", ""}};
    src->s.CABundle = peer->ca();
    EXPECT_FALSE(m.Use(src));
  }
  std::shared_ptr<egress::HttpClient> client(std::vector<std::string> hosts) {
    return newHTTPClient(newGuard(std::move(hosts), {m.Transport("connectors"), false, true}), {});
  }
  std::string tokens() {
    auto r = client({"127.0.0.1"})->Do(base::Context::Background(), {.url = peer->URL("/tokens")});
    return r ? r->body : r.error().message();
  }
};

TEST(TokenAuth, ClientCredentialsReusedAndGuarded) {
  tokenPeer t;
  if (!t.peer->ok()) GTEST_SKIP() << t.peer->why();
  vars v;
  v.settings = {{"secret", "s3cret"}};
  Auth a{.Type = "oauth2_client", .TokenURL = t.peer->URL("/token"), .ClientID = "orvanel", .ClientSecret = "{{secret}}",
         .Scopes = {"logs.read"}};
  auto auth = newAuthorizer(v, a, t.client({"127.0.0.1"})).value();
  auto bg = base::Context::Background();
  for (int i = 0; i < 1000; i++) {
    egress::Request r{.url = "https://127.0.0.1/api"};
    ASSERT_TRUE(auth->authorize(bg, r, "")) << i;
    ASSERT_EQ(header(r, "Authorization"), "Bearer cc-1") << i;
  }
  EXPECT_EQ(t.tokens(), "1");
  // A token URL outside the connector's hosts is refused before any connection.
  auto away = newAuthorizer(v, a, t.client({"*.example.com"})).value();
  egress::Request r{.url = "https://api.example.com/"};
  auto refused = away->authorize(bg, r, "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("getting a token: ")) << refused.error().message();
  EXPECT_NE(refused.error().message().find("not one of the connector's hosts"), std::string::npos);
  EXPECT_EQ(t.tokens(), "1");
  // Refusals of the endpoint itself.
  Auth bad = a;
  bad.TokenURL = t.peer->URL("/");  // echoes the form
  auto notJSON = newAuthorizer(v, bad, t.client({"127.0.0.1"})).value()->authorize(bg, r, "");
  EXPECT_EQ(notJSON.error().message(), "getting a token: the token answer is not JSON");
  bad.TokenURL = t.peer->URL("/size/2097152");
  auto big = newAuthorizer(v, bad, t.client({"127.0.0.1"})).value()->authorize(bg, r, "");
  EXPECT_EQ(big.error().message(), "getting a token: the token answer is over 1048576 bytes");
}

TEST(TokenAuth, ServiceAccountJWTBearer) {
  tokenPeer t;
  if (!t.peer->ok()) GTEST_SKIP() << t.peer->why();
  json::Value key = json::Value::NewObject();
  key.Set("type", "service_account");
  key.Set("client_email", "poller@project.iam.gserviceaccount.com");
  key.Set("private_key", t.key.first);
  key.Set("private_key_id", "k1");
  key.Set("token_uri", t.peer->URL("/token"));
  vars v;
  v.settings = {{"key", json::Encode(key)}, {"who", "admin@example.org"}};
  auto bg = base::Context::Background();
  Auth a{.Type = "google_service_account", .Scopes = {"https://www.googleapis.com/auth/admin.reports.audit.readonly"},
         .Key = "{{key}}", .Subject = "{{who}}"};
  auto auth = newAuthorizer(v, a, t.client({"127.0.0.1"})).value();
  egress::Request r{.url = "https://127.0.0.1/"};
  ASSERT_TRUE(auth->authorize(bg, r, ""));
  // The endpoint checked the signature with the public key and answered with the subject.
  EXPECT_EQ(header(r, "Authorization"), "Bearer jwt-admin@example.org");
  a.Subject.clear();
  auto plain = newAuthorizer(v, a, t.client({"127.0.0.1"})).value();
  ASSERT_TRUE(plain->authorize(bg, r, ""));
  EXPECT_EQ(header(r, "Authorization"), "Bearer jwt-poller@project.iam.gserviceaccount.com");
  // Another key signs what the endpoint refuses.
  key.Set("private_key", rsaKey().first);
  v.settings["key"] = json::Encode(key);
  auto other = newAuthorizer(v, a, t.client({"127.0.0.1"})).value()->authorize(bg, r, "");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "getting a token: the token endpoint answered 401 Unauthorized");
  key.Set("private_key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  v.settings["key"] = json::Encode(key);
  auto broken = newAuthorizer(v, a, t.client({"127.0.0.1"})).value()->authorize(bg, r, "");
  EXPECT_EQ(broken.error().message(), "getting a token: the service account's private key does not read");
}

}  // namespace
}  // namespace orvanel::connector
