// The indicator tables in ClickHouse: `intel_indicators` (one partition per
// feed batch), `intel_active` (one partition per build version),
// `intel_listings` (each build's batches again, one partition per version,
// ordered by value for checks) and `intel_sightings` (recorded matches, kept
// 180 days), with the batch
// bookkeeping and the small SQL helpers the rest of the package writes its
// statements with. Names enter SQL only through q, texts only through lit.
//
//   ORV_CHECK(ensureTables(ctx, c, db, replicated));
//   ORV_CHECK(writeBatch(ctx, c, db, "feodo-c2", 7, indicators));
//   auto n = ORV_TRY(batchCount(ctx, c, db, "feodo-c2", 7));
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/ch/client.h"
#include "internal/intel/indicator.h"

namespace orvanel::intel {

inline constexpr std::string_view kIndicatorsTable = "intel_indicators";
inline constexpr std::string_view kActiveTable = "intel_active";
inline constexpr std::string_view kListingsTable = "intel_listings";
inline constexpr std::string_view kSightingsTable = "intel_sightings";
inline constexpr size_t kInsertChunk = 100000;
inline constexpr size_t kInsertsAtOnce = 8;
inline constexpr int kSightingDays = 180;

// SQL helpers: q quotes a name, lit a text; lits is an array literal.
std::string q(std::string_view name);
std::string lit(std::string_view text);
std::string lits(const std::vector<std::string>& texts);
std::vector<std::string> quoteAll(const std::vector<std::string>& texts);
// A cell as text: a text unchanged, null as "", others in their text form.
std::string str(const ch::Value& v);
// A cell as an integer; 0 when nothing parses.
int64_t toInt(const ch::Value& v);
// Seconds since 1970; 0 for the zero time and earlier times.
int64_t unix(base::Time t);
// The zero time for 0 or less.
base::Time fromUnix(int64_t seconds);

std::string engineFor(std::string_view database, std::string_view table, bool replicated);
// The CREATE TABLE statements: indicators, active, sightings, listings.
std::vector<std::string> tablesDDL(std::string_view database, bool replicated);
base::Status ensureTables(const base::Context& ctx, const ch::Client& c, std::string_view database, bool replicated);

// The rows of each insert of a batch of rows: at most kInsertChunk, and
// past kInsertsAtOnce chunks, even chunks in full rounds of inserts.
size_t insertChunkRows(size_t rows);

// Writes one complete batch: its partition dropped, then chunks of
// insertChunkRows rows, up to kInsertsAtOnce of them at a time.
base::Status writeBatch(const base::Context& ctx, const ch::Client& c, std::string_view database,
                        std::string_view feed, uint32_t batch, std::span<const Indicator> indicators);
base::Result<std::vector<Indicator>> readBatch(const base::Context& ctx, const ch::Client& c,
                                               std::string_view database, std::string_view feed, uint32_t batch);
base::Result<int64_t> batchCount(const base::Context& ctx, const ch::Client& c, std::string_view database,
                                 std::string_view feed, uint32_t batch);
base::Result<int64_t> activeCount(const base::Context& ctx, const ch::Client& c, std::string_view database,
                                  int64_t version);
// Drops the feed's batches but those kept; other feeds' are never touched.
base::Status dropBatches(const base::Context& ctx, const ch::Client& c, std::string_view database,
                         std::string_view feed, const std::vector<uint32_t>& keep);
// The feed id and batch of an indicators partition name «('feed', 12)».
std::optional<std::pair<std::string, uint32_t>> parsePartition(std::string_view text);

// Messages of gathered failures, one per line; ok when there are none.
base::Status gathered(const std::vector<std::string>& failures);

}  // namespace orvanel::intel
