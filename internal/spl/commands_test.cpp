/*
 * Checks the command language from query text to record, printed form and rewritten eval. Most
 * tests are tables: a loop parses a query, then compares the printed text, the error with its byte
 * position, or the assignments a record's Eval gives. The helpers MustParse, Only and One turn a
 * query into a typed record and report a mismatch without ending the test, while the loops use
 * ASSERT where a later line would dereference a failed result. The last tests pin the vocabulary
 * and the nesting limit at its exact boundary, one level inside and one level past it.
 */
#include <deque>

#include <gtest/gtest.h>

#include "internal/spl/spl.h"

namespace orvanel::spl {
namespace {

using namespace std::chrono_literals;

// Reports a parse failure with the query and the error text, then returns an empty pipeline so
// that the calling test goes on. An ASSERT could not be used here, because it returns without a
// value and this function has one to give. Callers that index Commands must therefore check its
// size first, as Only does.
Pipeline MustParse(std::string_view q) {
  auto p = Parse(q);
  EXPECT_TRUE(p.has_value()) << q << ": " << (p ? "" : p.error().message());
  return p ? *p : Pipeline{};
}

// Gives the single command of a pipeline as a T. The reference points into a record owned by the
// pipeline, so the pipeline has to outlive it. When the count or the type is wrong the test is
// marked failed and a default record comes back, which keeps the caller's field checks well
// defined though likely to fail as well.
template <typename T>
const T& Only(const Pipeline& p) {
  // Static because a reference to it is returned; each T gets its own default record.
  static const T empty{};
  if (p.Commands.size() != 1) {
    ADD_FAILURE() << "want one command, have " << p.Commands.size();
    return empty;
  }
  // The cast gives null for a record of another class, and the failure then names the command that
  // was found instead.
  auto* c = dynamic_cast<const T*>(p.Commands[0].get());
  if (c == nullptr) {
    ADD_FAILURE() << "command is " << p.Commands[0]->Name();
    return empty;
  }
  return *c;
}

// The record of a one-command query; the pipelines stay alive for the test.
template <typename T>
const T& One(std::string_view q) {
  // A deque does not move its elements on push_back, so references from earlier calls hold while
  // later queries are added, and a test may compare two records side by side. Each T has its own
  // deque, and none is freed.
  static auto* keep = new std::deque<Pipeline>;
  keep->push_back(MustParse(q));
  return Only<T>(keep->back());
}

// Joins the assignments as "a = 1; b = 2" in the order they would run, so one string comparison
// covers field names, expressions, order and count. An eval without assignments gives the empty
// string, which the tables use for "nothing to do".
std::string Assigns(const EvalCmd& e) {
  std::string out;
  for (const auto& a : e.Assigns) {
    if (!out.empty()) out += "; ";
    out += a.Field + " = " + FormatExpr(a.Expr);
  }
  return out;
}

// Queries and their canonical printed form; every printed form parses back to
// the same text.
TEST(CommandsFormat, Table) {
  // q is the query as a user may type it and want is the one spelling the printer gives it. The
  // rows cover what the printer settles: words and enumerated values go to lower case, yes, t and
  // 1 become true, bucket becomes bin, and a search left out in front of a leading bracket is
  // written out, so "[search x | tail 5]" prints as "search [search x | tail 5]".
  struct Case {
    std::string_view q, want;
  };
  // Some defaults are printed and some are dropped: "tail" gives "tail 10", while "format
  // maxresults=0" gives plain "format". Position and commas matter too. In "return 5 $user" the 5
  // is the count, but in "return user 5" it is a field and the count stays 1. In "ioc type=ip,
  // domain src_ip" the comma makes domain a second type; without it domain is a field. The suffix
  // in "lookup geo.csv" is cut, whereas "geo.CSV" keeps its own.
  const Case cases[] = {
      // everyday
      {"| tail", "| tail 10"},
      {"| tail 0", "| tail 0"},
      {"| tail +3", "| tail 3"},
      {"| reverse", "| reverse"},
      {"| ADDINFO", "| addinfo"},
      {"| regex \"a|b\"", "| regex _raw=\"a|b\""},
      {"| regex host!=^web", "| regex host!=\"^web\""},
      {"| makeresults", "| makeresults count=1"},
      {"| makeresults count=3 annotate=YES", "| makeresults count=3 annotate=true"},
      {"| eventcount index=a index=b summarize=no",
       "| eventcount index=a index=b summarize=false"},
      {"| addtotals", "| addtotals row=true col=false"},
      {"| addtotals fieldname=Total x, y", "| addtotals row=true col=false x, y"},
      {"| addtotals col=t labelfield=l label=Sum fieldname=T a",
       "| addtotals row=true col=true labelfield=l label=\"Sum\" fieldname=\"T\" a"},
      {"| addcoltotals labelfield=n x", "| addcoltotals labelfield=n label=\"Total\" x"},
      {"| convert DUR2SEC(d), num(n) AS m", "| convert dur2sec(d) num(n) AS m"},
      {"| convert timeformat=\"%Y\" ctime(t)", "| convert timeformat=\"%Y\" ctime(t)"},
      {"| convert auto(*) AS x", "| convert auto(*) AS x"},
      {"| makemv x", "| makemv delim=\" \" x"},
      {"| makemv tokenizer=\"(\\w+)\" allowempty=1 x",
       "| makemv tokenizer=\"(\\\\w+)\" allowempty=true x"},
      {"| nomv x", "| nomv x"},
      {"| strcat a \"-\" b out", "| strcat a \"-\" b out"},
      {"| strcat allrequired=y a b out", "| strcat allrequired=true a b out"},
      {"| rangemap field=x low=0-10 high=11-100",
       "| rangemap field=x low=0-10 high=11-100 default=\"None\""},
      {"| rangemap field=x r=-5--1 default=z", "| rangemap field=x r=-5--1 default=\"z\""},
      {"| delta x", "| delta x AS delta(x) p=1"},
      {"| delta p=3 x AS d", "| delta x AS d p=3"},
      {"| accum x", "| accum x AS x"},
      {"| accum x as total", "| accum x AS total"},
      {"| foreach a, b* [eval <<FIELD>>_x = 1]", "| foreach a b* [eval <<FIELD>>_x = 1]"},
      {"| timewrap 1d series=EXACT",
       "| timewrap 1d align=end series=exact time_format=\"%Y-%m-%d\""},
      {"| timewrap align=NOW 1week", "| timewrap 1week align=now series=relative"},
      // lookups
      {"| lookup geo.csv ip OUTPUT country", "| lookup geo ip OUTPUT country"},
      {"| lookup geo.CSV ip", "| lookup geo.CSV ip"},
      {"| lookup t a, b AS c OUTPUT d", "| lookup t a, b AS c OUTPUT d"},
      {"| lookup users user AS login OUTPUTNEW dept, title AS job_title",
       "| lookup users user AS login OUTPUTNEW dept, title AS job_title"},
      {"| lookup update=true t a", "| lookup t a"},
      {"| lookup t a output b", "| lookup t a OUTPUT b"},
      {"| inputlookup start=10 max=5 hosts.csv where os=linux",
       "| inputlookup start=10 max=5 hosts where os=linux"},
      {"| inputlookup append=t strict=x t", "| inputlookup append=true t"},
      {"| outputlookup t", "| outputlookup t"},
      {"| outputlookup create_empty=no override_if_empty=0 max=0 t",
       "| outputlookup create_empty=false override_if_empty=false t"},
      {"| outputlookup append=1 max=3 key_field=k t",
       "| outputlookup append=true max=3 key_field=k t"},
      // join, append, return, format
      {"| join [search x]", "| join type=inner [search x]"},
      {"| join type=OUTER a [search x]", "| join type=outer a [search x]"},
      {"| join type=left max=0 host, port [search index=assets]",
       "| join type=left max=0 host, port [search index=assets]"},
      {"| join earlier=false a [search x]", "| join type=inner a [search x]"},
      {"| join usetime=1 earlier=f overwrite=no a [| makeresults]",
       "| join type=inner overwrite=false usetime=true earlier=false a [| makeresults count=1]"},
      {"| append maxtime=5 maxout=9 [search x | head 2]",
       "| append maxtime=5 maxout=9 [search x | head 2]"},
      {"| return", "| return 1"},
      {"| return 5 $user", "| return 5 $user"},
      {"| return Src=ip $user host", "| return 1 src=ip $user host"},
      {"| return user 5", "| return 1 user 5"},
      {"| return , 5", "| return 1 5"},
      {"| format \"(\" \"(\" \"AND\" \")\" \"OR\" \")\"",
       "| format \"(\" \"(\" \"AND\" \")\" \"OR\" \")\""},
      {"| format mvsep=OR", "| format mvsep=\"OR\""},
      {"| format maxresults=0", "| format"},
      {"| format maxresults=3 emptystr=none", "| format maxresults=3 emptystr=\"none\""},
      // combining
      {"| appendcols override=yes maxtime=30 [search x]",
       "| appendcols override=true maxtime=30 [search x]"},
      {"| appendpipe run_in_preview=false [eval x=1]", "| appendpipe [eval x = 1]"},
      {"| appendpipe [| eval x=1 | stats count]", "| appendpipe [eval x = 1 | stats count]"},
      {"| union [search a], [search b]", "| union [search a] [search b]"},
      {"| union maxout=500 [search a] [search b]", "| union maxout=500 [search a] [search b]"},
      {"| multisearch [search a | bucket _time span=1h] [search b]",
       "| multisearch [search a | bin span=1h _time] [search b]"},
      {"| selfjoin id", "| selfjoin id"},
      {"| selfjoin max=0 keepsingle=true id, host", "| selfjoin max=0 keepsingle=true id, host"},
      {"| selfjoin overwrite=0 max=2 id", "| selfjoin overwrite=false max=2 id"},
      // baseline
      {"| baseline by user", "| baseline count by user"},
      {"| baseline dc(dest) by user, host span=15m sensitivity=HIGH",
       "| baseline dc(dest) by user, host span=15m sensitivity=high"},
      {"| baseline rare country by user entities=5", "| baseline rare country by user entities=5"},
      {"| baseline , rare country by user", "| baseline rare country by user"},
      {"| baseline model=login-burst only=true recent=1h",
       "| baseline model=login-burst recent=1h only=true"},
      {"| baseline count(x) by user", "| baseline count(x) by user"},
      {"| baseline avg(b) by u by h min_volume=0 direction=Spikes threshold=3.5 factor=2",
       "| baseline avg(b) by u, h threshold=3.5 factor=2 direction=up min_volume=0"},
      {"| baseline sum(b) by u season=WEEK weeks=4 warmup=2d max_entities=9 summary=yes",
       "| baseline sum(b) by u season=week weeks=4 warmup=2d max_entities=9 summary=true"},
      {"| baseline count by u min_volume=1e15", "| baseline count by u min_volume=1e+15"},
      // enrichment and summaries
      {"| ioc", "| ioc"},
      {"| ioc type=ip, domain src_ip", "| ioc type=ip,domain src_ip"},
      {"| ioc type=ip domain src_ip", "| ioc type=ip domain src_ip"},
      {"| ioc type=Hash", "| ioc type=hash"},
      {"| ioc type=ip,hash min_confidence=50 src_ip dest_ip",
       "| ioc type=ip,hash min_confidence=50 src_ip dest_ip"},
      {"| ioc feed=a,b src_ip", "| ioc feed=\"a,b\" src_ip"},
      {"| ioc prefix=\"\" x", "| ioc prefix=\"\" x"},
      {"| ioc prefix=ioc_ src_ip", "| ioc src_ip"},
      {"| ioc min_confidence=0 only=t src_ip src_ip", "| ioc only=true src_ip"},
      {"| iplocation allfields=true src_ip", "| iplocation allfields=true src_ip"},
      {"| iplocation prefix=geo_ src_ip", "| iplocation prefix=\"geo_\" src_ip"},
      {"| fieldsummary", "| fieldsummary maxvals=100"},
      {"| fieldsummary maxvals=0 x", "| fieldsummary maxvals=0 x"},
      {"| fieldsummary host, user*", "| fieldsummary maxvals=100 host user*"},
      {"| from summary=a summary=b", "| from summary=b"},
      {"| from summary=s span=1h", "| from summary=s span=1h"},
      // transaction
      {"| transaction host, user maxspan=5m maxpause=30s",
       "| transaction host, user maxspan=5m maxpause=30s"},
      {"| transaction maxspan=1.5h", "| transaction maxspan=90m"},
      {"| transaction maxspan=120s maxpause=90s", "| transaction maxspan=2m maxpause=90s"},
      {"| transaction maxspan=-1 maxpause=1.5", "| transaction maxpause=1.5s"},
      {"| transaction maxspan=2d maxevents=1000", "| transaction maxspan=2d"},
      {"| transaction maxevents=0", "| transaction maxevents=0"},
      {"| transaction startswith=eval(status=200) x",
       "| transaction x startswith=eval((status = 200))"},
      {"| transaction endswith=\"action=login\"", "| transaction endswith=\"action=login\""},
      {"| transaction mvlist=t connected=no keepevicted=1",
       "| transaction keepevicted=true mvlist=true connected=false"},
      {"| transaction mvlist=\"a, b\" mvlist=c", "| transaction mvlist=\"a,b,c\""},
      {"| transaction mvlist=t mvlist=false", "| transaction mvlist=true"},
      {"[search x | transaction a] | tail 5", "search [search x | transaction a] | tail 5"},
      {"[search x | tail 5]", "search [search x | tail 5]"},
  };
  // Each row is checked twice: the query must print as want, and that text must parse and print as
  // itself. The second half catches a printer that writes something the parser reads differently,
  // such as a missing quote or a wrongly escaped backslash.
  for (const auto& c : cases) {
    auto p = Parse(c.q);
    // Fatal, because the next line dereferences p; one bad row therefore stops the rows after it.
    ASSERT_TRUE(p.has_value()) << c.q << ": " << p.error().message();
    const std::string got = Format(*p);
    // Not fatal, so a wrong spelling still goes through the second parse and shows whether it is
    // at least stable.
    EXPECT_EQ(got, c.want) << c.q;
    // delta's printed output name is for display: delta(x) does not read back.
    if (got.find("AS delta(") != std::string::npos) continue;
    auto again = Parse(got);
    ASSERT_TRUE(again.has_value()) << got << ": " << again.error().message();
    // Compares against the first printed text rather than the query, since the query may use a
    // shorter or looser spelling. For example "maxspan=1.5h" prints as "maxspan=90m", and from
    // then on the text must stay "maxspan=90m".
    EXPECT_EQ(Format(*again), got);
  }
}

// Refusals: the message and the byte position it points at.
TEST(CommandsErrors, Table) {
  // pos counts bytes from 0. In "| tail -1" the bar is 0, the word starts at 2 and "-1" at 7, so 7
  // is expected. An error at the end of input points one past the last byte: "| convert num(x) AS"
  // has 19 bytes and reports 19.
  struct Case {
    std::string_view q, msg;
    int64_t pos;
  };
  // Where an error points depends on when it is found. A missing part is blamed on the command
  // word, usually byte 2; a bad option value on the option's name. Checks that wait for the whole
  // command also fall back to the word: baseline reports a bad threshold at 22 but a bad span at
  // 2. An error inside a foreach body points at its bracket, as with "| foreach x [eval a=(]" at
  // 12, while one inside startswith=eval( points into the expression itself.
  const Case cases[] = {
      {"| tail -1", "tail expects a count of zero or more, found \"-1\"", 7},
      {"| tail 5 6", "tail takes no arguments, found \"6\"", 9},
      {"| reverse x", "reverse takes no arguments, found \"x\"", 10},
      {"| regex", "regex needs a regular expression", 2},
      {"| regex x= |", "expected a regular expression after x=, found \"|\"", 11},
      {"| regex ,", "unexpected \",\" in regex", 8},
      {"| regex \"(\"", "regex: missing ): (", 8},
      {"| makeresults count=0", "makeresults count needs one or more", 14},
      {"| makeresults 5", "makeresults takes options only, found \"5\"", 14},
      {"| makeresults data=x", "makeresults option data is not supported yet", 14},
      {"| makeresults foo=x", "unknown makeresults option foo", 14},
      {"| eventcount list_vix=1", "eventcount option list_vix is not supported yet", 13},
      {"| eventcount x", "eventcount takes options only, found \"x\"", 13},
      {"| addtotals foo=1", "unknown addtotals option foo", 12},
      {"| addcoltotals row=1", "unknown addcoltotals option row", 15},
      {"| addtotals (", "unexpected \"(\" in addtotals", 12},
      {"| convert auto(a*) AS b*c*", "convert wildcard mismatch: \"a*\" AS \"b*c*\"", 22},
      {"| convert none(x) AS y", "none() takes no AS", 21},
      {"| convert x",
       "convert expects a conversion such as auto(field) or ctime(field), found \"x\"", 10},
      {"| convert num x", "expected '(', found \"x\"", 14},
      {"| convert num(,)", "expected a field in num(), found \",\"", 14},
      {"| convert foo=1 num(x)", "unknown convert option foo", 10},
      {"| convert", "convert needs at least one conversion", 2},
      {"| convert num(x) AS", "expected a field name after AS, found end of input", 19},
      {"| makemv delim=, tokenizer=x y", "expected a value for option delim, found \",\"", 15},
      {"| makemv delim=\",\" tokenizer=x y", "makemv takes delim= or tokenizer=, not both", 2},
      {"| makemv delim=\"\" y", "makemv delim needs at least one character", 2},
      {"| makemv tokenizer=\"(\" y", "makemv tokenizer: missing ): (", 9},
      {"| makemv setsv=1 y", "makemv option setsv is not supported yet", 9},
      {"| makemv y z", "makemv takes a single field, found a second: z", 11},
      {"| makemv", "makemv needs a field", 2},
      {"| nomv", "nomv needs a field", 2},
      {"| nomv \"\"", "nomv needs a field", 2},
      {"| nomv a b", "nomv takes a single field, found a second: b", 9},
      {"| nomv (", "unexpected \"(\" in nomv", 7},
      {"| strcat a \"x\"",
       "strcat's last argument is the destination field, not a quoted string", 2},
      {"| strcat a", "strcat needs at least one source and a destination field", 2},
      {"| strcat foo=1 a b", "unknown strcat option foo", 9},
      {"| strcat a ( b", "unexpected \"(\" in strcat", 11},
      {"| rangemap field=x bad=10-1", "rangemap range bad ends below its start", 19},
      {"| rangemap field=x r=a-b", "rangemap range r needs <low>-<high> numbers, got \"a-b\"",
       19},
      {"| rangemap a=1-2", "rangemap needs field=", 2},
      {"| rangemap field=x", "rangemap needs at least one name=<low>-<high> range", 2},
      {"| rangemap x", "rangemap expects name=value pairs, found \"x\"", 11},
      {"| rangemap x= (", "expected a value for x, found \"(\"", 14},
      {"| delta x p=0", "delta p needs one or more", 10},
      {"| delta x q=0", "unknown delta option q", 10},
      {"| accum x y=1", "unknown accum option y", 10},
      {"| accum x AS", "expected a field name after AS, found end of input", 12},
      {"| timewrap align=start 1d", "timewrap align needs end or now, got \"start\"", 11},
      {"| timewrap series=x 1d", "timewrap series needs relative, exact or short, got \"x\"", 11},
      {"| timewrap", "timewrap needs a span, such as 1d or 1week", 2},
      {"| timewrap 1d 2d", "timewrap takes a single span, found a second: 2d", 14},
      {"| timewrap foo=1 1d", "unknown timewrap option foo", 11},
      // foreach
      {"| foreach x", "foreach needs a [subsearch] with the eval to run", 11},
      {"| foreach x [stats count]", "foreach runs eval only, not stats", 12},
      {"| foreach x []", "foreach needs an eval in its [subsearch]", 2},
      {"| foreach [eval a=1]", "foreach needs at least one field", 2},
      {"| foreach x [eval a=1", "unclosed '['", 12},
      {"| foreach x [eval a=\"]\"", "unclosed '['", 12},
      {"| foreach mode=singlefield x [eval a=1]",
       "foreach mode=singlefield is not supported yet", 10},
      {"| foreach foo=1 x [eval a=1]", "unknown foreach option foo", 10},
      {"| foreach x [eval a=1] y", "foreach takes no arguments, found \"y\"", 23},
      {"| foreach x ( [eval a=1]", "unexpected \"(\" in foreach", 12},
      {"| foreach x [eval a=(]", "unexpected end of input in expression", 12},
      // lookups
      {"| lookup t OUTPUT x", "lookup needs at least one field to match on", 9},
      {"| lookup t a OUTPUT", "OUTPUT needs at least one field", 13},
      {"| lookup t a outputnew", "OUTPUTNEW needs at least one field", 13},
      {"| lookup t a max=3", "unexpected \"=\" in lookup", 16},
      {"| lookup foo=1 t a", "unknown lookup option foo", 15},
      {"| lookup (", "lookup needs the table's name, found \"(\"", 9},
      {"| lookup t a AS (", "expected a field name after AS, found \"(\"", 16},
      {"| inputlookup max=-1 t", "inputlookup max is a row count, 0 or more", 14},
      {"| inputlookup t max=5", "unexpected \"max\" after the table's name", 16},
      {"| inputlookup t where earliest=-1h",
       "inputlookup's where takes field comparisons, not earliest= or latest=", 16},
      {"| inputlookup t where", "inputlookup's where needs search terms", 16},
      {"| inputlookup", "inputlookup needs the table's name", 13},
      {"| inputlookup (", "inputlookup needs the table's name, found \"(\"", 14},
      {"| inputlookup foo=1 t", "inputlookup option foo is not supported yet", 14},
      {"| outputlookup max=-1 t", "outputlookup max is a row count, 0 for every row", 15},
      {"| outputlookup max=x t", "option max needs a whole number, got \"x\"", 15},
      {"| outputlookup t x", "unexpected \"x\" after the table's name", 17},
      // join, append, return, format
      {"| join type=full a [search x]", "join type is inner, left or outer, not full", 7},
      {"| join a [search x] b", "unexpected \"b\" after the join's subsearch", 20},
      {"| join a b", "join needs a [subsearch]", 2},
      {"| join a ( [search x]", "unexpected \"(\" in join", 9},
      {"| join max=-1 [search x]", "join max is a count of rows, 0 for every matching one", 7},
      {"| join foo=1 [search x]", "join option foo is not supported yet", 7},
      {"| join [search x", "expected ']', found end of input", 16},
      {"| join []", "empty search", 8},
      {"| append maxout=0 [search x]", "append maxout is rows, at least 1", 9},
      {"| append maxtime=0 [search x]", "append maxtime is seconds, at least 1", 9},
      {"| append a [search x]", "unexpected \"a\" in append", 9},
      {"| append", "append needs a [subsearch]", 2},
      {"| append foo=1 [search x]", "append option foo is not supported yet", 9},
      {"| append [search x] y", "unexpected \"y\" after the append's subsearch", 20},
      {"| return 0", "return's count must be at least 1", 9},
      {"| return (", "unexpected \"(\" in return", 9},
      {"| format \"(\" \")\"", "format takes six quoted strings or none, not 2", 16},
      {"| format x",
       "format takes options and six quoted strings (row prefix, column prefix, column "
       "separator, column end, row separator, row end), not \"x\"",
       9},
      {"| format maxresults=-1", "format maxresults is a count of rows, 0 for every one", 9},
      {"| format foo=1", "unknown format option foo", 9},
      // combining
      {"| appendcols maxout=0 [search x]", "appendcols maxout is rows, at least 1", 13},
      {"| appendcols x [search y]", "unexpected \"x\" in appendcols", 13},
      {"| appendcols [search y] z", "unexpected \"z\" after the appendcols subsearch", 24},
      {"| appendcols foo=1 [search y]", "appendcols option foo is not supported yet", 13},
      {"| appendcols", "appendcols needs a [subsearch]", 2},
      {"| appendpipe []", "the subpipeline needs a command", 13},
      {"| appendpipe [|]", "the subpipeline needs a command", 13},
      {"| appendpipe [(x)]", "expected a command name after '|', found \"(\"", 14},
      {"| appendpipe [eval x=1] y", "unexpected \"y\" after the appendpipe subpipeline", 24},
      {"| appendpipe foo=1 [eval x=1]", "appendpipe option foo is not supported yet", 13},
      {"| union maxout=10", "union needs a [subsearch]", 2},
      {"| union maxtime=0 [search a]", "union maxtime is seconds, at least 1", 8},
      {"| union [search a] b", "union takes [subsearches], not \"b\"", 19},
      {"| multisearch [search a]", "multisearch needs at least two [searches]", 2},
      {"| multisearch [search a] [search b | stats count]",
       "a multisearch's searches may only use commands that work on each event alone, not "
       "stats",
       2},
      {"| multisearch x=1 [search a] [search b]", "multisearch takes [subsearches], not \"x\"",
       14},
      {"| selfjoin", "selfjoin needs the fields to join on", 2},
      {"| selfjoin max=-1 id", "selfjoin max is a count of results, 0 for every one", 11},
      {"| selfjoin foo=1 id", "unknown selfjoin option foo", 11},
      {"| selfjoin (", "unexpected \"(\" in selfjoin", 11},
      // baseline
      {"| baseline count",
       "baseline needs the fields that name an entity: by user, by host, by src_ip", 2},
      {"| baseline count by a, b, c, d", "baseline takes at most 3 BY fields", 2},
      {"| baseline count by user by user", "baseline names user twice", 2},
      {"| baseline rare user by user", "baseline names user twice", 2},
      {"| baseline threshold=3 rare country by user",
       "baseline takes one metric; country is a second", 28},
      {"| baseline threshold=3 rare by user",
       "baseline measures count, dc(field), sum(field) or avg(field), not rare", 2},
      {"| baseline dc by user", "baseline dc needs a field: dc(field)", 2},
      {"| baseline avg(eval(a*2)) by user",
       "baseline measures count, dc(field), sum(field) or avg(field), not avg(eval((a * 2)))",
       2},
      {"| baseline count by user span=7m",
       "baseline span 7m: a span under an hour must divide an hour (1m, 5m, 10m, 15m, 30m)", 2},
      {"| baseline count by user span=5h",
       "baseline span 5h: a span of hours must divide a day (1h, 2h, 3h, 4h, 6h, 12h)", 2},
      {"| baseline count by user span=90m",
       "baseline span 90m: a span of hours must divide a day (1h, 2h, 3h, 4h, 6h, 12h)", 2},
      {"| baseline count by user span=2d", "baseline span 2d: from 1m to 1d", 2},
      {"| baseline count by user span=30s", "baseline span 30s: from 1m to 1d", 2},
      {"| baseline count by user span=0",
       "baseline span \"0\": a span such as 5m, 15m, 1h or 1d", 2},
      {"| baseline count by user span=15x",
       "baseline span \"15x\": a span such as 5m, 15m, 1h or 1d", 2},
      {"| baseline count by u threshold=0.4",
       "baseline threshold is a number from 0.5 to 50, got \"0.4\"", 22},
      {"| baseline count by u threshold=51",
       "baseline threshold is a number from 0.5 to 50, got \"51\"", 22},
      {"| baseline count by u threshold=nan",
       "baseline threshold is a number from 0.5 to 50, got \"nan\"", 22},
      {"| baseline count by u min_volume=2e15",
       "baseline min_volume is a number from 0 to 1e+15, got \"2e15\"", 22},
      {"| baseline count by u weeks=13", "baseline weeks is a whole number from 1 to 12, got \"13\"",
       22},
      {"| baseline count by u direction=sideways",
       "baseline direction is both, up or down, got \"sideways\"", 22},
      {"| baseline count by u season=x", "baseline season is auto, week, day or none, got \"x\"",
       22},
      {"| baseline count by u sensitivity=x",
       "baseline sensitivity is low, medium or high, got \"x\"", 22},
      {"| baseline count by u warmup=3x",
       "baseline warmup: \"3x\" is not a span such as 15m, 1h, 7d or 2w", 22},
      {"| baseline count by u foo=1", "unknown baseline option foo", 22},
      {"| baseline new user by host entities=5", "baseline entities= is for rare mode", 2},
      {"| baseline count by host entities=5", "baseline entities= is for rare mode", 2},
      {"| baseline new by host",
       "baseline new needs the field whose values it watches: baseline new country by user", 2},
      {"| baseline rare x by host span=1h",
       "baseline rare has no buckets or band: span, season, weeks, threshold, factor, direction "
       "and min_volume are for the default mode",
       2},
      {"| baseline rare x y by host", "baseline rare takes one field; y is a second", 18},
      {"| baseline model=abc by user",
       "baseline model=abc takes its metric, fields, span, season, history and cap from the "
       "alert; give only only=, recent= and the thresholds",
       2},
      {"| baseline model=Abc", "baseline model is an Unusual activity alert's id, got \"Abc\"", 11},
      {"| baseline count by user summary=true only=true",
       "baseline summary=true gives the baseline itself, which only=true cannot narrow", 2},
      {"| baseline count by user*", "baseline takes field names without wildcards: user*", 20},
      {"| baseline count by", "BY needs at least one field", 17},
      {"| baseline ( by u", "unexpected \"(\" in baseline", 11},
      // enrichment and summaries
      {"| ioc type=mac",
       "ioc type mac: one of ip, cidr, domain, url, hash, md5, sha1, sha256, email", 2},
      {"| ioc feed=a*", "ioc takes field names without wildcards: a*", 6},
      {"| ioc x, y*", "ioc takes field names without wildcards: y*", 9},
      {"| ioc min_confidence=101", "ioc min_confidence is a whole number from 0 to 100, got \"101\"",
       6},
      {"| ioc min_confidence=-1", "ioc min_confidence is a whole number from 0 to 100, got \"-1\"",
       6},
      {"| ioc foo=1", "unknown ioc option foo", 6},
      {"| ioc (", "unexpected \"(\" in ioc", 6},
      {"| iplocation src_ip AS geo", "iplocation takes no AS: use prefix= to name its fields", 2},
      {"| iplocation lang=de src_ip",
       "iplocation option lang is not supported yet: the names are the database's English ones",
       13},
      {"| iplocation", "iplocation needs a field", 2},
      {"| iplocation a b", "iplocation takes a single field, found a second: b", 15},
      {"| iplocation foo=1 a", "unknown iplocation option foo", 13},
      {"| fieldsummary maxvals=-1", "fieldsummary maxvals cannot be negative", 15},
      {"| fieldsummary foo=1", "unknown fieldsummary option foo", 15},
      {"| fieldsummary (", "unexpected \"(\" in fieldsummary", 15},
      {"| from span=1h", "from needs summary=<name>, the summary to read", 2},
      {"| from summary=s x", "from takes summary=<name> and span=<span>, found \"x\"", 17},
      {"| from foo=1", "unknown from option foo; from reads summary=<name>", 7},
      // transaction
      {"| transaction maxspan=0", "transaction maxspan: \"0\": a span is more than zero, or -1 for none",
       14},
      {"| transaction maxspan=1w", "transaction maxspan: \"1w\": the unit is s, m, h or d", 14},
      {"| transaction maxpause=x", "transaction maxpause: \"x\" is not a span such as 30s, 5m, 2h or 1d",
       14},
      {"| transaction maxopentxn=3", "transaction option maxopentxn is not supported yet", 14},
      {"| transaction foo=1", "unknown transaction option foo", 14},
      {"| transaction (", "unexpected \"(\" in transaction", 14},
      {"| transaction maxevents=x", "option maxevents needs a whole number, got \"x\"", 14},
      {"| transaction startswith=\"\"",
       "transaction startswith needs a search or eval(<expression>)", 14},
      {"| transaction startswith=(", 
       "transaction startswith takes eval(<expression>) or a quoted search, found \"(\"", 25},
      {"| transaction endswith=\"a | b\"", "transaction endswith: unexpected \"|\" in the search",
       14},
      {"| transaction endswith=\"a)\"", "transaction endswith: unexpected \")\" in the search",
       14},
      {"| transaction startswith=eval(", "unexpected end of input in expression", 30},
  };
  // The message and the position are compared separately and without stopping, so one run shows
  // each wrong row in both respects. A row that parses, or fails with another kind of error, ends
  // the test.
  for (const auto& c : cases) {
    auto p = Parse(c.q);
    // When a query is accepted against expectation, the failure text shows its printed form, which
    // tells how the parser understood it.
    ASSERT_FALSE(p.has_value()) << c.q << " parsed as " << Format(*p);
    // Parse hands back a general error; the cast recovers the parser's own type, the one that
    // carries Msg and Pos. It gives null for other errors, hence the check before use.
    auto* pe = base::As<ParseError>(p.error());
    ASSERT_NE(pe, nullptr) << c.q;
    EXPECT_EQ(pe->Msg, c.msg) << c.q;
    EXPECT_EQ(pe->Pos, c.pos) << c.q << ": " << pe->Msg;
  }
}

// Looks at the records directly, for what printing cannot show: defaults that are left out, flags
// that tell two spellings apart, and values that were normalised while parsing. Each block takes
// one command, and its braces keep the short names apart.
TEST(CommandsRecords, Fields) {
  {
    const auto& r = One<RegexCmd>("| regex \"a|b\"");
    EXPECT_EQ(r.Field, "_raw");
    EXPECT_FALSE(r.Negate);
    // An unquoted pattern runs on to the end of the word, so "^web" needs no quotes, and "!="
    // lands in Negate rather than in the pattern.
    const auto& n = One<RegexCmd>("| regex host!=^web");
    EXPECT_EQ(n.Field, "host");
    EXPECT_TRUE(n.Negate);
    EXPECT_EQ(n.Regex, "^web");
  }
  {
    const auto& m = One<MakemvCmd>("| makemv tokenizer=\"(\\w+)\" x");
    // Delim starts as a blank in a fresh record, but a tokenizer clears it. One of the two is then
    // empty, which tells a reader of the record which way to split.
    EXPECT_EQ(m.Delim, "");
    EXPECT_EQ(m.Tokenizer, "(\\w+)");
  }
  {
    const auto& s = One<StrcatCmd>("| strcat a \"-\" b out");
    // Fatal because the lines below index Sources. Of the four arguments the last one, out,
    // becomes Dest and the other three stay sources; Literal separates the quoted "-" from the
    // field names around it.
    ASSERT_EQ(s.Sources.size(), 3u);
    EXPECT_FALSE(s.Sources[0].Literal);
    EXPECT_TRUE(s.Sources[1].Literal);
    EXPECT_EQ(s.Sources[1].Value, "-");
    EXPECT_EQ(s.Dest, "out");
  }
  {
    // A single number stands for a range of one value, so "one=5" gives 5 to 5. In "-5--1" the
    // first and third minus are signs and the second is the separator, which gives -5 to -1. A
    // split at the first minus would break this row.
    const auto& r = One<RangemapCmd>("| rangemap field=x one=5 r=-5--1");
    ASSERT_EQ(r.Ranges.size(), 2u);
    EXPECT_EQ(r.Ranges[0].Lo, 5);
    EXPECT_EQ(r.Ranges[0].Hi, 5);
    EXPECT_EQ(r.Ranges[1].Lo, -5);
    EXPECT_EQ(r.Ranges[1].Hi, -1);
    EXPECT_EQ(r.Default, "None");
  }
  {
    const auto& l = One<LookupCmd>("| lookup t a, b AS c OUTPUT d");
    // A key without AS has the same name on both sides, so "a" is stored as a pair of equal names
    // and "b AS c" keeps the table's column first.
    EXPECT_EQ(l.Keys, (std::vector<LookupField>{{"a", "a"}, {"b", "c"}}));
    EXPECT_EQ(l.Outputs, (std::vector<LookupField>{{"d", "d"}}));
    // Quoting turns the keyword into an ordinary name: "OUTPUT" is the first key, x the second,
    // and no output list is started.
    const auto& q = One<LookupCmd>("| lookup t \"OUTPUT\" x");
    EXPECT_EQ(q.Keys.size(), 2u);
    EXPECT_TRUE(q.Outputs.empty());
    // The suffix is cut even when nothing remains, so the table name comes back empty and the
    // parse still succeeds.
    EXPECT_EQ(One<LookupCmd>("| lookup .csv a").Table, "");
  }
  {
    // Pins the values a bare join starts with. No fields were named, which leaves the list empty
    // instead of filling in a guess, and the subsearch holds the one search command.
    const auto& j = One<JoinCmd>("| join [search x]");
    EXPECT_EQ(j.Type, "inner");
    EXPECT_TRUE(j.Overwrite);
    EXPECT_EQ(j.Max, 1);
    EXPECT_TRUE(j.Earlier);
    EXPECT_FALSE(j.UseTime);
    EXPECT_TRUE(j.Fields.empty());
    EXPECT_EQ(j.Pipeline.Commands.size(), 1u);
  }
  {
    const auto& r = One<ReturnCmd>("| return Src=ip $user 5");
    // An item is field, alias, value-only flag. "Src=ip" puts the alias in lower case and keeps ip
    // as the field; "$user" sets the flag; the 5 does not come first, so it is a field named 5 and
    // not a count.
    EXPECT_EQ(r.Items, (std::vector<ReturnItem>{{"ip", "src", false}, {"user", "", true},
                                                {"5", "", false}}));
  }
  {
    const auto& i = One<IocCmd>("| ioc src_ip, dest_ip");
    // The option form fields="..." and the plain list are two ways to fill the same member.
    const auto& j = One<IocCmd>("| ioc fields=\"src_ip,dest_ip\"");
    EXPECT_EQ(i.Fields, (std::vector<std::string>{"src_ip", "dest_ip"}));
    EXPECT_EQ(j.Fields, i.Fields);
    // The blank after ip ends the option, so domain is read as a field. The next check has a comma
    // there, which carries the type list on past the blank and makes domain a type.
    EXPECT_EQ(One<IocCmd>("| ioc type=ip domain src_ip").Fields,
              (std::vector<std::string>{"domain", "src_ip"}));
    EXPECT_EQ(One<IocCmd>("| ioc type=ip, domain src_ip").Types,
              (std::vector<std::string>{"ip", "domain"}));
    EXPECT_EQ(One<IocCmd>("| ioc").Prefix, "ioc_");
    // A repeated feed is kept once, at the place where it first appeared.
    EXPECT_EQ(One<IocCmd>("| ioc feed=\"src,dst,src\"").Feeds,
              (std::vector<std::string>{"src", "dst"}));
  }
  {
    const auto& b = One<BaselineCmd>("| baseline rare country by user");
    EXPECT_EQ(b.Mode, "rare");
    EXPECT_EQ(b.Field, "country");
    // HasVolume records that the option was written, because the value 0 alone would look the same
    // as no option. Without the flag, min_volume=0 would fall back to the preset's volume when the
    // settings are worked out.
    const auto& v = One<BaselineCmd>("| baseline count by u min_volume=0");
    EXPECT_TRUE(v.HasVolume);
    EXPECT_EQ(v.Agg.Func, "count");
  }
  {
    const auto& t = One<TransactionCmd>("| transaction host, user maxspan=5m maxpause=30s");
    EXPECT_EQ(t.Fields, (std::vector<std::string>{"host", "user"}));
    // The record holds durations, not the text of the option, so any spelling of five minutes
    // compares equal here.
    EXPECT_EQ(t.MaxSpan, 5min);
    EXPECT_EQ(t.MaxPause, 30s);
    EXPECT_EQ(t.MaxEvents, 1000);
    EXPECT_TRUE(t.Connected);
    const auto& f = One<TransactionCmd>("| transaction startswith=\"action=login\" endswith=eval(x>1)");
    // Checked together before the arrows below, as either pointer is null when its option is
    // absent.
    ASSERT_TRUE(f.StartsWith && f.EndsWith);
    // A quoted condition is parsed as search terms and eval(...) as an expression; each filter
    // must fill one member and leave the other null.
    EXPECT_TRUE(f.StartsWith->Search && !f.StartsWith->Eval);
    EXPECT_TRUE(f.EndsWith->Eval && !f.EndsWith->Search);
    // A word that is not a known yes reads as false instead of failing the parse, so a misspelt
    // boolean switches off an option whose default is true.
    EXPECT_EQ(One<TransactionCmd>("| transaction connected=maybe").Connected, false);
  }
  // One shared record for the commands without fields.
  EXPECT_EQ(MustParse("| reverse").Commands[0], MustParse("| reverse").Commands[0]);
  // Compares the pointers, not the contents. Both temporary pipelines live until the comparison
  // ends, so equal addresses cannot come from memory that was freed and reused.
  EXPECT_EQ(MustParse("| addinfo").Commands[0], MustParse("| addinfo").Commands[0]);
}

// Covers the commands that are carried out by turning them into something else: strcat, rangemap,
// nomv and addinfo into eval assignments, regex into a filter expression, eventcount into a
// search. The expected text is what the expression printer gives, including its brackets.
TEST(CommandsRewrite, EvalForms) {
  struct Case {
    std::string_view q, want;
  };
  // The strcat chain opens with an empty string, so its first operand is text whatever a holds.
  // With allrequired only fields are tested for null; a row of two literals has nothing to test
  // and gets no if. When a field is missing, coalesce(out) hands back the value out already had.
  // In rangemap both ends belong to the range, and the true() arm comes last because case takes
  // the first arm that holds.
  const Case cases[] = {
      {"| strcat a \"-\" b out", "out = (\"\" . a . \"-\" . b)"},
      {"| strcat allrequired=t a \"-\" b out",
       "out = if((isnotnull(a) AND isnotnull(b)), (\"\" . a . \"-\" . b), coalesce(out))"},
      {"| strcat allrequired=t \"x\" \"y\" out", "out = (\"\" . \"x\" . \"y\")"},
      {"| rangemap field=x low=0-10 high=11-100",
       "range = case(((x >= 0) AND (x <= 10)), \"low\", ((x >= 11) AND (x <= 100)), \"high\", "
       "true(), \"None\")"},
      {"| rangemap field=x five=5 h=0.5-2.25",
       "range = case(((x >= 5) AND (x <= 5)), \"five\", ((x >= 0.5) AND (x <= 2.25)), \"h\", "
       "true(), \"None\")"},
      {"| nomv x", "x = mvjoin(x, \"\\n\")"},
  };
  for (const auto& c : cases) {
    auto p = MustParse(c.q);
    ASSERT_EQ(p.Commands.size(), 1u);
    std::shared_ptr<const EvalCmd> e;
    // Each cast gives null for the other classes, so one of these three lines sets e. The three
    // Eval methods share no base method, which is why the type has to be tried by hand.
    if (auto* s = dynamic_cast<const StrcatCmd*>(p.Commands[0].get())) e = s->Eval();
    if (auto* r = dynamic_cast<const RangemapCmd*>(p.Commands[0].get())) e = r->Eval();
    if (auto* n = dynamic_cast<const NomvCmd*>(p.Commands[0].get())) e = n->Eval();
    // Also catches a row whose command none of the casts above covers, which would leave e null.
    ASSERT_TRUE(e) << c.q;
    EXPECT_EQ(Assigns(*e), c.want) << c.q;
  }

  EXPECT_EQ(FormatExpr(One<RegexCmd>("| regex host=^web").Where()), "match(host, \"^web\")");
  // The isnull arm lets events without the field through a negated regex; a bare NOT match would
  // depend on what match gives for a missing value.
  EXPECT_EQ(FormatExpr(One<RegexCmd>("| regex host!=^web").Where()),
            "(isnull(host) OR NOT match(host, \"^web\"))");

  // Several indexes are joined with OR inside brackets, while a single one stands alone without
  // them.
  EXPECT_EQ(FormatSearch(One<EventcountCmd>("| eventcount index=a index=b").Search()->Expr),
            "(index=a OR index=b)");
  EXPECT_EQ(FormatSearch(One<EventcountCmd>("| eventcount index=a").Search()->Expr), "index=a");
  // Without an index there is still a search object, but its expression is null. Readers must tell
  // "no terms" from "no search".
  EXPECT_EQ(One<EventcountCmd>("| eventcount").Search()->Expr, nullptr);

  // Built by hand because the times come from the caller, not from the query.
  AddinfoCmd info;
  // The arguments are earliest, latest and now, each made from a different unit. 86400250
  // milliseconds are 86400.250 seconds. The last, -1500999999 nanoseconds, is -1500.999999
  // milliseconds and goes down to -1501, hence -1.501; cutting towards zero would print -1.500.
  auto e = info.Eval(absl::FromUnixMillis(86400250), absl::FromUnixSeconds(7200),
                     absl::FromUnixNanos(-1500999999));
  EXPECT_EQ(Assigns(*e),
            "info_min_time = 86400.250; info_max_time = 7200.000; info_search_time = -1.501");
  // A number literal carries both a value and its text; the string comparison above sees the text,
  // so the value is checked on its own.
  EXPECT_EQ(e->Assigns[0].Expr->As<NumLit>()->Value, 86400.25);
  // 1999999 nanoseconds are just short of two milliseconds. The expected 0.001 shows that the time
  // is floored to a millisecond and not rounded, which would give 0.002.
  e = info.Eval(absl::FromUnixNanos(1999999), absl::UnixEpoch(), absl::UnixEpoch());
  EXPECT_EQ(e->Assigns[0].Expr->As<NumLit>()->Text, "0.001");
}

TEST(CommandsRewrite, Convert) {
  // known lists the fields present at this point of the search. It matters for patterns alone: a
  // plain name is converted even when the list is empty, as the ctime(t) row shows.
  struct Case {
    std::string_view q;
    std::vector<std::string> known;
    std::string_view want;
  };
  // none(...) takes a field out, so "num(*) none(id)" leaves id alone, and "*" passes over _time.
  // When several conversions reach one output name the first is kept: a1 wins for total, and
  // num(x) wins over auto(x). The longer rows can be followed by hand. memk of "2g" is 2 * 1048576
  // = 2097152. mstime of "2:30.5" is 2 * 60 + 30.5 = 150.5. dur2sec of "1+02:03:04" is 86400 +
  // 7200 + 180 + 4 = 93784; index -1 takes the part after "+", or the whole text when there is no
  // day.
  const Case cases[] = {
      {"| convert none(x)", {"x"}, ""},
      {"| convert num(x)", {"a"}, "x = tonumber(x)"},
      {"| convert num(*) none(id)", {"id", "bytes", "_time"}, "bytes = tonumber(bytes)"},
      {"| convert auto(bytes_*) AS kb_*",
       {"bytes_in", "bytes_out"},
       "kb_in = coalesce(tonumber(bytes_in), bytes_in); kb_out = coalesce(tonumber(bytes_out), "
       "bytes_out)"},
      {"| convert auto(a*) AS total", {"a1", "a2"}, "total = coalesce(tonumber(a1), a1)"},
      {"| convert num(x) auto(x)", {}, "x = tonumber(x)"},
      {"| convert nomatch*(x)", {}, ""},
      {"| convert ctime(t)", {}, "t = coalesce(strftime(t, \"%m/%d/%Y %H:%M:%S\"), t)"},
      {"| convert timeformat=%Y mktime(t)", {}, "t = coalesce(strptime(t, \"%Y\"), t)"},
      {"| convert rmcomma(n)", {}, "n = replace(n, \",\", \"\")"},
      {"| convert rmunit(v)",
       {},
       "v = if(match(v, \"^\\\\s*[-+]?(\\\\d+\\\\.?\\\\d*|\\\\.\\\\d+)\"), "
       "tonumber(replace(v, \"^\\\\s*([-+]?(?:\\\\d+\\\\.?\\\\d*|\\\\.\\\\d+)(?:[eE][-+]?\\\\d+)?)"
       ".*$\", \"\\\\1\")), v)"},
      {"| convert memk(m)",
       {},
       "m = if(match(m, \"^\\\\s*(\\\\d+\\\\.?\\\\d*|\\\\.\\\\d+)\\\\s*[kKmMgG]?\\\\s*$\"), "
       "(tonumber(replace(m, \"^\\\\s*([0-9.]+)\\\\s*[kKmMgG]?\\\\s*$\", \"\\\\1\")) * "
       "case(match(m, \"[mM]\\\\s*$\"), 1024, match(m, \"[gG]\\\\s*$\"), 1048576, true(), 1)), m)"},
      {"| convert mstime(s)",
       {},
       "s = coalesce(if(match(s, \"^\\\\s*(\\\\d+:)?\\\\d+(\\\\.\\\\d+)?\\\\s*$\"), if(match(s, \":\"), "
       "((tonumber(mvindex(split(s, \":\"), 0)) * 60) + tonumber(mvindex(split(s, \":\"), 1))), "
       "tonumber(s)), s), s)"},
      {"| convert dur2sec(d)",
       {},
       "d = coalesce(if(match(d, \"^\\\\s*(\\\\d+\\\\+)?\\\\d+:\\\\d+:\\\\d+(\\\\.\\\\d+)?\\\\s*$\"), "
       "((if(match(d, \"\\\\+\"), tonumber(mvindex(split(d, \"+\"), 0)), 0) * 86400) + "
       "((tonumber(mvindex(split(mvindex(split(d, \"+\"), -1), \":\"), 0)) * 3600) + "
       "(tonumber(mvindex(split(mvindex(split(d, \"+\"), -1), \":\"), 1)) * 60) + "
       "tonumber(mvindex(split(mvindex(split(d, \"+\"), -1), \":\"), 2)))), d), d)"},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.q);
    // One row names a function that does not exist, so a parse failure is allowed here, but only
    // for a row that expects nothing. A row with an expected rewrite cannot pass by failing to
    // parse.
    if (!p) {
      // A function that is not a conversion is refused before any rewrite.
      EXPECT_EQ(c.want, "") << c.q;
      continue;
    }
    // Only is used on the local pipeline in place of One, since the parse result had to be looked
    // at first; p stays in scope for as long as cv is used.
    const auto& cv = Only<ConvertCmd>(*p);
    EXPECT_EQ(Assigns(*cv.Eval(c.known)), c.want) << c.q;
  }
  // Patterns lists the source fields as written, including those of none(...), while HasWildcards
  // asks whether the list of known names is needed at all. Here "a*" makes it needed.
  const auto& w = One<ConvertCmd>("| convert num(a*) none(b)");
  EXPECT_TRUE(w.HasWildcards());
  EXPECT_EQ(w.Patterns(), (std::vector<std::string>{"a*", "b"}));
  EXPECT_FALSE(One<ConvertCmd>("| convert num(a)").HasWildcards());
}

// Follows a foreach body through template filling. The record keeps the body as text, and Eval
// repeats its assignments for each field the patterns reach.
TEST(CommandsRewrite, Foreach) {
  struct Case {
    std::string_view q;
    std::vector<std::string> known;
    std::string_view want;
  };
  // Templates are filled so that the result reads as if typed: <<MATCHSEG1>> gives the number 95
  // for p_95 but the field ab for p_ab, and quotes around it keep it a field or a string. The body
  // runs whole for one field before the next, hence x_a, y, x_b, y. A field reached by two
  // patterns counts once, under the first: ab is matched by "a*" with "b" left over. For "*_*_*"
  // the early stars take as little as they can, so a_b_c_d splits into a, b and c_d. With
  // fieldstr=#F# the text <<FIELD>> is no longer a template.
  const Case cases[] = {
      {"| foreach bytes_* [eval <<FIELD>>_kb = <<FIELD>> / 1024]",
       {"bytes_in", "bytes_out", "host"},
       "bytes_in_kb = (bytes_in / 1024); bytes_out_kb = (bytes_out / 1024)"},
      {"| foreach count_* [eval total_<<MATCHSTR>> = <<FIELD>> * 2]",
       {"count_a", "count_"},
       "total_a = (count_a * 2); total_ = (count_ * 2)"},
      {"| foreach p_* [eval x_<<MATCHSEG1>> = <<MATCHSEG1>>]", {"p_95", "p_ab"},
       "x_95 = 95; x_ab = ab"},
      {"| foreach p_* [eval x = '<<MATCHSEG1>>']", {"p_95"}, "x = '95'"},
      {"| foreach a b [eval <<FIELD>>_label = \"<<FIELD>>\"]", {},
       "a_label = \"a\"; b_label = \"b\""},
      {"| foreach fieldstr=#F# x [eval #F#_2 = #F# * 2]", {}, "x_2 = (x * 2)"},
      {"| foreach fieldstr=#F# x [eval y = \"<<FIELD>>\"]", {}, "y = \"<<FIELD>>\""},
      {"| foreach * [eval <<FIELD>> = 1]", {"_time", "_raw", "a"}, "a = 1"},
      {"| foreach a* *b [eval <<FIELD>>_n = \"<<MATCHSTR>>\"]", {"ab"}, "ab_n = \"b\""},
      {"| foreach a [eval x=1 | eval y=<<FIELD>>]", {}, "x = 1; y = a"},
      {"| foreach a b [| eval x_<<FIELD>>=1 | search | eval y=2]", {},
       "x_a = 1; y = 2; x_b = 1; y = 2"},
      {"| foreach z* [eval x = 1]", {"a"}, ""},
      {"| foreach *_*_* [eval x = \"<<MATCHSEG1>>|<<MATCHSEG2>>|<<MATCHSEG3>>\"]", {"a_b_c_d"},
       "x = \"a|b|c_d\""},
  };
  for (const auto& c : cases) {
    const auto& f = One<ForeachCmd>(c.q);
    auto e = f.Eval(c.known);
    // The result may hold an error, so it is checked before the double dereference below: once
    // through the result and once through the shared pointer.
    ASSERT_TRUE(e.has_value()) << c.q << ": " << e.error().message();
    EXPECT_EQ(Assigns(**e), c.want) << c.q;
  }
  const auto& f = One<ForeachCmd>("| foreach a [eval x = \"a]b\"]");
  // The "]" inside the quoted string does not close the body, and the outer brackets are not part
  // of the stored text.
  EXPECT_EQ(f.Body, "eval x = \"a]b\"");
  EXPECT_FALSE(f.HasWildcards());
  // The mode's value is read in any case and multifield changes nothing, while singlefield is
  // refused in the error table.
  EXPECT_TRUE(One<ForeachCmd>("| foreach mode=MultiField a* [eval x=1]").HasWildcards());

  // A record built by hand parses its body on demand, with the body's errors.
  ForeachCmd bare;
  // A plain field name is used without looking it up, so the empty list passed to Eval below still
  // gives one round and forces the body to be parsed.
  bare.Fields = {"a"};
  bare.Body = "stats count";
  auto err = bare.Eval({});
  ASSERT_FALSE(err.has_value());
  // This message already names foreach and so gets no prefix; the next case is an error from the
  // expression parser, which is marked with "foreach: " in front.
  EXPECT_EQ(err.error().message(), "foreach runs eval only, not stats");
  bare.Body = "eval x = (";
  err = bare.Eval({});
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().message().starts_with("foreach: ")) << err.error().message();
  EXPECT_TRUE(bare.Eval(std::vector<std::string>{}).has_value() == false);
  bare.Fields = {"z*"};
  EXPECT_TRUE(bare.Eval({}).has_value());  // no name: the body is never needed
}

// Checks how a baseline's preset and its own options combine, and then the two span readers, whose
// rules differ from those of a transaction's spans.
TEST(CommandsBaseline, SettingsAndSpans) {
  auto settings = [](std::string_view q) { return One<BaselineCmd>(q).Settings(); };
  // The values follow the order of the struct: threshold, factor, direction, minimum volume,
  // warmup, entity cap, entities, recent and only. A query that names no sensitivity must give
  // these medium values.
  BaselineThresholds medium{3.5, 0, "both", 10, 7 * 24h, 2000, 3, 0s, false};
  EXPECT_EQ(settings("| baseline count by u"), medium);
  // The high preset reacts sooner than medium: a lower threshold (2.5 against 3.5), half the
  // volume, three days of warmup in place of seven, and room for more entities.
  BaselineThresholds high{2.5, 0, "both", 5, 3 * 24h, 5000, 5, 0s, false};
  EXPECT_EQ(settings("| baseline count by u sensitivity=HIGH"), high);
  // Each option given replaces the preset's value, including min_volume=0, which must not be
  // mistaken for "not given". "drops" is another word for down. Entities was not given, so it
  // stays at the medium preset's 3.
  BaselineThresholds mixed{4, 2, "down", 0, 2h, 7, 3, 30min, true};
  EXPECT_EQ(settings("| baseline count by u threshold=4 factor=2 direction=drops min_volume=0 "
                     "warmup=2h max_entities=7 recent=30m only=1"),
            mixed);
  // entities= belongs to rare mode, so this override needs a query of its own; the error table
  // shows it refused for the others.
  EXPECT_EQ(settings("| baseline rare c by u entities=9").Entities, 9);

  // Buckets must fill an hour or a day evenly. 90s is accepted because 3600 / 90 is 40, and 2h
  // because a day holds 12 of them. The error table has the other side: 7m does not divide an
  // hour, and 90m is refused although a day holds 16, as spans above an hour go by whole hours.
  for (std::string_view ok : {"1m", "5m", "90s", "30m", "1h", "2h", "12h", "1d", ""}) {
    EXPECT_TRUE(BucketSpan(ok).has_value()) << ok;
  }
  EXPECT_EQ(*BucketSpan(""), 1h);
  EXPECT_EQ(BucketSpan("").value(), 1h);
  // Blanks around the text and between count and unit are ignored, and the unit may be spelled
  // out: two weeks are 14 days.
  EXPECT_EQ(*ParseSpanDuration(" 2 weeks "), 14 * 24h);
  // A bare "0" is the one way to write zero; with a unit it is refused, as the next check shows.
  EXPECT_EQ(*ParseSpanDuration("0"), 0s);
  EXPECT_EQ(ParseSpanDuration("0m").error().message(),
            "\"0m\" is not a span such as 15m, 1h, 7d or 2w");
  // Counts here are whole numbers. ParseTxnSpan does accept "1.5h", so the two readers cannot
  // stand in for each other.
  EXPECT_EQ(ParseSpanDuration("1.5h").error().message(),
            "\"1.5h\" is not a span such as 15m, 1h, 7d or 2w");
  // The count alone fits in 64 bits, but at 604800 seconds a week the product is about 6e22 and
  // does not. It has to be refused, not wrapped round to some small or negative span.
  EXPECT_FALSE(ParseSpanDuration("99999999999999999w").has_value());
  EXPECT_EQ(BaselineMetric("mean"), "avg");
  EXPECT_EQ(BaselineMetric("distinct_count"), "dc");
  // An unknown metric gives an empty name and no error, so callers must test for it.
  EXPECT_EQ(BaselineMetric("max"), "");
  // Fatal, since the pointer is followed on the next line.
  ASSERT_NE(PresetOf(""), nullptr);
  EXPECT_EQ(PresetOf("")->Name, "medium");
  // The lookup itself is case-sensitive. The query above with sensitivity=HIGH works because the
  // parser stores the word in lower case.
  EXPECT_EQ(PresetOf("Low"), nullptr);
}

// Covers the small functions that are shared beyond a single command, called directly with inputs
// a query would not easily produce.
TEST(CommandsHelpers, ExpandNumericIocCovers) {
  // The order is neither sorted nor grouped, so the checks below also show that matches come back
  // in the order of this list.
  const std::vector<std::string> known{"_time", "bytes_in", "host", "bytes_out"};
  EXPECT_EQ(ExpandFields("bytes*", known), (std::vector<std::string>{"bytes_in", "bytes_out"}));
  EXPECT_EQ(ExpandFields("*", known),
            (std::vector<std::string>{"bytes_in", "host", "bytes_out"}));
  // A pattern that begins with "_" itself reaches the internal names that "*" leaves out.
  EXPECT_EQ(ExpandFields("_*", known), (std::vector<std::string>{"_time"}));
  // status is not among the known names; a name without a star is returned as it is, so a field
  // can be used before anything has been seen to hold it.
  EXPECT_EQ(ExpandFields("status", known), (std::vector<std::string>{"status"}));
  EXPECT_TRUE(ExpandFields("nomatch*", known).empty());

  // Percentiles are recognised by a prefix followed by a number, which may have a fraction, next
  // to plain names such as sum and rate.
  for (std::string_view n : {"p50", "exactperc99.5", "upperp90", "perc99.9", "sum", "rate"}) {
    EXPECT_TRUE(NumericAgg(n)) << n;
  }
  // These fail for different reasons: P50 and Sum because case matters, perc because no number
  // follows, and the rest because they work on any value.
  for (std::string_view n : {"P50", "perc", "count", "dc", "values", "first", "Sum"}) {
    EXPECT_FALSE(NumericAgg(n)) << n;
  }

  // Names are trimmed and put in lower case, groups are opened up, and the result follows the
  // fixed type order and not that of the arguments: ip and its cidr come before the hashes
  // although hash was named first.
  EXPECT_EQ(IocTypeSet({"hash", " IP "}),
            (std::vector<std::string>{"ip", "cidr", "md5", "sha1", "sha256"}));
  // mac is no indicator type and drops out silently, and the second email adds nothing. The query
  // parser is stricter and refuses "type=mac".
  EXPECT_EQ(IocTypeSet({"email", "mac", "url", "email"}),
            (std::vector<std::string>{"url", "email"}));
  EXPECT_TRUE(IocTypeSet({}).empty());

  FieldsummaryCmd all;
  // Without patterns just _raw is left out; _time is covered even though it also begins with an
  // underscore, unlike in ExpandFields.
  EXPECT_FALSE(all.Covers("_raw"));
  EXPECT_TRUE(all.Covers("_time"));
  FieldsummaryCmd user;
  user.Fields = {"user*"};
  // The star also matches nothing, so "user*" covers user itself.
  EXPECT_TRUE(user.Covers("user"));
  EXPECT_TRUE(user.Covers("user_id"));
  EXPECT_FALSE(user.Covers("User"));

  EXPECT_TRUE(StreamingCommand("bin"));
  // The set holds canonical names. A query's bucket becomes a bin record before multisearch asks,
  // so this answer does not keep bucket out of a dataset.
  EXPECT_FALSE(StreamingCommand("bucket"));
  EXPECT_FALSE(StreamingCommand("stats"));
}

// ParseTxnSpan reads the limits of a transaction and TxnSpan writes them; together they let a
// printed limit be read back.
TEST(CommandsTransaction, Spans) {
  // -1 is the way to ask for no limit, stored as zero. It is a special case: "-2" below is simply
  // not a span.
  EXPECT_EQ(*ParseTxnSpan("-1"), 0s);
  EXPECT_EQ(*ParseTxnSpan(" 1.5h "), 90min);
  // A number without a unit counts seconds.
  EXPECT_EQ(*ParseTxnSpan("45"), 45s);
  EXPECT_EQ(*ParseTxnSpan("2 days"), 48h);
  // Zero is refused in any spelling, because a stored zero already means no limit.
  EXPECT_EQ(ParseTxnSpan("0.0").error().message(),
            "\"0.0\": a span is more than zero, or -1 for none");
  EXPECT_EQ(ParseTxnSpan("-2").error().message(),
            "\"-2\" is not a span such as 30s, 5m, 2h or 1d");
  // The unit chosen is the largest that divides the span: 90s is no whole number of minutes and
  // stays in seconds, 120s becomes 2m, and 25h is not a whole number of days. Below a second the
  // seconds take a fraction, as in 1.5s.
  EXPECT_EQ(TxnSpan(90s), "90s");
  EXPECT_EQ(TxnSpan(120s), "2m");
  EXPECT_EQ(TxnSpan(1500ms), "1.5s");
  EXPECT_EQ(TxnSpan(48h), "2d");
  EXPECT_EQ(TxnSpan(25h), "25h");
}

// Pins the matcher under the field patterns. A match is a list with one captured text per star,
// and Caps holds the different ways a name can match. The last argument limits how many ways are
// returned; -1 asks for all of them.
TEST(Wildcards, MatchRenameSources) {
  using Caps = std::vector<std::vector<std::string>>;
  // A star may match nothing, which still counts as one match with an empty capture.
  EXPECT_EQ(WildcardCaptures("*", "", -1), (Caps{{""}}));
  EXPECT_EQ(WildcardCaptures("*", "abc", -1), (Caps{{"abc"}}));
  EXPECT_TRUE(WildcardMatch("", ""));
  EXPECT_FALSE(WildcardMatch("", "a"));
  // The underscore between the stars can be either of the last two, so there are two ways. The one
  // with the shorter first capture comes first, and with a limit of 1 it is the one returned.
  EXPECT_EQ(WildcardCaptures("src_*_*", "src_a_b_c", -1), (Caps{{"a", "b_c"}, {"a_b", "c"}}));
  EXPECT_EQ(WildcardCaptures("src_*_*", "src_a_b_c", 1), (Caps{{"a", "b_c"}}));
  // Two neighbouring stars share "b" between them: first the second star takes it, then the first.
  EXPECT_EQ(WildcardCaptures("a**", "ab", -1), (Caps{{"", "b"}, {"b", ""}}));
  // The fixed ends "ab" and "ba" need four characters, but the name has three. The shared b may
  // not serve both, so there is no match.
  EXPECT_EQ(WildcardCaptures("ab*ba", "aba", -1), Caps{});  // no overlap of the ends
  // A pattern without stars matches in one way that captures nothing. That is a list holding one
  // empty list, not the empty list of the check above, which means no match.
  EXPECT_EQ(WildcardCaptures("x", "x", -1), (Caps{{}}));
  EXPECT_FALSE(WildcardMatch("User*", "user"));

  // The text caught by the source's star goes into the target's star: src_ip gives ip, then
  // dst_ip. The bool tells whether the name matched at all, and plain names work the same way
  // without captures.
  EXPECT_EQ(WildcardRename("src_*", "dst_*", "src_ip"), (std::pair<std::string, bool>{"dst_ip", true}));
  EXPECT_FALSE(WildcardRename("src_*", "dst_*", "ip").second);
  EXPECT_EQ(WildcardRename("a", "b", "a"), (std::pair<std::string, bool>{"b", true}));
  EXPECT_FALSE(WildcardRename("a", "b", "ab").second);
  // Captures fill stars from left to right. With too few, the remaining stars stay in the text;
  // with too many, the extra ones are ignored.
  EXPECT_EQ(FillWildcards("x*y*", {"a"}), "xay*");
  EXPECT_EQ(FillWildcards("x*", {"a", "b"}), "xa");

  // Works backwards from an output name to the names that would be renamed to it: bz fits "b*"
  // with z, so the source is az.
  EXPECT_EQ(WildcardSources("a*", "b*", "bz"), (std::vector<std::string>{"az"}));
  // The name can be split as p and q_r or as p_q and r, but both lead to the same source, which
  // must be listed once.
  EXPECT_EQ(WildcardSources("a*_*", "b*_*", "bp_q_r"), (std::vector<std::string>{"ap_q_r"}));
  // The captures x and y would give the source xxy. Yet xxy matches "*x*" first with nothing and
  // xy, which is renamed to _xy and not x_y, so it is no true source and is left out.
  EXPECT_TRUE(WildcardSources("*x*", "*_*", "x_y").empty());

  // Many stars: the search keeps its own stack.
  const std::string pattern(20000, '*');
  // One nested call per star would go 20000 deep here and could exhaust the call stack.
  EXPECT_TRUE(WildcardMatch(pattern, "abc"));
}

// The vocabulary tables, and every command word reaching its own record.
TEST(CommandsVocabulary, EveryWordHasItsParser) {
  // A local copy, which the checks below may change; operator[] on Options needs it to be
  // non-const.
  Vocabulary v = Words();
  // The counts are written out so that adding or removing a word makes this test fail and is
  // noticed. A new command also needs a sample in the table of uses further down.
  EXPECT_EQ(v.Commands.size(), 57u);
  EXPECT_EQ(v.Options.size(), 41u);
  EXPECT_EQ(v.Keywords.size(), 16u);
  // These commands must have no entry among the options, not even an empty one.
  for (std::string_view none : {"where", "fields", "rename", "eval", "stats", "sort", "table",
                                "eventstats", "return", "multisearch", "tail", "reverse", "regex",
                                "nomv", "addinfo", "accum"}) {
    EXPECT_FALSE(v.Options.contains(std::string(none))) << none;
  }
  // A word that is another name for a command, or shares its grammar, must offer the same options.
  EXPECT_EQ(v.Options["bucket"], v.Options["bin"]);
  EXPECT_EQ(v.Options["rare"], v.Options["top"]);
  // Clearing the copy and asking again shows that Words() hands out its own value each time, so no
  // caller can damage the table for the others.
  v.Commands.clear();
  EXPECT_EQ(Words().Commands.size(), 57u);

  // A valid use of every word.
  const std::map<std::string, std::string> uses = {
      {"search", "search x"}, {"where", "where x=1"}, {"fields", "fields a"},
      {"rename", "rename a AS b"}, {"eval", "eval a=1"}, {"stats", "stats count"},
      {"sort", "sort b"}, {"head", "head 1"}, {"dedup", "dedup a"}, {"top", "top a"},
      {"rare", "rare a"}, {"timechart", "timechart count"}, {"bin", "bin span=1h a"},
      {"bucket", "bucket span=1h a"}, {"table", "table a"}, {"rex", "rex \"(?<a>x)\""},
      {"fillnull", "fillnull"}, {"chart", "chart count by a"}, {"spath", "spath"},
      {"mvexpand", "mvexpand a"}, {"eventstats", "eventstats count"},
      {"streamstats", "streamstats count"}, {"lookup", "lookup t a"},
      {"inputlookup", "inputlookup t"}, {"outputlookup", "outputlookup t"},
      {"join", "join a [search b]"}, {"append", "append [search b]"}, {"return", "return a"},
      {"format", "format"}, {"appendcols", "appendcols [search b]"},
      {"appendpipe", "appendpipe [stats count]"}, {"union", "union [search a]"},
      {"multisearch", "multisearch [search a] [search b]"}, {"transaction", "transaction a"},
      {"selfjoin", "selfjoin a"}, {"tail", "tail"}, {"reverse", "reverse"},
      {"regex", "regex a=b"}, {"makeresults", "makeresults"}, {"eventcount", "eventcount"},
      {"addtotals", "addtotals"}, {"addcoltotals", "addcoltotals"},
      {"convert", "convert num(a)"}, {"makemv", "makemv a"}, {"nomv", "nomv a"},
      {"strcat", "strcat a b"}, {"addinfo", "addinfo"}, {"rangemap", "rangemap field=a x=1"},
      {"delta", "delta a"}, {"accum", "accum a"}, {"foreach", "foreach a [eval b=1]"},
      {"timewrap", "timewrap 1d"}, {"iplocation", "iplocation a"}, {"ioc", "ioc"},
      {"baseline", "baseline by u"}, {"from", "from summary=s"},
      {"fieldsummary", "fieldsummary"},
  };
  // Walks the vocabulary and not the samples, so a word without a sample fails. The loop binds to
  // a member of the temporary that Words() returns, and this keeps the whole temporary alive until
  // the loop ends.
  for (const auto& word : Words().Commands) {
    auto it = uses.find(word);
    // Checked before the iterator is followed on the next line.
    ASSERT_NE(it, uses.end()) << word;
    auto p = MustParse("| " + it->second);
    ASSERT_EQ(p.Commands.size(), 1u) << word;
    // A word that is in the vocabulary but has no parser of its own would show up here as a
    // GenericCmd.
    EXPECT_EQ(dynamic_cast<const GenericCmd*>(p.Commands[0].get()), nullptr) << word;
    // bucket is the exception, as its record is the same as bin's and reports that name.
    EXPECT_EQ(p.Commands[0]->Name(), word == "bucket" ? "bin" : word);
    // The printed form begins with the command word.
    EXPECT_TRUE(FormatCommand(*p.Commands[0]).starts_with(p.Commands[0]->Name())) << word;
  }
}

// Every construct that holds a sub-pipeline or a nested text counts toward
// the nesting limit, so nothing built from a query nests past it.
TEST(CommandsNesting, Limits) {
  // Wraps the text from the inside out. With "| append [" and "]", one round gives "| append [x]"
  // and two give "| append [| append [x]]", so n is the number of open brackets around x.
  auto nested = [](std::string_view open, std::string_view close, int n) {
    std::string q = "x";
    for (int i = 0; i < n; i++) q = std::string(open) + q + std::string(close);
    return q;
  };
  const auto nesting = NestingMessage();
  struct Case {
    std::string_view open, close;
  };
  // Each of these commands reads its brackets through ParsePipeline. appendpipe goes another way,
  // through SubPipeline, and is tested at the end.
  const Case cases[] = {
      {"| join a [", "]"},
      {"| append [", "]"},
      {"| appendcols [", "]"},
      {"| union [", "]"},
  };
  for (const auto& c : cases) {
    // 128 levels are the deepest accepted query and 129 the first refused one, so the pair would
    // notice a limit that moved by one in either direction.
    auto q128 = "search " + nested(c.open, c.close, 128);
    auto q129 = "search " + nested(c.open, c.close, 129);
    auto ok = Parse(q128);
    EXPECT_TRUE(ok.has_value()) << c.open << ": " << (ok ? "" : ok.error().message());
    if (ok) {
      // What the parser accepts must also pass the walk over the finished records and be printed
      // in full, not replaced by NestingText. The three have to agree on the limit, or a query
      // could parse and then fail later.
      EXPECT_TRUE(CheckDepth(*ok).has_value());
      EXPECT_NE(Format(*ok), NestingText());
    }
    auto bad = Parse(q129);
    ASSERT_FALSE(bad.has_value()) << c.open;
    // The message is compared as well, to make sure the query was refused for its depth and not
    // for some syntax error.
    EXPECT_EQ(base::As<ParseError>(bad.error())->Msg, nesting) << c.open;
  }

  // foreach bodies and transaction filters go on counting from where they stand.
  std::string deep_expr = "1";
  // Puts 127 minus signs in front of the 1, each a nested expression. That many are accepted in a
  // foreach body, and the query below with one more is refused.
  for (int i = 0; i < 127; i++) deep_expr = "-" + deep_expr;
  EXPECT_TRUE(Parse("| foreach a [eval x=" + deep_expr + "]").has_value());
  auto f = Parse("| foreach a [eval x=-" + deep_expr + "]");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(base::As<ParseError>(f.error())->Msg, nesting);
  // The same expression and the same boundary hold for an eval condition, which is parsed in
  // place.
  EXPECT_TRUE(Parse("| transaction startswith=eval(" + deep_expr + ")").has_value());
  auto t = Parse("| transaction startswith=eval(-" + deep_expr + ")");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(base::As<ParseError>(t.error())->Msg, nesting);
  // Brackets in a quoted search condition count as well: 128 are accepted and 129 are not, even
  // though the text is parsed separately from the query around it.
  EXPECT_TRUE(Parse("| transaction startswith=\"" + nested("(", ")", 128) + "\"").has_value());
  std::string deep_terms = nested("(", ")", 129);
  auto s = Parse("| transaction startswith=\"" + deep_terms + "\"");
  ASSERT_FALSE(s.has_value());
  // Errors from the quoted text carry the option's name in front, and the nesting message is no
  // exception.
  EXPECT_EQ(base::As<ParseError>(s.error())->Msg,
            "transaction startswith: " + std::string(nesting));

  // A foreach in a subsearch counts the brackets around it.
  EXPECT_TRUE(Parse("search [| foreach a [eval x=" + deep_expr.substr(1) + "]]").has_value());
  EXPECT_FALSE(Parse("search [| foreach a [eval x=" + deep_expr + "]]").has_value());

  // appendpipe's sub-pipeline is a level of its own.
  std::string pipes = "eval y=1";
  // Starts from an eval because a sub-pipeline must begin with a command name. After 128 rounds
  // the text is at the limit, and the wrapper added below makes it 129.
  for (int i = 0; i < 128; i++) pipes = "appendpipe [" + pipes + "]";
  EXPECT_TRUE(Parse("| " + pipes).has_value());
  auto ap = Parse("| appendpipe [" + pipes + "]");
  ASSERT_FALSE(ap.has_value());
  // The refusal comes from the level SubPipeline opens for each bracket and has to read the same
  // as for the other commands.
  EXPECT_EQ(base::As<ParseError>(ap.error())->Msg, nesting);
}

}  // namespace
}  // namespace orvanel::spl
