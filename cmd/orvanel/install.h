// `orvanel install` and `orvanel uninstall`: the installer run over the
// command line's flags, and taking an installation off the host.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "cmd/orvanel/cmd.h"
#include "cmd/orvanel/flags.h"

namespace orvanel::cmd {

base::Status installCmd(const Args& args);
base::Status uninstallCmd(const Args& args);

// The first line of in without its line end; "no input" at the end of the
// input. A line may hold at most 64 KiB.
base::Result<std::string> readLine(std::istream& in);

// A repeatable flag: each occurrence is one name, commas and all.
class namesFlag : public FlagValue {
 public:
  explicit namesFlag(std::vector<std::string>* names) : names_(names) {}
  base::Status Set(std::string_view v) override;
  std::string String() const override;

 private:
  std::vector<std::string>* names_;
};

}  // namespace orvanel::cmd
