// Files carried inside the executable. Each embedded tree gets a generated
// "embedded/<name>.h" with Find(path) and All(), paths relative to its root,
// "/"-separated, sorted.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace orvanel::base {

struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

}  // namespace orvanel::base
