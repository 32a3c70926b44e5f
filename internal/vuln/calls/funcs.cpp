#include "internal/vuln/calls/funcs.h"

#include <cxxabi.h>

#include <cctype>
#include <cstdlib>
#include <memory>

namespace orvanel::vuln::calls {
namespace {

std::string demangle(const std::string& raw) {
  if (!raw.starts_with("_Z")) return raw;
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(raw.c_str(), nullptr, nullptr, &status),
                                                &std::free);
  if (status != 0 || !d) return raw;
  return d.get();
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Takes GCC's clone suffixes off a name the demangler did not read
// ("foo.part.0", "bar.cold", "baz.isra.0.cold").
std::string dropCloneSuffixes(std::string s) {
  for (;;) {
    if (s.ends_with(".cold")) {
      s.resize(s.size() - 5);
      continue;
    }
    size_t dot = s.rfind('.');
    if (dot == std::string::npos || dot == 0 || !allDigits(std::string_view(s).substr(dot + 1))) return s;
    size_t kind = s.rfind('.', dot - 1);
    if (kind == std::string::npos) return s;
    std::string_view k = std::string_view(s).substr(kind + 1, dot - kind - 1);
    if (k != "part" && k != "isra" && k != "constprop" && k != "lto_priv") return s;
    s.resize(kind);
  }
}

// Removes every "<open>...]" span that starts with the given text (" [clone",
// "[abi:").
void eraseBracketed(std::string& s, std::string_view open) {
  for (size_t at = s.find(open); at != std::string::npos; at = s.find(open, at)) {
    size_t end = s.find(']', at);
    if (end == std::string::npos) return;
    s.erase(at, end + 1 - at);
  }
}

bool startsWord(const std::string& s, size_t i, std::string_view word) {
  if (s.compare(i, word.size(), word) != 0) return false;
  if (i > 0) {
    char b = s[i - 1];
    if (std::isalnum(static_cast<unsigned char>(b)) || b == '_') return false;
  }
  size_t e = i + word.size();
  return e >= s.size() || !(std::isalnum(static_cast<unsigned char>(s[e])) || s[e] == '_');
}

constexpr std::string_view kOperators[] = {
    "<<=", ">>=", "<=>", "->*", "<<", ">>", "<=", ">=", "==", "!=", "&&", "||", "++", "--",
    "+=",  "-=",  "*=",  "/=",  "%=", "&=", "|=", "^=", "->", "[]", "()", "+",  "-",  "*",
    "/",   "%",   "^",   "&",   "|",  "~",  "!",  "=",  "<",  ">",  ","};

// Skips a balanced group that opens at s[i] with `open`; returns the index
// after its close (or the end).
size_t skipGroup(const std::string& s, size_t i, char open, char close) {
  int depth = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == open) ++depth;
    if (s[i] == close && --depth == 0) return i + 1;
  }
  return s.size();
}

// The qualified name of a demangled signature, without template arguments,
// parameters and qualifiers. Local entities ("f()::g") keep their path.
std::string stripSignature(const std::string& s) {
  std::string out;
  int angle = 0;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (angle > 0) {
      if (c == '<') ++angle;
      if (c == '>') --angle;
      ++i;
      continue;
    }
    if (startsWord(s, i, "operator")) {
      out += "operator";
      i += 8;
      std::string_view rest = std::string_view(s).substr(i);
      size_t best = 0;
      for (std::string_view op : kOperators) {
        if (rest.starts_with(op) && op.size() > best) best = op.size();
      }
      if (best > 0) {
        out.append(rest.substr(0, best));
        i += best;
        continue;
      }
      // "operator new[]", a conversion "operator int", a literal operator:
      // everything up to the parameters, template arguments left out.
      while (i < s.size() && s[i] != '(') {
        if (s[i] == '<') {
          i = skipGroup(s, i, '<', '>');
          continue;
        }
        out += s[i++];
      }
      continue;
    }
    if (c == '(') {
      if (s.compare(i, 21, "(anonymous namespace)") == 0) {
        out += "(anonymous namespace)";
        i += 21;
        continue;
      }
      i = skipGroup(s, i, '(', ')');
      // Qualifiers after the parameters ("const", "&&", "noexcept").
      while (i < s.size() && s.compare(i, 2, "::") != 0) {
        if (s[i] == '(' || s[i] == '<') break;
        ++i;
      }
      if (i < s.size() && s.compare(i, 2, "::") == 0) {
        out += "::";
        i += 2;
        continue;
      }
      break;
    }
    if (c == '{') {
      size_t end = skipGroup(s, i, '{', '}');
      out.append(s, i, end - i);
      i = end;
      continue;
    }
    if (c == '<') {
      angle = 1;
      ++i;
      continue;
    }
    out += c;
    ++i;
  }
  // A template's return type stands before the name: the name starts after
  // the last blank outside parentheses and braces, and before any operator.
  size_t op = std::string::npos;
  int depth = 0;
  size_t cut = std::string::npos;
  for (size_t k = 0; k < out.size(); ++k) {
    char ch = out[k];
    if (ch == '(' || ch == '{') ++depth;
    if (ch == ')' || ch == '}') --depth;
    if (depth != 0) continue;
    if (op == std::string::npos && startsWord(out, k, "operator")) op = k;
    if (ch == ' ' && (op == std::string::npos || k < op)) cut = k;
  }
  if (cut != std::string::npos) out.erase(0, cut + 1);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

std::string normFunc(std::string_view name) {
  std::string raw(name.substr(0, name.find('@')));
  std::string d = demangle(raw);
  if (d == raw) {
    std::string plain = dropCloneSuffixes(raw);
    // "_Z3foov.part.0" that did not read whole: try once more without the suffix.
    if (plain != raw && plain.starts_with("_Z")) d = demangle(plain);
    if (d == raw || d == plain) return plain.starts_with("_Z") ? plain : stripSignature(plain);
  }
  eraseBracketed(d, " [clone");
  eraseBracketed(d, "[abi:");
  return stripSignature(d);
}

Presence Present(const Funcs& funcs, std::string_view path, const std::vector<std::string>& symbols) {
  Presence p;
  const std::string prefix = std::string(path) + ".";
  if (!symbols.empty()) {
    for (const std::string& sym : symbols) {
      std::string name = prefix + sym;
      if (funcs.contains(name)) p.names.push_back(std::move(name));
    }
    p.found = !p.names.empty();
    return p;
  }
  for (const std::string& name : funcs) {
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    if (rest.find('/') != std::string_view::npos) continue;
    if (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0]))) continue;
    p.found = true;
    break;
  }
  return p;
}

}  // namespace orvanel::vuln::calls
