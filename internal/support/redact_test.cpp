#include "internal/support/redact.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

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
  };
  for (const auto& c : cases) EXPECT_EQ(*redactEnv(c.in), c.want) << c.in;
  EXPECT_EQ(*redactEnv("ORVANEL_STORE=files\n\nB_TOKEN=x\n"), "ORVANEL_STORE=files\n\nB_TOKEN=REDACTED\n");
  // What it withheld is known, so it goes wherever else it appears: a short
  // value under a secret name as a whole word.
  Known seen;
  (void)redactEnv("ORVANEL_SHORT_PW=pw7abc\nORVANEL_LICENSE=ACME-1234-5678\nORVANEL_HSTS=true\n", &seen);
  seen.Seal();
  EXPECT_EQ(redactText("login pw7abc, licence ACME-1234-5678, hsts true, xpw7abcx", seen),
            "login REDACTED, licence REDACTED, hsts true, xpw7abcx");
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
      {R"({"url":"https:\/\/discord.com\/api\/webhooks\/1\/tok"})", R"({"url":"https:\/\/discord.com/REDACTED"})"},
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

}  // namespace
}  // namespace orvanel::support
