// Line, area and bar charts.
#include <absl/time/time.h>

#include <algorithm>
#include <cmath>

#include "internal/render/panel/drawer.h"

namespace orvanel::render::panel {

namespace {
constexpr std::string_view kMuted = "#5f6873";

// NaN stands for a missing value in the series. Lines break at it, while bars count it as 0.
bool isNum(double v) { return !std::isnan(v); }
}  // namespace

// Draws one line for each series, with the area below it when fill is set. Values are stacked
// first, then the axis is scaled, then rows get their x positions, because each step uses the
// result of the one before.
void drawer::lines(bool fill) const {
  Shape s = shape();
  Box area{x, y, w, h};
  legend(s.series, area);
  std::vector<std::vector<double>> vals;
  for (const auto& c : s.series) vals.push_back(values(c));
  // Each series becomes the running sum up to itself, before extent() so that the axis covers the
  // sums. A gap takes over the sum below: 2, missing, 3 becomes 2, 2, 5. It stays a gap only while
  // all series before it are missing too.
  if (flag("stacked", false)) {
    for (size_t j = 1; j < vals.size(); j++)
      for (size_t r = 0; r < vals[j].size(); r++)
        if (isNum(vals[j - 1][r])) vals[j][r] = (isNum(vals[j][r]) ? vals[j][r] : 0) + vals[j - 1][r];
  }
  auto [lo, hi] = extent(vals);
  // Only ever lowers the axis start, so a negative minimum is kept.
  if (flag("zero", true)) lo = std::min(lo, 0.0);
  // Leaves a strip under the plot for the labels, whose baseline is 10 points below it.
  area.h -= 12;
  plot p = valueAxis(area, lo, hi);
  const auto& rows = res->Rows;
  std::vector<double> xs(rows.size());
  if (s.time) {
    // Needs at least one row, a readable _time in each and rows in time order, since the first and
    // last give the two ends of the axis.
    absl::Time t0 = *toTime(rows.front().at("_time")), t1 = *toTime(rows.back().at("_time"));
    double span = absl::ToDoubleSeconds(t1 - t0);
    for (size_t k = 0; k < rows.size(); k++) {
      // Rows at 0, 15 and 60 seconds land at 0, 0.25 and 1 of the width. A single row has no span
      // to divide by and goes to the middle.
      if (span > 0)
        xs[k] = p.x + absl::ToDoubleSeconds(*toTime(rows[k].at("_time")) - t0) / span * p.w;
      else
        xs[k] = p.x + p.w / 2;
    }
    timeLabels(p, t0, t1);
  } else {
    double n = static_cast<double>(rows.size());
    // The centre of equal slots: four rows on a width of 200 give 25, 75, 125 and 175.
    for (size_t k = 0; k < rows.size(); k++) xs[k] = p.x + (static_cast<double>(k) + 0.5) / n * p.w;
    categoryLabels(s.x, p, xs);
  }
  // Areas are closed at zero, or at the bottom of the plot when the axis starts above zero.
  double base = p.Y(std::max(p.lo, 0.0));
  // Drawn from last to first, so the first series ends up on top. For stacked areas of positive
  // values the larger sums are painted first and the smaller ones stay visible over them.
  for (size_t j = vals.size(); j-- > 0;) {
    std::string c(seriesColor(static_cast<int>(j)));
    std::string light = mix(c, "#ffffff", 0.25);
    std::vector<Pt> run;
    // Draws the points gathered since the last gap and empties run for the next stretch. Calling
    // it with no points does nothing, so several gaps in a row do no harm.
    auto draw = [&] {
      if (run.empty()) return;
      if (fill) {
        std::vector<Pt> poly;
        poly.reserve(run.size() + 2);
        poly.push_back({run.front().X, base});
        poly.insert(poly.end(), run.begin(), run.end());
        poly.push_back({run.back().X, base});
        canvas->Path(poly, true, light, "", 0);
      }
      // One point makes no line, so a value between two gaps is shown as a dot.
      if (run.size() == 1)
        canvas->Circle(run[0].X, run[0].Y, 1.6, c, "");
      else
        canvas->Path(run, false, "", c, 1.4);
      run.clear();
    };
    for (size_t r = 0; r < rows.size(); r++) {
      if (isNum(vals[j][r]))
        run.push_back({xs[r], p.Y(vals[j][r])});
      else
        draw();
    }
    // The last stretch has no gap after it to trigger the drawing.
    draw();
  }
}

void drawer::timeLabels(const plot& p, absl::Time t0, absl::Time t1) const {
  absl::Duration span = t1 - t0;
  // Under 20 hours the clock time is enough, under 48 the date is added, and beyond that the date
  // stands alone. A span of 24 hours thus shows both.
  const char* form = span < absl::Hours(20) ? "%H:%M" : span < absl::Hours(48) ? "%m-%d %H:%M" : "%m-%d";
  const double fr[3] = {0, 0.5, 1};
  // The outer labels are anchored at their outer ends, so they extend inwards from the edges of
  // the plot.
  const Anchor an[3] = {Anchor::Start, Anchor::Middle, Anchor::End};
  for (int i = 0; i < 3; i++) {
    absl::Time t = t0 + span * fr[i];
    canvas->Text(p.x + p.w * fr[i], p.y + p.h + 10,
                 absl::FormatTime(form, t, loc ? *loc : absl::UTCTimeZone()), 7, kMuted, an[i],
                 Font::Regular);
  }
}

// xs[i] has to belong to row i, as the label text is read from the row with the same index.
void drawer::categoryLabels(const std::string& xcol, const plot& p, const std::vector<double>& xs) const {
  if (xcol.empty() || xs.empty()) return;
  double n = static_cast<double>(xs.size());
  double slot = std::max(p.w / n, 1.0);
  // Skips labels so that each has about 40 points: 40 rows on a width of 400 have slots of 10, so
  // each fourth is labelled and may be 38 wide. The lower bound of 1 on slot limits the step to
  // 40.
  size_t step = static_cast<size_t>(std::ceil(40 / slot));
  if (step < 1) step = 1;
  for (size_t i = 0; i < xs.size() && i < res->Rows.size(); i += step) {
    std::string label = fit(text(res->Rows[i], xcol), Font::Regular, p.w / n * static_cast<double>(step) - 2, 7);
    canvas->Text(xs[i], p.y + p.h + 10, label, 7, kMuted, Anchor::Middle, Font::Regular);
  }
}

void drawer::bars() const {
  Shape s = shape();
  Box area{x, y, w, h};
  legend(s.series, area);
  // At most the first 40 rows are drawn.
  size_t n = std::min<size_t>(res->Rows.size(), 40);
  std::vector<std::vector<double>> vals;
  for (const auto& c : s.series) {
    auto v = values(c);
    // Cut before extent() is taken, so rows that are not drawn do not stretch the axis.
    v.resize(n);
    vals.push_back(std::move(v));
  }
  bool stacked = flag("stacked", false);
  double lo, hi;
  if (stacked) {
    lo = 0;
    hi = 1;
    for (size_t i = 0; i < n; i++) {
      double sum = 0;
      for (const auto& v : vals) sum += isNum(v[i]) ? v[i] : 0;
      // The axis has to reach the tallest stack, not the largest single value. It starts from 1,
      // so it has a height even when all sums are 0.
      hi = std::max(hi, sum);
    }
  } else {
    std::tie(lo, hi) = extent(vals);
    // Bars grow from zero, so zero has to be on the axis.
    lo = std::min(lo, 0.0);
  }
  // Has to branch off before the height is reduced, because horizontal bars have their labels at
  // the left and need no strip below.
  if (flag("horizontal", false)) {
    hbars(s.x, stacked, area, lo, hi, n, vals);
    return;
  }
  area.h -= 12;
  plot p = valueAxis(area, lo, hi);
  double slot = p.w / static_cast<double>(n);
  // Bars fill 70 percent of a slot with 15 percent free on each side. With a slot of 20 and two
  // series side by side, each bar is 7 wide and they start at 3 and 10.
  double bw = 0.7 * slot;
  if (!stacked && !vals.empty()) bw /= static_cast<double>(vals.size());
  std::vector<double> xs(n);
  for (size_t i = 0; i < n; i++) {
    xs[i] = p.x + (static_cast<double>(i) + 0.5) * slot;
    double b = 0;
    for (size_t j = 0; j < vals.size(); j++) {
      double v = isNum(vals[j][i]) ? vals[j][i] : 0;
      double bx = p.x + static_cast<double>(i) * slot + 0.15 * slot;
      if (!stacked) bx += static_cast<double>(j) * bw;
      // b is the top of the stack so far and stays 0 when bars stand side by side. A negative
      // value swaps the two ends, hence the minimum and the absolute height below.
      double y0 = p.Y(b), y1 = p.Y(b + v);
      canvas->Rect(bx, std::min(y0, y1), bw, std::fabs(y0 - y1), seriesColor(static_cast<int>(j)), "", 0);
      if (stacked) b += v;
    }
  }
  categoryLabels(s.x, p, xs);
}

void drawer::hbars(const std::string& xcol, bool stacked, Box a, double lo, double hi, size_t n,
                   const std::vector<std::vector<double>>& vals) const {
  std::vector<std::string> labels(n);
  double L = 0;
  for (size_t i = 0; i < n; i++) {
    labels[i] = fit(text(res->Rows[i], xcol), Font::Regular, 110, 7);
    // The widest shortened label sets where the bars begin, so the labels have to be measured
    // before the scale is placed.
    L = std::max(L, textWidth(labels[i], Font::Regular, 7));
  }
  Scale sc = niceScale(lo, hi, 4);
  double r = a.x + L + 6, W = a.w - L - 6;
  double span = sc.max - sc.min;
  // Also true for NaN, so the division in at() has a positive divisor.
  if (!(span > 0)) span = 1;
  // On a scale from 0 to 100, a value of 25 lies a quarter of W to the right of r.
  auto at = [&](double v) { return r + (v - sc.min) / span * W; };
  double t = a.h / static_cast<double>(n);
  double u = 0.7 * t;
  if (!stacked && !vals.empty()) u /= static_cast<double>(vals.size());
  // Stacked bars get no value labels, as the next piece would start where the text goes.
  bool labelled = flag("labels", false) && !stacked;
  for (size_t i = 0; i < n; i++) {
    double band = a.y + static_cast<double>(i) * t;
    canvas->Text(r - 4, band + 0.5 * t + 2.5, labels[i], 7, kMuted, Anchor::End, Font::Regular);
    double start = 0;
    for (size_t j = 0; j < vals.size(); j++) {
      double v = isNum(vals[j][i]) ? vals[j][i] : 0;
      // When stacked, a piece starts where the one before ended: values 3 and 4 cover 0 to 3 and 3
      // to 7.
      double s0 = stacked ? start : 0, e = s0 + v;
      double x0 = at(s0), x1 = at(e);
      double top = band + 0.15 * t + (stacked ? 0 : static_cast<double>(j) * u);
      canvas->Rect(std::min(x0, x1), top, std::fabs(x1 - x0), u, seriesColor(static_cast<int>(j)), "", 0);
      // Placed after the right end of the bar, which for a negative value is the zero line.
      if (labelled)
        canvas->Text(std::max(x0, x1) + 3, top + u / 2 + 2.5, val(v), 6.5, kMuted, Anchor::Start, Font::Regular);
      if (stacked) start = e;
    }
  }
}

}  // namespace orvanel::render::panel
