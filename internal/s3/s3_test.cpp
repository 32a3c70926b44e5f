#include "internal/s3/s3.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <fstream>

#include <absl/time/clock.h>

#include <fstream>

#include "internal/egress/peers_testing.h"
#include "internal/json/json.h"
#include "internal/testutil/testutil.h"

namespace orvanel::s3 {
namespace {

const base::Context kBg = base::Context::Background();
using egress::testing::Slurp;
const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string SignatureOf(const egress::Request& req) {
  for (const auto& [k, v] : req.headers) {
    if (k == "Authorization") return v.substr(v.find("Signature=") + 10);
  }
  return "";
}

std::string hexMD5(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

// The worked examples of the AWS S3 documentation (bucket examplebucket,
// 24 May 2013, the documentation's example keys).
TEST(Sign, MatchesTheDocumentedExamples) {
  struct Case {
    std::string url;
    egress::Headers headers;
    std::string signature;
  } cases[] = {
      {"https://examplebucket.s3.amazonaws.com/test.txt",
       {{"Range", "bytes=0-9"}},
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"https://examplebucket.s3.amazonaws.com/?max-keys=2&prefix=J", {},
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
      {"https://examplebucket.s3.amazonaws.com/?lifecycle", {},
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
  };
  absl::Time t = absl::FromCivil(absl::CivilSecond(2013, 5, 24, 0, 0, 0), absl::UTCTimeZone());
  for (const auto& c : cases) {
    egress::Request req;
    req.url = c.url;
    req.headers = c.headers;
    Sign(req, "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", kEmpty, t);
    EXPECT_EQ(SignatureOf(req), c.signature) << c.url;
    EXPECT_TRUE(req.headers.back().second.starts_with(
        "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, SignedHeaders="))
        << req.headers.back().second;
  }
}

TEST(Sign, CanonicalFormsOfKeysAndQueries) {
  EXPECT_EQ(canonicalQuery({{"prefix", {"a b/c"}}, {"list-type", {"2"}}}), "list-type=2&prefix=a%20b%2Fc");
  EXPECT_EQ(canonicalQuery({}), "");
  EXPECT_EQ(escapePath("/b/a b+c/\xc3\xa9~x//y"), "/b/a%20b%2Bc/%C3%A9~x//y");
  EXPECT_EQ(escape("A-z_0.~*"), "A-z_0.~%2A");
  egress::Request req;
  req.method = "PUT";
  req.url = "http://127.0.0.1:9000/b/k";
  req.headers = {{"Content-Type", "  text/plain   x "}, {"X-Amz-Meta-A", "1"}, {"Accept", "*/*"}, {"Range", "r"}};
  Sign(req, "a", "s", "r", "h", absl::UnixEpoch());
  EXPECT_EQ(signedHeaders(req),
            (std::vector<std::string>{"content-type", "host", "range", "x-amz-content-sha256", "x-amz-date",
                                      "x-amz-meta-a"}));
  EXPECT_NE(canonicalRequest(req, signedHeaders(req), "h").find("content-type:text/plain x\nhost:127.0.0.1:9000\n"),
            std::string::npos);
}

TEST(Config, Validate) {
  auto ok = [] {
    Config c;
    c.Bucket = "a.b";
    c.AccessKey = "k";
    c.SecretKey = "s";
    return c;
  };
  const std::string endpoint_msg =
      " a scheme and a host, such as https://s3.eu-west-1.amazonaws.com or http://10.0.0.5:9000";
  struct Case {
    std::function<void(Config&)> change;
    std::string want;  // empty: valid
  } cases[] = {
      {[](Config&) {}, ""},
      {[](Config& c) { c.Bucket = "ab"; }, "bucket \"ab\": 3 to 63 characters of a-z, 0-9, dot and dash"},
      {[](Config& c) { c.Bucket = std::string(64, 'a'); }, "bucket"},
      {[](Config& c) { c.Bucket = std::string(63, 'a'); }, ""},
      {[](Config& c) { c.Bucket = "aBc"; }, "bucket"},
      {[](Config& c) { c.Bucket = ".abc"; }, "bucket"},
      {[](Config& c) { c.Bucket = "abc-"; }, "bucket"},
      {[](Config& c) { c.SecretKey = ""; }, "an access key and a secret key are needed"},
      {[](Config& c) { c.Endpoint = "http://10.0.0.5:9000/"; }, ""},
      {[](Config& c) { c.Endpoint = "http://10.0.0.5:9000/x"; }, "endpoint \"http://10.0.0.5:9000/x\":" + endpoint_msg},
      {[](Config& c) { c.Endpoint = "http://h/?a=1"; }, "endpoint"},
      {[](Config& c) { c.Endpoint = "http://u:p@h"; }, "endpoint"},
      {[](Config& c) { c.Endpoint = "ftp://h"; }, "endpoint"},
      {[](Config& c) { c.Endpoint = "http://"; }, "endpoint"},
      {[](Config& c) { c.Prefix = "a?b"; }, "prefix \"a?b\" has characters a key cannot carry"},
      {[](Config& c) { c.Prefix = "a\\b"; }, "prefix"},
  };
  for (const auto& c : cases) {
    Config cfg = ok();
    c.change(cfg);
    auto st = cfg.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.want;
      EXPECT_EQ(st.error().message().substr(0, c.want.size()), c.want);
    }
  }
}

TEST(Config, KeysLocationAndEndpoint) {
  Config c;
  c.Bucket = "b";
  c.Prefix = "/backups/";
  EXPECT_EQ(c.Key("x"), "backups/x");
  EXPECT_EQ(c.Key("/x"), "backups/x");
  EXPECT_EQ(c.Key(""), "backups/");
  EXPECT_EQ(c.Location(), "s3://b/backups");
  c.Prefix = "";
  EXPECT_EQ(c.Key("/x"), "x");
  EXPECT_EQ(c.Location(), "s3://b");
  EXPECT_EQ(c.endpoint(), "https://s3.us-east-1.amazonaws.com");
  c.Region = "eu-west-1";
  EXPECT_EQ(c.endpoint(), "https://s3.eu-west-1.amazonaws.com");
  c.Endpoint = "http://10.0.0.5:9000//";
  EXPECT_EQ(c.endpoint(), "http://10.0.0.5:9000");
}

// The peer of testdata/s3_peer.py on a free port of 127.0.0.1.
class Peer {
 public:
  explicit Peer(int page = 1000, std::string secret = "secret/key+test") : dir_("s3-peer") {
    if (!egress::testing::Exists("/usr/bin/python3")) {
      why_ = "/usr/bin/python3 is missing";
      return;
    }
    proc_.Start({"/usr/bin/python3", testutil::SourcePath("internal/s3/testdata/s3_peer.py").string(), "--port-file",
                 dir_ / "port", "--log", dir_ / "requests.log", "--page", std::to_string(page), "--secret", secret, "--uploads", dir_ / "uploads"},
                dir_ / "out");
    if (!egress::testing::WaitFile(dir_ / "port", std::chrono::seconds(10))) {
      why_ = "the S3 peer did not start: " + egress::testing::Slurp(dir_ / "out");
      return;
    }
    port_ = std::stoi(egress::testing::Slurp(dir_ / "port"));
  }
  bool ok() const { return port_ > 0; }
  const std::string& why() const { return why_; }
  Config config() const {
    Config c;
    c.Endpoint = "http://127.0.0.1:" + std::to_string(port_) + "/";
    c.Bucket = "backups";
    c.AccessKey = "AKIDTEST";
    c.SecretKey = "secret/key+test";
    return c;
  }
  // The ids of multipart uploads still open.
  std::string Uploads() const { return Slurp(dir_ / "uploads"); }
  std::vector<json::Value> Requests() const {
    std::vector<json::Value> out;
    std::ifstream in(dir_ / "requests.log");
    for (std::string line; std::getline(in, line);) {
      if (auto v = json::Parse(line)) out.push_back(std::move(*v));
    }
    return out;
  }

 private:
  testutil::TempDir dir_;
  egress::testing::Process proc_;
  int port_ = 0;
  std::string why_;
};

std::string Field(const json::Value& v, std::string_view name) {
  const json::Value* f = v.Find(name);
  return f ? f->AsString() : "";
}

// A reader over a string, handing out at most chunk bytes a time.
Reader Over(const std::string& data, size_t chunk = 7001) {
  auto pos = std::make_shared<size_t>(0);
  return [&data, pos, chunk](char* buf, size_t n) -> base::Result<size_t> {
    size_t take = std::min({n, chunk, data.size() - *pos});
    std::memcpy(buf, data.data() + *pos, take);
    *pos += take;
    return take;
  };
}

// The peer's own check of signatures holds: another secret is refused.
TEST(PeerCheck, RefusesAnotherSecret) {
  Peer peer(1000, "another secret");
  if (!peer.ok()) GTEST_SKIP() << peer.why();
  auto c = New(peer.config());
  ASSERT_TRUE(c);
  auto head = c->Head(kBg, "k");
  ASSERT_FALSE(head);
  EXPECT_EQ(base::As<Error>(head.error())->Status, 403);
  ASSERT_EQ(peer.Requests().size(), 1u);
  EXPECT_TRUE(Field(peer.Requests()[0], "problem").starts_with("signature differs"));
}

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer_.ok()) GTEST_SKIP() << peer_.why();
    auto c = New(peer_.config());
    ASSERT_TRUE(c) << c.error().message();
    client_ = std::move(*c);
  }
  base::Result<std::string> PutText(const std::string& key, const std::string& data) {
    return client_.Put(kBg, key, Over(data), static_cast<int64_t>(data.size()), hexSHA256(data));
  }
  std::string GetText(const std::string& key) {
    std::string out;
    auto n = client_.Get(kBg, key, [&](std::string_view p) {
      out.append(p);
      return base::kOk;
    });
    EXPECT_TRUE(n) << n.error().message();
    return out;
  }
  // Every request the peer saw had a good signature.
  void ExpectAllSigned() {
    for (const auto& r : peer_.Requests()) {
      const json::Value* p = r.Find("problem");
      EXPECT_TRUE(!p || p->is_null()) << Field(r, "method") << " " << Field(r, "path") << ": " << json::Encode(r);
    }
  }

  Peer peer_;
  Client client_;
};

TEST_F(PeerTest, ObjectsGoAndComeBackWithEscapedKeys) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 1000);
  const std::vector<std::string> keys = {"plain.tar.gz", "dir/a b+c=d&e", "caf\xc3\xa9/~x", "big"};
  for (const auto& k : keys) {
    std::string data = k == "big" ? big : "body of " + k;
    auto etag = PutText(k, data);
    ASSERT_TRUE(etag) << k << ": " << etag.error().message();
    EXPECT_EQ(etag->size(), 32u);
    EXPECT_EQ(GetText(k), data) << k;
    auto head = client_.Head(kBg, k);
    ASSERT_TRUE(head) << head.error().message();
    EXPECT_EQ(head->Size, static_cast<int64_t>(data.size()));
    EXPECT_EQ(head->ETag, *etag);
    EXPECT_GT(head->LastModified, absl::Now() - absl::Hours(1));
  }
  auto reqs = peer_.Requests();
  bool saw = false;
  for (const auto& r : reqs) {
    if (Field(r, "method") == "PUT" && Field(r, "key") == "dir/a b+c=d&e") {
      EXPECT_EQ(Field(r, "path"), "/backups/dir/a%20b%2Bc%3Dd%26e");
      saw = true;
    }
    // A streamed call asks for no coding: bytes come as stored.
    EXPECT_EQ(r.Find("headers")->Find("accept-encoding"), nullptr) << json::Encode(r);
    EXPECT_EQ(r.Find("headers")->Find("content-type"), nullptr) << json::Encode(r);
  }
  EXPECT_TRUE(saw);
  ExpectAllSigned();

  ASSERT_TRUE(client_.Delete(kBg, "plain.tar.gz"));
  auto gone = client_.Head(kBg, "plain.tar.gz");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), kErrNotFound));
  EXPECT_EQ(gone.error().message(), "head plain.tar.gz: HTTP 404 Not Found");
  EXPECT_TRUE(client_.Delete(kBg, "never-was"));
  EXPECT_TRUE(client_.Delete(kBg, "delete-404"));
}

TEST_F(PeerTest, ETagChecks) {
  struct Case {
    std::string key;
    std::string want_error;  // empty: success
  } cases[] = {
      {"etag-upper", ""},
      {"etag-multipart", ""},
      {"sse-kms", ""},
      {"sse-c", ""},
      {"etag-wrong", "put etag-wrong: the store's checksum "},
  };
  for (const auto& c : cases) {
    auto etag = PutText(c.key, "data of " + c.key);
    if (c.want_error.empty()) {
      EXPECT_TRUE(etag) << c.key << ": " << etag.error().message();
    } else {
      ASSERT_FALSE(etag) << c.key;
      EXPECT_TRUE(etag.error().message().starts_with(c.want_error)) << etag.error().message();
      EXPECT_NE(etag.error().message().find(" differs from the upload's " + hexMD5("data of " + c.key)),
                std::string::npos)
          << etag.error().message();
    }
  }
  ExpectAllSigned();
}

// Last-Modified in each of the three forms HTTP allows; one that does not
// parse leaves the time zero.
TEST_F(PeerTest, HeadReadsEveryDateForm) {
  const absl::Time want = absl::FromCivil(absl::CivilSecond(1994, 11, 6, 8, 49, 37), absl::UTCTimeZone());
  struct Case {
    std::string key;
    absl::Time at;
  } cases[] = {
      {"date-rfc850", want},
      {"date-asctime", want},
      {"date-bad", base::kZeroTime},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(PutText(c.key, "x"));
    auto head = client_.Head(kBg, c.key);
    ASSERT_TRUE(head) << head.error().message();
    EXPECT_EQ(head->LastModified, c.at) << c.key;
  }
}

TEST_F(PeerTest, ErrorAnswers) {
  struct Case {
    std::string key;
    int status;
    std::string message;
    bool not_found;
  } cases[] = {
      {"missing", 404, "get missing: HTTP 404 NoSuchKey: The specified key does not exist.", true},
      {"forbidden", 403, "get forbidden: HTTP 403 AccessDenied: Access Denied", false},
      {"big-error", 500, "get big-error: HTTP 500 Internal Server Error", false},
      {"not-xml", 500, "get not-xml: HTTP 500 Internal Server Error", false},
      {"moved", 301, "get moved: HTTP 301 Moved Permanently", false},
  };
  for (const auto& c : cases) {
    bool called = false;
    auto n = client_.Get(kBg, c.key, [&](std::string_view) {
      called = true;
      return base::kOk;
    });
    ASSERT_FALSE(n) << c.key;
    EXPECT_EQ(n.error().message(), c.message);
    EXPECT_EQ(base::Is(n.error(), kErrNotFound), c.not_found) << c.key;
    const Error* e = base::As<Error>(n.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, c.status);
    EXPECT_EQ(e->Op, "get");
    EXPECT_FALSE(called) << "an error body reached the caller's sink: " << c.key;
  }
}

TEST_F(PeerTest, UploadLimitAndTransportFailures) {
  auto [ctx, cancel] = kBg.WithCancel();
  cancel();
  auto cancelled = client_.Head(ctx, "k");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().message().starts_with("head k: ")) << cancelled.error().message();
  EXPECT_TRUE(base::Is(cancelled.error(), base::kCanceled));

  // A reader's failure ends the upload with it.
  Reader broken = [](char*, size_t) -> base::Result<size_t> { return base::Fail("disk gone"); };
  auto put = client_.Put(kBg, "k", broken, 10, kEmpty);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), "put k: disk gone");
}

// Over the single limit (lowered here from 5 GiB, parts from 64 MiB) a put
// goes in parts and is whole or absent.
TEST_F(PeerTest, LargePutsGoMultipart) {
  client_.single_limit = 1 << 20;
  client_.min_part = 1 << 20;
  std::string data((3 << 20) + 12345, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 4099);
  auto etag = PutText("multi", data);
  ASSERT_TRUE(etag) << etag.error().message();
  EXPECT_TRUE(etag->ends_with("-4")) << *etag;
  EXPECT_EQ(GetText("multi"), data);
  EXPECT_EQ(peer_.Uploads(), "[]");
  // Exactly the limit stays one PUT.
  std::string exact(1 << 20, 'e');
  auto one = PutText("exact", exact);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 32u);

  // Cancelled while the third part is read: no object, no upload left.
  auto [ctx, cancel] = kBg.WithCancel();
  auto pos = std::make_shared<size_t>(0);
  Reader cancelling = [&, pos](char* buf, size_t n) -> base::Result<size_t> {
    if (*pos >= (2u << 20)) cancel();
    size_t take = std::min({n, size_t{65536}, data.size() - *pos});
    std::memcpy(buf, data.data() + *pos, take);
    *pos += take;
    return take;
  };
  auto put = client_.Put(ctx, "cancelled", cancelling, static_cast<int64_t>(data.size()), hexSHA256(data));
  ASSERT_FALSE(put);
  EXPECT_TRUE(base::Is(put.error(), base::kCanceled)) << put.error().message();
  auto head = client_.Head(kBg, "cancelled");
  ASSERT_FALSE(head);
  EXPECT_TRUE(base::Is(head.error(), kErrNotFound));
  EXPECT_EQ(peer_.Uploads(), "[]");
  int parts = 0;
  for (const auto& r : peer_.Requests()) {
    if (Field(r, "key") == "cancelled" && Field(r, "method") == "PUT") ++parts;
  }
  EXPECT_EQ(parts, 2);

  // A body shorter than its size: aborted too.
  auto shortbody = client_.Put(kBg, "short", Over(exact), (2 << 20) + 1, kEmpty);
  ASSERT_FALSE(shortbody);
  EXPECT_EQ(shortbody.error().message(), "put short: the body ended at 1048576 of 2097153 bytes");
  EXPECT_EQ(peer_.Uploads(), "[]");
  ExpectAllSigned();
}

TEST_F(PeerTest, ListingsPageAndSort) {
  Peer paged(2);
  if (!paged.ok()) GTEST_SKIP() << paged.why();
  auto c = New(paged.config());
  ASSERT_TRUE(c);
  auto empty = c->List(kBg, "");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
  for (std::string k : {"p/e", "p/a b/c", "p/b", "p/\xc3\xa9", "q/x"}) {
    ASSERT_TRUE(c->Put(kBg, k, Over(k), static_cast<int64_t>(k.size()), hexSHA256(k)));
  }
  auto all = c->List(kBg, "p/");
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> keys;
  for (const auto& o : *all) keys.push_back(o.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"p/a b/c", "p/b", "p/e", "p/\xc3\xa9"}));
  EXPECT_EQ((*all)[1].Size, 3);
  EXPECT_EQ((*all)[1].ETag.size(), 32u);
  EXPECT_EQ((*all)[1].LastModified, absl::FromCivil(absl::CivilSecond(2026, 1, 2, 3, 4, 5), absl::UTCTimeZone()));
  auto sub = c->List(kBg, "p/a b/c");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->size(), 1u);
  int lists = 0;
  for (const auto& r : paged.Requests()) {
    if (Field(r, "method") == "GET") {
      ++lists;
      const json::Value* p = r.Find("problem");
      EXPECT_TRUE(!p || p->is_null()) << json::Encode(r);
    }
  }
  EXPECT_EQ(lists, 1 + 2 + 1);  // the empty listing, two pages, one
  for (std::string bad : {"list-not-xml", "list-bad-size"}) {
    auto broken = c->List(kBg, bad);
    ASSERT_FALSE(broken) << bad;
    EXPECT_TRUE(broken.error().message().starts_with("list " + bad + ": reading the listing: "))
        << broken.error().message();
  }
  bool escaped = false;
  for (const auto& r : paged.Requests()) {
    if (Field(r, "query") == "list-type=2&prefix=p%2Fa%20b%2Fc") escaped = true;
  }
  EXPECT_TRUE(escaped);
}

}  // namespace
}  // namespace orvanel::s3
