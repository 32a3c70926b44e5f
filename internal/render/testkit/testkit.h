// Test helpers of the render packages: the real PDF and SVG tools run over
// every file a test makes, a small PNG reader for comparing rendered
// pictures, and the shapes-only picture both writers draw.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/render/canvas/canvas.h"

namespace orvanel::render::testkit {

struct Run {
  int status = -1;
  std::string out, err;
};

// A fresh folder for this test process's files.
std::filesystem::path scratch();
std::filesystem::path writeFile(std::string_view name, std::string_view bytes);
// Runs a command line through sh; its output is captured.
Run sh(const std::string& command);

// Empty when the file passes `qpdf --check` and `mutool draw` without a
// warning, else what the tools said.
std::string checkPDF(std::string_view pdf);
// Empty when `xmllint --noout` and `rsvg-convert` take the image.
std::string checkSVG(std::string_view svg);
// The uncompressed form (`qpdf --qdf --object-streams=disable`).
std::string plainPDF(std::string_view pdf);
std::string pdfText(std::string_view pdf);  // pdftotext -layout
int pdfPages(std::string_view pdf);         // pdfinfo

struct Image {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;  // 3 bytes a pixel, rows top down
  const uint8_t* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * w + x) * 3]; }
};
// 8-bit grey, grey+alpha, RGB or RGBA, not interlaced; alpha is laid on white.
Image readPNG(std::string_view png);
Image renderPDF(std::string_view pdf);  // pdftoppm at 72 dpi, first page
Image renderSVG(std::string_view svg, int w, int h);

// Shapes only: white panels with frames holding rectangles, open and closed
// paths and circles.
struct Panel {
  double x, y, w, h;
};
std::vector<Panel> drawShapes(Canvas& c);

}  // namespace orvanel::render::testkit
