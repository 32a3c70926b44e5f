/*
 * Pins what the CSV writer puts out, byte for byte, in three ways. Fixed cases spell out the
 * wanted text, Python and node run as child processes to read it back or write the same records,
 * and a slow restatement of the rules is compared with the writer over random fields. The child
 * process tests skip when the program is not at its fixed path. The last test reads the source
 * tree itself and fails when quote doubling by hand turns up outside the writer and the web kit.
 */
#include "internal/base/csv.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/base/unicode.h"
#include "internal/testutil/testutil.h"

namespace orvanel::base {
namespace {

// The guard is decided on the raw field, before quoting: "\r=1" begins with a carriage return and
// gets the "'", the same carriage return then calls for quotes, and inside them it is dropped,
// which leaves "'=1" in quotes. "-" and "-." hold no digit, so they are no numbers and are
// guarded, while "-5" stays as it is.
TEST(CSV, FormulaCellsAndQuoting) {
  struct Case {
    std::string field, want;
  } cases[] = {
      {"=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"},
      {"+1+1", "'+1+1"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\r=1", "\"'=1\""},  // a carriage return is dropped inside quotes
      {"=a,b", "\"'=a,b\""},
      {"-5", "-5"},
      {"+3.25", "+3.25"},
      {"-1e-3", "-1e-3"},
      {"-", "'-"},
      {"-.", "'-."},
      {"a=b", "a=b"},
      {"", ""},
      {" lead", "\" lead\""},
      {"\\.", "\"\\.\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\r\nlines\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendCSVField(out, c.field);
    EXPECT_EQ(out, c.want) << c.field;
  }
  std::string lf;
  // With records ended by a line feed alone, a line feed inside a field must stay single as well.
  AppendCSVRecord(lf, {"a\nb", "=x"}, false);
  EXPECT_EQ(lf, "\"a\nb\",'=x\n");
}

// What the writer makes, read back by Python's csv module: every field comes
// back, formula ones behind their "'".
TEST(CSV, ARealReaderReadsItBack) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3";
  const std::vector<std::vector<std::string>> records = {
      {"host", "=cmd|' /C calc'!A0", "n"},
      {"a,b", "say \"hi\"", "-5"},
      {"two\nlines", "@x", ""},
  };
  std::string text;
  for (const auto& r : records) AppendCSVRecord(text, r);
  std::string path = ::testing::TempDir() + "/csv_read_back.csv";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before Python opens it.
  std::ofstream(path, std::ios::binary) << text;
  std::string cmd = "/usr/bin/python3 -c 'import csv,json,sys; "
                    "print(json.dumps(list(csv.reader(open(sys.argv[1], newline=\"\")))))' " + path;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::string got;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) got.append(buf, n);
  // The status is taken after the output was read to its end, so the child cannot be stuck on a
  // full pipe. Anything but 0, such as from a Python exception, ends the test before the texts are
  // compared.
  ASSERT_EQ(::pclose(p), 0);
  // newline="" keeps Python from translating line ends, so the line feed inside "two\nlines" comes
  // back as the CR LF that the writer made of it.
  EXPECT_EQ(got,
            "[[\"host\", \"'=cmd|' /C calc'!A0\", \"n\"], [\"a,b\", \"say \\\"hi\\\"\", \"-5\"], "
            "[\"two\\r\\nlines\", \"'@x\", \"\"]]\n");
}

// U+00A0 is two bytes in UTF-8, so the check for leading white space has to decode a whole
// character and not look at one byte. With the guard off, "=x" keeps its bytes, but quoting goes
// on as before.
TEST(CSV, LeadingUnicodeSpaceIsQuotedAndTheGuardCanBeLeftOff) {
  std::string out;
  AppendCSVField(out, "\u00a0x");
  EXPECT_EQ(out, "\"\u00a0x\"");
  out.clear();
  AppendCSVRecord(out, {"=x", "a\"b"}, false, false);
  EXPECT_EQ(out, "=x,\"a\"\"b\"\n");
}

// The web kit's csv (the pages' downloads) against this writer, case by case,
// through node.
TEST(CSV, TheWebKitWritesWhatThisWriterWrites) {
  if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "no node";
  const std::vector<std::vector<std::string>> records = {
      {"host", "=cmd|' /C calc'!A0", "-5", "+3.25", "-1e-3", "-", "-.", "1e", "@SUM(A1)"},
      {"\tx", "\r=1", "=a,b", "a=b", "", " lead", "\\.", "say \"hi\"", "two\nlines"},
      {"\u00a0x", "\u2028x", "\u3000x", "x\u00a0", "\u00e9t\u00e9", "a\rb", "+", "5.", ".5"},
  };
  std::string want;
  // Line feed records are the form compared here, so the "\r" in "a\rb" is kept inside the quotes
  // on both sides.
  for (const auto& r : records) AppendCSVRecord(want, r, false);
  testutil::TempDir dir("csv-kit");
  std::string in = dir / "records.json", out = dir / "out.csv";
  {
    std::string json = "[";
    for (size_t i = 0; i < records.size(); ++i) {
      json += i ? ",[" : "[";
      for (size_t j = 0; j < records[i].size(); ++j) {
        json += j ? ",\"" : "\"";
        for (unsigned char c : records[i][j]) {
          if (c == '"' || c == '\\') {
            json += '\\';
            json += static_cast<char>(c);
          } else if (c < 0x20) {
            json += fmt::format("\\u{:04x}", c);
          } else {
            json += static_cast<char>(c);
          }
        }
        json += '"';
      }
      json += ']';
    }
    std::ofstream(in, std::ios::binary) << json << "]";
  }
  std::string kit = testutil::SourcePath("internal/web/kit.js").string();
  // Run with -e, node puts the first extra argument at process.argv[1], so 1 is the kit, 2 the
  // records and 3 the output. The window object is set up before the kit is loaded, as the script
  // then takes the csv function from it. The script stands in double quotes in the shell command
  // and so uses single quotes only.
  std::string script = "global.window={Orvanel:{el:function(){}}};require(process.argv[1]);"
                       "require('fs').writeFileSync(process.argv[3],window.Orvanel.kit.csv("
                       "JSON.parse(require('fs').readFileSync(process.argv[2],'utf8'))));";
  std::string cmd = "/usr/bin/node -e \"" + script + "\" " + kit + " " + in + " " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream got_in(out, std::ios::binary);
  std::stringstream got;
  got << got_in.rdbuf();
  EXPECT_EQ(got.str(), want);
}

// Every CSV the engine writes goes through this writer, so none leaves
// without the formula guard: no other source doubles a double quote by hand.
// The writer reads fields a word at a time; what it writes is what the
// rules above say, written out plainly here, over random fields of the
// bytes that matter, of every length the word reads treat apart.
TEST(CSV, WordReadsWriteWhatTheRulesSay) {
  const RE2 number(R"re([+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?)re");
  // The rules one byte at a time, kept simple on purpose: it must share no shortcut with the
  // writer, or both could be wrong alike.
  auto plainly = [&](std::string_view f, bool crlf, bool guard) {
    const bool special = f.find_first_of(",\"\r\n") != std::string_view::npos;
    const bool formula = guard && !f.empty() && std::string_view("=+-@\t\r").find(f[0]) != std::string_view::npos &&
                         !RE2::FullMatch(f, number);
    size_t w = 1;
    const bool space =
        !f.empty() && IsSpace(static_cast<unsigned char>(f[0]) < 0x80 ? static_cast<char32_t>(f[0]) : DecodeRune(f, &w));
    // A guarded field begins with "'", so its leading tab no longer counts as white space at the
    // start: "\tx" is written '\tx without quotes, but with the guard off the same field is
    // quoted.
    const bool quote = formula ? special : !f.empty() && (special || space || f == "\\.");
    std::string body = formula ? "'" : "";
    for (char c : f) {
      if (!quote) {
        body += c;
      } else if (c == '"') {
        body += "\"\"";
      } else if (c == '\n') {
        body += crlf ? "\r\n" : "\n";
      } else if (c != '\r' || !crlf) {
        body += c;
      }
    }
    return quote ? "\"" + body + "\"" : body;
  };
  // The last four are a two-byte letter, two three-byte spaces and a byte that is never valid in
  // UTF-8. The pick below takes an index modulo 19, the number of entries, so a new entry needs
  // that number raised too.
  const std::string bytes[] = {"a", "1", ",", "\"", "\r", "\n", " ", "=", "-", "+", "@", "\t", ".", "\\", "e",
                               "\xc3\xa9", "\xe2\x80\xa8", "\xe3\x80\x80", "\xff"};
  uint64_t seed = 11;
  auto next = [&] {
    // A fixed seed and a plain linear congruential step give the same fields on each run, so a
    // failure can be repeated. The low bits of such a generator repeat soon, hence the shift that
    // keeps the upper 31.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed >> 33;
  };
  for (int i = 0; i < 60000; i++) {
    std::string f;
    // Mostly plain bytes, so that long runs between special ones are read too.
    for (uint64_t n = next() % 26; n > 0; n--) f += next() % 3 ? std::string(1, "xyz09AB"[next() % 7]) : bytes[next() % 19];
    for (bool crlf : {false, true}) {
      for (bool guard : {false, true}) {
        std::string one;
        AppendCSVField(one, f, crlf, guard);
        ASSERT_EQ(one, plainly(f, crlf, guard)) << ::testing::PrintToString(f) << crlf << guard;
        std::string rec;
        // The field stands twice after another one, so it is also written at other offsets and
        // with text before and after it, and must come out as it does alone.
        std::vector<std::string_view> fields{"x", f, f};
        AppendCSVRecord(rec, std::span<const std::string_view>(fields), crlf, guard);
        ASSERT_EQ(rec, "x," + one + "," + one + (crlf ? "\r\n" : "\n"));
      }
    }
  }
}

TEST(CSV, NoOtherSourceWritesCSVByHand) {
  namespace fs = std::filesystem;
  // The first form is a comparison with a double quote followed by appending one, the second a
  // string literal of two escaped double quotes. Both allow for C++ spelling only, hence a
  // separate pattern for scripts.
  const RE2 by_hand(R"re(==\s*'"'\s*\)\s*\*?\w+\s*\+=\s*'"'|"\\"\\"")re");
  // The pages' one: the web kit's csv, which writes what this writer does.
  const RE2 by_hand_js(R"re(/"/g,\s*'""')re");
  std::vector<std::string> found;
  for (const char* top : {"internal", "cmd"}) {
    for (const auto& e : fs::recursive_directory_iterator(testutil::SourcePath(top))) {
      const std::string path = e.path().string();
      const bool js = path.ends_with(".js");
      if (!e.is_regular_file() || !(path.ends_with(".cpp") || path.ends_with(".h") || js)) continue;
      if (path.ends_with("_test.cpp") || path.ends_with("_test.h") || path.ends_with("_fuzz.cpp") ||
          path.ends_with("_test.js") || path.find("/vendor/") != std::string::npos ||
          path.ends_with("internal/base/csv.cpp") || path.ends_with("internal/web/kit.js")) {
        continue;
      }
      std::ifstream in(e.path());
      std::stringstream text;
      text << in.rdbuf();
      // The whole file is matched as one text, so a comparison and its append are found even when
      // a line break lies between them.
      if (RE2::PartialMatch(text.str(), js ? by_hand_js : by_hand)) found.push_back(path);
    }
  }
  EXPECT_TRUE(found.empty()) << "CSV written by hand in " << ::testing::PrintToString(found)
                             << "; use base::AppendCSVRecord";
}

}  // namespace
}  // namespace orvanel::base
