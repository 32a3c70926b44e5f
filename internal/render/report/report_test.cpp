/*
 * Tests the page layout, the box geometry and the finished documents. The layout tests call
 * `pages` and `grid::box` directly and compare them with worked numbers. The document tests render
 * a whole PDF or SVG, have testkit validate it and then search its text. The last test draws one
 * board with every panel type and compares it with the stored files in testdata. Panels are built
 * by `at` and hold only a pointer to their result, so each test keeps its Result objects alive
 * until the drawing is done.
 */
#include "internal/render/report/report.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/base/text.h"
#include "internal/json/json.h"
#include "internal/render/testkit/testkit.h"
#include "internal/testutil/testutil.h"

namespace orvanel::render::report {
namespace {

using panel::Cell;
using panel::PanelResult;
using panel::Result;
using panel::Row;

// Binary mode keeps the bytes as they are on disk, which the byte-for-byte golden comparison
// needs. A file that cannot be opened yields an empty string, not an error.
std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds a panel whose layout is column x, row y, w columns and h rows. res is stored as a pointer
// and must outlive the returned panel. opts must be valid JSON, because the parse result is
// dereferenced without a check; an empty opts leaves the options at their default.
PanelResult at(std::string title, std::string type, int64_t x, int64_t y, int64_t w, int64_t h,
               const Result* res = nullptr, std::string_view opts = "") {
  PanelResult p;
  p.Panel.Title = std::move(title);
  p.Panel.Type = std::move(type);
  p.Panel.Layout = {x, y, w, h};
  if (!opts.empty()) p.Panel.Options.Value = *json::Parse(opts);
  p.Result = res;
  return p;
}

std::vector<std::string> titles(const page& p) {
  std::vector<std::string> out;
  for (const auto* r : p.panels) out.push_back(r->Panel.Title);
  return out;
}

size_t count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  // The search resumes one character after each hit, not behind the whole needle, so overlapping
  // hits count too: "aa" occurs twice in "aaa".
  for (size_t i = hay.find(needle); i != std::string_view::npos; i = hay.find(needle, i + 1)) n++;
  return n;
}

// pdftotext's pages, split at its form feeds.
std::vector<std::string> pageTexts(std::string_view pdf) {
  std::string all = testkit::pdfText(pdf);
  std::vector<std::string> out;
  std::stringstream ss(all);
  for (std::string part; std::getline(ss, part, '\f');) out.push_back(part);
  // A last piece of only spaces and newlines is what follows the final form feed, not a page, so
  // it is dropped. A blank last page would be dropped the same way.
  if (!out.empty() && out.back().find_first_not_of(" \n") == std::string::npos) out.pop_back();
  return out;
}

// A page spans 14 rows from its start, and a panel that ends below that opens a new page at its
// own row. With start 0, B at row 10 with 4 rows ends at 14 and stays, while C at row 10 with 5
// rows ends at 15 and opens page 2. Every panel sorted after C follows it, so D goes to page 2
// although rows 12 to 13 would fit on page 1. A panel that starts on the page's first row stays
// there however tall it is; otherwise T or P2 would open page after page.
TEST(Layout, Pages) {
  struct Case {
    std::string name;
    std::vector<PanelResult> panels;
    std::vector<std::pair<int64_t, std::vector<std::string>>> want;  // start, titles
  };
  std::vector<Case> cases = {
      {"none", {}, {{0, {}}}},
      {"a page holds rows 0 to 13", {at("A", "line", 0, 0, 6, 10), at("B", "line", 0, 10, 6, 4)}, {{0, {"A", "B"}}}},
      {"C opens page 2 and D follows",
       {at("D", "line", 0, 12, 6, 2), at("C", "line", 6, 10, 6, 5), at("B", "line", 0, 10, 6, 4), at("A", "line", 0, 0, 6, 10)},
       {{0, {"A", "B"}}, {10, {"C", "D"}}}},
      {"X swapped: B follows C",
       {at("A", "line", 0, 0, 6, 10), at("B", "line", 6, 10, 6, 4), at("C", "line", 0, 10, 6, 5)},
       {{0, {"A"}}, {10, {"C", "B"}}}},
      {"tall panel stays where it starts", {at("T", "line", 0, 0, 6, 20), at("U", "line", 6, 0, 6, 2)}, {{0, {"T", "U"}}}},
      {"a later page opens at its panel's row", {at("A", "line", 0, 3, 6, 4), at("B", "line", 0, 30, 6, 2)}, {{3, {"A"}}, {30, {"B"}}}},
      {"same place keeps the given order",
       {at("P1", "line", 0, 5, 12, 200), at("P2", "line", 0, 5, 12, 200), at("P3", "line", 0, 5, 12, 200)},
       {{5, {"P1", "P2", "P3"}}}},
      {"extreme rows do not overflow",
       {at("A", "line", 0, INT64_MIN, 1, INT64_MAX), at("B", "line", 0, INT64_MAX, 1, INT64_MAX)},
       {{INT64_MIN, {"A"}}, {INT64_MAX, {"B"}}}},
  };
  for (const auto& c : cases) {
    // The pages point into c.panels, so the case must stay alive while they are compared.
    auto ps = pages(c.panels);
    ASSERT_EQ(ps.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < ps.size(); i++) {
      EXPECT_EQ(ps[i].start, c.want[i].first) << c.name << " page " << i;
      EXPECT_EQ(titles(ps[i]), c.want[i].second) << c.name << " page " << i;
    }
  }
}

// A box is inset by half the gap on each side. On the first PDF page x is 28 + 3 = 31, y is 68 + 3
// = 71 with 68 being margin plus header, the width is 6 x 65.5 - 6 = 387 and the height 4 x 34 - 6
// = 130. The cut panel keeps 14 of its 20 rows: 14 x 34 - 6 = 470.
TEST(Layout, Boxes) {
  struct Case {
    std::string name;
    const grid& g;
    dashboard::Layout l;
    // first is the grid row drawn at top. limit caps the panel's own row count and is not a last
    // row: the SVG case has limit 3 and a panel over rows 2 to 4, yet expects all three rows, 3 x
    // 56 - 8 = 160.
    int64_t first, limit;
    double top;
    panel::Box want;
  };
  for (const auto& c : std::vector<Case>{
           {"first PDF page", kPDFGrid, {0, 0, 6, 4}, 0, 14, 68, {31, 71, 387, 130}},
           {"cut to the page", kPDFGrid, {0, 0, 6, 20}, 0, 14, 68, {31, 71, 387, 470}},
           {"opens a later page", kPDFGrid, {6, 10, 6, 5}, 10, 14, 36, {424, 39, 387, 164}},
           {"SVG", kSVGGrid, {6, 2, 6, 3}, 0, 3, 60, {604, 176, 576, 160}},
       }) {
    panel::Box b = c.g.box(c.l, c.first, c.limit, c.top);
    EXPECT_NEAR(b.x, c.want.x, 1e-9) << c.name;
    EXPECT_NEAR(b.y, c.want.y, 1e-9) << c.name;
    EXPECT_NEAR(b.w, c.want.w, 1e-9) << c.name;
    EXPECT_NEAR(b.h, c.want.h, 1e-9) << c.name;
  }
  // (842 - 2 x 28) / 12 = 65.5.
  EXPECT_DOUBLE_EQ(kPDFGrid.colW(), 65.5);
}

TEST(PanelSVG, HeightFollowsTheShape) {
  Result r;
  r.Columns = {"n"};
  r.Rows = {Row{{"n", Cell(4.0)}}};
  struct Case {
    int64_t w, h;
    int want;
  };
  // The expected heights fit 0.6 x width x h / w, held within 200 to 800. A 6 x 4 panel gives 0.6
  // x 800 x 4 / 6 = 320; 12 x 4 gives 160 and is raised to 200; 3 x 8 gives 1280 and is lowered to
  // 800. Zero and negative sizes count as 1, so 0 x 0 and -2 x 1 both give 480, and the huge h
  // must reach the upper bound without overflowing.
  for (auto c : std::vector<Case>{{6, 4, 320}, {12, 4, 200}, {3, 8, 800}, {0, 0, 480}, {-2, 1, 480}, {1, INT64_MAX, 800}}) {
    PanelResult p = at("Errors", "single", 0, 0, c.w, c.h, &r);
    std::string svg = PanelSVG(nullptr, nullptr, 800, p);
    std::string head = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"800\" height=\"" + std::to_string(c.want) + "\"";
    EXPECT_EQ(svg.substr(0, head.size()), head) << c.w << "x" << c.h;
    // The panel's frame lies 4 units inside the image on every side, half the SVG gap of 8, hence
    // 792 and the height minus 8.
    std::string frame = "<rect x=\"4\" y=\"4\" width=\"792\" height=\"" + std::to_string(c.want - 8) + "\"";
    EXPECT_NE(svg.find(frame), std::string::npos) << c.w << "x" << c.h;
    EXPECT_EQ(testkit::checkSVG(svg), "");
  }
}

// Without panels the PDF still has one page with its header and page number. The SVG is margins
// and header only: 2 x 16 + 44 = 76 high.
TEST(Dashboard, NoPanels) {
  std::string pdf = DashboardPDF("Empty board", "Last 24 hours", {}, nullptr, nullptr);
  EXPECT_EQ(testkit::checkPDF(pdf), "");
  EXPECT_EQ(testkit::pdfPages(pdf), 1);
  std::string text = testkit::pdfText(pdf);
  EXPECT_NE(text.find("Empty board"), std::string::npos);
  EXPECT_NE(text.find("Last 24 hours"), std::string::npos);
  EXPECT_NE(text.find("Page 1 of 1"), std::string::npos);
  std::string svg = DashboardSVG("Empty board", "Last 24 hours", {}, nullptr, nullptr);
  EXPECT_EQ(svg.substr(0, 64), R"(<svg xmlns="http://www.w3.org/2000/svg" width="1200" height="76")");
  EXPECT_EQ(testkit::checkSVG(svg), "");
}

TEST(Dashboard, ManyPanelsDrawEveryPageAndBox) {
  Result r;
  r.Columns = {"n"};
  r.Rows = {Row{{"n", Cell(4.0)}}};
  struct Case {
    std::string name;
    int64_t step;  // rows between panels
    int64_t h;
    int pages;
  };
  // Expected pages for 60 panels: all in row 0 share one page; 200 rows apart, each opens its own;
  // one row apart but 200 rows tall, each runs past the page of the one before and opens another;
  // one row apart and one row tall, 14 fit on a page, so 60 panels need four full pages and a
  // fifth with 4.
  for (const auto& c : std::vector<Case>{{"one place", 0, 200, 1}, {"one a page", 200, 200, 60},
                                         {"taller than the rest of the page", 1, 200, 60}, {"one a row", 1, 1, 5}}) {
    std::vector<PanelResult> ps;
    for (int i = 0; i < 60; i++) {
      char t[8];
      std::snprintf(t, sizeof t, "P%02d", i);
      // The column cycles through 0 to 5 and the width shrinks with it, so each panel ends exactly
      // at column 12.
      ps.push_back(at(t, "single", i % 6, c.step * i, 12 - i % 6, c.h, &r));
    }
    std::string pdf = DashboardPDF("Sixty", "", ps, nullptr, nullptr);
    ASSERT_EQ(testkit::checkPDF(pdf), "") << c.name;
    EXPECT_EQ(testkit::pdfPages(pdf), c.pages) << c.name;
    std::string plain = testkit::plainPDF(pdf);
    for (int i = 0; i < 60; i++) {
      char t[12];
      std::snprintf(t, sizeof t, "(P%02d)", i);
      // Exactly one hit proves that a panel is neither lost at a page break nor drawn on two
      // pages. The parentheses are those of a PDF string literal, so the whole title must match.
      EXPECT_EQ(count(plain, t), 1u) << c.name << " " << t;
    }
    std::string last = "(Page " + std::to_string(c.pages) + " of " + std::to_string(c.pages) + ")";
    EXPECT_EQ(count(plain, last), 1u) << c.name;
    std::string svg = DashboardSVG("Sixty", "", ps, nullptr, nullptr);
    // Only panel titles start a text element with P here; the dashboard's own title starts with S.
    EXPECT_EQ(count(svg, ">P"), 60u) << c.name;
    // rsvg-convert draws at most 32767 pixels high.
    if (c.pages < 60) {
      EXPECT_EQ(testkit::checkSVG(svg), "") << c.name;
    }
  }
}

// Sums such as row plus height would overflow int64_t with these values if added directly. Sorted
// by row the panels start at INT64_MIN, 3 and INT64_MAX, far more than a page apart, which makes
// three pages. Negative and zero sizes must still give a drawable box.
TEST(Dashboard, ExtremeLayoutsStillMakeValidFiles) {
  Result r;
  r.Columns = {"n"};
  r.Rows = {Row{{"n", Cell(4.0)}}};
  std::vector<PanelResult> ps = {at("Low", "single", INT64_MIN, INT64_MIN, INT64_MAX, INT64_MAX, &r),
                                 at("High", "single", INT64_MAX, INT64_MAX, -5, INT64_MAX, &r),
                                 at("Zero", "single", 0, 3, 0, 0, &r)};
  std::string pdf = DashboardPDF("Odd", "", ps, nullptr, nullptr);
  EXPECT_EQ(testkit::checkPDF(pdf), "");
  EXPECT_EQ(testkit::pdfPages(pdf), 3);  // each opens a page
  EXPECT_EQ(testkit::checkSVG(PanelSVG(nullptr, nullptr, 800, ps[0])), "");
}

// The fixed results of a dashboard with every panel type.
struct Board {
  Result lines, bars, pie, table, single, gauge, events, scatter, heatmap, map;
  std::vector<PanelResult> panels;
  std::shared_ptr<const panel::World> world;

  Board() {
    // All values come from a fixed start time and plain arithmetic on the loop index, never from
    // the clock or a random source, because the drawings are compared with stored files. The 12
    // points of `lines` run from 08:00 to 09:50, inside the range that the subtitle names.
    absl::Time t0 = *base::ParseRFC3339("2026-03-02T08:00:00Z");
    lines.Columns = {"_time", "web", "api"};
    for (int i = 0; i < 12; i++)
      lines.Rows.push_back({{"_time", Cell(t0 + absl::Minutes(10 * i))}, {"web", Cell(double(20 + (i * 7) % 11))},
                            {"api", Cell(double(5 + (i * 3) % 5))}});
    bars.Columns = {"status", "count"};
    for (auto [s, n] : std::vector<std::pair<const char*, int64_t>>{{"200", 940}, {"301", 55}, {"404", 120}, {"500", 12}})
      bars.Rows.push_back({{"status", Cell(s)}, {"count", Cell(n)}});
    pie.Columns = {"browser", "users"};
    for (auto [s, n] : std::vector<std::pair<const char*, double>>{{"Firefox", 30}, {"Chrome", 55}, {"Safari", 15}})
      pie.Rows.push_back({{"browser", Cell(s)}, {"users", Cell(n)}});
    table.Columns = {"host", "errors", "last"};
    for (int i = 0; i < 8; i++)
      table.Rows.push_back({{"host", Cell("web-" + std::to_string(i))}, {"errors", Cell(int64_t{100 - i * 9})},
                            {"last", Cell(t0 + absl::Minutes(i))}});
    single.Columns = {"errors"};
    single.Rows = {Row{{"errors", Cell(int64_t{42})}}};
    gauge.Columns = {"load"};
    gauge.Rows = {Row{{"load", Cell(67.5)}}};
    events.Columns = {"_time", "_raw"};
    events.Events = true;
    // 50 rows, 37 seconds apart, give the tall events panel plenty of lines to cut.
    for (int i = 0; i < 50; i++)
      events.Rows.push_back({{"_time", Cell(t0 + absl::Seconds(37 * i))},
                             {"_raw", Cell("sshd[" + std::to_string(1000 + i) + "]: Failed password for root from 10.0.0." +
                                           std::to_string(i))}});
    scatter.Columns = {"size", "ms"};
    for (int i = 0; i < 20; i++)
      scatter.Rows.push_back({{"size", Cell(double(i * 50))}, {"ms", Cell(double((i * i) % 37))}});
    heatmap.Columns = {"day", "hour", "n"};
    for (int d = 0; d < 5; d++)
      for (int h = 0; h < 6; h++)
        heatmap.Rows.push_back({{"day", Cell("d" + std::to_string(d))}, {"hour", Cell("h" + std::to_string(h))},
                                {"n", Cell(double((d * 7 + h * 3) % 10))}});
    map.Columns = {"country", "visits"};
    // Narnia is no country on the map, so it must appear in the panel's note about unplaced names,
    // which EveryPanelType looks for.
    for (auto [s, n] : std::vector<std::pair<const char*, double>>{
             {"USA", 120}, {"Germany", 60}, {"Brazil", 30}, {"Japan", 45}, {"Narnia", 3}})
      map.Rows.push_back({{"country", Cell(s)}, {"visits", Cell(n)}});

    // No two panels overlap; the events panel runs down rows 0 to 19 and
    // is cut at the foot of page 1, the map opens page 2 at row 10.
    panels = {
        at("Recent failures", "events", 0, 0, 3, 20, &events),
        at("Requests", "line", 3, 0, 5, 3, &lines),
        at("Traffic", "area", 8, 0, 4, 3, &lines, R"({"stacked":true})"),
        at("Status codes", "bar", 3, 3, 3, 3, &bars),
        at("Browsers", "pie", 6, 3, 3, 3, &pie),
        at("Errors", "single", 9, 3, 3, 3, &single),
        at("Load", "gauge", 3, 6, 3, 4, &gauge),
        at("Top hosts", "table", 6, 6, 6, 4, &table),
        at("Latency by size", "scatter", 3, 10, 4, 2, &scatter),
        at("Visitors", "map", 7, 10, 5, 5, &map),
        at("Activity", "heatmap", 3, 12, 4, 4, &heatmap),
        at("Broken search", "line", 3, 16, 9, 3, nullptr),
    };
    // "Broken search" has to stay the last entry, since the error is attached to back(). It has no
    // result, so only this message can be drawn.
    panels.back().Err = "the search failed: unknown field \"usr\"";
    auto w = panel::LoadWorld(readAll(testutil::SourcePath("internal/web/vendor/world-110m.json")));
    // A constructor cannot use gtest's ASSERT macros, as they return from the function, so a map
    // that fails to load throws and fails the test that way.
    if (!w) throw std::runtime_error(w.error().message());
    world = *w;
  }
};

const std::filesystem::path& testdata() {
  static const auto dir = testutil::SourcePath("internal/render/report") / "testdata";
  return dir;
}

TEST(Dashboard, EveryPanelType) {
  Board b;
  absl::TimeZone utc = absl::UTCTimeZone();
  const std::string title = "Operations overview", subtitle = "2026-03-02 08:00 to 10:00 UTC, made by ann";
  std::string pdf = DashboardPDF(title, subtitle, b.panels, &utc, b.world.get());
  ASSERT_EQ(testkit::checkPDF(pdf), "");
  auto texts = pageTexts(pdf);
  // The size is asserted, not just expected, because the lines below index both pages.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find(title), std::string::npos);
  EXPECT_NE(texts[0].find(subtitle), std::string::npos);
  EXPECT_NE(texts[0].find("Page 1 of 2"), std::string::npos);
  // Later pages carry the small title only.
  EXPECT_NE(texts[1].find(title), std::string::npos);
  EXPECT_EQ(texts[1].find(subtitle), std::string::npos);
  EXPECT_NE(texts[1].find("Page 2 of 2"), std::string::npos);
  for (const auto& p : b.panels) {
    // Visitors covers rows 10 to 14 and does not fit on page 1, so it opens page 2. Activity at
    // row 12 and the broken panel at row 16 sort after it and follow. The scatter panel also
    // starts at row 10 but sorts first by column and ends at row 12, so it stays on page 1.
    bool second = p.Panel.Title == "Visitors" || p.Panel.Title == "Activity" || p.Panel.Title == "Broken search";
    EXPECT_NE(texts[second ? 1 : 0].find(p.Panel.Title), std::string::npos) << p.Panel.Title;
  }
  EXPECT_NE(texts[1].find("Not on the map: Narnia"), std::string::npos);
  EXPECT_NE(texts[1].find("the search failed"), std::string::npos);

  auto pngs = testkit::renderPDFPages(pdf, 50);
  ASSERT_EQ(pngs.size(), 2u);
  for (size_t i = 0; i < pngs.size(); i++)
    EXPECT_EQ(testkit::matchGolden(testdata() / ("dashboard-" + std::to_string(i + 1) + ".png"), pngs[i]), "");

  std::string svg = DashboardSVG(title, subtitle, b.panels, &utc, b.world.get());
  ASSERT_EQ(testkit::checkSVG(svg), "");
  // Rows 0 to 20: 2 x 16 + 44 + 20 x 56.
  EXPECT_EQ(svg.substr(0, 66), R"(<svg xmlns="http://www.w3.org/2000/svg" width="1200" height="1196")");
  auto golden = testdata() / "dashboard.svg";
  // With the variable set to 1 the golden file is rewritten first. The temporary stream closes at
  // the end of the statement, so the comparison below reads the new file and passes; check the
  // changed file by eye before keeping it.
  if (const char* u = std::getenv("ORVANEL_UPDATE_GOLDEN"); u && std::string_view(u) == "1")
    std::ofstream(golden, std::ios::binary) << svg;
  EXPECT_EQ(readAll(golden), svg) << "golden dashboard.svg differs";
}

}  // namespace
}  // namespace orvanel::render::report
