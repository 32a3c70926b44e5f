// Test helpers of the render packages: the real PDF and SVG tools run over
// every file a test makes, a small PNG reader for comparing rendered
// pictures, and the shapes-only picture both writers draw.
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <span>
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
// Every page as PNG bytes (pdftoppm -r dpi -png), in page order.
std::vector<std::string> renderPDFPages(std::string_view pdf, int dpi);
// Empty when the PNG matches the golden PNG within a small tolerance, else
// why not; ORVANEL_UPDATE_GOLDEN=1 rewrites the golden instead.
std::string matchGolden(const std::filesystem::path& golden, std::string_view png);

// Shapes only: white panels with frames holding rectangles, open and closed
// paths and circles.
struct Panel {
  double x, y, w, h;
};
std::vector<Panel> drawShapes(Canvas& c);

// Random input for the fuzz tests: texts with what writers must not copy
// (U+FFFE, controls, invalid bytes, NUL) and numbers with NaN, ±Inf, ±1e308.
std::string randomText(std::mt19937& rng);
double randomNumber(std::mt19937& rng);
// n random operations of every kind, in the given colours.
void drawRandom(Canvas& c, std::mt19937& rng, std::span<const char* const> colours, int n);

// The rows of canvas/testdata/numbers_cases.txt.
struct NumberCase {
  std::string fn;
  std::string bits;  // as written, for messages
  double x = 0;
  int decimals = 0;
  std::string unit;
  std::string want;
};
std::vector<NumberCase> numberCases();

}  // namespace orvanel::render::testkit
