/*
 * Brings a macro into its stored form and checks it. Validate first trims and lower-cases in
 * place, then tests name, arguments, texts and finally how the definition uses them, stopping at
 * the first failure. The name rules here match what the call parser reads after lower-casing, so a
 * valid name can be written in a call. ID builds on the same Identity that calls use, which is how
 * the two meet in the expander's table.
 */
#include "internal/macro/macro.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/macro/internal_expand.h"

namespace orvanel::macro {
namespace {

bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// ^[a-z0-9_][a-z0-9_.-]{0,63}$
bool GoodName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  if (!Lower(s[0]) && !Digit(s[0]) && s[0] != '_') return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) {
    return Lower(c) || Digit(c) || c == '_' || c == '.' || c == '-';
  });
}

// ^[a-z_][a-z0-9_]{0,31}$
bool GoodArg(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  if (!Lower(s[0]) && s[0] != '_') return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [](char c) { return Lower(c) || Digit(c) || c == '_'; });
}

}  // namespace

base::Error ValidationError(std::string msg) { return base::Error(kErrValidation, std::move(msg)); }

// Depends on Name as it stands, so take it after Validate: " Src" and "src" differ before.
std::string Macro::ID() const { return Identity(Name, Args.size()); }

base::Status Macro::Validate() {
  auto invalid = [](std::string msg) { return std::unexpected(ValidationError(std::move(msg))); };
  // The caller's macro is changed even when a later check fails; Args alone is replaced only after
  // every argument has passed.
  Name = base::ToLower(base::TrimSpace(Name));
  Definition = std::string(base::TrimSpace(Definition));
  Description = std::string(base::TrimSpace(Description));
  if (!GoodName(Name)) {
    return invalid(fmt::format(
        "name {}: lower-case letters, digits, dots, dashes and underscores, up to 64",
        base::Quote(Name)));
  }
  if (Args.size() > static_cast<size_t>(kMaxArgs)) {
    return invalid(fmt::format("at most {} arguments", kMaxArgs));
  }
  std::vector<std::string> args;
  for (const std::string& raw : Args) {
    std::string a = base::ToLower(base::TrimSpace(raw));
    if (!GoodArg(a)) {
      return invalid(fmt::format(
          "argument {}: a lower-case letter or underscore, then letters, digits and underscores, "
          "up to 32",
          base::Quote(a)));
    }
    // Compared after normalising, so "a" and " A" clash.
    if (std::find(args.begin(), args.end(), a) != args.end()) {
      return invalid(fmt::format("argument {} twice", base::Quote(a)));
    }
    args.push_back(std::move(a));
  }
  Args = std::move(args);
  if (Definition.empty()) return invalid("a definition is required");
  if (Definition.size() > kMaxDefinitionBytes) {
    return invalid(fmt::format("the definition is longer than {} characters", kMaxDefinitionBytes));
  }
  if (Description.size() > kMaxDescriptionBytes) {
    return invalid(
        fmt::format("the description is longer than {} characters", kMaxDescriptionBytes));
  }
  for (const std::string& a : Args) {
    if (Definition.find("$" + a + "$") == std::string::npos) {
      return invalid(fmt::format("the definition does not use the argument {} (as ${}$)", a, a));
    }
  }
  // Only the pairing of backticks is checked. A call to a macro that does not exist passes, so
  // macros can be saved in any order; expansion reports unknown names.
  if (auto segs = segments(Definition); !segs) {
    return invalid(fmt::format("definition: {}", segs.error().message()));
  }
  return base::kOk;
}

}  // namespace orvanel::macro
