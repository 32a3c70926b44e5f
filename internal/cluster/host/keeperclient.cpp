#include "internal/cluster/host/keeperclient.h"

#include <unistd.h>

#include <vector>

#include <cctype>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/cluster/local_file.h"
#include "internal/cluster/host/cluster_tls_files.h"
#include "internal/cluster/host/keeper_identity.h"
#include "internal/hostpaths/paths.h"
#include "internal/install/log.h"
#include "internal/install/sys.h"
#include "internal/json/json.h"

namespace orvanel::cluster::host {

namespace {

std::string kcLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool kcContains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

std::string kcFirstLine(std::string_view text) {
  text = base::TrimSpace(text);
  size_t nl = text.find('\n');
  return std::string(base::TrimSpace(text.substr(0, nl)));
}

bool kcClientsOnTLS(const std::string& root) {
  auto local = cluster::LoadCluster(root);
  return local && *local && (*local)->TLS && (*local)->TLS->Clients;
}

// The one runner; shown replaces the command in the log when given.
std::pair<std::string, base::Status> keeperRunAs(const base::Context& ctx, install::Sys& sys, const std::string& root,
                                                 const std::string& host, const std::string& command, bool tls,
                                                 std::string_view shown) {
  hostpaths::Paths p{root};
  std::vector<std::string> args{"keeper-client"};
  // The identity comes from a file, never the command line, which any local
  // user can read.
  if (std::string conf = keeperClientConfig(root); ::access(conf.c_str(), F_OK) == 0) {
    args.insert(args.end(), {"--config-file", conf});
  }
  args.insert(args.end(), {"--host", host, "--port"});
  if (tls) {
    TLSFiles f = rootTLSFiles(root);
    args.insert(args.end(), {"9281", "--secure", "--tls-ca-file", f.CA, "--tls-cert-file", f.Cert,
                             "--tls-key-file", f.Key});
  } else {
    args.push_back("9181");
  }
  args.insert(args.end(), {"-q", command});
  std::string shownLine;
  if (!shown.empty()) {
    std::vector<std::string> head(args.begin(), args.end() - 1);
    shownLine = install::shellJoin(p.ClickHouseBinary(), head) + " " + std::string(shown);
  }
  std::string out, err;
  auto st = sys.RunStderr(ctx, p.ClickHouseBinary(), args, &out, &err, shownLine);
  if (st) return {out, keeperFailure(err)};
  std::string line = kcFirstLine(err);
  if (line.empty()) return {out, std::move(st)};
  // Sys's error already ends with the whole standard error: the first line
  // takes its place.
  std::string msg = st.error().message();
  std::string all(base::TrimSpace(err));
  if (msg.ends_with(": " + all)) msg.resize(msg.size() - all.size() - 2);
  return {out, base::Fail(st.error().WithMessage(msg + ": " + line))};
}

std::pair<std::string, base::Status> keeperRunOnce(const base::Context& ctx, install::Sys& sys,
                                                   const std::string& root, const std::string& host,
                                                   const std::string& command, std::string_view shown) {
  bool tls = kcClientsOnTLS(root);
  auto first = keeperRunAs(ctx, sys, root, host, command, tls, shown);
  if (first.second || !keeperUnreachable(first.second.error())) return first;
  auto second = keeperRunAs(ctx, sys, root, host, command, !tls, shown);
  if (!second.second && keeperUnreachable(second.second.error())) return first;
  return second;
}

// A command that may run again (a read, touch, set) runs again on a lost
// connection (a Keeper not serving yet, or one that closed on a loaded
// host), for up to 20 s while the caller's time lasts.
std::pair<std::string, base::Status> keeperRun(const base::Context& ctx, install::Sys& sys, const std::string& root,
                                               const std::string& host, const std::string& command,
                                               std::string_view shown) {
  const std::string word = command.substr(0, command.find(' '));
  const bool again = word == "get" || word == "ls" || word == "get_stat" || word == "touch" || word == "set";
  for (int tries = 1;; tries++) {
    auto r = keeperRunOnce(ctx, sys, root, host, command, shown);
    const bool lost = kcContains(kcLower(r.second ? r.first : r.second.error().message()), "connection loss");
    if (!again || !lost || tries >= 40 || !ctx.SleepFor(std::chrono::milliseconds(500))) return r;
  }
}

}  // namespace

std::pair<std::string, base::Status> keeperClientAs(const base::Context& ctx, install::Sys& sys,
                                                    const std::string& root, const std::string& host,
                                                    const std::string& command, bool tls) {
  return keeperRunAs(ctx, sys, root, host, command, tls, {});
}

std::pair<std::string, base::Status> keeperClient(const base::Context& ctx, install::Sys& sys, const std::string& root,
                                                  const std::string& host, const std::string& command) {
  return keeperRun(ctx, sys, root, host, command, {});
}

bool keeperUnreachable(const base::Error& err) {
  std::string t = kcLower(err.message());
  for (std::string_view w :
       {"connection tries failed", "connection refused", "connection reset", "ssl", "timeout"}) {
    if (kcContains(t, w)) return true;
  }
  return false;
}

base::Status keeperFailure(std::string_view stderr_text) {
  std::string_view text = base::TrimSpace(stderr_text);
  if (text.empty()) return base::kOk;
  std::string low = kcLower(text);
  for (std::string_view w : {"no node", "doesn't exist", "does not exist"}) {
    if (kcContains(low, w)) {
      return base::Failf(kErrNoZnode, "{}: {}", kErrNoZnode.message, text);
    }
  }
  for (std::string_view w : {"error", "exception", "can't", "cannot"}) {
    if (kcContains(low, w)) return base::Fail(std::string(text));
  }
  return base::kOk;
}

std::string keeperLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

KeeperMembership ReadKeeperMembership(const base::Context& ctx, install::Sys& sys, const std::string& root,
                                      const std::string& host) {
  KeeperMembership r;
  auto [out, st] = keeperClient(ctx, sys, root, host, fmt::format("get {}", kKeeperMembershipZnode));
  if (!st) {
    if (st.error().Is(kErrNoZnode)) {
      r.err = base::Fail(kErrNoKeeperMembership);
    } else {
      r.err = base::Wrapf(std::move(st).error(), "reading {} from the Keeper at {}",
                          kKeeperMembershipZnode, host);
    }
    return r;
  }
  std::string_view text = base::TrimSpace(out);
  if (text.empty() || kcContains(text, "node doesn't exist") ||
      text.starts_with("Can't get data")) {
    r.err = base::Fail(kErrNoKeeperMembership);
    return r;
  }
  r.text = std::string(text);
  auto m = cluster::Parse(r.text);
  if (!m) {
    r.err = base::Wrapf(std::move(m).error(), "{} in the Keeper at {}", kKeeperMembershipZnode, host);
    return r;
  }
  r.membership = std::move(*m);
  r.err = base::kOk;
  return r;
}

std::pair<bool, base::Status> writeKeeperMembership(const base::Context& ctx, install::Sys& sys,
                                                    const std::string& root, const std::string& host,
                                                    const cluster::Membership& m) {
  auto enc = json::Marshal(m, json::EncodeOptions{.escape_html = true});
  if (!enc) return {false, base::Fail(std::move(enc).error())};
  auto have = ReadKeeperMembership(ctx, sys, root, host);
  if (!have.err && !have.err.error().Is(kErrNoKeeperMembership) && have.text.empty()) {
    return {false, std::move(have.err)};
  }
  // A stored copy that does not parse is overwritten.
  if (have.text == *enc) return {false, base::kOk};
  if (auto st = keeperSet(ctx, sys, root, host, kKeeperMembershipZnode, *enc); !st) {
    return {false, std::move(st)};
  }
  return {true, base::kOk};
}

base::Status keeperSet(const base::Context& ctx, install::Sys& sys, const std::string& root, const std::string& host,
                       std::string_view path, std::string_view value) {
  std::vector<std::pair<std::string, std::string>> cmds;  // command, what the log shows
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/') cmds.emplace_back(fmt::format("touch {}", path.substr(0, i)), "");
  }
  cmds.emplace_back(fmt::format("touch {}", path), "");
  cmds.emplace_back(fmt::format("set {} {}", path, keeperLiteral(value)),
                    fmt::format("\"set {} <{} bytes>\"", path, value.size()));
  for (const auto& [cmd, shown] : cmds) {
    std::string word = cmd.substr(0, cmd.find(' '));
    auto [out, st] = keeperRun(ctx, sys, root, host, cmd, shown);
    // The error names the command as the log does, so a set's value stays out.
    if (!st) return base::Wrapf(std::move(st).error(), "keeper-client {}", word);
    if (kcContains(kcLower(out), "exception")) {
      return base::Failf("keeper-client {}: {}", word, base::TrimSpace(out));
    }
  }
  return base::kOk;
}

}  // namespace orvanel::cluster::host
