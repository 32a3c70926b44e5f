/*
 * Checks how the lexer splits, positions and rejects text in both modes. Lex drains a source in
 * one mode into a single string of kinds and texts, which lets a splitting case be one table row.
 * The other tests drive a Lexer by hand to check offsets, mode changes at one position, raised
 * errors and the printed forms of kinds and tokens.
 */
#include "internal/spl/lexer.h"

#include <gtest/gtest.h>

#include "internal/spl/parser_internal.h"

namespace orvanel::spl {
namespace {

// Tokens as "kind:text" joined by blanks, up to End.
std::string Lex(std::string_view src, Mode m) {
  Lexer lx(src);
  std::string out;
  while (true) {
    Token t = lx.Next(m);
    if (t.Kind == Kind::End) break;
    if (!out.empty()) out += ' ';
    // The text is copied here because it may be a view into storage owned by lx, which ends with
    // this function.
    out += std::string(KindString(t.Kind)) + ":" + std::string(t.Text);
  }
  return out;
}

TEST(Lexer, Tokens) {
  struct Case {
    std::string_view src;
    Mode mode;
    std::string want;
  };
  const Mode W = Mode::WordMode, E = Mode::ExprMode;
  const Case cases[] = {
      {"src_ip!=10.0.0.1", W, "word:src_ip operator:!= word:10.0.0.1"},
      {"a!b", W, "word:a!b"},
      {"x==5", W, "word:x operator:= operator:= word:5"},
      {"'a b'", W, "word:'a word:b'"},
      {"count(x)", W, "word:count '(':( word:x ')':)"},
      {"error* host::web-01 /var/log/x.log", W, "word:error* word:host::web-01 word:/var/log/x.log"},
      {"a|b,c[d]", W, "word:a '|':| word:b ',':, word:c '[':[ word:d ']':]"},
      {"a.b", E, "identifier:a operator:. identifier:b"},
      {"a.5", E, "identifier:a number:.5"},
      {"1e5", E, "number:1e5"},
      {"1e", E, "number:1 identifier:e"},
      {"1e+x", E, "number:1 identifier:e operator:+ identifier:x"},
      {"1.2.3", E, "number:1.2 number:.3"},
      {"5.", E, "number:5."},
      {"x==1", E, "identifier:x operator:== number:1"},
      {"!a", E, "operator:! identifier:a"},
      {"''", E, "quoted field:"},
      {"'a b'", E, "quoted field:a b"},
      {"\xc3\xa9t\xc3\xa9", E, "identifier:\xc3\xa9t\xc3\xa9"},
      {"\xc3\xa9t\xc3\xa9", W, "word:\xc3\xa9t\xc3\xa9"},
      {"a\fb", W, "word:a\fb"},
      {"a\fb", E, "identifier:a operator:\f identifier:b"},
      {"1.5", W, "word:1.5"},
      {"a-b", W, "word:a-b"},
      {"a-b", E, "identifier:a operator:- identifier:b"},
      {"a&$@:?{}^~\\`", E,
       "identifier:a operator:& operator:$ operator:@ operator:: operator:? operator:{ "
       "operator:} operator:^ operator:~ operator:\\ operator:`"},
      {R"("a\"b\\c\nd")", W, "string:a\"b\\c\\nd"},
      {"\"line\nbreak\"", E, "string:line\nbreak"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Lex(c.src, c.mode), c.want) << c.src;
  }
}

TEST(Lexer, PositionsAndEnd) {
  // The opening quote is at 2 and the closing one at 5, so the string ends at 6, the blank is
  // skipped and c is at 7. End then sits at 8, the length of the text.
  Lexer lx("  \"ab\" c");
  Token s = lx.Next(Mode::WordMode);
  EXPECT_EQ(s.Pos, 2);
  EXPECT_EQ(lx.Next(Mode::WordMode).Pos, 7);
  Token end = lx.Next(Mode::WordMode);
  EXPECT_EQ(end.Kind, Kind::End);
  EXPECT_EQ(end.Pos, 8);
  Lexer blank("   ");
  EXPECT_EQ(blank.Peek(Mode::ExprMode).Pos, 3);
}

TEST(Lexer, ModesRescanAtSamePosition) {
  Lexer lx("1.5 x");
  EXPECT_EQ(lx.Peek(Mode::WordMode).Kind, Kind::Word);
  // The cached token was read in word mode, so this peek scans the same bytes again; neither peek
  // moves the position.
  EXPECT_EQ(lx.Peek(Mode::ExprMode).Kind, Kind::Number);
  EXPECT_EQ(lx.Next(Mode::ExprMode).Text, "1.5");
  // The mark is 3, just past "1.5" and before the blank, so x can be read once in each mode.
  auto mark = lx.Save();
  EXPECT_EQ(lx.Next(Mode::WordMode).Text, "x");
  lx.Restore(mark);
  EXPECT_EQ(lx.Next(Mode::ExprMode).Text, "x");
}

TEST(Lexer, Errors) {
  struct Case {
    std::string_view src;
    Mode mode;
    int64_t pos;
    std::string msg;
  };
  const Case cases[] = {
      {"a \"bc", Mode::WordMode, 2, "unterminated string"},
      {"a \"bc\\\"", Mode::ExprMode, 2, "unterminated string"},
      {"x 'ab", Mode::ExprMode, 2, "unterminated single-quoted field name"},
  };
  for (const auto& c : cases) {
    Lexer lx(c.src);
    // Each row starts with one good token. It is consumed outside the try block, so only the peek
    // at the second token may raise.
    lx.Next(c.mode);
    try {
      lx.Peek(c.mode);
      // Reached only when the peek raised nothing, which would otherwise let the row pass
      // unnoticed.
      ADD_FAILURE() << c.src;
    } catch (const ParseFailure& f) {
      EXPECT_EQ(f.pos, c.pos) << c.src;
      EXPECT_EQ(f.msg, c.msg) << c.src;
    }
  }
  // A single quote is an ordinary word byte in word mode.
  EXPECT_EQ(Lex("x 'ab", Mode::WordMode), "word:x word:'ab");
}

TEST(Lexer, KindAndTokenText) {
  EXPECT_EQ(KindString(Kind::End), "end of input");
  EXPECT_EQ(KindString(Kind::RParen), "')'");
  EXPECT_EQ(KindString(Kind::Pipe), "'|'");
  EXPECT_EQ(KindString(Kind::QuotedField), "quoted field");
  // Op, the last enumerator, is 12, so 13 is the first value outside the range.
  EXPECT_EQ(KindString(static_cast<Kind>(13)), "?");
  EXPECT_EQ((Token{Kind::End, "", 0}.String()), "end of input");
  EXPECT_EQ((Token{Kind::Op, "!=", 0}.String()), "\"!=\"");
  // Quotes, the newline, the control byte and the stray byte ff come out escaped, while the valid
  // two-byte é is printed as it is.
  EXPECT_EQ((Token{Kind::String, "a\"b\n\x01\xff\xc3\xa9", 0}.String()),
            "\"a\\\"b\\n\\x01\\xffé\"");
}

}  // namespace
}  // namespace orvanel::spl
