// The ports an input may not listen on: those of the engine's own listeners,
// of a ClickHouse on this host, of Vector's API and metrics, privileged ones
// the Vector service cannot bind, and ports another program of this host
// already holds. Vector refuses to start on a taken port, and a Vector that
// does not start stops every input, so they are refused when stored.
//
//   ingest::PortCheck pc{.Held = {{8000, "the engine's own listener"}}};
//   if (auto st = ingest::CheckPorts(in, stored, pc); !st) ... 400 st.error()
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/ingest/input.h"

namespace orvanel::ingest {

struct HeldPort {
  int64_t Port = 0;
  std::string Holder;  // who holds it, as a sentence names it: "the engine's own listener"
};

struct PortCheck {
  std::vector<HeldPort> Held;
  // Vector's executable: a privileged port needs its cap_net_bind_service.
  std::string VectorBinary;
  // The engine runs Vector itself with the privilege to bind low ports (as
  // root): its child binds them too.
  bool VectorInheritsPrivilege = false;
  // Try a bind for a port no stored input holds (another program's).
  bool Probe = true;
};

// The port of a URL (ClickHouse's HTTP interface) with its holder, when the
// URL's host is this one; none when it is another.
std::vector<HeldPort> LocalURLPort(const std::string& url, const std::string& holder);

// An error naming the port and who holds it; ok for an input that is off or
// does not listen.
base::Status CheckPorts(const Input& in, const std::vector<Input>& stored, const PortCheck& pc);

}  // namespace orvanel::ingest
