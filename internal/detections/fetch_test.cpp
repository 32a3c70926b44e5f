#include "internal/detections/fetch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "internal/detections/zips_testing.h"
#include "internal/egress/egress.h"
#include "internal/egress/peers_testing.h"
#include "internal/egress/urls/urls.h"
#include "internal/base/text.h"
#include "internal/json/json.h"
#include "internal/testutil/testutil.h"

namespace orvanel::detections {
namespace {

namespace et = egress::testing;

TEST(RuleFetch, RawAddressOfAFilePage) {
  FetchOptions o;
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://github.com/owner/repo/blob/main/rules/x.yml",
       "https://raw.githubusercontent.com/owner/repo/main/rules/x.yml"},
      {"http://github.com/owner/repo/blob/main/rules/x.yml", "http://github.com/owner/repo/blob/main/rules/x.yml"},
      {"https://github.com/owner/repo/tree/main/rules", "https://github.com/owner/repo/tree/main/rules"},
      {"https://github.com/owner//blob/x.yml", "https://github.com/owner//blob/x.yml"},
      {"https://github.com/owner/repo/blob/", "https://github.com/owner/repo/blob/"},
      {"https://github.community/o/r/blob/x", "https://github.community/o/r/blob/x"},
      {"https://raw.githubusercontent.com/o/r/main/x.yml", "https://raw.githubusercontent.com/o/r/main/x.yml"},
  };
  for (const Case& c : cases) EXPECT_EQ(rawURL(c.in, o), c.want) << c.in;
  FetchOptions own{.PageHost = "code.example:8443", .RawHost = "raw.example"};
  EXPECT_EQ(rawURL("https://code.example:8443/a/b/blob/v1/r.yml", own), "https://raw.example/a/b/v1/r.yml");
}

TEST(RuleFetch, RedactedURL) {
  std::pair<std::string, std::string> cases[] = {
      {"https://ann:secret@rules.example:8443/a/b.yml?token=x#frag", "https://rules.example:8443/a/b.yml"},
      {"http://rules.example", "http://rules.example"},
      {"not a url at all", "the URL"},
      {"mailto:ann@example.com", "the URL"},
      {"http://[::1", "the URL"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redactURL(in), want) << in;
}

TEST(RuleFetch, RefusedBeforeOrAtTheConnection) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"ftp://rules.example/a.yml", "the URL must start with https:// (or http://)"},
      {"file:///etc/passwd", "the URL must start with https:// (or http://)"},
      {"http:///a.yml", "the URL must start with https:// (or http://)"},
      {"rules.example/a.yml", "the URL must start with https:// (or http://)"},
      {"http://127.0.0.1:9/a.yml?k=v",
       "fetching http://127.0.0.1:9/a.yml: dial tcp 127.0.0.1:9: rules are not fetched from 127.0.0.1 (loopback, link-local or multicast)"},
      {"http://ann:pw@169.254.169.254/latest",
       "fetching http://169.254.169.254/latest: dial tcp 169.254.169.254:80: rules are not fetched from 169.254.169.254 (loopback, link-local or "
       "multicast)"},
      {"http://[::1]:9/a.yml", "fetching http://[::1]:9/a.yml: dial tcp [::1]:9: rules are not fetched from ::1 (loopback, link-local "
                               "or multicast)"},
  };
  for (const Case& c : cases) {
    auto got = fetchRules(base::Context::Background(), c.url, {.Version = "t"});
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().message(), c.want) << c.url;
  }
}

// The rule server of testdata/rule_server.py on an address of a network
// namespace of the test's own, since the fetcher refuses loopback.
class RuleServer {
 public:
  explicit RuleServer(const std::string& bind, bool tls = false)
      : dir_("rule-server"), host_(bind), scheme_(tls ? "https" : "http") {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     testutil::SourcePath("internal/detections/testdata/rule_server.py").string(),
                                     "--bind", bind, "--root", dir_.path(), "--log", dir_ / "requests.log",
                                     "--port-file", dir_ / "port"};
    if (tls) argv.insert(argv.end(), {"--tls", "--ca-file", dir_ / "ca.pem"});
    proc_.Start(argv, dir_ / "out");
    if (et::WaitFile(dir_ / "port", std::chrono::seconds(10))) port_ = std::stoi(et::Slurp(dir_ / "port"));
  }
  bool ok() const { return port_ > 0; }
  std::string why() const { return et::Slurp(dir_ / "out"); }
  std::string Host() const { return host_ + ":" + std::to_string(port_); }
  std::string URL(std::string_view path) const { return scheme_ + "://" + Host() + std::string(path); }
  std::string CAFile() const { return dir_ / "ca.pem"; }
  void Put(const std::string& name, const std::string& body) { et::Spit(dir_ / name, body); }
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
  std::string host_;
  std::string scheme_;
  et::Process proc_;
  int port_ = 0;
};

std::string header(const json::Value& req, std::string_view name) {
  const json::Value* h = req.Find("headers");
  if (h == nullptr) return "<none>";
  for (const auto& [k, v] : h->members()) {
    if (egress::EqualFoldASCII(k, name)) return v.AsString();
  }
  return "<none>";
}

// Runs the test again in a network namespace of its own, unless it runs
// there already.
#define IN_NAMESPACE(filter)                                                                                   \
  if (!std::getenv("ORVANEL_RULES_NETNS")) {                                                                   \
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";                                    \
    if (std::system("unshare -n true >/dev/null 2>&1") != 0) GTEST_SKIP() << "unshare -n is refused here";     \
    std::string cmd = "env -u HTTP_PROXY -u HTTPS_PROXY -u http_proxy -u https_proxy -u ALL_PROXY -u all_proxy " \
                      "ORVANEL_RULES_NETNS=1 unshare -n /proc/" +                                              \
                      std::to_string(::getpid()) + "/exe --gtest_filter=" filter " 2>&1";                       \
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "the run in the namespace failed; run it as: " << cmd;          \
    return;                                                                                                    \
  }

// Both addresses on the namespace's loopback device, once per run.
void AddAddresses() {
  static bool done = std::system("ip link set lo up && ip addr add 10.77.1.5/32 dev lo && "
                                 "ip addr add 10.77.1.6/32 dev lo") == 0;
  ASSERT_TRUE(done);
}

const std::string kRule = "title: Fetched\nlogsource: {product: windows}\ndetection: {s: {a: 1}, condition: s}\n";

TEST(RuleFetchNamespace, AnswersOfAServer) {
  IN_NAMESPACE("RuleFetchNamespace.AnswersOfAServer")
  AddAddresses();
  RuleServer a("10.77.1.5"), b("10.77.1.6");
  ASSERT_TRUE(a.ok()) << a.why();
  ASSERT_TRUE(b.ok()) << b.why();
  a.Put("x.yml", kRule);
  a.Put("page.html", "<html><body>rules</body></html>");
  a.Put("doctype.txt", "  \n<!DOCTYPE HTML>\n<html></html>");
  a.Put("rules.zip", testing::MakeZip("[" + testing::Entry("r/one.yml", kRule) + "," +
                                      testing::Entry("r/two.yaml", kRule) + "]"));
  struct Case {
    std::string url;
    std::vector<std::string> names;  // the files, or
    std::string err;
  } cases[] = {
      {a.URL("/f/x.yml"), {"x.yml"}, ""},
      {a.URL("/f/rules.zip?type=application/octet-stream"), {"rules.zip: r/one.yml", "rules.zip: r/two.yaml"}, ""},
      // Named by the address the redirect led to.
      {a.URL("/redirect?to=/f/rules.zip"), {"rules.zip: r/one.yml", "rules.zip: r/two.yaml"}, ""},
      {a.URL("/redirect?to=") + b.URL("/other/place/"), {"place"}, ""},
      {a.URL("/redirect?to=") + b.URL("/"), {"10.77.1.6"}, ""},
      {a.URL("/chain/4"), {"0"}, ""},
      {a.URL("/chain/5"), {}, "fetching " + a.URL("/chain/5") + ": more than five redirects"},
      {a.URL("/redirect?to=ftp://10.77.1.6/x.yml"), {}, "fetching " + a.URL("/redirect") + ": a redirect to ftp is not followed"},
      {a.URL("/redirect?to=http://127.0.0.1:1/x.yml"), {},
       "fetching " + a.URL("/redirect") + ": dial tcp 127.0.0.1:1: rules are not fetched from 127.0.0.1 (loopback, link-local or multicast)"},
      {"http://ann:secret@" + a.Host() + "/status/404?key=hidden", {},
       "fetching " + a.URL("/status/404") + ": the server answered 404 Not Found"},
      {a.URL("/f/page.html?type=text/html;%20charset=utf-8"), {},
       a.URL("/f/page.html") + " is a web page, not a rule; give the link to the raw file (on GitHub, the Raw button)"},
      {a.URL("/f/doctype.txt"), {},
       a.URL("/f/doctype.txt") + " is a web page, not a rule; give the link to the raw file (on GitHub, the Raw button)"},
      {a.URL("/big/16777216"), {"16777216"}, ""},
      {a.URL("/big/16777217"), {}, a.URL("/big/16777217") + " is larger than 16 MiB"},
      // A file page under http is fetched as given.
      {a.URL("/own/repo/blob/main/rules/x.yml"), {"x.yml"}, ""},
  };
  FetchOptions o{.Version = "9.8.7", .PageHost = a.Host(), .RawHost = b.Host()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = fetchRules(base::Context::Background(), c.url, o);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
      EXPECT_EQ(got.error().message().find("secret"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> names;
    for (const previewFile& f : *got) names.push_back(f.Name);
    EXPECT_EQ(names, c.names);
  }
  std::vector<json::Value> seen = a.Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(header(seen.front(), "User-Agent"), "orvanel/9.8.7");
  EXPECT_EQ(json::Marshal(*seen.back().Find("path")).value(), "\"/own/repo/blob/main/rules/x.yml\"");
  EXPECT_TRUE(b.Requests().size() >= 2);
}

TEST(RuleFetchNamespace, CredentialsStayWithTheirOrigin) {
  IN_NAMESPACE("RuleFetchNamespace.CredentialsStayWithTheirOrigin")
  AddAddresses();
  RuleServer a("10.77.1.5"), b("10.77.1.6");
  ASSERT_TRUE(a.ok()) << a.why();
  ASSERT_TRUE(b.ok()) << b.why();
  a.Put("x.yml", kRule);
  // Same origin, then another origin, then back.
  std::string back = a.URL("/f/x.yml");
  std::string via_b = b.URL("/redirect?to=") + back;
  std::string url = "http://ann:s3cret@" + a.Host() + "/redirect?to=" + via_b;
  auto got = fetchRules(base::Context::Background(), url, {.Version = "1"});
  ASSERT_TRUE(got) << got.error().message();
  std::vector<json::Value> at_a = a.Requests(), at_b = b.Requests();
  ASSERT_EQ(at_a.size(), 2u);
  ASSERT_EQ(at_b.size(), 1u);
  std::string basic = "Basic " + base::Base64Encode("ann:s3cret");
  EXPECT_EQ(header(at_a[0], "Authorization"), basic);
  EXPECT_EQ(header(at_b[0], "Authorization"), "<none>");
  EXPECT_EQ(header(at_b[0], "User-Agent"), "orvanel/1");
  EXPECT_EQ(header(at_a[1], "Authorization"), basic);
}

// A file page under https is fetched from the raw-file host.
TEST(RuleFetchNamespace, AFilePageComesFromTheRawHost) {
  IN_NAMESPACE("RuleFetchNamespace.AFilePageComesFromTheRawHost")
  AddAddresses();
  RuleServer raw("10.77.1.6", true);
  ASSERT_TRUE(raw.ok()) << raw.why();
  std::string before = egress::Default().CABundle();
  egress::Default().SetCABundle(raw.CAFile());
  FetchOptions o{.Version = "1", .PageHost = "10.77.1.5:1", .RawHost = raw.Host()};
  auto got = fetchRules(base::Context::Background(), "https://10.77.1.5:1/own/repo/blob/main/rules/x.yml", o);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Name, "x.yml");
  EXPECT_EQ((*got)[0].Text, "title: /own/repo/main/rules/x.yml\n");
  egress::Default().SetCABundle(before);
}

}  // namespace
}  // namespace orvanel::detections
