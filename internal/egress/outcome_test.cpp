#include "internal/egress/outcome.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "internal/testutil/testutil.h"

namespace orvanel::egress {
namespace {

TEST(HostKey, Table) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://10.0.0.1:8080/x", "10.0.0.1:8080"}, {"https://[2001:db8::1]/", "[2001:db8::1]:443"},
      {"socks5://proxy.test", "proxy.test:1080"},   {"ws://chat.test/socket", "chat.test:80"},
      {"https://API.Example.COM/", "api.example.com:443"},
  };
  for (const auto& c : cases) EXPECT_EQ(HostKey(c.url), c.want) << c.url;
}

URL U(std::string_view s) { return *ParseURL(s); }

TEST(Recorder, KeepsTheLatestPerPurposeAndHost) {
  recorder r;
  absl::Time t0 = absl::FromUnixSeconds(1000);
  auto a = U("https://a.test/");
  r.record("webhook", &a, "direct", 200, nullptr, t0);
  r.record("webhook", &a, "proxy", 503, nullptr, t0 + absl::Seconds(1));
  r.record("apps", &a, "direct", 404, nullptr, t0 + absl::Seconds(2));
  r.record("apps", nullptr, "direct", 200, nullptr, t0 + absl::Seconds(3));
  auto all = r.Outcomes();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Purpose, "apps");
  EXPECT_TRUE(all[0].OK());
  EXPECT_EQ(all[1].Status, 503);
  EXPECT_FALSE(all[1].OK());
  EXPECT_EQ(all[1].Via, "proxy");
  EXPECT_EQ(r.Last("", "a.test:443")->Purpose, "apps");
  EXPECT_EQ(r.Last("webhook", "a.test:443")->Status, 503);
  EXPECT_FALSE(r.Last("nobody", "a.test:443"));
  EXPECT_FALSE(r.Last("", "b.test:443"));
  base::Error err("connection refused");
  r.record("webhook", &a, "direct", 200, &err, t0 + absl::Seconds(4));
  auto failed = r.Last("webhook", "a.test:443");
  EXPECT_EQ(failed->Status, 0);
  EXPECT_FALSE(failed->OK());
  EXPECT_EQ(*json::Marshal(*failed),
            "{\"purpose\":\"webhook\",\"host\":\"a.test:443\",\"at\":\"1970-01-01T00:16:44Z\",\"via\":\"direct\","
            "\"error\":\"connection refused\"}");
}

TEST(Recorder, EvictsTheOldestBeyond512) {
  recorder r;
  absl::Time t0 = absl::FromUnixSeconds(1000);
  for (int i = 0; i < 512; ++i) {
    auto u = U("https://h" + std::to_string(i) + ".test/");
    r.record("webhook", &u, "direct", 200, nullptr, t0 + absl::Seconds(i));
  }
  auto known = U("https://h5.test/");
  r.record("webhook", &known, "direct", 200, nullptr, t0 + absl::Seconds(600));
  EXPECT_EQ(r.Outcomes().size(), 512u);
  EXPECT_TRUE(r.Last("webhook", "h0.test:443"));
  auto fresh = U("https://new.test/");
  r.record("webhook", &fresh, "direct", 200, nullptr, t0 + absl::Seconds(601));
  EXPECT_EQ(r.Outcomes().size(), 512u);
  EXPECT_FALSE(r.Last("webhook", "h0.test:443"));
  EXPECT_TRUE(r.Last("webhook", "h1.test:443"));
}

TEST(ErrText, CutRedactedAndUnwrapped) {
  EXPECT_EQ(errText(base::Error(std::string(400, 'e'))), std::string(300, 'e') + "...");
  // Mended: the part of a password after an "@" of its own went out.
  EXPECT_EQ(errText(base::Error("proxy http://bob:p@ss:w@proxy:3128 refused")),
            "proxy http://xxxxx:xxxxx@proxy:3128 refused");
  base::Error wrapped = WrapURLError("GET", "https://u:pw@a.test/x", base::Error("timed out"));
  EXPECT_EQ(wrapped.message(), "GET https://xxxxx:xxxxx@a.test/x: timed out");
  EXPECT_EQ(errText(wrapped), "timed out");
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(WriteCache, NoSecretsAndOnlyOnChange) {
  testutil::TempDir dir("egress-cache");
  std::string path = dir / "egress-cache.json";
  Settings s;
  s.Proxy.Mode = "manual";
  s.Proxy.URL = "http://proxy.test:3128";
  s.Proxy.Username = "bob";
  s.Proxy.Password = "hunter2";
  s.UpdatedBy = "alice";
  s.Updated = absl::FromUnixMillis(1700000000123);
  ASSERT_TRUE(WriteCache(path, s));
  std::string text = ReadAll(path);
  EXPECT_EQ(text,
            "{\n  \"proxy\": {\n    \"mode\": \"manual\",\n    \"url\": \"http://proxy.test:3128\",\n    \"username\": "
            "\"bob\"\n  },\n  \"updated\": \"2023-11-14T22:13:20.123Z\"\n}\n");
  struct stat st1 {};
  ASSERT_EQ(stat(path.c_str(), &st1), 0);
  EXPECT_EQ(st1.st_mode & 0777, 0640u);
  ASSERT_TRUE(WriteCache(path, s));
  struct stat st2 {};
  ASSERT_EQ(stat(path.c_str(), &st2), 0);
  EXPECT_EQ(st1.st_ino, st2.st_ino);  // not replaced
  s.Proxy.URL = "http://other.test:3128";
  ASSERT_TRUE(WriteCache(path, s));
  struct stat st3 {};
  ASSERT_EQ(stat(path.c_str(), &st3), 0);
  EXPECT_NE(st1.st_ino, st3.st_ino);
  EXPECT_FALSE(WriteCache(dir / "missing/egress-cache.json", s));
}

}  // namespace
}  // namespace orvanel::egress
