// Install packages, written as they are made: tar.gz for Linux and macOS,
// zip for Windows. A failure part-way stops the output where it is, with no
// archive end, so that the unpacking on the other side fails too.
#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "internal/agentbuilds/builds.h"
#include "internal/base/text.h"

namespace orvanel::agentbuilds {

const std::string_view kInstallSh = R"SH(#!/bin/sh
# Installs the Orvanel collection agent from this folder as a service
# (systemd, OpenRC or launchd), enrolls it with the engine named in
# agent.json and starts it. Run it as root: sudo ./install.sh
#
# Through a proxy: --proxy http://proxy:8080 (sudo drops the proxy variables
# of your shell, so the agent needs it said), --proxy system for the
# system's proxy, or --proxy none to go direct. It goes into agent.json;
# "orvanel-agent proxy set" changes it later.
set -eu
cd "$(dirname "$0")"
if [ "$(id -u)" != 0 ]; then
  echo "install.sh: run it as root: sudo ./install.sh" >&2
  exit 1
fi
exec ./orvanel-agent install --config ./agent.json "$@"
)SH";

const std::string_view kInstallCmd = R"CMD(@echo off
rem Installs the Orvanel collection agent from this folder as the OrvanelAgent
rem service, enrolls it with the engine named in agent.json and starts it.
rem Run it from an elevated prompt (Run as administrator).
rem Through a proxy: install.cmd --proxy http://proxy:8080, or --proxy system
rem for the machine's WinHTTP proxy.
net session >nul 2>&1
if errorlevel 1 (
  echo install.cmd: run it from an elevated prompt: right-click, Run as administrator.
  exit /b 1
)
"%~dp0orvanel-agent.exe" install --config "%~dp0agent.json" %*
exit /b %errorlevel%
)CMD";

std::string crlf(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 32);
  for (char c : s) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

namespace {

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

// libarchive over a Writer. Once anything failed the sink takes every
// further byte into nothing, so that freeing the archive (which would close
// it) writes no end to the client.
class archiveOut {
 public:
  explicit archiveOut(Writer& out) : out_(out) {}
  base::Status Start(bool zip) {
    a_.reset(archive_write_new());
    if (!a_) return base::Fail("out of memory");
    int rc = zip ? archive_write_set_format_zip(a_.get()) : archive_write_set_format_pax_restricted(a_.get());
    if (rc == ARCHIVE_OK && zip) rc = archive_write_set_options(a_.get(), "zip:compression=deflate");
    if (rc == ARCHIVE_OK && !zip) rc = archive_write_add_filter_gzip(a_.get());
    if (rc == ARCHIVE_OK && zip) rc = archive_write_set_bytes_per_block(a_.get(), 4096);
    if (rc == ARCHIVE_OK && !zip) rc = archive_write_set_bytes_per_block(a_.get(), 10240);
    if (rc == ARCHIVE_OK) rc = archive_write_set_bytes_in_last_block(a_.get(), 1);
    if (rc == ARCHIVE_OK) rc = archive_write_open2(a_.get(), this, nullptr, &archiveOut::write, nullptr, nullptr);
    if (rc != ARCHIVE_OK) return failed();
    return base::kOk;
  }
  base::Status Entry(const std::string& name, mode_t type, int64_t mode, int64_t size, absl::Time at) {
    std::unique_ptr<struct archive_entry, EntryFree> e(archive_entry_new());
    archive_entry_copy_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), type);
    archive_entry_set_perm(e.get(), static_cast<mode_t>(mode));
    archive_entry_set_size(e.get(), size);
    archive_entry_set_mtime(e.get(), absl::ToUnixSeconds(at), 0);
    archive_entry_set_uid(e.get(), 0);
    archive_entry_set_gid(e.get(), 0);
    int rc = archive_write_header(a_.get(), e.get());
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return failed();
    return base::kOk;
  }
  base::Status Data(const char* p, size_t n) {
    while (n > 0) {
      la_ssize_t w = archive_write_data(a_.get(), p, n);
      if (w < 0) return failed();
      p += w;
      n -= static_cast<size_t>(w);
    }
    return base::kOk;
  }
  base::Status Finish() {
    if (archive_write_close(a_.get()) != ARCHIVE_OK) return failed();
    return base::kOk;
  }
  void Abandon() { dead_ = true; }

 private:
  static la_ssize_t write(struct archive* a, void* self, const void* buf, size_t n) {
    auto* o = static_cast<archiveOut*>(self);
    if (o->dead_) return static_cast<la_ssize_t>(n);
    auto st = o->out_.Write(std::string_view(static_cast<const char*>(buf), n));
    if (!st) {
      o->err_ = st.error();
      o->dead_ = true;
      archive_set_error(a, EIO, "%s", st.error().message().c_str());
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }
  base::Status failed() {
    dead_ = true;
    if (err_) return base::Fail(*err_);
    const char* e = archive_error_string(a_.get());
    return base::Fail(std::string(e ? e : "writing the package failed"));
  }

  Writer& out_;
  bool dead_ = false;
  std::optional<base::Error> err_;
  // Last: freed (and so closed) before the rest goes.
  std::unique_ptr<struct archive, ArchiveFree> a_;
};

base::Status copyContent(archiveOut& a, const pkgFile& f) {
  if (!f.r) return a.Data(f.data.data(), f.data.size());
  std::vector<char> buf(64 * 1024);
  int64_t copied = 0;
  for (;;) {
    auto n = f.r->Read(buf.data(), buf.size());
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    if (copied + static_cast<int64_t>(*n) > f.size) {
      return base::Failf("{}: {} bytes of {}", f.name, copied + static_cast<int64_t>(*n), f.size);
    }
    if (auto st = a.Data(buf.data(), *n); !st) return st;
    copied += static_cast<int64_t>(*n);
  }
  if (copied != f.size) return base::Failf("{}: {} bytes of {}", f.name, copied, f.size);
  return base::kOk;
}

int64_t sizeOf(const pkgFile& f) { return f.r ? f.size : static_cast<int64_t>(f.data.size()); }

base::Status writeArchive(Writer& out, std::string_view folder, const std::vector<pkgFile>& files, absl::Time at,
                          bool zip) {
  archiveOut a(out);
  auto run = [&]() -> base::Status {
    if (auto st = a.Start(zip); !st) return st;
    if (!zip) {
      if (auto st = a.Entry(std::string(folder), AE_IFDIR, 0755, 0, at); !st) return st;
    }
    for (const auto& f : files) {
      if (auto st = a.Entry(std::string(folder) + f.name, AE_IFREG, zip ? 0644 : f.mode, sizeOf(f), at); !st) {
        return st;
      }
      if (auto st = copyContent(a, f); !st) return st;
    }
    return a.Finish();
  };
  auto st = run();
  if (!st) a.Abandon();
  return st;
}

}  // namespace

base::Status writeTarGz(Writer& out, std::string_view folder, const std::vector<pkgFile>& files, absl::Time at) {
  return writeArchive(out, folder, files, at, false);
}

base::Status writeZip(Writer& out, std::string_view folder, const std::vector<pkgFile>& files, absl::Time at) {
  return writeArchive(out, folder, files, at, true);
}

std::string PackageName(const Build& b) {
  return fmt::format("orvanel-agent-{}-{}-{}{}", b.Version, b.OS, b.Arch, b.OS == "windows" ? ".zip" : ".tar.gz");
}

std::string readme(std::string_view first_server, const Build& b) {
  std::string install, service, remove;
  if (b.OS == "windows") {
    install =
        "From an elevated prompt (Run as administrator), in this folder:\n\n    install.cmd\n\n"
        "Windows may ask before running a program downloaded from the web;\n"
        "the program is the one this engine carries for Windows.\n";
    service =
        "The service is OrvanelAgent, running as NT SERVICE\\OrvanelAgent; its\n"
        "files are in %ProgramData%\\Orvanel Agent.\n";
    remove = "\"%ProgramData%\\Orvanel Agent\\bin\\orvanel-agent.exe\" uninstall";
  } else {
    install = "As root, in this folder:\n\n    sudo ./install.sh\n";
    if (b.OS == "darwin") {
      service = fmt::format(
          "The service is the launchd daemon {}; its files are in\n/Library/Application Support/Orvanel Agent.\n",
          kLaunchdLabel);
      remove = "sudo \"/Library/Application Support/Orvanel Agent/bin/orvanel-agent\" uninstall";
    } else {
      service =
          "The service is orvanel-agent (systemd or OpenRC), running as the\n"
          "orvanel-agent account; the program is in /opt/orvanel-agent, its file in\n"
          "/etc/orvanel-agent and its state in /var/lib/orvanel-agent.\n";
      remove = "sudo /opt/orvanel-agent/current/orvanel-agent uninstall";
    }
  }
  return fmt::format(
      "Orvanel collection agent {} for {} on {}\n\n"
      "This folder installs the agent on this host. It enrolls with the engine\n"
      "at {}, which then tells it what to read: the groups on the\n"
      "engine's Agents page.\n\n"
      "agent.json holds an enrollment key. Keep the folder to people who may\n"
      "add hosts to the engine, and delete it once the agents are installed;\n"
      "the key can be revoked on the Agents page.\n\n"
      "Install\n\n"
      "{}\n"
      "The installer waits for the agent to enroll and says what happened.\n\n"
      "Through a proxy, add --proxy http://proxy:8080 (or --proxy system for\n"
      "the system's proxy) to the install line; it goes into agent.json.\n\n"
      "{}\n"
      "Status: orvanel-agent status. Remove:\n\n"
      "    {}\n\n"
      "(add --purge to remove its state and agent.json too).\n",
      b.Version, b.OS, b.Arch, first_server, install, service, remove);
}

base::Status WritePackage(Writer& out, fsutil::stream::Stream& agent, std::string_view agent_json,
                          std::string_view first_server, const Build& b) {
  std::string name = PackageName(b);
  bool windows = b.OS == "windows";
  std::string folder = name.substr(0, name.size() - (windows ? 4 : 7)) + "/";
  absl::Time at = absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now()));
  std::vector<pkgFile> files;
  files.push_back({.name = windows ? "orvanel-agent.exe" : "orvanel-agent", .mode = 0755, .r = &agent,
                   .size = b.RawSize});
  files.push_back({.name = "agent.json", .mode = 0600, .data = std::string(agent_json)});
  std::string text = readme(first_server, b);
  if (windows) {
    files.push_back({.name = "README.txt", .mode = 0644, .data = crlf(text)});
    files.push_back({.name = "install.cmd", .mode = 0755, .data = crlf(kInstallCmd)});
    return writeZip(out, folder, files, at);
  }
  files.push_back({.name = "README.txt", .mode = 0644, .data = std::move(text)});
  files.push_back({.name = "install.sh", .mode = 0755, .data = std::string(kInstallSh)});
  return writeTarGz(out, folder, files, at);
}

}  // namespace orvanel::agentbuilds
