// Read-modify-write of a shared document that keeps what this engine does
// not know: a newer engine of the cluster may have added members, and
// writing back only our own fields would drop them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/json/json.h"
#include "internal/state/store.h"

namespace orvanel::release::api {

// The canonical form of the store (indented, one newline).
inline std::string storedForm(const json::Value& v) {
  json::EncodeOptions o;
  o.indent = "  ";
  return json::Encode(v, o) + "\n";
}

// change(T&) -> base::Status on what could be read of the document (one that
// does not parse counts as empty and does not stop the change); members T
// does not declare stay as they were.
template <typename T, typename F>
base::Status updateKeeping(state::Store& store, std::string_view name, F&& change) {
  return state::Update(store, name,
                       [&](const std::optional<std::string>& current) -> base::Result<std::optional<std::string>> {
                         T value{};
                         json::Value raw = json::Value::NewObject();
                         if (current) {
                           if (auto parsed = json::Parse(*current); parsed && parsed->is_object()) {
                             raw = std::move(*parsed);
                             (void)json::FromValue(raw, &value);
                           }
                         }
                         ORV_CHECK(change(value));
                         auto kept = json::ToValueKeeping(value, raw);
                         if (!kept) return base::Fail(std::move(kept).error());
                         return std::optional<std::string>(storedForm(*kept));
                       });
}

}  // namespace orvanel::release::api
