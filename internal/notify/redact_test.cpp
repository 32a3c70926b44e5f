#include "internal/notify/redact.h"

#include <gtest/gtest.h>

namespace orvanel::notify {
namespace {

TEST(Redact, KeepsOnlySchemeHostAndPort) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://user:secret@hooks.example.com:8443/services/T0/B1/XYZ?token=abc#frag", "https://hooks.example.com:8443"},
      {"http://127.0.0.1/x", "http://127.0.0.1"},
      {"HTTPS://Hooks.Example.com/x", "https://Hooks.Example.com"},
      {"http://[::1]:9000/p?q", "http://[::1]:9000"},
      {"not a url at all", "webhook"},
      {"/just/a/path?secret=1", "webhook"},
      {"", "webhook"},
      {"http://exa\nmple.com/secret", "webhook"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.url), c.want) << c.url;
}

TEST(AnswerHint, OneCleanLineOfAtMost64Bytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"no such hook\n", "no such hook"},
      {"", ""},
      {"  \r\n\t ", ""},
      {"a\tb\r\nc\x7f" "d", "a b  c d"},
      {"caf\xc3\xa9 \xff\xfe ok", "caf\xc3\xa9  ok"},
      {"\xc2\x85" "x", "x"},  // U+0085 is a control character
  };
  for (const auto& c : cases) EXPECT_EQ(AnswerHint(c.in), c.want) << c.in;

  std::string json = "{\n  \"error\": \"" + std::string(200, 'e') + "\"\n}";
  std::string h = AnswerHint(json);
  EXPECT_LE(h.size(), 64u);
  EXPECT_EQ(h.find('\n'), std::string::npos);
  EXPECT_TRUE(h.starts_with("{   \"error\": \"eee")) << h;
  // A letter cut at byte 64 is dropped rather than half kept.
  std::string cut = std::string(63, 'a') + "\xc3\xa9";
  EXPECT_EQ(AnswerHint(cut), std::string(63, 'a'));
}

}  // namespace
}  // namespace orvanel::notify
