// The readers shared by the command parsers of commands.h, and the hooks by
// which the dispatcher and the printer reach those parsers and printers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/functional/function_ref.h>

#include "internal/spl/commands.h"
#include "internal/spl/parser_internal.h"

namespace orvanel::spl {

using ExtParser = CommandPtr (*)(Parser& p, bool in, const Token& word);
// The parser of a command word of commands.h (lower case), or null.
ExtParser FindExtParser(std::string_view word);
// Prints a record of commands.h; false for any other record.
bool FormatExt(const Command& c, std::string& out);

// Every field name the printers write passes through these, so that
// PrintedFieldNames sees it; the name comes back unchanged.
const std::string& PrintName(const std::string& name);
std::string PrintNames(const std::vector<std::string>& names, std::string_view sep);
// A field name of the record that does not print (an option at its default).
void NoteName(const std::string& name);

bool WordIs(const Token& t, std::string_view w);  // a word, any case
bool IsName(const Token& t);                      // a word or a string

// An option handler stores one option in the record or fails.
using OptionFn = absl::FunctionRef<void(const Parser::Option&)>;
// A handler that answers whether it took the option.
using TakeFn = absl::FunctionRef<bool(const Parser::Option&)>;

// Refuses anything before the end of the command.
void NoArgs(Parser& p, std::string_view word, bool in);
// Exactly one field.
std::string OneField(Parser& p, std::string_view word, bool in, int64_t pos);
// One field, an optional AS name, options anywhere; no handler: every option
// is unknown.
std::pair<std::string, std::string> FieldAs(Parser& p, std::string_view word, bool in,
                                            int64_t pos, const OptionFn* handler);
// A field list with options among it.
std::vector<std::string> TotalsFields(Parser& p, std::string_view word, bool in,
                                      OptionFn handler);
// Options up to the "[" of a subsearch, which stays unread.
void SubOptions(Parser& p, bool in, int64_t pos, std::string_view word, TakeFn handler);
// maxout/maxtime: a whole number of 1 or more.
int64_t SubLimit(Parser& p, const Parser::Option& o, std::string_view word,
                 std::string_view unit);
// A bracketed sub-pipeline, "[" already read at open_pos.
Pipeline SubPipeline(Parser& p, int64_t open_pos);

// Seconds of a span unit (s, sec, ..., days, and with weeks w, week,
// weeks) in any case; 0 for anything else.
int64_t SpanUnitSeconds(std::string_view unit, bool weeks);

// Number literal text: the shortest plain decimal that reads back.
std::string PlainNumber(double v);

}  // namespace orvanel::spl

namespace orvanel::spl {

// Compiles a pattern as the engines will (named groups written (?<n>...)
// taken too); gives the compiler's message, empty when it compiles.
std::string RegexError(std::string_view pattern);

// The command parsers, one per word.
CommandPtr TailP(Parser& p, bool in, const Token& w);
CommandPtr ReverseP(Parser& p, bool in, const Token& w);
CommandPtr AddinfoP(Parser& p, bool in, const Token& w);
CommandPtr RegexP(Parser& p, bool in, const Token& w);
CommandPtr MakeresultsP(Parser& p, bool in, const Token& w);
CommandPtr EventcountP(Parser& p, bool in, const Token& w);
CommandPtr AddtotalsP(Parser& p, bool in, const Token& w);
CommandPtr AddcoltotalsP(Parser& p, bool in, const Token& w);
CommandPtr ConvertP(Parser& p, bool in, const Token& w);
CommandPtr MakemvP(Parser& p, bool in, const Token& w);
CommandPtr NomvP(Parser& p, bool in, const Token& w);
CommandPtr StrcatP(Parser& p, bool in, const Token& w);
CommandPtr RangemapP(Parser& p, bool in, const Token& w);
CommandPtr DeltaP(Parser& p, bool in, const Token& w);
CommandPtr AccumP(Parser& p, bool in, const Token& w);
CommandPtr TimewrapP(Parser& p, bool in, const Token& w);
CommandPtr ForeachP(Parser& p, bool in, const Token& w);
CommandPtr LookupP(Parser& p, bool in, const Token& w);
CommandPtr InputlookupP(Parser& p, bool in, const Token& w);
CommandPtr OutputlookupP(Parser& p, bool in, const Token& w);
CommandPtr JoinP(Parser& p, bool in, const Token& w);
CommandPtr AppendP(Parser& p, bool in, const Token& w);
CommandPtr ReturnP(Parser& p, bool in, const Token& w);
CommandPtr FormatP(Parser& p, bool in, const Token& w);
CommandPtr AppendcolsP(Parser& p, bool in, const Token& w);
CommandPtr AppendpipeP(Parser& p, bool in, const Token& w);
CommandPtr UnionP(Parser& p, bool in, const Token& w);
CommandPtr MultisearchP(Parser& p, bool in, const Token& w);
CommandPtr SelfjoinP(Parser& p, bool in, const Token& w);
CommandPtr BaselineP(Parser& p, bool in, const Token& w);
CommandPtr IocP(Parser& p, bool in, const Token& w);
CommandPtr IplocationP(Parser& p, bool in, const Token& w);
CommandPtr FieldsummaryP(Parser& p, bool in, const Token& w);
CommandPtr FromP(Parser& p, bool in, const Token& w);
CommandPtr TransactionP(Parser& p, bool in, const Token& w);

}  // namespace orvanel::spl

namespace orvanel::spl {

// s without leading and trailing blanks, tabs and line breaks.
inline std::string_view TrimBlanks(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\n\r\v\f");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\n\r\v\f") - b + 1);
}

}  // namespace orvanel::spl

namespace orvanel::spl {

inline std::vector<std::string_view> SplitComma(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t c = s.find(',', start);
    out.push_back(s.substr(start, c == std::string_view::npos ? c : c - start));
    if (c == std::string_view::npos) return out;
    start = c + 1;
  }
}

}  // namespace orvanel::spl
