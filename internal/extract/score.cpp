/*
 * Runs a compiled pattern once over each sample event and counts how its captures agree with the
 * marks. The first pass keeps the groups of each event. The next compares them with the examples
 * and wrong marks of each field, then come the negative events, and last the matched events that
 * carry no mark. The last pass reads the per-event counts filled by the field pass, so this order
 * must stay.
 */
#include "internal/extract/score.h"

#include <set>

#include <re2/re2.h>

#include "internal/extract/generate.h"

namespace orvanel::extract {

Score generator::score(const re2::RE2& re) const {
  Score s;
  const int64_t n = static_cast<int64_t>(samples.size());
  s.Samples = n;
  const int groups = re.NumberOfCapturingGroups() + 1;
  const auto& names = re.NamedCapturingGroups();
  std::vector<std::vector<re2::StringPiece>> m(n);
  std::vector<bool> matched(n);
  for (int64_t i = 0; i < n; ++i) {
    m[i].resize(groups);
    matched[i] = re.Match(samples[i], 0, samples[i].size(), RE2::UNANCHORED, m[i].data(), groups);
    s.Matched += matched[i];
  }
  // The group of a field in event i, when it took part in the match.
  auto group = [&](const std::string& field, int64_t i) -> std::optional<re2::StringPiece> {
    auto it = names.find(field);
    if (it == names.end() || !matched[i] || m[i][it->second].data() == nullptr) return std::nullopt;
    return m[i][it->second];
  };
  std::vector<int64_t> examples(n), exact(n);
  std::vector<bool> labelled(n);
  for (const auto& f : ordered) {
    for (const auto& e : f.Examples) {
      ++s.ExamplesTotal;
      ++examples[e.Event];
      labelled[e.Event] = true;
      auto g = group(f.Name, e.Event);
      // The group points into the sample's own bytes, so the pointer difference is the byte offset
      // of the capture.
      const int64_t start = g ? g->data() - samples[e.Event].data() : -1;
      if (g && start == e.Start && start + static_cast<int64_t>(g->size()) == e.End) {
        ++s.Examples;
        ++exact[e.Event];
      } else {
        ++s.Violations;
      }
    }
    for (const auto& w : f.Wrong) {
      labelled[w.Event] = true;
      auto g = group(f.Name, w.Event);
      // A wrong mark is compared by text, not by offset, unlike an example.
      if (g && std::string_view(g->data(), g->size()) == std::string_view(samples[w.Event]).substr(w.Start, w.End - w.Start)) {
        ++s.Violations;
      }
    }
  }
  // A set, so an event listed twice as negative counts once.
  const std::set<int64_t> negative(negatives.begin(), negatives.end());
  for (int64_t i : negative) {
    if (matched[i]) ++s.Violations;
    else ++s.Correct;
  }
  for (int64_t i = 0; i < n; ++i) {
    // Without the test for more than zero, an event with no examples would pass as 0 == 0.
    if (examples[i] > 0 && exact[i] == examples[i] && !negative.contains(i)) ++s.Correct;
    if (labelled[i] || negative.contains(i) || !matched[i]) continue;
    bool plausible = true;
    for (const auto& f : ordered) {
      auto g = group(f.Name, i);
      auto shape = shapes.find(f.Name);
      // One field without a capture or a known shape is enough to make the event odd.
      if (!g || shape == shapes.end() || !shape->second || !RE2::FullMatch(*g, *shape->second)) {
        plausible = false;
        break;
      }
    }
    if (plausible) {
      ++s.Plausible;
      ++s.Correct;
    } else {
      ++s.Odd;
    }
  }
  return s;
}

}  // namespace orvanel::extract
