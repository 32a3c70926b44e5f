// The one drawing surface every chart, dashboard page and flowing document
// is drawn on, and the helpers all drawing code shares: colours, the text
// width model, label number formats and the axis scale. Two writers
// implement the surface (PDF and SVG); no font engine is involved anywhere,
// so both outputs agree and come out the same on every host.
//
//   render::SVG img(400, 300);
//   img.Rect(10, 10, 100, 50, render::seriesColor(0), "", 0);
//   img.Text(60, 80, render::fit(label, render::Font::Regular, 90, 10), 10,
//            "#1b1f24", render::Anchor::Middle, render::Font::Regular);
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvanel::render {

// Origin top left, y grows downwards; one unit is one point (PDF) or one
// user unit (SVG).
struct Pt {
  double X = 0;
  double Y = 0;
};

// Any other value reads as Start.
enum class Anchor : int { Start = 0, Middle = 1, End = 2 };
// Any other value reads as Regular.
enum class Font : int { Regular = 0, Bold = 1, Mono = 2 };

Anchor normal(Anchor a);
Font normal(Font f);

// Colours are "#rrggbb" texts; an empty colour means "do not paint".
class Canvas {
 public:
  virtual ~Canvas() = default;
  virtual void Circle(double x, double y, double r, std::string_view fill, std::string_view stroke) = 0;
  virtual void Path(std::span<const Pt> points, bool closed, std::string_view fill,
                    std::string_view stroke, double width) = 0;
  virtual void Rect(double x, double y, double w, double h, std::string_view fill,
                    std::string_view stroke, double width) = 0;
  virtual void Text(double x, double y, std::string_view text, double size, std::string_view colour,
                    Anchor anchor, Font font) = 0;
};

inline constexpr std::array<std::string_view, 10> kPalette = {
    "#2563eb", "#16a34a", "#d97706", "#dc2626", "#7c3aed",
    "#0891b2", "#db2777", "#65a30d", "#ea580c", "#4f46e5"};

// Helvetica advance widths (thousandths of the size) for codes 32..126, the
// WinAnsi glyphs at those codes.
inline constexpr std::array<uint16_t, 95> kWidths = {
    278, 278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278,   // ' '../
    556, 556, 556, 556, 556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556,   // 0..?
    1015, 667, 667, 722, 722, 667, 611, 778, 722, 278, 500, 667, 556, 833, 722, 778,  // @..O
    667, 778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 278, 278, 278, 469, 556,   // P.._
    333, 556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833, 556, 556,   // `..o
    556, 556, 333, 500, 278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584};       // p..~

struct RGB {
  int r = 0, g = 0, b = 0;
  bool operator==(const RGB&) const = default;
};

std::string_view seriesColor(int i);
RGB parseHex(std::string_view colour);
std::string mix(std::string_view a, std::string_view b, double t);
std::string ramp(double x);

double textWidth(std::string_view text, Font font, double size);
std::string fit(std::string_view text, Font font, double maxWidth, double size);

// The width model in whole units, so that sums of pieces are exact:
// thousandths of the size for Regular and Bold, characters for Mono.
int64_t charUnits(char32_t c, Font font);
double unitsWidth(int64_t units, Font font, double size);

std::string fmtNum(double x, int decimals, std::string_view unit);
std::string compact(double x);
std::string trimNum(double x);

struct Scale {
  double min = 0, max = 0, step = 0;
  bool operator==(const Scale&) const = default;
};
Scale niceScale(double lo, double hi, int n);

}  // namespace orvanel::render
