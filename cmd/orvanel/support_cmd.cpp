/*
 * Builds a support bundle of a host as one archive and, with --send, opens a support case for it
 * and records that case in an engine's state store. supportBundleCmd reads the flags, settles
 * which engine the options point at, has support::Build write the archive and prints what went in
 * and what did not. Only then can sendSupportCase run, since the case carries the path of the
 * built file. One signal context spans both steps, so an interrupted send returns normally and the
 * destructor that unlinks a temporary bundle still runs.
 */
#include "cmd/orvanel/support_cmd.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "cmd/orvanel/serve.h"
#include "cmd/orvanel/signal_context.h"
#include "internal/ch/client.h"
#include "internal/hostpaths/paths.h"
#include "internal/install/log.h"
#include "internal/install/statestore.h"
#include "internal/install/sys.h"
#include "internal/release/build.h"
#include "internal/support/host/bundle.h"
#include "internal/support/sent.h"
#include "internal/support/settings.h"

namespace orvanel::cmd {

namespace {

// Printed after each successful build, sent or not. A test compares this text word for word, so
// both change together.
constexpr std::string_view kNoSecrets =
    "it holds no secrets: tokens, passwords and hashes are redacted; the master key, secrets.json, sessions, API "
    "tokens, the audit log and the search histories are left out";

// Part of the default file name. The buffer starts zeroed and its last byte is kept back, so a
// name that is cut short still ends in a null.
std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "host";
  return buf;
}

// Changes ASCII letters only, whatever the locale; other bytes, such as those of UTF-8 text, pass
// through.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A state store wrapped so the shared one of openState can be handed on.
class Shared : public state::Store {
 public:
  explicit Shared(std::shared_ptr<state::Store> s) : s_(std::move(s)) {}
  using state::Store::Remove;
  // Forwarded to the shared store, so closing the wrapper reaches the other holders of that store
  // as well.
  base::Status Close() override { return s_->Close(); }
  base::Result<std::vector<std::string>> List(std::string_view p) override { return s_->List(p); }
  base::Result<state::Document> Read(std::string_view n) override { return s_->Read(n); }
  base::Status Remove(std::string_view n) override { return s_->Remove(n); }
  base::Result<std::string> Stat(std::string_view n) override { return s_->Stat(n); }
  base::Result<std::string> Write(std::string_view n, std::string_view d, std::string_view v) override {
    return s_->Write(n, d, v);
  }

 private:
  std::shared_ptr<state::Store> s_;
};

}  // namespace

base::Status sendSupportCase(const base::Context& ctx, const support::Sender& sender, int64_t bytes,
                             const std::function<base::Result<std::unique_ptr<state::Store>>()>& open,
                             const support::Case& c, std::ostream& out) {
  // A receipt and an error can come together: an UploadError means the case is open but its bundle
  // did not arrive, so the work goes on. Any other error ends here, with nothing printed or
  // recorded.
  auto [receipt, st] = sender.Send(ctx, c);
  // Points into the error that st holds, so st must stay unmoved until the last return has read
  // it.
  const support::UploadError* upload = st ? nullptr : st.error().As<support::UploadError>();
  if (!st && !upload) return base::Fail(std::move(st).error().Wrapped("send"));
  out << fmt::format("sent case {}: {}\n", receipt.id, receipt.url);
  if (!receipt.claim.empty()) {
    out << fmt::format("claim code {}: sign in at {}/account/support/claim to attach this case to your account\n",
                       receipt.claim, support::kSupportSite);
  }
  // The time is cut to whole seconds: 12:00:07.9 is kept as 12:00:07.
  support::SentCase sent{.id = receipt.id,
                         .url = receipt.url,
                         .claim = receipt.claim,
                         .kind = c.Kind,
                         .subject = c.Subject,
                         .at = absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now())),
                         .actor = actor()};
  // After a failed upload the record keeps no parts and 0 bytes, which tells it from a case whose
  // bundle arrived.
  if (!upload) {
    sent.parts = c.Parts;
    sent.bytes = bytes;
  }
  if (open) {
    auto store = open();
    // Three outcomes: an error leads to the warning below, a store is written to, and a null store
    // is passed over without a word.
    base::Status recorded = store ? base::Status{} : base::Fail(std::move(store).error());
    if (recorded && *store) {
      recorded = support::RecordSent(**store, sent);
      (void)(*store)->Close();
      if (recorded) out << "recorded on this host: Settings, About lists the case and the engine checks it for replies\n";
    }
    // Only a warning, because the case already exists at the service; the exit status does not
    // change for it.
    if (!recorded) {
      std::cerr << fmt::format(
          "warning: the case is sent, but this host could not record it ({}): keep its claim code to follow it on {}\n",
          recorded.error().message(), support::kSupportSite);
    }
  }
  // Reported last, so the case id and claim code are already printed and recorded when the command
  // fails.
  if (upload) return base::Fail(upload->err.Wrapped("the bundle did not reach the case"));
  return {};
}

base::Status supportBundleCmd(const Args& args) {
  FlagSet fs("support-bundle");
  std::string* root = fs.String("root", "/", "install root");
  std::string* out = fs.String("out", "",
                               "where to write the bundle (default orvanel-support-<host>-<time>.tar.gz in the current "
                               "directory; with --send, a temporary file that is removed)");
  auto* since = fs.Duration("since", std::chrono::hours(1), "how far back the journals and index=_internal go");
  std::string* parts_text =
      fs.String("parts", "", "the parts to include, a comma list of config, stores, logs, doctor (default all)");
  bool* send = fs.Bool("send", false, "send the bundle to the maintainers as a support case and print the case id");
  std::string* subject =
      fs.String("subject", "", "with --send: the case's subject (default \"Support bundle from the command line\")");
  std::string* message = fs.String("message", "", "with --send: what to tell the maintainers");
  std::string* server = fs.String("server", envOr("ORVANEL_SUPPORT_SERVER", support::kSupportServer),
                                  "with --send: the support endpoint (default $ORVANEL_SUPPORT_SERVER)");
  ORV_CHECK(fs.Parse(args));
  std::vector<std::string> parts = ORV_TRY(support::ParseParts(*parts_text));
  // Stays empty only for --send without --out. That emptiness later selects the temporary file,
  // its removal and the shorter message.
  std::string path = *out;
  if (path.empty() && !*send) {
    // The time has a resolution of one second, so two runs within it choose the same name and the
    // second fails instead of overwriting.
    path = fmt::format("orvanel-support-{}-{}.tar.gz", HostName(),
                       absl::FormatTime("%Y%m%dT%H%M%SZ", absl::Now(), absl::UTCTimeZone()));
  }
  signalContext sig;
  install::Log log(verbose() ? &std::cerr : nullptr);
  hostpaths::Paths paths{*root};
  install::Sys sys{&log, !(*root == "/" || root->empty())};
  support::Options o{.Paths = paths, .Since = *since, .Parts = parts, .Version = std::string(release::Version()),
                     .Out = path};
  // Not installed here (the dev engine): the engine beside this command is
  // the one of every command's data directory and of this environment.
  if (*root == "/" && !paths.Installed()) {
    o.DataDir = defaultDataDir();
    o.ProcessEnv = true;
  }
  // Options holds a bare pointer to this client, so it is declared out here to live through Build.
  std::optional<ch::Client> client;
  // Used for the root "/" alone, so a bundle of another root does not mix in the database of this
  // environment.
  if (const char* dsn = std::getenv("ORVANEL_CH_DSN"); dsn && *dsn && *root == "/") {
    // A client that cannot be opened is passed over and the bundle is built without one.
    if (auto c = ch::Client::Open(dsn, "orvanel")) client = std::move(*c);
  }
  if (client) o.Client = &*client;
  auto made = support::Build(sig.ctx(), o, &sys);
  if (!made) return base::Fail(std::move(made).error());
  // Without --out a sent bundle lives only as long as the command.
  struct Remove {
    std::string path;
    // Runs on each return below, also after a failed or interrupted send. An empty path means the
    // file is to stay.
    ~Remove() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } temporary{path.empty() ? made->path : ""};
  const support::Manifest& m = made->manifest;
  if (!path.empty()) {
    printLine(fmt::format("wrote {} ({} files, {} bytes, mode 0600)", made->path, m.files.size(), m.bytes));
  } else {
    printLine(fmt::format("built a bundle of {} files, {} bytes", m.files.size(), m.bytes));
  }
  printLine(kNoSecrets);
  if (!m.missing.empty()) {
    printLine(fmt::format("not included ({}):", m.missing.size()));
    std::string joined;
    for (const auto& line : m.missing) {
      printLine("  " + line);
      joined += Lower(line) + "\n";
    }
    // Lines are matched in lower case, so "Permission denied" counts too. A journal entry brings
    // the advice whatever its reason.
    if (::geteuid() != 0 &&
        (joined.find("permission denied") != std::string::npos || joined.find("journal/") != std::string::npos)) {
      printLine("run as root to include the configuration and the journals");
    }
  }
  if (!*send) return {};
  support::Sender sender{.Endpoint = *server, .Version = std::string(release::Version())};
  support::Case c{.Kind = "bundle",
                  .Subject = subject->empty() ? "Support bundle from the command line" : *subject,
                  .Text = message->empty() ? "Sent with orvanel support-bundle --send; no message was given." : *message,
                  .Parts = parts,
                  .Bundle = made->path};
  // Left empty for a root other than "/" that is not installed: such a case is sent but neither
  // recorded nor warned about.
  std::function<base::Result<std::unique_ptr<state::Store>>()> open;
  if (paths.Installed()) {
    // Captures by reference; it is called only inside sendSupportCase below, while sig and root
    // still exist.
    open = [&]() -> base::Result<std::unique_ptr<state::Store>> {
      auto opened = ORV_TRY(install::OpenState(sig.ctx(), *root, nullptr));
      return std::move(opened.store);
    };
  } else if (*root == "/") {
    open = []() -> base::Result<std::unique_ptr<state::Store>> {
      auto s = ORV_TRY(openState(defaultDataDir()));
      return std::unique_ptr<state::Store>(std::make_unique<Shared>(std::move(s)));
    };
  }
  // Pushes out what cout has buffered before the send, which may wait on the network.
  std::cout.flush();
  return sendSupportCase(sig.ctx(), sender, m.bytes, open, c, std::cout);
}

}  // namespace orvanel::cmd
