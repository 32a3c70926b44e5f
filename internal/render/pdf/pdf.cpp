/*
 * Turns drawing calls into PDF content operators, appended as text to the page last added, and
 * assembles the pages into a file. Callers measure y downwards from the top while PDF measures it
 * upwards, so shapes and text flip it against H as they are written. A shape writes its outline
 * first and then hands over to paint, which ends the path. Bytes compresses the pages into
 * numbered objects and notes their offsets for the closing cross-reference table.
 */
#include "internal/render/pdf/pdf.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "internal/base/unicode.h"
#include "internal/render/svg/svg.h"

namespace orvanel::render {

std::string pdfColor(std::string_view colour) {
  RGB c = parseHex(colour);
  std::string out;
  appendNum(out, c.r / 255.0);
  out += ' ';
  appendNum(out, c.g / 255.0);
  out += ' ';
  appendNum(out, c.b / 255.0);
  return out;
}

namespace {

// Readers parse a number without a point as an integer and refuse one past
// 32 bits (qpdf --check fails on 1e308); nothing that far out is visible.
void appendCoord(std::string& out, double x) {
  constexpr double kFar = 1e9;
  if (std::isfinite(x)) x = std::clamp(x, -kFar, kFar);
  appendNum(out, x);  // NaN and infinities write 0
}

// Codes 32..126 and 160..255 equal their Unicode values; the table covers the others the code page
// has. DEL and the remaining control characters fall through to '?', except tab, which becomes a
// space.
int winAnsi(char32_t c) {
  if (c >= 32 && c <= 126) return static_cast<int>(c);
  if (c >= 160 && c <= 255) return static_cast<int>(c);
  for (const auto& [u, code] : kCP1252)
    if (u == c) return code;
  if (c == '\t') return ' ';
  return '?';
}

void appendPdfString(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t w = 0;
    char32_t c = base::DecodeRune(text.substr(i), &w);
    i += w;
    int code = winAnsi(c);
    // Brackets and the backslash could end or alter the literal, so they are escaped. Codes from
    // 128 go out as three octal digits, the euro sign's 128 as \200, so a digit that follows in
    // the text can't join the escape.
    if (code == '(' || code == ')' || code == '\\') {
      out += '\\';
      out += static_cast<char>(code);
    } else if (code >= 128) {
      out += fmt::format("\\{:03o}", code);
    } else {
      out += static_cast<char>(code);
    }
  }
}

}  // namespace

std::string pdfString(std::string_view text) {
  std::string out;
  appendPdfString(out, text);
  return out;
}

// The reference points into colours_, and the next call may clear or regrow that vector, so
// callers append the text before asking for another colour.
const std::string& PDF::colour(std::string_view c) {
  for (const auto& [name, text] : colours_)
    if (name == c) return text;
  if (colours_.size() >= 32) colours_.clear();
  return colours_.emplace_back(std::string(c), pdfColor(c)).second;
}

void PDF::AddPage() {
  pages_.emplace_back();
  // Growing pages_ can move the strings, so the pointer is taken afresh after each growth.
  cur_ = &pages_.back();
  Rect(0, 0, W, H, "#ffffff", "", 0);
}

void PDF::nums(std::initializer_list<double> v) {
  for (double x : v) {
    appendCoord(*cur_, x);
    *cur_ += ' ';
  }
}

void PDF::paint(std::string_view fill, std::string_view stroke, double width) {
  std::string& b = *cur_;
  // Stroking needs a positive width: at width 0 a shape with both colours is only filled. With
  // nothing to paint, n still ends the path, which would otherwise run into the next shape.
  if (!fill.empty() && !stroke.empty() && width > 0) {
    b += colour(fill);
    b += " rg ";
    b += colour(stroke);
    b += " RG ";
    appendCoord(b, width);
    b += " w B\n";
  } else if (!fill.empty()) {
    b += colour(fill);
    b += " rg f\n";
  } else if (!stroke.empty() && width > 0) {
    b += colour(stroke);
    b += " RG ";
    appendCoord(b, width);
    b += " w 1 J 1 j S\n";
  } else {
    b += "n\n";
  }
}

void PDF::Rect(double x, double yy, double w, double h, std::string_view fill,
               std::string_view stroke, double width) {
  if (!cur_) return;
  nums({x, H - (yy + h), w, h});
  *cur_ += "re ";
  paint(fill, stroke, width);
}

void PDF::Path(std::span<const Pt> points, bool closed, std::string_view fill,
               std::string_view stroke, double width) {
  if (!cur_ || points.size() < 2) return;
  for (size_t i = 0; i < points.size(); ++i) {
    nums({points[i].X, y(points[i].Y)});
    *cur_ += i == 0 ? "m " : "l ";
  }
  if (closed) *cur_ += "h ";
  paint(closed ? fill : std::string_view(), stroke, width);
}

void PDF::Circle(double cx, double cy, double r, std::string_view fill, std::string_view stroke) {
  if (!cur_) return;
  // Four Bézier quarters, from the rightmost point round and back; k is how far the control points
  // lie along the tangents, 5.523 for a radius of 10.
  const double k = 0.5523 * r, d = y(cy);
  nums({cx + r, d});
  *cur_ += "m ";
  nums({cx + r, d + k, cx + k, d + r, cx, d + r});
  *cur_ += "c ";
  nums({cx - k, d + r, cx - r, d + k, cx - r, d});
  *cur_ += "c ";
  nums({cx - r, d - k, cx - k, d - r, cx, d - r});
  *cur_ += "c ";
  nums({cx + k, d - r, cx + r, d - k, cx + r, d});
  *cur_ += "c h ";
  paint(fill, stroke, stroke.empty() ? 0 : 0.8);
}

void PDF::Text(double x, double yy, std::string_view text, double size, std::string_view colour,
               Anchor anchor, Font font) {
  if (!cur_ || text.empty()) return;
  double w = textWidth(text, font, size);
  if (anchor == Anchor::Middle) x -= 0.5 * w;
  if (anchor == Anchor::End) x -= w;
  std::string& b = *cur_;
  b += font == Font::Bold ? "BT /F2 " : font == Font::Mono ? "BT /F3 " : "BT /F1 ";
  appendCoord(b, size);
  b += " Tf ";
  b += this->colour(colour);
  b += " rg ";
  appendCoord(b, x);
  b += ' ';
  appendCoord(b, y(yy));
  b += " Td (";
  appendPdfString(b, text);
  b += ") Tj ET\n";
}

std::string PDF::Bytes() const {
  const size_t n = pages_.size();
  // Objects 1 to 5 are the catalogue, the page tree and the three fonts; page i is 6 + 2i and its
  // content 7 + 2i, so two pages make 9.
  const size_t objects = 5 + 2 * n;
  std::vector<size_t> offsets;
  offsets.reserve(objects);
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  // An object's number is its place in offsets, so the order of these calls must match the numbers
  // written in the references.
  auto object = [&](std::string_view body) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n", offsets.size());
    out += body;
    out += "\nendobj\n";
  };
  object("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) kids += ' ';
    kids += fmt::format("{} 0 R", 6 + 2 * i);
  }
  object(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, n));
  for (const char* face : {"Helvetica", "Helvetica-Bold", "Courier"})
    object(fmt::format("<< /Type /Font /Subtype /Type1 /BaseFont /{} /Encoding /WinAnsiEncoding >>", face));
  const std::string box = num(W) + " " + num(H);
  std::vector<Bytef> packed;
  for (size_t i = 0; i < n; ++i) {
    object(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {}] /Resources << /Font << /F1 3 0 R "
                       "/F2 4 0 R /F3 5 0 R >> >> /Contents {} 0 R >>",
                       box, 7 + 2 * i));
    const std::string& page = pages_[i];
    uLongf len = compressBound(page.size());
    packed.resize(len);
    if (compress2(packed.data(), &len, reinterpret_cast<const Bytef*>(page.data()), page.size(),
                  Z_DEFAULT_COMPRESSION) != Z_OK)
      throw std::runtime_error("pdf: compress2 failed");  // only on exhausted memory
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n<< /Length {} /Filter /FlateDecode >>\nstream\n", offsets.size(), len);
    out.append(reinterpret_cast<const char*>(packed.data()), len);
    out += "\nendstream\nendobj\n";
  }
  const size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects + 1);
  // An entry must be exactly 20 bytes, line end included, because readers find it by
  // multiplication.
  for (size_t off : offsets) out += fmt::format("{:010d} 00000 n \n", off);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects + 1, xref);
  return out;
}

}  // namespace orvanel::render
