#include "internal/spl/printer.h"

#include <utility>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/spl/chain.h"
#include "internal/spl/commands_internal.h"
#include "internal/spl/parse.h"

namespace orvanel::spl {

namespace {

// Where PrintedFieldNames collects, while it prints.
thread_local std::vector<std::string>* name_sink = nullptr;

}  // namespace

const std::string& PrintName(const std::string& name) {
  if (name_sink != nullptr) name_sink->push_back(name);
  return name;
}

void NoteName(const std::string& name) { PrintName(name); }

std::string PrintNames(const std::vector<std::string>& names, std::string_view sep) {
  for (const auto& n : names) PrintName(n);
  return fmt::format("{}", fmt::join(names, sep));
}

namespace {

// The printers below recurse into operands; CheckDepth has bounded that
// depth before they run. Operator chains open no level, so a chain is walked
// link by link (chain.h), never down its left operands.
void PrintPipeline(const Pipeline& p, std::string& out);
void PrintCommand(const Command& c, std::string& out);

// bare: leave out the parentheses of a binary operation (the left operand of
// an operator of the same level).
void PrintExpr(const Expr* e, std::string& out, bool bare = false) {
  if (e == nullptr) {
    out += '?';
    return;
  }
  switch (e->kind()) {
    case ExprKind::kFieldRef: {
      const auto& n = PrintName(e->As<FieldRef>()->Name);
      // A field named NOT reads as a field only where no operand can start
      // (after a tight operator); bare at the start of one it is the operator
      // (the expression reader's own test of the word, IsIdent).
      if (IsPlainIdent(n) && !EqualFoldASCII(n, "not")) {
        out += n;
      } else {
        out += '\'';
        out += n;
        out += '\'';
      }
      return;
    }
    case ExprKind::kNumLit:
      out += e->As<NumLit>()->Text;
      return;
    case ExprKind::kStrLit:
      out += base::Quote(e->As<StrLit>()->Value);
      return;
    case ExprKind::kCall: {
      auto* c = e->As<Call>();
      out += c->Func;
      out += '(';
      for (size_t i = 0; i < c->Args.size(); i++) {
        if (i > 0) out += ", ";
        PrintExpr(c->Args[i].get(), out);
      }
      out += ')';
      return;
    }
    case ExprKind::kBinary: {
      // Every node prints as "(" L " op " R ")", except that a left operand of
      // the same level as its parent loses its own parentheses.
      const ChainView chain = LeftChain(*e->As<Binary>());
      const size_t n = chain.links.size();
      auto bare_at = [&](size_t i) {
        return i + 1 < n ? SameLevel(chain.links[i].node->Op, chain.links[i + 1].node->Op) : bare;
      };
      for (size_t i = n; i-- > 0;) {
        if (!bare_at(i)) out += '(';
      }
      PrintExpr(chain.first, out);
      for (size_t i = 0; i < n; i++) {
        out += ' ';
        out += chain.links[i].node->Op;
        out += ' ';
        PrintExpr(chain.links[i].right, out);
        if (!bare_at(i)) out += ')';
      }
      return;
    }
    case ExprKind::kUnary: {
      auto* u = e->As<Unary>();
      out += u->Op;
      if (u->Op == "NOT") out += ' ';
      PrintExpr(u->X.get(), out);
      return;
    }
    case ExprKind::kSubsearchVal:
      out += '[';
      PrintPipeline(e->As<SubsearchVal>()->Pipeline, out);
      out += ']';
      return;
  }
  out += '?';
}

void PrintSearch(const SearchExpr* e, std::string& out);

void PrintTerms(const std::vector<SearchExprPtr>& terms, std::string_view sep, std::string& out) {
  out += '(';
  for (size_t i = 0; i < terms.size(); i++) {
    if (i > 0) out += sep;
    PrintSearch(terms[i].get(), out);
  }
  out += ')';
}

void PrintSearch(const SearchExpr* e, std::string& out) {
  if (e == nullptr) {
    out += '?';
    return;
  }
  switch (e->kind()) {
    case SearchKind::kTerm: {
      auto* t = e->As<TermExpr>();
      out += t->Quoted ? base::Quote(t->Value) : t->Value;
      return;
    }
    case SearchKind::kCmp: {
      auto* c = e->As<CmpExpr>();
      out += PrintName(c->Field);
      out += c->Op;
      out += c->Quoted ? base::Quote(c->Value) : c->Value;
      return;
    }
    case SearchKind::kIn: {
      auto* in = e->As<InExpr>();
      out += PrintName(in->Field);
      out += " IN (";
      out += fmt::format("{}", fmt::join(in->Values, ", "));
      out += ')';
      return;
    }
    case SearchKind::kAnd:
      PrintTerms(e->As<AndExpr>()->Terms, " AND ", out);
      return;
    case SearchKind::kOr:
      PrintTerms(e->As<OrExpr>()->Terms, " OR ", out);
      return;
    case SearchKind::kNot:
      out += "NOT ";
      PrintSearch(e->As<NotExpr>()->X.get(), out);
      return;
    case SearchKind::kSubsearch:
      out += '[';
      PrintPipeline(e->As<SubsearchExpr>()->Pipeline, out);
      out += ']';
      return;
  }
  out += '?';
}

std::string Join(const std::vector<std::string>& v) { return PrintNames(v, ", "); }
std::string Bool(bool b) { return b ? "true" : "false"; }

void PrintAggs(const std::vector<Agg>& aggs, std::string& out) {
  for (size_t i = 0; i < aggs.size(); i++) {
    const Agg& a = aggs[i];
    if (i > 0) out += ", ";
    out += a.Func;
    if (a.Expr) {
      out += "(eval(";
      PrintExpr(a.Expr.get(), out);
      out += "))";
    } else if (!a.Field.empty()) {
      out += '(';
      out += PrintName(a.Field);
      out += ')';
    }
    if (!a.Alias.empty()) {
      out += " AS ";
      out += PrintName(a.Alias);
    }
  }
}

void PrintBy(const std::vector<std::string>& by, std::string& out) {
  if (by.empty()) return;
  out += " by ";
  out += Join(by);
}

void PrintSortKeys(const std::vector<SortKey>& keys, std::string& out) {
  for (size_t i = 0; i < keys.size(); i++) {
    if (i > 0) out += ", ";
    out += keys[i].Desc ? '-' : '+';
    out += PrintName(keys[i].Field);
  }
}

// "limit=... useother=... otherstr=..." of timechart and chart, printed only
// with a split field.
void PrintSeriesOptions(int64_t limit, bool bottom, bool use_other, const std::string& other,
                        std::string& out) {
  if (limit != 10 || bottom) out += fmt::format("limit={}{} ", bottom ? "bottom" : "", limit);
  if (!(use_other && other == "OTHER")) {
    out += "useother=" + Bool(use_other) + " otherstr=" + base::Quote(other) + " ";
  }
}

class CorePrinter final : public Visitor {
 public:
  explicit CorePrinter(std::string& out) : out_(out) {}

  void Visit(const SearchCmd& c) override {
    out_ += "search ";
    bool first = true;
    auto part = [&](const std::string& s) {
      if (!first) out_ += ' ';
      out_ += s;
      first = false;
    };
    if (c.Expr) {
      std::string s;
      PrintSearch(c.Expr.get(), s);
      part(s);
    }
    if (!c.Earliest.empty()) part("earliest=" + c.Earliest);
    if (!c.Latest.empty()) part("latest=" + c.Latest);
  }
  void Visit(const WhereCmd& c) override {
    out_ += "where ";
    PrintExpr(c.Expr.get(), out_);
  }
  void Visit(const EvalCmd& c) override {
    out_ += "eval ";
    for (size_t i = 0; i < c.Assigns.size(); i++) {
      if (i > 0) out_ += ", ";
      out_ += PrintName(c.Assigns[i].Field);
      out_ += " = ";
      PrintExpr(c.Assigns[i].Expr.get(), out_);
    }
  }
  void Visit(const TableCmd& c) override { out_ += "table " + Join(c.Fields); }
  void Visit(const FieldsCmd& c) override {
    out_ += c.Remove ? "fields - " : "fields + ";
    out_ += Join(c.Fields);
  }
  void Visit(const RenameCmd& c) override {
    out_ += "rename ";
    for (size_t i = 0; i < c.Pairs.size(); i++) {
      if (i > 0) out_ += ", ";
      out_ += PrintName(c.Pairs[i].From) + " AS " + PrintName(c.Pairs[i].To);
    }
  }
  void Visit(const SortCmd& c) override {
    out_ += "sort ";
    if (c.Limit >= 0) out_ += fmt::format("{} ", c.Limit);
    PrintSortKeys(c.Keys, out_);
  }
  void Visit(const HeadCmd& c) override {
    if (!c.Expr) {
      out_ += fmt::format("head {}", c.N);
      return;
    }
    out_ += "head (";
    PrintExpr(c.Expr.get(), out_);
    out_ += ')';
    if (c.N >= 0) out_ += fmt::format(" limit={}", c.N);
    if (c.KeepLast) out_ += " keeplast=true";
    if (c.Null) out_ += " null=true";
  }
  void Visit(const DedupCmd& c) override {
    out_ += "dedup ";
    if (c.Count != 1) out_ += fmt::format("{} ", c.Count);
    out_ += Join(c.Fields);
    if (c.KeepEvents) out_ += " keepevents=true";
    if (c.KeepEmpty) out_ += " keepempty=true";
    if (c.Consecutive) out_ += " consecutive=true";
    if (!c.SortBy.empty()) {
      out_ += " sortby ";
      PrintSortKeys(c.SortBy, out_);
    }
  }
  void Visit(const TopCmd& c) override {
    // Named though they print only when they differ from the defaults.
    NoteName(c.CountField);
    NoteName(c.PercentField);
    out_ += fmt::format("{} limit={}", c.Name(), c.Limit);
    if (c.UseOther) out_ += " useother=true otherstr=" + base::Quote(c.OtherStr);
    out_ += ' ';
    out_ += Join(c.Fields);
    PrintBy(c.By, out_);
  }
  void Visit(const StatsCmd& c) override {
    out_ += "stats ";
    PrintAggs(c.Aggs, out_);
    PrintBy(c.By, out_);
  }
  void Visit(const EventstatsCmd& c) override {
    out_ += "eventstats ";
    PrintAggs(c.Aggs, out_);
    PrintBy(c.By, out_);
  }
  void Visit(const StreamstatsCmd& c) override {
    out_ += "streamstats ";
    if (!c.Current) out_ += "current=false ";
    if (c.Window > 0) {
      out_ += fmt::format("window={} ", c.Window);
      if (!c.Global) out_ += "global=false ";
    }
    if (c.AllNum) out_ += "allnum=true ";
    PrintAggs(c.Aggs, out_);
    PrintBy(c.By, out_);
  }
  void Visit(const TimechartCmd& c) override {
    out_ += "timechart ";
    if (!c.Span.empty()) out_ += "span=" + c.Span + " ";
    if (!c.By.empty()) PrintSeriesOptions(c.Limit, c.Bottom, c.UseOther, c.OtherStr, out_);
    PrintAggs(c.Aggs, out_);
    if (!c.By.empty()) out_ += " by " + PrintName(c.By);
  }
  void Visit(const ChartCmd& c) override {
    out_ += "chart ";
    if (!c.By.empty()) {
      PrintSeriesOptions(c.Limit, c.Bottom, c.UseOther, c.OtherStr, out_);
      if (!(c.UseNull && c.NullStr == "NULL")) {
        out_ += "usenull=" + Bool(c.UseNull) + " nullstr=" + base::Quote(c.NullStr) + " ";
      }
    }
    PrintAggs(c.Aggs, out_);
    if (!c.Over.empty()) out_ += " over " + PrintName(c.Over);
    if (c.Bins > 0) out_ += fmt::format(" bins={}", c.Bins);
    if (!c.By.empty()) out_ += " by " + PrintName(c.By);
  }
  void Visit(const BinCmd& c) override {
    out_ += "bin span=" + c.Span + " " + PrintName(c.Field);
    if (!c.As.empty()) out_ += " AS " + PrintName(c.As);
  }
  void Visit(const RexCmd& c) override {
    out_ += "rex field=" + PrintName(c.Field);
    if (c.Sed) {
      out_ += " mode=sed " + base::Quote(c.Regex);
      return;
    }
    out_ += " " + base::Quote(c.Regex);
    if (c.MaxMatch != 1) out_ += fmt::format(" max_match={}", c.MaxMatch);
  }
  void Visit(const FillnullCmd& c) override {
    out_ += "fillnull value=" + base::Quote(c.Value);
    if (!c.Fields.empty()) out_ += " " + Join(c.Fields);
  }
  void Visit(const SpathCmd& c) override {
    out_ += "spath input=" + PrintName(c.Input);
    if (!c.Path.empty()) out_ += " output=" + PrintName(c.OutputField()) + " path=" + c.Path;
  }
  void Visit(const MvexpandCmd& c) override {
    out_ += "mvexpand " + PrintName(c.Field);
    if (c.Limit >= 1) out_ += fmt::format(" limit={}", c.Limit);
  }
  void Visit(const GenericCmd& c) override {
    out_ += c.Cmd;
    out_ += ' ';
    out_ += fmt::format("{}", fmt::join(c.Args, " "));
  }

 private:
  std::string& out_;
};

// The printers of the other command families, asked in turn for records the
// core printer does not know (transaction; appendcols, appendpipe, union,
// multisearch, selfjoin; lookup, join, append, return, format; the everyday,
// baseline, enrichment and summary commands). Each claims a record by
// returning true.
bool PrintOther(const Command& c, std::string& out) { return FormatExt(c, out); }

void PrintCommand(const Command& c, std::string& out) {
  // Every core printer writes at least the command word; a record it does not
  // know reaches the Visitor's default, which writes nothing.
  const size_t before = out.size();
  CorePrinter core(out);
  c.Accept(core);
  if (out.size() > before) return;
  if (PrintOther(c, out)) return;
  out += c.Name();
}

void PrintPipeline(const Pipeline& p, std::string& out) {
  if (!p.Commands.empty() && dynamic_cast<const SearchCmd*>(p.Commands[0].get()) == nullptr) {
    out += "| ";
  }
  for (size_t i = 0; i < p.Commands.size(); i++) {
    if (i > 0) out += " | ";
    if (p.Commands[i]) {
      PrintCommand(*p.Commands[i], out);
    } else {
      out += '?';
    }
  }
}

}  // namespace

bool IsPlainIdent(std::string_view s) {
  if (s.empty()) return false;
  auto start = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
  };
  if (!start(s[0])) return false;
  for (unsigned char c : s) {
    if (!start(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::vector<std::string> PrintedFieldNames(const Command& c) {
  std::vector<std::string> names;
  std::vector<std::string>* outer = std::exchange(name_sink, &names);
  std::string text;
  PrintCommand(c, text);
  name_sink = outer;
  return names;
}

std::string Format(const Pipeline& p) {
  if (!CheckDepth(p)) return NestingText();
  std::string out;
  PrintPipeline(p, out);
  return out;
}

std::string FormatCommand(const Command& c) {
  if (!CheckDepth(c)) return NestingText();
  std::string out;
  PrintCommand(c, out);
  return out;
}

std::string FormatExpr(const ExprPtr& e) {
  if (e && !CheckDepth(*e)) return NestingText();
  std::string out;
  PrintExpr(e.get(), out);
  return out;
}

std::string FormatSearch(const SearchExprPtr& e) {
  if (e && !CheckDepth(*e)) return NestingText();
  std::string out;
  PrintSearch(e.get(), out);
  return out;
}

std::string FormatAggs(const std::vector<Agg>& aggs) {
  std::string out;
  PrintAggs(aggs, out);
  return out;
}

std::string FormatSortKeys(const std::vector<SortKey>& keys) {
  std::string out;
  PrintSortKeys(keys, out);
  return out;
}

}  // namespace orvanel::spl
