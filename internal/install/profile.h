// The sizing of a host: from its memory and processors one of three profiles
// fixes ClickHouse's memory and caches, its concurrency and background
// threads, Vector's disk buffer and the engine's search limits; and the short
// text of a byte count that installer, backup, storage and health messages use.
// Also the audit record of a state-store migration.
//
//   Profile p = Tune(facts.RAM, facts.CPUs, state.ForcedProfile);
//   log.Infof("{} RAM: profile {}", Human(p.RAM), p.Name);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/json/json.h"
#include "internal/limits/limits.h"

namespace orvanel::install {

struct Profile {
  std::string Name;
  int64_t RAM = 0;
  int CPUs = 0;
  int64_t CHMaxServerMemory = 0;
  int64_t CHMarkCache = 0;
  int64_t CHUncompressedCache = 0;
  int64_t CHMaxQueryMemory = 0;
  int CHMaxConcurrent = 0;
  int CHBackgroundPool = 0;
  int64_t VectorBufferBytes = 0;
  int MaxEvents = 0;
  limits::Limits Search;

  bool operator==(const Profile&) const = default;
};
ORV_JSON(Profile, F("name", &Profile::Name), F("ram", &Profile::RAM), F("cpus", &Profile::CPUs),
         F("ch_max_server_memory", &Profile::CHMaxServerMemory), F("ch_mark_cache", &Profile::CHMarkCache),
         F("ch_uncompressed_cache", &Profile::CHUncompressedCache),
         F("ch_max_query_memory", &Profile::CHMaxQueryMemory),
         F("ch_max_concurrent_queries", &Profile::CHMaxConcurrent),
         F("ch_background_pool", &Profile::CHBackgroundPool),
         F("vector_buffer_bytes", &Profile::VectorBufferBytes), F("max_events", &Profile::MaxEvents),
         F("search", &Profile::Search))

// The profile named exactly "small", "medium" or "large"; any other name
// lets the memory decide. Never fails, whatever the figures.
Profile Tune(int64_t ram, int cpus, std::string_view name);

// The profile an install record keeps; none read as all zero.
Profile recordedProfile(const struct State& state);

// "%.1f GiB" from 1 GiB up, "%d MiB" from 1 MiB, else "%d B".
std::string Human(int64_t bytes);

class Sys;
struct StoreMigration;

// Appends the audit event of a migration that passed its first checks (a dry
// run records none) to the engine's audit file under root: "store.migrate"
// via "cli", the backend moved to as target, ok or the failure's text, and
// the details from, to, documents, written and removed.
void auditStoreMigration(const std::string& root, Sys& sys, std::string_view actor, const StoreMigration& m,
                         const base::Status& st);

}  // namespace orvanel::install
