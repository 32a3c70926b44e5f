// Drawn JSON documents for the generators that hold a hand-written reader to
// the tree's decoder: keys given twice (the same or spelled with escapes),
// the empty key and text, 5 beside "5", nested objects and lists, and
// bytes that are not UTF-8. A document is kept as a tree of its written
// pieces so that a failure shrinks to the fewest members that still fail.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/json/json.h"

namespace orvanel::testutil::jsongen {

struct Node {
  enum Kind { kRaw, kArray, kObject } kind = kRaw;
  std::string raw = "null";                           // a scalar as written
  std::vector<std::pair<std::string, Node>> members;  // keys as written inside their quotes
  std::vector<Node> items;

  static Node Raw(std::string s) {
    Node n;
    n.raw = std::move(s);
    return n;
  }
  static Node Array(std::vector<Node> items = {}) {
    Node n;
    n.kind = kArray;
    n.items = std::move(items);
    return n;
  }
  static Node Object(std::vector<std::pair<std::string, Node>> members = {}) {
    Node n;
    n.kind = kObject;
    n.members = std::move(members);
    return n;
  }
};

inline void RenderTo(const Node& n, std::string* out) {
  switch (n.kind) {
    case Node::kRaw: *out += n.raw; return;
    case Node::kArray:
      *out += '[';
      for (size_t i = 0; i < n.items.size(); ++i) {
        if (i) *out += ',';
        RenderTo(n.items[i], out);
      }
      *out += ']';
      return;
    case Node::kObject:
      *out += '{';
      for (size_t i = 0; i < n.members.size(); ++i) {
        if (i) *out += ',';
        *out += '"' + n.members[i].first + "\":";
        RenderTo(n.members[i].second, out);
      }
      *out += '}';
      return;
  }
}

inline std::string Render(const Node& n) {
  std::string out;
  RenderTo(n, &out);
  return out;
}

// Documents one smaller than n: a member or element left out anywhere, or
// a list or object replaced by null.
inline void Smaller(const Node& n, const std::function<void(Node)>& each) {
  if (n.kind == Node::kRaw) return;
  if (n.raw != "null" || !n.items.empty() || !n.members.empty()) each(Node::Raw("null"));
  for (size_t i = 0; i < n.items.size(); ++i) {
    Node m = n;
    m.items.erase(m.items.begin() + static_cast<ptrdiff_t>(i));
    each(std::move(m));
    Smaller(n.items[i], [&](Node c) {
      Node m2 = n;
      m2.items[i] = std::move(c);
      each(std::move(m2));
    });
  }
  for (size_t i = 0; i < n.members.size(); ++i) {
    Node m = n;
    m.members.erase(m.members.begin() + static_cast<ptrdiff_t>(i));
    each(std::move(m));
    Smaller(n.members[i].second, [&](Node c) {
      Node m2 = n;
      m2.members[i].second = std::move(c);
      each(std::move(m2));
    });
  }
}

// docs (one, or lines of one each) shrunk while fails holds: the first
// smaller form that still fails is taken, until none does.
inline std::vector<Node> Shrink(std::vector<Node> docs, const std::function<bool(const std::vector<Node>&)>& fails) {
  for (bool smaller = true; smaller;) {
    smaller = false;
    for (size_t d = 0; d < docs.size() && !smaller; ++d) {
      if (docs.size() > 1) {
        auto fewer = docs;
        fewer.erase(fewer.begin() + static_cast<ptrdiff_t>(d));
        if (fails(fewer)) {
          docs = std::move(fewer);
          smaller = true;
          break;
        }
      }
      const Node at = docs[d];  // docs changes under the walk once a smaller form fails
      Smaller(at, [&](Node c) {
        if (smaller) return;
        auto tried = docs;
        tried[d] = std::move(c);
        if (fails(tried)) {
          docs = std::move(tried);
          smaller = true;
        }
      });
    }
  }
  return docs;
}

// The documents as the body of one value or of JSON lines.
inline std::string Body(const std::vector<Node>& docs) {
  std::string out;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (i) out += '\n';
    RenderTo(docs[i], &out);
  }
  return out;
}

// The body as the tree decoder reads it, written back: each top-level value
// through json::Parse (a key given twice keeps its first place and last
// value, bytes that are not UTF-8 become U+FFFD), one a line; nullopt when
// one does not parse.
inline std::optional<std::string> Canonical(std::string_view body) {
  std::string out;
  while (true) {
    size_t skip = 0;
    while (skip < body.size() && (body[skip] == ' ' || body[skip] == '\n' || body[skip] == '\r' || body[skip] == '\t'))
      ++skip;
    body.remove_prefix(skip);
    if (body.empty()) break;
    size_t end = json::FirstValueEnd(body);
    auto v = json::Parse(body.substr(0, end));
    if (!v) return std::nullopt;
    if (!out.empty()) out += '\n';
    json::EncodeTo(&out, *v);
    body.remove_prefix(end);
  }
  return out;
}

// The pieces drawn documents are made of.
struct Draw {
  std::mt19937_64& rng;
  bool bad_utf8 = true;    // bytes that are not UTF-8
  bool surrogates = true;  // lone surrogate escapes

  size_t Below(size_t n) { return static_cast<size_t>(rng() % n); }
  bool OneIn(size_t n) { return Below(n) == 0; }

  // A string's inside, as written.
  std::string TextInside() {
    static const std::string plain[] = {"",  "a",      "5",    "x x",    "\\u00e9", "\\\"",        "\\\\",     "\\n",
                                        "/", "\\/",    "\xc3\xa9", "\xe2\x80\xa8", "\\ud83d\\ude00", "<&>", "  ", "a.example"};
    static const std::string bad[] = {"\xff", "\xc3", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
    static const std::string lone[] = {"\\ud800", "\\udc00x", "\\ud83d\\u0041"};
    std::string s;
    for (size_t n = Below(4); n > 0; --n) {
      if (bad_utf8 && OneIn(12)) s += bad[Below(std::size(bad))];
      else if (surrogates && OneIn(12)) s += lone[Below(std::size(lone))];
      else s += plain[Below(std::size(plain))];
    }
    return s;
  }
  std::string Text() { return '"' + TextInside() + '"'; }

  // The key as written: plain, or with one of its letters (one outside
  // the escapes it holds) escaped.
  std::string Spell(std::string_view key) {
    std::vector<size_t> plain;
    for (size_t i = 0; i < key.size(); ++i) {
      if (key[i] == '\\') i += key[i + 1] == 'u' ? 5 : 1;
      else if (static_cast<unsigned char>(key[i]) < 0x80) plain.push_back(i);
    }
    if (plain.empty() || !OneIn(4)) return std::string(key);
    size_t at = plain[Below(plain.size())];
    return std::string(key.substr(0, at)) + fmt::format("\\u{:04x}", static_cast<unsigned char>(key[at])) +
           std::string(key.substr(at + 1));
  }

  Node Scalar() {
    static const char* const words[] = {"null", "true", "false", "5", "\"5\"", "-1.5", "1e2", "0", R"("")", "5.0"};
    return Node::Raw(OneIn(2) ? words[Below(std::size(words))] : Text());
  }

  // A value the tree decoder refuses for itself alone: a bad escape, a
  // number outside JSON's grammar, a word cut short, run on or of another
  // language.
  Node Refused() {
    static const char* const bad[] = {R"("a\x")", R"("\u12g4")", R"("\u00")", R"("\U0041")", R"("\'")", R"("\ ")",
                                      R"("ok\\\a")", "01", "-01", "00", "-", "1.", ".5", "1e", "1e+", "+1", "1.5.5",
                                      "0x10", "12abc", "1-2", "--1", "tru", "nul", "fals", "truex", "nulll", "TRUE",
                                      "None", "NaN", "-Infinity", "undefined"};
    return Node::Raw(bad[Below(std::size(bad))]);
  }

  // Any value, nested to at most depth, keys drawn from keys.
  Node Value(int depth, const std::vector<std::string>& keys) {
    size_t k = Below(depth > 0 ? 8 : 6);
    if (k == 6) {
      Node a = Node::Array();
      for (size_t n = Below(4); n > 0; --n) a.items.push_back(Value(depth - 1, keys));
      return a;
    }
    if (k == 7) return Object(depth - 1, keys, [&](std::string_view) { return Value(depth - 1, keys); });
    return Scalar();
  }

  // An object of keys drawn from keys (a drawn text now and then, the empty
  // key too), some given twice, each value from value(key).
  Node Object(int, const std::vector<std::string>& keys, const std::function<Node(std::string_view)>& value) {
    Node o = Node::Object();
    std::vector<std::string> used;
    for (size_t n = Below(6); n > 0; --n) {
      std::string key;
      if (!used.empty() && OneIn(3)) key = used[Below(used.size())];
      else if (OneIn(10)) key = OneIn(2) ? "" : TextInside();
      else key = keys[Below(keys.size())];
      used.push_back(key);
      o.members.emplace_back(Spell(key), value(key));
    }
    return o;
  }
};

}  // namespace orvanel::testutil::jsongen
