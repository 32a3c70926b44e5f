/*
 * Flattens left-nested binary operations into a list with a loop, and ranks operators so that a
 * run can stop where the level changes.
 */
#include "internal/spl/chain.h"

#include <algorithm>

namespace orvanel::spl {

namespace {

template <typename Follow>
ChainView Walk(const Binary& outer, Follow follow) {
  ChainView v;
  const Binary* b = &outer;
  while (true) {
    // Links are gathered from the outermost node inwards, so a + b - c yields - and then +; the
    // reverse below restores evaluation order.
    v.links.push_back({b, b->R.get()});
    const Binary* l = b->L ? b->L->As<Binary>() : nullptr;
    if (l == nullptr || !follow(*l, *b)) break;
    b = l;
  }
  v.first = b->L.get();
  std::reverse(v.links.begin(), v.links.end());
  return v;
}

}  // namespace

ChainView LeftChain(const Binary& outer) {
  return Walk(outer, [](const Binary&, const Binary&) { return true; });
}

ChainView LeftChainSameLevel(const Binary& outer) {
  return Walk(outer, [](const Binary& l, const Binary& b) { return SameLevel(l.Op, b.Op); });
}

int PrintLevel(std::string_view op) {
  if (op == "OR") return 1;
  if (op == "AND") return 2;
  if (op == ".") return 3;
  if (op == "+" || op == "-") return 4;
  if (op == "*" || op == "/" || op == "%") return 5;
  return 0;
}

bool SameLevel(std::string_view a, std::string_view b) {
  const int l = PrintLevel(a);
  // Level 0 does not match even itself, so comparisons do not form a run.
  return l != 0 && l == PrintLevel(b);
}

}  // namespace orvanel::spl
