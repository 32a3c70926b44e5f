// The SVG writer: a Canvas that writes one element per drawing operation
// into a single line of markup, so an image can be rebuilt byte for byte.
// `num` is the number format of every coordinate in both writers.
//
//   render::SVG img(1200, 400);
//   img.Circle(50, 50, 4, "#2563eb", "");
//   std::string markup = img.Bytes();
#pragma once

#include <string>
#include <string_view>

#include "internal/render/canvas/canvas.h"

namespace orvanel::render {

// Two decimals, correctly rounded, trailing zeros and point dropped. NaN and
// infinities write "0": no PDF operand or SVG attribute may read "nan".
std::string num(double x);
void appendNum(std::string& out, double x);

std::string escapeXML(std::string_view text);
void appendEscapedXML(std::string& out, std::string_view text);

class SVG final : public Canvas {
 public:
  SVG(double w, double h);

  void Circle(double x, double y, double r, std::string_view fill, std::string_view stroke) override;
  void Path(std::span<const Pt> points, bool closed, std::string_view fill, std::string_view stroke,
            double width) override;
  void Rect(double x, double y, double w, double h, std::string_view fill, std::string_view stroke,
            double width) override;
  void Text(double x, double y, std::string_view text, double size, std::string_view colour,
            Anchor anchor, Font font) override;

  std::string Bytes() const;

  double W, H;

 private:
  void paint(std::string_view fill, std::string_view stroke, double width);
  void attr(std::string_view name, double v);
  void attr(std::string_view name, std::string_view v);

  std::string b_;
};

// The painting attributes of a shape, as SVG writes them.
std::string paint(std::string_view fill, std::string_view stroke, double width);

}  // namespace orvanel::render
