/*
 * Fills templates from an alert's payload and a result row, and encodes the values for the place
 * they go to. A token in the "alert" namespace reads the payload and any other reads the row; a
 * null, an empty text or an absent field counts as no value, and then the token's fallback
 * applies. render joins the encoded pieces and lists the tokens that had neither value nor
 * fallback, and the URL functions and renderField build on it. The last functions scan an action's
 * texts for result tokens without rendering them.
 */
#include "internal/saved/render.h"

#include <algorithm>
#include <memory>
#include <set>

#include <curl/curl.h>

#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/saved/texts.h"

namespace orvanel::saved {

namespace {

// Accepts an optional minus and digits. "-", "1e3" and "7.0" fail, and so take the path through a
// double in appendText.
bool integerText(const std::string& t) {
  if (t.empty()) return false;
  size_t i = t[0] == '-' ? 1 : 0;
  if (i == t.size()) return false;
  for (; i < t.size(); i++) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

}  // namespace

// Appends a value as text, recursing into containers: [1,"a"] gives "[1 a]" and {"b":2,"a":1}
// gives "map[a:1 b:2]". The token functions here skip a null field and null array elements before
// they call it, so "<nil>" comes from nulls nested deeper.
void appendText(std::string& out, const json::Value& v) {
  switch (v.type()) {
    case json::Type::kNull:
      out += "<nil>";
      return;
    case json::Type::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case json::Type::kString:
      out += v.AsString();
      return;
    case json::Type::kNumber: {
      const std::string& t = v.number_text();
      // An integer within 64 bits keeps its digits as written; through a double, 9007199254740993
      // would lose its last digit. Larger integers and fractions do take the double, and the
      // original text remains for what does not convert.
      if (integerText(t) && v.AsInt64()) {
        out += t;
      } else if (auto d = v.AsDouble()) {
        out += base::FormatFloat(*d, 'g', -1);
      } else {
        out += t;
      }
      return;
    }
    case json::Type::kArray: {
      out += '[';
      bool first = true;
      for (const auto& e : v.items()) {
        if (!first) out += ' ';
        first = false;
        appendText(out, e);
      }
      out += ']';
      return;
    }
    case json::Type::kObject: {
      // Sorting pointers gives the same text whatever the order of the members, without copying
      // them or reordering the value itself.
      std::vector<const json::Value::Member*> ms;
      for (const auto& m : v.members()) ms.push_back(&m);
      std::sort(ms.begin(), ms.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out += "map[";
      bool first = true;
      for (auto* m : ms) {
        if (!first) out += ' ';
        first = false;
        out += m->first;
        out += ':';
        appendText(out, m->second);
      }
      out += ']';
      return;
    }
  }
}

namespace {

// Covers DEL and the range 0x80 to 0x9F as well as the codes below a space.
bool isControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

using curlURL = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Returns null when the text does not parse. Schemes curl cannot fetch are accepted, and dot
// segments stay in the path, so a comparison of paths sees them as written.
curlURL parseURL(const std::string& u) {
  curlURL h(curl_url(), curl_url_cleanup);
  if (!h) return h;
  if (curl_url_set(h.get(), CURLUPART_URL, u.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    h.reset();
  }
  return h;
}

// The part, or "\x01" when it is absent, so absent and empty differ.
std::string part(CURLU* h, CURLUPart what) {
  char* v = nullptr;
  if (curl_url_get(h, what, &v, 0) != CURLUE_OK || v == nullptr) return "\x01";
  std::string s = v;
  // The string belongs to the caller of curl_url_get; it is released after the copy is made.
  curl_free(v);
  return s;
}

}  // namespace

std::string textForm(const json::Value& v) {
  std::string out;
  appendText(out, v);
  return out;
}

// Gives a payload field both as text and as a JSON value. The two differ for count, a number, and
// item, where "#7" goes with the number 7. An unknown name gives an empty text and null, which
// callers take as missing. A count of zero reads "0", so its fallback is not used.
std::pair<std::string, json::Value> alertValue(const tokenEnv& env, std::string_view name) {
  // Static, so the reference stays valid when the environment has no payload.
  static const Payload kEmpty;
  const Payload& p = env.p ? *env.p : kEmpty;
  auto text = [](const std::string& s) { return std::pair<std::string, json::Value>{s, json::Value(s)}; };
  if (name == "id") return text(p.Alert);
  if (name == "title") return text(p.Title);
  if (name == "description") return text(p.Description);
  if (name == "severity") return text(p.Severity);
  if (name == "condition") return text(p.Condition);
  if (name == "count") return {base::FormatInt(p.Count), json::Value(p.Count)};
  if (name == "message") return text(p.Message);
  if (name == "owner") return text(p.Owner);
  if (name == "query") return text(p.Query);
  if (name == "earliest") return text(p.Earliest);
  if (name == "latest") return text(p.Latest);
  if (name == "health") return text(p.Health);
  if (name == "host") return text(p.Host);
  if (name == "link") return text(p.Link);
  if (name == "page") return text(p.Page);
  // Goes through whole seconds, so the text carries no fraction.
  if (name == "time") return text(base::FormatRFC3339(absl::FromUnixSeconds(absl::ToUnixSeconds(p.FiredAt))));
  if (name == "group") return text(p.Group.empty() ? std::string() : groupText(p.Group));
  if (name == "detection") return text(p.Detection);
  if (name == "item") {
    if (p.Items.empty()) return {"", json::Value()};
    return {"#" + base::FormatInt(p.Items[0].ID), json::Value(p.Items[0].ID)};
  }
  if (name == "item_link") return text(p.Items.empty() ? std::string() : p.Items[0].Link);
  if (name == "details") return text(Text(p));
  return {"", json::Value()};
}

namespace {

// Hands each text of the token's values to each in turn; typed, when given,
// takes the typed value.
template <class Each>
void eachValue(const tokenEnv& env, const token& t, json::Value* typed, Each&& each) {
  if (t.ns == std::string_view("alert")) {
    auto [s, value] = alertValue(env, t.name);
    // The typed value is set along with a text, so an empty field leaves it untouched.
    if (!s.empty()) {
      each(std::move(s));
      if (typed) *typed = std::move(value);
    }
    return;
  }
  if (!env.row) return;
  auto it = env.row->find(t.name);
  // A null field is treated like one the row does not have.
  if (it == env.row->end() || it->second.is_null()) return;
  const json::Value& v = it->second;
  if (v.is_array()) {
    // Each element is a value of its own: ["a",null,"","b"] hands over "a" and "b". An array
    // inside the array stays one text in brackets.
    for (const auto& e : v.items()) {
      if (e.is_null()) continue;
      std::string s = textForm(e);
      if (!s.empty()) each(std::move(s));
    }
  } else {
    std::string s = textForm(v);
    if (!s.empty()) each(std::move(s));
  }
  // The whole value is handed over, even if no text came out of it; values clears it in that case.
  if (typed) *typed = v;
}

}  // namespace

// Collects the texts, and on request the typed value. ok means that at least one text is not
// empty.
tokenValues values(const tokenEnv& env, const token& t, bool withTyped) {
  tokenValues out;
  eachValue(env, t, withTyped ? &out.typed : nullptr, [&](std::string&& s) { out.texts.push_back(std::move(s)); });
  out.ok = !out.texts.empty();
  // A field holding "" or [null] has set typed by now; the reset keeps it from passing for a
  // value.
  if (!out.ok) out.typed = json::Value();
  return out;
}

// Counts the texts but keeps just the first, so asking whether a token has one value or several
// needs no list. With a count of 0, *first is left as it was.
size_t valueTexts(const tokenEnv& env, const token& t, std::string* first) {
  size_t n = 0;
  eachValue(env, t, nullptr, [&](std::string&& s) {
    if (n++ == 0) *first = std::move(s);
  });
  return n;
}

namespace {

// The length of the run from i of printable ASCII (and, when lines, tabs
// and line feeds): bytes that the encoders keep as they are.
size_t plainRun(std::string_view s, size_t i, bool lines) {
  // A result of 0 tells the encoders that the byte at i needs a closer look.
  size_t j = i;
  for (; j < s.size(); j++) {
    const auto b = static_cast<unsigned char>(s[j]);
    if (!((b >= 0x20 && b < 0x7F) || (lines && (b == '\t' || b == '\n')))) break;
  }
  return j - i;
}

}  // namespace

// For text of several lines: tabs and line feeds stay, CR LF becomes LF, and other control
// characters are dropped. "a\r\nb\x01c" gives "a\nbc". Bytes that are not valid UTF-8 become
// U+FFFD.
std::string encText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (size_t n = plainRun(s, i, true)) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      out += '\n';
      i += 2;
      continue;
    }
    size_t w = 0;
    char32_t r = base::DecodeRune(s.substr(i), &w);
    if (r == base::kRuneError || !isControl(r) || r == '\t' || r == '\n') {
      // A width of 1 marks an invalid byte. A properly encoded U+FFFD in the input is three bytes
      // wide and is copied as it stands.
      if (r == base::kRuneError && w == 1) {
        base::AppendRune(out, base::kRuneError);
      } else {
        out.append(s.substr(i, w));
      }
    }
    i += w;
  }
  return out;
}

// For text that must stay on one line: each control character becomes a space, tabs and line
// breaks included, so "a\r\nb" gives "a", two spaces, "b". Dropping them instead would run words
// together.
std::string encLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (size_t n = plainRun(s, i, false)) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    size_t w = 0;
    char32_t r = base::DecodeRune(s.substr(i), &w);
    if (r != base::kRuneError && isControl(r)) {
      out += ' ';
    } else if (r == base::kRuneError && w == 1) {
      base::AppendRune(out, base::kRuneError);
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

// Encodes byte by byte, so "a b&c" gives "a+b%26c" and "é" gives "%C3%A9". As "&", "=" and "#" are
// escaped, a value cannot end its parameter or start another.
std::string encQuery(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, because a negative char would index outside kHex below.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Copies the text unchanged, control characters included.
std::string encNone(std::string_view s) { return std::string(s); }

namespace {

// A token's texts joined by sep, as values gives them, appended to out
// without the typed value; false when it has none.
bool appendTokenText(const tokenEnv& env, const token& t, std::string_view sep, std::string& out) {
  if (t.ns == std::string_view("alert")) {
    auto [s, typed] = alertValue(env, t.name);
    out += s;
    return !s.empty();
  }
  if (!env.row) return false;
  auto it = env.row->find(t.name);
  if (it == env.row->end() || it->second.is_null()) return false;
  const json::Value& v = it->second;
  if (!v.is_array()) {
    // Comparing sizes shows whether the value added text, without building it separately first.
    size_t start = out.size();
    appendText(out, v);
    return out.size() > start;
  }
  bool any = false;
  for (const auto& e : v.items()) {
    if (e.is_null()) continue;
    // Taken before the separator, so that an empty element can be undone together with it:
    // ["a","","b"] joined by "," gives "a,b", not "a,,b".
    size_t mark = out.size();
    if (any) out += sep;
    size_t start = out.size();
    appendText(out, e);
    if (out.size() == start) {
      out.resize(mark);  // an empty text is no value
      continue;
    }
    any = true;
  }
  return any;
}

}  // namespace

// Replaces text with the token's value or else its fallback. An empty fallback still returns true;
// false means there was neither, and leaves text empty.
bool tokenText(const tokenEnv& env, const token& t, std::string_view sep, std::string& text) {
  text.clear();
  if (appendTokenText(env, t, sep, text)) return true;
  text.clear();
  if (!t.hasDef) return false;
  text = t.def;
  return true;
}

// Values and fallbacks pass through enc, while the literal parts are copied as written. A missing
// token leaves what enc makes of an empty text, and its source goes into missing, once for each
// place it stands.
rendered render(const Template& t, encoder enc, std::string_view sep, const tokenEnv& env,
                const segmentSink* sink) {
  rendered out;
  // An estimate for the reservation; longer values just make the text grow.
  size_t room = 0;
  for (const auto& seg : t) room += seg.isToken ? 16 : seg.lit.size();
  out.text.reserve(room);
  std::string text;
  for (size_t i = 0; i < t.size(); i++) {
    const segment& seg = t[i];
    if (!seg.isToken) {
      out.text += seg.lit;
      if (sink) (*sink)(i, seg.lit);
      continue;
    }
    if (!tokenText(env, seg.tok, sep, text)) out.missing.push_back(seg.tok.raw);
    // An offset, because appending may move the buffer. The view given to the sink is good for the
    // length of the call, as the next segment may move the text again.
    const size_t at = out.text.size();
    out.text += enc(text);
    if (sink) (*sink)(i, std::string_view(out.text).substr(at));
  }
  return out;
}

// Tokens are filled in after the first "?" alone; one before it stays as written. A URL without
// "?" is returned unparsed. On an error url is empty, but missing is already filled.
renderedURL renderURL(std::string_view url, const tokenEnv& env) {
  renderedURL out;
  size_t q = url.find('?');
  if (q == std::string_view::npos) {
    out.url = std::string(url);
    return out;
  }
  std::string before(url.substr(0, q));
  rendered r = render(parseTemplate(url.substr(q + 1)), encQuery, ",", env);
  out.missing = std::move(r.missing);
  std::string next = before + "?" + r.text;
  // The part before the "?" and the finished URL are parsed separately and must agree on where the
  // request goes. If either does not parse, that counts as a difference.
  curlURL a = parseURL(before), b = parseURL(next);
  bool same = a && b;
  for (CURLUPart what : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PATH, CURLUPART_USER, CURLUPART_PASSWORD,
                         CURLUPART_PORT}) {
    if (!same) break;
    same = part(a.get(), what) == part(b.get(), what);
  }
  if (!same) {
    out.error = std::string(kURLMoved);
    return out;
  }
  out.url = std::move(next);
  return out;
}

std::string redactURL(std::string_view url) {
  curlURL h = parseURL(std::string(url));
  if (!h) return "";
  std::string scheme = part(h.get(), CURLUPART_SCHEME), host = part(h.get(), CURLUPART_HOST);
  if (scheme == "\x01" || host == "\x01") return "";
  return scheme + "://" + host;
}

std::string shownURL(std::string_view url, const tokenEnv& env) {
  std::string hidden = redactURL(url);
  size_t q = url.find('?');
  if (q == std::string_view::npos) return hidden;
  std::string_view query = url.substr(q + 1);
  std::vector<std::string> shown;
  while (true) {
    // The split happens on the template, before values go in, so an "&" inside a value does not
    // cut a parameter in two.
    size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    Template t = parseTemplate(param);
    if (std::any_of(t.begin(), t.end(), [](const segment& s) { return s.isToken; })) {
      shown.push_back(render(t, encQuery, ",", env).text);
    }
    // Checked after the parameter is handled, so the last one, which no "&" follows, is included.
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  if (shown.empty()) return hidden;
  std::string out = hidden + "/…?";
  for (size_t i = 0; i < shown.size(); i++) {
    if (i) out += '&';
    out += shown[i];
  }
  return out;
}

json::Value renderField(std::string_view text, const tokenEnv& env) {
  Template t = parseTemplate(text);
  // A lone token keeps its JSON type: "$count$" gives the number 7, where "n=$count$" gives the
  // string "n=7". An array field stays an array here, and is joined with ", " inside a longer
  // text. A fallback is a string even when it looks like a number.
  if (t.size() == 1 && t[0].isToken) {
    const token& k = t[0].tok;
    tokenValues v = values(env, k);
    if (v.ok) return v.typed;
    return json::Value(k.hasDef ? k.def : std::string());
  }
  return json::Value(render(t, encText, ", ", env).text);
}

// The texts of an action in which tokens are filled. The order, recipients first and body fields
// last, decides the order of resultTokens. A new field that takes tokens has to be added here, or
// the checks below will not see its tokens.
std::vector<std::string> templates(const Action& a) {
  std::vector<std::string> out(a.To.begin(), a.To.end());
  out.insert(out.end(), a.Cc.begin(), a.Cc.end());
  out.push_back(a.Subject);
  out.push_back(a.Message);
  // Matches renderURL, which fills nothing before the "?".
  if (size_t q = a.URL.find('?'); q != std::string::npos) out.push_back(a.URL.substr(q + 1));
  for (const auto& [name, v] : a.BodyFields) out.push_back(v);  // std::map: names sorted
  return out;
}

namespace {
bool holdsResult(const std::string& text) {
  for (const auto& s : parseTemplate(text)) {
    if (s.isToken && s.tok.ns == "result") return true;
  }
  return false;
}
}  // namespace

// True if a result token stands anywhere in the action's templates, whether or not it has a
// fallback.
bool usesResult(const Action& a) {
  auto ts = templates(a);
  return std::any_of(ts.begin(), ts.end(), holdsResult);
}

// Each field name once, at its first appearance. If "$host|none$" comes before "$host$", the one
// with the fallback is kept and the other dropped.
std::vector<token> resultTokens(const Action& a) {
  std::vector<token> out;
  std::set<std::string> seen;
  for (const auto& text : templates(a)) {
    for (auto& s : parseTemplate(text)) {
      // The set stores its own copy of the name before the token is moved away, and the insert
      // comes last so that other tokens do not enter it.
      if (s.isToken && s.tok.ns == "result" && seen.insert(s.tok.name).second) out.push_back(std::move(s.tok));
    }
  }
  return out;
}

// Looks at To and Cc alone, since a result token in the subject or message does not change who
// gets the mail.
bool recipientsFromResults(const Action& a) {
  return std::any_of(a.To.begin(), a.To.end(), holdsResult) || std::any_of(a.Cc.begin(), a.Cc.end(), holdsResult);
}

}  // namespace orvanel::saved
