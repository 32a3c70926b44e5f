// Commands on the values of one field: bin (bucket), rex, fillnull, spath and
// mvexpand.
#include <algorithm>

#include "internal/spl/parser_internal.h"
#include "internal/spl/sed.h"
#include "internal/spl/spath.h"

namespace orvanel::spl {

namespace {

// Parsers for commands that work on one field or a short list. Each one loops until PeekAtEnd,
// tries ReadOption first, and only then takes a token as a positional argument, so options and
// names can be mixed in any order. Flags and positions gathered in the loop feed the checks after
// it. A bad argument is reported at its own position, a missing one at EndPos. Fail and Failf do
// not return, so the code after a check relies on it having held.
bool IsName(const Token& t) { return t.Kind == Kind::Word || t.Kind == Kind::String; }

}  // namespace

CommandPtr Parser::BinCmdP(bool in, const Token&) {
  auto c = New<BinCmd>();
  bool have_field = false, have_span = false;
  while (!PeekAtEnd(in)) {
    if (auto o = ReadOption()) {
      if (o->name != "span") Failf(o->pos, "bin option {} is not supported yet", o->name);
      c->Span = o->value;
      have_span = true;
      continue;
    }
    Token t = Next();
    // Only the bare word is the keyword: a quoted "as" falls through and is read as the field. The
    // AS clause may also come before the field, since have_field is checked only after the loop.
    if (t.Kind == Kind::Word && EqualFoldASCII(t.Text, "AS")) {
      Token n = Next();
      if (!IsName(n)) Failf(n.Pos, "expected a field name after AS, found {}", n.String());
      c->As = FieldName(std::move(n), "AS");
      continue;
    }
    if (!IsName(t)) Failf(t.Pos, "unexpected {} in bin", t.String());
    if (have_field) Failf(t.Pos, "bin takes a single field, found a second: {}", t.Text);
    c->Field = FieldName(std::move(t), "bin");
    have_field = true;
  }
  if (!have_field) Fail(EndPos(), "bin needs a field");
  if (!have_span) Fail(EndPos(), "bin needs span=");
  return c;
}

// The pattern is kept as text together with its position; an option repeated later overwrites the
// earlier value.
CommandPtr Parser::RexCmdP(bool in, const Token&) {
  auto c = New<RexCmd>();
  bool sed = false, have = false;
  int64_t re_pos = 0;
  while (!PeekAtEnd(in)) {
    if (auto o = ReadOption()) {
      if (o->name == "field") {
        c->Field = o->value;
      } else if (o->name == "mode") {
        if (Lower(o->value) != "sed") {
          Failf(o->pos, "rex mode={} is not a mode; the only one is mode=sed", o->value);
        }
        sed = true;
      } else if (o->name == "max_match") {
        c->MaxMatch = IntOption(o->name, o->value, o->pos);
        if (c->MaxMatch < 0) Fail(o->pos, "rex max_match needs zero (all matches) or more");
      } else {
        Failf(o->pos, "unknown rex option {}", o->name);
      }
      continue;
    }
    Token t = Next();
    if (t.Kind != Kind::String) {
      Failf(t.Pos, "rex expects a quoted regular expression, found {}", t.String());
    }
    if (have) Fail(t.Pos, "rex takes a single regular expression");
    c->Regex = std::string(t.Text);
    re_pos = t.Pos;
    have = true;
  }
  if (!have) Fail(EndPos(), "rex needs a regular expression");
  // The sed script is parsed only after the loop because mode=sed may follow the pattern, as in
  // rex "s/a/b/" mode=sed. By then its token is gone, so re_pos supplies the position for the
  // error.
  if (sed) {
    auto s = ParseSed(c->Regex);
    if (!s) Failf(re_pos, "rex mode=sed: {}", s.error().message());
    c->Sed = New<SedExpr>(std::move(*s));
  }
  KeptName(c->Field);
  return c;
}

// An empty field list is accepted here, unlike in bin and mvexpand, so Fields may be empty in the
// result.
CommandPtr Parser::FillnullCmdP(bool in, const Token&) {
  auto c = New<FillnullCmd>();
  while (!PeekAtEnd(in)) {
    if (auto o = ReadOption()) {
      if (o->name != "value") Failf(o->pos, "unknown fillnull option {}", o->name);
      c->Value = o->value;
      continue;
    }
    Token t = Next();
    if (t.Kind == Kind::Comma) continue;
    if (!IsName(t)) Failf(t.Pos, "unexpected {} in fillnull", t.String());
    NonEmptyField(t.Text, t.Pos, "fillnull");
    if (t.Text.find('*') != std::string::npos) {
      Failf(t.Pos, "fillnull field names cannot have wildcards yet: {}", t.Text);
    }
    // Repeats are dropped and the first mention sets the order: a, b, a gives a, b. The linear
    // search suits lists this short.
    if (std::find(c->Fields.begin(), c->Fields.end(), t.Text) == c->Fields.end()) {
      if (c->Fields.empty()) c->Fields.reserve(kFewItems);
      c->Fields.emplace_back(t.Text);
    }
  }
  return c;
}

CommandPtr Parser::SpathCmdP(bool in, const Token&) {
  auto c = New<SpathCmd>();
  bool have_path = false;
  int64_t path_pos = 0;
  // Shared by path= and the bare argument, so giving both, or either one twice, fails at the
  // second.
  auto set_path = [&](std::string p, int64_t pos) {
    if (have_path) Fail(pos, "spath takes a single path");
    c->Path = std::move(p);
    path_pos = pos;
    have_path = true;
  };
  while (!PeekAtEnd(in)) {
    if (auto o = ReadOption()) {
      if (o->name == "input") {
        c->Input = o->value;
      } else if (o->name == "output") {
        // Empty reads as no output (the path names it), so it is refused here.
        NonEmptyField(o->value, o->pos, "spath output=");
        c->Output = o->value;
      } else if (o->name == "path") {
        set_path(std::string(o->value), o->pos);
      } else {
        Failf(o->pos, "unknown spath option {}", o->name);
      }
      continue;
    }
    Token t = Next();
    if (!IsName(t)) Failf(t.Pos, "unexpected {} in spath", t.String());
    set_path(std::string(t.Text), t.Pos);
  }
  // Path errors are reported where the path was written, not at the end. With no path, Steps stays
  // as it was built, and output= is refused because there is no single value to name.
  if (have_path) {
    auto steps = ParseSpathPath(c->Path);
    if (!steps) Fail(path_pos, steps.error().message());
    c->Steps = std::move(*steps);
  } else if (!c->Output.empty()) {
    Fail(EndPos(), "spath output= needs a path");
  }
  KeptName(c->Input);
  return c;
}

CommandPtr Parser::MvexpandCmdP(bool in, const Token&) {
  auto c = New<MvexpandCmd>();
  bool have = false;
  while (!PeekAtEnd(in)) {
    if (auto o = ReadOption()) {
      if (o->name != "limit") Failf(o->pos, "unknown mvexpand option {}", o->name);
      c->Limit = IntOption(o->name, o->value, o->pos);
      // The sign is checked at once, while the option's position is still at hand; zero stays
      // valid and stands for no limit.
      if (c->Limit < 0) Fail(o->pos, "mvexpand limit needs zero (every value) or more");
      continue;
    }
    Token t = Next();
    if (!IsName(t)) Failf(t.Pos, "unexpected {} in mvexpand", t.String());
    if (have) Failf(t.Pos, "mvexpand takes a single field, found a second: {}", t.Text);
    c->Field = FieldName(std::move(t), "mvexpand");
    have = true;
  }
  if (!have) Fail(EndPos(), "mvexpand needs a field");
  return c;
}

}  // namespace orvanel::spl
