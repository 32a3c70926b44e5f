// The apps the executable carries (the folder builtin/), loaded once per
// process. A file that does not load is reported while the others stay usable.
//
//   auto [list, err] = apps::Builtins();
//   if (auto app = apps::Builtin("okta")) ...
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/apps/app.h"
#include "internal/base/error.h"

namespace orvanel::apps {

struct BuiltinSet {
  std::vector<App> Apps;  // sorted by name; shared, read-only
  std::optional<base::Error> Err;
};

const BuiltinSet& Builtins();
const App* Builtin(std::string_view name);

// The loader over any files (name, content) in folder order.
BuiltinSet loadBuiltins(const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace orvanel::apps
