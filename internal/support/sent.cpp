/*
 * Keeps the list of sent cases as one JSON document: recording reads the old list, puts the new
 * case in front and writes the result back, while reading turns a missing document into an empty
 * list.
 */
#include "internal/support/sent.h"

#include "internal/state/json_helpers.h"

namespace orvanel::support {

std::vector<SentCase> PrependSent(std::vector<SentCase> list, SentCase c) {
  list.insert(list.begin(), std::move(c));
  // The newest are in front, so resizing drops the oldest: with 50 stored, the new case pushes out
  // the last.
  if (list.size() > kSentMax) list.resize(kSentMax);
  return list;
}

base::Result<std::vector<SentCase>> ReadSent(state::Store& store) {
  auto doc = store.Read(kSentDoc);
  if (!doc) {
    if (base::Is(doc.error(), state::kErrNoSuchDocument)) return std::vector<SentCase>{};
    return base::Fail(std::move(doc).error());
  }
  std::vector<SentCase> list;
  if (auto st = json::Unmarshal(doc->data, &list); !st) {
    return base::Wrapf(std::move(st).error(), "{} is not valid JSON", kSentDoc);
  }
  return list;
}

base::Status RecordSent(state::Store& store, const SentCase& c) {
  return state::Update(store, kSentDoc,
                       [&](const std::optional<std::string>& old) -> base::Result<std::optional<std::string>> {
                         std::vector<SentCase> list;
                         // A failed parse may have filled part of the list, so it is cleared.
                         if (old && !old->empty() && !json::Unmarshal(*old, &list)) list.clear();
                         return ORV_TRY(state::Marshal(PrependSent(std::move(list), c)));
                       });
}

}  // namespace orvanel::support
