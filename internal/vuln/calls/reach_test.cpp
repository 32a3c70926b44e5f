/*
 * Compiles a small program, disassembles it and checks the names Reach gives for it. build
 * produces the binary and the objdump text as a matching pair, and expectReached holds the one
 * list of wanted and unwanted names, shared by the x86-64 and arm64 tests. The last test takes the
 * longer way: an outside tool writes the archive, objcopy adds it as a section, and ReadArchive
 * gets the names back. The arm64 and tool tests are skipped where their toolchain or setting is
 * absent.
 */
#include "internal/vuln/calls/reach.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "internal/vuln/calls/graph.h"
#include "internal/vuln/calls/testing_test.h"

namespace orvanel::vuln::calls {
namespace {

using calltest::Exec;
using calltest::Ran;
using calltest::Slurp;
using calltest::Write;

// Functions reached only through a vtable (Derived::run), only through qsort
// (byValue), only through a std::function (viaFunction), only from an
// init array (early), and two that nothing reaches.
constexpr std::string_view kProgram = R"(
#include <cstdio>
#include <cstdlib>
#include <functional>
struct Base { virtual ~Base() = default; virtual int run(int x) { return x; } };
struct Derived : Base { int run(int x) override { return x * 2; } };
static int byValue(const void* a, const void* b) { return *(const int*)a - *(const int*)b; }
int viaFunction(int x) { return x + 7; }
__attribute__((noinline)) int unusedHelper(int x) { return x * 3; }
__attribute__((noinline)) int unusedCaller(int x) { return unusedHelper(x) + 1; }
__attribute__((noinline)) int calledDirectly(int x) { return x - 1; }
__attribute__((constructor)) static void early() { std::setvbuf(stdout, nullptr, _IOLBF, 0); }
Base* make(int k) { return k ? new Derived : new Base; }
int main(int argc, char**) {
  int v[3] = {3, 1, 2};
  std::qsort(v, 3, sizeof(int), byValue);
  std::function<int(int)> f = viaFunction;
  Base* b = make(argc);
  int r = b->run(v[0]) + f(argc) + calledDirectly(argc);
  delete b;
  std::printf("%d\n", r);
  return 0;
}
)";

// Both parts must come from one build, since Reach matches the addresses in the text with the
// symbols in the binary.
struct Built {
  std::string binary;
  std::string disassembly;
};

Built build(const testutil::TempDir& dir, const std::string& cxx, const std::string& objdump, bool pie) {
  Write(dir / "prog.cpp", kProgram);
  std::vector<std::string> argv = {cxx, "-O1", dir / "prog.cpp", "-o", dir / "prog"};
  // At fixed addresses a function's address can stand in an instruction as an immediate, while
  // position-independent code forms it relative to the instruction. The two builds can thus lead
  // Reach through different branches.
  if (!pie) argv.push_back("-no-pie");
  Ran built = Exec(argv, dir.path());
  EXPECT_EQ(built.status, 0) << built.output;
  // Without the raw bytes the mnemonic comes right after ":\t", where Reach looks for it, and -w
  // keeps a long instruction on one line.
  Ran dis = Exec({objdump, "-d", "--no-show-raw-insn", "-w", dir / "prog"}, dir.path());
  EXPECT_EQ(dis.status, 0);
  return {Slurp(dir / "prog"), dis.output};
}

// command is built into the shell, so it has to run through sh.
bool have(const std::string& program) { return Exec({"sh", "-c", "command -v " + program}, "/tmp").status == 0; }

void expectReached(const std::vector<std::string>& names, const std::string& label) {
  // binary_search needs sorted names; the is_sorted check below covers that.
  const auto has = [&](const std::string& n) { return std::binary_search(names.begin(), names.end(), n); };
  for (const char* n : {"self.main", "self.Derived::run", "self.Base::run", "self.byValue", "self.viaFunction",
                        "self.calledDirectly", "self.make", "self.early", "libc.so.6.qsort", "libc.so.6.printf"}) {
    EXPECT_TRUE(has(n)) << label << ": " << n;
  }
  // unusedCaller calls unusedHelper, so the code holds a call between them; both stay out because
  // nothing leads from a root to the caller.
  EXPECT_FALSE(has("self.unusedCaller")) << label;
  EXPECT_FALSE(has("self.unusedHelper")) << label;
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

TEST(Reach, CallsCallbacksVtablesAndNothingElse) {
  testutil::TempDir dir("reach");
  for (bool pie : {true, false}) {
    Built b = build(dir, "g++", "objdump", pie);
    auto names = Reach(b.binary, b.disassembly);
    ASSERT_TRUE(names) << names.error().message();
    expectReached(*names, pie ? "x86-64 PIE" : "x86-64 fixed");
  }
}

TEST(Reach, Arm64) {
  if (!have("aarch64-linux-gnu-g++") || !have("aarch64-linux-gnu-objdump")) GTEST_SKIP() << "no arm64 toolchain";
  testutil::TempDir dir("reach-arm64");
  Built b = build(dir, "aarch64-linux-gnu-g++", "aarch64-linux-gnu-objdump", true);
  ReadOptions opts;
  opts.library_dirs = {"/usr/aarch64-linux-gnu/lib"};
  auto names = Reach(b.binary, b.disassembly, opts);
  ASSERT_TRUE(names) << names.error().message();
  expectReached(*names, "arm64");
}

// The "10" expected at the end follows from kProgram run without arguments: argc is 1, so make
// gives a Derived; the sorted v starts with 1, so run gives 2, viaFunction gives 8 and
// calledDirectly gives 0.
TEST(Reach, TheCarriedSectionReadsBack) {
  const std::string tool = testutil::Env("ORVANEL_REACHGRAPH");
  if (tool.empty()) GTEST_SKIP() << "ORVANEL_REACHGRAPH is not set";
  testutil::TempDir dir("reach");
  Built b = build(dir, "g++", "objdump", true);
  Write(dir / "dis.txt", b.disassembly);
  Ran ran = Exec({tool, "--binary", dir / "prog", "--disassembly", dir / "dis.txt", "--version", "1.9.0", "--label",
                  "engine", "--out", dir / "reach.tar"},
                 dir.path());
  ASSERT_EQ(ran.status, 0) << ran.output;
  Ran added = Exec({"objcopy", "--add-section", ".orvanel.reach=" + (dir / "reach.tar"), dir / "prog", dir / "with"},
                   dir.path());
  ASSERT_EQ(added.status, 0) << added.output;
  const std::string with = Slurp(dir / "with");
  auto section = SectionBytes(with, kReachSection);
  ASSERT_TRUE(section && *section);
  auto graph = ReadArchive(**section, "engine", "1.9.0");
  ASSERT_TRUE(graph) << graph.error().message();
  EXPECT_TRUE(graph->contains("self.Derived::run"));
  EXPECT_FALSE(graph->contains("self.unusedHelper"));
  // The same bytes asked for under another version must fail, though the label's file is there.
  auto other = ReadArchive(**section, "engine", "1.9.1");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "the call graph of engine was recorded for another build (\"1.9.0 engine\", this is 1.9.1)");
  // The program still runs: the section is data the loader never maps.
  EXPECT_EQ(Exec({dir / "with"}, dir.path()).output, "10\n");
}

}  // namespace
}  // namespace orvanel::vuln::calls
