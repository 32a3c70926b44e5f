// The geoip command.
#pragma once

#include "cmd/orvanel/cmd.h"

namespace orvanel::cmd {

// orvanel geoip status|load <file> [--check] [--name <file name>]|remove.
base::Status geoipCmd(const Args& args);

}  // namespace orvanel::cmd
