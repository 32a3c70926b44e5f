/*
 * Lays dashboard panels out on a grid and draws them as a paged PDF, one tall SVG or an SVG of a
 * single panel. For the PDF, ordered sorts the panels, pages splits them by grid row, and drawPDF
 * gives each page its own top and first row. The dashboard SVG skips both steps and sizes its
 * image to the lowest panel. Both dashboard forms take their boxes from grid::box.
 */
#include "internal/render/report/report.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/render/pdf/pdf.h"
#include "internal/render/svg/svg.h"

namespace orvanel::render::report {

namespace {

constexpr std::string_view kText = "#1b1f24";
constexpr std::string_view kMuted = "#5f6873";

// Layout numbers come from stored dashboards; wide sums keep extreme ones
// from overflowing.
int64_t clamp64(__int128 v) {
  constexpr __int128 lo = INT64_MIN, hi = INT64_MAX;
  return static_cast<int64_t>(std::clamp(v, lo, hi));
}

}  // namespace

panel::Box grid::box(const dashboard::Layout& l, int64_t first, int64_t limit, double top) const {
  // first is the row that sits at top, and limit cuts the height, in rows. Half a gap is left on
  // each side, so neighbouring panels stand a whole gap apart.
  const double cw = colW();
  panel::Box b;
  b.x = (static_cast<double>(l.X) * cw + margin) + gap / 2;
  b.y = (top + static_cast<double>(static_cast<__int128>(l.Y) - first) * row) + gap / 2;
  b.w = static_cast<double>(l.W) * cw - gap;
  b.h = static_cast<double>(std::min(l.H, limit)) * row - gap;
  return b;
}

std::vector<const panel::PanelResult*> ordered(std::span<const panel::PanelResult> panels) {
  std::vector<const panel::PanelResult*> out;
  out.reserve(panels.size());
  for (const auto& p : panels) out.push_back(&p);
  // Stable, so panels at the same row and column keep their given order. The pointers lead into
  // the caller's span, which must outlive the result.
  std::stable_sort(out.begin(), out.end(), [](const panel::PanelResult* a, const panel::PanelResult* b) {
    const auto &la = a->Panel.Layout, &lb = b->Panel.Layout;
    if (la.Y != lb.Y) return la.Y < lb.Y;
    return la.X < lb.X;
  });
  return out;
}

std::vector<page> pages(std::span<const panel::PanelResult> panels) {
  std::vector<page> out;
  for (const panel::PanelResult* p : ordered(panels)) {
    const auto& l = p->Panel.Layout;
    if (out.empty()) {
      out.push_back({l.Y, {}});
    } else {
      const page& cur = out.back();
      // Sorted input means no panel starts above cur.start, so bottom counts rows from the page's
      // first: with start 10, a panel at row 14 of height 6 ends at 10.
      __int128 bottom = static_cast<__int128>(l.Y) + l.H - cur.start;
      // A panel taller than a page stays on the page whose first row it
      // shares, and is cut there.
      if (bottom > kRowsPerPage && !cur.panels.empty() && cur.start < l.Y) out.push_back({l.Y, {}});
    }
    out.back().panels.push_back(p);
  }
  // Even without panels there is one page, which carries the header.
  if (out.empty()) out.push_back({});
  return out;
}

void header(Canvas& c, const grid& g, std::string_view title, std::string_view subtitle) {
  const double w = g.width - 2 * g.margin;
  c.Text(g.margin, g.margin + 12, fit(title, Font::Bold, w, 14), 14, kText, Anchor::Start, Font::Bold);
  c.Text(g.margin, g.margin + 26, fit(subtitle, Font::Regular, w, 8.5), 8.5, kMuted, Anchor::Start,
         Font::Regular);
}

std::string DashboardPDF(std::string_view title, std::string_view subtitle,
                         std::span<const panel::PanelResult> panels, const absl::TimeZone* loc,
                         const panel::World* world) {
  PDF pdf(842, 595);
  drawPDF(pdf, title, subtitle, panels, loc, world);
  return pdf.Bytes();
}

void drawPDF(PDF& pdf, std::string_view title, std::string_view subtitle,
             std::span<const panel::PanelResult> panels, const absl::TimeZone* loc,
             const panel::World* world) {
  const grid& g = kPDFGrid;
  std::vector<page> ps = pages(panels);
  for (size_t i = 0; i < ps.size(); i++) {
    pdf.AddPage();
    double top;
    if (i == 0) {
      header(pdf, g, title, subtitle);
      top = g.header + g.margin;
    } else {
      pdf.Text(28, 28, fit(title, Font::Regular, 421, 8), 8, kMuted, Anchor::Start, Font::Regular);
      top = 8 + g.margin;
    }
    const page& pg = ps[i];
    for (const panel::PanelResult* p : pg.panels) {
      const auto& l = p->Panel.Layout;
      // The rows left on the page from the panel's first one down. This cuts only a panel taller
      // than a page, which starts at the page's first row and so gets kRowsPerPage rows.
      int64_t limit = clamp64(static_cast<__int128>(kRowsPerPage) + pg.start - l.Y);
      panel::Box b = g.box(l, pg.start, limit, top);
      panel::DrawPanel(pdf, loc, world, b.x, b.y, b.w, b.h, *p);
    }
    pdf.Text(842 - 28, 583, fmt::format("Page {} of {}", i + 1, ps.size()), 7, kMuted, Anchor::End,
             Font::Regular);
  }
}

std::string DashboardSVG(std::string_view title, std::string_view subtitle,
                         std::span<const panel::PanelResult> panels, const absl::TimeZone* loc,
                         const panel::World* world) {
  const grid& g = kSVGGrid;
  // Starting at 0 leaves room for the header and margins when there are no panels.
  int64_t rows = 0;
  for (const auto& p : panels)
    rows = std::max(rows, clamp64(static_cast<__int128>(p.Panel.Layout.Y) + p.Panel.Layout.H));
  SVG img(g.width, 2 * g.margin + g.header + static_cast<double>(rows) * g.row);
  header(img, g, title, subtitle);
  for (const auto& p : panels) {
    const auto& l = p.Panel.Layout;
    panel::Box b = g.box(l, 0, l.H, g.header + g.margin);
    panel::DrawPanel(img, loc, world, b.x, b.y, b.w, b.h, p);
  }
  return img.Bytes();
}

// The height is 60% of the width, scaled by the layout's proportions: W 12 and H 6 at width 800
// give 60 * 4800 / 1200 = 240. Sides of zero or less count as 1, which also avoids a division by
// zero, and the result is kept within 200 to 800.
int panelHeight(const dashboard::Layout& l, int width) {
  __int128 cw = l.W > 0 ? l.W : 1, ch = l.H > 0 ? l.H : 1;
  __int128 h = (60 * (ch * width)) / (100 * cw);
  return static_cast<int>(std::clamp<__int128>(h, 200, 800));
}

std::string PanelSVG(const absl::TimeZone* loc, const panel::World* world, int width,
                     const panel::PanelResult& p) {
  const int h = panelHeight(p.Panel.Layout, width);
  const double w = width;
  SVG img(w, h);
  panel::DrawPanel(img, loc, world, 4, 4, w - 8, h - 8, p);
  return img.Bytes();
}

}  // namespace orvanel::render::report
