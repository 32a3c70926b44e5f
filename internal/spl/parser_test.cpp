/*
 * Drives the SPL front end from outside: query text goes into Parse, and the result is judged by
 * the canonical text Format prints, by fields of the command nodes, or by the message and offset
 * of a ParseError. Tables of accepted and refused queries carry most of the grammar, and one
 * helper checks the refused ones. The limit tests push nesting, chain length and query size to
 * their edges, partly on a thread with a small stack. The size cap and macro expander they change
 * are process-wide, so each test that sets one puts it back for the tests that run after it.
 */
#include <atomic>
#include <bit>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>
#include <span>

#include <pthread.h>

#include <gtest/gtest.h>

#include "internal/spl/chain.h"
#include "internal/spl/spl.h"
#include "internal/testutil/testutil.h"

namespace orvanel::spl {
namespace {

// Uses a non-fatal EXPECT because the fatal ASSERT macros can only appear in functions returning
// void. A refused query therefore marks the test as failed and yields an empty Pipeline, and the
// caller carries on with it.
Pipeline MustParse(std::string_view q) {
  auto p = Parse(q);
  EXPECT_TRUE(p.has_value()) << q << ": " << (p ? "" : p.error().message());
  return p ? *p : Pipeline{};
}

// Fetches command i as a concrete type T without copying it. The reference points into the
// pipeline, so it is good only until that pipeline is reassigned or destroyed; tests that reuse
// one variable p must finish with the old reference first. T needs a default constructor for the
// fallback object.
template <typename T>
const T& Cmd(const Pipeline& p, size_t i) {
  // One fallback object exists per T, and it is static so that a reference to it outlives the
  // call. It lets a test with a missing or wrongly typed command report a failure here and read
  // default values from the result.
  static const T empty{};
  if (i >= p.Commands.size()) {
    ADD_FAILURE() << "no command " << i;
    return empty;
  }
  // The pointer form of dynamic_cast gives null on a type mismatch rather than throwing, so the
  // failure can name the command that was really found.
  auto* c = dynamic_cast<const T*>(p.Commands[i].get());
  if (c == nullptr) {
    ADD_FAILURE() << "command " << i << " is " << p.Commands[i]->Name();
    return empty;
  }
  return *c;
}

// Queries and their canonical printed form.
TEST(Format, Table) {
  // The printed form is normalised, not an echo. Grouping becomes explicit, keywords and command
  // names take one case, aliases become the main name, and options that equal the default or have
  // no effect are dropped. For instance limit=top10 disappears from a timechart split by host,
  // while limit=TOP3 prints as limit=3. A change to any default or alias therefore shows up in
  // these rows.
  struct Case {
    std::string_view q, want;
  };
  // Operator rules differ between the two grammars. In a search, OR binds tighter than the implied
  // AND, so a b OR c is a AND (b OR c), and lower-case and, or, not are plain words. In eval and
  // where, AND binds tighter than OR and lower-case keywords work as operators. A top-level
  // earliest= or latest= is lifted out of the terms and printed last, with the later duplicate
  // winning; under an OR it stays an ordinary comparison.
  const Case cases[] = {
      // frame and search terms
      {"error | stats count", "search error | stats count"},
      {"search error | stats count", "search error | stats count"},
      {"SEARCH error", "search error"},
      {"stats count", "search (stats AND count)"},
      {"| makeresults", "| makeresults count=1"},
      {"search", "search "},
      {"error fail*", "search (error AND fail*)"},
      {"a b OR c", "search (a AND (b OR c))"},
      {"a OR b OR c", "search (a OR b OR c)"},
      {"NOT a b", "search (NOT a AND b)"},
      {"NOT NOT a", "search NOT NOT a"},
      {"a and b", "search (a AND and AND b)"},
      {"not x", "search (not AND x)"},
      {"a OR b c OR d", "search ((a OR b) AND (c OR d))"},
      {"(a b) c", "search ((a AND b) AND c)"},
      {"status!=200", "search status!=200"},
      {"host=\"web 01\"", "search host=\"web 01\""},
      {"host in (a, b c,, \"d e\")", "search host IN (a, b, c, d e)"},
      {"host IN x", "search (host AND IN AND x)"},
      {"\"a\\\"b\"", "search \"a\\\"b\""},
      {"earliest=-24h latest=now error", "search error earliest=-24h latest=now"},
      {"EARLIEST=-1h x", "search x earliest=-1h"},
      {"earliest>-1h", "search earliest>-1h"},
      {"earliest=-1h", "search earliest=-1h"},
      {"earliest=-1h OR x", "search (earliest=-1h OR x)"},
      {"earliest=-1h earliest=-2h", "search earliest=-2h"},
      {"status=500 earliest=-1h latest=now", "search status=500 earliest=-1h latest=now"},
      {"_index_earliest=-1h", "search _index_earliest=-1h"},
      {"earliest=\"-1h\" a", "search a earliest=-1h"},
      // a group around the whole search is its top level
      {"(earliest=-1h host=web)", "search host=web earliest=-1h"},
      {"(earl\u0130est=-1h x)", "search x earliest=-1h"},
      {"earl\u0130est=-1h x", "search x earliest=-1h"},
      {"a [search b | head 1]", "search (a AND [search b | head 1])"},
      {"x [| makeresults]", "search (x AND [| makeresults count=1])"},
      // eval and where
      {"| eval x = a + b * c", "| eval x = (a + (b * c))"},
      {"| eval x = a - b - c", "| eval x = (a - b - c)"},
      {"| eval x = a - (b - c)", "| eval x = (a - (b - c))"},
      {"| eval x = a + (b + c)", "| eval x = (a + (b + c))"},
      {"| eval y = a .NOT+ 1", "| eval y = (a . ('NOT' + 1))"},
      {"| eval y = a * not", "| eval y = (a * 'not')"},
      {"| where x == 1", "| where (x = 1)"},
      {"| where x = 1 AND y = 2", "| where ((x = 1) AND (y = 2))"},
      {"| where x = 1 and y = 2", "| where ((x = 1) AND (y = 2))"},
      {"| where a or b or c", "| where (a OR b OR c)"},
      {"| where a LIKE \"x%\"", "| where (a LIKE \"x%\")"},
      {"| where NOT x = 1", "| where NOT (x = 1)"},
      {"| where not(x)", "| where NOT x"},
      {"| eval y = -x * y", "| eval y = (-x * y)"},
      {"| eval y = +x", "| eval y = x"},
      {"| eval y = -(a + b)", "| eval y = -(a + b)"},
      {"| eval y = f()", "| eval y = f()"},
      {"| eval y = IF(x, 1, 2)", "| eval y = if(x, 1, 2)"},
      {"| eval y = 'a b' . src_ip . '1x'", "| eval y = ('a b' . src_ip . '1x')"},
      {"| eval y = a . b + 1", "| eval y = (a . (b + 1))"},
      {"| eval x=1, y=x+1", "| eval x = 1, y = (x + 1)"},
      {"| eval 'src.ip' = x", "| eval src.ip = x"},
      {"| eval x = [ search a | return b ]", "| eval x = [search a | return 1 b]"},
      {"| eval x = \"a\\\\b\"", "| eval x = \"a\\\\b\""},
      {"| eval x = 1.50e3", "| eval x = 1.50e3"},
      {"| eval x = a % 2 * 3 / 4", "| eval x = (a % 2 * 3 / 4)"},
      {"| eval x = a OR b AND c", "| eval x = (a OR (b AND c))"},
      // levels: NOT above a comparison, one comparison, "." looser than + -
      {"| where NOT a OR b", "| where (NOT a OR b)"},
      {"| where a AND NOT NOT b = c", "| where (a AND NOT NOT (b = c))"},
      {"| where a . b + c", "| where (a . (b + c))"},
      {"| where a + b . c", "| where ((a + b) . c)"},
      {"| where a * b + c * d - e", "| where ((a * b) + (c * d) - e)"},
      {"| where - a * b", "| where (-a * b)"},
      {"| where a < b AND c LIKE d OR NOT e = f . g",
       "| where (((a < b) AND (c LIKE d)) OR NOT (e = (f . g)))"},
      // stats family
      {"| stats count by host", "| stats count by host"},
      {"| STATS DC(User) AS users BY Host", "| stats dc(User) AS users by Host"},
      {"| stats avg(eval(x*2))", "| stats avg(eval((x * 2)))"},
      {"| stats count()", "| stats count"},
      {"| stats count (x)", "| stats count(x)"},
      {"| stats dc(eval)", "| stats dc(eval)"},
      {"| stats count avg(bytes)", "| stats count, avg(bytes)"},
      {"| stats count, , avg(bytes)", "| stats count, avg(bytes)"},
      {"| stats c(\"a b\") as \"n m\"", "| stats c(a b) AS n m"},
      {"| eventstats max(x) by a, b", "| eventstats max(x) by a, b"},
      {"| streamstats window=5 global=false count by host",
       "| streamstats window=5 global=false count by host"},
      {"| streamstats global=false count", "| streamstats count"},
      {"| streamstats current=f allnum=yes count", "| streamstats current=false allnum=true count"},
      {"| streamstats reset_on_change=no count", "| streamstats count"},
      {"| streamstats reset_before=\"count>5\" time_window=1h sum(x)", "| streamstats sum(x)"},
      // field and row commands
      {"| table a, b c", "| table a, b, c"},
      {"| table", "| table "},
      {"| fields -a, b", "| fields - a, b"},
      {"| fields a, -b", "| fields + a, -b"},
      {"| fields - a", "| fields - a"},
      {"| fields +a", "| fields + a"},
      {"| rename count(x) AS total, \"my field\" AS f", "| rename count(x) AS total, my field AS f"},
      {"| rename avg(eval(a + b)) as x a(b)c as y", "| rename avg(eval(a + b)) AS x, a(b)c AS y"},
      {"| rename a* AS b*", "| rename a* AS b*"},
      {"| sort 10 -count, host", "| sort 10 -count, +host"},
      {"| sort x, y desc", "| sort -x, -y"},
      {"| sort a, x", "| sort +x"},
      {"| sort num(bytes)", "| sort +bytes"},
      {"| sort - x", "| sort -x"},
      {"| sort \"10\" x", "| sort 10 +x"},
      {"| sort 0 x asc", "| sort 0 +x"},
      {"| sort -str(x) y D", "| sort -x, -y"},
      {"| head", "| head 10"},
      {"| head 0", "| head 0"},
      {"| head limit=3", "| head 3"},
      {"| head (x > 1) keepLast=yes", "| head ((x > 1)) keeplast=true"},
      {"| head (x > 1) limit=5 null=1", "| head ((x > 1)) limit=5 null=true"},
      {"| dedup 2 host sortby -_time", "| dedup 2 host sortby -_time"},
      {"| dedup host keepempty=maybe", "| dedup host"},
      {"| dedup a, b consecutive=t keepevents=1 keepempty=y",
       "| dedup a, b keepevents=true keepempty=true consecutive=true"},
      {"| top host", "| top limit=10 host"},
      {"| rare 5 user by host", "| rare limit=5 user by host"},
      {"| top 5 useother=t host", "| top limit=5 useother=true otherstr=\"OTHER\" host"},
      {"| top host 5", "| top limit=10 host, 5"},
      {"| top showcount=false host", "| top limit=10 host"},
      {"| TOP limit=3 a b by", "| top limit=3 a, b"},
      // charts
      {"| timechart span=1h", "| timechart span=1h count"},
      {"| timechart limit=bottom5 count by host", "| timechart limit=bottom5 count by host"},
      {"| timechart limit=top10 count by host", "| timechart count by host"},
      {"| timechart limit=TOP3 count by host", "| timechart limit=3 count by host"},
      {"| timechart limit=5 useother=false count", "| timechart count"},
      {"| timechart useother=true otherstr=Rest count by host",
       "| timechart useother=true otherstr=\"Rest\" count by host"},
      {"| timechart useother=no avg(x) by h", "| timechart useother=false otherstr=\"OTHER\" avg(x) by h"},
      {"| chart count by host, status", "| chart count over host by status"},
      {"| chart count by host limit=5", "| chart count over host"},
      {"| chart count over host by status limit=5", "| chart limit=5 count over host by status"},
      {"| chart span=1h bins=10 count over _time", "| chart count over _time"},
      {"| chart bins=10 count over x", "| chart count over x bins=10"},
      {"| chart usenull=f nullstr=N count over a by b",
       "| chart usenull=false nullstr=\"N\" count over a by b"},
      {"| chart count over host by status where count in top5", "| chart count over host by status"},
      {"| chart count by a b where sum notin bottom 3", "| chart count over a by b"},
      {"| chart avg(x) by a b where avg >= 2.5", "| chart avg(x) over a by b"},
      {"| chart count by a b where count in top \"7\"", "| chart count over a by b"},
      // bucketing, extraction
      {"| bin _time span=5m", "| bin span=5m _time"},
      {"| bucket x span=10 AS b", "| bin span=10 x AS b"},
      {"| rex \"(?<user>\\\\w+)\"", "| rex field=_raw \"(?<user>\\\\w+)\""},
      {"| rex field=msg max_match=0 \"x\"", "| rex field=msg \"x\" max_match=0"},
      {"| rex mode=SED \"s/a/b/g\"", "| rex field=_raw mode=sed \"s/a/b/g\""},
      {"| rex mode=sed max_match=3 \"s/a/b/\"", "| rex field=_raw mode=sed \"s/a/b/\""},
      {"| fillnull", "| fillnull value=\"0\""},
      {"| fillnull value=NA a, b, a", "| fillnull value=\"NA\" a, b"},
      {"| spath", "| spath input=_raw"},
      {"| spath path=a.b{0}", "| spath input=_raw output=a.b{0} path=a.b{0}"},
      {"| spath input=j output=o x.y", "| spath input=j output=o path=x.y"},
      {"| mvexpand tags limit=0", "| mvexpand tags"},
      {"| mvexpand tags limit=3", "| mvexpand tags limit=3"},
      // unknown commands
      {"| foo a \"b c\"", "| foo a \"b c\""},
      {"| FOO", "| foo "},
      {"a | foo ( ] x", "search a | foo ( ] x"},
  };
  // A row that fails to parse is reported and skipped, since dereferencing an empty result would
  // be undefined; the remaining rows still run, so one run shows every broken row.
  for (const auto& c : cases) {
    auto p = Parse(c.q);
    if (!p) {
      ADD_FAILURE() << c.q << ": " << p.error().message();
      continue;
    }
    EXPECT_EQ(Format(*p), c.want) << c.q;
  }
}

// One refused query. The position is a zero-based offset into q, and equals the length of q when
// the fault is that the input ended: a OR has four characters and reports 4.
struct ErrCase {
  std::string_view q;
  int64_t pos;
  std::string_view msg;
};

// Checks every row on four points: the query is refused, the error can be viewed as a ParseError,
// its text and position match, and it also answers to the kErrParse sentinel. Callers may test for
// either the type or the sentinel, so both must keep working. A query that is wrongly accepted is
// printed in canonical form, which shows how the parser understood it.
void CheckErrors(std::span<const ErrCase> cases) {
  for (const auto& c : cases) {
    auto p = Parse(c.q);
    if (p) {
      ADD_FAILURE() << c.q << " parsed as " << Format(*p);
      continue;
    }
    auto* pe = base::As<ParseError>(p.error());
    if (pe == nullptr) {
      ADD_FAILURE() << c.q << ": not a parse error: " << p.error().message();
      continue;
    }
    EXPECT_EQ(pe->Msg, c.msg) << c.q;
    EXPECT_EQ(pe->Pos, c.pos) << c.q << ": " << pe->Msg;
    EXPECT_TRUE(base::Is(p.error(), kErrParse));
  }
}

TEST(ParseErrors, FrameAndExpressions) {
  // Positions name the token that broke the rule, not the start of the expression. In | where a <
  // b < c the second < sits at offset 14 and is refused there, because one comparison cannot take
  // another as its left side without parentheses. A missing operand at the end of the text is
  // reported at the end, while a missing operand before an operator is reported at that operator.
  const ErrCase cases[] = {
      {"", 0, "empty search"},
      {"   ", 3, "empty search"},
      {"|", 1, "expected a command name after '|', found end of input"},
      {"a | \"x\"", 4, "expected a command name after '|', found \"x\""},
      {"search a b ) c", 11, "unexpected \")\""},
      {"a [  ]", 5, "empty search"},
      {"a [b", 4, "expected ']', found end of input"},
      {"x=(y)", 2, "expected a value after x=, found \"(\""},
      {"AND", 0, "AND needs an expression on both sides"},
      {"a OR", 4, "unexpected end of input in search expression"},
      {"a OR AND", 5, "AND needs an expression on both sides"},
      {"NOT OR", 4, "OR needs an expression on both sides"},
      {"(a b", 4, "expected ')', found end of input"},
      {"a , b", 2, "unexpected \",\" in search expression"},
      {"h IN ()", 6, "IN list is empty"},
      {"h IN (a | b)", 8, "unexpected \"|\" in IN list"},
      {"a \"b", 2, "unterminated string"},
      {"| where a < b < c", 14, "unexpected \"<\""},
      {"| where x AND a = b = c", 20, "unexpected \"=\""},
      {"| where a = NOT b", 16, "unexpected \"b\""},
      {"| where a like \"x\"", 10, "unexpected \"like\""},
      {"| eval x = 1e400", 11, "bad number \"1e400\""},
      {"| eval x=1,", 11, "eval expects field = expression, found end of input"},
      {"| eval x", 8, "expected '=' after x in eval, found end of input"},
      {"| eval x == 1", 9, "expected '=' after x in eval, found \"==\""},
      {"| eval 1 = 2", 7, "eval expects field = expression, found \"1\""},
      {"| eval x = f(a b)", 15, "expected ',' or ')' in call to f, found \"b\""},
      {"| eval x = (a", 13, "expected ')', found end of input"},
      {"| eval x = ,", 11, "unexpected \",\" in expression"},
      {"| eval x = 'a", 11, "unterminated single-quoted field name"},
      {"| where", 7, "unexpected end of input in expression"},
  };
  CheckErrors(cases);
}

TEST(ParseErrors, Commands) {
  // Where an error points depends on when it is found. Syntax faults point at the offending token,
  // whereas faults found once a command has been read may point at its name, offset 2 in most of
  // these rows. Option parsing also stops at some places: in | stats count by host limit=5 the
  // word limit is already a BY field, so the complaint is about the = at offset 27. A fault inside
  // a quoted expression, such as reset_after="(a", is reported at the command name with the inner
  // message appended.
  const ErrCase cases[] = {
      // options
      {"| head limit=(", 13, "expected a value for option limit, found \"(\""},
      {"| head LIMIT=x", 7, "option limit needs a whole number, got \"x\""},
      {"| table a (", 10, "unexpected \"(\" in field list"},
      // stats family
      {"| stats", 2, "stats needs at least one aggregation"},
      {"| stats by host", 2, "stats needs at least one aggregation"},
      {"| stats count by", 14, "BY needs at least one field"},
      {"| stats count by host limit=5", 27, "unexpected \"=\" in field list"},
      {"| stats limit=5 count", 8, "unknown option limit"},
      {"| stats ( x", 8, "unexpected \"(\" in aggregation list"},
      {"| stats count(=)", 14, "expected a field name in count(), found \"=\""},
      {"| stats count(a b)", 16, "expected ')', found \"b\""},
      {"| stats count as", 16, "expected a name after AS, found end of input"},
      {"| eventstats allnum=true count", 2, "eventstats option allnum is not supported yet"},
      {"| eventstats allnum=true", 2, "eventstats option allnum is not supported yet"},
      {"| eventstats", 2, "eventstats needs at least one aggregation"},
      {"| eventstats foo=1 count", 13, "unknown option foo"},
      {"| streamstats window=5 time_window=1h count", 2,
       "streamstats takes window= or time_window=, not both"},
      {"| streamstats window=-1 count", 2, "streamstats window needs zero (every result) or more"},
      {"| streamstats window=x count", 2, "option window needs a whole number, got \"x\""},
      {"| streamstats reset_on_change=true count", 2,
       "streamstats reset_on_change needs BY fields to watch for a change"},
      {"| streamstats reset_before=\"\" count", 2, "streamstats reset_before: needs an expression"},
      {"| streamstats reset_after=\"a b\" count", 2,
       "streamstats reset_after: unexpected \"b\" after the expression"},
      {"| streamstats reset_after=\"(a\" count", 2,
       "streamstats reset_after: expected ')', found end of input"},
      {"| streamstats current=false", 2, "streamstats needs at least one aggregation"},
      // field and row commands
      {"| fields +", 9, "fields needs at least one field"},
      {"| fields", 8, "fields needs at least one field"},
      {"| rename a* AS b", 15, "rename wildcard mismatch: \"a*\" AS \"b\"; both names need the same number of *"},
      {"| rename a b", 11, "expected AS after a in rename, found \"b\""},
      {"| rename", 8, "rename needs old AS new"},
      {"a | rename | b", 11, "rename needs old AS new"},
      {"| rename count(x AS y", 21, "unbalanced parentheses in field name count(x AS y"},
      {"| rename = AS y", 9, "expected a field name in rename, found \"=\""},
      {"| rename x AS", 13, "expected a new field name after AS, found end of input"},
      {"| sort desc", 7, "desc must follow a field"},
      {"| sort foo(x)", 10, "unexpected \"(\" in sort"},
      {"| sort num(=)", 11, "expected a field inside num(), found \"=\""},
      {"| sort", 6, "sort needs at least one field"},
      {"| sort 10", 9, "sort needs at least one field"},
      {"| head -1", 9, "head needs a count of zero or more"},
      {"| head 5 limit=3", 9, "head takes a count or limit=, not both"},
      {"| head limit=3 5", 15, "head takes a count or limit=, not both"},
      {"| head (a) (b)", 11, "head takes a single (expression)"},
      {"| head foo=1", 7, "unknown head option foo"},
      {"| head x", 7, "head expects a count or a (expression), found \"x\""},
      {"| dedup 0 host", 8, "dedup needs a count of one or more, got 0"},
      {"| dedup sortby x", 16, "dedup needs at least one field"},
      {"| dedup x sortby", 10, "sortby needs at least one field"},
      {"| dedup x foo=1", 10, "unknown dedup option foo"},
      {"| dedup x (", 10, "unexpected \"(\" in dedup"},
      {"| dedup", 7, "dedup needs at least one field"},
      {"| top limit=-1 host", 19, "top needs a limit of zero or more"},
      {"| top by host", 13, "top needs at least one field"},
      {"| rare", 6, "rare needs at least one field"},
      {"| rare x foo=1", 9, "unknown rare option foo"},
      {"| top x (", 8, "unexpected \"(\" in top"},
      // charts
      {"| timechart count by host, user", 31, "timechart supports a single BY field"},
      {"| timechart limit=-3 count", 26,
       "timechart limit needs a count of zero or more, optionally after top or bottom, got \"-3\""},
      {"| timechart limit=top count", 27,
       "timechart limit needs a count of zero or more, optionally after top or bottom, got \"top\""},
      {"| timechart bins=3 count", 12, "unknown option bins"},
      {"| chart count over host by status, user", 39, "chart OVER takes a single BY field, found 2"},
      {"| chart count by a, b, c", 24, "chart takes at most two BY fields, found 3"},
      {"| chart count over host avg(x)", 24, "unexpected \"avg\" after chart's split fields"},
      {"| chart count by host over status", 22, "chart takes OVER once, before BY"},
      {"| chart count over a over b", 21, "chart takes OVER once, before BY"},
      {"| chart count by a by b", 19, "chart takes a single BY clause"},
      {"| chart count over (", 19, "expected a field name after OVER, found \"(\""},
      {"| chart count by (", 17, "unexpected \"(\" in chart's BY clause"},
      {"| chart count by over x", 14, "BY needs at least one field"},
      {"| chart count by host host", 26, "chart needs two different fields to split by, got host twice"},
      {"| chart bins=0 count over x", 8, "chart bins needs one or more"},
      {"| chart limit=x count", 8,
       "chart limit needs a count of zero or more, optionally after top or bottom, got \"x\""},
      {"| chart cont=false count by host", 8, "chart option cont is not supported yet"},
      {"| chart foo=1 count", 8, "unknown chart option foo"},
      {"| chart by a", 12, "chart needs at least one aggregation"},
      {"| chart span=1h count", 21,
       "chart span= needs a row field to bucket (OVER, or the first BY field)"},
      {"| chart bins=2 count", 20,
       "chart bins= needs a row field to bucket (OVER, or the first BY field)"},
      {"| chart count over host where count in top5", 43,
       "chart's where clause filters the columns, so it needs a column field (BY after OVER, or a "
       "second BY field)"},
      {"| chart count by a b where count in top5 where max > 1", 41,
       "chart takes a single where clause"},
      {"| chart count by a b where avg == 2.5", 32,
       "chart's where clause compares with a number, found \"=\""},
      {"| chart count by a b where median > 1", 27,
       "chart's where clause needs count, sum, avg, min or max, found median"},
      {"| chart count by a b where ( > 1", 27,
       "chart's where clause needs count, sum, avg, min or max, found \"(\""},
      {"| chart count by a b where count in top0", 36,
       "chart's where clause needs a count of one or more after top or bottom, got \"0\""},
      {"| chart count by a b where count in top", 36,
       "chart's where clause needs a count of one or more after top or bottom, got \"\""},
      {"| chart count by a b where count IN x5", 36, "expected topN or bottomN after IN, found x5"},
      {"| chart count by a b where count in (", 36, "expected topN or bottomN after in, found \"(\""},
      {"| chart count by a b where count x", 33,
       "chart's where clause needs in, notin or a comparison after count, found \"x\""},
      // bucketing, extraction
      {"| bin x", 7, "bin needs span="},
      {"| bin span=1h", 13, "bin needs a field"},
      {"| bin x y span=1", 8, "bin takes a single field, found a second: y"},
      {"| bin x span=1 bins=10", 15, "bin option bins is not supported yet"},
      {"| bin x AS (", 11, "expected a field name after AS, found \"(\""},
      {"| bin x (", 8, "unexpected \"(\" in bin"},
      {"| rex mode=sed \"s/a/b/2\"", 15, "rex mode=sed: s/// replacing only the 2nd match is not supported yet"},
      {"| rex mode=perl \"x\"", 6, "rex mode=perl is not a mode; the only one is mode=sed"},
      {"| rex x", 6, "rex expects a quoted regular expression, found \"x\""},
      {"| rex \"a\" \"b\"", 10, "rex takes a single regular expression"},
      {"| rex field=x", 13, "rex needs a regular expression"},
      {"| rex max_match=-1 \"a\"", 6, "rex max_match needs zero (all matches) or more"},
      {"| rex foo=1 \"a\"", 6, "unknown rex option foo"},
      {"| fillnull a*", 11, "fillnull field names cannot have wildcards yet: a*"},
      {"| fillnull foo=1", 11, "unknown fillnull option foo"},
      {"| fillnull (", 11, "unexpected \"(\" in fillnull"},
      {"| spath a b", 10, "spath takes a single path"},
      {"| spath output=x", 16, "spath output= needs a path"},
      {"| spath path=a..b", 8, "spath path \"a..b\" has an empty step"},
      {"| spath foo=1", 8, "unknown spath option foo"},
      {"| spath (", 8, "unexpected \"(\" in spath"},
      {"| mvexpand a b", 13, "mvexpand takes a single field, found a second: b"},
      {"| mvexpand a limit=-1", 13, "mvexpand limit needs zero (every value) or more"},
      {"| mvexpand a foo=1", 13, "unknown mvexpand option foo"},
      {"| mvexpand (", 11, "unexpected \"(\" in mvexpand"},
      {"| mvexpand", 10, "mvexpand needs a field"},
  };
  CheckErrors(cases);
}

// An empty field name names no column or path: every command that reads
// field names refuses it where it is read.
TEST(ParseErrors, EmptyFieldNames) {
  // Two positions occur here. Names read directly as fields report their own token, so in | dedup
  // us"" the empty string after us is a token of its own at offset 10. Names checked on the
  // finished command report the command word, and inside a subsearch that is the inner command's
  // word: rex in the join row is at offset 21 of the whole query, not of the bracketed part.
  const ErrCase cases[] = {
      {"| dedup \"\"", 8, "dedup needs a field name, not an empty one"},
      {"| dedup us\"\"", 10, "dedup needs a field name, not an empty one"},
      {"| dedup a sortby -\"\"", 18, "sortby needs a field name, not an empty one"},
      {"| table \"\"", 8, "table needs a field name, not an empty one"},
      {"| fields \"\"", 9, "fields needs a field name, not an empty one"},
      {"| fields - a, \"\"", 14, "fields needs a field name, not an empty one"},
      {"| stats count by \"\"", 17, "BY needs a field name, not an empty one"},
      {"| stats count(\"\")", 14, "count() needs a field name, not an empty one"},
      {"| stats count AS \"\"", 17, "AS needs a field name, not an empty one"},
      {"| timechart count by \"\"", 21, "BY needs a field name, not an empty one"},
      {"| chart count over \"\"", 19, "OVER needs a field name, not an empty one"},
      {"| chart count over a by \"\"", 24, "BY needs a field name, not an empty one"},
      {"| sort \"\"", 7, "sort needs a field name, not an empty one"},
      {"| sort - \"\"", 9, "sort needs a field name, not an empty one"},
      {"| sort num(\"\")", 11, "sort needs a field name, not an empty one"},
      {"| top \"\"", 6, "top needs a field name, not an empty one"},
      {"| rare a by \"\"", 12, "BY needs a field name, not an empty one"},
      {"| rename \"\" AS b", 9, "rename needs a field name, not an empty one"},
      {"| rename a AS \"\"", 14, "rename needs a field name, not an empty one"},
      {"| eval ''=1", 7, "eval needs a field name, not an empty one"},
      {"| where ''=1", 8, "an expression needs a field name, not an empty one"},
      {"| bin \"\" span=1h", 6, "bin needs a field name, not an empty one"},
      {"| fillnull \"\"", 11, "fillnull needs a field name, not an empty one"},
      {"| mvexpand \"\"", 11, "mvexpand needs a field name, not an empty one"},
      // Names given as option values or inside a command's own forms pass
      // the one rule of every command, which points at the command's word.
      {"index=web | rex field=\"\" \"(?<a>n)\"", 12, "rex needs a field name, not an empty one"},
      {"| spath input=\"\" path=x output=a", 2, "spath needs a field name, not an empty one"},
      {"| spath output=\"\" path=x", 8, "spath output= needs a field name, not an empty one"},
      {"| head 2 | convert num(\"\")", 11, "convert needs a field name, not an empty one"},
      {"| convert num(a) AS \"\"", 20, "AS needs a field name, not an empty one"},
      {"| lookup hosts a AS \"\"", 2, "lookup needs a field name, not an empty one"},
      {"| lookup hosts \"\" OUTPUT b", 2, "lookup needs a field name, not an empty one"},
      {"| top countfield=\"\" a", 2, "top needs a field name, not an empty one"},
      {"| join \"\" [search b]", 2, "join needs a field name, not an empty one"},
      {"| transaction \"\"", 2, "transaction needs a field name, not an empty one"},
      {"| rangemap field=\"\" a=1-2", 2, "rangemap needs a field name, not an empty one"},
      {"| join a [search b | rex field=\"\" \"x\"]", 21, "rex needs a field name, not an empty one"},
      {"| top percentfield=\"\" a", 2, "top needs a field name, not an empty one"},
      {"| addtotals fieldname=\"\" a", 2, "addtotals needs a field name, not an empty one"},
      {"| lookup hosts a OUTPUT \"\"", 2, "lookup needs a field name, not an empty one"},
      {"| return $", 2, "return needs a field name, not an empty one"},
      {"| return a=\"\"", 2, "return needs a field name, not an empty one"},
      {"| return \"\"", 2, "return needs a field name, not an empty one"},
      {"| selfjoin a, \"\"", 2, "selfjoin needs a field name, not an empty one"},
      {"| foreach \"\" [eval x=1]", 2, "foreach needs a field name, not an empty one"},
      {"| baseline new \"\" by a", 2, "baseline needs a field name, not an empty one"},
      {"| baseline count by a, \"\"", 2, "baseline needs a field name, not an empty one"},
      // The name as the command ends up with it: a later option replaces
      // an empty one, and a syntax fault after it still speaks first.
      {"| top countfield=\"\" countfield=n", 32, "top needs at least one field"},
      {"| rex field=\"\" \"(?<a>x)\" \"y\"", 25, "rex takes a single regular expression"},
  };
  CheckErrors(cases);
  // Counterparts of the two rows above: with the rest of the command in order, a later non-empty
  // value makes the query acceptable. Rejecting the empty value as soon as it is read would break
  // both.
  EXPECT_TRUE(Parse("| top countfield=\"\" countfield=n a"));
  EXPECT_TRUE(Parse("| rex field=\"\" field=b \"(?<a>x)\""));
}

// Every name slot of every command, emptied one token at a time: what the
// parser accepts never holds an empty field name in its printed form.
TEST(ParseErrors, NoAcceptedCommandKeepsAnEmptyName) {
  // Each entry has to parse as written, because the loop below changes one token at a time and
  // needs a good starting point. A new command, or a new option that takes a field name, is
  // covered by this test only once an entry here uses it.
  const std::string_view corpus[] = {
      "index=web status=200 host IN (a, b) [search x=1 | fields y]",
      "| where a=1 AND 'b c'>2",
      "| eval a=b+1, 'c d'=2",
      "| table a, b",
      "| fields - a, b",
      "| fields + a",
      "| rename a AS b, \"c\" AS \"d\", e(1) AS f",
      "| sort 5 -a, +b, num(c) desc",
      "| head (a>1) limit=2",
      "| dedup 2 a b keepempty=true sortby -c",
      "| top limit=3 countfield=n percentfield=p a by b",
      "| rare a by b",
      "| stats count(a) AS n, dc(\"b\") by c, d",
      "| eventstats avg(a) AS x by b",
      "| streamstats window=2 reset_after=\"a>1\" sum(a) AS s by b",
      "| timechart span=1h count by a",
      "| chart count over a by b",
      "| chart count by a, b",
      "| bin span=1h a AS b",
      "| rex field=a \"(?<b>x)\"",
      "| fillnull value=0 a, b",
      "| spath input=a output=b path=c.d",
      "| mvexpand a limit=2",
      "| regex a=\"x\"",
      "| regex a!=\"x\"",
      "| addtotals fieldname=t labelfield=l label=x a, b",
      "| addcoltotals labelfield=l a",
      "| convert timeformat=\"%Y\" num(a) AS b, ctime(c)",
      "| makemv delim=\",\" a",
      "| nomv a",
      "| strcat a \"-\" b c",
      "| rangemap field=a low=1-2 default=x",
      "| delta a AS b p=2",
      "| accum a AS b",
      "| foreach a, b* [eval <<FIELD>>_x = 1]",
      "| lookup hosts a AS b, c OUTPUT d AS e",
      "| lookup hosts a OUTPUTNEW d",
      "| inputlookup hosts where a=1",
      "| outputlookup key_field=k hosts",
      "| join type=left a, b [search c | rex field=d \"(?<e>x)\"]",
      "| append [search a]",
      "| return 2 a b=c $d",
      "| appendcols [search a | stats count by b]",
      "| appendpipe [stats count by a]",
      "| union [search a] [search b]",
      "| multisearch [search a] [search b]",
      "| selfjoin a, b",
      "| baseline count by a",
      "| baseline new a by b, c",
      "| baseline rare a by b",
      "| baseline dc(a) by b",
      "| ioc field=a, b type=ip",
      "| iplocation prefix=x a",
      "| fieldsummary a b",
      "| transaction a, b startswith=\"c=1\" endswith=eval(d>1) mvlist=e",
  };
  // Both outcomes are counted so that the test cannot pass without doing anything. If the parser
  // refused every changed query, the check on printed names would never run, and the lower bounds
  // at the end would catch that.
  int accepted = 0, refused = 0;
  for (std::string_view q : corpus) {
    ASSERT_TRUE(Parse(q)) << q << ": " << Parse(q).error().message();
    // Each word or string in turn becomes "" (and "$" for a $word).
    Lexer lex(q);
    while (true) {
      // The same word-mode lexer is used throughout to find the tokens, including those in
      // expressions. That suffices here, as the aim is only to find spans to cut out; the real
      // parse happens afterwards on the changed text.
      Token t = lex.Next(Mode::WordMode);
      if (t.Kind == Kind::End) break;
      if (t.Kind != Kind::Word && t.Kind != Kind::String) continue;
      // The half-open span of the token just read. The end has to be taken before the next call to
      // Next moves it. In | table a, b the final b covers 11 to 12, so cutting it out and
      // inserting two quotes gives | table a, "".
      const size_t at = static_cast<size_t>(t.Pos), end = lex.last_end();
      for (std::string_view with : {"\"\"", "$"}) {
        // A bare $ is tried only where the token began with one, as $d does in the return entry;
        // it leaves the marker with no name behind it, which is another way to write an empty
        // name.
        if (with == "$" && !t.Text.starts_with('$')) continue;
        std::string mutated = std::string(q.substr(0, at)) + std::string(with) + std::string(q.substr(end));
        auto p = Parse(mutated);
        // A refusal is always an acceptable outcome here, whatever its message. The rule under
        // test concerns only queries that get through.
        if (!p) {
          refused++;
          continue;
        }
        accepted++;
        // Looks at the names the printer would write rather than at the raw fields of each command
        // type, so one check covers every command, and an empty name is caught wherever
        // PrintedFieldNames reports it.
        for (const auto& c : p->Commands) {
          for (const auto& name : PrintedFieldNames(*c)) {
            EXPECT_FALSE(name.empty()) << mutated << " keeps an empty name: " << FormatCommand(*c);
          }
        }
      }
    }
  }
  EXPECT_GT(accepted, 50);
  EXPECT_GT(refused, 50);
}

TEST(ParseErrors, MessageForms) {
  // The column is the offset plus one, and the caret line is indented by two spaces plus the
  // offset. Three blanks fail at offset 3, hence column 4 and five spaces before the caret.
  auto p = Parse("   ");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "parse error at column 4: empty search\n     \n     ^");
  p = Parse("");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "parse error at 0: empty search");
  // A line break counts as one character like any other: the second | is at offset 4, giving
  // column 5 and a caret after six spaces. The source is echoed with its break intact, and the
  // caret is placed by the offset in the whole text, not within the second line.
  p = Parse("a |\n| x (");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(),
            "parse error at column 5: expected a command name after '|', found \"|\"\n  a |\n| x "
            "(\n      ^");
  p = Parse("search x | stats");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(),
            "parse error at column 12: stats needs at least one aggregation\n  search x | stats\n"
            "             ^");
  // Builds the error by hand to show each form of the text: no position at first, a bare offset
  // once Pos is set without source, and column with caret once Src is set. An offset past the end
  // is held to the length, so 7 against the three characters of abc prints as column 4.
  ParseError pe;
  pe.Msg = "m";
  EXPECT_EQ(pe.Error(), "parse error: m");
  pe.Pos = 7;
  EXPECT_EQ(pe.Error(), "parse error at 7: m");
  pe.Src = "abc";
  EXPECT_EQ(pe.Error(), "parse error at column 4: m\n  abc\n     ^");
}

// Short decimals are read without strtod; every value must be strtod's.
TEST(Parse, NumbersAreStrtodsValues) {
  // Chosen around the edges where a shortcut could go wrong: fifteen against sixteen digits, a
  // point at either end, leading zeros, exponents, and 9007199254740993, which is 2^53 + 1 and has
  // no exact double.
  std::vector<std::string> texts = {"0", "1", "0.1", "1.5", ".5", "5.", "007", "0.000000000000001",
                                    "123456789012345", "1234567890123456", "99999.99999",
                                    "9007199254740993", "0.30000000000000004", "1e3", "1.50e3",
                                    "2.5e-3", "999999999999999.9", "4.35", "0.3"};
  // A constant seed makes the generated texts the same on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 3000; i++) {
    // The value stays below 10^16, so at most sixteen digits result. The string is then cut to a
    // random prefix of at least one digit, which spreads the lengths more evenly than the raw
    // numbers would, as nearly all of those have fifteen or sixteen digits.
    std::string digits = std::to_string(rng() % 10'000'000'000'000'000ull);
    digits.resize(1 + rng() % std::min<size_t>(digits.size(), 17));
    // The point may land before the first digit or after the last. With the digits 482, point 0
    // gives .482, point 1 gives 4.82 and point 3 gives 482. with nothing behind the point.
    const size_t point = rng() % (digits.size() + 1);
    texts.push_back(digits.substr(0, point) + "." + digits.substr(point));
  }
  for (const std::string& text : texts) {
    if (text == ".") continue;
    auto p = MustParse("| eval x = " + text);
    const auto& e = Cmd<EvalCmd>(p, 0);
    ASSERT_EQ(e.Assigns.size(), 1u);
    auto* n = e.Assigns[0].Expr->As<NumLit>();
    ASSERT_NE(n, nullptr) << text;
    EXPECT_EQ(n->Text, text);
    // Compares bit patterns instead of using a floating-point comparison macro, so a difference in
    // the last bit fails and so does a zero with the wrong sign.
    EXPECT_EQ(std::bit_cast<uint64_t>(n->Value), std::bit_cast<uint64_t>(std::strtod(text.c_str(), nullptr)))
        << text;
  }
}

// Reads node fields directly, since the printed form leaves some of them out. Format drops the
// chart where clause and the streamstats reset and time_window options, so a mistake in reading
// those would go unnoticed by the table of printed forms. Each reference taken from p is used up
// before p is assigned again.
TEST(Parse, Records) {
  auto p = MustParse("earliest=-24h latest=now error");
  const auto& s = Cmd<SearchCmd>(p, 0);
  EXPECT_EQ(s.Earliest, "-24h");
  EXPECT_EQ(s.Latest, "now");
  ASSERT_TRUE(s.Expr);
  EXPECT_EQ(s.Expr->As<TermExpr>()->Value, "error");

  p = MustParse("host=\"web 01\" x");
  // A comparison and a word side by side form an AndExpr, and its first term is the comparison.
  // Quoted records that the value was written in quotes, while Value holds the text without them.
  auto* cmp = Cmd<SearchCmd>(p, 0).Expr->As<AndExpr>()->Terms[0]->As<CmpExpr>();
  ASSERT_NE(cmp, nullptr);
  EXPECT_TRUE(cmp->Quoted);
  EXPECT_EQ(cmp->Value, "web 01");

  p = MustParse("| stats dc(eval) avg(eval(x*2)) as a");
  const auto& st = Cmd<StatsCmd>(p, 0);
  ASSERT_EQ(st.Aggs.size(), 2u);
  EXPECT_EQ(st.Aggs[0].Field, "eval");
  EXPECT_EQ(st.Aggs[0].DefaultName(), "dc(eval)");
  EXPECT_EQ(st.Aggs[1].Alias, "a");
  // Works on a copy so that the alias can be removed without touching the parsed command. The
  // default name is then built from the expression in its canonical form, with the doubled
  // parentheses that the printer adds around x * 2.
  Agg noalias = st.Aggs[1];
  noalias.Alias.clear();
  EXPECT_EQ(noalias.DefaultName(), "avg(eval((x * 2)))");

  p = MustParse("| stats count, avg(x), dc(user) AS u, c(x)");
  // Only the count and distinct-count aggregations are listed, so avg(x) is missing. Each appears
  // under its output name: the alias u where there is one, otherwise the default name such as
  // c(x).
  EXPECT_EQ(CountingNames(Cmd<StatsCmd>(p, 0).Aggs), (std::vector<std::string>{"count", "u", "c(x)"}));

  p = MustParse("| head (x > 1)");
  // With only a condition, N is -1 and means no count was given. Zero cannot serve for that,
  // because | head 0 is a valid command.
  EXPECT_EQ(Cmd<HeadCmd>(p, 0).N, -1);
  p = MustParse("| sort 10 -count, host");
  const auto& so = Cmd<SortCmd>(p, 0);
  EXPECT_EQ(so.Limit, 10);
  ASSERT_EQ(so.Keys.size(), 2u);
  EXPECT_TRUE(so.Keys[0].Desc);
  EXPECT_FALSE(so.Keys[1].Desc);

  p = MustParse("| streamstats reset_before=\"count>5\" time_window=1h count");
  const auto& ss = Cmd<StreamstatsCmd>(p, 0);
  ASSERT_TRUE(ss.ResetBefore);
  // The option is written as a quoted string, yet the node holds a parsed expression. Printing it
  // in canonical form proves that the text went through the expression parser.
  EXPECT_EQ(FormatExpr(ss.ResetBefore), "(count > 5)");
  EXPECT_EQ(ss.TimeWindow, "1h");

  p = MustParse("| chart count by a b where sum notin bottom 3");
  const auto& ch = Cmd<ChartCmd>(p, 0);
  ASSERT_TRUE(ch.Where);
  EXPECT_TRUE(ch.Where->NotIn);
  // The count may stand apart from the word, as in bottom 3 here, or be joined to it in any case,
  // as in TOP5 below. Top and Bottom are separate fields, and NotIn is a flag beside them.
  EXPECT_EQ(ch.Where->Bottom, 3);
  EXPECT_EQ(ch.Where->Agg, "sum");
  p = MustParse("| chart count by a b where avg >= 2.5");
  EXPECT_EQ(Cmd<ChartCmd>(p, 0).Where->Op, ">=");
  EXPECT_EQ(Cmd<ChartCmd>(p, 0).Where->Value, 2.5);
  p = MustParse("| chart count over a by b where count in TOP5");
  EXPECT_EQ(Cmd<ChartCmd>(p, 0).Where->Top, 5);

  p = MustParse("| rex mode=SED \"s/a/b/g\"");
  ASSERT_TRUE(Cmd<RexCmd>(p, 0).Sed);
  EXPECT_TRUE(Cmd<RexCmd>(p, 0).Sed->Global);

  p = MustParse("| spath path=a.b{}.c{0}");
  // Brackets count as steps of their own: the path splits into a, b, {}, c and {0}, which makes
  // five.
  EXPECT_EQ(Cmd<SpathCmd>(p, 0).Steps.size(), 5u);

  p = MustParse("| foo a \"b c\"");
  const auto& g = Cmd<GenericCmd>(p, 0);
  EXPECT_EQ(g.Name(), "foo");
  // Arguments of an unknown command are kept as they were written, quotes included, so that
  // printing them again keeps "b c" as one argument.
  EXPECT_EQ(g.Args, (std::vector<std::string>{"a", "\"b c\""}));

  p = MustParse("| rare x | bucket y span=1");
  EXPECT_EQ(p.Commands[0]->Name(), "rare");
  EXPECT_EQ(p.Commands[1]->Name(), "bin");
}

TEST(Parse, OneCommandPrints) {
  auto p = MustParse("| where " + std::string(1, 'x') + " | stats count");
  // A single command is printed without the leading pipe; only Format adds the pipe, for a whole
  // pipeline. The lines below pin the output for a default-built search, an empty pipeline and
  // null expressions, so the printers can be called on partly filled nodes.
  EXPECT_EQ(FormatCommand(*p.Commands[0]), "where x");
  SearchCmd empty;
  EXPECT_EQ(FormatCommand(empty), "search ");
  EXPECT_EQ(Format(Pipeline{}), "");
  EXPECT_EQ(FormatExpr(nullptr), "?");
  EXPECT_EQ(FormatSearch(nullptr), "?");
}

// ---- limits ----

std::string Nested(std::string_view open, std::string_view mid, std::string_view close, size_t n) {
  // Repeats the opening and closing text n times around the middle: "f(", "1" and ")" with n of 2
  // give f(f(1)), and n of 0 leaves just the middle.
  return testutil::Repeat(open, n) + std::string(mid) + testutil::Repeat(close, n);
}

TEST(Limits, NestingOfEveryKind) {
  struct Case {
    std::string name;
    std::function<std::string(size_t)> make;
  };
  // Every maker returns a query holding exactly n levels of one kind, so the same boundary can be
  // tried on all of them. Unary plus belongs here although it leaves no trace in the printed form:
  // each sign still opens a level while it is being parsed.
  const Case cases[] = {
      {"subsearches", [](size_t n) { return "a " + Nested("[search ", "x", "]", n); }},
      {"groups", [](size_t n) { return Nested("(", "x", ")", n); }},
      {"search NOT", [](size_t n) { return testutil::Repeat("NOT ", n) + "x"; }},
      {"eval NOT", [](size_t n) { return "| where " + testutil::Repeat("NOT ", n) + "x"; }},
      {"unary minus", [](size_t n) { return "| eval x = " + testutil::Repeat("-", n) + "1"; }},
      {"unary plus", [](size_t n) { return "| eval x = " + testutil::Repeat("+ ", n) + "1"; }},
      {"calls", [](size_t n) { return "| eval x = " + Nested("f(", "1", ")", n); }},
      {"parens", [](size_t n) { return "| eval x = " + Nested("(", "1", ")", n); }},
  };
  for (const auto& c : cases) {
    // Exactly kMaxDepth levels must parse and one more must fail, so the test notices a limit that
    // is off by one in either direction.
    std::string ok = c.make(kMaxDepth);
    auto p = Parse(ok);
    EXPECT_TRUE(p.has_value()) << c.name << ": " << (p ? "" : p.error().message().substr(0, 200));
    if (p) {
      // The printer has a depth limit too and returns NestingText once it is passed. Whatever the
      // parser accepts must stay within it, otherwise a valid query would have no printed form.
      EXPECT_NE(Format(*p), NestingText()) << c.name;
    }
    auto deep = Parse(c.make(kMaxDepth + 1));
    ASSERT_FALSE(deep.has_value()) << c.name;
    auto* pe = base::As<ParseError>(deep.error());
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->Msg, "the search nests more than 128 levels") << c.name;
  }
}

TEST(Limits, NestingErrorPoints) {
  // The prefix "a " takes two characters and each "[search " takes eight, so the 129th bracket
  // sits at 2 + 8 * 128 = 1026 and the token after it at 1027. For the calls, the prefix takes
  // eleven characters and each "f(" two, so the 129th f is at 11 + 256 = 267.
  std::string q = "a " + Nested("[search ", "x", "]", kMaxDepth + 1);
  auto p = Parse(q);
  ASSERT_FALSE(p);
  // At the first token inside the 129th bracket.
  EXPECT_EQ(base::As<ParseError>(p.error())->Pos, 2 + 8 * 128 + 1);
  // At the function name of the 129th call.
  q = "| eval x = " + Nested("f(", "1", ")", kMaxDepth + 1);
  p = Parse(q);
  ASSERT_FALSE(p);
  EXPECT_EQ(base::As<ParseError>(p.error())->Pos, 11 + 2 * 128);
}

// Chains of one operator open no level, however long and however deep the
// groups around and inside them.
TEST(Limits, ChainsOpenNoLevel) {
  // With 1000 repeats against a limit of 128, counting even one level per link would refuse these
  // at once. The last entry reaches the limit another way: one subsearch and 127 groups, with a
  // chain of 300 links innermost.
  const std::string chains[] = {
      "| eval x = 1" + testutil::Repeat(" + 1", 1000),
      "| where " + testutil::Repeat("a = 1 OR ", 1000) + "a = 1",
      "| where " + testutil::Repeat("a AND ", 1000) + "a",
      "| eval x = a" + testutil::Repeat(" . a", 1000),
      "| eval x = a" + testutil::Repeat(" * a / a % a", 1000),
      // 127 groups, each around a chain, and one call: 128 levels.
      "| eval x = " + Nested("(", "f(1" + testutil::Repeat(" + 1", 300) + ")", " - 1)", 127),
      "| eval x = [search a | where " + Nested("(", "1" + testutil::Repeat(" + 1", 300), ")", 127) + "]",
  };
  for (const auto& q : chains) {
    auto p = Parse(q);
    ASSERT_TRUE(p) << q.substr(0, 60) << ": " << p.error().message().substr(0, 100);
    // The parser counts levels as it reads, while CheckDepth walks the finished tree. Both have to
    // agree that a chain costs nothing.
    EXPECT_TRUE(CheckDepth(*p));
    EXPECT_NE(Format(*p), NestingText());
  }
  // The levels around a chain still count.
  auto p = Parse("| eval x = " + Nested("(", "f(1" + testutil::Repeat(" + 1", 300) + ")", " - 1)", 128));
  ASSERT_FALSE(p);
  EXPECT_EQ(base::As<ParseError>(p.error())->Msg, NestingMessage());
  // The subsearch counts as one level and the groups as 128, which makes 129. With 127 groups the
  // same shape is accepted in the list above.
  p = Parse("| eval x = [search a | where " + Nested("(", "1 + 1", ")", 128) + "]");
  ASSERT_FALSE(p);
}

// A chain prints flat within one level and keeps the parentheses of every
// other operand, exactly as the node-by-node rule would.
TEST(Format, Chains) {
  struct Case {
    std::string_view q, want;
  };
  // Plus and minus share a level, and so do the multiplying operators, so a * b + c * d - e prints
  // as one flat sum whose * operands keep their own parentheses. An operand on the right stays
  // bracketed even at the same level, as in a - (b - c), because dropping those parentheses would
  // change the value.
  const Case cases[] = {
      {"| eval x = a - b - c + d", "eval x = (a - b - c + d)"},
      {"| eval x = a - (b - c)", "eval x = (a - (b - c))"},
      {"| eval x = a * b + c * d - e", "eval x = ((a * b) + (c * d) - e)"},
      {"| eval x = (a + b) * c * (d + e)", "eval x = ((a + b) * c * (d + e))"},
      {"| eval x = ((a + b) * c + d) * e", "eval x = ((((a + b) * c) + d) * e)"},
      {"| where a = 1 OR b < 2 AND c . d = e OR f", "where ((a = 1) OR ((b < 2) AND ((c . d) = e)) OR f)"},
      {"| where a + b = c", "where ((a + b) = c)"},
      {"| eval x = -a * b", "eval x = (-a * b)"},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.q);
    ASSERT_TRUE(p) << c.q;
    EXPECT_EQ(FormatCommand(*p->Commands[0]), c.want) << c.q;
  }
}

// The helpers read a chain's links in evaluation order; the same-level walk
// stops where the printer would put parentheses.
TEST(Chain, Links) {
  // The dot binds loosest here, so the tree is ((a * b) + c - d) . e with the dot at its root. The
  // pointers taken below lead into this tree and need p to stay alive.
  auto p = Parse("| eval x = a * b + c - d . e");
  ASSERT_TRUE(p);
  const auto& ev = dynamic_cast<const EvalCmd&>(*p->Commands[0]);
  const auto* concat = ev.Assigns[0].Expr->As<Binary>();
  ASSERT_NE(concat, nullptr);
  auto ops = [](const ChainView& v) {
    std::string s;
    for (const auto& l : v.links) s += l.node->Op;
    return s;
  };
  // LeftChain follows left operands through any binary operator. It starts at the dot, passes
  // minus and plus, and reaches the star, whose left operand a becomes first; the links are then
  // listed from the innermost outward. Link 0 therefore has b on its right and link 3 has e.
  ChainView all = LeftChain(*concat);
  EXPECT_EQ(ops(all), "*+-.");
  ASSERT_NE(all.first->As<FieldRef>(), nullptr);
  EXPECT_EQ(all.first->As<FieldRef>()->Name, "a");
  EXPECT_EQ(all.links[0].right->As<FieldRef>()->Name, "b");
  EXPECT_EQ(all.links[3].right->As<FieldRef>()->Name, "e");
  // The same-level walk stops at once, because the left operand of the dot is a minus, which
  // belongs to another level. That operand becomes first, and starting again from it collects plus
  // and minus and stops at the star.
  ChainView one = LeftChainSameLevel(*concat);
  EXPECT_EQ(ops(one), ".");
  const auto* sum = one.first->As<Binary>();
  ASSERT_NE(sum, nullptr);
  ChainView add = LeftChainSameLevel(*sum);
  EXPECT_EQ(ops(add), "+-");
  ASSERT_NE(add.first->As<Binary>(), nullptr);
  EXPECT_EQ(add.first->As<Binary>()->Op, "*");
  // A comparison is a level of its own: its left chain is not followed.
  auto w = Parse("| where a + b = c");
  ASSERT_TRUE(w);
  const auto* eq = dynamic_cast<const WhereCmd&>(*w->Commands[0]).Expr->As<Binary>();
  EXPECT_EQ(ops(LeftChainSameLevel(*eq)), "=");
  EXPECT_EQ(ops(LeftChain(*eq)), "+=");
  // Two comparisons are not the same level even when the operator is identical, so a = chain can
  // never be printed flat.
  EXPECT_FALSE(SameLevel("=", "="));
  EXPECT_TRUE(SameLevel("+", "-"));
}

// Runs fn on a thread with a small stack, so a walker that recursed once per
// link would fail here.
void OnSmallStack(std::function<void()> fn) {
  // Uses pthreads directly because std::thread has no way to choose a stack size. Both the size, 1
  // << 20 bytes, and the thread itself must be set up before fn can run, so these steps use fatal
  // checks.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 1 << 20), 0);
  pthread_t t;
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  // The thread receives the address of the parameter fn, so this function may not return before
  // the join. The lambda captures nothing, which is what lets it convert to the plain function
  // pointer pthread_create expects. A fatal check inside fn only leaves fn itself.
  ASSERT_EQ(pthread_create(&t, &attr, run, &fn), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// The longest chains a query may hold and the 10,000-term OR a subsearch
// becomes pass parse, print, the depth check and release on a 1 MiB stack.
TEST(Limits, LongChainsOnASmallStack) {
  const size_t max = static_cast<size_t>(MaxQueryBytes());
  // Repeats the unit as often as the size limit allows, rounding down so that the result never
  // exceeds it. The ten characters of | eval x=1 with a unit of +1 leave room for (65536 - 10) / 2
  // = 32763 links. Head and tail together must be shorter than the limit, since the subtraction is
  // unsigned.
  auto fill = [&](std::string head, std::string_view unit, std::string tail) {
    size_t n = (max - head.size() - tail.size()) / unit.size();
    return head + testutil::Repeat(unit, n) + tail;
  };
  // These two lists come to about 129,000 and 109,000 bytes, both above the default limit of
  // 65,536 and below the 170,000 checked in the loop. The first exercises the expression grammar
  // and the second the search grammar.
  std::string or_terms = "| where x=\"v0\"";
  for (int i = 1; i < 10000; i++) or_terms += " OR x=\"v" + std::to_string(i) + "\"";
  std::string or_search = "v0";
  for (int i = 1; i < 10000; i++) or_search += " OR x=v" + std::to_string(i);
  const std::string inputs[] = {
      fill("| eval x=1", "+1", ""),
      fill("| eval x=a", ".a", ""),
      fill("| where x", " OR x", ""),
      fill("| where x", " AND x", ""),
      fill("| eval x=1", "*1", ""),
      fill("| eval x=f(1", "-1", ")"),
      fill("| foreach a [eval x=1", "+1", "]"),
      or_terms,
      or_search,
  };
  // Parsing, printing and the destruction of p at the end of every pass all take place on the
  // small stack, so a recursive destructor would be caught here as well as a recursive walker.
  OnSmallStack([&] {
    for (const auto& q : inputs) {
      ASSERT_LE(q.size(), 170000u);
      // The 10,000-term forms are longer than the default limit, as a
      // resolved subsearch is: they go straight to the parser.
      auto p = q.size() > max ? ParseExpanded(q) : Parse(q);
      ASSERT_TRUE(p) << q.substr(0, 40) << ": " << p.error().message().substr(0, 100);
      EXPECT_TRUE(CheckDepth(*p));
      std::string f = Format(*p);
      EXPECT_NE(f, NestingText());
      // A rough lower bound that catches output which is cut short or replaced by a brief
      // placeholder, without fixing the exact text.
      EXPECT_GT(f.size(), q.size() / 2);
      // Printing makes the text longer: each +1 becomes four characters with its spaces, so a
      // query at the limit prints as about 131,000 bytes. Only ParseExpanded takes that. Printing
      // the second tree must give the same text again, so the canonical form is stable.
      auto again = ParseExpanded(f);
      ASSERT_TRUE(again) << q.substr(0, 40);
      EXPECT_EQ(Format(*again), f);
    }
  });
}

// The largest input the size limit allows, in every shape that builds depth,
// parses or fails cleanly and prints without exhausting the stack.
TEST(Limits, LargestInputs) {
  const size_t max = static_cast<size_t>(MaxQueryBytes());
  auto fill = [&](std::string head, std::string_view unit, std::string tail) {
    size_t n = (max - head.size() - tail.size()) / unit.size();
    return head + testutil::Repeat(unit, n) + tail;
  };
  // Several of these never close what they open, and others run far past the depth limit, so many
  // are expected to be refused. Unlike the test above, this one runs on the ordinary test thread.
  const std::string inputs[] = {
      fill("| eval x=1", "+1", ""),
      fill("| where x=1", " OR x=1", ""),
      fill("| eval x=", "-", "1"),
      fill("| eval x=", "(", "1"),
      fill("| eval x=", "f(", "1"),
      fill("x=1", "+1", ""),
      fill("a ", "[search ", "x"),
      fill("", "(", "x"),
      fill("", "NOT ", "x"),
      fill("", "a OR b ", ""),
      fill("| stats ", "count, ", ""),
      fill("| eval ", "x=1,", "y=2"),
      fill("", "a ", ""),
  };
  for (const auto& q : inputs) {
    ASSERT_LE(q.size(), max);
    auto p = Parse(q);
    // Either outcome is fine, but it has to be orderly. An accepted query must print and pass the
    // depth check on its tree, and a refused one must carry a ParseError rather than an error of
    // another type.
    if (p) {
      std::string f = Format(*p);
      EXPECT_FALSE(f.empty());
      EXPECT_TRUE(CheckDepth(*p).has_value());
    } else {
      EXPECT_NE(base::As<ParseError>(p.error()), nullptr) << q.substr(0, 40);
    }
  }
}

TEST(Limits, CheckDepthOnBuiltTrees) {
  // A chain built by code, longer than any query: it opens no level, prints
  // and is released without recursion.
  ExprPtr e = std::make_shared<NumLit>("1", 1);
  // Every turn puts the tree so far on the left of a new plus, the same shape the parser builds
  // for 1 + 1 + 1. The variable e ends up as the only owner of the root, which matters for the
  // release below.
  for (int i = 0; i < 100000; i++) {
    e = std::make_shared<Binary>("+", e, std::make_shared<NumLit>("1", 1));
  }
  OnSmallStack([&] {
    EXPECT_TRUE(CheckDepth(*e));
    const std::string f = FormatExpr(e);
    // The first 1 takes one character, each of the 100,000 links adds the four of " + 1", and the
    // outer parentheses add two, 400,003 in all.
    EXPECT_EQ(f.size(), 1 + 4 * 100000 + 2);
    EXPECT_TRUE(f.starts_with("(1 + 1 + "));
    // Captured by reference, so the last owner lets go on the small stack. Left to the end of the
    // test, the release would run on the main thread and prove much less.
    e.reset();
  });
  // Deep calls around it still count.
  ExprPtr deep = std::make_shared<NumLit>("1", 1);
  // Each turn wraps the tree in a call and adds one link outside it. After 129 turns there are 129
  // calls inside one another, one over the limit on calls alone, which shows that chain links
  // between them do not reset the count.
  for (int i = 0; i < 129; i++) {
    deep = std::make_shared<Binary>("+", std::make_shared<Call>("f", std::vector<ExprPtr>{deep}),
                                    std::make_shared<NumLit>("1", 1));
  }
  auto st = CheckDepth(*deep);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "parse error: the search nests more than 128 levels");
  EXPECT_EQ(FormatExpr(deep), "<the search nests more than 128 levels>");
  auto w = std::make_shared<WhereCmd>();
  w->Expr = deep;
  // The refusal replaces the whole output at every stage. Neither the word where nor the leading
  // pipe is printed, so a reader never gets part of a command.
  EXPECT_EQ(FormatCommand(*w), NestingText());
  Pipeline p({w});
  EXPECT_EQ(Format(p), NestingText());

  // A root unary counts as level 1; the root pipeline does not count.
  ExprPtr u = std::make_shared<NumLit>("1", 1);
  // The 128 signs use up all the levels and the number inside adds none; the next line adds one
  // sign and goes over.
  for (int i = 0; i < 128; i++) u = std::make_shared<Unary>("-", u);
  EXPECT_TRUE(CheckDepth(*u));
  EXPECT_FALSE(CheckDepth(*std::make_shared<Unary>("-", u)));
  auto sub = std::make_shared<SubsearchExpr>(Pipeline{});
  auto s = std::make_shared<SearchCmd>();
  s->Expr = sub;
  // Wraps one subsearch node in NOT. Its pipeline counts as a level here because it is nested in
  // an expression, unlike the root pipeline of a query.
  SearchExprPtr n = sub;
  for (int i = 0; i < 127; i++) n = std::make_shared<NotExpr>(n);
  EXPECT_TRUE(CheckDepth(*n));  // 127 NOT + 1 pipeline
  EXPECT_FALSE(CheckDepth(*std::make_shared<NotExpr>(n)));

  // Shared subtrees are walked once per depth: a DAG of 2^60 paths.
  ExprPtr d = std::make_shared<FieldRef>("x");
  for (int i = 0; i < 60; i++) d = std::make_shared<Call>("f", std::vector<ExprPtr>{d, d});
  EXPECT_TRUE(CheckDepth(*d));
}

TEST(Limits, QuerySize) {
  EXPECT_EQ(MaxQueryBytes(), 65536);
  std::string ok(65536, 'a');
  // The limit is inclusive: 65,536 bytes pass and one more fails. That error has no place in the
  // text to point to, so its position is -1 and the message shows neither a column nor the source.
  EXPECT_TRUE(Parse(ok));
  auto r = Parse(ok + "a");
  ASSERT_FALSE(r);
  auto* pe = base::As<ParseError>(r.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Pos, -1);
  EXPECT_EQ(r.error().message(),
            "parse error: the search is 65537 bytes long after its macros are expanded, more than "
            "the 65536 a search may be");
  SetMaxQueryBytes(10);
  EXPECT_FALSE(Parse("aaaaaaaaaaa"));
  // Zero restores the built-in default instead of setting a limit of nothing. The setting is
  // shared by the whole process, so leaving it at 10 would make later tests fail.
  SetMaxQueryBytes(0);
  EXPECT_EQ(MaxQueryBytes(), 65536);
}

TEST(Limits, Macros) {
  int calls = 0;
  // The expander receives query text and returns what to parse in its place, or an error. The
  // counter shows when it runs: text without a backquote never reaches it, so calls is still 0
  // after the first parse.
  SetMacroExpander([&](std::string_view t) -> base::Result<std::string> {
    calls++;
    if (t.find("bad") != std::string_view::npos) return base::Fail("no macro named bad");
    return std::string("host=a");
  });
  EXPECT_TRUE(Parse("x y"));
  EXPECT_EQ(calls, 0);
  auto p = Parse("`m`");
  ASSERT_TRUE(p);
  EXPECT_EQ(Format(*p), "search host=a");
  auto bad = Parse("`bad`");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "macros: no macro named bad");
  EXPECT_TRUE(base::Is(bad.error(), kErrMacro));
  // The message gains the prefix macros:, while the expander's own error is kept unchanged in Err,
  // so a caller can show or examine it by itself.
  auto* me = base::As<MacroError>(bad.error());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->Err.message(), "no macro named bad");
  // The expander holds a reference to the local calls, so it has to be removed before this test
  // ends.
  SetMacroExpander(nullptr);
  EXPECT_TRUE(Parse("`m`"));  // no expander: the backquotes are plain bytes
}

// Settings change while parses run; each parse sees the old or the new value.
TEST(Limits, SettingsChangeWhileParsing) {
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  {
    // The inner block sets how long the parsers live: jthread joins in its destructor, so all four
    // have finished at the closing brace. The atomics are declared outside it because the threads
    // refer to them.
    std::vector<std::jthread> parsers;
    for (int i = 0; i < 4; i++) {
      parsers.emplace_back([&] {
        while (!stop) {
          auto p = Parse("`m` | stats count by host");
          if (p) {
            std::string f = Format(*p);
            // Just three outcomes are valid: the macro replaced, the macro kept as an ordinary
            // term when no expander is set, or a ParseError when the limit of 5 applies to this
            // longer query. Anything else is counted, as it would mean a parse saw a setting half
            // changed.
            if (f != "search host=a | stats count by host" &&
                f != "search `m` | stats count by host") {
              odd++;
            }
          } else if (base::As<ParseError>(p.error()) == nullptr) {
            odd++;
          }
        }
      });
    }
    for (int i = 0; i < 3000; i++) {
      // The expander alternates with every i and the limit is 5 on every third, so six turns cover
      // all four pairs: i of 0 has no expander and the low limit, 1 has both expander and default,
      // 2 neither, 3 the expander with the low limit.
      if (i % 2) {
        SetMacroExpander([](std::string_view t) -> base::Result<std::string> {
          std::string out(t);
          return out.replace(0, 3, "host=a");
        });
      } else {
        SetMacroExpander(nullptr);
      }
      SetMaxQueryBytes(i % 3 ? 0 : 5);
    }
    // Must come before the block closes, since the joins there wait for loops that end only when
    // stop is set.
    stop = true;
  }
  SetMacroExpander(nullptr);
  SetMaxQueryBytes(0);
  EXPECT_EQ(odd, 0);
}

// ---- vocabulary ----

TEST(Vocabulary, Tables) {
  Vocabulary v = Words();
  // Exact sizes, so adding or removing a command, keyword or option list has to be matched here.
  // They are read first because indexing Options with a missing key would add an entry and change
  // the count.
  EXPECT_EQ(v.Commands.size(), 57u);
  EXPECT_EQ(v.Keywords.size(), 16u);
  EXPECT_EQ(v.Options.size(), 41u);
  EXPECT_EQ(v.Options["bucket"], v.Options["bin"]);
  EXPECT_EQ(v.Options["rare"], v.Options["top"]);
  for (std::string_view none : {"where", "fields", "rename", "eval", "stats", "sort", "table",
                                "eventstats", "return", "multisearch", "tail", "reverse", "regex",
                                "nomv", "addinfo", "accum"}) {
    EXPECT_FALSE(v.Options.contains(std::string(none))) << none;
  }
  // Words must hand out an independent copy. Emptying one list and growing another in this copy
  // may not show up in the next call, which still reports 57 commands and a single option for bin.
  v.Commands.clear();
  v.Options["bin"].push_back("x");
  EXPECT_EQ(Words().Commands.size(), 57u);
  EXPECT_EQ(Words().Options["bin"].size(), 1u);
}

TEST(Vocabulary, QuoteValueReadsBack) {
  // Covers values that need no escaping, both characters that do, a lone backslash, and the empty
  // string, which must come back as a String token rather than as nothing.
  const std::string values[] = {"plain", "a\\b\"c", "line\nbreak\t", "\\", ""};
  for (const auto& v : values) {
    std::string q = QuoteValue(v);
    Lexer lx(q);
    Token t = lx.Next(Mode::WordMode);
    EXPECT_EQ(t.Kind, Kind::String) << q;
    EXPECT_EQ(t.Text, v);
  }
  // A line break is placed between the quotes as it is; only the quote and the backslash receive a
  // backslash in front.
  EXPECT_EQ(QuoteValue("a\nb"), "\"a\nb\"");
  EXPECT_EQ(QuoteValue("\"\\x\\"), R"("\"\\x\\")");  // escapes at the start, inside and at the end
}

// A visitor that names only what it handles refuses the rest, keeping the
// first refusal.
TEST(Visitor, DefaultsRefuseWhatIsNotHandled) {
  // Overriding one Visit hides the other overloads in this struct, but Accept works through the
  // base class, so the remaining commands still reach the defaults that record a refusal.
  struct WhereOnly : Visitor {
    int wheres = 0;
    void Visit(const WhereCmd&) override { ++wheres; }
  };
  auto p = Parse("error | where x > 1 | stats count | head 5");
  ASSERT_TRUE(p) << p.error().message();
  WhereOnly v;
  for (const auto& c : p->Commands) c->Accept(v);
  EXPECT_EQ(v.wheres, 1);
  // Search, stats and head are all refused, yet only the first message remains. The where between
  // them is still counted, so a refusal does not stop later visits.
  EXPECT_EQ(v.Refused(), "search is not supported");
  WhereOnly w;
  // Visits only the last command, so the implied search at the front is not offered and no refusal
  // is recorded. The temporary result lives until the end of this statement, long enough for the
  // visit.
  Parse("x | where y = 2")->Commands.back()->Accept(w);
  EXPECT_EQ(w.Refused(), "");
}

}  // namespace
}  // namespace orvanel::spl
