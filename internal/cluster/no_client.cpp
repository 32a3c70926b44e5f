/*
 * Builds the two texts for a data node without a client; LeftOut puts in a plain reason when
 * unopened is empty.
 */
#include "internal/cluster/no_client.h"

#include <fmt/format.h>

namespace orvanel::cluster {

std::string NoClientWhy(std::string_view why) { return fmt::format("no client of it was made here ({})", why); }

std::string LeftOut(std::string_view node, std::string_view unopened) {
  return fmt::format("{}: {}", node, unopened.empty() ? std::string_view("it has no ClickHouse client here") : unopened);
}

}  // namespace orvanel::cluster
