// Vector's configuration: the plan (what Vector would be given and how it
// differs from its files), the status beside the inputs, and the one apply
// sequence of the engine with its two routes.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/ingest/addresses.h"
#include "internal/ingest/apply.h"
#include "internal/ingest/api/internal.h"
#include "internal/textdiff/textdiff.h"

namespace orvanel::ingest::api {

using server::Request;
using server::ResponseWriter;
using server::writeError;
using server::writeOrdered;

// A Find set in the settings replaces the usual search for Vector.
base::Result<vector::Runner> VectorSettings::runner() const { return Find ? Find() : vector::Find(); }

namespace {

// A file's bytes; missing counts as empty.
base::Result<std::string> readOrEmpty(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    // A missing file is the ordinary state before the first apply, and the plan then shows the
    // whole configuration as new. Other failures, such as a denied read, must stay errors, or an
    // existing file would look empty.
    if (errno == ENOENT) return std::string();
    return base::Failf("open {}: {}", path, base::ErrnoText(errno));
  }
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

base::Result<std::string> VectorSettings::readOut(std::string_view name) const {
  return readOrEmpty(OutDir + "/" + std::string(name));
}

namespace {

// The watch, the reload counters and the address check all go through here, so they agree on the
// default when no address is set.
std::string metricsAddress(const VectorSettings& v) {
  return v.Render.MetricsAddress.empty() ? ingest::DefaultMetricsAddress : v.Render.MetricsAddress;
}

// Rendered held while the resource guard halts ingestion.
ingest::RenderOptions renderOptions(const VectorSettings& v) {
  // The guard is asked anew for each render, on a copy of the options, so the plan and the apply
  // both follow its present state.
  ingest::RenderOptions o = v.Render;
  if (v.Halted) o.Halted = v.Halted().first;
  return o;
}

}  // namespace

// Renders what is stored and compares it with the files in OutDir, writing nothing. Like the other
// Area methods that dereference d_.Vector unchecked, it needs Vector's settings to be present.
base::Result<VectorPlan> Area::vectorPlan() const {
  const auto& v = *d_.Vector;
  VectorPlan p;
  auto r = ingest::RenderStored(*d_.Store, v.Password, renderOptions(v));
  if (!r) return std::unexpected(std::move(r).error());
  p.rendered = std::move(*r);
  auto yaml = v.readOut("vector.yaml");
  if (!yaml) return std::unexpected(std::move(yaml).error());
  auto secrets = v.readOut("secrets.json");
  if (!secrets) return std::unexpected(std::move(secrets).error());
  p.diff = textdiff::Lines(*yaml, p.rendered.YAML);
  // Secrets are compared as a whole and reported as a yes or no, so their values never enter the
  // diff.
  p.secrets_changed = *secrets != p.rendered.SecretsFile();
  return p;
}

namespace {

// Counts every line that is not marked as unchanged, so a line replaced by another counts twice:
// once removed, once added.
size_t changedLines(const std::vector<textdiff::Line>& diff) {
  size_t n = 0;
  for (const auto& l : diff) n += l.op != " ";
  return n;
}

}  // namespace

// An error means the plan could not be made, which is not the same as nothing pending; callers
// have to tell them apart.
base::Result<bool> planPending(const Area& a) {
  auto p = a.vectorPlan();
  if (!p) return std::unexpected(std::move(p).error());
  return changedLines(p->diff) > 0 || p->secrets_changed;
}

Area::Area(Deps d) : d_(std::move(d)) {
  // Without Vector's settings watch_ stays null, and vectorLiveness must not be called.
  if (!d_.Vector) return;
  const auto& v = *d_.Vector;
  watch_ = std::make_unique<vector::Watch>(vector::WatchOptions{.APIAddress = v.Render.APIAddress,
                                                                .MetricsAddress = metricsAddress(v),
                                                                .Unit = v.Unit,
                                                                .LogFile = v.LogFile});
}

vector::Liveness Area::vectorLiveness(const base::Context& ctx) const {
  const auto& v = *d_.Vector;
  // Before the first apply there is nothing for Vector to run: one that does
  // not answer then is not started, not down (its log holds nothing).
  std::error_code ec;
  // With the error code the check does not throw; a failed check counts as not written.
  const bool written = std::filesystem::exists(v.OutDir + "/vector.yaml", ec);
  // No file and no API address: the answer is known without asking Vector.
  if (!written && v.Render.APIAddress.empty()) return {"not_started", ""};
  auto live = watch_->Read(ctx);
  // With an API address, a Vector that does answer before the first apply keeps its real state;
  // just "down" is softened.
  if (!written && live.state == "down") return {"not_started", ""};
  return live;
}

std::string Area::vectorHealth(const base::Context& ctx) const { return vectorLiveness(ctx).state; }

// Unreadable counters leave the earlier ones and their time in place, so noteReloads keeps a
// baseline to compare with.
void Area::setLastApply(const vector::Reloads& counters, applyRecord rec) {
  std::lock_guard lk(applyMu_);
  last_ = std::move(rec);
  if (counters.Known) {
    reloads_ = counters;
    reloadsAt_ = absl::Now();
  }
}

std::optional<applyRecord> Area::lastApply() const {
  std::lock_guard lk(applyMu_);
  return last_;
}

// Finds reloads that happened outside applyVector by comparing fresh counters with the last known
// ones, and updates the last apply's record to match.
void Area::noteReloads(const base::Context& ctx) {
  const auto& v = *d_.Vector;
  // Read before the lock is taken, so a slow metrics endpoint does not hold up lastApply or
  // setLastApply.
  auto now = vector::ReadReloads(ctx, metricsAddress(v));
  if (!now.Known) return;
  std::lock_guard lk(applyMu_);
  auto prev = reloads_;
  auto prev_at = reloadsAt_;
  // The baseline moves on before the comparison, so one rise in the counters is reported once.
  reloads_ = now;
  reloadsAt_ = absl::Now();
  // The first known reading has nothing to be compared with and just becomes the baseline.
  if (!prev.Known) return;
  // If refusals went from 2 to 3, the unit's errors since the previous reading are joined with ";
  // " as the reason. This comes before the check for recovery, so a new refusal wins over a reload
  // counted in the same interval.
  if (now.Refused > prev.Refused) {
    std::string reason;
    for (const auto& l : vector::unitErrors()(ctx, v.Unit, prev_at)) reason += (reason.empty() ? "" : "; ") + l;
    last_ = applyRecord{absl::Now(), "refused", reason, ""};
    return;
  }
  if (!last_) return;
  // After a refusal, a higher count of reloads shows recovery, say 4 to 5. After "down", a fresh
  // start may take the good file without any reload, so an uptime above 10 is enough as well.
  bool back = ((last_->outcome == "refused" || last_->outcome == "down") && now.Reloaded > prev.Reloaded) ||
              (last_->outcome == "down" && now.Uptime > 10);
  if (back) last_ = applyRecord{absl::Now(), "reloaded", "", ""};
}

// A plan that cannot be made puts "error" in the place of "pending"; health and the last apply are
// still reported.
json::Value Area::vectorStatus(const base::Context& ctx) {
  json::Value v = json::Value::NewObject();
  auto p = vectorPlan();
  if (p) {
    v.Set("pending", changedLines(p->diff) > 0 || p->secrets_changed);
  } else {
    v.Set("error", p.error().message());
  }
  auto live = vectorLiveness(ctx);
  v.Set("health", live.state);
  if (live.state == "down" && !live.error.empty()) v.Set("health_error", live.error);
  // Must run before lastApply is read, or a refusal or recovery found now would show only in the
  // next status.
  noteReloads(ctx);
  if (auto last = lastApply()) v.Set("last_apply", json::ToValue(*last));
  return v;
}

// Writes the files, then waits to see what Vector made of them. An error means the apply itself
// failed; a refused or stopped Vector is a normal result, told by its outcome.
base::Result<applyResult> Area::applyVector(const base::Context& ctx, const vector::Runner& runner,
                                            const std::string& node) {
  const auto& v = *d_.Vector;
  std::string maddr = metricsAddress(v);
  // The counters and the time are taken before any file changes, since AwaitReload judges the
  // reload against them.
  auto before = vector::ReadReloads(ctx, maddr);
  auto t = absl::Now();
  ingest::ApplyOptions o;
  o.RenderOptions = renderOptions(v);
  o.Password = v.Password;
  o.OutDir = v.OutDir;
  o.CertFile = v.TLSCert;
  o.KeyFile = v.TLSKey;
  o.Node = node;
  std::string seen_in = v.Render.ConfigDir;
  o.Validate = [runner, seen_in](const base::Context& c, const std::string& staged) {
    return runner.Validate(c, staged, seen_in);
  };
  auto applied = ingest::Apply(ctx, *d_.Store, o);
  if (!applied.status) return std::unexpected(applied.status.error());
  if (v.Front) v.Front->Refresh();
  auto out = vector::AwaitReload(ctx, maddr, before, v.Unit, std::chrono::seconds(10), t);
  vector::Liveness live;
  // Vector may need a moment to come up: at most five reads with a second between them, so four
  // pauses. "ok" or "unknown" ends the loop early, as does a cancelled context, and the last state
  // read stands.
  for (int k = 0; k < 5; ++k) {
    live = vectorLiveness(ctx);
    if (live.state == "ok" || live.state == "unknown") break;
    if (k < 4 && !ctx.SleepFor(std::chrono::seconds(1))) break;
  }
  std::string health = live.state;
  // Metrics never readable and no health: Vector did not run the
  // configuration at all (it exits at start), which is "down", with the
  // reason its log gives, rather than an unknown reload.
  if (health == "down") {
    if (out.state == "unknown" && !out.last.Known) out.state = "down";
    // A detail that AwaitReload already found is kept; the log's reason just fills an empty one.
    if (out.detail.empty() && out.state == "down") out.detail = live.error;
  }
  // Known counters from this wait become the baseline, so noteReloads does not count this same
  // reload a second time.
  setLastApply(out.last, applyRecord{t, out.state, out.detail, health});
  dropCounts();
  return applyResult{out.state, out.detail, health, out.last};
}

// Rewrites the configuration by itself when nothing but the API or metrics address differs from
// the file. Returns true if the files were written.
bool Area::applyMovedAddresses(const base::Context& ctx) {
  if (!d_.Vector || !d_.Store) return false;
  const auto& v = *d_.Vector;
  auto yaml = readOrEmpty(v.OutDir + "/vector.yaml");
  // Nothing was applied yet, so there are no old addresses to move; the first apply is left to
  // someone's request.
  if (!yaml || yaml->empty()) return false;
  auto had = ingest::RenderedAddresses(*yaml);
  std::string api = v.Render.APIAddress, metrics = metricsAddress(v);
  if (had.Metrics.empty() || (had.API == api && had.Metrics == metrics)) return false;
  // Only the addresses moved when the file renders again from them; other
  // changes wait for someone to review and apply them.
  ingest::RenderOptions before = renderOptions(v);
  before.APIAddress = had.API;
  before.MetricsAddress = had.Metrics;
  auto again = ingest::RenderStored(*d_.Store, v.Password, before);
  std::vector<logx::Attr> where{{"metrics", metrics}, {"api", api}, {"was_metrics", had.Metrics}, {"was_api", had.API}};
  if (!again || again->YAML != *yaml) {
    if (d_.Log) {
      d_.Log->Log(logx::Level::kWarn,
                  "Vector's addresses changed, and other changes wait to be applied: review and apply them on the "
                  "Inputs page",
                  where);
    }
    return false;
  }
  auto runner = v.runner();
  if (!runner) {
    if (d_.Log) {
      where.emplace_back("err", runner.error());
      d_.Log->Log(logx::Level::kWarn, "Vector's addresses changed; no Vector to validate the configuration with", where);
    }
    return false;
  }
  // The empty node name means no applied record is written for this rewrite.
  auto res = applyVector(ctx, *runner, "");
  if (d_.Log) {
    if (!res) {
      where.emplace_back("err", res.error());
      d_.Log->Log(logx::Level::kError, "Vector's addresses changed; rewriting its configuration failed", where);
    } else {
      where.emplace_back("reload", res->outcome);
      if (!res->reason.empty()) where.emplace_back("err", res->reason);
      d_.Log->Log(logx::Level::kInfo, "Vector's addresses changed: its configuration was written again", where);
    }
  }
  // True even if Vector then refused the files or went down; that shows in the logged outcome and
  // in the last apply.
  return res.has_value();
}

void handleVectorDiff(Area& a, ResponseWriter& w, Request&) {
  if (!inputsWritable(a, w)) return;
  auto p = a.vectorPlan();
  if (!p) return writeError(w, 400, p.error().message(), "invalid");
  json::Value v = json::Value::NewObject();
  v.Set("pending", changedLines(p->diff) > 0 || p->secrets_changed);
  v.Set("secrets_changed", p->secrets_changed);
  v.Set("diff", json::ToValue(textdiff::Compact(p->diff, 3)));
  writeOrdered(w, 200, v);
}

void handleVectorApply(Area& a, ResponseWriter& w, Request& r) {
  if (!inputsWritable(a, w)) return;
  auto p = a.vectorPlan();
  if (!p) return writeError(w, 400, p.error().message(), "invalid");
  // Found before anything is written: without Vector to validate with, the request ends in 503 and
  // the files stay as they were.
  auto runner = a.deps().Vector->runner();
  if (!runner) {
    return writeError(w, 503, "Vector is not available to validate the configuration: " + runner.error().message(),
                      "unavailable");
  }
  // Counted before the apply, because afterwards the files match and the diff would be empty.
  size_t changed = changedLines(p->diff);
  // The limit covers validation by Vector, the wait of up to ten seconds for the reload and the
  // repeated health reads.
  auto res = a.applyVector(r.ctx.WithTimeout(std::chrono::seconds(120)), *runner, a.deps().Node);
  a.deps().Audit->audit(r, "vector.apply", "", res ? nullptr : &res.error(),
                        server::Details{{"changed_lines", static_cast<int64_t>(changed)},
                                        {"secrets_changed", p->secrets_changed}});
  if (!res) return writeError(w, 422, res.error().message(), "vector");
  if (a.deps().Log) {
    if (res->outcome == "down") {
      a.deps().Log->Error("Vector stopped after taking the configuration written for it",
                          {{"request_id", server::RequestID(r)}, {"err", res->reason}});
    } else if (res->outcome == "refused") {
      a.deps().Log->Error("Vector refused the configuration written for it and kept the old one",
                          {{"request_id", server::RequestID(r)}, {"err", res->reason}});
    }
  }
  json::Value v = json::Value::NewObject();
  // This says that the files were written. Whether Vector took them is in "reload" and
  // "reload_error", and a refusal still answers 200.
  v.Set("ok", true);
  v.Set("changed_lines", static_cast<int64_t>(changed));
  v.Set("secrets_changed", p->secrets_changed);
  v.Set("health", res->health);
  v.Set("reload", res->outcome);
  v.Set("reload_error", res->reason);
  writeOrdered(w, 200, v);
}

}  // namespace orvanel::ingest::api
