// What of a host's files may leave it in a support bundle. Each structured
// source has its redaction (environment files, JSON documents, ClickHouse's
// XML, Vector's YAML, unit files); every entry then goes through redactText,
// which replaces the secrets the structured sources revealed wherever they
// recur (journals, query results, the doctor's report) and the shapes of
// credentials no source named.
//
//   support::Known known;
//   redactEnv(env_text, &known);            // collects what it withheld
//   known.Add(opened_password);
//   known.Seal();
//   std::string safe = redactText(journal, known);
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/json.h"
#include "internal/secrets/secrets.h"

namespace re2 {
class RE2;
}

namespace orvanel::support {

inline constexpr std::string_view kRedacted = "REDACTED";
// Known secrets shorter than this are only withheld where a rule finds them:
// replaced everywhere they would blank out common words.
inline constexpr size_t kKnownMin = 8;
// A shorter one that a rule named a secret is withheld as a whole word, down
// to this length.
inline constexpr size_t kShortMin = 4;

// The manifest's "redaction" sentence.
const std::string& RedactionSentence();

// The exact secret values of one host, replaced wherever they occur, also
// URL-encoded or JSON-escaped. With a master key, sealed values found are
// opened too, so their clear form is known.
class Known {
 public:
  Known();
  ~Known();
  Known(Known&&) noexcept;
  Known& operator=(Known&&) noexcept;

  void SetKey(secrets::Key key) { key_ = std::move(key); }
  // A secret value; one shorter than kKnownMin is kept out (see above). A
  // sealed text is opened with the key when it can be.
  void Add(std::string_view value);
  // A value a rule named a secret (by its variable, key or URL): one shorter
  // than kKnownMin is still replaced where it stands as a whole word.
  void AddNamed(std::string_view value);
  // Compiles the values into one matcher; Add after it has no effect.
  void Seal();
  size_t size() const { return values_.size() + short_.size(); }
  // Sealed values added that no key opened: their clear forms are unknown.
  size_t unopened() const { return unopened_.size(); }
  // The text with every known value, in any of its forms, as REDACTED.
  void Replace(std::string* text) const;

 private:
  void ReplaceBroken(std::string* text) const;
  secrets::Key key_;
  std::vector<std::string> values_;
  std::vector<std::string> short_;
  bool sealed_ = false;
  size_t longest_ = 0;  // of the forms re_ matches
  std::set<std::string> unopened_;
  std::unique_ptr<re2::RE2> re_;
  std::unique_ptr<re2::RE2> short_re_;
};

// An environment file: every value REDACTED unless its variable is one
// known to hold no secret (the installer's own lines, the search limits, the
// runtime settings), and there too URL passwords, secret-named query values,
// sealed texts and unparseable credentials; "export" lines alike, a value
// continued with "\" or an open quote withheld over all its lines, and in
// comments a commented-out assignment by the same rule, other text after a
// word that speaks of a secret and any word that looks random. The rest
// byte for byte. Never fails.
base::Result<std::string> redactEnv(std::string_view text, Known* seen = nullptr);
// One variable of it: the redacted value, or the value itself.
std::string redactEnvValue(std::string_view name, std::string_view value, Known* seen = nullptr);
// A value under a name that says nothing: URL passwords, secret-named query
// values, sealed texts and "user:password@host" REDACTED.
std::string redactLooseValue(std::string_view value, Known* seen = nullptr);
// A JSON document, its sensitive members REDACTED, re-encoded with two-space
// indentation and sorted keys: "not JSON: <decoder's error>" otherwise.
base::Result<std::string> redactJSON(std::string_view text, Known* seen = nullptr);
// In place: every text and number inside a sensitive member, and every
// sealed text anywhere.
void redactValue(json::Value& v, Known* seen = nullptr);
// ClickHouse's configuration, users and cluster files: password, hash and
// secret elements' text. Never fails.
base::Result<std::string> redactXML(std::string_view text, Known* seen = nullptr);
// Vector's configuration: secret-named keys' scalars, plain, quoted, folded,
// block or continued over lines, their members in flow mappings, a "value:"
// beside a "name:" that names a secret, and comments as in redactEnv
// (SECRET[...] references stay).
base::Result<std::string> redactYAML(std::string_view text, Known* seen = nullptr);
// A systemd unit: its Environment= assignments by the environment rule.
base::Result<std::string> redactUnit(std::string_view text, Known* seen = nullptr);
// Any text: the known values (also broken over two lines), then the shapes
// of credentials (sealed texts, URL passwords, chat webhook paths,
// Authorization headers, Basic and Bearer values, cookie headers, password
// flags, .netrc entries, a secret name's value after "=" or ":", quoted,
// single-quoted, JSON-escaped inside a JSON text or bare, IDENTIFIED ... BY
// '...', PEM private keys, API tokens, enrollment keys, agent credentials,
// GitHub, Slack, Stripe, GitLab, npm, SendGrid, Google, OpenAI, Hugging Face,
// PyPI, DigitalOcean, Shopify, age and Twilio keys, JSON web tokens, AWS
// access keys, password hashes, "user:password@host") and bare base64
// "user:password". A value that says nothing (empty, a SECRET[...] or ${...}
// reference, true, a YAML block indicator) stays.
std::string redactText(std::string text, const Known& known);

// How a file's text falls into records, each judged alone: no rule reads
// from one into the next, so none is lost or merged. A journal's entry is a
// line and the lines below it that begin no entry.
enum class Records { kWhole, kLines, kJournal };
// The text, each record by redactText; a private key logged a line an
// entry loses every line of its body.
std::string redactRecords(std::string_view text, const Known& known, Records kind);

}  // namespace orvanel::support
