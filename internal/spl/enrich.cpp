// Enrichment and summary commands: ioc, iplocation, fieldsummary, from.

#include "internal/spl/commands_internal.h"
#include "internal/spl/wildcard.h"

namespace orvanel::spl {

namespace {

// Reads the arguments of four commands into command objects, and holds two helpers that give the
// stored lists their meaning. The parse functions pull tokens from the shared parser until the
// command ends; checks that need the whole command come after that. IocP stores type names in
// lower case, hash included, and IocTypeSet turns such a list into concrete types. An empty field
// list from FieldsummaryP is what Covers reads as every field but _raw. The order of this array is
// the order IocTypeSet returns.
constexpr std::string_view kIocTypes[] = {"ip", "cidr", "domain", "url",
                                          "md5", "sha1", "sha256", "email"};

// Adds the comma-separated names of text to the list, each once.
void AddNames(Parser& p, std::vector<std::string>& list, std::string_view text, int64_t pos) {
  // Blanks around a piece go and empty pieces are skipped without an error, so "a,, b" gives a and
  // b. The ban on * holds for types and feeds too, since they also come through here.
  for (std::string_view piece : SplitComma(text)) {
    piece = TrimBlanks(piece);
    if (piece.empty()) continue;
    if (piece.find('*') != std::string_view::npos) {
      p.Failf(pos, "ioc takes field names without wildcards: {}", piece);
    }
    if (std::find(list.begin(), list.end(), piece) == list.end()) list.emplace_back(piece);
  }
}

}  // namespace

std::vector<std::string> IocTypeSet(const std::vector<std::string>& names) {
  // The views point at literals and kIocTypes, not at l, which is gone after each turn of the
  // loop.
  std::vector<std::string_view> set;
  for (const auto& n : names) {
    std::string l = Lower(TrimBlanks(n));
    if (l == "ip") {
      set.push_back("ip");
      set.push_back("cidr");
    } else if (l == "hash") {
      set.push_back("md5");
      set.push_back("sha1");
      set.push_back("sha256");
    } else {
      // A name that matches nothing adds nothing; IocP refuses such names at parse time.
      for (auto t : kIocTypes) {
        if (t == l) set.push_back(t);
      }
    }
  }
  // Walking kIocTypes instead of set gives a fixed order without duplicates: {"hash", "ip", "md5"}
  // comes out as ip, cidr, md5, sha1, sha256.
  std::vector<std::string> out;
  for (auto t : kIocTypes) {
    if (std::find(set.begin(), set.end(), t) != set.end()) out.emplace_back(t);
  }
  return out;
}

bool FieldsummaryCmd::Covers(std::string_view field) const {
  // Once patterns are given they decide alone, so _raw gets no special treatment below.
  if (Fields.empty()) return field != "_raw";
  for (const auto& f : Fields) {
    if (WildcardMatch(f, field)) return true;
  }
  return false;
}

CommandPtr IocP(Parser& p, bool in, const Token& w) {
  auto c = p.New<IocCmd>();
  // The list that a name after a comma continues. In the tokens type=ip , url src the comma sends
  // url to Types, while src, with no comma before it, goes to Fields.
  std::vector<std::string>* current = nullptr;
  bool after_comma = false;
  while (!p.PeekAtEnd(in)) {
    if (auto o = p.ReadOption()) {
      after_comma = false;
      const std::string_view n = o->name;
      if (n == "field" || n == "fields") {
        AddNames(p, c->Fields, o->value, o->pos);
        current = &c->Fields;
      } else if (n == "type" || n == "types") {
        AddNames(p, c->Types, Lower(o->value), o->pos);
        current = &c->Types;
      } else if (n == "feed" || n == "feeds") {
        AddNames(p, c->Feeds, o->value, o->pos);
        current = &c->Feeds;
      } else if (n == "min_confidence") {
        int64_t v;
        // ParseInt64 is tested first so that v is compared only after it was set. Both 0 and 100
        // pass.
        if (!ParseInt64(o->value, &v) || v < 0 || v > 100) {
          p.Failf(o->pos, "ioc min_confidence is a whole number from 0 to 100, got {}",
                  Q(o->value));
        }
        c->MinConfidence = v;
        // This option takes one value, so a name after a following comma falls back to Fields.
        current = nullptr;
      } else if (n == "prefix") {
        c->Prefix = o->value;
        current = nullptr;
      } else if (n == "only") {
        c->Only = Parser::ParseBool(o->value);
        current = nullptr;
      } else {
        p.Failf(o->pos, "unknown ioc option {}", n);
      }
      continue;
    }
    Token t = p.Next();
    if (t.Kind == Kind::Comma) {
      after_comma = true;
      continue;
    }
    if (!IsName(t)) p.Failf(t.Pos, "unexpected {} in ioc", t.String());
    if (after_comma && current != nullptr) {
      AddNames(p, *current, current == &c->Types ? Lower(t.Text) : t.Text, t.Pos);
    } else {
      AddNames(p, c->Fields, t.Text, t.Pos);
      current = &c->Fields;
    }
    after_comma = false;
  }
  // The stored names carry no positions, so a bad one is reported at w. hash passes although
  // kIocTypes lacks it.
  for (const auto& t : c->Types) {
    if (t == "hash" || std::find(std::begin(kIocTypes), std::end(kIocTypes), t) !=
                           std::end(kIocTypes)) {
      continue;
    }
    p.Failf(w.Pos, "ioc type {}: one of ip, cidr, domain, url, hash, md5, sha1, sha256, email",
            t);
  }
  return c;
}

CommandPtr IplocationP(Parser& p, bool in, const Token& w) {
  auto c = p.New<IplocationCmd>();
  auto handle = [&](const Parser::Option& o) {
    if (o.name == "prefix") {
      c->Prefix = o.value;
    } else if (o.name == "allfields") {
      c->AllFields = Parser::ParseBool(o.value);
    } else if (o.name == "lang") {
      p.Fail(o.pos,
             "iplocation option lang is not supported yet: the names are the database's English "
             "ones");
    } else {
      p.Failf(o.pos, "unknown iplocation option {}", o.name);
    }
  };
  const OptionFn handler = handle;
  auto [field, as] = FieldAs(p, "iplocation", in, w.Pos, &handler);
  // FieldAs accepts AS for its other callers, so it has to be refused here.
  if (!as.empty()) p.Fail(w.Pos, "iplocation takes no AS: use prefix= to name its fields");
  c->Field = std::move(field);
  return c;
}

CommandPtr FieldsummaryP(Parser& p, bool in, const Token&) {
  auto c = p.New<FieldsummaryCmd>();
  c->Fields = TotalsFields(p, "fieldsummary", in, [&](const Parser::Option& o) {
    if (o.name != "maxvals") p.Failf(o.pos, "unknown fieldsummary option {}", o.name);
    c->MaxVals = p.IntOption(o.name, o.value, o.pos);
    if (c->MaxVals < 0) p.Fail(o.pos, "fieldsummary maxvals cannot be negative");
  });
  return c;
}

CommandPtr FromP(Parser& p, bool in, const Token& w) {
  auto c = p.New<FromCmd>();
  while (!p.PeekAtEnd(in)) {
    auto o = p.ReadOption();
    if (!o) {
      const Token& t = p.Peek();
      // o is dereferenced right below, so this branch relies on Failf not returning.
      p.Failf(t.Pos, "from takes summary=<name> and span=<span>, found {}", t.String());
    }
    if (o->name == "summary") {
      c->Summary = o->value;
    } else if (o->name == "span") {
      c->Span = o->value;
    } else {
      p.Failf(o->pos, "unknown from option {}; from reads summary=<name>", o->name);
    }
  }
  // Tested after the loop, so summary= and span= can come in either order.
  if (c->Summary.empty()) p.Fail(w.Pos, "from needs summary=<name>, the summary to read");
  return c;
}

}  // namespace orvanel::spl
