// orvanel retention export|exports|export-get: the Parquet exports of expiring
// days at the backup target. The exports belong to the storage area, which
// this engine does not have yet: past the usage checks every subcommand says so.
#include <fmt/format.h>

#include "cmd/orvanel/cmd.h"

namespace orvanel::cmd {

namespace {

constexpr std::string_view kNoExports = "exports need the storage subsystem, which this engine does not have yet";

}  // namespace

base::Status retentionExportCmd(const Args& args) {
  const std::string& sub = args[0];
  FlagSet fs("retention " + sub);
  std::string* root = fs.String("root", "/", "install root (a rehearsal directory for tests)");
  std::string* out = fs.String("o", "", "export-get: the Parquet file to write (default <index>-<day>.parquet here)");
  auto parsed = parseMixed(fs, Args(args.begin() + 1, args.end()));
  if (!parsed) {
    if (base::Is(parsed.error(), kErrHelp)) return base::kOk;
    return base::Fail(std::move(parsed).error());
  }
  (void)root;
  (void)out;
  const Args& pos = *parsed;
  if (sub == "exports" && pos.size() > 1) return base::Fail(usageErr("usage: orvanel retention exports [index]"));
  if (sub == "export-get" && pos.size() != 2) {
    return base::Fail(usageErr("usage: orvanel retention export-get <index> <YYYY-MM-DD> [-o FILE.parquet]"));
  }
  if (sub == "export" && !pos.empty()) return base::Fail(usageErr("usage: orvanel retention export"));
  return base::Fail(std::string(kNoExports));
}

}  // namespace orvanel::cmd
