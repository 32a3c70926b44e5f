/*
 * Wrapping rewrites only the message of an Error, so the kinds and details stay with it through
 * any number of layers.
 */
#include "internal/base/error.h"

#include <algorithm>

namespace orvanel::base {

Error Error::Wrapped(std::string_view context) const& {
  Error e = *this;
  return std::move(e).Wrapped(context);
}

Error Error::Wrapped(std::string_view context) && {
  std::string m;
  // The 2 is for the ": " between them.
  m.reserve(context.size() + 2 + message_.size());
  m.append(context).append(": ").append(message_);
  message_ = std::move(m);
  return std::move(*this);
}

Error Error::WithMessage(std::string message) const {
  Error e = *this;
  e.message_ = std::move(message);
  return e;
}

Error& Error::Add(const Kind& kind) {
  // A kind is held once, however often it is added.
  if (!Is(kind)) kinds_.push_back(&kind);
  return *this;
}

Error& Error::Attach(std::shared_ptr<const Detail> detail) {
  details_.push_back(std::move(detail));
  return *this;
}

bool Error::Is(const Kind& kind) const {
  // Compares addresses, so two kinds with equal text still differ.
  return std::find(kinds_.begin(), kinds_.end(), &kind) != kinds_.end();
}

Category CategoryOf(const Error& err) {
  // Kinds are looked at in the order they were added; internal ones never hide a later one.
  for (const Kind* k : err.kinds()) {
    if (k->category != Category::kInternal) return k->category;
  }
  return Category::kInternal;
}

}  // namespace orvanel::base
