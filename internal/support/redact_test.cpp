#include "internal/support/redact.h"

#include <gtest/gtest.h>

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
      {"# ORVANEL_TOKEN=abc", "# ORVANEL_TOKEN=abc"},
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
      {"ORVANEL_FEED=https://h/feed?token=abc&x=1", "ORVANEL_FEED=https://h/feed?token=REDACTED&x=1"},
      {"ORVANEL_CH_NATIVE=orvanel:pw@127.0.0.1:9000", "ORVANEL_CH_NATIVE=orvanel:REDACTED@127.0.0.1:9000"},
      {"ORVANEL_SEALED=enc:v1:AAAA", "ORVANEL_SEALED=REDACTED"},
  };
  for (const auto& c : cases) EXPECT_EQ(*redactEnv(c.in), c.want) << c.in;
  EXPECT_EQ(*redactEnv("A=1\n\nB_TOKEN=x\n"), "A=1\n\nB_TOKEN=REDACTED\n");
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
      "    endpoint: http://u:pw@h:8123\n    # password: old\n";
  EXPECT_EQ(*redactYAML(in),
            "sinks:\n  ch:\n    auth:\n      user: orvanel\n      password: REDACTED\n      token: \"SECRET[backend.t]\"\n"
            "    endpoint: http://u:REDACTED@h:8123\n    # password: old\n");
}

TEST(RedactUnit, EnvironmentLines) {
  std::string in =
      "[Service]\nEnvironment=ORVANEL_CH_DSN=http://u:p@h:8123 A=1\nEnvironment=\"TOKEN=a b\"\nExecStart=/x\n";
  EXPECT_EQ(*redactUnit(in),
            "[Service]\nEnvironment=ORVANEL_CH_DSN=http://u:REDACTED@h:8123 A=1\nEnvironment=\"TOKEN=REDACTED\"\n"
            "ExecStart=/x\n");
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
  };
  for (const auto& c : cases) EXPECT_EQ(redactText(c.in, none), c.want) << c.in;
}

}  // namespace
}  // namespace orvanel::support
