// Event list, scatter and heatmap.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <unordered_map>

#include "internal/base/text.h"
#include "internal/render/panel/drawer.h"

namespace orvanel::render::panel {

namespace {
constexpr std::string_view kText = "#1b1f24";
constexpr std::string_view kMuted = "#5f6873";

// Every run of white space becomes one space.
std::string squash(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A run is held back until the next other character arrives or the text ends. Leading and
  // trailing runs therefore survive as one space: "\n a\t b " becomes " a b ".
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  if (space) out += ' ';
  return out;
}
}  // namespace

void drawer::events() const {
  const auto& rows = res->Rows;
  // Times are parsed once, before the sort, so the comparison doesn't parse them again and again.
  // An empty entry marks a row without a readable time.
  std::vector<std::optional<absl::Time>> times(rows.size());
  for (size_t i = 0; i < rows.size(); i++)
    if (auto it = rows[i].find("_time"); it != rows[i].end()) times[i] = toTime(it->second);
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0);
  // Newest first, with undated rows after all dated ones. Row indices are sorted rather than rows,
  // so times and rows stay matched, and the stable sort leaves ties in result order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (!times[b]) return times[a].has_value();
    if (!times[a]) return false;
    return *times[a] > *times[b];
  });
  size_t limit = 50;
  // A value that cuts to zero, such as 0.5, keeps the default of 50.
  if (auto n = number("rows"); n && *n > 0 && whole(*n) > 0) limit = static_cast<size_t>(whole(*n));
  std::vector<std::string> fields;
  std::string spec = str("fields");
  // Splits at commas and drops blank parts, so "a, ,b" gives a and b. When no comma is left, min
  // turns npos into the end of the text, and the step past it ends the loop.
  for (size_t at = 0; at <= spec.size();) {
    size_t comma = std::min(spec.find(',', at), spec.size());
    std::string_view part = base::TrimSpace(std::string_view(spec).substr(at, comma - at));
    if (!part.empty()) fields.emplace_back(part);
    at = comma + 1;
  }
  // Measured from a sample with the layout of timeText. Undated rows leave this space blank, so
  // the bodies line up.
  double u = textWidth("0000-00-00 00:00:00", Font::Regular, 7) + 8;
  double eh = fields.empty() ? 11 : 20;
  size_t drawn = 0;
  for (size_t k : order) {
    double yy = y + 8 + eh * static_cast<double>(drawn);
    // Stops at the row limit or when the next event would no longer fit the box, whichever comes
    // first.
    if (drawn >= limit || yy + eh - 8 > y + h) break;
    const Row& r = rows[k];
    if (times[k]) canvas->Text(x, yy, timeText(*times[k]), 7, kMuted, Anchor::Start, Font::Regular);
    std::string body;
    auto raw = r.find("_raw");
    // The raw text is used only when it is a non-empty string; otherwise the body is built as
    // name=value pairs from the columns, without _time, which has its own place.
    if (raw != r.end() && std::holds_alternative<std::string>(raw->second.v) &&
        !std::get<std::string>(raw->second.v).empty()) {
      body = squash(std::get<std::string>(raw->second.v));
    } else {
      std::string pairs;
      for (const auto& c : res->Columns) {
        if (c == "_time") continue;
        if (!pairs.empty()) pairs += ' ';
        pairs += c + "=" + text(r, c);
      }
      body = squash(pairs);
    }
    canvas->Text(x + u, yy, fit(body, Font::Mono, w - u, 7), 7, kText, Anchor::Start, Font::Mono);
    if (!fields.empty()) {
      std::string line;
      for (const auto& f : fields) {
        // Checked here because text() would print a missing field as "null".
        if (!r.count(f)) continue;
        if (!line.empty()) line += "  ";
        line += f + "=" + text(r, f);
      }
      canvas->Text(x + u, yy + 9, fit(line, Font::Regular, w - u, 6.5), 6.5, kMuted, Anchor::Start,
                   Font::Regular);
    }
    drawn++;
  }
  if (drawn < rows.size())
    canvas->Text(x, y + h - 1,
                 fmt::format("Newest {} of {} events.", fmtNum(static_cast<double>(drawn), 0, ""),
                             fmtNum(static_cast<double>(rows.size()), 0, "")),
                 7, kMuted, Anchor::Start, Font::Regular);
}

void drawer::scatter() const {
  auto num = numeric();
  std::vector<std::string> nums, texts;
  for (const auto& c : res->Columns) {
    if (num.count(c))
      nums.push_back(c);
    else if (c != "_time")
      texts.push_back(c);
  }
  // With a single numeric column, both x and y must be named in the options. At least one numeric
  // column is needed in any case, as nums[0] is the fallback for x.
  if (nums.empty() || (nums.size() < 2 && (str("x").empty() || str("y").empty())))
    throw std::runtime_error("a scatter needs two numeric columns");
  std::string xc = pick("x", nums[0]);
  std::string yfb;
  for (const auto& c : nums)
    if (c != xc) {
      yfb = c;
      break;
    }
  std::string yc = pick("y", yfb);
  std::string gc = pick("group", texts.empty() ? "" : texts[0]);
  std::string sc = pick("size", "");
  std::vector<std::string> groups;
  std::unordered_map<std::string, int> gidx;
  std::vector<int> rowGroup;
  for (const Row& r : res->Rows) {
    // Without a group column every row falls under the name of the y column, which makes one group
    // and so no legend.
    std::string g = gc.empty() ? yc : text(r, gc);
    // Groups are numbered in order of first appearance; the number picks the colour for both the
    // legend and the points.
    auto [it, fresh] = gidx.try_emplace(g, static_cast<int>(groups.size()));
    if (fresh) groups.push_back(g);
    rowGroup.push_back(it->second);
  }
  Box area{x, y, w, h};
  legend(groups, area);
  auto xs = values(xc), ys = values(yc);
  auto [xlo, xhi] = extent({xs});
  auto [ylo, yhi] = extent({ys});
  // Pulls only the lower ends to zero: 40 to 90 becomes 0 to 90, while a range that is all
  // negative keeps its upper end.
  if (flag("zero", true)) {
    xlo = std::min(xlo, 0.0);
    ylo = std::min(ylo, 0.0);
  }
  // Keeps room under the plot for the x labels, which sit 10 below it. It must come before
  // valueAxis fixes the plot's height.
  area.h -= 12;
  plot p = valueAxis(area, ylo, yhi);
  Scale hs = niceScale(xlo, xhi, 4);
  double span = hs.max - hs.min;
  if (!(span > 0)) span = 1;
  auto at = [&](double v) { return p.x + (v - hs.min) / span * p.w; };
  const double lx[3] = {hs.min, (hs.min + hs.max) / 2, hs.max};
  for (double v : lx) canvas->Text(at(v), p.y + p.h + 10, compact(v), 7, kMuted, Anchor::Middle, Font::Regular);
  std::vector<double> sizes;
  // Starting at 1 keeps the division below away from zero when no size is positive.
  double smax = 1;
  if (!sc.empty()) {
    sizes = values(sc);
    for (double s : sizes)
      if (!std::isnan(s)) smax = std::max(smax, s);
  }
  for (size_t i = 0; i < res->Rows.size(); i++) {
    if (std::isnan(xs[i]) || std::isnan(ys[i])) continue;
    double r = 2.6;
    if (!sc.empty()) {
      double s = std::isnan(sizes[i]) ? 0 : sizes[i];
      // The square root makes the area, rather than the radius, follow the value: a size of 25
      // with a maximum of 100 gives 2 + 9 * 0.5 = 6.5. Negative and missing sizes give the
      // smallest radius, 2.
      r = 2 + 9 * std::sqrt(std::max(0.0, s) / smax);
    }
    canvas->Circle(at(xs[i]), p.Y(ys[i]), r, mix(seriesColor(rowGroup[i]), "#ffffff", 0.8), "#ffffff");
  }
}

// Takes two layouts. With two non-numeric columns and a number, each row is one cell; otherwise
// each row is a column of the grid and each numeric column other than x is a line of it.
void drawer::heatmap() const {
  struct cell {
    size_t x = 0, y = 0;
    double v = 0;
  };
  auto num = numeric();
  std::vector<std::string> nums, others;
  for (const auto& c : res->Columns) (num.count(c) ? nums : others).push_back(c);
  std::vector<std::string> xcats, ycats;
  std::vector<cell> cells;
  auto cellNum = [](const Row& r, const std::string& c) {
    auto it = r.find(c);
    if (it == r.end()) return 0.0;
    auto f = toFloat(it->second);
    return f && std::isfinite(*f) ? *f : 0.0;
  };
  if (others.size() >= 2 && !nums.empty()) {
    std::string xc = pick("x", others[0]);
    // If the x option took the second text column, y falls back to the first, so the two defaults
    // don't coincide.
    std::string yc = pick("y", others[1] == xc ? others[0] : others[1]);
    std::string vc = pick("value", nums[0]);
    std::unordered_map<std::string, size_t> xi, yi;
    for (const Row& r : res->Rows) {
      std::string xt = text(r, xc), yt = text(r, yc);
      auto [a, fa] = xi.try_emplace(xt, xcats.size());
      if (fa) xcats.push_back(xt);
      auto [b, fb] = yi.try_emplace(yt, ycats.size());
      if (fb) ycats.push_back(yt);
      // Rows with the same pair are not summed: each adds its own cell, and the later one is drawn
      // over the earlier.
      cells.push_back({a->second, b->second, cellNum(r, vc)});
    }
  } else {
    std::string xc = pick("x", res->Columns.empty() ? "" : res->Columns[0]);
    for (const auto& c : nums)
      if (c != xc) ycats.push_back(c);
    for (size_t k = 0; k < res->Rows.size(); k++) {
      // Rows are not merged here, so equal x texts get a grid column each.
      xcats.push_back(text(res->Rows[k], xc));
      for (size_t l = 0; l < ycats.size(); l++) cells.push_back({k, l, cellNum(res->Rows[k], ycats[l])});
    }
  }
  if (ycats.empty() || xcats.empty()) throw std::runtime_error("a heatmap needs two categories and a number");
  double nx = static_cast<double>(xcats.size()), ny = static_cast<double>(ycats.size());
  double rh = (h - 12) / ny;
  // The divisor for the colours is at least 1, so a grid of zeros is fine and a top value of 0.5
  // reaches only half of the ramp.
  double mx = 1;
  for (const auto& c : cells) mx = std::max(mx, c.v);
  std::vector<std::string> ylab(ycats.size());
  double L = 0;
  for (size_t j = 0; j < ycats.size(); j++) {
    ylab[j] = fit(ycats[j], Font::Regular, 100, 7);
    L = std::max(L, textWidth(ylab[j], Font::Regular, 7));
  }
  double gx = x + L + 6, cw = (w - L - 6) / nx;
  // Numbers in the cells are off by default, and are left out even when asked for if the cells are
  // too small to hold them.
  bool labels = flag("labels", false) && cw > 26 && rh > 10;
  for (const auto& c : cells) {
    double cx = gx + static_cast<double>(c.x) * cw, cy = y + static_cast<double>(c.y) * rh;
    canvas->Rect(cx, cy, cw, rh, ramp(c.v / mx), "#ffffff", 0.6);
    if (labels)
      canvas->Text(cx + cw / 2, cy + rh / 2 + 2.5, fit(compact(c.v), Font::Regular, cw - 2, 6.5), 6.5, kText,
                   Anchor::Middle, Font::Regular);
  }
  for (size_t k = 0; k < ycats.size(); k++)
    canvas->Text(gx - 4, y + (static_cast<double>(k) + 0.5) * rh + 2.5, ylab[k], 7, kMuted, Anchor::End,
                 Font::Regular);
  // Leaves about 40 units per x label. Cells 15 wide give ceil(40 / 15) = 3, so every third
  // category is labelled, fitted to 3 * 15 - 2 = 43. The lower bound of 1 keeps the divisor
  // positive.
  size_t step = static_cast<size_t>(std::ceil(40 / std::max(cw, 1.0)));
  if (step < 1) step = 1;
  for (size_t k = 0; k < xcats.size(); k += step)
    canvas->Text(gx + (static_cast<double>(k) + 0.5) * cw, y + h - 2,
                 fit(xcats[k], Font::Regular, static_cast<double>(step) * cw - 2, 7), 7, kMuted, Anchor::Middle,
                 Font::Regular);
}

}  // namespace orvanel::render::panel
