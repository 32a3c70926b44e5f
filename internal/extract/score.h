// How well a candidate pattern does on the sample events: exact captures,
// violated marks and what it does in events nobody labelled.
#pragma once

#include <cstdint>

#include "internal/json/json.h"

namespace orvanel::extract {

struct Score {
  int64_t Examples = 0;
  int64_t ExamplesTotal = 0;
  int64_t Violations = 0;
  int64_t Matched = 0;
  int64_t Plausible = 0;
  int64_t Odd = 0;
  int64_t Correct = 0;
  int64_t Samples = 0;
  bool operator==(const Score&) const = default;
};
ORV_JSON(Score, F("examples", &Score::Examples), F("examples_total", &Score::ExamplesTotal),
         F("violations", &Score::Violations), F("matched", &Score::Matched), F("plausible", &Score::Plausible),
         F("odd", &Score::Odd), F("correct", &Score::Correct), F("samples", &Score::Samples))

}  // namespace orvanel::extract
