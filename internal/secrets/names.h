// The names under which secrets are kept: one list for every place that
// decides whether a value may leave the host (the configuration history's
// secret scan, the support bundle's redaction, which takes the broader
// WithheldName).
//
//   if (secrets::IsSensitiveKey(member)) value = "REDACTED";
//   if (secrets::SecretEnvName("ORVANEL_SMTP_PASS")) ...
#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace orvanel::secrets {

// Document members whose value is a secret at any depth, compared lower-cased.
inline constexpr std::array<std::string_view, 14> kSensitiveKeys = {
    "token",      "secret",      "password",      "password_hash",
    "hash",       "secret_hash", "client_secret", "bind_password",
    "private_key", "key",        "clickhouse_password", "clickhouse_search_password",
    "url",        "routing_key"};

// Words that make an environment variable's value a secret, matched in the
// upper-cased name.
inline constexpr std::array<std::string_view, 7> kSecretEnvWords = {
    "PASS", "SECRET", "TOKEN", "CREDENTIAL", "PRIVATE_KEY", "API_KEY", "ACCESS_KEY"};

inline std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

inline bool IsSensitiveKey(std::string_view name) {
  std::string lower = LowerASCII(name);
  return std::find(kSensitiveKeys.begin(), kSensitiveKeys.end(), lower) != kSensitiveKeys.end();
}

// The name lower-cased, with "-", "." and blanks read as "_": a header key
// ("X-Api-Key") and a variable ("X_API_KEY") are judged alike.
inline std::string FoldedName(std::string_view name) {
  std::string out = LowerASCII(name);
  for (char& c : out) {
    if (c == '-' || c == '.' || c == ' ') c = '_';
  }
  return out;
}

// A broader test for names that merely look secret ("smtp_password",
// "hec_token", "signing_key"): the sensitive keys, and any name holding a
// secret word or ending in "_key".
inline bool SecretLikeName(std::string_view name) {
  if (IsSensitiveKey(name)) return true;
  std::string lower = LowerASCII(name);
  for (std::string_view word : {"token", "secret", "password", "passwd"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return lower.ends_with("_key");
}

// Short password words, only at the end or between separators ("ORVANEL_DB_PW",
// "smtp_pwd"): within a word they are mostly something else.
inline bool ShortPasswordWord(const std::string& folded) {
  for (std::string_view w : {"_pw", "_pwd"}) {
    if (folded.ends_with(w) || folded.find(std::string(w) + "_") != std::string::npos) return true;
  }
  return folded == "pw";
}

inline bool SecretEnvName(std::string_view name) {
  std::string folded = FoldedName(name);
  std::string upper = folded;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view word : kSecretEnvWords) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return ShortPasswordWord(folded);
}

// What leaves the host withheld: a name SecretLikeName or SecretEnvName
// finds, read with "-", "." and blanks as "_" (a header key "X-Api-Key" as
// the variable X_API_KEY), or one that names an API key or a credential.
inline bool WithheldName(std::string_view name) {
  std::string folded = FoldedName(name);
  if (SecretLikeName(name) || SecretLikeName(folded) || SecretEnvName(name)) return true;
  for (std::string_view word : {"apikey", "api_key", "credential"}) {
    if (folded.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace orvanel::secrets
