// The TAXII 2.1 client: what a server offers (its API roots and their
// collections, for the feed editor) and a collection's objects read page by
// page into indicators. Every request goes through the feed's fetcher.
//
//   auto d = Discover(f, ctx, "https://taxii.example/taxii2/");
//   auto r = taxiiObjects(f, ctx, root, "collection-id", cursor, 1000, 200);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/intel/fetch.h"
#include "internal/intel/parse.h"
#include "internal/json/json.h"

namespace orvanel::intel {

inline constexpr std::string_view kTAXIIMedia = "application/taxii+json;version=2.1";
inline constexpr size_t kTAXIIDocLimit = size_t{50} << 20;
inline constexpr size_t kTAXIIPageLimit = size_t{200} << 20;

struct Collection {
  std::string ID;
  std::string Title;
  std::string Description;
  bool CanRead = false;
  std::vector<std::string> MediaTypes;
  bool operator==(const Collection&) const = default;
};
ORV_JSON(Collection, F("id", &Collection::ID), F("title", &Collection::Title),
         F("description", &Collection::Description, kOmitEmpty), F("can_read", &Collection::CanRead),
         F("media_types", &Collection::MediaTypes, kOmitEmpty))

struct APIRoot {
  std::string URL;  // absolute, ending in "/"
  std::string Title;
  std::string Error;
  std::optional<std::vector<Collection>> Collections;  // none when Error is set
};
ORV_JSON(APIRoot, F("url", &APIRoot::URL), F("title", &APIRoot::Title, kOmitEmpty),
         F("error", &APIRoot::Error, kOmitEmpty), F("collections", &APIRoot::Collections))

struct Discovery {
  std::string Title;
  std::string Contact;
  std::vector<APIRoot> Roots;
  std::vector<std::string> Notes;
};
ORV_JSON(Discovery, F("title", &Discovery::Title, kOmitEmpty), F("contact", &Discovery::Contact, kOmitEmpty),
         F("api_roots", &Discovery::Roots), F("notes", &Discovery::Notes, kOmitEmpty))

// One TAXII document fetched and read as JSON into *out; the answer's headers.
template <typename T>
base::Result<egress::Headers> taxiiGet(const fetcher& f, const base::Context& ctx, std::string_view url, T* out) {
  auto got = f.get(ctx, url, kTAXIIMedia, kTAXIIDocLimit);
  if (!got) return std::unexpected(got.error());
  if (auto st = json::Unmarshal(got->body, out); !st)
    return base::Fail(f.redact(url) + " did not answer TAXII JSON: " + st.error().message());
  return std::move(got->headers);
}

// ref resolved against base; ref unchanged when either does not parse.
std::string resolveRef(std::string_view base, std::string_view ref);

base::Result<Discovery> Discover(const fetcher& f, const base::Context& ctx, std::string_view typed);

struct objectsRead {
  Parsed parsed;
  int64_t bytes = 0;
};
// Reads at most max_pages pages of a collection from added_after ("" for the
// start); page_size 0 leaves the page size to the server.
base::Result<objectsRead> taxiiObjects(const fetcher& f, const base::Context& ctx, std::string_view root,
                                       std::string_view collection, std::string_view added_after, int page_size,
                                       int max_pages);

// Whether a TAXII time text is later than another: as times when both read,
// as text otherwise.
bool laterStamp(std::string_view a, std::string_view b);
bool sameStamp(std::string_view a, std::string_view b);

}  // namespace orvanel::intel
