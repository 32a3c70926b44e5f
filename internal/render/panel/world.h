// The world map of map panels: country outlines read once from the GeoJSON
// file the web interface carries, and the lookup of country names as results
// write them. A World never changes once loaded, so any number of drawings
// may share one.
//
//   auto world = panel::LoadWorld(bytes);
//   if (!world) log(world.error().message());   // draw maps without a world
//   int i = (*world)->find(" usa ");            // "United States of America"
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace orvanel::render::panel {

// (longitude, latitude) in degrees.
using LonLat = std::pair<double, double>;

struct Country {
  std::string Name;
  // Every ring of the outline, holes included.
  std::vector<std::vector<LonLat>> Rings;
};

struct World {
  std::vector<Country> Countries;  // in the file's order
  // Lower-case name to position; a later equal name wins here.
  std::unordered_map<std::string, int> byName;

  // The position of the named country in Countries, or -1: the name is
  // trimmed and lower-cased, then looked up, then tried as an alternative
  // name ("usa", "czech republic", ...).
  int find(std::string_view name) const;
};

// The world from the bytes of a GeoJSON feature collection; only Polygon and
// MultiPolygon features are kept. Errors: "the world map: %w" when the bytes
// are not such a collection, "the world map, <country>: %w" when a country's
// coordinates are malformed; no partial world is given.
base::Result<std::shared_ptr<const World>> LoadWorld(std::string_view bytes);

// The alternative names: lower-case name in a result -> the file's name.
const std::vector<std::pair<std::string_view, std::string_view>>& alternativeNames();

}  // namespace orvanel::render::panel
