// Who sees, changes and runs a saved search, and how the API shows one.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "internal/auth/owner.h"
#include "internal/saved/model.h"
#include "internal/saved/scheduler_types.h"
#include "internal/server/handler.h"

namespace orvanel::saved::api {

// Shared, the caller's own, or the caller holds "searches.admin".
bool visible(const server::principal& p, const Search& s);
bool canEditSaved(const server::principal& p, const Search& s);
// "report", "alert", "scheduled" or "saved".
std::string kindOf(const Search& s);
// Whether the caller may add the sharing, schedule or alert that now has and
// stored (absent when creating) lacks; on false the 403 is written.
bool savedCaps(server::ResponseWriter& w, const Search* stored, const server::principal& p, const Search& now);
// The read-only parts of a built-in search: query, health check, correlation,
// and the time range of one that has a query.
bool builtinSearchChanged(const Search& stored, const Search& now);
// Whether a change touches what the search does as its owner; title,
// description, tags and sharing do not count.
bool savedActsChanged(const Search& stored, Search now);
std::map<std::string, json::Value> savedAuditDetails(const Search& s);

// The store's and validation's errors at their status and kind.
void writeSavedError(server::ResponseWriter& w, const base::Error& err);
class Area;
void handlePreviewSaved(const Area& a, server::ResponseWriter& w, server::Request& r);

using json::sameJSON;

struct savedView {
  Search search;
  std::string Kind;
  std::string ScheduleText;
  std::optional<base::Time> NextRun;
  std::optional<saved::State> State;
  bool Running = false;
  bool CanEdit = false;
  std::optional<auth::ownerProblem> OwnerProblem;
};
// The search's members at the top level, then the view's own. Webhook URLs
// never show: "url_set" says one is stored.
json::Value viewJSON(const savedView& v);
savedView makeView(const server::principal& p, const Search& s, const std::optional<saved::State>& st, bool runs,
                   bool running, base::Time now);

}  // namespace orvanel::saved::api
