// Unknown keys refused at every level of a bound record: the decoder itself
// skips them, and a misspelt key in an app would otherwise vanish silently.
#pragma once

#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/json.h"

namespace orvanel::apps {

template <typename T>
concept boundRecord = requires(const T* p) { OrvJsonRecord(p); };

template <typename T>
base::Status strictKeys(const json::Value& v);

template <typename T>
struct strictMember {
  static base::Status check(const json::Value& v) {
    if constexpr (boundRecord<T>) return strictKeys<T>(v);
    return base::kOk;  // scalars, maps and free values have no fixed keys
  }
};
template <typename T>
struct strictMember<std::vector<T>> {
  static base::Status check(const json::Value& v) {
    if (!v.is_array()) return base::kOk;
    for (const auto& item : v.items()) ORV_CHECK(strictMember<T>::check(item));
    return base::kOk;
  }
};
template <typename T>
struct strictMember<std::optional<T>> {
  static base::Status check(const json::Value& v) { return strictMember<T>::check(v); }
};

template <typename T>
base::Status strictKeys(const json::Value& v) {
  if (!v.is_object()) return base::kOk;
  const auto& rec = OrvJsonRecord(static_cast<const T*>(nullptr));
  std::vector<std::string_view> names;
  std::apply([&](const auto&... f) { (names.push_back(f.name), ...); }, rec.fields);
  ORV_CHECK(json::KnownKeys(v, names));
  base::Status st = base::kOk;
  auto one = [&](const auto& f) {
    if (!st) return;
    const json::Value* m = v.Find(f.name);
    if (!m) m = v.FindFold(f.name);
    if (!m) return;
    using M = typename std::decay_t<decltype(f)>::Member;
    st = strictMember<M>::check(*m);
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, rec.fields);
  return st;
}

}  // namespace orvanel::apps
