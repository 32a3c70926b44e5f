#include <algorithm>

#include "internal/ch/client.h"

namespace orvanel::ch {

const Value* Value::Find(std::string_view key) const {
  const auto* m = std::get_if<Map>(&v_);
  if (!m) return nullptr;
  auto it = std::lower_bound(m->begin(), m->end(), key,
                             [](const MapEntry& e, std::string_view k) { return e.key < k; });
  if (it == m->end() || it->key != key) return nullptr;
  return &it->value;
}

std::string Value::String() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return base::FormatFloat(d, 'g', -1, 64); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(Time t) const { return base::FormatRFC3339Nano(t); }
    std::string operator()(const List& l) const {
      std::string out = "[";
      for (size_t i = 0; i < l.size(); ++i) {
        if (i) out += ' ';
        out += l[i].String();
      }
      return out + "]";
    }
    std::string operator()(const Map& m) const {
      std::string out = "map[";
      for (size_t i = 0; i < m.size(); ++i) {
        if (i) out += ' ';
        out += m[i].key + ":" + m[i].value.String();
      }
      return out + "]";
    }
  };
  return std::visit(Visitor{}, v_);
}

bool Value::operator==(const Value& o) const { return v_ == o.v_; }

}  // namespace orvanel::ch
