// Brings an `events` table made by an older version to the design of
// events.h (its skip indexes and codecs), and reports the table's unfinished
// mutations in one sentence for people.
//
//   auto ran = schema::Reconcile(ctx, client, "orvanel");
//   auto pending = schema::Pending(ctx, client, "orvanel");
//   if (pending && !pending->commands.empty()) log(schema::Describe(pending->commands));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ch/client.h"

namespace orvanel::schema {

// The ALTER statements that bring `events` of the database to the design;
// empty when it has it (or is a Distributed table, whose shards carry the design).
base::Result<std::vector<std::string>> Plan(const base::Context& ctx, const ch::Client& client,
                                            std::string_view database);
// Runs the plan; gives the statements run.
base::Result<std::vector<std::string>> Reconcile(const base::Context& ctx,
                                                 const ch::Client& client,
                                                 std::string_view database);

struct PendingMutations {
  std::vector<std::string> commands;  // unfinished, oldest first
  std::string fail_reason;            // the first non-empty latest_fail_reason
};
base::Result<PendingMutations> Pending(const base::Context& ctx, const ch::Client& client,
                                       std::string_view database);

// "2 skip indexes (raw_tokens, raw_ngrams) being built over the existing events";
// empty for no commands.
std::string Describe(const std::vector<std::string>& commands);

// Exposed for tests.
namespace detail {
std::vector<std::string> SplitCommands(const std::vector<std::string>& commands);
std::string FirstWords(std::string_view text, size_t n);
std::string NameOf(std::string_view text);
bool Same(std::string_view a, std::string_view b);
std::string Quote(std::string_view s);
int64_t ToInt(const ch::Value& v);
}  // namespace detail

}  // namespace orvanel::schema
