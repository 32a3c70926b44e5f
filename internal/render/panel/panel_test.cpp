/*
 * Draws panels from small in-memory search results and compares the output with expected texts,
 * element counts and stored golden drawings. Helpers build a Result, a PanelResult points to it,
 * and DrawPanel paints it on an SVG or PDF canvas whose bytes the testkit then checks. A table of
 * cases runs through one parameterised test; separate tests cover a canvas that throws midway,
 * malformed results, cell texts, option reading and the two ways to convert outside data into a
 * Result. PanelResult holds the address of its Result, so the data must outlive the drawing.
 */
#include "internal/render/panel/drawer.h"
#include "internal/render/panel/convert.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "internal/base/zone.h"
#include "internal/json/json.h"
#include "internal/render/pdf/pdf.h"
#include "internal/render/svg/svg.h"
#include "internal/render/testkit/testkit.h"
#include "internal/testutil/testutil.h"

namespace orvanel::render::panel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// The panel fills the whole page, and expected counts depend on this size: at 240 high a table
// shows 16 rows and an event list 18. Changing either number also invalidates the golden drawings.
constexpr double W = 400, H = 240;

// The text in opts must be valid JSON, because the parse result is dereferenced directly. An empty
// opts leaves Options as default-constructed.
dashboard::Panel P(std::string type, std::string title = "", std::string_view opts = "") {
  dashboard::Panel p;
  p.Type = std::move(type);
  p.Title = std::move(title);
  if (!opts.empty()) p.Options.Value = *json::Parse(opts);
  return p;
}

absl::Time T(std::string_view rfc) { return *base::ParseRFC3339(rfc); }

// A timechart: n buckets of step seconds from start, one column per series.
Result timechart(std::string_view start, int64_t step, int n, std::vector<std::string> series,
                 const std::function<Cell(int, int)>& cell) {
  // Every series gets an entry in every row, so an empty Cell from the callback is stored as a
  // present null. A case that needs a missing key uses table() with std::nullopt or erases the key
  // afterwards.
  Result r;
  r.Columns.push_back("_time");
  for (auto& s : series) r.Columns.push_back(s);
  absl::Time t0 = T(start);
  for (int i = 0; i < n; i++) {
    Row row;
    // Times are stored as RFC 3339 text rather than as absl::Time, so the charts have to parse
    // them. With a step of 3600 the row at i = 3 lies three hours after start.
    row["_time"] = Cell(base::FormatRFC3339(t0 + absl::Seconds(step * i)));
    for (size_t j = 0; j < series.size(); j++) {
      Cell c = cell(i, static_cast<int>(j));
      row[series[j]] = c;
    }
    r.Rows.push_back(std::move(row));
  }
  return r;
}

// Rows from columns and cells in column order; an empty optional is an absent cell.
Result table(std::vector<std::string> cols, const std::vector<std::vector<std::optional<Cell>>>& rows) {
  Result r;
  r.Columns = cols;
  for (const auto& cells : rows) {
    Row row;
    // The loop stops at the shorter of the two lists, so a short row leaves its last columns
    // absent instead of null.
    for (size_t i = 0; i < cols.size() && i < cells.size(); i++)
      if (cells[i]) row[cols[i]] = *cells[i];
    r.Rows.push_back(std::move(row));
  }
  return r;
}

// A null loc draws in UTC, as the expected labels of the cases without a zone show.
std::string svgOf(const PanelResult& p, const absl::TimeZone* loc = nullptr) {
  SVG img(W, H);
  DrawPanel(img, loc, nullptr, 0, 0, W, H, p);
  return img.Bytes();
}

// Takes the same box and arguments as svgOf, so a case is laid out identically for both writers.
std::string pdfOf(const PanelResult& p, const absl::TimeZone* loc = nullptr) {
  PDF pdf(W, H);
  pdf.AddPage();
  DrawPanel(pdf, loc, nullptr, 0, 0, W, H, p);
  return pdf.Bytes();
}

size_t count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  // Moves on by one character after a hit, so overlapping matches count too: "aa" is found twice
  // in "aaa".
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compares with the golden file byte for byte; ORVANEL_UPDATE_GOLDEN=1
// rewrites it and its PNG.
void golden(std::string_view name, const std::string& svg) {
  auto dir = testutil::SourcePath("internal/render/panel") / "testdata";
  auto file = dir / (std::string(name) + ".svg");
  // The exact value 1 switches to rewriting; with any other value the drawing is compared as
  // usual.
  if (const char* u = std::getenv("ORVANEL_UPDATE_GOLDEN"); u && std::string_view(u) == "1") {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // rsvg-convert reads the file.
    std::ofstream(file, std::ios::binary) << svg;
    auto r = testkit::sh("rsvg-convert -o '" + (dir / (std::string(name) + ".png")).string() + "' '" +
                         file.string() + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    return;
  }
  // A missing golden file is a failure, so a new case needs one run in update mode. The ASSERT
  // leaves just this helper, and the calling test still goes on to its PDF checks.
  ASSERT_TRUE(std::filesystem::exists(file)) << file;
  EXPECT_EQ(readAll(file), svg) << "golden " << name << " differs";
}

// One run of the Golden test. The panel comes from a function because it is built when the test
// runs, after cases() has returned.
struct Case {
  std::string name;
  std::function<PanelResult()> make;
  std::vector<std::string> has;     // texts the SVG must hold
  std::vector<std::string> hasNot;  // texts it must not hold
  // Name handed to LoadNamedZone; an empty one means the panel is drawn with a null zone.
  std::string zone;
  // Further checks on the SVG for what a plain text search can't express, such as counts and
  // drawing order; may be empty.
  std::function<void(const std::string&)> check;
};

// Cell() in the list makes a present null, while std::nullopt leaves the column out of the row.
// Several cases depend on the difference.
std::vector<std::optional<Cell>> cells(std::initializer_list<std::optional<Cell>> l) { return l; }

// The results are static locals because the lambdas in make take their addresses and run after
// this function has returned. A plain local would leave the PanelResult with a dangling pointer.
std::vector<Case> cases() {
  std::vector<Case> out;
  auto add = [&](Case c) { out.push_back(std::move(c)); };
  // Exactly 1000 rows with Limited set, so the header must both group the thousands and add the
  // capped mark. The title of 80 wide letters in the same case has to be cut with an ellipsis.
  static Result r1000 = [] {
    Result r = table({"host", "count"}, {});
    for (int i = 0; i < 1000; i++) r.Rows.push_back({{"host", Cell("h" + std::to_string(i))}, {"count", Cell(int64_t{i})}});
    r.Limited = true;
    return r;
  }();
  static Result one = [] {
    Result r = table({"_time", "_raw"}, {cells({Cell("2026-01-05T10:00:00Z"), Cell("a line")})});
    r.Events = true;
    return r;
  }();
  static Result small = table({"host", "count"}, {cells({Cell("a"), Cell(int64_t{3})}), cells({Cell("b"), Cell(int64_t{5})})});
  static Result none = table({"host", "count"}, {});

  // Frame and header.
  add({"header_capped", [] { return PanelResult{P("table", std::string(80, 'W')), &r1000, ""}; },
       {"1,000 rows (capped)", "…"}});
  add({"header_one_event", [] { return PanelResult{P("events", "Logins"), &one, ""}; }, {">1 event<"}});
  // Without a title the header falls back to the type name.
  add({"header_no_title", [] { return PanelResult{P("bar"), &small, ""}; }, {">bar<", ">2 rows<"}});
  // An error replaces the body, so no category label may appear, yet the header still counts the
  // rows that did arrive.
  add({"header_error_rows", [] { return PanelResult{P("bar", "Errors"), &small, "the search failed"}; },
       {"the search failed", "#dc2626", ">2 rows<"}, {">a<"}});
  add({"header_empty", [] { return PanelResult{P("line", "Empty"), &none, ""}; },
       {"No results in this time range.", ">0 rows<"}});
  // An unknown type is drawn as a line chart; 1.4 is the stroke width of a series line, which
  // lines_gap counts as well.
  add({"header_unknown_type", [] { return PanelResult{P("sparkle", "Odd"), &small, ""}; }, {"stroke-width=\"1.4\""}});

  // Shape.
  static Result digits = table({"code", "count"}, {cells({Cell("200"), Cell(int64_t{7})}), cells({Cell("404"), Cell(uint32_t{2})}),
                                                   cells({Cell("500"), Cell(NumberText{"1.5"})})});
  // The codes are digits held as text and must stay categories on the axis. If they were read as
  // numbers, code would become a second series instead of the labels.
  add({"shape_digit_texts", [] { return PanelResult{P("bar", "Codes"), &digits, ""}; }, {">200<", ">404<", ">500<"}});
  static Result two = table({"host", "a", "b"}, {cells({Cell("x"), Cell(1.0), Cell(2.0)}), cells({Cell("y"), Cell(3.0), Cell(4.0)})});
  // The unknown name is dropped before colours are assigned, so b takes the first series colour
  // and the second one never appears.
  add({"shape_series_missing", [] { return PanelResult{P("bar", "Series", R"({"series":["nope","b"]})"), &two, ""}; },
       {"#2563eb"}, {"#16a34a"}});
  static Result badtime = [] {
    Result r = timechart("2026-01-05T00:00:00Z", 3600, 4, {"n"}, [](int i, int) { return Cell(double(i)); });
    // A single unreadable time among good ones must not lose its row; its raw text shows up as a
    // label.
    r.Rows[2]["_time"] = Cell("not a time");
    return r;
  }();
  add({"shape_bad_time", [] { return PanelResult{P("line", "Bad time"), &badtime, ""}; }, {">not a time<"}});
  static Result twelve = [] {
    std::vector<std::string> names;
    for (int j = 0; j < 12; j++) names.push_back("s" + std::to_string(j) + " a rather long series name");
    return timechart("2026-01-05T00:00:00Z", 600, 6, names, [](int i, int j) { return Cell(double(i + j)); });
  }();
  // Twelve long names don't fit in the legend, and the expected texts show that the last series
  // are kept and the first ones left out.
  add({"shape_legend_twelve", [] { return PanelResult{P("line", "Twelve"), &twelve, ""}; },
       {">s11 a rather", ">s10 a rather"}, {">s0 a rather", ">s1 a rather"}});

  // Lines and areas.
  auto span = [](int64_t step) {
    return timechart("2026-01-05T00:00:00Z", step, 7, {"n"}, [](int i, int) { return Cell(double(i * i)); });
  };
  // Seven buckets have six steps between them: 6 x 1 h is 6 h, 6 x 5 h is 30 h and 6 x 28 h is 7
  // days. The three lengths call for three label forms: time, date with time, and date alone. The
  // expected texts are the start, middle and end of the axis.
  static Result s6h = span(3600), s30h = span(5 * 3600), s7d = span(86400 + 4 * 3600);
  add({"lines_6h", [] { return PanelResult{P("line", "6h"), &s6h, ""}; }, {">00:00<", ">03:00<", ">06:00<"}});
  add({"lines_30h", [] { return PanelResult{P("line", "30h"), &s30h, ""}; }, {">01-05 00:00<", ">01-05 15:00<", ">01-06 06:00<"}});
  add({"lines_7d", [] { return PanelResult{P("line", "7d"), &s7d, ""}; }, {">01-05<", ">01-08<", ">01-12<"}});
  // Same data as lines_6h, so nothing but the labels may move: one hour for Berlin in January,
  // five and a half for Kolkata.
  add({"lines_berlin", [] { return PanelResult{P("line", "Berlin"), &s6h, ""}; }, {">01:00<", ">04:00<", ">07:00<"}, {}, "Europe/Berlin"});
  add({"lines_kolkata", [] { return PanelResult{P("line", "Kolkata"), &s6h, ""}; }, {">05:30<", ">08:30<", ">11:30<"}, {}, "Asia/Kolkata"});
  // The clocks go forward at 01:00 UTC on 2026-03-29 in Berlin.
  static Result dst = timechart("2026-03-28T22:00:00Z", 1800, 9, {"n"}, [](int i, int) { return Cell(double(i)); });
  add({"lines_dst", [] { return PanelResult{P("line", "Clock change"), &dst, ""}; }, {">23:00<", ">01:00<", ">04:00<"}, {}, "Europe/Berlin"});
  static Result oneRow = timechart("2026-01-05T00:00:00Z", 60, 1, {"n"}, [](int, int) { return Cell(5.0); });
  // A lone point can't form a line, so it is drawn as a dot of radius 1.6. Start, middle and end
  // of the axis are the same instant, hence three equal labels.
  add({"lines_one_row", [] { return PanelResult{P("line", "One"), &oneRow, ""}; }, {"r=\"1.6\""},
       {}, "", [](const std::string& s) { EXPECT_EQ(count(s, ">00:00<"), 3u); }});
  // The first and last rows change places, so the times descend. No text is expected; the tool
  // checks and the golden file decide.
  static Result backwards = [] {
    Result r = timechart("2026-01-05T00:00:00Z", 600, 3, {"n"}, [](int i, int) { return Cell(double(i)); });
    std::swap(r.Rows[0], r.Rows[2]);
    return r;
  }();
  add({"lines_backwards", [] { return PanelResult{P("line", "Backwards"), &backwards, ""}; }});
  // Nulls at 2 and 4 split the series into the runs 0-1, 3 and 5-6. Two of them are lines, which
  // gives the two strokes counted below, and the single point 3 becomes a dot.
  static Result gap = timechart("2026-01-05T00:00:00Z", 600, 7, {"n"}, [](int i, int) {
    return (i == 2 || i == 4) ? Cell() : Cell(double(i));
  });
  add({"lines_gap", [] { return PanelResult{P("line", "Gap"), &gap, ""}; }, {"r=\"1.6\""},
       {}, "", [](const std::string& s) { EXPECT_EQ(count(s, "stroke-width=\"1.4\""), 2u); }});
  static Result stack = timechart("2026-01-05T00:00:00Z", 600, 6, {"a", "b", "c"}, [](int i, int j) { return Cell(double(1 + i + j)); });
  add({"area_stacked", [] { return PanelResult{P("area", "Stacked", R"({"stacked":true})"), &stack, ""}; },
       {}, {}, "", [](const std::string& s) {
         // The first series is drawn last, so it lies on top.
         EXPECT_LT(s.rfind("#16a34a"), s.rfind("#2563eb"));
       }});
  // Values run from 900 to 1,000. With zero set to false the axis may start at 900; the area case
  // leaves the option out and must include 0.
  static Result high = timechart("2026-01-05T00:00:00Z", 600, 6, {"n"}, [](int i, int) { return Cell(900.0 + 20 * i); });
  add({"lines_nozero", [] { return PanelResult{P("line", "No zero", R"({"zero":false})"), &high, ""}; }, {">900<", ">1,000<"}, {">0<"}});
  add({"area_zero", [] { return PanelResult{P("area", "Zero"), &high, ""}; }, {">0<"}});

  // Bars.
  static Result hundred = [] {
    Result r = table({"host", "n"}, {});
    for (int i = 0; i < 100; i++) r.Rows.push_back({{"host", Cell("host" + std::to_string(i))}, {"n", Cell(int64_t{i + 1})}});
    return r;
  }();
  // A bar chart stops at 40 categories here, so the last one drawn is host39 and exactly 40
  // rectangles carry the first series colour.
  add({"bars_100", [] { return PanelResult{P("bar", "Hundred"), &hundred, ""}; }, {}, {"host40<"},
       "", [](const std::string& s) { EXPECT_EQ(count(s, "fill=\"#2563eb\""), 40u); }});
  // One value is null and the other is absent. With nothing to scale by, the axis must still show
  // 0 and 1.
  static Result empties = table({"host", "n"}, {cells({Cell("a"), Cell()}), cells({Cell("b"), std::nullopt})});
  add({"bars_empty", [] { return PanelResult{P("bar", "Empty values"), &empties, ""}; }, {">0<", ">1<"}});
  // The negative value in row y puts bars on both sides of zero, and the third series brings in
  // the third palette colour.
  static Result three = table({"host", "a", "b", "c"}, {cells({Cell("x"), Cell(1.0), Cell(2.0), Cell(3.0)}),
                                                      cells({Cell("y"), Cell(-1.0), Cell(2.5), Cell(1.0)})});
  add({"bars_three", [] { return PanelResult{P("bar", "Three"), &three, ""}; }, {"#d97706"}});
  add({"hbars_labels", [] { return PanelResult{P("bar", "Horizontal", R"({"horizontal":true,"labels":true,"unit":"ms"})"), &three, ""}; },
       {">2.5 ms<"}});
  // Stacking suppresses the value labels even though labels is true.
  add({"hbars_stacked", [] { return PanelResult{P("bar", "Horizontal stacked", R"({"horizontal":true,"labels":true,"stacked":true})"), &three, ""}; },
       {}, {">2.5<", ">1<"}});

  // Pie.
  static Result fifteen = [] {
    Result r = table({"user", "n"}, {});
    for (int i = 0; i < 15; i++) r.Rows.push_back({{"user", Cell("user" + std::to_string(i))}, {"n", Cell(int64_t{15 - i})}});
    return r;
  }();
  add({"pie_15", [] { return PanelResult{P("pie", "Fifteen"), &fifteen, ""}; }, {">other<", ">120<", "> 12.5%<"},
       {}, "", [](const std::string& s) { EXPECT_EQ(count(s, "%<"), 11u); }});
  // The -3 counts as 0, so the total is 10 and the two fives get 50% each. The third slice keeps
  // the third colour although the second has no wedge, because colours follow the row index.
  static Result negative = table({"user", "n"}, {cells({Cell("a"), Cell(5.0)}), cells({Cell("b"), Cell(-3.0)}), cells({Cell("c"), Cell(5.0)})});
  add({"pie_negative", [] { return PanelResult{P("pie", "Negative"), &negative, ""}; }, {"> 0.0%<", "> 50.0%<", "#d97706"}});
  static Result zeros = table({"user", "n"}, {cells({Cell("a"), Cell(0.0)}), cells({Cell("b"), Cell(int64_t{0})})});
  add({"pie_zero", [] { return PanelResult{P("pie", "Zeros"), &zeros, ""}; }, {">0<"}, {"%<"}});
  add({"pie_nodonut", [] { return PanelResult{P("pie", "Full", R"({"donut":false})"), &negative, ""}; }, {}, {">10<"}});
  // With text alone there is no series, so the pie throws and DrawPanel turns the message into a
  // note in the panel.
  static Result words = table({"user"}, {cells({Cell("a")}), cells({Cell("b")})});
  add({"pie_no_series", [] { return PanelResult{P("pie", "Words"), &words, ""}; }, {"cannot draw: a pie needs a numeric column"}});

  // Table.
  static Result five = [] {
    Result r = table({"host", "status", "bytes"}, {});
    for (int i = 0; i < 500; i++)
      r.Rows.push_back({{"host", Cell("web-" + std::to_string(i))}, {"status", Cell("ok")}, {"bytes", Cell(int64_t{i * 1000})}});
    return r;
  }();
  add({"table_500", [] { return PanelResult{P("table", "Five hundred"), &five, ""}; }, {"First 16 of 500 rows.", "text-anchor=\"end\""}});
  static Result wide = [] {
    Result r = table({"message", "detail", "n"}, {});
    for (int i = 0; i < 5; i++)
      r.Rows.push_back({{"message", Cell(std::string(60, 'm') + std::to_string(i))},
                        {"detail", Cell(std::string(50, 'd'))},
                        {"n", Cell(double(i) * 1234.5)}});
    // An erased key prints as null, the same as a null cell. The list in the next row prints its
    // items without the outer brackets.
    r.Rows[1].erase("detail");
    r.Rows[2]["detail"] = Cell::List({Cell("x"), Cell(int64_t{2}), Cell()});
    return r;
  }();
  add({"table_narrow", [] { return PanelResult{P("table", "Narrow"), &wide, ""}; }, {"…", ">null<", ">x, 2, null<", ">1,23…<"}});

  // Single value and gauge.
  static Result b3 = timechart("2026-01-05T00:00:00Z", 600, 3, {"n"}, [](int i, int) { return Cell(double(10 * (i + 1))); });
  static Result b2 = timechart("2026-01-05T00:00:00Z", 600, 2, {"n"}, [](int i, int) { return Cell(double(10 * (i + 1))); });
  add({"single_three", [] { return PanelResult{P("single", "Three"), &b3, ""}; }, {">20<", ">n<"}});
  add({"single_two", [] { return PanelResult{P("single", "Two"), &b2, ""}; }, {">20<"}});
  add({"single_incomplete", [] { return PanelResult{P("single", "Last", R"({"complete":false,"unit":"ms","label":"Latency"})"), &b3, ""}; },
       {">30 ms<", ">Latency<"}});
  // These results have no time column, so the single value and the gauge read the first row.
  auto v = [](double x) { return table({"n"}, {cells({Cell(x)})}); };
  static Result v79 = v(79), v80 = v(80), v95 = v(95), v25 = v(25), v20 = v(20), v5 = v(5), v250 = v(250), vm5 = v(-5), v150 = v(150);
  // Limits are inclusive: 79 is green, 80 is amber, 95 is red.
  const char* th = R"({"warn":80,"bad":90})";
  // Inverted limits are reached from above, so 25 is green, 20 is amber and 5 is red.
  const char* inv = R"({"warn":20,"bad":10,"invert":true})";
  add({"single_79", [th] { return PanelResult{P("single", "", th), &v79, ""}; }, {"#16a34a"}});
  add({"single_80", [th] { return PanelResult{P("single", "", th), &v80, ""}; }, {"#d97706"}});
  // The search text runs into the next attribute, which ties the red to a text element and not
  // just to some shape.
  add({"single_95", [th] { return PanelResult{P("single", "", th), &v95, ""}; }, {"#dc2626\" text-anchor"}});
  add({"single_inv_25", [inv] { return PanelResult{P("single", "", inv), &v25, ""}; }, {"#16a34a"}});
  add({"single_inv_20", [inv] { return PanelResult{P("single", "", inv), &v20, ""}; }, {"#d97706"}});
  add({"single_inv_5", [inv] { return PanelResult{P("single", "", inv), &v5, ""}; }, {"#dc2626\" text-anchor"}});
  static Result textCell = table({"n"}, {cells({Cell("busy")})});
  // The value option forces a text column. With no number to show the panel prints a dash and
  // leaves out the caption as well.
  add({"single_text", [] { return PanelResult{P("single", "Text", R"({"value":"n"})"), &textCell, ""}; }, {">—<"}, {">n<"}});
  // Without a max option the scale grows to 1.2 times the value: 1.2 x 250 = 300.
  add({"gauge_250", [] { return PanelResult{P("gauge", "250"), &v250, ""}; }, {">300<", ">250<"}});
  add({"gauge_below", [] { return PanelResult{P("gauge", "Below", R"({"min":0,"max":100})"), &vm5, ""}; },
       {}, {}, "", [](const std::string& s) { EXPECT_EQ(count(s, "<path"), 2u); }});  // rule and track
  // The third path is the value arc, clamped to the full sweep while the text still says 150.
  add({"gauge_above", [] { return PanelResult{P("gauge", "Above", R"({"max":100})"), &v150, ""}; }, {">150<", ">100<"},
       {}, "", [](const std::string& s) { EXPECT_EQ(count(s, "<path"), 3u); }});

  // Events.
  static Result eighty = [] {
    Result r = table({"_time", "_raw", "user"}, {});
    r.Events = true;
    for (int i = 0; i < 80; i++) {
      // 37 and 80 share no factor, so k takes each minute from 0 to 79 once, starting 0, 37, 74,
      // 31. The newest event is k = 79, which is 01:19. Asking for 60 rows doesn't help, because
      // the height holds 18.
      int k = (i * 37) % 80;  // any order
      r.Rows.push_back({{"_time", Cell(T("2026-01-05T00:00:00Z") + absl::Minutes(k))},
                        {"_raw", Cell("event  number\n" + std::to_string(k))},
                        {"user", Cell("u" + std::to_string(k))}});
    }
    return r;
  }();
  add({"events_80", [] { return PanelResult{P("events", "Eighty", R"({"rows":60})"), &eighty, ""}; },
       {"Newest 18 of 80 events.", "event number 79", "2026-01-05 01:19:00"}});
  // Names in the list are trimmed and the empty one between the commas is skipped.
  add({"events_fields", [] { return PanelResult{P("events", "Fields", R"({"fields":" user, ,_raw "})"), &eighty, ""}; },
       {"user=u79"}});
  static Result pairs = [] {
    // Without a _raw column the event line is built from name=value pairs. An absent field still
    // prints as null, and an unreadable time doesn't drop the event.
    Result r = table({"_time", "user", "n"}, {cells({Cell("2026-01-05 10:00:00.250"), Cell("ann"), Cell(int64_t{3})}),
                                              cells({Cell("garbage"), Cell("bob"), std::nullopt})});
    r.Events = true;
    return r;
  }();
  add({"events_pairs", [] { return PanelResult{P("events", "Pairs"), &pairs, ""}; }, {"user=ann n=3", "user=bob n=null", "2026-01-05 10:00:00"}});

  // Scatter and heatmap.
  static Result oneNum = table({"host", "n"}, {cells({Cell("a"), Cell(1.0)})});
  add({"scatter_one", [] { return PanelResult{P("scatter", "One"), &oneNum, ""}; }, {"cannot draw: a scatter needs two numeric columns"}});
  static Result groups = [] {
    Result r = table({"kind", "x", "y", "size"}, {});
    const char* k[3] = {"red", "green", "blue"};
    for (int i = 0; i < 12; i++)
      r.Rows.push_back({{"kind", Cell(k[i % 3])}, {"x", Cell(double(i))}, {"y", Cell(double(i * i % 7))}, {"size", Cell(double(i))}});
    return r;
  }();
  add({"scatter_groups", [] { return PanelResult{P("scatter", "Groups", R"({"size":"size"})"), &groups, ""}; },
       {">red<", ">green<", ">blue<"}});
  static Result tcHeat = timechart("2026-01-05T00:00:00Z", 3600, 8, {"a", "b", "c"}, [](int i, int j) { return Cell(double(i * (j + 1))); });
  // Eight buckets times three series make 24 cells, counted by their white outline.
  add({"heatmap_wide", [] { return PanelResult{P("heatmap", "Wide", R"({"labels":true})"), &tcHeat, ""}; },
       {">a<", ">b<", ">c<"}, {}, "", [](const std::string& s) { EXPECT_EQ(count(s, "stroke=\"#ffffff\" stroke-width=\"0.6\""), 24u); }});
  // Two text keys and a number form a grid instead of series. The pair b, x has no row, so one of
  // the four cells is empty.
  static Result twoKey = table({"src", "dst", "count"}, {cells({Cell("a"), Cell("x"), Cell(int64_t{5})}),
                                                         cells({Cell("b"), Cell("y"), Cell(int64_t{2})}),
                                                         cells({Cell("a"), Cell("y"), Cell(int64_t{1})})});
  add({"heatmap_long", [] { return PanelResult{P("heatmap", "Long", R"({"labels":true})"), &twoKey, ""}; },
       {">x<", ">y<", ">a<", ">b<", ">5<"}});
  add({"map_not_loaded", [] { return PanelResult{P("map", "Map"), &twoKey, ""}; }, {"cannot draw: the world map is not loaded"}});

  // Non-finite cells and unbounded decimals.
  static Result infs = timechart("2026-01-05T00:00:00Z", 600, 5, {"a", "b"}, [](int i, int j) {
    return (i == 2) ? Cell(j ? -kInf : kInf) : Cell(double(i));
  });
  add({"inf_lines", [] { return PanelResult{P("line", "Inf"), &infs, ""}; }, {}, {"NaN", "nan"}});
  // An infinite value counts as 0, so b alone makes up the total and gets 100%.
  static Result infPie = table({"user", "n"}, {cells({Cell("a"), Cell(kInf)}), cells({Cell("b"), Cell(2.0)})});
  add({"inf_pie", [] { return PanelResult{P("pie", "Inf"), &infPie, ""}; }, {"> 100.0%<", "> 0.0%<"}, {"nan"}});
  static Result infGauge = v(kInf);
  add({"inf_gauge", [] { return PanelResult{P("gauge", "Inf"), &infGauge, ""}; }, {">—<"}});
  static Result third = v(1.0 / 3);
  // The decimals option is capped at 20, and that many digits are still too wide for the panel, so
  // the text ends in an ellipsis.
  add({"decimals_huge", [] { return PanelResult{P("single", "Decimals", R"({"decimals":1e9})"), &third, ""}; },
       {">0.3333333333333333…<"}});
  return out;
}

// GoogleTest picks this up to print the parameter; without it a failing case would be shown as raw
// bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Golden : public ::testing::TestWithParam<Case> {};

// Runs one case through both writers. The text and count checks read the SVG alone, since its
// labels can be searched as plain text; the PDF is verified by the testkit and by rendering it.
TEST_P(Golden, DrawsBothWriters) {
  const Case& c = GetParam();
  // Declared outside the if because loc points to it until the last drawing.
  absl::TimeZone tz;
  const absl::TimeZone* loc = nullptr;
  if (!c.zone.empty()) {
    ASSERT_TRUE(base::LoadNamedZone(c.zone, &tz)) << c.zone;
    loc = &tz;
  }
  PanelResult p = c.make();
  std::string svg = svgOf(p, loc);
  EXPECT_EQ(testkit::checkSVG(svg), "");
  EXPECT_LT(svg.size(), 100'000u);
  for (const auto& h : c.has) EXPECT_NE(svg.find(h), std::string::npos) << "missing " << h;
  for (const auto& h : c.hasNot) EXPECT_EQ(svg.find(h), std::string::npos) << "unexpected " << h;
  if (c.check) c.check(svg);
  golden(c.name, svg);
  std::string pdf = pdfOf(p, loc);
  EXPECT_EQ(testkit::checkPDF(pdf), "");
  EXPECT_LT(pdf.size(), 100'000u);
  EXPECT_EQ(testkit::renderPDF(pdf).w, static_cast<int>(W));
}

// Case names become test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Panels, Golden, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// A canvas that fails on its n-th drawing operation, once.
class Failing final : public Canvas {
 public:
  Failing(Canvas& c, int n) : c_(c), n_(n) {}
  void Circle(double x, double y, double r, std::string_view f, std::string_view s) override {
    tick();
    c_.Circle(x, y, r, f, s);
  }
  void Path(std::span<const Pt> p, bool closed, std::string_view f, std::string_view s, double w) override {
    tick();
    c_.Path(p, closed, f, s, w);
  }
  void Rect(double x, double y, double w, double h, std::string_view f, std::string_view s, double wd) override {
    tick();
    c_.Rect(x, y, w, h, f, s, wd);
  }
  void Text(double x, double y, std::string_view t, double sz, std::string_view col, Anchor a, Font f) override {
    tick();
    c_.Text(x, y, t, sz, col, a, f);
  }

 private:
  void tick() {
    // Compares with == and not >=, because DrawPanel draws the blank box and the note on this same
    // canvas after the failure.
    if (++ops_ == n_) throw std::runtime_error("the disk is full");
  }
  Canvas& c_;
  int n_, ops_ = 0;
};

TEST(DrawPanel, BodyFailingHalfwayLeavesBlankBoxAndNote) {
  static Result stack = timechart("2026-01-05T00:00:00Z", 600, 6, {"a", "b"}, [](int i, int) { return Cell(double(i)); });
  SVG img(W, H);
  // Eleven operations get through, enough for the chart to have left grid lines behind.
  Failing f(img, 12);
  DrawPanel(f, nullptr, nullptr, 0, 0, W, H, {P("line", "Halfway"), &stack, ""});
  std::string s = img.Bytes();
  // The blank box is drawn after the partial chart and before the note.
  size_t blank = s.find("<rect x=\"8\" y=\"27\" width=\"384\" height=\"207\" fill=\"#ffffff\"");
  ASSERT_NE(blank, std::string::npos) << s;
  // The first grid line lies before the blank box, which proves that part of the chart was really
  // drawn and then covered.
  EXPECT_GT(blank, s.find("#eceef2"));
  EXPECT_GT(s.find("cannot draw: the disk is full"), blank);
  EXPECT_EQ(testkit::checkSVG(s), "");
  golden("fail_halfway", s);
  // The next panel draws as usual.
  SVG next(W, H);
  // A fresh canvas and the same panel must give a complete chart, so a failure leaves no state
  // behind.
  DrawPanel(next, nullptr, nullptr, 0, 0, W, H, {P("line", "Halfway"), &stack, ""});
  EXPECT_EQ(next.Bytes().find("cannot draw"), std::string::npos);
}

// Crosses six malformed results with eleven panel types under extreme options. The requirement is
// a finished drawing of limited size, not a particular look.
TEST(DrawPanel, BadInputStillDraws) {
  std::vector<std::pair<std::string, Result>> inputs;
  inputs.push_back({"no columns", [] {
                      Result r;
                      r.Rows.resize(3);
                      return r;
                    }()});
  inputs.push_back({"rows lacking columns", table({"a", "b", "c"}, {cells({Cell(1.0)}), cells({}), cells({std::nullopt, Cell("x")})})});
  // The length 4 is passed explicitly so that the name keeps the zero byte and the letters after
  // it; a plain literal would end after n.
  inputs.push_back({"odd names", table({"", std::string("n\0ul", 4)}, {cells({Cell("v"), Cell(1.0)})})});
  inputs.push_back({"5,000 columns", [] {
                      Result r;
                      Row row;
                      for (int i = 0; i < 5000; i++) {
                        r.Columns.push_back("c" + std::to_string(i));
                        row[r.Columns.back()] = Cell(double(i));
                      }
                      r.Rows.push_back(row);
                      return r;
                    }()});
  inputs.push_back({"1 MB _raw", table({"_time", "_raw"}, {cells({Cell("2026-01-05T00:00:00Z"), Cell(std::string(1 << 20, 'x'))})})});
  // At 1e17 neighbouring doubles are 16 apart, so widening an empty value range by 1 would change
  // nothing.
  inputs.push_back({"constant 1e17", table({"n"}, {cells({Cell(1e17)}), cells({Cell(1e17)})})});
  const char* types[] = {"line", "area", "bar", "pie", "table", "single", "gauge", "events", "scatter", "heatmap", "map"};
  // Most of these numbers lie far outside the range of int and must be limited before any
  // conversion.
  const char* opts = R"({"zero":false,"rows":1e300,"limit":-1e300,"decimals":1e300,"min":-1e300,"max":1e300,"horizontal":false})";
  for (const auto& [name, res] : inputs)
    for (const char* t : types) {
      std::string s = svgOf({P(t, name, opts), &res, ""});
      EXPECT_NE(s.find("</svg>"), std::string::npos) << name << " " << t;
      EXPECT_LT(s.size(), 2'000'000u) << name << " " << t;
    }
  // One check by the tools is enough here.
  EXPECT_EQ(testkit::checkSVG(svgOf({P("table", "odd", opts), &inputs[2].second, ""})), "");
}

TEST(DrawPanel, DeepNestingPrintsItsJSON) {
  Cell c = Cell(int64_t{1});
  // The last step, i = 9999, is odd, so the outermost of the 10,000 levels is a list.
  for (int i = 0; i < 10000; i++) c = (i % 2) ? Cell::List({c}) : Cell::Object({{"k", c}});
  drawer d;
  Result r;
  d.res = &r;
  std::string t = d.text(c);
  // A list adds 2 characters, an object with key k adds 6 and the innermost 1 adds one: 10,000 +
  // 30,000 + 1 - 2 = 39,999.
  EXPECT_EQ(t.size(), 5000u * 2 + 5000u * 6 + 1 - 2);  // the outer list's brackets are dropped
  EXPECT_EQ(t.substr(0, 5), "{\"k\":");
}

// A table shows every row its height holds: the line that counts the rows
// left out takes room only when some are.
TEST(DrawPanel, ATableFillsItsHeight) {
  auto rows = [](int n) {
    Result r = table({"host", "n"}, {});
    for (int i = 0; i < n; i++) r.Rows.push_back({{"host", Cell("web-" + std::to_string(i))}, {"n", Cell(int64_t{i})}});
    return r;
  };
  // 160 points high: ten rows fit without the line, nine with it.
  auto draw = [](const Result& r) {
    SVG img(W, 160);
    DrawPanel(img, nullptr, nullptr, 0, 0, W, 160, PanelResult{P("table", "Hosts"), &r, ""});
    return img.Bytes();
  };
  // One row more forces the counting line in, and that line costs a row: eleven rows show nine, so
  // web-9, the tenth, disappears.
  Result ten = rows(10), eleven = rows(11);
  std::string all = draw(ten);
  EXPECT_NE(all.find(">web-9<"), std::string::npos) << all;
  EXPECT_EQ(all.find("First "), std::string::npos);
  std::string cut = draw(eleven);
  EXPECT_NE(cut.find(">First 9 of 11 rows.<"), std::string::npos) << cut;
  EXPECT_EQ(cut.find(">web-9<"), std::string::npos);
}

TEST(DrawPanel, CellTexts) {
  drawer d;
  Result r;
  d.res = &r;
  absl::TimeZone tz;
  ASSERT_TRUE(base::LoadNamedZone("Asia/Kolkata", &tz));
  d.loc = &tz;
  EXPECT_EQ(d.text(Cell()), "null");
  EXPECT_EQ(d.text(Cell::List({Cell("a"), Cell(int64_t{1234}), Cell(true)})), "a, 1,234, true");
  // Both notations are read as UTC and shifted by 5:30. A date that doesn't exist, such as 30
  // February, is not a time and prints unchanged.
  EXPECT_EQ(d.text(Cell("2026-01-05T00:00:00Z")), "2026-01-05 05:30:00");
  EXPECT_EQ(d.text(Cell("2026-01-05 00:00:00")), "2026-01-05 05:30:00");
  EXPECT_EQ(d.text(Cell("2026-02-30 00:00:00")), "2026-02-30 00:00:00");
  // Digits in a text cell stay as they are, while NumberText counts as a number and gets its
  // thousands grouped.
  EXPECT_EQ(d.text(Cell("12345")), "12345");
  EXPECT_EQ(d.text(Cell(NumberText{"12345.5"})), "12,345.5");
  EXPECT_EQ(d.text(Cell(kInf)), "—");
  EXPECT_EQ(d.text(Cell::Object({{"a", Cell(1.5)}, {"b", Cell("x\"")}})), R"({"a":1.5,"b":"x\""})");
  // A one-digit fraction is rejected while three digits are accepted.
  EXPECT_EQ(toTime(Cell("2026-01-05 00:00:00.1")), std::nullopt);
  EXPECT_EQ(toTime(Cell("2026-01-05 00:00:00.125")), T("2026-01-05T00:00:00.125Z"));
  EXPECT_EQ(toFloat(Cell("12")), std::nullopt);
  EXPECT_EQ(toFloat(Cell(uint64_t{7})), 7.0);
}

TEST(DrawPanel, OptionReaders) {
  auto opts = *json::Parse(R"({"a":" x ","f":"true","n":"  2.5 ","decimals":1e9,"neg":-3,"frac":2.7,"list":[1]})");
  drawer d;
  d.opts = &opts;
  EXPECT_EQ(d.str("a"), "x");
  // The option is the text "true", not a boolean, so flag() returns whichever default it is given.
  EXPECT_TRUE(d.flag("f", true));
  EXPECT_FALSE(d.flag("f", false));
  // Unlike flag(), number() does accept text, with spaces around it trimmed.
  EXPECT_EQ(d.number("n"), 2.5);
  EXPECT_EQ(d.number("list"), std::nullopt);
  EXPECT_EQ(d.decimals(), 20);
  opts.members().push_back({"decimals", json::Value(-3.0)});
  // whole() limits to plus or minus 2147483647 and cuts the fraction, so its result fits an int.
  EXPECT_EQ(whole(1e300), 2147483647);
  EXPECT_EQ(whole(-1e300), -2147483647);
  EXPECT_EQ(whole(2.7), 2);
}

}  // namespace
}  // namespace orvanel::render::panel

namespace orvanel::render::panel {
namespace {

// Builds the same two rows from a JSON answer and from executor rows and expects identical
// drawings, so both conversions must agree on times, numbers and flags.
TEST(Convert, AnswerAndRowsDrawTheSame) {
  auto answer = *json::Parse(R"({"events":false,"limited":true,"columns":["_time","host","n"],"rows":[
    {"_time":"2026-01-05T00:00:00Z","host":"a","n":3},
    {"_time":"2026-01-05T01:00:00Z","host":"b","n":4.5,"tags":["x",{"k":null}]}]})");
  Result a = FromAnswer(answer);
  ASSERT_EQ(a.Rows.size(), 2u);
  EXPECT_TRUE(a.Limited);
  EXPECT_EQ(toFloat(a.Rows[1].at("n")), 4.5);
  // Numbers from JSON are kept as NumberText, while executor rows hold native ones; the drawings
  // must not show the difference.
  EXPECT_TRUE(std::holds_alternative<NumberText>(a.Rows[0].at("n").v));
  std::vector<exec::Row> rows = {
      {{"_time", exec::Value(T("2026-01-05T00:00:00Z"))}, {"host", exec::Value("a")}, {"n", exec::Value(int64_t{3})}},
      {{"_time", exec::Value(T("2026-01-05T01:00:00Z"))}, {"host", exec::Value("b")}, {"n", exec::Value(4.5)},
       {"tags", exec::Value(exec::Value::List{exec::Value("x"), exec::Value(exec::Value::Map{{"k", exec::Value()}})})}}};
  Result b = FromRows({"_time", "host", "n"}, rows, false, true);
  drawer d;
  d.res = &b;
  // The field tags isn't among the columns, yet the row has to keep it.
  EXPECT_EQ(d.text(b.Rows[1].at("tags")), R"(x, {"k":null})");
  for (const char* t : {"line", "table", "single"}) {
    SVG x(W, H), y(W, H);
    DrawPanel(x, nullptr, nullptr, 0, 0, W, H, {P(t, "same"), &a, ""});
    DrawPanel(y, nullptr, nullptr, 0, 0, W, H, {P(t, "same"), &b, ""});
    EXPECT_EQ(x.Bytes(), y.Bytes()) << t;
  }
}

}  // namespace
}  // namespace orvanel::render::panel
