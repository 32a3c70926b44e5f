// Shared by the route files of this folder.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "internal/ingest/api/api.h"
#include "internal/ingest/store.h"
#include "internal/server/reply.h"

namespace orvanel::ingest::api {

inline constexpr int64_t kBodyCap = 1 << 20;

// The guard of every write route: the store and Vector settings, or the 404.
bool inputsWritable(const Area& a, server::ResponseWriter& w);
// Newly named reserved indexes take settings.write besides inputs.write.
bool mayNameReserved(server::ResponseWriter& w, const server::Request& r, const std::vector<std::string>& before,
                     const std::vector<std::string>& after);
// The reserved names among an index and a token's allow-list.
void reservedNames(std::set<std::string>* out, const std::string& index,
                   const std::optional<std::vector<std::string>>& indexes);
// Whether the rendered configuration differs from Vector's files.
base::Result<bool> planPending(const Area& a);
// The events table expression.
std::string eventsTable(const Deps& d);

void handleHECTokens(Area& a, server::ResponseWriter& w, server::Request& r);
void handleCreateHECToken(Area& a, server::ResponseWriter& w, server::Request& r);
void handleUpdateHECToken(Area& a, server::ResponseWriter& w, server::Request& r);
void handleDeleteHECToken(Area& a, server::ResponseWriter& w, server::Request& r);
void handleTryInput(Area& a, server::ResponseWriter& w, server::Request& r);
void handleInputGlob(Area& a, server::ResponseWriter& w, server::Request& r);
void handleInputUnits(Area& a, server::ResponseWriter& w, server::Request& r);
void handleVectorDiff(Area& a, server::ResponseWriter& w, server::Request& r);
void handleVectorApply(Area& a, server::ResponseWriter& w, server::Request& r);

}  // namespace orvanel::ingest::api
