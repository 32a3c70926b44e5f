// The GeoIP manager.
#include "internal/cluster/no_client.h"
#include "internal/geoip/manager.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/schema/replicated.h"
#include "internal/state/json_helpers.h"

namespace orvanel::geoip {
namespace fs = std::filesystem;
namespace {

// A load that wrote exactly this many networks got none from its file: run compares the written
// count with it, because the reserved ranges make up 25 rows by themselves.
constexpr int64_t kReservedRows = 25;

// "8 GiB", or "300 MiB" for a size not whole in GiB.
std::string sizeText(uint64_t b) {
  // Whole GiB are required here, so 1.5 GiB falls through and prints as "1536 MiB" rather than
  // being rounded to "1 GiB".
  if (b >= (uint64_t{1} << 30) && b % (uint64_t{1} << 30) == 0) return fmt::format("{} GiB", b >> 30);
  return fmt::format("{} MiB", b >> 20);
}

// Two lowercase digits per byte with leading zeros kept, so 0x0a gives "0a". Stage passes eight
// bytes and gets the sixteen digits that ValidUploadID asks for.
std::string Hex(const unsigned char* b, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += d[b[i] >> 4];
    out += d[b[i] & 15];
  }
  return out;
}

// A missing key and a value of another type both read as "", so the FromJSON readers cannot tell
// an omitted field from an empty one. The ToJSON writers rely on that when they leave empty
// strings out.
std::string Str(const json::Value& v, std::string_view k) {
  const json::Value* f = v.Find(k);
  return f && f->is_string() ? f->AsString() : "";
}
// A missing key or a value that does not convert to an integer reads as 0.
int64_t Int(const json::Value& v, std::string_view k) {
  const json::Value* f = v.Find(k);
  return f ? f->AsInt64().value_or(0) : 0;
}

// The licence fields sit directly in the enclosing object, not in one of their own, so v is the
// whole Meta or Review object. The licence text is under "license", not "text".
void ReadLicense(const json::Value& v, License* l) {
  l->Title = Str(v, "title");
  l->Attribution = Str(v, "attribution");
  l->AttributionURL = Str(v, "attribution_url");
  l->Text = Str(v, "license");
  l->URL = Str(v, "license_url");
}
void ReadCounts(const json::Value& v, Counts* c) {
  c->Rows = Int(v, "rows");
  c->IPv4 = Int(v, "ipv4");
  c->IPv6 = Int(v, "ipv6");
  c->Skipped = Int(v, "skipped");
  c->Reserved = Int(v, "reserved");
  c->Networks = Int(v, "networks");
  c->Locations = Int(v, "locations");
}

base::Time Now() { return absl::Now(); }

// A context that outlives the caller's cancellation, with its own time-out.
base::Context Detached(std::chrono::seconds d) { return base::Context::Background().WithTimeout(d); }

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += '\n';
    out += s;
  }
  return out;
}

// Two clients count as the same when address and credentials both match. Resolve then skips the
// read check, which would repeat what the loading client has already shown.
bool SameClient(const ch::Client& a, const ch::Client& b) {
  return a.Base() == b.Base() && a.Credentials() == b.Credentials();
}

}  // namespace

// Licence and counts are merged flat into the same object as the other fields, so their keys must
// not collide with the ones set here. Empty file, date and loaded_by are left out; FromJSON reads
// them back as "".
json::Value ToJSON(const Meta& m) {
  json::Value o = json::Value::NewObject();
  o.Set("version", m.Version);
  o.Set("format", m.Format);
  m.License.AddTo(o);
  if (!m.File.empty()) o.Set("file", m.File);
  if (!m.Date.empty()) o.Set("date", m.Date);
  o.Set("bytes", m.Bytes);
  m.counts.AddTo(o);
  o.Set("loaded_at", base::FormatRFC3339Nano(m.LoadedAt));
  if (!m.LoadedBy.empty()) o.Set("loaded_by", m.LoadedBy);
  return o;
}

// Fields are filled in order, so a malformed "loaded_at" returns an error with the earlier ones
// already changed; a caller must not use m after a failure. A missing "loaded_at" is accepted and
// leaves m->LoadedAt as it was.
base::Status FromJSON(const json::Value& v, Meta* m) {
  if (!v.is_object()) return base::Fail("json: cannot unmarshal into geoip.Meta");
  m->Version = Int(v, "version");
  m->Format = Str(v, "format");
  ReadLicense(v, &m->License);
  m->File = Str(v, "file");
  m->Date = Str(v, "date");
  m->Bytes = Int(v, "bytes");
  ReadCounts(v, &m->counts);
  if (std::string t = Str(v, "loaded_at"); !t.empty()) {
    auto parsed = base::ParseRFC3339(t);
    if (!parsed) return base::Fail(parsed.error());
    m->LoadedAt = *parsed;
  }
  m->LoadedBy = Str(v, "loaded_by");
  return base::kOk;
}

json::Value ToJSON(const Review& r) { return r.JSON(); }

base::Status FromJSON(const json::Value& v, Review* r) {
  if (!v.is_object()) return base::Fail("json: cannot unmarshal into geoip.Review");
  r->ID = Str(v, "id");
  r->Format = Str(v, "format");
  ReadLicense(v, &r->License);
  r->File = Str(v, "file");
  r->Date = Str(v, "date");
  r->Bytes = Int(v, "bytes");
  ReadCounts(v, &r->counts);
  return base::kOk;
}

// Zero and empty fields are left out, except rows and total, which are sent even at 0 so that
// progress can be shown from the start.
json::Value ToJSON(const LoadStatus& s) {
  json::Value o = json::Value::NewObject();
  o.Set("state", s.State);
  if (!s.Phase.empty()) o.Set("phase", s.Phase);
  if (!s.File.empty()) o.Set("file", s.File);
  if (!s.Title.empty()) o.Set("title", s.Title);
  o.Set("rows", s.Rows);
  o.Set("total", s.Total);
  if (s.Nodes != 0) o.Set("nodes", s.Nodes);
  if (s.NodeDone != 0) o.Set("nodes_done", s.NodeDone);
  if (!s.Left.empty()) o.Set("left_out", json::ToValue(s.Left));
  if (!s.Error.empty()) o.Set("error", s.Error);
  if (!s.By.empty()) o.Set("by", s.By);
  o.Set("started", base::FormatRFC3339Nano(s.Started));
  // Absent while the load runs, since run sets Finished as its last step.
  if (s.Finished != base::kZeroTime) o.Set("finished", base::FormatRFC3339Nano(s.Finished));
  if (s.Version != 0) o.Set("version", s.Version);
  return o;
}

// The id becomes part of a file path in Staged and Discard, so both check it here first: with
// sixteen characters from 0-9 and a-f there can be no slash or dot in it. Uppercase digits are
// refused, as Hex writes lowercase.
bool ValidUploadID(std::string_view id) {
  if (id.size() != 16) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The load's thread captures this, so the members must stay alive until it has ended.
Manager::~Manager() { Wait(); }

// Blocks until a running load ends, which may take as long as the load's own time-out. task_mu_ is
// held meanwhile, so a Start at the same time waits before replacing the thread.
void Manager::Wait() {
  std::lock_guard lock(task_mu_);
  if (task_.joinable()) task_.join();
}

std::shared_ptr<logx::Logger> Manager::logger() const { return Logger ? Logger : logx::Default(); }

// The change runs with mu_ held, so it should only assign fields. Before the first begin there is
// no status and the call does nothing.
void Manager::setStatus(const std::function<void(LoadStatus&)>& change) {
  std::lock_guard lock(mu_);
  if (load_) change(*load_);
}

// Hands out a copy, so the caller can read it while a load goes on changing the original. It is
// empty until a first load begins, and keeps the outcome of the last one afterwards.
std::optional<LoadStatus> Manager::Status() {
  std::lock_guard lock(mu_);
  return load_;
}

// Without a state store the result is an empty document, which Resolve treats as no database
// loaded rather than as a failure.
base::Result<std::pair<Doc, std::string>> Manager::Doc() {
  geoip::Doc d;
  if (!State) return std::pair{d, std::string()};
  auto v = ORV_TRY(state::ReadJSON(*State, kDocName, &d));
  return std::pair{d, v};
}

// left receives the nodes that could not be used; run reports them in the status and Remove counts
// them among its failures.
std::vector<Node> Manager::nodes(std::vector<std::string>* left) {
  return Nodes ? cluster::WithClients(Nodes(), left) : std::vector<Node>{};
}

// The answer of one node is kept for the whole cluster and for the manager's lifetime; an error is
// not kept, so the next call asks again. reply_ stays locked during the query, so callers arriving
// together send one query, bounded by its own 60 seconds instead of the caller's context.
base::Result<bool> Manager::replicated(const Node& node) {
  std::lock_guard lock(reply_);
  if (repl_) return *repl_;
  auto r = schema::IsReplicated(base::Context::Background().WithTimeout(std::chrono::seconds(60)), *node.Client);
  if (!r) return base::Fail(r.error());
  repl_ = *r;
  return *r;
}

// Age is judged file by file from the modification time, whatever the extension. An entry that
// cannot be read or removed is passed over, and a missing directory ends the walk at once, so a
// new upload is not refused because of it.
void Manager::expire() {
  std::error_code ec;
  fs::path dir = fs::path(Dir) / kUploads;
  auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    auto t = it->last_write_time(e2);
    if (!e2 && t < cutoff) fs::remove_all(it->path(), e2);
  }
}

std::pair<int, int64_t> Manager::stagedBy(std::string_view by) {
  int n = 0;
  int64_t bytes = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fs::path(Dir) / kUploads, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".by") continue;
    std::ifstream in(p, std::ios::binary);
    std::string owner((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (owner != by) continue;
    ++n;
    std::error_code e2;
    auto size = fs::file_size(fs::path(p).replace_extension(".upload"), e2);
    if (!e2) bytes += static_cast<int64_t>(size);
  }
  return {n, bytes};
}

// Receives an upload into three files sharing one random id: .by names the account, .upload holds
// the bytes, .json the review. The file is then opened and walked in full, so what Start later
// loads has been recognised and counted once. A failure on the way removes what was written, which
// also frees the account's place.
base::Result<Review> Manager::Stage(const BodyReader& body, std::string_view name, std::string_view by) {
  if (Dir.empty()) return base::Fail("this engine has no data directory to keep an upload in");
  expire();
  std::string dir = (fs::path(Dir) / kUploads).string();
  // A directory that exists already is the normal case after the first upload.
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
    return base::Failf("mkdir {}: {}", dir, std::strerror(errno));
  }
  unsigned char raw[8];
  if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
    return base::Failf("getrandom: {}", std::strerror(errno));
  }
  std::string id = Hex(raw, sizeof raw);
  std::string path = dir + "/" + id + ".upload";
  std::string owner_path = dir + "/" + id + ".by";
  // The account's count is taken and its new upload marked as one step, so
  // that uploads at once cannot all pass it.
  int64_t held = 0;
  int fd = -1;
  {
    std::lock_guard lock(stage_mu_);
    auto [count, bytes] = stagedBy(by);
    if (count >= MaxStaged) {
      return base::Fail(base::Error(
          kErrStagedFull, fmt::format("you have {} GeoIP uploads waiting and one account keeps at most {}; load or "
                                      "discard one first (an upload is kept for a day)",
                                      count, MaxStaged)));
    }
    held = bytes;
    // O_EXCL makes an id that is already taken fail here instead of overwriting another upload's
    // owner.
    int ofd = ::open(owner_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (ofd < 0) return base::Failf("open {}: {}", owner_path, std::strerror(errno));
    bool ok = ::write(ofd, by.data(), by.size()) == static_cast<ssize_t>(by.size());
    // close comes first in the expression so that the descriptor is released even when the write
    // failed.
    ok = (::close(ofd) == 0) && ok;
    if (ok) fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    // fd is still -1 when the marker could not be written, so both failures end here. The marker
    // is removed because it would otherwise hold one of the account's places until it expires.
    if (fd < 0) {
      std::string why = ok ? fmt::format("open {}: {}", path, std::strerror(errno)) : "writing " + owner_path;
      ::unlink(owner_path.c_str());
      return base::Fail(why);
    }
  }
  // The .json is not removed here, since it is not created until the review has succeeded; that
  // step cleans up after itself.
  auto drop = [&] {
    ::unlink(path.c_str());
    ::unlink(owner_path.c_str());
  };
  std::optional<base::Error> copy_err;
  std::vector<char> buf(1 << 20);
  int64_t received = 0;
  for (;;) {
    auto n = body(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      copy_err = n.error();
      break;
    }
    // A read of zero bytes marks the end of the body.
    if (*n == 0) break;
    received += static_cast<int64_t>(*n);
    // Checked before the chunk is written, so the bytes that would pass the limit never reach the
    // disk. held is what the account's other uploads took up when this one began.
    if (held + received > MaxStagedBytes) {
      copy_err = base::Error(
          kErrStagedFull, fmt::format("your GeoIP uploads waiting would pass {}, the most one account keeps; "
                                      "load or discard one first",
                                      sizeText(static_cast<uint64_t>(MaxStagedBytes))));
      break;
    }
    size_t off = 0;
    // write may take fewer bytes than asked, so the rest is sent again from off; an interrupted
    // call is repeated.
    while (off < *n) {
      ssize_t w = ::write(fd, buf.data() + off, *n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        copy_err = base::Error(fmt::format("write {}: {}", path, std::strerror(errno)));
        break;
      }
      off += static_cast<size_t>(w);
    }
    // The break on a write error leaves only the inner loop; this one stops the receiving.
    if (copy_err) break;
  }
  // A full disk or quota may be reported only at close, so its result counts as a write error,
  // though an earlier error is kept in preference.
  int rc = ::close(fd);
  if (!copy_err && rc != 0) copy_err = base::Error(fmt::format("close {}: {}", path, std::strerror(errno)));
  if (copy_err) {
    drop();
    // The limit message is already a complete sentence for the user, so it goes back without the
    // prefix.
    if (copy_err->Is(kErrStagedFull)) return base::Fail(*copy_err);
    return base::Wrap(*copy_err, "receiving the file");
  }
  // A file that decompresses to far more than itself is no GeoIP database;
  // reading it all would only cost the review its time.
  uint64_t size = static_cast<uint64_t>(std::max<int64_t>(received, 1));
  // The allowance grows with the file but stays between InflateFloor and 4 GiB, so small files
  // that compress well are not refused.
  uint64_t cap = std::min<uint64_t>(kSizeCap, std::max<uint64_t>(InflateFloor, InflateRatio * size));
  std::string over;
  // At the full 4 GiB, over stays empty and the standard refusal is used. Otherwise the multiple
  // is worked out from the cap, so it is right when the floor decided too: a cap of 300 MiB on a 2
  // MiB file reads as 150 times.
  if (cap < kSizeCap) {
    over = fmt::format(
        "the file decompresses to more than {}, {} times its own size; a GeoIP database does not compress that far",
        sizeText(cap), cap / size);
  }
  // The stored path is only an id, so the user's name for the file goes along with it.
  auto src = OpenWith(path, name, cap, kMaxPlaces, std::move(over));
  if (!src) {
    drop();
    return base::Fail(src.error());
  }
  auto review = src->Review(name);
  if (!review) {
    drop();
    return base::Fail(review.error());
  }
  review->ID = id;
  // The review is written last, and Staged looks for it first, so an upload still being received
  // or reviewed cannot be started.
  auto text = json::Marshal(review->JSON());
  std::string rpath = dir + "/" + id + ".json";
  bool written = false;
  if (text) {
    int rfd = ::open(rpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (rfd >= 0) {
      written = ::write(rfd, text->data(), text->size()) == static_cast<ssize_t>(text->size());
      written = (::close(rfd) == 0) && written;
    }
  }
  if (!written) {
    drop();
    ::unlink(rpath.c_str());
    return base::Failf("writing the review of the upload {}", id);
  }
  // Its day starts with the upload's end, as the file's does.
  ::utimensat(AT_FDCWD, owner_path.c_str(), nullptr, 0);
  return *review;
}

// Finds an upload by id and returns its saved review with the path of its data, without reading
// the data again. An id of the wrong form, a missing .json and a missing .upload give the same
// kErrNoUpload.
base::Result<std::pair<Review, std::string>> Manager::Staged(std::string_view id) {
  if (!ValidUploadID(id) || Dir.empty()) return base::Fail(kErrNoUpload);
  std::string base = (fs::path(Dir) / kUploads / std::string(id)).string();
  std::ifstream in(base + ".json", std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return base::Fail(kErrNoUpload);
    return base::Failf("open {}.json: {}", base, std::strerror(errno));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  struct stat st{};
  // The review may outlast its data when the files expire one by one.
  if (::stat((base + ".upload").c_str(), &st) != 0) return base::Fail(kErrNoUpload);
  json::Value v;
  ORV_TRY(json::Unmarshal(text, &v));
  Review r;
  ORV_TRY(FromJSON(v, &r));
  return std::pair{r, base + ".upload"};
}

// Removing the .by file gives the account its place back. kErrNoUpload is returned when none of
// the three files exists, so one leftover file is enough for a discard to count.
base::Status Manager::Discard(std::string_view id) {
  if (!ValidUploadID(id) || Dir.empty()) return base::Fail(kErrNoUpload);
  std::string base = (fs::path(Dir) / kUploads / std::string(id)).string();
  bool any = false;
  for (const char* ext : {".upload", ".json", ".by"}) {
    if (::unlink((base + ext).c_str()) == 0 || errno != ENOENT) any = true;
  }
  if (!any) return base::Fail(kErrNoUpload);
  return base::kOk;
}

// The single gate for loads: Start and LoadFile both pass it, and a second one gets kErrBusy until
// run has set the state to "done" or "failed". Check and change happen under one lock, so two
// starts at once cannot both get in. A caller that succeeds must go on to run, or the state stays
// "running".
base::Result<LoadStatus> Manager::begin(const Review& review, std::string_view who) {
  std::lock_guard lock(mu_);
  if (load_ && load_->State == "running") return base::Fail(kErrBusy);
  LoadStatus s;
  s.State = "running";
  s.Phase = "reading";
  s.File = review.File;
  s.Title = review.License.Title;
  // LoadFile passes a review without counts, so its total stays 0 until run knows the rows.
  s.Total = review.counts.Rows;
  s.By = who;
  s.Started = Now();
  load_ = s;
  return s;
}

// Returns as soon as the load is registered; the work goes on in task_ and is followed through
// Status. A failed load keeps its upload, so it can be started again without sending the file
// anew, and a successful one discards it.
base::Result<LoadStatus> Manager::Start(std::string_view id, std::string_view who) {
  auto [review, path] = ORV_TRY(Staged(id));
  auto s = ORV_TRY(begin(review, who));
  // Held over both join and assignment, since assigning to a std::thread that is still joinable
  // ends the program. begin has already succeeded, so the previous run is over and the join waits
  // at most for its last steps, the discard and the log line.
  std::lock_guard lock(task_mu_);
  if (task_.joinable()) task_.join();  // the last load's task, ended or ending
  // Everything is captured by value because the caller's strings are gone before the thread
  // finishes.
  task_ = std::thread([this, review = review, path = path, who = std::string(who), id = std::string(id)] {
    // Not tied to the request that started the load, which ends long before it.
    auto ctx = Detached(std::chrono::hours(2));
    auto meta = run(ctx, path, review, who);
    if (!meta) {
      logger()->Warn("GeoIP database not loaded", {{"file", review.File}, {"err", meta.error().message()}});
      return;
    }
    (void)Discard(id);
    logger()->Info("GeoIP database loaded", {{"source", meta->License.Title},
                                             {"date", meta->Date},
                                             {"networks", meta->counts.Networks},
                                             {"version", meta->Version},
                                             {"by", std::string(who)}});
  });
  return s;
}

// Loads a file already on disk in the caller's thread and under the caller's context, with no
// upload involved; the file is left where it is. It shares the one-load-at-a-time rule with Start.
base::Result<Meta> Manager::LoadFile(const base::Context& ctx, const std::string& path, std::string_view name,
                                     std::string_view who) {
  auto src = ORV_TRY(Open(path, name));
  Review r;
  r.Format = src.Format;
  r.License = LicenseOf(src.Format);
  r.File = BaseName(name);
  r.Date = src.Date;
  r.Bytes = src.Bytes;
  ORV_TRY(begin(r, who));
  return run(ctx, path, r, who);
}

// Takes the next version number and stores the increase before any rows are written, so a failed
// load uses its number up and a later one cannot mix its rows with the leftovers.
base::Result<int64_t> Manager::claim() {
  if (!State) return base::Fail("no state store");
  int64_t v = 0;
  ORV_TRY(state::UpdateJSON<geoip::Doc>(*State, kDocName, [&](geoip::Doc& d) -> base::Status {
    if (d.Next < 1) d.Next = 1;
    // Keeps the new number above the active one even if Next lags behind: with Next 5 and version
    // 7 active, Next becomes 8, this load gets 8 and 9 is stored.
    if (d.Active && d.Active->Version >= d.Next) d.Next = d.Active->Version + 1;
    v = d.Next;
    d.Next++;
    return base::kOk;
  }));
  return v;
}

// Makes the next Resolve check each node again instead of relying on a check made before the
// change.
void Manager::forget() {
  std::lock_guard lock(mu_);
  ok_.clear();
}

// True when this very version was found ready on the node less than 60 seconds ago. An entry for
// version 7 does not count once 8 is active.
bool Manager::fresh(const std::string& node, int64_t version) {
  std::lock_guard lock(mu_);
  auto it = ok_.find(node);
  return it != ok_.end() && it->second.version == version &&
         std::chrono::steady_clock::now() - it->second.at < std::chrono::seconds(60);
}

// Writes the rows under a new version through the first node, compares the counts, prepares each
// node, and only then makes the version active in the state document. Until that swap Resolve goes
// on naming the previous version, so a failed load leaves searches as they were. begin must have
// been called before.
base::Result<Meta> Manager::run(const base::Context& ctx, const std::string& path, const Review& review,
                                std::string_view who) {
  int64_t version = 0;
  std::vector<Node> ns;
  std::vector<std::string> left;
  bool cleanup = false;
  // A lambda, so that each early return inside still passes the cleanup and the final status below
  // it.
  auto body = [&]() -> base::Result<Meta> {
    ns = nodes(&left);
    if (ns.empty()) return base::Fail("no ClickHouse to load the database into");
    const ch::Client& first = *ns[0].Client;
    auto src = ORV_TRY(Open(path, review.File));
    bool repl = ORV_TRY(replicated(ns[0]));
    version = ORV_TRY(claim());
    setStatus([&](LoadStatus& s) {
      s.Version = version;
      s.Nodes = static_cast<int>(ns.size());
      s.Left = left;
    });
    if (auto st = ensureTable(ctx, first, DB, repl, true); !st) return base::Wrap(st.error(), "the GeoIP table");
    // From here on there may be rows or dictionaries to take away; before the table is there,
    // nothing of this version exists.
    cleanup = true;
    auto counts = write(ctx, first, DB, static_cast<uint32_t>(version), src,
                        [&](const Counts& c) { setStatus([&](LoadStatus& s) { s.Rows = c.Rows; }); });
    if (!counts) return base::Wrap(counts.error(), "writing the rows");
    // Otherwise a file whose entries were all skipped would replace a working database with an
    // empty one.
    if (counts->Networks == kReservedRows) return base::Fail("the file has no networks with a location");
    setStatus([&](LoadStatus& s) {
      s.Phase = "checking";
      s.Total = counts->Rows;
    });
    // Asks the table itself rather than relying on what write believes it sent, so rows lost on
    // the way stop the load before the swap.
    auto [rows, locations] = ORV_TRY(tableCounts(ctx, first, DB, static_cast<uint32_t>(version)));
    if (rows != counts->Networks) {
      return base::Failf("ClickHouse holds {} rows of the {} written", rows, counts->Networks);
    }
    counts->Locations = locations;
    setStatus([&](LoadStatus& s) { s.Phase = "preparing"; });
    // One failing node fails the load, because after the swap searches on it would read a version
    // it does not have. Nodes in left do not stop it.
    for (size_t i = 0; i < ns.size(); ++i) {
      auto st = prepare(ctx, ns[i], DB, static_cast<uint32_t>(version), rows, repl);
      if (!st) {
        if (ns.size() == 1) return base::Fail(st.error());
        return base::Wrapf(st.error(), "node {}", ns[i].Name);
      }
      setStatus([&](LoadStatus& s) { s.NodeDone = static_cast<int>(i + 1); });
    }
    setStatus([&](LoadStatus& s) { s.Phase = "swapping"; });
    Meta m;
    m.Version = version;
    m.Format = review.Format;
    m.License = LicenseOf(review.Format);
    m.File = review.File;
    m.Date = review.Date;
    m.Bytes = review.Bytes;
    m.counts = *counts;
    m.LoadedAt = Now();
    m.LoadedBy = who;
    bool lost = false;
    if (!State) return base::Fail("no state store");
    ORV_TRY(state::UpdateJSON<geoip::Doc>(*State, kDocName, [&](geoip::Doc& d) -> base::Status {
      // Loads elsewhere that share the state document are not held back by begin. If version 9
      // became active while this one, 8, was still being written, 8 gives way and its rows are
      // removed below.
      lost = d.Active && d.Active->Version > version;
      if (lost) return base::Fail(state::kErrUnchanged);
      d.Active = m;
      return base::kOk;
    }));
    if (lost) return base::Fail("another load finished first and is the one searches read");
    forget();
    for (size_t i = 0; i < ns.size(); ++i) {
      // Failures are only logged: the new version is already active, and returning an error would
      // make the cleanup delete it.
      if (auto st = dropBelow(ctx, *ns[i].Client, DB, static_cast<uint32_t>(version), i == 0); !st) {
        logger()->Warn("an older GeoIP database was not removed; the next load or a search removes it",
                       {{"node", ns[i].Name}, {"err", st.error().message()}});
      }
    }
    // Searches there lack the database until that node's own engine, or
    // this one once it has a client of it, readies it at a search.
    if (!left.empty()) {
      logger()->Warn("the GeoIP database was not prepared on every node; a search there prepares it",
                     {{"version", version}, {"nodes", Joined(left)}});
    }
    return m;
  };
  auto result = body();
  // The version number belongs to this load alone, so dropping its partition cannot touch the
  // active database.
  if (!result && cleanup) {
    // A fresh context, since the load may have failed precisely because ctx ran out.
    auto cctx = Detached(std::chrono::seconds(60));
    (void)ns[0].Client->Exec(cctx, fmt::format("ALTER TABLE {}.{} DROP PARTITION {}", q(DB), q(kTable), version));
    for (const auto& n : ns) {
      // Nodes that were not reached yet have no such dictionaries, which IF EXISTS allows for.
      for (const auto& name : {NetDict(static_cast<uint32_t>(version)), LocDict(static_cast<uint32_t>(version))}) {
        (void)n.Client->Exec(cctx, "DROP DICTIONARY IF EXISTS " + q(DB) + "." + q(name));
      }
    }
  }
  // Comes after the cleanup, so a new load cannot begin while this one is still deleting. A failed
  // load keeps its Phase, which shows how far it got.
  setStatus([&](LoadStatus& s) {
    s.Finished = Now();
    if (result) {
      s.State = "done";
      s.Phase.clear();
    } else {
      s.State = "failed";
      s.Error = result.error().message();
    }
  });
  return result;
}

// Clears the active entry before touching ClickHouse, so new searches stop resolving the database
// first. What cannot be dropped is logged and does not undo the removal. With nothing active it
// still tries to clear leftovers and then returns kErrNotLoaded.
base::Result<Meta> Manager::Remove(const base::Context& ctx) {
  std::optional<Meta> removed;
  if (State) {
    ORV_TRY(state::UpdateJSON<geoip::Doc>(*State, kDocName, [&](geoip::Doc& d) -> base::Status {
      removed = d.Active;
      if (!d.Active) return base::Fail(state::kErrUnchanged);
      d.Active.reset();
      return base::kOk;
    }));
  }
  forget();
  std::vector<std::string> failures;
  // Nodes without a client go straight into the failures, as nothing can be dropped there.
  auto ns = nodes(&failures);
  for (size_t i = 0; i < ns.size(); ++i) {
    if (auto st = dropBelow(ctx, *ns[i].Client, DB, 0, i == 0); !st) {
      failures.push_back(ns[i].Name + ": " + st.error().message());
    }
  }
  if (!removed) return base::Fail(kErrNotLoaded);
  if (!failures.empty()) {
    logger()->Warn("GeoIP rows or dictionaries left in ClickHouse; a later load removes them",
                   {{"err", Joined(failures)}});
  }
  return *removed;
}

// nodes_mu_ covers just the lookup, not the work done under the returned mutex, so different nodes
// can be readied at the same time. The shared pointer keeps the mutex alive for its holder.
std::shared_ptr<std::mutex> Manager::nodeLock(const std::string& node) {
  std::lock_guard lock(nodes_mu_);
  auto& m = node_locks_[node];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// Gives a search the dictionary names of the active version, after making sure that the nodes it
// will use have them. A node that lacks them, such as one left out of the load, is prepared on the
// spot. With no nodes given the names come back unchecked.
base::Result<chsql::GeoIPDef> Manager::Resolve(const base::Context& ctx, const std::vector<Node>& nodes) {
  auto [doc, _] = ORV_TRY(Doc());
  if (!doc.Active) return base::Fail(kErrNoneLoaded);
  const Meta& m = *doc.Active;
  uint32_t v = static_cast<uint32_t>(m.Version);
  chsql::GeoIPDef def{NetDict(v), LocDict(v)};
  if (nodes.empty()) return def;
  bool repl = false;
  if (nodes[0].Client) {
    auto r = replicated(nodes[0]);
    if (!r) return base::Wrap(r.error(), "iplocation");
    repl = *r;
  }
  for (const auto& n : nodes) {
    // First look without the node's lock, so searches on a node checked within the last minute do
    // not queue.
    if (!n.Client || fresh(n.Name, m.Version)) continue;
    // One readying per node at a time: a search that finds another readying
    // this node waits for it and then finds the node fresh.
    auto lock_ptr = nodeLock(n.Name);
    std::lock_guard lock(*lock_ptr);
    if (fresh(n.Name, m.Version)) continue;
    auto ok = ready(ctx, *n.Client, DB, v);
    base::Status st = base::kOk;
    if (!ok) {
      st = base::Fail(ok.error());
    } else if (!*ok) {
      // The expected row count comes from the stored Meta, since no file is read here.
      st = prepare(ctx, n, DB, v, m.counts.Networks, repl);
    }
    if (!st) {
      const base::Error& e = st.error();
      return base::Fail(e.WithMessage(fmt::format(
          "iplocation: the GeoIP database ({}, loaded {}) is not ready in ClickHouse{}: {}; load the file again "
          "under Settings, Lookups, GeoIP",
          m.License.Title, absl::FormatTime("%Y-%m-%d", m.LoadedAt, absl::UTCTimeZone()),
          nodes.size() > 1 ? " on node " + n.Name : "", e.message())));
    }
    // Searches may run under another account or address than the one that loaded the data, so that
    // client's right to read is tried separately.
    if (n.Search && !SameClient(*n.Search, *n.Client)) {
      if (auto cr = canRead(ctx, *n.Search, DB, v); !cr) return base::Wrap(cr.error(), "iplocation");
    }
    (void)dropBelow(ctx, *n.Client, DB, v, false);
    std::lock_guard mlock(mu_);
    // Recorded only after the checks above have passed, so a node that failed is tried again by
    // the next search.
    ok_[n.Name] = OkAt{m.Version, std::chrono::steady_clock::now()};
  }
  return def;
}

// Clears older versions from one node, keeping the active one; 0 is passed when none is active. If
// the state document cannot be read it drops nothing, because it would not know which version to
// keep.
base::Status Manager::Tidy(const base::Context& ctx, const Node& node) {
  auto [doc, _] = ORV_TRY(Doc());
  if (!node.Client) return base::kOk;
  return dropBelow(ctx, *node.Client, DB, doc.Active ? static_cast<uint32_t>(doc.Active->Version) : 0, false);
}

}  // namespace orvanel::geoip
