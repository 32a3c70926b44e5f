// `orvanel support-bundle`: a redacted bundle of this host written to a file,
// or sent to the maintainers as a support case and recorded on the host.
#pragma once

#include <functional>
#include <memory>
#include <ostream>

#include "cmd/orvanel/cmd.h"
#include "internal/state/store.h"
#include "internal/support/send.h"

namespace orvanel::cmd {

base::Status supportBundleCmd(const Args& args);

// Opens the case, prints it, records it on the host (a store from open, none
// when it gives null) and ends with the upload's failure, if any.
base::Status sendSupportCase(const base::Context& ctx, const support::Sender& sender, int64_t bytes,
                             const std::function<base::Result<std::unique_ptr<state::Store>>()>& open,
                             const support::Case& c, std::ostream& out);

}  // namespace orvanel::cmd
