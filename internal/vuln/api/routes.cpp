// The vulnerability routes and their one error answer: the page's data,
// checks started by hand and their progress, advisory uploads, the history
// and the settings. The finding, decision and inbox routes are in
// findings.cpp and alerts.cpp.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/base/memory.h"
#include "internal/base/text.h"
#include "internal/destinations/destinations.h"
#include "internal/release/server.h"
#include "internal/server/reply.h"
#include "internal/vuln/api/api.h"
#include "internal/vuln/decide.h"
#include "internal/vuln/enrich.h"
#include "internal/vuln/osv_client.h"
#include "internal/vuln/version.h"

namespace orvanel::vuln::api {

// Declared outside the unnamed namespace below. Inside it they would be separate functions with
// internal linkage, and the definitions in the other files would not be linked to them.
void handleVulnFinding(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleVulnDecision(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleVulnReopen(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleVulnInbox(const Deps& d, server::ResponseWriter& w, server::Request& r);

namespace {

using server::Request;
using server::ResponseWriter;

// Shifting by 20 turns MiB into bytes: 1 << 20 is 1,048,576.
constexpr int64_t kUploadCap = kMaxUploadMiB << 20;
constexpr size_t kHistoryLog = 300;

// The user name that is recorded with checks, imports and settings changes; empty when the request
// has no principal.
std::string by(const Request& r) {
  const server::principal* p = server::principalFrom(r);
  return p ? p->User.Name : "";
}

bool can(const Request& r, std::string_view capability) {
  const server::principal* p = server::principalFrom(r);
  return p && p->Access.Can(capability);
}

bool running(const Deps& d) {
  auto p = d.Manager->Progress();
  return p && p->State == "running";
}

// An open temporary file that is already unlinked: it goes with its
// descriptor however the handler ends.
struct tempFile {
  int fd = -1;
  ~tempFile() {
    if (fd >= 0) ::close(fd);
  }
};

base::Status openTemp(tempFile& f) {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string path = (dir / "orvanel-vulns-XXXXXX").string();
  // mkstemp writes the chosen name over the XXXXXX in place, so it needs the mutable buffer, and
  // the unlink that follows then uses the real name.
  f.fd = ::mkstemp(path.data());
  if (f.fd < 0) return base::Failf("the upload's temporary file: {}", std::strerror(errno));
  ::unlink(path.c_str());
  return base::kOk;
}

// Used for every body that did not arrive whole, a broken connection as well as one over the
// limit. The reason tells them apart.
void writeTooLarge(ResponseWriter& w, std::string_view reason) {
  server::writeError(w, 413, fmt::format("the file did not arrive whole (at most {} MiB): {}", kMaxUploadMiB, reason),
                     "invalid");
}

// The body into the file, whole or not at all: the bytes copied.
base::Result<int64_t> copyBody(Request& r, int fd) {
  // No body counts as zero bytes, which the upload handler then refuses as an empty file.
  if (!r.body) return int64_t{0};
  std::string buf(1 << 20, '\0');
  int64_t total = 0;
  for (;;) {
    auto n = r.body->Read(std::span<char>(buf.data(), buf.size()), static_cast<size_t>(kUploadCap));
    if (!n) return base::Fail(std::move(n).error());
    if (*n == 0) return total;
    // write may take less than it was given. If 600,000 of 1,048,576 bytes go out, off moves to
    // 600,000 and the next round writes the remaining 448,576.
    for (size_t off = 0; off < *n;) {
      ssize_t k = ::write(fd, buf.data() + off, *n - off);
      if (k < 0) {
        // Interrupted by a signal before anything was written: the same piece is tried again from
        // the same offset.
        if (errno == EINTR) continue;
        return base::Failf("{}", std::strerror(errno));
      }
      off += static_cast<size_t>(k);
    }
    total += static_cast<int64_t>(*n);
  }
}

// The same package can be found in several places; Merge folds those into one component before the
// manager sees the list. The warnings are carried along unmerged.
Inventory inventoryOf(const Deps& d, const base::Context& ctx) {
  auto h = vulnComponents(d, ctx);
  return Inventory{Merge(h.components), std::move(h.warnings)};
}

std::shared_ptr<const FuncTables> tablesOf(const std::map<std::string, calls::Funcs>& from) {
  auto out = std::make_shared<FuncTables>();
  for (const auto& [k, v] : from) out->emplace(k, v);
  return out;
}

}  // namespace

// The specific errors are tested first, and whatever matches none of them is answered as 502 with
// its own message.
void vulnError(ResponseWriter& w, const base::Error& err) {
  if (const auto* v = AsValidationError(err)) return server::writeError(w, 400, v->Msg, "invalid");
  if (err.Is(kErrNoSuchFinding)) return server::writeError(w, 404, "no such finding");
  if (err.Is(kErrCheckRunning)) return server::writeError(w, 409, kErrCheckRunning.message, "busy");
  server::writeError(w, 502, err.message());
}

// Gathers everything the page shows from the manager's stored report, decisions, settings and
// history. The first one that cannot be read ends the call with its error, so the caller gets no
// half-filled state.
base::Result<vulnStateOut> vulnState(const Deps& d, const base::Context& ctx) {
  vulnStateOut out;
  auto rep = d.Manager->Report();
  if (!rep) return base::Fail(std::move(rep).error());
  auto decisions = d.Manager->Decisions();
  if (!decisions) return base::Fail(std::move(decisions).error());
  auto settings = d.Manager->Settings();
  if (!settings) return base::Fail(std::move(settings).error());
  auto history = d.Manager->History();
  if (!history) return base::Fail(std::move(history).error());
  absl::Time now = d.Manager->now();
  // fetch is false, so loading the page does not wait for the release server.
  out.Release = vulnRelease(d, ctx, false);
  out.Views = Views(*decisions, &out.Release, now, *rep);
  out.Check = CheckState(*history, now, *rep, *settings);
  // The report and the settings are moved out last. Views and CheckState above still read them,
  // and would see emptied objects if the moves came first.
  out.Report = std::move(*rep);
  out.Settings = std::move(*settings);
  return out;
}

void handleVulns(const Deps& d, ResponseWriter& w, Request& r) {
  auto ctx = r.ctx.WithTimeout(std::chrono::seconds(20));
  auto st = vulnState(d, ctx);
  if (!st) return vulnError(w, st.error());
  std::vector<Component> comps = st->Report.Components;
  // A report without components, as before any check has run, would show an empty inventory, so
  // the present one is read instead.
  if (comps.empty()) comps = d.Manager->ComponentsNow(ctx).components;
  int64_t checked = 0;
  json::Value::Object parts;
  std::map<std::string, int64_t> by_part;
  for (const auto& c : comps) {
    // A component without an ecosystem is in the total but not in the checked count: with five
    // components, two of them without one, the answer says 5 and 3.
    if (!c.Ecosystem.empty()) ++checked;
    ++by_part[c.Part];
  }
  for (const auto& [k, v] : by_part) parts.emplace_back(k, v);
  auto progress = d.Manager->Progress();
  json::Value::Array views;
  for (const auto& v : st->Views) views.push_back(ToJSON(v));
  bool inbox = d.Inbox != nullptr;
  server::writeJSON(w, 200,
                    json::Value::Object{{"check", json::ToValue(st->Check)},
                                        {"settings", json::ToValue(st->Settings)},
                                        {"summary", json::ToValue(Summarize(st->Views))},
                                        {"findings", std::move(views)},
                                        {"progress", progress ? json::ToValue(*progress) : json::Value(nullptr)},
                                        {"components", static_cast<int64_t>(comps.size())},
                                        {"checked_components", checked},
                                        {"parts", std::move(parts)},
                                        {"release", json::ToValue(st->Release)},
                                        {"version", d.Version},
                                        {"can_upgrade", can(r, "upgrades.run")},
                                        {"can_inbox", inbox && can(r, "inbox.read")},
                                        {"inbox", inbox}});
}

// Starts the check and answers 202 with its progress without waiting for the end. It takes the
// shared pointer, unlike the other handlers, because the completion callback needs a weak
// reference to the deps that outlasts the request.
void handleVulnCheck(const std::shared_ptr<const Deps>& sp, ResponseWriter& w, Request& r) {
  const Deps& d = *sp;
  std::weak_ptr<const Deps> weak = sp;
  auto st = d.Manager->Start("manual", by(r), [weak](const base::Status& err, const vuln::Run& run) {
    if (auto dd = weak.lock()) vulnDone(*dd, err, run);
  });
  // Audited before the error return, so a refused start is recorded as well.
  if (d.Audit) d.Audit->audit(r, "vuln.check", "", st ? nullptr : &st.error());
  if (!st) return vulnError(w, st.error());
  auto p = d.Manager->Progress();
  server::writeJSON(w, 202, json::Value::Object{{"progress", p ? json::ToValue(*p) : json::Value(nullptr)}});
}

void handleVulnProgress(const Deps& d, ResponseWriter& w, Request&) {
  auto p = d.Manager->Progress();
  server::writeJSON(w, 200, json::Value::Object{{"progress", p ? json::ToValue(*p) : json::Value(nullptr)}});
}

// The upload goes to an unlinked temporary file, is parsed from there against the present
// inventory and then imported. Nothing is imported unless the whole body arrived and parsed. Audit
// records are written once parsing has failed or the import has ended; the refusals before that
// are answered without one.
void handleVulnUpload(const Deps& d, ResponseWriter& w, Request& r) {
  std::string name = server::uploadName(r);
  // Cheap refusals before a large body is read; Import's own check stays the guard.
  if (running(d)) return vulnError(w, base::Error(kErrCheckRunning));
  // The announced length may be missing or wrong, so this only spares reading a body that admits
  // to being too large; copyBody passes the same limit with each read.
  if (r.content_length > kUploadCap) {
    return writeTooLarge(w, fmt::format("{} bytes were announced", r.content_length));
  }
  tempFile f;
  if (auto st = openTemp(f); !st) return server::writeError(w, 500, st.error().message());
  server::extendUpload(w);
  auto start = std::chrono::steady_clock::now();
  auto size = copyBody(r, f.fd);
  if (!size) {
    if (size.error().Is(server::kErrBodyTooLarge)) return writeTooLarge(w, "the body is larger");
    return writeTooLarge(w, size.error().message());
  }
  d.Manager->logger().Info(
      "vulnerabilities: an upload arrived",
      {{"name", name},
       {"bytes", *size},
       {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()}});
  if (*size == 0) return vulnError(w, Invalid("the file is empty"));
  // What parsing a large file held goes back once the upload is answered
  // (declared first, so it asks after the parse's result is freed).
  struct giveBack {
    bool large;
    ~giveBack() {
      if (large) base::ReturnMemorySoon();
    }
  } back{*size >= (1 << 20)};
  // The inventory is read before parsing because Keep builds the parser's filter from its
  // components.
  auto inv = d.Manager->ComponentsNow(r.ctx);
  // An EPSS file scores every CVE; only the stored advisories' are kept,
  // read at the first score. Unread, every score is kept and the import
  // says why it cannot go on.
  std::optional<base::Result<std::set<std::string, std::less<>>>> names;
  ScoredFunc scored = [&](std::string_view id) {
    if (!names) names = d.Manager->EPSSNames();
    return !*names || (*names)->contains(id);
  };
  FileReaderAt reader(f.fd);
  auto parsed = ParseFile(name, reader, *size, Keep(inv.components), scored);
  if (!parsed) {
    if (d.Audit) d.Audit->audit(r, "vuln.upload", name, &parsed.error());
    return vulnError(w, parsed.error());
  }
  // Built from Background and not from the request, so a browser that goes away does not cancel an
  // import halfway; five minutes is the limit instead.
  auto ctx = base::Context::Background().WithTimeout(std::chrono::minutes(5));
  Outcome out = d.Manager->Import(ctx, name, "upload", by(r), *parsed);
  // What "kept" counts depends on the kind: advisories by default, catalog entries for "kev", and
  // for "epss" the record count itself, so there kept equals records.
  int64_t kept = static_cast<int64_t>(parsed->Advisories.size());
  if (parsed->Kind == "kev") kept = static_cast<int64_t>(parsed->KEV.size());
  if (parsed->Kind == "epss") kept = parsed->Records;
  if (d.Audit) {
    d.Audit->audit(r, "vuln.upload", name, out.err ? nullptr : &out.err.error(),
                   {{"kind", parsed->Kind}, {"records", parsed->Records}, {"kept", kept}});
  }
  // err is a status that is true on success, so the negation is the failure case.
  if (!out.err) return vulnError(w, out.err.error());
  server::writeJSON(w, 200,
                    json::Value::Object{{"run", json::ToValue(out.run)},
                                        {"kind", parsed->Kind},
                                        {"records", parsed->Records},
                                        {"kept", kept},
                                        {"as_of", json::ToValue(Stamp{parsed->AsOf})}});
}

void handleVulnHistory(const Deps& d, ResponseWriter& w, Request&) {
  auto runs = d.Manager->History();
  if (!runs) return vulnError(w, runs.error());
  auto log = d.Manager->Log();
  if (!log) return vulnError(w, log.error());
  // Cuts the answer, not the stored log: of 450 entries the first 300 are sent.
  if (log->size() > kHistoryLog) log->resize(kHistoryLog);
  json::Value::Array rs, ls;
  for (const auto& x : *runs) rs.push_back(json::ToValue(x));
  for (const auto& x : *log) ls.push_back(json::ToValue(x));
  server::writeJSON(w, 200, json::Value::Object{{"runs", std::move(rs)}, {"log", std::move(ls)}});
}

void handleVulnSettings(const Deps& d, ResponseWriter& w, Request&) {
  auto s = d.Manager->Settings();
  if (!s) return vulnError(w, s.error());
  // Stays null when there is no destination store, when the list cannot be read and when it is
  // empty. The settings are answered in all three cases.
  json::Value dests = nullptr;
  if (d.Destinations) {
    if (auto list = d.Destinations->List(); list && !list->empty()) {
      json::Value::Array a;
      for (const auto& x : *list) a.push_back(json::Value::Object{{"id", x.ID}, {"name", x.Name}, {"type", x.Type}});
      dests = std::move(a);
    }
  }
  server::writeJSON(w, 200,
                    json::Value::Object{{"settings", json::ToValue(*s)},
                                        {"destinations", std::move(dests)},
                                        {"defaults", json::Value::Object{{"osv", std::string(kOSVDefault)},
                                                                         {"kev", std::string(kKEVDefault)},
                                                                         {"epss", std::string(kEPSSDefault)}}}});
}

void handlePutVulnSettings(const Deps& d, ResponseWriter& w, Request& r) {
  // A PUT replaces every setting: what the body leaves out is zero.
  vuln::Settings s{.EveryHours = 0, .Inbox = false, .AlertMin = "", .StaleDays = 0};
  if (!server::decodeUpTo(w, r, &s, server::kBodyCap)) return;
  // Who changed the settings and when is not the caller's to say, so whatever the body held for it
  // is dropped.
  s.UpdatedAt = {};
  s.UpdatedBy.clear();
  // A bad destination is held here and not answered at once, so that the refusal also passes
  // through the audit below.
  base::Status checked = base::kOk;
  if (!s.Destination.empty()) {
    if (!d.Destinations) {
      checked = base::Fail(Invalid("chat destinations need a data directory"));
    } else if (auto got = d.Destinations->Get(s.Destination); !got) {
      checked = base::Fail(
          Invalid(fmt::format("no destination {} under Settings, Chat and paging", base::Quote(s.Destination))));
    }
  }
  base::Result<vuln::Settings> out = checked ? d.Manager->SetSettings(by(r), s)
                                             : base::Result<vuln::Settings>(base::Fail(checked.error()));
  if (d.Audit) {
    // Filled in from the settings as stored, not as sent, and left empty when the change was
    // refused.
    server::Details details;
    if (out) {
      details = {{"every_hours", out->EveryHours}, {"offline", out->Offline}, {"kev", out->KEV},
                 {"epss", out->EPSS}, {"alert_min", out->AlertMin}};
    }
    d.Audit->audit(r, "vuln.settings", "", out ? nullptr : &out.error(), std::move(details));
  }
  if (!out) return vulnError(w, out.error());
  server::writeJSON(w, 200, json::Value::Object{{"settings", json::ToValue(*out)}});
}

// Gives the manager its inventory and its function and call tables. It is separate from Register,
// which calls it before adding its own hooks.
void FillInventory(const std::shared_ptr<const Deps>& d) {
  // Each hook the manager already has is kept. Weak: the deps hold the
  // manager.
  std::weak_ptr<const Deps> weak = d;
  vuln::Manager& m = *d->Manager;
  if (!m.Components) {
    m.Components = [weak](const base::Context& ctx) {
      // Once the deps are gone the manager gets an empty inventory instead of a dangling
      // reference.
      auto dd = weak.lock();
      return dd ? inventoryOf(*dd, ctx) : Inventory{};
    };
  }
  if (!m.Funcs || !m.Calls) {
    // Read once, with the executables' cache.
    struct tables {
      std::once_flag once;
      std::shared_ptr<const FuncTables> funcs, calls;
    };
    // One holder shared by both hooks. Whichever is called first reads the executables, and the
    // other finds its table already filled.
    auto t = std::make_shared<tables>();
    auto ensure = [weak, t] {
      // Concurrent first callers wait here until the tables are complete, which is why the hooks
      // can read t->funcs and t->calls afterwards without a lock.
      std::call_once(t->once, [&] {
        auto dd = weak.lock();
        if (!dd) {
          // The one read is used up in this case, so empty tables are set to keep the hooks from
          // returning null.
          t->funcs = t->calls = std::make_shared<const FuncTables>();
          return;
        }
        // Ensure must come first: it fills the maps that are copied below. Without a configured
        // path the running process reads its own executable.
        dd->Bins->Ensure(dd->Version, dd->Builds.get(), dd->Exe.empty() ? "/proc/self/exe" : dd->Exe);
        t->funcs = tablesOf(dd->Bins->funcs);
        t->calls = tablesOf(dd->Bins->calls);
      });
    };
    if (!m.Funcs) m.Funcs = [ensure, t] { ensure(); return t->funcs; };
    if (!m.Calls) m.Calls = [ensure, t] { ensure(); return t->calls; };
  }
}

// Sets up the area: fills in missing deps, connects the manager's hooks and adds the routes.
// Without a manager it does nothing, so there are no routes and area is left as it was.
void Register(server::Router& router, Deps deps, std::shared_ptr<const Deps>* area) {
  if (!deps.Manager) return;
  // The defaults have to be set before the deps move into a shared const object, after which they
  // cannot be replaced.
  if (!deps.Bins) deps.Bins = std::make_shared<vulnBinaries>();
  if (!deps.Release) deps.Release = HTTPRelease(release::Server(), "orvanel/" + deps.Version, "");
  auto d = std::make_shared<const Deps>(std::move(deps));
  // Hands the finished deps to the caller, with the defaults filled in. RunVulns takes a pointer
  // of this type.
  if (area) *area = d;
  FillInventory(d);
  // The manager's other hooks; each one it already has is kept. Weak: the
  // deps hold the manager.
  std::weak_ptr<const Deps> weak = d;
  vuln::Manager& m = *d->Manager;
  if (!m.Found) {
    m.Found = [weak](const base::Context& ctx, const vuln::Run& run, const std::vector<Finding>& found) {
      if (auto dd = weak.lock()) vulnFound(*dd, ctx, run, found);
    };
  }
  // The hook-like fields are filled only when empty, so calling this on a manager that was already
  // set up changes none of them.
  if (m.Agent.empty()) m.Agent = "orvanel/" + d->Version;
  if (!m.Logger) m.Logger = d->Log;

  using H = void (*)(const Deps&, ResponseWriter&, Request&);
  const server::guard admin{.any = {"settings.write"}};
  auto route = [&](std::string_view pattern, H h) {
    // Each route holds the deps strongly, so they live as long as the router does. The manager's
    // own hooks must stay weak, or the deps and the manager would keep each other alive.
    router.Add(pattern, admin, [d, h](ResponseWriter& w, Request& r) { h(*d, w, r); });
  };
  route("GET /api/vulns", handleVulns);
  route("GET /api/vulns/components", handleVulnComponents);
  route("GET /api/vulns/sbom", handleVulnSBOM);
  // Added by hand because handleVulnCheck needs the shared pointer, which the H signature does not
  // pass on.
  router.Add("POST /api/vulns/check", admin, [d](ResponseWriter& w, Request& r) { handleVulnCheck(d, w, r); });
  route("GET /api/vulns/progress", handleVulnProgress);
  route("POST /api/vulns/upload", handleVulnUpload);
  route("GET /api/vulns/finding", handleVulnFinding);
  route("POST /api/vulns/decision", handleVulnDecision);
  route("POST /api/vulns/reopen", handleVulnReopen);
  route("POST /api/vulns/inbox", handleVulnInbox);
  route("GET /api/vulns/history", handleVulnHistory);
  // Costly: the whole report rendered in memory.
  router.Add("GET /api/vulns/export", server::guard{.any = {"settings.write"}, .budget = true},
             [d](ResponseWriter& w, Request& r) { handleVulnExport(*d, w, r); });
  route("GET /api/vulns/settings", handleVulnSettings);
  route("PUT /api/vulns/settings", handlePutVulnSettings);
}

// Runs the manager's schedule with the caller's context and leader test, and does nothing without
// deps or a manager. Scheduled checks end in the same vulnDone as those started by hand; decisions
// that have come due go to vulnExpired.
void RunVulns(const std::shared_ptr<const Deps>& d, const base::Context& ctx, const std::function<bool()>& leader) {
  if (!d || !d->Manager) return;
  std::weak_ptr<const Deps> weak = d;
  d->Manager->Run(
      ctx, leader,
      [weak](const base::Status& err, const vuln::Run& run) {
        if (auto dd = weak.lock()) vulnDone(*dd, err, run);
      },
      [weak](const std::vector<Decision>& due) {
        if (auto dd = weak.lock()) vulnExpired(*dd, due);
      });
  // A check still running ends with the engine.
  d->Manager->stopTask();
}

}  // namespace orvanel::vuln::api
