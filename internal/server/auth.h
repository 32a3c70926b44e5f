// The accounts side of the server: the route guard and the request
// principal, request auditing and body decoding, the sign-in, users, tokens
// and roles routes, and the owner checks of objects that run as their owner.
//
//   void handleThing(Server& s, ResponseWriter& w, Request& r) {
//     const principal* p = principalFrom(r);
//     thingBody body;
//     if (!decode(w, r, &body)) return;            // 400 already written
//     auto st = store.Change(body);
//     audit(s, r, "thing.update", body.id, st ? nullptr : &st.error());
//     ...
//   }
//
// registerAuthRoutes installs the guard and the accounts routes; every other
// area registers its guarded routes with Server::require.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/auth/access.h"
#include "internal/auth/records.h"
#include "internal/base/error.h"
#include "internal/json/json.h"
#include "internal/server/server.h"

namespace orvanel::server {

// ---- the request principal and the guard ----

struct principal {
  auth::User User;     // password hash cleared
  std::string Via;     // "session" or "token"
  auth::Token Token;   // empty for a session
  auth::Access Access; // for a token: narrowed to it
};

// The caller of a guarded request; null outside one.
const principal* principalFrom(const Request& r);

// Authentication of a request (bearer token or session cookie). kErrDisabled
// comes with a principal naming the refused account and token.
base::Result<principal> authenticate(Server& s, const Request& r, principal* refused = nullptr);
// Whether the principal holds one of the rule's capabilities.
bool allows(const guard& g, const principal& p);
// The guard's steps in front of a guarded route's handler.
void runGuard(Server& s, const guard& rule, const Handler& inner, ResponseWriter& w, Request& r);

// Audited refusals, at most one a minute per event, user and route.
class refusals {
 public:
  bool allow(const std::string& key, base::Time now);
  size_t size();

 private:
  std::mutex mu_;
  std::map<std::string, base::Time> last_;  // guarded by mu_
};

// ---- auditing and body decoding ----

struct requestActor {
  std::string User;
  std::string Via;
  std::string IP;
  std::string RequestID;
  std::vector<std::string> Indexes;  // the token's index list
};
using Details = std::map<std::string, json::Value>;

// The host part of the remote address as the trusted-proxy step left it.
std::string clientIP(const Request& r);
requestActor actorOf(const Request& r);
void audit(Server& s, const Request& r, std::string_view event, std::string_view target,
           const base::Error* err, Details details = {});
void auditAs(Server& s, std::string_view event, std::string_view target, const base::Error* err,
             Details details, const requestActor& actor);
void auditRefusal(Server& s, const Request& r, std::string_view event, std::string_view user,
                  std::string_view via, std::string_view reason);

inline constexpr int64_t kBodyCap = 1 << 20;
// Reads one JSON value of at most cap bytes from the body; on false the 400
// answer is written.
bool decodeValue(ResponseWriter& w, Request& r, json::Value* out, int64_t cap);
template <typename T>
bool decodeUpTo(ResponseWriter& w, Request& r, T* out, int64_t cap) {
  json::Value v;
  if (!decodeValue(w, r, &v, cap)) return false;
  if constexpr (std::is_same_v<T, json::Value>) {
    *out = std::move(v);
  } else if (auto st = json::FromValue(v, out); !st) {
    writeError(w, 400, "bad request body: " + st.error().message());
    return false;
  }
  return true;
}
template <typename T>
bool decode(ResponseWriter& w, Request& r, T* out) {
  return decodeUpTo(w, r, out, kBodyCap);
}

// ---- configuration history (its own area; this is what the accounts use) ----

struct ConfigChange {
  std::string Event;
  std::string Target;
  std::string User;
  std::string Via;
  std::string RequestID;
  std::string Note;
};
class ConfigHistory {
 public:
  virtual ~ConfigHistory() = default;
  // Queues the change for the next commit; never waits for it.
  virtual void Queue(ConfigChange change) = 0;
};
bool IsConfigEvent(std::string_view event);
void commitConfig(Server& s, std::string_view event, std::string_view target,
                  const Details& details, const requestActor& actor);

// ---- stores of other areas, as the accounts routes use them ----

class SearchHistory {
 public:
  virtual ~SearchHistory() = default;
  virtual base::Status Clear(std::string_view user) = 0;
};
class DashboardStore {
 public:
  struct Dashboard {
    std::string ID, Title, Owner;
    size_t Reports = 0;
    // The inputs' searches, the base searches' and the panels' queries, in
    // that order (the macros routes look for callers in them).
    std::vector<std::string> Searches;
  };
  virtual ~DashboardStore() = default;
  virtual base::Status ClearFavorites(std::string_view user) = 0;
  virtual base::Result<std::vector<Dashboard>> List() = 0;
  virtual base::Result<size_t> Embeds(std::string_view id) = 0;  // how many
};
class SavedSearches {
 public:
  struct Search {
    std::string ID, Title, Owner, Query;
    bool Shared = false;
    bool Builtin = false;
    bool Scheduled = false;  // has a schedule that is enabled
  };
  virtual ~SavedSearches() = default;
  virtual base::Result<Search> Get(std::string_view id) = 0;
  virtual base::Result<std::vector<Search>> List() = 0;
};
class LookupStore {
 public:
  virtual ~LookupStore() = default;
  virtual base::Status SetWrittenFrom(std::string_view name, const std::vector<std::string>& patterns) = 0;
};
class SummaryList {
 public:
  struct Summary {
    std::string Name, Owner;
  };
  virtual ~SummaryList() = default;
  virtual base::Result<std::vector<Summary>> List() = 0;
};
// The single sign-on flows the accounts routes hand over to.
class SignInFlows {
 public:
  virtual ~SignInFlows() = default;
  // Answers a login that names a provider, in every case.
  virtual void ldapLogin(Server& s, ResponseWriter& w, Request& r, std::string_view provider,
                         std::string_view username, std::string_view password) = 0;
  // The identity provider's logout URL for an ended single sign-on session;
  // "" when its provider is unknown or has no single logout.
  virtual base::Result<std::string> beginLogout(Server& s, const Request& r, const auth::Session& ended) = 0;
};

// ---- sign-in ----

inline constexpr std::string_view kSessionCookie = "orvanel_session";
// The first cookie of that name.
std::optional<std::string> cookieValue(const Request& r, std::string_view name);
void setSessionCookie(Server& s, ResponseWriter& w, const Request& r, std::string_view value, int64_t max_age);
void endPresentedSession(Server& s, const Request& r);
void finishLogin(Server& s, ResponseWriter& w, Request& r, const auth::User& user);
// 503 when the hashing gate was full.
bool writeBusy(ResponseWriter& w, const base::Error& err);

// A success answer whose members are already in the order to write them
// (records inside keep their field order).
void writeOrdered(ResponseWriter& w, int status, const json::Value& v);

// 200 {"ok": true}
void writeOK(ResponseWriter& w);

// ---- granting within one's own access ----

int statusFor(const base::Error& err);
// statusFor and {"error": the text}.
void writeStoreError(ResponseWriter& w, const base::Error& err);

struct indexesValue {
  bool given = false;
  std::optional<std::vector<std::string>> list;  // given as null: none
};
base::Result<indexesValue> indexesField(const json::Value* raw);

bool manages(Server& s, ResponseWriter& w, std::string_view account, const principal& p);
bool grants(Server& s, ResponseWriter& w, std::string_view role,
            const std::optional<std::vector<std::string>>& indexes, const principal& p);
// The list with services.control read as before 1.6.0 unless exact, and the
// note ("" when nothing was read that way).
std::pair<std::vector<auth::Capability>, std::string> expandCaps(Server& s, const Request& r,
                                                                 std::vector<auth::Capability> caps,
                                                                 bool exact, const principal& p);

// ---- objects that run as their owner ----

struct ownerProblem {
  std::string Kind;  // "deleted", "disabled", "capability", "indexes"
  std::string Owner;
  std::string Message;
  const std::string& Error() const { return Message; }
};
ORV_JSON(ownerProblem, F("kind", &ownerProblem::Kind), F("owner", &ownerProblem::Owner),
         F("message", &ownerProblem::Message))

inline constexpr base::Kind kErrOwnerAccess{
    "owner_access", "your access does not cover the owner's; ask the owner, or an admin who holds it"};

bool coversOwner(Server& s, std::string_view owner, const std::vector<auth::Capability>& needs,
                 const principal& p);
bool ownerCovered(Server& s, ResponseWriter& w, const Request& r, std::string_view owner,
                  std::string_view event, const principal& p, std::string_view target,
                  const std::vector<auth::Capability>& needs);
void writeOwnerAccess(ResponseWriter& w, std::string_view owner);
std::optional<ownerProblem> ownerIssue(Server& s, std::string_view owner,
                                       const std::vector<auth::Capability>& needs);
std::string stampOutputLookup(Server& s, std::string_view lookup, const std::vector<std::string>& patterns);
int searchersOutside(Server& s, const std::vector<std::string>& patterns);

// One row of the engine's status report.
struct statusRow {
  std::string Name, Level, Message, Fix;
};
// The "run-as owners" row; none when nothing runs as an owner.
std::optional<statusRow> runAsCheck(Server& s);

// ---- routes ----

// Installs the guard and registers the accounts routes (sign-in, users,
// tokens, roles, group mapping).
base::Status registerAuthRoutes(Server& s);
// Gives the roles and tokens that name services.control what it allowed
// before 1.6.0, once, and audits each change; run before serving.
void migrateRoles(Server& s);

}  // namespace orvanel::server
