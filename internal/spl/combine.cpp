// Combining commands: appendcols, appendpipe, union, multisearch, selfjoin.
#include <absl/container/flat_hash_set.h>

#include "internal/spl/commands_internal.h"

namespace orvanel::spl {

// Looks the word up among canonical names, so callers must pass what Name() reports: a query's
// bucket arrives here as bin, while "bucket" itself gives false.
bool StreamingCommand(std::string_view name) {
  // Built on first use and left allocated, so no destructor runs at exit; the views point at
  // string literals and stay valid.
  static const auto* set = new absl::flat_hash_set<std::string_view>{
      "search", "where", "eval", "fields", "rename", "rex",
      "spath",  "lookup", "fillnull", "mvexpand", "bin"};
  return set->contains(name);
}

// Hands one option at a time to the handler and returns with "[" still unread, so the caller must
// consume it. That return also promises that at least one bracket follows, which UnionP builds on.
void SubOptions(Parser& p, bool in, int64_t pos, std::string_view word, TakeFn handler) {
  while (true) {
    const Token& t = p.Peek();
    // Tested first, so a command that ends without a bracket is reported at its own word: "| union
    // maxout=10" fails at byte 2.
    if (Parser::AtEnd(t.Kind, in)) p.Failf(pos, "{} needs a [subsearch]", word);
    if (t.Kind == Kind::LBracket) return;
    auto o = p.ReadOption();
    if (!o) p.Failf(p.Peek().Pos, "unexpected {} in {}", p.Peek().String(), word);
    if (!handler(*o)) p.Failf(o->pos, "{} option {} is not supported yet", word, o->name);
  }
}

int64_t SubLimit(Parser& p, const Parser::Option& o, std::string_view word,
                 std::string_view unit) {
  int64_t n = p.IntOption(o.name, o.value, o.pos);
  // Zero is refused because 0 is what MaxOut and MaxTime hold when the option is absent.
  if (n < 1) p.Failf(o.pos, "{} {} is {}, at least 1", word, o.name, unit);
  return n;
}

Pipeline SubPipeline(Parser& p, int64_t open_pos) {
  // Counts one nesting level for as long as this guard lives, so it must stay ahead of the
  // ParseCommand calls, which may nest further.
  Parser::Level level(p, open_pos);
  if (p.Peek().Kind == Kind::Pipe) p.Next();
  // Catches "[]" and "[|]" here, where the opening bracket can be blamed.
  if (Kind k = p.Peek().Kind; k == Kind::End || k == Kind::Pipe || k == Kind::RBracket) {
    p.Fail(open_pos, "the subpipeline needs a command");
  }
  Pipeline pl;
  pl.Commands.push_back(p.ParseCommand(true));
  while (p.Peek().Kind == Kind::Pipe) {
    p.Next();
    pl.Commands.push_back(p.ParseCommand(true));
  }
  p.Expect(Kind::RBracket, Mode::WordMode);
  return pl;
}

namespace {

// Skips commas wherever they stand and may give an empty list, so a caller that needs a minimum
// must count for itself.
std::vector<Pipeline> Datasets(Parser& p, bool in, std::string_view word) {
  std::vector<Pipeline> out;
  while (!p.PeekAtEnd(in)) {
    Token t = p.Next();
    if (t.Kind == Kind::Comma) continue;
    if (t.Kind != Kind::LBracket) p.Failf(t.Pos, "{} takes [subsearches], not {}", word, t.String());
    out.push_back(p.ParsePipeline(true));
  }
  return out;
}

void AtEndAfter(Parser& p, bool in, std::string_view what) {
  if (const Token& t = p.Peek(); !Parser::AtEnd(t.Kind, in)) {
    p.Failf(t.Pos, "unexpected {} after the {}", t.String(), what);
  }
}

}  // namespace

CommandPtr AppendcolsP(Parser& p, bool in, const Token& w) {
  auto c = p.New<AppendcolsCmd>();
  SubOptions(p, in, w.Pos, "appendcols", [&](const Parser::Option& o) {
    if (o.name == "maxout") {
      c->MaxOut = SubLimit(p, o, "appendcols", "rows");
    } else if (o.name == "maxtime") {
      c->MaxTime = SubLimit(p, o, "appendcols", "seconds");
    } else if (o.name == "override") {
      c->Override = Parser::ParseBool(o.value);
    } else {
      return false;
    }
    return true;
  });
  p.Expect(Kind::LBracket, Mode::WordMode);
  c->Pipeline = p.ParsePipeline(true);
  AtEndAfter(p, in, "appendcols subsearch");
  return c;
}

CommandPtr AppendpipeP(Parser& p, bool in, const Token& w) {
  auto c = p.New<AppendpipeCmd>();
  // run_in_preview is accepted with any value and dropped; the record has no place for it.
  SubOptions(p, in, w.Pos, "appendpipe",
             [](const Parser::Option& o) { return o.name == "run_in_preview"; });
  Token open = p.Expect(Kind::LBracket, Mode::WordMode);
  c->Pipeline = SubPipeline(p, open.Pos);
  AtEndAfter(p, in, "appendpipe subpipeline");
  return c;
}

CommandPtr UnionP(Parser& p, bool in, const Token& w) {
  auto c = p.New<UnionCmd>();
  SubOptions(p, in, w.Pos, "union", [&](const Parser::Option& o) {
    if (o.name == "maxout") {
      c->MaxOut = SubLimit(p, o, "union", "rows");
    } else if (o.name == "maxtime") {
      c->MaxTime = SubLimit(p, o, "union", "seconds");
    } else {
      return false;
    }
    return true;
  });
  // SubOptions stopped at a "[", so at least one dataset comes back. An option after the first
  // dataset is refused here.
  c->Datasets = Datasets(p, in, "union");
  return c;
}

CommandPtr MultisearchP(Parser& p, bool in, const Token& w) {
  auto c = p.New<MultisearchCmd>();
  c->Datasets = Datasets(p, in, "multisearch");
  if (c->Datasets.size() < 2) p.Fail(w.Pos, "multisearch needs at least two [searches]");
  // Runs after parsing because it judges the records' names; the error points at the word
  // multisearch, not at the offending command.
  for (const auto& d : c->Datasets) {
    for (const auto& cmd : d.Commands) {
      if (!StreamingCommand(cmd->Name())) {
        p.Failf(w.Pos,
                "a multisearch's searches may only use commands that work on each event alone, "
                "not {}",
                cmd->Name());
      }
    }
  }
  return c;
}

CommandPtr SelfjoinP(Parser& p, bool in, const Token& w) {
  auto c = p.New<SelfjoinCmd>();
  while (!p.PeekAtEnd(in)) {
    // Options and fields may mix in any order: an empty ReadOption means the next token is no
    // option, so it is read below as a comma or a field.
    if (auto o = p.ReadOption()) {
      if (o->name == "max") {
        c->Max = p.IntOption(o->name, o->value, o->pos);
        if (c->Max < 0) p.Fail(o->pos, "selfjoin max is a count of results, 0 for every one");
      } else if (o->name == "overwrite") {
        c->Overwrite = Parser::ParseBool(o->value);
      } else if (o->name == "keepsingle") {
        c->KeepSingle = Parser::ParseBool(o->value);
      } else {
        p.Failf(o->pos, "unknown selfjoin option {}", o->name);
      }
      continue;
    }
    Token t = p.Next();
    if (t.Kind == Kind::Comma) continue;
    if (!IsName(t)) p.Failf(t.Pos, "unexpected {} in selfjoin", t.String());
    p.KeptName(t.Text);
    c->Fields.push_back(std::string(t.Text));
  }
  if (c->Fields.empty()) p.Fail(w.Pos, "selfjoin needs the fields to join on");
  return c;
}

}  // namespace orvanel::spl
