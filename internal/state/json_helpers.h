// Typed JSON documents over any Store.
//
//   struct Inputs { std::vector<Input> inputs; };
//   ORV_JSON(Inputs, F("inputs", &Inputs::inputs))
//
//   Inputs in;                                         // defaults first
//   auto version = state::ReadJSON(store, "inputs.json", &in);  // "" when missing
//   ORV_CHECK(state::UpdateJSON<Inputs>(store, "inputs.json", [](Inputs& in) {
//     if (in.inputs.empty()) return base::Status(base::Fail(state::kErrUnchanged));
//     in.inputs.pop_back();
//     return base::kOk;
//   }));
//
// Every document is written in the canonical form of Marshal: indented by two
// blanks, record fields in declared order, map keys sorted, one trailing
// newline. The same value always gives the same bytes, so an update that
// changes nothing writes nothing.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/json/json.h"
#include "internal/state/store.h"

namespace orvanel::state {

template <typename T>
base::Result<std::string> Marshal(const T& value) {
  json::EncodeOptions opts;
  opts.indent = "  ";
  auto text = json::Marshal(value, opts);
  if (!text) return base::Fail(std::move(text).error());
  text->push_back('\n');
  return text;
}

namespace detail {
template <typename T>
base::Status DecodeDocument(std::string_view name, std::string_view data, T* out) {
  if (auto st = json::Unmarshal(data, out); !st) {
    return base::Wrapf(std::move(st).error(), "{} is not valid JSON", name);
  }
  return base::kOk;
}
}  // namespace detail

// Fills *out from the document and gives its version. A missing document
// gives "" and leaves *out as it was; so does an empty one (with its version).
template <typename T>
base::Result<std::string> ReadJSON(Store& store, std::string_view name, T* out) {
  auto doc = store.Read(name);
  if (!doc) {
    if (Is(doc.error(), kErrNoSuchDocument)) return std::string();
    return base::Fail(std::move(doc).error());
  }
  if (!doc->data.empty()) ORV_CHECK(detail::DecodeDocument(name, doc->data, out));
  return std::move(doc->version);
}

// ReadJSON without the version.
template <typename T>
base::Status Get(Store& store, std::string_view name, T* out) {
  auto v = ReadJSON(store, name, out);
  if (!v) return base::Fail(std::move(v).error());
  return base::kOk;
}

// Writes Marshal(value) with the expected version and gives the new version.
template <typename T>
base::Result<std::string> WriteJSON(Store& store, std::string_view name, const T& value,
                                    std::string_view expected) {
  auto data = Marshal(value);
  if (!data) return base::Fail(std::move(data).error());
  return store.Write(name, *data, expected);
}

// WriteJSON over whatever is there.
template <typename T>
base::Status Put(Store& store, std::string_view name, const T& value) {
  auto v = WriteJSON(store, name, value, kAnyVersion);
  if (!v) return base::Fail(std::move(v).error());
  return base::kOk;
}

// Typed read-modify-write: each try decodes the current document into a
// fresh T{} and calls change(T&) -> base::Status. kErrUnchanged from change
// writes nothing (a missing document stays missing); any other error ends
// the update unchanged. Never removes the document. change may run up to 5
// times.
template <typename T, typename F>
  requires std::is_invocable_r_v<base::Status, F&, T&>
base::Status UpdateJSON(Store& store, std::string_view name, F&& change) {
  return Update(store, name,
                [&](const std::optional<std::string>& current)
                    -> base::Result<std::optional<std::string>> {
                  T value{};
                  if (current && !current->empty()) {
                    ORV_CHECK(detail::DecodeDocument(name, *current, &value));
                  }
                  base::Status st = change(value);
                  if (!st) {
                    if (Is(st.error(), kErrUnchanged)) return current;
                    return base::Fail(std::move(st).error());
                  }
                  auto data = Marshal(value);
                  if (!data) return base::Fail(std::move(data).error());
                  return std::optional<std::string>(std::move(*data));
                });
}

}  // namespace orvanel::state
