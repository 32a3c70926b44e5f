#include "internal/sigma/render.h"

#include <map>
#include <mutex>

#include "internal/base/unicode.h"
#include "internal/spl/ast.h"
#include "internal/spl/parse.h"
#include "internal/spl/vocabulary.h"

namespace orvanel::sigma {

namespace {

constexpr size_t kFieldCacheMax = 10000;

struct FieldCache {
  std::mutex mu;
  std::map<std::string, bool, std::less<>> names;  // guarded by mu
};
FieldCache& Cache() {
  static FieldCache* c = new FieldCache;  // lives for the process
  return *c;
}

bool LiteralOnly(const leaf& l) {
  for (const auto& s : l.pat) {
    if (s.wild != 0) return false;
  }
  return true;
}

std::string Literals(const leaf& l) {
  std::string out;
  for (const auto& s : l.pat) out += s.lit;
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool PlainName(std::string_view s) {
  if (s.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(s[0])) return false;
  for (char c : s) {
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace

size_t searchFieldCacheSize() {
  std::lock_guard lock(Cache().mu);
  return Cache().names.size();
}

bool searchField(std::string_view name) {
  FieldCache& c = Cache();
  std::lock_guard lock(c.mu);
  if (auto it = c.names.find(name); it != c.names.end()) return it->second;
  bool yes = false;
  std::string text = std::string(name) + "=\"x\"";
  if (auto p = spl::Parse(text); p && p->Commands.size() == 1) {
    if (const auto* s = dynamic_cast<const spl::SearchCmd*>(p->Commands[0].get()); s && s->Expr) {
      if (const auto* cmp = dynamic_cast<const spl::CmpExpr*>(s->Expr.get()))
        yes = cmp->Field == name && cmp->Op == "=" && cmp->Value == "x";
    }
  }
  if (c.names.size() < kFieldCacheMax) c.names.emplace(std::string(name), yes);
  return yes;
}

bool searchable(const expr& e) {
  if (const auto* n = e.as<notE>()) return searchable(*n->x);
  if (const auto* a = e.as<andE>()) return std::all_of(a->xs.begin(), a->xs.end(), [](const expr& x) { return searchable(x); });
  if (const auto* o = e.as<orE>()) return std::all_of(o->xs.begin(), o->xs.end(), [](const expr& x) { return searchable(x); });
  const leaf* l = e.as<leaf>();
  if (l == nullptr) return false;
  if (!l->field.empty() && !searchField(l->field)) return false;
  switch (l->kind) {
    case kindMatch:
      if (l->cased) return false;
      for (const auto& s : l->pat) {
        if (s.wild == '?' || (s.wild == 0 && s.lit.find('*') != std::string::npos)) return false;
      }
      return true;
    case kindExists:
    case kindCompare:
      return !l->field.empty();
    default:
      return false;
  }
}

std::string searchValue(const leaf& l) {
  if (!l.numeric.empty()) return l.numeric;
  std::string v;
  for (const auto& s : l.pat) v += s.wild ? std::string(1, s.wild) : s.lit;
  return spl::QuoteValue(v);
}

std::pair<std::string, bool> inList(const std::vector<expr>& xs) {
  if (xs.size() < 3) return {"", false};
  const leaf* first = xs[0].as<leaf>();
  if (first == nullptr || first->kind != kindMatch || first->field.empty()) return {"", false};
  std::vector<std::string> vals;
  for (const auto& x : xs) {
    const leaf* l = x.as<leaf>();
    if (l == nullptr || l->kind != kindMatch || l->field != first->field) return {"", false};
    vals.push_back(searchValue(*l));
  }
  return {first->field + " IN (" + Join(vals, ", ") + ")", true};
}

std::string renderSearch(const expr& e, bool top) {
  if (const auto* n = e.as<notE>()) return "NOT " + renderSearch(*n->x, false);
  if (const auto* a = e.as<andE>()) {
    std::vector<std::string> parts;
    for (const auto& x : a->xs) parts.push_back(renderSearch(x, false));
    std::string s = Join(parts, " ");
    return top ? s : "(" + s + ")";
  }
  if (const auto* o = e.as<orE>()) {
    if (auto [in, ok] = inList(o->xs); ok) return in;
    std::vector<std::string> parts;
    for (const auto& x : o->xs) parts.push_back(renderSearch(x, false));
    return "(" + Join(parts, " OR ") + ")";
  }
  const leaf* l = e.as<leaf>();
  if (l == nullptr) return "";
  switch (l->kind) {
    case kindExists:
      return l->exists ? l->field + "=*" : "NOT " + l->field + "=*";
    case kindCompare:
      return l->field + l->op + l->num;
    case kindMatch:
      return l->field.empty() ? searchValue(*l) : l->field + "=" + searchValue(*l);
    default:
      return "";
  }
}

std::string evalField(std::string_view name) {
  if (name.empty()) return "_raw";
  if (PlainName(name)) return std::string(name);
  return "'" + std::string(name) + "'";
}

std::string patternRegex(const leaf& l) {
  std::string out = l.cased ? "(?s)" : "(?si)";
  if (!l.field.empty()) out += '^';
  for (const auto& s : l.pat) {
    if (s.wild == '*') {
      out += ".*";
    } else if (s.wild == '?') {
      out += '.';
    } else {
      for (char c : s.lit) {
        if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
        out += c;
      }
    }
  }
  if (!l.field.empty()) out += '$';
  return out;
}

std::string renderWhere(const expr& e, bool negated, bool grouped) {
  auto list = [&](const std::vector<expr>& xs, std::string_view sep) {
    std::vector<std::string> parts;
    for (const auto& x : xs) parts.push_back(renderWhere(x, negated, true));
    std::string s = Join(parts, sep);
    if (grouped) return "(" + s + ")";
    return s;
  };
  if (const auto* n = e.as<notE>()) return "NOT " + renderWhere(*n->x, !negated, true);
  if (const auto* a = e.as<andE>()) return list(a->xs, " AND ");
  if (const auto* o = e.as<orE>()) {
    if (o->xs.empty()) return grouped ? "()" : "";
    return list(o->xs, " OR ");
  }
  const leaf* l = e.as<leaf>();
  if (l == nullptr) return "";
  const std::string f = evalField(l->field);
  std::string t;
  switch (l->kind) {
    case kindRegex:
      t = "match(" + f + ", " + spl::QuoteValue(l->re) + ")";
      break;
    case kindCIDR:
      t = "cidrmatch(" + spl::QuoteValue(l->cidr) + ", " + f + ")";
      break;
    case kindCompare:
      t = "tonumber(" + f + ")" + l->op + l->num;
      break;
    case kindMatch:
      if (LiteralOnly(*l) && !l->field.empty()) {
        if (l->cased) {
          t = f + "==" + spl::QuoteValue(Literals(*l));
        } else if (!l->numeric.empty()) {
          t = f + "==" + l->numeric;
        } else {
          t = "lower(" + f + ")==" + spl::QuoteValue(base::ToLower(Literals(*l)));
        }
      } else {
        t = "match(" + f + ", " + spl::QuoteValue(patternRegex(*l)) + ")";
      }
      break;
    case kindExists:
      return (l->exists ? "isnotnull(" : "isnull(") + f + ")";
    case kindFieldRef: {
      const std::string r = evalField(l->ref);
      t = "lower(" + f + ")==lower(" + r + ")";
      if (!negated) return t;
      std::string s = "isnotnull(" + f + ") AND isnotnull(" + r + ") AND " + t;
      return grouped ? "(" + s + ")" : s;
    }
  }
  if (negated && !l->field.empty()) {
    std::string s = "isnotnull(" + f + ") AND " + t;
    return grouped ? "(" + s + ")" : s;
  }
  return t;
}

std::pair<std::string, std::string> split(const converter& /*c*/, const expr& root) {
  if (searchable(root)) return {renderSearch(root, true), ""};
  const auto* a = root.as<andE>();
  if (a == nullptr) return {"", renderWhere(root, false, false)};
  std::vector<std::string> terms, wheres;
  const bool grouped = a->xs.size() > 1;
  for (const auto& x : a->xs) {
    if (searchable(x)) {
      terms.push_back(renderSearch(x, true));
    } else {
      wheres.push_back(renderWhere(x, false, grouped));
    }
  }
  return {Join(terms, " "), Join(wheres, " AND ")};
}

}  // namespace orvanel::sigma
