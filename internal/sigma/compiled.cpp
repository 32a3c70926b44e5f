/*
 * Settles the field names of a rule being converted and reduces its expression tree.
 * converter::field renames a name, checks it and gathers it in the sorted fields list. simplify
 * and Flatten call each other down the tree, so children are reduced before their parent. Equality
 * goes by content, not by pointer, and the order of children counts.
 */
#include "internal/sigma/compiled.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/sigma/correlation.h"

namespace orvanel::sigma {

bool IsEventField(std::string_view s) { return IsCountedField(s); }

expr Not(expr x) { return notE{std::make_shared<const expr>(std::move(x))}; }

bool operator==(const expr& a, const expr& b) {
  // The casts of b below are dereferenced untested; equal kinds are what makes them non-null.
  if (a.v.index() != b.v.index()) return false;
  if (auto* x = a.as<andE>()) return x->xs == b.as<andE>()->xs;
  if (auto* x = a.as<orE>()) return x->xs == b.as<orE>()->xs;
  if (auto* x = a.as<notE>()) return *x->x == *b.as<notE>()->x;
  if (a.as<badE>()) return true;
  return *a.as<leaf>() == *b.as<leaf>();
}

base::Result<std::string> converter::field(std::string_view name) {
  std::string out(name);  // the key of the lookups, then the name
  const auto& renames = row.Fields.get();
  // An empty rename counts as none. Renames do not chain: with a to b in the options and b to c in
  // the row, a gives b.
  if (auto it = o.Fields.find(out); it != o.Fields.end() && !it->second.empty()) {
    out = it->second;
  } else if (auto jt = renames.find(out); jt != renames.end() && !jt->second.empty()) {
    out = jt->second;
  }
  if (!IsEventField(out)) return base::Failf("field {}: not a field name this engine reads", base::Quote(out));
  if (auto at = std::lower_bound(fields.begin(), fields.end(), out); at == fields.end() || *at != out)
    fields.insert(at, out);
  return out;
}

namespace {

// The children are simplified in place; a new list is made only where a
// child of the same kind is lifted into it, as few are.
template <typename Node>
expr Flatten(Node&& n) {
  bool nested = false;
  for (auto& c : n.xs) {
    // With children reduced first, lifting one level is enough: and(a, or(and(b, c))) becomes
    // and(a, b, c).
    c = simplify(std::move(c));
    nested |= std::holds_alternative<Node>(c.v);
  }
  if (nested) {
    Node out;
    out.xs.reserve(n.xs.size());
    for (auto& c : n.xs) {
      if (Node* inner = std::get_if<Node>(&c.v)) {
        out.xs.insert(out.xs.end(), std::make_move_iterator(inner->xs.begin()), std::make_move_iterator(inner->xs.end()));
      } else {
        out.xs.push_back(std::move(c));
      }
    }
    n = std::move(out);
  }
  // An empty list stays as it is, since an empty and holds for every event.
  if (n.xs.size() == 1) return std::move(n.xs[0]);
  return std::move(n);
}

}  // namespace

expr simplify(expr e) {
  if (auto* a = std::get_if<andE>(&e.v)) return Flatten(std::move(*a));
  if (auto* o = std::get_if<orE>(&e.v)) return Flatten(std::move(*o));
  if (const auto* n = e.as<notE>()) {
    // The child is shared and const, so a copy is reduced. Three nots leave one, as the inner two
    // cancel first.
    expr c = simplify(*n->x);
    if (const auto* nn = c.as<notE>()) return *nn->x;
    if (const auto* l = c.as<leaf>(); l && l->kind == kindExists) {
      leaf inv = *l;
      inv.exists = !inv.exists;
      return inv;
    }
    return Not(std::move(c));
  }
  return e;
}

}  // namespace orvanel::sigma
