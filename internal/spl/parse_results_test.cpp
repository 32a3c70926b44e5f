// Every query of the fuzz seeds and of spl_bench against the result recorded
// in testdata/parse_results.txt: its printed form and a dump of its tree, or
// its error. Changes made for speed must leave all of it as it was; a change
// of the language records anew with ORVANEL_WRITE_PARSE_RESULTS=1.
#include <fstream>
#include <sstream>
#include <typeinfo>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/spl/spl.h"
#include "internal/testutil/testutil.h"

namespace orvanel::spl {
namespace {

// One line, whatever the text holds.
std::string Escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

// The node's type, the texts of expression and search nodes, and its
// children, nested in brackets.
void Dump(const Node& n, std::string& out) {
  // The mangled name without its namespaces: N7orvanel3spl8PipelineE is 8Pipeline.
  std::string_view type = typeid(n).name();
  if (type.starts_with("N7orvanel3spl") && type.ends_with("E")) type = type.substr(13, type.size() - 14);
  out += type;
  if (auto* e = dynamic_cast<const Expr*>(&n)) {
    if (auto* f = e->As<FieldRef>()) out += "{" + f->Name + "}";
    if (auto* l = e->As<NumLit>()) out += fmt::format("{{{} {}}}", l->Text, l->Value);
    if (auto* s = e->As<StrLit>()) out += "{" + s->Value + "}";
    if (auto* c = e->As<Call>()) out += "{" + c->Func + "}";
    if (auto* b = e->As<Binary>()) out += "{" + b->Op + "}";
    if (auto* u = e->As<Unary>()) out += "{" + u->Op + "}";
  }
  if (auto* s = dynamic_cast<const SearchExpr*>(&n)) {
    if (auto* t = s->As<TermExpr>()) out += fmt::format("{{{} {}}}", t->Value, t->Quoted);
    if (auto* c = s->As<CmpExpr>()) {
      out += fmt::format("{{{} {} {} {}}}", c->Field, c->Op, c->Value, c->Quoted);
    }
    if (auto* i = s->As<InExpr>()) out += fmt::format("{{{} {}}}", i->Field, fmt::join(i->Values, ","));
  }
  if (auto* c = dynamic_cast<const Command*>(&n)) out += "{" + FormatCommand(*c) + "}";
  out += "[";
  n.ForEachChild([&](const Node& child) {
    Dump(child, out);
    out += " ";
  });
  out += "]";
}

std::string Result(std::string_view q) {
  auto p = Parse(q);
  if (!p) return "error " + Escaped(p.error().message());
  std::string tree;
  Dump(*p, tree);
  return "format " + Escaped(Format(*p)) + "\ntree " + Escaped(tree);
}

std::vector<std::string> Lines(const char* relative) {
  std::ifstream in(testutil::SourcePath(relative));
  EXPECT_TRUE(in.good()) << relative;
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(ParseResults, SameAsRecorded) {
  std::vector<std::string> queries = Lines("internal/spl/testdata/parse_seeds.txt");
  for (auto& q : Lines("internal/spl/testdata/parse_bench.txt")) queries.push_back(q);
  ASSERT_GT(queries.size(), 600u);
  std::string now;
  for (const auto& q : queries) now += "query " + Escaped(q) + "\n" + Result(q) + "\n";

  const auto rec = testutil::CompareRecorded(now, "internal/spl/testdata/parse_results.txt",
                                             "ORVANEL_WRITE_PARSE_RESULTS", {"query "});
  if (rec.wrote) GTEST_SKIP() << "recorded";
  EXPECT_EQ(rec.diff, "") << "(a change meant to alter parses, or new seeds: record again with "
                             "ORVANEL_WRITE_PARSE_RESULTS=1)";
}

}  // namespace
}  // namespace orvanel::spl
