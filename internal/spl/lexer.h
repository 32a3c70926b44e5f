// Tokens of the search language, read one at a time in one of two modes. In
// word mode a word is almost any run of bytes up to a blank or a delimiter
// (error*, host::web-01, /var/log/x.log stay whole); in expression mode the
// text splits into identifiers, numbers, 'quoted fields' and operators.
#pragma once

#include <cstdint>
#include <forward_list>
#include <string>
#include <string_view>

namespace orvanel::spl {

enum class Kind : int {
  End,
  Word,
  Ident,
  Number,
  String,
  QuotedField,
  Pipe,
  LParen,
  RParen,
  LBracket,
  RBracket,
  Comma,
  Op,
};

// "end of input", "word", ..., "'('", "operator"; "?" outside the range.
std::string_view KindString(Kind k);

enum class Mode : int { WordMode = 0, ExprMode = 1 };

struct Token {
  spl::Kind Kind = spl::Kind::End;
  // Words, identifiers, numbers and operators as written; strings and quoted
  // fields without their quotes (strings with \" and \\ undone). A view into
  // the source, or for a string with escapes into the lexer's own copy: valid
  // as long as the lexer.
  std::string_view Text;
  int64_t Pos = 0;  // byte offset of the first character (the opening quote)

  // "end of input", or the text in Go's quoted form. Error messages name the
  // token found this way.
  std::string String() const;
};

// One lexer per text being parsed. Peek caches one token per mode; Save and
// Restore back up. Lexical errors ("unterminated string") are raised from Peek
// as parse errors (see parser_internal.h).
class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  // The cached token is the common case: inline, the rest out of line.
  const Token& Peek(Mode m) {
    if (has_peek_ && peek_mode_ == m) [[likely]] return peek_tok_;
    return PeekScan(m);
  }
  Token Next(Mode m) {
    Peek(m);
    pos_ = peek_end_;
    last_end_ = peek_end_;
    has_peek_ = false;
    return peek_tok_;
  }
  // After a word-mode peek: whether the token after it is the operator "="
  // (the next byte past blanks is '=', which word mode always reads alone).
  // An unterminated string there is raised as reading that token would.
  bool EqualsFollowsPeek() const;
  // The offset of the text not consumed yet; a peek does not move it.
  size_t Save() const { return pos_; }
  void Restore(size_t pos) {
    pos_ = pos;
    has_peek_ = false;
  }
  std::string_view src() const { return src_; }
  // A text kept as long as the lexer, where earlier ones stay put.
  std::string_view Keep(std::string s) { return unescaped_.emplace_front(std::move(s)); }
  // The offset just after the last token consumed.
  size_t last_end() const { return last_end_; }
  void set_last_end(size_t e) { last_end_ = e; }

 private:
  const Token& PeekScan(Mode m);
  // Reads one token at offset i; gives its end. Sets err_pos_/err_msg_ on a
  // lexical error and gives End.
  size_t Scan(Mode m, size_t i, Token& tok);
  size_t ScanString(size_t i, Token& tok);
  size_t ScanNumber(size_t i, Token& tok);

  std::string_view src_;
  size_t pos_ = 0;
  size_t last_end_ = 0;
  bool has_peek_ = false;
  Mode peek_mode_ = Mode::WordMode;
  size_t peek_end_ = 0;
  Token peek_tok_;
  const char* err_msg_ = nullptr;
  int64_t err_pos_ = 0;
  // Strings with escapes undone; a list keeps earlier texts where they are,
  // and costs nothing while empty (most parses).
  std::forward_list<std::string> unescaped_;
};

}  // namespace orvanel::spl
