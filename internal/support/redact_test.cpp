#include "internal/support/redact.h"

#include <gtest/gtest.h>

#include <iostream>
#include <random>

#include <fmt/format.h>

#include "internal/support/corpus_testing.h"
#include "internal/testutil/testutil.h"

namespace orvanel::support {
namespace {

TEST(Redaction, Sentence) {
  EXPECT_EQ(RedactionSentence(),
            "values under the keys bind_password, clickhouse_password, clickhouse_search_password, client_secret, "
            "hash, key, password, password_hash, private_key, routing_key, secret, secret_hash, token, url and "
            "every password hash in users.xml are REDACTED; known secrets and credential shapes in the logs, the "
            "doctor's report and the query results are REDACTED too");
}

TEST(RedactEnv, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"(ORVANEL_CH_DSN="http://orvanel:s3cret@127.0.0.1:8123")", "ORVANEL_CH_DSN=http://orvanel:REDACTED@127.0.0.1:8123"},
      {" MY_PASSWORD  = x y", " MY_PASSWORD  =REDACTED"},
      // Mended: a commented-out secret went out as written.
      {"# ORVANEL_TOKEN=abc", "# ORVANEL_TOKEN=REDACTED"},
      {"# ORVANEL_STORE=files", "# ORVANEL_STORE=files"},
      {"no equals here", "no equals here"},
      {"ORVANEL_CH_USER=orvanel", "ORVANEL_CH_USER=orvanel"},
      {"ORVANEL_CH_URL=http://127.0.0.1:8123", "ORVANEL_CH_URL=http://127.0.0.1:8123"},
      // Mended: the narrow rule kept these.
      {"ORVANEL_SMTP_PASS=hunter22", "ORVANEL_SMTP_PASS=REDACTED"},
      {"ORVANEL_BACKUP_PASSPHRASE=long words", "ORVANEL_BACKUP_PASSPHRASE=REDACTED"},
      {"ORVANEL_INTEL_API_KEY=k", "ORVANEL_INTEL_API_KEY=REDACTED"},
      {"AWS_ACCESS_KEY_ID=AKIA", "AWS_ACCESS_KEY_ID=REDACTED"},
      {"GOOGLE_CREDENTIALS=x", "GOOGLE_CREDENTIALS=REDACTED"},
      {"SIGNING_PRIVATE_KEY=x", "SIGNING_PRIVATE_KEY=REDACTED"},
      {"ORVANEL_CH_DSN='http://u:p@h:8123'", "ORVANEL_CH_DSN=http://u:REDACTED@h:8123"},
      {"ORVANEL_CH_DSN=http://default:p#ss@h:8123", "ORVANEL_CH_DSN=REDACTED"},
      {"ORVANEL_CH_DSN=http://h:8123/?password=abc&database=x", "ORVANEL_CH_DSN=http://h:8123/?password=REDACTED&database=x"},
      // Mended: a value under a name without a secret word went out; only
      // the names known to hold none keep theirs.
      {"ORVANEL_FEED=https://h/feed?token=abc&x=1", "ORVANEL_FEED=REDACTED"},
      {"ORVANEL_RELEASE_SIGNING_KEY=Zm9vYmFyYmF6", "ORVANEL_RELEASE_SIGNING_KEY=REDACTED"},
      {"ORVANEL_LICENSE=ACME-1234-5678", "ORVANEL_LICENSE=REDACTED"},
      {"ORVANEL_ALERTS=https://hooks.slack.com/services/T0/B0/xyz", "ORVANEL_ALERTS=REDACTED"},
      {"ORVANEL_UPSTREAM=Basic dXNlcjpwYXNzd29yZA==", "ORVANEL_UPSTREAM=REDACTED"},
      {"ORVANEL_SHORT_PW=pw7abc", "ORVANEL_SHORT_PW=REDACTED"},
      {"ORVANEL_NOTHING=", "ORVANEL_NOTHING="},
      {"ORVANEL_SEARCH_TIMEOUT=120", "ORVANEL_SEARCH_TIMEOUT=120"},
      {"ORVANEL_STORE=files", "ORVANEL_STORE=files"},
      {"ORVANEL_TLS_KEY=/etc/orvanel/tls/server.key", "ORVANEL_TLS_KEY=/etc/orvanel/tls/server.key"},
      {"TZ=Europe/Paris", "TZ=Europe/Paris"},
      {"HTTPS_PROXY=http://u:pw@proxy:3128", "HTTPS_PROXY=http://u:REDACTED@proxy:3128"},
      {"ORVANEL_CH_NATIVE=orvanel:pw@127.0.0.1:9000", "ORVANEL_CH_NATIVE=orvanel:REDACTED@127.0.0.1:9000"},
      {"ORVANEL_SEALED=enc:v1:AAAA", "ORVANEL_SEALED=REDACTED"},
      // A token as a URL's user, and a base64 password after "user:" that
      // starts with "//"; a plain user name stays.
      {"ORVANEL_CH_URL=https://ghx0Rk7TqWm2ZpVb9cN4@127.0.0.1:8123", "ORVANEL_CH_URL=https://REDACTED@127.0.0.1:8123"},
      {"ORVANEL_CH_URL=backup://ab/cdEF12ghIJ34kl@db:5432/x?password=p",
       "ORVANEL_CH_URL=backup://REDACTED@db:5432/x?password=REDACTED"},
      {"ORVANEL_CH_URL=http://orvanel@127.0.0.1:8123", "ORVANEL_CH_URL=http://orvanel@127.0.0.1:8123"},
  };
  for (const auto& c : cases) EXPECT_EQ(*redactEnv(c.in), c.want) << c.in;
  EXPECT_EQ(*redactEnv("ORVANEL_STORE=files\n\nB_TOKEN=x\n"), "ORVANEL_STORE=files\n\nB_TOKEN=REDACTED\n");
  // A value over lines: withheld whole; a kept one's lines still judged.
  EXPECT_EQ(*redactEnv("export A_TOKEN=\"ab\\\ncd\nef\"\nB=\"x\ny\"\nTZ=\"UTC\nORVANEL_SMTP_PASS=s\n"),
            "export A_TOKEN=REDACTED\nB=REDACTED\nTZ=\"UTC\nORVANEL_SMTP_PASS=REDACTED\n");
  // What it withheld is known, so it goes wherever else it appears: a short
  // value under a secret name as a whole word.
  Known seen;
  (void)redactEnv("ORVANEL_SHORT_PW=pw7abc\nORVANEL_LICENSE=ACME-1234-5678\nORVANEL_HSTS=true\n", &seen);
  seen.Seal();
  EXPECT_EQ(redactText("login pw7abc, licence ACME-1234-5678, hsts true, xpw7abcx", seen),
            "login REDACTED, licence REDACTED, hsts true, xpw7abcx");
  // Each line of a value over lines is known, without the quotes and the
  // backslash that join them.
  Known lines;
  (void)redactEnv("A_TOKEN=\"first-part-xyz\\\n  second-part-abc\"\n", &lines);
  lines.Seal();
  EXPECT_EQ(redactText("log first-part-xyz, then second-part-abc", lines), "log REDACTED, then REDACTED");
}

TEST(RedactJSON, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"Password":"x","b":1})", "{\n  \"Password\": \"REDACTED\",\n  \"b\": 1\n}\n"},
      {R"({"key":"","z":0,"token":0})", "{\n  \"key\": \"\",\n  \"token\": \"REDACTED\",\n  \"z\": 0\n}\n"},
      {R"({"a":[{"url":"http://h"}]})", "{\n  \"a\": [\n    {\n      \"url\": \"REDACTED\"\n    }\n  ]\n}\n"},
      // Mended: non-text secrets were kept.
      {R"({"secret":{"value":"x","n":2,"on":true}})",
       "{\n  \"secret\": {\n    \"n\": \"REDACTED\",\n    \"on\": true,\n    \"value\": \"REDACTED\"\n  }\n}\n"},
      {R"({"password":123456})", "{\n  \"password\": \"REDACTED\"\n}\n"},
      {R"({"token":["t1"]})", "{\n  \"token\": [\n    \"REDACTED\"\n  ]\n}\n"},
      {R"({"interserver":"enc:v1:abc","n":12345678901234567890})",
       "{\n  \"interserver\": \"REDACTED\",\n  \"n\": 12345678901234567890\n}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(*redactJSON(c.in), c.want) << c.in;
  auto bad = redactJSON("{nope");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("not JSON: ")) << bad.error().message();
}

TEST(RedactXML, OnePatternSetForEveryFile) {
  std::string users =
      "<users><u><password_sha256_hex>abc</password_sha256_hex><password>pw</password>"
      "<password_double_sha1_hex>d1</password_double_sha1_hex><password_bcrypt_hash>$2b$</password_bcrypt_hash>"
      "<password type=\"x\">attr</password><profile>default</profile><secret><!-- c --></secret></u></users>";
  EXPECT_EQ(*redactXML(users),
            "<users><u><password_sha256_hex>REDACTED</password_sha256_hex><password>REDACTED</password>"
            "<password_double_sha1_hex>REDACTED</password_double_sha1_hex><password_bcrypt_hash>REDACTED</"
            "password_bcrypt_hash><password type=\"x\">REDACTED</password><profile>default</profile><secret><!-- c "
            "--></secret></u></users>");
  Known seen;
  (void)redactXML("<secret>cluster-secret-1</secret>", &seen);
  EXPECT_EQ(seen.size(), 1u);
}

TEST(RedactYAML, SecretLinesButNotReferences) {
  std::string in =
      "sinks:\n  ch:\n    auth:\n      user: orvanel\n      password: hunter22\n      token: \"SECRET[backend.t]\"\n"
      "    endpoint: http://u:pw@h:8123\n    # password: old\n    headers:\n      X-Api-Key: VecApiKey-7788ab\n"
      "      X-Request-Source: vector\n";
  EXPECT_EQ(*redactYAML(in),
            "sinks:\n  ch:\n    auth:\n      user: orvanel\n      password: REDACTED\n      token: \"SECRET[backend.t]\"\n"
            "    endpoint: http://u:REDACTED@h:8123\n    # password: REDACTED\n    headers:\n      X-Api-Key: REDACTED\n"
            "      X-Request-Source: vector\n");
}

TEST(RedactUnit, EnvironmentLines) {
  std::string in =
      "[Service]\nEnvironment=ORVANEL_CH_DSN=http://u:p@h:8123 A=1 TZ=UTC\nEnvironment=\"TOKEN=a b\"\nExecStart=/x\n";
  EXPECT_EQ(*redactUnit(in),
            "[Service]\nEnvironment=ORVANEL_CH_DSN=http://u:REDACTED@h:8123 A=REDACTED TZ=UTC\n"
            "Environment=\"TOKEN=REDACTED\"\nExecStart=/x\n");
}

TEST(RedactText, KnownValuesInEveryForm) {
  Known k;
  k.Add("p@ss/w\"rd-long");
  k.Add("short");  // too short to replace everywhere
  k.Seal();
  EXPECT_EQ(redactText("a p@ss/w\"rd-long b", k), "a REDACTED b");
  EXPECT_EQ(redactText("a p%40ss%2Fw%22rd-long b", k), "a REDACTED b");
  EXPECT_EQ(redactText(R"(a p@ss/w\"rd-long b)", k), "a REDACTED b");
  EXPECT_EQ(redactText("short", k), "short");
  // Escaped "/" as other JSON writers write it, and a value broken over a
  // line, its continuation indented or not.
  EXPECT_EQ(redactText(R"(a p@ss\/w\"rd-long b)", k), "a REDACTED b");
  EXPECT_EQ(redactText("a p@ss/w\"rd\n-long b", k), "a REDACTED b");
  EXPECT_EQ(redactText("a p@ss/w\r\n   \"rd-long b\nnext", k), "a REDACTED b\nnext");
  EXPECT_EQ(redactText("p\n@ss/w\"rd-long", k), "REDACTED");
}

TEST(RedactText, Shapes) {
  Known none;
  none.Seal();
  struct Case {
    std::string in, want;
  } cases[] = {
      {"x enc:v1:AbC_d-e= y", "x REDACTED y"},
      {"dial http://orvanel:pw@h:8123/ ok", "dial http://orvanel:REDACTED@h:8123/ ok"},
      {"Authorization: Bearer abc.def", "Authorization: Bearer REDACTED"},
      {R"({"authorization":"Splunk 1234"})", R"({"authorization":"Splunk REDACTED"})"},
      {"login password=hunter2&user=a token=t1 secret=s", "login password=REDACTED&user=a token=REDACTED secret=REDACTED"},
      {R"({"smtp_password":"x\"y","a":1})", R"({"smtp_password":"REDACTED","a":1})"},
      {"CREATE USER a IDENTIFIED WITH sha256_password BY 'pw''x'", "CREATE USER a IDENTIFIED WITH sha256_password BY 'REDACTED'"},
      {"k -----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY----- end", "k REDACTED end"},
      {"t qv_abcdefghijklmnopqrstu x", "t REDACTED x"},
      {"id AKIAABCDEFGHIJKLMNOP.", "id REDACTED."},
      {"h $argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA end", "h REDACTED end"},
      {"nothing here", "nothing here"},
      // Mended: shapes that went out.
      {"key qve_0123456789abcdef0123456789abcdef0123456789abcdef used", "key REDACTED used"},
      {"cred 0123456789abcdef.0123456789abcdef0123456789abcdef ok", "cred REDACTED ok"},
      {"push ghp_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789 done", "push REDACTED done"},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhbGljZSJ9.c2lnbmF0dXJl x", "jwt REDACTED x"},
      {"post https://hooks.slack.com/services/T000/B000/XXXXsecret ok", "post https://hooks.slack.com/REDACTED ok"},
      {R"({"url":"https:\/\/discord.com\/api\/webhooks\/1\/tok"})", R"({"url":"https:\/\/discord.com\/REDACTED"})"},
      {R"(dial https:\/\/u:pw@h\/x)", R"(dial https:\/\/u:REDACTED@h\/x)"},
      {"header Basic dXNlcjpwYXNzd29yZA== sent", "header Basic REDACTED sent"},
      {"with Bearer abcdefgh1234 then", "with Bearer REDACTED then"},
      {"raw dXNlcjpwYXNzd29yZA== seen", "raw REDACTED seen"},
      {"teams https://acme.webhook.office.com/webhookb2/abc@def/IncomingWebhook/xyz", "teams https://acme.webhook.office.com/REDACTED"},
      {"gchat ?key=AIzaSyDdI0hCZtE6vySjMm-WEfRq3CPzqKqqsHI&x", "gchat ?key=REDACTED&x"},
      {"ORVANEL_SHORT_PW=pw7abc", "ORVANEL_SHORT_PW=REDACTED"},
      {R"({"X-Api-Key":"VecApiKey-7788ab"})", R"({"X-Api-Key":"REDACTED"})"},
      {"sha 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 kept", "sha 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 kept"},
      {"base64 aGVsbG8gd29ybGQ= kept", "base64 aGVsbG8gd29ybGQ= kept"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactText(c.in, none), c.want) << c.in;
  // The same texts as the lines of one journal, in both orders and side by
  // side: rewritten where they stand while the rewrites are shorter than
  // what they replace, into a copy from the first that no longer fits.
  for (int order = 0; order < 3; ++order) {
    std::string in, want;
    for (size_t i = 0; i < std::size(cases); ++i) {
      const auto& c = cases[order == 1 ? std::size(cases) - 1 - i : i];
      const char* sep = order == 2 ? " " : "\n";
      in += c.in + sep;
      want += c.want + sep;
    }
    EXPECT_EQ(redactText(in, none), want) << "order " << order;
  }
  // Only shorter rewrites: every line in place.
  std::string in, want;
  for (int i = 0; i < 1000; ++i) {
    in += fmt::format("line {} enc:v1:AbCdEfGh{} and token=t-{:06d} ok\n", i, i, i);
    want += fmt::format("line {} REDACTED and token=REDACTED ok\n", i);
  }
  EXPECT_EQ(redactText(in, none), want);
}


// The class the corpus samples: a shape in a form it fits, amid the text
// and the neighbouring lines a host's files and logs hold. No random piece
// of the value may be left, and the neighbours, which hold no secret, stay
// as they were.
struct Combination {
  size_t shape = 0, form = 0;
  testing::Drawn drawn;
  std::string prefix, suffix;              // around the form, on its line
  std::vector<std::string> before, after;  // lines or fragments beside it
};

std::vector<std::string> Neighbours(std::string_view file) {
  if (file == "env") {
    // A stray quote and a backslash under kept names join no secret to them.
    return {"ORVANEL_STORE=files", "# written by the installer", "", "TZ=UTC", "ORVANEL_SEARCH_TIMEOUT=120",
            "export ORVANEL_LOG_FORMAT=json", "TZ=\"UTC", "ORVANEL_ACME_DOMAINS=a.example.com \\"};
  }
  if (file == "yaml") {
    return {"  k0:\n    type: console\n    encoding:\n      codec: json\n", "  m0:\n    type: blackhole\n",
            "  n0:\n    inputs: [\"a\", \"b\"]\n    headers: {Accept: \"*/*\"}\n"};
  }
  if (file == "unit") return {"Restart=always", "User=orvanel", "Environment=TZ=UTC"};
  if (file == "status") return {"{\"state\":\"ok\",\"bytes\":1024}"};
  if (file == "journal") return {"started in 120 ms", "GET /api/search?q=error 200", "user alice logged in"};
  return {};
}

std::string InputOf(const testing::Corpus& c, const Combination& k) {
  const auto& f = c.forms[k.form];
  std::string placed = k.prefix + testing::Place(f, k.drawn, 1) + k.suffix;
  if (f.file == "events") return placed;
  std::vector<std::string> texts = k.before;
  texts.push_back(placed);
  texts.insert(texts.end(), k.after.begin(), k.after.end());
  return testing::Assemble(f.file, texts);
}

// What is wrong with the combination's redaction, or "".
std::string Fault(const testing::Corpus& c, const Combination& k) {
  const auto& f = c.forms[k.form];
  std::string out = testing::RedactAs(f.file, InputOf(c, k));
  if (auto leak = testing::Leak(out, k.drawn.pieces)) return "left " + *leak + " in: " + out;
  // A JSON document stays one: the text pass rewrites inside its texts.
  if (f.file == "status" || f.file == "events") {
    if (auto doc = json::Parse(out); !doc) return "broke the JSON (" + doc.error().message() + "): " + out;
  }
  std::vector<std::string> kept = k.before;
  kept.insert(kept.end(), k.after.begin(), k.after.end());
  if (f.file != "events" && f.file != "settings") {
    for (const auto& n : kept) {
      if (!n.empty() && out.find(n) == std::string::npos) return "changed the neighbour " + n + " in: " + out;
    }
  }
  for (const auto& w : testing::ContextWords(f)) {
    if (out.find(w) == std::string::npos) return "lost the word " + w + " in: " + out;
  }
  if (f.file == "journal" && !k.prefix.empty() && out.find(k.prefix) == std::string::npos) {
    return "changed the text before it, " + k.prefix + ", in: " + out;
  }
  return "";
}

Combination Generate(const testing::Corpus& c, const std::vector<std::pair<size_t, size_t>>& pairs,
                     std::mt19937_64& rng) {
  static const std::vector<std::string> prefixes = {"", "msg=", "WARN ", "[auth] ", "(", "\"", "'", "note: ",
                                                    "a=1 ", "{\"raw\":\"", "\t", "-> ", "error: "};
  static const std::vector<std::string> suffixes = {"", " ok", ",", ";", ")", "\"", "'", " user=alice",
                                                    "&next=1", "}", ".", " #1", "]", " -- done", "\\n"};
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  Combination k;
  std::tie(k.shape, k.form) = pairs[pick(pairs.size())];
  k.drawn = testing::Draw(c.shapes[k.shape], rng);
  const std::string& file = c.forms[k.form].file;
  if (file == "journal" || file == "events") {
    k.prefix = prefixes[pick(prefixes.size())];
    k.suffix = suffixes[pick(suffixes.size())];
  }
  std::vector<std::string> near = Neighbours(file);
  for (auto* side : {&k.before, &k.after}) {
    for (size_t i = 0, n = near.empty() ? 0 : pick(3); i < n; ++i) side->push_back(near[pick(near.size())]);
  }
  return k;
}

// The failing combination made as short as it still fails: neighbours
// dropped, then the text around the form cut a byte at a time.
Combination Shrink(const testing::Corpus& c, Combination k) {
  for (bool smaller = true; smaller;) {
    smaller = false;
    auto tryit = [&](Combination t) {
      if (Fault(c, t).empty()) return false;
      k = std::move(t);
      smaller = true;
      return true;
    };
    for (std::vector<std::string> Combination::*side : {&Combination::before, &Combination::after}) {
      for (size_t i = 0; i < (k.*side).size(); ++i) {
        Combination t = k;
        (t.*side).erase((t.*side).begin() + static_cast<std::ptrdiff_t>(i));
        if (tryit(t)) break;
      }
    }
    if (!k.prefix.empty()) {
      Combination t = k;
      t.prefix.erase(0, 1);
      tryit(t);
    }
    if (!k.suffix.empty()) {
      Combination t = k;
      t.suffix.pop_back();
      tryit(t);
    }
  }
  return k;
}

// CI runs a fixed seed on a small budget; scripts/generators-long, a
// random one until its time is up.
TEST(RedactCorpus, EveryShapeInEveryFormAmidAnyText) {
  testing::Corpus c = testing::LoadCorpus();
  std::vector<std::pair<size_t, size_t>> pairs;
  for (size_t s = 0; s < c.shapes.size(); ++s) {
    for (size_t f = 0; f < c.forms.size(); ++f) {
      if (testing::Fits(c.shapes[s], c.forms[f])) pairs.emplace_back(s, f);
    }
  }
  auto gen = testutil::GenFromEnv(1, 64000);
  const uint64_t seed = gen.seed;
  int runs = 0;
  for (; gen.More(runs); ++runs) {
    // A run of its own seed, so that the one printed is replayed alone.
    std::mt19937_64 rng(seed * 1000003 + static_cast<uint64_t>(runs));
    Combination k = Generate(c, pairs, rng);
    if (Fault(c, k).empty()) continue;
    k = Shrink(c, k);
    FAIL() << "seed " << seed << " run " << runs << ": " << c.shapes[k.shape].name << " x " << c.forms[k.form].name
           << "\ninput:\n" << InputOf(c, k) << "\n" << Fault(c, k);
  }
  std::cout << runs << " combinations from seed " << seed << "\n";
}

// Mended: shapes and forms that went out as logs hold them.
TEST(RedactText, SecretShapesAsLogsHoldThem) {
  Known none;
  none.Seal();
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"_raw":"{\"password\":\"hunter2x\",\"token\":\"t-1\",\"api_key\":12345678}"})",
       // The number's place quoted: _raw stays a JSON text.
       R"({"_raw":"{\"password\":\"REDACTED\",\"token\":\"REDACTED\",\"api_key\":\"REDACTED\"}"})"},
      {R"({"_raw":"connect password=\"p w\" token='t' secret = s3"})",
       R"({"_raw":"connect password=\"REDACTED\" token='REDACTED' secret = REDACTED"})"},
      {R"(password="a b" token='c d' secret = e password: f)",
       R"(password="REDACTED" token='REDACTED' secret = REDACTED password: REDACTED)"},
      {R"({"api_key": 1234567, "max_tokens": 100})", R"({"api_key": "REDACTED", "max_tokens": 100})"},
      {"aws_secret_access_key = wJalrXUtnFEMI/K7MDENG", "aws_secret_access_key = REDACTED"},
      {"GET / X-Auth-Token: abc123 X-Api-Key: def456 X-Custom-Auth: ghi789",
       "GET / X-Auth-Token: REDACTED X-Api-Key: REDACTED X-Custom-Auth: REDACTED"},
      {"X-Auth-Token: Bearer abc123def", "X-Auth-Token: REDACTED"},
      {"exec mysql --password s3cr3t -h db --token=t0k -p'pa ss' -pS3cret",
       "exec mysql --password REDACTED -h db --token=REDACTED -pREDACTED -pREDACTED"},
      // Names and a Set-Cookie's attributes stay for whoever reads the bundle.
      {"Cookie: theme=dark; sid=abc\nSet-Cookie: sid=def; Path=/", "Cookie: theme=REDACTED; sid=REDACTED\nSet-Cookie: sid=REDACTED; Path=/"},
      {"machine api.example.com login alice password s3cr3t", "machine api.example.com login alice password REDACTED"},
      {"machine h\n  login alice\n  password s3cr3t\n", "machine h\n  login alice\n  password REDACTED\n"},
      {"dial backup:s3cr3t@db.internal:5432 ok", "dial backup:REDACTED@db.internal:5432 ok"},
      {"DefaultEndpointsProtocol=https;AccountName=a;AccountKey=Zm9v+YmFy==;EndpointSuffix=x",
       "DefaultEndpointsProtocol=https;AccountName=a;AccountKey=REDACTED;EndpointSuffix=x"},
      {"auth: {strategy: bearer, token: t0k3n}", "auth: {strategy: bearer, token: REDACTED}"},
      {"tokens xoxb-1234567890-abcdefghij xoxp-1-2-3-abcdefabcdef xapp-1-A1-2-abcdef0123",
       "tokens REDACTED REDACTED REDACTED"},
      {"keys sk_live_abcdefghij123 rk_live_abcdefghij123 glpat-abcdefghij0123456789 "
       "npm_abcdefghij0123456789ab SG.abcdefghij012345.abcdefghij012345 ya29.abcdefghij0123456789",
       "keys REDACTED REDACTED REDACTED REDACTED REDACTED REDACTED"},
      {"twilio SK0123456789abcdef0123456789abcdef AC0123456789abcdef0123456789abcdef", "twilio REDACTED REDACTED"},
      {"key -----BEGIN EC PRIVATE KEY-----\\nMHcCAQEE\\n\"}", "key REDACTED\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactText(c.in, none), c.want) << c.in;
}

// What the generator found, shrunk, each with what it now gives.
TEST(RedactCorpus, FoundCases) {
  struct Case {
    std::string file, in, want;
  } cases[] = {
      // A scheme's credentials ran on over the line break into the next line.
      {"env", "# see Authorization: Basic c3ZjLXV3cW5nZTphNExZY0IrX0E/LjZqaT9I\nORVANEL_SEARCH_TIMEOUT=120\n",
       "# see Authorization: REDACTED\nORVANEL_SEARCH_TIMEOUT=120\n"},
      // A password holding "=" read as a commented-out assignment.
      {"env", "# fetNW_i8TnkWS8=0!Qxy is the previous relay key", "# REDACTED is the previous relay key"},
      // Letters and symbols without digits, and a secret word inside one.
      {"env", "# Yj^GLmUCw=P%!D.%XMF= is the previous relay key", "# REDACTED is the previous relay key"},
      {"env", "# S16#2M#pw*%6#tCeqj@4 is the previous relay key", "# REDACTED is the previous relay key"},
      {"env", "# a!@!mgiqhyp^!~ed!m%^ is the previous relay key", "# REDACTED is the previous relay key"},
      // A kept variable's backslash joined the next assignment to it.
      {"env", "ORVANEL_ACME_DOMAINS=a.example.com \\\nORVANEL_ACME_EMAIL=https://svc:LdD7xn1CwesWkzR7JKvp@api.example.com/v1",
       "ORVANEL_ACME_DOMAINS=a.example.com \\\nORVANEL_ACME_EMAIL=https://svc:REDACTED@api.example.com/v1"},
      // A password starting with "/" before a host without a scheme.
      {"journal", "dial backup:/+9QhE8JaOAhns4OjyM4FADPkqr+TOCPWuOu1NX9@db.internal:5432 failed\n",
       "dial backup:REDACTED@db.internal:5432 failed\n"},
      // One that starts with "//" read as a URL's user; with a "/" inside,
      // as its host and path.
      {"journal", "dial backup://H7xeeplZuD047JOEILFedkqALaiT7VHoVFYDex@db.internal:5432 failed\n",
       "dial backup://REDACTED@db.internal:5432 failed\n"},
      {"journal", "dial backup://H7xeepl/ZuD047JOEILFedkqALaiT7V+HoVFYDex@db.internal:5432 failed\n",
       "dial backup://REDACTED@db.internal:5432 failed\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::RedactAs(c.file, c.in), c.want) << c.in;
}

// Text that holds no secret stays as it was, so a bundle stays readable.
TEST(RedactText, KeepsWhatHoldsNoSecret) {
  Known none;
  none.Seal();
  for (std::string line : {
           "GET /api/search?q=error&limit=50 200 12ms",
           "user alice logged in from 10.0.0.1:52344",
           "token expired after 30s, asking for a new one",
           "password change required for bob",
           "mkdir -p /var/lib/orvanel/data && ssh -p 2222 host",
           "find /tmp -print -prune",
           "auth: {strategy: basic, user: orvanel}",
           "strategy: bearer",
           R"({"tokens_used":12,"password_set":true,"secret_ref":"SECRET[vault.db]"})",
           "sha 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 kept",
           "Content-Type: application/json; charset=utf-8",
           "mail to bob@example.com at 12:30",
           "2026-01-01T00:00:00Z orvanel-vector.service started",
           "password: REDACTED",
           "sorting_key: toYYYYMM(_time), primary_key = (index, _time)",
           "clone ssh://git@github.com/acme/app.git",
           "pull docker://registry.example.com/app@sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
           "see https://medium.com/@alice2024/notes",
       }) {
    EXPECT_EQ(redactText(line, none), line);
  }
}

}  // namespace
}  // namespace orvanel::support

namespace orvanel::support {
namespace {

// Secrets known by their class: where they stand (a URL's user, a flag, a
// command, an element), how they are encoded (URL-encoded, JSON inside
// JSON, base64 in a container) or what they are (a long run of chance).
TEST(RedactText, SecretsByTheirClass) {
  Known none;
  none.Seal();
  struct Case {
    std::string in, want;
  } cases[] = {
      // A token written as a URL's user goes with its password.
      {"clone https://ghp_Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4zAb7c:x-oauth-basic@github.com/acme/infra.git failed",
       "clone https://REDACTED:REDACTED@github.com/acme/infra.git failed"},
      {"GET https://AC0123456789abcdef0123456789abcdef:Tw1l1oS3cr3tTw1l1oS3cr3t@api.twilio.com/x 401",
       "GET https://REDACTED:REDACTED@api.twilio.com/x 401"},
      {"dial postgres://svc:Sl4shPart1/Sl4shPart2@db.internal/app refused", "dial postgres://svc:REDACTED@db.internal/app refused"},
      {"GET http://host:8080/users/@me 200", "GET http://host:8080/users/@me 200"},
      {"dial mongodb+srv://app:Mg0Pw4xYz9Qr2sTu6vWx@cluster0.mongodb.net/db?retryWrites=true ok",
       "dial mongodb+srv://app:REDACTED@cluster0.mongodb.net/db?retryWrites=true ok"},
      // Encoded, in layers.
      {"GET /cb?next=postgres%3A%2F%2Fsvc%3APg7Secret9Word3x%40db.internal%2Fapp 302",
       "GET /cb?next=postgres%3A%2F%2Fsvc%3AREDACTED%40db.internal%2Fapp 302"},
      {"GET /q?h=Authorization%3A+Basic+c3ZjOlBnN1NlY3JldDlXb3JkM3g%3D ok", "GET /q?h=Authorization%3AREDACTED ok"},
      {"GET /s?q=%7B%22dsn%22%3A%22postgres%253A%252F%252Fsvc%253AZz9Layered4Pw%2540db.internal%22%7D 200",
       "GET /s?q=%7B%22dsn%22%3A%22postgres%253A%252F%252Fsvc%253AREDACTED%2540db.internal%22%7D 200"},
      {R"({"_raw":"{\"body\":\"{\\\"password\\\":\\\"Dbl3scaped9Pw\\\"}\"}"})",
       R"({"_raw":"{\"body\":\"{\\\"password\\\":\\\"REDACTED\\\"}\"}"})"},
      // Base64 where a container holds it.
      {R"({"kind":"Secret","data":{"config":"c2VydmljZS1wYXNzd29yZA=="},"metadata":{"name":"db"}})",
       R"({"kind":"Secret","data":{"config":"REDACTED"},"metadata":{"name":"db"}})"},
      {".dockerconfigjson: eyJhdXRocyI6eyJyZWcuZXhhbXBsZS5jb20iOnsicGFzc3dvcmQiOiJEMGNrM3JQdyJ9fX0= applied",
       ".dockerconfigjson: REDACTED applied"},
      {"tls.key: LS0tLS1CRUdJTiBQUklWQVRFIEtFWS0tLS0tCk1JSUV2UUlCQURBTkJna3Foa2lHOXcwQkFRRUZBQVNDQktjd2dnU2pBZ0VBQW9JQkFRQwo= x",
       "tls.key: REDACTED x"},
      // Secrets by the names commands and configurations give them.
      {"exec curl -u backup:Cu7lPassW0rd9x https://files.internal/x", "exec curl -u backup:REDACTED https://files.internal/x"},
      {"exec curl --user=u:pw77 -s https://h/", "exec curl --user=u:REDACTED -s https://h/"},
      {"redis> AUTH R3disPassw0rd", "redis> AUTH REDACTED"},
      {"127.0.0.1:6379> AUTH default R3disPassw0rd", "127.0.0.1:6379> AUTH default REDACTED"},
      {"CONFIG SET requirepass R3disPassw0rd", "CONFIG SET requirepass REDACTED"},
      {"exec redis-cli -h cache -a R3disPassw0rd ping", "exec redis-cli -h cache -a REDACTED ping"},
      {"exec htpasswd -b -c /etc/nginx/.htpasswd alice Htp4ssw0rd", "exec htpasswd -b -c /etc/nginx/.htpasswd alice REDACTED"},
      {"<kafka><sasl_password>K4fk4Pw</sasl_password><sasl_username>u</sasl_username></kafka>",
       "<kafka><sasl_password>REDACTED</sasl_password><sasl_username>u</sasl_username></kafka>"},
      {"<s3><account_key>Zm9vYmFy</account_key><key_hex>00112233</key_hex><token>t0k</token></s3>",
       "<s3><account_key>REDACTED</account_key><key_hex>REDACTED</key_hex><token>REDACTED</token></s3>"},
      {"<ssl_key_password>p</ssl_key_password><bind_password>b</bind_password><privateKeyFile>/etc/k.pem</privateKeyFile>",
       "<ssl_key_password>REDACTED</ssl_key_password><bind_password>REDACTED</bind_password><privateKeyFile>/etc/k.pem</privateKeyFile>"},
      {"GET /o?X-Amz-Date=20260101T000000Z&X-Amz-Signature=9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 200",
       "GET /o?X-Amz-Date=20260101T000000Z&X-Amz-Signature=REDACTED 200"},
      // Password hashes of every common scheme.
      {"root:$6$rounds=5000$s4ltS4lt$Hh8t9ZcQ0yWfO3s9n2lC8wQb7mK1xP5vR4tU6yI3oE2aS1dF7gH9jK0lZ9xC8vB7nM6qW5eR4tY3uI2oP1aS0d:19000",
       "root:REDACTED:19000"},
      {"u:$1$s4lt$Hh8t9ZcQ0yWfO3s9n2lC8w ok", "u:REDACTED ok"},
      {"u:$y$j9T$s4ltS4ltS4lt$Hh8t9ZcQ0yWfO3s9n2lC8wQb7mK1xP5vR4tU6yI3oE2 ok", "u:REDACTED ok"},
      {"userPassword: {SSHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g= ok", "userPassword: REDACTED ok"},
      {"hash {SHA}5en6G6MezRroT3XKqkdPOmY/BfQ= ok", "hash REDACTED ok"},
      {"stored pbkdf2_sha256$600000$s4ltS4lt$Hh8t9ZcQ0yWfO3s9n2lC8wQb7mK1xP5vR4tU6yI3oE2= ok", "stored REDACTED ok"},
      // The unknown shape by what it is; the engine's identifiers stay.
      {"vault said hvs.CAESIJ7x9Yq2LmW4vK8sTnR3pZ5bN1cQ7hGfD ok", "vault said REDACTED ok"},
      {"bot MTk4NjIyNDgzNDcxOTI1MjQ4.Cl2FMQ.ZnCjm1XVW7vRze4b7Cq4se7kKWs up", "bot REDACTED up"},
      {"POST https://api.telegram.org/bot123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw/sendMessage 200",
       "POST https://api.telegram.org/bot123456789:REDACTED 200"},
      {"upstream answered q8Wn3kLm5pRt7vXy9zAb1cDe3fGh5iJk", "upstream answered REDACTED"},
      {"job 0194a7c2e1f30001ab done at commit 9fceb02d0ae598e95dc970b74767f19372d61af8",
       "job 0194a7c2e1f30001ab done at commit 9fceb02d0ae598e95dc970b74767f19372d61af8"},
      {"host key SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8 accepted",
       "host key SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8 accepted"},
      {"query 3f1c9a7e-5b2d-4e8f-9a1b-7c6d5e4f3a2b on ORVANEL_SEARCH_TIMEOUT_12 /var/lib/orvanel/data/2026/events",
       "query 3f1c9a7e-5b2d-4e8f-9a1b-7c6d5e4f3a2b on ORVANEL_SEARCH_TIMEOUT_12 /var/lib/orvanel/data/2026/events"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactText(c.in, none), c.want) << c.in;
}

// Each record alone: a key begun in one event and ended in a later one
// takes neither the events between nor their times with it, and a key
// logged a line an entry loses every line of its body.
TEST(RedactRecords, NoRuleSpansTwoRecords) {
  Known none;
  none.Seal();
  std::string lines =
      R"({"_indextime":1,"_raw":"key -----BEGIN RSA PRIVATE KEY-----","_time":"2026-01-01 00:00:01.000"})" "\n"
      R"({"_indextime":2,"_raw":"MIIEowIBAAKCAQEAx9Yq2LmW4vK8sTnR3pZ5bN1cQ7hGfDkE","_time":"2026-01-01 00:00:02.000"})" "\n"
      R"({"_indextime":3,"_raw":"user alice logged in","_time":"2026-01-01 00:00:03.000"})" "\n"
      R"({"_indextime":4,"_raw":"-----END RSA PRIVATE KEY----- done","_time":"2026-01-01 00:00:04.000"})" "\n";
  std::string out = redactRecords(lines, none, Records::kLines);
  EXPECT_EQ(out,
            R"({"_indextime":1,"_raw":"key REDACTED","_time":"2026-01-01 00:00:01.000"})" "\n"
            R"({"_indextime":2,"_raw":"REDACTED","_time":"2026-01-01 00:00:02.000"})" "\n"
            R"({"_indextime":3,"_raw":"user alice logged in","_time":"2026-01-01 00:00:03.000"})" "\n"
            R"({"_indextime":4,"_raw":"-----END RSA PRIVATE KEY----- done","_time":"2026-01-01 00:00:04.000"})" "\n");
  std::string journal =
      "2026-01-01T00:00:00+0000 host app[7]: -----BEGIN OPENSSH PRIVATE KEY-----\n"
      "2026-01-01T00:00:00+0000 host app[7]: b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtz\n"
      "2026-01-01T00:00:00+0000 host app[7]: c2gtZWQyNTUxOQAAACDx9Yq2LmW4vK8sTnR3pZ5bN1cQ7hGfDkEAAAAA\n"
      "2026-01-01T00:00:00+0000 host app[7]: -----END OPENSSH PRIVATE KEY-----\n"
      "2026-01-01T00:00:01+0000 host app[7]: started in 120 ms\n"
      "2026-01-01T00:00:02+0000 host app[7]: multi-line -----BEGIN EC PRIVATE KEY-----\n"
      "MHcCAQEEIBkx9Yq2LmW4vK8sTnR3pZ5bN1cQ7hGfDkE\n"
      "-----END EC PRIVATE KEY-----\n"
      "2026-01-01T00:00:03+0000 host app[7]: ok";
  EXPECT_EQ(redactRecords(journal, none, Records::kJournal),
            "2026-01-01T00:00:00+0000 host app[7]: REDACTED\n"
            "2026-01-01T00:00:00+0000 host app[7]: REDACTED\n"
            "2026-01-01T00:00:00+0000 host app[7]: REDACTED\n"
            "2026-01-01T00:00:00+0000 host app[7]: -----END OPENSSH PRIVATE KEY-----\n"
            "2026-01-01T00:00:01+0000 host app[7]: started in 120 ms\n"
            "2026-01-01T00:00:02+0000 host app[7]: multi-line REDACTED\n"
            "2026-01-01T00:00:03+0000 host app[7]: ok");
}

}  // namespace
}  // namespace orvanel::support
