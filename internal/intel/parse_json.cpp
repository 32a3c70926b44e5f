// The JSON reader, on simdjson's on-demand API: records are visited one at a
// time, never as a tree of the whole body. A small scanner finds where the
// records lie; they are then read in batches of about 1 MiB copied into one
// padded buffer, so a large feed costs the body plus the indicators kept and
// a few MiB.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <simdjson.h>

#include "internal/base/bitmask.h"
#include "internal/base/text.h"
#include "internal/intel/fetch.h"
#include "internal/intel/parse.h"

namespace orvanel::intel::detail {

namespace {

namespace od = simdjson::ondemand;

constexpr size_t kMaxRows = 12;
constexpr size_t kGuessRows = 50;
constexpr int kMaxDepth = 512;
constexpr size_t kBatch = size_t{1} << 20;
// Lists longer than this are left out of the copy of the top-level object
// that finds the list of records.
constexpr size_t kElide = size_t{64} << 10;
// Room for this many indicators is made up front; a feed holds at most 2 M.
constexpr size_t kReserveMax = 2000000;
constexpr std::string_view kListKeyOrder[] = {"data", "results", "indicators", "items",
                                              "objects", "iocs", "entries", "records"};

struct JSONError {
  std::string msg;
  simdjson::error_code code = simdjson::SUCCESS;  // simdjson's, when it is its
};

void Check(simdjson::error_code e) {
  if (e != simdjson::SUCCESS) throw JSONError{simdjson::error_message(e), e};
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

// One record's fields as the reader needs them. Texts point into the parser's
// buffers, valid until the next batch, unless built here.
struct Field {
  std::string_view view;
  std::string own;  // the text when built (lists, objects, dotted-path keys)
  bool owned = false;
  std::optional<std::vector<std::string>> list;  // elements' scalars, when a list
  bool is_string = false;
  std::string_view raw;  // kept only for dotted-path lookups
  std::string_view text() const { return owned ? std::string_view(own) : view; }
  void Reset() {
    view = {};
    owned = false;
    list.reset();
    is_string = false;
    raw = {};
  }
};

// A record's fields in body order. Records hold a handful of keys, so a flat
// list beats a tree; slots are reused from record to record.
class Record {
 public:
  using Item = std::pair<std::string_view, Field>;
  using const_iterator = std::vector<Item>::const_iterator;
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.begin() + static_cast<std::ptrdiff_t>(n_); }
  const_iterator find(std::string_view k) const {
    for (auto it = begin(); it != end(); ++it)
      if (it->first == k) return it;
    return end();
  }
  Field& Add(std::string_view k) {
    if (n_ == items_.size()) items_.emplace_back();
    Item& it = items_[n_++];
    it.first = k;
    it.second.Reset();
    return it.second;
  }
  Field& At(size_t i) { return items_[i].second; }
  void clear() { n_ = 0; }

 private:
  std::vector<Item> items_;
  size_t n_ = 0;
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

bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the values of a body lie, from one pass that follows strings and
// brackets only: the top-level values, and the lists that the first value
// reaches through objects alone (the candidates for the list of records),
// each with the commas at which it is cut into batches.
struct Layout {
  struct List {
    size_t open = 0, close = 0;  // offsets of "[" and "]"
    size_t elements = 0;         // commas + 1, when not empty
    std::vector<size_t> cuts;    // commas where a batch ends
  };
  size_t docs = 0;
  size_t first_end = 0;         // end of the first top-level value
  std::vector<size_t> doc_cuts;  // offsets where a batch of top-level values ends
  std::vector<List> lists;
};

struct ScanError {
  std::string msg;
  size_t at;
};

// The bytes of one 64-byte block that matter to the scanner, one bit each.
struct Masks {
  uint64_t quote = 0, backslash = 0, control = 0, structural = 0;  // structural: [ ] { } ,
};

#ifdef __SSE2__
[[gnu::always_inline]] inline Masks Classify64(const char* p) {
  const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
  const __m128i open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}'), comma = _mm_set1_epi8(',');
  const __m128i below = _mm_set1_epi8(0x1f);
  Masks m;
  for (int k = 0; k < 4; ++k) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    __m128i folded = _mm_or_si128(x, space);
    __m128i st = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close)),
                              _mm_cmpeq_epi8(x, comma));
    __m128i ctl = _mm_cmpeq_epi8(_mm_min_epu8(x, below), x);
    int shift = 16 * k;
    m.quote |= uint64_t(uint16_t(_mm_movemask_epi8(_mm_cmpeq_epi8(x, quote)))) << shift;
    m.backslash |= uint64_t(uint16_t(_mm_movemask_epi8(_mm_cmpeq_epi8(x, slash)))) << shift;
    m.control |= uint64_t(uint16_t(_mm_movemask_epi8(ctl))) << shift;
    m.structural |= uint64_t(uint16_t(_mm_movemask_epi8(st))) << shift;
  }
  return m;
}
#else
inline Masks Classify64(const char* p) {
  Masks m;
  for (int k = 0; k < 64; ++k) {
    unsigned char c = static_cast<unsigned char>(p[k]);
    uint64_t bit = uint64_t{1} << k;
    if (c == '"') m.quote |= bit;
    if (c == '\\') m.backslash |= bit;
    if (c < 0x20) m.control |= bit;
    if (c == '[' || c == ']' || c == '{' || c == '}' || c == ',') m.structural |= bit;
  }
  return m;
}
#endif


// One pass over the body that follows strings and brackets, 64 bytes at a
// time inside values and byte by byte between top-level values. It can be
// fed the body as it arrives: each Feed goes as far as the bytes so far
// allow and the next one goes on from there, with the same outcome as one
// Feed of the whole body.
class Scanner {
 public:
  explicit Scanner(Layout* out) : out_(*out) {}

  // b: the body so far (the same bytes as before, and perhaps more); final:
  // all of it.
  void Feed(std::string_view b, bool final) {
    b_ = b;
    final_ = final;
    const size_t n = b_.size();
    while (true) {
      if (mode_ == Mode::kValues) {
        if (!Values()) return;
        continue;
      }
      if (mode_ == Mode::kString) {
        if (!StringEnd()) return;
        continue;
      }
      if (mode_ == Mode::kWord) {
        if (!WordEnd()) return;
        continue;
      }
      if (i_ >= n) return;
      char c = b_[i_];
      if (c == '{' || c == '[') {
        mode_ = Mode::kValues;
        in_string_ = escaped_carry_ = 0;
      } else if (c == '"') {
        mode_ = Mode::kString;
        ++i_;
      } else if (c == '}' || c == ']') {
        throw ScanError{simdjson::error_message(simdjson::TAPE_ERROR), i_};
      } else if (IsSpaceByte(c) || c == ',' || c == ':') {
        ++i_;
      } else {
        // A bare number or word at the top.
        mode_ = Mode::kWord;
      }
    }
  }

 private:
  enum class Mode { kTop, kString, kWord, kValues };
  struct Frame {
    bool array;
    bool objects_only;  // every enclosing value is an object
    int list;           // index in lists, or -1
    size_t last_cut;
  };

  void EndDoc(size_t end) {
    if (out_.docs++ == 0) out_.first_end = end;
    if (end - last_doc_cut_ >= kBatch) {
      out_.doc_cuts.push_back(end);
      last_doc_cut_ = end;
    }
  }

  // A top-level string, on to its closing quote; false when the bytes run
  // out first.
  bool StringEnd() {
    const size_t n = b_.size();
    for (; i_ < n; ++i_) {
      unsigned char c = static_cast<unsigned char>(b_[i_]);
      if (c == '"') {
        ++i_;
        mode_ = Mode::kTop;
        EndDoc(i_);
        return true;
      }
      if (c == '\\') {
        if (i_ + 1 >= n && !final_) return false;
        ++i_;
      } else if (c < 0x20) {
        throw ScanError{simdjson::error_message(simdjson::UNESCAPED_CHARS), i_};
      }
    }
    if (!final_) return false;
    throw ScanError{"unexpected end of JSON input", n};
  }

  bool WordEnd() {
    const size_t n = b_.size();
    while (i_ < n && !IsSpaceByte(b_[i_]) && std::string_view("{}[],:\"").find(b_[i_]) == std::string_view::npos) ++i_;
    if (i_ == n && !final_) return false;
    mode_ = Mode::kTop;
    EndDoc(i_);
    return true;
  }

  // Reads the container opening at i_ on, block by block; false when the
  // bytes run out before it closes.
  bool Values() {
    const size_t n = b_.size();
    char tail[64];
    for (;; i_ += 64) {
      if (i_ >= n) {
        if (!final_) return false;
        throw ScanError{"unexpected end of JSON input", n};
      }
      const char* p = b_.data() + i_;
      size_t avail = n - i_;
      if (avail < 64) {
        if (!final_) return false;
        std::memset(tail, ' ', sizeof tail);
        std::memcpy(tail, p, avail);
        p = tail;
      }
      const size_t i = i_;
      // The branches below keep the processor from reading ahead by itself.
      __builtin_prefetch(p + 4096);
      Masks m = Classify64(p);
      uint64_t quotes = m.quote & ~base::EscapedBits(m.backslash, escaped_carry_);
      uint64_t strings = base::PrefixXor(quotes) ^ in_string_;
      in_string_ = static_cast<uint64_t>(static_cast<int64_t>(strings) >> 63);
      if (uint64_t bad = m.control & strings)
        throw ScanError{simdjson::error_message(simdjson::UNESCAPED_CHARS), i + std::countr_zero(bad)};
      for (uint64_t st = m.structural & ~strings; st; st &= st - 1) {
        size_t at = i + static_cast<size_t>(std::countr_zero(st));
        char c = b_[at];
        if (c == ',') {
          Comma(at);
        } else if (c == '{' || c == '[') {
          Open(c == '[', at);
        } else {
          Close(c == ']', at);
          if (stack_.empty()) {
            EndDoc(at + 1);
            i_ = at + 1;
            mode_ = Mode::kTop;
            return true;
          }
        }
      }
    }
  }

  void Open(bool array, size_t at) {
    if (stack_.size() >= kMaxDepth) throw ScanError{"exceeded maximum nesting depth", 0};
    bool objects_only = stack_.empty() || (stack_.back().objects_only && !stack_.back().array);
    Frame f{array, objects_only, -1, at};
    if (array && objects_only && out_.docs == 0) {
      f.list = static_cast<int>(out_.lists.size());
      out_.lists.push_back({.open = at});
    }
    stack_.push_back(f);
  }

  void Close(bool array, size_t at) {
    if (stack_.empty() || stack_.back().array != array)
      throw ScanError{simdjson::error_message(simdjson::TAPE_ERROR), at};
    if (int l = stack_.back().list; l >= 0) {
      Layout::List& list = out_.lists[l];
      list.close = at;
      std::string_view inside = TrimRaw(b_.substr(list.open + 1, at - list.open - 1));
      list.elements = inside.empty() ? 0 : list.elements + 1;
    }
    stack_.pop_back();
  }

  void Comma(size_t at) {
    if (stack_.empty() || stack_.back().list < 0) return;
    Frame& f = stack_.back();
    Layout::List& list = out_.lists[f.list];
    ++list.elements;  // commas so far; one more once closed
    if (at - f.last_cut >= kBatch) {
      list.cuts.push_back(at);
      f.last_cut = at;
    }
  }

  std::string_view b_;
  bool final_ = false;
  Layout& out_;
  std::vector<Frame> stack_;
  size_t last_doc_cut_ = 0;
  Mode mode_ = Mode::kTop;
  size_t i_ = 0;
  uint64_t in_string_ = 0;  // all ones while a string runs on into the next block
  uint64_t escaped_carry_ = 0;
};

// Fills *out as far as it gets, so a failure knows whether the first value
// was whole.
void Scan(std::string_view b, Layout* layout) { Scanner(layout).Feed(b, true); }

// A batch read while the body arrived, found again by its bytes' place.
struct AheadBatch {
  Parsed got;
  std::string zone;
  std::set<std::string, std::less<>> keys;  // those seen in this batch
  bool taken = false;
};
// The batches read ahead, with the mapping they were read with (its Path
// left out, as it decides nothing in a batch).
struct BatchCache {
  std::optional<Mapping> m;
  std::map<std::pair<size_t, size_t>, AheadBatch> batches;
};

class ReadAhead;

class Reader {
  friend class ReadAhead;

 public:
  Reader(std::string_view body, const std::optional<Mapping>& given, Parsed* out, size_t threads)
      : body_(body), given_(given), out_(out), threads_(threads) {}

  // The body's layout, found as it arrived, and the batches read then.
  void Scanned(Layout l, BatchCache* ahead) {
    layout_ = std::move(l);
    scanned_ = true;
    ahead_ = ahead;
  }

  base::Status Run() {
    try {
      Shape();
      try {
        Passes(true);
      } catch (const JSONError&) {
        // Read again the long way, so the error is the one the keys pass
        // meets first.
        Reset();
        Passes(false);
      }
    } catch (const JSONError& e) {
      code_ = e.code;
      return base::Fail(kErrBody, fmt::format("{}: {}", lines_ ? "the body is not JSON lines" : "the body is not JSON",
                                              e.msg));
    } catch (const base::Error& e) {
      return std::unexpected(e);
    }
    return base::kOk;
  }

  // Whether Run failed on bytes that are not UTF-8 or on a string it could
  // not unescape (a lone surrogate among them), which the tree decoder reads.
  bool FailedOnText() const { return code_ == simdjson::UTF8_ERROR || code_ == simdjson::STRING_ERROR; }

 private:
  enum class Source { kLines, kList, kSingle };

  // The keys and first records, the mapping and the indicators. In one
  // pass the mapping is guessed from the first records' keys, and the pass
  // is repeated only when the keys of all records guess otherwise; else a
  // keys pass comes first, which finds errors in the order they lie.
  void Passes(bool one_pass) {
    bool guess = !given_ || given_->Value.empty();
    std::optional<Mapping> first_try;
    if (one_pass) {
      if (guess) {
        Gather(kGuessRows);
        first_try = Guess();
      } else {
        first_try = *given_;
      }
    }
    Read(first_try);
    Mapping m;
    if (guess) {
      auto g = Guess();
      if (!g) throw base::Error(kErrBody, "no key holds indicators: choose the key of values in the mapping");
      m = *g;
    } else {
      m = *given_;
    }
    if (!first_try || !(*first_try == m)) Read(m);
    Finish(m, guess);
  }

  void Reset() {
    out_->Indicators.clear();
    out_->Read = out_->Skipped = 0;
    unknown_zone_.clear();
  }

  std::optional<Mapping> Guess() {
    std::vector<std::string> columns(keys_.begin(), keys_.end());
    auto g = guessMapping(columns, RowsOf(columns, kGuessRows));
    if (g) g->Path = path_;
    return g;
  }

  void Finish(const Mapping& m, bool guessed) {
    out_->Columns.assign(keys_.begin(), keys_.end());
    if (guessed) out_->Notes.push_back("the keys were mapped by their names and contents; check them");
    out_->Mapping = m;
    out_->Rows = RowsOf(out_->Columns, kMaxRows);
    if (!unknown_zone_.empty())
      out_->Notes.push_back(fmt::format("times in zone {} were read as UTC", base::Quote(unknown_zone_)));
  }

  // Tells JSON lines from one value, and finds the records.
  void Shape() {
    try {
      if (!scanned_) Scan(body_, &layout_);
    } catch (const ScanError& e) {
      // Past a whole first value, that value is read first and its own
      // faults come first.
      if (layout_.docs > 0 && e.at > layout_.first_end) {
        if (body_[0] == '{') FindPath(Shell());
        lines_ = true;
      }
      throw JSONError{e.msg};
    }
    if (layout_.docs > 1) {
      if (body_[0] == '{') FindPath(Shell());
      lines_ = true;
      out_->Notes.push_back("read as one JSON object per line");
      source_ = Source::kLines;
      return;
    }
    char first = body_[0];
    if (first == '[') {
      source_ = Source::kList;
      list_ = 0;
      return;
    }
    if (first != '{') {
      Load(0, body_.size());
      od::document doc;
      Check(parser_.iterate(Padded()).get(doc));
      od::json_type t{};
      Check(doc.type().get(t));
      throw base::Error(kErrBody, "the JSON is neither a list nor an object");
    }
    FindPath(Shell());
    if (path_.empty()) {
      source_ = Source::kSingle;
      return;
    }
    if (!path_is_list_) throw base::Error(kErrBody, fmt::format("{} in the JSON is not a list", base::Quote(path_)));
    // The batches and the copy of the object read all other bytes, which
    // checks them.
    for (int i = 0; i < static_cast<int>(layout_.lists.size()); ++i) {
      const Layout::List& l = layout_.lists[i];
      if (i != list_ && l.close - l.open > kElide && !simdjson::validate_utf8(body_.data() + l.open, l.close - l.open))
        throw JSONError{simdjson::error_message(simdjson::UTF8_ERROR), simdjson::UTF8_ERROR};
    }
    out_->Notes.push_back(fmt::format("the indicators are the list at {}", base::Quote(path_)));
    source_ = Source::kList;
  }

  // A copy of the first value with its long lists cut to one element.
  // shell_lists_ maps where each list stands in the copy to its index.
  od::document Shell() {
    const size_t end = layout_.first_end;
    std::string& shell = shell_;
    shell.clear();
    size_t pos = 0;
    for (size_t i = 0; i < layout_.lists.size(); ++i) {
      const Layout::List& l = layout_.lists[i];
      if (l.open >= end) break;
      shell.append(body_.substr(pos, l.open - pos));
      shell_lists_.emplace(shell.size(), static_cast<int>(i));
      if (l.close - l.open > kElide) {
        shell += l.elements > 0 ? "[0]" : "[]";
        pos = l.close + 1;
      } else {
        pos = l.open;
      }
    }
    shell.append(body_.substr(pos, end - pos));
    shell.reserve(shell.size() + simdjson::SIMDJSON_PADDING);
    od::document doc;
    Check(parser_.iterate(simdjson::padded_string_view(shell.data(), shell.size(), shell.capacity())).get(doc));
    return doc;
  }

  void FindPath(od::document d) {
    std::string given = given_ ? given_->Path : "";
    if (!given.empty()) {
      path_ = given;
      WalkToList(d);
      return;
    }
    // arrayKey: the known list keys first, then any non-empty list.
    std::map<std::string, std::tuple<bool, bool, int>> lists;  // key -> (list, non-empty, index)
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
      int index = -1;
      if (is_list) {
        index = ListAt(v);
        std::string_view raw = RawOf(v);
        raw.remove_prefix(1);
        nonempty = TrimRaw(raw).front() != ']';
      }
      lists.insert_or_assign(key, std::make_tuple(is_list, nonempty, index));  // the last of a key given twice
    }
    for (auto k : kListKeyOrder) {
      auto it = lists.find(std::string(k));
      if (it != lists.end() && std::get<0>(it->second)) {
        path_ = std::string(k);
        path_is_list_ = true;
        list_ = std::get<2>(it->second);
        return;  // the list keys hold no point
      }
    }
    for (const auto& [k, v] : lists) {
      if (std::get<0>(v) && std::get<1>(v)) {
        path_ = k;
        path_is_list_ = true;
        list_ = std::get<2>(v);
        break;
      }
    }
    // The key found is then read as a path, which a key with a point is not.
    if (path_.find('.') != std::string::npos) {
      d.rewind();
      WalkToList(d);
    }
  }

  void WalkToList(od::document& d) {
    od::value v;
    path_is_list_ = Walk(d, path_, &v) && v.type().value_unsafe() == od::json_type::array;
    if (path_is_list_) list_ = ListAt(v);
  }

  // The index of the list a value of the shell stands for.
  int ListAt(od::value v) {
    size_t at = static_cast<size_t>(v.raw_json_token().data() - shell_.data());
    auto it = shell_lists_.find(at);
    if (it == shell_lists_.end()) throw JSONError{"the list is not where it was"};
    return it->second;
  }

  // The value at a dotted path; of a key given twice the last is followed,
  // as the tree decoder keeps it. Fields are read forwards only, so each
  // step finds its last match in a pass of its own and the walk starts
  // again from the top to take it.
  bool Walk(od::document& d, std::string_view path, od::value* out) {
    std::vector<size_t> picks;  // at each step, the place of the field taken
    size_t start = 0;
    while (true) {
      size_t dot = path.find('.', start);
      std::string_view step = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      od::value v;
      if (!Follow(d, picks, &v)) return false;
      od::object obj;
      if (v.get_object().get(obj)) return false;
      size_t k = 0, last = SIZE_MAX;
      for (auto fr : obj) {
        od::field field;
        Check(std::move(fr).get(field));
        std::string_view key;
        Check(field.unescaped_key().get(key));  // a key that does not unescape fails the body, not the path
        if (key == step) last = k;
        ++k;
      }
      if (last == SIZE_MAX) return false;
      picks.push_back(last);
      if (dot == std::string_view::npos) return Follow(d, picks, out);
      start = dot + 1;
    }
  }

  // From the top, the value reached by taking field picks[i] of each object
  // in turn.
  static bool Follow(od::document& d, const std::vector<size_t>& picks, od::value* out) {
    d.rewind();
    if (d.get_value().get(*out)) return false;
    for (size_t p : picks) {
      od::object obj;
      if (out->get_object().get(obj)) return false;
      size_t k = 0;
      bool found = false;
      for (auto fr : obj) {
        od::field field;
        if (std::move(fr).get(field)) return false;
        if (k++ == p) {
          *out = field.value();
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    return true;
  }

  // Copies body bytes into the padded batch buffer, in brackets when asked.
  void Load(size_t from, size_t to, bool brackets = false) {
    buf_.clear();
    buf_.reserve(to - from + 2 + simdjson::SIMDJSON_PADDING);
    if (brackets) buf_ += '[';
    buf_.append(body_.substr(from, to - from));
    if (brackets) buf_ += ']';
  }
  simdjson::padded_string_view Padded() const {
    return simdjson::padded_string_view(buf_.data(), buf_.size(), buf_.capacity());
  }

  // How many batches the records are read in.
  size_t Batches() const {
    if (source_ == Source::kLines) return layout_.doc_cuts.size() + 1;
    if (source_ == Source::kList) return layout_.lists[list_].cuts.size() + 1;
    return 1;
  }

  // Calls fn on every record (an object, or a string as {"value": it}) of
  // batches [from, to) until it answers false.
  template <typename F>
  void ForEachRecord(F&& fn, size_t from_batch = 0, size_t to_batch = SIZE_MAX) {
    to_batch = std::min(to_batch, Batches());
    if (source_ == Source::kSingle) {
      if (from_batch > 0) return;
      Load(0, layout_.first_end);
      od::document d;
      Check(parser_.iterate(Padded()).get(d));
      od::value v;
      Check(d.get_value().get(v));
      Item(v, fn);
      return;
    }
    if (source_ == Source::kLines) {
      const auto& cuts = layout_.doc_cuts;
      for (size_t b = from_batch; b < to_batch; ++b) {
        size_t from = b == 0 ? 0 : cuts[b - 1];
        size_t to = b < cuts.size() ? cuts[b] : body_.size();
        Load(from, to);
        od::document_stream stream;
        Check(parser_.iterate_many(buf_.data(), buf_.size(), std::max(buf_.size() + 1, kBatch)).get(stream));
        for (auto doc : stream) {
          od::document_reference d;
          Check(std::move(doc).get(d));
          od::value v;
          Check(d.get_value().get(v));
          if (!Item(v, fn)) return;
        }
        if (stream.truncated_bytes() > 0) throw JSONError{"unexpected end of JSON input"};
      }
      return;
    }
    const Layout::List& l = layout_.lists[list_];
    for (size_t b = from_batch; b < to_batch; ++b) {
      size_t from = b == 0 ? l.open + 1 : l.cuts[b - 1] + 1;
      size_t to = b < l.cuts.size() ? l.cuts[b] : l.close;
      Load(from, to, true);
      od::document d;
      Check(parser_.iterate(Padded()).get(d));
      od::array arr;
      Check(d.get_array().get(arr));
      size_t seen = 0;
      for (auto el : arr) {
        od::value v;
        Check(el.get(v));
        ++seen;
        if (!Item(v, fn)) return;
      }
      // A batch cut at a comma holds at least one element.
      if (seen == 0 && !l.cuts.empty()) throw JSONError{simdjson::error_message(simdjson::TAPE_ERROR)};
    }
  }

  bool Wanted(std::string_view key) const {
    if (first_.size() < kGuessRows) return true;
    return exact_.count(key) > 0 || raw_keys_.count(key) > 0;
  }

  template <typename F>
  bool Item(od::value v, F& fn) {
    od::json_type t{};
    Check(v.type().get(t));
    if (t == od::json_type::string) {
      rec_.clear();
      Field& f = rec_.Add("value");
      Check(v.get_string().get(f.view));
      f.is_string = true;
      if (keys_.find("value") == keys_.end()) keys_.emplace("value");
      layout_valid_ = positions_valid_ = false;
      return fn(rec_);
    }
    if (t != od::json_type::object) return true;
    od::object obj;
    Check(v.get_object().get(obj));
    rec_.clear();
    // Records mostly repeat the keys of the one before; then what is known of
    // each key (a repeat, wanted) is known from that record.
    bool same = layout_valid_ && wanted_all_ == (first_.size() < kGuessRows);
    size_t i = 0;
    for (auto fr : obj) {
      od::field field;
      Check(std::move(fr).get(field));
      // Keys without escapes are read where they stand.
      std::string_view key;
      const char* raw_key = field.key().raw();
      size_t len = 0;
      while (raw_key[len] != '"' && raw_key[len] != '\\') ++len;
      if (raw_key[len] == '"') key = std::string_view(raw_key, len);
      else Check(field.unescaped_key().get(key));
      int dup;
      bool want;
      if (same && i < keys_seen_.size() && keys_seen_[i].key == key) {
        dup = keys_seen_[i].dup;
        want = keys_seen_[i].want;
      } else {
        same = false;
        auto at = rec_.find(key);
        dup = at == rec_.end() ? -1 : static_cast<int>(at - rec_.begin());
        want = Wanted(key);
        if (dup < 0 && keys_.find(key) == keys_.end()) keys_.emplace(key);
        if (i == keys_seen_.size()) keys_seen_.emplace_back();
        keys_seen_[i] = {std::string(key), dup, want};
      }
      ++i;
      // A key given twice keeps its first place and its last value, as the
      // tree decoder reads it.
      Field& f = dup < 0 ? rec_.Add(key) : rec_.At(static_cast<size_t>(dup));
      if (dup >= 0) f.Reset();
      if (!want) continue;
      ReadField(key, field.value(), &f);
    }
    if (!same || i != keys_seen_.size()) {
      keys_seen_.resize(i);
      positions_valid_ = false;
    }
    wanted_all_ = first_.size() < kGuessRows;
    layout_valid_ = true;
    return fn(rec_);
  }

  void ReadField(std::string_view key, od::value fv, Field* f) {
    if (raw_keys_.count(key)) {
      f->raw = RawOf(fv);
      f->own = ScalarOfRaw(f->raw);
      f->owned = true;
      return;
    }
    od::json_type ft{};
    Check(fv.type().get(ft));
    switch (ft) {
      case od::json_type::string: {
        f->is_string = true;
        // Strings without escapes are read where they stand, as keys are.
        std::string_view tok = fv.raw_json_token();
        size_t len = 1;
        while (len < tok.size() && tok[len] != '"' && tok[len] != '\\') ++len;
        if (len < tok.size() && tok[len] == '"') {
          f->view = tok.substr(1, len - 1);
          return;
        }
        Check(fv.get_string().get(f->view));
        return;
      }
      case od::json_type::number:
        f->view = TrimRaw(fv.raw_json_token());
        return;
      case od::json_type::null:
        return;
      case od::json_type::boolean: {
        bool b = false;
        Check(fv.get_bool().get(b));
        f->view = b ? "true" : "false";
        return;
      }
      case od::json_type::array:
        if (key == tags_key_) {
          f->list.emplace();
          od::array arr;
          Check(fv.get_array().get(arr));
          std::string joined;
          for (auto el : arr) {
            od::value e;
            Check(el.get(e));
            std::string s = Scalar(e, 1);
            f->list->push_back(s);
            if (s.empty()) continue;
            if (!joined.empty()) joined += ',';
            joined += s;
          }
          f->own = std::move(joined);
          f->owned = true;
          return;
        }
        [[fallthrough]];
      case od::json_type::object:
        f->own = Scalar(fv, 0);
        f->owned = true;
        return;
    }
  }

  // Reads the first n records (metadata left out) for the guess.
  void Gather(size_t n) {
    Begin();
    ForEachRecord([&](const Record& r) {
      Keep(r);
      return first_.size() < n;
    });
  }

  void Keep(const Record& r) { Keep(r, IsMetadata(r)); }
  void Keep(const Record& r, bool metadata) {
    if (first_.size() < kGuessRows && !metadata) {
      auto& kept = first_.emplace_back();
      for (const auto& [k, f] : r) kept.emplace_back(std::string(k), std::string(f.text()));
    }
  }

  void Begin() {
    first_.clear();
    keys_.clear();
    exact_.clear();
    raw_keys_.clear();
    tags_key_.clear();
    layout_valid_ = false;
    positions_valid_ = false;
  }

  static bool IsMetadata(const Record& r) {
    auto it = r.find("type");
    return it != r.end() && it->second.is_string && it->second.text() == "metadata";
  }

  // The first n kept records in the order of the columns.
  std::vector<std::vector<std::string>> RowsOf(const std::vector<std::string>& columns, size_t n) const {
    std::vector<std::vector<std::string>> rows;
    for (size_t i = 0; i < first_.size() && i < n; ++i) {
      std::vector<std::string> row;
      for (const auto& c : columns) {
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

  // One pass over all records: their keys, the first records' texts and,
  // with a mapping, the indicators.
  void Read(const std::optional<Mapping>& mapping) {
    Reset();
    Begin();
    if (!mapping) {
      ForEachRecord([&](const Record& r) {
        Keep(r);
        return true;
      });
      return;
    }
    const Mapping& m = *mapping;
    Prepare(m);
    out_->Indicators.reserve(std::min(Expected(), kReserveMax));
    // The first records are kept for the guess and decide which keys are
    // read; once they are, the batches left are independent of each other.
    const size_t batches = Batches();
    size_t b = 0;
    for (; b < batches && (first_.size() < kGuessRows || threads_ < 2 || batches - b < 2); ++b)
      Indicators(m, b, b + 1);
    if (b < batches) InParallel(m, b, batches);
  }

  // The keys a mapping reads.
  void Prepare(const Mapping& m) {
    for (auto* f : Fields(m)) {
      if (f->empty()) continue;
      exact_.insert(*f);
      if (size_t dot = f->find('.'); dot != std::string::npos) raw_keys_.insert(f->substr(0, dot));
    }
    exact_.insert("type");
    tags_key_ = m.Tags;
  }

  static bool SameReading(Mapping a, Mapping b) {
    a.Path.clear(), b.Path.clear();
    return a == b;
  }

  // Where batch b of the list of records lies.
  std::pair<size_t, size_t> ListRange(size_t b) const {
    const Layout::List& l = layout_.lists[list_];
    return {b == 0 ? l.open + 1 : l.cuts[b - 1] + 1, b < l.cuts.size() ? l.cuts[b] : l.close};
  }

  static std::array<const std::string*, 9> Fields(const Mapping& m) {
    return {&m.Value, &m.Threat, &m.Ref, &m.Type, &m.Confidence, &m.Tags, &m.FirstSeen, &m.LastSeen, &m.ValidUntil};
  }

  // The indicators of batches [from, to) into *out_.
  void Indicators(const Mapping& m, size_t from, size_t to) {
    const auto fields = Fields(m);
    std::string scratch;
    std::array<int, 9> at{};
    int type_at = -1;
    positions_valid_ = false;  // the places in at are this call's
    // Feeds name few types, mostly one; typeName runs again only on a change.
    std::string type_text, type_name;
    bool type_known = false;
    // Times repeat from record to record as often; likewise for each field.
    struct LastTime {
      std::string text;
      base::Time t = base::kZeroTime;
      bool known = false;
    } times[3];
    auto timeOf = [&](LastTime& last, std::string_view text) {
      if (!last.known || text != last.text) {
        last.text.assign(text);
        last.t = parseTime(text, &unknown_zone_);
        last.known = true;
      }
      return last.t;
    };
    ForEachRecord(
        [&](const Record& r) {
          if (!positions_valid_) {
            for (size_t i = 0; i < 9; ++i) {
              auto it = fields[i]->empty() ? r.end() : r.find(*fields[i]);
              at[i] = it == r.end() ? -1 : static_cast<int>(it - r.begin());
            }
            auto it = r.find("type");
            type_at = it == r.end() ? -1 : static_cast<int>(it - r.begin());
            positions_valid_ = true;
          }
          const Field* type = type_at >= 0 ? &(r.begin() + type_at)->second : nullptr;
          bool metadata = type && type->is_string && type->text() == "metadata";
          Keep(r, metadata);
          if (metadata) return true;
          ++out_->Read;
          auto text = [&](size_t i) -> std::string_view {
            const std::string& key = *fields[i];
            if (key.empty()) return "";
            if (at[i] >= 0) return (r.begin() + at[i])->second.text();
            size_t dot = key.find('.');
            if (dot == std::string::npos) return "";
            auto it = r.find(std::string_view(key).substr(0, dot));
            if (it == r.end() || it->second.raw.empty()) return "";
            auto v = json::Parse(it->second.raw);
            if (!v) return "";
            const json::Value* w = WalkPath(&*v, std::string_view(key).substr(dot + 1));
            scratch = w ? ScalarV(*w) : "";
            return scratch;
          };
          // Filled in place, and taken back when Clean refuses it.
          Indicator& ind = out_->Indicators.emplace_back();
          ind.Value = text(0);
          ind.Threat = text(1);
          ind.Ref = text(2);
          if (!m.FixedType.empty()) {
            ind.Type = m.FixedType;
          } else {
            std::string_view t = text(3);
            if (!type_known || t != type_text) {
              type_text.assign(t);
              type_name = typeName(t);
              type_known = true;
            }
            ind.Type = type_name;
          }
          ind.Confidence = confidenceOf(text(4));
          const Field* tags = at[5] >= 0 ? &(r.begin() + at[5])->second : nullptr;
          if (tags && tags->list) {
            ind.Tags = *tags->list;
          } else if (std::string_view t = text(5); !t.empty()) {
            ind.Tags.emplace_back(t);
          }
          ind.FirstSeen = timeOf(times[0], text(6));
          ind.LastSeen = timeOf(times[1], text(7));
          ind.ValidUntil = timeOf(times[2], text(8));
          if (!ind.Clean()) {
            out_->Indicators.pop_back();
            ++out_->Skipped;
          }
          return true;
        },
        from, to);
  }

  // A reader of the same body for another thread, past the first records:
  // what the first records decided is copied, the rest starts anew.
  struct WorkerTag {};
  Reader(const Reader& r, WorkerTag)
      : body_(r.body_),
        given_(r.given_),
        out_(nullptr),
        threads_(1),
        layout_(r.layout_),
        source_(r.source_),
        list_(r.list_),
        lines_(r.lines_),
        keys_(r.keys_),
        first_(r.first_),
        exact_(r.exact_),
        raw_keys_(r.raw_keys_),
        tags_key_(r.tags_key_) {}

  // Batches [from, to) read by threads_ threads, each batch on its own, and
  // taken in body order: the same indicators, counts, keys and zone as one
  // pass gives, and the error of the first batch that fails.
  void InParallel(const Mapping& m, size_t from, size_t to) {
    struct Done {
      Parsed got;
      std::string zone;
      std::exception_ptr error;
      bool ready = false;
    };
    std::vector<Done> done(to - from);
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<size_t> next{from};
    std::atomic<size_t> stop{to};  // no batch from here on is started: one before failed
    // A batch is started at most this far past the one taken last, so the
    // batches read and not yet taken stay few (a few MiB of indicators).
    const size_t most_ahead = 2 * threads_;
    size_t taken = from;  // under mu
    const size_t per = std::min(Expected(), kReserveMax) / Batches();
    const bool use_ahead = ahead_ && source_ == Source::kList && ahead_->m && SameReading(*ahead_->m, m);
    // Made here, before any thread runs, as each copies this reader.
    std::vector<std::unique_ptr<Reader>> readers;
    for (size_t i = 0; i < std::min(threads_, to - from); ++i)
      readers.emplace_back(new Reader(*this, WorkerTag{}));
    auto work = [&](Reader& w) {
      for (size_t k = next++; k < stop.load(); k = next++) {
        {
          std::unique_lock l(mu);
          cv.wait(l, [&] { return k < taken + most_ahead || k >= stop.load(); });
          if (k >= stop.load()) break;
        }
        Done& d = done[k - from];
        AheadBatch* a = nullptr;
        if (use_ahead) {
          auto it = ahead_->batches.find(ListRange(k));
          if (it != ahead_->batches.end() && !it->second.taken) a = &it->second;
        }
        if (a) {
          // Read while the body arrived: the same bytes with the same keys.
          a->taken = true;
          d.got = std::move(a->got);
          w.unknown_zone_ = std::move(a->zone);
          w.keys_.insert(a->keys.begin(), a->keys.end());
        } else {
          w.out_ = &d.got;
          w.unknown_zone_.clear();
          d.got.Indicators.reserve(per + per / 8 + 16);
          try {
            w.Indicators(m, k, k + 1);
          } catch (...) {
            d.error = std::current_exception();
            for (size_t s = stop.load(); k + 1 < s && !stop.compare_exchange_weak(s, k + 1);) {
            }
          }
        }
        d.zone = std::move(w.unknown_zone_);
        std::lock_guard l(mu);
        d.ready = true;
        cv.notify_all();
      }
    };
    std::exception_ptr first_error;
    {
      std::vector<std::jthread> workers;
      for (auto& w : readers) workers.emplace_back(work, std::ref(*w));
      for (size_t k = from; k < to; ++k) {
        Done& d = done[k - from];
        {
          std::unique_lock l(mu);
          cv.wait(l, [&] { return d.ready || k >= stop.load(); });
          if (!d.ready) break;
        }
        if (d.error) {
          first_error = d.error;
          std::lock_guard l(mu);
          stop = k;
          cv.notify_all();
          break;
        }
        auto& got = d.got.Indicators;
        out_->Indicators.insert(out_->Indicators.end(), std::make_move_iterator(got.begin()),
                                std::make_move_iterator(got.end()));
        std::vector<Indicator>().swap(got);
        out_->Read += d.got.Read;
        out_->Skipped += d.got.Skipped;
        if (unknown_zone_.empty()) unknown_zone_ = std::move(d.zone);
        std::lock_guard l(mu);
        taken = k + 1;
        cv.notify_all();
      }
    }
    if (first_error) std::rethrow_exception(first_error);
    for (const auto& w : readers) keys_.insert(w->keys_.begin(), w->keys_.end());
  }

  // How many records there are at most, to size the indicators once.
  size_t Expected() const {
    if (source_ == Source::kLines) return layout_.docs;
    if (source_ == Source::kList) return layout_.lists[list_].elements;
    return 1;
  }

  std::string_view body_;
  const std::optional<Mapping>& given_;
  Parsed* out_;
  size_t threads_;  // readers of the batches past the first records
  simdjson::error_code code_ = simdjson::SUCCESS;  // of Run's failure
  od::parser parser_;
  Layout layout_;
  bool scanned_ = false;
  BatchCache* ahead_ = nullptr;
  Source source_ = Source::kSingle;
  int list_ = -1;
  bool lines_ = false;
  std::string path_;
  bool path_is_list_ = false;
  std::string shell_;
  std::map<size_t, int> shell_lists_;
  std::string buf_;  // the batch being read, padded
  std::string unknown_zone_;
  Record rec_;  // reused for every record
  // The keys of the record before, what was known of each, and whether the
  // mapped fields' places in it still hold.
  struct Seen {
    std::string key;
    int dup = -1;  // the place of the key's first time in the record, when repeated
    bool want = false;
  };
  std::vector<Seen> keys_seen_;
  bool layout_valid_ = false;
  bool wanted_all_ = false;
  bool positions_valid_ = false;
  // Every key seen, and the first kGuessRows records' keys and texts.
  std::set<std::string, std::less<>> keys_;
  std::vector<std::vector<std::pair<std::string, std::string>>> first_;
  std::set<std::string, std::less<>> exact_;
  std::set<std::string, std::less<>> raw_keys_;
  std::string tags_key_;
};

}  // namespace

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// The scan of a body as it arrives: fed the bytes so far at each step, it
// scans only those that lie in the body parseJSON will read (after the BOM
// and white space that Parse and parseJSON trim), and gives way at the first
// sign that the body is not one it can scan whole.
class ArrivalScan {
 public:
  Layout layout;
  bool ok = false;  // went through a whole body: [start, start + size)
  const char* start = nullptr;
  size_t size = 0;

  void Step(std::string_view all, bool ended, bool whole) {
    if (gave_up_ || ok) return;
    if (ended && !whole) {
      gave_up_ = true;
      return;
    }
    try {
      if (start_ == SIZE_MAX) {
        if (all.size() < kBOM.size() && !ended) return;
        size_t i = all.starts_with(kBOM) ? kBOM.size() : 0;
        while (i < all.size() && base::IsASCIISpace(all[i])) ++i;
        if (i == all.size()) {
          gave_up_ = ended;
          return;
        }
        if (all[i] != '{' && all[i] != '[') {
          gave_up_ = true;
          return;
        }
        start_ = i;
      }
      if (ended) {
        std::string_view body = all;
        if (body.starts_with(kBOM)) body.remove_prefix(kBOM.size());
        body = base::TrimSpace(body);
        if (body.data() != all.data() + start_) {
          gave_up_ = true;
          return;
        }
        scan_.Feed(body, true);
        start = body.data(), size = body.size(), ok = true;
        return;
      }
      // Only bytes that no trim of the end can take: up to the last one that
      // is neither white space nor part of a longer character.
      size_t end = all.size();
      while (end > start_ && (base::IsASCIISpace(all[end - 1]) || static_cast<unsigned char>(all[end - 1]) >= 0x80))
        --end;
      scan_.Feed(all.substr(start_, end - start_), false);
    } catch (const ScanError&) {
      gave_up_ = true;  // parseJSON's own scan meets it again, and says so
    }
  }

  // Still scanning, past the body's first byte.
  bool Going() const { return !gave_up_ && !ok && start_ != SIZE_MAX; }
  size_t Start() const { return start_; }

 private:
  Scanner scan_{&layout};
  size_t start_ = SIZE_MAX;
  bool gave_up_ = false;
};

// Batches of the list of records read while the body arrives, past the
// first batch, by a few threads: the list is taken to be the first one long
// enough to be cut, and the mapping the one its first records give. A batch
// read so serves the body's read only when it lies at the same place and
// the read uses the same mapping, so a wrong guess costs time, not answers.
class ReadAhead {
 public:
  static constexpr size_t kThreads = kJSONThreads - 1;

  ReadAhead(arrivingBody& in, std::optional<Mapping> given) : in_(in), given_(std::move(given)) {}
  ~ReadAhead() { Stop(); }

  BatchCache cache;

  // After a step of the scan, body beginning at start in the bytes.
  void Step(const Layout& l, size_t start) {
    if (failed_) return;
    if (!main_) {
      int list = -1;
      for (size_t i = 0; i < l.lists.size() && list < 0; ++i)
        if (!l.lists[i].cuts.empty()) list = static_cast<int>(i);
      if (list < 0) return;
      if (!Begin(l, list, start)) {
        failed_ = true;
        return;
      }
    }
    const Layout::List& list = l.lists[list_];
    std::vector<std::pair<size_t, size_t>> ranges;
    for (; next_ < list.cuts.size(); ++next_) ranges.emplace_back(list.cuts[next_ - 1] + 1, list.cuts[next_]);
    if (list.close != 0 && !last_) {
      ranges.emplace_back(list.cuts.back() + 1, list.close);
      last_ = true;
    }
    if (ranges.empty()) return;
    {
      std::lock_guard l(mu_);
      queue_.insert(queue_.end(), ranges.begin(), ranges.end());
    }
    cv_.notify_all();
  }

  // Batches read so far; safe while the threads run.
  size_t Cached() {
    std::lock_guard l(mu_);
    return cache.batches.size();
  }

  // Waits for the batches under way; those not begun are left.
  void Stop() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    workers_.clear();
  }

 private:
  bool Begin(const Layout& l, int list, size_t start) {
    bool ok = false;
    in_.hold([&](std::string_view all) {
      main_ = std::make_unique<Reader>(all.substr(start), given_, &first_out_, 1);
      Reader& r = *main_;
      r.layout_ = l;
      // The first batch alone.
      Layout::List& first = r.layout_.lists[list];
      first.close = first.cuts[0];
      first.cuts.clear();
      r.source_ = Reader::Source::kList;
      r.list_ = list;
      try {
        Mapping m;
        if (!given_ || given_->Value.empty()) {
          r.Gather(kGuessRows);
          if (r.first_.size() < kGuessRows) return;
          auto g = r.Guess();
          if (!g) return;
          m = *g;
        } else {
          m = *given_;
        }
        r.Reset();
        r.Begin();
        r.Prepare(m);
        r.Indicators(m, 0, 1);
        // The body's read goes on to other threads only past these.
        if (r.first_.size() < kGuessRows) return;
        cache.m = m;
        ok = true;
      } catch (...) {
      }
    });
    if (!ok) return false;
    list_ = list;
    start_ = start;
    for (size_t i = 0; i < kThreads; ++i) {
      std::unique_ptr<Reader> w(new Reader(*main_, Reader::WorkerTag{}));
      workers_.emplace_back([this, w = std::move(w)] { Work(*w); });
    }
    return true;
  }

  void Work(Reader& w) {
    const Mapping m = *cache.m;
    while (true) {
      std::pair<size_t, size_t> range;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        range = queue_.front();
        queue_.pop_front();
      }
      AheadBatch a;
      bool ok = true;
      in_.hold([&](std::string_view all) {
        w.body_ = all.substr(start_);
        // The batch as the second of a list cut at its two ends.
        w.layout_.lists[list_].cuts = {range.first - 1, range.second};
        w.out_ = &a.got;
        w.unknown_zone_.clear();
        // The keys of this batch alone, each record's looked at afresh.
        w.keys_.clear();
        w.layout_valid_ = false;
        try {
          w.Indicators(m, 1, 2);
        } catch (...) {
          ok = false;  // read again by the body's read, which reports it
        }
      });
      if (!ok) continue;
      a.zone = std::move(w.unknown_zone_);
      a.keys = std::move(w.keys_);
      std::lock_guard l(mu_);
      cache.batches.emplace(range, std::move(a));
    }
  }

  arrivingBody& in_;
  const std::optional<Mapping> given_;
  std::unique_ptr<Reader> main_;
  Parsed first_out_;
  int list_ = -1;
  size_t start_ = 0;
  size_t next_ = 1;  // the next batch to read
  bool last_ = false;
  bool failed_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<size_t, size_t>> queue_;
  bool stop_ = false;
  std::vector<std::jthread> workers_;  // last, so they are joined first
};

std::string LayoutText(const Layout& l) {
  std::string out = fmt::format("docs {} first_end {} doc_cuts {}", l.docs, l.first_end, fmt::join(l.doc_cuts, ","));
  for (const auto& list : l.lists)
    out += fmt::format("; list {}-{} of {} cut at {}", list.open, list.close, list.elements, fmt::join(list.cuts, ","));
  return out;
}

}  // namespace

std::string scanLayoutText(std::string_view body, size_t piece) {
  if (piece == 0) {
    std::string_view b = body;
    if (b.starts_with(kBOM)) b.remove_prefix(kBOM.size());
    b = base::TrimSpace(b);
    Layout l;
    try {
      Scan(b, &l);
    } catch (const ScanError& e) {
      return fmt::format("error at {}: {}", e.at, e.msg);
    }
    return LayoutText(l);
  }
  ArrivalScan a;
  for (size_t n = 0; n < body.size(); n += piece) a.Step(body.substr(0, n), false, false);
  a.Step(body, true, true);
  return a.ok ? LayoutText(a.layout) : "gave way";
}

struct jsonScan::state {
  ArrivalScan scan;
  ReadAhead ahead;
  std::jthread thread;  // last, so it is joined first
  state(arrivingBody& in, std::optional<Mapping> given) : ahead(in, std::move(given)) {}
};

jsonScan::jsonScan(arrivingBody& in, std::optional<Mapping> given)
    : s_(std::make_unique<state>(in, std::move(given))) {
  in.attach();
  s_->thread = std::jthread([st = s_.get(), &in] {
    size_t have = 0;
    while (in.read(have, [&](std::string_view all, bool ended, bool whole) {
      have = all.size();
      st->scan.Step(all, ended, whole);
    })) {
      if (st->scan.Going()) st->ahead.Step(st->scan.layout, st->scan.Start());
    }
    st->ahead.Stop();
    in.release();
  });
}

jsonScan::~jsonScan() = default;

std::pair<size_t, size_t> jsonScan::readAhead() const {
  const auto& b = s_->ahead.cache.batches;
  return {b.size(), static_cast<size_t>(std::count_if(b.begin(), b.end(), [](const auto& e) { return e.second.taken; }))};
}

size_t jsonScan::cachedSoFar() const { return s_->ahead.Cached(); }

bool jsonScan::scanned(std::string_view body) {
  if (s_->thread.joinable()) s_->thread.join();
  const ArrivalScan& a = s_->scan;
  return a.ok && body.data() == a.start && body.size() == a.size;
}

namespace {

// A number by JSON's grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool numberValid(const char* p, const char* end) {
  auto digit = [&] { return p < end && *p >= '0' && *p <= '9'; };
  auto digits = [&] {
    if (!digit()) return false;
    while (digit()) ++p;
    return true;
  };
  if (p < end && *p == '-') ++p;
  if (p < end && *p == '0') {
    ++p;
  } else if (!digits()) {
    return false;
  }
  if (p < end && *p == '.' && (++p, !digits())) return false;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (!digits()) return false;
  }
  return p == end;
}

bool wordValid(std::string_view w) {
  if (w.empty()) return false;
  if (w[0] == '-' || (w[0] >= '0' && w[0] <= '9')) return numberValid(w.data(), w.data() + w.size());
  return w == "true" || w == "false" || w == "null";
}

// What ends a number or word: the structure, JSON's white space, a quote.
constexpr std::array<bool, 256> kSeparates = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("{}[]:, \t\n\r\"")) t[c] = true;
  return t;
}();

// One 64-byte block's bits: quotes, backslashes and what ends a number or
// word (the structure, JSON's white space, a quote).
struct TokenBits {
  uint64_t quote = 0, backslash = 0, separator = 0;
};

[[gnu::always_inline]] inline TokenBits tokenBits(const char* p) {
  TokenBits t;
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(' '), colon = _mm_set1_epi8(':'), comma = _mm_set1_epi8(',');
  const __m128i open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}');
  const __m128i tab = _mm_set1_epi8('\t'), nl = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i q = _mm_cmpeq_epi8(x, quote);
    // [ ] differ from { } by 0x20 alone.
    const __m128i folded = _mm_or_si128(x, _mm_set1_epi8(0x20));
    __m128i sep = _mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close));
    sep = _mm_or_si128(sep, _mm_or_si128(_mm_cmpeq_epi8(x, colon), _mm_cmpeq_epi8(x, comma)));
    sep = _mm_or_si128(sep, _mm_or_si128(_mm_cmpeq_epi8(x, space), _mm_cmpeq_epi8(x, tab)));
    sep = _mm_or_si128(sep, _mm_or_si128(_mm_cmpeq_epi8(x, nl), _mm_cmpeq_epi8(x, cr)));
    sep = _mm_or_si128(sep, q);
    const int shift = 16 * k;
    t.quote |= uint64_t(uint16_t(_mm_movemask_epi8(q))) << shift;
    t.backslash |= uint64_t(uint16_t(_mm_movemask_epi8(_mm_cmpeq_epi8(x, slash)))) << shift;
    t.separator |= uint64_t(uint16_t(_mm_movemask_epi8(sep))) << shift;
  }
#else
  for (int k = 0; k < 64; ++k) {
    const char c = p[k];
    const uint64_t bit = uint64_t{1} << k;
    if (c == '"') t.quote |= bit;
    if (c == '\\') t.backslash |= bit;
    if (kSeparates[static_cast<unsigned char>(c)]) t.separator |= bit;
  }
#endif
  return t;
}

}  // namespace

// A block at a time: which bytes a backslash escapes (runs of backslashes
// paired off), which lie inside strings (between quotes not escaped); then
// each escape's start and each number or word outside strings is looked at
// alone, and those are few.
bool tokensValid(std::string_view text) {
  const char* const begin = text.data();
  const size_t n = text.size();
  uint64_t escaped_in = 0;  // the next block's first byte is escaped
  uint64_t inside_in = 0;   // all ones when a string runs on into the next block
  uint64_t atom_in = 0;     // a number or word runs on into the next block
  char tail[64];
  for (size_t at = 0; at < n; at += 64) {
    const char* p = begin + at;
    if (n - at < 64) {
      std::memset(tail, ' ', sizeof tail);
      std::memcpy(tail, p, n - at);
      p = tail;
    }
    const TokenBits t = tokenBits(p);
    const uint64_t escaped = base::EscapedBits(t.backslash, escaped_in);
    const uint64_t starts = t.backslash & ~escaped;  // each begins an escape
    for (uint64_t b = starts; b; b &= b - 1) {
      const size_t i = at + static_cast<size_t>(std::countr_zero(b));
      if (n - i < 2) return false;
      const char c = begin[i + 1];
      if (c == 'u') {
        auto hex = [](char h) { return std::isxdigit(static_cast<unsigned char>(h)) != 0; };
        if (n - i < 6 || !std::all_of(begin + i + 2, begin + i + 6, hex)) return false;
      } else if (!(c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't')) {
        return false;
      }
    }
    // Strings: from a quote not escaped to the next.
    const uint64_t quotes = t.quote & ~escaped;
    const uint64_t inside = base::PrefixXor(quotes) ^ inside_in;
    inside_in = static_cast<uint64_t>(static_cast<int64_t>(inside) >> 63);
    // Numbers and words: outside strings, neither structure, space nor
    // quote (a backslash there makes one that is no word).
    const uint64_t atom = ~inside & ~t.separator & ~quotes;
    for (uint64_t a = atom & ~((atom << 1) | atom_in); a; a &= a - 1) {
      const int k = std::countr_zero(a);
      const uint64_t after = (t.separator | quotes) >> k;
      const size_t i = at + static_cast<size_t>(k);
      size_t j = i + (after ? static_cast<size_t>(std::countr_zero(after)) : static_cast<size_t>(64 - k));
      while (!after && j < n && !kSeparates[static_cast<unsigned char>(begin[j])]) ++j;  // into the next block
      if (!wordValid(std::string_view(begin + i, j - i))) return false;
    }
    atom_in = atom >> 63;
  }
  return inside_in == 0;  // no string left open
}

base::Status parseJSON(std::string_view body, const std::optional<Mapping>& mapping, Parsed* out, size_t threads,
                       jsonScan* early) {
  body = base::TrimSpace(body);
  if (body.empty()) return base::Fail(kErrBody, "the body is not JSON: unexpected end of JSON input");
  if (!tokensValid(body)) {
    // The tree decoder's refusal, of the value that holds the bad escape,
    // number or word.
    size_t docs = 0;
    for (std::string_view rest = body; !(rest = base::TrimSpace(rest)).empty(); ++docs) {
      size_t end = json::FirstValueEnd(rest);
      if (auto v = json::Parse(rest.substr(0, end)); !v)
        return base::Fail(kErrBody, fmt::format("{}: {}", docs ? "the body is not JSON lines" : "the body is not JSON",
                                                v.error().message()));
      rest.remove_prefix(end);
    }
  }
  const Parsed before = *out;
  Reader r(body, mapping, out, threads);
  if (early && early->scanned(body)) r.Scanned(std::move(early->get().scan.layout), &early->get().ahead.cache);
  auto st = r.Run();
  if (st || !r.FailedOnText()) return st;
  // Bytes that are not UTF-8 and lone surrogates read as U+FFFD, as the tree
  // decoder reads them: its text of each top-level value is read instead.
  // Rare, and only such a body pays for the trees.
  std::string tree;
  for (std::string_view rest = body; !(rest = base::TrimSpace(rest)).empty();) {
    size_t end = json::FirstValueEnd(rest);
    auto v = json::Parse(rest.substr(0, end));
    if (!v) return st;
    if (!tree.empty()) tree += '\n';
    json::EncodeTo(&tree, *v);
    rest.remove_prefix(end);
  }
  *out = before;
  return Reader(tree, mapping, out, threads).Run();
}

}  // namespace orvanel::intel::detail
