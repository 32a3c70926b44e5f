#include "internal/state/files.h"

namespace orvanel::state {

Files::Files(std::string dir, bool read_only) : dir_(std::move(dir)), read_only_(read_only) {}

base::Status Files::Close() { return base::kOk; }

base::Result<std::vector<std::string>> Files::List(std::string_view) {
  return base::Fail("files store: not built yet");
}
base::Result<Document> Files::Read(std::string_view) {
  return base::Fail("files store: not built yet");
}
base::Status Files::Remove(std::string_view) { return base::Fail("files store: not built yet"); }
base::Result<std::string> Files::Stat(std::string_view) {
  return base::Fail("files store: not built yet");
}
base::Result<std::string> Files::Write(std::string_view, std::string_view, std::string_view) {
  return base::Fail("files store: not built yet");
}

base::Result<std::unique_ptr<Files>> OpenFiles(const std::string& dir) {
  return std::make_unique<Files>(dir, false);
}
std::unique_ptr<Files> OpenFilesReadOnly(const std::string& dir) {
  return std::make_unique<Files>(dir, true);
}

unsigned FileMode(std::string_view name) {
  static constexpr std::string_view kPrivate[] = {
      "users.json",  "tokens.json",     "sso.json",    "inputs.json",
      "agents.json", "agent-keys.json", "agent-ca.json"};
  for (auto p : kPrivate) {
    if (name == p) return 0600;
  }
  if (name.starts_with("sessions/")) return 0600;
  return 0640;
}

}  // namespace orvanel::state
