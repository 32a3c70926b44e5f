#include "internal/base/csv.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

namespace orvanel::base {
namespace {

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
  std::ofstream(path, std::ios::binary) << text;
  std::string cmd = "/usr/bin/python3 -c 'import csv,json,sys; "
                    "print(json.dumps(list(csv.reader(open(sys.argv[1], newline=\"\")))))' " + path;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::string got;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) got.append(buf, n);
  ASSERT_EQ(::pclose(p), 0);
  EXPECT_EQ(got,
            "[[\"host\", \"'=cmd|' /C calc'!A0\", \"n\"], [\"a,b\", \"say \\\"hi\\\"\", \"-5\"], "
            "[\"two\\r\\nlines\", \"'@x\", \"\"]]\n");
}

}  // namespace
}  // namespace orvanel::base
