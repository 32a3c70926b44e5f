#include "internal/confgit/scan.h"

#include <gtest/gtest.h>

namespace orvanel::confgit {
namespace {

constexpr std::string_view kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct Case {
  std::string label, path, data, rule;  // rule "" for a file that passes
};

TEST(ScanFile, Rules) {
  const std::string uuid(kUuid);
  const Case cases[] = {
      {"token with 16", "dashboards/d.json", R"({"text": "use qv_abcdefghij_-1234 here"})",
       "an API token"},
      {"token with 15", "dashboards/d.json", R"({"text": "use qv_abcdefghij_-123 here"})", ""},
      {"token mid-word", "dashboards/d.json", R"({"text": "xqv_abcdefghij_-1234"})", ""},
      {"argon2id", "users/a.json", R"({"h": "$argon2id$v=19$m=1"})", "a password hash"},
      {"rsa key", "x.json", "\"-----BEGIN RSA PRIVATE KEY-----\"", "a private key"},
      {"plain key", "x.txt", "-----BEGIN PRIVATE KEY-----", "a private key"},
      {"openssh key", "x.txt", "-----BEGIN OPENSSH PRIVATE KEY-----", "a private key"},
      {"public key", "x.txt", "-----BEGIN PUBLIC KEY-----", ""},
      {"aws key in csv", "lookups/keys.csv", "user,key\nann,AKIAABCDEFGHIJKLMNOP\n",
       "an AWS access key"},
      {"aws key too long", "lookups/keys.csv", "AKIAABCDEFGHIJKLMNOPQ", ""},
      {"aws key lower case", "lookups/keys.csv", "AKIAabcdefghijklmnop", ""},
      {"sealed anywhere", "inputs/a.json", R"({"note": "x enc:v1:abc"})", "a sealed secret"},
      {"sealed in csv", "lookups/a.csv", "a,enc:v1:q", "a sealed secret"},
      {"sealed alone", "lookups/a.csv", "enc:v1:", "a sealed secret"},
      {"sealed cut short", "lookups/a.csv", "vvv enc:v1", ""},
      {"aws key at the start", "lookups/a.csv", "AKIAABCDEFGHIJKLMNOP", "an AWS access key"},
      {"first rule wins", "x.json", R"({"a": "enc:v1:x", "b": "$argon2id$"})", "a password hash"},
      {"uuid under api_token deep", "inputs/a.json",
       R"({"a": [{"b": {"api_token": ")" + uuid + R"("}}]})", "a key-shaped value under api_token"},
      {"uuid upper case", "x.json", R"({"client_secret": "0F8FAD5B-D9CB-469F-A165-70867728950E"})",
       "a key-shaped value under client_secret"},
      {"uuid under id", "inputs/a.json", R"({"id": ")" + uuid + R"("})", ""},
      {"uuids under tokens", "inputs/a.json", R"({"tokens": ["x", ")" + uuid + R"("]})",
       "a key-shaped value under tokens"},
      {"not uuid under api_token", "inputs/a.json", R"({"api_token": "hello"})", ""},
      {"uuid in a longer text", "inputs/a.json", R"({"api_token": "x)" + uuid + R"("})", ""},
      {"uuid under KEY", "x.json", R"({"KEY": ")" + uuid + R"("})", "a key-shaped value under KEY"},
      {"uuid under keys", "x.json",
       R"({"keys": ")" + uuid + R"(", "apikey": ")" + uuid + R"(", "monkey": ")" + uuid + R"("})",
       ""},
      {"uuid at the top", "x.json", "\"" + uuid + "\"", ""},
      {"uuid in csv", "lookups/a.csv", "api_token\n" + uuid + "\n", ""},
      {"uuid in json not parsing", "x.json", R"({"api_token": ")" + uuid + R"(",)", ""},
      {"proxy password", "egress.json", R"({"proxy": {"password": "p", "url": "http://u:p@h"}})",
       "the proxy password"},
      {"proxy password empty", "egress.json",
       R"({"proxy": {"password": "", "url": "http://h:3128"}})", ""},
      {"proxy url credentials", "egress.json",
       R"({"proxy": {"password": "", "url": "http://u:p@h:3128"}})",
       "credentials in the proxy URL"},
      {"proxy rules only in egress", "mail.json", R"({"proxy": {"password": "p"}})", ""},
  };
  for (const auto& c : cases) {
    auto got = scanFile(c.path, c.data);
    if (c.rule.empty()) {
      EXPECT_FALSE(got) << c.label << ": " << got->Rule;
    } else {
      ASSERT_TRUE(got) << c.label;
      EXPECT_EQ(got->Path, c.path) << c.label;
      EXPECT_EQ(got->Rule, c.rule) << c.label;
    }
  }
}

TEST(Scan, FirstOffenderInPathOrderAndNoValueInTheMessage) {
  Tree t;
  t.files["README.md"] = "fine";
  t.files["users/b.json"] = R"({"h": "$argon2id$secretbytes"})";
  t.files["inputs/z.json"] = R"({"k": "enc:v1:sealedbytes"})";
  t.files["dashboards/a.json"] = R"({"t": "qv_ABCDEFGHIJKLMNOPQRST"})";
  auto got = Scan(t);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Error(),
            "secret check: dashboards/a.json holds an API token; the commit is refused");
  EXPECT_EQ(got->Error().find("ABCDEFGH"), std::string::npos);
  t.files.erase("dashboards/a.json");
  EXPECT_EQ(Scan(t)->Path, "inputs/z.json");
  t.files.clear();
  t.files["README.md"] = "fine";
  EXPECT_FALSE(Scan(t));
}

TEST(SecretValue, NamesTheMember) {
  auto v = json::Parse(R"({"outer": {"list": [{"hec_token": ")" + std::string(kUuid) + R"("}]}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(secretValue("", *v), "hec_token");
  EXPECT_EQ(secretValue("", json::Value(std::string(kUuid))), "");
  EXPECT_EQ(secretValue("passwd", json::Value(std::string(kUuid))), "passwd");
  EXPECT_EQ(secretValue("token", json::Value(7)), "");
}

}  // namespace
}  // namespace orvanel::confgit
