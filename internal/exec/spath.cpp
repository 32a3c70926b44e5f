// spath over JSON and XML.
#include <re2/re2.h>

#include <set>

#include <absl/container/flat_hash_set.h>

#include "internal/base/number.h"
#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/exec/steps.h"
#include "internal/exec/tick.h"
#include "internal/json/json.h"

namespace orvanel::exec {

namespace {

// ---- a raw JSON reader: spans of the text, no tree, no recursion ----

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Stops at s.size() when nothing but blanks remain, so callers test i against the size before they
// read s[i].
size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsJSONSpace(s[i])) i++;
  return i;
}

// The end of the string starting at s[i] == '"', or npos.
size_t StringEnd(std::string_view s, size_t i) {
  for (i++; i < s.size(); i++) {
    if (s[i] == '\\') {
      // Passes over the byte after a backslash, so an escaped quote does not end the string. A
      // backslash as the last byte carries i past the end, and the result is npos.
      i++;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the value starting at s[i], by bracket counting (any depth).
size_t ValueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return StringEnd(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves both kinds of bracket and does not tell them apart; whether the kinds
    // match is for json::Valid to say.
    size_t depth = 0;
    for (; i < s.size(); i++) {
      char c = s[i];
      if (c == '"') {
        i = StringEnd(s, i);
        if (i == std::string_view::npos) return i;
        // StringEnd gives the index after the closing quote and the loop adds one more, so step
        // back first. In ["a"] it returns 4, i becomes 3, and the next turn sees the closing
        // bracket at 4.
        i--;
      } else if (c == '{' || c == '[') {
        depth++;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  size_t start = i;
  while (i < s.size() && !IsJSONSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']' &&
         s[i] != ':') {
    i++;
  }
  // An empty run, as when s[i] is a comma or a closing bracket, is npos, which makes Members and
  // Elements stop there.
  return i > start ? i : std::string_view::npos;
}

// A string without escapes or control bytes, in valid UTF-8, is its own
// decoded text: no parse needed.
std::optional<std::string_view> PlainString(std::string_view t) {
  // The size test keeps a lone quote, which is both front and back, from passing as a string.
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return std::nullopt;
  std::string_view in = t.substr(1, t.size() - 2);
  for (unsigned char c : in) {
    // An inner quote is refused because text such as "a" "b" also starts and ends with one.
    if (c == '\\' || c == '"' || c < 0x20) return std::nullopt;
  }
  if (!base::ValidUTF8(in)) return std::nullopt;
  return in;
}

// Calls fn(key, raw value) for each member of the object s (trimmed, s[0] ==
// '{'), in document order; stops at the first member it cannot read.
template <typename F>
void Members(std::string_view s, F fn) {
  size_t i = SkipSpace(s, 1);
  if (i < s.size() && s[i] == '}') return;
  while (i < s.size() && s[i] == '"') {
    size_t ke = StringEnd(s, i);
    if (ke == std::string_view::npos) return;
    std::string key_text;
    if (auto plain = PlainString(s.substr(i, ke - i))) {
      key_text = *plain;
    } else {
      auto key = json::Parse(s.substr(i, ke - i));
      if (!key || !key->is_string()) return;
      key_text = key->AsString();
    }
    i = SkipSpace(s, ke);
    if (i >= s.size() || s[i] != ':') return;
    i = SkipSpace(s, i + 1);
    size_t ve = ValueEnd(s, i);
    if (ve == std::string_view::npos) return;
    // The raw value is a view into s, but the key is a local string that ends with this turn of
    // the loop, so fn must copy a key it wants to keep.
    fn(key_text, s.substr(i, ve - i));
    i = SkipSpace(s, ve);
    if (i >= s.size() || s[i] != ',') return;
    i = SkipSpace(s, i + 1);
  }
}

// The elements of the array s (trimmed, s[0] == '['), as raw texts.
std::vector<std::string_view> Elements(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = SkipSpace(s, 1);
  if (i < s.size() && s[i] == ']') return out;
  while (i < s.size()) {
    size_t ve = ValueEnd(s, i);
    // An element that cannot be read ends the list; the ones before it are still returned.
    if (ve == std::string_view::npos) return out;
    out.push_back(s.substr(i, ve - i));
    i = SkipSpace(s, ve);
    if (i >= s.size() || s[i] != ',') break;
    i = SkipSpace(s, i + 1);
  }
  return out;
}

std::string_view Trimmed(std::string_view s) { return base::TrimSpace(s); }

// The cheap first-byte test spares other text a full validation. It expects trimmed input, since a
// leading blank fails it.
bool IsArray(std::string_view s) { return s.starts_with("[") && json::Valid(s); }
bool IsObject(std::string_view s) { return s.starts_with("{") && json::Valid(s); }

// ---- XML patterns, compiled once ----

RE2::Options Quiet() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// A letter, _, :, ? or ! must follow the first <, so a log line such as "<13>Oct 11 host app: hi"
// is not taken for XML.
const RE2& XMLTest() {
  static const RE2 re(R"(^\s*<[A-Za-z_:?!](?s:.*)>\s*$)", Quiet());
  return re;
}
// Group 1 is the name; group 2 holds a double-quoted value and group 3 a single-quoted one, so one
// of the two is unset in any match.
const RE2& AttrPattern() {
  static const RE2 re(R"re(\s([A-Za-z_:][A-Za-z0-9_:.-]*)\s*=\s*(?:"([^"]*)"|'([^']*)'))re", Quiet());
  return re;
}
// The order of the alternatives matters: CDATA and comments come before the general tag, which
// would end at the first > inside them.
const RE2& TokenPattern() {
  static const RE2 re(R"(<!\[CDATA\[(?s:.*?)\]\]>|<!--(?s:.*?)-->|<[^>]*>|[^<]+)", Quiet());
  return re;
}
const RE2& TagName() {
  static const RE2 re(R"(^<([^\s/>]+))", Quiet());
  return re;
}
const RE2& LoneCDATA() {
  static const RE2 re(R"(^\s*<!\[CDATA\[((?s:.*))\]\]>\s*$)", Quiet());
  return re;
}
const RE2& TrimPattern() {
  static const RE2 re(R"(^\s+|\s+$)", Quiet());
  return re;
}

std::string ReTrim(std::string_view s) {
  std::string out(s);
  RE2::GlobalReplace(&out, TrimPattern(), "");
  return out;
}

// A group that took no part in the match has a null pointer, while one that matched nothing has a
// pointer and size 0. Callers test data() when they need to tell the two apart.
std::string_view Piece(const re2::StringPiece& p) {
  return p.data() ? std::string_view(p.data(), p.size()) : std::string_view();
}

// The map sorts its keys, so names keeps the order in which they were first met, each once.
void Add(std::map<std::string, Value::List>* values, std::vector<std::string>* names,
         const std::string& name, Value v) {
  auto [it, fresh] = values->try_emplace(name);
  if (fresh) names->push_back(name);
  it->second.push_back(std::move(v));
}

}  // namespace

// Turns one raw JSON value into a cell. Scalars become text, so 1.50 keeps its last zero; objects
// and arrays become their compact text. Missing text and null give a null Value, whereas the JSON
// string "" gives an empty text.
Value spathText(std::string_view raw) {
  std::string_view t = Trimmed(raw);
  if (t.empty() || t == "null") return Value();
  if (auto plain = PlainString(t)) return Value(*plain);
  if (t == "true" || t == "false") return Value(t);
  if (t.starts_with("\"")) {
    if (auto s = json::Parse(t); s && s->is_string()) return Value(s->AsString());
  }
  auto c = json::Compact(t);
  if (!c) return Value();
  return Value(*c);
}

// Walks the steps over a set of raw views, without building a tree. For {"a":{"b":[1,2]}} and
// a.b{}, cur goes from the whole text to {"b":[1,2]}, to [1,2], to the two views 1 and 2. The
// views point into text, which must outlive the walk.
Value spathValue(std::string_view text, const std::vector<spl::PathStep>& steps) {
  std::vector<std::string_view> cur{Trimmed(text)};
  bool each = false;
  for (const spl::PathStep& st : steps) {
    std::vector<std::string_view> next;
    for (std::string_view v : cur) {
      v = Trimmed(v);
      if (st.Each || st.Indexed) {
        // A value of the wrong shape is dropped, not an error: an index on an object, or a key on
        // an array, leads nowhere.
        if (!IsArray(v)) continue;
        auto els = Elements(v);
        if (st.Each) {
          next.insert(next.end(), els.begin(), els.end());
        } else if (static_cast<size_t>(st.Index) < els.size()) {
          next.push_back(els[st.Index]);
        }
      } else if (!st.Key.empty() || st.Attr.empty()) {
        if (!IsObject(v)) continue;
        std::optional<std::string_view> found;
        Members(v, [&](const std::string& k, std::string_view raw) {
          if (k == st.Key) found = raw;  // a key given twice: the last value
        });
        if (found) next.push_back(*found);
      }
    }
    // One {} anywhere in the path makes the result a list, even with one value or none, so a.b{}
    // over an empty array gives an empty list and not null.
    each = each || st.Each;
    cur = std::move(next);
  }
  if (each) {
    Value::List out;
    for (std::string_view v : cur) {
      Value t = spathText(v);
      if (!t.is_null()) out.push_back(std::move(t));
    }
    return Value(out);
  }
  // Without {} each step yields at most one value per input, so cur holds one view or none.
  if (cur.empty()) return Value();
  return spathText(cur[0]);
}

// Names each leaf by its path: {"c":{"d":[[1,2],[3]]}} puts 1, 2 and 3 under c.d{}{}. Results are
// appended to values and names, so the caller passes them in empty for a fresh row.
void spathFlatten(std::string_view prefix, std::string_view json,
                  std::map<std::string, Value::List>* values, std::vector<std::string>* names) {
  // Work items in document order, kept on a stack of our own. An array is
  // checked as a whole once; what lies inside a checked array needs no
  // second check.
  struct Item {
    std::string prefix;
    std::string_view raw;
    bool checked;
  };
  std::vector<Item> todo{{std::string(prefix), json, false}};
  while (!todo.empty()) {
    Item item = std::move(todo.back());
    todo.pop_back();
    std::string_view t = Trimmed(item.raw);
    if (t.empty()) continue;
    std::vector<Item> kids;
    if (t.starts_with("[")) {
      // An invalid array is left out whole, while its siblings on the stack are still read.
      if (!item.checked && !json::Valid(t)) continue;
      for (std::string_view e : Elements(t)) kids.push_back({item.prefix + "{}", e, true});
    } else if (t.starts_with("{")) {
      const std::string& pre = item.prefix;
      Members(t, [&](const std::string& k, std::string_view v) {
        // Objects are not validated here. Their members inherit the flag, so an array below an
        // unchecked object still gets its own check.
        kids.push_back({pre.empty() ? k : pre + "." + k, v, item.checked});
      });
    } else {
      Value v = spathText(t);
      // A bare scalar at the top has no name to go under and is dropped.
      if (!v.is_null() && !item.prefix.empty()) Add(values, names, item.prefix, std::move(v));
      continue;
    }
    // The stack gives back the last item first, so children go on in reverse: for [1,2] the 2 is
    // pushed before the 1, and 1 is handled next.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) todo.push_back(std::move(*it));
  }
}

// Takes the name between & and ;, so #65 and #x41 both give A. No result means the reference stays
// as written.
std::optional<std::string> numericRef(std::string_view name) {
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  std::string_view num = name.substr(1);
  int base = 10;
  if (num[0] == 'x' || num[0] == 'X') {
    base = 16;
    num.remove_prefix(1);
  }
  // Removing the x can leave nothing, so emptiness is tested again before num[0] is read.
  if (num.empty() || num[0] == '+' || num[0] == '-' || num[0] == '_') return std::nullopt;
  auto code = base::ParseUint(num, base, 32);
  if (!code) return std::nullopt;
  // Surrogates (D800 to DFFF) and codes above 10FFFF are not characters and cannot be encoded as
  // UTF-8.
  if (!(*code < 0xD800 || (*code >= 0xE000 && *code <= 0x10FFFF))) return std::nullopt;
  return base::EncodeRune(static_cast<char32_t>(*code));
}

// Decodes in one pass and does not read its own output again, so &amp;lt; becomes &lt; and not <.
std::string decodeXML(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    size_t semi = text.find(';', i + 1);
    if (semi == std::string_view::npos) {
      out += text.substr(i);
      break;
    }
    std::string_view name = text.substr(i + 1, semi - i - 1);
    std::optional<std::string> rep;
    if (name == "gt") rep = ">";
    else if (name == "lt") rep = "<";
    else if (name == "amp") rep = "&";
    else if (name == "apos") rep = "'";
    else if (name == "quot") rep = "\"";
    else rep = numericRef(name);
    if (rep) {
      out += *rep;
      i = semi + 1;
    } else {
      // Copies just the ampersand and goes on from the next byte, since a real reference may start
      // before that semicolon: in "& &lt;" the second one is still decoded.
      out += '&';
      i++;
    }
  }
  return out;
}

// A lone CDATA section comes back untouched, blanks included. Content with markup is trimmed but
// not decoded. Plain text is trimmed before decoding, so a blank written as &#32; survives.
std::string xmlText(std::string_view content) {
  re2::StringPiece inner;
  if (RE2::FullMatch(re2::StringPiece(content.data(), content.size()), LoneCDATA(), &inner)) {
    return std::string(inner.data(), inner.size());
  }
  std::string cut = ReTrim(content);
  if (content.find('<') != std::string_view::npos) return cut;
  return decodeXML(cut);
}

// Each key step searches the contents of the current elements by pattern and copies out the
// attributes and content of every match. Unlike the JSON walk, {} here changes no elements and
// just asks for a list.
Value spathXMLValue(std::string_view text, const std::vector<spl::PathStep>& steps) {
  struct Elem {
    std::string attrs, content;
  };
  std::vector<Elem> cur{{"", std::string(text)}};
  bool each = false, attr_step = false;
  std::vector<std::string> results;
  for (const spl::PathStep& st : steps) {
    if (!st.Attr.empty()) {
      attr_step = true;
      // The blank before the name keeps id from matching the end of another name such as xid. The
      // stored attributes begin with that blank, so the first one is found too.
      RE2 re("\\s" + RE2::QuoteMeta(st.Attr) + R"re(\s*=\s*(?:"([^"]*)"|'([^']*)'))re", Quiet());
      for (const Elem& e : cur) {
        re2::StringPiece dq, sq;
        if (RE2::PartialMatch(e.attrs, re, &dq, &sq)) {
          results.push_back(decodeXML(dq.data() ? Piece(dq) : Piece(sq)));
        }
      }
    } else if (st.Each) {
      each = true;
    } else if (st.Indexed) {
      // XML positions count from 1, over all current elements together and not per parent; 0 or a
      // position past the end selects nothing.
      if (st.Index == 0 || static_cast<size_t>(st.Index) > cur.size()) {
        cur.clear();
      } else {
        cur = {cur[st.Index - 1]};
      }
    } else {
      const std::string k = RE2::QuoteMeta(st.Key);
      // A blank, /> or > must follow the name, so b does not match <bc>. The content is the
      // shortest run up to a closing tag of that name: a in <a><a>1</a></a> gives <a>1.
      RE2 re("(?s)<" + k + R"((\s[^>]*?)?(?:/>|>(.*?)</)" + k + R"(\s*>))", Quiet());
      std::vector<Elem> next;
      for (const Elem& e : cur) {
        re2::StringPiece input(e.content);
        re2::StringPiece g1, g2;
        while (RE2::FindAndConsume(&input, re, &g1, &g2)) {
          next.push_back({std::string(Piece(g1)), std::string(Piece(g2))});
        }
      }
      cur = std::move(next);
    }
  }
  // A path with an attribute step gives attribute values alone; if none match, the element's text
  // does not stand in.
  if (!attr_step) {
    for (const Elem& e : cur) results.push_back(xmlText(e.content));
  }
  Value::List kept;
  for (std::string& r : results) {
    // Empty texts are dropped here, so <b/> adds no value, unlike an empty JSON string.
    if (!r.empty()) kept.emplace_back(r);
  }
  if (each) return Value(kept);
  if (kept.empty()) return Value();
  return kept[0];
}

void spathXMLFields(std::string_view text, std::map<std::string, Value::List>* values,
                    std::vector<std::string>* names) {
  // The element names open, and the path they make ("a.b.c"), kept
  // together so a deep document costs no rebuilding per token.
  std::vector<size_t> stack;  // the path's length before each name
  std::string cur;
  auto push = [&](const std::string& name) {
    // The length is saved before the dot is added, so pop removes both: from "a", pushing b saves
    // 1 and makes "a.b", and pop cuts back to 1.
    stack.push_back(cur.size());
    if (!stack.empty() && stack.size() > 1) cur += '.';
    cur += name;
  };
  auto pop = [&] {
    if (stack.empty()) return;
    cur.resize(stack.back());
    stack.pop_back();
  };
  auto path = [&]() -> const std::string& { return cur; };
  auto add = [&](const std::string& name, std::string v) {
    if (!name.empty()) Add(values, names, name, Value(v));
  };
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece m;
  size_t pos = 0;
  while (pos < text.size() && TokenPattern().Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    std::string_view tok = Piece(m);
    // Every token is at least one byte long, so pos grows and the loop ends.
    pos = (m.data() - text.data()) + m.size();
    // This test must come before the one for "<!", which would also match a CDATA section.
    if (tok.starts_with("<![CDATA[")) {
      // The markers take 9 and 3 bytes. A shorter token, such as an unclosed <![CDATA[>, would
      // make the subtraction wrap around.
      if (tok.size() >= 12) add(path(), std::string(tok.substr(9, tok.size() - 12)));
    } else if (tok.starts_with("<?") || tok.starts_with("<!")) {
      continue;
    } else if (tok.starts_with("</")) {
      pop();
    } else if (tok.starts_with("<")) {
      re2::StringPiece name;
      std::string elem;
      if (RE2::PartialMatch(re2::StringPiece(tok.data(), tok.size()), TagName(), &name)) elem = std::string(Piece(name));
      std::string own = path();
      own = own.empty() ? elem : own + "." + elem;
      re2::StringPiece attrs(tok.data(), tok.size()), an, dq, sq;
      while (RE2::FindAndConsume(&attrs, AttrPattern(), &an, &dq, &sq)) {
        add(own + "{@" + std::string(Piece(an)) + "}", decodeXML(dq.data() ? Piece(dq) : Piece(sq)));
      }
      // A self-closing tag has no end tag to pop it, so it is not pushed; its attributes were
      // added above under its own path.
      if (!tok.ends_with("/>")) push(elem);
    } else {
      std::string cut = ReTrim(tok);
      if (!cut.empty()) add(path(), decodeXML(cut));
    }
  }
}

// With a path, each row gets one value in Output; without one, each field found becomes a column
// of its own. A table lacking the input passes through unchanged, except that events with a path
// still get Output, as null.
base::Result<Table> Spath::Apply(const base::Context& ctx, Table t) {
  // Events carry whichever fields they hold, as in SQL: an input none of
  // them has is absent in each, and a path's output is then nothing.
  if (!hasColumn(t.Columns, Input) && (!t.Events || Path.empty())) return t;
  absl::flat_hash_set<std::string> added;
  if (!Path.empty()) added.insert(Output);
  Ticker tick(ctx);
  for (Row& row : t.Rows) {
    if (tick()) return base::Fail(tick.Err());
    const Value& cell = row.Get(Input);
    const bool is_text = cell.is_text();
    // The text is copied before row.Set writes to the row that cell refers into. When Output is
    // also the input, the reset below would otherwise wipe the text before it is read.
    const std::string text = is_text ? std::string(cell.text()) : std::string();
    const bool xml = is_text && RE2::FullMatch(text, XMLTest());
    if (!Path.empty()) {
      // Clears first, so an old value does not survive on a row whose input is not text.
      row.Set(Output, Value());
      if (is_text) row.Set(Output, xml ? spathXMLValue(text, Steps) : spathValue(text, Steps));
      continue;
    }
    if (!is_text) continue;
    std::map<std::string, Value::List> values;
    std::vector<std::string> names;
    if (xml) {
      spathXMLFields(text, &values, &names);
    } else {
      std::string_view body = Trimmed(text);
      // A top-level array adds no fields in this mode. A bare null passes, but spathFlatten finds
      // nothing to name in it.
      if (body != "null" && !IsObject(body)) continue;
      spathFlatten("", body, &values, &names);
    }
    for (const std::string& n : names) {
      // A time stays (the event's _time, or a bin of it): SQL's column of
      // times holds no member's text.
      if (const Value* had = row.Find(n); had != nullptr && had->is_time()) continue;
      Value::List& l = values[n];
      row.Set(n, l.size() == 1 ? l[0] : Value(l));
      added.insert(n);
    }
  }
  Table out;
  out.Columns = std::move(t.Columns);
  std::vector<std::string> fresh;
  for (const std::string& n : added) {
    if (!hasColumn(out.Columns, n)) fresh.push_back(n);
  }
  // The hash set has no fixed order, so new columns are sorted to keep the result stable; columns
  // already there stay in front in their old order.
  std::sort(fresh.begin(), fresh.end());
  out.Columns.insert(out.Columns.end(), fresh.begin(), fresh.end());
  out.Rows = std::move(t.Rows);
  return out;
}

std::string Spath::Describe() const {
  if (Path.empty()) return "spath input=" + Input;
  return "spath input=" + Input + " output=" + Output + " path=" + Path;
}

}  // namespace orvanel::exec
