#include "internal/confgit/scan.h"

#include <gtest/gtest.h>

#include <iostream>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "internal/support/corpus_testing.h"
#include "internal/testutil/testutil.h"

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
      {"enrollment key", "x.json", R"({"note": "qve_0123456789abcdef01"})", "an enrollment key"},
      {"agent credential", "lookups/a.csv", "a1,0123456789abcdef.0123456789abcdef0123456789abcdef01234567\n",
       "an agent credential"},
      {"bcrypt hash", "users/a.json",
       R"({"h": "$2b$12$abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0"})", "a password hash"},
      {"slack token", "alerts/a.json", R"({"note": "xoxb-123456789012-abcdefghij"})", "a Slack token"},
      {"openai project key", "apps/a.json", R"({"k": "sk-proj-abcdefghijklmnopqrstuv"})", "an OpenAI key"},
      {"json web token", "x.json", R"({"t": "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.sig"})", "a JSON web token"},
      {"token's run at a file's end", "lookups/a.csv", "a,b\nc,eyJabcdefgh.eyJabcdefgh.s", "a JSON web token"},
      {"token's run alone", "lookups/a.csv", "eyJabcdefgh.eyJabcdefgh.", "a JSON web token"},
      {"token's run after short words", "lookups/a.csv", "a,bb,ccc,dddd\neyJabcdefgh.eyJabcdefgh.", "a JSON web token"},
      {"azure storage key", "x.json", "{\"c\": \"AccountName=a;AccountKey=" + std::string(86, 'A') + "==\"}",
       "an Azure storage key"},
      // Ordinary configuration that looks like some shapes the redaction knows.
      {"sha-256 of a file", "lookups/sums.csv",
       "file,sha256\na.tar,9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\n", ""},
      {"md5 in capitals", "lookups/iocs.csv", "md5\nACBD18DB4CC2F85CEDEF654FCCC4A4D8\n", ""},
      {"twilio account in an address", "notify/n.json",
       R"({"url": "https://api.twilio.com/2010-04-01/Accounts/AC0123456789abcdef0123456789abcdef/Messages.json"})",
       ""},
      {"slug after sk-", "dashboards/d.json", R"({"id": "sk-prehlad-bezpecnosti-siete"})", ""},
      {"region in capitals", "lookups/regions.csv", "ASIAPACIFICSOUTHEAST\n", ""},
      {"certificate", "x.txt", "-----BEGIN CERTIFICATE-----", ""},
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

// The shortest token the scan knows (a JSON web token's two 11-byte runs)
// after short words of every length, also split by a line's end: a file
// is read through the patterns only where it holds a run that long.
TEST(ScanFile, ShortestTokenAtAnyOffset) {
  const std::string jwt = "eyJabcdefgh.eyJabcdefgh.";
  for (const std::string word : {"a,", "ab,", "abcdefghij,"}) {
    std::string pad;
    for (int i = 0; i < 24; ++i, pad += word) {
      EXPECT_TRUE(scanFile("lookups/a.csv", pad + jwt)) << pad << jwt;
      EXPECT_TRUE(scanFile("lookups/a.csv", pad + jwt + "\n" + pad)) << pad << jwt;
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


// The support bundle's corpus of secret shapes, those that their form alone
// gives away, in the forms a repository's files hold them: a configuration
// document's member (the corpus's settings forms) and a lookup's cell. None
// may be committed. CI places each shape in each form once, from a fixed
// seed; ORVANEL_GEN_SEED and ORVANEL_GEN_SECONDS draw more.
TEST(ScanCorpus, EveryTokenShapeInARepositoryFileIsRefused) {
  namespace st = support::testing;
  const st::Corpus c = st::LoadCorpus();
  // Left to the redaction: Twilio's ids, which a notification's settings
  // hold, and user information in an address, which the proxy's own rule
  // refuses where the configuration keeps one.
  const std::set<std::string> unrefused = {"twilio api key", "twilio account", "url password",
                                           "userinfo without scheme", "twilio sid as url user",
                                           "uri password with a slash", "mongodb srv uri", "redis uri",
                                           "mysql uri", "amqp uri", "cloudant uri"};
  std::vector<st::CorpusForm> forms;
  for (const auto& f : c.forms) {
    if (f.file == "settings") forms.push_back(f);
  }
  forms.push_back({.name = "lookup: cell", .file = "lookup", .text = "l{n},{v},x"});
  std::vector<std::pair<size_t, size_t>> pairs;
  std::set<std::string> left;
  for (size_t s = 0; s < c.shapes.size(); ++s) {
    const auto& shape = c.shapes[s];
    if (!shape.bare || shape.phrase) continue;
    if (unrefused.count(shape.name)) {
      left.insert(shape.name);
      continue;
    }
    for (size_t f = 0; f < forms.size(); ++f) {
      if (st::Fits(shape, forms[f])) pairs.emplace_back(s, f);
    }
  }
  EXPECT_EQ(left, unrefused) << "a shape left out is no longer in the corpus";
  // The form after pad short entries, so that the value stands at any offset.
  auto file = [](const st::CorpusForm& f, const std::string& placed, size_t pad) {
    if (f.file == "lookup") {
      std::string rows = "name,value,note\n";
      for (size_t i = 0; i < pad; ++i) rows += "r" + std::to_string(i * 37 % 1000) + ",x\n";
      return std::pair<std::string, std::string>("lookups/l.csv", rows + placed + "\n");
    }
    std::vector<std::string> entries;
    for (size_t i = 0; i < pad; ++i) entries.push_back("{\"n\":" + std::to_string(i * 37 % 1000) + "}");
    entries.push_back(placed);
    return std::pair<std::string, std::string>("inputs/l.json", st::Assemble(f.file, entries));
  };
  for (const auto& f : forms) {
    auto [path, data] = file(f, st::Place(f, {}, 1), 3);
    EXPECT_FALSE(scanFile(path, data)) << f.name << " refused with no secret in it:\n" << data;
  }
  const auto gen = testutil::GenFromEnv(1, static_cast<int>(pairs.size()));
  const uint64_t seed = gen.seed;
  uint64_t n = 0;
  for (; gen.More(n); ++n) {
    std::mt19937_64 rng(seed * 1000003 + n);
    const auto [s, f] = pairs[n % pairs.size()];
    const st::Drawn d = st::Draw(c.shapes[s], rng);
    const std::string placed = st::Place(forms[f], d, 1);
    size_t pad = rng() % 12;
    if (auto [path, data] = file(forms[f], placed, pad); scanFile(path, data)) continue;
    while (pad > 0 && !std::apply(scanFile, file(forms[f], placed, pad - 1))) --pad;  // shrunk
    auto [path, data] = file(forms[f], placed, pad);
    FAIL() << "seed " << seed << " case " << n << ": " << c.shapes[s].name << " x " << forms[f].name
           << " is committed from " << path << ":\n" << data;
  }
  std::cout << n << " files from seed " << seed << ", each refused\n";
}

}  // namespace
}  // namespace orvanel::confgit
