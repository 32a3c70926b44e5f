// The configuration history's file format: Export turns the state store's
// configuration documents into a Tree of files (relative path to bytes), with
// secrets, run state and authorship left out, every JSON file normalized and
// identifiers percent-encoded into file names. It reads raw documents and
// writes nothing; the whole export fails on the first problem.
//
//   auto tree = confgit::Export(store);
//   if (!tree) return Wrap(tree.error(), "export");
//   for (const auto& path : tree->Paths()) ... tree->files.at(path) ...
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/json.h"
#include "internal/state/store.h"

namespace orvanel::confgit {

// A member holding an array whose object elements lose some inner members.
using NestedRemoval = std::pair<std::string, std::vector<std::string>>;

struct Tree {
  std::map<std::string, std::string> files;

  // The paths in byte order.
  std::vector<std::string> Paths() const;

  // One domain's objects as folder/<encoded key>.json; a missing key or one
  // given twice fails.
  base::Status objects(std::string_view folder, std::string_view key, std::vector<json::Value> list,
                       const std::vector<NestedRemoval>& nested,
                       const std::vector<std::string>& drop);
  base::Status lookups(state::Store& store);
  base::Status macros(state::Store& store);
  base::Status detections(state::Store& store);
  base::Status baselines(state::Store& store);
  base::Status inbox(state::Store& store);
  base::Status intel(state::Store& store);
  base::Status vulns(state::Store& store);
};

base::Result<Tree> Export(state::Store& store);

// The export kept from one commit to the next: ExportInto changes its tree in
// place to what Export would give now and notes the paths that changed. Each
// object of an array document is kept by its text with the file it gave, so
// only objects whose text changed are parsed and written out again. Every
// document is still read whole each time: nothing is trusted but its bytes.
class ExportCache {
 public:
  ExportCache();
  ~ExportCache();
  ExportCache(ExportCache&&) noexcept;
  ExportCache& operator=(ExportCache&&) noexcept;

  // The tree as of the last export that succeeded; after a failed one, a
  // mix of old and new that only the next export may use.
  const Tree& tree() const;
  // Paths whose file changed, came or went since the last forget(), failed
  // exports included.
  const std::set<std::string>& changed() const;
  void forget();

  struct State;

 private:
  friend base::Status ExportInto(state::Store& store, ExportCache* cache);
  std::unique_ptr<State> state_;
};

base::Status ExportInto(state::Store& store, ExportCache* cache);

// Two-space indent, sorted keys, no HTML escaping, one final newline.
base::Result<std::string> Normalize(const json::Value& value);

std::string EncodeName(std::string_view name);
base::Result<std::string> DecodeName(std::string_view name);

// A document holding an array of objects; missing or blank gives an empty list.
base::Result<std::vector<json::Value>> readArray(state::Store& store, std::string_view name);
// A document holding one object; missing, blank or null gives none.
base::Result<std::optional<json::Value>> readObject(state::Store& store, std::string_view name);
// The first JSON value of data, numbers kept as their text; the rest is not read.
base::Status decode(std::string_view data, json::Value* out);

// The fixed README.md of every tree.
std::string_view Readme();

}  // namespace orvanel::confgit
