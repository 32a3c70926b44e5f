// The comparison that writes its own searches: a seeded generator composes
// pipelines of one to four steps from the language's own vocabulary (every
// command that can follow the events, each with the options the vocabulary
// names and the argument forms it takes) over a small index whose values
// part text order from numeric order and hold absent fields, empty texts
// and lists. Each pipeline runs pushed whole and stopped early at every step
// boundary; the rows must agree in order. A pipeline that parts in what no
// known class names (the classes below, each excusing a difference of its
// kind in its own columns) is shrunk (steps, options and arguments
// dropped) to the shortest one that still parts so and printed as a search
// to paste, with its seed.
//
// CI runs seed 1 over a bounded number of cases. The long form takes a
// random seed and a time: scripts/generators-long --only search
// (ORVANEL_GEN_SEED, ORVANEL_GEN_SECONDS).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/base/unicode.h"
#include "internal/chsql/builder.h"
#include "internal/search/compare_test.h"
#include "internal/search/memo_test.h"
#include "internal/search/search.h"
#include "internal/search/standin_test.h"
#include "internal/spl/parse.h"
#include "internal/spl/vocabulary.h"
#include "internal/testutil/testutil.h"

namespace orvanel::search {
namespace {

// The process's own database: a long run beside CI's, or two copies of one
// seed at once, each keep theirs.
const std::string& Database() {
  static const std::string name = [] {
    const char* seed = std::getenv("ORVANEL_GEN_SEED");
    return testutil::UniqueName(seed && *seed ? fmt::format("search_gen_it_{}_", seed) : std::string("search_gen_it_"));
  }();
  return name;
}
const base::Time kNow = absl::FromUnixSeconds(1704153600);  // 2024-01-02T00:00:00Z
constexpr int kEvents = 24;

// Numbers as text whose text order is not their numeric order, a number
// as a number, a text that is none, absent values, empty texts, lists of
// numbers as text and JSON documents naming the events' own columns.
std::vector<std::string> fixture() {
  const char* ns[] = {R"("10")", R"("9")", R"("100")", R"("-1")", R"("2.5")", "", "7", R"("abc")"};
  const char* ts[] = {"b", "a", "B", "10", "", "", "ä", "9"};
  std::vector<std::string> rows;
  for (int i = 0; i < kEvents; i++) {
    std::string fields;
    auto add = [&](std::string_view name, std::string_view json) {
      if (json.empty()) return;
      if (!fields.empty()) fields += ",";
      fields += fmt::format(R"("{}":{})", name, json);
    };
    add("n", ns[i % 8]);
    // k: numbers as text on every event, one- to three-digit.
    add("k", fmt::format(R"("{}")", (i * 37) % 150));
    if (i % 8 != 5) add("t", fmt::format(R"("{}")", ts[(i * 3) % 8]));
    std::string raw = fmt::format("n={} t={}", i % 11, ts[i % 8]);
    if (i % 3 == 0) raw = fmt::format(R"({{\"host\":\"r{}\",\"v\":{},\"a\":\"{}\"}})", i % 4, i % 5, i % 7);
    if (i % 5 == 1) add("j", fmt::format(R"("{{\"source\":\"js{}\",\"a\":\"{}\"}}")", i % 2, 10 - i % 4));
    rows.push_back(fmt::format(
        R"({{"_time":"2024-01-01 10:{:02}:{:02}.000","_indextime":"2024-01-01 23:59:00.000","index":"gen",)"
        R"("host":"h{}","source":"s{}","sourcetype":"st{}","_raw":"{}","fields":{{{}}}}})",
        i / 6, (i * 7) % 60, i % 3, i % 2, i % 4 == 3 ? 1 : 0, raw, fields));
  }
  return rows;
}

// Events shaped as real logs are: two a second, fields some events lack
// (mix and u in four each), the empty text, a value that is the number 5
// in some events and the text "5" in others, texts of numbers beside
// words. Index g, so the streams over gen keep their fixture.
constexpr int kShapes = 30;
std::vector<std::string> shapes() {
  const char* us[] = {"10", "x1", "0", "abc", "", "1,0", "7"};
  const char* ss[] = {"10", "9", "", "abc", "2.5", "100", "7", "-1", "5", "b"};
  std::vector<std::string> rows;
  for (int i = 0; i < kShapes; i++) {
    std::string fields;
    auto add = [&](std::string_view name, std::string_view json) {
      if (!fields.empty()) fields += ",";
      fields += fmt::format(R"("{}":{})", name, json);
    };
    // mix: 5 and "5", beside a number and a text of its own.
    if (i % 7 != 3) add("mix", i % 5 == 4 ? R"("abc")" : i % 5 == 2 ? "10" : i % 2 ? "5" : R"("5")");
    if (i % 7 != 5) add("u", fmt::format(R"("{}")", us[(i * 3) % 7]));
    add("s", fmt::format(R"("{}")", ss[i % 10]));
    rows.push_back(fmt::format(
        R"({{"_time":"2024-01-01 11:00:{:02}.000","_indextime":"2024-01-01 23:59:00.000","index":"g",)"
        R"("host":"h{}","source":"g{}","sourcetype":"gs","_raw":"g event {} s={}","fields":{{{}}}}})",
        i / 2, i % 3 + 1, i % 2, i, ss[i % 10], fields));
  }
  return rows;
}

// A field of numbers whose text order is not theirs (9, 10, 100) beside
// texts that fall between them ("5x" after "10" and before "9"), where no
// pairwise comparison of a number with a text as texts is an order. Index
// o, a few events, so the other fixtures' answers stay as they were.
std::vector<std::string> orders() {
  const char* ws[] = {"9", "10", R"("5x")", "10", R"("1a")", "100", R"("10")", "", "9", R"("5x")"};
  std::vector<std::string> rows;
  for (int i = 0; i < 10; i++) {
    std::string fields = fmt::format(R"("s":"{}")", "ab"[i % 2]);
    if (*ws[i]) fields += fmt::format(R"(,"w":{})", ws[i]);
    rows.push_back(fmt::format(
        R"({{"_time":"2024-01-01 12:00:{:02}.000","_indextime":"2024-01-01 23:59:00.000","index":"o",)"
        R"("host":"h{}","source":"o","sourcetype":"os","_raw":"o event {}","fields":{{{}}}}})",
        i, i % 2, i, fields));
  }
  return rows;
}

// Words as real logs hold them, each in several cases across the events:
// accented Latin, Greek with its final sigma, German ß and ẞ, Turkish
// dotted and dotless i, the kelvin sign beside k, the long s, the micro
// sign beside mu, full-width Latin, Cyrillic, CJK and emoji, in a field
// (w, which some events lack) and in _raw (the kelvin sign written \u212A:
// it looks as K does). Index w, so the other fixtures' answers stay as
// they were.
const std::vector<std::vector<std::string>>& Words() {
  static const auto* v = new std::vector<std::vector<std::string>>{
      {"É", "é", "Émile", "ÉMILE", "émile", "café", "CAFÉ"},
      {"ΟΔΟΣ", "οδος", "οδοσ", "Οδός", "ΣΟΦΙΑ", "σοφια"},
      {"straße", "STRASSE", "Straße", "STRAẞE", "strasse"},
      {"İstanbul", "istanbul", "ISTANBUL", "ıstanbul", "IĞDIR", "ığdır"},
      {"\u212Aelvin", "kelvin", "KELVIN", "300\u212A", "300k"},
      {"Meſſage", "message", "MESSAGE"},
      {"12µs", "12μs", "12ΜS"},
      {"ＥＲＲＯＲ", "ｅｒｒｏｒ", "error"},
      {"Москва", "МОСКВА", "москва"},
      {"東京", "日本語", "エラー"},
      {"😀", "🔥fire", "✅OK"},
  };
  return *v;
}
constexpr int kTexts = 47;
std::vector<std::string> texts() {
  std::vector<std::string> all;
  for (const auto& f : Words()) {
    for (const auto& w : f) all.push_back(w);
  }
  std::vector<std::string> rows;
  for (int i = 0; i < kTexts; i++) {
    const std::string& a = all[(i * 5) % all.size()];
    const std::string& b = all[(i * 11 + 3) % all.size()];
    const std::string fields = i % 9 != 4 ? fmt::format(R"("w":"{}")", a) : "";
    rows.push_back(fmt::format(
        R"({{"_time":"2024-01-01 13:00:{:02}.000","_indextime":"2024-01-01 23:59:00.000","index":"w",)"
        R"("host":"h{}","source":"w","sourcetype":"ws","_raw":"w event {} user={} msg={}","fields":{{{}}}}})",
        i, i % 2, i, a, b, fields));
  }
  return rows;
}

// ---- the generator ----

// One step: the command, its options (each may go) and its argument forms,
// the first the fullest, the later ones simpler.
struct Step {
  std::string word;
  std::vector<std::string> options;
  std::vector<std::string> forms;
  std::string Text() const {
    std::string out = word;
    for (const auto& o : options) out += " " + o;
    if (!forms.empty() && !forms[0].empty()) out += " " + forms[0];
    return out;
  }
};

// Every search starts here: m is a list whose text order, numeric order and
// order as given part, absent where n is. (A JSON array in the events'
// fields reads back as one text in SQL: a known difference of its own.)
constexpr std::string_view kBase = "index=gen | eval m=split(n . \",9,10,\" . t, \",\")";
constexpr int kBaseCommands = 2;

std::string Search(const std::vector<Step>& steps, std::string_view base = kBase) {
  std::string out(base);
  for (const auto& s : steps) out += " | " + s.Text();
  return out;
}
// The steps alone, as a class's words are matched against them.
std::string StepsText(const std::vector<Step>& steps) {
  std::string out;
  for (const auto& s : steps) out += (out.empty() ? "" : " | ") + s.Text();
  return out;
}

class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return static_cast<int>(below(100)) < percent; }
  template <typename T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }

  // Fields a step reads: the index's own, the events' columns, one no event
  // has, and those earlier steps wrote.
  std::string in() {
    if (!made_.empty() && chance(35)) return pick(made_);
    static const std::vector<std::string> names = {"n",      "t",          "m",     "j",     "_raw", "_time",
                                                   "host",   "source",     "index", "k",     "t",    "sourcetype",
                                                   "nosuch", "n",          "k"};
    return pick(names);
  }
  // Fields a step writes: new ones, or ones the rows have, the events'
  // columns among them.
  std::string out() {
    static const std::vector<std::string> names = {"x", "y", "n", "t", "host", "_time", "_raw", "source", "index", "_time"};
    std::string o = pick(names);
    made_.push_back(o);
    return o;
  }
  std::string value() {
    static const std::vector<std::string> v = {"5", "10", "9", "\"a\"", "\"10\"", "0", "-1", "2.5"};
    return pick(v);
  }
  static const std::vector<std::string>& aggFunctions() {
    // The order-reading ones twice: their SQL forms are the ones with no
    // order of their own.
    static const std::vector<std::string> fns = {"count", "dc",    "sum",   "avg",    "min",      "max",
                                                 "first", "last",  "list",  "values", "earliest", "latest",
                                                 "range", "median", "stdev", "p50",   "sumsq",    "var",
                                                 "first", "last",  "list",  "latest"};
    return fns;
  }
  std::string agg() {
    const std::string& f = pick(aggFunctions());
    if (f == "count" && chance(50)) return "count";
    return f + "(" + in() + ")";
  }
  std::string aggOf(const std::string& field) { return pick(aggFunctions()) + "(" + field + ")"; }
  std::string aggs(bool named) {
    std::string out = agg();
    // Often into the field it reads: a step that writes what it reads.
    const size_t open = out.find('(');
    if (open != std::string::npos && chance(30)) {
      const std::string field = out.substr(open + 1, out.size() - open - 2);
      made_.push_back(field);
      return out + " AS " + field;
    }
    if (named || chance(60)) out += " AS " + this->out();
    if (chance(25)) out += ", " + agg() + " AS " + this->out();
    return out;
  }
  // A field every row has: the events' own columns.
  std::string whole() {
    static const std::vector<std::string> names = {"host", "source", "sourcetype", "index", "_raw", "_time", "k", "k"};
    return pick(names);
  }
  std::string by() { return chance(50) ? " by " + in() : ""; }
  // Ascending mostly over a field every row has, as when absent values
  // sorted apart on the two roads, and over t, whose empty text and words
  // sit beside numbers: one pick as before, so the fixed seed still meets
  // the faults it was shown to find within CI's budget.
  std::string sortKey() {
    if (chance(50)) return "- " + in();
    static const std::vector<std::string> names = {"host", "source", "sourcetype", "index", "_raw", "_time", "k", "t"};
    return pick(names);
  }
  std::string expr() {
    const std::string f = in();
    switch (below(14)) {
      case 0: return f + " . \"x\"";
      case 1: return "tonumber(" + f + ")";
      case 2: return f + " + 1";
      case 3: return "split(" + (chance(30) ? std::string("nosuch") : f) + ", \"0\")";
      case 4: return "mvcount(" + f + ")";
      case 5: return "if(isnull(" + f + "), \"z\", " + f + ")";
      case 6: return "len(" + f + ")";
      case 7: return "substr(" + f + ", 2)";
      case 8: return "mvindex(split(" + f + ", \"1\"), 0)";
      case 9: {
        // A JSON document naming a column of the events, for spath.
        static const std::vector<std::string> keys = {"host", "source", "sourcetype", "index", "_time", "n", "a"};
        return "\"{\\\"" + pick(keys) + "\\\":\\\"u\" . " + f + " . \"\\\"}\"";
      }
      case 10: return "null()";
      case 11: return "tostring(" + f + ")";
      case 12: return "coalesce(" + f + ", \"c\")";
      default: return "mvjoin(" + f + ", \";\")";
    }
  }

  // A step of the command word, or none where the generator has no form.
  std::optional<Step> step(const std::string& word);

  // A value that is none: NULLs of no type and with one, constant and per
  // row, a field no row has, a list's element past its end, a test of none
  // (a boolean), a split of a field most rows lack and a list picked beside
  // none (lists whose empty value is none).
  std::string absent() {
    static const std::vector<std::string> v = {"null()",         "nosuch",         "if(1=1, null(), \"x\")",
                                               "if(k > 1000, \"x\", null())", "case(k > 1000, 1)",
                                               "mvindex(m, 99)", "tonumber(\"x\")", "match(nosuch, \"^1\")",
                                               "split(j, \"0\")", "if(k > 1000, m, null())"};
    return pick(v);
  }
  // An argument of an eval function: a field, a value that is none, a
  // literal, the list m.
  std::string arg() {
    switch (below(6)) {
      case 0:
      case 1: return in();
      case 2: return absent();
      case 3: return value();
      case 4: return "m";
      default: return made_.empty() ? "k" : pick(made_);
    }
  }
  // One call of an eval function, its arguments drawn.
  std::string call();
  // A text the engine's number reader may read, or nearly: signs, digits
  // (sometimes many), points, exponents (sometimes far out of range), long
  // mantissas at the ends of the doubles' range and among subnormals, 0x
  // with hexadecimal digits (no p exponent: a hexadecimal float is a known
  // class, pinned), underscores placed well and badly, the words inf, infinity and nan in mixed case, blanks at either
  // end (ASCII and Unicode), a stray character. Never ';', '"' or '\\'.
  std::string numberText(bool blanks = true);
  // A number as SQL may type it: one of the kinds, or kinds met by a
  // function that picks between them or by arithmetic, to a depth;
  // simpler gets the smaller values it was made of, for the shrink.
  std::string numberKind(int depth, std::vector<std::string>* simpler = nullptr);
  void wrote(const std::string& field) { made_.push_back(field); }

  // Options the vocabulary names for the command, each with a value of the
  // form it takes; a name without one here is refused by the test.
  std::vector<std::string> options(const std::string& word, int percent);

  void reset() { made_.clear(); }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> made_;
};

// Values for the vocabulary's options: "command.option" or "option".
const std::map<std::string, std::vector<std::string>>& OptionValues() {
  static const auto* v = new std::map<std::string, std::vector<std::string>>{
      {"head.limit", {"3", "1"}},
      {"head.keeplast", {"true"}},
      {"head.null", {"true"}},
      {"limit", {"2", "1", "0"}},
      {"showcount", {"false"}},
      {"showperc", {"false"}},
      {"countfield", {"c", "n", "host"}},
      {"percentfield", {"p", "t"}},
      {"useother", {"true", "false"}},
      {"otherstr", {"rest"}},
      {"usenull", {"false", "true"}},
      {"nullstr", {"none"}},
      {"cont", {"false"}},
      {"timechart.span", {"10m", "1h"}},
      {"chart.span", {"5"}},
      {"bins", {"3"}},
      {"bin.span", {"5", "1m"}},
      {"bucket.span", {"5"}},
      {"max_match", {"0", "2"}},
      {"fillnull.value", {"0", "x"}},
      {"mvexpand.limit", {"1", "2"}},
      {"current", {"false"}},
      {"window", {"2", "3"}},
      {"global", {"false"}},
      {"reset_on_change", {"true"}},
      {"reset_before", {"\"n>5\""}},
      {"reset_after", {"\"isnull(t)\""}},
      {"time_window", {"5m", "1h", "30d"}},
      {"allnum", {"true"}},
      {"keepevents", {"true"}},
      {"keepempty", {"true"}},
      {"consecutive", {"true"}},
      {"delim", {"\",\"", "\"0\""}},
      {"allowempty", {"true"}},
      {"allrequired", {"true"}},
      {"default", {"other"}},
      {"p", {"2"}},
      {"maxvals", {"2"}},
      {"timeformat", {"\"%H:%M\""}},
      {"transaction.maxevents", {"3"}},
      {"row", {"true"}},
      {"col", {"true"}},
      {"labelfield", {"host"}},
      {"label", {"all"}},
      {"fieldname", {"tot"}},
  };
  return *v;
}

// Options the generator leaves out, with the reason.
const std::map<std::string, std::string>& OptionsLeftOut() {
  static const auto* v = new std::map<std::string, std::string>{
      {"search.*", "time bounds of the search itself, which both roads read in SQL alike"},
      {"rex.field", "given as an argument form"},
      {"rex.mode", "given as an argument form (sed)"},
      {"spath.*", "given as argument forms"},
      {"rangemap.field", "given as an argument form"},
      {"makemv.tokenizer", "a regular expression of its own: the delim forms cover the split"},
      {"lookup.*", "local and update read no rows"},
      {"foreach.*", "name templates: the <<FIELD>> form covers the rewrite"},
      {"transaction.*", "runs in the engine on every road; maxevents bounds its cost"},
      {"addtotals.*", "runs in the engine on every road"},
      {"addcoltotals.*", "runs in the engine on every road"},
      {"format.*", "runs in the engine on every road"},
      {"appendpipe.*", "run_in_preview changes only a preview"},
      {"selfjoin.*", "runs in the engine on every road"},
  };
  return *v;
}

const std::vector<std::string>* ValuesOf(const std::string& word, const std::string& opt) {
  const auto& v = OptionValues();
  if (auto it = v.find(word + "." + opt); it != v.end()) return &it->second;
  if (auto it = v.find(opt); it != v.end()) return &it->second;
  return nullptr;
}

bool LeftOut(const std::string& word, const std::string& opt) {
  const auto& l = OptionsLeftOut();
  return l.contains(word + "." + opt) || l.contains(word + ".*");
}

std::vector<std::string> Gen::options(const std::string& word, int percent) {
  std::vector<std::string> out;
  const auto words = spl::Words();
  auto it = words.Options.find(word);
  if (it == words.Options.end()) return out;
  for (const auto& opt : it->second) {
    if (LeftOut(word, opt)) continue;
    const auto* values = ValuesOf(word, opt);
    if (values && chance(percent)) out.push_back(opt + "=" + pick(*values));
  }
  return out;
}

std::optional<Step> Gen::step(const std::string& word) {
  Step s{word, {}, {}};
  auto forms = [&](std::initializer_list<std::string> f) { s.forms.assign(f); };
  if (word == "search") {
    const std::string f = in(), v = value();
    forms({f + (chance(50) ? ">" : "=") + v, f + "=*"});
  } else if (word == "where") {
    const std::string f = in();
    switch (below(4)) {
      case 0: forms({f + " > " + value()}); break;
      case 1: forms({"isnull(" + f + ")"}); break;
      case 2: forms({f + " = " + value()}); break;
      default: forms({"like(" + f + ", \"1%\")"}); break;
    }
  } else if (word == "fields") {
    const std::string a = in(), b = in();
    forms({std::string(chance(40) ? "- " : "") + a + ", " + b, a});
  } else if (word == "rename") {
    // Onto _time from any field: a row without the old field keeps its
    // time.
    const std::string b = out();
    const std::string a = in();
    // At times by wildcards (of the names drawn, so the stream's draws stay
    // as they were): a later step that writes the old name must leave the
    // moved value where the rename put it.
    if (a != "_time" && b != "_time" && a != b && (a.size() + b.size()) % 3 == 0) {
      forms({a + "* AS " + b + "*", a + " AS " + b});
    } else {
      forms({a + " AS " + b});
    }
  } else if (word == "eval") {
    const std::string e = expr(), o = out();
    forms({o + "=" + e, o + "=1"});
  } else if (word == "stats" || word == "eventstats") {
    // Often over no values: after a stats whose rows lack the field read,
    // or of a field an eval made null in every row (a column of no type in
    // SQL). Each aggregate then gives its nothing, its zero or its empty
    // list, two of them at once to meet the lists more often.
    if (chance(30)) {
      std::string f;
      if (chance(50)) {
        s.word = "stats count by " + whole() + " | " + word;
        f = in();
      } else {
        f = out();
        s.word = "eval " + f + "=null() | " + word;
      }
      const std::string one = aggOf(f) + " AS " + out(), two = aggOf(f) + " AS " + out(), b = by();
      forms({one + ", " + two + b, one + ", " + two, one, two});
      return s;
    }
    const std::string a = aggs(false), b = by();
    forms({a + b, a});
  } else if (word == "streamstats") {
    s.options = options(word, 20);
    // window= and time_window= exclude each other.
    if (std::any_of(s.options.begin(), s.options.end(), [](const auto& o) { return o.starts_with("window="); })) {
      std::erase_if(s.options, [](const auto& o) { return o.starts_with("time_window="); });
    }
    const bool watches = std::find(s.options.begin(), s.options.end(), "reset_on_change=true") != s.options.end();
    // Often a running aggregate into the very field it reads.
    static const std::vector<std::string> own = {"sum", "max", "dc", "last", "avg"};
    std::string a;
    if (chance(40)) {
      const std::string f = chance(50) ? "k" : in();
      a = pick(own) + "(" + f + ") AS " + f;
      made_.push_back(f);
    } else {
      a = aggs(chance(50));
    }
    const std::string b = watches ? " by " + in() : by();
    forms({a + b, a, "count"});
  } else if (word == "sort") {
    const std::string a = sortKey(), b = sortKey();
    const std::string n = chance(30) ? std::to_string(below(5) + 1) + " " : "";
    forms({n + a + ", " + b, a});
  } else if (word == "head" || word == "tail") {
    if (word == "head") s.options = options(word, 15);
    if (s.options.empty() || s.options[0].rfind("limit=", 0) != 0) forms({std::to_string(below(6) + 1), "1"});
  } else if (word == "dedup") {
    s.options = options(word, 25);
    const std::string n = chance(30) ? "2 " : "";
    const std::string f = in();
    forms({n + f + (chance(50) ? ", " + in() : "") + (chance(60) ? " sortby " + sortKey() : ""), f});
  } else if (word == "top" || word == "rare") {
    s.options = options(word, 20);
    const std::string f = in(), b = by();
    forms({f + b, f});
  } else if (word == "timechart") {
    s.options = options(word, 30);
    if (std::none_of(s.options.begin(), s.options.end(), [](const auto& o) { return o.starts_with("span="); })) {
      s.options.insert(s.options.begin(), "span=10m");
    }
    const std::string a = agg(), b = by();
    forms({a + b, a, "count"});
  } else if (word == "chart") {
    s.options = options(word, 20);
    const std::string a = agg(), o = in();
    std::string b = in();
    if (b == o) b = o == "host" ? "source" : "host";
    forms({a + " over " + o + " by " + b, a + " over " + o, "count"});
  } else if (word == "bin" || word == "bucket") {
    const std::string f = in(), o = out();
    const std::string span = pick(*ValuesOf(word, "span"));
    forms({f + " span=" + span + " AS " + o, f + " span=" + span});
  } else if (word == "table") {
    forms({in() + ", " + in(), in()});
  } else if (word == "rex") {
    const std::string f = in(), o = out();
    if (chance(20)) {
      forms({"field=" + f + " mode=sed \"s/1/9/g\""});
    } else {
      s.options = options(word, 25);
      forms({"field=" + f + " \"(?<" + o + ">\\d+)\"", "\"(?<" + o + ">\\d)\""});
    }
  } else if (word == "fillnull") {
    s.options = options(word, 50);
    forms({in(), ""});
  } else if (word == "spath") {
    const std::string i = in(), o = out();
    switch (below(3)) {
      case 0: forms({"input=" + i + " output=" + o + " path=a", "input=" + i + " path=a"}); break;
      case 1: forms({"input=" + i, ""}); break;
      default: forms({""}); break;
    }
  } else if (word == "mvexpand") {
    s.options = options(word, 30);
    if (chance(25)) {
      // A list made of a field the rows may no longer have.
      const std::string o = out(), f = in();
      s.word = "fields - " + f + " | eval " + o + "=split(" + f + ", \"1\") | mvexpand";
      forms({o});
    } else {
      forms({!made_.empty() && chance(60) ? pick(made_) : in()});
    }
  } else if (word == "lookup") {
    forms({"people user AS " + in() + " OUTPUT team AS " + out(), "people user AS " + in()});
  } else if (word == "reverse" || word == "addinfo") {
    forms({""});
  } else if (word == "regex") {
    forms({in() + "=\"^1\"", in() + "=\"a\""});
  } else if (word == "convert") {
    s.options = options(word, 15);
    const std::string f = in();
    forms({std::string(chance(50) ? "num(" : "ctime(") + f + ") AS " + out(), "num(" + f + ")"});
  } else if (word == "makemv") {
    s.options = options(word, 60);
    forms({in()});
  } else if (word == "nomv") {
    forms({in()});
  } else if (word == "strcat") {
    s.options = options(word, 20);
    forms({in() + " \"-\" " + in() + " " + out()});
  } else if (word == "rangemap") {
    s.options = options(word, 40);
    forms({"field=" + in() + " low=0-5 high=6-100", "field=" + in() + " low=0-5"});
  } else if (word == "delta" || word == "accum") {
    if (word == "delta") s.options = options(word, 30);
    const std::string f = in();
    forms({f + " AS " + out(), f});
  } else if (word == "foreach") {
    forms({in() + " " + in() + " [eval <<FIELD>>=<<FIELD>> . \"x\"]", in() + " [eval <<FIELD>>=1]"});
  } else if (word == "fieldsummary") {
    s.options = options(word, 30);
    forms({""});
  } else if (word == "transaction") {
    forms({"host maxevents=3"});
  } else if (word == "addtotals") {
    forms({""});
  } else if (word == "addcoltotals") {
    forms({""});
  } else if (word == "appendpipe") {
    forms({"[stats count]"});
  } else if (word == "selfjoin") {
    forms({in()});
  } else if (word == "format" || word == "return") {
    forms({word == "return" ? in() : ""});
  } else {
    return std::nullopt;
  }
  return s;
}

// Each eval function's forms, A an argument drawn; the literal ones are
// those the function takes as a literal only.
const std::map<std::string, std::vector<std::string>>& FunctionForms() {
  static const auto* v = new std::map<std::string, std::vector<std::string>>{
      {"if", {"if(isnull(A), A, A)", "if(A > 5, A, A)"}},
      {"case", {"case(isnull(A), A, A > 5, A)", "case(isnotnull(A), A, true(), A)"}},
      {"coalesce", {"coalesce(A, A)", "coalesce(A, A, A)"}},
      {"nullif", {"nullif(A, A)"}},
      {"null", {"null()"}},
      {"isnull", {"isnull(A)"}},
      {"isnotnull", {"isnotnull(A)"}},
      {"isnum", {"isnum(A)"}},
      {"isint", {"isint(A)"}},
      {"isstr", {"isstr(A)"}},
      {"true", {"true()"}},
      {"false", {"false()"}},
      {"exact", {"exact(A * 3)"}},
      {"len", {"len(A)"}},
      // Letters whose full case mapping is longer, or hangs on their
      // neighbours: a simple mapping on both roads.
      {"lower", {"lower(A)", "lower(A . \"ΑΣ İ\")"}},
      {"upper", {"upper(A)", "upper(A . \"ßﬀᾳ\")"}},
      {"trim", {"trim(A)", "trim(A, \"1\")"}},
      {"ltrim", {"ltrim(A)", "ltrim(A, \"1\")"}},
      {"rtrim", {"rtrim(A)", "rtrim(A, \"0\")"}},
      {"substr", {"substr(A, 2)", "substr(A, A, 2)", "substr(A, 1, A)"}},
      {"replace", {"replace(A, \"1\", \"9\")", "replace(A, \"^(.)\", \"\\1x\")"}},
      {"split", {"split(A, \"1\")", "split(A, A)"}},
      {"mvcount", {"mvcount(A)"}},
      {"mvindex", {"mvindex(A, 0)", "mvindex(A, -1)", "mvindex(A, A)"}},
      {"mvjoin", {"mvjoin(A, \";\")", "mvjoin(A, A)"}},
      {"round", {"round(A)", "round(A, 1)"}},
      {"abs", {"abs(A)"}},
      {"floor", {"floor(A)"}},
      {"sqrt", {"sqrt(A)"}},
      {"exp", {"exp(A)"}},
      {"ceil", {"ceil(A)"}},
      {"ceiling", {"ceiling(A)"}},
      {"ln", {"ln(A)"}},
      {"log", {"log(A)", "log(A, A)"}},
      {"pow", {"pow(A, A)"}},
      {"max", {"max(A, A)", "max(A, A, A)"}},
      {"min", {"min(A, A)", "min(A, A, A)"}},
      {"tonumber", {"tonumber(A)", "tonumber(A, 16)"}},
      {"tostring", {"tostring(A)", "tostring(A, \"hex\")", "tostring(A, \"commas\")", "tostring(A, \"duration\")"}},
      {"mvfilter", {"mvfilter(isnotnull(A))", "mvfilter(m > A)"}},
      {"now", {"now()"}},
      {"strftime", {"strftime(A, \"%Y-%m-%d %H\")"}},
      // Days past a month's end are no time; one digit of a day or a clock
      // reads.
      {"strptime", {"strptime(A, \"%Y\")", "strptime(\"2023-02-\" . A, \"%Y-%m-%d\")",
                    "strptime(\"2024-1-\" . A . \" \" . A . \":5\", \"%Y-%m-%d %H:%M\")",
                    "strptime(\"2024 \" . A . \" \" . A, \"%Y %j %e\")"}},
      {"match", {"match(A, \"^1\")"}},
      {"like", {"like(A, \"1%\")", "like(A, A)"}},
      {"cidrmatch", {"cidrmatch(\"10.0.0.0/8\", A)", "cidrmatch(A, A)"}},
      {"md5", {"md5(A)"}},
      {"sha1", {"sha1(A)"}},
      {"sha256", {"sha256(A)"}},
      {"sha512", {"sha512(A)"}},
      {"urldecode", {"urldecode(A)"}},
      {"json_extract", {"json_extract(A, \"a\")"}},
      {"spath", {"spath(A, \"host\")"}},
      {"relative_time", {"relative_time(A, \"-1d@d\")"}},
  };
  return *v;
}

// Eval functions the generator does not call, and why.
const std::map<std::string, std::string>& FunctionsLeftOut() {
  static const auto* v = new std::map<std::string, std::string>{
      {"random", "a value of its own on each road"},
  };
  return *v;
}

std::string Gen::call() {
  std::vector<std::string> names;
  for (const auto& [name, forms] : FunctionForms()) names.push_back(name);
  std::string out = pick(FunctionForms().at(pick(names)));
  // Often into a function's argument: a call of a call.
  for (size_t at; (at = out.find('A')) != std::string::npos;) {
    out.replace(at, 1, chance(15) ? pick(FunctionForms().at(pick(names))) : arg());
  }
  return out;
}

std::string Gen::numberKind(int depth, std::vector<std::string>* simpler) {
  static const std::vector<std::string> kinds = {
      "len(t)", "mvcount(m)", "mvcount(nosuch)", "k",  "tonumber(k)", "2.5",  "0",   "7",   "-1",  "40000",
      "-40000", "3000000000", "-3000000000", "9223372036854775807", "18446744073709551615", "-9223372036854775808",
      "100000*100000", "-7*3000000000", "1e3", "c", "d", "a", "len(null())", "round(k)", "floor(k/7)", "k*k",
      "len(tostring(k))", "null()", "true()",
      // -0 on some rows, 0 on the others.
      "(k - 60) * 0"};
  if (depth == 0 || chance(30)) return pick(kinds);
  std::vector<std::string> parts;
  const size_t n = chance(20) ? 3 : 2;
  for (size_t i = 0; i < n; i++) parts.push_back(numberKind(depth - 1));
  if (simpler) *simpler = parts;
  const std::string& x = parts[0];
  const std::string& y = parts[1];
  const std::string z = n == 3 ? parts[2] : y;
  switch (below(15)) {
    case 0: return "if(k > 50, " + x + ", " + y + ")";
    case 1: return "case(k > 100, " + x + ", k > 50, " + y + ", true(), " + z + ")";
    case 2: return "coalesce(" + x + ", " + y + ")";
    case 3: return "min(" + x + ", " + y + ")";
    case 4: return "max(" + x + ", " + y + ", " + z + ")";
    case 5: return "nullif(" + x + ", " + y + ")";
    case 6: return x + " + " + y;
    case 7: return x + " - " + y;
    case 8: return x + " * " + y;
    case 9: return x + " / " + y;
    case 10: return x + " % " + y;
    case 11: return "if(isnull(" + x + "), " + y + ", " + x + ")";
    case 12: return "if(" + x + " = " + y + ", " + x + ", " + y + ")";
    case 13: return "if(" + x + " > " + y + ", " + x + ", " + z + ")";
    default: return "case(k > 1000, " + x + ", true(), " + y + ")";
  }
}

std::string Gen::numberText(bool withBlanks) {
  static const std::vector<std::string> blanks = {" ", "\t", "\n", "\v", "\r", "\f", "\xC2\xA0", "\xC2\x85",
                                                  "\xE3\x80\x80", "\xE2\x80\xA8", "\xE2\x80\x89", "\xC3\xA9"};
  static const std::vector<std::string> words = {"inf", "Inf", "INF", "infinity", "Infinity", "nan", "NaN", "infin"};
  auto digits = [&](bool hex) {
    std::string out;
    const size_t n = chance(15) ? below(30) + 1 : below(4) + 1;
    for (size_t i = 0; i < n; i++) {
      if (i > 0 && chance(12)) out += '_';
      out += hex && chance(40) ? "abcdefABCDEF"[below(12)] : static_cast<char>('0' + (chance(30) ? 0 : below(10)));
    }
    return out;
  };
  std::string t;
  if (withBlanks && chance(10)) t += pick(blanks);
  if (chance(30)) t += chance(60) ? "-" : "+";
  if (chance(8)) {
    t += pick(words);
  } else if (chance(12)) {
    // At the ends of the doubles' range: a mantissa of up to some 800
    // digits, its point anywhere among them or its leading zeros, and an
    // exponent putting the value about the largest double or among the
    // subnormals, on either side.
    const size_t lead = chance(30) ? below(420) : below(3);
    const size_t n = chance(40) ? below(420) + 1 : below(20) + 1;
    const bool nines = chance(25);
    std::string d(lead, '0');
    for (size_t i = 0; i < n; i++) d += nines ? '9' : static_cast<char>('0' + (i == 0 ? below(9) + 1 : below(10)));
    const size_t at = below(d.size() + 1);
    const int64_t dp = at <= lead ? -static_cast<int64_t>(lead - at) : static_cast<int64_t>(at - lead);
    static const int64_t ends[] = {308, 309, 310, -306, -307, -308, -322, -323, -324, -325};
    const int64_t e = ends[below(std::size(ends))] + (chance(30) ? static_cast<int64_t>(below(5)) - 2 : 0) - dp;
    t += d.substr(0, at);
    if (at < d.size()) t += "." + d.substr(at);
    t += chance(50) ? "e" : "E";
    t += e < 0 ? "-" : chance(30) ? "+" : "";
    t += std::to_string(e < 0 ? -e : e);
  } else {
    const bool hex = chance(5);
    if (hex) t += chance(70) ? "0x" : "0X";
    if (chance(5)) t += '_';
    if (!chance(15)) t += digits(hex);
    if (chance(35)) {
      t += '.';
      if (chance(80)) t += digits(hex);
    }
    if (!hex && chance(40)) {
      t += chance(50) ? "e" : "E";
      if (chance(50)) t += chance(60) ? "-" : "+";
      if (chance(6)) {
        t += std::to_string(300 + below(40)) + (chance(20) ? "0000000" : "");
      } else if (!chance(8)) {
        t += digits(false);
      }
    }
  }
  if (chance(4)) t += "xe.-_"[below(5)];
  if (withBlanks && chance(10)) t += pick(blanks);
  if (chance(3)) t.clear();
  return t;
}

// Commands the generator does not place, and why.
const std::map<std::string, std::string>& CommandsLeftOut() {
  static const auto* v = new std::map<std::string, std::string>{
      {"makeresults", "only the first command"},
      {"eventcount", "only the first command"},
      {"inputlookup", "only the first command"},
      {"multisearch", "only the first command"},
      {"from", "only the first command: it reads a summary"},
      {"outputlookup", "writes a lookup: a search that writes is no comparison"},
      {"baseline", "its own rows of buckets, from a model no step before reaches"},
      {"iplocation", "runs in ClickHouse alone: the engine refuses it, so there is no second road"},
      {"ioc", "runs in ClickHouse alone: the engine refuses it, so there is no second road"},
      {"join", "reads a subsearch of its own, run alike on every road"},
      {"append", "reads a subsearch of its own, run alike on every road"},
      {"appendcols", "reads a subsearch of its own, run alike on every road"},
      {"union", "reads a subsearch of its own, run alike on every road"},
      {"timewrap", "only after a timechart, which the timechart steps cover"},
  };
  return *v;
}

// How often a command is drawn: those with an order or aggregation of their
// own, and those that write fields, more than the rest.
int Weight(const std::string& word) {
  static const std::map<std::string, int> w = {
      {"eval", 4},   {"stats", 4},  {"streamstats", 4}, {"eventstats", 3}, {"dedup", 3}, {"spath", 3},
      {"rename", 3}, {"sort", 2},   {"head", 2},        {"mvexpand", 2},   {"makemv", 2}, {"rex", 2},
      {"fields", 2}, {"timechart", 2}, {"chart", 2},     {"top", 2},
  };
  auto it = w.find(word);
  return it == w.end() ? 1 : it->second;
}

// The command words the generator composes, from the vocabulary.
std::vector<std::string> Placed() {
  std::vector<std::string> out;
  Gen g(0);
  for (const auto& w : spl::Words().Commands) {
    if (!CommandsLeftOut().contains(w) && g.step(w)) out.push_back(w);
  }
  return out;
}

// ---- running and comparing ----

// What kind of difference parts two answers: an error on one road, a row
// more, the same rows in another order, a cell absent against the empty
// text or list, absent against a value, numbers (or texts of them) that
// are neighbouring doubles, other values. Each is a fact about the two
// answers, checked, never a guess from the search.
enum class Differ { kNone, kError, kRows, kOrder, kEmptyOrAbsent, kAbsent, kDigit, kValue };
std::string_view NameOf(Differ d) {
  static constexpr std::string_view names[] = {"none",           "an error",         "a row more or less",
                                               "order among ties", "empty against absent", "absent against a value",
                                               "a last digit",   "another value"};
  return names[static_cast<int>(d)];
}
constexpr Differ kDiffers[] = {Differ::kError,  Differ::kRows,  Differ::kOrder, Differ::kEmptyOrAbsent,
                               Differ::kAbsent, Differ::kDigit, Differ::kValue};
using Cells = std::map<std::string, std::string>;
// One cell that differs between rows paired up: its column, the two
// values (none where the row lacks it) and the two rows.
struct Cell {
  size_t row = 0;
  std::string column;
  std::optional<std::string> pushed, early;
  Differ kind = Differ::kNone;
  Cells pushed_row, early_row;
};
struct Difference {
  Differ kind = Differ::kNone;
  std::string text;
  // An error: the road's message, and the rows the other road answered.
  std::string error;
  size_t answered = 0;
  // Rows that pair up, one for one: every cell that differs.
  std::vector<Cell> cells;
  // Rows that do not: those each road holds and the other does not.
  std::vector<Cells> only_pushed, only_early;
  // The two answers, the pushed road's first.
  Canonical pushed, early;
};

// Doubles at most this many representable steps apart are neighbours:
// the last digit one math library or order of addition gives against
// another's. Past it a value is another value.
constexpr int64_t kNeighbourUlps = 16;
int64_t UlpsApart(double x, double y) {
  auto ordinal = [](double d) {
    int64_t i;
    std::memcpy(&i, &d, sizeof i);
    return i < 0 ? std::numeric_limits<int64_t>::min() - i : i;
  };
  if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<int64_t>::max();
  const int64_t a = ordinal(x), b = ordinal(y);
  // In unsigned steps: doubles of opposite signs far out are further apart
  // than an int64 counts.
  const uint64_t apart = a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                               : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
  return apart > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                             : static_cast<int64_t>(apart);
}

// Two texts alike but for numbers in them that are neighbouring doubles:
// the runs of digits (with a point, a sign and an exponent) read as
// numbers, the rest equal, each run equal or its double within a few
// steps of the other's (a run written apart as the same double, 1.0
// against 1, is no last digit). A number alone is a text of one run.
bool NeighbourTexts(std::string_view a, std::string_view b) {
  auto runs = [](std::string_view t, std::vector<std::string>& nums) {
    std::string rest;
    for (size_t i = 0; i < t.size();) {
      auto digit = [&](size_t at) { return at < t.size() && t[at] >= '0' && t[at] <= '9'; };
      auto at = [&](size_t k) { return k < t.size() ? t[k] : '\0'; };
      if (digit(i) || ((t[i] == '-' || t[i] == '.') && digit(i + 1))) {
        size_t j = i + 1;
        // Digits, points, and an exponent with its sign.
        while (digit(j) || at(j) == '.' ||
               ((at(j) == 'e' || at(j) == 'E') && (digit(j + 1) || ((at(j + 1) == '-' || at(j + 1) == '+') && digit(j + 2)))) ||
               ((at(j) == '-' || at(j) == '+') && (at(j - 1) == 'e' || at(j - 1) == 'E'))) {
          j++;
        }
        nums.emplace_back(t.substr(i, j - i));
        rest += '#';
        i = j;
      } else {
        rest += t[i++];
      }
    }
    return rest;
  };
  std::vector<std::string> x, y;
  if (runs(a, x) != runs(b, y) || x.size() != y.size()) return false;
  bool apart = false;
  for (size_t i = 0; i < x.size(); i++) {
    if (x[i] == y[i]) continue;
    char *ex = nullptr, *ey = nullptr;
    const double dx = std::strtod(x[i].c_str(), &ex), dy = std::strtod(y[i].c_str(), &ey);
    if (*ex || *ey || !std::isfinite(dx) || !std::isfinite(dy)) return false;
    const int64_t u = UlpsApart(dx, dy);
    if (u == 0 || u > kNeighbourUlps) return false;
    apart = true;
  }
  return apart;
}

// The kind of one cell's difference.
Differ CellKind(const std::optional<std::string>& x, const std::optional<std::string>& y) {
  if (!x || !y) return (x ? *x : *y).empty() ? Differ::kEmptyOrAbsent : Differ::kAbsent;
  return NeighbourTexts(*x, *y) ? Differ::kDigit : Differ::kValue;
}

// The cells that differ between rows paired one for one.
std::vector<Cell> CellsApart(const Canonical& a, const Canonical& b) {
  std::vector<Cell> out;
  for (size_t i = 0; i < a.size(); i++) {
    // A name twice in a row (an answer that repeats a column) keeps each
    // value: a map of one value a name would hide the second.
    auto cells = [](const std::vector<std::pair<std::string, std::string>>& row) {
      Cells out;
      for (const auto& [k, v] : row) {
        auto [it, fresh] = out.emplace(k, v);
        if (!fresh) it->second += " & " + v;
      }
      return out;
    };
    Cells x = cells(a[i]), y = cells(b[i]);
    std::set<std::string> names;
    for (const auto& [k, v] : x) names.insert(k);
    for (const auto& [k, v] : y) names.insert(k);
    for (const auto& n : names) {
      auto ix = x.find(n), iy = y.find(n);
      std::optional<std::string> p, e;
      if (ix != x.end()) p = ix->second;
      if (iy != y.end()) e = iy->second;
      if (p && e && near(*p, *e)) continue;
      out.push_back({i, n, p, e, CellKind(p, e), x, y});
    }
  }
  return out;
}

std::string CellText(const Cell& c) {
  auto side = [&](const std::optional<std::string>& v) { return v ? c.column + "=" + *v : c.column + " absent"; };
  return fmt::format("row {}: {} against {}", c.row, side(c.pushed), side(c.early));
}

// What parts two answers: their rows paired in the order given, or sorted
// where that pairs more cells alike; where the counts differ, the rows
// each holds that the other does not.
Difference Classify(const Canonical& a, const Canonical& b) {
  if (differs(a, b).empty()) return {};
  Difference d;
  d.pushed = a;
  d.early = b;
  Canonical sa = a, sb = b;
  std::sort(sa.begin(), sa.end());
  std::sort(sb.begin(), sb.end());
  if (differs(sa, sb).empty()) {
    d.kind = Differ::kOrder;
    d.text = differs(a, b) + " (" + std::string(NameOf(d.kind)) + ")";
    return d;
  }
  if (a.size() != b.size()) {
    // The rows' multisets, each less what the other holds.
    std::vector<std::vector<std::pair<std::string, std::string>>> pa, pb;
    std::set_difference(sa.begin(), sa.end(), sb.begin(), sb.end(), std::back_inserter(pa));
    std::set_difference(sb.begin(), sb.end(), sa.begin(), sa.end(), std::back_inserter(pb));
    for (const auto& r : pa) d.only_pushed.emplace_back(r.begin(), r.end());
    for (const auto& r : pb) d.only_early.emplace_back(r.begin(), r.end());
    d.kind = Differ::kRows;
    d.text = fmt::format("{} rows against {}: {} only pushed, {} only stopped early ({})", a.size(), b.size(),
                         pa.size(), pb.size(), NameOf(d.kind));
    return d;
  }
  std::vector<Cell> in_order = CellsApart(a, b), sorted = CellsApart(sa, sb);
  d.cells = std::move(sorted.size() < in_order.size() ? sorted : in_order);
  const Cell& first = d.cells.front();
  d.kind = first.kind;
  d.text = fmt::format("{} ({} in {}{})", CellText(first), NameOf(first.kind), first.column,
                       d.cells.size() > 1 ? fmt::format("; {} cells apart in all", d.cells.size()) : "");
  return d;
}

// The known class of a finding's steps and the kind of its difference, or
// none (the classes below).
struct Known;
const Known* KnownFor(std::string_view steps, const Difference& d);
std::vector<Step> Steps(const std::string& text);
const std::string& PinOf(const Known& k);

class GeneratedSearchesIT : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::vector<std::string> rows = fixture(), g = shapes(), o = orders(), w = texts();
    rows.insert(rows.end(), g.begin(), g.end());
    rows.insert(rows.end(), o.begin(), o.end());
    rows.insert(rows.end(), w.begin(), w.end());
    client_ = OpenEventsDatabase(Database(), rows, error_);
    if (!client_ || !error_.empty()) return;
    // The roads send the same statement many times: each is asked once.
    memo_ = AnswerMemo::Start(client_->Base()).release();
    if (memo_) *client_ = client_->ForServer(memo_->Base());
    lookups_dir_ = new testutil::TempDir("gen-lookups");
    std::ofstream(*lookups_dir_ / "people.csv") << "user,team\n10,red\n9,blue\na,green\nh1,gray\n,blank\n";
    // Names matched in any case, of every script.
    std::ofstream(*lookups_dir_ / "names.csv")
        << "name,team\nÉmile,fr\nΟΔΟΣ,gr\nstraße,de\nİstanbul,tr\nkelvin,k\n12µs,micro\nＥＲＲＯＲ,wide\nМосква,ru\n";
    auto lookups = std::make_shared<CSVLookups>(lookups_dir_->path(), client_, Database());
    lookups->defs["names"].CaseInsensitive = true;
    lookups_ = std::move(lookups);
  }
  static void TearDownTestSuite() {
    if (client_) (void)client_->Exec(base::Context::Background(), "DROP DATABASE IF EXISTS " + chsql::Quote(Database()));
    delete client_;
    client_ = nullptr;
    lookups_.reset();
    delete memo_;
    memo_ = nullptr;
    delete lookups_dir_;
    lookups_dir_ = nullptr;
  }
  void SetUp() override {
    if (!client_) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
    ASSERT_TRUE(error_.empty()) << error_;
  }
  static Options options() {
    Options o;
    o.Database = Database();
    o.Now = kNow;
    o.Earliest = "-7d";
    o.Indexes = {"*"};
    o.Limit = 1000;
    o.Lookups = lookups_;
    return o;
  }

  // Where the search pushed whole and stopped early at some step boundary
  // first part, or empty when every road answers alike (or fails alike).
  // The search every case of the stream running starts with.
  static inline std::string base_{kBase};
  static inline int baseCommands_ = kBaseCommands;
  static std::string apart(const std::vector<Step>& steps) { return difference(steps).text; }
  // Whether the roads part in what no known class names.
  static bool parts(const std::vector<Step>& steps) {
    const Difference d = difference(steps);
    return d.kind != Differ::kNone && !KnownFor(StepsText(steps), d);
  }
  static Difference difference(const std::vector<Step>& steps) { return apartFrom(base_, baseCommands_, steps); }
  // Searches, each with its answer ("*": only that the roads agree), run
  // from their index term on.
  struct Answer {
    std::string search, rows;
  };
  static void expectAnswers(const std::vector<Answer>& cases);
  static Difference apartFrom(std::string_view base, int baseCommands, const std::vector<Step>& steps) {
    const std::string q = Search(steps, base);
    auto ctx = base::Context::Background();
    auto whole = search::Run(ctx, *client_, q, options());
    const auto planned = search::Plan(ctx, *client_, q, options());
    for (size_t b = 0; b < steps.size() + 1; b++) {
      Options o = options();
      o.ForceInProcessFrom = static_cast<int>(b) + baseCommands;
      // From past where the SQL stops anyway the plan is the whole search's:
      // the same statement and steps again, which cannot part from it.
      if (auto p = search::Plan(ctx, *client_, q, o);
          planned && p && p->SQL == planned->SQL && p->Residual.size() == planned->Residual.size()) {
        continue;
      }
      auto early = search::Run(ctx, *client_, q, o);
      if (!whole || !early) {
        if (!whole && !early) continue;
        Difference d;
        d.kind = Differ::kError;
        d.error = whole ? early.error().message() : whole.error().message();
        d.answered = whole ? whole->Rows.size() : early->Rows.size();
        if (whole) d.pushed = ordered(*whole);
        if (early) d.early = ordered(*early);
        d.text = fmt::format("the engine from command {}: {} against {}", b + baseCommands,
                             whole ? fmt::format("{} rows", d.answered) : "error: " + d.error,
                             early ? fmt::format("{} rows", d.answered) : "error: " + d.error);
        return d;
      }
      if (auto d = Classify(ordered(*whole), ordered(*early)); d.kind != Differ::kNone) {
        d.text = fmt::format("the engine from command {}: {}", b + baseCommands, d.text);
        return d;
      }
    }
    return {};
  }

  // The shortest pipeline found that still parts: steps dropped, then
  // options, then simpler argument forms, until nothing more can go.
  static std::vector<Step> shrink(std::vector<Step> steps) {
    for (bool smaller = true; smaller;) {
      smaller = false;
      auto tryWith = [&](std::vector<Step> c) {
        if (!parts(c)) return false;
        steps = std::move(c);
        smaller = true;
        return true;
      };
      for (size_t i = 0; i < steps.size() && !smaller && steps.size() > 1; i++) {
        std::vector<Step> c = steps;
        c.erase(c.begin() + static_cast<std::ptrdiff_t>(i));
        tryWith(std::move(c));
      }
      for (size_t i = 0; i < steps.size() && !smaller; i++) {
        for (size_t j = 0; j < steps[i].options.size() && !smaller; j++) {
          std::vector<Step> c = steps;
          c[i].options.erase(c[i].options.begin() + static_cast<std::ptrdiff_t>(j));
          tryWith(std::move(c));
        }
        for (size_t j = 1; j < steps[i].forms.size() && !smaller; j++) {
          std::vector<Step> c = steps;
          c[i].forms.erase(c[i].forms.begin(), c[i].forms.begin() + static_cast<std::ptrdiff_t>(j));
          tryWith(std::move(c));
        }
      }
    }
    return steps;
  }

  struct Finding {
    uint64_t seed;
    int index;
    std::string search, apart;
    Differ kind;
  };
  // Case i of a seed: its own generator, so a seed gives the same cases
  // however the threads fall.
  static std::vector<Step> pipeline(const std::vector<std::string>& words, uint64_t seed, size_t i) {
    std::vector<std::string> drawn;
    for (const auto& w : words) drawn.insert(drawn.end(), Weight(w), w);
    Gen g(seed * 0x9E3779B97F4A7C15ULL + i);
    std::vector<Step> p;
    const size_t n = g.below(4) + 1;
    while (p.size() < n) {
      if (auto s = g.step(g.pick(drawn))) p.push_back(std::move(*s));
    }
    return p;
  }
  // Case i of a seed of the functions' stream: an eval function over drawn
  // arguments (often a value that is none, made by a step before), then
  // steps that read what it wrote, an aggregation by a group under a limit
  // often among them.
  static std::vector<Step> functions(const std::vector<std::string>& words, uint64_t seed, size_t i) {
    std::vector<std::string> drawn;
    for (const auto& w : words) drawn.insert(drawn.end(), Weight(w), w);
    Gen g(seed * 0xD1B54A32D192ED03ULL + i);
    std::vector<Step> p;
    if (g.chance(40)) {
      p.push_back({"eval", {}, {"y=" + g.absent(), "y=1"}});
      g.wrote("y");
    }
    p.push_back({"eval", {}, {"z=" + g.call(), "z=1"}});
    g.wrote("z");
    if (g.chance(40)) {
      const std::string one = g.aggOf("z") + " AS a", two = g.aggOf(g.in()) + " AS b";
      p.push_back({"stats", {}, {one + ", " + two + " by " + g.whole(), one + ", " + two, one}});
      if (g.chance(60)) p.push_back({"head", {}, {"1"}});
    } else {
      for (size_t n = g.below(3); n > 0;) {
        if (auto s = g.step(g.pick(drawn))) {
          p.push_back(std::move(*s));
          n--;
        }
      }
    }
    return p;
  }
  // Case i of a seed of the number texts' stream: drawn texts, one row
  // each, read as numbers by one step (eval's functions, a search or where
  // comparison, sort, the numeric aggregates, eventstats, fieldsummary),
  // the texts often held beside a number (a Dynamic) first.
  static std::vector<Step> numberTexts(const std::vector<std::string>&, uint64_t seed, size_t i) {
    Gen g(seed * 0xA24BAED4963EE407ULL + i);
    // sort over every text drawn, numbers beside texts that are none (with
    // blanks, words, the empty text): numbers first on both roads.
    const bool sorted = g.chance(20);
    std::vector<std::string> texts;
    for (size_t n = g.below(40) + 1; texts.size() < n;) texts.push_back(g.numberText());
    std::vector<Step> p = NumberRows(texts);
    if (g.chance(30)) p.push_back({"eval", {}, {"s=if(len(s) > 500, 1, s)"}});
    if (sorted) {
      p.push_back(g.chance(50) ? Step{"sort", {}, {"s", "- s"}} : Step{"sort", {}, {"- s"}});
      return p;
    }
    static const std::vector<Step> readers = {
        {"eval", {}, {"a=s+0, b=tonumber(s), c=if(isnum(s), 1, 0), d=if(isint(s), 1, 0), e=if(isstr(s), 1, 0), "
                      "f=tonumber(s, 10), g=if(s > 1, 1, 0), h=-s", "a=s+0", "b=tonumber(s)"}},
        {"search", {}, {"s>1", "s=0"}},
        {"where", {}, {"s < 1"}},
        {"stats", {}, {"avg(s) AS a, sum(s) AS b, min(s) AS c, max(s) AS d, count(s) AS e, sumsq(s) AS f",
                       "avg(s) AS a", "min(s) AS c"}},
        {"eventstats", {}, {"avg(s) AS v, max(s) AS w", "avg(s) AS v"}},
        {"fieldsummary", {}, {""}},
    };
    p.push_back(g.pick(readers));
    return p;
  }
  // Case i of a seed of the number kinds' stream: numbers of every type
  // SQL gives them (a length's and a count's unsigned integers, a literal's
  // of its width, a sum of literals, a float, a count a command wrote) met
  // in one value by a function that picks between them or by arithmetic,
  // that value read by a function, then by a step. The engine's numbers are
  // all doubles: wherever SQL writes them, they answer as doubles do.
  static std::vector<Step> numberKinds(const std::vector<std::string>&, uint64_t seed, size_t i) {
    Gen g(seed * 0x9FB21C651E98DF25ULL + i);
    // c, d and a: a count, a distinct count and a mean a command wrote.
    static const std::vector<Step> makers = {
        {"eventstats", {}, {"count AS c, dc(t) AS d, avg(k) AS a by host", "count AS c"}},
        {"streamstats", {}, {"count AS c, dc(n) AS d, avg(k) AS a", "dc(n) AS d"}},
        {"stats", {}, {"count AS c, dc(t) AS d, avg(k) AS a, sum(k) AS k by host", "count AS c by host"}},
        {"top", {"countfield=c", "percentfield=a"}, {"host"}},
        {"fieldsummary", {}, {""}},
    };
    std::vector<Step> p;
    if (g.chance(50)) p.push_back(g.pick(makers));
    std::vector<std::string> simpler;
    const std::string e = g.numberKind(3, &simpler);
    static const std::vector<std::string> readers = {
        "X",        "round(X)",  "round(X, 1)", "tostring(X)", "sha1(X)",         "abs(X)",    "floor(X)",
        "ceil(X)",  "X + 0",     "exact(X)",    "isnum(X)",    "mvcount(X)",      "tonumber(X)", "len(X)",
        "sqrt(X)",  "-X",        "pow(X, 2)",   "mvjoin(X, \";\")", "tostring(X, \"commas\")", "X * 3000000000",
        "if(X > 1, X, 0)", "X / 7", "X % 3",    "coalesce(X, -1)"};
    const std::string r = g.pick(readers);
    auto read = [&](const std::string& x) {
      std::string out = r;
      for (size_t at; (at = out.find('X')) != std::string::npos;) out.replace(at, 1, "(" + x + ")");
      return "z=" + out;
    };
    Step eval{"eval", {}, {read(e)}};
    for (const auto& s : simpler) eval.forms.push_back(read(s));
    eval.forms.push_back("z=" + e);
    p.push_back(std::move(eval));
    static const std::vector<Step> after = {
        {"streamstats", {}, {"last(z) AS z"}},
        {"streamstats", {}, {"sum(z) AS z"}},
        {"sort", {}, {"z", "- z"}},
        {"stats", {}, {"sum(z) AS s, max(z) AS x, min(z) AS y, dc(z) AS w, values(z) AS v, avg(z) AS u", "sum(z) AS s"}},
        {"stats", {}, {"count by z", "count by z, host"}},
        {"eventstats", {}, {"max(z) AS w, sum(z) AS v", "max(z) AS w"}},
        // z as a key: -0 and 0 are two.
        {"eventstats", {}, {"count AS e by z"}},
        {"streamstats", {}, {"count AS e by z"}},
        {"top", {}, {"z", "host by z"}},
        {"fillnull", {"value=-1"}, {"z"}},
        {"rename", {}, {"z AS a"}},
        {"rename", {}, {"c AS z"}},
        {"where", {}, {"z > 1"}},
        {"fieldsummary", {}, {""}},
        {"eval", {}, {"w=if(z > 1, z, c)", "w=coalesce(z, d)"}},
        {"chart", {}, {"count over z"}},
        {"dedup", {"consecutive=true", "keepempty=true"}, {"z"}},
        {"delta", {}, {"z AS w"}},
        {"accum", {}, {"z"}},
        {"eval", {}, {"z=round(z)"}},
    };
    for (size_t n = g.below(3); n > 0; n--) p.push_back(g.pick(after));
    return p;
  }
  // Case i of a seed of the kinds' stream: a step that refuses by a
  // field's kind (bin by a span of a unit or of none, chart's span, search
  // comparing in order, rate of _time) after steps that make _time another
  // kind, take it away or give a time another name, over rows and over
  // none: a filter no event passes, before or after them, or one some pass.
  static std::vector<Step> kindsCase(const std::vector<std::string>&, uint64_t seed, size_t i) {
    Gen g(seed * 0xD6E8FEB86659FD93ULL + i);
    static const std::vector<Step> filters = {
        {"where", {}, {"k = 2.5"}}, {"where", {}, {"_time = 0"}}, {"search", {}, {"k=-1"}},
        {"where", {}, {"k > 50"}},  {"head", {}, {"2"}},
    };
    static const std::vector<Step> makers = {
        {"eval", {}, {"_time=1", "_time=k"}},
        {"eval", {}, {"_time=\"a\""}},
        {"eval", {}, {"x=_time"}},
        {"eval", {}, {"_time=null()"}},
        {"eval", {}, {"_time=if(k > 50, _time, 1)"}},
        {"rename", {}, {"_time AS x"}},
        {"stats", {}, {"count by host"}},
        {"fields", {}, {"- _time"}},
        {"bin", {}, {"_time span=1h AS x", "_time span=1h"}},
        {"timechart", {"span=1h"}, {"count"}},
        {"top", {}, {"_time"}},
        {"table", {}, {"k _time", "k"}},
        {"stats", {}, {"count by _time", "count by _time, host"}},
    };
    const std::string f = g.chance(60) ? "_time" : "x";
    const std::vector<Step> refusers = {
        {"bin", {}, {f + " span=1m"}},
        {"bin", {}, {f + " span=10"}},
        {"bucket", {}, {f + " span=1h AS y"}},
        {"chart", {}, {"count over " + f + " span=1m"}},
        {"search", {}, {f + ">5", f + "<=\"10\""}},
        {"search", {}, {"NOT " + f + ">=5"}},
        {"search", {}, {"k=-1 AND " + f + "<5", f + "<5"}},
        {"stats", {}, {"rate(k)"}},
        {"eventstats", {}, {"rate(k) AS r by host", "rate(k) AS r"}},
        {"streamstats", {}, {"rate(k)"}},
        {"chart", {}, {"rate(k) over host"}},
    };
    const Step& refuser = g.pick(refusers);
    std::vector<Step> p;
    const bool first = g.chance(50);
    if (first) p.push_back(g.pick(filters));
    for (size_t n = g.below(3); n > 0; n--) p.push_back(g.pick(makers));
    if (!first && g.chance(70)) p.push_back(g.pick(filters));
    p.push_back(refuser);
    if (g.chance(30)) p.push_back({"stats", {}, {"count"}});
    return p;
  }
  // Case i of a seed of the shapes' stream: four to six steps over the
  // events of index g (two a second, fields some lack, the empty text, 5
  // beside "5"): search and where with "", * and NOT, every convert
  // function, a bare fillnull after filters, by-lists naming a field twice,
  // head, tail and subsearches over events of one time, and the grouping
  // steps (stats, eventstats, top, chart, timechart) by a key of 5 and "5"
  // beside another key.
  static std::vector<Step> shapesCase(const std::vector<std::string>&, uint64_t seed, size_t i) {
    Gen g(seed * 0xC2B2AE3D27D4EB4FULL + i);
    // What is drawn beside the steps (branches around a split, renames onto
    // a field the rows have) comes from a generator of its own, so that the
    // cases' other draws stay those the fixed seed was shown with.
    Gen w(seed * 0x8CB92BA72F3D8DD7ULL + i);
    std::vector<Step> p;
    // One case in seven, over the events: a split of a field some events
    // lack (by the empty separator too), or a value or none picked beside
    // one, moved onto a field the rows have (by rename, eval, fillnull or
    // a lookup): the events' answer shows every field.
    if (i % 7 == 6) {
      static const std::vector<std::pair<std::string, std::string>> moves = {
          {"split(u, \",\")", "rename y AS @"},
          {"split(mix, \"0\")", "rename y AS @"},
          {"split(u, \"\")", "rename y AS @"},
          {"split(u, \"\")", "eval @=mvcount(y)"},
          {"coalesce(5, split(u, \",\"))", "eval @=y+1"},
          {"if(s > 5, split(mix, \"0\"), null())", "eval @=mvcount(y)"},
          {"split(u, \",\")", "fillnull value=0 y | eval @=y+1"},
          {"split(u, \",\")", "lookup people.csv user AS s OUTPUTNEW team AS y | eval @=mvcount(y)"},
      };
      static const std::vector<std::string> onto = {"s", "host", "s", "mix"};
      // Each in turn, so that CI's cases meet every one.
      const auto& [list, move] = moves[(i / 7) % moves.size()];
      p.push_back({"eval", {}, {"y=" + list, "y=1"}});
      const std::string o = w.pick(onto);
      for (const Step& s : Steps(move)) {
        std::string t = s.word;
        if (const size_t at = t.find('@'); at != std::string::npos) t.replace(at, 1, o);
        const size_t sp = t.find(' ');
        p.push_back({t.substr(0, sp), {}, {t.substr(sp + 1)}});
      }
      return p;
    }
    // Often a filter first, as a search a user writes: "", * and NOT over
    // the events themselves; at times one that leaves no event holding a
    // field, then a bare fillnull.
    if (g.chance(40)) {
      p.push_back(shapeStep(g, true));
      if (g.chance(40)) {
        static const std::vector<std::string> held = {"u", "mix", "u"};
        const std::string f = g.pick(held);
        p.back() = g.chance(50) ? Step{"search", {}, {"NOT " + f + "=*"}} : Step{"where", {}, {"isnull(" + f + ")"}};
        p.push_back({"fillnull", {g.chance(50) ? "value=NA" : "value=0"}, {""}});
      }
    }
    // Often a report last, as a user's search ends: stats, top, chart or
    // timechart over what is left, often keyed by what an eval wrote (a
    // function of a split of a field some events lack).
    const bool report = g.chance(50);
    bool wrote = false;
    size_t renamed = 0;
    for (size_t n = g.below(3) + 4 - (report ? 1 : 0); p.size() < n + renamed;) {
      p.push_back(shapeStep(g, false, false, wrote && g.chance(50), &w));
      const std::string made = p.back().forms.empty() ? "" : p.back().forms[0];
      wrote = wrote || (p.back().word == "eval" && made.starts_with("x="));
      // At times what an eval wrote is renamed onto a field the rows have:
      // the rows that lack it keep that field's value. Most often a list,
      // beside which a value is a list of one in SQL; or onto _time, which
      // those rows keep as their time.
      const bool list = made.starts_with("x=split(") || made.starts_with("x=if(") || made.starts_with("x=case(") ||
                        made.starts_with("x=coalesce(") || made.starts_with("x=nullif(");
      if (p.back().word == "eval" && made.starts_with("x=") && w.chance(list ? 70 : 20)) {
        static const std::vector<std::string> onto = {"s", "mix", "u", "host", "_time", "_time"};
        p.push_back({"rename", {}, {"x AS " + w.pick(onto)}});
        renamed++;
      }
    }
    if (report) p.push_back(shapeStep(g, false, true, wrote && g.chance(60), &w));
    return p;
  }
  // One step of the shapes' stream; keyed, a grouping step's key is x.
  // With `branch`, a split an eval draws is at times by the empty
  // separator, or picked by if, case, coalesce or nullif beside a value or
  // none.
  static Step shapeStep(Gen& g, bool filter = false, bool report = false, bool keyed = false,
                        Gen* branch = nullptr) {
    static const std::vector<std::string> fields = {"mix", "u", "s", "mix", "u", "host", "nosuch", "x", "_raw"};
    static const std::vector<std::string> values = {"\"\"", "5", "\"5\"", "*", "abc", "10", "\"\"", "1*"};
    static const std::vector<std::string> converts = {"auto", "ctime",   "dur2sec", "memk",    "mktime",
                                                      "mstime", "none", "num",     "rmcomma", "rmunit"};
    const std::string f = g.pick(fields), h = g.pick(fields), v = g.pick(values);
    // A grouping step's key is often mix (5 beside "5"), beside another key.
    // The other is mostly a key every event holds (so groups of the text
    // "5" alone stand beside groups of the number).
    static const std::vector<std::string> others = {"s", "host", "u", "s"};
    const std::string key = keyed ? "x" : g.chance(report ? 75 : 50) ? "mix" : f;
    const std::string o = g.chance(75) ? g.pick(others) : h;
    const std::string other = o != key ? o : key == "host" ? "s" : "host";
    const std::string n = std::to_string(g.below(5) + 1);
    auto cond = [&] {
      switch (g.below(5)) {
        case 0: return f + "=" + v;
        case 1: return "NOT " + f + "=" + v;
        case 2: return f + ">5";
        case 3: return f + " IN (\"\", \"5\")";
        default: return "NOT " + f + "=*";
      }
    };
    static constexpr size_t kReports[] = {5, 11, 14, 16};
    // An eval twice as often as the rest: a function of a split of a field
    // some events lack.
    switch (filter ? 0 : report ? kReports[g.below(4)] : g.below(19)) {
      case 0:
      case 1: return {"search", {}, {cond(), f + "=*"}};
      case 2: {
        static const std::vector<std::string> w = {"=\"\"", "=\"5\"", " > 5", "!=\"\""};
        if (g.chance(30)) return {"where", {}, {std::string(g.chance(50) ? "isnull(" : "isnotnull(") + f + ")"}};
        return {"where", {}, {f + g.pick(w), "isnull(" + f + ")"}};
      }
      case 3: {
        const std::string c = g.pick(converts);
        if (c == "none") return {"convert", {}, {"none(" + f + ") num(" + h + ")", "none(" + f + ")"}};
        return {"convert", {}, {c + "(" + f + ") AS x", c + "(" + f + ")"}};
      }
      case 4: return {"fillnull", {g.chance(50) ? "value=NA" : "value=0"}, {g.chance(25) ? f : ""}};
      case 5: {
        static const std::vector<std::string> aggs = {"count", "dc(s) AS d", "values(u) AS v", "count, min(s) AS m"};
        // One key alone too: a group of 5 and "5" by itself.
        const size_t form = g.below(report ? 3 : 4);
        const std::string by = form == 0 ? key : form == 1 ? key + ", " + key : key + ", " + other + ", " + key;
        return {g.chance(30) ? "eventstats" : "stats", {}, {g.pick(aggs) + " by " + by, "count by " + key}};
      }
      case 6:
      case 7: return {g.chance(50) ? "head" : "tail", {}, {n, "1"}};
      case 8: {
        const std::string inner = g.chance(50) ? "where s > 5" : "search " + cond();
        const std::string pick = (g.chance(60) ? "head " : "tail ") + n;
        return {"search", {}, {"[search index=g | " + inner + " | " + pick + " | fields " + g.pick(fields) + "]",
                               "[search index=g | " + pick + " | fields s]"}};
      }
      case 9:
      case 18: {
        // Mostly a field some events lack, read through split by the
        // functions of lists and texts.
        static const std::vector<std::string> lack = {"u", "mix", "nosuch", "u"};
        const std::string in = g.chance(60) ? g.pick(lack) : f;
        static const std::vector<std::string> e = {
            "split(F, \",\")",   "mvindex(split(F, \",\"), 0)", "mvcount(split(F, \"0\"))", "if(F=\"\", \"e\", F)",
            "F . \"\"",          "tonumber(F)",                 "mvindex(split(F, \"0\"), -1)",
            "mvjoin(split(F, \"0\"), \";\")", "len(split(F, \",\"))", "mvcount(split(split(F, \"1\"), \"0\"))",
            "lower(split(F, \"0\"))"};
        std::string x = g.pick(e), drawn = x;
        const size_t sp = x.find("split(F, ");
        if (branch && sp != std::string::npos) {
          const size_t end = x.find(')', sp) + 1;
          std::string list = x.substr(sp, end - sp);
          // The empty separator alone: a branch around a list runs in the
          // engine anyway.
          if (branch->chance(30)) {
            list = "split(F, \"\")";
          } else if (branch->chance(60)) {
            static const std::vector<std::string> picks = {
                "coalesce(5, L)", "if(s > 5, L, null())", "case(s > 5, L)", "nullif(L, \"zz\")",
                "if(isnull(L), \"none\", L)", "coalesce(L, s)", "if(s > 5, L, s)", "L",
                // and read as a number: the value picked is no list of one.
                "coalesce(5, L) + 1", "tonumber(if(s > 5, L, s))"};
            std::string b = branch->pick(picks);
            for (size_t l; (l = b.find('L')) != std::string::npos;) b.replace(l, 1, list);
            list = std::move(b);
          }
          x.replace(sp, end - sp, list);
        }
        for (size_t at; (at = x.find('F')) != std::string::npos;) x.replace(at, 1, in);
        for (size_t at; (at = drawn.find('F')) != std::string::npos;) drawn.replace(at, 1, in);
        // The split as drawn is the simpler form, for the shrink.
        if (drawn != x) return {"eval", {}, {"x=" + x, "x=" + drawn, "x=1"}};
        return {"eval", {}, {"x=" + x, "x=1"}};
      }
      case 10: return {"dedup", {}, {f + (g.chance(50) ? " sortby - _time" : ""), f}};
      case 11: return {"top", {}, {g.chance(50) ? key + " by " + other : other + " by " + key, key}};
      case 12: return {"makemv", {g.chance(50) ? "delim=\"0\"" : "delim=\",\""}, {f}};
      case 13: return {"table", {}, {f + ", " + h + ", _time", f}};
      case 14:
      case 15: {
        // A row of each key beside a series of another: 5 and "5" one row.
        static const std::vector<std::string> aggs = {"count", "dc(s)", "values(u)", "count, min(s)"};
        std::vector<std::string> o;
        if (g.chance(25)) o.push_back("limit=2");
        if (g.chance(25)) return {"chart", o, {g.pick(aggs) + " over " + key, "count over " + key}};
        return {"chart", o,
                {g.pick(aggs) + " over " + key + " by " + other, "count over " + key + " by " + other,
                 "count over " + key}};
      }
      case 16: {
        // Its empty buckets: a count of 0, and the empty list of values and list.
        static const std::vector<std::string> aggs = {"count", "values(s) AS v", "list(u) AS l, count"};
        const std::string a = g.pick(aggs);
        return {"timechart", {"span=1h"}, {a + (g.chance(50) ? " by " + key : ""), a, "count"}};
      }
      default:
        // At times a window of time over events of one second.
        if (g.chance(60)) {
          static const std::vector<std::string> spans = {"1s", "1h", "1s", "30d"};
          static const std::vector<std::string> aggs = {"count AS c", "dc(s) AS d", "values(u) AS v", "max(s) AS m"};
          return {"streamstats", {"time_window=" + g.pick(spans)}, {g.pick(aggs) + " by " + key, g.pick(aggs), "count AS c"}};
        }
        return {"sort", {}, {g.chance(50) ? "- _time" : "host, - _time", "host"}};
    }
  }
  // A value of the words: one as it is, in upper or lower case, each
  // character's case drawn, or a character swapped for another of its
  // case's (σ ς Σ, k and the kelvin sign, s ſ, ß ẞ, i İ ı, µ μ Μ); with
  // `part` at times a piece of it, with `star` a * in it.
  static std::string textValue(Gen& g, bool part, bool star) {
    const std::string w = g.pick(g.pick(Words()));
    std::vector<char32_t> rs;
    for (size_t at = 0, n = 0; at < w.size(); at += n) rs.push_back(base::DecodeRune(w.substr(at), &n));
    static const std::map<char32_t, std::u32string> others = {
        {U'σ', U"ςΣ"}, {U'ς', U"σΣ"}, {U'Σ', U"ςσ"}, {U'k', U"\u212AK"}, {U'K', U"\u212Ak"}, {U'\u212A', U"kK"},
        {U's', U"ſS"}, {U'S', U"ſs"}, {U'ſ', U"sS"}, {U'ß', U"ẞ"},       {U'ẞ', U"ß"},         {U'i', U"İıI"},
        {U'I', U"ıİi"}, {U'İ', U"iI"}, {U'ı', U"Ii"}, {U'µ', U"μΜ"},     {U'μ', U"µΜ"},        {U'Μ', U"µμ"}};
    switch (g.below(5)) {
      case 0: break;
      case 1: for (char32_t& r : rs) r = base::ToUpperRune(r); break;
      case 2: for (char32_t& r : rs) r = base::ToLowerRune(r); break;
      case 3:
        for (char32_t& r : rs) r = g.chance(50) ? base::ToUpperRune(r) : base::ToLowerRune(r);
        break;
      default:
        for (char32_t& r : rs) {
          if (auto it = others.find(r); it != others.end() && g.chance(70)) r = it->second[g.below(it->second.size())];
        }
    }
    if (part && rs.size() > 2 && g.chance(50)) {
      const size_t from = g.below(rs.size() - 1);
      rs = std::vector<char32_t>(rs.begin() + static_cast<std::ptrdiff_t>(from),
                                 rs.begin() + static_cast<std::ptrdiff_t>(from + 1 + g.below(rs.size() - from)));
    }
    std::string out;
    for (char32_t r : rs) base::AppendRune(out, r);
    if (star) {
      switch (g.below(3)) {
        case 0: return "*" + out;
        case 1: return out + "*";
        default: {
          size_t at = out.size() / 2;
          while (at > 0 && (static_cast<unsigned char>(out[at]) & 0xC0) == 0x80) at--;
          return out.substr(0, at) + "*" + out.substr(at);
        }
      }
    }
    return out;
  }
  // Case i of a seed of the texts' stream: over the words of index w, a
  // search by field=value, !=, NOT, IN, a wildcard value, a bare term
  // (plain, quoted, a phrase across a token's end, with a *), its value in
  // any case; at times over a list of words, then at times a report.
  static std::vector<Step> textsCase(const std::vector<std::string>&, uint64_t seed, size_t i) {
    Gen g(seed * 0xE7037ED1A0B428DBULL + i);
    std::vector<Step> p;
    std::string f = g.chance(85) ? "w" : "nosuch";
    if (g.chance(20)) {
      p.push_back({"eval", {}, {"ws=split(_raw, \"=\")"}});
      f = "ws";
    }
    auto q = [&](const std::string& v) { return g.chance(50) ? "\"" + v + "\"" : v; };
    auto cond = [&]() -> std::string {
      switch (g.below(9)) {
        case 0: return f + "=" + q(textValue(g, false, false));
        case 1: return f + "!=" + q(textValue(g, false, false));
        case 2: return "NOT " + f + "=" + q(textValue(g, false, false));
        case 3: return f + " IN (" + q(textValue(g, false, false)) + ", " + q(textValue(g, false, false)) + ")";
        case 4: return f + "=" + q(textValue(g, true, true));
        case 5: return textValue(g, true, false);
        case 6: return "\"" + textValue(g, true, false) + "\"";
        case 7: return textValue(g, true, true);
        default: return "\"user=" + textValue(g, false, false) + "\"";
      }
    };
    const std::string one = cond();
    p.push_back({"search", {}, {g.chance(30) ? one + (g.chance(50) ? " OR " : " ") + cond() : one, one}});
    if (g.chance(15)) p.push_back({"lookup", {}, {"names name AS " + f + " OUTPUT team"}});
    static const std::vector<std::string> reports = {"stats count by w", "stats count", "table w _raw", "dedup w",
                                                     "stats count by team"};
    if (g.chance(50)) {
      const std::string& r = g.pick(reports);
      const size_t sp = r.find(' ');
      p.push_back({r.substr(0, sp), {}, {r.substr(sp + 1)}});
    }
    return p;
  }
  // One row per text as s: texts without ';', '"' or '\\'.
  static std::vector<Step> NumberRows(const std::vector<std::string>& texts) {
    std::string joined;
    for (size_t i = 0; i < texts.size(); i++) joined += (i ? ";" : "") + texts[i];
    return {{"head", {}, {"1"}}, {"eval", {}, {"s=split(\"" + joined + "\", \";\")"}}, {"mvexpand", {}, {"s"}}};
  }
  // The texts of a case's rows, empty when its steps have none.
  static std::vector<std::string> TextsOf(const std::vector<Step>& steps) {
    if (steps.size() < 3 || steps[1].forms.empty() || !steps[1].forms[0].starts_with("s=split(\"")) return {};
    const std::string& f = steps[1].forms[0];
    const std::string joined = f.substr(9, f.size() - 9 - std::string_view("\", \";\")").size());
    std::vector<std::string> out;
    for (size_t at = 0;;) {
      const size_t semi = joined.find(';', at);
      out.push_back(joined.substr(at, semi == std::string::npos ? std::string::npos : semi - at));
      if (semi == std::string::npos) break;
      at = semi + 1;
    }
    return out;
  }
  // A parting case of number texts, shrunk: the fewest texts, each the
  // shortest, that still part; then its steps as any case's.
  static std::vector<Step> shrinkTexts(std::vector<Step> steps) {
    std::vector<std::string> texts = TextsOf(steps);
    if (texts.empty()) return shrink(std::move(steps));
    auto with = [&](const std::vector<std::string>& t) {
      std::vector<Step> c = NumberRows(t);
      c.insert(c.end(), steps.begin() + 3, steps.end());
      return c;
    };
    auto still = [&](const std::vector<std::string>& t) { return !t.empty() && parts(with(t)); };
    for (const auto& t : texts) {
      if (still({t})) {
        texts = {t};
        break;
      }
    }
    for (size_t chunk = texts.size() / 2; chunk >= 1 && texts.size() > 1; chunk = chunk == 1 ? 0 : chunk / 2) {
      for (size_t at = 0; at < texts.size() && texts.size() > 1;) {
        std::vector<std::string> c = texts;
        c.erase(c.begin() + static_cast<std::ptrdiff_t>(at),
                c.begin() + static_cast<std::ptrdiff_t>(std::min(at + chunk, c.size())));
        if (still(c)) {
          texts = std::move(c);
        } else {
          at += chunk;
        }
      }
    }
    for (size_t i = 0; i < texts.size(); i++) {
      for (size_t at = 0; at < texts[i].size();) {
        // One character, whole: a UTF-8 sequence goes at once.
        size_t len = 1;
        while (at + len < texts[i].size() && (static_cast<unsigned char>(texts[i][at + len]) & 0xC0) == 0x80) len++;
        std::vector<std::string> c = texts;
        c[i].erase(at, len);
        if (still(c)) {
          texts = std::move(c);
        } else {
          at += len;
        }
      }
    }
    return shrink(with(texts));
  }
  using Draw = std::vector<Step> (*)(const std::vector<std::string>&, uint64_t, size_t);
  using Shrink = std::vector<Step> (*)(std::vector<Step>);
  // Cases from the seed until the count or the time is spent, four at a
  // time; each parting one that no known class excuses shrunk (to the
  // shortest that still parts in what no class names), the excused counted
  // by their class.
  struct Found {
    std::vector<Finding> apart;
    std::map<std::string, int> excused;
  };
  static Found run(uint64_t seed, size_t cases, std::chrono::seconds time, Draw draw = pipeline,
                   Shrink shrinker = shrink) {
    const std::vector<std::string> words = Placed();
    const auto end = std::chrono::steady_clock::now() + time;
    const bool showKnown = !testutil::Env("ORVANEL_GEN_SHOW_KNOWN").empty();
    std::mutex mu;
    Found found;
    std::set<std::string> seen;
    std::atomic<size_t> next{0}, ran{0};
    {
      std::vector<std::jthread> workers;
      for (int w = 0; w < 4; w++) {
        workers.emplace_back([&] {
          for (size_t i = next++; i < cases && std::chrono::steady_clock::now() < end; i = next++) {
            const std::vector<Step> p = draw(words, seed, i);
            ran++;
            const auto began = std::chrono::steady_clock::now();
            const Difference d = difference(p);
            if (const auto took = std::chrono::steady_clock::now() - began; took > std::chrono::seconds(2)) {
              std::lock_guard lock(mu);
              std::cerr << fmt::format("slow case {}: {} ms: {}\n", i,
                                       std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
                                       Search(p, base_));
            }
            if (d.kind == Differ::kNone) continue;
            if (const Known* k = KnownFor(StepsText(p), d)) {
              std::lock_guard lock(mu);
              found.excused[PinOf(*k)]++;
              if (showKnown) std::cout << "known (" << PinOf(*k) << "): " << Search(p, base_) << "\n  " << d.text << "\n";
              continue;
            }
            const std::vector<Step> small = shrinker(p);
            const std::string q = Search(small, base_);
            Difference ds = difference(small);
            std::lock_guard lock(mu);
            if (seen.insert(q).second) found.apart.push_back({seed, static_cast<int>(i), q, std::move(ds.text), ds.kind});
          }
        });
      }
    }
    std::sort(found.apart.begin(), found.apart.end(),
              [](const Finding& a, const Finding& b) { return a.index < b.index; });
    std::cout << fmt::format("seed {}: {} cases, {} parting searches after shrinking\n", seed, ran.load(),
                             found.apart.size());
    return found;
  }

  // Each line's steps after the base search: "agrees", "known: <class>" or
  // "apart: <where>", four at a time.
  static std::vector<std::string> verdicts(const std::vector<std::string>& lines);

  // A stream's test: CI's fixed seed 1 and its bounded cases, or the seed
  // and time the long run gives; nothing parts but in what the known
  // classes name (ORVANEL_GEN_SHOW_KNOWN=1 prints those too, with their
  // class's pin).
  static void runStream(int ci_cases, Draw draw, Shrink shrinker = shrink, std::string_view from = kBase,
                        int fromCommands = kBaseCommands) {
    base_ = std::string(from);
    baseCommands_ = fromCommands;
    const auto gen = testutil::GenFromEnv(1, ci_cases);
    const size_t cases = gen.timed ? SIZE_MAX : static_cast<size_t>(gen.cases);
    // In CI a bound for a stalled run only: the cases are the budget.
    const auto time =
        gen.timed ? std::chrono::duration_cast<std::chrono::seconds>(gen.time) : std::chrono::seconds(120);
    const Found found = run(gen.seed, cases, time, draw, shrinker);
    EXPECT_TRUE(found.apart.empty()) << found.apart.size() << " searches part between the roads:" << report(found.apart);
    if (gen.timed || gen.seed != 1) {
      int known = 0;
      for (const auto& [pin, n] : found.excused) known += n;
      std::cout << known << " cases of a known class\n";
      for (const auto& [pin, n] : found.excused) std::cout << "  " << n << " excused by the class of " << pin << "\n";
    }
    base_ = std::string(kBase);
    baseCommands_ = kBaseCommands;
  }

  static std::string report(const std::vector<Finding>& found) {
    std::string out;
    for (const auto& f : found) {
      out += fmt::format("\nseed {} case {}: {}\n  {}", f.seed, f.index, f.search, f.apart);
    }
    return out;
  }

  static ch::Client* client_;
  static std::string error_;
  static inline AnswerMemo* memo_ = nullptr;
  static inline testutil::TempDir* lookups_dir_ = nullptr;
  static inline std::shared_ptr<plan::Lookups> lookups_;
};
ch::Client* GeneratedSearchesIT::client_ = nullptr;
std::string GeneratedSearchesIT::error_;

// Every command of the vocabulary is composed or left out with its reason,
// and every option the vocabulary names for a composed command has values
// or a reason: a command or option added later fails here until placed.
TEST(GeneratedSearches, CoverTheVocabulary) {
  const auto words = spl::Words();
  const std::vector<std::string> placed = Placed();
  for (const auto& w : words.Commands) {
    const bool in = std::find(placed.begin(), placed.end(), w) != placed.end();
    EXPECT_NE(in, CommandsLeftOut().contains(w)) << w << ": compose it, or say why it is left out";
  }
  for (const auto& [w, why] : CommandsLeftOut()) {
    EXPECT_NE(std::find(words.Commands.begin(), words.Commands.end(), w), words.Commands.end()) << w;
  }
  for (const auto& w : placed) {
    auto it = words.Options.find(w);
    if (it == words.Options.end()) continue;
    for (const auto& opt : it->second) {
      EXPECT_TRUE(ValuesOf(w, opt) != nullptr || LeftOut(w, opt)) << w << " " << opt << ": give it values";
    }
  }
  // Every eval function is called or left out with its reason.
  for (const auto& f : chsql::EvalFunctions()) {
    EXPECT_NE(FunctionForms().contains(f), FunctionsLeftOut().contains(f)) << f << ": call it, or say why not";
  }
  // The pipelines parse: a case that fails to parse compares nothing.
  Gen g(7);
  int parsed = 0, total = 0;
  std::string failures;
  for (int i = 0; i < 400; i++) {
    g.reset();
    auto s = g.step(g.pick(placed));
    if (!s) continue;
    total++;
    auto p = spl::Parse(Search({*s}));
    if (p) {
      parsed++;
    } else if (failures.size() < 2000) {
      failures += "\n" + Search({*s}) + ": " + p.error().message();
    }
  }
  EXPECT_EQ(parsed, total) << failures;
}

// Where the roads still part: each class names the difference it excuses,
// its kinds and a check on what differs (the columns a step of the class
// made or derived from them, the rows, the two values); words of the
// search may narrow a class to where it shows, never excuse by themselves.
// A finding of a class is no news; one mended fails its pin until it
// leaves this list.
struct Known {
  // Words the steps after the base search hold for the class to show;
  // empty: any.
  std::string pattern;
  std::string why, pin;
  // The kinds of difference the class makes.
  std::set<Differ> kinds;
  // Whether a step (its text) makes a column of the class from the source
  // it writes it from (an eval's expression, an aggregation's call, the
  // field a rename or convert takes); columns read from one it made are the
  // class's too.
  std::function<bool(std::string_view step, std::string_view source)> makes;
  // A check on each differing cell beyond its kind and column, and on each
  // row one road holds and the other not (kRows).
  std::function<bool(const Cell&, const Difference&)> holds;
  std::function<bool(const Cells&)> row;
  // An error's message (kError), and the other road answered no rows.
  std::string error;
};
// The columns of a chart's series, every one but its row's key; a column a
// later step writes from something else is none of them.
std::string SeriesBut(std::string_view key) { return fmt::format("<series but {}>", key); }
std::string NotSeries(std::string_view column) { return fmt::format("<not series {}>", column); }
bool InMade(const std::set<std::string>& made, const std::string& column) {
  if (made.contains(column)) return true;
  if (made.contains(NotSeries(column))) return false;
  for (const auto& m : made) {
    if (m.starts_with("<series but ") && column != m.substr(12, m.size() - 13)) return true;
  }
  return false;
}

// The columns a step writes, each with the text it is written from: an
// eval's assignments, an aggregation's calls (named by AS or by the call),
// renames and conversions (X AS Y), strcat's destination, rex's groups,
// spath's output, fieldsummary's columns (from every field), dedup's
// fields (which keepevents clears).
std::vector<std::pair<std::string, std::string>> Writes(std::string_view step) {
  std::vector<std::pair<std::string, std::string>> out;
  const size_t sp = step.find(' ');
  const std::string word(step.substr(0, sp));
  const std::string rest(sp == std::string_view::npos ? "" : step.substr(sp + 1));
  auto trim = [](std::string t) {
    while (!t.empty() && t.front() == ' ') t.erase(0, 1);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
  };
  if (word == "eval") {
    // Assignments split at the commas outside calls and quotes.
    int depth = 0;
    bool quoted = false;
    size_t from = 0;
    for (size_t i = 0; i <= rest.size(); i++) {
      const char ch = i < rest.size() ? rest[i] : ',';
      if (ch == '\\' && quoted) {
        i++;
      } else if (ch == '"') {
        quoted = !quoted;
      } else if (!quoted && ch == '(') {
        depth++;
      } else if (!quoted && ch == ')') {
        depth--;
      } else if (!quoted && depth == 0 && ch == ',') {
        const std::string a = rest.substr(from, i - from);
        if (const size_t eq = a.find('='); eq != std::string::npos) out.emplace_back(trim(a.substr(0, eq)), a.substr(eq + 1));
        from = i + 1;
      }
    }
    return out;
  }
  // foreach writes what its eval writes, once for each field it names.
  if (word == "foreach") {
    const size_t open = rest.find('['), close = rest.rfind(']');
    if (open == std::string::npos || close == std::string::npos || close < open) return out;
    const std::string body = trim(rest.substr(open + 1, close - open - 1));
    std::istringstream names(rest.substr(0, open));
    for (std::string f; names >> f;) {
      if (f.find('=') != std::string::npos) continue;
      std::string step = body;
      for (size_t at; (at = step.find("<<FIELD>>")) != std::string::npos;) step.replace(at, 9, f);
      if (!step.starts_with("eval ")) continue;
      for (auto& w : Writes(step)) out.push_back(std::move(w));
    }
    return out;
  }
  if (word == "fieldsummary") {
    for (const char* c : {"field", "count", "distinct_count", "is_exact", "max", "mean", "min", "numeric_count",
                          "stdev", "values"}) {
      out.emplace_back(c, "*");
    }
    return out;
  }
  if (word == "strcat") {
    const size_t last = rest.rfind(' ');
    out.emplace_back(rest.substr(last == std::string::npos ? 0 : last + 1), rest);
    return out;
  }
  if (word == "dedup") {
    std::string w;
    for (std::istringstream in(rest); in >> w;) {
      if (w == "sortby") break;
      if (w.find('=') == std::string::npos && w != "-") out.emplace_back(trim(w.back() == ',' ? w.substr(0, w.size() - 1) : w), w);
    }
    return out;
  }
  re2::StringPiece in(rest);
  std::string call, name, field;
  static const RE2 calls(R"((\w+\([^()]*\))( AS (\w+))?)");
  while (RE2::FindAndConsume(&in, calls, &call, &name, &field)) {
    if (!field.empty()) {
      out.emplace_back(field, call);
    } else if (word == "convert") {
      // A conversion without AS writes the field it reads.
      out.emplace_back(call.substr(call.find('(') + 1, call.size() - call.find('(') - 2), call);
    } else {
      out.emplace_back(call, call);
    }
  }
  // chart and timechart by a field name their columns by its values: every
  // column but the row's key is the calls'.
  if ((word == "chart" || word == "timechart") && rest.find(" by ") != std::string::npos) {
    std::string over = "_time";
    static const RE2 key(R"(\bover (\w+))");
    RE2::PartialMatch(rest, key, &over);
    const size_t calls_made = out.size();
    for (size_t i = 0; i < calls_made; i++) out.emplace_back(SeriesBut(over), out[i].second);
  }
  static const RE2 bare(R"((?:^|[ ,])(\w+) AS (\w+))");
  for (re2::StringPiece b(rest); RE2::FindAndConsume(&b, bare, &call, &name);) out.emplace_back(name, call);
  static const RE2 counted(R"((?:^|[ ,])count(?:$|[ ,]))");
  if (RE2::PartialMatch(rest, counted) && rest.find("count AS") == std::string::npos) out.emplace_back("count", "");
  static const RE2 group(R"(\(\?<(\w+)>)"), input(R"(\b(?:field|input)=(\w+))"), output(R"(\boutput=(\w+))");
  std::string from = "_raw";
  RE2::PartialMatch(rest, input, &from);
  for (re2::StringPiece g(rest); RE2::FindAndConsume(&g, group, &name);) out.emplace_back(name, from);
  if (RE2::PartialMatch(rest, output, &name)) out.emplace_back(name, from);
  if ((word == "accum" || word == "delta" || word == "bin" || word == "bucket") && out.empty()) {
    const std::string f = trim(rest.substr(0, rest.find(' ')));
    out.emplace_back(f, f);
  }
  return out;
}

// Whether a source text reads a column of the set: its field names outside
// quotes ("*": every field).
bool ReadsAny(std::string_view source, const std::set<std::string>& columns) {
  if (columns.empty()) return false;
  if (source == "*") return true;
  std::string word;
  bool quoted = false;
  auto done = [&] {
    const bool hit = !word.empty() && columns.contains(word);
    word.clear();
    return hit;
  };
  for (size_t i = 0; i < source.size(); i++) {
    const char ch = source[i];
    if (quoted) {
      if (ch == '\\') i++;
      if (ch == '"') quoted = false;
      continue;
    }
    if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_') {
      word += ch;
      continue;
    }
    if (done()) return true;
    if (ch == '"') quoted = true;
  }
  return done();
}

// The columns the class's steps made and those derived from them, step by
// step: a column written again from what is not the class's is no longer
// its.
std::set<std::string> MadeBy(const Known& k, const std::vector<std::string>& steps) {
  std::set<std::string> made;
  if (!k.makes) return made;
  for (const auto& step : steps) {
    std::set<std::string> now = made;
    const auto writes = Writes(step);
    // A rename takes the field away from its old name.
    if (step.starts_with("rename ")) {
      for (const auto& [column, source] : writes) now.erase(source);
    }
    for (const auto& [column, source] : writes) {
      if (k.makes(step, source) || ReadsAny(source, made)) {
        now.insert(column);
        now.erase(NotSeries(column));
      } else {
        now.erase(column);
        if (std::any_of(made.begin(), made.end(), [](const auto& m) { return m.starts_with("<series but "); })) {
          now.insert(NotSeries(column));
        }
      }
    }
    made = std::move(now);
  }
  return made;
}

// Whether the class excuses the whole difference: an error of its message
// against no rows, rows that do not pair up each of the class's row, or
// every differing cell of its kinds, in its columns, and holding its check.
bool Excuses(const Known& k, const std::vector<std::string>& steps, const Difference& d) {
  switch (d.kind) {
    case Differ::kNone:
    case Differ::kOrder: return false;
    case Differ::kError:
      return k.kinds.contains(Differ::kError) && !k.error.empty() && d.answered == 0 &&
             RE2::PartialMatch(d.error, RE2(k.error));
    case Differ::kRows: {
      if (!k.kinds.contains(Differ::kRows) || !k.row) return false;
      for (const auto* side : {&d.only_pushed, &d.only_early}) {
        for (const auto& r : *side) {
          if (!k.row(r)) return false;
        }
      }
      return true;
    }
    default: break;
  }
  const std::set<std::string> made = MadeBy(k, steps);
  for (const Cell& c : d.cells) {
    if (!k.kinds.contains(c.kind) || !InMade(made, c.column) || (k.holds && !k.holds(c, d))) return false;
  }
  return !d.cells.empty();
}

// A step's own source matches: an eval's expression, an aggregation's call.
std::function<bool(std::string_view, std::string_view)> Source(std::string re) {
  auto r = std::make_shared<RE2>(re);
  return [r](std::string_view, std::string_view source) { return RE2::PartialMatch(source, *r); };
}
// An aggregation's call matches (not an eval function of the same name).
std::function<bool(std::string_view, std::string_view)> Aggregate(std::string re) {
  auto r = std::make_shared<RE2>(re);
  return [r](std::string_view step, std::string_view source) {
    return !step.starts_with("eval ") && RE2::PartialMatch(source, *r);
  };
}
const std::vector<Known>& KnownApart() {
  static const auto* v = new std::vector<Known>{
      {"",
       "the last digit of exp and pow: ClickHouse's math library rounds some of their values to the other "
       "neighbouring double than the engine's (pow of 1704103560 by 5)",
       "eval z=pow(_time, 5) | transaction host maxevents=3", {Differ::kDigit}, Source(R"(\b(exp|pow)\()")},
      {"",
       "the last digit of log and ln: the same, for about 2 in 100 of log's values (log of ln(101): "
       "0.6641830464487656 in SQL, the nearer double, against 0.6641830464487657) and 1 in 10,000 of ln's",
       "eval z=log(ln(k)) | strcat z \"-\" z x", {Differ::kDigit}, Source(R"(\b(log|ln)\()")},
      {"",
       "the last digit of a spread over a value outside the exact sums, one from 2^62 on (a 64-bit hash) or below "
       "2^-52 and no count of 2^104ths (both roads sum every other number and their products exactly), or of a sum "
       "of squares of which one is outside them (past 2^62: a number from 2^31 on): ClickHouse's one stable pass "
       "and the "
       "engine's two passes, rounded at each step, part by an ulp, equal as numbers (ClickHouse sums in an order of "
       "its own, so no form of the engine's passes gives its digits), but a step that writes the value into a text "
       "shows it (transaction's and values' lists, strcat, fieldsummary)",
       "eval z=k * 1e19 | eventstats var(z) AS n by source | transaction host maxevents=3", {Differ::kDigit},
       Aggregate(R"(^((stdev|var)p?|sumsq)\()")},
      {"",
       "the last digit of a sum or mean over a value outside the exact sums, one from 2^62 on (a 64-bit hash) or "
       "below 2^-52 and no count of 2^104ths (both roads sum every other number exactly): ClickHouse adds in an "
       "order of its own (several partial sums at once, then the blocks' and the threads'), the engine in row "
       "order, and neither order gives the other's digits; equal as numbers within the comparison's tolerance, "
       "but a step that writes the value into a text shows it",
       "eval z=k * 1e19 | eventstats sum(z) AS v | fieldsummary", {Differ::kDigit}, Aggregate(R"(^(sum|avg|mean)\()")},
  };
  return *v;
}

// Steps written out after the base search, one step a command.
std::vector<Step> Steps(const std::string& text) {
  std::vector<Step> out;
  for (size_t at = 0; at != std::string::npos;) {
    const size_t bar = text.find(" | ", at);
    out.push_back({text.substr(at, bar == std::string::npos ? bar : bar - at), {}, {}});
    at = bar == std::string::npos ? bar : bar + 3;
  }
  return out;
}

const std::string& PinOf(const Known& k) { return k.pin; }

const Known* KnownFor(std::string_view steps, const Difference& d) {
  if (d.kind == Differ::kNone) return nullptr;
  std::vector<std::string> texts;
  for (const Step& s : Steps(std::string(steps))) texts.push_back(s.word);
  const Known* first = nullptr;
  std::vector<const Known*> shown;
  for (const auto& k : KnownApart()) {
    if (!k.pattern.empty() && !RE2::PartialMatch(steps, RE2(k.pattern))) continue;
    if (Excuses(k, texts, d)) return &k;
    shown.push_back(&k);
  }
  // Cells that differ each by a class that names its column and kind (a
  // mean's last digit beside a sum of squares'): each cell excused by one.
  for (const Cell& c : d.cells) {
    Difference one = d;
    one.cells = {c};
    auto it = std::find_if(shown.begin(), shown.end(), [&](const Known* k) { return Excuses(*k, texts, one); });
    if (it == shown.end()) return nullptr;
    if (!first) first = *it;
  }
  return first;
}

std::vector<std::string> GeneratedSearchesIT::verdicts(const std::vector<std::string>& lines) {
  std::vector<std::string> verdict(lines.size());
  std::atomic<size_t> next{0};
  std::vector<std::jthread> workers;
  for (int w = 0; w < 4; w++) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < lines.size(); i = next++) {
        const Difference d = difference(Steps(lines[i]));
        const Known* k = KnownFor(lines[i], d);
        verdict[i] = d.kind == Differ::kNone ? "agrees"
                     : k                     ? "known (" + PinOf(*k) + "): " + d.text
                                             : "apart: " + d.text;
      }
    });
  }
  workers.clear();
  return verdict;
}

// What long runs found parting, shrunk, each beside its mend: every road
// gives one answer for them.
TEST_F(GeneratedSearchesIT, FoundSearchesAgree) {
  const std::vector<std::string> found = {
      // top and rare naming a field twice: one column, as in the engine
      // (with the rest's row, two aliases ClickHouse refused).
      "top useother=true k by k",
      "rare useother=true n by n",
      "top k, k",
      // the rest's row beside a multivalue counted as one.
      "top useother=true m",
      // spath over a column of no type, or a LowCardinality text.
      "eval _time=null() | spath input=_time",
      "stats count by _time | stats first(nosuch) AS n | spath input=n path=a",
      "convert num(index) AS n | spath input=n",
      "bucket sourcetype span=5 AS _raw | spath",
      // grouping by a multivalue: a row in the group of each value.
      "stats count by m",
      "chart dc(t) over m",
      "chart count over m by host",
      "rename m AS x | stats stdev(index) AS index by x",
      "makemv t | chart range(k) over t",
      // a comparison with a multivalue: value by value.
      "where m = 10",
      "where m != \"zz\"",
      "eval z=if(m = \"abc,9,10,\", 1, 0)",
      // the spread of times, to the last digits.
      "eventstats var(_time)",
      "stats stdev(_time) AS x",
      // a spread of numbers as large as a time's seconds, from exact sums.
      "rename _time AS index | eval host=coalesce(index, \"c\") | eventstats stdev(host) AS n",
      "eval y=_time . \"\" | stats stdev(y)",
      "eventstats var(n) AS n by source | transaction host maxevents=3",
      // if, case and coalesce keep a list they pick (convert keeps the
      // value it cannot convert through coalesce).
      "eval y=coalesce(m, \"c\")",
      "eval x=if(isnull(m), \"z\", m)",
      "convert ctime(m) AS t",
      // accum in place keeps what is no number: absent, or a multivalue.
      "accum n",
      "accum m",
      // chart's and timechart's aggregations read the by field as the rows
      // hold it, not the series' name.
      "chart min(n) over _raw by n",
      "chart max(t) over k by t",
      "makemv n | timechart avg(n) by n",
      // chart's bins over a field with no number: every value none.
      "chart bins=3 min(n) over host",
      // a lookup key no row has is the empty text, on events or not.
      "stats p50(t) | lookup people user AS m",
      "table n | lookup people user AS t",
      "fieldsummary | lookup people user AS j",
      "fields k | lookup people user AS sourcetype OUTPUT team AS _time",
      // spath's members overwrite a number a step made, as a text.
      "eval host=1 | spath",
      "convert num(index) AS host | spath",
      // spath's path over an input no event has: nothing, row by row.
      "spath input=nosuch output=n path=a",
      // cidrmatch of an absent address: no value.
      "eval y=null() | eval z=cidrmatch(\"10.0.0.0/8\", y)",
      // list and values over no values: the empty list.
      "stats count by sourcetype | eventstats values(n) AS y",
      "eval y=null() | stats values(y)",
      "eval y=null() | stats list(y) by host",
      "bucket m span=5 AS x | stats values(x) AS x",
      // makemv over events names a field some event may hold, after a
      // step in SQL that left no row holding it too.
      "head 1 | makemv j",
      "sort 3 - sourcetype, - sourcetype | makemv j",
      // but not one a step took away, in SQL or in the engine.
      "fields - k, t | makemv k",
      "rename t AS x | makemv t",
      "fields - t | eval host=split(t, \"1\") | mvexpand host | makemv t",
      // dedup keepevents: a duplicate stays where sortby put it.
      "dedup keepevents=true host, t sortby host",
      "rename sourcetype AS _time | dedup keepevents=true _time sortby _time",
      // spath's members overwrite a multivalue, and give back a name a
      // rename or fields took away.
      "makemv host | spath",
      "rex max_match=0 \"(?<host>\\d)\" | spath",
      "eventstats list(host) AS host | spath",
      "fields - host, index | spath",
      "rename host AS index | spath",
      "rename source AS host | spath input=j",
      // spath's path over an input a step took away: nothing, row by row.
      "rename index AS t | spath input=index output=source path=a",
      "rename k AS _raw | spath input=k output=n path=a",
      // rex's every match over no value: the empty list, a NULL of no type
      // or a number that is none too.
      "eval source=null() | stats first(source) AS t | rex max_match=2 field=t \"(?<n>\\d+)\"",
      "accum m AS y | rex max_match=0 field=y \"(?<host>\\d+)\"",
      "fields nosuch | eventstats last(host) AS _raw | rex max_match=0 \"(?<host>\\d)\"",
      // dedup keys a multivalue by its text: the empty list and the empty
      // text are one key.
      "eventstats list(t) AS t by k | dedup t",
      // reset_on_change: a row that lacks the BY field is a change.
      "eval x=if(isnull(j), \"b\", null()) | streamstats reset_on_change=true count by x",
      "lookup people user AS j OUTPUT team AS _raw | streamstats reset_on_change=true latest(_time) AS _time by _raw",
      // an aggregation of a multivalue by field reads the row's whole list.
      "stats dc(m) by m",
      "chart p50(m) over m",
      "stats list(m), list(_time) AS index by m",
      // top's counted field beside the rest's row is its text, and the
      // rest's percent the sum of its rows' percents.
      "top useother=true _time",
      "rare useother=true _time",
      "top useother=true k | fieldsummary",
      // streamstats' time window over rows that do not run by time.
      "reverse | streamstats time_window=5m count",
      "dedup index, k sortby _raw | streamstats time_window=5m count",
      // timechart's first and latest read each event's time, not its
      // bucket's, whatever order the rows come in.
      "tail 2 | timechart first(n)",
      "sort k | timechart latest(_raw)",
      "dedup n, t sortby - source | timechart latest(source) by sourcetype",
      // min and max of any time are its seconds in SQL as in the engine.
      "rename _time AS t | stats max(t) AS t",
      "stats max(_indextime) AS x, first(_indextime) AS y",
      // a sort after top or rare breaks its ties by their order.
      "top source by n | sort 1 - k, source",
      "rare n | sort 2 - percent",
      "top showcount=false j | streamstats count",
      "rare useother=true _time by _time",
      // rename from a field some rows lack: those rows keep the new name's
      // value, and a NULL read back from SQL moves nothing either.
      "eval y=1 | rename t AS y",
      "strcat y \"-\" _raw y | rename t AS y",
      "rename j AS index",
      "lookup people user AS _time OUTPUT team AS index | rename index AS _raw",
      "spath | rename nosuch AS t",
      "spath | rename t AS host",
      "bucket index span=5 AS source | spath | rename source AS t",
      "eval xa=if(k>\"5\", 1, null()), ya=2 | rename x* AS y*",
      "spath | eval na=if(k>\"5\", \"p\", null()), ta=\"q\" | rename n* AS t*",
      // a step that writes no value into a column spath also put in
      // `fields`: absent, not the member read back.
      "spath | delta n AS host",
      "spath | accum sourcetype AS host",
      "spath | streamstats median(host) AS host",
      "spath | eval _raw=null() | eventstats max(_raw) AS host",
      // range over no rows: nothing, not the zero of the times' seconds.
      "search source=5 | stats range(_time) AS index",
      // spath over a multivalue input: no document, whole or by path.
      "makemv _raw | spath",
      "makemv j | spath input=j output=x path=source",
      "rex max_match=0 \"(?<z>.+)\" | spath input=z",
      // coalesce passes over an empty list: it holds no value to pick.
      "makemv n | eval _time=coalesce(n, \"c\")",
      "rex max_match=0 field=nosuch \"(?<source>\\d+)\" | eval n=coalesce(source, \"c\")",
      "eval y=null() | stats values(y) AS v | eval z=coalesce(v, \"c\")",
      // a reset condition that is none (a text against a number) resets
      // nothing, the first row's as the others'.
      "regex k=\"^1\" | streamstats reset_before=\"n>5\" count",
      "accum index AS n | streamstats reset_before=\"n>5\" reset_after=\"isnull(t)\" count",
      // chart's bins of _time: first and latest of the rows one bin made
      // equal in time are the first row's.
      "chart bins=3 first(host) over _time",
      "chart bins=3 last(n) over _time",
      "chart bins=3 earliest(t) over _time",
      "chart bins=3 latest(source) over _time",
      "chart span=1h first(n) over _time by host",
      // and so after any bin of _time, timechart's among them.
      "bin _time span=1h | stats first(n) AS x, last(n) AS y by _time",
      "bucket _time span=1d | stats latest(source), earliest(host)",
      "bin _time span=1h | eventstats first(n) AS x",
      "bin _time span=1h | timechart span=1h first(n)",
      "bin _time span=1h | chart first(n) over host",
      // timechart's empty buckets hold no value of a column no row left
      // empty either.
      "streamstats dc(t) AS t | timechart median(t)",
      "eval y=1 | timechart max(y), stdev(y), latest(y), p50(y)",
      // timechart by _time runs in process (a series of the buckets' own
      // name), and a multivalue series is named by its text.
      "timechart count by _time",
      "timechart latest(index) by _time",
      "timechart usenull=false min(source) by m",
      "timechart usenull=false dc(sourcetype) by m",
      // chart's rest of the series: a sum past the integers is a float.
      "chart sumsq(_time) over index by _time",
      // the spread of times from the events, to the last digit.
      "chart bins=3 stdev(_time) over n",
      "stats stdev(_time) AS x | makemv delim=\"0\" x",
      "streamstats window=3 stdevp(_time) AS x",
      // first, last, earliest and latest of a multivalue: its text.
      "eventstats last(m) AS x",
      "makemv k | timechart last(k)",
      "eval t=coalesce(m, \"c\") | timechart last(t)",
      "eventstats list(index) AS x | chart earliest(x) over _time",
      "stats list(_time) AS _time | streamstats latest(_time) AS source",
      "streamstats list(n) AS n | stats last(n) AS n",
      "makemv _raw | eventstats first(_raw) AS x, last(n) AS y",
      "rex max_match=2 \"(?<source>\\d)\" | stats latest(n), first(source) AS y",
      "eventstats list(t) AS t | stats earliest(t), list(_time) AS t",
      // a moved value neither name had is no value as text, not NULL's
      // own spelling.
      "spath | rename t AS n | eval index=n . \"x\"",
      "spath | rename t AS n | strcat n \"-\" k x",
      "spath | rename j AS n | eval x=n . \"x\"",
      // aggregates of a NULL of no type by a field, under a limit.
      "eval source=null() | stats earliest(source) AS y, list(source) AS n by host | head 1",
      "eval y=null() | chart avg(y) over host | head 1",
      "eval y=null() | stats p50(y), median(y), last(y) by host | head 1",
      "stats avg(nosuch) AS x, first(nosuch) AS y by host | head 1",
      // top and rare order a multivalue group by its text.
      "makemv delim=\"0\" _raw | top m by _raw",
      "makemv delim=\"0\" _raw | rare _raw by host",
      // a sort after top or rare with the rest's row breaks its ties by
      // their order, the rest's row last in its group.
      "top useother=true limit=2 n by host | sort - count",
      "top useother=true limit=2 host by n | sort - count",
      "rare useother=true limit=1 t by host | sort count",
      // min and max of a multivalue compare its text, an empty list none.
      "rex max_match=2 \"(?<y>\\d)\" | stats min(y)",
      "rex max_match=0 \"(?<y>\\d)\" | stats max(y), min(y) by host",
      "streamstats min(m) AS m",
      "eventstats max(m) AS x by host",
      "stats list(n) AS l | stats max(l)",
      "timechart span=1h min(m)",
      "streamstats reset_before=\"n>5\" list(n) AS y | streamstats window=3 min(y) AS source",
      // chart's bins of _time: list keeps the rows' order from before them.
      "chart bins=3 list(n) over _time",
      "chart span=1h list(t), first(n) over _time by host",
      // fieldsummary's rows keep their order by field for a later sort.
      "fieldsummary | foreach n k [eval <<FIELD>>=<<FIELD>> . \"x\"] | sort - nosuch, - k",
      "fieldsummary | sort 3 - count",
      // and timechart's rows their order by time.
      "timechart span=10m count | sort - count",
      "timechart span=1h count | sort count",
      // eventstats and streamstats by a multivalue key it by its text: the
      // empty list and the empty text are one group.
      "streamstats list(t) AS source by t | eventstats count AS c by source",
      "streamstats list(t) AS source by t | streamstats count AS c by source",
      // top and rare without their count keep its order for a later sort.
      "rare showcount=false _raw by host | sort - index, host",
      "top showcount=false n by host | sort host",
      // split of a field the rows do not have is no value, not a list of a
      // NULL of no type the list functions refuse.
      "top nosuch | eval _raw=split(sourcetype, \"0\") | rangemap field=_raw low=0-5 high=6-100",
      "top t | eval _time=split(source, \"0\") | chart min(nosuch) over _time",
      "stats count | eval x=split(host, \"1\") | eval y=mvcount(x)",
      // accum in place of a field no row has lists it, a column of none.
      "fields k | accum t | bin t span=5",
      "fields k | accum t | rex field=t \"(?<y>\\d)\"",
      // makemv of a list of no value (split of none): the empty list.
      "stats count by k | stats min(y) AS x | eval x=split(x, \"0\") | makemv x",
      // a lookup over rows that are no events keeps their order.
      "top limit=2 percentfield=t sourcetype | lookup people user AS t",
      "chart count over host | lookup people user AS host",
      // a field of numbers beside texts (delta, accum or fillnull in place,
      // if of both, a rename of one onto the other) keeps each value's kind,
      // and a step that orders by it runs in the engine, which compares two
      // numbers as numbers and a number with a text as texts.
      "delta n AS _raw | rename _raw AS t | stats count by t",
      "delta _time AS _raw | eval host=if(isnull(_raw), \"z\", _raw) | stats range(_raw) by host",
      "streamstats avg(k) AS k | eval _raw=if(isnull(k), \"z\", k) | top _raw",
      "accum t | stats count by t",
      "accum n | chart count over n by t",
      "delta k AS n | fillnull value=z n | rare n",
      "eval x=if(k > 100, k * 1, \"b\") | timechart span=1h count by x",
      "eval x=case(k > 100, k * 1, k > 50, t) | dedup host sortby x",
      "eval x=if(k > 100, k * 1, null()) | stats count by x",
      // and so a number spath or a lookup's OUTPUTNEW leaves beside the
      // texts it writes.
      "eval host=k*1 | spath | stats count by host",
      "eval team=k*1 | lookup people user AS t OUTPUTNEW team | stats count by team",
      "accum t | sort t",
      // a plain key a rename made of numbers beside texts orders by its
      // text (ClickHouse orders no Dynamic), and mvexpand keeps such a
      // field's one value as it is.
      "stats count by source | eventstats median(t) AS y | rename source AS y",
      "bucket k span=5 AS _time | spath | mvexpand _time | chart first(index) over _time",
      // avg and the percentiles over no rows of a column never NULL: nothing.
      "dedup nosuch | stats avg(_time) AS _time",
      "eval y=1 | where k > 1000 | stats median(y), p90(y), avg(y)",
      // fillnull over an event's field keeps its numbers as numbers.
      "fillnull n | addcoltotals | stats last(index) AS y, range(k) AS _time by n",
      // stats by an event's field holds a group of a number as a number.
      "stats count by n | addcoltotals | stats count by n",
      // and so do top and rare, by it or counting it, with the rest's row.
      "top k by n | addcoltotals | stats latest(n) AS host by n",
      "top n | addcoltotals | stats count by n",
      "rare useother=true limit=2 t by n | addcoltotals | stats count by n",
      // an aggregate that picks one of the rows' values of the events (first,
      // last, earliest, latest, min, max) keeps its kind: a number stays one.
      "stats first(n) AS v by host | addcoltotals | stats count by v",
      "stats latest(n) AS v by t | addcoltotals | stats count by v",
      "streamstats last(n) AS v | addcoltotals | stats count by v",
      "search n=7 | stats max(n) AS v by host | addcoltotals | stats count by v",
      "search n=7 | streamstats min(n) AS v | addcoltotals | stats count by v",
      "timechart span=1h first(n), latest(k), last(t)",
      // table, fields, rename and a branch of if, case or coalesce keep an
      // event's value as it is, a number a number.
      "search n=7 | table n | addcoltotals | stats count by n",
      "search n=7 | fields n | addcoltotals | stats count by n",
      "search n=7 | rename n AS x | addcoltotals | stats count by x",
      "search n=7 | eval y=case(n > 5, n) | addcoltotals | stats count by y",
      "search n=7 | eval y=coalesce(n, t) | addcoltotals | stats count by y",
      // spath over a column a step kept of the events' values: the
      // document's member takes it, as any column.
      "streamstats min(j) AS source | spath input=source",
      "streamstats max(j) AS host | spath",
      "eval host=coalesce(j, \"c\") | eventstats first(host) AS host | spath",
      // a lookup's OUTPUTNEW keeps an event's value it does not write as it is.
      "search n=7 | lookup people user AS t OUTPUTNEW team AS n | addcoltotals | stats count by n",
      // first and last where dedup keepevents blanked some rows' time read
      // the rows' order, as the engine does once a row of a value has none.
      "mvexpand m | dedup keepevents=true k, _time sortby sourcetype | eventstats last(j) AS y, last(k) AS _time",
      // the hour run's finds mended by the above: top of a multivalue by
      // its text, a rename of an order key onto a name the rows have, rare
      // of an event's numbers.
      "makemv allowempty=true t | foreach n _raw [eval <<FIELD>>=<<FIELD>> . \"x\"] | top n by t",
      "sort - index, - nosuch | rename nosuch AS _raw",
      "rare n | addcoltotals | chart sumsq(nosuch) over n",
      // a descending sort turns the whole order round: texts that are no
      // number before the numbers, as the engine's.
      "top useother=true k | sort - k",
      "dedup host sortby - t",
      "sort 5 - t",
      // absent values first in an ascending sort, last in a descending
      // one, as the engine's.
      "sort n",
      "dedup host sortby n",
      "delta k AS source | sort 5 index, source",
      // a chart's bins over an order key: list and first read the rows'
      // order from before the bin made the key's values one.
      "rare n by k | chart bins=3 list(n) over k",
      "sort - k | chart span=50 first(n), list(t) over k",
      "eval y=if(k > \"5\", 1, null()) | sort y, k",
      "sort - n",
      "sort - n, t",
      // top and rare group a multivalue by its text (the empty list and the
      // empty text are one), its group holding its first row's list.
      "eventstats list(t) AS t by k | rare sourcetype by t",
      "eventstats list(t) AS t by k | top useother=true limit=2 t by host",
      "eventstats list(t) AS t by k | rare useother=true limit=1 host by t",
      "eventstats list(t) AS t by k | top showcount=false t | eval c=mvcount(t)",
      // a rename of an order key onto a name the rows have: the rows that
      // lack the key keep that name's value, and the order stays the key's.
      "dedup t sortby - nosuch | rename nosuch AS host",
      "sort - nosuch | rename nosuch AS source",
      // the spread of values all equal is none, not a rounding's remainder.
      "rare percentfield=t _raw | stats var(t), range(k) AS source",
      // mode counts in full, and of equal counts picks the value met first.
      "stats mode(n) by host",
      "eventstats mode(k) AS x | stats count by x",
      "streamstats mode(n) AS x | table x",
      "stats mode(_time)",
      "chart mode(t) over host",
      // an order key of numbers a later step overwrote or dropped keeps
      // absent values first, as the key did before it was pinned.
      "bucket t span=5 AS _time | dedup keepempty=true nosuch sortby _time | "
      "streamstats max(_time) AS _time",
      "streamstats current=false dc(k) AS k | sort k | spath",
      "eval y=tonumber(t) | sort y | eval y=1",
      "eval y=tonumber(t) | sort y | rex field=t \"(?<y>.)\"",
      "eval y=tonumber(t) | sort y | table host",
      // a field of no value aggregated by a group under a limit: ClickHouse
      // refused the sort of a NULL of no type ("Size of permutation doesn't
      // match size of column").
      "eval _raw=null() | stats max(_raw) AS _time, list(_raw) AS x by sourcetype | head limit=1",
      "eval y=null() | stats sum(y) AS z, list(k) AS x by sourcetype | head 1",
      "table sourcetype, k | eval y=nosuch | stats max(y) AS z, list(y) AS x by sourcetype | head 1",
      "eval y=if(k > 1000, null(), null()) | stats max(y) AS z, list(y) AS x by sourcetype | head 1",
      "eval y=case(k > 1000, null()) | chart max(y) AS z, list(k) AS x over sourcetype | head 1",
      "eval z=exp(m) | stats range(z) AS a, last(n) AS b by sourcetype | head 1",
      "eval z=split(sourcetype, \"1\") | stats sumsq(z) AS a, min(t) AS b by host | head 1",
      "stats list(z) AS a, var(m) AS b by sourcetype | head 1",
      // cidrmatch of a NULL with a type, constant: ClickHouse cast it to a
      // text while planning.
      "eval y=if(1=1, null(), \"10.1.1.1\") | eval z=cidrmatch(\"10.0.0.0/8\", y)",
      // mvfilter nested over a field no row has: the engine refuses it on
      // a row with the field only.
      "eval z=mvfilter(isnotnull(coalesce(sha512(y), mvfilter(isnotnull(y)))))",
      // a separator or cut set of an expression, which the engine reads.
      "eval z=split(m, n)",
      "eval z=mvjoin(10, y)",
      "eval z=trim(nosuch, t)",
      "eval z=tonumber(isnull(mvjoin(9, source)), 16)",
      // nullif keeps its first value as it is.
      "eval z=nullif(nosuch, k)",
      "eval z=nullif(isnum(k), t)",
      // like of a constant text by each row's pattern.
      "eval y=1 | eval z=like(isnum(y), _time)",
      "eval z=like(\"10\", m)",
      // max and min over integers beside floats.
      "eval z=max(_time, len(n), 5)",
      "eval z=min(n, ceiling(len(j)), host)",
      // sumsq of integers past 64 bits.
      "eval z=now() | stats sumsq(z) AS a",
      // a boolean a branch picks beside a text: stored 1 or 0.
      "eval z=coalesce(isnotnull(sha512(n)), nosuch)",
      "eval z=case(isnotnull(host), isnum(if(k > 1000, \"x\", null())), true(), k)",
      "eval z=coalesce(isnum(nosuch), if(1=1, null(), \"x\"))",
      "eval z=if(\"10\" > 5, nosuch, false())",
      "eval z=if(_time > 5, if(5 > 5, index, isnotnull(min(k, k))), substr(nosuch, if(1=1, null(), \"x\"), 2))",
      "eval z=if(k > 5, isnum(k), t) | stats count by z",
      "eval z=if(k > 5, isnum(k), n) | where z=1",
      // strftime of a value that is no finite number.
      "eval z=strftime(log(n, y), \"%Y-%m-%d %H\")",
      "eval z=strftime(tonumber(\"x\"), \"%Y\")",
      "eval z=relative_time(log(n, y), \"-1d@d\")",
      // substr as the engine cuts: start 0, a negative length, a length
      // or start of no number.
      "eval z=substr(source, 0, 2)",
      "eval z=substr(m, 1, -1)",
      "eval z=substr(5, 1, -1)",
      "eval z=substr(t, 1, n)",
      "eval z=substr(2.5, 1, n)",
      "eval z=substr(tonumber(\"x\"), k, 2)",
      // a conversion of a list's none to a time.
      "eval z=strftime(round(m, 1), \"%Y-%m-%d %H\")",
      // mvjoin of one value that is none.
      "eval z=mvjoin(like(pow(if(1=1, null(), \"x\"), nosuch), \"1%\"), \";\")",
      // two texts compare as numbers where both are; beside an event's
      // number, only as numbers.
      "eval z=mvfilter(m > replace(m, \"1\", \"9\"))",
      "eval z=if(n > substr(n, 2), 1, 0)",
      // a boolean beside a number keeps its kind; numbers of a branch are
      // floats beside one another.
      "eval z=sqrt(case(isnull(y), false(), t > 5, host))",
      "eval z=upper(if(isnull(j), true(), case(k > 1000, 1)))",
      "eval z=if(2.5 > 5, len(_time), tonumber(\"x\")) | stats last(z) AS a",
      // a boolean a branch kept, in arithmetic.
      "eval z=exact(if(nosuch > 5, \"10\", if(2.5 > 5, y, isnum(y))) * 3)",
      // commas of a list's none.
      "eval z=tostring(m, \"commas\") | where isnull(z)",
      // index=* over an index a rename made of numbers.
      "rename n AS index | search index=*",
      "rename k AS index | search index=* | stats count",
      // hex of a negative: the sign after 0x.
      "eval z=tostring(-1, \"hex\")",
      "eval z=tostring(k - 200, \"hex\")",
      // texts read as numbers: ClickHouse read "e69", "." and "inf" (the
      // first a list's md5 cut by makemv), and not blanks at either end,
      // underscores or an underflow; sort's ties, fieldsummary's escapes.
      "eval z=md5(isstr(source)) | makemv delim=\"0\" z | fieldsummary",
      "head 1 | eval s=split(\".;e69;-e5;1e+;E2\", \";\") | mvexpand s | eval a=s+0, b=if(isnum(s), 1, 0)",
      "head 1 | eval s=split(\" 5;1_000;5 ;0_1e1_0\", \";\") | mvexpand s | eval a=s+0, b=tonumber(s), c=if(isint(s), 1, 0)",
      "head 1 | eval s=split(\"1e-400;-2e-324;1e400;inf;-nan;NaN\", \";\") | mvexpand s | eval a=s+0, b=-s",
      "head 1 | eval s=split(\"0e6;0E0_9;0;-0_2E-742\", \";\") | mvexpand s | where isnum(s) | sort - s",
      "head 1 | eval s=split(\"1_0;2;3;-1_1\", \";\") | mvexpand s | where isnum(s) | sort s",
      "head 1 | eval s=split(\" 5;1_0;e5;7\", \";\") | mvexpand s | stats avg(s) AS a, min(s) AS b, max(s) AS c, sum(s) AS d",
      "head 1 | eval s=split(\" 5;1_0;e5;7\", \";\") | mvexpand s | eventstats avg(s) AS v",
      "head 1 | eval s=split(\" 5;1_0;.;7\", \";\") | mvexpand s | search s>1",
      "head 1 | eval s=split(\" 5;1_0;.;7\", \";\") | mvexpand s | fieldsummary",
      "eval y=if(k > 1000, 1, \" 7\") | eval z=y+1",
      "eval z=tonumber(isnull(n), 10), w=tonumber(\" 1_5 \", 10)",
      "head 1 | eval s=\"\v<&>\" | fields s | fieldsummary",
      // a step's value of an event's kind held in a plain column (spath's
      // String) read as a number: dynamicType refused it.
      "spath | where n = 10",
      "spath | rangemap field=t low=0-5",
      "spath | where k > 9",
      "spath | where n = t",
      "spath | eval z=if(n > t, 1, 0)",
      // numbers of two SQL kinds met in one value (a length's or a count's
      // unsigned integer beside a float or a signed one): a Variant, which
      // later functions refuse or write as the text of a NULL.
      "streamstats dc(n) AS index, avg(t) AS host by index | rename index AS host | streamstats last(host) AS host",
      "eval z=coalesce(round(len(len(sha1(if(k > 1000, \"x\", null()))))), if(1=1, null(), \"x\"))",
      "eval z=sha1(round(mvcount(nosuch)))",
      "eventstats count AS c, dc(t) AS d, avg(k) AS a by host | eval z=max(9223372036854775807 - len(t) - 0, "
      "9223372036854775807, 9223372036854775807) | rename c AS z | streamstats sum(z) AS z",
      "eventstats count AS c, dc(t) AS d, avg(k) AS a by host | eval z=(if(isnull(-1 * 0), max(tonumber(k), "
      "18446744073709551615, 18446744073709551615), -1 * 0)) + 0 | rename c AS z | stats sum(z) AS s",
      // integer arithmetic of literals wrapped and integer remainders were
      // exact where the engine's doubles round.
      "eval z=100000*100000*100000*100000, y=-(-9223372036854775808), w=(-7*3000000000) * 3000000000",
      "eval z=18446744073709551615 % 3, y=-40000 % 3000000000, w=k*k % (1 / -3000000000), v=-4 % 2",
      "eval z=9223372036854775807 | stats sum(z) AS s",
      // a number's text: ClickHouse writes an exponent, the engine none;
      // a float's -0 read back as the integer 0.
      "eval z=len(1e3 / 3000000000), y=tostring(18446744073709551615 * 40000, \"commas\"), w=1e21 . \"\"",
      "eval z=-(floor(k/7)) | stats values(z) AS v",
      "eval z=-(0) | fieldsummary",
      "eval z=round((case(k > 1000, round(k), true(), -40000) % 2.5)) | fieldsummary",
      "eval z=round(-0.3) . \"\", y=round(k / -1000, 1) | fieldsummary",
      // search's equality of an event's number with a number's text: by
      // value, as the engine compares them.
      "eval z=if(k > 50, 5, \"x\") | search z=5.0",
      "eval z=if(k > 50, 0.1, \"x\") | search z=1e-1",
      "eval z=if(k > 50, 1e-7, \"x\") | search z=1e-7",
      // a time past the engine's (an exp's) is none, not clamped to 2299.
      "eval z=relative_time(coalesce(exp(replace(\"10\", \"1\", \"9\")), n, n), \"-1d@d\")",
      "eval z=mvjoin(case(k > 1000, true(), true(), 18446744073709551615), \";\")",
      // -0 and 0 are two groups (their texts differ): ClickHouse tied them
      // in ORDER BY (and dropped the items after them) and made them one in
      // a window's partition and in a comparison of neighbours.
      "eval z=if(k > 50, round(k), -3000000000) % 3 | stats count by z",
      "eval z=if(k > 50, round(k), -3000000000) % 3 | stats count by z | sort z",
      "eval z=if(k > 50, round(k), -3000000000) % 3 | stats count by z, host | dedup z",
      "eval z=if(k > 50, round(k), -3000000000) % 3 | eventstats count AS e by z | stats count by z, e",
      "eval z=if(k > 50, round(k), -3000000000) % 3 | streamstats count AS e by z | table z, e",
      "eval z=if(k > 50, round(k), -3000000000) % 3 | dedup z consecutive=true | table z",
      "eval z=if(k > 50, round(k), -3000000000) % 3 | dedup z keepempty=true | table z",
      "eval z=if(k > 50, round(k), -3000000000) % 3 | top host by z",
      // fieldsummary's mean of values far from zero and close together,
      // from the least of them: the spread whatever order they are added in.
      "eval z=case(k > 1000, 9223372036854775807, true(), -9223372036854775808 + -7*3000000000) / -40000 + "
      "nullif(len(tostring(k)), tonumber(k)) | fieldsummary",
      // format writes a row's fields by name, whatever order the columns
      // came in on each road.
      "format",
      "eval y=1 | format",
      "eval y=1 | rename k AS z | format maxresults=2",
      "eval n=1, y=2 | format",
      "eval k=k . \"x\" | eval y=1 | format",
      // an aggregate past the doubles' range is a float's infinity on both
      // roads (SQL's came as the text inf).
      "head 1 | eval s=\"5e305\" | stats sumsq(s) AS f",
      "head 2 | eval s=\"1e308\" | stats sum(s) AS a, max(s) AS b by host",
      "head 2 | eval s=\"-1e308\" | eventstats sum(s) AS a | table a, s",
      // spath leaves a time as it is (the event's _time, a bin of it).
      "eval x=\"{\\\"_time\\\":\\\"u\\\"}\" | spath input=x",
      "bin _time span=1h AS y | eval x=\"{\\\"y\\\":\\\"u\\\", \\\"n\\\":1}\" | spath input=x",
      // mvindex of one value: a list of one (SQL read it so, the engine
      // refused it).
      "eval x=mvindex(n, 0)",
      "eval x=mvindex(k, -1), y=mvindex(t, 1)",
      "eval x=mvindex(tonumber(k), 0) | stats sum(x) AS s",
      // commas rounds as round(x, 2) does (27.225 is 27.23 on both roads).
      "eval z=tostring(k*k / (round(k) + 7), \"commas\")",
      // if, case, coalesce and nullif beside a list: the value picked is
      // the value, not a list of one (SQL's sum and + read none), and a
      // none picked beside a list is none, not a list that counts.
      "eval z=coalesce(5, m) | stats first(z) AS a, sumsq(z) AS b",
      "eval z=coalesce(5, m) | eval y=z+1 | stats count(y) AS c",
      "eval z=if(k > 50, k, m) | stats sum(z) AS s, count(z) AS c",
      "eval z=if(k > 50, m, null()) | stats count(z) AS c",
      "eval z=case(k > 50, m) | stats count(z) AS c",
      "eval z=if(k > 50, split(j, \"1\"), null()) | stats count(z) AS c",
      "eval z=if(k > 50, mvfilter(m > 5), null()) | stats count(z) AS c",
      "eval z=if(isnull(m), m, j)",
      // convert of a list: the value it cannot convert stays as it was,
      // the empty list of values over no values among them.
      "stats values(nosuch) AS v by host | convert dur2sec(v)",
      "stats values(nosuch) AS v by host | convert mstime(v)",
      "eval x=split(j, \"0\") | convert dur2sec(x)",
      "eval x=split(j, \"0\") | convert rmunit(x) AS y",
      "convert auto(m) AS x | stats count(x) AS c",
      // split by the empty separator: the empty text's empty list counts,
      // a missing value's none does not.
      "eval x=split(j, \"\")",
      "eval x=split(j, \"\") | stats count(x) AS c",
      // a rename onto a name the rows have, a list on one side and a value
      // on the other: the rows that lack the old name keep the new name's.
      "eval x=split(j, \"0\") | rename x AS n | stats count(n) AS c",
      "eval x=split(j, \"0\") | rename x* AS n*",
      "eval x=split(j, \"0\") | rename x AS host | stats count by host",
      "rename n AS m",
      "makemv index | rename t AS index",
      // makemv of a name a step took away and a rename of a field the
      // events may hold brought back: the empty list, in SQL as in the
      // engine.
      "rename t AS x | rename nosuch AS t | makemv t",
      "fields - t | rename nosuch AS t | makemv t",
      "rename t AS x | rename nosuch* AS t* | makemv t",
      "makemv nosuch | table nosuch",
      "eval y=null() | makemv y",
      "eval y=\"\" | makemv y",
      "rename t AS x | rename j AS t | makemv t",
      "rename t AS x | rename nosuch AS t | makemv allowempty=true t",
      "rename t AS x | rename nosuch AS t | eval t=split(t, \",\")",
      "rename t AS x | rename nosuch AS t | eval y=mvcount(t)",
      // A rename brings a name back only from one the events may hold.
      "fields - t* | rename nosuch AS t | makemv t",
      "fields - t, nosuch | rename nosuch AS t | makemv t",
      "rename t AS x | rename nosuch AS t | fields - t | makemv t",
      // fieldsummary's mean and spread read as text: both roads sum its
      // numbers in one order.
      "tail 3 | eval t=k + 1 | fieldsummary | format",
      "eval t=k / 3 | fieldsummary | format",
      "eval t=k / 3 | fieldsummary | fieldsummary | format",
      "eval t=k / 7 | fieldsummary | eval z=len(stdev) . len(mean)",
      // A name written after a rename of the events' names moved it away:
      // the moved value stays where the rename put it.
      "rename t* AS x* | eval t=1",
      "rename t* AS x* | rename n AS t",
      "rename t* AS x* | rex field=n \"(?<t>.)\"",
      "rename t* AS x* | rename nosuch AS t | makemv t",
      "rename *t AS *u | eval t=k | stats count by u",
      // and one moved onto a column the rows hold takes its place.
      "rename n* AS index*",
      "rename k* AS index*",
      "rename n* AS host* | stats count by host",
      // A sort over numbers beside texts: the numbers first, by number,
      // then the texts by their bytes, turned round whole descending; the
      // empty text and a text below a number's own among the texts.
      "sort - t",
      "sort t",
      "sort - n",
      "sort 5 index, t",
      "eval y=substr(n, 2) | sort - y",
      "eval y=substr(n, 2) | sort 5 index, y",
      "eval y=k . t | sort - y, k",
      "dedup host sortby - t",
      "dedup source sortby t, - k",
      "eval y=if(k > 70, \"NaN\", n) | sort y",
      "eval y=if(k > 70, \"NaN\", n) | sort - y",
      "dedup n, n sortby t",
      // and over a field of numbers beside texts a step made, in SQL too.
      "eval y=if(k > 70, 5, t) | sort - y",
      "eval y=if(k > 70, k + 0, t) | sort y, k",
      "eval y=coalesce(t, 9) | sort y",
      "eval y=if(k > 70, k + 0, \"\") | dedup 2 host sortby y",
      "eval y=if(k > 70, true(), t) | sort - y",
      // and over lists, value by value as SQL orders arrays: the empty list
      // before the empty text's.
      "eval z=mvfilter(isnotnull(t)) | dedup k sortby - z",
      "eval z=mvfilter(isnotnull(t)) | sort z, k",
      "eval z=split(t, \"0\") | sort - z, k",
      "sort - m, k",
      // A spread of values of no type (a bin of a list): none, not
      // ClickHouse's refusal of the exact sums' parts.
      "bin m span=5 AS source | timechart stdev(source)",
      "eval z=null() | stats var(z) AS v, stdevp(z) AS s by host",
      "eval s=split(\"7;\", \";\") | mvexpand s | sort - s",
      "eval s=split(\"+;9\", \";\") | mvexpand s | sort - s",
      "eval s=split(\"NaN;0\xE3\x80\x80\", \";\") | mvexpand s | sort - s",
      "eval s=split(\"\t;0\", \";\") | mvexpand s | sort s",
      // A step or function of a list whose empty value is none (a split of
      // a missing value), or of a boolean of none (match of one): none, not
      // the empty text, "false" or true.
      "eval host=split(nosuch, \"0\") | rex field=host mode=sed \"s/1/9/g\"",
      "eval z=split(j, \"0\") | rex field=z mode=sed \"y/1/9/\"",
      "eval z=if(k > 1000, m, null()) | rex field=z mode=sed \"s/1/9/g\"",
      "eval z=split(nullif(match(case(k > 1000, 1), \"^1\"), k), \"1\")",
      "eval z=like(nosuch, \"1%\") . \"x\"",
      "eval z=cidrmatch(\"10.0.0.0/8\", nosuch) . \"x\"",
      "eval z=isstr(split(j, \"0\"))",
      "eval z=isstr(if(k > 1000, m, null()))",
      // pow far past the doubles' range: infinite (none) or zero, not the
      // finite number ClickHouse's pow answers there.
      "eval z=pow(k, pow(k, 9))",
      "eval z=pow(k, -pow(k, 9)) | stats count by z",
      "eval z=pow(-k, -pow(k, 9) - 1) | stats count by z",
      // A list dedup keepevents blanks on a duplicate is none wherever it
      // is read; a kept row's empty list (makemv of none) stays a list.
      "makemv n | dedup keepevents=true n",
      "makemv n | dedup keepevents=true k, n | eval c=mvcount(n), z=isnull(n) | table k, n, c, z",
      "makemv t | dedup keepevents=true t consecutive=true | stats count(t) AS c, dc(t) AS d by host",
      "eval z=split(j, \"0\") | dedup keepevents=true z | eval c=mvcount(z), y=isnull(z) | table z, c, y",
      "eval z=split(j, \"0\") | dedup 2 keepevents=true z, host | stats count(z) AS c, values(z) AS v by host",
      "eval z=split(j, \"0\") | dedup keepevents=true z | fillnull value=x z | table z",
      // fieldsummary's max and min of -0 beside 0: -0 orders first, whatever
      // order the values came in (the comparison holds a zero's sign).
      "eval s=split(\"-0;;0\", \";\") | fieldsummary",
      "eval s=split(\"nn;x;-0;11;0\", \";\") | fieldsummary",
      "eval s=split(\"0;-0;-1\", \";\") | fieldsummary",
      "eval s=split(\"-0;-0\", \";\") | fieldsummary",
      // addtotals adds a row's fields in the order of their names, not in
      // the columns' order, which is each road's (a last digit apart).
      "eval z=sqrt(2.5) | addtotals",
      "eval z=ln(_time) | addtotals",
      // mvindex of a dynamic value that is no list is the value itself: a
      // boolean coalesce picked was its text "false" in SQL (seed 232529664
      // case 3480).
      "eval z=mvindex(coalesce(match(index, \"^1\"), _time), -1)",
      "eval z=mvindex(coalesce(match(index, \"^1\"), _time), 0) | eval y=z . \"\" | stats count by y",
      "eval z=mvindex(if(k > 1000, match(index, \"^1\"), n), 0) | stats count by z",
      "eval z=mvindex(coalesce(nosuch, n), -1), y=mvindex(coalesce(nosuch, n), 1) | where z > 5",
      // Its value bound once: the steps after repeat it (seed 831332420 case
      // 3416: ClickHouse's query tree too big).
      "eval z=tostring(tostring(mvindex(t, 0), \"duration\"), \"duration\")",
      // A float column's whole number past 2^53 is a float: two summed as
      // integers, chart's OTHER wrote every digit where the engine writes
      // the double's shortest text (seed 533632234 case 2952).
      "chart sumsq(_time) over n by _time",
      "timechart span=1s limit=1 sumsq(_time) by n",
      "stats sumsq(_time) AS z by n | addcoltotals",
      "stats sumsq(_time) AS z, sumsq(_time) AS y by n | addtotals",
      // A rename onto a time from a field some rows lack: those rows keep
      // their time, then SQL's one column held none there (seed 109197378
      // case 9018), also by wildcards and onto a name _time was renamed or
      // binned to.
      "spath input=k output=host path=a | rename host AS _time | foreach host _time [eval <<FIELD>>=<<FIELD>> . \"x\"]",
      "rename n AS _time",
      "rename nosuch AS _time",
      // mvexpand's rows share their event's time: first, last, earliest
      // and latest by a key pick the first of them (seed 78159414 case
      // 35679).
      "mvexpand m | eventstats latest(m) AS m by _time",
      "mvexpand m | eventstats first(m) AS z, earliest(m) AS y, last(m) AS x by n",
      "mvexpand m | streamstats latest(m) AS z by n",
      "mvexpand m | stats latest(m) AS z, earliest(m) AS y by n",
      // nullif of a value of either kind compares as numbers where the
      // row's value is a number or a boolean (kinds seed 2014027227 case
      // 12785).
      "eval z=min(nullif(18446744073709551615, -1) * if(k > 50, 9223372036854775807, -9223372036854775808), "
      "nullif(if(isnull(a), len(t), a), if(-7*3000000000 > k*k, -7*3000000000, true())))",
      "eval z=nullif(if(k > 50, \"1.0\", k), if(k > 100, 1, \"x\")) | table k t z",
      "eval z=nullif(if(k > 50, 1, t), true()), y=nullif(t, if(k > 100, 10, \"B\")) | table k t z y",
      // A hexadecimal float as text is none on both roads, in eval, where,
      // the aggregates and sort.
      "head 1 | eval s=\"0x1p3\" | eval a=s+0",
      "head 1 | eval s=\"0x1p3\" | where s > 5",
      "head 1 | eval s=split(\"0x1p3;-0x1.8p1;0X1P-2;0x10;1e3;+0x1p1; 0x1p1 \", \";\") | mvexpand s | sort s | "
      "eval a=s*2, b=isnum(s), c=tonumber(s) | table s a b c",
      "head 1 | eval s=split(\"0x1p3;2\", \";\") | mvexpand s | stats sum(s) AS z, max(s) AS m, avg(s) AS v",
      // streamstats' time window over rows of one time: those seen, not the
      // later ones a range over the times takes too; and a span past the 31
      // bits of milliseconds ClickHouse's range offsets allow.
      "mvexpand m | streamstats time_window=1h count",
      "bin _time span=1h | streamstats time_window=10m dc(k) AS z, list(k) AS y by host",
      "streamstats time_window=30d count",
      "streamstats time_window=60d max(k) AS z",
      // A number of a list is none: a typed NULL, whose window states merge.
      "eval m=split(n . \",9,10,\" . t, \",\") | accum m AS _raw | streamstats time_window=5m max(_raw) AS _time",
      "eval m=split(n . \",9\", \",\") | streamstats time_window=5m max(m) AS z, avg(m) AS y",
      "eval z=if(k > 50, \"a\", null()) | rename z AS _time | stats count by _time",
      "eval z=if(k > 50, \"a\", null()) | rename z* AS _time* | stats count by _time",
      "eval z=if(k > 50, \"a\", null()) | rename _time AS x | rename z AS x | stats count by x",
      "bin _time span=1h AS x | eval z=if(k > 50, \"a\", null()) | rename z AS x | stats count by x",
      // OUTPUTNEW onto a time writes nothing where it is: the time stays one.
      "lookup people user AS j OUTPUTNEW team AS _time | stats count by _time",
      "rename _time AS x | lookup people user AS j OUTPUTNEW team AS x | stats count by x",
      "bin _time span=1h AS x | lookup people user AS j OUTPUTNEW team AS x | stats count by x",
      // upper and lower map one character to one, as the engine does: ß
      // stays, a final Σ is σ, İ is i (SQL's full mapping gave SS and ς).
      "eval z=upper(\"straße ŉ ǰ ΐ և ẖ ὐ ᾀ ᾳ ῼ ﬀ ﬓ\"), y=lower(\"ΟΔΟΣ İ ΑΣ Σ\")",
      "eval z=upper(t . \"ß\" . k), y=lower(t . \"Σ\") | stats count by z, y",
      "eval z=upper(k . \"ᾀx\"), y=lower(\"ΑΣ\" . t . \"Σ\") | where z != y | table z y",
      // a day or a clock that does not exist is no time on both roads.
      "eval z=strptime(\"2024-02-30\", \"%Y-%m-%d\"), y=strptime(\"2023-02-29\", \"%Y-%m-%d\")",
      "eval z=strptime(\"2024-02-\" . k, \"%Y-%m-%d\"), y=strptime(\"2023-04-\" . k, \"%Y-%m-%d\")",
      "eval z=strptime(\"2023 \" . (k + 300), \"%Y %j\"), x=strptime(\"2024 \" . (k + 300), \"%Y %j\"), "
      "y=strptime(\"2024-\" . k . \"-01\", \"%Y-%m-%d\")",
      "eval z=strptime(\"2024-01-01 \" . (k + 10) . \":\" . (k + 10), \"%Y-%m-%d %H:%M\"), "
      "y=strptime((k + 10) . \":00 PM\", \"%I:%M %p\")",
      "eval z=strptime(\"2024-02-\" . k, \"%Y-%m-%d\") | stats count by z",
      // one-digit days, months and clocks read as the engine reads them.
      "eval z=strptime(\"2024-01-01 \" . k . \":\" . k, \"%Y-%m-%d %H:%M\"), y=strptime(\"24-\" . k . \"-\" . k, \"%y-%m-%d\")",
      "eval z=strptime(k . \"/\" . k . \"/2024 \" . k . \":0\" . k . \":\" . k . \" PM\", \"%m/%d/%Y %I:%M:%S %p\"), "
      "y=strptime(\"2024-1-\" . k . \"T\" . k . \":5:\" . k, \"%FT%T\") | stats count by z, y",
      // a day of the year of one or two digits too (SQL gave none), and a
      // day of the month of one.
      "eval z=strptime(\"2024 \" . k, \"%Y %j\"), y=strptime(k . \" Jan 2024\", \"%e %b %Y\"), "
      "x=strptime(\"24 \" . k . \" \" . k . \":1\", \"%y %j %H:%M\") | table z y x",
      // a day of the year beside a day of the month: the month and day
      // written (SQL took the day of the year).
      "eval z=strptime(\"2024 \" . 5 . \" \" . 9, \"%Y %j %e\"), y=strptime(\"2024 \" . k . \" \" . k, \"%Y %j %e\")",
      "eval z=strptime(\"2024 45 \" . k, \"%Y %j %m\"), y=strptime(\"2024-01-\" . k . \" \" . k, \"%F %j\")",
      // An error by a field's kind whether or not rows come: where no row
      // tells, the engine reads the kind the SQL gives the field (a _time
      // made a number, a time renamed, the _time of stats' groups).
      "where _time = 0 | eval _time=1 | bin _time span=1m",
      "where k = 2.5 | search _time>\"10\"",
      "where k = 2.5 | eval _time=1 | bin _time span=10",
      "where k = 2.5 | eval _time=1 | chart count over _time span=1m",
      "where k = 2.5 | rename _time AS t | bin t span=1m",
      "where k = 2.5 | rename _time AS t | bucket t span=1h AS x | search t<5 OR k=1",
      "where k = 2.5 | stats count by _time | bin _time span=1m",
      "where k = 2.5 | stats count by _time | search NOT _time>=5",
      "fields - _time | where k = 2.5 | bin _time span=1m",
      // rows come, and none reaches the comparison of the time.
      "search k=-1 AND _time>5",
      // NOT of a comparison that has no answer (a text beside a number):
      // true, not NULL, in SQL too.
      "search NOT t>\"5\" | stats count",
      "eval _time=\"a\" | search NOT _time>=5",
      "search NOT (k<\"a\" OR t>=5) | stats count by t",
      // rate reads each value's _time.
      "where k = 2.5 | eval _time=1 | stats rate(k)",
      "where k = 2.5 | eval _time=1 | eventstats rate(k) AS r by host",
      "where k = 2.5 | eval _time=1 | streamstats rate(k)",
      "where k = 2.5 | eval _time=1 | chart rate(k) over host",
      "where k = 2.5 | rename _time AS t | stats rate(k)",
      "where k = 2.5 | stats count by _time | stats rate(count)",
      // over rows too: a _time of no time is none to rate by (SQL gave
      // ClickHouse's type error, or answered over a NULL one a step left).
      "eval _time=1 | stats rate(k)",
      "eval _time=k | stats rate(k)",
      "fields - _time | table k _time | eventstats rate(k) AS r",
      "rename _time AS x | top _time | streamstats rate(k)",
      "timechart count | eval _time=k | eventstats rate(k) AS r by host",
  };
  const std::vector<std::string> verdict = verdicts(found);
  for (size_t i = 0; i < found.size(); i++) {
    EXPECT_EQ(verdict[i], "agrees") << kBase << " | " << found[i];
  }
}

// The rows of an answer as one text: each row's cells name=text in name
// order, rows by "; ".
std::string RowsText(const Result& r) {
  std::vector<std::string> rows;
  for (const auto& row : ordered(r)) {
    std::vector<std::string> cells;
    for (const auto& [k, v] : row) cells.push_back(k + "=" + v);
    rows.push_back(fmt::format("{}", fmt::join(cells, " ")));
  }
  return fmt::format("{}", fmt::join(rows, "; "));
}

void GeneratedSearchesIT::expectAnswers(const std::vector<Answer>& cases) {
  auto ctx = base::Context::Background();
  for (const auto& c : cases) {
    const size_t bar = c.search.find(" | ");
    const std::vector<Step> steps = Steps(c.search.substr(bar + 3));
    const std::string base = c.search.substr(0, bar);
    EXPECT_EQ(apartFrom(base, 1, steps).text, "") << c.search;
    auto r = search::Run(ctx, *client_, c.search, options());
    ASSERT_TRUE(r) << c.search << ": " << r.error().message();
    if (c.rows != "*") {
      EXPECT_EQ(RowsText(*r), c.rows) << c.search;
    }
  }
}

// Searches over events shaped as real logs, each with its answer ("*":
// only that the roads agree): a missing value is missing, not the empty
// text, through search, split, mvindex and convert; a bare fillnull fills
// the fields the rows have; events of one time come in one order; a
// by-field named twice is one field; 5 and "5" are one group, also beside
// another key and as chart's row.
TEST_F(GeneratedSearchesIT, ShapesOfRealLogsAgree) {
  const std::vector<Answer> cases = {
      {"index=g | search mix=\"\" | stats count", "count=0"},
      {"index=g mix=\"\" | stats count", "count=0"},
      {"index=g | search u=\"\" | stats count", "count=4"},
      {"index=g u=\"\" | stats count", "count=4"},
      {"index=g | search NOT u=\"\" | stats count", "count=26"},
      {"index=g NOT mix=\"\" | stats count", "count=30"},
      {"index=g | where s=\"\" | stats count", "count=3"},
      {"index=g | where isnull(u) | fillnull value=NA | stats count by u", ""},
      {"index=g | search NOT u=* | fillnull value=NA | table u | stats count AS c, dc(u) AS d", "c=4 d=0"},
      {"index=g | search NOT u=* | fillnull value=NA | stats count by u", ""},
      {"index=g | eval mv=split(u, \"0\") | where isnull(u) | stats count by mv", "*"},
      {"index=g | eval mv=split(u, \"0\") | where isnull(mv) | stats count", "count=4"},
      {"index=g | eval mv=split(u, \"0\") | stats count by mv", "*"},
      {"index=g | eval f=mvindex(split(u, \",\"), 0) | where isnull(u) | stats count(f) AS c", "c=0"},
      {"index=g | eval f=mvindex(split(u, \",\"), 0) | stats count by f", "*"},
      // A function of the split of a missing value is none, as of the
      // value: no count of 0, no joined empty text (the stream's finds).
      {"index=g | eval x=mvjoin(split(nosuch, \"0\"), \";\") | stats count(x) AS c", "c=0"},
      {"index=g | eval x=mvcount(split(split(nosuch, \"1\"), \"0\")) | stats count(x) AS c", "c=0"},
      {"index=g | eval x=mvcount(split(u, \",\")) | stats count by x", "count=22 x=1; count=4 x=2"},
      {"index=g | eval x=mvjoin(split(u, \",\"), \"+\") | stats count by x", "*"},
      {"index=g | eval x=len(split(u, \",\")) | where isnull(x) | stats count", "count=4"},
      {"index=g | eval x=lower(split(u, \"0\")) | where isnull(x) | stats count", "count=4"},
      // And a field that holds it: the empty list SQL holds there is none
      // to the steps after, to the answer and to the engine past the SQL.
      {"index=g | eval x=split(u, \",\")", "*"},
      {"index=g | eval x=split(u, \",\") | stats count(x) AS c, dc(x) AS d, min(x) AS m", "c=26 d=6 m="},
      {"index=g | eval x=split(u, \",\") | stats list(x) AS l, first(x) AS f by host", "*"},
      {"index=g | eval x=split(u, \",\") | top x", "*"},
      {"index=g | eval x=split(u, \",\") | rare x by host", "*"},
      {"index=g | eval x=split(u, \",\") | eventstats count AS c by x | where isnull(x) | stats count(c) AS n", "n=0"},
      {"index=g | eval x=split(u, \",\") | streamstats count AS c by x", "*"},
      {"index=g | eval x=split(u, \",\") | table x | stats count(x) AS c", "c=26"},
      {"index=g | eval x=split(u, \",\") | rename x AS y | stats count(y) AS c", "c=26"},
      {"index=g | eval x=split(u, \",\") | dedup keepevents=true x | stats count(x) AS c", "c=6"},
      {"index=g | eval x=split(u, \",\") | chart count over host by x", "*"},
      {"index=g | eval x=split(u, \",\") | timechart span=1h count by x", "*"},
      {"index=g | eval x=split(u, \",\") | eval y=mvcount(x) | stats count by y", "count=22 y=1; count=4 y=2"},
      // A branch of a split of a field some events lack beside none: none
      // where it picks none, and where it picks the split of a missing value.
      {"index=g | eval x=if(s > 5, split(u, \",\"), null()) | stats count(x) AS c", "c=10"},
      {"index=g | eval x=nullif(split(u, \",\"), \"zz\") | stats count(x) AS c", "c=26"},
      {"index=g | eval x=coalesce(split(u, \",\"), split(s, \",\")) | stats count(x) AS c", "c=30"},
      {"index=g | eval x=split(u, \"\") | stats count(x) AS c, dc(x) AS d", "c=26 d=6"},
      {"index=g | eval x=split(u, \"\") | top x", "*"},
      {"index=g | eval x=split(u, \",\") | convert dur2sec(x) | stats count(x) AS c", "c=26"},
      {"index=g | stats values(nosuch) AS v by host | convert dur2sec(v)", "*"},
      {"index=g | eval x=split(u, \",\") | rename x AS s | stats count(s) AS c", "c=30"},
      // A lookup's OUTPUTNEW onto a list keeps the list, and fills in
      // where it is none.
      {"index=g | eval x=split(u, \",\") | lookup people.csv user AS s OUTPUTNEW team AS x | stats count(x) AS c",
       "c=27"},
      // fillnull of a list fills in the value, not a list of one.
      {"index=g | eval x=split(u, \",\") | fillnull value=0 x | eval y=x+1 | stats count(y) AS c", "c=4"},
      {"index=g | convert dur2sec(u) | stats count", "count=30"},
      {"index=g | convert mstime(u) | stats count", "count=30"},
      {"index=g | convert dur2sec(nosuch) | stats count", "count=30"},
      {"index=g | eval kk=\"10\" | makemv delim=\"0\" kk | convert mstime(kk) | stats count by kk",
       "count=30 kk=1"},
      {"index=g | eval kk=\"10\" | makemv delim=\"0\" kk | convert dur2sec(kk) | stats count by kk", "*"},
      {"index=g | where s > 5 | head 2 | stats count by host", "*"},
      {"index=g | where s > 5 | tail 3 | table _raw", "*"},
      {"index=g | search [search index=g | where s > 5 | head 2 | fields s] | stats count", "*"},
      {"index=g | stats count by u, u", "*"},
      // timechart's empty buckets of values and list: the empty list.
      {"index=g | timechart span=1m values(s) AS v, list(u) AS l, count", "*"},
      {"index=g | timechart span=10m values(s) by host", "*"},
      {"index=g | stats count by mix", "count=16 mix=5; count=5 mix=10; count=5 mix=abc"},
      {"index=g | stats count by mix, host", "*"},
      {"index=g | eventstats count AS c by mix | stats count by mix, c", "*"},
      // A group of the text "5" alone beside another key is the number 5's
      // value: it orders among the 5s, before 10.
      {"index=g | stats count by mix, s",
       "count=2 mix=5 s=10; count=3 mix=5 s=100; count=3 mix=5 s=5; count=3 mix=5 s=7; count=3 mix=5 s=9; "
       "count=2 mix=5 s=abc; count=3 mix=10 s=; count=2 mix=10 s=-1; count=2 mix=abc s=2.5; count=3 mix=abc s=b"},
      {"index=g | stats count by s, mix", "*"},
      {"index=g | top mix by host", "*"},
      {"index=g | top mix by host | top mix by host", "*"},
      {"index=g | top s by mix", "*"},
      {"index=g | rare mix, s", "*"},
      // and so is chart's row of it: 5, 10, abc on both roads.
      {"index=g | chart count over mix by s | table mix", "mix=5; mix=10; mix=abc"},
      {"index=g | chart count over mix by host", "*"},
      {"index=g | chart dc(s) over mix by u", "*"},
      {"index=g | chart limit=2 count over mix by s", "*"},
      {"index=g | stats count by mix, s | chart sum(count) over mix by s", "*"},
      // Groups of numbers beside texts that fall between them by text: one
      // order whatever order the rows come in, SQL's: a text after as many
      // numbers as have texts below its own (in top, counted in rows): two
      // ("10" and "100") are below 1a and 5x, so they come after 9 and 10.
      {"index=o | stats count by w", "count=2 w=9; count=3 w=10; count=1 w=1a; count=2 w=5x; count=1 w=100"},
      {"index=o | stats count by w, s", "*"},
      {"index=o | top limit=0 w", "*"},
      {"index=o | top limit=0 s by w", "*"},
      {"index=o | rare w, s", "*"},
      {"index=o | chart count over w by s", "*"},
      {"index=o | eventstats count AS c by w | stats count by w, c", "*"},
      {"index=o | reverse | stats count by w", "count=2 w=9; count=3 w=10; count=1 w=1a; count=2 w=5x; count=1 w=100"},
  };
  expectAnswers(cases);
}

// min and max over -0 beside 0 take the zeros in the order a group key
// has them, -0 first, whatever order the values come in, on both roads and
// through every command that aggregates and eval's min and max (a text of
// -0 and a number alike); a percentile that picks a zero picks it by its
// place in that order.
// Searches of words in any case, each with its answer: a value, a term
// and a wildcard fold as the engine folds them on both roads, letters of
// every script by their case (É é, Σ σ ς, ß ẞ, µ μ Μ, full-width Ｅ ｅ,
// Cyrillic), while ASCII matches ASCII alone, by its case: the kelvin sign
// and the long s are no k and s, İ and ı no i (lowerUTF8 made É é from
// the event's side only, the kelvin sign k and İ i̇).
TEST_F(GeneratedSearchesIT, TextsOfRealLogsAgree) {
  const std::vector<Answer> cases = {
      {"index=w | search w=ÉMILE | stats count", "count=3"},
      {"index=w | search w=é | stats count", "count=2"},
      {"index=w | search w IN (\"οδοσ\", Οδός) | stats count", "count=4"},
      {"index=w | search w=STRAẞE | stats count", "count=2"},
      {"index=w | search NOT w=MESSAGE | stats count", "count=45"},
      {"index=w | search w!=Meſſage | stats count", "count=41"},
      {"index=w | search w=\u212AELVIN | stats count", "count=1"},
      {"index=w | search w=300k | stats count", "count=1"},
      {"index=w | search w=ıSTANBUL OR w=İSTANBUL | stats count", "count=1"},
      {"index=w | search w=12ΜS | stats count", "count=3"},
      {"index=w | search w=МОСКВА | stats count", "count=3"},
      {"index=w | search w=ＥＲＲＯＲ | stats count", "count=2"},
      {"index=w | search w=οδο* | stats count", "count=3"},
      {"index=w | search w=*Ａ* | stats count", "count=0"},
      {"index=w | search w=*ſſ* | stats count", "count=1"},
      {"index=w | search kelvin | stats count", "count=4"},
      {"index=w | search istanbul | stats count", "count=4"},
      {"index=w | search İSTANBUL | stats count", "count=2"},
      {"index=w | search 12μS | stats count", "count=6"},
      {"index=w | search \"user=ｅｒｒｏｒ\" | stats count", "count=2"},
      {"index=w | search σοφια | stats count", "count=4"},
      {"index=w | search ΟΔΟ*Σ | stats count", "count=5"},
      {"index=w | search 🔥* | stats count", "count=2"},
      {"index=w | eval ws=split(_raw, \"=\") | search ws!=ΟΔΟΣ | stats count", "count=44"},
      {"index=w | eval ws=split(_raw, \"=\") | search ws IN (ＥＲＲＯＲ, \"12μS\") | stats count", "count=5"},
      // a lookup matched in any case lower-cases one character to one, as
      // the engine's matcher does (lower left É and Σ as they were).
      {"index=w | lookup names name AS w OUTPUT team | stats count by team",
       "count=2 team=de; count=3 team=fr; count=2 team=gr; count=3 team=k; count=1 team=micro; count=3 team=ru; "
       "count=1 team=tr; count=2 team=wide"},
  };
  expectAnswers(cases);
}

TEST_F(GeneratedSearchesIT, MinAndMaxOrderMinusZeroBeforeZero) {
  const std::string zeros = "index=g | head 1 | eval z=split(\"0;-0\", \";\") | mvexpand z";
  const std::string sorez = "index=g | head 1 | eval z=split(\"-0;0\", \";\") | mvexpand z";
  const std::string both = " | stats min(z) AS lo, max(z) AS hi";
  const std::string seven = "index=g | head 1 | eval z=split(\"0;-0;0;-0;-0;0;1\", \";\") | mvexpand z";
  const std::string eleven = "index=g | head 1 | eval z=split(\"-0;0;-0;0;0;-0;-1;0;0;-0;-0\", \";\") | mvexpand z";
  const std::vector<Answer> cases = {
      {zeros + both, "hi=0 lo=-0"},
      {sorez + both, "hi=0 lo=-0"},
      {zeros + " | eval z=tonumber(z)" + both, "hi=0 lo=-0"},
      {sorez + " | eval z=tonumber(z)" + both, "hi=0 lo=-0"},
      {zeros + " | eval z=z*1" + both, "hi=0 lo=-0"},
      {"index=g | head 1 | eval z=split(\"-0;-0\", \";\") | mvexpand z" + both, "hi=-0 lo=-0"},
      {"index=g | head 1 | eval z=split(\"0;1;-0\", \";\") | mvexpand z" + both, "hi=1 lo=-0"},
      {"index=g | head 1 | eval z=split(\"0;-1;-0\", \";\") | mvexpand z" + both, "hi=0 lo=-1"},
      {zeros + " | stats min(z) AS lo, max(z) AS hi by host", "*"},
      {zeros + " | eventstats min(z) AS lo, max(z) AS hi | stats count by lo, hi", "count=2 hi=0 lo=-0"},
      {sorez + " | eventstats min(z) AS lo, max(z) AS hi by host | stats count by lo, hi", "count=2 hi=0 lo=-0"},
      {zeros + " | streamstats min(z) AS lo, max(z) AS hi | stats count by lo, hi", "count=1 hi=0 lo=-0; count=1 hi=0 lo=0"},
      {sorez + " | streamstats min(z) AS lo, max(z) AS hi | stats count by lo, hi",
       "count=1 hi=-0 lo=-0; count=1 hi=0 lo=-0"},
      {zeros + " | streamstats window=2 min(z) AS lo, max(z) AS hi | stats count by lo, hi",
       "count=1 hi=0 lo=-0; count=1 hi=0 lo=0"},
      {zeros + " | chart min(z) AS lo, max(z) AS hi over host | fields lo, hi", "hi=0 lo=-0"},
      {zeros + " | timechart span=1d min(z) AS lo, max(z) AS hi | where isnotnull(lo) | table lo, hi", "hi=0 lo=-0"},
      {zeros + " | top z", "*"},
      // eval's min and max alike, over numbers and texts of numbers.
      {"index=g | head 1 | eval a=min(0, -0), b=min(-0, 0), c=max(0, -0), d=max(-0, 0), e=min(\"0\", \"-0\"), "
       "f=max(\"-0\", 0, -1), g=min(0, -0, 1), h=max(-0, -0) | table a, b, c, d, e, f, g, h",
       "a=-0 b=-0 c=0 d=0 e=-0 f=0 g=-0 h=-0"},
      {zeros + " | eval lo=min(z, 0), hi=max(z, -0) | stats count by lo, hi", "count=1 hi=-0 lo=-0; count=1 hi=0 lo=0"},
      // A percentile's zero by its place among the values ordered so.
      {seven + " | stats median(z) AS a, p25(z) AS b, perc75(z) AS c, exactperc60(z) AS d, upperperc50(z) AS e, "
               "p0(z) AS f, p100(z) AS g",
       "a=0 b=-0 c=0 d=0 e=0 f=-0 g=1"},
      {eleven + " | stats median(z) AS a, p25(z) AS b, perc75(z) AS c, exactperc60(z) AS d", "a=-0 b=-0 c=0 d=0"},
      {seven + " | eval z=tonumber(z) | stats median(z) AS a, p25(z) AS b", "a=0 b=-0"},
      {seven + " | eventstats median(z) AS a, p25(z) AS b by host | stats count by a, b", "a=0 b=-0 count=7"},
      {eleven + " | chart median(z) AS a, perc75(z) AS c over host | fields a, c", "a=-0 c=0"},
  };
  expectAnswers(cases);
}

// Texts at the ends of the doubles' range read as the engine reads them:
// past the range is none, below it a zero of its sign, by the value's
// magnitude, not its exponent's sign; long mantissas to the nearest double
// (-0 + 0 is 0).
TEST_F(GeneratedSearchesIT, TextsAtTheRangesEndsReadAsTheEngineReadsThem) {
  const std::string nines(400, '9'), zeros(400, '0');
  auto read = [](const std::string& text) {
    return "index=g | head 1 | eval s=split(\"" + text + "\", \";\") | mvexpand s | eval a=s+0, b=tonumber(s) | table a, b";
  };
  const std::vector<Answer> cases = {
      {read(nines + "e-1"), ""},
      {read("-" + nines + "e-90"), ""},
      {read(nines + "e-400"), "a=1 b=1"},
      {read("0." + zeros + "1e400"), "a=0.1 b=0.1"},
      {read("1" + zeros + "e-400"), "a=1 b=1"},
      {read("-0." + zeros + "1e-30"), "a=0 b=-0"},
      {read("2e-324"), "a=0 b=0"},
      {read("-2e-324"), "a=0 b=-0"},
      {read("1.7976931348623159e308"), ""},
      {read("0.000_1e-322"), "a=0 b=0"},
  };
  expectAnswers(cases);
}

// A baseline of values new to an entity says since when, in any year its
// range starts, the year as strftime's %Y writes it (ClickHouse's
// formatDateTime wrote 1724 as 1900-01-01 23:56); a band over a range past
// 1900 to 2299 is refused, not filled by ClickHouse's clamped steps (the
// engine runs no baseline).
TEST_F(GeneratedSearchesIT, ABaselinesRangeStartIsWrittenInAnyYear) {
  auto ctx = base::Context::Background();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"-300y", "1724-01-02 00:00"}, {"-1y", "2023-01-02 00:00"}, {"-1925y", "0099-01-02 00:00"},
      {"-3000y", "-976-01-02 00:00"}};
  for (const auto& [earliest, since] : cases) {
    const std::string q = "index=g earliest=" + earliest +
                          " | baseline new s by host warmup=1s | where unusual=1 | head 1 | table reason";
    auto r = search::Run(ctx, *client_, q, options());
    ASSERT_TRUE(r) << q << ": " << r.error().message();
    ASSERT_EQ(r->Rows.size(), 1u) << q;
    EXPECT_TRUE(RowsText(*r).ends_with(" since " + since)) << q << ": " << RowsText(*r);
  }
  auto band = search::Run(ctx, *client_, "index=g earliest=-300y | baseline count by host span=1d", options());
  ASSERT_FALSE(band);
  EXPECT_NE(band.error().message().find("baseline"), std::string::npos) << band.error().message();
}

// ORVANEL_SEARCH_DIFF_SHOW=search: the rows of each road, to read a finding.
TEST_F(GeneratedSearchesIT, Show) {
  const char* q = std::getenv("ORVANEL_SEARCH_DIFF_SHOW");
  if (!q || !*q) GTEST_SKIP() << "ORVANEL_SEARCH_DIFF_SHOW is not set";
  const int commands = static_cast<int>(std::count(q, q + std::strlen(q), '|')) + 1;
  for (int from = 0; from <= commands; from++) {
    if (from == 1) continue;
    Options o = options();
    o.ForceInProcessFrom = from;
    auto r = search::Run(base::Context::Background(), *client_, q, o);
    std::string rows;
    if (r) {
      for (const auto& row : ordered(*r)) {
        rows += "\n ";
        for (const auto& [k, v] : row) rows += " " + k + "=" + v;
      }
    }
    std::cout << (from ? fmt::format("engine from {}", from) : std::string("pushed")) << ": "
              << (r ? rows + "\n" + r->SQL : r.error().message()) << "\n";
  }
}

// ORVANEL_SEARCH_DIFF_REPLAY=file: each line the steps of a finding after
// the base search; those that still part and are of no known class are
// listed, to read a long run's findings again after a mend.
TEST_F(GeneratedSearchesIT, Replay) {
  const char* path = std::getenv("ORVANEL_SEARCH_DIFF_REPLAY");
  if (!path || !*path) GTEST_SKIP() << "ORVANEL_SEARCH_DIFF_REPLAY is not set";
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  // ORVANEL_SEARCH_DIFF_BASE=index=g: the lines follow that search instead.
  const std::string base = testutil::Env("ORVANEL_SEARCH_DIFF_BASE");
  if (!base.empty()) {
    base_ = base;
    baseCommands_ = static_cast<int>(std::count(base.begin(), base.end(), '|')) + 1;
  }
  const std::vector<std::string> verdict = verdicts(lines);
  const bool showKnown = !testutil::Env("ORVANEL_GEN_SHOW_KNOWN").empty();
  base_ = std::string(kBase);
  baseCommands_ = kBaseCommands;
  size_t agree = 0, known = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    if (verdict[i] == "agrees") {
      agree++;
    } else if (verdict[i].starts_with("known")) {
      known++;
      if (showKnown) std::cout << lines[i] << "\n  " << verdict[i] << "\n";
    } else {
      std::cout << lines[i] << "\n  " << verdict[i] << "\n";
    }
  }
  std::cout << fmt::format("{} searches: {} agree now, {} of a known class, {} apart\n", lines.size(), agree, known,
                           lines.size() - agree - known);
}

// CI's run: seed 1, a bounded number of cases. Nothing parts.
TEST_F(GeneratedSearchesIT, PushedAndStoppedEarlyAgree) { runStream(300, pipeline); }

// The functions' stream, CI's run: seed 1, a bounded number of cases.
TEST_F(GeneratedSearchesIT, FunctionsAgree) {
  // The cases parse: one that fails to parse compares nothing.
  const std::vector<std::string> words = Placed();
  for (size_t i = 0; i < 200; i++) {
    const std::string q = Search(functions(words, 1, i));
    auto p = spl::Parse(q);
    EXPECT_TRUE(p) << q << ": " << (p ? "" : p.error().message());
  }
  runStream(200, functions);
}

// The number texts' stream, CI's run: seed 1, a bounded number of cases.
TEST_F(GeneratedSearchesIT, NumberTextsAgree) {
  // A case's rows are its texts: a search that fails compares nothing.
  for (size_t i = 0; i < 20; i++) {
    const std::vector<Step> p = numberTexts({}, 1, i);
    std::vector<Step> rows(p.begin(), p.begin() + 3);
    auto r = search::Run(base::Context::Background(), *client_, Search(rows), options());
    ASSERT_TRUE(r) << Search(rows) << ": " << r.error().message();
    EXPECT_EQ(r->Rows.size(), TextsOf(p).size()) << Search(rows);
  }
  runStream(100, numberTexts, shrinkTexts);
}

// The shapes' stream over index g, CI's run: seed 1, a bounded number of
// cases.
TEST_F(GeneratedSearchesIT, ShapesAgree) {
  for (size_t i = 0; i < 100; i++) {
    const std::string q = Search(shapesCase({}, 1, i), "index=g");
    auto p = spl::Parse(q);
    EXPECT_TRUE(p) << q << ": " << (p ? "" : p.error().message());
  }
  runStream(60, shapesCase, shrink, "index=g", 1);
}

// The texts' stream over index w, CI's run: seed 1, a bounded number of
// cases.
TEST_F(GeneratedSearchesIT, TextsAgree) {
  for (size_t i = 0; i < 100; i++) {
    const std::string q = Search(textsCase({}, 1, i), "index=w");
    auto p = spl::Parse(q);
    EXPECT_TRUE(p) << q << ": " << (p ? "" : p.error().message());
  }
  runStream(120, textsCase, shrink, "index=w", 1);
}

// convert's functions but num keep a value they cannot convert: over the
// shapes' steps, then often makemv of the field (a multivalue none of
// them reads), no row that held the field before convert lacks it after.
// Both roads could lose it alike, which no comparison of the roads sees.
TEST_F(GeneratedSearchesIT, ConvertKeepsWhatItCannotConvert) {
  static const std::vector<std::string> fields = {"u", "s", "mix", "u"};
  static const std::vector<std::string> converts = {"auto", "ctime", "dur2sec", "memk",
                                                    "mktime", "mstime", "rmcomma", "rmunit"};
  const auto gen = testutil::GenFromEnv(1, 30);
  auto ctx = base::Context::Background();
  // The rows left, or -1 where the search fails.
  auto count = [&](const std::vector<Step>& steps) -> int64_t {
    auto r = search::Run(ctx, *client_, Search(steps, "index=g"), options());
    if (!r || r->Rows.size() != 1) return -1;
    const std::string c = RowsText(*r);
    return c.starts_with("count=") ? std::atoll(c.c_str() + 6) : -1;
  };
  std::vector<std::string> found;
  for (int n = 0; gen.More(static_cast<uint64_t>(n)); ++n) {
    Gen g(gen.seed * 0x94D049BB133111EBULL + static_cast<uint64_t>(n));
    std::vector<Step> prefix;
    for (size_t k = g.below(3); k > 0; k--) prefix.push_back(shapeStep(g));
    const std::string f = g.pick(fields);
    if (g.chance(60)) prefix.push_back({"makemv", {g.chance(50) ? "delim=\"0\"" : "delim=\",\""}, {f}});
    const Step conv{"convert", {}, {g.pick(converts) + "(" + f + ")"}};
    const Step keep{"where", {}, {"isnotnull(" + f + ")"}}, tally{"stats", {}, {"count"}};
    auto parts = [&](std::vector<Step> p) {
      std::vector<Step> before = p, after = p;
      before.insert(before.end(), {keep, tally});
      after.insert(after.end(), {conv, keep, tally});
      const int64_t b = count(before), a = count(after);
      return b < 0 || a >= b ? std::string() : fmt::format("{} rows hold it before, {} after", b, a);
    };
    if (parts(prefix).empty()) continue;
    for (size_t i = 0; i < prefix.size();) {
      std::vector<Step> c = prefix;
      c.erase(c.begin() + static_cast<std::ptrdiff_t>(i));
      if (!parts(c).empty()) {
        prefix = std::move(c);
      } else {
        i++;
      }
    }
    std::vector<Step> shown = prefix;
    shown.push_back(conv);
    found.push_back(fmt::format("seed {} case {}: {} ({})", gen.seed, n, Search(shown, "index=g"), parts(prefix)));
  }
  EXPECT_TRUE(found.empty()) << fmt::format("{}", fmt::join(found, "\n"));
}

// The kinds' stream, CI's run: seed 1, a bounded number of cases.
TEST_F(GeneratedSearchesIT, RefusalsByKindAgree) {
  // The cases parse: both roads refusing is agreement, and a parse error is one.
  for (size_t i = 0; i < 150; i++) {
    const std::string q = Search(kindsCase({}, 1, i));
    auto p = spl::Parse(q);
    EXPECT_TRUE(p) << q << ": " << (p ? "" : p.error().message());
  }
  runStream(150, kindsCase);
}

// The number kinds' stream, CI's run: seed 1, a bounded number of cases.
TEST_F(GeneratedSearchesIT, NumberKindsAgree) {
  for (size_t i = 0; i < 100; i++) {
    const std::string q = Search(numberKinds({}, 1, i));
    auto p = spl::Parse(q);
    EXPECT_TRUE(p) << q << ": " << (p ? "" : p.error().message());
  }
  runStream(150, numberKinds);
}

// Each known class still parts the roads with its pin, and the pin is of
// its class: one mended fails here until it leaves the list.
TEST_F(GeneratedSearchesIT, KnownDifferencesStillPart) {
  for (const auto& k : KnownApart()) {
    const std::vector<Step> pin = Steps(k.pin);
    const Difference d = difference(pin);
    const Known* of = KnownFor(k.pin, d);
    EXPECT_EQ(of, &k) << k.pin << " (" << d.text << ") is of the class " << (of ? of->pin : "none");
    EXPECT_NE(d.kind, Differ::kNone) << std::string(kBase) << " | " << k.pin << " no longer parts the roads ("
                                      << k.why << "): take it out of the known list";
  }
}

// The pin's own difference beside one made by hand in a column no step of
// it made, of every kind (another value, a last digit, absent against a
// value and against the empty text, a row more, an error against rows):
// each is apart, whatever class the pin's words and its own difference are
// of.
TEST_F(GeneratedSearchesIT, AKnownClassBesideAnotherDifferenceIsApart) {
  auto with = [](Canonical rows, size_t at, std::optional<std::string> v) {
    if (rows.empty()) rows.emplace_back();
    if (v) {
      rows[at].emplace_back("apart", *v);
      std::sort(rows[at].begin(), rows[at].end());
    }
    return rows;
  };
  for (const auto& k : KnownApart()) {
    const Difference own = difference(Steps(k.pin));
    // A pin no longer of its class fails in KnownDifferencesStillPart.
    if (KnownFor(k.pin, own) != &k) continue;
    const Canonical& p = own.pushed;
    const Canonical& e = own.early;
    std::vector<Difference> beside = {
        Classify(with(p, 0, "1"), with(e, 0, "2")),
        // Within the comparison's tolerance as numbers: a text shows the digit.
        Classify(with(p, 0, "0.30000000000000004;1"), with(e, 0, "0.3;1")),
        Classify(with(p, 0, "1"), with(e, 0, std::nullopt)),
        Classify(with(p, 0, ""), with(e, 0, std::nullopt)),
    };
    Canonical more = e;
    more.push_back({{"apart", "1"}});
    beside.push_back(Classify(p, more));
    Difference error = own;
    if (error.kind != Differ::kError) {
      error = {};
      error.kind = Differ::kError;
      error.error = "the stand-in refused it";
    }
    error.answered = 1;
    error.text += " (and the other road answered a row)";
    beside.push_back(error);
    for (const Difference& d : beside) {
      ASSERT_NE(d.kind, Differ::kNone) << k.pin;
      const Known* of = KnownFor(k.pin, d);
      EXPECT_EQ(of, nullptr) << k.pin << ": " << d.text << " is excused by the class of " << (of ? of->pin : "");
    }
  }
}

// relative_time of a time past 2299, as SQL clamped it (10413619200
// against 532048089600): another value, not the last digit the exp class
// names, though the search holds exp(; the roads now agree on it.
TEST_F(GeneratedSearchesIT, AClampIsNoLastDigit) {
  const std::string q = "eval z=round(relative_time(exp(k), \"-1d@d\"), 1)";
  const Difference made = Classify({{{"z", "10413619200"}}}, {{{"z", "532048089600"}}});
  EXPECT_EQ(made.kind, Differ::kValue) << made.text;
  EXPECT_EQ(KnownFor(q, made), nullptr) << made.text;
  const Difference d = difference(Steps(q));
  if (d.kind != Differ::kNone) {
    EXPECT_EQ(KnownFor(q, d), nullptr) << d.text;
  }
}

// The columns of a class are those its steps made and those read from
// them, step by step; one written again from what is not the class's is
// not its any more.
TEST(GeneratedSearches, AClassColumnsAreWhatItsStepsMadeOrReadFromThem) {
  const Known* pow = nullptr;
  const Known* sums = nullptr;
  for (const auto& k : KnownApart()) {
    if (k.pin.starts_with("eval z=pow(")) pow = &k;
    if (k.pin.starts_with("eval z=k * 1e19 | eventstats sum(")) sums = &k;
  }
  ASSERT_TRUE(pow && sums);
  struct Case {
    const Known* k;
    std::string steps, made;
  };
  const std::vector<Case> cases = {
      {pow, "eval z=pow(k, 5)", "z"},
      {pow, "eval z=pow(k, 5), w=k, v=if(isnull(t), \"z\", t)", "z"},
      {pow, "eval z=exp(k) | eval y=z . \"x\", w=k | rename y AS q", "q z"},
      {pow, "eval z=pow(k, 5) | eval z=1", ""},
      {pow, "eval z=pow(k, 5) | strcat z \"-\" k x | stats sum(x) AS s, max(k) AS m, count by host", "s x z"},
      {pow, "eval z=pow(k, 5) | convert ctime(z) | rex field=z \"(?<d>\\d)\" | spath input=z output=o", "d o z"},
      {pow, "eval z=pow(k, 5) | fieldsummary", "count distinct_count field is_exact max mean min numeric_count stdev values z"},
      {pow, "eval z=k | fieldsummary", ""},
      {pow, "eval z=log(k) | eval y=z", ""},
      // foreach writes each field it names by its eval.
      {pow, "eval z=pow(k, 5) | foreach z w [eval <<FIELD>>=<<FIELD>> . \"x\"]", "z"},
      {pow, "eval z=pow(k, 5) | foreach w [eval <<FIELD>>=z]", "w z"},
      {pow, "eval z=pow(k, 5) | foreach z [eval <<FIELD>>=1]", ""},
      {sums, "eventstats sum(k) AS v, max(k) AS w | eval y=v + 1", "v y"},
      {sums, "stats avg(k), count by host", "avg(k)"},
      {sums, "eval z=sum(k)", ""},
      {sums, "chart avg(k) over m by host", "<series but m> avg(k)"},
      {sums, "timechart span=1h sum(k) by host", "<series but _time> sum(k)"},
      {sums, "chart avg(k) over m", "avg(k)"},
      {sums, "chart sum(k) over m by host | eval h1=len(m)", "<not series h1> <series but m> sum(k)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> texts;
    for (const Step& s : Steps(c.steps)) texts.push_back(s.word);
    const std::set<std::string> made = MadeBy(*c.k, texts);
    EXPECT_EQ(fmt::format("{}", fmt::join(made, " ")), c.made) << c.steps;
  }
}

// Cells that differ each of a class that names its column and kind are
// known, one class for each; one cell that no class names leaves the whole
// apart.
TEST(GeneratedSearches, EachCellOfAClassIsKnown) {
  const std::string steps = "eval s=split(\"0.1;0.7\", \";\") | mvexpand s | stats avg(s) AS a, sumsq(s) AS f, max(s) AS x";
  const Canonical pushed = {{{"a", "0.30000000000000004"}, {"f", "0.5000000000000001"}, {"x", "0.7"}}};
  const Canonical digits = {{{"a", "0.3"}, {"f", "0.5"}, {"x", "0.7"}}};
  const Canonical other = {{{"a", "0.3"}, {"f", "0.5"}, {"x", "0.6"}}};
  EXPECT_NE(KnownFor(steps, Classify(pushed, digits)), nullptr);
  EXPECT_EQ(KnownFor(steps, Classify(pushed, other)), nullptr);
  const Canonical far = {{{"a", "0.3"}, {"f", "0.6"}, {"x", "0.7"}}};
  EXPECT_EQ(KnownFor(steps, Classify(pushed, far)), nullptr);
}

// A last digit is two doubles a few representable steps apart, alone or in
// texts alike but for them; anything else is another value.
TEST(GeneratedSearches, ALastDigitIsNeighbouringDoubles) {
  struct Case {
    std::string a, b;
    bool digit;
  };
  const std::vector<Case> cases = {
      {"0.6641830464487656", "0.6641830464487657", true},
      {"0.6641830464487656-0.6641830464487656", "0.6641830464487657-0.6641830464487657", true},
      {"2.4000000000000004", "2.400000000000001", true},
      {"1506.181818181818\n2290.2727272727275", "1506.1818181818182\n2290.2727272727275", true},
      {"14370752323249212000000000000000000000000000000", "14370752323249215000000000000000000000000000000", true},
      {"[{\"value\":\"2.4000000000000004\",\"count\":24}]", "[{\"value\":\"2.400000000000001\",\"count\":24}]", true},
      {"1.5e-300", "1.5000000000000008e-300", true},
      {"1.5e-300", "1.5000000000000002e-300", false},
      // A length, a count, a clamp: other values.
      {"17", "18", false},
      {"10413619200", "532048089600", false},
      {"0.3", "0.31", false},
      // The same double written apart, texts apart, nothing apart.
      {"1.0", "1", false},
      {"a 1.5", "b 1.5000000000000002", false},
      {"1.5", "1.5", false},
      {"", "x", false},
      {"inf", "1.7976931348623157e308", false},
      {"5", "5;6", false},
      {"-1.7976931348623157e308", "1.7976931348623157e308", false},
      {"-0", "0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NeighbourTexts(c.a, c.b), c.digit) << c.a << " against " << c.b;
    EXPECT_EQ(NeighbourTexts(c.b, c.a), c.digit) << c.b << " against " << c.a;
  }
}

}  // namespace
}  // namespace orvanel::search
