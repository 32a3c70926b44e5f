// Streaming decoder of JSONCompactEachRowWithNamesAndTypes answers: the
// client feeds it the answer as it arrives. Kept apart from the client so the
// benchmark can run it over recorded answers.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/ch/client.h"

namespace orvanel::ch {

class Decoder {
 public:
  // byte_cap > 0: stop once the bytes consumed pass it; the row that passed is dropped.
  explicit Decoder(int64_t byte_cap = 0);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The next bytes of the answer. False when reading should stop: the cap was
  // passed or the answer does not decode (Finish tells which).
  bool Feed(std::string_view chunk);
  // The end of the answer. The error of a failed Feed, "ClickHouse response had
  // no header", or the result.
  base::Result<Result> Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Converts the text of one answer value for a column of ClickHouse type
// `type` (exposed for tests): times in DateTime and Date columns, floats in
// Float columns.
Value ConvertText(std::string text, std::string_view type);

}  // namespace orvanel::ch
