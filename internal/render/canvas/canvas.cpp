/*
 * Implements the drawing helpers that need no canvas: colour arithmetic, text widths and cutting,
 * number labels and axis scales. Text is first summed as whole units by charUnits and turned into
 * a length once by unitsWidth, so textWidth and fit agree on what fits. The number formats share
 * one fixed-point formatter, and compact falls back on fmtNum for smaller values. Odd input gets a
 * fallback value instead of an error: black for a malformed colour, a dash for a non-finite
 * number, 0 to 1 for a scale without finite ends.
 */
#include "internal/render/canvas/canvas.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "internal/base/unicode.h"

namespace orvanel::render {

Anchor normal(Anchor a) {
  auto v = static_cast<int>(a);
  return v == 1 || v == 2 ? a : Anchor::Start;
}

Font normal(Font f) {
  auto v = static_cast<int>(f);
  return v == 1 || v == 2 ? f : Font::Regular;
}

std::string_view seriesColor(int i) {
  // The remainder keeps the sign of i, so -1 gives -1 and is moved up to 9, the last colour.
  int k = i % 10;
  return kPalette[static_cast<size_t>(k < 0 ? k + 10 : k)];
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int roundComponent(double v) {
  double r = std::round(v);  // halves away from zero
  // Written as a negation so that NaN also becomes 0; converting NaN to int would be undefined.
  if (!(r >= 0)) return 0;
  return r > 255 ? 255 : static_cast<int>(r);
}

}  // namespace

// Drops one leading '#' and then wants exactly six hex digits; anything else gives black, so a
// caller cannot tell a bad colour from "#000000".
RGB parseHex(std::string_view colour) {
  if (!colour.empty() && colour[0] == '#') colour.remove_prefix(1);
  if (colour.size() != 6) return {};
  int v[6];
  for (size_t i = 0; i < 6; ++i) {
    v[i] = hexDigit(colour[i]);
    if (v[i] < 0) return {};
  }
  return {v[0] * 16 + v[1], v[2] * 16 + v[3], v[4] * 16 + v[5]};
}

// t is the share of a, so 1 gives a and 0 gives b. Halfway between 0 and 255 is 127.5, which
// rounds up to 80 in hex.
std::string mix(std::string_view a, std::string_view b, double t) {
  RGB x = parseHex(a), y = parseHex(b);
  auto c = [t](int p, int q) { return roundComponent(p * t + q * (1 - t)); };
  return fmt::format("#{:02x}{:02x}{:02x}", c(x.r, y.r), c(x.g, y.g), c(x.b, y.b));
}

std::string ramp(double x) {
  if (!(x > 0)) x = 0;  // NaN reads as the bottom of the scale
  if (x > 1) x = 1;
  static const std::array<std::string, 4> stops = {mix("#2563eb", "#ffffff", 0.12), "#2563eb",
                                                    "#d97706", "#dc2626"};
  int i = static_cast<int>(std::floor(3 * x));
  // Only x = 1 gets here; interpolating would read a fifth stop. For x = 0.5, 3 * x is 1.5, so
  // stops 1 and 2 are mixed in equal parts.
  if (i >= 3) return stops[3];
  return mix(stops[static_cast<size_t>(i) + 1], stops[static_cast<size_t>(i)], 3 * x - i);
}

int64_t charUnits(char32_t c, Font font) {
  if (normal(font) == Font::Mono) return 1;
  // The table starts at code 32, hence the offset; characters outside it all count as 556.
  if (c >= 32 && c <= 126) return kWidths[c - 32];
  return 556;
}

double unitsWidth(int64_t units, Font font, double size) {
  switch (normal(font)) {
    case Font::Mono:
      return static_cast<double>(units) * 0.6 * size;
    case Font::Bold:
      // Bold has no table of its own: it is the regular width plus 6 percent.
      return static_cast<double>(units) / 1000 * size * 1.06;
    default:
      return static_cast<double>(units) / 1000 * size;
  }
}

namespace {

int64_t textUnits(std::string_view text, Font font) {
  int64_t units = 0;
  for (size_t i = 0; i < text.size();) {
    size_t w = 0;
    char32_t c = base::DecodeRune(text.substr(i), &w);
    units += charUnits(c, font);
    // The loop moves on by the bytes DecodeRune reports, so it ends only because that is at least
    // one, even for an invalid byte.
    i += w;
  }
  return units;
}

}  // namespace

double textWidth(std::string_view text, Font font, double size) {
  return unitsWidth(textUnits(text, font), font, size);
}

// One pass: widths are whole units, so the width of each prefix plus "…" is
// exact and grows with the prefix; the longest one that fits is the answer
// the longest-first search would give.
std::string fit(std::string_view text, Font font, double maxWidth, double size) {
  int64_t total = textUnits(text, font);
  if (unitsWidth(total, font, size) <= maxWidth) return std::string(text);
  const int64_t ell = charUnits(U'\u2026', font);
  int64_t units = 0;
  size_t best = 0;
  for (size_t i = 0; i < text.size();) {
    size_t w = 0;
    char32_t c = base::DecodeRune(text.substr(i), &w);
    units += charUnits(c, font);
    // Room for the ellipsis is counted with each prefix. The negated test also stops when maxWidth
    // is NaN.
    if (!(unitsWidth(units + ell, font, size) <= maxWidth)) break;
    i += w;
    best = i;
  }
  // Not even one character fits beside the ellipsis, so nothing is drawn, not a lone ellipsis.
  if (best == 0) return "";
  std::string out(text.substr(0, best));
  out += "\u2026";
  return out;
}

namespace {

// Fixed-point |x| with the given decimals, correctly rounded (ties to even
// on the exact binary value, as printf does).
std::string fixed(double v, int decimals) { return fmt::format("{:.{}f}", v, decimals); }

}  // namespace

std::string fmtNum(double x, int decimals, std::string_view unit) {
  if (!std::isfinite(x)) return "\u2014";
  // Negative decimals choose by value: two places for a fraction, none for a whole number.
  if (decimals < 0) decimals = x != std::trunc(x) ? 2 : 0;
  std::string digits = fixed(std::fabs(x), decimals);
  size_t dot = digits.find('.');
  std::string_view whole = std::string_view(digits).substr(0, dot);
  std::string_view frac;
  if (dot != std::string::npos) frac = std::string_view(digits).substr(dot + 1);
  while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);

  std::string out;
  out.reserve(digits.size() + digits.size() / 3 + unit.size() + 3);
  // The sign comes from x, not from the rounded digits: -0.001 gives "-0", while -0.0 is not below
  // zero and gives "0".
  if (x < 0) out += '-';
  for (size_t i = 0; i < whole.size(); ++i) {
    // A comma goes where a multiple of three digits remains: in 1234567, before i = 1 (six left)
    // and i = 4 (three left).
    if (i > 0 && (whole.size() - i) % 3 == 0) out += ',';
    out += whole[i];
  }
  if (!frac.empty()) {
    out += '.';
    out += frac;
  }
  if (!unit.empty()) {
    out += ' ';
    out += unit;
  }
  return out;
}

std::string trimNum(double x) {
  if (!std::isfinite(x)) return "\u2014";
  std::string s = fixed(x, 1);
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

std::string compact(double x) {
  if (!std::isfinite(x)) return "\u2014";
  double a = std::fabs(x);
  // The limits are tested before rounding, so 999999 becomes "1000k" and not "1M".
  if (a >= 1e9) return trimNum(x / 1e9) + "G";
  if (a >= 1e6) return trimNum(x / 1e6) + "M";
  if (a >= 10000) return trimNum(x / 1000) + "k";
  return fmtNum(x, -1, "");
}

namespace {

// Takes the smallest round step that covers the range in at most n steps. For 0 to 95 with n = 4,
// raw is 23.75 and p is 10; steps 10 and 20 need 9.5 and 4.75, 25 needs 3.8, giving 0 to 100.
// Rounding the ends outward can add a step: 3 to 5 with n = 1 becomes 2 to 6 by 2.
Scale steps(double lo, double hi, int n) {
  double range = hi - lo;
  double raw = range / n;
  double p = std::pow(10.0, std::floor(std::log10(raw)));
  double step = p * 10;
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    if (range / (p * m) <= n) {
      step = p * m;
      break;
    }
  }
  return {std::floor(lo / step) * step, std::ceil(hi / step) * step, step};
}

bool sound(const Scale& s) {
  return std::isfinite(s.min) && std::isfinite(s.max) && std::isfinite(s.step) && s.step > 0 &&
         s.min < s.max;
}

}  // namespace

Scale niceScale(double lo, double hi, int n) {
  if (!std::isfinite(lo) || !std::isfinite(hi)) return {0, 1, 0.25};
  if (n < 1) n = 1;
  // Equal or reversed ends open upward from lo, so 5 and 1 give 5 to 6.
  if (!(lo < hi)) {
    hi = lo + 1;
    // Above 2^53 a step of one rounds back to lo.
    if (!(hi > lo)) hi = lo + std::max(1.0, std::fabs(lo) * 0x1p-50);
    // lo is so near the largest double that widening upward overflows; the range opens downward
    // instead.
    if (!std::isfinite(hi)) {
      hi = lo;
      lo = hi - std::max(1.0, std::fabs(hi) * 0x1p-50);
    }
  }
  Scale s = steps(lo, hi, n);
  if (sound(s)) return s;
  // The range or its rounded ends overflow: scale the halves and double.
  s = steps(lo / 2, hi / 2, n);
  constexpr double kMax = std::numeric_limits<double>::max();
  // Doubling an end past half the largest double would give infinity, so it is pinned to the limit
  // and may then not be a multiple of step.
  s.min = s.min <= -kMax / 2 ? -kMax : s.min * 2;
  s.max = s.max >= kMax / 2 ? kMax : s.max * 2;
  s.step *= 2;
  if (sound(s)) return s;
  return {0, 1, 0.25};
}

}  // namespace orvanel::render
