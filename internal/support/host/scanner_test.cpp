// One fixture install seeded with every kind of secret the system keeps, each
// also in the journals, the internal events and a failing query's error; a
// real secrets scanner (detect-secrets, from the tests' Python environment,
// ORVANEL_TEST_VENV or ~/.cache/orvanel-venv/test) must find them in the
// fixture and none of them in the unpacked bundle. A second install holds
// the corpus of secret shapes (internal/support/testdata/secret-shapes.json)
// in every form each fits, fresh values of ORVANEL_GEN_SEED (fixed in CI),
// keys logged a line an event and across events, judged by the planted
// values in every encoding, by the events it keeps, by detect-secrets and by
// secretlint's recommended rules (scripts/npm).
#include <openssl/sha.h>
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <random>
#include <set>

#include <absl/strings/str_split.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/egress/urls/urls.h"
#include "internal/install/log.h"
#include "internal/secrets/secrets.h"
#include "internal/support/host/bundle.h"
#include "internal/support/bundle_testing.h"
#include "internal/support/corpus_testing.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/testutil.h"

namespace orvanel::support {
namespace {

using testing::Put;
using testing::Slurp;

std::string Scanner() {
  std::string venv = testutil::Env("ORVANEL_TEST_VENV");
  return (venv.empty() ? testutil::Env("HOME") + "/.cache/orvanel-venv/test" : venv) + "/bin/detect-secrets";
}

std::string Sha1(std::string_view s) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string hex;
  for (unsigned char c : d) hex += fmt::format("{:02x}", c);
  return hex;
}

// What the scanner found under dir: its report's "results", by file. The
// word the redaction writes in a secret's place is no finding, nor is it
// with the text after it that the scanner's YAML reading runs on into
// ("password=REDACTED orvanel").
json::Value Findings(const std::string& dir) {
  auto run = proc::Run(base::Context::Background(),
                       {"/bin/sh", "-c", "cd \"$1\" && exec \"$0\" scan --all-files --no-verify --exclude-secrets '^REDACTED'", Scanner(), dir});
  if (!run || !run->ok()) {
    ADD_FAILURE() << "detect-secrets: " << (run ? run->err : run.error().message());
    return json::Value::NewObject();
  }
  auto doc = json::Parse(run->out);
  if (!doc || !doc->Find("results")) {
    ADD_FAILURE() << run->out;
    return json::Value::NewObject();
  }
  return *doc->Find("results");
}

// Which of the documents under dir no longer read as their format: a line
// of a .jsonl file, a .json file, a .yaml file (Python's json and yaml, from
// the scanner's environment). One a line, "" when all read.
std::string FormatFaults(const std::string& dir) {
  std::string python = std::filesystem::path(Scanner()).parent_path() / "python3";
  auto run = proc::Run(base::Context::Background(),
                       {python, "-c",
                        "import json, pathlib, sys, yaml\n"
                        "for p in sorted(pathlib.Path(sys.argv[1]).rglob('*')):\n"
                        "    try:\n"
                        "        if p.suffix == '.jsonl':\n"
                        "            [json.loads(l) for l in p.read_text().splitlines()]\n"
                        "        elif p.suffix == '.json':\n"
                        "            json.loads(p.read_text())\n"
                        "        elif p.suffix == '.yaml':\n"
                        "            yaml.safe_load(p.read_text())\n"
                        "    except Exception as e:\n"
                        "        print(p, ' '.join(str(e).split()))\n",
                        dir});
  if (!run || !run->ok()) return "python: " + (run ? run->err : run.error().message());
  return run->out;
}

// The hashes of what the scanner found under dir, by file.
std::map<std::string, std::set<std::string>> Scan(const std::string& dir) {
  std::map<std::string, std::set<std::string>> found;
  json::Value results = Findings(dir);
  for (const auto& [file, hits] : results.members()) {
    for (const auto& h : hits.items()) found[file].insert(h.Find("hashed_secret")->AsString());
  }
  return found;
}

// The second scanner: secretlint with its recommended rules, from the
// tests' npm packages (scripts/npm, which scripts/setup installs).
std::string Secretlint() { return testutil::SourcePath("scripts/npm/node_modules/.bin/secretlint"); }

// What secretlint found under dir, one "file:line: rule: text" a finding.
// A finding over a place the redaction wrote is none ("postgres://svc:
// REDACTED@db" still reads as a connection string to it).
std::vector<std::string> SecretlintFindings(const std::string& dir) {
  std::string rc = dir + ".secretlintrc.json";
  Put(rc, R"({"rules":[{"id":"@secretlint/secretlint-rule-preset-recommend"}]})");
  auto run = proc::Run(base::Context::Background(),
                       {"/bin/sh", "-c", "cd \"$1\" && exec \"$0\" --secretlintrc \"$2\" --format json --no-color '**/*'",
                        Secretlint(), dir, rc});
  std::vector<std::string> out;
  if (!run) {
    out.push_back("secretlint: " + run.error().message());
    return out;
  }
  auto doc = json::Parse(run->out);
  if (!doc || doc->type() != json::Type::kArray) {
    out.push_back("secretlint: " + run->out.substr(0, 400) + run->err.substr(0, 400));
    return out;
  }
  for (const auto& file : doc->items()) {
    std::string path = file.Find("filePath") ? file.Find("filePath")->AsString() : "";
    std::string source = file.Find("sourceContent") ? file.Find("sourceContent")->AsString() : "";
    if (!file.Find("messages")) continue;
    for (const auto& m : file.Find("messages")->items()) {
      std::string text;
      if (const json::Value* r = m.Find("range"); r && r->items().size() == 2) {
        size_t a = static_cast<size_t>(r->items()[0].AsInt64().value_or(0));
        size_t b = static_cast<size_t>(r->items()[1].AsInt64().value_or(0));
        if (a <= b && b <= source.size()) text = source.substr(a, b - a);
      }
      if (text.find("REDACTED") != std::string::npos) continue;
      int64_t line = 0;
      if (const json::Value* loc = m.Find("loc")) line = loc->Find("start")->Find("line")->AsInt64().value_or(0);
      out.push_back(fmt::format("{}:{}: {}: {}", std::filesystem::path(path).lexically_relative(dir).string(), line,
                                m.Find("ruleId") ? m.Find("ruleId")->AsString() : "?", text.substr(0, 300)));
    }
  }
  return out;
}

class BundleScanIT : public testutil::StandInTest {
 protected:
  BundleScanIT() : StandInTest("support_scan") {}

  // A journalctl first in PATH that gives text for every unit, and writes
  // its arguments to argv when one is named.
  static void ServeJournal(const std::string& dir, const std::string& text, const std::string& argv = "") {
    Put(dir + "/journal.txt", text);
    std::string bin = dir + "/bin";
    std::string record = argv.empty() ? "" : fmt::format("echo \"$@\" >> '{}'\n", argv);
    Put(bin + "/journalctl", fmt::format("#!/bin/sh\n{}cat '{}'\n", record, dir + "/journal.txt"), 0755);
    std::string path = bin + ":" + testutil::Env("PATH");
    ::setenv("PATH", path.c_str(), 1);
  }

  // The events table, one internal event a JSON text of its _raw; times,
  // when given, one a raw ("2026-01-01 00:00:00.000"), else now.
  void PutEvents(const std::vector<std::string>& raws, const std::vector<std::string>& times = {}) {
    // Afresh for each bundle a long run makes.
    ASSERT_TRUE(client_->Exec(ctx_, "DROP DATABASE IF EXISTS `" + db_ + "`"));
    ASSERT_TRUE(client_->Exec(ctx_, "CREATE DATABASE `" + db_ + "`"));
    ASSERT_TRUE(client_->Exec(ctx_, "CREATE TABLE `" + db_ +
                                        "`.events (`_time` DateTime64(3), `_indextime` DateTime64(3), `index` String, "
                                        "`_raw` String, `fields` Map(String, String)) ENGINE = MergeTree ORDER BY `_time`"));
    std::vector<std::string> rows;
    std::string now = absl::FormatTime("%Y-%m-%d %H:%M:%E3S", absl::Now(), absl::UTCTimeZone());
    for (size_t i = 0; i < raws.size(); ++i) {
      const std::string& t = i < times.size() ? times[i] : now;
      rows.push_back(fmt::format(R"({{"_time":"{}","_indextime":"{}","index":"_internal","_raw":{}}})", t, t, raws[i]));
    }
    ASSERT_TRUE(client_->Insert(ctx_, "`" + db_ + "`.events", rows));
  }

  // The host's bundle, beside its folder, unpacked into out; kept at
  // ORVANEL_SUPPORT_KEEP when that is set.
  base::Result<Result> BuildUnpacked(const hostpaths::Paths& p, const std::string& out) {
    install::Log log;
    install::Sys sys{&log, false};
    Options o{.Paths = p, .Client = &*client_, .Database = db_, .Out = out + ".tar.gz"};
    auto made = ORV_TRY(Build(ctx_, o, &sys));
    if (std::string keep = testutil::Env("ORVANEL_SUPPORT_KEEP"); !keep.empty()) {
      std::filesystem::copy_file(made.path, keep, std::filesystem::copy_options::overwrite_existing);
    }
    std::filesystem::create_directories(out);
    auto untar = proc::Run(ctx_, {"tar", "-xzf", made.path, "-C", out});
    if (!untar || !untar->ok()) return base::Fail("tar: " + (untar ? untar->err : untar.error().message()));
    return made;
  }

  // One bundle of the corpus drawn from rng, the n-th of the seed, judged
  // by the planted values, the events it keeps and detect-secrets, or by
  // secretlint alone.
  enum class Judge { kPlanted, kSecretlint };
  void PlantAndBundle(const testing::Corpus& corpus, std::mt19937_64& rng, uint64_t seed, int n,
                      Judge judge = Judge::kPlanted);
};

TEST_F(BundleScanIT, NoSeededSecretLeavesTheHost) {
  if (!std::filesystem::exists(Scanner())) FAIL() << Scanner() << " is missing: scripts/setup installs it";
  testutil::TempDir dir("support-scan");
  hostpaths::Paths p{dir / "root"};
  secrets::Key key = secrets::Generate();
  Put(p.MasterKey(), secrets::Encode(key), 0600);
  auto seal = [&](std::string_view label, std::string_view v) { return *key.Seal(label, v); };

  // Every secret is long and random enough for the scanner's entropy rules.
  struct Secret {
    std::string what, value;
  };
  std::vector<Secret> s = {
      {"clickhouse password", "Ch7pQ9xZr2LmW4vK8sTn"},
      {"search password", "Sr5tY7uI9oP1aS3dF5gH"},
      {"smtp password", "Sm4rT8pW2qX6zN0vB3cE"},
      {"proxy password", "Px1yZ3wV5uT7sR9qP2oN"},
      {"hec token", "3f1c9a7e-5b2d-4e8f-9a1b-7c6d5e4f3a2b"},
      {"destination secret", "De9sT1nA3tI5oN7sE9cR"},
      {"sso client secret", "Ss0cL1iE2nT3sE4cR5eT"},
      {"ldap bind password", "Ld4pB1nD8pA5sS2wO9rD"},
      {"vector sink password", "Ve3cT0rS1nK4pA5sS6wD"},
      {"interserver secret", "In7eR5sE3rV1eR9sE7cR"},
      {"cluster.json secret", "Cl2uS4tE6rJ8sO0nS2eC"},
      {"users.xml password", "Us3eR5xM7lP9aS1sW3oR"},
      {"api token", "qv_Ab3Cd5Ef7Gh9Ij1Kl3Mn5Op"},
      {"password hash", "$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo"},
      {"users.xml hash", "5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8"},
      {"master key", std::string(base::TrimASCIISpace(secrets::Encode(key)))},
      {"aws secret", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"},
      {"unit token", "Un1tT0k3nQ8wE7rT6yU5iO4p"},
      {"enrollment key", "qve_8c1f4e2a9b7d3c6e5f0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c"},
      {"agent credential", "4f3e2d1c0b9a8f7e.9c8b7a6f5e4d3c2b1a0f9e8d7c6b5a49"},
      {"github token", "ghp_R4nD0mG1tHuBt0K3nV4lu3F0rT3st1ng00"},
      {"jwt", "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJvcnZhbmVsLWFnZW50In0.q8Wn3kLm5pRt7vXy9zAb1cDe3fGh5iJk"},
      {"chat webhook", "https://hooks.slack.com/services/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"},
      {"signing key", "S1gN1nGk3yV4lu3Qw8Er6Ty4"},
      {"licence", "L1c3nC3-9Q8W-7E6R-5T4Y-3U2I"},
      {"neutral basic", "Basic b3J2YW5lbDpOZXV0cjRsUGFzc3cwcmQ="},
      {"vector api key", "VecApiKey-7788ab"},
      {"short pw", "pw7abc"},
  };
  auto v = [&](std::string_view what) {
    for (const auto& x : s) {
      if (x.what == what) return x.value;
    }
    throw std::logic_error(std::string(what));
  };
  std::string ch_pw = v("clickhouse password");
  std::string sealed_ch = seal(secrets::kLabelClickHousePassword, ch_pw);
  Put(p.EngineEnv(),
      fmt::format("ORVANEL_CH_DSN=http://orvanel:{}@127.0.0.1:8123\nORVANEL_CH_PASSWORD={}\nORVANEL_SMTP_PASS={}\n"
                  "ORVANEL_PROXY_URL=http://proxy:{}@10.0.0.1:3128\nAWS_SECRET_ACCESS_KEY={}\n"
                  "ORVANEL_RELEASE_SIGNING_KEY={}\nORVANEL_LICENSE={}\nORVANEL_ALERT_HOOK={}\nORVANEL_UPSTREAM={}\n"
                  "ORVANEL_SHORT_PW={}\n",
                  egress::QueryEscape(sealed_ch), sealed_ch, v("smtp password"), v("proxy password"),
                  v("aws secret"), v("signing key"), v("licence"), v("chat webhook"), v("neutral basic"),
                  v("short pw")));
  Put(p.EngineLocalEnv(), fmt::format("ORVANEL_HEC_TOKEN={}\n", v("hec token")));
  Put(p.State(), fmt::format(R"({{"clickhouse_password":"{}","clickhouse_search_password":"{}","version":"1"}})",
                             ch_pw, v("search password")));
  Put(p.ClickHouseUsers(),
      fmt::format("<clickhouse><users><orvanel><password_sha256_hex>{}</password_sha256_hex></orvanel>"
                  "<search><password>{}</password></search></users></clickhouse>\n",
                  v("users.xml hash"), v("users.xml password")));
  Put(p.ClickHouseConfig(), "<clickhouse><http_port>8123</http_port></clickhouse>\n");
  Put(p.ClickHouseClusterConfig(),
      fmt::format("<clickhouse><remote_servers><c><secret>{}</secret></c></remote_servers></clickhouse>\n",
                  v("interserver secret")));
  Put(p.ClusterFile(), fmt::format(R"({{"name":"c","interserver":"{}"}})",
                                   seal(secrets::kLabelClickHousePassword, v("cluster.json secret"))));
  Put(p.Unit("orvanel.service"),
      fmt::format("[Service]\nEnvironment=ORVANEL_CH_DSN=http://orvanel:{}@127.0.0.1:8123\n"
                  "Environment=\"ORVANEL_WEBHOOK_TOKEN={}\"\nExecStart=/usr/local/bin/orvanel serve\n",
                  ch_pw, v("unit token")));
  Put(p.VectorConfig() + "/vector.yaml",
      fmt::format("sinks:\n  ch:\n    type: clickhouse\n    auth:\n      strategy: basic\n      user: orvanel\n      password: {}\n"
                  "  up:\n    type: http\n    request:\n      headers:\n        X-Api-Key: {}\n",
                  v("vector sink password"), v("vector api key")));
  std::string data = p.EngineData();
  Put(data + "/inputs.json", fmt::format(R"({{"inputs":[{{"id":"hec","kind":"hec","token":"{}"}}]}})", v("hec token")));
  Put(data + "/destinations.json",
      fmt::format(R"({{"destinations":[{{"id":"d","secret":"{}"}}]}})", seal("destination.secret", v("destination secret"))));
  Put(data + "/egress.json",
      fmt::format(R"({{"proxy":{{"url":"http://10.0.0.1:3128","password":"{}"}}}})",
                  seal("egress.proxy.password", v("proxy password"))));
  Put(data + "/mail.json", fmt::format(R"({{"host":"smtp","password":"{}"}})", v("smtp password")));
  Put(data + "/users.json", fmt::format(R"({{"users":[{{"name":"admin","password_hash":"{}"}}]}})", v("password hash")));
  Put(data + "/sso.json", fmt::format(R"({{"providers":[{{"id":"o","client_secret":"{}","bind_password":"{}"}}]}})",
                                      seal("sso.client_secret", v("sso client secret")), v("ldap bind password")));
  Put(data + "/tokens.json", fmt::format(R"({{"tokens":[{{"secret":"{}"}}]}})", v("api token")));

  // The logs: each secret in clear, URL-encoded and as a JSON text inside JSON.
  std::string journal;
  std::vector<std::string> raws;
  for (const auto& x : s) {
    journal += fmt::format("2026-01-01T00:00:00+0000 host orvanel[1]: using {} {} and {}\n", x.what, x.value,
                           egress::QueryEscape(x.value));
    raws.push_back(json::QuoteString(fmt::format(R"({{"msg":"loaded {}","value":"{}"}})", x.what, x.value)));
  }
  journal += "2026-01-01T00:00:01+0000 host orvanel[1]: Authorization: Bearer qv_Zz9Yy8Xx7Ww6Vv5Uu4Tt3\n";
  // Written by other hands: "/" escaped, a value wrapped onto the next line,
  // a bare base64 user:password, a chat webhook whose secret is its path.
  {
    std::string slashed;
    for (char c : v("aws secret")) slashed += c == '/' ? std::string("\\/") : std::string(1, c);
    journal += "2026-01-01T00:00:01+0000 host vector[3]: {\"aws\":\"" + slashed + "\"}\n";
    std::string wrapped = v("ldap bind password");
    journal += "2026-01-01T00:00:01+0000 host orvanel[1]: bind with " + wrapped.substr(0, 9) + "\n    " +
               wrapped.substr(9) + " failed\n";
  }
  journal += "2026-01-01T00:00:01+0000 host orvanel[1]: upstream said " +
             base::Base64Encode("svc-reader:Ba5eS1xtyF0urUs3rPw") + "\n";
  journal += "2026-01-01T00:00:01+0000 host orvanel[1]: posted to https:\\/\\/hooks.slack.com\\/services\\/T9\\/B9\\/Esc4p3dW3bh00kS3cr3t\n";
  journal += "2026-01-01T00:00:02+0000 host clickhouse[2]: CREATE USER u IDENTIFIED BY 'Id3nT1f1eDbYp4sS'\n";
  // Sealed by another installation's key: no pass can open it.
  journal += "2026-01-01T00:00:03+0000 host orvanel[1]: stored " + *secrets::Generate().Seal("hec.token", "x") + "\n";
  journal += "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtz\n"
             "-----END OPENSSH PRIVATE KEY-----\n";
  ServeJournal(dir.path(), journal, dir / "journalctl.argv");
  PutEvents(raws);
  if (HasFatalFailure()) return;
  // A failing query whose error text holds a secret: system.errors keeps it.
  (void)client_->Query(ctx_, fmt::format("SELECT throwIf(1, 'token={} {}')", v("hec token"), ch_pw));

  std::string out = dir / "unpacked";
  auto made = BuildUnpacked(p, out);
  ASSERT_TRUE(made) << made.error().message();
  std::string argv = Slurp(dir / "journalctl.argv");
  EXPECT_EQ(argv.substr(0, argv.find('\n')), "-u orvanel.service --since -3600s --no-pager -o short-iso");

  // Nothing in clear, URL-encoded, JSON-escaped or sealed form, in any entry.
  std::string all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(out)) {
    if (e.is_regular_file()) all += Slurp(e.path()) + "\n";
  }
  for (const auto& x : s) {
    std::string q = json::QuoteString(x.value);
    for (const std::string& form : {x.value, egress::QueryEscape(x.value), q.substr(1, q.size() - 2)}) {
      EXPECT_EQ(all.find(form), std::string::npos) << x.what << " left as " << form;
    }
  }
  EXPECT_EQ(all.find("enc:v1:"), std::string::npos);
  EXPECT_EQ(all.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(all.find("Id3nT1f1eDbYp4sS"), std::string::npos);
  EXPECT_EQ(all.find("qv_Zz9Yy8Xx7Ww6Vv5Uu4Tt3"), std::string::npos);
  EXPECT_EQ(all.find(base::Base64Encode("svc-reader:Ba5eS1xtyF0urUs3rPw")), std::string::npos);
  EXPECT_EQ(all.find("Esc4p3dW3bh00kS3cr3t"), std::string::npos);
  EXPECT_EQ(all.find(v("ldap bind password").substr(9)), std::string::npos) << "the wrapped value's second line";
  // The short one only where it stands alone: every word of it is gone.
  EXPECT_EQ(all.find(" pw7abc"), std::string::npos);
  EXPECT_EQ(all.find("=pw7abc"), std::string::npos);

  // Every seeded source is bundled, REDACTED where its secret stood.
  for (std::string name :
       {"config/engine.env", "config/engine.local.env", "config/install.json", "config/clickhouse/users.xml",
        "config/clickhouse/config.d/cluster.xml", "config/cluster.json", "config/units/orvanel.service",
        "vector/vector.yaml", "engine/inputs.json", "engine/destinations.json", "engine/egress.json",
        "engine/mail.json", "engine/users.json", "engine/sso.json", "journal/orvanel.service.log",
        "internal/events.jsonl", "clickhouse/errors.jsonl"}) {
    EXPECT_TRUE(made->manifest.Has(name)) << name;
    EXPECT_NE(Slurp(out + "/" + name).find("REDACTED"), std::string::npos) << name;
  }
  EXPECT_FALSE(made->manifest.Has("engine/tokens.json"));
  for (const auto& f : made->manifest.files) EXPECT_EQ(f.name.find("query_log"), std::string::npos);

  // The scanner sees the seeded secrets in the fixture, and none in the bundle.
  std::set<std::string> seeded;
  for (const auto& x : s) seeded.insert(Sha1(x.value));
  std::set<std::string> in_fixture;
  for (const auto& [file, hashes] : Scan(dir / "root")) {
    for (const auto& h : hashes) in_fixture.insert(h);
  }
  for (const auto& [file, hashes] : Scan(dir.path())) {
    if (file.starts_with("unpacked")) continue;
    for (const auto& h : hashes) in_fixture.insert(h);
  }
  size_t seen = 0;
  for (const auto& h : seeded) seen += in_fixture.count(h);
  // Its detectors know keywords, URL credentials, private keys and entropy,
  // not every shape: what it finds in the fixture must be gone from the bundle.
  EXPECT_GE(seen, 5u) << "the scanner should find seeded secrets in the fixture";
  for (const auto& [file, hashes] : Scan(out)) {
    for (const auto& h : hashes) {
      EXPECT_EQ(seeded.count(h), 0u) << "the scanner found a seeded secret in " << file;
    }
  }
}

// A query that fails is one line of "missing"; the others still run.
TEST_F(BundleScanIT, AFailingQueryIsMissingAndTheRestGoOn) {
  testutil::TempDir dir("support-scan");
  hostpaths::Paths p{dir / "root"};
  ASSERT_TRUE(client_->Exec(ctx_, "CREATE DATABASE `" + db_ + "`"));  // no events table
  Options o{.Paths = p, .Parts = {"logs", "doctor"}, .Client = &*client_, .Database = db_, .Out = dir / "b.tar.gz"};
  auto made = Build(ctx_, o);
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_EQ(made->manifest.missing.size(), 1u);
  EXPECT_TRUE(made->manifest.missing[0].starts_with("internal/events.jsonl: ")) << made->manifest.missing[0];
  EXPECT_FALSE(made->manifest.Has("internal/events.jsonl"));
  for (std::string name : {"clickhouse/parts.jsonl", "clickhouse/errors.jsonl", "clickhouse/merges.jsonl"}) {
    EXPECT_TRUE(made->manifest.Has(name)) << name;
  }
}


// Every secret shape of the corpus in every form it fits, each a fresh value
// of the seed, planted into the host's settings, environment files, Vector's
// configuration, a unit, the journal and the engine's own events: no random
// piece of any may reach the bundle, and the scanner finds nothing in it.
// CI makes one bundle of a fixed seed; scripts/generators-long, bundles of a
// random one until its time is up.
TEST_F(BundleScanIT, NoShapeOfTheCorpusLeavesTheHost) {
  if (!std::filesystem::exists(Scanner())) FAIL() << Scanner() << " is missing: scripts/setup installs it";
  auto gen = testutil::GenFromEnv(20270101, 1);
  std::mt19937_64 rng(gen.seed);
  testing::Corpus corpus = testing::LoadCorpus();
  for (int n = 0; gen.More(n) && !HasFailure(); ++n) PlantAndBundle(corpus, rng, gen.seed, n);
}

// The second public scanner as a judge of a bundle of the same corpus:
// secretlint's recommended rules find nothing in it.
TEST_F(BundleScanIT, SecretlintFindsNothingInACorpusBundle) {
  if (!std::filesystem::exists(Secretlint())) {
    GTEST_SKIP() << Secretlint() << " is not installed (scripts/setup installs scripts/npm's packages): secretlint's judgement is skipped";
  }
  auto gen = testutil::GenFromEnv(20270103, 1);
  std::mt19937_64 rng(gen.seed);
  testing::Corpus corpus = testing::LoadCorpus();
  for (int n = 0; gen.More(n) && !HasFailure(); ++n) PlantAndBundle(corpus, rng, gen.seed, n, Judge::kSecretlint);
}

void BundleScanIT::PlantAndBundle(const testing::Corpus& corpus, std::mt19937_64& rng, uint64_t seed, int n,
                                  Judge judge) {
  testutil::TempDir dir("support-corpus");
  hostpaths::Paths p{dir / "root"};
  secrets::Key key = secrets::Generate();
  Put(p.MasterKey(), secrets::Encode(key), 0600);

  struct Plant {
    std::string what;
    std::vector<std::string> pieces;
  };
  std::vector<Plant> planted{{"master key file", {std::string(base::TrimASCIISpace(secrets::Encode(key)))}}};
  std::map<std::string, std::vector<std::string>> texts;
  int number = 0;
  for (const auto& f : corpus.forms) {
    for (const auto& s : corpus.shapes) {
      if (!testing::Fits(s, f)) continue;
      testing::Drawn d = testing::Draw(s, rng);
      texts[f.file].push_back(testing::Place(f, d, ++number));
      planted.push_back({s.name + " x " + f.name, d.pieces});
    }
  }
  // Across the events' boundaries: a key logged a line an event, and a
  // key begun in one event and ended in a later one, other events between.
  std::vector<std::string> context;  // what a supporter reads, each to stay
  for (const auto& s : corpus.shapes) {
    if (!s.lines || s.value.find("-----BEGIN") == std::string::npos) continue;
    testing::Drawn d = testing::Draw(s, rng);
    for (auto line : absl::StrSplit(d.value, '\n')) texts["events"].emplace_back(line);
    planted.push_back({s.name + " x a line an event", d.pieces});
    d = testing::Draw(s, rng);
    std::vector<std::string> lines = absl::StrSplit(d.value, '\n');
    texts["events"].push_back("loaded key " + std::string(lines.front()));
    std::string between = fmt::format("user alice{} logged in from 10.0.0.{}", number, number % 250);
    texts["events"].push_back(between);
    context.push_back(between);
    std::string rest;
    for (size_t i = 1; i < lines.size(); ++i) rest += (i > 1 ? "\n" : "") + std::string(lines[i]);
    texts["events"].push_back(rest + " done");
    planted.push_back({s.name + " x begun in one event, ended in another", d.pieces});
    ++number;
  }
  Put(p.ClickHouseConfig(), testing::Assemble("xml", texts["xml"]));
  Put(p.EngineEnv(), "ORVANEL_STORE=files\n" + testing::Assemble("env", texts["env"]));
  Put(p.VectorConfig() + "/vector.yaml", testing::Assemble("yaml", texts["yaml"]));
  Put(p.Unit("orvanel.service"), testing::Assemble("unit", texts["unit"]));
  Put(p.EngineData() + "/lookups.json", testing::Assemble("settings", texts["settings"]));
  Put(p.BackupStatus(), testing::Assemble("status", texts["status"]));
  ServeJournal(dir.path(), testing::Assemble("journal", texts["journal"]));
  // Events of one second and of seconds apart, as an engine writes them.
  std::vector<std::string> raws, times;
  for (size_t i = 0; i < texts["events"].size(); ++i) {
    raws.push_back(json::QuoteString(texts["events"][i]));
    times.push_back(absl::FormatTime("%Y-%m-%d %H:%M:%E3S", absl::Now() - absl::Seconds((i / 3) % 600) - absl::Milliseconds(i % 997),
                                     absl::UTCTimeZone()));
  }
  PutEvents(raws, times);
  if (HasFatalFailure()) return;

  std::string out = dir / "unpacked";
  auto made = BuildUnpacked(p, out);
  ASSERT_TRUE(made) << made.error().message();
  if (judge == Judge::kSecretlint) {
    for (const auto& f : SecretlintFindings(out)) ADD_FAILURE() << "secretlint: " << f << "  (seed " << seed << ", bundle " << n << ")";
    return;
  }
  // No event is lost or merged, and each keeps its times.
  {
    std::multiset<std::string> want, got;
    for (const auto& t : times) want.insert(t + " " + t);
    std::string events = Slurp(out + "/internal/events.jsonl");
    for (auto piece : absl::StrSplit(events, '\n', absl::SkipEmpty())) {
      std::string line(piece);
      auto doc = json::Parse(line);
      ASSERT_TRUE(doc) << "an event no longer reads as JSON: " << line.substr(0, 300);
      const json::Value* t = doc->Find("_time");
      const json::Value* it = doc->Find("_indextime");
      ASSERT_TRUE(t && it) << line.substr(0, 300);
      got.insert(t->AsString() + " " + it->AsString());
    }
    EXPECT_EQ(got.size(), want.size()) << "events lost or merged (seed " << seed << ", bundle " << n << ")";
    std::string all_events = events;
    for (const auto& c : context) EXPECT_NE(all_events.find(c), std::string::npos) << "the event between was lost: " << c;
  }
  for (std::string name : {"config/engine.env", "config/clickhouse/config.xml", "vector/vector.yaml", "config/units/orvanel.service",
                           "engine/lookups.json", "backup-status.json", "journal/orvanel.service.log",
                           "internal/events.jsonl"}) {
    EXPECT_TRUE(made->manifest.Has(name)) << name;
  }

  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(out)) {
    if (e.is_regular_file()) files.emplace_back(e.path().lexically_relative(out).string(), Slurp(e.path()));
  }
  std::vector<testing::Grams> grams;
  std::vector<std::string> opened;  // every file as a reader would open it
  for (const auto& [name, text] : files) {
    grams.emplace_back(text);
    for (auto& v : testing::Opened(text)) opened.push_back(std::move(v));
  }
  for (const auto& o : opened) grams.emplace_back(o);
  size_t leaks = 0;
  for (const auto& plant : planted) {
    for (size_t i = 0; i < grams.size(); ++i) {
      auto leaked = testing::Leak(grams[i], plant.pieces);
      if (!leaked) continue;
      ++leaks;
      bool in_file = i < files.size();
      ADD_FAILURE() << plant.what << " leaked in " << (in_file ? files[i].first : "a file, opened") << ": "
                    << testing::ShortestLine(grams[i].text(), *leaked).substr(0, 300) << "  (seed " << seed
                    << ", bundle " << n << ")";
      break;
    }
  }
  std::cout << planted.size() << " values planted, " << leaks << " leaked\n";
  // Every form's words a supporter reads are still there.
  std::string all;
  for (const auto& [name, text] : files) all += text;
  for (const auto& o : opened) all += o;
  for (const auto& f : corpus.forms) {
    for (const auto& w : testing::ContextWords(f)) {
      EXPECT_NE(all.find(w), std::string::npos) << "the word " << w << " of " << f.name << " is gone (seed " << seed << ")";
    }
  }
  // The bundle keeps each document's format, as the host held it.
  EXPECT_EQ(FormatFaults(dir / "root"), "") << "the planted host";
  EXPECT_EQ(FormatFaults(out), "") << "the bundle";
  // The scanner as a second judge: anything it flags in the bundle is one.
  json::Value results = Findings(out);
  for (const auto& [file, hits] : results.members()) {
    for (const auto& h : hits.items()) {
      int64_t line = h.Find("line_number") ? h.Find("line_number")->AsInt64().value_or(0) : 0;
      std::string text;
      for (const auto& [name, data] : files) {
        if (name != file) continue;
        std::vector<std::string_view> lines = absl::StrSplit(data, '\n');
        if (line >= 1 && static_cast<size_t>(line) <= lines.size()) text = std::string(lines[line - 1]);
      }
      ADD_FAILURE() << "detect-secrets: " << h.Find("type")->AsString() << " in " << file << ":" << line << ": "
                    << text.substr(0, 400);
    }
  }
}

}  // namespace
}  // namespace orvanel::support
