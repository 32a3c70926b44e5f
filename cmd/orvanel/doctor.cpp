#include "cmd/orvanel/doctor.h"

#include <iostream>

#include "cmd/orvanel/signal_context.h"
#include "internal/doctor/doctor.h"
#include "internal/install/log.h"
#include "internal/install/sys.h"

namespace orvanel::cmd {

base::Status doctorCmd(const Args& args) {
  FlagSet fs("doctor");
  std::string* root = fs.String("root", "/", "install root");
  bool* as_json = fs.Bool("json", false, "print the report as JSON");
  if (auto st = fs.Parse(args); !st) {
    if (base::Is(st.error(), kErrHelp)) return base::kOk;
    return st;
  }
  install::Log log(verbose() ? &std::cerr : nullptr);
  install::Sys sys{&log, *root != "/"};
  health::Report report;
  {
    // An interrupt cancels the probes under way; the areas left still run
    // and the report is printed.
    signalContext sig;
    report = doctor::Doctor(sig.ctx(), *root, sys);
  }
  if (*as_json) {
    ORV_CHECK(report.JSON(std::cout));
  } else {
    report.Print(std::cout);
    std::cout.flush();
  }
  if (report.Failed()) return base::Fail("doctor found failures");
  return base::kOk;
}

}  // namespace orvanel::cmd
