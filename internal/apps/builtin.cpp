/*
 * Reads the app files carried in the executable through Parse, keeps those that pass, sorted by
 * name, and finds them by exact name. The first call to Builtins does the loading; later calls
 * share the result.
 */
#include "internal/apps/builtin.h"

#include <algorithm>

#include "embedded/apps_builtin.h"

namespace orvanel::apps {

BuiltinSet loadBuiltins(const std::vector<std::pair<std::string, std::string>>& files) {
  BuiltinSet out;
  for (const auto& [name, data] : files) {
    if (!name.ends_with(".json")) continue;
    // The empty engine version leaves requires uncompared here.
    auto app = Parse(data, "");
    if (!app) {
      // With several bad files, Err holds the last one in file order.
      out.Err = app.error().Wrapped(fmt::format("built-in {}", name));
      continue;
    }
    out.Apps.push_back(std::move(*app));
  }
  std::sort(out.Apps.begin(), out.Apps.end(), [](const App& a, const App& b) { return a.Name < b.Name; });
  return out;
}

const BuiltinSet& Builtins() {
  static const BuiltinSet set = [] {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& f : builtin_files::All()) {
      std::string_view path = f.path;
      if (path.find('/') != std::string_view::npos) continue;  // the folder itself, not below it
      files.emplace_back(std::string(path), std::string(f.data));
    }
    return loadBuiltins(files);
  }();
  return set;
}

// The pointer leads into the shared static set, so the caller does not own it.
const App* Builtin(std::string_view name) {
  for (const auto& a : Builtins().Apps) {
    if (a.Name == name) return &a;
  }
  return nullptr;
}

}  // namespace orvanel::apps
