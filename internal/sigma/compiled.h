// The in-memory form of a rule being converted: the settings of a
// conversion, the converter that carries them with the matched logsource
// row and the field names used, and the tree of expressions whose leaves
// each test one field (or the raw event text, for a keyword).
#pragma once

#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/sigma/mapping.h"
#include "internal/yaml/yaml.h"

namespace orvanel::sigma {

struct Options {
  sigma::Table Table;                         // the mapping table in force
  std::map<std::string, std::string> Fields;  // renames set on the detection itself
  std::string Index;                          // comma-separated index scope; empty: every index
};

// One piece of a value pattern: a literal (wild 0), "*" or "?".
struct seg {
  std::string lit;
  char wild = 0;
  bool operator==(const seg&) const = default;
};
using pattern = std::vector<seg>;

enum leafKind : int {
  kindMatch = 0,
  kindRegex = 1,
  kindCIDR = 2,
  kindExists = 3,
  kindCompare = 4,
  kindFieldRef = 5,
};

struct leaf {
  leafKind kind = kindMatch;
  std::string field;  // after renames; empty for a keyword
  pattern pat;
  bool cased = false;
  std::string numeric;  // a number value without modifiers but all and cased, as written
  std::string re;       // flags included
  std::string cidr;     // canonical prefix form
  bool exists = false;
  std::string op;   // ">", ">=", "<", "<="
  std::string num;  // as written
  std::string ref;  // the other field, after renames
  bool operator==(const leaf&) const = default;
};

struct expr;
struct andE {
  std::vector<expr> xs;  // none: holds for every event
};
struct orE {
  std::vector<expr> xs;
};
struct notE {
  std::shared_ptr<const expr> x;
};
// A search identifier that failed to compile; never reaches a search.
struct badE {};

// A leaf is shared, never changed once built: a tree is moved and copied
// many times on its way (selections, conditions, simplify), and a node of a
// few pointers moves where a leaf of eight strings would be copied.
using leafPtr = std::shared_ptr<const leaf>;

struct expr {
  std::variant<andE, orE, notE, badE, leafPtr> v;

  expr() : v(badE{}) {}
  expr(andE a) : v(std::move(a)) {}  // NOLINT: a node is an expression
  expr(orE o) : v(std::move(o)) {}   // NOLINT
  expr(notE n) : v(std::move(n)) {}  // NOLINT
  expr(badE b) : v(b) {}             // NOLINT
  expr(leaf l) : v(std::make_shared<const leaf>(std::move(l))) {}  // NOLINT
  expr(leafPtr l) : v(std::move(l)) {}                              // NOLINT

  template <typename T>
  const T* as() const {
    if constexpr (std::is_same_v<T, leaf>) {
      const leafPtr* l = std::get_if<leafPtr>(&v);
      return l != nullptr ? l->get() : nullptr;
    } else {
      return std::get_if<T>(&v);
    }
  }
};
expr Not(expr x);
bool operator==(const expr& a, const expr& b);

// The state of one conversion.
struct converter {
  Options o;
  Mapping row;                    // the row that matched; empty when none did
  // Event field names accepted so far, sorted and each once: a few names a
  // rule, handed to the result as they are.
  std::vector<std::string> fields;

  // The event field name of a Sigma field name: the options' rename, else
  // the row's, else the name itself; checked, then added to fields.
  base::Result<std::string> field(std::string_view name);
  // One key of a selection: its field (empty for keywords), its modifiers
  // (normalised in place) and its values.
  base::Result<expr> values(std::string_view field_name, std::vector<std::string>& mods,
                            std::span<const yaml::Value> vals);
};

// Flattens nested and/or, removes double negation and folds a negated
// presence test into the absence test.
expr simplify(expr e);

// ^[A-Za-z0-9_@][A-Za-z0-9_.:@-]{0,127}$
bool IsEventField(std::string_view s);

}  // namespace orvanel::sigma
