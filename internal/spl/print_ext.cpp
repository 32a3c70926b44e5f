// The printed forms of the records of commands.h. Values print as stored;
// free-text values in quoted form, names, spans and counts bare.
#include <fmt/format.h>

#include "internal/spl/commands_internal.h"
#include "internal/spl/printer.h"
#include "internal/spl/vocabulary.h"

namespace orvanel::spl {

namespace {

// An empty list gives an empty string, and a single item gives that item with no separator, so
// callers need no special case for either.
std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  return fmt::format("{}", fmt::join(v, sep));
}
std::string Bool(bool b) { return b ? "true" : "false"; }
std::string Quoted(std::string_view s) { return base::Quote(s); }
// The result starts with a space, so callers append it straight after their last option. Format
// prints the nested pipeline in full, which makes printing recursive for subsearches inside
// subsearches.
std::string Sub(const Pipeline& p) { return " [" + Format(p) + "]"; }

std::string LookupFields(const std::vector<LookupField>& fs) {
  std::vector<std::string> parts;
  for (const auto& f : fs) {
    PrintName(f.Lookup);
    PrintName(f.Local);
    parts.push_back(f.String());
  }
  return Join(parts, ", ");
}

// Puts each pipeline in its own brackets, separated by one space: two pipelines A and B give "[A]
// [B]". Unlike Sub, the result has no leading space, so the caller supplies it.
std::string Datasets(const std::vector<Pipeline>& ds) {
  std::vector<std::string> parts;
  for (const auto& d : ds) parts.push_back("[" + Format(d) + "]");
  return Join(parts, " ");
}

// Zero or negative limits are left out. Each printed limit brings its own leading space, so (30,
// 0) gives " maxtime=30" and (0, 0) gives an empty string that can be concatenated without leaving
// a stray gap.
std::string Limits(int64_t max_time, int64_t max_out) {
  std::string out;
  if (max_time > 0) out += fmt::format(" maxtime={}", max_time);
  if (max_out > 0) out += fmt::format(" maxout={}", max_out);
  return out;
}

// Turns one command record into text by double dispatch: the command's Accept picks the Visit
// overload, which builds the whole text locally and hands it to Put once. Put appends to the
// caller's string and sets handled, the flag FormatExt returns. An overload added here must also
// end in Put, or its command is reported as not printed. Options equal to the value tested in the
// code are mostly omitted, which keeps the text short.
class ExtPrinter final : public Visitor {
 public:
  explicit ExtPrinter(std::string& out) : o_(out) {}
  bool handled = false;

  // ---- everyday ----
  void Visit(const TailCmd& c) override { Put(fmt::format("tail {}", c.N)); }
  void Visit(const ReverseCmd&) override { Put("reverse"); }
  void Visit(const AddinfoCmd&) override { Put("addinfo"); }
  void Visit(const RegexCmd& c) override {
    Put("regex " + PrintName(c.Field) + (c.Negate ? "!=" : "=") + Quoted(c.Regex));
  }
  void Visit(const MakeresultsCmd& c) override {
    Put(fmt::format("makeresults count={}{}", c.Count, c.Annotate ? " annotate=true" : ""));
  }
  void Visit(const EventcountCmd& c) override {
    std::string s = "eventcount";
    for (const auto& ix : c.Indexes) s += " index=" + ix;
    if (!c.Summarize) s += " summarize=false";
    Put(s);
  }
  void Visit(const AddtotalsCmd& c) override {
    std::string s = "addtotals row=" + Bool(c.Row) + " col=" + Bool(c.Col);
    // The label text is printed only together with its label field; with an empty LabelField,
    // neither appears.
    if (!c.LabelField.empty()) s += " labelfield=" + PrintName(c.LabelField) + " label=" + Quoted(c.Label);
    if (c.FieldName != "Total") s += " fieldname=" + Quoted(PrintName(c.FieldName));
    if (!c.Fields.empty()) s += " " + PrintNames(c.Fields, ", ");
    Put(s);
  }
  void Visit(const AddcoltotalsCmd& c) override {
    std::string s = "addcoltotals";
    if (!c.LabelField.empty()) s += " labelfield=" + PrintName(c.LabelField) + " label=" + Quoted(c.Label);
    if (!c.Fields.empty()) s += " " + PrintNames(c.Fields, ", ");
    Put(s);
  }
  void Visit(const ConvertCmd& c) override {
    std::string s = "convert";
    if (!c.TimeFormat.empty()) s += " timeformat=" + Quoted(c.TimeFormat);
    // Conversions keep their stored order, and AS appears only for a renamed one: Func "ctime",
    // Field "_time" and As "t" give " ctime(_time) AS t", assuming PrintName leaves those names
    // bare.
    for (const auto& cv : c.Conversions) {
      s += " " + cv.Func + "(" + PrintName(cv.Field) + ")";
      if (!cv.As.empty()) s += " AS " + PrintName(cv.As);
    }
    Put(s);
  }
  void Visit(const MakemvCmd& c) override {
    std::string s = "makemv";
    // A tokenizer takes precedence: when one is set, the delimiter is not printed, so exactly one
    // of the two options appears.
    s += c.Tokenizer.empty() ? " delim=" + Quoted(c.Delim) : " tokenizer=" + Quoted(c.Tokenizer);
    if (c.AllowEmpty) s += " allowempty=true";
    Put(s + " " + PrintName(c.Field));
  }
  void Visit(const NomvCmd& c) override { Put("nomv " + PrintName(c.Field)); }
  void Visit(const StrcatCmd& c) override {
    std::string s = "strcat";
    if (c.AllRequired) s += " allrequired=true";
    // Quoting is what tells a literal from a field name in the output, so the two kinds of source
    // must go through different helpers. Order matters, since it is the order of concatenation.
    for (const auto& part : c.Sources) s += " " + (part.Literal ? Quoted(part.Value) : PrintName(part.Value));
    Put(s + " " + PrintName(c.Dest));
  }
  void Visit(const RangemapCmd& c) override {
    std::string s = "rangemap field=" + PrintName(c.Field);
    for (const auto& r : c.Ranges) s += " " + r.Name + "=" + r.Text;
    Put(s + " default=" + Quoted(c.Default));
  }
  void Visit(const DeltaCmd& c) override {
    // The output name and the step are written even when the record holds no explicit choice,
    // because the name comes from Output() and p has no condition on it.
    Put(fmt::format("delta {} AS {} p={}", PrintName(c.Field), PrintName(c.Output()), c.P));
  }
  void Visit(const AccumCmd& c) override { Put("accum " + PrintName(c.Field) + " AS " + PrintName(c.Output())); }
  void Visit(const ForeachCmd& c) override {
    // The body is already text, so it goes between the brackets as stored rather than through
    // Format.
    Put("foreach " + PrintNames(c.Fields, " ") + " [" + c.Body + "]");
  }
  void Visit(const TimewrapCmd& c) override {
    std::string s = "timewrap " + c.Span + " align=" + c.Align + " series=" + c.Series;
    if (!c.TimeFormat.empty()) s += " time_format=" + Quoted(c.TimeFormat);
    Put(s);
  }

  // ---- lookups, join, append, return, format ----
  void Visit(const LookupCmd& c) override {
    std::string s = "lookup " + c.Table + " " + LookupFields(c.Keys);
    if (!c.Outputs.empty()) {
      s += c.OutputNew ? " OUTPUTNEW " : " OUTPUT ";
      s += LookupFields(c.Outputs);
    }
    Put(s);
  }
  void Visit(const InputlookupCmd& c) override {
    std::string s = "inputlookup";
    if (c.Append) s += " append=true";
    if (c.Start > 0) s += fmt::format(" start={}", c.Start);
    if (c.Max > 0) s += fmt::format(" max={}", c.Max);
    s += " " + c.Table;
    // The filter is optional; a null Where prints no clause. It comes after the table name, while
    // the other options come before it.
    if (c.Where) s += " where " + FormatSearch(c.Where);
    Put(s);
  }
  void Visit(const OutputlookupCmd& c) override {
    std::string s = "outputlookup";
    if (c.Append) s += " append=true";
    // These two flags are printed only when false, the reverse of append, which is printed only
    // when true.
    if (!c.CreateEmpty) s += " create_empty=false";
    if (!c.OverrideIfEmpty) s += " override_if_empty=false";
    if (c.Max > 0) s += fmt::format(" max={}", c.Max);
    if (!c.KeyField.empty()) s += " key_field=" + PrintName(c.KeyField);
    Put(s + " " + c.Table);
  }
  void Visit(const JoinCmd& c) override {
    std::string s = "join type=" + c.Type;
    if (!c.Overwrite) s += " overwrite=false";
    // Only 1 goes unprinted here. A Max of 0 is written as " max=0", unlike the max of
    // inputlookup, where zero is omitted.
    if (c.Max != 1) s += fmt::format(" max={}", c.Max);
    // The value of earlier is printed only when usetime is on, and then in both its states.
    if (c.UseTime) s += " usetime=true earlier=" + Bool(c.Earlier);
    if (!c.Fields.empty()) s += " " + PrintNames(c.Fields, ", ");
    Put(s + Sub(c.Pipeline));
  }
  void Visit(const AppendCmd& c) override {
    Put("append" + Limits(c.MaxTime, c.MaxOut) + Sub(c.Pipeline));
  }
  void Visit(const ReturnCmd& c) override {
    std::string s = fmt::format("return {}", c.Count);
    for (const auto& it : c.Items) {
      // Value is tested first, so an item with both Value and an alias prints as a value. For
      // Field "user", Value gives " $user", an Alias of "u" gives " u=user", and neither gives "
      // user".
      if (it.Value) {
        s += " $" + PrintName(it.Field);
      } else if (!it.Alias.empty()) {
        s += " " + PrintName(it.Alias) + "=" + PrintName(it.Field);
      } else {
        s += " " + PrintName(it.Field);
      }
    }
    Put(s);
  }
  void Visit(const FormatCmd& c) override {
    std::string s = "format";
    if (!c.MvSep.empty()) s += " mvsep=" + QuoteValue(c.MvSep);
    if (c.MaxResults > 0) s += fmt::format(" maxresults={}", c.MaxResults);
    // Separators are positional, so an empty one is still quoted and printed; skipping it would
    // shift those after it.
    for (const auto& sep : c.Seps) s += " " + Quoted(sep);
    if (!c.EmptyStr.empty()) s += " emptystr=" + QuoteValue(c.EmptyStr);
    Put(s);
  }

  // ---- combining ----
  void Visit(const AppendcolsCmd& c) override {
    // The explicit std::string is needed because both operands would otherwise be C strings, which
    // cannot be joined with +.
    Put(std::string("appendcols") + (c.Override ? " override=true" : "") +
        Limits(c.MaxTime, c.MaxOut) + Sub(c.Pipeline));
  }
  void Visit(const AppendpipeCmd& c) override {
    std::vector<std::string> parts;
    // Prints the stages one by one through FormatCommand and joins them with a pipe, instead of
    // using Sub. Two stages "tail 5" and "reverse" give "appendpipe [tail 5 | reverse]".
    for (const auto& cmd : c.Pipeline.Commands) parts.push_back(FormatCommand(*cmd));
    Put("appendpipe [" + Join(parts, " | ") + "]");
  }
  void Visit(const UnionCmd& c) override {
    Put("union" + Limits(c.MaxTime, c.MaxOut) + " " + Datasets(c.Datasets));
  }
  void Visit(const MultisearchCmd& c) override { Put("multisearch " + Datasets(c.Datasets)); }
  void Visit(const SelfjoinCmd& c) override {
    std::string s = "selfjoin";
    if (!c.Overwrite) s += " overwrite=false";
    if (c.Max != 1) s += fmt::format(" max={}", c.Max);
    if (c.KeepSingle) s += " keepsingle=true";
    Put(s + " " + PrintNames(c.Fields, ", "));
  }

  // ---- baseline, enrichment, summaries ----
  void Visit(const BaselineCmd& c) override {
    // Words are collected without spaces and joined at the end, so optional ones can be skipped
    // freely.
    std::vector<std::string> w{"baseline"};
    // A named model replaces the mode, field and by clause, none of which is printed with it. The
    // options further down apply to both forms.
    if (!c.Model.empty()) {
      w.push_back("model=" + c.Model);
    } else {
      if (c.Mode == "band") {
        // Band mode prints an aggregation, passed as a list of one, where the other modes print
        // the mode word followed by a field.
        w.push_back(FormatAggs({c.Agg}));
      } else {
        w.push_back(c.Mode);
        w.push_back(PrintName(c.Field));
      }
      w.push_back("by");
      w.push_back(PrintNames(c.By, ", "));
    }
    auto num = [](double v) { return base::FormatFloat(v, 'g', -1); };
    if (!c.Span.empty()) w.push_back("span=" + c.Span);
    if (!c.Season.empty()) w.push_back("season=" + c.Season);
    if (c.Weeks > 0) w.push_back(fmt::format("weeks={}", c.Weeks));
    if (!c.Sensitivity.empty()) w.push_back("sensitivity=" + c.Sensitivity);
    if (c.Threshold > 0) w.push_back("threshold=" + num(c.Threshold));
    if (c.Factor > 0) w.push_back("factor=" + num(c.Factor));
    if (!c.Direction.empty()) w.push_back("direction=" + c.Direction);
    // A separate flag decides here, so a minimum volume of 0 can still be printed; threshold and
    // factor treat 0 as unset.
    if (c.HasVolume) w.push_back("min_volume=" + num(c.MinVolume));
    if (!c.Warmup.empty()) w.push_back("warmup=" + c.Warmup);
    if (c.MaxEntities > 0) w.push_back(fmt::format("max_entities={}", c.MaxEntities));
    if (c.Entities > 0) w.push_back(fmt::format("entities={}", c.Entities));
    if (!c.Recent.empty()) w.push_back("recent=" + c.Recent);
    if (c.Only) w.push_back("only=true");
    if (c.Summary) w.push_back("summary=true");
    Put(Join(w, " "));
  }
  void Visit(const IocCmd& c) override {
    std::string s = "ioc";
    if (c.Prefix != "ioc_") s += " prefix=" + Quoted(c.Prefix);
    if (!c.Types.empty()) s += " type=" + Join(c.Types, ",");
    if (c.MinConfidence > 0) s += fmt::format(" min_confidence={}", c.MinConfidence);
    // Feeds are joined first and quoted as one value, so "a" and "b" share a single pair of
    // quotes. Types are joined the same way but stay bare.
    if (!c.Feeds.empty()) s += " feed=" + Quoted(Join(c.Feeds, ","));
    if (c.Only) s += " only=true";
    if (!c.Fields.empty()) s += " " + PrintNames(c.Fields, " ");
    Put(s);
  }
  void Visit(const IplocationCmd& c) override {
    std::string s = "iplocation";
    if (!c.Prefix.empty()) s += " prefix=" + Quoted(c.Prefix);
    if (c.AllFields) s += " allfields=true";
    Put(s + " " + PrintName(c.Field));
  }
  void Visit(const FieldsummaryCmd& c) override {
    std::string s = fmt::format("fieldsummary maxvals={}", c.MaxVals);
    if (!c.Fields.empty()) s += " " + PrintNames(c.Fields, " ");
    Put(s);
  }
  void Visit(const FromCmd& c) override {
    Put("from summary=" + c.Summary + (c.Span.empty() ? "" : " span=" + c.Span));
  }

  // ---- transaction ----
  void Visit(const TransactionCmd& c) override {
    std::vector<std::string> w{"transaction"};
    if (!c.Fields.empty()) w.push_back(PrintNames(c.Fields, ", "));
    if (c.MaxSpan.count() > 0) w.push_back("maxspan=" + TxnSpan(c.MaxSpan));
    if (c.MaxPause.count() > 0) w.push_back("maxpause=" + TxnSpan(c.MaxPause));
    // Any value other than 1000 is printed, including 0, whereas a zero span or pause is left out.
    if (c.MaxEvents != 1000) w.push_back(fmt::format("maxevents={}", c.MaxEvents));
    if (c.StartsWith) w.push_back("startswith=" + c.StartsWith->String());
    if (c.EndsWith) w.push_back("endswith=" + c.EndsWith->String());
    if (c.KeepEvicted) w.push_back("keepevicted=true");
    // A true MvList covers the option by itself, so the field list is consulted only when it is
    // false. That list is joined by commas without spaces and passed to QuoteValue as one value.
    if (c.MvList) {
      w.push_back("mvlist=true");
    } else if (!c.MvListFields.empty()) {
      w.push_back("mvlist=" + QuoteValue(PrintNames(c.MvListFields, ",")));
    }
    if (!c.Connected) w.push_back("connected=false");
    Put(Join(w, " "));
  }

 private:
  void Put(const std::string& s) {
    o_ += s;
    handled = true;
  }
  // A reference to the caller's string, which must outlive the printer. Text is appended, so
  // whatever the string already holds is kept.
  std::string& o_;
};

}  // namespace

// Returns true once a Visit overload above has appended the command's text to out. For a command
// with no overload here, handled keeps its initial false and this printer adds nothing, so the
// caller can tell that the text has to come from elsewhere.
bool FormatExt(const Command& c, std::string& out) {
  ExtPrinter p(out);
  c.Accept(p);
  return p.handled;
}

}  // namespace orvanel::spl
