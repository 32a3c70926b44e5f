/*
 * Renders templates from a fixed payload and small hand-made rows, then compares the exact output.
 * The cases run from value to text, from token to value, through the encoders, and on to whole
 * URLs, body fields and actions. Each test builds its own tokenEnv, which holds plain pointers, so
 * the payload and row must outlive the render calls made with it. Expected strings pin spacing,
 * separators and the order of missing tokens, so a change to any of these shows up here first.
 */
#include "internal/saved/render.h"

#include <gtest/gtest.h>

#include "internal/saved/texts.h"

namespace orvanel::saved {
namespace {

// Takes the number as written, because the spelling matters: "1000000.0" and "12" take different
// paths in textForm.
json::Value num(const char* t) { return json::Value::Number(t); }

// FiredAt carries 123 ms on purpose: the alert.time case expects 12:00:00Z, so the fraction must
// be dropped. No description is set, which makes $alert.description$ a missing token.
Payload payload() {
  Payload p;
  p.Alert = "disk";
  p.Title = "Disk space";
  p.Severity = "high";
  p.Count = 12;
  p.Host = "eng1";
  p.FiredAt = absl::FromUnixMillis(1714564800123);  // 2024-05-01T12:00:00.123Z
  return p;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : "|") + s;
  return out;
}

TEST(Render, TextForm) {
  struct Case {
    json::Value v;
    std::string want;
  } cases[] = {
      {json::Value("a b"), "a b"},     {num("12"), "12"},          {num("-3"), "-3"},
      {num("1000000.0"), "1e+06"},     {num("1e6"), "1e+06"},      {num("0.5"), "0.5"},
      {num("0.000015"), "1.5e-05"},    {num("123456.5"), "123456.5"}, {json::Value(true), "true"},
      {json::Value(nullptr), "<nil>"},
      {json::Value(json::Value::Array{json::Value("a"), num("2"), json::Value(false)}), "[a 2 false]"},
  };
  // Whole numbers written with a point or an exponent take the float form: "1000000.0" and "1e6"
  // both give 1e+06, while "12" keeps its digits.
  for (const auto& c : cases) EXPECT_EQ(textForm(c.v), c.want) << c.want;
}

TEST(Render, TokensAndFallbacks) {
  Payload p = payload();
  Row row{{"host", json::Value("web1")},
          {"list", json::Value(json::Value::Array{json::Value("a"), json::Value(""), json::Value("b")})},
          {"nul", json::Value(nullptr)}};
  tokenEnv env{&p, &row};
  struct Case {
    std::string tmpl;
    encoder enc;
    std::string sep;
    std::string want;
    std::string missing;
  } cases[] = {
      {"$alert.title$ on $host$", encText, ", ", "Disk space on web1", ""},
      {"$alert.title$ on $alert.host$", encText, ", ", "Disk space on eng1", ""},
      {"$user|nobody$", encText, ", ", "nobody", ""},
      {"$user|$", encText, ", ", "", ""},
      {"$user$ and $nul$ and $user$", encText, ", ", " and  and ", "$user$|$nul$|$user$"},
      {"$list$", encText, ", ", "a, b", ""},
      {"$list$", encQuery, ",", "a%2Cb", ""},
      {"$alert.item$", encText, ", ", "", "$alert.item$"},
      {"$alert.item|none$", encText, ", ", "none", ""},
      {"$alert.count$ at $alert.time$", encText, ", ", "12 at 2024-05-01T12:00:00Z", ""},
      {"$alert.description$", encText, ", ", "", "$alert.description$"},
  };
  // An empty fallback ($user|$) still counts as a value, so nothing is reported missing, while a
  // null field is missing like an absent one. Repeated tokens are reported each time. Empty list
  // elements are dropped before joining, and the joined text is encoded as a whole: a and b with
  // "," give a%2Cb.
  for (const auto& c : cases) {
    rendered r = render(parseTemplate(c.tmpl), c.enc, c.sep, env);
    EXPECT_EQ(r.text, c.want) << c.tmpl;
    EXPECT_EQ(joined(r.missing), c.missing) << c.tmpl;
  }
}

TEST(Render, AlertTokensFromPayload) {
  Payload p = payload();
  p.Group = {{"user", "root"}, {"src", "10.0.0.5"}};
  p.Items = {ItemRef{.ID = 42, .Link = "https://e/#inbox/42"}};
  tokenEnv env{&p, nullptr};
  EXPECT_EQ(alertValue(env, "group").first, "src=10.0.0.5 user=root");
  // One token has two forms: its text is "#42", its typed value the integer 42.
  EXPECT_EQ(alertValue(env, "item").first, "#42");
  EXPECT_EQ(alertValue(env, "item").second, json::Value(int64_t{42}));
  EXPECT_EQ(alertValue(env, "item_link").first, "https://e/#inbox/42");
  EXPECT_EQ(alertValue(env, "details").first, Text(p));
  // Without a row a result token has no value.
  EXPECT_FALSE(values(env, token{.ns = "result", .name = "host"}).ok);
}

TEST(Render, Encoders) {
  // Carriage returns vanish, so CRLF leaves one newline and the lone one between b and c leaves
  // nothing; tabs and newlines stay. The literal is split after \x7f because the e would otherwise
  // be read as part of the hex escape.
  EXPECT_EQ(encText("a\r\nb\rc\x01\td\n\x7f" "e\xc2\x85"), "a\nbc\td\ne");
  // Each control byte becomes its own space, so CRLF gives two. The explicit length is needed
  // because a string built from a bare literal would stop at the zero byte.
  EXPECT_EQ(encLine(std::string("a\r\nb\tc\0d", 8)), "a  b c d");
  EXPECT_EQ(encLine(std::string("x\0y", 3)), "x y");
  // Each byte that is not valid UTF-8 gets its own U+FFFD, so two bad bytes give two marks.
  EXPECT_EQ(encText("ok\xff\xfe"), "ok\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(encLine("\xc3"), "\xEF\xBF\xBD");
  EXPECT_EQ(encText("é"), "é");
  EXPECT_EQ(encQuery("a b&c"), "a+b%26c");
  EXPECT_EQ(encQuery("A-z_0.9~#/@?é"), "A-z_0.9~%23%2F%40%3F%C3%A9");
}

TEST(Render, SubjectAndBodyStaySafe) {
  Payload p = payload();
  std::string big(1 << 20, 'x');
  Row row{{"v", json::Value("line\r\nBcc: x@y")}, {"big", json::Value(big + "\n\x01")},
          {"bad", json::Value(std::string("a\0b\xff", 4))}};
  tokenEnv env{&p, &row};
  for (const char* t : {"$v$", "$big$", "$bad$"}) {
    std::string line = render(parseTemplate(t), encLine, ", ", env).text;
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << t;
    std::string body = render(parseTemplate(t), encText, ", ", env).text;
    // The loop variable is unsigned so that bytes from 0x80 up, such as those of U+FFFD, do not
    // compare as negative and fail the check.
    for (unsigned char c : body) EXPECT_TRUE(c >= 0x20 || c == '\t' || c == '\n') << t;
  }
  EXPECT_EQ(render(parseTemplate("$v$"), encLine, ", ", env).text, "line  Bcc: x@y");
  EXPECT_EQ(render(parseTemplate("$v$"), encText, ", ", env).text, "line\nBcc: x@y");
}

TEST(Render, WebhookURL) {
  Payload p = payload();
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"a b&c", "https://h.test/p?x=a+b%26c&n=12"},
      {"#frag", "https://h.test/p?x=%23frag&n=12"},
      {"/../admin", "https://h.test/p?x=%2F..%2Fadmin&n=12"},
      {"u@evil.test", "https://h.test/p?x=u%40evil.test&n=12"},
      {"?y=1", "https://h.test/p?x=%3Fy%3D1&n=12"},
  };
  for (const auto& c : cases) {
    Row row{{"q", json::Value(c.value)}};
    renderedURL r = renderURL("https://h.test/p?x=$q$&n=$alert.count$", tokenEnv{&p, &row});
    EXPECT_EQ(r.url, c.want) << c.value;
    EXPECT_EQ(r.error, "") << c.value;
  }
  Row none;
  EXPECT_EQ(renderURL("https://h.test/p", tokenEnv{&p, &none}).url, "https://h.test/p");
  // A missing value leaves the parameter empty and is reported in missing, yet the URL is still
  // usable: error stays unset.
  renderedURL m = renderURL("https://h.test/p?x=$q$", tokenEnv{&p, &none});
  EXPECT_EQ(m.url, "https://h.test/p?x=");
  EXPECT_EQ(joined(m.missing), "$q$");
  // A literal part that does not parse is a refusal, never a crash.
  renderedURL bad = renderURL("ht tp://[::1/p?x=$q$", tokenEnv{&p, &none});
  EXPECT_EQ(bad.url, "");
  EXPECT_EQ(bad.error, kURLMoved);
}

TEST(Render, ShownURLHidesSecrets) {
  Payload p = payload();
  Row row{{"q", json::Value("a b")}};
  tokenEnv env{&p, &row};
  // The path shrinks to an ellipsis, and the key parameter disappears because its value holds no
  // token; only x, which has one, is shown. Without tokens in the query, scheme and host are all
  // that remains.
  EXPECT_EQ(shownURL("https://user:pw@h.test/secret/path?key=abc&x=$q$", env), "https://h.test/…?x=a+b");
  EXPECT_EQ(shownURL("https://h.test/secret?key=abc", env), "https://h.test");
  EXPECT_EQ(shownURL("https://h.test/secret", env), "https://h.test");
}

TEST(Render, BodyFields) {
  Payload p = payload();
  Row row{{"bytes", num("1.5e3")}, {"tags", json::Value(json::Value::Array{json::Value("a"), json::Value("b")})}};
  tokenEnv env{&p, &row};
  EXPECT_EQ(renderField("$bytes$", env), num("1.5e3"));
  EXPECT_EQ(renderField("$alert.count$", env), json::Value(int64_t{12}));
  EXPECT_EQ(renderField("n=$alert.count$", env), json::Value("n=12"));
  EXPECT_EQ(renderField("$tags$", env), row.at("tags"));
  EXPECT_EQ(renderField("$nope|dflt$", env), json::Value("dflt"));
  EXPECT_EQ(renderField("$nope$", env), json::Value(""));
  EXPECT_EQ(renderField("$alert.item$", env), json::Value(""));
  // A lone token keeps its type, but any text around it makes the field a string. The brackets
  // here are literal and the list is joined with ", ", unlike textForm's "[a b]".
  EXPECT_EQ(renderField("[$tags$]", env), json::Value("[a, b]"));
}

TEST(Render, ActionTemplates) {
  Action a;
  a.Type = "webhook";
  a.To = {"$result.owner$", "ops@example.com"};
  a.Cc = {"$mgr|boss@example.com$"};
  a.Subject = "$alert.title$";
  a.URL = "https://h.test/p?u=$user$&o=$owner$";
  a.BodyFields = {{"z", "$zeta$"}, {"a", "$alpha$ $user$"}};
  EXPECT_EQ(joined(templates(a)), "$result.owner$|ops@example.com|$mgr|boss@example.com$|$alert.title$||u=$user$&o="
                                  "$owner$|$alpha$ $user$|$zeta$");
  std::string names;
  for (const auto& t : resultTokens(a)) names += t.raw + " ";
  // $owner$ is absent because $result.owner$ names the same field and came first; $user$ from the
  // URL likewise covers the one in the body. Body fields are visited by key, so $alpha$ precedes
  // $zeta$.
  EXPECT_EQ(names, "$result.owner$ $mgr|boss@example.com$ $user$ $alpha$ $zeta$ ");
  EXPECT_TRUE(usesResult(a));
  EXPECT_TRUE(recipientsFromResults(a));
  Action b;
  b.To = {"ops@example.com"};
  b.Subject = "$alert.title$";
  EXPECT_FALSE(usesResult(b));
  EXPECT_FALSE(recipientsFromResults(b));
}

}  // namespace
}  // namespace orvanel::saved
