/*
 * Replays cases taken from Go's strconv against ParseFloat, ParseInt, ParseUint and Atoi, and
 * compares values, error texts and the values carried by range errors. Of loads the lines of one
 * kind and decodes their fields, which the tests then read by position, so the field order in the
 * case file must match the indexes used here. ErrorOf turns a success into an empty text, so one
 * comparison covers both outcomes. The last test needs no case file and checks the error kinds
 * alone.
 */
#include "internal/base/number.h"
#include "internal/testutil/testutil.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvanel::base {
namespace {

std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Cases written by testdata/number_gen.go from Go's strconv: a kind and
// hex-encoded fields per line.
std::vector<std::vector<std::string>> Of(const std::string& kind) {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(testutil::SourcePath("internal/base") / "testdata" / "number_cases.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string k, f;
    std::getline(ss, k, '\t');
    if (k != kind) continue;
    std::vector<std::string> fields;
    while (std::getline(ss, f, '\t')) fields.push_back(Unhex(f));
    // getline yields nothing after a final tab, so an empty last field, such as the error text of
    // a successful read, has to be added by hand.
    if (line.back() == '\t') fields.push_back("");
    out.push_back(std::move(fields));
  }
  // Without this a missing file or a misspelt kind would leave the loops empty and the tests
  // green.
  EXPECT_FALSE(out.empty()) << "no cases of kind " << kind;
  return out;
}

template <typename T>
std::string ErrorOf(const Result<T>& r) {
  return r ? "" : r.error().message();
}

TEST(ParseFloat, MatchesGo) {
  int n = 0;
  for (const auto& c : Of("parsefloat")) {
    const int bits = std::stoi(c[1]);
    // The expected value is stored as its 64-bit pattern written in decimal, so the sign of zero
    // and the last bit survive.
    const double want = std::bit_cast<double>(std::stoull(c[2]));
    auto got = ParseFloat(c[0], bits);
    ASSERT_EQ(ErrorOf(got), c[3]) << c[0] << " bits " << bits;
    if (got) {
      // A NaN equals nothing, itself included, and its payload bits may differ, so just being NaN
      // counts.
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(*got)) << c[0];
      } else {
        EXPECT_EQ(std::bit_cast<uint64_t>(*got), std::bit_cast<uint64_t>(want))
            << c[0] << " bits " << bits << " got " << *got << " want " << want;
      }
    } else if (Is(got.error(), kErrRange)) {
      EXPECT_EQ(As<RangeValue>(got.error())->f, want) << c[0];
    }
    n++;
  }
  EXPECT_GT(n, 1000);
}

TEST(ParseInt, MatchesGo) {
  for (const auto& c : Of("parseint")) {
    auto got = ParseInt(c[0], std::stoi(c[1]), std::stoi(c[2]));
    ASSERT_EQ(ErrorOf(got), c[4]) << c[0] << " base " << c[1] << " bits " << c[2];
    if (got) {
      EXPECT_EQ(*got, std::stoll(c[3])) << c[0];
    }
    if (!got && Is(got.error(), kErrRange)) {
      EXPECT_EQ(As<RangeValue>(got.error())->i, std::stoll(c[3])) << c[0];
    }
  }
  for (const auto& c : Of("parseuint")) {
    auto got = ParseUint(c[0], std::stoi(c[1]), std::stoi(c[2]));
    ASSERT_EQ(ErrorOf(got), c[4]) << c[0] << " base " << c[1] << " bits " << c[2];
    if (got) {
      EXPECT_EQ(*got, std::stoull(c[3])) << c[0];
    }
    if (!got && Is(got.error(), kErrRange)) {
      EXPECT_EQ(As<RangeValue>(got.error())->u, std::stoull(c[3])) << c[0];
    }
  }
  for (const auto& c : Of("atoi")) {
    auto got = Atoi(c[0]);
    ASSERT_EQ(ErrorOf(got), c[2]) << c[0];
    if (got) {
      EXPECT_EQ(*got, std::stoll(c[1])) << c[0];
    }
  }
}

TEST(ParseFloat, KindsTellSyntaxFromRange) {
  EXPECT_TRUE(Is(ParseFloat("x"), kErrSyntax));
  EXPECT_TRUE(Is(ParseFloat("-1e999"), kErrRange));
  EXPECT_TRUE(Is(ParseInt("-x", 10), kErrSyntax));
  EXPECT_TRUE(Is(ParseInt("99999999999999999999", 10), kErrRange));
  // Base 99 lies outside 2 to 36; that is a bad argument and must not read as bad number syntax.
  EXPECT_FALSE(Is(ParseInt("1", 99), kErrSyntax));
}

}  // namespace
}  // namespace orvanel::base
