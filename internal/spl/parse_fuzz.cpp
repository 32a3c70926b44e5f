// libFuzzer target over Parse. Checks, for every input:
//   - no crash, no hang (the sanitizers and libFuzzer's timeouts);
//   - an accepted tree passes CheckDepth, so the printers and every recursive
//     walker downstream are safe with it;
//   - no accepted command prints an empty field name (it would reach
//     ClickHouse as an empty identifier);
//   - the printed form is a fixed point: Format(Parse(Format(p))) == Format(p)
//     whenever the printed text parses again, and it must parse again when
//     the input is plain printable ASCII without quotes. (The printer is for
//     display: it drops quotes around names, escapes control characters the
//     lexer does not unescape, prints a numeric first field of sort, top and
//     dedup where the parser reads a count, and glues a field ending in "!" to
//     its "=" (a! = b prints as a!=b), prints delta's default output name,
//     drops foreach's templates, the .csv of table names and an empty table
//     name; such trees need not read back. Nor need a tree near the nesting
//     limit: the printer wraps every AND/OR list and binary operation in
//     parentheses, and groups count as levels when the text is read again.)
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/spl/spl.h"

namespace {

using namespace orvanel;

[[noreturn]] void Die(std::string_view what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "%.*s\n--- first:\n%.*s\n--- second:\n%.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()),
               b.data());
  std::abort();
}

bool PlainText(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '"' || c == '\'' || c == '`') return false;
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c >= 0x7f) return false;
  }
  return true;
}

bool IsInt(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Whether the tree, at any depth, holds one of the forms the printer does not
// keep apart (see the top of the file).
bool IsKeywordName(std::string_view f) {
  std::string lower;
  for (char ch : f) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  return lower == "not" || lower == "and" || lower == "or" || lower == "xor" || lower == "like" ||
         lower == "in";
}

bool DisplayOnlyLoss(const spl::Node& root) {
  std::vector<const spl::Node*> stack{&root};
  while (!stack.empty()) {
    const spl::Node* n = stack.back();
    stack.pop_back();
    if (auto* s = dynamic_cast<const spl::SortCmd*>(n); s && s->Limit < 0 && !s->Keys.empty() &&
                                                         IsInt(s->Keys[0].Field)) {
      return true;
    }
    if (auto* t = dynamic_cast<const spl::TopCmd*>(n); t && IsInt(t->Fields.at(0))) return true;
    if (auto* d = dynamic_cast<const spl::DedupCmd*>(n); d && IsInt(d->Fields.at(0))) return true;
    if (auto* c = dynamic_cast<const spl::CmpExpr*>(n);
        c && c->Field.ends_with('!') && c->Op.starts_with('=')) {
      return true;
    }
    // delta's default output name delta(x) prints but does not read back;
    // foreach's templates, a table name still ending in .csv after the
    // suffix was taken off, and the empty name ".csv" alone leaves do not print.
    if (auto* d = dynamic_cast<const spl::DeltaCmd*>(n); d && d->As.empty()) return true;
    if (auto* f = dynamic_cast<const spl::ForeachCmd*>(n);
        f && f->Templates != spl::ForeachCmd().Templates) {
      return true;
    }
    if (auto* l = dynamic_cast<const spl::LookupCmd*>(n); l && (l->Table.empty() || l->Table.ends_with(".csv"))) {
      return true;
    }
    if (auto* l = dynamic_cast<const spl::InputlookupCmd*>(n); l && (l->Table.empty() || l->Table.ends_with(".csv"))) {
      return true;
    }
    if (auto* l = dynamic_cast<const spl::OutputlookupCmd*>(n); l && (l->Table.empty() || l->Table.ends_with(".csv"))) {
      return true;
    }
    // A call of a function named like a keyword (reached as "+not(x)") prints
    // as the keyword form, which reads back as the operator.
    if (auto* c = dynamic_cast<const spl::Call*>(n); c && IsKeywordName(c->Func)) return true;
    n->ForEachChild([&](const spl::Node& c) { stack.push_back(&c); });
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p1 = spl::Parse(text);
  if (!p1) {
    if (base::As<spl::ParseError>(p1.error()) == nullptr) {
      Die("a parse failed without a ParseError", text, p1.error().message());
    }
    return 0;
  }
  if (!spl::CheckDepth(*p1)) Die("an accepted tree fails CheckDepth", text, "");
  for (const auto& c : p1->Commands) {
    for (const auto& name : spl::PrintedFieldNames(*c)) {
      if (name.empty()) Die("an accepted search prints an empty field name", text, spl::FormatCommand(*c));
    }
  }
  const std::string f1 = spl::Format(*p1);
  for (const auto& c : p1->Commands) (void)spl::FormatCommand(*c);
  const bool strict = PlainText(text) && !DisplayOnlyLoss(*p1);
  auto p2 = spl::Parse(f1);
  if (!p2) {
    auto* pe = base::As<spl::ParseError>(p2.error());
    if (pe != nullptr && pe->Msg == spl::NestingMessage()) return 0;
    if (strict) Die("the printed form does not parse", f1, p2.error().message());
    return 0;
  }
  const std::string f2 = spl::Format(*p2);
  if (strict && f1 != f2) Die("the printed form is not a fixed point", f1, f2);
  return 0;
}
