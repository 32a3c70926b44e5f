/*
 * Exercises FileName, parse, ReadArchive and Read, mostly with inputs made in memory. Gzip and
 * CarriedArchive from the writing side build the files, so the cases also show that the writer's
 * output suits the reader. The parse table goes from a good file to damage at several stages: the
 * gzip wrapper, the header line and the names after it. Error texts are part of what is checked,
 * so a change of wording in graph.cpp shows up here.
 */
#include "internal/vuln/calls/graph.h"
#include "internal/vuln/calls/reach.h"

#include <gtest/gtest.h>

#include "internal/vuln/calls/testing_test.h"

namespace orvanel::vuln::calls {
namespace {

TEST(FileName, Labels) {
  EXPECT_EQ(FileName("engine"), "engine.txt.gz");
  EXPECT_EQ(FileName("agent linux/arm64"), "agent-linux-arm64.txt.gz");
  EXPECT_EQ(FileName("agent windows/amd64"), "agent-windows-amd64.txt.gz");
}

TEST(Parse, Table) {
  const std::string good = "# orvanel-reach v1 1.9.0 engine\nlibc.so.6.qsort\nlibssl.so.3.SSL_read\n";
  std::string corrupt = Gzip(std::string(5000, 'a') + "\n" + good);
  // Two neighbouring bytes in the middle are changed, past the ten-byte gzip header, so the
  // failure comes from the compressed data and not from the header check.
  corrupt[corrupt.size() / 2] ^= 0x55;
  corrupt[corrupt.size() / 2 + 1] ^= 0x55;
  struct Case {
    std::string name;
    std::string gz;
    std::string want;  // error text, or "" for success
  };
  // "empty stream" is valid gzip that inflates to nothing, so parse refuses it, while "nothing"
  // has no bytes at all and fails in gunzip. Twenty bytes of the good file keep the fixed header
  // whole and lose the end of the data.
  const std::vector<Case> cases = {
      {"good", Gzip(good), ""},
      {"another version", Gzip(good),
       "the call graph of engine was recorded for another build (\"1.9.0 engine\", this is 1.9.1)"},
      {"another header", Gzip("# something else\nx\n"),
       "the call graph of engine was recorded for another build (\"# something else\", this is 1.9.0)"},
      {"header only", Gzip("# orvanel-reach v1 1.9.0 engine\n"), "the call graph of engine names no function"},
      {"empty stream", Gzip(""), "the call graph of engine is empty"},
      {"not gzip", good, "the call graph of engine does not read: gzip: invalid header"},
      {"nothing", "", "the call graph of engine does not read: gzip: invalid header"},
      {"cut short", Gzip(good).substr(0, 20), "gzip: unexpected EOF"},
      {"corrupt", corrupt, "gzip: "},
      {"line over 1 MiB", Gzip("# orvanel-reach v1 1.9.0 engine\n" + std::string((1 << 20) + 1, 'x') + "\n"),
       "a line of the call graph is longer than 1 MiB"},
  };
  for (const Case& c : cases) {
    // The case's name picks the version, so renaming the "another version" row would change what
    // it tests.
    auto r = parse(c.gz, "engine", c.name == "another version" ? "1.9.1" : "1.9.0");
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, (Funcs{"libc.so.6.qsort", "libssl.so.3.SSL_read"}));
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    // A prefix is enough because the rest of the "corrupt" row's message comes from zlib.
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.name << ": " << r.error().message();
  }
}

TEST(ReadArchive, LabelsAndMissingFiles) {
  // The header inside each file repeats its label, so picking the wrong entry would fail in parse.
  const std::string tar =
      CarriedArchive({{"engine", Gzip("# orvanel-reach v1 1.9.0 engine\nlibc.so.6.qsort\n")},
                      {"agent linux/amd64", Gzip("# orvanel-reach v1 1.9.0 agent linux/amd64\nlibc.so.6.read\n")}});
  auto engine = ReadArchive(tar, "engine", "1.9.0");
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_TRUE(engine->contains("libc.so.6.qsort"));
  auto agent = ReadArchive(tar, "agent linux/amd64", "1.9.0");
  ASSERT_TRUE(agent) << agent.error().message();
  EXPECT_TRUE(agent->contains("libc.so.6.read"));
  auto missing = ReadArchive(tar, "agent linux/arm64", "1.9.0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "no call graph recorded for agent linux/arm64: open agent-linux-arm64.txt.gz: file does not exist");
}

TEST(Read, ABuildWithoutCallGraphsSaysSo) {
  // The test binary carries no section.
  auto r = Read("engine", "1.9.0");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kErrNoCallGraph));
  EXPECT_EQ(r.error().message(), "this build carries no call graph (built without ORVANEL_REACH)");
}

}  // namespace
}  // namespace orvanel::vuln::calls
