/*
 * Validates and normalizes threat feed records, and lists, reads and changes them as one JSON
 * document each in the manager's state. Check rewrites a record in place and leans on checkURL,
 * headerName and checkTypes for its parts, while seal encrypts the secret and Public makes a copy
 * without it. updateFeed runs the caller's function inside one state update and calls neither
 * Check nor seal itself, so a caller that needs them has to call them in that function.
 */
#include "internal/intel/feed.h"

#include <sys/random.h>

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/egress/urls/urls.h"
#include "internal/intel/indicator.h"
#include "internal/intel/manager.h"
#include "internal/state/json_helpers.h"

namespace orvanel::intel {

namespace {

// The prefix and the ".json" ending must match what Feeds lists and filters by, or a stored feed
// would be missing from the list.
std::string FeedDoc(std::string_view id) { return fmt::format("{}{}.json", kFeedsPrefix, id); }

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

base::Status checkURL(std::string_view url) {
  std::string text(url);
  if (size_t k = text.find("{key}"); k != std::string::npos) text.replace(k, 5, "key");
  auto u = egress::ParseURL(text);
  if (u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty()) {
    // seal encrypts Auth.Secret alone and Public clears nothing else, so a password in the URL
    // would be stored and shown in clear.
    if (u->has_user) return base::Fail(ValidationError("put credentials in the authentication settings, not in the URL"));
    return base::kOk;
  }
  return base::Fail(ValidationError(fmt::format("{} is not an http or https URL", base::Quote(url))));
}

bool headerName(std::string_view name) {
  if (name.empty() || egress::EqualFoldASCII(name, "host")) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

base::Result<std::vector<std::string>> checkTypes(const std::vector<std::string>& types) {
  // One flag per known type drops duplicates and makes the output follow the order of
  // IndicatorTypes. Blank entries are skipped, so a list of blanks gives an empty result, not an
  // error.
  std::array<bool, IndicatorTypes.size()> seen{};
  auto mark = [&](std::string_view t) {
    for (size_t i = 0; i < IndicatorTypes.size(); ++i)
      if (IndicatorTypes[i] == t) return seen[i] = true;
    return false;
  };
  for (const auto& raw : types) {
    std::string t = egress::AsciiLower(base::TrimSpace(raw));
    if (t.empty()) continue;
    if (t == "hash") {
      mark("md5"), mark("sha1"), mark("sha256");
      continue;
    }
    if (!mark(t))
      return base::Fail(ValidationError(fmt::format("type {}: one of {}", base::Quote(t), IndicatorTypeList())));
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < IndicatorTypes.size(); ++i)
    if (seen[i]) out.emplace_back(IndicatorTypes[i]);
  return out;
}

std::string Slug(std::string_view name) {
  std::string out;
  // A run of other characters is held as one gap and written only when a letter or digit follows,
  // so no dash starts or ends the id. Bytes outside ASCII count as gaps: "Café 24" gives "caf-24".
  bool gap = false;
  for (unsigned char c : name) {
    if (out.size() >= 40) break;
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (gap && !out.empty()) out += '-';
      gap = false;
      out += static_cast<char>(c);
    } else {
      gap = true;
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // A name without ASCII letters or digits leaves nothing here and gets a random id such as
  // "feed-0a1b2c". Different names can give the same slug; that is not tested here.
  if (!out.empty()) return out;
  unsigned char b[3] = {};
  if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    // The kernel always has these few bytes; the id only has to differ.
    b[0] = 0, b[1] = 0, b[2] = 1;
  }
  return fmt::format("feed-{:02x}{:02x}{:02x}", b[0], b[1], b[2]);
}

// Stops at the first error, when earlier fields may already be rewritten, so a record that fails
// can be partly changed.
base::Status Feed::Check() {
  Name = cleanText(Name, 80);
  if (Name.empty()) return base::Fail(ValidationError("a feed needs a name"));
  Description = cleanText(Description, 500);
  // Clearing these first keeps leftovers from another kind out of the mapping and authentication
  // checks below.
  if (Kind == "list") {
    URL.clear(), Format.clear(), Mapping.reset();
    Every = 0;
    Auth = {};
  } else if (Kind == "taxii") {
    ORV_CHECK(checkURL(URL));
    Collection = Trimmed(Collection);
    if (Collection.empty() || Collection.find_first_of("/?#") != std::string::npos)
      return base::Fail(ValidationError("a TAXII feed needs a collection id"));
    Format = "stix";
  } else if (Kind == "url" || Kind == "preset") {
    ORV_CHECK(checkURL(URL));
    if (!Format.empty() && Format != "text" && Format != "csv" && Format != "json" && Format != "stix")
      return base::Fail(ValidationError(
          fmt::format("format {}: text, csv, json, stix or empty to tell from the body", base::Quote(Format))));
  } else {
    return base::Fail(ValidationError(fmt::format("kind {}: preset, url, taxii or list", base::Quote(Kind))));
  }
  if (Mapping) {
    if (base::TrimSpace(Mapping->Value).empty())
      return base::Fail(ValidationError("the column mapping needs the column that holds the value"));
    const std::string& t = Mapping->FixedType;
    if (!t.empty() && std::find(IndicatorTypes.begin(), IndicatorTypes.end(), t) == IndicatorTypes.end())
      return base::Fail(ValidationError(fmt::format("type {}: one of {}", base::Quote(t), IndicatorTypeList())));
  }
  // The reset also drops a header, user or secret left from an earlier choice.
  if (Auth.Kind.empty()) {
    Auth = {};
  } else if (Auth.Kind == "key") {
    // For this kind fetcher::get puts the secret only where {key} stands, so without it the key
    // would not be sent.
    if (URL.find("{key}") == std::string::npos)
      return base::Fail(ValidationError("a key put in the URL needs {key} in the URL where it goes"));
  } else if (Auth.Kind == "basic") {
    if (base::TrimSpace(Auth.User).empty()) return base::Fail(ValidationError("basic authentication needs a user"));
  } else if (Auth.Kind == "header") {
    Auth.Header = Trimmed(Auth.Header);
    if (!headerName(Auth.Header))
      return base::Fail(ValidationError(fmt::format("{} is not a header name", base::Quote(Auth.Header))));
  } else {
    return base::Fail(
        ValidationError(fmt::format("authentication {}: none, header, basic or key", base::Quote(Auth.Kind))));
  }
  if (std::find(kRefreshIntervals.begin(), kRefreshIntervals.end(), Every) == kRefreshIntervals.end())
    return base::Fail(ValidationError(
        "the refresh schedule is one of: on demand, 15 or 30 minutes, 1, 3, 6 or 12 hours, a day, a week"));
  if (Kind == "list") Every = 0;
  // Zero is read as not set, so a caller cannot ask for a confidence of 0.
  if (Confidence == 0) Confidence = 70;
  if (Confidence < 1 || Confidence > 100) return base::Fail(ValidationError("the confidence is 1 to 100"));
  if (ExpireDays < 0 || ExpireDays > 3650)
    return base::Fail(ValidationError("the expiry is 0 (never) to 3650 days"));
  if (Keep && ExpireDays == 0)
    return base::Fail(ValidationError(
        "keeping indicators the feed stops listing needs an expiry, or they would be kept for ever"));
  Types = ORV_TRY(checkTypes(Types));
  return base::kOk;
}

// Can be repeated: text that starts with the sealed prefix is taken as sealed and left alone. The
// label has to be the one fetcherFor opens with.
base::Status Feed::seal(const secrets::Key& key) {
  if (Auth.Secret.empty() || Auth.Secret.starts_with(secrets::kSealedPrefix)) return base::kOk;
  Auth.Secret = ORV_TRY(key.Seal(kSecretLabel, Auth.Secret));
  return base::kOk;
}

Feed Feed::Public() const {
  intel::Feed f = *this;
  // Has to come before the clear, or it would always be false.
  f.Auth.SecretSet = !f.Auth.Secret.empty();
  f.Auth.Secret.clear();
  return f;
}

base::Result<std::vector<Feed>> Manager::Feeds() {
  auto names = ORV_TRY(State->List(kFeedsPrefix));
  // Inside Manager the plain name Feed finds the method, so the type needs its namespace.
  std::vector<intel::Feed> out;
  for (const auto& name : names) {
    if (!name.ends_with(".json")) continue;
    intel::Feed f;
    // One unreadable document fails the whole listing, with its name in the error.
    if (auto v = state::ReadJSON(*State, name, &f); !v) return base::Wrapf(v.error(), "{}", name);
    if (f.ID.empty()) continue;
    out.push_back(std::move(f));
  }
  std::stable_sort(out.begin(), out.end(), [](const intel::Feed& a, const intel::Feed& b) {
    return base::ToLower(a.Name) < base::ToLower(b.Name);
  });
  return out;
}

base::Result<Feed> Manager::Feed(std::string_view id) {
  // The id becomes part of a document name, so it is matched in full before FeedDoc uses it.
  if (!RE2::FullMatch(id, tables().feedIDRe)) return base::Fail(kErrNoSuchFeed);
  intel::Feed f;
  ORV_TRY(state::ReadJSON(*State, FeedDoc(id), &f));
  if (f.ID.empty()) return base::Fail(kErrNoSuchFeed);
  return f;
}

base::Result<Feed> Manager::updateFeed(std::string_view id, const std::function<base::Status(intel::Feed&)>& change) {
  if (!RE2::FullMatch(id, tables().feedIDRe)) return base::Fail(kErrNoSuchFeed);
  const std::string name = FeedDoc(id);
  intel::Feed last;
  ORV_CHECK(state::Update(
      *State, name, [&](const std::optional<std::string>& old) -> base::Result<std::optional<std::string>> {
        // An update does not create a feed: a missing or empty document is an error.
        if (!old || old->empty()) return base::Fail(kErrNoSuchFeed);
        intel::Feed f;
        ORV_CHECK(state::detail::DecodeDocument(name, *old, &f));
        if (f.ID.empty()) return base::Fail(kErrNoSuchFeed);
        // change edits a decoded copy, so its error leaves the callback before any new bytes are
        // returned.
        ORV_CHECK(change(f));
        auto bytes = ORV_TRY(state::Marshal(f));
        // Moved only after Marshal has read f. If Update runs the callback again, the later run
        // overwrites this.
        last = std::move(f);
        return std::optional<std::string>(std::move(bytes));
      }));
  return last;
}

}  // namespace orvanel::intel
