// The world map: loading the country outlines, finding countries by name,
// and the map panel body (countries shaded by a number, or points placed by
// latitude and longitude).
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/json/json.h"
#include "internal/render/panel/drawer.h"
#include "internal/render/panel/world.h"

namespace orvanel::render::panel {

namespace {

constexpr std::string_view kMuted = "#5f6873";
constexpr std::string_view kLand = "#e3e6eb";
constexpr std::string_view kWhite = "#ffffff";
constexpr std::string_view kAccent = "#2563eb";

// The shape of the file as the decoder sees it. Used only to word an error:
// the loader walks the parsed value itself, so the coordinates are not
// copied twice.
struct fileProperties {
  std::string name;
};
ORV_JSON(fileProperties, F("name", &fileProperties::name))
struct fileGeometry {
  std::string type;
  json::Value coordinates;
};
ORV_JSON(fileGeometry, F("type", &fileGeometry::type), F("coordinates", &fileGeometry::coordinates))
struct fileFeature {
  fileProperties properties;
  fileGeometry geometry;
};
ORV_JSON(fileFeature, F("properties", &fileFeature::properties), F("geometry", &fileFeature::geometry))
struct worldFile {
  std::vector<fileFeature> features;
};
ORV_JSON(worldFile, F("features", &worldFile::features))

using Polygon = std::vector<std::vector<std::vector<double>>>;
using MultiPolygon = std::vector<Polygon>;

// A member as the decoder matches it: exactly, else ignoring case.
const json::Value* member(const json::Value& obj, std::string_view key) {
  if (const json::Value* v = obj.Find(key)) return v;
  return obj.FindFold(key);
}

// The decoder's own account of why the file is not a feature collection.
base::Error fileError(const json::Value& root) {
  // Runs only after the loader has refused the value. The decoder walks the typed shape and words
  // the first mismatch it meets; the fixed text stands in when the decoder accepts what the loader
  // did not.
  worldFile probe;
  if (auto st = json::FromValue(root, &probe); !st) return st.error();
  return base::Error("not a feature collection");
}

// T must nest as deeply as the geometry kind: Polygon for rings of points, MultiPolygon one level
// more. Wrong nesting or a text among the numbers gives the decoder's own error. A vector of
// doubles may have any length, so a point of one number gets past the decoder and falls through to
// the last line.
template <typename T>
base::Error coordinatesError(const json::Value& coords) {
  T probe;
  if (auto st = json::FromValue(coords, &probe); !st) return st.error();
  return base::Error("a point is not a longitude and latitude pair");
}

// A coordinate: the parser has already checked the number's text, so the
// standard reader takes it directly; a number beyond a double is malformed.
std::optional<double> coordinate(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  const std::string& t = v.number_text();
  double d = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  // Both checks are needed: ec catches a number such as 1e999, and the end pointer catches text
  // that was only partly read.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return d;
}

// Appends the rings of one polygon; false when one is malformed.
bool appendRings(const json::Value& poly, std::vector<std::vector<LonLat>>& out) {
  // A null polygon counts as one without rings, not as an error.
  if (poly.is_null()) return true;
  if (!poly.is_array()) return false;
  for (const json::Value& ring : poly.items()) {
    // A null ring is let through and adds an empty entry to out. On false, out may already hold
    // the earlier rings; LoadWorld then gives up the whole load, so they are never seen.
    if (!ring.is_array() && !ring.is_null()) return false;
    std::vector<LonLat> pts;
    pts.reserve(ring.items().size());
    for (const json::Value& p : ring.items()) {
      const auto& xy = p.items();
      // A third number (an altitude) is allowed and ignored.
      if (!p.is_array() || xy.size() < 2) return false;
      // Longitude comes first in the file and stays first in LonLat, so everywhere below .first is
      // the longitude and .second the latitude.
      auto lon = coordinate(xy[0]), lat = coordinate(xy[1]);
      if (!lon || !lat) return false;
      // The values are dropped, but each must still be a number: a text in third place fails the
      // polygon.
      for (size_t i = 2; i < xy.size(); i++)
        if (!coordinate(xy[i])) return false;
      pts.emplace_back(*lon, *lat);
    }
    out.push_back(std::move(pts));
  }
  return true;
}

std::string lower(std::string_view s) { return base::ToLower(s); }

// The part of a ring on one side of a meridian (Sutherland-Hodgman).
std::vector<LonLat> clipAt(const std::vector<LonLat>& in, double edge, bool keepWest) {
  std::vector<LonLat> out;
  auto inside = [&](const LonLat& p) { return keepWest ? p.first <= edge : p.first >= edge; };
  auto cross = [&](const LonLat& a, const LonLat& b) {
    // Called only for an edge with one end inside and the other outside, so the two longitudes
    // differ and the divisor is not zero. From (170,10) to (190,20) with the edge at 180, t is
    // 10/20 = 0.5 and the point is (180,15).
    double t = (edge - a.first) / (b.first - a.first);
    return LonLat{edge, a.second + t * (b.second - a.second)};
  };
  for (size_t i = 0; i < in.size(); i++) {
    const LonLat& cur = in[i];
    // Index 0 looks back to the last point, so the closing edge is clipped like the others. An
    // empty input never enters the loop, so the remainder by zero is not reached.
    const LonLat& prev = in[(i + in.size() - 1) % in.size()];
    if (inside(cur)) {
      // On entering, the crossing goes in before the point itself; the other order would twist the
      // outline.
      if (!inside(prev)) out.push_back(cross(prev, cur));
      out.push_back(cur);
    } else if (inside(prev)) {
      out.push_back(cross(prev, cur));
    }
  }
  return out;
}

// A ring that crosses the antimeridian jumps between about 180 and -180
// degrees; drawn as it is, it would close across the whole map. Such a ring
// is made continuous and cut at +-180, each piece drawn on its own side.
// Rings around a pole (Antarctica) and all others are kept as they are.
std::vector<std::vector<LonLat>> pieces(const std::vector<LonLat>& ring) {
  std::vector<LonLat> u;
  u.reserve(ring.size());
  // The running correction in whole turns, added to each later longitude. For 170, -170, 170 the
  // second step is -340, so shift becomes 360 and the point 190; the third starts as 530, a step
  // of +340, so shift returns to 0 and the point to 170.
  double shift = 0;
  bool jumps = false;
  for (const auto& [lon, lat] : ring) {
    double l = lon + shift;
    if (!u.empty()) {
      double d = l - u.back().first;
      if (d > 180) {
        shift -= 360;
        l -= 360;
        jumps = true;
      } else if (d < -180) {
        shift += 360;
        l += 360;
        jumps = true;
      }
    }
    u.emplace_back(l, lat);
  }
  // A shift left over at the end means the outline went a full turn round a pole. It has no closed
  // form to cut at the two edges, so it goes back uncut.
  if (!jumps || shift != 0) return {ring};
  std::vector<std::vector<LonLat>> out;
  // The continuous ring may run past either edge, so it is tried where it lies and one turn to
  // each side. A ring from 170 to 190 gives 170..180 unmoved, -180..-170 when moved by -360, and
  // nothing when moved by +360. The pieces come out in this order.
  for (double s : {0.0, -360.0, 360.0}) {
    std::vector<LonLat> moved = u;
    for (auto& p : moved) p.first += s;
    auto piece = clipAt(clipAt(moved, 180, true), -180, false);
    // Clipping can leave nothing, or one or two points on the edge, which enclose no area.
    if (piece.size() >= 3) out.push_back(std::move(piece));
  }
  return out;
}

// A cheap test that spares most rings the copying in pieces(). It compares the raw longitudes of
// neighbours, so it is also true for a ring round a pole, which pieces() then hands back whole.
bool jumpsAcross(const std::vector<LonLat>& ring) {
  for (size_t i = 1; i < ring.size(); i++)
    if (std::abs(ring[i].first - ring[i - 1].first) > 180) return true;
  return false;
}

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& alternativeNames() {
  // The left side must be lower case, because find() lowers its input and compares exactly. The
  // right side is spelled as in the map file, abbreviations included; find() lowers it before the
  // lookup.
  static const std::vector<std::pair<std::string_view, std::string_view>> names = {
      {"united states", "United States of America"},
      {"usa", "United States of America"},
      {"us", "United States of America"},
      {"u.s.", "United States of America"},
      {"uk", "United Kingdom"},
      {"great britain", "United Kingdom"},
      {"britain", "United Kingdom"},
      {"czech republic", "Czechia"},
      {"ivory coast", "Côte d'Ivoire"},
      {"cote d'ivoire", "Côte d'Ivoire"},
      {"republic of korea", "South Korea"},
      {"korea, republic of", "South Korea"},
      {"korea", "South Korea"},
      {"russian federation", "Russia"},
      {"viet nam", "Vietnam"},
      {"iran, islamic republic of", "Iran"},
      {"bosnia and herzegovina", "Bosnia and Herz."},
      {"central african republic", "Central African Rep."},
      {"democratic republic of the congo", "Dem. Rep. Congo"},
      {"dr congo", "Dem. Rep. Congo"},
      {"republic of the congo", "Congo"},
      {"dominican republic", "Dominican Rep."},
      {"equatorial guinea", "Eq. Guinea"},
      {"south sudan", "S. Sudan"},
      {"north macedonia", "Macedonia"},
      {"eswatini", "eSwatini"},
      {"swaziland", "eSwatini"},
      {"solomon islands", "Solomon Is."},
      {"falkland islands", "Falkland Is."},
      {"western sahara", "W. Sahara"},
      {"lao pdr", "Laos"},
      {"syrian arab republic", "Syria"},
      {"turkiye", "Turkey"},
      {"türkiye", "Turkey"},
      {"holland", "Netherlands"},
  };
  return names;
}

int World::find(std::string_view name) const {
  std::string key = lower(base::TrimSpace(name));
  // The map's own names win over the alternatives, so an alternative can never hide a country that
  // is on the map.
  if (auto it = byName.find(key); it != byName.end()) return it->second;
  // Built once and shared by all worlds, so it holds names and not indexes. The keys are views of
  // the string literals in alternativeNames(), which live as long as the program.
  static const std::unordered_map<std::string_view, std::string> alt = [] {
    std::unordered_map<std::string_view, std::string> m;
    for (const auto& [from, to] : alternativeNames()) m.emplace(from, lower(to));
    return m;
  }();
  // "usa" is not in byName, becomes "united states of america" here and is looked up again. When
  // this world lacks the target, the result is still -1.
  if (auto a = alt.find(key); a != alt.end())
    if (auto it = byName.find(a->second); it != byName.end()) return it->second;
  return -1;
}

base::Result<std::shared_ptr<const World>> LoadWorld(std::string_view bytes) {
  auto parsed = json::Parse(bytes);
  if (!parsed) return base::Wrap(std::move(parsed).error(), "the world map");
  const json::Value& root = *parsed;
  const json::Value* features = root.is_object() ? member(root, "features") : nullptr;
  if (!root.is_object() || (features && !features->is_array() && !features->is_null()))
    return base::Wrap(fileError(root), "the world map");
  auto world = std::make_shared<World>();
  // An object without features is a valid world with no countries; so is one whose features are
  // null.
  if (!features) return world;
  for (const json::Value& f : features->items()) {
    if (f.is_null()) continue;
    const json::Value* props = f.is_object() ? member(f, "properties") : nullptr;
    const json::Value* name = props && props->is_object() ? member(*props, "name") : nullptr;
    const json::Value* geom = f.is_object() ? member(f, "geometry") : nullptr;
    const json::Value* type = geom && geom->is_object() ? member(*geom, "type") : nullptr;
    // Tested before the kind is looked at, so a name that is a number fails the whole load even on
    // a feature that would be skipped. Absent and null members pass.
    bool shapeOK = f.is_object() && (!props || props->is_null() || props->is_object()) &&
                   (!name || name->is_null() || name->is_string()) &&
                   (!geom || geom->is_null() || geom->is_object()) &&
                   (!type || type->is_null() || type->is_string());
    if (!shapeOK) return base::Wrap(fileError(root), "the world map");
    std::string_view kind = type && type->is_string() ? std::string_view(type->AsString()) : "";
    // Past this line type was a string, so geom is known to be an object and may be dereferenced
    // below.
    if (kind != "Polygon" && kind != "MultiPolygon") continue;
    Country c;
    if (name && name->is_string()) c.Name = name->AsString();
    const json::Value* coords = member(*geom, "coordinates");
    bool ok = true;
    // Absent or null coordinates leave a country without rings; it still takes an index and can be
    // found by name.
    if (coords && !coords->is_null()) {
      if (kind == "Polygon") {
        ok = appendRings(*coords, c.Rings);
      } else if (!coords->is_array()) {
        ok = false;
      } else {
        for (const json::Value& poly : coords->items())
          if (!(ok = appendRings(poly, c.Rings))) break;
      }
    }
    if (!ok) {
      // ok turns false only inside the branch that tested coords, so the pointer is valid here.
      base::Error e = kind == "Polygon" ? coordinatesError<Polygon>(*coords) : coordinatesError<MultiPolygon>(*coords);
      return base::Wrapf(std::move(e), "the world map, {}", c.Name);
    }
    // Must come before the push: the size is the index the country is about to take, and the move
    // empties c.Name. When two countries share a lower-cased name, both are drawn and find() gives
    // the later one.
    world->byName[lower(c.Name)] = static_cast<int>(world->Countries.size());
    world->Countries.push_back(std::move(c));
  }
  return world;
}

// Each exception thrown here ends up in the panel as a "cannot draw" text. All of them come before
// the first outline is drawn, so a failed panel holds no half-made map.
void drawer::mapPanel() const {
  if (!world) throw std::runtime_error("the world map is not loaded");
  const auto& cols = res->Columns;
  auto byName = [&](std::initializer_list<std::string_view> names) -> std::string {
    // The first matching column in result order wins, not the first name in the list. The column's
    // own spelling is returned because the rows are keyed by it.
    for (const std::string& c : cols)
      for (std::string_view n : names)
        if (base::EqualFold(c, n)) return c;
    return "";
  };
  std::string lat = pick("lat", "");
  if (lat.empty()) lat = byName({"lat", "latitude"});
  std::string lon = pick("lon", "");
  if (lon.empty()) lon = byName({"lon", "lng", "long", "longitude"});
  auto nums = numeric();
  std::string value = str("value");
  // Falls back to the first numeric column that is not a coordinate, so lat and lon have to be
  // settled first; otherwise a latitude could be taken for the value.
  if (!has(value)) {
    value.clear();
    for (const std::string& c : cols)
      if (nums.contains(c) && c != lat && c != lon) {
        value = c;
        break;
      }
  }
  std::string mode = str("mode");
  // Either mode name forces its kind. Any other text, the empty one included, gives points only
  // when both coordinate columns were found.
  bool points = mode == "points" || (mode != "countries" && !lat.empty() && !lon.empty());

  // Points per degree, the same both ways: 360 degrees across and 144 down (84 north to 60 south),
  // with 10 points kept below for the note. A box of 384 by 207 gives min(1.067, 1.368) = 1.067,
  // and the spare height is split evenly above and below.
  const double k = std::min(w / 360, (h - 10) / 144);
  const double ox = x + (w - 360 * k) / 2, oy = y + (h - 10 - 144 * k) / 2;
  auto at = [&](double lo, double la) {
    // Latitudes beyond the drawn band land on its edge, so Antarctica and polar points stay inside
    // the panel. Longitudes are not limited.
    la = std::clamp(la, -60.0, 84.0);
    return Pt{ox + (lo + 180) * k, oy + (84 - la) * k};
  };
  auto number = [](const Row& r, const std::string& col) -> std::optional<double> {
    auto it = r.find(col);
    if (it == r.end()) return std::nullopt;
    auto f = toFloat(it->second);
    // Infinities and NaN count as no number; one of them would otherwise spoil the sums and the
    // maximum that everything is scaled by.
    if (!f || !std::isfinite(*f)) return std::nullopt;
    return f;
  };

  if (points && (lat.empty() || lon.empty()))
    throw std::runtime_error("points need latitude and longitude columns");
  // One slot a country, by index; an empty one means plain land. In points mode all of them stay
  // empty.
  std::vector<std::string> shade(world->Countries.size());
  std::vector<std::string> unplaced;
  if (!points) {
    std::string country = pick("country", "");
    if (country.empty())
      for (const std::string& c : cols)
        if (!nums.contains(c) && c != "_time") {
          country = c;
          break;
        }
    if (country.empty() || value.empty())
      throw std::runtime_error("countries need a column of country names and a number");
    std::vector<double> sum(world->Countries.size(), 0);
    // Tells a country whose rows add up to 0, which gets the palest shade, from one with no rows,
    // which stays plain land.
    std::vector<bool> got(world->Countries.size(), false);
    for (const Row& r : res->Rows) {
      std::string name = text(r, country);
      int i = world->find(name);
      if (i < 0) {
        if (!name.empty() && name != "null") unplaced.push_back(std::move(name));
        continue;
      }
      // A row without a usable number adds 0 but still marks the country as present.
      sum[i] += number(r, value).value_or(0);
      got[i] = true;
    }
    // Starting at 1 keeps the division below defined when all sums are 0, and keeps small sums
    // pale: a lone 0.5 is shaded as one half, not as full.
    double max = 1;
    for (size_t i = 0; i < sum.size(); i++)
      if (got[i]) max = std::max(max, sum[i]);
    for (size_t i = 0; i < sum.size(); i++)
      if (got[i]) shade[i] = ramp(sum[i] / max);
  }

  std::vector<Pt> pts;
  for (size_t i = 0; i < world->Countries.size(); i++) {
    std::string_view fill = shade[i].empty() ? kLand : std::string_view(shade[i]);
    for (const auto& ring : world->Countries[i].Rings) {
      auto draw = [&](const std::vector<LonLat>& r) {
        pts.clear();
        for (const auto& [lo, la] : r) pts.push_back(at(lo, la));
        canvas->Path(pts, true, fill, kWhite, 0.4);
      };
      if (!jumpsAcross(ring)) {
        draw(ring);
        continue;
      }
      for (const auto& piece : pieces(ring)) draw(piece);
    }
  }

  // Drawn after the outlines so that the circles lie on top of them.
  if (points) {
    double vmax = 1;
    if (!value.empty())
      for (const Row& r : res->Rows)
        if (auto v = number(r, value)) vmax = std::max(vmax, *v);
    const std::string fill = mix(kAccent, kWhite, 0.8);
    for (const Row& r : res->Rows) {
      auto la = number(r, lat), lo = number(r, lon);
      // A row needs both coordinates; one alone places nothing.
      if (!la || !lo) continue;
      double radius = 3;
      // The square root makes the area above the base size follow the value: with a maximum of
      // 100, 100 gives 2.5 + 8 = 10.5 and 25 gives 2.5 + 4 = 6.5. Negative or missing values get
      // 2.5, and without a value column all circles stay at 3.
      if (!value.empty()) radius = 2.5 + 8 * std::sqrt(std::max(0.0, number(r, value).value_or(0)) / vmax);
      Pt p = at(*lo, *la);
      canvas->Circle(p.X, p.Y, radius, fill, kWhite);
    }
    return;
  }

  if (!unplaced.empty()) {
    std::string line = "Not on the map: ";
    // Names stand in row order and repeat when their rows do. Five are written out and the rest
    // counted, so 8 names end in "and 3 more".
    for (size_t i = 0; i < unplaced.size() && i < 5; i++) {
      if (i) line += ", ";
      line += unplaced[i];
    }
    if (unplaced.size() > 5) line += fmt::format(" and {} more", unplaced.size() - 5);
    canvas->Text(x + w, y + h - 1, fit(line, Font::Regular, w, 6.5), 6.5, kMuted, Anchor::End, Font::Regular);
  }
}

}  // namespace orvanel::render::panel
