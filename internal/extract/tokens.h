// The pieces of text around a highlighted value: tokens, the test for tokens
// that change from event to event, and a column of tokens (one per example)
// generalised into a pattern fragment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanel::extract {

// kind: 'a' letters only, 'd' digits only, 'w' other word runs, 's' white
// space, 'p' one other character.
struct tok {
  std::string_view text;
  char kind = 'p';
};

// The first `most` tokens of the text (all by default).
std::vector<tok> tokenize(std::string_view text, size_t most = static_cast<size_t>(-1));
bool isWordRune(char32_t r);
// Whether the token changes from event to event (numbers, ids, hashes).
bool isVolatile(std::string_view text, char kind);

struct Fragment {
  std::string text;
  bool word = false;  // a fixed word: a literal word or an alternation of them
  bool ok = false;    // false: the column cannot be generalised
};
Fragment general(const std::vector<tok>& column);
std::optional<std::string> fixedWords(const std::vector<tok>& column);
// A literal with \ . + * ? ( ) | [ ] { } ^ $ escaped.
std::string escapeLiteral(std::string_view s);

}  // namespace orvanel::extract
