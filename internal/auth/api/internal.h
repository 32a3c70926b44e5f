// Steps the accounts routes share: granting only within one's own access,
// the index-list member of a change, and the deprecated reading of
// services.control.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/auth/api/api.h"
#include "internal/json/json.h"
#include "internal/server/reply.h"

namespace orvanel::auth::api {

using server::decode;
using server::Details;
using server::principal;
using server::Request;
using server::ResponseWriter;
using server::writeError;
using server::writeJSON;
using server::writeOK;
using server::writeOrdered;

void handleLogin(const Deps& d, ResponseWriter& w, Request& r);
void handleLogout(const Deps& d, ResponseWriter& w, Request& r);
void handleMe(const Deps& d, ResponseWriter& w, Request& r);
void handleChangePassword(const Deps& d, ResponseWriter& w, Request& r);
void handleUsers(const Deps& d, ResponseWriter& w, Request& r);
void handleCreateUser(const Deps& d, ResponseWriter& w, Request& r);
void handleUpdateUser(const Deps& d, ResponseWriter& w, Request& r);
void handleResetPassword(const Deps& d, ResponseWriter& w, Request& r);
void handleDeleteUser(const Deps& d, ResponseWriter& w, Request& r);
void handleTokens(const Deps& d, ResponseWriter& w, Request& r);
void handleCreateToken(const Deps& d, ResponseWriter& w, Request& r);
void handleRevokeToken(const Deps& d, ResponseWriter& w, Request& r);
void handleRoles(const Deps& d, ResponseWriter& w, Request& r);
void handleCreateRole(const Deps& d, ResponseWriter& w, Request& r);
void handleUpdateRole(const Deps& d, ResponseWriter& w, Request& r);
void handleDeleteRole(const Deps& d, ResponseWriter& w, Request& r);
void handleSSO(const Deps& d, ResponseWriter& w, Request& r);
void handleSetSSO(const Deps& d, ResponseWriter& w, Request& r);

struct indexesValue {
  bool given = false;
  std::optional<std::vector<std::string>> list;  // given as null: none
};
base::Result<indexesValue> indexesField(const json::Value* raw);

// Whether the caller's access covers the account's; false when the answer
// was written.
bool manages(const Deps& d, ResponseWriter& w, std::string_view account, const principal& p);
// Whether the caller may hand out the role (with these indexes); false when
// the answer was written.
bool grants(const Deps& d, ResponseWriter& w, std::string_view role,
            const std::optional<std::vector<std::string>>& indexes, const principal& p);
// The list with services.control read as before 1.6.0 unless exact, and the
// note ("" when nothing was read that way).
std::pair<std::vector<auth::Capability>, std::string> expandCaps(const Deps& d, const Request& r,
                                                                 std::vector<auth::Capability> caps,
                                                                 bool exact, const principal& p);

json::Value strings(const std::vector<std::string>& l);

}  // namespace orvanel::auth::api
