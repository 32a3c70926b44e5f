// The STIX reader, on simdjson's on-demand API: objects are read one at a
// time over the body and turned into indicators at once, so a large bundle
// or TAXII page costs the body plus the indicators kept.
#include "internal/intel/stix.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <simdjson.h>

#include <absl/strings/ascii.h>
#include <absl/time/civil_time.h>
#include <absl/time/clock.h>
#include <absl/time/time.h>

#include "internal/json/json.h"

namespace orvanel::intel {

namespace {

namespace od = simdjson::ondemand;

constexpr size_t kMaxRows = 12;

struct JSONError {
  std::string msg;
  bool type = false;  // a value of another JSON type than the key takes
  simdjson::error_code code = simdjson::SUCCESS;  // simdjson's, when it is its
};

// A key the reader takes given twice in one object: the body is then read
// as the tree decoder reads it (the last value in the first's place), which
// a reading that goes forwards once cannot do.
struct KeyTwice {};

void Check(simdjson::error_code e) {
  if (e != simdjson::SUCCESS) throw JSONError{simdjson::error_message(e), false, e};
}

// A type mismatch names the key, so the user sees which field is wrong.
void CheckType(simdjson::error_code e, std::string_view key, std::string_view want) {
  if (e == simdjson::INCORRECT_TYPE || e == simdjson::NUMBER_ERROR)
    throw JSONError{fmt::format("{} is not {}", base::Quote(key), want), true};
  Check(e);
}

bool IsNull(od::value& v) {
  bool null = false;
  Check(v.is_null().get(null));
  return null;
}

// Whether key is the literal: a compare the compiler writes out inline.
template <size_t N>
bool Is(std::string_view key, const char (&lit)[N]) {
  return key.size() == N - 1 && __builtin_memcmp(key.data(), lit, N - 1) == 0;
}

void String(od::value v, std::string_view key, std::string_view* out) {
  // A string without escapes is read where it stands (the body was checked
  // whole, control characters and UTF-8 too, before any value is read).
  std::string_view tok = v.raw_json_token();
  if (tok.size() > 1 && tok[0] == '"') {
    // The first quote ends the string when no backslash comes before it.
    const char* body = tok.data() + 1;
    if (const void* q = __builtin_memchr(body, '"', tok.size() - 1)) {
      const size_t len = static_cast<size_t>(static_cast<const char*>(q) - body);
      if (!__builtin_memchr(body, '\\', len)) {
        *out = std::string_view(body, len);
        return;
      }
    }
  }
  // A string mostly; a value of another type is left as it stands, so null
  // can be asked after.
  std::string_view s;
  auto e = v.get_string().get(s);
  if (e == simdjson::INCORRECT_TYPE && IsNull(v)) return;
  CheckType(e, key, "a string");
  // Unescaped into the parser's string room, which lasts until the next page.
  *out = s;
}

// The list into *out; false for null, which leaves *out as it is.
bool Strings(od::value v, std::string_view key, std::vector<std::string_view>* out) {
  if (IsNull(v)) return false;
  od::array a;
  CheckType(v.get_array().get(a), key, "a list");
  out->clear();
  for (auto e : a) {
    od::value ev;
    Check(std::move(e).get(ev));
    String(ev, key, &out->emplace_back());
  }
  return true;
}

// One STIX object as read here (other keys are ignored), its texts viewed
// where they stand in the page (or in the parser's room for unescaped
// strings): both last until the next page is read, and the object is done
// with before that.
struct objectView {
  std::string_view Type, ID, Name, Description, Pattern, PatternType, ValidFrom, ValidUntil, Created, Modified,
      Value, Ref;
  std::optional<int64_t> Confidence;
  std::vector<std::string_view> Labels, IndicatorTypes;
  bool Revoked = false;
  std::vector<std::pair<std::string_view, std::string_view>> Hashes;
};

// Clears o for the next object, keeping its lists' room.
void Reset(objectView& o) {
  for (std::string_view* t : {&o.Type, &o.ID, &o.Name, &o.Description, &o.Pattern, &o.PatternType, &o.ValidFrom,
                              &o.ValidUntil, &o.Created, &o.Modified, &o.Value, &o.Ref})
    *t = {};
  o.Confidence.reset();
  // Labels and IndicatorTypes: ReadObject empties them when the object has
  // none.
  o.Revoked = false;
  o.Hashes.clear();
}

// Reads one object into o, which is reused from object to object.
void ReadObject(od::value v, objectView& o) {
  Reset(o);
  od::object obj;
  CheckType(v.get_object().get(obj), "objects", "a list of objects");
  bool labels = false, types = false;
  uint32_t seen = 0;  // the keys below read so far, a bit each
  auto once = [&](int bit) {
    if (seen & (uint32_t{1} << bit)) throw KeyTwice{};
    seen |= uint32_t{1} << bit;
  };
  for (auto f : obj) {
    od::field field;
    Check(std::move(f).get(field));
    // Keys without escapes are read where they stand.
    std::string_view key;
    const char* raw_key = field.key().raw();
    size_t len = 0;
    while (raw_key[len] != '"' && raw_key[len] != '\\') ++len;
    if (raw_key[len] == '"') key = std::string_view(raw_key, len);
    else Check(field.unescaped_key().get(key));
    od::value val = field.value();
    if (Is(key, "type")) once(0), String(val, key, &o.Type);
    else if (Is(key, "id")) once(1), String(val, key, &o.ID);
    else if (Is(key, "name")) once(2), String(val, key, &o.Name);
    else if (Is(key, "description")) once(3), String(val, key, &o.Description);
    else if (Is(key, "pattern")) once(4), String(val, key, &o.Pattern);
    else if (Is(key, "pattern_type")) once(5), String(val, key, &o.PatternType);
    else if (Is(key, "valid_from")) once(6), String(val, key, &o.ValidFrom);
    else if (Is(key, "valid_until")) once(7), String(val, key, &o.ValidUntil);
    else if (Is(key, "created")) once(8), String(val, key, &o.Created);
    else if (Is(key, "modified")) once(9), String(val, key, &o.Modified);
    else if (Is(key, "value")) once(10), String(val, key, &o.Value);
    else if (Is(key, "labels")) once(11), labels |= Strings(val, key, &o.Labels);
    else if (Is(key, "indicator_types")) once(12), types |= Strings(val, key, &o.IndicatorTypes);
    else if (Is(key, "confidence")) {
      once(13);
      if (IsNull(val)) continue;
      int64_t c = 0;
      CheckType(val.get_int64().get(c), key, "a whole number");
      o.Confidence = c;
    } else if (Is(key, "revoked")) {
      once(14);
      if (IsNull(val)) continue;
      bool b = false;
      CheckType(val.get_bool().get(b), key, "true or false");
      o.Revoked = b;
    } else if (Is(key, "hashes")) {
      once(15);
      if (IsNull(val)) continue;
      od::object h;
      CheckType(val.get_object().get(h), key, "an object");
      o.Hashes.clear();
      for (auto hf : h) {
        od::field hfield;
        Check(std::move(hf).get(hfield));
        std::string_view name;
        Check(hfield.unescaped_key().get(name));
        for (const auto& [n, t] : o.Hashes)
          if (n == name) throw KeyTwice{};
        std::string_view text;
        String(hfield.value(), "hashes", &text);
        o.Hashes.emplace_back(name, text);
      }
    } else if (Is(key, "external_references")) {
      once(16);
      if (IsNull(val)) continue;
      od::array refs;
      CheckType(val.get_array().get(refs), key, "a list");
      for (auto r : refs) {
        od::value rv;
        Check(std::move(r).get(rv));
        od::object ro;
        CheckType(rv.get_object().get(ro), key, "a list of objects");
        bool url_seen = false;
        for (auto rf : ro) {
          od::field rfield;
          Check(std::move(rf).get(rfield));
          std::string_view rkey;
          Check(rfield.unescaped_key().get(rkey));
          if (rkey != "url") continue;
          if (url_seen) throw KeyTwice{};
          url_seen = true;
          std::string_view url;
          String(rfield.value(), "url", &url);
          if (o.Ref.empty()) o.Ref = url;
        }
      }
    }
  }
  if (!labels) o.Labels.clear();
  if (!types) o.IndicatorTypes.clear();
}

// What one object's reading reuses for the next: the room for its values,
// and the last text of each stamp with its time (objects written together
// mostly share their stamps).
struct Scratch {
  struct Stamp {
    std::string text;
    std::optional<base::Time> t;
    bool known = false;
  };
  std::vector<Classified> values;
  Stamp from, created, modified, until;
};

void OneObject(const objectView& o, Parsed* out, base::Time now, Scratch& scratch);

// Each object of a list, read and handed on before the next is read.
int64_t EachObject(od::array a, Parsed* out, base::Time now) {
  int64_t n = 0;
  objectView o;
  Scratch scratch;
  for (auto e : a) {
    od::value ev;
    Check(std::move(e).get(ev));
    ReadObject(ev, o);
    OneObject(o, out, now, scratch);
    ++n;
  }
  return n;
}

int64_t EachObject(od::value v, std::string_view key, Parsed* out, base::Time now) {
  if (IsNull(v)) return 0;
  od::array a;
  CheckType(v.get_array().get(a), key, "a list");
  return EachObject(a, out, now);
}

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '\'' || s[i + 1] == '\\')) ++i;
    out += s[i];
  }
  return out;
}

void PatternValuesTo(std::string_view pattern, std::vector<Classified>* out);

// The object's values into *values (cleared first).
void ObjectValues(const objectView& o, bool* other_language, std::vector<Classified>* values) {
  values->clear();
  *other_language = false;
  if (Is(o.Type, "url") || Is(o.Type, "ipv4-addr") || Is(o.Type, "ipv6-addr") || Is(o.Type, "email-addr") ||
      Is(o.Type, "domain-name")) {
    if (!o.Value.empty()) values->push_back({stixPath(o.Type, "value"), std::string(o.Value)});
  } else if (Is(o.Type, "file")) {
    for (const auto& [name, text] : o.Hashes) {
      std::string t = stixPath("file", std::string("hashes.").append(name));
      if (!t.empty()) values->push_back({t, std::string(text)});
    }
  } else if (Is(o.Type, "indicator")) {
    if (!o.PatternType.empty() && !Is(o.PatternType, "stix")) *other_language = true;
    else PatternValuesTo(o.Pattern, values);
  }
}

bool Readable(std::string_view type) {
  return Is(type, "indicator") || Is(type, "url") || Is(type, "ipv4-addr") || Is(type, "ipv6-addr") ||
         Is(type, "email-addr") || Is(type, "domain-name") || Is(type, "file");
}

bool IsTypeChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool IsPathChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '\'' || c == '-';
}

// The form nearly every feed writes, "type:path = 'value'" comparisons with
// anything but their characters between them, read without the regex
// engine. A comparison can only start at a character of a type, so at each
// such character the comparison must read whole here (greedy, as the regex
// takes it); when one does not, or the text is not plain printable ASCII,
// false, and nothing is added: the regex reads it instead.
bool ScanPattern(std::string_view p, std::vector<Classified>* out) {
  for (char c : p)
    if (c < 0x20 || c > 0x7e) return false;
  const size_t n = p.size(), was = out->size();
  auto refuse = [&] {
    out->resize(was);
    return false;
  };
  for (size_t i = 0; i < n;) {
    if (!IsTypeChar(p[i])) {
      ++i;
      continue;
    }
    size_t t0 = i;
    while (i < n && IsTypeChar(p[i])) ++i;
    if (i >= n || p[i] != ':') return refuse();
    std::string_view type = p.substr(t0, i - t0);
    size_t p0 = ++i;
    while (i < n && IsPathChar(p[i])) ++i;
    if (i == p0) return refuse();
    std::string_view path = p.substr(p0, i - p0);
    while (i < n && p[i] == ' ') ++i;
    if (i >= n || p[i] != '=') return refuse();
    ++i;
    while (i < n && p[i] == ' ') ++i;
    if (i >= n || p[i] != '\'') return refuse();
    size_t q0 = ++i;
    while (i < n && p[i] != '\'') i += p[i] == '\\' ? 2 : 1;
    if (i >= n) return refuse();
    std::string_view quoted = p.substr(q0, i - q0);
    ++i;
    std::string it = stixPath(type, path);
    if (!it.empty()) out->push_back({std::move(it), Unescape(quoted)});
  }
  return true;
}

void PatternValuesTo(std::string_view pattern, std::vector<Classified>* out) {
  if (ScanPattern(pattern, out)) return;
  std::vector<Classified> v = detail::patternValuesByRegex(pattern);
  out->insert(out->end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
}

}  // namespace

std::vector<Classified> PatternValues(std::string_view pattern) {
  std::vector<Classified> out;
  PatternValuesTo(pattern, &out);
  return out;
}

std::vector<Classified> detail::patternValuesByRegex(std::string_view pattern) {
  const Tables& t = tables();
  std::vector<Classified> out;
  // The span of each match first (DFA, no captures), then the groups inside
  // that span only: far cheaper than captures over the whole pattern.
  re2::StringPiece text(pattern.data(), pattern.size());
  re2::StringPiece m[5];
  size_t pos = 0;
  while (pos < text.size() && t.stixComparisonRe.Match(text, pos, text.size(), RE2::UNANCHORED, m, 1)) {
    re2::StringPiece whole = m[0];
    pos = static_cast<size_t>(whole.data() - text.data()) + std::max<size_t>(whole.size(), 1);
    if (!t.stixComparisonRe.Match(whole, 0, whole.size(), RE2::ANCHOR_BOTH, m, 5)) continue;
    std::string it = stixPath(std::string_view(m[1].data(), m[1].size()), std::string_view(m[2].data(), m[2].size()));
    if (it.empty()) continue;
    re2::StringPiece rhs = m[4], q;
    size_t at = 0;
    // A quoted string's group is the match without its two quotes.
    while (at < rhs.size() && t.stixStringRe.Match(rhs, at, rhs.size(), RE2::UNANCHORED, &q, 1)) {
      at = static_cast<size_t>(q.data() - rhs.data()) + std::max<size_t>(q.size(), 1);
      out.push_back({it, Unescape(std::string_view(q.data() + 1, q.size() - 2))});
    }
  }
  return out;
}

std::string stixPath(std::string_view type, std::string_view path) {
  std::string p;
  for (char c : path)
    if (c != '\'') p += absl::ascii_tolower(static_cast<unsigned char>(c));
  if (type == "url" && p == "value") return "url";
  if ((type == "ipv4-addr" || type == "ipv6-addr") && p == "value") return "ip";
  if (type == "email-addr" && p == "value") return "email";
  if (type == "domain-name" && p == "value") return "domain";
  if (type == "network-traffic" && (p == "dst_ref.value" || p == "src_ref.value")) return "ip";
  if (type == "file" || type == "artifact") {
    if (p == "hashes.md5") return "md5";
    if (p == "hashes.sha1" || p == "hashes.sha-1") return "sha1";
    if (p == "hashes.sha256" || p == "hashes.sha-256") return "sha256";
  }
  return "";
}

namespace {

// The common stamp "YYYY-MM-DDTHH:MM:SS[.fraction]Z" without the general
// parser; anything else falls through to it.
std::optional<base::Time> FastStamp(std::string_view s) {
  if (s.size() < 20 || s.back() != 'Z' || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':')
    return std::nullopt;
  auto num = [&](size_t at, size_t n, int* out) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int y, mo, d, h, mi, se;
  if (!num(0, 4, &y) || !num(5, 2, &mo) || !num(8, 2, &d) || !num(11, 2, &h) || !num(14, 2, &mi) ||
      !num(17, 2, &se))
    return std::nullopt;
  int64_t nanos = 0;
  size_t i = 19;
  if (s[i] == '.') {
    ++i;
    int digits = 0;
    for (; i < s.size() - 1; ++i, ++digits) {
      if (s[i] < '0' || s[i] > '9' || digits >= 9) return std::nullopt;
      nanos = nanos * 10 + (s[i] - '0');
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) nanos *= 10;
  }
  if (i != s.size() - 1) return std::nullopt;
  absl::CivilSecond cs(y, mo, d, h, mi, se);
  if (cs.year() != y || cs.month() != mo || cs.day() != d || cs.hour() != h || cs.minute() != mi || cs.second() != se)
    return std::nullopt;
  // UTC needs no zone rules: the seconds since the epoch are plain civil
  // arithmetic.
  return absl::FromUnixSeconds(cs - absl::CivilSecond(1970, 1, 1, 0, 0, 0)) + absl::Nanoseconds(nanos);
}

}  // namespace

std::optional<base::Time> stixTime(std::string_view s) {
  if (auto t = FastStamp(s)) return t;
  absl::Time t;
  std::string err;
  if (s.empty() || !absl::ParseTime(absl::RFC3339_full, std::string(s), &t, &err)) return std::nullopt;
  return t;
}

namespace {

std::optional<base::Time> StampOf(Scratch::Stamp& last, std::string_view text) {
  if (!last.known || text != last.text) {
    last.text.assign(text);
    last.t = stixTime(text);
    last.known = true;
  }
  return last.t;
}

base::Time StampOr(Scratch::Stamp& last, std::string_view text) {
  auto t = StampOf(last, text);
  return t ? *t : base::kZeroTime;
}

void OneObject(const objectView& o, Parsed* out, base::Time now, Scratch& scratch) {
  std::vector<Classified>& values = scratch.values;
  if (!Readable(o.Type)) return;
  bool other = false;
  ObjectValues(o, &other, &values);
  ++out->Read;
  if (other) {
    ++out->Skipped;
    return;
  }
  if (out->Rows.size() < kMaxRows)
    out->Rows.push_back({std::string(o.Type), std::string(o.Name), std::string(o.Pattern).append(o.Value)});
  auto until = StampOf(scratch.until, o.ValidUntil);
  bool expired = until && *until < now;
  if (o.Revoked || expired) {
    // Counted as before; the values go to Withdrawn so an incremental read
    // can take them out of what the feed kept.
    ++out->Skipped;
    for (auto& c : values) {
      Indicator ind;
      ind.Type = std::move(c.type);
      ind.Value = std::move(c.value);
      if (ind.Clean()) out->Withdrawn.push_back(std::move(ind));
    }
    return;
  }
  if (values.empty()) {
    ++out->Skipped;
    return;
  }
  // The object's own fields (threat, tags, ref, times) are built once, for
  // the first value kept, and copied to the others; none for an object
  // whose values are all dropped.
  size_t first = SIZE_MAX;
  for (Classified& c : values) {
    Indicator& ind = out->Indicators.emplace_back();
    ind.Type = std::move(c.type);
    ind.Value = std::move(c.value);
    if (!ind.CleanValue()) {
      out->Indicators.pop_back();
      ++out->Skipped;
      continue;
    }
    if (first != SIZE_MAX) {
      const Indicator& f = out->Indicators[first];
      ind.Confidence = f.Confidence;
      ind.Threat = f.Threat;
      ind.Tags = f.Tags;
      ind.Ref = f.Ref;
      ind.FirstSeen = f.FirstSeen;
      ind.LastSeen = f.LastSeen;
      ind.ValidUntil = f.ValidUntil;
      continue;
    }
    first = out->Indicators.size() - 1;
    if (o.Confidence) ind.Confidence = *o.Confidence;
    ind.Threat.assign(o.Name.empty() ? o.Description : o.Name);
    ind.Tags.reserve(o.IndicatorTypes.size() + o.Labels.size());
    ind.Tags.assign(o.IndicatorTypes.begin(), o.IndicatorTypes.end());
    ind.Tags.insert(ind.Tags.end(), o.Labels.begin(), o.Labels.end());
    ind.Ref.assign(o.Ref);
    ind.FirstSeen = StampOr(scratch.from, o.ValidFrom);
    if (ind.FirstSeen == base::kZeroTime) ind.FirstSeen = StampOr(scratch.created, o.Created);
    ind.LastSeen = StampOr(scratch.modified, o.Modified);
    ind.ValidUntil = until ? *until : base::kZeroTime;
    ind.CleanFields();
  }
}

// What a read has added to a result so far, to be taken back.
struct Mark {
  size_t indicators, withdrawn, rows;
  int64_t read, skipped;
};

Mark MarkOf(const Parsed& p) { return {p.Indicators.size(), p.Withdrawn.size(), p.Rows.size(), p.Read, p.Skipped}; }

void Back(Parsed* p, const Mark& m) {
  p->Indicators.resize(m.indicators);
  p->Withdrawn.resize(m.withdrawn);
  p->Rows.resize(m.rows);
  p->Read = m.read;
  p->Skipped = m.skipped;
}

// Reads text with read; where a key the reader takes was given twice in
// one object, a value was of another type than its key takes (which a
// later value of the key may mend), or bytes that are not UTF-8 or a lone
// surrogate stopped it (the tree decoder reads U+FFFD), the text the tree
// decoder writes of the body is read instead, in room. All are rare, and
// only they pay for a tree of the body.
template <typename F>
void ReadAsTheTree(std::string_view text, Parsed* out, F&& read, std::string* room) {
  const Mark m = MarkOf(*out);
  std::optional<JSONError> first;
  // A bad escape, number or word where the reader never looks: the tree
  // decoder refuses it.
  if (!detail::tokensValid(text))
    if (auto tree = json::Parse(text); !tree) throw JSONError{tree.error().message()};
  try {
    read(text);
    return;
  } catch (const KeyTwice&) {
  } catch (const JSONError& e) {
    if (!e.type && e.code != simdjson::UTF8_ERROR && e.code != simdjson::STRING_ERROR) throw;
    first = e;
  }
  auto tree = json::Parse(text);
  if (!tree) {
    if (first) throw *first;
    throw JSONError{tree.error().message()};
  }
  Back(out, m);
  *room = json::Encode(*tree);
  try {
    read(*room);
  } catch (const KeyTwice&) {
    throw JSONError{"a key is given twice after the tree's reading"};  // the tree keeps one of each
  }
}

}  // namespace

base::Result<Parsed> parseSTIX(std::string_view body) {
  Parsed out;
  out.Columns = {"type", "name", "pattern"};
  std::string_view trimmed = base::TrimSpace(body);
  bool list = trimmed.starts_with("[");
  base::Time now = absl::Now();
  od::parser parser;
  auto read = [&](std::string_view text) {
    simdjson::padded_string padded(text);
    od::document doc;
    Check(parser.iterate(padded).get(doc));
    if (list) {
      od::array a;
      Check(doc.get_array().get(a));
      EachObject(a, &out, now);
    } else {
      od::object obj;
      CheckType(doc.get_object().get(obj), "bundle", "an object");
      bool objects = false;
      for (auto f : obj) {
        od::field field;
        Check(std::move(f).get(field));
        std::string_view key;
        Check(field.unescaped_key().get(key));
        if (key == "type") {
          std::string_view ignored;
          String(field.value(), key, &ignored);
        } else if (key == "objects") {
          if (objects) throw KeyTwice{};
          objects = true;
          EachObject(field.value(), key, &out, now);
        }
      }
    }
  };
  std::string room;
  try {
    ReadAsTheTree(trimmed, &out, read, &room);
  } catch (const JSONError& e) {
    return base::Fail(kErrBody, list ? fmt::format("the STIX objects do not read: {}", e.msg)
                                     : fmt::format("the STIX bundle does not read: {}", e.msg));
  }
  return out;
}

struct envelopeReader::state {
  od::parser parser;
  std::string buf;  // the body, padded
};

envelopeReader::envelopeReader() : s_(std::make_unique<state>()) {}
envelopeReader::~envelopeReader() = default;

base::Result<envelopeInfo> readEnvelope(std::string_view body, Parsed* out, base::Time now) {
  return envelopeReader().read(body, out, now);
}

namespace {

// The envelope's "more" and "next" as they stand before its objects (where
// servers write them); false when they do not read.
bool PeekEnvelope(od::document& doc, bool* more, std::string* next) {
  od::object obj;
  if (doc.get_object().get(obj)) return false;
  for (auto f : obj) {
    od::field field;
    if (std::move(f).get(field)) return false;
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    if (key == "objects") return true;
    if (key == "more") {
      bool b = false;
      if (field.value().get_bool().get(b)) return false;
      *more = b;
    } else if (key == "next") {
      std::string_view s;
      if (field.value().get_string().get(s)) return false;
      next->assign(s);
    }
  }
  return true;
}

}  // namespace

base::Result<envelopeInfo> envelopeReader::read(std::string_view body, Parsed* out, base::Time now,
                                                const std::function<void(bool, std::string_view)>& ahead) {
  envelopeInfo info;
  bool peeked = false;
  auto read = [&](std::string_view trimmed) {
    info = {};
    std::string& buf = s_->buf;
    buf.clear();
    buf.reserve(trimmed.size() + simdjson::SIMDJSON_PADDING);
    buf.append(trimmed);
    const simdjson::padded_string_view padded(buf.data(), buf.size(), buf.capacity());
    od::document doc;
    if (ahead && !peeked) {
      peeked = true;  // once a page: a page fetched ahead is taken only when it is the one named next
      bool more = false;
      std::string next;
      if (s_->parser.iterate(padded).get(doc) == simdjson::SUCCESS && PeekEnvelope(doc, &more, &next)) {
        ahead(more, next);
        doc.rewind();
      } else {
        doc = od::document();
        Check(s_->parser.iterate(padded).get(doc));
      }
    } else {
      Check(s_->parser.iterate(padded).get(doc));
    }
    od::object obj;
    CheckType(doc.get_object().get(obj), "envelope", "an object");
    unsigned seen = 0;
    auto once = [&](unsigned bit) {
      if (seen & bit) throw KeyTwice{};
      seen |= bit;
    };
    for (auto f : obj) {
      od::field field;
      Check(std::move(f).get(field));
      std::string_view key;
      Check(field.unescaped_key().get(key));
      od::value val = field.value();
      if (key == "more") {
        once(1);
        if (IsNull(val)) continue;
        CheckType(val.get_bool().get(info.more), key, "true or false");
      } else if (key == "next") {
        once(2);
        std::string_view next = info.next;
        String(val, key, &next);
        info.next.assign(next);
      } else if (key == "objects") {
        once(4);
        info.objects = EachObject(val, key, out, now);
      }
    }
  };
  std::string room;
  try {
    ReadAsTheTree(base::TrimSpace(body), out, read, &room);
  } catch (const JSONError& e) {
    return base::Fail(kErrBody, e.msg);
  }
  return info;
}

}  // namespace orvanel::intel
