// The searches that must give one answer wherever their commands run, asked
// of the search API and of a job alike: each tail follows "index=web" (the
// routes' stand-in events), once as it is and once after kStopTheSQL, which
// no SQL form has, so the rest runs in process. `field` is read from every
// row ("-" where it is absent or null), joined with spaces into `want`.
#pragma once

#include <string>
#include <vector>

namespace orvanel::search::api {

struct OneAnswerCase {
  std::string tail, field, want;
};

// replace() with $0 stops the SQL.
inline const std::string kStopTheSQL = R"( | eval x=replace(_raw, \"G\", \"$0\"))";

inline std::vector<OneAnswerCase> OneAnswerCases() {
  const std::string k = " | streamstats count AS k";
  return {
    {k + " | streamstats sum(k) AS k | table k", "k", "1 3 6 10 15 21 28 36 45 55 66 78"},
    {k + " | streamstats current=false max(k) AS k | table k", "k", "- 1 2 3 4 5 6 7 8 9 10 11"},
    {k + R"( | eval kk=tostring(k) | dedup host sortby - kk | table kk)", "kk", "12 11 10"},
    {k + R"( | stats list(k) AS l | eval l=mvjoin(l, \" \"))", "l", "1 2 3 4 5 6 7 8 9 10 11 12"},
    {k + R"( | eval _raw=\"{\\\"host\\\":\\\"u\" . k . \"\\\"}\" | spath | head 3 | table host)", "host", "u1 u2 u3"},
    {k + R"( | rename _raw AS _time | stats first(k) AS f, last(k) AS g | eval f=f . \",\" . g)", "f", "1,12"},
    {R"( | stats count | fields nosuch)", "count", "-"},
    {R"( | rename host AS h | top host)", "host", ""},
    {R"( | rename host AS h | rex field=host \"(?<y>[0-9])\" | head 2 | table y)", "y", "- -"},
    {R"( | rename host AS h | bin host span=5 | head 2 | table host)", "host", "- -"},
    {R"( | eval _time=1 | timechart span=1h count | stats sum(count) AS c)", "c", "0"},
    {R"( | eval _time=\"a\" | streamstats time_window=5m count AS c | head 3 | table c)", "c", "1 2 3"},
    {R"( | top useother=true host by host | table count)", "count", "4 4 4"},
    {R"( | eval y=null() | spath input=y | stats values(y) AS v | eval n=mvcount(v))", "n", "0"},
    {R"( | eval m=split(\"a,b\", \",\") | stats count by m | table count)", "count", "12 12"},
    {R"( | eval x=\"1\" | spath input=nosuch output=x path=a | stats count(x) AS c)", "c", "0"},
    {R"( | eval z=cidrmatch(\"10.0.0.0/8\", nosuch) | stats count(z) AS c)", "c", "0"},
    {R"( | eval y=\"1\" | rename nosuch AS y | head 2 | table y)", "y", "1 1"},
    {R"( | where nosuch=1 | stats range(_time) AS r)", "r", "-"},
    {k + R"( | eval n=if(k=1, \"abc\", 1) | streamstats reset_before=\"n>5\" count AS c | table c)", "c",
     "1 2 3 4 5 6 7 8 9 10 11 12"},
    // The rows' times come from the clock, so one bin or two: in each, first
    // and last are its first row.
    {k + R"( | chart bins=3 first(k) AS f, last(k) AS g over _time | eval d=if(f=g, 0, 1) | stats sum(d) AS c)", "c", "0"},
    {k + R"( | eval m=split(\"a,b\", \",\") | stats first(m) AS f)", "f", "a,b"},
    {R"( | eval y=null() | stats first(y) AS f, avg(y) AS g by host | head 1 | table host)", "host", "h0"},
    // Numbers beside a text: two numbers compare as numbers.
    {k + R"( | eval x=if(k > 8, k, \"a\") | stats count by x | table x)", "x", "9 10 11 12 a"},
    // The first of an event's numbers, and its max, are numbers.
    {R"( | stats first(status) AS f by host | addcoltotals | eval f=if(isnull(host), f / 10, f) | )"
     R"(stats count by f | table f)",
     "f", "60 200"},
    {R"( | stats max(status) AS m by host | addcoltotals | eval m=if(isnull(host), m / 10, m) | )"
     R"(stats count by m | table m)",
     "m", "60 200"},
    // fields keeps an event's number a number.
    {R"( | fields host, status | addcoltotals | eval status=if(isnull(host), status / 100, status) | )"
     R"(stats count by status | table status)",
     "status", "24 200"},
    // A missing value is missing, not the empty text; split, mvindex and
    // convert of it are none, never an error; a by-field named twice is one.
    {R"( | search nosuch=\"\" | stats count AS c)", "c", "0"},
    {R"( | search NOT nosuch=\"\" | stats count AS c)", "c", "12"},
    {R"( | eval f=mvindex(split(nosuch, \",\"), 0) | stats count(f) AS c)", "c", "0"},
    {R"( | convert dur2sec(nosuch) mstime(host) | stats count AS c)", "c", "12"},
    {R"( | stats count by host, host | table count)", "count", "4 4 4"},
    // top's group of an event's number holds it as a number.
    {R"( | top host by status | addcoltotals | eval status=if(isnull(host), status / 10, status) | )"
     R"(stats count by status | table status)",
     "status", "60 200"},
  };
}

}  // namespace orvanel::search::api
