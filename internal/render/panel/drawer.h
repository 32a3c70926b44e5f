// Drawing one dashboard panel, with what its search gave, into a box of a
// Canvas: the frame and header, the notes for a failed or empty search, and
// one body per panel type (axis charts, pie, table, single value, gauge,
// event list, scatter, heatmap). The same call serves the dashboard pages
// and the single-panel images.
//
//   panel::Result res = ...;
//   panel::DrawPanel(svg, &zone, nullptr, 0, 0, 400, 240, {panel, &res, ""});
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <absl/time/time.h>

#include "internal/dashboard/dashboard.h"
#include "internal/render/canvas/canvas.h"

namespace orvanel::render::panel {

struct Cell;
using CellList = std::vector<Cell>;
using CellObject = std::vector<std::pair<std::string, Cell>>;

// A JSON number kept in its text form.
struct NumberText {
  std::string text;
};

// One value of a result row.
struct Cell {
  using Rep = std::variant<std::monostate, bool, int32_t, int64_t, uint32_t, uint64_t, float, double,
                           NumberText, std::string, absl::Time, std::shared_ptr<const CellList>,
                           std::shared_ptr<const CellObject>>;
  Rep v;

  Cell() = default;
  template <typename T>
    requires std::is_constructible_v<Rep, T>
  Cell(T x) : v(std::move(x)) {}  // NOLINT
  Cell(const char* s) : v(std::string(s)) {}  // NOLINT
  static Cell List(CellList l) { return Cell(std::make_shared<const CellList>(std::move(l))); }
  static Cell Object(CellObject o) { return Cell(std::make_shared<const CellObject>(std::move(o))); }
  bool is_null() const { return v.index() == 0; }
};

using Row = std::map<std::string, Cell, std::less<>>;

struct Result {
  std::vector<std::string> Columns;
  std::vector<Row> Rows;
  bool Events = false;
  bool Limited = false;
};

// The world map of map panels (world.h).
struct World;

struct PanelResult {
  dashboard::Panel Panel;
  const panel::Result* Result = nullptr;
  std::string Err;
};

// A cell as a number: the integer and float kinds, or a number text that
// parses. A text is never a number.
std::optional<double> toFloat(const Cell& c);
// A cell as a time: a time, or a text in RFC 3339, "YYYY-MM-DD hh:mm:ss.mmm"
// or "YYYY-MM-DD hh:mm:ss" (the last two in UTC).
std::optional<absl::Time> toTime(const Cell& c);

// Draws the panel into the box; never fails.
void DrawPanel(Canvas& canvas, const absl::TimeZone* loc, const World* world, double x, double y,
               double w, double h, const PanelResult& p);

// One line of text centred in the box.
void note(Canvas& c, std::string_view text, std::string_view colour, double x, double y, double w,
          double h);

struct Box {
  double x = 0, y = 0, w = 0, h = 0;
};

struct plot {
  double x = 0, y = 0, w = 0, h = 0, lo = 0, hi = 1;
  double Y(double v) const { return y + h - (v - lo) / (hi - lo) * h; }
};

struct drawer {
  Canvas* canvas = nullptr;
  const Result* res = nullptr;
  const json::Value* opts = nullptr;
  const absl::TimeZone* loc = nullptr;
  const World* world = nullptr;
  double x = 0, y = 0, w = 0, h = 0;

  // Option readers.
  const json::Value* opt(std::string_view key) const;
  std::string str(std::string_view key) const;
  bool flag(std::string_view key, bool def) const;
  std::optional<double> number(std::string_view key) const;
  int decimals() const;
  std::string val(double v) const;
  bool has(std::string_view column) const;
  std::string pick(std::string_view key, std::string_view fallback) const;

  // Column helpers.
  std::vector<double> values(std::string_view column) const;
  std::set<std::string, std::less<>> numeric() const;
  std::string text(const Cell& c) const;
  std::string text(const Row& r, std::string_view column) const;
  std::string timeText(absl::Time t) const;
  struct Shape {
    std::string x;
    std::vector<std::string> series;
    bool time = false;
  };
  Shape shape() const;

  // Drawing helpers.
  plot valueAxis(Box area, double lo, double hi) const;
  void legend(const std::vector<std::string>& names, Box& area) const;

  // Bodies.
  void lines(bool fill) const;
  void bars() const;
  void hbars(const std::string& xcol, bool stacked, Box area, double lo, double hi, size_t n,
             const std::vector<std::vector<double>>& vals) const;
  void timeLabels(const plot& p, absl::Time t0, absl::Time t1) const;
  void categoryLabels(const std::string& xcol, const plot& p, const std::vector<double>& xs) const;
  void pie() const;
  void table() const;
  void single() const;
  void gauge() const;
  struct Picked {
    std::string column;
    bool present = false;
    double v = 0;
  };
  Picked pickValue() const;
  std::string thresholdColor(double v) const;
  void events() const;
  void scatter() const;
  void heatmap() const;
  void mapPanel() const;
};

std::pair<double, double> extent(const std::vector<std::vector<double>>& lists);
// A whole number from an option, clamped into the int range first.
int64_t whole(double v);

}  // namespace orvanel::render::panel
