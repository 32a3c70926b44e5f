// The bench command and the texts its tests read.
#pragma once

#include <chrono>
#include <string>

#include "cmd/orvanel/cmd.h"
#include "internal/bench/load.h"
#include "internal/bench/measure.h"

namespace orvanel::cmd {

base::Status benchCmd(const Args& args);
// A load's progress or final line.
std::string loadLine(const bench::Stats& s);
// The text form of a measure report.
std::string reportText(const bench::Report& r);

}  // namespace orvanel::cmd
