#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/orvanel/testutil_test.h"
#include "internal/install/ca.h"
#include "internal/install/doctor_testing.h"
#include "internal/install/paths.h"
#include "internal/testutil/exporter.h"

namespace orvanel::cmd {
namespace {

namespace fs = std::filesystem;
using ::orvanel::cmd::testing::Child;
using ::orvanel::cmd::testing::RunApart;
using ::orvanel::cmd::testing::Slurp;

using install::testing::kRecord;
using install::testing::Write;


class DoctorCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
  }
  testutil::TempDir root{"doctor-root"};
  install::Paths p{root.path()};
};

TEST_F(DoctorCmd, NoInstallIsOneFailRow) {
  auto r = RunApart({"doctor", "--root", root.path()});
  EXPECT_EQ(r.status, 1);
  std::string path = p.State();
  EXPECT_EQ(r.out, "  FAIL  install  no install found at " + path +
                       "\n                 -> orvanel install\n  0 ok, 0 warnings, 1 failures\n");
  EXPECT_EQ(r.err, "error: doctor found failures\n");
}

TEST_F(DoctorCmd, EndsAtConfigAndJSONReadsBack) {
  Write(p.State(), kRecord);
  auto r = RunApart({"doctor", "--root", root.path(), "--json"});
  EXPECT_EQ(r.status, 1);
  // Python's own reader, with its ASCII escapes, as an independent judge.
  std::string file = root / "out.json";
  Write(file, r.out);
  std::string script =
      "import json,sys\nd=json.load(open(sys.argv[1]))\n"
      "assert all('name' in x and 'status' in x for x in d)\n"
      "print('|'.join(x['name']+':'+x['status'] for x in d))\n"
      "print(json.dumps(d[-1]['fix'], ensure_ascii=True))\n";
  Write(root / "read.py", script);
  std::string cmd = "/usr/bin/python3 " + (root / "read.py") + " " + file + " >" + (root / "py.txt") + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << Slurp(root / "py.txt");
  EXPECT_EQ(Slurp(root / "py.txt"), "install:ok|config:fail\n\"run as root, or re-run orvanel install\"\n");
}

TEST_F(DoctorCmd, RehearsalSkipsTheUnitsAndEndsWell) {
  Write(p.State(), kRecord);
  Write(p.EngineEnv(), "ORVANEL_VECTOR_API=127.0.0.1:1\n");
  auto r = RunApart({"doctor", "--root", root.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "  OK    install                     engine 1.9.0, ClickHouse 26.8.34.13, Vector 0.61.0, installed 2026-12-14\n"
            "  SKIP  orvanel-clickhouse.service  rehearsal\n"
            "  SKIP  orvanel-helper.service      rehearsal\n"
            "  SKIP  orvanel-vector.service      rehearsal\n"
            "  SKIP  orvanel.service             rehearsal\n"
            "  1 ok, 0 warnings, 0 failures\n");
  EXPECT_EQ(r.err, "");
  auto bad = RunApart({"doctor", "--bogus"});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("flag provided but not defined: -bogus"), std::string::npos) << bad.err;
}

TEST_F(DoctorCmd, InterruptStillPrintsTheReport) {
  Write(p.State(), kRecord);
  auto ca = install::NewLocalCA("orvanel.test");
  ASSERT_TRUE(ca);
  auto issued = ca->ca.issue({"orvanel.test"}, {}, {install::ExtKeyUsage::kServerAuth});
  ASSERT_TRUE(issued);
  Write(p.CACert(), ca->certPEM);
  Write(p.ServerCert(), issued->certPEM);
  // An engine that takes the connection and never answers.
  testutil::FakeExporter hang;
  hang.Set("ok");
  hang.Hang(true);
  Write(p.EngineEnv(), "ORVANEL_ADDR=" + hang.Address() + "\n");
  std::string out = root / "out.txt";
  Child c({"doctor", "--root", root.path()}, {{"HOME", root.path()}}, out, root / "err.txt");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  auto start = std::chrono::steady_clock::now();
  c.Signal(SIGINT);
  EXPECT_EQ(c.Wait(std::chrono::seconds(6)), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  std::string text = Slurp(out);
  EXPECT_NE(text.find("  FAIL  engine "), std::string::npos) << text;
  EXPECT_NE(text.find("context canceled"), std::string::npos) << text;
  EXPECT_NE(text.find(" failures\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace orvanel::cmd
