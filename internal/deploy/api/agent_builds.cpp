// GET /api/agent/v1/builds/{os}/{arch}: an agent downloads the engine's
// build after its check-in offered it; and the offer itself, which at most
// twenty agents of this engine hold at once.
#include "internal/agent/version.h"
#include "internal/deploy/api/agents.h"
#include "internal/deploy/registry.h"
#include "internal/logx/logx.h"
#include "internal/server/http.h"

namespace orvanel::deploy::api {

namespace {
constexpr size_t kBuildPiece = 32 * 1024;
}  // namespace

bool buildChecks(const Deps& d, const agentbuilds::Build& b) {
  auto st = d.AgentBuilds->Verify(b);
  if (st) return true;
  d.Log->Error("agent build does not check", {{"os", b.OS}, {"arch", b.Arch}, {"err", st.error().message()}});
  return false;
}

void handleAgentBuild(const Deps& d, server::ResponseWriter& w, server::Request& r) {
  auto a = authAgent(d, w, r);
  if (!a) return;
  auto resolved = d.Registry->ConfigFor(*a);
  if (!resolved) return agentError(w, 503, "the groups cannot be read now", "busy");
  if (!certGate(d, w, r, *a, resolved->first.settings.require_cert, false).proceed) return;
  auto [b, found] = agentbuilds::Find(d.AgentBuilds.get(), r.PathValue("os"), r.PathValue("arch"));
  if (!found) return agentError(w, 404, "no agent build for that platform on this engine", "invalid");
  if (!buildChecks(d, b)) return agentError(w, 503, "the build does not match its manifest", "busy");
  auto in = d.AgentBuilds->Open(b);
  if (!in) return agentError(w, 503, in.error().message(), "busy");
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Length", std::to_string(b.RawSize));
  if (!b.Signature.empty()) w.Header().Set("X-Orvanel-Build-Signature", b.Signature);
  w.WriteHeader(200);
  // Each piece goes out once the next read succeeded, so the last one waits
  // for the end-of-build verdict and a mismatch leaves the answer short.
  // Each piece is sent before the next is read: twenty downloads at once hold
  // a few pieces each, not the listener's quarter-megabyte of pending bytes.
  std::vector<char> held(kBuildPiece), next(kBuildPiece);
  size_t held_n = 0;
  base::Status copied = server::Flush(w);
  while (copied) {
    auto n = (*in)->Read(next.data(), next.size());
    if (!n) {
      copied = base::Fail(n.error());
      break;
    }
    if (held_n > 0) {
      auto sent = w.Write(std::string_view(held.data(), held_n));
      copied = sent ? server::Flush(w) : base::Fail(sent.error());
    }
    if (*n == 0) break;
    std::swap(held, next);
    held_n = *n;
  }
  in->reset();
  if (!copied) {
    d.Log->Warn("an agent's build download ended early", {{"err", copied.error().message()}});
    // Short of its Content-Length, so the agent sees the cut.
    throw server::AbortHandler{};
  }
}

bool agentUpgradeSlot(const Deps& d, std::string_view id) {
  agentState& st = agents(d);
  absl::Time now = d.Registry->Now();
  std::lock_guard lock(st.mu);
  std::erase_if(st.upgrading, [&](const auto& e) { return now - e.second > kUpgradeSlotFor; });
  if (st.upgrading.contains(id)) return true;
  if (st.upgrading.size() >= kUpgradeSlots) return false;
  st.upgrading.emplace(std::string(id), now);
  return true;
}

void giveBackSlot(const Deps& d, std::string_view id) {
  agentState& st = agents(d);
  std::lock_guard lock(st.mu);
  if (auto it = st.upgrading.find(id); it != st.upgrading.end()) st.upgrading.erase(it);
}

std::optional<agent::Upgrade> agentUpgrade(const Deps& d, const deploy::Agent& a, const agent::Settings& s) {
  auto [b, found] = agentbuilds::Find(d.AgentBuilds.get(), a.facts.os, a.facts.arch);
  if (!found || a.facts.version == b.Version) {
    giveBackSlot(d, a.id);
    return std::nullopt;
  }
  bool due = !a.upgrade.empty() || (s.upgrade == "auto" && agent::Older(a.facts.version, b.Version));
  if (!due) return std::nullopt;
  if (!a.pin.empty() && a.pin != b.Version) return std::nullopt;
  if (!agentUpgradeSlot(d, a.id)) return std::nullopt;
  return buildOffer(b);
}

agent::Upgrade buildOffer(const agentbuilds::Build& b) {
  return agent::Upgrade{.version = b.Version,
                        .path = "/api/agent/v1/builds/" + b.OS + "/" + b.Arch,
                        .sha256 = b.SHA256,
                        .size = b.RawSize,
                        .signature = b.Signature};
}

}  // namespace orvanel::deploy::api
