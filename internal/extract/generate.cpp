/*
 * Writes candidate extraction regexes from highlighted examples, scores them and returns the best
 * few. Generate checks the input, sorts the fields by where they stand in the events, and lets the
 * generator combine five ways of finding a value with four ways of matching it. Patterns that
 * repeat or do not compile are dropped before ranking. The checks must come first, since later
 * steps index samples by the examples' event numbers, and order must run before candidates, since
 * build reads the sorted fields.
 */
#include "internal/extract/generate.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/text.h"
#include "internal/extract/classes.h"
#include "internal/extract/model.h"

namespace orvanel::extract {

namespace {

// Indexed by the context number c of candidates; the order must stay in step with the numbers
// context switches on.
const char* const kContexts[] = {"the word before each value", "the two words before each value",
                                 "the three words before each value", "the punctuation around each value",
                                 "the event's layout from its start"};
// Indexed by the class number k that build hands to valueClass.
const char* const kClasses[] = {"values by their type", "values by the characters the examples use",
                                "values up to the character that follows them", "values up to the text that follows them"};
constexpr size_t kKeep = 8;

base::Error Refuse(std::string sentence) { return base::Error(std::move(sentence)); }

// Returns the first problem found. What it accepts is what the generator relies on: at least one
// sample, at least one field, an example for each field, and offsets inside their events.
base::Status Check(const std::vector<std::string>& samples, const std::vector<FieldExamples>& fields,
                   const std::vector<int64_t>& negatives) {
  if (samples.empty()) return base::Fail(Refuse("no sample events"));
  if (fields.empty()) return base::Fail(Refuse("highlight a value and name it"));
  const int64_t n = static_cast<int64_t>(samples.size());
  std::set<std::string> seen;
  // The event number is tested before samples is indexed, and the short circuit depends on that
  // order. End is exclusive and may equal the event's size; an empty range is refused.
  auto inside = [&](const Example& e) {
    return e.Event >= 0 && e.Event < n && e.Start >= 0 && e.Start < e.End &&
           e.End <= static_cast<int64_t>(samples[e.Event].size());
  };
  for (const auto& f : fields) {
    if (!ValidFieldName(f.Name) || f.Name[0] == '_' || Reserved(f.Name)) {
      return base::Fail(Refuse(fmt::format(
          "{} cannot be a field's name: a letter, then letters, digits and underscores, not one every event has",
          base::Quote(f.Name))));
    }
    if (!seen.insert(f.Name).second) return base::Fail(Refuse(fmt::format("the field {} is named twice", f.Name)));
    if (f.Examples.empty()) {
      return base::Fail(Refuse(fmt::format("the field {} has no example: highlight its value in an event", f.Name)));
    }
    for (const auto* list : {&f.Examples, &f.Wrong}) {
      for (const auto& e : *list) {
        if (!inside(e)) return base::Fail(Refuse(fmt::format("an example of {} is outside its event", f.Name)));
      }
    }
  }
  for (int64_t i : negatives) {
    if (i < 0 || i >= n) return base::Fail(Refuse("an event marked \"should not match\" is not among the samples"));
  }
  // Holds pointers to the names in fields, which stays unchanged during the loop. Wrong examples
  // take no part in the overlap test.
  std::vector<std::pair<const std::string*, Example>> before;
  for (const auto& f : fields) {
    for (const auto& e : f.Examples) {
      for (const auto& [name, p] : before) {
        // Half-open ranges that touch do not overlap: 3 to 7 and 7 to 9 pass, since 7 < 7 is
        // false, while 3 to 7 and 6 to 9 are refused. This also holds between two examples of one
        // field.
        if (p.Event == e.Event && p.Start < e.End && e.Start < p.End) {
          return base::Fail(Refuse(fmt::format("the examples of {} and {} overlap", *name, f.Name)));
        }
      }
      before.emplace_back(&f.Name, e);
    }
  }
  return base::kOk;
}

}  // namespace

// Sorts by position in the event with the most examples, then compiles a full-match regex of the
// shape of each field's values; a null entry in shapes means that it did not compile.
void generator::order() {
  std::vector<int64_t> count(samples.size());
  for (const auto& f : fields) {
    for (const auto& e : f.Examples) ++count[e.Event];
  }
  const int64_t ref = std::max_element(count.begin(), count.end()) - count.begin();  // the first of the highest
  auto length = [&](int64_t event) { return static_cast<double>(std::max<size_t>(samples[event].size(), 1)); };
  std::vector<std::pair<double, size_t>> keys;
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& ex = fields[i].Examples;
    auto in_ref = std::find_if(ex.begin(), ex.end(), [&](const Example& e) { return e.Event == ref; });
    // A field without an example in the reference event is placed by its first one. Dividing by
    // the event's length makes the two comparable: byte 20 of 80 gives 0.25 and sorts before byte
    // 30 of 100 at 0.3.
    const Example& e = in_ref != ex.end() ? *in_ref : ex.front();
    keys.emplace_back(static_cast<double>(e.Start) / length(e.Event), i);
  }
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ordered.clear();
  for (const auto& [key, i] : keys) ordered.push_back(fields[i]);
  for (const auto& f : ordered) {
    auto re = std::make_shared<RE2>("^(?:" + shapeClass(valuesOf(f)) + ")$", RE2::Quiet);
    shapes[f.Name] = re->ok() ? re : nullptr;
  }
}

// Numbers 0 to 2 ask leftContext for one to three words. With 4, the layout prefix serves the
// first field and later ones fall back to a single word.
Context generator::context(size_t i, int number) {
  switch (number) {
    case 3: return punctContext(i);
    case 4:
      if (i == 0) return {layoutPrefix(), true, false};
      return leftContext(i, 1);
    default: return leftContext(i, number + 1);
  }
}

// Builds left to right, one context ahead, because the class of a value may depend on what follows
// it. Returns nullopt when this combination gives no usable pattern.
std::optional<std::string> generator::build(int c, int k, bool tail) {
  if (c == 3 && !tail) return std::nullopt;
  const size_t n = ordered.size();
  bool requested = false;
  std::string out;
  Context ctx = context(0, c);
  for (size_t i = 0; i < n; ++i) {
    const FieldExamples& f = ordered[i];
    // With neither text nor an anchor before it, the first value could start anywhere.
    if (i == 0 && c != 4 && ctx.text.empty() && !ctx.anchored) return std::nullopt;
    if (i == 0 && c == 4) {
      out += ctx.text;
    } else if (ctx.anchored) {
      out += "^" + ctx.text;
    } else if (i == 0 || ctx.adjacent) {
      out += ctx.text;
    } else {
      // Skips lazily, so the search stops at the nearest place where the next context fits.
      out += ".*?" + ctx.text;
    }
    Context next;
    bool next_adjacent = false;
    if (i + 1 < n) {
      next = context(i + 1, c);
      next_adjacent = next.adjacent && !next.text.empty();
    }
    std::string right;
    // Punctuation needs a closing literal after a value too, unless the next field's adjacent
    // context already supplies the text between them.
    if (tail && (i + 1 == n || (c == 3 && !next_adjacent))) {
      right = rightLiteral(f);
      if (right.empty()) return std::nullopt;
    }
    const bool followed = next_adjacent || !right.empty();
    auto [cls, fits] = valueClass(f, k, followed);
    if (fits) {
      requested = true;
    } else {
      // A field the requested class does not fit takes the first of classes 0 to 2 that does, so
      // one awkward field does not lose the whole pattern.
      for (int other = 0; other <= 2 && !fits; ++other) std::tie(cls, fits) = valueClass(f, other, false);
      if (!fits) return std::nullopt;
    }
    out += "(?<" + f.Name + ">" + cls + ")" + right;
    ctx = std::move(next);
  }
  // If every field fell back, the pattern would not use class k at all and its description would
  // be wrong.
  if (!requested) return std::nullopt;
  return out;
}

// Tries 40 combinations, of which the four for punctuation without a tail are refused at once. The
// order matters: it becomes the rank that breaks ties in Generate.
std::vector<candidate> generator::candidates() {
  std::vector<candidate> out;
  for (int c = 0; c < 5; ++c) {
    for (int k = 0; k < 4; ++k) {
      for (bool tail : {false, true}) {
        auto re = build(c, k, tail);
        if (!re) continue;
        std::string how = fmt::format("Anchored on {}, {}", kContexts[c], kClasses[k]);
        if (tail && c != 3) how += ", and the text after the last one";
        out.push_back(candidate{std::move(*re), how + "."});
      }
    }
  }
  return out;
}

base::Result<GenerateResult> Generate(const std::vector<std::string>& samples, const std::vector<FieldExamples>& fields,
                                      const std::vector<int64_t>& negatives) {
  ORV_CHECK(Check(samples, fields, negatives));
  generator g{.samples = samples, .fields = fields, .negatives = negatives};
  g.order();
  auto cands = g.candidates();
  if (cands.empty()) return base::Fail(Refuse("no regex could be written from these examples"));
  GenerateResult r;
  std::set<std::string> seen;
  for (auto& c : cands) {
    // The first of two equal patterns wins, and with it its description. The set keeps its own
    // copy, so moving c.re later is harmless.
    if (!seen.insert(c.re).second) continue;
    auto re = Compile(c.re);
    if (!re) continue;
    Alternative a{.Regex = std::move(c.re), .How = std::move(c.how), .Score = g.score(**re)};
    a.rank = static_cast<int64_t>(r.Alternatives.size());
    r.Alternatives.push_back(std::move(a));
  }
  // Fewer violations outweigh everything else: a pattern with 0 violations and 2 examples comes
  // before one with 1 and 5. Cutting to kKeep has to wait until after this sort.
  std::stable_sort(r.Alternatives.begin(), r.Alternatives.end(), [](const Alternative& a, const Alternative& b) {
    if (a.Score.Violations != b.Score.Violations) return a.Score.Violations < b.Score.Violations;
    if (a.Score.Examples != b.Score.Examples) return a.Score.Examples > b.Score.Examples;
    if (a.Score.Correct != b.Score.Correct) return a.Score.Correct > b.Score.Correct;
    if (a.Score.Odd != b.Score.Odd) return a.Score.Odd < b.Score.Odd;
    return a.rank < b.rank;
  });
  if (r.Alternatives.size() > kKeep) r.Alternatives.resize(kKeep);
  for (const auto& f : g.ordered) r.Order.push_back(f.Name);
  if (!r.Alternatives.empty()) {
    r.Alternatives[0].Best = true;
    // Violations are the first sort key, so if the best alternative has one, the others do too.
    if (r.Alternatives[0].Score.Violations > 0) {
      r.Note = "No regex gets every example right: check the examples, mark another value of the field, or write the "
               "regex by hand.";
    }
  }
  return r;
}

}  // namespace orvanel::extract
