// Whole dashboards as documents: a PDF of landscape A4 pages or one SVG
// image, laid out on the dashboard's grid of 12 columns, and one panel as a
// standalone SVG image for the embed links. The panels arrive already
// searched; each is drawn into its box by panel::DrawPanel, so a failed
// panel never stops the document.
//
//   std::string pdf = report::DashboardPDF(d.Title, "Last 24 hours, UTC", panels, &zone, world.get());
//   std::string img = report::PanelSVG(&zone, world.get(), 800, panels[0]);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/dashboard/dashboard.h"
#include "internal/render/canvas/canvas.h"
#include "internal/render/panel/drawer.h"
#include "internal/render/panel/world.h"
#include "internal/render/pdf/pdf.h"

namespace orvanel::render::report {

// The title is the dashboard's; the subtitle is the caller's line (time
// range, zone, who made the file when). loc and world may be null (UTC, no
// map). The panels are only read.
std::string DashboardPDF(std::string_view title, std::string_view subtitle,
                         std::span<const panel::PanelResult> panels, const absl::TimeZone* loc,
                         const panel::World* world);
std::string DashboardSVG(std::string_view title, std::string_view subtitle,
                         std::span<const panel::PanelResult> panels, const absl::TimeZone* loc,
                         const panel::World* world);
// One panel, width units wide; the height follows the panel's shape within
// 200..800.
std::string PanelSVG(const absl::TimeZone* loc, const panel::World* world, int width,
                     const panel::PanelResult& p);

// ---- the layout, open for its tests ----

// The geometry of one output.
struct grid {
  double margin, header, row, gap, width;
  double colW() const { return (width - 2 * margin) / 12; }
  panel::Box box(const dashboard::Layout& l, int64_t first, int64_t limit, double top) const;
};
inline constexpr grid kPDFGrid{28, 40, 34, 6, 842};
inline constexpr grid kSVGGrid{16, 44, 56, 8, 1200};

// Grid rows on every PDF page.
inline constexpr int64_t kRowsPerPage = 14;

struct page {
  int64_t start = 0;
  std::vector<const panel::PanelResult*> panels;
};

// DashboardPDF's pages drawn into pdf, an 842 x 595 writer with no page yet.
void drawPDF(PDF& pdf, std::string_view title, std::string_view subtitle,
             std::span<const panel::PanelResult> panels, const absl::TimeZone* loc,
             const panel::World* world);

// Sorted by row, then column; stable.
std::vector<const panel::PanelResult*> ordered(std::span<const panel::PanelResult> panels);
// The PDF's pages; one empty page without panels.
std::vector<page> pages(std::span<const panel::PanelResult> panels);
void header(Canvas& c, const grid& g, std::string_view title, std::string_view subtitle);
// The height of PanelSVG's image.
int panelHeight(const dashboard::Layout& l, int width);

}  // namespace orvanel::render::report
