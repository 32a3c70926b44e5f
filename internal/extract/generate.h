// Regular expressions written from values a user highlighted in sample
// events: up to forty ways of anchoring each value and describing its
// characters, one candidate each, scored against every sample and ranked.
// Pure computation over the request.
//
//   auto r = Generate(samples, {{.Name = "user", .Examples = {{0, 36, 39}}}}, {3});
//   r->Alternatives[0].Regex   // \buser=(?<user>[\w\-.]+)
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/extract/preview.h"
#include "internal/extract/score.h"
#include "internal/extract/tokens.h"

namespace orvanel::extract {

struct GenerateRequest {
  std::vector<std::string> Samples;
  std::vector<FieldExamples> Fields;
  std::vector<int64_t> Negatives;
  bool operator==(const GenerateRequest&) const = default;
};
ORV_JSON(GenerateRequest, F("samples", &GenerateRequest::Samples), F("fields", &GenerateRequest::Fields),
         F("negatives", &GenerateRequest::Negatives, kOmitEmpty))

struct Alternative {
  std::string Regex;
  std::string How;
  extract::Score Score;
  bool Best = false;
  int64_t rank = 0;  // place among the compiled candidates; not written
  bool operator==(const Alternative&) const = default;
};
ORV_JSON(Alternative, F("regex", &Alternative::Regex), F("how", &Alternative::How), F("score", &Alternative::Score),
         F("best", &Alternative::Best, kOmitEmpty))

struct GenerateResult {
  std::vector<Alternative> Alternatives;
  std::vector<std::string> Order;
  std::string Note;
  bool operator==(const GenerateResult&) const = default;
};
ORV_JSON(GenerateResult, F("alternatives", &GenerateResult::Alternatives), F("order", &GenerateResult::Order),
         F("note", &GenerateResult::Note, kOmitEmpty))

// A refusal is a plain error holding the sentence.
base::Result<GenerateResult> Generate(const std::vector<std::string>& samples, const std::vector<FieldExamples>& fields,
                                      const std::vector<int64_t>& negatives);

struct candidate {
  std::string re;
  std::string how;
};

// The text, and whether it reaches back to the previous value (adjacent) or
// to the start of the event (anchored) in every example.
struct Context {
  std::string text;
  bool adjacent = false;
  bool anchored = false;
};

// The working state of one call.
struct generator {
  std::vector<std::string> samples;
  std::vector<FieldExamples> fields;
  std::vector<int64_t> negatives;
  std::vector<FieldExamples> ordered;
  std::map<std::string, std::shared_ptr<const re2::RE2>> shapes;

  void order();
  std::vector<candidate> candidates();
  Context context(size_t i, int number);
  std::optional<std::string> build(int c, int k, bool tail);

  Context leftContext(size_t i, int words);
  Context punctContext(size_t i);
  std::string layoutPrefix();
  std::string rightLiteral(const FieldExamples& f);

  std::vector<std::string> valuesOf(const FieldExamples& f) const;
  // The fragment and whether it fits every value.
  std::pair<std::string, bool> valueClass(const FieldExamples& f, int k, bool followed);
  std::string delimitedClass(const FieldExamples& f);

  extract::Score score(const re2::RE2& re) const;

  // One example's gap tokens (nearest first) and whether it has an earlier value.
  struct Gap {
    std::vector<tok> tokens;
    bool earlier = false;
  };
  std::vector<Gap> gaps(size_t i) const;
};

}  // namespace orvanel::extract
