#include "internal/install/runpreflight.h"

#include "internal/install/installer.h"

namespace orvanel::install {

// Until the host checks are in, the run checks nothing here; the command
// line refuses bad options before the run starts.
health::Report installPreflight(const base::Context&, Installer&) { return {}; }

}  // namespace orvanel::install
