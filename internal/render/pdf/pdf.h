// The PDF writer: a Canvas that records each page as PDF content operators
// and assembles a PDF 1.4 file in memory. It knows the three standard faces
// (Helvetica, Helvetica-Bold, Courier) in the WinAnsi encoding and embeds
// no font; every byte but the compressed page streams is fixed.
//
//   render::PDF pdf(595, 842);
//   pdf.AddPage();
//   pdf.Text(48, 60, "Report", 20, "#1b1f24", render::Anchor::Start, render::Font::Bold);
//   std::string file = pdf.Bytes();
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/render/canvas/canvas.h"

namespace orvanel::render {

// The characters Windows code page 1252 puts at 128..159.
inline constexpr std::array<std::pair<char32_t, unsigned char>, 27> kCP1252 = {{
    {U'\u20AC', 128}, {U'\u201A', 130}, {U'\u0192', 131}, {U'\u201E', 132}, {U'\u2026', 133},
    {U'\u2020', 134}, {U'\u2021', 135}, {U'\u02C6', 136}, {U'\u2030', 137}, {U'\u0160', 138},
    {U'\u2039', 139}, {U'\u0152', 140}, {U'\u017D', 142}, {U'\u2018', 145}, {U'\u2019', 146},
    {U'\u201C', 147}, {U'\u201D', 148}, {U'\u2022', 149}, {U'\u2013', 150}, {U'\u2014', 151},
    {U'\u02DC', 152}, {U'\u2122', 153}, {U'\u0161', 154}, {U'\u203A', 155}, {U'\u0153', 156},
    {U'\u017E', 158}, {U'\u0178', 159},
}};

// "r g b" of a colour, each component /255 through num; unreadable is black.
std::string pdfColor(std::string_view colour);
// The body of a PDF literal string in WinAnsi; what it lacks prints "?".
std::string pdfString(std::string_view text);

class PDF final : public Canvas {
 public:
  PDF(double w, double h) : W(w), H(h) {}

  // A new page, current from now on, painted white.
  void AddPage();

  // Drawing before the first AddPage is dropped.
  void Circle(double x, double y, double r, std::string_view fill, std::string_view stroke) override;
  void Path(std::span<const Pt> points, bool closed, std::string_view fill, std::string_view stroke,
            double width) override;
  void Rect(double x, double y, double w, double h, std::string_view fill, std::string_view stroke,
            double width) override;
  void Text(double x, double y, std::string_view text, double size, std::string_view colour,
            Anchor anchor, Font font) override;

  // The whole file; the pages are left as they are.
  std::string Bytes() const;

  // Content of page i, uncompressed.
  const std::string& page(size_t i) const { return pages_[i]; }
  size_t pageCount() const { return pages_.size(); }

  double W, H;

 private:
  void paint(std::string_view fill, std::string_view stroke, double width);
  void nums(std::initializer_list<double> v);
  double y(double v) const { return H - v; }
  const std::string& colour(std::string_view c);

  std::vector<std::string> pages_;
  std::string* cur_ = nullptr;
  // The few colours a drawing uses, already written as operands.
  std::vector<std::pair<std::string, std::string>> colours_;
};

}  // namespace orvanel::render
