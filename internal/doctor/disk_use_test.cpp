// One disk's use, the same in every place that gives it: the doctor's disk
// row, the storage row, the status report behind the Health card and the
// resource guard, all of ClickHouse's own disk.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/doctor/doctor.h"
#include "internal/doctor/report.h"
#include "internal/fsutil/diskuse.h"
#include "internal/guard/probe.h"
#include "internal/install/host_testing.h"
#include "internal/storage/storage_report.h"
#include "internal/testutil/clickhouse.h"

namespace orvanel::doctor {
namespace {

class DiskUseIT : public testutil::StandInTest {
 protected:
  DiskUseIT() : StandInTest("diskuse") {}
};

double usedIn(const std::string& text) {
  std::string m;
  if (!RE2::PartialMatch(text, R"(([0-9]+)% used)", &m)) return -1;
  return std::stod(m);
}

TEST_F(DiskUseIT, OneFigureForClickHousesDisk) {
  ASSERT_TRUE(client_->Exec(ctx_, "CREATE DATABASE `" + db_ + "`"));
  ASSERT_TRUE(client_->Exec(ctx_, "CREATE TABLE `" + db_ + "`.events (`index` String) ENGINE = MergeTree ORDER BY `index`"));
  auto st = storage::ReadStorage(ctx_, *client_, db_);
  ASSERT_TRUE(st) << st.error().message();
  const storage::DiskStatus* def = nullptr;
  for (const auto& d : st->Disks) {
    if (d.Name == "default") def = &d;
  }
  ASSERT_NE(def, nullptr);
  ASSERT_FALSE(def->Path.empty());

  auto measured = fsutil::MeasureDisk(def->Path);
  ASSERT_TRUE(measured) << measured.error().message();
  const double want = measured->Pct();

  checker storage;
  storage.storageRows(*st, nullptr);
  ASSERT_EQ(storage.report.rows.size(), 1u);

  install::Log log(nullptr);
  install::Sys sys{&log, false};
  checker host{.paths = {"/"}, .sys = &sys};
  host.disk(def->Path);
  ASSERT_EQ(host.report.rows.size(), 1u);

  StatusReport status = Status(ctx_, {.Paths = install::Paths{"/nonexistent-root"}, .DataDir = def->Path});
  ASSERT_TRUE(status.System.DiskUsedPct);

  guard::HostProber prober({}, *client_, db_);
  guard::Sample sample = prober.Sample(ctx_, absl::Now());
  const guard::FS* fs = nullptr;
  for (const auto& f : sample.FS) {
    for (const auto& name : f.Disks) {
      if (name == "default") fs = &f;
    }
  }
  ASSERT_NE(fs, nullptr);

  // ClickHouse writes beside the test: a rounded figure may move by a point.
  EXPECT_NEAR(usedIn(storage.report.rows[0].Message), want, 1.0) << storage.report.rows[0].Message;
  EXPECT_NEAR(usedIn(host.report.rows[0].Message), want, 1.0) << host.report.rows[0].Message;
  EXPECT_NEAR(*status.System.DiskUsedPct, want, 0.5);
  EXPECT_NEAR(fs->Pct(), want, 0.5);
}

}  // namespace
}  // namespace orvanel::doctor
