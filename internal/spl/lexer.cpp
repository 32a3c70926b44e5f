/*
 * Turns query text into tokens on demand, in whichever of the two modes the caller asks for. A
 * peek that misses the cache goes to PeekScan, which has Scan read from pos_ into the single
 * cached token and notes where that token ended; Next then moves pos_ to that end. Scan handles
 * blanks, strings and punctuation alike in both modes before the modes part ways. The scanners
 * report an error by setting err_msg_ and err_pos_, and PeekScan raises it.
 */
#include "internal/spl/lexer.h"


#include "internal/base/text.h"
#include "internal/spl/parser_internal.h"

namespace orvanel::spl {

namespace {

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// Bytes from 0x80 up count as letters, so a multi-byte UTF-8 character is never split: é (c3 a9)
// stays inside one identifier. The unsigned parameter matters, since a signed char would make
// those bytes negative.
bool IsIdentStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
}
bool IsIdentByte(unsigned char c) { return IsIdentStart(c) || IsDigit(c); }

bool IsWordByte(std::string_view s, size_t i) {
  unsigned char c = s[i];
  if (IsSpace(c)) return false;
  switch (c) {
    case '"':
    case '(':
    case ')':
    case ',':
    case '<':
    case '=':
    case '>':
    case '[':
    case ']':
    case '|':
      return false;
    case '!':
      // "!" ends a word only as part of "!=": src_ip!=x stops after src_ip, while a!b stays one
      // word.
      return !(i + 1 < s.size() && s[i + 1] == '=');
    default:
      return true;
  }
}

// The length of the operator at s[i], 0 for none. Word mode knows "!=", "<=",
// ">=", "=", "<", ">"; expression mode also "==", "+", "-", "*", "/", "%" and
// ".", except a "." before a digit, which starts a number. Two-character
// operators win over their one-character prefixes.
size_t OperatorAt(std::string_view s, size_t i, bool expr) {
  // The zero byte stands for "nothing follows", so an operator at the very end of the text is
  // matched in its one-character form.
  const char d = i + 1 < s.size() ? s[i + 1] : '\0';
  switch (s[i]) {
    case '=':
      return expr && d == '=' ? 2 : 1;
    case '!':
      return d == '=' ? 2 : 0;
    case '<':
    case '>':
      return d == '=' ? 2 : 1;
    case '+':
    case '-':
    case '*':
    case '/':
    case '%':
      return expr ? 1 : 0;
    case '.':
      return expr && !IsDigit(d) ? 1 : 0;
    default:
      return 0;
  }
}

Kind PunctKind(char c) {
  switch (c) {
    case '(':
      return Kind::LParen;
    case ')':
      return Kind::RParen;
    case '[':
      return Kind::LBracket;
    case ']':
      return Kind::RBracket;
    case '|':
      return Kind::Pipe;
    case ',':
      return Kind::Comma;
    default:
      // End doubles as "not punctuation"; Scan tests for it and goes on to the other token forms.
      return Kind::End;
  }
}

}  // namespace

std::string_view KindString(Kind k) {
  switch (k) {
    case Kind::End:
      return "end of input";
    case Kind::Word:
      return "word";
    case Kind::Ident:
      return "identifier";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::QuotedField:
      return "quoted field";
    case Kind::Pipe:
      return "'|'";
    case Kind::LParen:
      return "'('";
    case Kind::RParen:
      return "')'";
    case Kind::LBracket:
      return "'['";
    case Kind::RBracket:
      return "']'";
    case Kind::Comma:
      return "','";
    case Kind::Op:
      return "operator";
  }
  return "?";
}

std::string Token::String() const {
  if (Kind == spl::Kind::End) return "end of input";
  return base::Quote(Text);
}

const Token& Lexer::PeekScan(Mode m) {
  err_msg_ = nullptr;
  peek_end_ = Scan(m, pos_, peek_tok_);
  if (err_msg_ != nullptr) {
    // The failed scan has already overwritten peek_tok_, which may have been cached for the other
    // mode. Dropping the flag makes the next peek scan again instead of returning that token.
    has_peek_ = false;
    RaiseParseError(err_pos_, err_msg_);
  }
  has_peek_ = true;
  peek_mode_ = m;
  return peek_tok_;
}

// Starts from peek_end_, so it is only meaningful while a peeked token is cached. It looks ahead
// without touching the cache or pos_.
bool Lexer::EqualsFollowsPeek() const {
  const size_t n = src_.size();
  size_t j = peek_end_;
  while (j < n && IsSpace(src_[j])) j++;
  if (j >= n) return false;
  if (src_[j] == '"') {
    for (size_t k = j + 1; k < n; k++) {
      if (src_[k] == '\\' && k + 1 < n) {
        k++;
      } else if (src_[k] == '"') {
        return false;
      }
    }
    RaiseParseError(static_cast<int64_t>(j), "unterminated string");
  }
  return src_[j] == '=';
}

size_t Lexer::Scan(Mode m, size_t i, Token& tok) {
  const size_t n = src_.size();
  while (i < n && IsSpace(src_[i])) i++;
  tok.Text = {};
  // Pos is taken after the blanks; at the end of input it is therefore the length of the text.
  tok.Pos = static_cast<int64_t>(i);
  if (i >= n) {
    tok.Kind = Kind::End;
    return i;
  }
  const char c = src_[i];
  if (c == '"') return ScanString(i, tok);
  if (Kind k = PunctKind(c); k != Kind::End) {
    tok.Kind = k;
    tok.Text = src_.substr(i, 1);
    return i + 1;
  }
  const bool expr = m == Mode::ExprMode;
  if (expr && c == '\'') {
    size_t close = src_.find('\'', i + 1);
    if (close == std::string_view::npos) {
      err_msg_ = "unterminated single-quoted field name";
      err_pos_ = static_cast<int64_t>(i);
      tok.Kind = Kind::End;
      return n;
    }
    tok.Kind = Kind::QuotedField;
    tok.Text = src_.substr(i + 1, close - i - 1);
    return close + 1;
  }
  if (size_t len = OperatorAt(src_, i, expr)) {
    tok.Kind = Kind::Op;
    tok.Text = src_.substr(i, len);
    return i + len;
  }
  if (!expr) {
    // Quotes, punctuation and operators were taken above, so the byte at i is a word byte and the
    // word is never empty.
    size_t j = i;
    while (j < n && IsWordByte(src_, j)) j++;
    tok.Kind = Kind::Word;
    tok.Text = src_.substr(i, j - i);
    return j;
  }
  if (IsDigit(c) || (c == '.' && i + 1 < n && IsDigit(src_[i + 1]))) return ScanNumber(i, tok);
  if (IsIdentStart(c)) {
    size_t j = i;
    while (j < n && IsIdentByte(src_[j])) j++;
    tok.Kind = Kind::Ident;
    tok.Text = src_.substr(i, j - i);
    return j;
  }
  // A byte that starts nothing else, such as "&" or a lone "!", becomes a one-byte operator,
  // leaving it to the parser to accept or reject.
  tok.Kind = Kind::Op;
  tok.Text = src_.substr(i, 1);
  return i + 1;
}

size_t Lexer::ScanNumber(size_t i, Token& tok) {
  const size_t n = src_.size();
  size_t j = i;
  while (j < n && IsDigit(src_[j])) j++;
  if (j < n && src_[j] == '.') {
    j++;
    while (j < n && IsDigit(src_[j])) j++;
  }
  if (j < n && (src_[j] == 'e' || src_[j] == 'E')) {
    // k probes past the "e" and its sign, and j follows only if a digit is there: "1e5" is one
    // number, but "1e+x" gives 1 and leaves "e+x" unread.
    size_t k = j + 1;
    if (k < n && (src_[k] == '+' || src_[k] == '-')) k++;
    if (k < n && IsDigit(src_[k])) {
      while (k < n && IsDigit(src_[k])) k++;
      j = k;
    }
  }
  tok.Kind = Kind::Number;
  tok.Text = src_.substr(i, j - i);
  return j;
}

size_t Lexer::ScanString(size_t i, Token& tok) {
  const size_t n = src_.size();
  size_t j = i + 1;
  // Most strings have no escape and are read where they lie.
  while (j < n && src_[j] != '"' && src_[j] != '\\') j++;
  if (j < n && src_[j] == '"') {
    tok.Kind = Kind::String;
    tok.Text = src_.substr(i + 1, j - i - 1);
    return j + 1;
  }
  std::string out(src_.substr(i + 1, j - i - 1));
  while (j < n) {
    char c = src_[j];
    if (c == '\\' && j + 1 < n) {
      char d = src_[j + 1];
      if (d != '"' && d != '\\') out.push_back('\\');
      out.push_back(d);
      j += 2;
      continue;
    }
    if (c == '"') {
      tok.Kind = Kind::String;
      // Text is only a view, so the unescaped copy has to move into the lexer's list before out
      // goes away.
      tok.Text = Keep(std::move(out));
      return j + 1;
    }
    out.push_back(c);
    j++;
  }
  err_msg_ = "unterminated string";
  err_pos_ = static_cast<int64_t>(i);
  tok.Kind = Kind::End;
  return n;
}

}  // namespace orvanel::spl
