/*
 * Turns the documents of a state::Store into a tree of text files, path to bytes, without listed
 * members such as passwords and update stamps. Export builds a whole tree, while ExportInto brings
 * the tree kept in an ExportCache up to date and notes the paths that differ. Both run exportTo,
 * which passes several array documents through Objects and lets the other builders write into the
 * Tree it returns. With a cache, Objects parses just the objects whose text is new and falls back
 * to a full read where that cannot decide. ExportInto then compares the returned Tree with the
 * previous one.
 */
#include "internal/confgit/export.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace orvanel::confgit {

namespace {
// Declared ahead for the plain path in Objects, which parses text it has already read instead of
// reading the document again through readArray.
base::Result<std::vector<json::Value>> parseArray(const std::optional<std::string>& raw, std::string_view name);
}

// tree is the full result; folders describes the paths written by Objects and rest the others. The
// two groups must not share a folder: replaceFolder removes whatever it does not expect under its
// prefix, and the comparison in ExportInto would still take such a file as present.
struct ExportCache::State {
  // An object's file: its path and bytes.
  struct File {
    std::string path;
    std::string data;
  };
  // With is_transparent here and equal_to<> below, known can be searched with a string_view into a
  // document's text, so no string is built for a lookup.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using ByText = std::unordered_map<std::string, File, TextHash, std::equal_to<>>;
  // One array document's folder. While quick, the tree's files under the
  // folder are exactly those of known; otherwise the next export replaces
  // them all.
  struct Folder {
    // Text of the document at the last quick export; it is also none if the document was missing
    // then. spans and known describe this text, so the three have to change together.
    std::optional<std::string> raw;
    // Keyed by an object's exact text. That text settles the file's bytes as long as the folder is
    // exported with the same key, nested, drop and each from call to call; other arguments would
    // leave old bytes in place.
    ByText known;
    // Where each object lies in raw, in order.
    std::vector<std::pair<size_t, size_t>> spans;
    bool quick = false;
  };

  Tree tree;
  // Grows over several exports until forget() clears it. Removed paths are listed too, so a path
  // here may be absent from tree, and one that was changed and then changed back stays listed.
  std::set<std::string> changed;
  std::map<std::string, Folder, std::less<>> folders;
  // The files of the other documents, as the last export gave them.
  Tree rest;

  // Equal bytes leave changed alone, so an export of unedited documents reports nothing.
  void put(const std::string& path, const std::string& data) {
    auto [it, added] = tree.files.try_emplace(path, data);
    if (added) {
      changed.insert(path);
    } else if (it->second != data) {
      it->second = data;
      changed.insert(path);
    }
  }
  void remove(const std::string& path) {
    if (tree.files.erase(path)) changed.insert(path);
  }
  // The folder's files become exactly files (path to bytes).
  template <typename Files, typename Has>
  void replaceFolder(std::string_view folder, const Files& files, Has has) {
    // The slash keeps sibling folders apart: inputs/ does not reach a path such as
    // inputs-old/a.json.
    std::string prefix = std::string(folder) + "/";
    for (auto it = tree.files.lower_bound(prefix); it != tree.files.end() && it->first.starts_with(prefix);) {
      // Files that stay are not erased and put back, since that would list them as changed even
      // with equal bytes. The put calls below compare them instead.
      if (has(it->first)) {
        ++it;
        continue;
      }
      // Noted before the erase, which destroys the string that it->first refers to.
      changed.insert(it->first);
      it = tree.files.erase(it);
    }
    for (const auto& [path, data] : files) put(path, data);
  }
};

ExportCache::ExportCache() : state_(std::make_unique<State>()) {}
// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
ExportCache::~ExportCache() = default;
// A moved-from cache holds no State. tree(), changed(), forget() and ExportInto dereference state_
// without a test, so such a cache may just be assigned to or destroyed.
ExportCache::ExportCache(ExportCache&&) noexcept = default;
ExportCache& ExportCache::operator=(ExportCache&&) noexcept = default;
const Tree& ExportCache::tree() const { return state_->tree; }
const std::set<std::string>& ExportCache::changed() const { return state_->changed; }
void ExportCache::forget() { state_->changed.clear(); }

namespace {

// The bound is inclusive: 1048576 bytes still go out, 1048577 do not. Lookups are judged by the
// bytes member of their record, intel lists by the length of the text read.
constexpr size_t kMaxBulk = 1048576;  // lookup CSVs and intel lists above this stay out

// Empty text counts as blank, since all_of holds for an empty range.
bool Blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

std::string_view TypeWord(const json::Value& v) {
  switch (v.type()) {
    case json::Type::kNull:
      return "null";
    case json::Type::kBool:
      return "bool";
    case json::Type::kNumber:
      return "number";
    case json::Type::kString:
      return "string";
    case json::Type::kArray:
      return "array";
    case json::Type::kObject:
      return "object";
  }
  return "value";
}

// An array where an object is expected gives "json: cannot unmarshal array into Go value of type
// map[string]interface {}". The document's name is not part of it; callers add that with Wrap or
// their own prefix.
base::Error Unmarshal(const json::Value& v, std::string_view into) {
  return base::Error(
      fmt::format("json: cannot unmarshal {} into Go value of type {}", TypeWord(v), into));
}

// A plain read: none for a missing document, other errors unchanged.
base::Result<std::optional<std::string>> ReadRaw(state::Store& store, std::string_view name) {
  auto doc = store.Read(name);
  if (!doc) {
    // Only this error means absence. Any other has to end the export, or a failed read would look
    // like a deleted document and its files would leave the tree.
    if (Is(doc.error(), state::kErrNoSuchDocument)) return std::nullopt;
    return std::unexpected(doc.error());
  }
  return std::move(doc->data);
}

// A document read whole as one value; empty text does not parse.
base::Result<std::optional<json::Value>> ReadValue(state::Store& store, std::string_view name) {
  auto raw = ORV_TRY(ReadRaw(store, name));
  if (!raw) return std::nullopt;
  json::Value v;
  auto st = decode(*raw, &v);
  if (!st) return Wrap(st.error(), name);
  return v;
}

// Works on the object's own members; DropInArray and DropInObject reach one level further. Values
// that are not objects pass unchanged, so an array of mixed elements can be given to DropInArray.
void Drop(json::Value* obj, const std::vector<std::string>& names) {
  if (!obj->is_object()) return;
  for (const auto& n : names) obj->Remove(n);
}

void DropInArray(json::Value* obj, std::string_view member, const std::vector<std::string>& names) {
  json::Value* arr = obj->Find(member);
  if (!arr || !arr->is_array()) return;
  for (auto& el : arr->items()) Drop(&el, names);
}

void DropInObject(json::Value* obj, std::string_view member,
                  const std::vector<std::string>& names) {
  json::Value* inner = obj->Find(member);
  if (inner && inner->is_object()) Drop(inner, names);
}

// The pointer leads into obj and holds while that member is neither changed nor removed. Null
// stands for a missing member, one that is not a string, or an obj that is not an object.
const std::string* Text(const json::Value& obj, std::string_view member) {
  const json::Value* v = obj.is_object() ? obj.Find(member) : nullptr;
  return v && v->is_string() ? &v->AsString() : nullptr;
}

// Gives an empty string for a missing member, a non-string and an empty text alike, so callers
// have one test, empty(), for "no usable value".
std::string NonEmptyText(const json::Value& obj, std::string_view member) {
  const std::string* t = Text(obj, member);
  return t ? *t : std::string();
}

// A path already in the tree is overwritten without notice. Where a clash has to fail, as in
// Tree::objects, the caller checks first.
base::Status Put(Tree* tree, std::string path, const json::Value& v) {
  tree->files[std::move(path)] = ORV_TRY(Normalize(v));
  return {};
}

// Every document under prefix read as an object, those with a non-empty "id".
base::Result<std::vector<json::Value>> ReadFolder(state::Store& store, std::string_view prefix) {
  auto names = ORV_TRY(store.List(prefix));
  // PutEach lets the later of two objects with one id win, so the order must not depend on how the
  // store lists its names.
  std::sort(names.begin(), names.end());
  std::vector<json::Value> out;
  for (const auto& name : names) {
    auto obj = ORV_TRY(ReadValue(store, name));
    if (!obj) continue;  // removed since the listing
    if (!obj->is_object()) return Wrap(Unmarshal(*obj, "map[string]interface {}"), name);
    // Without an id there is no file name, so the object is left out; Tree::objects fails on such
    // an object instead.
    if (NonEmptyText(*obj, "id").empty()) continue;
    out.push_back(std::move(*obj));
  }
  return out;
}

// Identifiers are not checked here: a later object of the same id wins.
base::Status PutEach(Tree* tree, std::string_view folder, std::string_view key,
                     std::vector<json::Value> list, const std::vector<std::string>& drop) {
  for (auto& obj : list) {
    // Taken before Drop, so the path does not depend on what drop lists. An empty id would give
    // the path folder/.json; the callers filter such objects out beforehand.
    std::string id = NonEmptyText(obj, key);
    Drop(&obj, drop);
    ORV_CHECK(Put(tree, fmt::format("{}/{}.json", folder, EncodeName(id)), obj));
  }
  return {};
}

// ---- retention.json ----
// Until the retention store exists the document is read here and written in
// the key order of its policy record.

constexpr int64_t kMaxDays = 18250;

// Null reads as 0, the same value Retention uses for a missing member. A number for which AsInt64
// gives none fails like a value of the wrong type. The range is left to the callers.
base::Result<int64_t> Days(const json::Value& v, std::string_view field) {
  if (v.is_null()) return 0;
  auto n = v.type() == json::Type::kNumber ? v.AsInt64() : std::nullopt;
  if (!n) {
    return base::Fail(
        fmt::format("json: cannot unmarshal {} into Go struct field Policy.{} of type int64",
                    TypeWord(v), field));
  }
  return *n;
}

// bound says whether values above kMaxDays turn into 0: with it, 18250 stays and 18251 becomes 0.
// A missing or null member gives an empty object, and one bad value fails the whole map.
base::Result<json::Value> DaysMap(const json::Value* v, std::string_view field, bool bound) {
  json::Value out = json::Value::NewObject();
  if (!v || v->is_null()) return out;
  if (!v->is_object())
    return base::Fail(fmt::format(
        "json: cannot unmarshal {} into Go struct field Policy.{} of type map[string]int64",
        TypeWord(*v), field));
  // Puts the keys in byte order, since Retention encodes without sort_keys and the document's own
  // order would otherwise show in the file.
  std::map<std::string, int64_t> sorted;
  for (const auto& [k, d] : v->members()) {
    int64_t n = ORV_TRY(Days(d, field));
    sorted[k] = bound && n > kMaxDays ? 0 : n;
  }
  for (const auto& [k, n] : sorted) out.Set(k, json::Value(n));
  return out;
}

// Rebuilds the policy member by member: members not named here do not reach the file, and the
// order of the Set calls is the order in the text. A blank or null document still gives a file,
// with default_days 0 and an empty indexes object; a missing one gives none.
base::Result<std::optional<std::string>> Retention(state::Store& store) {
  constexpr std::string_view kName = "retention.json";
  auto raw = ORV_TRY(ReadRaw(store, kName));
  if (!raw) return std::nullopt;
  json::Value doc = json::Value::NewObject();
  if (!Blank(*raw)) {
    auto parsed = json::Parse(*raw);
    // A well-formed value of the wrong type is turned into an error here, so that it gets the same
    // "is not valid JSON" wording as a syntax error.
    base::Result<json::Value> policy = parsed;
    if (parsed && !parsed->is_object() && !parsed->is_null()) {
      policy = std::unexpected(Unmarshal(*parsed, "retention.Policy"));
    }
    if (!policy)
      return base::Fail(fmt::format("{} is not valid JSON: {}", kName, policy.error().message()));
    if (policy->is_object()) doc = std::move(*policy);
  }
  auto invalid = [&](const base::Error& e) {
    return base::Fail(fmt::format("{} is not valid JSON: {}", kName, e.message()));
  };
  json::Value out = json::Value::NewObject();
  auto get = [&](std::string_view k) { return doc.Find(k); };
  auto def =
      get("default_days") ? Days(*get("default_days"), "default_days") : base::Result<int64_t>(0);
  if (!def) return invalid(def.error());
  out.Set("default_days", json::Value(*def > kMaxDays ? 0 : *def));
  auto indexes = DaysMap(get("indexes"), "indexes", true);
  if (!indexes) return invalid(indexes.error());
  out.Set("indexes", std::move(*indexes));
  // hot_days and hot are not held to kMaxDays, and they are written just when non-zero or
  // non-empty. default_days and indexes are always written.
  auto hot_days = get("hot_days") ? Days(*get("hot_days"), "hot_days") : base::Result<int64_t>(0);
  if (!hot_days) return invalid(hot_days.error());
  if (*hot_days != 0) out.Set("hot_days", json::Value(*hot_days));
  auto hot = DaysMap(get("hot"), "hot", false);
  if (!hot) return invalid(hot.error());
  if (!hot->members().empty()) out.Set("hot", std::move(*hot));
  if (const json::Value* rules = get("rules"); rules && !rules->is_null()) {
    if (!rules->is_array()) return invalid(Unmarshal(*rules, "[]retention.Rule"));
    json::Value list = json::Value::NewArray();
    for (const auto& r : rules->items()) {
      if (!r.is_object()) return invalid(Unmarshal(r, "retention.Rule"));
      json::Value rule = json::Value::NewObject();
      // index and days are written even when empty or 0, while sourcetype and host are left out
      // when empty. A text member of another type counts as empty, but a wrong type in days fails
      // the export.
      rule.Set("index", NonEmptyText(r, "index"));
      if (auto st = NonEmptyText(r, "sourcetype"); !st.empty()) rule.Set("sourcetype", st);
      if (auto host = NonEmptyText(r, "host"); !host.empty()) rule.Set("host", host);
      const json::Value* d = r.Find("days");
      auto days = d ? Days(*d, "days") : base::Result<int64_t>(0);
      if (!days) return invalid(days.error());
      rule.Set("days", json::Value(*days));
      list.items().push_back(std::move(rule));
    }
    if (!list.items().empty()) out.Set("rules", std::move(list));
  }
  if (const json::Value* exp = get("export"); exp && !exp->is_null()) {
    if (!exp->is_array()) return invalid(Unmarshal(*exp, "[]string"));
    std::vector<std::string> names;
    for (const auto& e : exp->items()) {
      if (!e.is_string()) return invalid(Unmarshal(e, "string"));
      names.push_back(e.AsString());
    }
    // Sorted so that the same names in another order give the same bytes. Duplicates stay.
    std::sort(names.begin(), names.end());
    if (!names.empty()) {
      json::Value list = json::Value::NewArray();
      for (auto& n : names) list.items().emplace_back(std::move(n));
      out.Set("export", std::move(list));
    }
  }
  // Does not go through Normalize, whose sort_keys would undo the record order built above.
  return json::Encode(out, {.indent = "  ", .escape_html = false}) + "\n";
}

// ---- the rows built from special members ----

base::Status Sso(Tree* tree, state::Store& store) {
  // The file joins two documents: the sso member of roles.json becomes mapping, and sso.json gives
  // the rest. It is written when either document exists, even if that leaves an empty object.
  auto roles = ORV_TRY(readObject(store, "roles.json"));
  auto sso = ORV_TRY(readObject(store, "sso.json"));
  if (!roles && !sso) return {};
  json::Value out = json::Value::NewObject();
  if (roles) {
    if (const json::Value* m = roles->Find("sso"); m && m->is_object()) {
      json::Value mapping = *m;
      Drop(&mapping, {"updated_at", "updated_by"});
      out.Set("mapping", std::move(mapping));
    }
  }
  if (sso) {
    // Once sso.json exists, providers is always written; a missing member or one that is not an
    // array gives an empty array.
    json::Value providers = json::Value::NewArray();
    if (const json::Value* p = sso->Find("providers"); p && p->is_array()) {
      providers = *p;
      for (auto& el : providers.items()) {
        Drop(&el, {"client_secret", "bind_password", "sp_key", "sp_prev_key", "updated_at",
                   "updated_by"});
      }
    }
    out.Set("providers", std::move(providers));
    for (std::string_view k : {"public_url", "trusted_proxies"}) {
      if (const json::Value* v = sso->Find(k)) out.Set(std::string(k), *v);
    }
  }
  return Put(tree, "sso.json", out);
}

base::Status Agents(Tree* tree, state::Store& store) {
  // Names what to keep, unlike the drop lists used for other documents: a member newly added to
  // agents.json stays out of the tree until it is named here.
  static const char* const kKept[] = {
      "id",         "name",    "tags",           "key",          "enrolled", "group",      "pin",
      "collection", "revoked", "decommissioned", "cert_revoked", "upgrade",  "last_action"};
  auto agents = ORV_TRY(readArray(store, "agents.json"));
  std::vector<json::Value> reduced;
  for (const auto& a : agents) {
    json::Value r = json::Value::NewObject();
    for (const char* k : kKept) {
      if (const json::Value* v = a.Find(k)) r.Set(k, *v);
    }
    reduced.push_back(std::move(r));
  }
  return tree->objects("agents", "id", std::move(reduced), {}, {});
}

base::Status Cluster(Tree* tree, state::Store& store) {
  constexpr std::string_view kName = "cluster/membership.json";
  auto m = ORV_TRY(ReadValue(store, kName));
  if (!m) return {};
  if (!m->is_object()) return Wrap(Unmarshal(*m, "map[string]interface {}"), kName);
  json::Value out = json::Value::NewObject();
  // These three are always written, as null where missing, while joins and retiring appear just
  // when the document has them.
  for (std::string_view k : {"id", "name", "nodes"}) {
    const json::Value* v = m->Find(k);
    out.Set(std::string(k), v ? *v : json::Value(nullptr));
  }
  if (const json::Value* joins = m->Find("joins");
      joins && joins->is_array() && !joins->items().empty()) {
    // Elements that are not objects are skipped after the test for an empty array, so joins can
    // still come out as an empty array.
    json::Value list = json::Value::NewArray();
    for (const auto& j : joins->items()) {
      if (!j.is_object()) continue;
      json::Value copy = j;
      copy.Remove("hash");
      list.items().push_back(std::move(copy));
    }
    out.Set("joins", std::move(list));
  }
  if (const json::Value* r = m->Find("retiring")) out.Set("retiring", *r);
  return Put(tree, "cluster.json", out);
}

// A document read by readObject, kept when keep says so, less drop.
template <typename Keep>
base::Status Single(Tree* tree, state::Store& store, std::string_view name, std::string path,
                    const std::vector<std::string>& drop, Keep keep) {
  auto obj = ORV_TRY(readObject(store, name));
  // keep sees the object before Drop and may therefore test members that are then removed. A
  // missing, blank or null document writes nothing.
  if (!obj || !keep(*obj)) return {};
  Drop(&*obj, drop);
  return Put(tree, std::move(path), *obj);
}

bool Always(const json::Value&) { return true; }

base::Status WholeArray(Tree* tree, state::Store& store, std::string_view name, std::string path) {
  auto list = ORV_TRY(readArray(store, name));
  // An empty array gives no file, just as a missing document does.
  if (list.empty()) return {};
  return Put(tree, std::move(path), json::Value(json::Value::Array(std::move(list))));
}

// ---- objects from the cache ----

bool JSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The objects of a document holding an array of them, as their texts; none
// for anything else (null elements, other values, a syntax error between
// them), which the plain read then reports as it always did. What follows
// the array is not read, as decode does not.
std::optional<std::vector<std::string_view>> objectTexts(std::string_view v) {
  // The views point into v, so v must outlive them. [{"a":1}, {"b":2}] x gives {"a":1} and
  // {"b":2}, with the x unread; [ ] gives an empty list; [{"a":1},] gives none, because a comma
  // has to be followed by another object.
  size_t i = 0;
  auto skip = [&] {
    while (i < v.size() && JSONSpace(v[i])) ++i;
  };
  skip();
  if (i == v.size() || v[i] != '[') return std::nullopt;
  ++i;
  skip();
  std::vector<std::string_view> out;
  if (i < v.size() && v[i] == ']') return out;
  for (;;) {
    if (i == v.size() || v[i] != '{') return std::nullopt;
    std::string_view obj = v.substr(i, json::FirstValueEnd(v.substr(i)));
    // Just the outer shape is checked here. Errors inside an object come to light in objectFile,
    // whose json::Parse then fails and sends the document to the plain read as well.
    if (obj.size() < 2 || obj.back() != '}') return std::nullopt;
    out.push_back(obj);
    i += obj.size();
    skip();
    if (i == v.size()) return std::nullopt;
    if (v[i] == ']') return out;
    if (v[i] != ',') return std::nullopt;
    ++i;
    skip();
  }
}

// An object parsed alone nests one level less than in its array; one near
// the parser's bound goes the plain way, which fails it as before.
constexpr int kCachedDepth = 9000;

// Counts brackets outside strings without parsing: {"a":[{}]} gives 3, and {"a":"[["} gives 1.
// Broken text still gets a number, and the parser is left to refuse it.
int depthOf(std::string_view s) {
  int depth = 0, most = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      // Steps over the escaped character, so that an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      most = std::max(most, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return most;
}

using EachObject = void (*)(json::Value*);

using KeptFile = ExportCache::State::File;

// The file of one object as Tree::objects writes it; none where it would
// fail, for the plain way to say why.
std::optional<KeptFile> objectFile(std::string_view text, std::string_view folder, std::string_view key,
                                   const std::vector<NestedRemoval>& nested, const std::vector<std::string>& drop,
                                   EachObject each) {
  if (depthOf(text) > kCachedDepth) return std::nullopt;
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  // The order has to match the plain way, where each runs before Tree::objects reads the key, then
  // drops, then trims the nested arrays. Another order here could make the cached bytes differ
  // from the plain ones.
  if (each) each(&*v);
  std::string id = NonEmptyText(*v, key);
  if (id.empty()) return std::nullopt;
  Drop(&*v, drop);
  for (const auto& [member, inner] : nested) DropInArray(&*v, member, inner);
  auto data = Normalize(*v);
  if (!data) return std::nullopt;
  return KeptFile{fmt::format("{}/{}.json", folder, EncodeName(id)), std::move(*data)};
}

// The objects of the changed part of a document: the last export's text
// and the new one agree on a first and a last stretch, and the objects lying
// wholly inside those are where they were, so only the objects between are
// read. Fills the count of objects kept at either end; none where the new
// text does not line up with them (the whole document is then read).
struct Between {
  size_t head = 0, tail = 0;  // objects kept at the start and at the end
  // Offset and length in the new text of the objects between, ready to be spliced into the
  // folder's spans.
  std::vector<std::pair<size_t, size_t>> spans;
};

// Say [{"a":1},{"b":2}] becomes [{"a":1},{"b":3}], 17 bytes each. The first 14 bytes and the last
// 2 agree. The first object ends at 8, so head is 1; the second starts at 9, before 15, so tail is
// 0. Scanning goes on at the comma at 8 and yields the single span (9, 7).
std::optional<Between> changedObjects(std::string_view was, const std::vector<std::pair<size_t, size_t>>& spans,
                                      std::string_view now) {
  // By blocks first: a compare of each byte would cost more than the rest.
  constexpr size_t kBlock = 64;
  size_t most = std::min(was.size(), now.size());
  size_t same_head = 0;
  while (same_head + kBlock <= most && std::memcmp(was.data() + same_head, now.data() + same_head, kBlock) == 0)
    same_head += kBlock;
  while (same_head < most && was[same_head] == now[same_head]) ++same_head;
  // The tail may use just what the head left of the shorter text. Otherwise repeated content could
  // count the same bytes for both ends.
  const size_t room = most - same_head;
  size_t same_tail = 0;
  while (same_tail + kBlock <= room && std::memcmp(was.data() + was.size() - same_tail - kBlock,
                                                   now.data() + now.size() - same_tail - kBlock, kBlock) == 0)
    same_tail += kBlock;
  while (same_tail < room && was[was.size() - 1 - same_tail] == now[now.size() - 1 - same_tail]) ++same_tail;
  Between out;
  while (out.head < spans.size() && spans[out.head].first + spans[out.head].second <= same_head) ++out.head;
  // Objects already counted in head are out of reach, so head and tail together never exceed the
  // number of spans.
  while (out.tail < spans.size() - out.head && spans[spans.size() - 1 - out.tail].first >= was.size() - same_tail)
    ++out.tail;
  // Where the first kept object of the end starts in the new text.
  const size_t stop = out.tail ? spans[spans.size() - out.tail].first + now.size() - was.size() : now.size();
  // Scanning can start after the last kept object of the head, because the bytes up to there equal
  // the old text, which was read as a valid start of an array.
  size_t i = out.head ? spans[out.head - 1].first + spans[out.head - 1].second : 0;
  auto skip = [&] {
    while (i < now.size() && JSONSpace(now[i])) ++i;
  };
  skip();
  if (out.head == 0) {
    if (i == now.size() || now[i] != '[') return std::nullopt;
    ++i;
    skip();
    // The array ends here, so objects expected at the end would be missing. With a tail the texts
    // do not line up; without one, every old object past the head is gone.
    if (i < now.size() && now[i] == ']') return out.tail ? std::nullopt : std::optional(std::move(out));
  } else {
    if (i == now.size()) return std::nullopt;
    if (now[i] == ']') return out.tail ? std::nullopt : std::optional(std::move(out));
    if (now[i] != ',') return std::nullopt;
    ++i;
    skip();
  }
  for (;;) {
    // Arriving exactly at stop means that the rest is the unchanged end of the old text and needs
    // no scan. If nothing lies between the kept ends, this holds at once and spans stays empty.
    if (out.tail && i == stop) return out;
    if (i >= stop || now[i] != '{') return std::nullopt;
    size_t len = json::FirstValueEnd(now.substr(i));
    // An object running past stop would overlap the first kept one of the end.
    if (len < 2 || now[i + len - 1] != '}' || (out.tail && i + len > stop)) return std::nullopt;
    out.spans.emplace_back(i, len);
    i += len;
    skip();
    if (i == now.size()) return std::nullopt;
    if (now[i] == ']') return out.tail ? std::nullopt : std::optional(std::move(out));
    if (now[i] != ',') return std::nullopt;
    ++i;
    skip();
  }
}

// Writes the files of the objects made and of those gone (the kept ones
// stay); false where a made object takes a path another holds.
bool applyObjects(ExportCache::State* s, const ExportCache::State::ByText& gone,
                  const std::vector<const KeptFile*>& made) {
  // All tests come before the first write, so a false return leaves tree and changed as they were.
  std::unordered_set<std::string_view> made_paths, gone_paths;
  for (const auto* file : made) {
    if (!made_paths.insert(file->path).second) return false;
  }
  for (const auto& [_, file] : gone) gone_paths.insert(file.path);
  for (const auto* file : made) {
    // A path in the tree that no object gone held is a kept object's.
    if (!gone_paths.contains(file->path) && s->tree.files.contains(file->path)) return false;
  }
  // A path both gone and made belongs to an edited object. It is not removed first, so put can
  // compare the bytes: an edit of nothing but updated_at in a dashboard, which is dropped, leaves
  // changed alone.
  for (const auto& [_, file] : gone) {
    if (!made_paths.contains(file.path)) s->remove(file.path);
  }
  for (const auto* file : made) s->put(file->path, file->data);
  return true;
}

// The objects of a document whose text is as at the last export keep their
// files; the others are parsed. False where the quick way does not hold (two
// objects of one path, one that would fail): the plain way then decides.
bool quickObjects(ExportCache::State* s, ExportCache::State::Folder* f, std::string_view raw,
                  std::string_view folder, std::string_view key, const std::vector<NestedRemoval>& nested,
                  const std::vector<std::string>& drop, EachObject each) {
  using ByText = ExportCache::State::ByText;
  // From here on a false return may leave known without some of its entries, so the caller has to
  // reset the folder, as Objects does. Setting f->raw is also left to the caller, because was
  // looks into it until the end.
  if (f->quick && f->raw) {
    std::string_view was = *f->raw;
    if (auto between = changedObjects(was, f->spans, raw)) {
      // The objects between the kept ends leave, unless the new text holds them again.
      ByText gone, fresh;
      for (size_t k = between->head; k < f->spans.size() - between->tail; ++k) {
        auto it = f->known.find(was.substr(f->spans[k].first, f->spans[k].second));
        if (it == f->known.end()) return false;
        // Moves the entry, file bytes included, so that known is left with the kept objects.
        gone.insert(f->known.extract(it));
      }
      std::vector<const KeptFile*> made;
      for (auto [at, len] : between->spans) {
        std::string_view text = raw.substr(at, len);
        // Text equal to that of a kept object or one already met would take the same path twice.
        // The plain way words that error.
        if (f->known.find(text) != f->known.end() || fresh.find(text) != fresh.end()) return false;
        // If {"x":9} is put between {"a":1} and {"b":2}, the shared start {" belongs to the equal
        // head of 11 bytes. That leaves 6 of 17 bytes for the tail, too few for the 8 from the
        // second object on. It is scanned again, found here and moved over without parsing.
        if (auto it = gone.find(text); it != gone.end()) {
          fresh.insert(gone.extract(it));
          continue;
        }
        auto file = objectFile(text, folder, key, nested, drop, each);
        if (!file) return false;
        // The pointer stays good while fresh grows and when its entries later move to known, since
        // unordered_map keeps its elements in place on rehash and merge.
        made.push_back(&fresh.emplace(std::string(text), std::move(*file)).first->second);
      }
      if (!applyObjects(s, gone, made)) return false;
      // Nothing stays behind in fresh, as its texts were checked above against known.
      f->known.merge(fresh);
      std::vector<std::pair<size_t, size_t>> spans;
      spans.reserve(between->head + between->spans.size() + between->tail);
      spans.insert(spans.end(), f->spans.begin(), f->spans.begin() + between->head);
      spans.insert(spans.end(), between->spans.begin(), between->spans.end());
      // The kept objects of the end move by the difference in length: with 8 bytes more before it,
      // one at 9 is now at 17. Adding before subtracting keeps the unsigned value from wrapping
      // when the text got shorter.
      for (size_t k = f->spans.size() - between->tail; k < f->spans.size(); ++k)
        spans.emplace_back(f->spans[k].first + raw.size() - was.size(), f->spans[k].second);
      f->spans = std::move(spans);
      return true;
    }
  }
  // Reached on a folder without a quick state, or when the two texts do not line up. All objects
  // are located again, but just those not in known are parsed.
  auto texts = objectTexts(raw);
  if (!texts) return false;
  ByText fresh;
  fresh.reserve(texts->size());
  std::vector<const KeptFile*> made;
  for (std::string_view text : *texts) {
    if (fresh.find(text) != fresh.end()) return false;  // the same object twice: its path twice
    if (auto it = f->known.find(text); it != f->known.end()) {
      // Taking entries out leaves known with the objects that the new text no longer holds, which
      // is what applyObjects expects as gone.
      fresh.insert(f->known.extract(it));
      continue;
    }
    auto file = objectFile(text, folder, key, nested, drop, each);
    if (!file) return false;
    made.push_back(&fresh.emplace(std::string(text), std::move(*file)).first->second);
  }
  if (f->quick) {
    // What is left of known went; a new object may have taken its path.
    if (!applyObjects(s, f->known, made)) return false;
  } else {
    // Without a quick state known is empty, and the tree may hold files from a plain export whose
    // objects are not known. The folder is therefore replaced whole, after a check that no two
    // objects share a path.
    std::unordered_set<std::string_view> all;
    for (const auto& [_, file] : fresh) {
      if (!all.insert(file.path).second) return false;
    }
    // Pairs of references, so the bytes are not copied; they have to be used before fresh is moved
    // into known.
    std::vector<std::pair<const std::string&, const std::string&>> files;
    for (const auto& [_, file] : fresh) files.emplace_back(file.path, file.data);
    s->replaceFolder(folder, files, [&](const std::string& p) { return all.contains(p); });
  }
  f->known = std::move(fresh);
  f->spans.clear();
  // Each text is a view into raw, so the distance between the pointers is its offset.
  for (std::string_view text : *texts) f->spans.emplace_back(text.data() - raw.data(), text.size());
  f->quick = true;
  return true;
}

// Tree::objects of the array document name, each element first through
// each. With a kept export, into its tree instead of t.
base::Status Objects(Tree* t, state::Store& store, ExportCache::State* s, std::string_view name,
                     std::string_view folder, std::string_view key, const std::vector<NestedRemoval>& nested,
                     const std::vector<std::string>& drop, EachObject each = nullptr) {
  auto raw = ORV_TRY(ReadRaw(store, name));
  auto plain = [&](Tree* into) -> base::Status {
    auto list = ORV_TRY(parseArray(raw, name));
    if (each) {
      for (auto& obj : list) each(&obj);
    }
    return into->objects(folder, key, std::move(list), nested, drop);
  };
  // Without a cache everything goes to the caller's tree; with one, t is not touched.
  if (!s) return plain(t);
  auto it = s->folders.find(folder);
  if (it == s->folders.end()) it = s->folders.emplace(std::string(folder), ExportCache::State::Folder{}).first;
  auto& f = it->second;
  // The same text gives the same files, so nothing is parsed. A document missing both times
  // compares equal too.
  if (f.quick && f.raw == raw) return {};
  // A missing document is taken as an empty array, so the files it gave earlier are removed.
  if (quickObjects(s, &f, raw ? std::string_view(*raw) : std::string_view("[]"), folder, key, nested, drop,
                   each)) {
    // Set after quickObjects, which needed the old text for its comparison. The spans it stored
    // already refer to the new one.
    f.raw = std::move(raw);
    return {};
  }
  // Until the plain way has written the folder, its files are not known.
  f.known.clear();
  f.spans.clear();
  f.quick = false;
  f.raw.reset();
  // Filled apart from the kept tree: if the plain way fails, the folder's files stay as they were,
  // and with quick false the next export reads the document whole.
  Tree files;
  ORV_CHECK(plain(&files));
  s->replaceFolder(folder, files.files, [&](const std::string& p) { return files.files.contains(p); });
  return {};
}

// Passed as each for searches.json, because nested reaches arrays that are direct members of the
// object, while actions lies one level deeper, inside alert.
void DropActionURLs(json::Value* search) {
  if (json::Value* alert = search->Find("alert"); alert && alert->is_object())
    DropInArray(alert, "actions", {"url"});
}

}  // namespace

std::vector<std::string> Tree::Paths() const {
  std::vector<std::string> out;
  out.reserve(files.size());
  for (const auto& [path, _] : files) out.push_back(path);
  return out;  // std::map keeps byte order
}

base::Status Tree::objects(std::string_view folder, std::string_view key,
                           std::vector<json::Value> list, const std::vector<NestedRemoval>& nested,
                           const std::vector<std::string>& drop) {
  // Covers this call alone. Objects written before a failure stay in the tree, so a caller has to
  // discard it on an error, as Objects and exportTo do.
  std::set<std::string> written;
  for (auto& obj : list) {
    std::string id = NonEmptyText(obj, key);
    if (id.empty())
      return base::Fail(fmt::format("{}: an object without a {}", folder, base::Quote(key)));
    std::string path = fmt::format("{}/{}.json", folder, EncodeName(id));
    if (!written.insert(path).second)
      return base::Fail(fmt::format("{}: {} twice", folder, base::Quote(id)));
    Drop(&obj, drop);
    for (const auto& [member, inner] : nested) DropInArray(&obj, member, inner);
    ORV_CHECK(Put(this, std::move(path), obj));
  }
  return {};
}

base::Status Tree::lookups(state::Store& store) {
  auto list = ORV_TRY(readArray(store, "lookups.json"));
  // Collects the CSV files while the records still have kind, bytes and name; the list is moved
  // away at the end.
  for (const auto& l : list) {
    const json::Value* kind = l.Find("kind");
    // A missing or empty kind lets the CSV go out. With any other value the CSV is skipped, but
    // the record still gets its own file below.
    if (kind && !(kind->is_string() && kind->AsString().empty())) continue;
    const json::Value* bytes = l.Find("bytes");
    auto size = bytes && bytes->type() == json::Type::kNumber ? bytes->AsInt64() : std::nullopt;
    // A missing bytes, or one that is not a number, counts as 0 and passes the bound.
    if (size.value_or(0) > static_cast<int64_t>(kMaxBulk)) continue;
    std::string name = NonEmptyText(l, "name");
    if (name.empty()) continue;
    auto csv = ORV_TRY(ReadRaw(store, "lookups/" + name + ".csv"));
    if (csv) files["lookups/" + EncodeName(name) + ".csv"] = std::move(*csv);
  }
  for (auto& l : list) {
    DropInObject(
        &l, "source",
        {"value", "value_set", "last_fetch", "last_ok", "last_bytes", "last_rows", "last_error"});
  }
  return objects("lookups", "name", std::move(list), {},
                 {"rows", "bytes", "hash", "created_at", "updated_at", "updated_by"});
}

base::Status Tree::macros(state::Store& store) {
  auto list = ORV_TRY(readArray(store, "macros.json"));
  for (auto& m : list) {
    std::string name = NonEmptyText(m, "name");
    if (const json::Value* args = m.Find("args");
        args && args->is_array() && !args->items().empty()) {
      // Macros of one name with different numbers of arguments get separate files: top with two
      // arguments becomes top(2) and lands in macros/top%282%29.json. Two of the same name and
      // count share a path, and the later one wins.
      name += fmt::format("({})", args->items().size());
    }
    Drop(&m, {"updated_at", "updated_by"});
    ORV_CHECK(Put(this, "macros/" + EncodeName(name) + ".json", m));
  }
  return {};
}

base::Status Tree::detections(state::Store& store) {
  ORV_CHECK(PutEach(this, "detections", "id", ORV_TRY(ReadFolder(store, "detections/")),
                    {"updated_at", "updated_by"}));
  auto mapping = ORV_TRY(readArray(store, "detections-mapping.json"));
  if (mapping.empty()) return {};
  return Put(this, "detections-mapping.json", json::Value(json::Value::Array(std::move(mapping))));
}

base::Status Tree::baselines(state::Store& store) {
  return PutEach(this, "baselines", "id", ORV_TRY(ReadFolder(store, "baselines/")),
                 {"status", "updated_at", "updated_by"});
}

base::Status Tree::inbox(state::Store& store) {
  ORV_CHECK(Single(this, store, "inbox/settings.json", "inbox-settings.json",
                   {"updated_at", "updated_by"}, Always));
  auto views = ORV_TRY(readArray(store, "inbox/views.json"));
  std::vector<json::Value> shared;
  for (auto& v : views) {
    const json::Value* s = v.Find("shared");
    // shared has to be the boolean true; a text or number does not count. Views without an id are
    // left out because PutEach would have no file name for them.
    if (s && s->is_bool() && s->AsBool() && !NonEmptyText(v, "id").empty())
      shared.push_back(std::move(v));
  }
  return PutEach(this, "inbox-views", "id", std::move(shared), {"updated_at"});
}

base::Status Tree::intel(state::Store& store) {
  auto feeds = ORV_TRY(ReadFolder(store, "intel/feeds/"));
  std::vector<std::string> ids;
  for (auto& f : feeds) {
    // Collected now because feeds is moved into PutEach, while the lists are read after it.
    ids.push_back(NonEmptyText(f, "id"));
    DropInObject(&f, "auth", {"secret"});
  }
  ORV_CHECK(PutEach(this, "intel-feeds", "id", std::move(feeds),
                    {"status", "history", "last_batch", "updated_at", "updated_by"}));
  for (const auto& id : ids) {
    std::string name = "intel/lists/" + id + ".json";
    auto raw = ORV_TRY(ReadRaw(store, name));
    // A missing list and one above the bound are both passed over without an error; the feed
    // itself has been written already.
    if (!raw || raw->size() > kMaxBulk) continue;
    json::Value list;
    if (auto st = decode(*raw, &list); !st) return Wrap(st.error(), name);
    ORV_CHECK(Put(this, "intel-lists/" + EncodeName(id) + ".json", list));
  }
  ORV_CHECK(WholeArray(this, store, "intel/allowlist.json", "intel-allowlist.json"));
  return Single(this, store, "intel/settings.json", "intel-settings.json",
                {"updated_at", "updated_by"}, Always);
}

base::Status Tree::vulns(state::Store& store) {
  auto decisions = ORV_TRY(readArray(store, "vulns/decisions.json"));
  std::vector<json::Value> keyed;
  for (auto& d : decisions) {
    // Left out here because PutEach does not check the member it names files by.
    if (!NonEmptyText(d, "key").empty()) keyed.push_back(std::move(d));
  }
  ORV_CHECK(PutEach(this, "vuln-decisions", "key", std::move(keyed), {"noted"}));
  return Single(this, store, "vulns/settings.json", "vuln-settings.json",
                {"updated_at", "updated_by"}, Always);
}

namespace {

// Export; with a kept export, the array documents' objects go to its tree
// and the rest to the tree returned.
base::Result<Tree> exportTo(state::Store& store, ExportCache::State* cache) {
  const std::vector<std::string> authored = {"updated_at", "updated_by"};
  // An error in any step ends the export and t is lost, whereas folders already updated in the
  // cache stay updated. Each folder keeps its own state, so the next run can go on from there.
  Tree t;
  t.files["README.md"] = std::string(Readme());
  ORV_CHECK(Objects(&t, store, cache, "inputs.json", "inputs", "id", {{"tokens", {"secret"}}}, {"token", "secrets"}));
  ORV_CHECK(Objects(&t, store, cache, "sourcetypes.json", "sourcetypes", "name", {}, {}));
  ORV_CHECK(Objects(&t, store, cache, "dashboards.json", "dashboards", "id", {}, authored));
  ORV_CHECK(Objects(&t, store, cache, "users.json", "users", "name", {},
                    {"password_hash", "must_change_password", "last_login"}));
  {
    // Here the array is a member of an object, which Objects cannot read. The role files therefore
    // go to t and, with a cache, are compared through rest.
    auto roles_doc = ORV_TRY(readObject(store, "roles.json"));
    std::vector<json::Value> roles;
    if (roles_doc) {
      if (const json::Value* r = roles_doc->Find("roles"); r && r->is_array()) {
        for (const auto& el : r->items()) {
          if (el.is_object()) roles.push_back(el);
        }
      }
    }
    ORV_CHECK(t.objects("roles", "name", std::move(roles), {}, authored));
  }
  ORV_CHECK(Sso(&t, store));
  if (auto policy = ORV_TRY(Retention(store))) t.files["retention.json"] = std::move(*policy);
  ORV_CHECK(Objects(&t, store, cache, "searches.json", "searches", "id", {}, authored, DropActionURLs));
  {
    auto groups = ORV_TRY(readArray(store, "agent-groups.json"));
    // Separate files lose the array's order, so the position is written into each group, counting
    // from 1.
    for (size_t i = 0; i < groups.size(); ++i) groups[i].Set("order", json::Value(i + 1));
    ORV_CHECK(t.objects("agent-groups", "name", std::move(groups), {}, {"updated", "updated_by"}));
  }
  ORV_CHECK(Objects(&t, store, cache, "agent-configs.json", "agent-configs", "name", {}, {"updated", "updated_by"}));
  ORV_CHECK(Agents(&t, store));
  ORV_CHECK(t.lookups(store));
  ORV_CHECK(t.macros(store));
  ORV_CHECK(Objects(&t, store, cache, "field-extractions.json", "field-extractions", "id", {}, authored));
  ORV_CHECK(t.detections(store));
  ORV_CHECK(t.baselines(store));
  if (auto apps = ORV_TRY(ReadValue(store, "apps.json"))) ORV_CHECK(Put(&t, "apps.json", *apps));
  ORV_CHECK(Cluster(&t, store));
  ORV_CHECK(t.inbox(store));
  ORV_CHECK(t.intel(store));
  ORV_CHECK(t.vulns(store));
  ORV_CHECK(Single(&t, store, "resource-guard.json", "resource-guard.json", authored, Always));
  ORV_CHECK(Objects(&t, store, cache, "destinations.json", "destinations", "id", {},
                    {"url", "token", "routing_key", "updated_at", "updated_by"}));
  if (auto fw = ORV_TRY(ReadValue(store, "firewall.json"))) {
    // Just scopes is copied from this document, and no file is written when it is missing, empty
    // or not an object.
    const json::Value* scopes = fw->is_object() ? fw->Find("scopes") : nullptr;
    if (scopes && scopes->is_object() && !scopes->members().empty()) {
      json::Value out = json::Value::NewObject();
      out.Set("scopes", *scopes);
      ORV_CHECK(Put(&t, "firewall.json", out));
    }
  }
  ORV_CHECK(Single(&t, store, "mail.json", "mail.json", {"password", "updated_at", "updated_by"},
                   [](const json::Value& m) { return !NonEmptyText(m, "host").empty(); }));
  {
    auto egress = ORV_TRY(readObject(store, "egress.json"));
    // Tested before the drops: an empty object gives no file, while one holding nothing but
    // updated gives a file with an empty object.
    if (egress && !egress->members().empty()) {
      DropInObject(&*egress, "proxy", {"password"});
      Drop(&*egress, {"updated", "updated_by"});
      ORV_CHECK(Put(&t, "egress.json", *egress));
    }
  }
  return t;
}

}  // namespace

base::Result<Tree> Export(state::Store& store) { return exportTo(store, nullptr); }

base::Status ExportInto(state::Store& store, ExportCache* cache) {
  auto& s = *cache->state_;
  // If this fails, rest keeps the files of the last export that succeeded, and the next comparison
  // starts from those.
  auto rest = ORV_TRY(exportTo(store, &s));
  // The other documents' files against what they gave last time.
  auto was = s.rest.files.begin();
  // Walks both sorted maps in step. With old paths a, b, d and new paths a, c, d, it compares a,
  // removes b, puts c and compares d. Files unchanged since last time cost no search in the kept
  // tree.
  for (const auto& [path, data] : rest.files) {
    for (; was != s.rest.files.end() && was->first < path; ++was) s.remove(was->first);
    if (was != s.rest.files.end() && was->first == path) {
      if (was->second != data) s.put(path, data);
      ++was;
    } else {
      s.put(path, data);
    }
  }
  for (; was != s.rest.files.end(); ++was) s.remove(was->first);
  // Replaced last, since was and the paths handed to remove point into the old map.
  s.rest = std::move(rest);
  return {};
}

// With sorted keys, fixed indent and a closing newline, two values that differ just in the order
// of their members give the same bytes, which the comparisons in put and ExportInto rely on.
base::Result<std::string> Normalize(const json::Value& value) {
  return json::Encode(value, {.indent = "  ", .escape_html = false, .sort_keys = true}) + "\n";
}

// Makes one path component from any name: a slash becomes %2F, and the names . and .. become %2E
// and %2E. with its dot. Capitals are escaped as well, so Web gives %57eb and differs from web
// even where file names ignore case. An empty name stays empty.
std::string EncodeName(std::string_view name) {
  if (name == ".") return "%2E";
  if (name == "..") return "%2E.";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  // Read as unsigned, so that bytes above 127 give an index from 0 to 15 in both halves: 0xC3
  // becomes %C3.
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Undoes EncodeName but accepts more: lower-case hex digits, and bytes that EncodeName would have
// escaped. A percent sign without two hex digits fails, and the message quotes up to three bytes,
// so a%2 names %2.
base::Result<std::string> DecodeName(std::string_view name) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '%') {
      out += name[i];
      continue;
    }
    int hi = i + 1 < name.size() ? hex(name[i + 1]) : -1;
    int lo = i + 2 < name.size() ? hex(name[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      std::string_view bad = name.substr(i, 3);
      return base::Fail(fmt::format("invalid URL escape {}", base::Quote(bad)));
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

base::Result<std::vector<json::Value>> readArray(state::Store& store, std::string_view name) {
  return parseArray(ORV_TRY(ReadRaw(store, name)), name);
}

namespace {

base::Result<std::vector<json::Value>> parseArray(const std::optional<std::string>& raw, std::string_view name) {
  // A missing document, a blank one and the value null all mean an empty array, so callers need no
  // test for absence.
  if (!raw || Blank(*raw)) return std::vector<json::Value>{};
  json::Value v;
  if (auto st = decode(*raw, &v); !st) return Wrap(st.error(), name);
  if (v.is_null()) return std::vector<json::Value>{};
  if (!v.is_array()) return Wrap(Unmarshal(v, "[]map[string]interface {}"), name);
  // All elements are checked before the array is moved out, so the result holds just objects and
  // nulls, and the nulls are replaced below.
  for (const auto& el : v.items()) {
    if (!el.is_object() && !el.is_null())
      return Wrap(Unmarshal(el, "map[string]interface {}"), name);
  }
  std::vector<json::Value> out = std::move(v.items());
  // A null element decodes as an empty object.
  for (auto& el : out) {
    // The new object has no id or name, so Tree::objects will fail on it, while callers that
    // filter by a member skip it.
    if (el.is_null()) el = json::Value::NewObject();
  }
  return out;
}

}  // namespace

base::Result<std::optional<json::Value>> readObject(state::Store& store, std::string_view name) {
  auto raw = ORV_TRY(ReadRaw(store, name));
  // More lenient than ReadValue, which fails on blank text and hands back null as a value: here
  // both give none, like a missing document.
  if (!raw || Blank(*raw)) return std::nullopt;
  json::Value v;
  if (auto st = decode(*raw, &v); !st) return Wrap(st.error(), name);
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return Wrap(Unmarshal(v, "map[string]interface {}"), name);
  return v;
}

// Reads the first value and ignores what follows it, so [1] x gives [1]. On failure out is left as
// it was.
base::Status decode(std::string_view data, json::Value* out) {
  if (Blank(data)) return base::Fail("unexpected end of JSON input");
  auto v = json::Parse(data.substr(0, json::FirstValueEnd(data)));
  if (!v) return std::unexpected(v.error());
  *out = std::move(*v);
  return {};
}

}  // namespace orvanel::confgit
