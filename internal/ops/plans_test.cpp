// Every row's plan or error, and its check's answer, for the typical
// parameters and for each of them left out or replaced by a value that a
// builder might read wrongly, against testdata/plans.txt: a change to how
// builders make their words can be checked to give every plan and error as
// before (record anew with ORVANEL_WRITE_OPS_PLANS=1 when a change is meant
// to alter them).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <absl/strings/str_join.h>

#include "internal/base/text.h"
#include "internal/ops/examples_testing.h"
#include "internal/ops/ops.h"
#include "internal/testutil/testutil.h"

namespace orvanel::ops {
namespace {

std::string Outcome(const Op& op, const Params& p) {
  std::string out = "params " + base::Quote(absl::StrJoin(p, " ", absl::PairFormatter("="))) + "\n";
  auto built = op.build(p);
  if (built) {
    std::vector<std::string> args;
    for (const auto& a : built->Args) args.push_back(base::Quote(a));
    out += "  args " + absl::StrJoin(args, " ") + "\n";
    for (const auto& s : built->Secrets) out += "  secret " + s.Flag + " " + base::Quote(s.Value) + "\n";
    out += "  shown " + absl::StrJoin(built->shown(), " ") + "\n";
  } else {
    out += "  error " + base::Quote(built.error().message()) + "\n";
  }
  auto checked = op.Check(p);
  out += checked ? std::string("  check ok\n") : "  check " + base::Quote(checked.error().message()) + "\n";
  return out;
}

TEST(Plans, SameAsRecorded) {
  const std::vector<std::string> odd = {"", " ", "x", "--yes", "a b", "../x", "/srv/../x", "0", "9999", "-1", "007",
                                        "1.4.1", "10.0.0.12 ", "fd00:0::21", "::ffff:10.0.0.1", "web-1", "shard-2",
                                        "https://u:p@s3.example.net", "http://h/x?y", "SHA256:bad", "a\nb",
                                        "orvanel-20261218T020000Z", std::string(70, 'a'), "latest", "ingest",
                                        "new-shard", "certs", "true", "s3", "path", "sftp"};
  std::string now;
  for (const Op& op : All()) {
    auto typical = testing::Typical().find(op.Name);
    ASSERT_NE(typical, testing::Typical().end()) << op.Name;
    now += "op " + op.Name + "\n";
    const Params& base = typical->second;
    now += Outcome(op, base);
    for (const auto& [k, v] : base) {
      Params p = base;
      p.erase(k);
      now += Outcome(op, p);
      for (const auto& o : odd) {
        p[k] = o;
        now += Outcome(op, p);
      }
    }
  }

  const auto rec = testutil::CompareRecorded(now, "internal/ops/testdata/plans.txt", "ORVANEL_WRITE_OPS_PLANS",
                                             {"op ", "params "});
  if (rec.wrote) GTEST_SKIP() << "recorded";
  EXPECT_EQ(rec.diff, "") << "(a change meant to alter plans: record again with ORVANEL_WRITE_OPS_PLANS=1)";
}

}  // namespace
}  // namespace orvanel::ops
