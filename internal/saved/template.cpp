/*
 * Splits alert text into literal runs and tokens in one left-to-right scan, then judges the
 * tokens. readToken tries a single token at a given "$"; parseTemplate turns a failed try into a
 * literal "$" and goes on, so bad syntax is never an error. checkTemplate and checkURLTemplate
 * parse first and report wrong names or misplaced tokens afterwards.
 */
#include "internal/saved/template.h"

#include <fmt/format.h>

#include "internal/saved/model.h"

namespace orvanel::saved {

const std::vector<std::string> kAlertTokens = {
    "id",   "title", "description", "severity", "condition", "count", "message",
    "owner", "query", "earliest",   "latest",   "health",    "host",  "link",
    "page", "time",  "group",       "detection", "item",     "item_link", "details"};

namespace {

bool nameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool nameChar(char c) {
  return nameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '-' || c == '@';
}

constexpr size_t kMaxName = 128, kMaxFallback = 200;

// The token at text[pos] (a "$"), or false; *end is one past its closing "$".
bool readToken(std::string_view text, size_t pos, token* out, size_t* end) {
  size_t i = pos + 1;
  if (i >= text.size() || !nameStart(text[i])) return false;
  // The scan stops after kMaxName characters, so a 129-character name leaves text[i] on a name
  // character and the closing "$" test below fails.
  size_t nameStartAt = i;
  while (i < text.size() && nameChar(text[i]) && i - nameStartAt < kMaxName) i++;
  std::string_view name = text.substr(nameStartAt, i - nameStartAt);
  if (i >= text.size()) return false;
  bool hasDef = false;
  std::string_view def;
  if (text[i] == '|') {
    hasDef = true;
    size_t defAt = ++i;
    size_t chars = 0;
    while (i < text.size() && text[i] != '$') {
      char c = text[i];
      if (c == '\r' || c == '\n') return false;
      // Counts characters, not bytes: UTF-8 continuation bytes (10xxxxxx) are skipped, so 200
      // two-byte letters still fit.
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++chars > kMaxFallback) return false;
      i++;
    }
    if (i >= text.size()) return false;
    def = text.substr(defAt, i - defAt);
  }
  if (text[i] != '$') return false;
  // Nothing is written to out or end before this point, so a false return leaves both untouched.
  // The dot is part of the prefix: "$alert$" is the result field "alert", while "$alert.$" gives
  // an empty alert name.
  if (name.starts_with("alert.")) {
    out->ns = "alert";
    out->name = std::string(name.substr(6));
  } else if (name.starts_with("result.")) {
    out->ns = "result";
    out->name = std::string(name.substr(7));
  } else {
    out->ns = "result";
    out->name = std::string(name);
  }
  out->def = std::string(def);
  out->hasDef = hasDef;
  out->raw = std::string(text.substr(pos, i + 1 - pos));
  *end = i + 1;
  return true;
}

}  // namespace

Template parseTemplate(std::string_view text) {
  Template out;
  std::string lit;
  auto flush = [&] {
    if (lit.empty()) return;
    segment s;
    s.lit = std::move(lit);
    out.push_back(std::move(s));
    // A moved-from string has an unspecified value, so it is emptied before the next run.
    lit.clear();
  };
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '$') {
      lit.push_back(c);
      i++;
      continue;
    }
    // Pairs are taken from the left before any token is tried: "$$$a$" gives a literal "$", then
    // the token a.
    if (i + 1 < text.size() && text[i + 1] == '$') {
      lit.push_back('$');
      i += 2;
      continue;
    }
    segment s;
    size_t end = 0;
    if (readToken(text, i, &s.tok, &end)) {
      flush();
      s.isToken = true;
      out.push_back(std::move(s));
      i = end;
      continue;
    }
    // Only the "$" becomes text, so a later token is still found: "$a b$c$" fails at the space,
    // yet $c$ is read.
    lit.push_back('$');
    i++;
  }
  flush();
  return out;
}

base::Result<Template> checkTemplate(std::string_view text, std::string_view label) {
  Template t = parseTemplate(text);
  for (const auto& s : t) {
    if (!s.isToken) continue;
    const token& k = s.tok;
    if (k.ns == "alert") {
      if (!contains(kAlertTokens, k.name)) {
        return base::Failf("{}: {} is not one of the alert's values ($alert.<name>$, the names: {})", label, k.raw,
                           joinList(kAlertTokens));
      }
    } else if (!IsFieldName(k.name)) {
      return base::Failf("{}: {} does not name a field", label, k.raw);
    }
  }
  return t;
}

base::Status checkURLTemplate(std::string_view url) {
  size_t q = url.find('?');
  // Without a "?", q is npos and substr returns the whole url, so a token anywhere is refused.
  std::string_view before = url.substr(0, q);
  for (const auto& s : parseTemplate(before)) {
    if (s.isToken) {
      return base::Fail("url: tokens go in the query string's values (after the ?), never in the scheme, the host or the path");
    }
  }
  if (q == std::string_view::npos) return base::kOk;
  ORV_CHECK(checkTemplate(url.substr(q + 1), "url"));
  return base::kOk;
}

}  // namespace orvanel::saved
