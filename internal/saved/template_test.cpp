/*
 * Pins the parser's segments and the checks' messages as exact strings. Parse cases go through
 * show, which flattens a template to one line, so a wrong boundary, namespace or fallback appears
 * as a text difference.
 */
#include "internal/saved/template.h"

#include <gtest/gtest.h>

#include "internal/saved/model.h"

namespace orvanel::saved {
namespace {

// Literal text and tokens as one readable line: tokens as [ns:name|def].
std::string show(const Template& t) {
  // Each segment gets its own brackets, so literal text split in two would show as "<a><b>" and
  // not pass for "<ab>". A fallback that is present but empty keeps its bar, as in
  // "[result:user|]".
  std::string out;
  for (const auto& s : t) {
    if (!s.isToken) {
      out += "<" + s.lit + ">";
    } else {
      out += "[" + s.tok.ns + ":" + s.tok.name + (s.tok.hasDef ? "|" + s.tok.def : "") + "]";
    }
  }
  return out;
}

TEST(Template, Parse) {
  struct Case {
    std::string text, shown;
  } cases[] = {
      {"Cost: $$5", "<Cost: $5>"},
      {"$5 off", "<$5 off>"},
      {"open $ never closed", "<open $ never closed>"},
      {"$alert.title$ on $host$", "[alert:title]< on >[result:host]"},
      {"$result.src_ip$", "[result:src_ip]"},
      {"$alert$", "[result:alert]"},
      {"$user|nobody$ and $user|$", "[result:user|nobody]< and >[result:user|]"},
      {"$ $a$", "<$ >[result:a]"},
      {"$a b$c$", "<$a b>[result:c]"},
      {"$" + std::string(201, 'x'), "<$" + std::string(201, 'x') + ">"},
      {"$a|" + std::string(201, 'x') + "$", "<$a|" + std::string(201, 'x') + "$>"},
      {"$a|" + std::string(200, 'x') + "$", "[result:a|" + std::string(200, 'x') + "]"},
      {"$a|x\ny$ $b$", "<$a|x\ny$ >[result:b]"},
      {"$" + std::string(128, 'n') + "$", "[result:" + std::string(128, 'n') + "]"},
      {"$" + std::string(129, 'n') + "$", "<$" + std::string(129, 'n') + "$>"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(parseTemplate(c.text)), c.shown) << c.text;
  // show leaves raw out, so it is checked here; the text "x " is segment 0 and the token segment
  // 1.
  auto t = parseTemplate("x $a|b$");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[1].tok.raw, "$a|b$");
}

TEST(Template, LinearOnDollars) {
  // 2^20 dollars form 2^19 pairs, each giving one "$", all gathered in a single literal.
  std::string dollars(1 << 20, '$');
  auto t = parseTemplate(dollars);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].lit.size(), size_t{1} << 19);
  // Here each closing "$" is used up by a token, so the "a|xx" after it is text and tokens
  // alternate with literals.
  std::string open = "$a";
  while (open.size() < (1 << 20)) open += "$a|xx";
  EXPECT_FALSE(parseTemplate(open).empty());
}

TEST(Template, Check) {
  auto bad = checkTemplate("Re: $alert.titel$", "the subject");
  ASSERT_FALSE(bad);
  // The whole list is spelled out, so adding, renaming or reordering an alert name means changing
  // this text too.
  EXPECT_EQ(bad.error().message(),
            "the subject: $alert.titel$ is not one of the alert's values ($alert.<name>$, the names: id, title, "
            "description, severity, condition, count, message, owner, query, earliest, latest, health, host, link, "
            "page, time, group, detection, item, item_link, details)");
  // The name is 65 characters: within the parser's 128, so it becomes a token, but IsFieldName
  // refuses it. One character fewer passes.
  std::string long65 = "$a" + std::string(64, 'b') + "$";
  EXPECT_EQ(checkTemplate(long65, "the message").error().message(), "the message: " + long65 + " does not name a field");
  EXPECT_TRUE(checkTemplate("$a" + std::string(63, 'b') + "$", "the message"));
  EXPECT_EQ(checkTemplate("$result.$", "x").error().message(), "x: $result.$ does not name a field");
  EXPECT_TRUE(checkTemplate("$alert.$", "x").error().message().starts_with("x: $alert.$ is not one of"));
  EXPECT_TRUE(checkTemplate("$alert.item_link$ $src$ $x|fallback$", "x"));
  EXPECT_EQ(kAlertTokens.size(), 21u);
}

TEST(Template, URL) {
  const std::string before =
      "url: tokens go in the query string's values (after the ?), never in the scheme, the host or the path";
  EXPECT_EQ(checkURLTemplate("https://$alert.host$/x").error().message(), before);
  // The token's name is valid; its place before the "?" is what fails.
  EXPECT_EQ(checkURLTemplate("https://h.example.com/$alert.id$?a=1").error().message(), before);
  EXPECT_TRUE(checkURLTemplate("https://h.example.com/x?id=$alert.id$&$src$=1"));
  EXPECT_TRUE(checkURLTemplate("https://h.example.com/x"));
  EXPECT_TRUE(checkURLTemplate("https://h.example.com/x?id=$alert.nope$").error().message().starts_with(
      "url: $alert.nope$ is not one of"));
}

}  // namespace
}  // namespace orvanel::saved
