#include "internal/saved/records.h"

namespace orvanel::saved {

base::Error Skip(std::string reason) {
  base::Error e(kErrSkipped, reason);
  auto d = std::make_shared<SkipError>();
  d->Reason = std::move(reason);
  e.Attach(std::move(d));
  return e;
}

const SkipError* AsSkipError(const base::Error& err) {
  if (!err.Is(kErrSkipped)) return nullptr;
  return err.As<SkipError>();
}

base::Result<std::string> MarshalAlertJSON(const Payload& p) {
  // Result values may be objects decoded in any order; records keep theirs.
  Payload sorted = p;
  for (auto& row : sorted.Results) {
    for (auto& [k, v] : row) json::SortKeys(&v);
  }
  return json::Marshal(sorted, json::EncodeOptions{.escape_html = true});
}

}  // namespace orvanel::saved
