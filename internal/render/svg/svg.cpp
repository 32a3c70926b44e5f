/*
 * Builds the markup by appending to one string. The constructor writes the root element and the
 * background, each drawing call appends at most one complete element, and `Bytes` returns a copy
 * with the root closed. Later elements cover earlier ones, so the order of calls is the order of
 * painting. Every number goes through `appendNum` and every string from a caller through
 * `appendEscapedXML`, so neither a non-finite value nor a stray quote can break the document.
 */
#include "internal/render/svg/svg.h"

#include <fmt/format.h>

#include <cmath>

#include "internal/base/unicode.h"

namespace orvanel::render {

void appendNum(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += '0';
    return;
  }
  // Whole numbers are most of what is drawn; -0 takes the long way to keep
  // its sign.
  if (x == std::trunc(x) && std::fabs(x) < 1e15 && !(x == 0 && std::signbit(x))) {
    // The 1e15 bound keeps the cast within int64_t. Larger whole numbers go through the general
    // format below.
    fmt::format_int digits(static_cast<int64_t>(x));
    out.append(digits.data(), digits.size());
    return;
  }
  // Most coordinates are small: round the scaled value in integers unless it
  // lies near a tie, where the exact binary value decides (below). Under 1e6
  // the scaled value is off by far less than the margin.
  if (double a = std::fabs(x); a < 1e6) {
    // Works in hundredths: 1.6569 gives y = 165.69, lo = 165 and f = 0.69, so r = 166 and the text
    // is "1.66". A carry needs no extra step, since 0.999 gives r = 100, which is whole 1 and no
    // cents.
    double y = a * 100, lo = std::floor(y), f = y - lo;
    if (std::fabs(f - 0.5) > 1e-5) {
      int64_t r = static_cast<int64_t>(lo) + (f > 0.5 ? 1 : 0);
      // The sign comes from x, not from r, so -0.004 writes "-0" just as the general format does.
      if (std::signbit(x)) out += '-';
      fmt::format_int whole(r / 100);
      out.append(whole.data(), whole.size());
      if (int cents = static_cast<int>(r % 100); cents != 0) {
        out += '.';
        out += static_cast<char>('0' + cents / 10);
        // A zero second digit is dropped, so 50 cents write ".5", while 5 cents keep their leading
        // zero and write ".05".
        if (cents % 10) out += static_cast<char>('0' + cents % 10);
      }
      return;
    }
  }
  fmt::memory_buffer buf;
  fmt::format_to(std::back_inserter(buf), "{:.2f}", x);
  std::string_view s(buf.data(), buf.size());
  while (s.back() == '0') s.remove_suffix(1);
  // The point stops the stripping of zeros, so those of the whole part survive: "100.00" becomes
  // "100." and then "100".
  if (s.back() == '.') s.remove_suffix(1);
  out += s;
}

std::string num(double x) {
  std::string out;
  appendNum(out, x);
  return out;
}

void appendEscapedXML(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        // Control characters other than tab become spaces, so a line break in a label does not
        // break the line of markup. The apostrophe can stay because attributes are always written
        // in double quotes.
        default: out += (c < 32 && c != '\t') ? ' ' : static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t w = 0;
    char32_t r = base::DecodeRune(text.substr(i), &w);
    // U+FFFE and U+FFFF are valid UTF-8 but not XML characters.
    if (r == base::kRuneError || r == 0xFFFE || r == 0xFFFF) {
      out += "\uFFFD";
    } else {
      out += text.substr(i, w);
    }
    // w is the number of bytes decoded, so invalid input is replaced step by step and decoding
    // resumes right behind it.
    i += w;
  }
}

std::string escapeXML(std::string_view text) {
  std::string out;
  appendEscapedXML(out, text);
  return out;
}

SVG::SVG(double w, double h) : W(w), H(h) {
  b_ = "<svg";
  attr("xmlns", "http://www.w3.org/2000/svg");
  attr("width", w);
  attr("height", h);
  b_ += " viewBox=\"0 0 ";
  appendNum(b_, w);
  b_ += ' ';
  appendNum(b_, h);
  b_ += '"';
  attr("font-family", "Helvetica, Arial, sans-serif");
  b_ += '>';
  // The background has to be the first element, or it would cover the drawing. The root stays open
  // here; `Bytes` closes it.
  Rect(0, 0, w, h, "#f6f7f9", "", 0);
}

namespace {

void numAttr(std::string& b, std::string_view name, double v) {
  b += ' ';
  b += name;
  b += "=\"";
  appendNum(b, v);
  b += '"';
}

// Colours come from documents people write: escaped so that a stray quote
// cannot end the attribute (a well-formed colour is unchanged).
void textAttr(std::string& b, std::string_view name, std::string_view v) {
  b += ' ';
  b += name;
  b += "=\"";
  appendEscapedXML(b, v);
  b += '"';
}

void appendPaint(std::string& b, std::string_view fill, std::string_view stroke, double width) {
  // "none" is written out because SVG fills a shape black when the attribute is absent. A stroke
  // needs both a colour and a positive width, and a NaN width fails the test and gives no stroke.
  textAttr(b, "fill", fill.empty() ? std::string_view("none") : fill);
  if (!stroke.empty() && width > 0) {
    textAttr(b, "stroke", stroke);
    numAttr(b, "stroke-width", width);
    textAttr(b, "stroke-linejoin", "round");
    textAttr(b, "stroke-linecap", "round");
  }
}

}  // namespace

void SVG::attr(std::string_view name, double v) { numAttr(b_, name, v); }
void SVG::attr(std::string_view name, std::string_view v) { textAttr(b_, name, v); }
// Shares `appendPaint` with the free function of the same name, so both write identical
// attributes.
void SVG::paint(std::string_view fill, std::string_view stroke, double width) {
  appendPaint(b_, fill, stroke, width);
}

std::string paint(std::string_view fill, std::string_view stroke, double width) {
  std::string out;
  appendPaint(out, fill, stroke, width);
  return out;
}

void SVG::Rect(double x, double y, double w, double h, std::string_view fill,
               std::string_view stroke, double width) {
  b_ += "<rect";
  attr("x", x);
  attr("y", y);
  attr("width", w);
  attr("height", h);
  paint(fill, stroke, width);
  b_ += "/>";
}

void SVG::Path(std::span<const Pt> points, bool closed, std::string_view fill,
               std::string_view stroke, double width) {
  // A single point makes no line, so nothing at all is written.
  if (points.size() < 2) return;
  b_ += "<path d=\"";
  for (size_t i = 0; i < points.size(); ++i) {
    b_ += i == 0 ? 'M' : 'L';
    appendNum(b_, points[i].X);
    b_ += ' ';
    appendNum(b_, points[i].Y);
  }
  if (closed) b_ += 'Z';
  b_ += '"';
  // SVG would fill an open path as if its ends were joined, so the fill is dropped unless the path
  // is closed.
  paint(closed ? fill : std::string_view(), stroke, width);
  b_ += "/>";
}

void SVG::Circle(double x, double y, double r, std::string_view fill, std::string_view stroke) {
  b_ += "<circle";
  attr("cx", x);
  attr("cy", y);
  attr("r", r);
  paint(fill, stroke, stroke.empty() ? 0 : 1);
  b_ += "/>";
}

void SVG::Text(double x, double y, std::string_view text, double size, std::string_view colour,
               Anchor anchor, Font font) {
  if (text.empty()) return;
  b_ += "<text";
  attr("x", x);
  attr("y", y);
  attr("font-size", size);
  attr("fill", colour);
  // Switching on the integer lets values outside the enum fall to the default: start anchor,
  // regular font.
  switch (static_cast<int>(anchor)) {
    case 1: attr("text-anchor", "middle"); break;
    case 2: attr("text-anchor", "end"); break;
    default: break;
  }
  switch (static_cast<int>(font)) {
    case 1: attr("font-weight", "600"); break;
    case 2: attr("font-family", "Menlo, Consolas, monospace"); break;
    default: break;
  }
  b_ += '>';
  appendEscapedXML(b_, text);
  b_ += "</text>";
}

// b_ itself stays open, so drawing can go on after a call and repeated calls agree.
std::string SVG::Bytes() const { return b_ + "</svg>\n"; }

}  // namespace orvanel::render
