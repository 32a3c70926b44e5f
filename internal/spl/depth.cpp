// CheckDepth: the nesting check of a built tree, with an explicit stack so
// that it cannot exhaust the stack itself.
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "internal/spl/parse.h"

namespace orvanel::spl {

base::Status CheckDepth(const Node& root) {
  struct Item {
    const Node* node;
    int depth;
  };
  const bool root_counts = root.OpensLevel() && dynamic_cast<const Pipeline*>(&root) == nullptr;
  std::vector<Item> stack{{&root, root_counts ? 1 : 0}};
  // The largest depth each node was walked at, so shared subtrees cost one walk.
  absl::flat_hash_map<const Node*, int> seen;
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    if (it.depth > kMaxDepth) {
      ParseError pe;
      pe.Msg = NestingMessage();
      return std::unexpected(MakeParseError(std::move(pe)));
    }
    auto [pos, inserted] = seen.try_emplace(it.node, it.depth);
    if (!inserted) {
      if (pos->second >= it.depth) continue;
      pos->second = it.depth;
    }
    it.node->ForEachChild([&](const Node& c) {
      stack.push_back({&c, it.depth + (c.OpensLevel() ? 1 : 0)});
    });
  }
  return base::kOk;
}

}  // namespace orvanel::spl
