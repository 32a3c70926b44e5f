/*
 * Lays text and shapes down a page from top to bottom and turns them into a PDF. Each block method
 * breaks or shortens its text, asks for room, moves the shared cursor y_ down and draws at the new
 * position, so y_ is a baseline while text is drawn and the lower edge of the block afterwards.
 * When room runs out the current page gets its footer before the next page is added, and Bytes()
 * draws the footer of the last one. Widths are summed as integer units and turned into points only
 * when compared with a limit.
 */
#include "internal/render/doc/doc.h"

#include "internal/base/unicode.h"

namespace orvanel::render {

namespace {

// Points on a 595 by 842 page, y growing downwards. kTextWidth is kRight - kLeft and kValueWidth
// is kRight - kValueX, so a change to one edge has to be carried into the width.
constexpr double kLeft = 48, kRight = 547, kTextWidth = 499, kTop = 48, kBottom = 786;
constexpr double kValueX = 158, kValueWidth = 389;
constexpr std::string_view kBody = "#1b1f24", kGrey = "#5f6873", kRule = "#d9dde3",
                           kRowRule = "#eceef2", kBand = "#f6f7f9", kDot = "#2563eb";

// Unicode white space, as the line breaker splits words.
bool isSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Collects words into the line being built and moves finished lines to out. curUnits has to stay
// the width of cur in units, so both change together. open tells a line in progress from none, so
// finish() may be called at any time.
struct Line {
  std::vector<std::string>& out;
  Font font;
  double width, size;
  int64_t space;
  std::string cur;
  int64_t curUnits = 0;
  bool open = false;

  // A NaN width fails this comparison, so it behaves like a width too small for any character.
  bool fits(int64_t units) const { return unitsWidth(units, font, size) <= width; }
  void finish() {
    if (!open) return;
    out.push_back(std::move(cur));
    cur.clear();
    curUnits = 0;
    open = false;
  }
  // units has to be the sum of charUnits over w in the same font, since the splitting loop
  // subtracts from it what it cuts off. At 6 points a character and a width of 24, ten letters
  // give two pieces of four, and the last two stay open for the next word to join.
  void word(std::string_view w, int64_t units) {
    if (open && fits(curUnits + space + units)) {
      cur += ' ';
      cur += w;
      curUnits += space + units;
      return;
    }
    finish();
    // Too wide alone: pieces as long as fit, each at least one character;
    // one forward pass, since prefix widths only grow.
    while (!w.empty() && !fits(units)) {
      size_t end = 0;
      int64_t taken = 0;
      for (size_t i = 0; i < w.size();) {
        size_t n = 0;
        int64_t u = charUnits(base::DecodeRune(w.substr(i), &n), font);
        // The end > 0 test lets the first character through even when it is too wide, so each
        // round shortens w and the loop ends.
        if (end > 0 && !fits(taken + u)) break;
        taken += u;
        i += n;
        end = i;
      }
      out.emplace_back(w.substr(0, end));
      w.remove_prefix(end);
      units -= taken;
    }
    if (w.empty()) return;  // only with a width that holds no character
    cur.assign(w);
    curUnits = units;
    open = true;
  }
};

}  // namespace

// The result has at least one line, even for empty text, and callers that advance by line count
// rely on it.
std::vector<std::string> Wrap(std::string_view text, Font font, double width, double size) {
  std::vector<std::string> out;
  Line line{out, font, width, size, charUnits(' ', font), {}};
  const bool mono = normal(font) == Font::Mono;
  size_t at = 0;
  while (true) {
    size_t nl = text.find('\n', at);
    std::string_view para = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (para.ends_with('\r') && nl != std::string_view::npos) para.remove_suffix(1);  // "\r\n"
    size_t before = out.size();
    size_t start = std::string_view::npos;
    int64_t units = 0;
    // Runs one step past the end, where c is still a space, so the last word is flushed by the
    // same branch as the others.
    for (size_t i = 0; i <= para.size();) {
      size_t n = 1;
      char32_t c = U' ';
      if (i < para.size()) {
        auto b = static_cast<unsigned char>(para[i]);
        c = b < 0x80 ? b : base::DecodeRune(para.substr(i), &n);
      }
      if (isSpace(c)) {
        if (start != std::string_view::npos) line.word(para.substr(start, i - start), units);
        start = std::string_view::npos;
        units = 0;
      } else {
        if (start == std::string_view::npos) start = i;
        // Shortcuts for charUnits, and they must agree with it, because word() measures pieces
        // with charUnits against this total.
        units += mono ? 1 : c >= 32 && c <= 126 ? kWidths[c - 32] : charUnits(c, font);
      }
      i += n;
    }
    line.finish();
    if (out.size() == before) out.emplace_back();  // blank lines survive
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

Doc::Doc(std::string footer) : pdf_(595, 842), footer_(std::move(footer)) { newPage(); }

// A block that ends exactly at kBottom still fits: 746 + 40 = 786 stays on the page.
void Doc::room(double h) {
  if (y_ + h > kBottom) newPage();
}

void Doc::newPage() {
  // The footer has to come before AddPage and ++page_, as it draws on the current page and prints
  // its number. The first call has no page to finish.
  if (page_ > 0) foot();
  pdf_.AddPage();
  ++page_;
  y_ = kTop;
}

void Doc::rule(double y, std::string_view colour, double width) {
  Pt line[] = {{kLeft, y}, {kRight, y}};
  pdf_.Path(line, false, "", colour, width);
}

// Both positions lie below kBottom, so body text kept above that limit does not meet them. The
// footer text gets 439 of the 499 points, which leaves 60 for the page number.
void Doc::foot() {
  rule(802, kRule, 0.5);
  pdf_.Text(kLeft, 814, fit(footer_, Font::Regular, 439, 8), 8, kGrey, Anchor::Start, Font::Regular);
  pdf_.Text(kRight, 814, "Page " + std::to_string(page_), 8, kGrey, Anchor::End, Font::Regular);
}

void Doc::Title(std::string_view title, std::string_view subtitle) {
  for (const std::string& line : Wrap(title, Font::Bold, kTextWidth, 20)) {
    room(26);
    y_ += 22;
    pdf_.Text(kLeft, y_, line, 20, kBody, Anchor::Start, Font::Bold);
  }
  if (!subtitle.empty()) {
    y_ += 16;
    pdf_.Text(kLeft, y_, fit(subtitle, Font::Regular, kTextWidth, 10), 10, kGrey, Anchor::Start,
              Font::Regular);
  }
  y_ += 10;
  rule(y_, kRule, 1);
  y_ += 8;
}

void Doc::Heading(std::string_view text) {
  // Asks for 40 but uses 28, so a heading is not placed on the very last points of a page.
  room(40);
  y_ += 22;
  pdf_.Text(kLeft, y_, fit(text, Font::Bold, kTextWidth, 13), 13, kBody, Anchor::Start, Font::Bold);
  y_ += 6;
}

void Doc::Para(std::string_view text, std::string_view colour, Font font, double size) {
  const double h = 1.4 * size;
  for (const std::string& line : Wrap(text, font, kTextWidth, size)) {
    // Asked line by line, so a long paragraph may continue on the next page.
    room(h);
    y_ += h;
    pdf_.Text(kLeft, y_, line, size, colour.empty() ? kBody : colour, Anchor::Start, font);
  }
}

void Doc::Fields(std::span<const std::pair<std::string, std::string>> rows) {
  for (const auto& [label, value] : rows) {
    std::vector<std::string> lines = Wrap(value, Font::Regular, kValueWidth, 10);
    // Asked once for all lines of the value, so that the label and its value move to a new page
    // together.
    room(14 * static_cast<double>(lines.size()));
    for (size_t i = 0; i < lines.size(); ++i) {
      y_ += 14;
      if (i == 0)
        pdf_.Text(kLeft, y_, fit(label, Font::Regular, 102, 10), 10, kGrey, Anchor::Start, Font::Regular);
      pdf_.Text(kValueX, y_, lines[i], 10, kBody, Anchor::Start, Font::Regular);
    }
  }
}

void Doc::band(std::span<const std::string> headers, std::span<const double> starts,
               std::span<const double> widths) {
  room(22);
  y_ += 6;
  pdf_.Rect(kLeft, y_, kTextWidth, 18, kBand, "", 0);
  for (size_t j = 0; j < headers.size(); ++j)
    pdf_.Text(starts[j] + 4, y_ + 12.5, fit(headers[j], Font::Bold, widths[j] - 8, 8.5), 8.5, kGrey,
              Anchor::Start, Font::Bold);
  y_ += 18;
}

void Doc::Table(std::span<const std::string> headers, std::span<const double> weights,
                std::span<const std::vector<std::string>> rows) {
  // Columns share the text width by weight. Weights 1, 1 and a missing third give widths 249.5,
  // 249.5 and 0, starting at 48, 297.5 and 547.
  double total = 0;
  for (double w : weights) total += w;
  std::vector<double> starts(headers.size()), widths(headers.size());
  double at = kLeft;
  for (size_t j = 0; j < headers.size(); ++j) {
    double w = j < weights.size() ? weights[j] : 0;
    // A zero total gives every column no room rather than NaN positions.
    widths[j] = total > 0 ? w / total * kTextWidth : 0;
    starts[j] = at;
    at += widths[j];
  }
  band(headers, starts, widths);
  for (const auto& row : rows) {
    // Tested here rather than through room(), because a new page also needs the header band again.
    // The band ends at 72 there, so 44 rows of 16 points follow, down to 776.
    if (y_ + 16 > kBottom) {
      newPage();
      band(headers, starts, widths);
    }
    for (size_t j = 0; j < headers.size(); ++j) {
      std::string_view cell = j < row.size() ? std::string_view(row[j]) : std::string_view();
      pdf_.Text(starts[j] + 4, y_ + 11.5, fit(cell, Font::Regular, widths[j] - 8, 9), 9, kBody,
                Anchor::Start, Font::Regular);
    }
    y_ += 16;
    rule(y_, kRowRule, 0.5);
  }
}

void Doc::Entry(std::string_view when, std::string_view title, std::string_view body, bool mono) {
  const Font face = mono ? Font::Mono : Font::Regular;
  std::vector<std::string> lines;
  // Wrap would return one blank line for an empty body, which would add 13 points of height.
  if (!body.empty()) lines = Wrap(body, face, kValueWidth, 9.5);
  // Covers the 16 points of the head and the 13 of a first body line, so these two are not parted
  // by a page break. Later body lines ask for their own room.
  room(30);
  y_ += 16;
  pdf_.Circle(51, y_ - 3.5, 2.5, kDot, "");
  pdf_.Text(60, y_, fit(when, Font::Regular, 96, 8.5), 8.5, kGrey, Anchor::Start, Font::Regular);
  pdf_.Text(kValueX, y_, fit(title, Font::Bold, kValueWidth, 10), 10, kBody, Anchor::Start, Font::Bold);
  for (const std::string& line : lines) {
    room(13);
    y_ += 13;
    pdf_.Text(kValueX, y_, line, 9.5, kBody, Anchor::Start, face);
  }
  y_ += 4;
}

std::string Doc::Bytes() {
  foot();
  return pdf_.Bytes();
}

}  // namespace orvanel::render
