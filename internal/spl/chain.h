// Reading a chain of binary operations without recursion. The parser builds
// a op1 b op2 c as left-nested Binary nodes, ((a op1 b) op2 c), and a chain
// opens no nesting level, so its length is bounded only by the query size:
// a walker that recursed down the left operands could exhaust the stack.
// Walk the links instead and recurse only into the right operands.
//
//   ChainView v = LeftChain(outer);
//   Value acc = Eval(v.first);
//   for (const ChainLink& l : v.links) acc = Apply(l.node->Op, acc, Eval(l.right));
#pragma once

#include <vector>

#include "internal/spl/ast.h"

namespace orvanel::spl {

struct ChainLink {
  const Binary* node;  // node->Op is the operator, node->L everything before it
  const Expr* right;   // node->R.get(); may be null in trees built by code
};

struct ChainView {
  const Expr* first;              // the leftmost operand; may be null
  std::vector<ChainLink> links;   // in evaluation order: the innermost node first
};

// Follows every left operand that is a Binary, whatever its operator.
ChainView LeftChain(const Binary& outer);
// Stops at a left operand whose operator is of another printed precedence
// level (PrintLevel), or at any left operand of a comparison: the links are
// one flat run such as a + b - c, and first may itself be a Binary.
ChainView LeftChainSameLevel(const Binary& outer);

// The printer's precedence level of an operator: "OR" 1, "AND" 2, "." 3,
// "+" and "-" 4, "*", "/" and "%" 5, anything else (comparisons, LIKE) 0.
int PrintLevel(std::string_view op);
// Both operators of one non-zero level.
bool SameLevel(std::string_view a, std::string_view b);

}  // namespace orvanel::spl
