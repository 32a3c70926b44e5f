// The secret scan: every exported tree is checked before it is committed, and
// the first file that looks as if it held a secret refuses the whole commit.
// The refusal names the file and the kind of secret, never the value.
//
//   if (auto refused = confgit::Scan(tree)) return Fail(refused->Error());
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/confgit/export.h"
#include "internal/json/json.h"

namespace orvanel::confgit {

struct SecretError {
  std::string Path;
  std::string Rule;
  // "secret check: <path> holds <rule>; the commit is refused"
  std::string Error() const;
};

// Files in path order; the first refusal, or none.
std::optional<SecretError> Scan(const Tree& tree);
std::optional<SecretError> scanFile(std::string_view path, std::string_view data);
// The first member under a secret name holding a UUID-shaped text, or "".
std::string secretValue(std::string_view name, const json::Value& value);

}  // namespace orvanel::confgit
