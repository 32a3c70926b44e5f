// The dashboards the program carries, read once from the embedded folder.
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "embedded/dashboard_builtin.h"
#include "internal/dashboard/dashboard.h"

namespace orvanel::dashboard {

namespace {

// loadBuiltins refuses an id without this prefix, which keeps built-in ids apart from those Slug
// makes for new dashboards.
constexpr std::string_view kPrefix = "orvanel-";

// A built-in file holds only the keys a record has: a misspelt key would
// otherwise vanish silently.
base::Status strictKeys(const json::Value& v) {
  ORV_CHECK(json::KnownKeys(v, {"id", "title", "description", "tags", "builtin", "reads", "owner", "private",
                                "shared_with", "folder", "earliest", "latest", "tz", "refresh_s", "inputs",
                                "searches", "panels", "reports", "created_at", "updated_at", "updated_by"}));
  // A missing key yields an empty temporary array, which the loop keeps alive, so there is nothing
  // to check.
  for (const auto& s : v.Find("searches") ? v.Find("searches")->items() : json::Value::Array{}) {
    ORV_CHECK(json::KnownKeys(s, {"id", "query", "earliest", "latest", "reuse_s"}));
  }
  for (const auto& p : v.Find("panels") ? v.Find("panels")->items() : json::Value::Array{}) {
    ORV_CHECK(json::KnownKeys(p, {"id", "title", "type", "base", "query", "earliest", "latest", "layout", "options"}));
    if (const json::Value* l = p.Find("layout")) ORV_CHECK(json::KnownKeys(*l, {"x", "y", "w", "h"}));
  }
  return base::kOk;
}

}  // namespace

// Files are visited in name order, and the first bad one ends the load with its name in the error.
base::Result<std::vector<Dashboard>> loadBuiltins(const std::map<std::string, std::string_view>& files) {
  std::vector<Dashboard> out;
  for (const auto& [name, text] : files) {
    // The 8 is the length of "builtin/": builtin/x.json is read, builtin/a/x.json is skipped.
    if (!name.starts_with("builtin/") || !name.ends_with(".json") || name.find('/', 8) != std::string::npos) {
      continue;
    }
    Dashboard d;
    auto v = json::Parse(text);
    base::Status st = v ? strictKeys(*v) : base::Status(std::unexpected(v.error()));
    // st holds only if the text parsed, so *v is valid here.
    if (st) st = json::FromValue(*v, &d);
    if (!st) return std::unexpected(st.error().Wrapped(name));
    if (!d.ID.starts_with(kPrefix)) return base::Failf("{}: a built-in's id starts with {}", name, kPrefix);
    if (auto ok = d.Validate(); !ok) return std::unexpected(ok.error().Wrapped(name));
    // Set after decoding, so whatever the file says of these three fields is overwritten.
    d.Builtin = true;
    d.Owner = "orvanel";
    d.UpdatedBy.clear();
    out.push_back(std::move(d));
  }
  // Stable, so equal titles keep their file-name order.
  std::stable_sort(out.begin(), out.end(), [](const Dashboard& a, const Dashboard& b) { return a.Title < b.Title; });
  return out;
}

std::vector<Dashboard> Builtins() {
  static std::once_flag once;
  // Filled once under the flag and only read afterwards, so concurrent callers need no further
  // lock.
  static base::Result<std::vector<Dashboard>> loaded = std::vector<Dashboard>{};
  std::call_once(once, [] {
    std::map<std::string, std::string_view> files;
    // The folder name is put back because loadBuiltins skips names without it.
    for (const auto& f : builtin_files::All()) files.emplace("builtin/" + std::string(f.path), f.data);
    loaded = loadBuiltins(files);
  });
  // A failed load still completes call_once, so later calls throw the same error without a retry.
  if (!loaded) throw std::logic_error("built-in dashboards: " + loaded.error().message());
  std::vector<Dashboard> out;
  out.reserve(loaded->size());
  // Cloned so that a caller's edits do not reach the shared list.
  for (const auto& d : *loaded) out.push_back(d.clone());
  return out;
}

}  // namespace orvanel::dashboard
