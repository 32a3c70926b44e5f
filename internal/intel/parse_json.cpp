// The JSON reader, on simdjson's on-demand API: records are visited one at a
// time over the body (padded once), never as a tree of the whole body, so a
// large feed costs the body plus the indicators kept.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <simdjson.h>

#include "internal/base/text.h"
#include "internal/intel/parse.h"

namespace orvanel::intel::detail {

namespace {

namespace od = simdjson::ondemand;

constexpr size_t kMaxRows = 12;
constexpr size_t kGuessRows = 50;
constexpr int kMaxDepth = 512;
constexpr std::string_view kListKeys[] = {"data", "iocs", "items", "objects", "records", "entries", "results",
                                          "indicators"};
constexpr std::string_view kListKeyOrder[] = {"data", "results", "indicators", "items",
                                              "objects", "iocs", "entries", "records"};

struct JSONError {
  std::string msg;
};

void Check(simdjson::error_code e) {
  if (e != simdjson::SUCCESS) throw JSONError{simdjson::error_message(e)};
}

std::string_view TrimRaw(std::string_view s) { return base::TrimASCIISpace(s); }

std::string ScalarV(const json::Value& v) {
  switch (v.type()) {
    case json::Type::kNull: return "";
    case json::Type::kBool: return json::Encode(v);
    case json::Type::kNumber: return json::Encode(v);
    case json::Type::kString: return v.AsString();
    case json::Type::kArray: {
      std::string out;
      for (const auto& e : v.items()) {
        std::string s = ScalarV(e);
        if (s.empty()) continue;
        if (!out.empty()) out += ',';
        out += s;
      }
      return out;
    }
    case json::Type::kObject: {
      json::Value c = v;
      json::SortKeys(&c);
      return json::Encode(c);
    }
  }
  return "";
}

std::string Scalar(od::value v, int depth);

// The value's JSON text as written.
std::string_view RawOf(od::value v) {
  od::json_type t{};
  Check(v.type().get(t));
  std::string_view raw;
  if (t == od::json_type::object) {
    od::object o;
    Check(v.get_object().get(o));
    Check(o.raw_json().get(raw));
  } else if (t == od::json_type::array) {
    od::array a;
    Check(v.get_array().get(a));
    Check(a.raw_json().get(raw));
  } else {
    raw = TrimRaw(v.raw_json_token());
  }
  return raw;
}

std::string ScalarOfRaw(std::string_view raw) {
  auto parsed = json::Parse(raw);
  if (!parsed) throw JSONError{parsed.error().message()};
  return ScalarV(*parsed);
}

std::string Scalar(od::value v, int depth) {
  if (depth > kMaxDepth) throw JSONError{"exceeded maximum nesting depth"};
  od::json_type t{};
  Check(v.type().get(t));
  switch (t) {
    case od::json_type::null: return "";
    case od::json_type::boolean: {
      bool b = false;
      Check(v.get_bool().get(b));
      return b ? "true" : "false";
    }
    case od::json_type::number: return std::string(TrimRaw(v.raw_json_token()));
    case od::json_type::string: {
      std::string_view s;
      Check(v.get_string().get(s));
      return std::string(s);
    }
    case od::json_type::array: {
      od::array arr;
      Check(v.get_array().get(arr));
      std::string out;
      for (auto el : arr) {
        od::value e;
        Check(el.get(e));
        std::string s = Scalar(e, depth + 1);
        if (s.empty()) continue;
        if (!out.empty()) out += ',';
        out += s;
      }
      return out;
    }
    case od::json_type::object: {
      return ScalarOfRaw(RawOf(v));
    }
  }
  return "";
}

// One record's fields as the reader needs them.
struct Field {
  std::string text;                       // scalar
  std::optional<std::vector<std::string>> list;  // elements' scalars, when a list
  bool is_string = false;
  std::string raw;  // kept only for dotted-path lookups
};

// A record's fields in body order. Records hold a handful of keys, so a flat
// list beats a tree; the keys point into the parser's string buffer, which
// outlives the record.
class Record {
 public:
  using Item = std::pair<std::string_view, Field>;
  using const_iterator = std::vector<Item>::const_iterator;
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  const_iterator find(std::string_view k) const {
    for (auto it = items_.begin(); it != items_.end(); ++it)
      if (it->first == k) return it;
    return items_.end();
  }
  size_t count(std::string_view k) const { return find(k) != end() ? 1 : 0; }
  void emplace(std::string_view k, Field f) { items_.emplace_back(k, std::move(f)); }
  void clear() { items_.clear(); }

 private:
  std::vector<Item> items_;
};

const json::Value* WalkPath(const json::Value* v, std::string_view path) {
  size_t start = 0;
  while (v) {
    size_t dot = path.find('.', start);
    std::string_view step = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!v->is_object()) return nullptr;
    v = v->Find(step);
    if (dot == std::string_view::npos) return v;
    start = dot + 1;
  }
  return nullptr;
}

class Reader {
 public:
  Reader(std::string_view body, const std::optional<Mapping>& given, Parsed* out)
      : padded_(body), given_(given), out_(out) {}

  base::Status Run() {
    try {
      Shape();
      CollectKeys();
      Mapping m;
      if (!given_ || given_->Value.empty()) {
        auto rows = RowsOf(kGuessRows);
        auto g = guessMapping(out_->Columns, rows);
        if (!g) return base::Fail(kErrBody, "no key holds indicators: choose the key of values in the mapping");
        m = *g;
        m.Path = path_;
        out_->Notes.push_back("the keys were mapped by their names and contents; check them");
      } else {
        m = *given_;
      }
      out_->Mapping = m;
      rows_ = RowsOf(kMaxRows);
      Indicators(m);
    } catch (const JSONError& e) {
      return base::Fail(kErrBody, fmt::format("{}: {}", lines_ && shaped_ ? "the body is not JSON lines"
                                                                          : "the body is not JSON", e.msg));
    } catch (const base::Error& e) {
      return std::unexpected(e);
    }
    return base::kOk;
  }

 private:
  // Tells JSON lines from one value, and finds the list of records.
  void Shape() {
    CheckDepth();
    od::document_stream stream;
    Check(parser_.iterate_many(padded_, std::max<size_t>(padded_.size(), 1 << 20)).get(stream));
    size_t docs = 0;
    for (auto it = stream.begin(); it != stream.end(); ++it) {
      auto doc = *it;
      if (doc.error()) {
        if (docs > 0) lines_ = true, shaped_ = true;
        Check(doc.error());
      }
      if (++docs == 1) {
        od::document_reference d;
        Check(std::move(doc).get(d));
        od::json_type t{};
        Check(d.type().get(t));
        top_ = t;
        if (t == od::json_type::object) FindPath(d);
      }
    }
    if (stream.truncated_bytes() > 0) {
      if (docs > 0) lines_ = true, shaped_ = true;
      throw JSONError{"unexpected end of JSON input"};
    }
    if (docs == 0) throw JSONError{"unexpected end of JSON input"};
    shaped_ = true;
    if (docs > 1) {
      lines_ = true;
      out_->Notes.push_back("read as one JSON object per line");
      return;
    }
    if (top_ == od::json_type::array) return;
    if (top_ != od::json_type::object)
      throw base::Error(kErrBody, "the JSON is neither a list nor an object");
    if (!path_.empty()) {
      if (!path_is_list_) throw base::Error(kErrBody, fmt::format("{} in the JSON is not a list", base::Quote(path_)));
      out_->Notes.push_back(fmt::format("the indicators are the list at {}", base::Quote(path_)));
    }
  }

  // The on-demand reader skips what it is not asked for without minding its
  // depth; a body nested past any real feed's depth is refused up front.
  void CheckDepth() const {
    int depth = 0;
    bool in_string = false;
    const char* p = padded_.data();
    const char* end = p + padded_.size();
    for (; p < end; ++p) {
      char c = *p;
      if (in_string) {
        if (c == '\\') ++p;
        else if (c == '"') in_string = false;
        continue;
      }
      if (c == '"') in_string = true;
      else if (c == '[' || c == '{') {
        if (++depth > kMaxDepth) throw JSONError{"exceeded maximum nesting depth"};
      } else if (c == ']' || c == '}') {
        --depth;
      }
    }
  }

  void FindPath(od::document_reference& d) {
    std::string given = given_ ? given_->Path : "";
    if (!given.empty()) {
      path_ = given;
      od::value v;
      path_is_list_ = Walk(d, path_, &v) && v.type().value_unsafe() == od::json_type::array;
      return;
    }
    // arrayKey: the known list keys first, then any non-empty list.
    std::map<std::string, std::pair<bool, bool>> lists;  // key -> (list, non-empty)
    od::object obj;
    Check(d.get_object().get(obj));
    for (auto f : obj) {
      od::field field;
      Check(std::move(f).get(field));
      std::string_view k;
      Check(field.unescaped_key().get(k));
      std::string key(k);
      od::value v = field.value();
      od::json_type t{};
      Check(v.type().get(t));
      bool is_list = t == od::json_type::array;
      bool nonempty = false;
      if (is_list) {
        std::string_view raw = RawOf(v);
        raw.remove_prefix(1);
        nonempty = TrimRaw(raw).front() != ']';
      }
      lists.try_emplace(key, is_list, nonempty);
    }
    for (auto k : kListKeyOrder) {
      auto it = lists.find(std::string(k));
      if (it != lists.end() && it->second.first) {
        path_ = std::string(k);
        path_is_list_ = true;
        return;
      }
    }
    for (const auto& [k, v] : lists) {
      if (v.first && v.second) {
        path_ = k;
        path_is_list_ = true;
        return;
      }
    }
  }

  template <typename Doc>
  bool Walk(Doc& d, std::string_view path, od::value* out) {
    od::object obj;
    if (d.get_object().get(obj)) return false;
    size_t start = 0;
    while (true) {
      size_t dot = path.find('.', start);
      std::string_view step = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      od::value v;
      if (obj.find_field(step).get(v)) return false;
      if (dot == std::string_view::npos) {
        *out = v;
        return true;
      }
      if (v.get_object().get(obj)) return false;
      start = dot + 1;
    }
  }

  // Calls fn on every record (an object, or a string as {"value": it}) until
  // it answers false.
  template <typename F>
  void ForEachRecord(F&& fn) {
    od::document_stream stream;
    Check(parser_.iterate_many(padded_, std::max<size_t>(padded_.size(), 1 << 20)).get(stream));
    for (auto doc : stream) {
      od::document_reference d;
      Check(std::move(doc).get(d));
      if (lines_) {
        od::value v;
        Check(d.get_value().get(v));
        if (!Item(v, fn)) return;
        continue;
      }
      if (top_ == od::json_type::array || !path_.empty()) {
        od::array arr;
        if (top_ == od::json_type::array) {
          Check(d.get_array().get(arr));
        } else {
          od::value v;
          if (!Walk(d, path_, &v)) throw JSONError{"the list path is gone"};
          Check(v.get_array().get(arr));
        }
        for (auto el : arr) {
          od::value v;
          Check(el.get(v));
          if (!Item(v, fn)) return;
        }
      } else {
        od::value v;
        Check(d.get_value().get(v));
        Item(v, fn);
      }
      return;
    }
  }

  template <typename F>
  bool Item(od::value v, F& fn) {
    od::json_type t{};
    Check(v.type().get(t));
    if (t == od::json_type::string) {
      Record& rec = rec_;
      rec.clear();
      Field f;
      std::string_view s;
      Check(v.get_string().get(s));
      f.text = std::string(s);
      f.is_string = true;
      rec.emplace("value", std::move(f));
      return fn(rec);
    }
    if (t != od::json_type::object) return true;
    od::object obj;
    Check(v.get_object().get(obj));
    Record& rec = rec_;
    rec.clear();
    for (auto fr : obj) {
      od::field field;
      Check(std::move(fr).get(field));
      std::string_view key;
      Check(field.unescaped_key().get(key));
      if (rec.count(key)) continue;  // the first of duplicate keys is used
      Field f;
      if (!want_(key)) {
        rec.emplace(key, std::move(f));
        continue;
      }
      od::value fv = field.value();
      if (raw_keys_.count(key)) {
        std::string_view raw = RawOf(fv);
        f.raw = std::string(raw);
        f.text = ScalarOfRaw(raw);
      } else {
        od::json_type ft;
        Check(fv.type().get(ft));
        if (ft == od::json_type::array && key == tags_key_) {
          f.list.emplace();
          od::array arr;
          Check(fv.get_array().get(arr));
          std::string joined;
          for (auto el : arr) {
            od::value e;
            Check(el.get(e));
            std::string s = Scalar(e, 1);
            f.list->push_back(s);
            if (s.empty()) continue;
            if (!joined.empty()) joined += ',';
            joined += s;
          }
          f.text = std::move(joined);
        } else {
          f.is_string = ft == od::json_type::string;
          f.text = Scalar(fv, 0);
        }
      }
      rec.emplace(key, std::move(f));
    }
    return fn(rec);
  }


  // Every record's keys, and the texts of the first records for the guess
  // and the preview, in one pass.
  void CollectKeys() {
    tags_key_.clear();
    raw_keys_.clear();
    want_ = [this](std::string_view) { return first_.size() < kGuessRows; };
    std::set<std::string, std::less<>> keys;
    ForEachRecord([&](const Record& r) {
      for (const auto& [k, f] : r)
        if (keys.find(k) == keys.end()) keys.emplace(k);
      if (first_.size() < kGuessRows && !IsMetadata(r)) {
        auto& kept = first_.emplace_back();
        for (const auto& [k, f] : r) kept.emplace_back(std::string(k), f.text);
      }
      return true;
    });
    out_->Columns.assign(keys.begin(), keys.end());
  }

  static bool IsMetadata(const Record& r) {
    auto it = r.find("type");
    return it != r.end() && it->second.is_string && it->second.text == "metadata";
  }

  // The first n records (metadata left out) in the order of the columns.
  std::vector<std::vector<std::string>> RowsOf(size_t n) const {
    std::vector<std::vector<std::string>> rows;
    for (size_t i = 0; i < first_.size() && i < n; ++i) {
      std::vector<std::string> row;
      for (const auto& c : out_->Columns) {
        const std::string* text = nullptr;
        for (const auto& [k, t] : first_[i])
          if (k == c) {
            text = &t;
            break;
          }
        row.push_back(text ? *text : "");
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  void Indicators(const Mapping& m) {
    std::set<std::string, std::less<>> exact;
    const std::string* fields[] = {&m.Value, &m.Type, &m.Confidence, &m.Threat, &m.Tags,
                                   &m.Ref, &m.FirstSeen, &m.LastSeen, &m.ValidUntil};
    for (auto* f : fields) {
      if (f->empty()) continue;
      exact.insert(*f);
      if (size_t dot = f->find('.'); dot != std::string::npos) raw_keys_.insert(f->substr(0, dot));
    }
    exact.insert("type");
    tags_key_ = m.Tags;
    want_ = [&](std::string_view k) { return exact.count(k) > 0 || raw_keys_.count(k) > 0; };
    std::string unknown_zone;
    size_t row = 0;
    ForEachRecord([&](const Record& r) {
      if (IsMetadata(r)) return true;
      ++out_->Read;
      if (row < rows_.size()) out_->Rows.push_back(rows_[row++]);
      auto text = [&](const std::string& key) -> std::string {
        if (key.empty()) return "";
        if (auto it = r.find(key); it != r.end()) return it->second.text;
        size_t dot = key.find('.');
        if (dot == std::string::npos) return "";
        auto it = r.find(std::string_view(key).substr(0, dot));
        if (it == r.end() || it->second.raw.empty()) return "";
        auto v = json::Parse(it->second.raw);
        if (!v) return "";
        const json::Value* w = WalkPath(&*v, std::string_view(key).substr(dot + 1));
        return w ? ScalarV(*w) : "";
      };
      Indicator ind;
      ind.Value = text(m.Value);
      ind.Threat = text(m.Threat);
      ind.Ref = text(m.Ref);
      ind.Type = m.FixedType.empty() ? typeName(text(m.Type)) : m.FixedType;
      ind.Confidence = confidenceOf(text(m.Confidence));
      auto tags = m.Tags.empty() ? r.end() : r.find(m.Tags);
      if (tags != r.end() && tags->second.list) {
        ind.Tags = *tags->second.list;
      } else if (std::string t = text(m.Tags); !t.empty()) {
        ind.Tags.push_back(std::move(t));
      }
      ind.FirstSeen = parseTime(text(m.FirstSeen), &unknown_zone);
      ind.LastSeen = parseTime(text(m.LastSeen), &unknown_zone);
      ind.ValidUntil = parseTime(text(m.ValidUntil), &unknown_zone);
      if (ind.Clean()) out_->Indicators.push_back(std::move(ind));
      else ++out_->Skipped;
      return true;
    });
    if (!unknown_zone.empty())
      out_->Notes.push_back(fmt::format("times in zone {} were read as UTC", base::Quote(unknown_zone)));
  }

  simdjson::padded_string padded_;
  const std::optional<Mapping>& given_;
  Parsed* out_;
  od::parser parser_;
  od::json_type top_ = od::json_type::null;
  bool lines_ = false;
  bool shaped_ = false;
  std::string path_;
  bool path_is_list_ = false;
  std::vector<std::vector<std::string>> rows_;
  std::function<bool(std::string_view)> want_;
  Record rec_;  // reused for every record
  // The first kGuessRows records' keys and texts, in body order.
  std::vector<std::vector<std::pair<std::string, std::string>>> first_;
  std::string tags_key_;
  std::set<std::string, std::less<>> raw_keys_;
};

}  // namespace

base::Status parseJSON(std::string_view body, const std::optional<Mapping>& mapping, Parsed* out) {
  body = base::TrimSpace(body);
  if (body.empty()) return base::Fail(kErrBody, "the body is not JSON: unexpected end of JSON input");
  Reader r(body, mapping, out);
  return r.Run();
}

}  // namespace orvanel::intel::detail
