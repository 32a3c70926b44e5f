// Errors that are one sentence of bad input, for packages whose
// ValidationError carries that sentence.
//
//   base::Error Invalid(std::string msg) { return base::Sentence<ValidationError>(kErrInvalid, std::move(msg)); }
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"

namespace orvanel::base {

// An error of kind k whose message is one sentence, carrying that sentence
// as a detail of type D (a package's ValidationError: a Detail with Msg), so
// a caller tells bad input from a failing store and answers the sentence.
template <typename D>
Error Sentence(const Kind& k, std::string msg) {
  Error e(k, msg);
  auto d = std::make_shared<D>();
  d->Msg = std::move(msg);
  e.Attach(std::move(d));
  return e;
}
// The D of a Sentence of kind k (also when wrapped), or null.
template <typename D>
const D* SentenceOf(const Error& err, const Kind& k) {
  return err.Is(k) ? err.template As<D>() : nullptr;
}

}  // namespace orvanel::base
