// The client against outside parties: botocore's signer at a fixed time, and
// moto_server read back through boto3 (both from the tests' Python
// environment, ORVANEL_TEST_VENV or ~/.cache/orvanel-venv/test).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <absl/strings/str_split.h>
#include <fmt/format.h>

#include "internal/egress/peers_testing.h"
#include "internal/json/json.h"
#include "internal/s3/s3.h"
#include "internal/testutil/testutil.h"

namespace orvanel::s3 {
namespace {

const base::Context kBg = base::Context::Background();
using egress::testing::Slurp;

std::string Venv() {
  std::string venv = testutil::Env("ORVANEL_TEST_VENV");
  return venv.empty() ? testutil::Env("HOME") + "/.cache/orvanel-venv/test" : venv;
}
std::string Oracle() { return testutil::SourcePath("internal/s3/testdata/boto_oracle.py").string(); }

struct Ran {
  int status = -1;
  std::string output;
};
Ran Exec(const std::vector<std::string>& argv, const std::string& dir) {
  std::string out = dir + "/run.out";
  pid_t pid = testutil::Spawn(argv, {.out = out});
  int st = 0;
  waitpid(pid, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, Slurp(out)};
}

// Whether the environment's Python imports these modules; why not otherwise.
std::string Missing(const std::string& modules, const std::string& dir) {
  if (!egress::testing::Exists(Venv() + "/bin/python")) return "no Python environment at " + Venv();
  Ran r = Exec({Venv() + "/bin/python", "-c", "import " + modules}, dir);
  return r.status == 0 ? "" : "no " + modules + " in " + Venv() + ": " + r.output;
}

std::string AuthorizationOf(const egress::Request& req) {
  for (const auto& [k, v] : req.headers) {
    if (k == "Authorization") return v;
  }
  return "";
}

// Requests as the client builds them: escaped path, canonical query.
TEST(Botocore, SignMatches) {
  testutil::TempDir dir("s3-sign");
  if (auto why = Missing("botocore", dir.path()); !why.empty()) GTEST_SKIP() << why;
  const absl::Time at = absl::FromUnixSeconds(1797638400 + 3723);  // 2026-12-19T01:02:03Z
  struct Case {
    std::string method;
    std::string base;
    std::string path;
    std::map<std::string, std::vector<std::string>> query;
    egress::Headers headers;
    std::string body;
    std::string region = "us-east-1";
  } cases[] = {
      {"GET", "http://127.0.0.1:9000", "/backups/orvanel-20261219T010203Z.tar.gz", {}, {}, ""},
      {"GET", "http://127.0.0.1:9000", "/backups/a.tar.gz", {}, {{"Range", "bytes=0-9"}}, ""},
      {"GET", "http://127.0.0.1:9000", "/backups", {{"list-type", {"2"}}, {"prefix", {"a b/c"}}}, {}, ""},
      {"GET", "http://s3.example:9000", "/backups",
       {{"list-type", {"2"}}, {"prefix", {""}}, {"continuation-token", {"1/a+b=="}}}, {}, "", "eu-west-1"},
      {"HEAD", "http://127.0.0.1:9000", "/backups/caf\xc3\xa9/a b+c~x/\xe2\x82\xac", {}, {}, ""},
      {"PUT", "http://127.0.0.1:9000", "/backups/dir/obj", {}, {}, "the body of an object\n", "eu-central-1"},
      {"PUT", "https://s3.eu-west-1.amazonaws.com", "/b.c/k", {{"partNumber", {"3"}}, {"uploadId", {"x/y+z"}}}, {},
       std::string(1000, 'p'), "eu-west-1"},
      {"POST", "http://127.0.0.1:9000", "/backups/big", {{"uploads", {""}}}, {}, ""},
      {"DELETE", "http://127.0.0.1:9000", "/backups/big", {{"uploadId", {"abc"}}}, {}, ""},
  };
  json::Value::Array in;
  std::vector<std::string> ours;
  for (const auto& c : cases) {
    egress::Request req;
    req.method = c.method;
    std::string q = canonicalQuery(c.query);
    req.url = c.base + escapePath(c.path) + (q.empty() ? "" : "?" + q);
    req.headers = c.headers;
    json::Value headers = json::Value::NewObject();
    for (const auto& [k, v] : c.headers) headers.Set(k, v);
    Sign(req, "AKIDTEST", "secret/key+test", c.region, hexSHA256(c.body), at);
    ours.push_back(AuthorizationOf(req));
    in.push_back(json::Value::Object{{"method", c.method},
                                     {"url", req.url},
                                     {"headers", headers},
                                     {"body", c.body},
                                     {"region", c.region},
                                     {"access_key", "AKIDTEST"},
                                     {"secret_key", "secret/key+test"},
                                     {"time", absl::ToUnixSeconds(at)}});
  }
  egress::testing::Spit(dir / "cases.json", json::Encode(json::Value(in)));
  Ran r = Exec({Venv() + "/bin/python", Oracle(), "sign", dir / "cases.json"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.output;
  std::vector<std::string> theirs = absl::StrSplit(r.output, '\n', absl::SkipEmpty());
  ASSERT_EQ(theirs.size(), ours.size()) << r.output;
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i], theirs[i]) << cases[i].method << " " << cases[i].path;
  }
}

// moto_server on a port of 127.0.0.1, with the bucket "backups".
class Moto : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Missing("moto, boto3", dir_.path()); !why.empty()) GTEST_SKIP() << why;
    port_ = testutil::FreePort();  // claimed, below the ephemeral range: moto binds it itself
    proc_.Start({Venv() + "/bin/moto_server", "-H", "127.0.0.1", "-p", std::to_string(port_)}, dir_ / "moto.log");
    ASSERT_TRUE(testutil::WaitPort(port_)) << Slurp(dir_ / "moto.log");
    Ran r = Exec({Venv() + "/bin/python", Oracle(), "bucket", endpoint(), "backups"}, dir_.path());
    ASSERT_EQ(r.status, 0) << r.output;
    Config cfg;
    cfg.Endpoint = endpoint();
    cfg.Bucket = "backups";
    cfg.AccessKey = "AKIDTEST";
    cfg.SecretKey = "secret/key+test";
    auto c = New(cfg);
    ASSERT_TRUE(c) << c.error().message();
    client_ = std::move(*c);
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // What boto3 reads back: key to "size sha256" or "missing", and "uploads"
  // to the count of open multipart uploads.
  std::map<std::string, std::string> Check(const std::vector<std::string>& keys) {
    std::vector<std::string> argv = {Venv() + "/bin/python", Oracle(), "check", endpoint(), "backups"};
    argv.insert(argv.end(), keys.begin(), keys.end());
    Ran r = Exec(argv, dir_.path());
    EXPECT_EQ(r.status, 0) << r.output;
    std::map<std::string, std::string> out;
    for (const auto& line : absl::StrSplit(r.output, '\n', absl::SkipEmpty())) {
      std::vector<std::string> f = absl::StrSplit(line, '\t');
      std::string rest;
      for (size_t i = 1; i < f.size(); ++i) rest += (i > 1 ? " " : "") + f[i];
      out[f[0]] = rest;
    }
    return out;
  }

  testutil::TempDir dir_{"s3-moto"};
  egress::testing::Process proc_;
  int port_ = 0;
  Client client_;
};

// Bytes that differ from place to place, made as they are read.
Reader Pattern(int64_t size, std::string* copy = nullptr) {
  auto pos = std::make_shared<int64_t>(0);
  return [size, pos, copy](char* buf, size_t n) -> base::Result<size_t> {
    size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size - *pos));
    for (size_t i = 0; i < take; ++i) buf[i] = static_cast<char>((*pos + i) * 131 + (*pos + i) / 65521);
    if (copy) copy->append(buf, take);
    *pos += static_cast<int64_t>(take);
    return take;
  };
}

std::string PatternSHA256(int64_t size) {
  std::string all;
  auto r = Pattern(size, &all);
  std::vector<char> buf(1 << 16);
  while (*r(buf.data(), buf.size()) > 0) {
  }
  return hexSHA256(all);
}

TEST_F(Moto, BotoReadsBackWhatPutWrote) {
  struct Case {
    std::string key;
    int64_t size;
  } cases[] = {
      {"plain.tar.gz", 1000},
      {"dir/a b+c=d&e", 17},
      {"caf\xc3\xa9/~x/\xe2\x82\xac", 70000},
      {"empty", 0},
      {"over the single limit", (13 << 20) + 5},  // multipart below, in parts of 5 MiB
  };
  client_.single_limit = 8 << 20;
  client_.min_part = 5 << 20;
  std::vector<std::string> keys;
  for (const auto& c : cases) {
    std::string sum = PatternSHA256(c.size);
    auto etag = client_.Put(kBg, c.key, Pattern(c.size), c.size, sum);
    ASSERT_TRUE(etag) << c.key << ": " << etag.error().message();
    EXPECT_EQ(etag->ends_with("-3"), c.size > client_.single_limit) << *etag;
    keys.push_back(c.key);
  }
  auto back = Check(keys);
  for (const auto& c : cases) EXPECT_EQ(back[c.key], fmt::format("{} {}", c.size, PatternSHA256(c.size))) << c.key;
  EXPECT_EQ(back["uploads"], "0");

  // And the client's own reads and listing agree.
  auto listed = client_.List(kBg, "");
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> names;
  for (const auto& o : *listed) names.push_back(o.Key);
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(names, sorted);
  std::string got;
  auto n = client_.Get(kBg, cases[2].key, [&](std::string_view p) {
    got.append(p);
    return base::kOk;
  });
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(hexSHA256(got), PatternSHA256(cases[2].size));
  auto gone = client_.Head(kBg, "nothing here");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), kErrNotFound));
  EXPECT_TRUE(client_.Delete(kBg, "nothing here"));
  EXPECT_TRUE(client_.Delete(kBg, "plain.tar.gz"));
  EXPECT_EQ(Check({"plain.tar.gz"})["plain.tar.gz"], "missing");
}

// A put of 13 MiB in parts of 5 MiB, cancelled while its third part is read
// (the body comes in pieces of 1 MiB), first running before; its failure.
base::Error PutCancelledInItsThirdPart(Client& c, const std::string& key, const std::function<void()>& before) {
  c.single_limit = 8 << 20;
  c.min_part = 5 << 20;
  const int64_t size = (13 << 20) + 5;
  auto [ctx, cancel] = kBg.WithCancel();
  Reader inner = Pattern(size);
  auto read = std::make_shared<int64_t>(0);
  Reader cancelling = [&, inner, read](char* buf, size_t n) -> base::Result<size_t> {
    if (*read > (10 << 20) && !ctx.Done()) {
      before();
      cancel();
    }
    auto got = inner(buf, std::min(n, size_t{1} << 20));
    if (got) *read += static_cast<int64_t>(*got);
    return got;
  };
  auto put = c.Put(ctx, key, cancelling, size, PatternSHA256(size));
  EXPECT_FALSE(put);
  return put ? base::Error("the put went through") : put.error();
}

// Cancelled while its third part is read: no object and no open upload.
TEST_F(Moto, APutCancelledInItsThirdPartLeavesNothing) {
  base::Error err = PutCancelledInItsThirdPart(client_, "cancelled", [] {});
  EXPECT_TRUE(base::Is(err, base::kCanceled)) << err.message();
  EXPECT_EQ(err.message(), "put cancelled: context canceled");
  auto back = Check({"cancelled"});
  EXPECT_EQ(back["cancelled"], "missing");
  EXPECT_EQ(back["uploads"], "0");
}

// Cancelled with the store gone too, so that the abort fails: the cancel is
// still the failure, and its sentence says the upload stays open.
TEST_F(Moto, AnAbortThatFailsIsToldBesideTheCancel) {
  base::Error err = PutCancelledInItsThirdPart(client_, "left", [&] { proc_.Stop(); });
  EXPECT_TRUE(base::Is(err, base::kCanceled)) << err.message();
  EXPECT_TRUE(err.message().starts_with("put left: context canceled; the upload could not be aborted and stays open "
                                        "(delete left: "))
      << err.message();
}

// 5 GiB and one byte, from a sparse file: 80 parts of 64 MiB and one of a
// byte. moto holds a whole object in memory two or three times over while it
// joins the parts, so this runs only when asked (ORVANEL_TEST_S3_HUGE=1) on a
// machine with the room.
TEST_F(Moto, AnObjectOverFiveGiBGoesInPartsAndReadsBack) {
  if (testutil::Env("ORVANEL_TEST_S3_HUGE") != "1") GTEST_SKIP() << "set ORVANEL_TEST_S3_HUGE=1 to run";
  const int64_t size = Client::kMaxPut + 1;
  std::string file = dir_ / "sparse";
  egress::testing::Spit(file, "head");
  ASSERT_EQ(truncate(file.c_str(), size), 0);
  std::string sum;
  {
    Ran r = Exec({"/bin/sh", "-c", "sha256sum " + file + " | cut -d' ' -f1"}, dir_.path());
    ASSERT_EQ(r.status, 0);
    sum = r.output.substr(0, 64);
  }
  FILE* f = fopen(file.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  Reader from_file = [f](char* buf, size_t n) -> base::Result<size_t> {
    size_t got = fread(buf, 1, n, f);
    if (got == 0 && ferror(f)) return base::Fail("read failed");
    return got;
  };
  auto etag = client_.Put(kBg, "huge", from_file, size, sum);
  fclose(f);
  ASSERT_TRUE(etag) << etag.error().message();
  EXPECT_TRUE(etag->ends_with("-81")) << *etag;
  auto back = Check({"huge"});
  EXPECT_EQ(back["huge"], fmt::format("{} {}", size, sum));
  EXPECT_EQ(back["uploads"], "0");
}

}  // namespace
}  // namespace orvanel::s3
