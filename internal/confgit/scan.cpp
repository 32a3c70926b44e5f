#include "internal/confgit/scan.h"

#include <array>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/secrets/names.h"
#include "internal/secrets/secrets.h"

namespace orvanel::confgit {

namespace {

struct ContentRule {
  std::string_view phrase;
  std::string_view literal;  // every match holds it: most files are passed on a plain search
  size_t anchor;             // a byte of literal rare in configuration text, found with memchr
  std::unique_ptr<re2::RE2> re;
};

// Compiled once; RE2 keeps every match linear in the file's length.
const std::array<ContentRule, 5>& ContentRules() {
  static const auto* rules = [] {
    auto make = [](std::string_view phrase, std::string_view literal, size_t anchor,
                   const char* pattern) {
      return ContentRule{phrase, literal, anchor, std::make_unique<re2::RE2>(pattern)};
    };
    return new std::array<ContentRule, 5>{
        make("an API token", "qv_", 0, R"(\bqv_[A-Za-z0-9_-]{16})"),
        make("a password hash", "$argon2id$", 0, R"(\$argon2id\$)"),
        make("a private key", "PRIVATE KEY-----", 3, R"(-----BEGIN (?:[A-Z]+ )*PRIVATE KEY-----)"),
        make("an AWS access key", "AKIA", 1, R"(\bAKIA[A-Z0-9]{16}\b)"),
        make("a sealed secret", secrets::kSealedPrefix, 4, R"(enc:v1:)"),
    };
  }();
  return *rules;
}

bool Holds(std::string_view data, std::string_view literal, size_t anchor) {
  const char* begin = data.data();
  const char* end = begin + data.size();
  const char* p = begin + anchor;
  while (p < end) {
    p = static_cast<const char*>(::memchr(p, literal[anchor], end - p));
    if (!p) return false;
    const char* start = p - anchor;
    if (static_cast<size_t>(end - start) >= literal.size() &&
        std::memcmp(start, literal.data(), literal.size()) == 0) {
      return true;
    }
    ++p;
  }
  return false;
}

bool UuidShaped(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

const json::Value* Member(const json::Value& obj, std::string_view name) {
  return obj.is_object() ? obj.Find(name) : nullptr;
}

}  // namespace

std::string SecretError::Error() const {
  return fmt::format("secret check: {} holds {}; the commit is refused", Path, Rule);
}

std::string secretValue(std::string_view name, const json::Value& value) {
  switch (value.type()) {
    case json::Type::kObject:
      for (const auto& [k, v] : value.members()) {
        if (auto hit = secretValue(k, v); !hit.empty()) return hit;
      }
      return "";
    case json::Type::kArray:
      for (const auto& el : value.items()) {
        if (auto hit = secretValue(name, el); !hit.empty()) return hit;
      }
      return "";
    case json::Type::kString:
      if (!name.empty() && secrets::SecretLikeName(name) && UuidShaped(value.AsString()))
        return std::string(name);
      return "";
    default:
      return "";
  }
}

std::optional<SecretError> scanFile(std::string_view path, std::string_view data) {
  for (const auto& rule : ContentRules()) {
    if (!Holds(data, rule.literal, rule.anchor)) continue;
    if (re2::RE2::PartialMatch(data, *rule.re))
      return SecretError{std::string(path), std::string(rule.phrase)};
  }
  if (!path.ends_with(".json")) return std::nullopt;
  auto doc = json::Parse(data);
  if (!doc) return std::nullopt;
  if (auto member = secretValue("", *doc); !member.empty()) {
    return SecretError{std::string(path), "a key-shaped value under " + member};
  }
  if (path != "egress.json") return std::nullopt;
  const json::Value* proxy = Member(*doc, "proxy");
  if (!proxy || !proxy->is_object()) return std::nullopt;
  const json::Value* pw = proxy->Find("password");
  if (pw && pw->is_string() && !pw->AsString().empty())
    return SecretError{std::string(path), "the proxy password"};
  const json::Value* url = proxy->Find("url");
  if (url && url->is_string() && url->AsString().find('@') != std::string::npos) {
    return SecretError{std::string(path), "credentials in the proxy URL"};
  }
  return std::nullopt;
}

std::optional<SecretError> Scan(const Tree& tree) {
  for (const auto& [path, data] : tree.files) {  // a map: byte order of path
    if (auto refused = scanFile(path, data)) return refused;
  }
  return std::nullopt;
}

}  // namespace orvanel::confgit
