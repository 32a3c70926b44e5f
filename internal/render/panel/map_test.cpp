/*
 * Tests the map loader and the name lookup on the real outline file and on altered copies of it,
 * then the map panel by drawing it and reading the output back. One world is loaded on first use
 * and shared, and the expected path counts are computed from its rings, not written down. The
 * panel tests build a small result table, draw it to SVG and count fills, circles and texts; the
 * last one compares a rendered PDF page with a stored picture.
 */
#include "internal/render/panel/world.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "internal/json/json.h"
#include "internal/render/panel/drawer.h"
#include "internal/render/pdf/pdf.h"
#include "internal/render/svg/svg.h"
#include "internal/render/testkit/testkit.h"
#include "internal/testutil/testutil.h"

namespace orvanel::render::panel {
namespace {

std::string readAll(const std::filesystem::path& p) {
  // Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
  // string, which LoadWorld then refuses.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The file the web interface serves and the export draws with.
const std::string& carried() {
  static const std::string bytes = readAll(testutil::SourcePath("internal/web/vendor/world-110m.json"));
  return bytes;
}

const World& world() {
  // The static pointer owns the world, so references handed out here hold for the whole run. A
  // failed load throws with the loader's message, so the test that asked reports the cause.
  static const std::shared_ptr<const World> w = [] {
    auto r = LoadWorld(carried());
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  }();
  return *w;
}

// The carried file, changed by f.
std::string edited(const std::function<void(json::Value&)>& f) {
  // Parses afresh on each call, so a change made by one test cannot reach another.
  json::Value v = *json::Parse(carried());
  f(v);
  return json::Encode(v);
}

// Matches the exact spelling, unlike World::find. The reference points into file and is good only
// while file lives and its feature list is not resized.
json::Value& feature(json::Value& file, std::string_view name) {
  for (json::Value& f : file.Find("features")->items())
    if (f.Find("properties")->Find("name")->AsString() == name) return f;
  throw std::runtime_error("no feature " + std::string(name));
}

TEST(World, LoadsTheCarriedFile) {
  const World& w = world();
  // This count and Fiji's first place are properties of the carried file; SkipsOtherGeometries
  // builds its indexes on both.
  ASSERT_EQ(w.Countries.size(), 177u);
  EXPECT_EQ(w.Countries[0].Name, "Fiji");
  size_t rings = 0;
  for (size_t i = 0; i < w.Countries.size(); i++) {
    const Country& c = w.Countries[i];
    // Also proves that no two names are equal once lowered, since the later one would have taken
    // over the earlier one's entry.
    EXPECT_EQ(w.find(c.Name), static_cast<int>(i)) << c.Name;
    ASSERT_FALSE(c.Rings.empty()) << c.Name;
    for (const auto& r : c.Rings) {
      // A closed ring repeats its first point at the end, so a triangle already has four.
      EXPECT_GE(r.size(), 4u) << c.Name;
      for (auto [lon, lat] : r) {
        EXPECT_LE(std::abs(lon), 180.0) << c.Name;
        EXPECT_LE(std::abs(lat), 90.0) << c.Name;
      }
    }
    rings += c.Rings.size();
  }
  // Lesotho's outline is also a hole of South Africa's.
  int za = w.find("South Africa");
  // Stops here when the name is missing, because -1 must not be used as an index.
  ASSERT_GE(za, 0);
  EXPECT_EQ(w.Countries[za].Rings.size(), 2u);
  // Each country has at least one ring, so a larger total shows that countries of several rings
  // kept them all.
  EXPECT_GT(rings, 177u);
}

// A vendor update that renames a country fails here instead of leaving it
// off every map.
TEST(World, EveryAlternativeNameIsInTheCarriedFile) {
  const World& w = world();
  // Pins the size of the table, so that adding or dropping an entry is a deliberate change here
  // too.
  ASSERT_EQ(alternativeNames().size(), 35u);
  for (const auto& [from, to] : alternativeNames()) {
    int i = w.find(from);
    ASSERT_GE(i, 0) << from << " -> " << to;
    // Compared with case, so the table has to spell the name just as the file does, although the
    // lookup itself would forgive a difference.
    EXPECT_EQ(w.Countries[i].Name, to) << from;
  }
}

TEST(World, Find) {
  const World& w = world();
  struct Case {
    // An empty want means the name must not be found.
    std::string name, want;
  };
  // Covers trimming, case, alternatives and the file's own names. "TÜRKIYE" passes only if
  // lowering also handles letters outside ASCII.
  for (const auto& c : std::vector<Case>{
           {"USA", "United States of America"},
           {"  united states \t", "United States of America"},
           {"United States of America", "United States of America"},
           {"UNITED STATES OF AMERICA", "United States of America"},
           {"Czech Republic", "Czechia"},
           {"czechia", "Czechia"},
           {"TÜRKIYE", "Turkey"},
           {"côte d'ivoire", "Côte d'Ivoire"},
           {"Ivory Coast", "Côte d'Ivoire"},
           {"Holland", "Netherlands"},
           {"Atlantis", ""},
           {"", ""},
           {"null", ""},
       }) {
    int i = w.find(c.name);
    if (c.want.empty()) {
      EXPECT_EQ(i, -1) << c.name;
    } else {
      ASSERT_GE(i, 0) << c.name;
      EXPECT_EQ(w.Countries[i].Name, c.want) << c.name;
    }
  }
}

TEST(World, SkipsOtherGeometries) {
  std::string file = edited([](json::Value& v) {
    auto& fs = v.Find("features")->items();
    // Put in front on purpose: if a skipped feature used up an index, Fiji would no longer be at
    // 0.
    fs.insert(fs.begin(), *json::Parse(R"({"type":"Feature","properties":{"name":"Dot"},"geometry":{"type":"Point","coordinates":[1,2]}})"));
    fs.push_back(*json::Parse(R"({"type":"Feature","properties":{"name":"Road"},"geometry":{"type":"LineString","coordinates":[[1,2],[3,4]]}})"));
    fs.push_back(*json::Parse(R"({"type":"Feature","properties":{"name":"Nowhere"},"geometry":null})"));
    // The points carry a third number, which must be accepted and dropped. With the two features
    // before it skipped, Box follows the 177 carried countries and so gets index 177.
    fs.push_back(*json::Parse(R"({"type":"Feature","properties":{"name":"Box"},"geometry":{"type":"Polygon","coordinates":[[[0,0,12],[1,0,12],[1,1,12],[0,0,12]]]}})"));
  });
  auto w = LoadWorld(file);
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_EQ((*w)->Countries.size(), 178u);
  EXPECT_EQ((*w)->Countries[0].Name, "Fiji");
  EXPECT_EQ((*w)->find("Dot"), -1);
  EXPECT_EQ((*w)->find("Road"), -1);
  EXPECT_EQ((*w)->find("Nowhere"), -1);
  ASSERT_EQ((*w)->find("box"), 177);
  // The second point, [1,0,12] in the file, keeps only its longitude and latitude.
  EXPECT_EQ((*w)->Countries[177].Rings[0][1], (LonLat{1, 0}));
}

TEST(World, BadFilesGiveNoWorld) {
  struct Case {
    std::string name, bytes, want;
  };
  // The brackets balance, so depth is the only unusual thing about this text. The cases ask for an
  // error and leave its wording after the prefix open.
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  auto fiji = [](const char* coords) {
    // Fiji's geometry is a MultiPolygon, so valid coordinates nest four deep. The rest of the file
    // stays intact, which ties the error to this one change.
    return edited([coords](json::Value& v) { feature(v, "Fiji").Find("geometry")->Set("coordinates", *json::Parse(coords)); });
  };
  // The wanted texts show the two kinds of failure: one in the general shape is reported for the
  // whole map, one in the coordinates also names the country. 1e999 is valid JSON text but does
  // not fit a double.
  for (const auto& c : std::vector<Case>{
           {"not JSON", "features: none", "the world map: invalid character"},
           {"empty", "", "the world map: unexpected end of JSON input"},
           {"deep", deep, "the world map: "},
           {"deep object", R"({"features":)" + deep + "}", "the world map: "},
           {"array", "[]", "the world map: json: cannot unmarshal array"},
           {"features not a list", R"({"type":"FeatureCollection","features":{"a":1}})", "the world map: json: cannot unmarshal object"},
           {"features a text", R"({"features":"all"})", "the world map: json: cannot unmarshal string"},
           {"feature a number", R"({"features":[1]})", "the world map: json: cannot unmarshal number"},
           {"name a number", R"({"features":[{"properties":{"name":5},"geometry":null}]})", "the world map: json: cannot unmarshal number"},
           {"ring of texts", fiji(R"([[[["a","b"],["c","d"]]]])"), "the world map, Fiji: json: cannot unmarshal string"},
           {"point of one number", fiji("[[[[178.1],[178.3,-17.3]]]]"), "the world map, Fiji: a point is not a longitude and latitude pair"},
           {"ring a number", fiji("[[7]]"), "the world map, Fiji: json: cannot unmarshal number"},
           {"coordinates a text", fiji(R"("x")"), "the world map, Fiji: json: cannot unmarshal string"},
           {"number out of range", fiji("[[[[1e999,0],[1,1],[0,0]]]]"), "the world map, Fiji: "},
       }) {
    auto w = LoadWorld(c.bytes);
    ASSERT_FALSE(w) << c.name;
    // Only the beginning is compared; the full message is printed when it differs.
    EXPECT_EQ(w.error().message().substr(0, c.want.size()), c.want) << c.name << ": " << w.error().message();
  }
}

// ---- the map panel ----

Result rows(std::vector<std::string> cols, std::vector<std::vector<Cell>> cells) {
  Result r;
  r.Columns = cols;
  for (auto& cs : cells) {
    Row row;
    for (size_t i = 0; i < cols.size() && i < cs.size(); i++)
      if (!cs[i].is_null()) row[cols[i]] = cs[i];
    r.Rows.push_back(std::move(row));
  }
  return r;
}

PanelResult mapOf(const Result& r, std::string_view opts = "") {
  PanelResult p;
  p.Panel.Type = "map";
  p.Panel.Title = "Visitors";
  if (!opts.empty()) p.Panel.Options.Value = *json::Parse(opts);
  // Keeps a pointer, so the table passed in must outlive the returned panel.
  p.Result = &r;
  return p;
}

constexpr double W = 400, H = 240;

std::string svgOf(const PanelResult& p, const World* w) {
  SVG img(W, H);
  DrawPanel(img, nullptr, w, 0, 0, W, H, p);
  return img.Bytes();
}

size_t count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

// For names known to be on the map only: a -1 from find would be used as an index.
size_t rings(std::string_view country) { return world().Countries[world().find(country)].Rings.size(); }
// The paths a map draws: one per ring, and two for each of the three rings
// that cross the antimeridian (Fiji's and two of Russia's).
size_t allRings() {
  size_t n = 0;
  for (const auto& c : world().Countries) n += c.Rings.size();
  return n + 3;
}

std::string fill(std::string_view colour) { return "fill=\"" + std::string(colour) + "\""; }

TEST(MapPanel, ShadesCountriesBySum) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Taken from the panel's own ramp, so the tests check which share of the maximum a country gets
  // and not the colours themselves.
  const std::string full = fill(ramp(1)), half = fill(ramp(0.5)), pale = fill(ramp(0)), land = fill("#e3e6eb");
  struct Case {
    std::string name;
    Result res;
    std::vector<std::pair<std::string, size_t>> fills;  // colour, paths
  };
  // The expected shares follow from the sums. Germany has 10 + 5 = 15 against 30 for France, hence
  // half and full. Spain's 0.5 is measured against the floor of 1, hence half. The infinite number
  // adds nothing, so Germany and France both end at 0/1 and share the palest shade.
  std::vector<Case> cases = {
      {"one country by three names",
       rows({"country", "n"}, {{"USA", 1.0}, {" united states ", 1.0}, {"United States of America", int64_t{1}}}),
       {{full, rings("United States of America")}, {land, allRings() - rings("United States of America")}}},
      {"two spellings", rows({"country", "n"}, {{"Czech Republic", 2.0}, {"czechia", 2.0}}),
       {{full, rings("Czechia")}}},
      {"half and full", rows({"country", "n"}, {{"Germany", 10.0}, {"France", 30.0}, {"Germany", 5.0}}),
       {{full, rings("France")}, {half, rings("Germany")}, {land, allRings() - rings("France") - rings("Germany")}}},
      // A non-finite number counts as none; a sum of 0 still takes the palest shade.
      {"infinite and zero", rows({"country", "n"}, {{"Germany", kInf}, {"France", 0.0}}),
       {{pale, rings("France") + rings("Germany")}}},
      {"small sums against a max of 1", rows({"country", "n"}, {{"Spain", 0.5}}), {{half, rings("Spain")}}},
  };
  for (const auto& c : cases) {
    std::string svg = svgOf(mapOf(c.res), &world());
    EXPECT_EQ(svg.find("cannot draw"), std::string::npos) << c.name;
    EXPECT_EQ(count(svg, "<path"), allRings() + 1) << c.name;  // and the header rule
    // The counts are exact, so a country coloured by mistake fails as surely as one left out.
    for (const auto& [f, n] : c.fills) EXPECT_EQ(count(svg, f), n) << c.name << " " << f;
    EXPECT_EQ(svg.find("Not on the map"), std::string::npos) << c.name;
    EXPECT_EQ(testkit::checkSVG(svg), "") << c.name;
  }
}

TEST(MapPanel, ListsNamesNotOnTheMap) {
  struct Case {
    int unknown;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {1, ">Not on the map: Place 0<"},
           {5, ">Not on the map: Place 0, Place 1, Place 2, Place 3, Place 4<"},
           {8, ">Not on the map: Place 0, Place 1, Place 2, Place 3, Place 4 and 3 more<"},
           {10000, ">Not on the map: Place 0, Place 1, Place 2, Place 3, Place 4 and 9995 more<"},
       }) {
    // France fixes the maximum at 3 and must come out in the full shade. The missing and the empty
    // name match no country but must not be listed or counted either.
    std::vector<std::vector<Cell>> cells = {{"France", 3.0}, {Cell(), 1.0}, {"", 1.0}};
    for (int i = 0; i < c.unknown; i++) cells.push_back({"Place " + std::to_string(i), 1.0});
    Result r = rows({"country", "n"}, cells);
    std::string svg = svgOf(mapOf(r), &world());
    EXPECT_NE(svg.find(c.want), std::string::npos) << c.unknown;
    EXPECT_EQ(testkit::checkSVG(svg), "") << c.unknown;
    EXPECT_EQ(count(svg, fill(ramp(1))), rings("France")) << c.unknown;
  }
}

TEST(MapPanel, Points) {
  // Content box (8, 27, 384, 207): k = 384/360, the map 153.6 high from y 48.7.
  struct Case {
    std::string name;
    Result res;
    std::string opts;
    std::vector<std::string> has;
    size_t circles;
  };
  // With k = 384/360, latitude 0 lies at 48.7 + 84k = 138.3 and longitude -180 at x 8. Latitudes
  // -75 and 89 are held at -60 and 84, that is y 202.3 and 48.7; 1e308 is finite, so it is held as
  // well and not dropped. In the case of digit texts only the last row has two real numbers, hence
  // one circle.
  std::vector<Case> cases = {
      {"sized by count", rows({"Latitude", "LNG", "count"}, {{0.0, 0.0, 100.0}, {10.0, 20.0, 25.0}, {20.0, 40.0, Cell()}}), "",
       {R"(<circle cx="200" cy="138.3" r="10.5")", R"(r="6.5")", R"(r="2.5")", fill(mix("#2563eb", "#ffffff", 0.8))}, 3},
      {"unsized", rows({"lat", "lon"}, {{0.0, -180.0}}), "", {R"(<circle cx="8" cy="138.3" r="3")"}, 1},
      {"clamped to the edges", rows({"lat", "lon"}, {{-75.0, 0.0}, {89.0, 0.0}, {1e308, 0.0}}), "",
       {R"(cx="200" cy="202.3")", R"(cx="200" cy="48.7")"}, 3},
      {"texts of digits are no numbers", rows({"lat", "lon"}, {{"45", "7"}, {45.0, Cell()}, {Cell(NumberText{"45"}), int32_t{7}}}),
       "", {}, 1},
      {"named by options", rows({"y", "x", "n"}, {{0.0, 0.0, 4.0}}), R"({"lat":"y","lon":"x","value":"n"})", {R"(r="10.5")"}, 1},
  };
  for (const auto& c : cases) {
    std::string svg = svgOf(mapOf(c.res, c.opts), &world());
    EXPECT_EQ(svg.find("cannot draw"), std::string::npos) << c.name;
    EXPECT_EQ(count(svg, "<circle"), c.circles) << c.name;
    // Points leave the countries unshaded, so each outline must have the plain land colour.
    EXPECT_EQ(count(svg, fill("#e3e6eb")), allRings()) << c.name;
    for (const auto& h : c.has) EXPECT_NE(svg.find(h), std::string::npos) << c.name << ": " << h;
    EXPECT_EQ(testkit::checkSVG(svg), "") << c.name;
  }
}

TEST(MapPanel, CannotDraw) {
  struct Case {
    std::string name;
    Result res;
    std::string opts;
    bool withWorld;
    std::string want;
  };
  // In the second case all three columns are numbers, so none is left to name a country. The last
  // one forces points on a table without coordinates, which on its own would be drawn as
  // countries.
  std::vector<Case> cases = {
      {"no world", rows({"country", "n"}, {{"France", 1.0}}), "", false, "cannot draw: the world map is not loaded"},
      {"countries of points", rows({"Latitude", "LNG", "count"}, {{1.0, 2.0, 3.0}}), R"({"mode":"countries"})", true,
       "cannot draw: countries need a column of country names and a number"},
      {"countries without a number", rows({"country"}, {{"France"}}), "", true,
       "cannot draw: countries need a column of country names and a number"},
      {"points without latitude", rows({"country", "n"}, {{"France", 1.0}}), R"({"mode":"points"})", true,
       "cannot draw: points need latitude and longitude columns"},
  };
  for (const auto& c : cases) {
    std::string svg = svgOf(mapOf(c.res, c.opts), c.withWorld ? &world() : nullptr);
    EXPECT_NE(svg.find(">" + c.want + "<"), std::string::npos) << c.name;
    // Shows that the panel gave up before drawing any outline.
    EXPECT_EQ(count(svg, "<path"), 1u) << c.name;  // the header rule only
    EXPECT_EQ(testkit::checkSVG(svg), "") << c.name;
  }
}

// The horizontal extent of every path of an SVG, in order.
std::vector<std::pair<double, double>> pathSpans(std::string_view svg) {
  std::vector<std::pair<double, double>> out;
  // The 9 used below is the length of the searched text, so the data starts right after the
  // opening quote.
  for (size_t at = svg.find("<path d=\""); at != std::string_view::npos; at = svg.find("<path d=\"", at + 1)) {
    size_t end = svg.find('"', at + 9);
    std::string d(svg.substr(at + 9, end - at - 9));
    double lo = 1e18, hi = -1e18;
    // True while the next number is an x. M and L set it and a space clears it, so this reads only
    // paths of the form "Mx yLx yZ"; stod throws on any other command letter.
    bool x = true;
    for (size_t i = 0; i < d.size();) {
      if (d[i] == 'M' || d[i] == 'L') {
        x = true;
        i++;
      } else if (d[i] == ' ') {
        x = false;
        i++;
      } else if (d[i] == 'Z') {
        i++;
      } else {
        size_t n = 0;
        // n receives how many characters the number took, which moves i to the next command or
        // space.
        double v = std::stod(d.substr(i), &n);
        if (x) lo = std::min(lo, v), hi = std::max(hi, v);
        i += n;
      }
    }
    out.emplace_back(lo, hi);
  }
  return out;
}

TEST(MapPanel, RingsAcrossTheAntimeridianAreCut) {
  // Content box (8, 27, 360, 154): one point a degree, longitude -180 at x 8.
  auto w = LoadWorld(R"({"features":[{"properties":{"name":"Strip"},"geometry":{"type":"Polygon","coordinates":
      [[[170,10],[-170,10],[-170,20],[170,20],[170,10]]]}}]})");
  ASSERT_TRUE(w) << w.error().message();
  // Points mode draws all outlines alike, and its circle is not a path, so it does not show up in
  // the spans.
  Result r = rows({"lat", "lon"}, {{0.0, 0.0}});
  SVG img(376, 187);
  DrawPanel(img, nullptr, w->get(), 0, 0, 376, 187, mapOf(r));
  auto spans = pathSpans(img.Bytes());
  ASSERT_EQ(spans.size(), 3u) << img.Bytes();  // the header rule and two pieces
  // The eastern piece runs from 170 to 180, that is 8 + 350 = 358 to 368; the western one from
  // -180 to -170, that is 8 to 18. Their order is that of the shifts tried in pieces().
  EXPECT_EQ(spans[1], (std::pair<double, double>{358, 368}));
  EXPECT_EQ(spans[2], (std::pair<double, double>{8, 18}));

  // On the carried world only Antarctica, clamped to the bottom edge, spans the map.
  std::string svg = svgOf(mapOf(r), &world());
  spans = pathSpans(svg);
  ASSERT_EQ(spans.size(), allRings() + 1);
  size_t wide = 0;
  // Starts at 1 because entry 0 is the header rule. The limit of 0.6 * 384 = 230.4 points is 216
  // degrees, so a ring left uncut across the map would be counted here.
  for (size_t i = 1; i < spans.size(); i++)
    if (spans[i].second - spans[i].first > 0.6 * 384) wide++;
  EXPECT_EQ(wide, 1u);
}

// The map as pdftoppm draws it at 50 dpi, against the golden picture.
TEST(MapPanel, PictureMatchesGolden) {
  // The maximum of 120 spreads the shares from full down to 10/120, and Atlantis brings the note
  // about names not on the map into the picture.
  Result r = rows({"country", "n"}, {{"United States of America", 120.0}, {"Brazil", 60.0}, {"Germany", 30.0},
                                     {"India", 90.0}, {"Australia", 10.0}, {"Russia", 45.0}, {"Atlantis", 1.0}});
  PDF pdf(W, H);
  pdf.AddPage();
  DrawPanel(pdf, nullptr, &world(), 0, 0, W, H, mapOf(r));
  std::string file = pdf.Bytes();
  // The file must be well formed before it is rendered, so a broken PDF is reported as such and
  // not as a difference between pictures.
  ASSERT_EQ(testkit::checkPDF(file), "");
  auto pages = testkit::renderPDFPages(file, 50);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(testkit::matchGolden(testutil::SourcePath("internal/render/panel/testdata") / "map_countries.png", pages[0]),
            "");
}

}  // namespace
}  // namespace orvanel::render::panel
