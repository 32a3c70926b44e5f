// Pieces of the expander that validation and the tests use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orvanel::macro {

// A piece of query text: literal text, or the inside of a backtick pair.
struct Segment {
  std::string_view text;
  bool call = false;

  friend bool operator==(const Segment&, const Segment&) = default;
};

// Splits text into literal text and calls; backticks inside double quotes are
// literal. An unpaired backtick is an error.
base::Result<std::vector<Segment>> segments(std::string_view text);

struct Call {
  std::string name;  // lower-cased
  std::vector<std::string> args;

  std::string ID() const;
};

// Reads `name` or `name(a, b)` (the text between the backticks).
base::Result<Call> parseCall(std::string_view text);

// Identity of a name with n arguments: "name" or "name(n)".
std::string Identity(std::string_view name, size_t n);

}  // namespace orvanel::macro
