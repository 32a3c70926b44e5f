// Flowing documents: a title, headings, paragraphs, label/value blocks,
// tables and timeline entries laid one below the other on upright A4 PDF
// pages, with a new page whenever the next piece does not fit and a footer
// with the page number on every page. The exports of cases, items and the
// vulnerability report are written with it.
//
//   render::Doc doc("Case 42 · exported by alice");
//   doc.Title("Case 42", "Opened 2026-12-01");
//   doc.Heading("Timeline");
//   doc.Entry("12:01", "Alert raised", "rule: brute force", false);
//   std::string pdf = doc.Bytes();
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/render/canvas/canvas.h"
#include "internal/render/pdf/pdf.h"

namespace orvanel::render {

// The lines of text broken to width: paragraphs at line feeds, words at runs
// of white space, a word wider than the line broken where it must.
std::vector<std::string> Wrap(std::string_view text, Font font, double width, double size);

class Doc {
 public:
  explicit Doc(std::string footer);

  void Title(std::string_view title, std::string_view subtitle);
  void Heading(std::string_view text);
  // An empty colour is the body text's.
  void Para(std::string_view text, std::string_view colour, Font font, double size);
  void Fields(std::span<const std::pair<std::string, std::string>> rows);
  // A missing weight counts as 0; weights beyond the headers leave blank
  // columns.
  void Table(std::span<const std::string> headers, std::span<const double> weights,
             std::span<const std::vector<std::string>> rows);
  void Entry(std::string_view when, std::string_view title, std::string_view body, bool mono);

  // Draws the last footer and gives the file; call once.
  std::string Bytes();

  double cursor() const { return y_; }
  int pages() const { return page_; }
  const PDF& pdf() const { return pdf_; }

 private:
  void room(double h);
  void newPage();
  void foot();
  void band(std::span<const std::string> headers, std::span<const double> starts,
            std::span<const double> widths);
  void rule(double y, std::string_view colour, double width);

  PDF pdf_;
  double y_ = 48;
  std::string footer_;
  int page_ = 0;
};

}  // namespace orvanel::render
