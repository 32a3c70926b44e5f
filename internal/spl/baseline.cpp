// The baseline command: its reader, the checks between its options, the
// sensitivity presets and the effective thresholds, and the span readers.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include <re2/re2.h>

#include "internal/spl/commands_internal.h"

namespace orvanel::spl {

const std::vector<SensitivityPreset>& SensitivityPresets() {
  // Built once on the first call and not freed, so the pointers PresetOf hands out stay good for
  // the life of the process.
  static const auto* presets = new std::vector<SensitivityPreset>{
      {"low", 4.5, 20, "14d", 500, 2},
      {"medium", 3.5, 10, "7d", 2000, 3},
      {"high", 2.5, 5, "3d", 5000, 5},
  };
  return *presets;
}

const SensitivityPreset* PresetOf(std::string_view name) {
  // No name means medium, so a command without sensitivity= still gets a preset; a name outside
  // the table gives null.
  if (name.empty()) name = "medium";
  for (const auto& p : SensitivityPresets()) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

const std::map<std::string, std::string, std::less<>>& BaselineAggs() {
  static const auto* table = new std::map<std::string, std::string, std::less<>>{
      {"count", "count"}, {"c", "count"},  {"dc", "dc"},    {"distinct_count", "dc"},
      {"sum", "sum"},     {"avg", "avg"},  {"mean", "avg"},
  };
  return *table;
}

// Folds the spellings of a metric into one: c gives count, mean gives avg. The view points into a
// table that is not freed, so a caller may keep it. An unknown name gives an empty view, which
// Check turns into an error.
std::string_view BaselineMetric(std::string_view name) {
  const auto& t = BaselineAggs();
  auto it = t.find(name);
  return it == t.end() ? std::string_view() : std::string_view(it->second);
}

// Units are compared in lower case, so M is a minute just as m is, and there is no month. 0 means
// an unknown unit, and a caller must test for it before dividing by the result.
int64_t SpanUnitSeconds(std::string_view unit, bool weeks) {
  const std::string u = Lower(unit);
  auto in = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), u) != names.end();
  };
  if (in({"s", "sec", "secs", "second", "seconds"})) return 1;
  if (in({"m", "min", "mins", "minute", "minutes"})) return 60;
  if (in({"h", "hr", "hrs", "hour", "hours"})) return 3600;
  if (in({"d", "day", "days"})) return 86400;
  if (weeks && in({"w", "week", "weeks"})) return 7 * 86400;
  return 0;
}

base::Result<base::Duration> ParseSpanDuration(std::string_view text) {
  static const auto* re = new RE2(R"(^(\d+)\s*([a-zA-Z]+)$)");
  std::string_view t = TrimBlanks(text);
  // A bare 0 is the one zero accepted and the one span without a unit: 0h goes on to fail the
  // count test below. A caller with no use for a zero length has to refuse it itself, as
  // BucketSpan does.
  if (t == "0") return base::Duration{0};
  auto bad = [&] { return base::Failf("{} is not a span such as 15m, 1h, 7d or 2w", Q(t)); };
  std::string count_text, unit;
  int64_t count;
  if (!RE2::FullMatch(t, *re, &count_text, &unit) || !ParseInt64(count_text, &count) ||
      count <= 0) {
    return bad();
  }
  const int64_t secs = SpanUnitSeconds(unit, true);
  if (secs == 0) return bad();
  // A span past the nanosecond range is no span.
  if (count > std::numeric_limits<int64_t>::max() / 1000000000 / secs) return bad();
  // The bound above keeps this product inside int64: for weeks it is 9223372036 / 604800 = 15250,
  // so 15250w is accepted and 15251w refused.
  return base::Duration{count * secs * 1000000000};
}

base::Result<base::Duration> BucketSpan(std::string_view text) {
  std::string t = text.empty() ? "1h" : std::string(text);
  auto d = ParseSpanDuration(t);
  if (!d || d->count() == 0) {
    return base::Failf("baseline span {}: a span such as 5m, 15m, 1h or 1d", Q(t));
  }
  using std::chrono::hours;
  using std::chrono::minutes;
  if (*d < minutes(1) || *d > hours(24)) return base::Failf("baseline span {}: from 1m to 1d", t);
  // An hour divided by 15m leaves nothing, so 15m passes; 45m leaves 15 minutes and is refused.
  if (*d < hours(1)) {
    if (base::Duration(hours(1)) % *d != base::Duration(0)) {
      return base::Failf(
          "baseline span {}: a span under an hour must divide an hour (1m, 5m, 10m, 15m, 30m)", t);
    }
  } else if (*d < hours(24)) {
    // The first test refuses 90m, which is no whole number of hours. The second then sees whole
    // hours: 6h passes as 24 % 6 is 0, 5h fails as 24 % 5 is 4. Exactly 24 hours skips both
    // branches.
    if (*d % hours(1) != base::Duration(0) || 24 % (*d / hours(1)) != 0) {
      return base::Failf(
          "baseline span {}: a span of hours must divide a day (1h, 2h, 3h, 4h, 6h, 12h)", t);
    }
  }
  return *d;
}

// Values come in layers: the preset first, then what the command gave itself, so the later
// assignments must stay after the preset's. For most options zero or empty text means not given.
BaselineThresholds BaselineCmd::Settings() const {
  auto span = [](const std::string& s) {
    auto d = ParseSpanDuration(s);
    return d ? *d : base::Duration{0};
  };
  BaselineThresholds t;
  if (const SensitivityPreset* p = PresetOf(Sensitivity)) {
    t.Threshold = p->Threshold;
    t.MinVolume = p->MinVolume;
    t.Warmup = span(p->Warmup);
    t.MaxEntities = p->MaxEntities;
    t.Entities = p->Entities;
  }
  t.Factor = Factor;
  t.Only = Only;
  if (Threshold > 0) t.Threshold = Threshold;
  // min_volume=0 is a legal choice, so zero cannot mean absent here and a flag tells the two
  // apart.
  if (HasVolume) t.MinVolume = MinVolume;
  // warmup=0 is stored as the text 0, which is not empty, so it replaces the preset's warmup with
  // a zero length.
  if (!Warmup.empty()) t.Warmup = span(Warmup);
  if (MaxEntities > 0) t.MaxEntities = MaxEntities;
  if (Entities > 0) t.Entities = Entities;
  if (!Direction.empty()) t.Direction = Direction;
  if (!Recent.empty()) t.Recent = span(Recent);
  return t;
}

namespace {

// Both ends of the range are allowed. v has no value before the parse, so the return relies on
// Failf not coming back.
int64_t WholeIn(Parser& p, const Parser::Option& o, int64_t lo, int64_t hi) {
  int64_t v;
  if (!ParseInt64(o.value, &v) || v < lo || v > hi) {
    p.Failf(o.pos, "baseline {} is a whole number from {} to {}, got {}", o.name, lo, hi,
            Q(o.value));
  }
  return v;
}

double NumberIn(Parser& p, const Parser::Option& o, double lo, double hi) {
  const std::string s(o.value);  // strtod needs the end
  char* end = nullptr;
  // strtod stops at the first character it cannot use, so end must land on the terminator: 3.5x
  // leaves it at the x and fails. 1e999 becomes infinity, which the upper bound refuses.
  double v = s.empty() ? 0 : std::strtod(s.c_str(), &end);
  // NaN fails the bounds as well.
  // Decimal texts only: strtod would also take hexadecimal.
  if (s.empty() || end != s.c_str() + s.size() || s.find_first_of("xX") != std::string::npos ||
      !(v >= lo && v <= hi)) {
    p.Failf(o.pos, "baseline {} is a number from {} to {}, got {}", o.name,
            base::FormatFloat(lo), base::FormatFloat(hi), Q(o.value));
  }
  return v;
}

std::string Span(Parser& p, const Parser::Option& o) {
  if (auto d = ParseSpanDuration(o.value); !d) {
    p.Failf(o.pos, "baseline {}: {}", o.name, d.error().message());
  }
  return std::string(o.value);
}

// Checks one option's value and stores it; an option given twice keeps the later value. Rules
// between options wait for Check, since the rest of the command has not been read yet.
void BaselineOption(Parser& p, BaselineCmd& c, const Parser::Option& o) {
  static const auto* model_re = new RE2("^[a-z0-9][a-z0-9-]{0,62}$");
  const std::string_view n = o.name;
  std::string lv = Lower(o.value);
  if (n == "only") {
    c.Only = Parser::ParseBool(o.value);
  } else if (n == "summary") {
    c.Summary = Parser::ParseBool(o.value);
  } else if (n == "span") {
    c.Span = o.value;
  } else if (n == "model") {
    if (!RE2::FullMatch(o.value, *model_re)) {
      p.Failf(o.pos, "baseline model is an Unusual activity alert's id, got {}", Q(o.value));
    }
    c.Model = o.value;
  } else if (n == "weeks") {
    // The lower bound of 1 leaves 0 free to mean not given, which Check tests for. The other
    // numeric options do the same, except min_volume with its flag.
    c.Weeks = WholeIn(p, o, 1, 12);
  } else if (n == "entities") {
    c.Entities = WholeIn(p, o, 1, 100000);
  } else if (n == "max_entities") {
    c.MaxEntities = WholeIn(p, o, 1, 20000);
  } else if (n == "season") {
    if (lv != "auto" && lv != "week" && lv != "day" && lv != "none") {
      p.Failf(o.pos, "baseline season is auto, week, day or none, got {}", Q(o.value));
    }
    c.Season = std::move(lv);
  } else if (n == "warmup") {
    c.Warmup = Span(p, o);
  } else if (n == "recent") {
    c.Recent = Span(p, o);
  } else if (n == "factor") {
    c.Factor = NumberIn(p, o, 1, 1000);
  } else if (n == "threshold") {
    c.Threshold = NumberIn(p, o, 0.5, 50);
  } else if (n == "min_volume") {
    c.MinVolume = NumberIn(p, o, 0, 1e15);
    c.HasVolume = true;
  } else if (n == "direction") {
    if (lv == "spike" || lv == "spikes") {
      lv = "up";
    } else if (lv == "drop" || lv == "drops") {
      lv = "down";
    } else if (lv != "both" && lv != "up" && lv != "down") {
      p.Failf(o.pos, "baseline direction is both, up or down, got {}", Q(o.value));
    }
    c.Direction = std::move(lv);
  } else if (n == "sensitivity") {
    if (lv != "low" && lv != "medium" && lv != "high") {
      p.Failf(o.pos, "baseline sensitivity is low, medium or high, got {}", Q(o.value));
    }
    c.Sensitivity = std::move(lv);
  } else {
    p.Failf(o.pos, "unknown baseline option {}", n);
  }
}

// The fields after BY, up to an option, another BY or the end.
std::vector<std::string> BaselineFields(Parser& p, bool in) {
  std::vector<std::string> out;
  while (!p.PeekAtEnd(in)) {
    if (p.Peek().Kind == Kind::Comma) {
      p.Next();
      continue;
    }
    // Stops without consuming the token, so BaselineP's loop reads the next BY or option itself.
    // The test comes before IsName, which would let by through as a field.
    if (WordIs(p.Peek(), "by") || p.OptionAhead()) break;
    const Token& t = p.Peek();
    if (!IsName(t)) p.Failf(t.Pos, "unexpected {} in field list", t.String());
    if (t.Text.find('*') != std::string::npos) {
      p.Failf(t.Pos, "baseline takes field names without wildcards: {}", t.Text);
    }
    out.emplace_back(p.Next().Text);
  }
  return out;
}

// Whether the token after the current one is "(".
bool CallFollows(Parser& p) {
  // Steps ahead and puts the parser back, so the caller still reads from the same token.
  Parser::Mark m = p.Save();
  p.Next();
  const bool call = p.Peek().Kind == Kind::LParen;
  p.Restore(m);
  return call;
}

void Check(Parser& p, BaselineCmd& c, const Token& w, bool have_agg, bool have_field) {
  // This branch has to return before the common checks: it demands an empty BY list, which the
  // test further down would refuse.
  if (!c.Model.empty()) {
    if (have_agg || have_field || !c.By.empty() || c.Mode != "band" || !c.Span.empty() ||
        !c.Season.empty() || c.Weeks != 0 || c.MaxEntities != 0 || c.Summary) {
      p.Failf(w.Pos,
              "baseline model={} takes its metric, fields, span, season, history and cap from the "
              "alert; give only only=, recent= and the thresholds",
              c.Model);
    }
    return;
  }
  if (c.Mode != "band") {
    if (!have_field) {
      p.Failf(w.Pos, "baseline {} needs the field whose values it watches: baseline {} country by user",
              c.Mode, c.Mode);
    }
    if (!c.Span.empty() || !c.Season.empty() || c.Weeks != 0 || c.Threshold != 0 ||
        c.Factor != 0 || !c.Direction.empty() || c.HasVolume) {
      p.Failf(w.Pos,
              "baseline {} has no buckets or band: span, season, weeks, threshold, factor, "
              "direction and min_volume are for the default mode",
              c.Mode);
    }
    if (c.Mode == "new" && c.Entities != 0) p.Fail(w.Pos, "baseline entities= is for rare mode");
  } else {
    if (!have_agg) c.Agg.Func = "count";
    std::string_view canon = BaselineMetric(c.Agg.Func);
    if (canon.empty() || c.Agg.Expr) {
      p.Failf(w.Pos, "baseline measures count, dc(field), sum(field) or avg(field), not {}",
              c.Agg.DefaultName());
    }
    if (canon != "count" && c.Agg.Field.empty()) {
      p.Failf(w.Pos, "baseline {} needs a field: {}(field)", c.Agg.Func, c.Agg.Func);
    }
    // Only the error matters here; the duration is dropped and Span keeps its text. An empty Span
    // passes as 1h.
    if (auto d = BucketSpan(c.Span); !d) p.Fail(w.Pos, d.error().message());
    if (c.Entities != 0) p.Fail(w.Pos, "baseline entities= is for rare mode");
  }
  if (c.By.empty()) {
    p.Fail(w.Pos, "baseline needs the fields that name an entity: by user, by host, by src_ip");
  }
  if (c.By.size() > 3) p.Failf(w.Pos, "baseline takes at most {} BY fields", 3);
  // The watched field and the BY fields must all differ. Each name is compared with those before
  // it, so rare country by user, country fails on its third name. The comparison is exact: User
  // and user are two names.
  std::vector<std::string> names;
  if (have_field) names.push_back(c.Field);
  names.insert(names.end(), c.By.begin(), c.By.end());
  for (size_t i = 0; i < names.size(); i++) {
    for (size_t j = 0; j < i; j++) {
      if (names[i] == names[j]) p.Failf(w.Pos, "baseline names {} twice", names[i]);
    }
  }
  if (c.Summary && c.Only) {
    p.Fail(w.Pos, "baseline summary=true gives the baseline itself, which only=true cannot narrow");
  }
}

}  // namespace

// One pass over the tokens, with options allowed between the other items. The flags record whether
// a metric or a watched field was read, which Check needs to tell a missing one from a given one.
CommandPtr BaselineP(Parser& p, bool in, const Token& w) {
  auto c = p.New<BaselineCmd>();
  bool first = true, have_agg = false, have_field = false;
  while (!p.PeekAtEnd(in)) {
    if (p.Peek().Kind == Kind::Comma) {
      p.Next();
      continue;
    }
    if (auto o = p.ReadOption()) {
      BaselineOption(p, *c, *o);
      first = false;
      continue;
    }
    const Token& t = p.Peek();
    if (!IsName(t)) p.Failf(t.Pos, "unexpected {} in baseline", t.String());
    const bool was_first = first;
    first = false;
    if (WordIs(t, "by")) {
      Token by = p.Next();
      for (auto& f : BaselineFields(p, in)) c->By.push_back(std::move(f));
      if (c->By.empty()) p.Fail(by.Pos, "BY needs at least one field");
      continue;
    }
    // new and rare select a mode only as the first item, before any option; leading commas do not
    // count. With a parenthesis after it the word goes to AggTerm instead.
    if (was_first && (WordIs(t, "new") || WordIs(t, "rare")) && !CallFollows(p)) {
      c->Mode = Lower(p.Next().Text);
      continue;
    }
    if (c->Mode == "band") {
      if (have_agg) p.Failf(t.Pos, "baseline takes one metric; {} is a second", t.Text);
      p.AggTerm(c->Agg);
      have_agg = true;
      continue;
    }
    if (have_field) {
      p.Failf(t.Pos, "baseline {} takes one field; {} is a second", c->Mode, t.Text);
    }
    c->Field = p.Next().Text;
    have_field = true;
  }
  // Has to wait for the end of the command: model= may come after a BY clause that it rules out.
  Check(p, *c, w, have_agg, have_field);
  // A model's baseline names no field of its own (Check saw to that).
  if (c->Model.empty()) {
    if (c->Mode != "band") p.KeptName(c->Field);
    for (const auto& f : c->By) p.KeptName(f);
  }
  return c;
}

}  // namespace orvanel::spl
