/*
 * Holds the agent's own version, taken from the ORVANEL_AGENT_VERSION macro.
 */
#include "internal/agentd/enroll.h"

namespace orvanel::agentd {

const std::string_view kVersion = ORVANEL_AGENT_VERSION;

}  // namespace orvanel::agentd
