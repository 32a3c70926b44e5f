// A pattern told in plain words: its tokens (for colouring, each tied to the
// named group around it) and its top-level parts, each with a sentence. A
// small parser of its own reads the constructs extraction patterns use; what
// it cannot read is one part that says so. Explain never fails and does not
// decide whether the pattern compiles.
//
//   auto e = Explain(R"(^(?P<ip>\d+\.\d+) (?P<user>\S+))");
//   e.Parts[1].Words   // "the value of ip: one or more digits, then the text \".\", then ..."
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/json.h"

namespace orvanel::extract {

struct Token {
  std::string Text;
  std::string Kind;  // literal, any, class, escape, anchor, flag, group, quant, alt
  std::string Field;
  bool operator==(const Token&) const = default;
};
ORV_JSON(Token, F("text", &Token::Text), F("kind", &Token::Kind), F("field", &Token::Field, kOmitEmpty))

struct Part {
  std::string Text;
  std::string Words;
  std::string Kind;
  std::string Field;
  bool operator==(const Part&) const = default;
};
ORV_JSON(Part, F("text", &Part::Text), F("words", &Part::Words), F("kind", &Part::Kind),
         F("field", &Part::Field, kOmitEmpty))

struct Explanation {
  std::string Regex;
  std::vector<Token> Tokens;
  std::vector<Part> Parts;
  bool operator==(const Explanation&) const = default;
};
ORV_JSON(Explanation, F("regex", &Explanation::Regex), F("tokens", &Explanation::Tokens, kNullIfEmpty),
         F("parts", &Explanation::Parts, kNullIfEmpty))

Explanation Explain(std::string_view regex);

// The parser's syntax tree, shared with the pattern warnings of the cost
// estimate.
struct node {
  std::string kind;  // literal, any, class, escape, anchor, flag, group, repeat, seq, alt
  size_t start = 0, end = 0;
  std::vector<node> kids;
  std::string name;
  bool capture = false;
  std::string lit;
  int64_t min = 0, max = 0;  // max -1: no upper bound
  bool lazy = false;
  std::string quant;
  std::string flags;
  bool dotAll = false;
};

// The tree of the whole pattern; nullptr when the parser cannot read it.
std::unique_ptr<node> parseRegex(std::string_view regex);

// The text in double quotes with the escapes of the words.
std::string quoted(std::string_view s);

}  // namespace orvanel::extract
