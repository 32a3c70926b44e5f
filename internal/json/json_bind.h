// Record binding internals for json.h; include json.h, not this file.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/base/unicode.h"

namespace orvanel::json {
class Value;
}

namespace orvanel::json::detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename T, typename C, typename A>
struct IsMap<std::map<K, T, C, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <typename T>
concept HasRecord = requires(const T* p) { OrvJsonRecord(p); };
template <typename T>
concept HasToJSON = requires(const T& t) { ToJSON(t); };
template <typename T>
concept HasFromJSON = requires(const Value& v, T* t) { FromJSON(v, t); };
template <typename T>
concept HasIsEmptyJSON = requires(const T& t) {
  { IsEmptyJSON(t) } -> std::convertible_to<bool>;
};
template <typename T>
concept HasJSONTypeName = requires(const T* p) {
  { JSONTypeName(p) } -> std::convertible_to<std::string>;
};
template <typename T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;
template <typename T>
concept ResultOfValue = requires(T r) {
  r.has_value();
  r.error();
  { *r } -> std::convertible_to<const Value&>;
};

struct EncodeState {
  std::optional<base::Error> err;
  void Fail(base::Error e) {
    if (!err) err = std::move(e);
  }
};

// Go keeps decoding after a type mismatch and reports the first one; the
// struct name and the path of member names make the "Go struct field" part.
struct DecodeState {
  std::optional<base::Error> err;
  std::string_view struct_name;
  std::vector<std::string_view> field_stack;
  void Fail(base::Error e) {
    if (!err) err = std::move(e);
  }
  void TypeError(std::string_view what, const std::string& go_type);
};

// "string", "number", "bool", "array", "object" as Go names them in
// "cannot unmarshal X".
std::string_view Describe(const Value& v);
// Exact integer text: no fraction, exponent or leading '+'.
std::optional<int64_t> ParseInt64(std::string_view text);
std::optional<uint64_t> ParseUint64(std::string_view text);
// strconv.ParseFloat: nullopt when out of range for bits.
std::optional<double> ParseFloat(std::string_view text, int bits);
base::Error InvalidStringTag(const Value& v, const std::string& go_type);
// The JSON literal inside a ",string" member, or nullopt.
std::optional<Value> UnquoteLiteral(const Value& v);
base::Error TimeEncodeError(absl::Time t);
void DecodeTime(const Value& v, absl::Time* out, DecodeState& st);
void DecodeTime(const Value& v, base::ParsedTime* out, DecodeState& st);
// "main.Inner" names the struct "Inner" in "Go struct field Inner.a".
inline std::string_view StructName(std::string_view type_name) {
  size_t dot = type_name.rfind('.');
  return dot == std::string_view::npos ? type_name : type_name.substr(dot + 1);
}

template <typename T>
std::string GoTypeName();

template <typename T>
std::string GoTypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (HasJSONTypeName<U>) {
    return JSONTypeName(static_cast<const U*>(nullptr));
  } else if constexpr (HasRecord<U>) {
    return std::string(OrvJsonRecord(static_cast<const U*>(nullptr)).name);
  } else if constexpr (std::is_same_v<U, Value>) {
    return "interface {}";
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_enum_v<U>) {
    return GoTypeName<std::underlying_type_t<U>>();
  } else if constexpr (Integer<U>) {
    return std::string(std::is_signed_v<U> ? "int" : "uint") + std::to_string(sizeof(U) * 8);
  } else if constexpr (std::is_same_v<U, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<U>) {
    return "float64";
  } else if constexpr (std::is_same_v<U, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<U, absl::Time> || std::is_same_v<U, base::ParsedTime>) {
    return "time.Time";
  } else if constexpr (IsDuration<U>::value) {
    return "time.Duration";
  } else if constexpr (IsVector<U>::value) {
    return "[]" + GoTypeName<typename U::value_type>();
  } else if constexpr (IsMap<U>::value) {
    return "map[" + GoTypeName<typename U::key_type>() + "]" +
           GoTypeName<typename U::mapped_type>();
  } else if constexpr (IsOptional<U>::value) {
    return "*" + GoTypeName<typename U::value_type>();
  } else {
    return "value";
  }
}

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (HasIsEmptyJSON<T>) {
    return IsEmptyJSON(v);
  } else if constexpr (HasToJSON<T> || HasRecord<T> || std::is_same_v<T, absl::Time> ||
                       std::is_same_v<T, base::ParsedTime>) {
    return false;  // Go never omits structs
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (IsDuration<T>::value) {
    return v.count() == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else {
    return v.empty();
  }
}

template <typename T>
Value ToValueImpl(const T& v, unsigned flags, EncodeState& st);

template <typename T, typename... Fields>
Value RecordToValue(const T& v, const RecordDef<T, Fields...>& def, EncodeState& st) {
  Value out = Value::NewObject();
  auto& members = out.members();
  members.reserve(sizeof...(Fields));
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          const auto& m = v.*(field.member);
          if ((field.flags & kOmitEmpty) && IsEmpty(m)) return;
          members.emplace_back(std::string(field.name), ToValueImpl(m, field.flags, st));
        };
        (one(f), ...);
      },
      def.fields);
  return out;
}

template <typename K>
std::string MapKeyText(const K& k) {
  if constexpr (Integer<K>) {
    return std::to_string(k);
  } else {
    return std::string(k);
  }
}

template <typename T>
Value ToValueImpl(const T& v, unsigned flags, EncodeState& st) {
  if constexpr (HasToJSON<T>) {
    auto r = ToJSON(v);
    if constexpr (ResultOfValue<decltype(r)>) {
      if (!r) {
        st.Fail(r.error());
        return Value();
      }
      return Value(*std::move(r));
    } else {
      return Value(std::move(r));
    }
  } else if constexpr (std::is_same_v<T, Value>) {
    if (flags & kSortKeys) {
      Value sorted = v;
      SortKeys(&sorted);
      return sorted;
    }
    return v;
  } else if constexpr (HasRecord<T>) {
    return RecordToValue(v, OrvJsonRecord(static_cast<const T*>(nullptr)), st);
  } else if constexpr (std::is_same_v<T, bool> || Integer<T> || std::is_floating_point_v<T>) {
    Value n(v);
    if constexpr (std::is_floating_point_v<T>) {
      if (!(v == v) || v - v != 0) {  // NaN or infinite
        st.Fail(base::Error(kErrUnsupported, "json: unsupported value: " + n.number_text()));
        return Value();
      }
    }
    if (flags & kAsString) return Value(Encode(n));
    return n;
  } else if constexpr (std::is_enum_v<T>) {
    return ToValueImpl(static_cast<std::underlying_type_t<T>>(v), flags, st);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    if (flags & kAsString) return Value(QuoteString(v));
    return Value(std::string(v));
  } else if constexpr (std::is_same_v<T, absl::Time>) {
    int64_t year = absl::ToCivilYear(v, absl::UTCTimeZone()).year();
    if (year < 0 || year > 9999) {
      st.Fail(TimeEncodeError(v));
      return Value();
    }
    return Value(base::FormatRFC3339Nano(v));
  } else if constexpr (std::is_same_v<T, base::ParsedTime>) {
    absl::TimeZone tz = absl::FixedTimeZone(v.offset_seconds);
    int64_t year = absl::ToCivilYear(v.time, tz).year();
    if (year < 0 || year > 9999) {
      st.Fail(TimeEncodeError(v.time));
      return Value();
    }
    return Value(base::FormatRFC3339Nano(v.time, tz));
  } else if constexpr (IsDuration<T>::value) {
    return Value(static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count()));
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    if (v.empty() && (flags & kNullIfEmpty)) return Value();
    return Value(base::Base64Encode(
        std::string_view(reinterpret_cast<const char*>(v.data()), v.size())));
  } else if constexpr (IsVector<T>::value) {
    if (v.empty() && (flags & kNullIfEmpty)) return Value();
    Value::Array items;
    items.reserve(v.size());
    for (const auto& e : v) items.push_back(ToValueImpl(e, flags & kSortKeys, st));
    return Value(std::move(items));
  } else if constexpr (IsMap<T>::value) {
    if (v.empty() && (flags & kNullIfEmpty)) return Value();
    Value::Object members;
    members.reserve(v.size());
    for (const auto& [k, e] : v) {
      members.emplace_back(MapKeyText(k), ToValueImpl(e, flags & kSortKeys, st));
    }
    if constexpr (Integer<typename T::key_type>) {
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    return Value(std::move(members));
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return Value();
    return ToValueImpl(*v, flags & ~kOmitEmpty, st);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: add ORV_JSON or ToJSON/FromJSON");
  }
}

// The text Encode(ToValueImpl(v, flags, st)) gives, written straight into
// out: records, strings, numbers, times, lists and optionals without a tree
// between; the rarer forms go through a Value.
template <typename T>
void AppendImpl(std::string* out, const T& v, unsigned flags, EncodeState& st) {
  if constexpr (HasToJSON<T> || std::is_same_v<T, Value> || std::is_same_v<T, std::vector<uint8_t>>) {
    EncodeTo(out, ToValueImpl(v, flags, st));
  } else if constexpr (std::is_floating_point_v<T>) {
    // NaN, the infinities and the quoted form take the tree's road, which
    // reports the first and writes the rest.
    if ((flags & kAsString) || !(v == v) || v - v != 0) {
      EncodeTo(out, ToValueImpl(v, flags, st));
    } else {
      *out += Value(v).number_text();
    }
  } else if constexpr (IsMap<T>::value) {
    // Integer keys are sorted by their text, which only the tree does.
    if constexpr (Integer<typename T::key_type>) {
      EncodeTo(out, ToValueImpl(v, flags, st));
    } else {
      if (v.empty() && (flags & kNullIfEmpty)) {
        *out += "null";
        return;
      }
      out->push_back('{');
      bool first = true;
      for (const auto& [k, e] : v) {
        if (!first) out->push_back(',');
        first = false;
        AppendQuotedString(out, k);
        out->push_back(':');
        AppendImpl(out, e, flags & kSortKeys, st);
      }
      out->push_back('}');
    }
  } else if constexpr (HasRecord<T>) {
    out->push_back('{');
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            const auto& m = v.*(field.member);
            if ((field.flags & kOmitEmpty) && IsEmpty(m)) return;
            if (!first) out->push_back(',');
            first = false;
            AppendQuotedString(out, field.name);
            out->push_back(':');
            AppendImpl(out, m, field.flags, st);
          };
          (one(f), ...);
        },
        OrvJsonRecord(static_cast<const T*>(nullptr)).fields);
    out->push_back('}');
  } else if constexpr (std::is_same_v<T, bool> || Integer<T> || std::is_enum_v<T> ||
                       std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    if (flags & kAsString) {
      EncodeTo(out, ToValueImpl(v, flags, st));
    } else if constexpr (std::is_same_v<T, bool>) {
      *out += v ? "true" : "false";
    } else if constexpr (Integer<T>) {
      *out += Value(v).number_text();
    } else if constexpr (std::is_enum_v<T>) {
      AppendImpl(out, static_cast<std::underlying_type_t<T>>(v), flags, st);
    } else {
      AppendQuotedString(out, v);
    }
  } else if constexpr (std::is_same_v<T, absl::Time>) {
    int64_t year = absl::ToCivilYear(v, absl::UTCTimeZone()).year();
    if (year < 0 || year > 9999) {
      st.Fail(TimeEncodeError(v));
      *out += "null";
      return;
    }
    AppendQuotedString(out, base::FormatRFC3339Nano(v));
  } else if constexpr (IsVector<T>::value) {
    if (flags & kSortKeys) {
      EncodeTo(out, ToValueImpl(v, flags, st));
      return;
    }
    if (v.empty() && (flags & kNullIfEmpty)) {
      *out += "null";
      return;
    }
    out->push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out->push_back(',');
      first = false;
      AppendImpl(out, e, 0u, st);
    }
    out->push_back(']');
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      *out += "null";
      return;
    }
    AppendImpl(out, *v, flags & ~kOmitEmpty, st);
  } else {
    EncodeTo(out, ToValueImpl(v, flags, st));
  }
}

template <typename T>
void DecodeInto(const Value& v, T* out, unsigned flags, DecodeState& st);

// Calls fn(field) for the field the key names: exact name first, else equal
// under case folding. False when no field matches.
template <typename T, typename... Fields, typename Fn>
bool WithField(const RecordDef<T, Fields...>& def, std::string_view key, Fn&& fn) {
  bool found = false;
  std::apply(
      [&](const auto&... f) {
        ((!found && f.name == key ? (fn(f), found = true) : false), ...);
        if (!found) {
          ((!found && base::EqualFold(f.name, key) ? (fn(f), found = true) : false), ...);
        }
      },
      def.fields);
  return found;
}

template <typename T, typename... Fields>
void DecodeRecord(const Value& v, T* out, const RecordDef<T, Fields...>& def, DecodeState& st) {
  for (const auto& [key, member] : v.members()) {
    WithField(def, key, [&](const auto& field) {
      auto saved_struct = st.struct_name;
      st.struct_name = StructName(def.name);
      st.field_stack.push_back(field.name);
      DecodeInto(member, &(out->*(field.member)), field.flags, st);
      st.field_stack.pop_back();
      st.struct_name = saved_struct;
    });
  }
}

template <typename T>
void DecodeNumber(const Value& v, T* out, DecodeState& st) {
  if constexpr (std::is_same_v<T, bool>) {
    if (v.is_bool()) {
      *out = v.AsBool();
      return;
    }
  } else {
    if (v.is_number()) {
      const std::string& text = v.number_text();
      if constexpr (std::is_floating_point_v<T>) {
        auto d = ParseFloat(text, std::is_same_v<T, float> ? 32 : 64);
        if (d) {
          *out = static_cast<T>(*d);
          return;
        }
      } else if constexpr (std::is_signed_v<T>) {
        auto i = ParseInt64(text);
        if (i && *i >= std::numeric_limits<T>::min() && *i <= std::numeric_limits<T>::max()) {
          *out = static_cast<T>(*i);
          return;
        }
      } else {
        auto u = ParseUint64(text);
        if (u && *u <= std::numeric_limits<T>::max()) {
          *out = static_cast<T>(*u);
          return;
        }
      }
      st.TypeError("number " + text, GoTypeName<T>());
      return;
    }
  }
  st.TypeError(std::string(Describe(v)), GoTypeName<T>());
}

template <typename T>
void DecodeInto(const Value& v, T* out, unsigned flags, DecodeState& st) {
  if constexpr (HasFromJSON<T>) {
    if (v.is_null()) return;
    auto r = FromJSON(v, out);
    if (!r) st.Fail(r.error());
  } else if constexpr (std::is_same_v<T, Value>) {
    *out = v;
  } else if constexpr (std::is_same_v<T, bool> || Integer<T> || std::is_floating_point_v<T>) {
    if (v.is_null()) return;
    if (flags & kAsString) {
      auto inner = UnquoteLiteral(v);
      if (!inner) {
        st.Fail(InvalidStringTag(v, GoTypeName<T>()));
        return;
      }
      if (inner->is_null()) return;
      if (inner->is_string() || inner->is_array() || inner->is_object() ||
          (inner->is_bool() != std::is_same_v<T, bool>)) {
        st.Fail(InvalidStringTag(v, GoTypeName<T>()));
        return;
      }
      DecodeNumber(*inner, out, st);
      return;
    }
    DecodeNumber(v, out, st);
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    U u = static_cast<U>(*out);
    DecodeInto(v, &u, flags, st);
    *out = static_cast<T>(u);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_null()) return;
    if (!v.is_string()) {
      st.TypeError(std::string(Describe(v)), "string");
      return;
    }
    if (flags & kAsString) {
      auto inner = UnquoteLiteral(v);
      if (!inner || !(inner->is_string() || inner->is_null())) {
        st.Fail(InvalidStringTag(v, "string"));
        return;
      }
      if (inner->is_string()) *out = inner->AsString();
      return;
    }
    *out = v.AsString();
  } else if constexpr (std::is_same_v<T, absl::Time> || std::is_same_v<T, base::ParsedTime>) {
    DecodeTime(v, out, st);
  } else if constexpr (IsDuration<T>::value) {
    if (v.is_null()) return;
    int64_t ns = 0;
    if (v.is_number()) {
      auto i = ParseInt64(v.number_text());
      if (!i) {
        st.TypeError("number " + v.number_text(), "time.Duration");
        return;
      }
      ns = *i;
    } else {
      st.TypeError(std::string(Describe(v)), "time.Duration");
      return;
    }
    *out = std::chrono::duration_cast<T>(std::chrono::nanoseconds(ns));
  } else if constexpr (HasRecord<T>) {
    if (v.is_null()) return;
    if (!v.is_object()) {
      st.TypeError(std::string(Describe(v)), GoTypeName<T>());
      return;
    }
    DecodeRecord(v, out, OrvJsonRecord(static_cast<const T*>(nullptr)), st);
  } else if constexpr (IsVector<T>::value) {
    if (v.is_null()) {
      out->clear();
      return;
    }
    if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
      if (v.is_string()) {
        auto bytes = base::Base64Decode(v.AsString());
        if (!bytes) {
          st.Fail(bytes.error());
          return;
        }
        out->assign(bytes->begin(), bytes->end());
        return;
      }
    }
    if (!v.is_array()) {
      st.TypeError(std::string(Describe(v)), GoTypeName<T>());
      return;
    }
    const auto& items = v.items();
    if (out->size() > items.size()) out->resize(items.size());
    out->reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      if (i >= out->size()) out->emplace_back();
      DecodeInto(items[i], &(*out)[i], 0u, st);
    }
  } else if constexpr (IsMap<T>::value) {
    if (v.is_null()) {
      out->clear();
      return;
    }
    if (!v.is_object()) {
      st.TypeError(std::string(Describe(v)), GoTypeName<T>());
      return;
    }
    using K = typename T::key_type;
    for (const auto& [key, member] : v.members()) {
      typename T::mapped_type elem{};
      DecodeInto(member, &elem, 0u, st);
      if constexpr (Integer<K>) {
        bool ok = false;
        K k{};
        if constexpr (std::is_signed_v<K>) {
          auto i = ParseInt64(key);
          ok = i && *i >= std::numeric_limits<K>::min() && *i <= std::numeric_limits<K>::max();
          if (ok) k = static_cast<K>(*i);
        } else {
          auto u = ParseUint64(key);
          ok = u && *u <= std::numeric_limits<K>::max();
          if (ok) k = static_cast<K>(*u);
        }
        if (!ok) {
          st.TypeError("number " + key, GoTypeName<K>());
          continue;
        }
        (*out)[k] = std::move(elem);
      } else {
        (*out)[K(key)] = std::move(elem);
      }
    }
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out->reset();
      return;
    }
    using E = typename T::value_type;
    if (!out->has_value()) {
      // An empty optional list or map is Go's nil slice or map: a value of the
      // wrong kind leaves it nil. Other optionals are Go pointers, allocated
      // before the value is looked at.
      if constexpr (IsVector<E>::value || IsMap<E>::value) {
        bool fits = IsMap<E>::value ? v.is_object() : v.is_array();
        if constexpr (std::is_same_v<E, std::vector<uint8_t>>) fits = fits || v.is_string();
        if (!fits) {
          st.TypeError(std::string(Describe(v)), GoTypeName<E>());
          return;
        }
        E fresh{};
        auto before = st.err.has_value();
        DecodeInto(v, &fresh, flags & ~kOmitEmpty, st);
        if (std::is_same_v<E, std::vector<uint8_t>> && !before && st.err) return;
        *out = std::move(fresh);
        return;
      }
      out->emplace();
    }
    DecodeInto(v, &**out, flags & ~kOmitEmpty, st);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: add ORV_JSON or ToJSON/FromJSON");
  }
}

}  // namespace orvanel::json::detail
