/*
 * Writes the bytes a test hands over under fixed names in one temporary folder, runs command-line
 * tools on them through the shell, and turns exit status, output and rendered pixels into strings,
 * numbers or images that a test can compare. The checks, conversions and renders all go through
 * writeFile and then sh; renders end in readPNG or in raw PNG bytes. Because file names are fixed
 * and sh reuses the same two capture files, a later call overwrites what an earlier one left, so
 * calls must not overlap in time. The remaining helpers compare pictures with goldens, draw fixed
 * or random operations on a Canvas, and load number cases.
 */
#include "internal/render/testkit/testkit.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <limits>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "internal/testutil/testutil.h"

namespace orvanel::render::testkit {

namespace fs = std::filesystem;

// The folder is made on the first call and shared by later ones in the process. An unset or empty
// ORVANEL_TEST_TMP falls back to the system's temporary directory.
fs::path scratch() {
  static const fs::path dir = [] {
    const char* base = std::getenv("ORVANEL_TEST_TMP");
    fs::path root = base && *base ? fs::path(base) : fs::temp_directory_path();
    fs::create_directories(root);
    // mkdtemp replaces the six X in place, so it needs a writable string, and tmpl holds the real
    // name afterwards.
    std::string tmpl = (root / "render-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return fs::path(tmpl);
  }();
  // Registered after dir is built, so it runs before dir is destroyed.
  static const bool cleanup = [] {
    std::atexit([] {
      // The error_code overload keeps remove_all from throwing on a file system error; an
      // exception leaving an atexit handler would end the process through std::terminate.
      std::error_code ec;
      fs::remove_all(dir, ec);
    });
    return true;
  }();
  (void)cleanup;
  return dir;
}

fs::path writeFile(std::string_view name, std::string_view bytes) {
  fs::path p = scratch() / name;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file, so a tool started right after reads all the bytes.
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p;
}

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps blanks and shell characters in a path literal. The path itself must hold no single quote,
// which would end the quoting early.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace

Run sh(const std::string& command) {
  fs::path out = scratch() / "run.out", err = scratch() / "run.err";
  // The parentheses make the redirections cover the whole command, even one with a pipe or several
  // steps. Reading from /dev/null gives a tool that wants input an end of file instead of a hang.
  std::string line = "(" + command + ") >" + quoted(out) + " 2>" + quoted(err) + " </dev/null";
  int rc = std::system(line.c_str());
  Run r;
  // A tool that is not installed shows up as the shell's own exit status 127; -1 means that the
  // shell did not exit normally.
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

std::string checkPDF(std::string_view pdf) {
  fs::path p = writeFile("check.pdf", pdf);
  Run q = sh("qpdf --check " + quoted(p));
  // Exit status 0 alone is not enough: the sentence must be in the output too.
  if (q.status != 0 || q.out.find("No syntax or stream encoding errors found") == std::string::npos)
    return "qpdf: " + q.out + q.err;
  Run m = sh("mutool draw -q -N -o " + quoted(scratch() / "check-mu.png") + " -F png " + quoted(p));
  // With -q a good run prints nothing, so any output counts as a complaint even when the exit
  // status is 0.
  if (m.status != 0 || !m.err.empty() || !m.out.empty()) return "mutool: " + m.out + m.err;
  return "";
}

std::string checkSVG(std::string_view svg) {
  fs::path p = writeFile("check.svg", svg);
  Run x = sh("xmllint --noout " + quoted(p));
  if (x.status != 0 || !x.err.empty()) return "xmllint: " + x.err;
  Run r = sh("rsvg-convert -o " + quoted(scratch() / "check.png") + " " + quoted(p));
  if (r.status != 0) return "rsvg-convert: " + r.err;
  return "";
}

std::string plainPDF(std::string_view pdf) {
  fs::path p = writeFile("plain-in.pdf", pdf), o = scratch() / "plain-out.pdf";
  Run q = sh("qpdf --qdf --object-streams=disable " + quoted(p) + " " + quoted(o));
  // A failed conversion gives an empty string, so a test that searches the result for an object
  // finds nothing.
  if (q.status != 0) return "";
  return slurp(o);
}

std::string pdfText(std::string_view pdf) {
  fs::path p = writeFile("text.pdf", pdf);
  // The final "-" sends the text to standard output, where sh captures it.
  return sh("pdftotext -layout " + quoted(p) + " -").out;
}

int pdfPages(std::string_view pdf) {
  fs::path p = writeFile("info.pdf", pdf);
  std::string out = sh("pdfinfo " + quoted(p)).out;
  size_t at = out.find("Pages:");
  if (at == std::string::npos) return -1;
  // 6 is the length of "Pages:". atoi skips the blanks after it and stops at the line's end, so
  // "Pages:   3" gives 3.
  return std::atoi(out.c_str() + at + 6);
}

namespace {

// Each byte is widened to unsigned before the shift, since a byte of 0x80 or more shifted by 24
// would not fit an int. The bytes 00 00 01 2C give 300.
uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Picks the neighbour closest to a + b - c; ties go to a, then b, and that order must match the
// encoder's. For a=10, b=20, c=15 the estimate is 15, the distances are 5, 5 and 0, and c is
// returned.
int paeth(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

}  // namespace

// Walks the chunks to collect the header and the compressed data, inflates it in one go, then
// undoes the row filters from top to bottom and flattens each pixel to RGB. Chunk checksums are
// skipped, not compared.
Image readPNG(std::string_view png) {
  auto fail = [](const char* why) { return std::runtime_error(std::string("png: ") + why); };
  const auto* d = reinterpret_cast<const unsigned char*>(png.data());
  if (png.size() < 8 || png.substr(0, 8) != "\x89PNG\r\n\x1a\n") throw fail("no signature");
  size_t at = 8;
  int w = 0, h = 0, depth = 0, type = 0, interlace = 0;
  std::string idat;
  // 12 bytes surround a chunk's body: length, kind and checksum, four each.
  while (at + 12 <= png.size()) {
    uint32_t len = be32(d + at);
    std::string_view kind = png.substr(at + 4, 4);
    if (at + 12 + len > png.size()) throw fail("short chunk");
    const unsigned char* body = d + at + 8;
    if (kind == "IHDR") {
      w = static_cast<int>(be32(body));
      h = static_cast<int>(be32(body + 4));
      depth = body[8];
      type = body[9];
      interlace = body[12];
    } else if (kind == "IDAT") {
      // The image data may be split over several chunks that form one zlib stream, so they are
      // joined before inflating.
      idat.append(reinterpret_cast<const char*>(body), len);
    } else if (kind == "IEND") {
      break;
    }
    at += 12 + len;
  }
  // depth starts at 0, so a file without a header chunk fails here as well.
  if (depth != 8 || interlace != 0) throw fail("only 8-bit, non-interlaced");
  // Samples per pixel by colour type. Palette images map to 0 and are refused on the next line.
  int channels = type == 0 ? 1 : type == 4 ? 2 : type == 2 ? 3 : type == 6 ? 4 : 0;
  if (channels == 0 || w <= 0 || h <= 0) throw fail("colour type");
  size_t stride = static_cast<size_t>(w) * channels;
  // Each row has one filter byte ahead of its samples: a 2x2 RGB image has a stride of 6 and needs
  // 14 bytes.
  std::vector<unsigned char> raw((stride + 1) * h);
  uLongf rawLen = raw.size();
  if (uncompress(raw.data(), &rawLen, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
      rawLen != raw.size())
    throw fail("bad image data");
  // The row above the first one counts as zeros, which the filters rely on.
  std::vector<unsigned char> prev(stride, 0), cur(stride);
  Image img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
  for (int y = 0; y < h; ++y) {
    const unsigned char* row = &raw[y * (stride + 1)];
    int filter = row[0];
    for (size_t i = 0; i < stride; ++i) {
      // a is the same channel of the pixel to the left, b the one above and c the one above left.
      // All three are already unfiltered values, and those outside the image are 0.
      int a = i >= static_cast<size_t>(channels) ? cur[i - channels] : 0;
      int b = prev[i];
      int c = i >= static_cast<size_t>(channels) ? prev[i - channels] : 0;
      int x = row[i + 1];
      switch (filter) {
        case 1: x += a; break;
        case 2: x += b; break;
        case 3: x += (a + b) / 2; break;
        case 4: x += paeth(a, b, c); break;
        default: break;
      }
      // The cast keeps the sum modulo 256, as the filters require: 200 + 100 becomes 44.
      cur[i] = static_cast<unsigned char>(x);
    }
    for (int x = 0; x < w; ++x) {
      const unsigned char* px = &cur[static_cast<size_t>(x) * channels];
      int r, g, b, alpha = 255;
      if (channels <= 2) {
        r = g = b = px[0];
        if (channels == 2) alpha = px[1];
      } else {
        r = px[0], g = px[1], b = px[2];
        if (channels == 4) alpha = px[3];
      }
      // Blends with white; the 127 rounds to the nearest value. Black at alpha 128 gives (0 +
      // 32385 + 127) / 255 = 127, and alpha 255 leaves v unchanged.
      auto over = [alpha](int v) { return static_cast<uint8_t>((v * alpha + 255 * (255 - alpha) + 127) / 255); };
      uint8_t* o = &img.rgb[(static_cast<size_t>(y) * w + x) * 3];
      o[0] = over(r), o[1] = over(g), o[2] = over(b);
    }
    // The finished row becomes the one above for the next round; the other buffer is overwritten
    // in full.
    std::swap(prev, cur);
  }
  return img;
}

Image renderPDF(std::string_view pdf) {
  // o has no extension because pdftoppm takes an output prefix; with -singlefile it adds just
  // ".png" and no page number.
  fs::path p = writeFile("render.pdf", pdf), o = scratch() / "render-pdf";
  Run r = sh("pdftoppm -r 72 -png -singlefile " + quoted(p) + " " + quoted(o));
  if (r.status != 0) throw std::runtime_error("pdftoppm: " + r.err);
  return readPNG(slurp(o.string() + ".png"));
}

Image renderSVG(std::string_view svg, int w, int h) {
  fs::path p = writeFile("render.svg", svg), o = scratch() / "render-svg.png";
  Run r = sh("rsvg-convert -w " + std::to_string(w) + " -h " + std::to_string(h) + " -o " + quoted(o) +
             " " + quoted(p));
  if (r.status != 0) throw std::runtime_error("rsvg-convert: " + r.err);
  return readPNG(slurp(o));
}

std::vector<std::string> renderPDFPages(std::string_view pdf, int dpi) {
  fs::path p = writeFile("pages.pdf", pdf), dir = scratch() / "pages";
  // Pages left by an earlier, longer document would otherwise be returned along with the new ones.
  fs::remove_all(dir);
  fs::create_directories(dir);
  Run r = sh("pdftoppm -r " + std::to_string(dpi) + " -png " + quoted(p) + " " + quoted(dir / "page"));
  if (r.status != 0) throw std::runtime_error("pdftoppm: " + r.err);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  // page-1.png ... page-N.png, zero-padded to one width by pdftoppm.
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(slurp(f));
  return out;
}

std::string matchGolden(const fs::path& golden, std::string_view png) {
  if (const char* u = std::getenv("ORVANEL_UPDATE_GOLDEN"); u && std::string_view(u) == "1") {
    // The stream does not create folders, so the golden's folder must already exist.
    std::ofstream(golden, std::ios::binary).write(png.data(), static_cast<std::streamsize>(png.size()));
    return "";
  }
  if (!fs::exists(golden)) return "no golden " + golden.string();
  Image want = readPNG(slurp(golden)), got = readPNG(png);
  // Sizes must agree first, because the loops below use the same coordinates in both pictures.
  if (want.w != got.w || want.h != got.h)
    return "size " + std::to_string(got.w) + "x" + std::to_string(got.h) + ", golden " +
           std::to_string(want.w) + "x" + std::to_string(want.h);
  long far = 0;
  double total = 0;
  for (int y = 0; y < got.h; ++y)
    for (int x = 0; x < got.w; ++x) {
      // A pixel's difference is that of its worst channel, so a change in hue counts even when the
      // other channels agree.
      int d = 0;
      for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(got.at(x, y)[c] - want.at(x, y)[c]));
      total += d;
      if (d > 64) ++far;
    }
  // Both limits scale with the area: a 100x100 picture fails with more than 50 far-off pixels, or
  // with differences that add up to more than 20000.
  const double n = static_cast<double>(got.w) * got.h;
  // Anti-aliasing and font hinting move a few edge pixels; a moved, missing
  // or recoloured shape changes whole areas.
  if (far / n > 0.005 || total / n > 2.0)
    return golden.filename().string() + ": " + std::to_string(far) + " pixels far off, mean difference " +
           std::to_string(total / n);
  return "";
}

std::vector<Panel> drawShapes(Canvas& c) {
  std::vector<Panel> panels = {{20, 20, 260, 180}, {300, 20, 260, 180}, {20, 220, 540, 160}};
  for (const Panel& p : panels) c.Rect(p.x, p.y, p.w, p.h, "#ffffff", "#d9dde3", 0.8);
  // Bars against a baseline: the y flip puts them the right way up.
  for (int i = 0; i < 6; ++i) {
    // Heights run from 20 to 130. Subtracting the height from 180 gives the top edge, so all bars
    // end at y = 180, the tallest starting at 50.
    double hgt = 20 + i * 22;
    c.Rect(40 + i * 38, 180 - hgt, 26, hgt, std::string(seriesColor(i)), "", 0);
  }
  // An open polyline (never filled) and a closed triangle.
  std::vector<Pt> line = {{320, 180}, {360, 60}, {400, 140}, {440, 40}, {540, 120}};
  // A fill colour is passed although the path is open, so a writer that fills it anyway shows red.
  c.Path(line, false, "#dc2626", "#2563eb", 4);
  std::vector<Pt> tri = {{330, 190}, {420, 150}, {520, 190}};
  c.Path(tri, true, "#16a34a", "#1b1f24", 1.5);
  // Circles: filled, outlined, both.
  c.Circle(90, 300, 50, "#d97706", "");
  c.Circle(230, 300, 50, "", "#7c3aed");
  c.Circle(370, 300, 60, "#0891b2", "#1b1f24");
  c.Rect(460, 250, 80, 100, "#db2777", "#1b1f24", 3);
  return panels;
}

std::string randomText(std::mt19937& rng) {
  static const char* pieces[] = {"a",    "<",    "&",   "\"",           "'",           "(",  ")",
                                 "\\",   "%",    "\t",  "\n",           "\x01",        "\xff", "\xc3",
                                 "]]>",  "\xc3\xa9", "\xe2\x9c\x93", "\xe2\x82\xac", "\xef\xbf\xbe", "\xef\xbf\xbf", "\xed\xa0\x80"};
  constexpr size_t kPieces = sizeof pieces / sizeof pieces[0];
  std::string s;
  int n = static_cast<int>(rng() % 20);
  for (int i = 0; i < n; ++i) {
    // One index past the table stands for NUL, which cannot be a table entry: appending a C string
    // stops at its NUL and would add nothing.
    size_t k = rng() % (kPieces + 1);
    if (k == kPieces) s += '\0';
    else s += pieces[k];
  }
  return s;
}

double randomNumber(std::mt19937& rng) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  switch (rng() % 8) {
    case 0: return std::numeric_limits<double>::quiet_NaN();
    case 1: return kInf;
    case 2: return -kInf;
    case 3: return 1e308;
    case 4: return -1e308;
    // Five of eight draws land here, between -100 and about 471.3; dividing by 7 gives many values
    // without a short decimal form.
    default: return static_cast<double>(rng() % 4000) / 7 - 100;
  }
}

// colours must not be empty, since the pick is taken modulo its size.
void drawRandom(Canvas& c, std::mt19937& rng, std::span<const char* const> colours, int n) {
  auto colour = [&] { return colours[rng() % colours.size()]; };
  auto r = [&] { return randomNumber(rng); };
  for (int i = 0; i < n; ++i) {
    switch (rng() % 4) {
      case 0: {
        double x = r(), y = r(), w = r(), h = r();
        c.Rect(x, y, w, h, colour(), colour(), r());
        break;
      }
      case 1: {
        double x = r(), y = r(), rad = r();
        c.Circle(x, y, rad, colour(), colour());
        break;
      }
      case 2: {
        // 0 to 4 points, so empty and single-point paths occur too.
        std::vector<Pt> pts(rng() % 5);
        for (auto& p : pts) p = {r(), r()};
        c.Path(pts, rng() % 2 == 0, colour(), colour(), r());
        break;
      }
      default: {
        double x = r(), y = r();
        std::string text = randomText(rng);
        c.Text(x, y, text, r(), colour(), static_cast<Anchor>(rng() % 5), static_cast<Font>(rng() % 5));
      }
    }
  }
}

// Each row has five fields separated by tabs: function, bits, decimals, unit and expected text. A
// blank line or a malformed number makes the parsing throw rather than being skipped.
std::vector<NumberCase> numberCases() {
  std::ifstream in(testutil::SourcePath("internal/render/canvas") / "testdata" / "numbers_cases.txt");
  if (!in) throw std::runtime_error("numbers_cases.txt is missing");
  std::vector<NumberCase> cases;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    NumberCase c;
    std::string dec;
    std::getline(f, c.fn, '\t');
    std::getline(f, c.bits, '\t');
    std::getline(f, dec, '\t');
    std::getline(f, c.unit, '\t');
    // The last field takes the rest of the line, tabs included.
    std::getline(f, c.want);
    // The number is given as the hex of its bit pattern, so no decimal parsing can alter it:
    // 3ff0000000000000 is exactly 1.0.
    c.x = std::bit_cast<double>(std::stoull(c.bits, nullptr, 16));
    c.decimals = std::stoi(dec);
    // A lone "-" in the file stands for no unit.
    if (c.unit == "-") c.unit.clear();
    cases.push_back(std::move(c));
  }
  return cases;
}

}  // namespace orvanel::render::testkit
