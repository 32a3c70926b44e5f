// Helpers the files of the SQL builder share; not for other packages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/error.h"
#include "internal/chsql/builder.h"
#include "internal/spl/timemod.h"

namespace orvanel::chsql {

// ---- quoting (quote.cpp) ----
std::string q(std::string_view name);
std::string lit(std::string_view text);
std::string ts(absl::Time t);
// Whether ClickHouse's calendar reads t (1900 to 2299): it compares any
// time exactly but clamps one outside when it adds to it or cuts it.
bool calendarHolds(absl::Time t);
// The zone's offset in seconds (Int64) at the milliseconds ms (an integer
// expression), as the engine's zone data gives it for any year. With wall,
// ms is a wall time read as UTC, and the answer the instant in milliseconds
// absl's FromCivil makes of it (a repeated one by the offset before the
// change, one in a gap the change's instant).
std::string zoneOffsetOf(const std::string& ms, absl::TimeZone zone, bool wall = false);
// The shortest text that reads back as v ("%v"); NaN and infinities refused.
base::Result<std::string> num(double v);
bool finite(std::string_view text);
std::string likeEscape(std::string_view text, bool wildcard);
std::string likePattern(std::string_view text);
std::string substringPattern(std::string_view text);
// Four blanks before the text and after every line break in it.
std::string indent(std::string_view text);
// The text for the "%q" of messages.
std::string Q(std::string_view text);

// ---- numbers and kinds (eval.cpp) ----
// A text's NULL: a column of no value with a type.
inline constexpr std::string_view kTextNull = "CAST(NULL AS Nullable(String))";
// The events' SELECT at the base of every statement; ReadNamedPaths finds it.
inline constexpr std::string_view kEventsHead =
    "SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`";
// A number's NULL, typed likewise (typedNone leaves it as it is).
inline constexpr std::string_view kNullNumber = "CAST(NULL AS Nullable(Float64))";
// X typed by its kind where it may be a NULL of no type (a NULL no CAST
// types is among its values): ClickHouse aggregates one to a column it
// fails to sort by a group under a LIMIT ("Size of permutation doesn't
// match size of column").
std::string typedNone(const std::string& x, Kind k);
// The type a boolean a branch picked keeps in a Dynamic, until the eval
// that stores it makes it 1 or 0 (normalizedBool).
inline constexpr std::string_view kDynamicBool = "'Nullable(Bool)'";
std::string normalizedBool(const std::string& x, Kind k);
// Whether an event's value (a Dynamic) holds a number, not a text.
std::string holdsNumber(const std::string& x);
// A text (a String column or expression) read as the engine's ToNumber
// reads it, NULL where it reads no number.
std::string textToNumber(const std::string& text);
// A text's ORDER BY item (a tuple, ordered ascending with NULLS LAST or
// descending with NULLS FIRST): present values after absent ones, numbers
// (read as for ordering: nothing trimmed, NaN and the infinities numbers)
// before the texts that read none, those by their text. value: the key
// itself where the text is its toString (a Dynamic), else empty.
std::string textOrder(const std::string& text, const std::string& value);
// The text without the blanks (Unicode white space) at either end.
std::string trimBlanks(const std::string& text);
bool plainDecimal(std::string_view text);
std::string numberSQL(std::string_view text);
std::string numOf(const std::string& x, Kind k);
// The order of events where no step gave one: a total order.
std::vector<OrderKey> EventsOrder();
std::string strOf(const std::string& x, Kind k);
// A % B as the engine's remainder (C's fmod), both numbers already.
std::string remainderOf(const std::string& a, const std::string& b);
// Whether a text (or a pattern of * wildcards) holds a character that no
// number's text holds, with an exponent (ClickHouse's) or without (the
// engine's): no number's text equals or matches it in either form, so
// ClickHouse's own text of a number (toString, cheaper) compares as the
// engine's. A long list of ORs stays short.
bool FarFromNumbers(std::string_view text);
// ClickHouse's own text of a value (toString of a number or an event's
// value, which may hold an exponent), where it answers as the engine's.
std::string clickhouseText(const std::string& x, Kind k);
std::string strOrNull(const std::string& x, Kind k);
std::string boolOf(const std::string& x, Kind k);
std::string strKeepNull(const std::string& x, Kind k);
// X as a Dynamic that keeps a number a number and a text a text (NULL
// stays NULL): the one column of a field that holds both.
std::string dynamicOf(const std::string& x, Kind k);
// A plain String whatever the column's type, NULL as '': for JSON and XML.
std::string strTyped(const std::string& x, Kind k);
std::string negate(const std::string& n);
// dedup's key part of a value (sort.cpp): a multivalue by its text, its
// values joined with commas, as the engine keys it.
std::string dedupKey(const std::string& x, Kind k);
// The items that key a value as the engine's groups do, by its text: -0
// and 0 apart, where ClickHouse's equality makes them one (a window's
// partition, a comparison; a hash, as LIMIT BY's, keeps them apart).
std::string keyItems(const std::string& x, Kind k);
// Whether the number x is 0 rather than -0 (0 for any other number).
std::string signOfZero(const std::string& x);
// A group's key as ORDER BY items, each in direction d: ClickHouse ties a
// group of -0 with one of 0, the engine puts -0 first.
std::string groupOrder(const std::string& x, Kind k, std::string_view d = "");
// A slot that orders the groups of num (a group's number, NULL for a text)
// and key (its text) as the engine compares them, among the groups of the
// same within; a key of numbers beside texts orders by its slot, then key.
std::string numberSlot(const std::string& num, const std::string& key, const std::vector<std::string>& within);
// The key as the group holds it: its number if it has one, else its text.
std::string typedKey(const std::string& num, const std::string& key, const std::string& name);

// ---- texts (functions.cpp) ----
// The text x (a String expression) in lower or upper case as the engine
// maps it: one character to one, by Unicode's simple mappings.
std::string CaseMapped(const std::string& x, bool upper);

// ---- multivalues (multivalue.cpp) ----
std::string jsonValues(const std::string& s);
std::string dynamicValues(const std::string& x);
// (notEmpty(A) AND NOT arrayExists(E -> D, A)) for "!=", else
// arrayExists(E -> D, A); cmp gives D for an operator.
template <typename Cmp>
auto anyValue(const std::string& a, std::string_view op, std::string_view e, Cmp cmp)
    -> decltype(cmp(op)) {
  if (op == "!=") {
    auto d = cmp("=");
    if (!d) return d;
    return "(notEmpty(" + a + ") AND NOT arrayExists(" + std::string(e) + " -> " + *d + ", " + a +
           "))";
  }
  auto d = cmp(op);
  if (!d) return d;
  return "arrayExists(" + std::string(e) + " -> " + *d + ", " + a + ")";
}
// The value list of a dynamic `fields` path with array steps ("a{}.b"), or
// none when the path has no such steps. prefix is the alias and a dot, or
// empty.
std::optional<std::string> arrayPath(std::string_view prefix, std::string_view path);

// ---- spath (spath.cpp, spathxml.cpp) ----
// The value at the path of a JSON text, or every value with {}.
Compiled jsonPath(const std::string& t, const std::vector<spl::PathStep>& steps);
Compiled xmlPath(const std::string& t, const std::vector<spl::PathStep>& steps);
std::string isXML(const std::string& t);
std::string xmlTrim(const std::string& t);
// The value text of element content x.
std::string xmlText(const std::string& x);
// The (name, value) pairs of an XML text, Array(Tuple(String, String)).
std::string xmlPairs(const std::string& s);
// The JSON object of the pairs that the column x holds.
std::string xmlObject(const std::string& x);

// ---- shards (shards.cpp) ----
// name, parameters (with their parentheses, or empty), arguments.
std::tuple<std::string, std::string, std::string> splitCall(std::string_view call);

}  // namespace orvanel::chsql

namespace orvanel::chsql {

// "*", " REPLACE (...)" when items replace columns, ", ..." for new ones.
std::string selectList(const std::vector<std::string>& replace,
                       const std::vector<std::string>& append);

// ---- summaries (summary.cpp, search.cpp) ----
std::string rangesCond(std::string_view column, const std::vector<TimeRange>& ranges);
std::string partsCond(const std::vector<FillPart>& parts);
// A select item split at its last " AS ": expression and alias.
std::pair<std::string, std::string> splitAlias(std::string_view item);

// The literal text of an argument that must be written as one.
base::Result<std::string> constString(std::string_view func, const CompiledArg& a);
// One kind for the values of if, case, nullif and coalesce.
std::pair<std::vector<std::string>, Kind> unify(const std::vector<CompiledArg>& values);
// The strftime format with its specifiers in ClickHouse's spelling.
std::string timeFormat(std::string_view format);
// The first directive of a strftime format that formatDateTime cannot write
// as the engine does, if any.
std::optional<std::string> unwritableDirective(std::string_view format);
// The time X after one step of a relative modifier, read in zone z.
std::string relStep(const std::string& x, const spl::RelStep& step, const std::string& z);
base::Result<Compiled> tostringFormat(const CompiledArg& x, const CompiledArg& format);
base::Result<Compiled> tonumberBase(const CompiledArg& x, const CompiledArg& base);
// toInt64 of the number N, NULL when N is NULL or not finite.
std::string intOf(const std::string& n);
// Every field name the expression reads.
void fieldRefs(const spl::Expr* e, std::set<std::string>& names);
// The output names of aggregations.
std::vector<std::string> outputNames(const std::vector<spl::Agg>& aggs);
// Whether a and b name the same field, or one is a path inside the other.
bool PathOverlaps(std::string_view a, std::string_view b);
// Whether the expression calls random(): ClickHouse gives every rand() of a
// level one value.
bool CallsRandom(const spl::Expr* e);
// Whether an expression reading these fields may join a level writing
// those, and its depth of references to them.
std::optional<int> JoinDepth(const std::set<std::string>& reads,
                             const std::vector<Builder::OpenLevel::Written>& written);

}  // namespace orvanel::chsql
