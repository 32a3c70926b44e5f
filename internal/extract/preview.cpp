/*
 * Runs an extraction over sample events and reports what it finds. Prepare validates a copy, turns
 * it into search-time rules and compiles them; Apply then takes one event through the patterns
 * first and the calculated expressions second. Preview calls Prepare once and Apply per sample,
 * compares the values with the user's labels, and sums up the statistics per field. Places are
 * byte offsets into the event with an exclusive end, and -1 stands for a value without a known
 * place.
 */
#include "internal/extract/preview.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <absl/time/clock.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/extract/searchtime.h"

namespace orvanel::extract {

namespace {

// A 64-bit floating-point number in its whole text.
bool Numeric(std::string_view s) {
  // from_chars does not take a leading plus sign, so it is removed first; a lone "+" is then empty
  // and not a number.
  if (s.starts_with("+")) s.remove_prefix(1);
  if (s.empty()) return false;
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // Both conditions matter: "12ms" parses but stops at the m, while "1e999" is a number in its
  // whole text even though a double cannot hold it.
  return p == s.data() + s.size() && (ec == std::errc() || ec == std::errc::result_out_of_range);
}

// The working state of one field across the samples. numeric starts true and is only ever cleared,
// so on its own it does not prove that a number was seen.
struct Tally {
  FieldStat stat;
  std::map<std::string, int64_t> counts;
  bool numeric = true;
};

}  // namespace

base::Result<Compiled> Prepare(const Extraction& x) {
  Compiled c{.X = x};
  if (c.X.Sourcetype.empty()) c.X.Sourcetype = "preview";
  // Emptied before Validate, so that a malformed id or an overlong name cannot make a preview
  // fail.
  c.X.ID.clear();
  c.X.Name.clear();
  // Validate also normalises c.X, for example by filling Fields from a regex's groups, so
  // everything below has to read c.X and not x.
  ORV_CHECK(c.X.Validate());
  // Read once here, so all events applied with this Compiled see the same current time.
  c.env.Now = absl::Now();
  c.env.Loc = absl::UTCTimeZone();
  c.rules = SearchTime(c.X);
  for (const auto& p : c.rules.Extract) {
    auto re = Compile(p);
    if (!re) return base::Fail(std::move(re).error());
    c.regexes.push_back(std::move(*re));
  }
  // Calculated rules under names that are not among the extraction's fields are skipped.
  std::set<std::string> own;
  for (const auto& f : c.X.Fields) own.insert(f.Name);
  for (const auto& [name, expr] : c.rules.Calculated) {  // a map: ascending names
    if (!own.contains(name)) continue;
    auto a = ingest::ParseCalculated(name, expr);
    if (!a) return base::Fail(std::move(a).error());
    c.calc.emplace_back(name, std::move(a->second));
  }
  return c;
}

// Only the last key of the path is used: "a.list[0]" becomes list[0], then list, and the search
// for the value starts behind the first "list" in quotes. Without a path, or when the key is not
// there, it starts at byte 0.
std::pair<int64_t, int64_t> locate(std::string_view event, std::string_view path, std::string_view value) {
  // An empty text would be found at once at any position, which would give a meaningless place.
  if (value.empty()) return {-1, -1};
  size_t from = 0;
  if (!path.empty()) {
    std::string_view key = path;
    if (size_t dot = key.rfind('.'); dot != std::string_view::npos) key = key.substr(dot + 1);
    if (size_t br = key.find('['); br != std::string_view::npos) key = key.substr(0, br);
    const std::string quoted_key = "\"" + std::string(key) + "\"";
    // Starting past the closing quote keeps the value from matching inside the key itself.
    if (size_t at = event.find(quoted_key); at != std::string_view::npos) from = at + quoted_key.size();
  }
  size_t at = event.find(value, from);
  if (at == std::string_view::npos) return {-1, -1};
  return {static_cast<int64_t>(at), static_cast<int64_t>(at + value.size())};
}

// A name missing from the result means not found; an entry with empty text means found but empty.
// Preview relies on that difference.
std::map<std::string, Value> Compiled::Apply(std::string_view event) const {
  std::map<std::string, Value> out;
  std::vector<re2::StringPiece> m;
  for (const auto& re : regexes) {
    // Slot 0 holds the whole match, so group numbers index m directly.
    const int n = re->NumberOfCapturingGroups() + 1;
    m.assign(n, re2::StringPiece());
    if (!re->Match(event, 0, event.size(), RE2::UNANCHORED, m.data(), n)) continue;
    for (const auto& [name, index] : re->NamedCapturingGroups()) {
      const re2::StringPiece& g = m[index];
      // A group that took no part has a null pointer and gets no place; a group that matched empty
      // text points into the event and keeps its offset.
      if (g.data() == nullptr) {
        out[name] = Value{};
      } else {
        const int64_t start = g.data() - event.data();
        out[name] = Value{std::string(g), start, start + static_cast<int64_t>(g.size())};
      }
    }
  }
  if (calc.empty()) return out;
  // Copied before the expressions overwrite out, because the places below are derived from what
  // the patterns captured.
  const std::map<std::string, Value> found = out;
  exec::Row row;
  row.Set("_raw", exec::Value(std::string(event)));
  for (const auto& [name, v] : out) row.Set(name, exec::Value(v.Text));
  for (const auto& [name, expr] : calc) {
    auto v = env.Eval(*expr, row);
    std::optional<std::string> text;
    if (v && !v->is_null()) text = exec::ToString(*v);
    if (!text) {
      // An expression that fails or yields null removes the field, even one a pattern had found,
      // and later expressions no longer see it either.
      row.Remove(name);
      out.erase(name);
      continue;
    }
    // Expressions run in ascending name order, so one for b sees the new value of a.
    row.Set(name, exec::Value(*text));
    auto pat = found.find(name);
    // If a pattern captured "ivo k" with its quotes at byte 9 and the expression strips them, the
    // text is found at 1 and the place becomes 10 to 15.
    if (pat != found.end() && pat->second.Start >= 0 && !text->empty()) {
      if (size_t at = pat->second.Text.find(*text); at != std::string::npos) {
        const int64_t start = pat->second.Start + static_cast<int64_t>(at);
        out[name] = Value{*text, start, start + static_cast<int64_t>(text->size())};
        continue;
      }
    }
    // Reached with equal texts only when both are empty; the pattern's entry is kept because
    // locate would lose its place.
    if (pat != found.end() && pat->second.Text == *text) {
      out[name] = pat->second;
      continue;
    }
    std::string path;
    for (const auto& f : X.Fields) {
      if (f.Name == name) path = f.Path;
    }
    auto [start, end] = locate(event, path, *text);
    out[name] = Value{*text, start, end};
  }
  return out;
}

base::Result<PreviewResult> Preview(const std::vector<std::string>& samples, const Labels* labels,
                                    double events_per_day, const Extraction& x) {
  if (samples.size() > kMaxSamples) return base::Fail(base::Error(fmt::format("at most {} sample events", kMaxSamples)));
  auto c = Prepare(x);
  if (!c) return base::Fail(std::move(c).error());
  PreviewResult r;
  r.Total = static_cast<int64_t>(samples.size());
  r.SearchTime = c->rules;
  for (const auto& p : c->rules.Extract) r.Explain.push_back(Explain(p));

  std::set<int64_t> negatives;
  std::map<std::pair<std::string, int64_t>, Example> expected;
  std::map<std::pair<std::string, int64_t>, std::vector<std::string>> wrong;
  // Has to be checked before textOf, which indexes samples and would go out of range on a bad
  // example.
  auto counts = [&](const Example& e) {
    return e.Event >= 0 && e.Event < r.Total && e.Start >= 0 && e.End >= e.Start &&
           e.End <= static_cast<int64_t>(samples[e.Event].size());
  };
  auto textOf = [&](const Example& e) { return samples[e.Event].substr(e.Start, e.End - e.Start); };
  if (labels) {
    for (int64_t n : labels->Negatives) negatives.insert(n);
    for (const auto& f : labels->Fields) {
      for (const auto& e : f.Examples) {
        // One example per field and event: a later one replaces an earlier one, whereas wrong
        // texts are collected.
        if (counts(e)) expected[{f.Name, e.Event}] = e;
      }
      for (const auto& e : f.Wrong) {
        if (counts(e)) wrong[{f.Name, e.Event}].push_back(textOf(e));
      }
    }
  }

  std::vector<Tally> tallies;
  for (const auto& f : c->X.Fields) tallies.push_back(Tally{.stat = FieldStat{.Name = f.Name, .CIM = f.CIM}});
  for (int64_t i = 0; i < r.Total; ++i) {
    const std::string& sample = samples[i];
    const auto got = c->Apply(sample);
    EventResult ev;
    size_t found = 0;
    bool is_wrong = false;
    for (size_t k = 0; k < c->X.Fields.size(); ++k) {
      const std::string& name = c->X.Fields[k].Name;
      auto v = got.find(name);
      auto e = expected.find({name, i});
      const bool has_e = e != expected.end();
      if (v != got.end()) {
        Hit h{name, v->second.Text, v->second.Start, v->second.End, "ok"};
        // A find is wrong only if both place and text differ from the example, so the same text
        // elsewhere in the event is accepted.
        if (has_e && (v->second.Start != e->second.Start || v->second.End != e->second.End) &&
            v->second.Text != textOf(e->second)) {
          h.Status = "wrong";
        }
        // A text marked wrong is wrong even where it equals the expected one.
        if (auto w = wrong.find({name, i}); w != wrong.end() &&
                                           std::find(w->second.begin(), w->second.end(), v->second.Text) != w->second.end()) {
          h.Status = "wrong";
        }
        ev.Hits.push_back(h);
        if (h.Status == "wrong") {
          is_wrong = true;
          if (has_e) ev.Hits.push_back(Hit{name, textOf(e->second), e->second.Start, e->second.End, "expected"});
        }
        ++found;
        Tally& t = tallies[k];
        ++t.stat.Matched;
        if (v->second.Text.empty()) {
          ++t.stat.Empty;
        } else {
          ++t.counts[v->second.Text];
          if (!Numeric(v->second.Text)) t.numeric = false;
        }
      } else if (has_e) {
        ev.Hits.push_back(Hit{name, textOf(e->second), e->second.Start, e->second.End, "expected"});
        is_wrong = true;
      }
    }
    // Hits without a place (-1) come first, and on equal starts a found value stays ahead of its
    // expected one.
    std::stable_sort(ev.Hits.begin(), ev.Hits.end(), [](const Hit& a, const Hit& b) { return a.Start < b.Start; });
    // The order decides: a negative event is judged only by whether anything was found, and a
    // wrong value outranks match and partial.
    if (negatives.contains(i)) {
      ev.Status = found ? "unwanted" : "excluded";
    } else if (is_wrong) {
      ev.Status = "wrong";
    } else if (found == c->X.Fields.size()) {
      ev.Status = "match";
    } else if (found == 0) {
      ev.Status = "miss";
    } else {
      ev.Status = "partial";
    }
    // Counts events with at least one field found, including wrong and unwanted ones.
    if (found) ++r.Matched;
    ++r.Counts[ev.Status];
    r.Events.push_back(std::move(ev));
  }

  for (auto& t : tallies) {
    FieldStat& s = t.stat;
    s.Rate = r.Total ? static_cast<double>(s.Matched) / static_cast<double>(r.Total) : 0;
    s.Distinct = static_cast<int64_t>(t.counts.size());
    // Needs at least one non-empty value; empty ones do not count against it.
    s.Numeric = t.numeric && s.Matched != s.Empty;
    std::vector<ValueCount> pairs;
    for (const auto& [text, n] : t.counts) pairs.push_back(ValueCount{text, n});  // ascending text
    // Being stable, the sort leaves equal counts in ascending text order.
    std::stable_sort(pairs.begin(), pairs.end(), [](const ValueCount& a, const ValueCount& b) { return a.Count > b.Count; });
    if (s.CIM.empty()) {
      std::vector<std::string> top;
      for (size_t i = 0; i < pairs.size() && i < 50; ++i) top.push_back(pairs[i].Value);
      s.Suggest = SuggestCIM(s.Name, top);
    }
    // Cut only now, because the suggestions above draw on up to 50 values.
    if (pairs.size() > 10) pairs.resize(10);
    s.Top = std::move(pairs);
    r.Fields.push_back(std::move(s));
  }
  r.Cost = EstimateCost(*c, samples, events_per_day);
  return r;
}

}  // namespace orvanel::extract
