// The corpus of secret shapes and the forms they take in a host's files and
// logs (testdata/secret-shapes.json), drawn into fresh values from a seed,
// and the check that none of a value's random pieces is left in a text. The
// redaction's tests and the bundle's share it.
//
//   Corpus c = LoadCorpus();
//   std::mt19937_64 rng(seed);
//   Drawn d = Draw(c.shapes[0], rng);
//   std::string line = Place(c.forms[0], d, 1);
//   if (auto leak = Leak(redacted, d.pieces)) ...   // the piece's window found
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/base/text.h"
#include "internal/egress/urls/urls.h"
#include "internal/json/json.h"
#include "internal/support/bundle_testing.h"
#include "internal/support/redact.h"
#include "internal/testutil/testutil.h"

namespace orvanel::support::testing {

struct CorpusShape {
  std::string name, value;
  bool bare = false, phrase = false, lines = false;
};

struct CorpusForm {
  std::string name, file, text;
  bool named = false, json = false, lines = false, word = false;
  // What the value goes through before it is placed, innermost first:
  // "url" (a query value's escaping), "json" (a JSON text's, without its
  // quotes), "base64", or a text whose {v} it fills.
  std::vector<std::string> layers;
};

struct Corpus {
  std::vector<CorpusShape> shapes;
  std::vector<CorpusForm> forms;
};

inline Corpus LoadCorpus() {
  std::string text = Slurp(testutil::SourcePath("internal/support/testdata/secret-shapes.json"));
  auto doc = json::Parse(text);
  if (!doc) throw std::runtime_error("secret-shapes.json: " + doc.error().message());
  auto flag = [](const json::Value& v, std::string_view name) {
    const json::Value* f = v.Find(name);
    return f && f->type() == json::Type::kBool && f->AsBool();
  };
  Corpus c;
  for (const auto& s : doc->Find("shapes")->items()) {
    c.shapes.push_back({s.Find("name")->AsString(), s.Find("value")->AsString(), flag(s, "bare"), flag(s, "phrase"),
                        flag(s, "lines")});
  }
  for (const auto& f : doc->Find("forms")->items()) {
    c.forms.push_back({f.Find("name")->AsString(), f.Find("file")->AsString(), f.Find("text")->AsString(),
                       flag(f, "named"), flag(f, "json"), flag(f, "lines"), flag(f, "word")});
    if (const json::Value* l = f.Find("layers")) {
      for (const auto& step : l->items()) c.forms.back().layers.push_back(step.AsString());
    }
  }
  return c;
}

// Whether the shape goes into the form: a form that names its value secret
// takes any single value; one that does not, only what its shape betrays.
inline bool Fits(const CorpusShape& s, const CorpusForm& f) {
  if (s.lines && !f.lines) return false;
  // A plain YAML scalar cannot begin as a flow collection does; a person
  // writing "{SSHA}..." there quotes it, which the quoted forms are.
  if (f.file == "yaml" && !s.value.empty() && (s.value[0] == '{' || s.value[0] == '[') &&
      f.text.find("\"{v}\"") == std::string::npos && f.text.find("'{v}'") == std::string::npos) {
    return false;
  }
  if (f.named || f.word) return !s.phrase && (s.bare || f.named);
  return s.bare;
}

struct Drawn {
  std::string value;
  std::vector<std::string> pieces;  // the random parts, each to be withheld
};

inline std::string_view Alphabet(char kind) {
  switch (kind) {
    case 'a': return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    case 'l': return "abcdefghijklmnopqrstuvwxyz";
    case 'U': return "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    case 'd': return "0123456789";
    case 'h': return "0123456789abcdef";
    case 'b': return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    case 'u': return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
    case 'p': return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#%*+-.=?@^_~";
  }
  throw std::logic_error(std::string("secret-shapes.json: no alphabet ") + kind);
}

inline std::string Random(char kind, size_t n, std::mt19937_64& rng) {
  std::string_view chars = Alphabet(kind);
  // A quarter of the passwords are written of few kinds of characters: one
  // case of letters, and digits or three symbols at least.
  if (kind == 'p' && n >= 8 && rng() % 4 == 0) {
    const std::string letters = rng() % 2 == 0 ? "ABCDEFGHIJKLMNOPQRSTUVWXYZ" : "abcdefghijklmnopqrstuvwxyz";
    const bool digits = rng() % 2 == 0;
    // The symbols no word holds: "-", "." and "_" join words.
    const std::string other = digits ? "0123456789" : "!#%*+=?@^~", both = letters + other;
    const size_t forced = digits ? 1 : 3;
    auto one = [&](const std::string& from) { return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)]; };
    std::string out(1, one(letters));
    for (size_t i = 1; i < n; ++i) out += one(i <= forced ? other : both);
    return out;
  }
  // A value's edges are read against the text beside them ("user:" and a
  // base64 text starting "//" reads as a URL): a quarter of the values have
  // two of the alphabet's symbols at the start, a quarter at the end.
  std::string symbols;
  for (char c : chars) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) symbols += c;
  }
  const size_t first = kind == 'p' ? 1 : 0;
  const bool front = !symbols.empty() && n >= first + 4 && rng() % 4 == 0;
  const bool back = !symbols.empty() && n >= first + 4 && rng() % 4 == 0;
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if ((front && i >= first && i < first + 2) || (back && i + 2 >= n)) {
      out += symbols[std::uniform_int_distribution<size_t>(0, symbols.size() - 1)(rng)];
      continue;
    }
    // A password starts with a letter or digit, as a flag's value must.
    size_t limit = kind == 'p' && i == 0 ? 62 : chars.size();
    out += chars[std::uniform_int_distribution<size_t>(0, limit - 1)(rng)];
  }
  return out;
}

inline Drawn Draw(const CorpusShape& s, std::mt19937_64& rng) {
  Drawn d;
  const std::string& t = s.value;
  for (size_t i = 0; i < t.size();) {
    if (t[i] != '{') {
      d.value += t[i++];
      continue;
    }
    size_t close = t.find('}', i);
    std::string_view spec(t.data() + i + 1, close == std::string::npos ? 0 : close - i - 1);
    // A brace of the value's own text (a JSON document) is written as is.
    auto counted = [](std::string_view s, size_t from) {
      return s.size() > from && s.find_first_not_of("0123456789", from) == std::string_view::npos;
    };
    if (close == std::string::npos ||
        !(spec == "basic" || spec == "userpw64" || spec == "pem64" || spec == "dockercfg" ||
          (spec.starts_with("b64:") && counted(spec, 4)) || (spec.size() >= 3 && spec[1] == ':' && counted(spec, 2)))) {
      d.value += t[i++];
      continue;
    }
    std::string piece;
    if (spec == "basic") {
      piece = base::Base64Encode("svc-" + Random('l', 6, rng) + ":" + Random('p', 16, rng));
      d.value += "Basic " + piece;
    } else if (spec == "userpw64") {
      piece = base::Base64Encode("svc-" + Random('l', 6, rng) + ":" + Random('a', 18, rng));
      d.value += piece;
    } else if (spec == "pem64" || spec == "dockercfg" || spec.starts_with("b64:")) {
      // Base64 of a text that holds a secret, as a Kubernetes Secret's data
      // holds it: its fixed head and tail encode alike in every draw, so only
      // what lies between is looked for.
      std::string plain, head, tail;
      if (spec == "pem64") {
        head = "-----BEGIN PRIVATE KEY-----\n";
        tail = "\n-----END PRIVATE KEY-----\n";
        plain = head + Random('b', 64, rng) + "\n" + Random('b', 40, rng) + tail;
      } else if (spec == "dockercfg") {
        std::string pw = Random('a', 20, rng);
        head = R"({"auths":{"registry.example.com":{"username":"ci","password":")";
        tail = "\"}}}";
        plain = head + pw + "\",\"auth\":\"" + base::Base64Encode("ci:" + pw) + tail;
      } else {
        plain = Random('p', std::stoul(std::string(spec.substr(4))), rng);
      }
      std::string all = base::Base64Encode(plain);
      size_t from = head.size() / 3 * 4 + 4, to = tail.size() / 3 * 4 + 8;
      piece = all.size() > from + to ? all.substr(from, all.size() - from - to) : all;
      d.value += all;
    } else {
      piece = Random(spec[0], std::stoul(std::string(spec.substr(2))), rng);
      d.value += piece;
    }
    d.pieces.push_back(piece);
    i = close + 1;
  }
  return d;
}

inline void ReplaceAll(std::string* s, std::string_view from, std::string_view to) {
  for (size_t at = s->find(from); at != std::string::npos; at = s->find(from, at + to.size())) {
    s->replace(at, from.size(), to);
  }
}

inline constexpr std::string_view kEntryHead = "2026-01-01T00:00:00+0000 host orvanel[1]: ";

// The value through the form's layers, innermost first.
inline std::string Layered(const CorpusForm& f, std::string v) {
  for (const auto& step : f.layers) {
    if (step == "url") {
      v = egress::QueryEscape(v);
    } else if (step == "json") {
      std::string q = json::QuoteString(v);
      v = q.substr(1, q.size() - 2);
    } else if (step == "base64") {
      v = base::Base64Encode(v);
    } else if (step == "entries") {
      // Each line an entry of its own, as journald writes a program's lines.
      ReplaceAll(&v, "\n", "\n" + std::string(kEntryHead));
    } else {
      std::string t = step;
      ReplaceAll(&t, "{v}", v);
      v = std::move(t);
    }
  }
  return v;
}

// The form's text holding the value; its line breaks keep the indentation
// of the line they stand in (a YAML block), or are escaped in a JSON text.
inline std::string Place(const CorpusForm& f, const Drawn& d, int n) {
  std::string out = f.text;
  auto fit = [&](std::string v, size_t at) {
    if (f.json) {
      std::string q = json::QuoteString(v);
      return q.substr(1, q.size() - 2);
    }
    // Inside a YAML double-quoted scalar, escaped as JSON escapes.
    if (f.file == "yaml" && at > 0 && out[at - 1] == '"') {
      std::string q = json::QuoteString(v);
      return q.substr(1, q.size() - 2);
    }
    size_t line = at == 0 ? std::string::npos : out.rfind('\n', at - 1);
    line = line == std::string::npos ? 0 : line + 1;
    size_t indent = std::min(out.find_first_not_of(' ', line), at) - line;
    // Inside a YAML flow mapping a plain value ends at any of these for
    // YAML 1.1 readers, so such a value is quoted, as a person would write it.
    std::string_view before(out.data() + line, at - line);
    if (std::count(before.begin(), before.end(), '{') > std::count(before.begin(), before.end(), '}') &&
        v.find_first_of(",:?[]{}#") != std::string::npos) {
      return json::QuoteString(v);
    }
    ReplaceAll(&v, "\n", "\n" + std::string(indent, ' '));
    return v;
  };
  ReplaceAll(&out, "{n}", std::to_string(n));
  std::string v = Layered(f, d.value);
  for (std::string_view mark : {"{v1}", "{v2}", "{v}"}) {
    size_t at = out.find(mark);
    if (at == std::string::npos) continue;
    std::string part = mark == "{v1}" ? v.substr(0, v.size() / 2) : mark == "{v2}" ? v.substr(v.size() / 2) : v;
    out.replace(at, mark.size(), fit(part, at));
  }
  return out;
}

// The shortest run of a piece that cannot be in a text by chance (one in
// 10^15 or less for its alphabet); a piece shorter than what one in 10^12
// needs is not looked for.
inline size_t Window(std::string_view piece) {
  bool hex = true, digits = true;
  for (char c : piece) {
    digits = digits && c >= '0' && c <= '9';
    hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  size_t need = digits ? 15 : hex ? 13 : 9;
  size_t least = digits ? 12 : hex ? 10 : 7;
  if (piece.size() < least) return 0;
  return std::min(need, piece.size());
}

// A text's every eight bytes, to look windows up in a large text quickly.
class Grams {
 public:
  explicit Grams(std::string_view text) : text_(text) {
    for (size_t i = 0; i + 8 <= text.size(); ++i) seen_.insert(Key(text.data() + i));
  }
  bool Has(std::string_view w) const {
    if (w.size() < 8) return text_.find(w) != std::string_view::npos;
    return seen_.count(Key(w.data())) > 0 && text_.find(w) != std::string_view::npos;
  }
  std::string_view text() const { return text_; }

 private:
  static uint64_t Key(const char* p) {
    uint64_t k;
    std::memcpy(&k, p, 8);
    return k;
  }
  std::string_view text_;
  std::unordered_set<uint64_t> seen_;
};

// The first window of a piece found in the text, if any.
inline std::optional<std::string> Leak(const Grams& g, const std::vector<std::string>& pieces) {
  for (const auto& p : pieces) {
    size_t w = Window(p);
    for (size_t i = 0; w > 0 && i + w <= p.size(); ++i) {
      if (g.Has(std::string_view(p).substr(i, w))) return p.substr(i, w);
    }
  }
  return std::nullopt;
}

// The text as a reader would open it, in each of its encodings: %XX
// decoded (twice, for a value escaped twice), JSON escapes dropped, and
// each run of base64 decoded beside it.
inline std::vector<std::string> Opened(std::string_view text) {
  auto unpercent = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i] == '+' ? ' ' : s[i];
      }
    }
    return out;
  };
  std::vector<std::string> views;
  std::string once = unpercent(text);
  std::string twice = unpercent(once);
  std::string plain;
  for (char c : twice) {
    if (c != '\\') plain += c;
  }
  std::string decoded;
  size_t i = 0;
  auto b64 = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '-' || c == '_'; };
  while (i < plain.size()) {
    if (!b64(plain[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < plain.size() && b64(plain[j])) ++j;
    std::string run = plain.substr(i, j - i);
    if (run.size() >= 16) {
      for (auto enc : {base::Base64::kRawStd, base::Base64::kRawURL}) {
        if (auto d = base::Base64Decode(run.substr(0, run.size() / 4 * 4), enc)) decoded += *d + "\n";
      }
    }
    i = j;
  }
  for (std::string* v : {&once, &twice, &plain, &decoded}) {
    if (*v != text) views.push_back(std::move(*v));
  }
  return views;
}

inline std::optional<std::string> Leak(std::string_view text, const std::vector<std::string>& pieces) {
  if (auto l = Leak(Grams(text), pieces)) return l;
  for (const auto& v : Opened(text)) {
    if (auto l = Leak(Grams(v), pieces)) return "(opened) " + *l;
  }
  return std::nullopt;
}

// The words of a form a supporter reads (a host, an error word, a name):
// every one must stay in what the bundle holds.
inline std::vector<std::string> ContextWords(const CorpusForm& f) {
  std::vector<std::string> out;
  std::string t = f.text;
  // An environment file's comment loses the rest of its text after a
  // secret's word, by its rule: only the words before the value are read.
  if (f.file == "env" && t.starts_with("#")) t = t.substr(0, t.find("{v"));
  // A cookie header's values are all the session's: its names are read.
  if (t.find("Cookie: ") != std::string::npos) {
    for (size_t eq = t.find('='); eq != std::string::npos; eq = t.find('=', eq + 1)) {
      for (size_t i = eq + 1; i < t.size() && std::isalpha(static_cast<unsigned char>(t[i])); ++i) t[i] = ' ';
    }
  }
  for (std::string_view mark : {"{v1}", "{v2}", "{v}", "{n}"}) ReplaceAll(&t, mark, " ");
  for (const auto& step : f.layers) {
    if (step != "url" && step != "json" && step != "base64" && step != "entries") t += " " + step;
  }
  ReplaceAll(&t, "{v}", " ");
  std::string w;
  auto flush = [&] {
    if (w.size() >= 4 && std::find(out.begin(), out.end(), w) == out.end()) out.push_back(w);
    w.clear();
  };
  for (char c : t) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      w += c;
    } else {
      flush();
    }
  }
  flush();
  return out;
}

// The shortest line of the text that holds what leaked.
inline std::string ShortestLine(std::string_view text, std::string_view leaked) {
  std::string_view best;
  for (size_t at = text.find(leaked); at != std::string_view::npos; at = text.find(leaked, at + 1)) {
    size_t b = text.rfind('\n', at);
    b = b == std::string_view::npos ? 0 : b + 1;
    size_t e = text.find('\n', at);
    std::string_view line = text.substr(b, (e == std::string_view::npos ? text.size() : e) - b);
    if (best.empty() || line.size() < best.size()) best = line;
  }
  return std::string(best);
}

// The texts of one kind of file as a host holds them, one a line or a
// fragment of its document.
inline std::string Assemble(std::string_view file, const std::vector<std::string>& texts) {
  std::string out;
  auto join = [&](std::string_view open, std::string_view sep, std::string_view close) {
    out = open;
    for (size_t i = 0; i < texts.size(); ++i) out += (i ? std::string(sep) : "") + texts[i];
    out += close;
  };
  if (file == "journal") {
    for (const auto& t : texts) out += std::string(kEntryHead) + t + "\n";
  } else if (file == "env") {
    join("", "\n", "\n");
  } else if (file == "yaml") {
    join("sinks:\n", "", "");
  } else if (file == "unit") {
    join("[Service]\n", "\n", "\nExecStart=/usr/local/bin/orvanel serve\n");
  } else if (file == "settings") {
    join("{\"lookups\":[\n", ",\n", "\n]}");
  } else if (file == "xml") {
    join("<clickhouse>\n", "\n", "\n</clickhouse>\n");
  } else if (file == "status") {
    join("{\"runs\":[\n", ",\n", "\n]}");
  } else {
    throw std::logic_error("no file kind " + std::string(file));
  }
  return out;
}

// One file's text as the bundle redacts it: its own rule, then the text
// pass with what that rule withheld. An event is its row, _raw a JSON text.
inline std::string RedactAs(std::string_view file, const std::string& text) {
  Known known;
  std::string out = text;
  if (file == "env") {
    out = *redactEnv(text, &known);
  } else if (file == "yaml") {
    out = *redactYAML(text, &known);
  } else if (file == "unit") {
    out = *redactUnit(text, &known);
  } else if (file == "xml") {
    out = *redactXML(text, &known);
  } else if (file == "settings") {
    auto r = redactJSON(text, &known);
    out = r ? *r : "not JSON: " + text;
  } else if (file == "events") {
    out = "{\"_raw\":" + json::QuoteString(text) + ",\"index\":\"_internal\"}\n";
  }
  known.Seal();
  if (file == "journal") return redactRecords(out, known, Records::kJournal);
  if (file == "events") return redactRecords(out, known, Records::kLines);
  return redactText(std::move(out), known);
}

}  // namespace orvanel::support::testing
