// The groups of an account in the groups overage, read from Microsoft Graph
// with the access token of the sign-in: ids and display names, at most 10
// pages, 5,000 names and 16 MiB a page. The token goes only to the service
// root's scheme and host.
#include <set>

#include "internal/base/text.h"
#include "internal/egress/manager.h"
#include "internal/sso/oidc.h"

namespace orvanel::sso {

namespace {

constexpr std::string_view kGraphRoot = "https://graph.microsoft.com";
// The cast at the end of the path limits the answer to groups, and $select keeps each entry to the
// two members read below.
constexpr std::string_view kFirstPage = "/v1.0/me/transitiveMemberOf/microsoft.graph.group?$count=true&$select=id,displayName&$top=999";
constexpr int kMaxPages = 10;
constexpr size_t kMaxNames = 5000;
constexpr size_t kMaxPageBytes = 16 << 20;

// Gives an empty string when obj is not an object or the member is missing or not a string, so
// callers test for emptiness alone.
std::string textOf(const json::Value& obj, std::string_view member) {
  const json::Value* v = obj.is_object() ? obj.Find(member) : nullptr;
  return v != nullptr && v->is_string() ? v->AsString() : "";
}

}  // namespace

base::Result<std::vector<std::string>> OIDC::graphGroups(const base::Context& ctx, std::string_view accessToken,
                                                         const Provider& p) {
  if (accessToken.empty()) {
    return base::Fail("the token response has no access token to read the groups from Microsoft Graph with");
  }
  // Trailing slashes go because the path appended below starts with one. A root that is empty, or
  // made of slashes only, falls back to the public service.
  std::string root = GraphURL;
  while (root.ends_with('/')) root.pop_back();
  if (root.empty()) root = kGraphRoot;
  auto rootURL = ORV_TRY(egress::ParseURL(root));
  auto http = client(p);
  std::string next = root + std::string(kFirstPage);
  std::vector<std::string> names;
  std::set<std::string> seen;
  // Reaching the page or name limit ends the loop without an error, and the caller gets what was
  // found. With 999 groups a page and two new names each, the count goes 1998, 3996, 5994, so the
  // third page is the last.
  for (int pages = 0; !next.empty() && pages < kMaxPages && names.size() < kMaxNames;) {
    auto u = egress::ParseURL(next);
    // The next link comes from the response body, so each URL is checked before the request that
    // carries the token is built. Scheme, host and port must all match the root.
    if (!u || u->scheme != rootURL.scheme || u->HostPort() != rootURL.HostPort()) {
      return base::Failf("Microsoft Graph's next page is not on {}", rootURL.HostPort());
    }
    egress::Request req{.method = "GET", .url = next};
    // Graph answers $count and the cast in this query only with the eventual consistency level.
    req.headers = {{"Authorization", "Bearer " + std::string(accessToken)},
                   {"ConsistencyLevel", "eventual"},
                   {"Accept", "application/json"}};
    req.max_body = kMaxPageBytes;
    auto resp = http->Do(ctx, req);
    if (!resp) return base::Wrap(std::move(resp).error(), "Microsoft Graph");
    // A body cut at the limit is refused, not parsed, since its list of groups would be
    // incomplete.
    if (resp->cut) return base::Fail("Microsoft Graph: a page is larger than 16 MiB");
    if (resp->status != 200) {
      std::string msg = "Microsoft Graph answered " + resp->status_text;
      // The error body only adds detail; if it does not parse, the status text stands alone.
      if (auto body = json::Parse(resp->body); body && body->is_object()) {
        if (const json::Value* e = body->Find("error"); e != nullptr && e->is_object()) {
          const std::string code = textOf(*e, "code");
          if (!code.empty()) msg += ": " + code + " " + textOf(*e, "message");
        }
      }
      if (resp->status == 401 || resp->status == 403) {
        msg += "; the application needs the delegated permission User.Read, and User.Read among the provider's scopes";
      }
      return base::Fail(msg);
    }
    auto page = json::Parse(resp->body);
    if (!page) return base::Wrap(std::move(page).error(), "Microsoft Graph's answer");
    if (!page->is_object()) return base::Fail("Microsoft Graph's answer: not a JSON object");
    if (const json::Value* value = page->Find("value"); value != nullptr && value->is_array()) {
      for (const auto& entry : value->items()) {
        // Ids and display names go into one list, so either can be matched later. The set spans
        // all pages: a name shared by two groups appears once, at its first place.
        for (const char* member : {"id", "displayName"}) {
          std::string name(base::TrimSpace(textOf(entry, member)));
          if (!name.empty() && seen.insert(name).second) names.push_back(std::move(name));
        }
      }
    }
    // The last page has no link, which gives an empty string and ends the loop.
    next = textOf(*page, "@odata.nextLink");
    ++pages;
  }
  // The limit is tested between pages only, so the last page can overshoot it: 5994 names are cut
  // to the first 5000.
  if (names.size() > kMaxNames) names.resize(kMaxNames);
  return names;
}

}  // namespace orvanel::sso
