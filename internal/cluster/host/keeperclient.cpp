/*
 * Runs keeper-client commands against a Keeper and turns exit status, standard error and standard
 * output into one result. A command passes from keeperRun, which repeats it while waiting may
 * help, to keeperRunOnce, which picks TLS or plain and may try the other, to keeperRunAs, which
 * builds the arguments and starts the program. keeperClientAs skips the first two layers. On top
 * of this sit the read and write of the membership znode, where the write reads first and stores
 * only a changed text. Errors are sorted by words in their lowercased messages, so changing a
 * message or a word list changes what is retried.
 */
#include "internal/cluster/host/keeperclient.h"

#include <unistd.h>

#include <chrono>
#include <future>
#include <vector>

#include <cctype>
#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/cluster/keeper.h"
#include "internal/cluster/local_file.h"
#include "internal/cluster/tls.h"
#include "internal/cluster/host/cluster_tls_files.h"
#include "internal/cluster/host/keeper_identity.h"
#include "internal/egress/manager.h"
#include "internal/hostpaths/paths.h"
#include "internal/install/log.h"
#include "internal/install/sys.h"
#include "internal/json/json.h"

namespace orvanel::cluster::host {

namespace {

std::string kcLower(std::string_view text) {
  std::string out(text);
  // The cast keeps bytes above 127 from reaching tolower as negative values, for which its
  // behaviour is undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool kcContains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

std::string kcFirstLine(std::string_view text) {
  // Trimming first skips leading blank lines, so the result is empty only for blank text. With no
  // newline, nl is npos and substr takes the whole text.
  text = base::TrimSpace(text);
  size_t nl = text.find('\n');
  return std::string(base::TrimSpace(text.substr(0, nl)));
}

// False also when the cluster file can't be loaded or holds no cluster, so plain is then tried
// first.
bool kcClientsOnTLS(const std::string& root) {
  auto local = cluster::LoadCluster(root);
  return local && keeperClientsOnTLS(*local);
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
    args.insert(args.end(), {std::to_string(cluster::kKeeperSecurePort), "--secure", "--tls-ca-file", f.CA, "--tls-cert-file", f.Cert,
                             "--tls-key-file", f.Key});
  } else {
    args.push_back(std::to_string(cluster::kKeeperPort));
  }
  args.insert(args.end(), {"-q", command});
  std::string shownLine;
  if (!shown.empty()) {
    // The command must stay the last argument: head drops exactly that one and shown takes its
    // place, which keeps a stored value out of the log line.
    std::vector<std::string> head(args.begin(), args.end() - 1);
    shownLine = install::shellJoin(p.ClickHouseBinary(), head) + " " + std::string(shown);
  }
  std::string out, err;
  auto st = sys.RunStderr(ctx, p.ClickHouseBinary(), args, &out, &err, shownLine);
  // Exit 0 alone doesn't mean success, so standard error is still searched for a failure.
  if (st) return {out, keeperFailure(err)};
  std::string line = kcFirstLine(err);
  if (line.empty()) return {out, std::move(st)};
  // Sys's error already ends with the whole standard error: the first line
  // takes its place.
  std::string msg = st.error().message();
  // For example, "exit 1: a\nb" with standard error "a\nb" is cut to "exit 1" (the 2 is for the
  // colon and space) and becomes "exit 1: a". A message without that ending is kept whole and gets
  // the line added.
  std::string all(base::TrimSpace(err));
  if (msg.ends_with(": " + all)) msg.resize(msg.size() - all.size() - 2);
  return {out, base::Fail(st.error().WithMessage(msg + ": " + line))};
}

std::pair<std::string, base::Status> keeperRunOnce(const base::Context& ctx, install::Sys& sys,
                                                   const std::string& root, const std::string& host,
                                                   const std::string& command, std::string_view shown) {
  // The local setting decides which transport goes first; the other is tried only when the first
  // error reads as unreachable, so a Keeper whose transport differs from the local file can still
  // be reached.
  bool tls = kcClientsOnTLS(root);
  auto first = keeperRunAs(ctx, sys, root, host, command, tls, shown);
  if (first.second || !keeperUnreachable(first.second.error())) return first;
  auto second = keeperRunAs(ctx, sys, root, host, command, !tls, shown);
  // With both transports unreachable, the error of the configured one is reported, as it says more
  // than the fallback's.
  if (!second.second && keeperUnreachable(second.second.error())) return first;
  return second;
}

bool kcLoopback(const std::string& host) { return host.starts_with("127.") || host == "::1"; }

// A command that may run again (a read, touch, set) runs again on a lost
// connection (a Keeper not serving yet, or one that closed on a loaded
// host), and on a refused session while the Keeper may serve soon (an
// election), for up to 20 s while the caller's time lasts.
std::pair<std::string, base::Status> keeperRun(const base::Context& ctx, install::Sys& sys, const std::string& root,
                                               const std::string& host, const std::string& command,
                                               std::string_view shown) {
  const std::string word = command.substr(0, command.find(' '));
  // Other commands get no second run here: after a lost connection the client can't tell whether
  // the change was made, and these words give the same end state when repeated.
  const bool again = word == "get" || word == "ls" || word == "get_stat" || word == "touch" || word == "set";
  std::pair<std::string, base::Status> r;
  bool lost = false;
  auto step = [&]() -> base::Status {
    r = keeperRunOnce(ctx, sys, root, host, command, shown);
    // A failed run is judged by its error and a successful one by its output. step writes r and
    // lost before waitable reads them, so the two must run in that order.
    lost = kcContains(kcLower(r.second ? r.first : r.second.error().message()), "connection loss");
    // A loss said on standard output with exit 0 is a failure to wait on.
    if (r.second && lost) return base::Fail(std::string(base::TrimSpace(r.first)));
    return r.second;
  };
  auto waitable = [&](const base::Error& e) {
    if (!again) return false;
    if (lost) return true;
    // A Keeper that did not answer in time is not asked whether it lives:
    // the probe would wait as long again.
    const std::string low = kcLower(e.message());
    if (!keeperUnreachable(e) || kcContains(low, "timed out") || kcContains(low, "timeout")) return false;
    // What is left here is a refused or reset connection, failed tries or an SSL error, and the
    // probe decides whether waiting is worthwhile.
    return keeperMayServe(ctx, root, host);
  };
  base::Status st = keeperWaitOut(ctx, kKeeperAgainFor, kKeeperAgainEvery, step, waitable);
  // The caller's time ended in a pause: its error; otherwise the last run's.
  if (!st && (st.error().Is(base::kDeadlineExceeded) || st.error().Is(base::kCanceled))) return {r.first, st};
  return r;
}

}  // namespace

bool keeperClientsOnTLS(const std::optional<cluster::Local>& local) {
  return local && local->TLS && local->TLS->Clients;
}

std::string keeperHostPort(std::string_view host, int port) {
  return host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port)
                                                  : fmt::format("{}:{}", host, port);
}

// One run on the transport the caller names, with no fallback to the other and no repeat.
std::pair<std::string, base::Status> keeperClientAs(const base::Context& ctx, install::Sys& sys,
                                                    const std::string& root, const std::string& host,
                                                    const std::string& command, bool tls) {
  return keeperRunAs(ctx, sys, root, host, command, tls, {});
}

std::pair<std::string, base::Status> keeperClient(const base::Context& ctx, install::Sys& sys, const std::string& root,
                                                  const std::string& host, const std::string& command) {
  return keeperRun(ctx, sys, root, host, command, {});
}

// Expects words in lower case, since the message is lowered before the search. It decides both the
// change of transport in keeperRunOnce and the probing in keeperRun.
bool keeperUnreachable(const base::Error& err) {
  std::string t = kcLower(err.message());
  for (std::string_view w :
       {"connection tries failed", "connection refused", "connection reset", "ssl", "timeout"}) {
    if (kcContains(t, w)) return true;
  }
  return false;
}

// True when the Keeper at host answers and, if the ensemble is known, more than half of its
// members do. Without a majority no leader can be elected, so waiting would be pointless.
bool keeperMayServe(const base::Context& ctx, const std::string& root, const std::string& host) {
  auto answers = [&](const std::string& addr) {
    // The cluster's own Keepers: an internal call, never judged as outbound.
    auto info = ProbeKeeperAt(egress::Internal(ctx.WithTimeout(std::chrono::seconds(5))), root, addr);
    // A Keeper that says it isn't serving yet is alive, and that is what counts during an
    // election.
    return info.has_value() || base::Is(info.error(), cluster::kErrNotServingYet);
  };
  // The cluster file once per probe: the port and the ensemble by one reading.
  auto loaded = cluster::LoadCluster(root);
  const bool tls = loaded && keeperClientsOnTLS(*loaded);
  // The asked Keeper goes first, so a dead one ends the check before the others are contacted.
  if (!answers(keeperHostPort(host, tls ? cluster::kKeeperSecurePort : cluster::kKeeperPort))) return false;
  if (!loaded || !*loaded) return true;  // no ensemble known: this Keeper's word alone
  const cluster::Local& l = **loaded;
  const auto keepers = l.Keepers();
  const auto canon = cluster::CanonicalAddr(host);
  size_t up = 0;
  std::vector<std::future<bool>> others;
  for (const auto& k : keepers) {
    // This member has already answered above and is counted without a second probe. A loopback
    // host matches no listed address, so it is recognised by the local member's name.
    const bool asked = (canon && cluster::CanonicalAddr(k.Addr) == canon) || (kcLoopback(host) && k.Name == l.This);
    if (asked) {
      ++up;
    } else {
      // The probes run at the same time, so several dead members cost about one timeout, not one
      // each. The lambda refers to ctx and root, which stay valid because each future is collected
      // before the return.
      others.push_back(std::async(std::launch::async, answers, l.KeeperClientAddr(k)));
    }
  }
  for (auto& f : others) up += f.get() ? 1 : 0;
  // Strict majority: 2 of 3 passes (4 > 3), 2 of 4 does not (4 > 4). An empty list leaves only the
  // asked Keeper's answer.
  return keepers.empty() || 2 * up > keepers.size();
}

// Runs step at least once and repeats it, with a pause before each repeat, until it succeeds,
// fails in a way waitable rejects, or time runs out. told is optional and is called at most once,
// before the first pause; an empty now means the real clock.
base::Status keeperWaitOut(const base::Context& ctx, absl::Duration within, absl::Duration pause,
                           const std::function<base::Status()>& step,
                           const std::function<bool(const base::Error&)>& waitable,
                           const std::function<void(const base::Error&)>& told,
                           const std::function<absl::Time()>& now) {
  base::Status st = step();
  if (st || !waitable(st.error())) return st;
  if (told) told(st.error());
  auto clock = [&] { return now ? now() : absl::Now(); };
  // The time is counted from the end of the first step and checked only between rounds, so a step
  // begun just before the deadline may end after it.
  const absl::Time deadline = clock() + within;
  const auto every = std::chrono::duration_cast<base::Clock::duration>(absl::ToChronoNanoseconds(pause));
  // Builds on the context's own error, so callers can still recognise a deadline or cancel with
  // Is, and adds the last real failure to the message.
  auto ended = [&](const base::Error& last) {
    const base::Error e = ctx.Err();
    return base::Fail(e.WithMessage(fmt::format("{}; the wait ended: {}", last.message(), e.message())));
  };
  while (clock() < deadline) {
    if (!ctx.SleepFor(every)) return ended(st.error());
    // Saved because step overwrites st, and the earlier failure is the one worth reporting if the
    // context ends during this run.
    base::Status before = std::move(st);
    st = step();
    // A step the caller's time ended part way (its program killed: "signal:
    // killed") says nothing of why it ran again; its end is the wait's.
    if (!st && ctx.Done()) return ended(before.error());
    if (st || !waitable(st.error())) return st;
  }
  return st;
}

// Judges standard error of a run that exited 0. Blank text, or text with none of the listed words
// such as a plain notice, counts as success.
base::Status keeperFailure(std::string_view stderr_text) {
  std::string_view text = base::TrimSpace(stderr_text);
  if (text.empty()) return base::kOk;
  std::string low = kcLower(text);
  // Checked before the general words, because a missing znode may be reported as an exception too,
  // and callers need kErrNoZnode to tell absence from failure.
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

// Quotes a value for the client's command line in a single pass, so added backslashes are not
// escaped again: it's becomes 'it\'s' and a\b becomes 'a\\b'.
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

// Three outcomes matter to callers: no membership stored (kErrNoKeeperMembership, text empty), a
// failed read (another error, text empty), and a stored copy that doesn't parse (an error with
// text filled in).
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
  // Absence can also be told on standard output of a run that succeeded, so the output is checked
  // as well as the status.
  if (text.empty() || kcContains(text, "node doesn't exist") ||
      text.starts_with("Can't get data")) {
    r.err = base::Fail(kErrNoKeeperMembership);
    return r;
  }
  // Set before parsing, so that writeKeeperMembership can tell an unparsable copy from a failed
  // read.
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

// The bool is true only when the znode was written; false with kOk means the stored text was
// already the same.
std::pair<bool, base::Status> writeKeeperMembership(const base::Context& ctx, install::Sys& sys,
                                                    const std::string& root, const std::string& host,
                                                    const cluster::Membership& m) {
  // The encoded text is compared byte for byte with the stored one, so a change of encoding
  // options can make an unchanged membership look new.
  auto enc = json::Marshal(m, json::EncodeOptions{.escape_html = true});
  if (!enc) return {false, base::Fail(std::move(enc).error())};
  auto have = ReadKeeperMembership(ctx, sys, root, host);
  // Stops only when the read itself failed. A missing membership goes on to be created.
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
  // Parents must exist before their children: "/a/b/c" gives touch /a, touch /a/b, then touch
  // /a/b/c and the set. Starting at 1 skips the leading slash, which would give an empty path.
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/') cmds.emplace_back(fmt::format("touch {}", path.substr(0, i)), "");
  }
  cmds.emplace_back(fmt::format("touch {}", path), "");
  cmds.emplace_back(fmt::format("set {} {}", path, keeperLiteral(value)),
                    fmt::format("\"set {} <{} bytes>\"", path, value.size()));
  // Stops at the first failure, so parents touched earlier stay in place; calling again is
  // harmless because touch accepts an existing node.
  for (const auto& [cmd, shown] : cmds) {
    std::string word = cmd.substr(0, cmd.find(' '));
    auto [out, st] = keeperRun(ctx, sys, root, host, cmd, shown);
    // The error names the command as the log does, so a set's value stays out.
    if (!st) return base::Wrapf(std::move(st).error(), "keeper-client {}", word);
    // A run with a good status may still print an exception on standard output, and going on would
    // report a write that didn't happen.
    if (kcContains(kcLower(out), "exception")) {
      return base::Failf("keeper-client {}: {}", word, base::TrimSpace(out));
    }
  }
  return base::kOk;
}

}  // namespace orvanel::cluster::host
