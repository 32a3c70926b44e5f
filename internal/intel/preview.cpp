/*
 * Tries out a feed without storing it, and holds Manager's TAXII discovery, progress-tracked build
 * and count of indicators listed by a single feed. Preview and Discover send requests through a
 * fetcher built from the credentials just typed, after checkURL has accepted the address. Input
 * problems found here come back as ValidationError, while errors from the helpers are mostly
 * passed up unchanged.
 */
#include "internal/intel/preview.h"

#include <absl/strings/ascii.h>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/intel/build.h"
#include "internal/intel/feed.h"
#include "internal/intel/fetch.h"
#include "internal/intel/presets.h"
#include "internal/intel/tables.h"

namespace orvanel::intel {

namespace {

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// A fetcher with the secret as the user typed it: nothing of a preview is
// stored, so nothing is sealed. A sealed secret is not opened here, so a
// preview cannot send a stored feed's secret to an address of its choosing.
fetcher typedFetcher(const fetchDeps& deps, const Auth& auth) {
  fetcher f;
  // The secret moves to its own field and is cleared from the fetcher's copy of auth; the caller's
  // auth is untouched.
  f.auth = auth;
  f.secret = auth.Secret;
  f.auth.Secret.clear();
  std::vector<std::string> bound;
  // Only header authentication with a named header gives the client a name to bind; otherwise the
  // list stays empty.
  if (f.auth.Kind == "header" && !f.auth.Header.empty()) bound.push_back(f.auth.Header);
  f.client = client(deps, std::move(bound));
  return f;
}

// Turns a parse failure into a ValidationError, keeping only its message, so an unreadable body is
// reported as an input problem, unlike a failed fetch.
base::Result<Parsed> parseAsInput(std::string_view body, const Feed& f) {
  auto p = Parse(body, f.Format, f.Mapping);
  if (!p) return base::Fail(ValidationError(p.error().message()));
  return p;
}

}  // namespace

// The preview's own keys are set on the object made from Parsed, so they sit beside its fields and
// not in a nested object.
json::Value ToJSON(const Preview& p) {
  json::Value v = json::ToValue(p.Parsed);
  v.Set("bytes", p.Bytes);
  v.Set("count", p.Count);
  v.Set("by_type", json::ToValue(p.ByType));
  v.Set("sample", json::ToValue(p.Sample));
  v.Set("kept", p.Kept);
  return v;
}

// Resolves a preset, obtains and parses the body according to kind, then tallies the result. It
// works on a copy of the feed, so the changes made for a preset never reach the caller.
base::Result<intel::Preview> Manager::Preview(const base::Context& ctx, std::string_view text, const intel::Feed& in) {
  intel::Feed f = in;
  if (f.Kind == "preset") {
    const Preset* p = PresetByID(f.Preset);
    if (!p) return base::Fail(ValidationError(fmt::format("no preset {}", base::Quote(f.Preset))));
    // The preset's URL and format replace whatever the feed held, but a mapping given by the feed
    // wins. The preset's Types are not copied: filtering below uses the feed's own.
    f.URL = p->URL, f.Format = p->Format;
    if (!f.Mapping) f.Mapping = p->Mapping;
    if (p->NeedsKey) {
      f.Auth.Kind = "key";
      if (blank(f.Auth.Secret))
        return base::Fail(ValidationError(fmt::format("{} needs your key: {}", p->Name, p->KeyHelp)));
    }
  }

  intel::Preview out;
  const fetchDeps deps{HTTP, Allow, Key};
  if (f.Kind == "url" || f.Kind == "preset") {
    ORV_CHECK(checkURL(f.URL));
    auto got = ORV_TRY(typedFetcher(deps, f.Auth).get(ctx, f.URL, "", kPreviewLimit));
    out.Parsed = ORV_TRY(parseAsInput(got.body, f));
    out.Bytes = static_cast<int64_t>(got.body.size());
  } else if (f.Kind == "list") {
    if (blank(text)) return base::Fail(ValidationError("paste or upload indicators to read"));
    // Text of exactly the limit is accepted. The shift turns bytes into whole MiB for the message:
    // 3145728 would print as 3.
    if (text.size() > kPreviewLimit)
      return base::Fail(ValidationError(fmt::format("the text is larger than {} MiB", kPreviewLimit >> 20)));
    out.Parsed = ORV_TRY(parseAsInput(text, f));
    out.Bytes = static_cast<int64_t>(text.size());
  } else if (f.Kind == "taxii") {
    ORV_CHECK(checkURL(f.URL));
    if (blank(f.Collection)) return base::Fail(ValidationError("choose a collection"));
    auto got = ORV_TRY(taxiiObjects(typedFetcher(deps, f.Auth), ctx, f.URL,
                                    std::string(base::TrimSpace(f.Collection)), "", kPreviewPage, 1));
    out.Parsed = std::move(got.parsed);
    out.Bytes = got.bytes;
  } else {
    return base::Fail(ValidationError(fmt::format("kind {}: preset, url, taxii or list", base::Quote(f.Kind))));
  }

  // The full list is taken out so that the result carries only a sample. A moved-from vector has
  // unspecified contents, hence the explicit clear.
  std::vector<Indicator> parsed = std::move(out.Parsed.Indicators);
  out.Parsed.Indicators.clear();
  out.Parsed.Withdrawn.clear();
  out.Count = static_cast<int64_t>(parsed.size());
  // Counted before the type filter, so it also shows types the feed does not select.
  for (const auto& ind : parsed) ++out.ByType[ind.Type];
  const auto chosen = ORV_TRY(checkTypes(f.Types));
  for (auto& ind : parsed) {
    // An empty choice keeps everything. With 6 ip and 4 domain indicators and only ip chosen,
    // Count is 10 and Kept is 6.
    if (!chosen.empty() && std::find(chosen.begin(), chosen.end(), ind.Type) == chosen.end()) continue;
    ++out.Kept;
    // Kept goes on counting once the sample is full. Moving from ind is fine because parsed is not
    // read again.
    if (out.Sample.size() < kPreviewSample) out.Sample.push_back(std::move(ind));
  }
  // Count is the total before filtering, so the note appears when rows were read but none parsed,
  // not when the chosen types excluded them all or the input was empty.
  if (out.Count == 0 && out.Parsed.Read > 0)
    out.Parsed.Notes.push_back(fmt::format(
        "none of the {} rows read held an indicator: check the format and the column mapping", out.Parsed.Read));
  return out;
}

base::Result<intel::Discovery> Manager::Discover(const base::Context& ctx, std::string_view url,
                                                 const intel::Auth& auth) {
  ORV_CHECK(checkURL(url));
  // Refused before anything is sent: the key would go into the address.
  if (auth.Kind == "key")
    return base::Fail(ValidationError("a TAXII server takes a header or basic authentication"));
  // The qualifier is needed: a plain Discover would name this method, not the free function.
  return intel::Discover(typedFetcher(fetchDeps{HTTP, Allow, Key}, auth), ctx, url);
}

base::Result<intel::Active> Manager::BuildTracked(const base::Context& ctx, std::string_view by) {
  // If begin refuses, the method returns here and leaves the recorded progress alone; past this
  // point both branches must call end.
  ORV_CHECK(begin(kBuildKey, by, "building"));
  auto a = Build(ctx, by, true);
  // Having no indicators is recorded as a normal finish, yet the caller still receives the error
  // in a.
  if (a || a.error().Is(ErrNoIndicators)) {
    setProgress(kBuildKey, end(nullptr));
  } else {
    setProgress(kBuildKey, end(&a.error()));
  }
  return a;
}

base::Result<int64_t> Manager::OnlyFrom(const base::Context& ctx, std::string_view feed) {
  const intel::Active active = ORV_TRY(ActiveDoc());
  // Version 0 means there is no active set to count in, so no node is asked.
  if (active.Version == 0) return 0;
  Node node = ORV_TRY(first());
  // `feeds` holds the sorted ids of every feed listing the indicator, so it
  // equals the id exactly when that feed alone lists it.
  auto r = ORV_TRY(node.Client->QueryWith(
      ctx,
      fmt::format("SELECT count() FROM {}.{} WHERE `version` = {} AND `feeds` = {}", q(DB), q(kActiveTable),
                  active.Version, lit(feed)),
      "", 0, {}));
  // The count is expected as a single row; any other shape gives 0, not an error.
  if (r.rows.size() != 1 || r.rows[0].empty()) return 0;
  return toInt(r.rows[0][0]);
}

}  // namespace orvanel::intel
