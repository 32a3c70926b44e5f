// Pie, table, single value and gauge.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "internal/render/panel/drawer.h"

namespace orvanel::render::panel {

namespace {
// The donut hole is a disc in this colour painted over the wedges, so it has to match the panel
// background.
constexpr std::string_view kPanel = "#ffffff";
constexpr std::string_view kBorder = "#d9dde3";
constexpr std::string_view kText = "#1b1f24";
constexpr std::string_view kMuted = "#5f6873";
constexpr std::string_view kGrid = "#eceef2";

struct slice {
  std::string name;
  double v = 0;
};

double rad(double deg) { return deg * std::numbers::pi / 180; }

// An absent column, a value that isn't a number and an infinity or NaN all give nullopt, so
// callers need a single test. The pie then counts 0, and pickValue reports no value.
std::optional<double> finiteCell(const Row& r, std::string_view col) {
  auto it = r.find(col);
  if (it == r.end()) return std::nullopt;
  auto f = toFloat(it->second);
  if (!f || !std::isfinite(*f)) return std::nullopt;
  return f;
}
}  // namespace

// Draws the first series as wedges, then the hole, then the legend. Rows keep their order, so
// "other" gathers the rows after the limit, not the smallest ones.
void drawer::pie() const {
  Shape s = shape();
  if (s.series.empty()) throw std::runtime_error("a pie needs a numeric column");
  const std::string& vc = s.series[0];
  std::vector<slice> sl;
  for (const Row& r : res->Rows) {
    double v = finiteCell(r, vc).value_or(0);
    sl.push_back({text(r, s.x), std::max(v, 0.0)});
  }
  size_t limit = 10;
  // The second test catches fractions: 0.5 is positive but whole() cuts it to 0, and the default
  // of 10 stays.
  if (auto n = number("limit"); n && *n > 0 && whole(*n) > 0) limit = static_cast<size_t>(whole(*n));
  if (sl.size() > limit) {
    double rest = 0;
    // The surplus has to be summed before resize() drops it.
    for (size_t i = limit; i < sl.size(); i++) rest += sl[i].v;
    sl.resize(limit);
    sl.push_back({"other", rest});
  }
  double total = 0;
  for (const auto& e : sl) total += e.v;
  double LW = std::min(0.45 * w, 150.0);
  // The circle takes what the legend leaves. For w = 384 and h = 207 the legend is 150 wide, the
  // smaller side is 207 and R is about 95.
  double R = 0.5 * std::min(w - LW - 12, h) * 0.92;
  double cx = x + R + 4, cy = y + h / 2;
  // Angles grow clockwise because y points down, so -90 is the top.
  double start = -90;
  if (total > 0) {
    for (size_t k = 0; k < sl.size(); k++) {
      // Skipped slices still use up their index k, so wedge and legend colours match.
      if (!(sl[k].v > 0)) continue;
      double a = sl[k].v / total * 360;
      // The rim is made of chords of 5 degrees or a little more: a slice of 12.5% spans 45 degrees
      // and gets 9. Thin slices get at least 2.
      int N = std::max(2, static_cast<int>(std::floor(a / 5)));
      std::vector<Pt> pts;
      pts.reserve(static_cast<size_t>(N) + 2);
      pts.push_back({cx, cy});
      for (int i = 0; i <= N; i++) {
        double th = rad(start + i * a / N);
        pts.push_back({cx + R * std::cos(th), cy + R * std::sin(th)});
      }
      canvas->Path(pts, true, seriesColor(static_cast<int>(k)), kPanel, 0.8);
      start += a;
    }
  }
  if (flag("donut", true)) {
    canvas->Circle(cx, cy, 0.58 * R, kPanel, "");
    canvas->Text(cx, cy + 4, val(total), std::min(14.0, 0.3 * R), kText, Anchor::Middle, Font::Bold);
  }
  // Centres the legend; the lower bound of 0 keeps a long one from starting above the panel.
  double top = y + std::max(0.0, (h - static_cast<double>(sl.size()) * 12) / 2);
  for (size_t k = 0; k < sl.size(); k++) {
    if (y + h < top + 10) break;
    canvas->Rect(x + w - LW, top + 1, 7, 7, seriesColor(static_cast<int>(k)), "", 0);
    canvas->Text(x + w - LW + 11, top + 8, fit(sl[k].name, Font::Regular, LW - 50, 7.5), 7.5, kText,
                 Anchor::Start, Font::Regular);
    // A total of 0 would make this a division by zero.
    if (total > 0)
      canvas->Text(x + w, top + 8, fmt::format(" {:.1f}%", sl[k].v / total * 100), 7.5, kMuted,
                   Anchor::End, Font::Regular);
    top += 12;
  }
}

// Column widths come from the header and the first 30 rows, then are scaled so that the table
// fills w exactly. Wider cells further down are cut by fit().
void drawer::table() const {
  const auto& cols = res->Columns;
  auto num = numeric();
  size_t limit = 200;
  if (auto n = number("rows"); n && *n > 0 && whole(*n) > 0) limit = static_cast<size_t>(whole(*n));
  std::vector<double> nat(cols.size());
  double sum = 0;
  size_t sample = std::min<size_t>(res->Rows.size(), 30);
  for (size_t i = 0; i < cols.size(); i++) {
    // The header is measured in the regular font but drawn bold; the factor leaves room for that.
    double wd = textWidth(cols[i], Font::Regular, 7.5) * 1.06;
    for (size_t r = 0; r < sample; r++) wd = std::max(wd, textWidth(text(res->Rows[r], cols[i]), Font::Regular, 7.5));
    nat[i] = std::min(wd, 220.0) + 10;
    sum += nat[i];
  }
  std::vector<double> e(cols.size() + 1);
  e[0] = x;
  // Column i lies between e[i] and e[i + 1]. Natural widths 100 and 300 in w = 200 give edges at
  // 0, 50 and 200 from x.
  for (size_t i = 0; i < cols.size(); i++) e[i + 1] = e[i] + w * nat[i] / std::max(sum, 1.0);
  auto line = [&](double yy, Font font, auto&& cell) {
    for (size_t i = 0; i < cols.size(); i++) {
      std::string t = fit(cell(i), font, e[i + 1] - e[i] - 6, 7.5);
      if (num.count(cols[i]))
        canvas->Text(e[i + 1] - 4, yy, t, 7.5, kText, Anchor::End, font);
      else
        canvas->Text(e[i] + 2, yy, t, 7.5, kText, Anchor::Start, font);
    }
  };
  line(y + 8, Font::Bold, [&](size_t i) { return cols[i]; });
  Pt rule[2] = {{x, y + 12}, {x + w, y + 12}};
  canvas->Path(rule, false, "", kBorder, 0.6);
  // The rows that fit the height; the line saying how many were left out
  // takes room only when some are.
  auto fitting = [&](double bottom) {
    // Baselines start at 23 and follow every 11 points. For h = 127, fitting(125) is 10 and
    // fitting(115) is 9. The early return keeps a negative number out of size_t.
    return bottom < 23 ? size_t{0} : static_cast<size_t>(std::floor((bottom - 23) / 11)) + 1;
  };
  size_t shown = std::min(res->Rows.size(), limit);
  // Rows cut by the limit need the counting line too, so either condition reserves its space.
  if (shown < res->Rows.size() || shown > fitting(h - 2)) shown = std::min(shown, fitting(h - 12));
  size_t drawn = 0;
  for (; drawn < shown; drawn++) {
    line(y + 23 + 11 * static_cast<double>(drawn), Font::Regular, [&](size_t i) { return text(res->Rows[drawn], cols[i]); });
  }
  if (drawn < res->Rows.size())
    canvas->Text(x, y + h - 1,
                 fmt::format("First {} of {} rows.", fmtNum(static_cast<double>(drawn), 0, ""),
                             fmtNum(static_cast<double>(res->Rows.size()), 0, "")),
                 7, kMuted, Anchor::Start, Font::Regular);
}

// The column may be set while present is false, which lets the gauge caption a missing value. An
// explicit value option wins over the first numeric series.
drawer::Picked drawer::pickValue() const {
  Shape s = shape();
  auto num = numeric();
  Picked out;
  out.column = pick("value", "");
  if (out.column.empty())
    for (const auto& c : s.series)
      if (num.count(c)) {
        out.column = c;
        break;
      }
  if (out.column.empty()) return out;
  const Row* row = nullptr;
  if (!s.time) {
    // Needs at least one row, since front() on an empty vector is undefined.
    row = &res->Rows.front();
  } else {
    std::vector<const Row*> have;
    for (const Row& r : res->Rows)
      if (r.count(out.column)) have.push_back(&r);
    if (have.empty()) return out;
    size_t n = have.size();
    // The last time bucket may still be filling, so with more than two rows the one before it is
    // used: 10, 20, 30 gives 20. Rows count in result order, and a null cell counts as present.
    row = (flag("complete", true) && n > 2) ? have[n - 2] : have[n - 1];
  }
  if (auto f = finiteCell(*row, out.column)) {
    out.present = true;
    out.v = *f;
  }
  return out;
}

std::string drawer::thresholdColor(double v) const {
  auto warn = number("warn"), bad = number("bad");
  bool inv = flag("invert", false);
  auto reached = [&](double lim) { return inv ? v <= lim : v >= lim; };
  // Must come before warn, because a value beyond bad has usually passed warn as well. With no
  // limits set the colour is a neutral blue.
  if (bad && reached(*bad)) return "#dc2626";
  if (warn) return reached(*warn) ? "#d97706" : "#16a34a";
  if (bad) return "#16a34a";
  return "#2563eb";
}

void drawer::single() const {
  Picked pv = pickValue();
  std::string caption = str("label");
  if (caption.empty()) caption = pv.column;
  double s = std::min(0.42 * h, 34.0), cx = x + w / 2;
  if (!pv.present) {
    canvas->Text(cx, y + h / 2, "—", s, kMuted, Anchor::Middle, Font::Bold);
    return;
  }
  std::string t = fmtNum(pv.v, decimals(), "");
  if (std::string u = str("unit"); !u.empty()) t += " " + u;
  // Text is placed by its baseline, so it moves down by 0.3 of its size to look centred.
  double by = y + h / 2 + 0.3 * s;
  canvas->Text(cx, by, fit(t, Font::Bold, w, s), s, thresholdColor(pv.v), Anchor::Middle, Font::Bold);
  canvas->Text(cx, by + 12, fit(caption, Font::Regular, w, 8), 8, kMuted, Anchor::Middle, Font::Regular);
}

void drawer::gauge() const {
  Picked pv = pickValue();
  // A missing value draws a dash and no arc; the 0 then merely picks the dash's colour.
  double v = pv.present ? pv.v : 0;
  double lo = number("min").value_or(0);
  auto mx = number("max");
  double hi = mx.value_or(100);
  if (!mx && pv.present && v > 100) hi = std::ceil(1.2 * v);
  // Limits are cut to whole numbers within range, as the other number options.
  lo = static_cast<double>(whole(lo));
  hi = static_cast<double>(whole(hi));
  // Keeps the division below valid: min 100 with no max gives 100 to 101.
  if (lo >= hi) hi = lo + 1;
  double R = 0.85 * std::min(0.5 * w, 0.62 * h);
  double cx = x + w / 2, cy = y + 0.62 * h;
  double sw = std::max(6.0, 0.16 * R);
  auto arc = [&](double a0, double a1, std::string_view colour) {
    std::vector<Pt> pts(41);
    for (int i = 0; i <= 40; i++) {
      double th = rad(a0 + i * (a1 - a0) / 40);
      pts[static_cast<size_t>(i)] = {cx + R * std::cos(th), cy + R * std::sin(th)};
    }
    canvas->Path(pts, false, "", colour, sw);
  };
  // The full track goes first so that the value arc covers it. It sweeps 240 degrees clockwise
  // over the top, from lower left to lower right.
  arc(150, 390, kGrid);
  // Values outside the scale stop at its ends, while the text keeps the real number. Half the
  // scale ends at 150 + 120 = 270 degrees, the top.
  double f = pv.present ? std::clamp((v - lo) / (hi - lo), 0.0, 1.0) : 0;
  std::string c = thresholdColor(v);
  if (f > 0) arc(150, 150 + f * 240, c);
  double ts = std::min(0.32 * R, 20.0);
  canvas->Text(cx, cy + 4, fit(pv.present ? val(v) : "—", Font::Bold, 1.6 * R, ts), ts, c, Anchor::Middle,
               Font::Bold);
  std::string caption = str("label");
  if (caption.empty()) caption = pv.column;
  canvas->Text(cx, cy + 0.45 * R + 8, fit(caption, Font::Regular, w, 7.5), 7.5, kMuted, Anchor::Middle,
               Font::Regular);
  // The arc ends lie R / 2 below the centre, since sin 150 is 0.5; the scale limits are printed 12
  // points under them.
  canvas->Text(cx + R * std::cos(rad(150)), cy + R * std::sin(rad(150)) + 12, compact(lo), 7, kMuted,
               Anchor::Middle, Font::Regular);
  canvas->Text(cx + R * std::cos(rad(390)), cy + R * std::sin(rad(390)) + 12, compact(hi), 7, kMuted,
               Anchor::Middle, Font::Regular);
}

}  // namespace orvanel::render::panel
