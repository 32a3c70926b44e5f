/*
 * Keeps the ordered list of columns a query level has, each with a kind and flags, and answers
 * lookups by name. A second list, always_, holds names marked as always there; writing or dropping
 * a column takes its mark away, so marks have to be set afterwards. When Dynamic is set, removals
 * by pattern and renames are also logged in ops_, in call order, and resolving a name hands that
 * log to spl::ResolveAt.
 */
#include <algorithm>

#include <fmt/format.h>

#include "internal/chsql/builder.h"
#include "internal/spl/wildcard.h"

namespace orvanel::chsql {

std::string_view String(Kind k) {
  switch (k) {
    case Kind::kString:
      return "string";
    case Kind::kNumber:
      return "number";
    case Kind::kTime:
      return "time";
    case Kind::kBool:
      return "bool";
    case Kind::kArray:
      return "array";
    case Kind::kDynamic:
      return "dynamic";
  }
  return "?";
}

bool Schema::Always(std::string_view name) const {
  return std::find(always_.begin(), always_.end(), name) != always_.end();
}

void Schema::markAlways(std::string_view name) {
  if (!Always(name)) always_.emplace_back(name);
}

void Schema::unmark(std::string_view name) {
  auto it = std::find(always_.begin(), always_.end(), name);
  if (it != always_.end()) always_.erase(it);
}

// Searches the listed columns alone: nullopt does not rule out a dynamic field when Dynamic is
// set.
std::optional<Kind> Schema::Lookup(std::string_view name) const {
  for (const auto& f : Fields) {
    if (f.Name == name) return f.Kind;
  }
  return std::nullopt;
}

void Schema::set(std::string_view name, chsql::Kind kind) { set(name, kind, false); }

void Schema::set(std::string_view name, chsql::Kind kind, bool mixed) {
  // A new value may be missing where the old one was not, so the mark goes even when the kind
  // stays the same.
  unmark(name);
  for (auto& f : Fields) {
    if (f.Name == name) {
      // Overwriting in place keeps the column's position, and so the order Names() returns.
      f.Kind = kind;
      f.Mixed = mixed;
      f.EmptyIsNone = false;
      return;
    }
  }
  Fields.push_back({std::string(name), kind, mixed});
}

void Schema::markEmptyIsNone(std::string_view name, bool on) {
  for (auto& f : Fields) {
    // Stores false for any kind but an array, even with on true. Call it after set, which clears
    // the flag on an existing column.
    if (f.Name == name) f.EmptyIsNone = on && f.Kind == chsql::Kind::kArray;
  }
}

bool Schema::EmptyIsNone(std::string_view name) const {
  for (const auto& f : Fields) {
    if (f.Name == name) return f.EmptyIsNone;
  }
  return false;
}

bool Schema::Mixed(std::string_view name) const {
  for (const auto& f : Fields) {
    if (f.Name == name) return f.Mixed;
  }
  return false;
}

// Unlike remove, this takes an exact name and logs nothing in ops_.
void Schema::drop(std::string_view name) {
  unmark(name);
  for (auto it = Fields.begin(); it != Fields.end(); ++it) {
    if (it->Name == name) {
      Fields.erase(it);
      return;
    }
  }
}

void Schema::remove(std::string_view pattern) {
  std::vector<Field> kept;
  for (auto& f : Fields) {
    if (spl::WildcardMatch(pattern, f.Name)) {
      unmark(f.Name);
    } else {
      kept.push_back(std::move(f));
    }
  }
  Fields = std::move(kept);
  // Logged even if no listed column matched, since the pattern can still cover dynamic names. A
  // removal fills the first slot, a rename the other two.
  if (Dynamic) ops_.push_back({std::string(pattern), "", ""});
}

void Schema::renameDynamic(std::string_view from, std::string_view to) {
  if (Dynamic) ops_.push_back({"", std::string(from), std::string(to)});
}

std::vector<std::string> Schema::resolve(std::string_view name) const {
  return resolveAt(name, ops_.size());
}

std::vector<std::string> Schema::resolveAt(std::string_view name, size_t k) const {
  return spl::ResolveAt(ops_, name, k);
}

std::vector<std::string> Schema::Names() const {
  std::vector<std::string> out;
  out.reserve(Fields.size());
  for (const auto& f : Fields) out.push_back(f.Name);
  return out;
}

// For example, a time column _time and a string column host with Dynamic set give "_time:time
// host:string +fields".
std::string Schema::String() const {
  std::vector<std::string> parts;
  for (const auto& f : Fields) parts.push_back(fmt::format("{}:{}", f.Name, chsql::String(f.Kind)));
  if (Dynamic) parts.push_back("+fields");
  if (Multi) parts.push_back("+multi");
  return fmt::format("{}", fmt::join(parts, " "));
}

}  // namespace orvanel::chsql
