#include "internal/confgit/commit.h"

#include <openssl/evp.h>

#include <filesystem>

#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/confgit/repo.h"
#include "internal/confgit/scan.h"
#include "internal/fsutil/jsonfile.h"

namespace orvanel::confgit {

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A note goes into the body only when no content rule of the scan matches it.
std::string safeNote(const std::string& note) {
  return scanFile("", note) ? std::string(kLeftOutNote) : note;
}

// fast-import takes a path as the rest of its line; one that holds a line
// feed or starts with a quote is written C-style.
std::string importPath(std::string_view p) {
  if (p.find('\n') == std::string_view::npos && !p.starts_with('"')) return std::string(p);
  std::string out = "\"";
  for (char c : p) {
    if (c == '"' || c == '\\') out += '\\', out += c;
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out + "\"";
}

}  // namespace

std::pair<std::string, std::string> authorOf(std::string_view actor) {
  std::string name;
  for (char c : actor) {
    if (c != '<' && c != '>' && c != '\r' && c != '\n' && c != '\0') name += c;
  }
  name = trimmed(name);
  if (name.empty()) return {std::string(kEngineName), std::string(kEngineEmail)};
  std::string local;
  for (char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
        c == '-') {
      local += c;
    }
  }
  if (local.empty()) local = "actor";
  return {name, local + "@" + std::string(kMailDomain)};
}

Message message(const std::vector<Change>& changes) {
  Message m{.author_name = std::string(kEngineName), .author_email = std::string(kEngineEmail)};
  if (changes.empty()) {
    m.subject = "changed outside orvanel";
    return m;
  }
  if (changes.size() == 1) {
    const Change& c = changes[0];
    m.subject = trimmed(c.Event + " " + c.Target);
    std::vector<std::string> ls;
    if (!c.RequestID.empty()) ls.push_back("Request-Id: " + c.RequestID);
    if (!c.Via.empty()) ls.push_back("Via: " + c.Via);
    if (!c.Note.empty()) {
      ls.push_back("");
      ls.push_back(safeNote(c.Note));
    }
    m.body = absl::StrJoin(ls, "\n");
    std::tie(m.author_name, m.author_email) = authorOf(c.Actor);
    return m;
  }
  m.subject = fmt::format("several changes ({})", changes.size());
  std::vector<std::string> ls;
  for (const auto& c : changes) {
    std::string line = "- " + trimmed(c.Event + " " + c.Target);
    std::vector<std::string> parts;
    if (!c.Actor.empty()) parts.push_back("by " + c.Actor);
    if (!c.RequestID.empty()) parts.push_back("Request-Id: " + c.RequestID);
    if (!c.Via.empty()) parts.push_back("Via: " + c.Via);
    if (!parts.empty()) line += " (" + absl::StrJoin(parts, "; ") + ")";
    ls.push_back(std::move(line));
  }
  m.body = absl::StrJoin(ls, "\n");
  return m;
}

// The entry of a sorted map at key, found by moving it forward: walking two
// maps of the same order side by side costs their length, not a search per key.
namespace {
template <typename It>
It seek(It& it, It end, const std::string& key) {
  while (it != end && it->first < key) ++it;
  return it != end && it->first == key ? it : end;
}
}  // namespace

namespace {

void hashBlob(EVP_MD_CTX* md, std::string_view data, unsigned char* digest, unsigned int* n) {
  std::string header = fmt::format("blob {}", data.size());
  header.push_back('\0');
  EVP_DigestInit_ex(md, EVP_sha1(), nullptr);
  EVP_DigestUpdate(md, header.data(), header.size());
  EVP_DigestUpdate(md, data.data(), data.size());
  EVP_DigestFinal_ex(md, digest, n);
}

// The stream's text: the whole tree again (whole), or what changed on head.
std::string importText(std::string_view head, bool whole,
                       const std::vector<const std::pair<const std::string, std::string>*>& put,
                       const std::vector<const std::string*>& removed, const Message& msg, int64_t unix_seconds) {
  std::string text = msg.subject;
  if (!msg.body.empty()) text += "\n\n" + msg.body;
  text += "\n";
  std::string date = fmt::format("{} +0000", unix_seconds);
  size_t size = text.size() + 512;
  for (const auto* file : put) size += file->first.size() + file->second.size() + 48;
  for (const auto* path : removed) size += path->size() + 4;
  std::string s;
  s.reserve(size);
  s += fmt::format("commit refs/heads/main\nmark :1\nauthor {} <{}> {}\ncommitter {} <{}> {}\ndata {}\n{}\n",
                   msg.author_name, msg.author_email, date, kEngineName, kEngineEmail, date, text.size(), text);
  if (!head.empty()) s += fmt::format("from {}\n", head);
  if (whole) s += "deleteall\n";
  for (const auto* path : removed) {
    s += "D ";
    s += importPath(*path);
    s += '\n';
  }
  for (const auto* file : put) {
    s += "M 100644 inline ";
    s += importPath(file->first);
    s += fmt::format("\ndata {}\n", file->second.size());
    s += file->second;
    s += '\n';
  }
  // The new commit's id on standard output: no git run to read the branch.
  s += "get-mark :1\ndone\n";
  return s;
}

}  // namespace

std::map<std::string, std::string> blobs(const Tree& tree) {
  std::map<std::string, std::string> out;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  for (const auto& [path, data] : tree.files) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    hashBlob(md, data, digest, &n);
    out.emplace_hint(out.end(), path, base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), n)));
  }
  EVP_MD_CTX_free(md);
  return out;
}

std::string blobID(std::string_view data) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  hashBlob(md, data, digest, &n);
  EVP_MD_CTX_free(md);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), n));
}

std::string fastImportStream(std::string_view head, const Tree& tree, const Message& msg, int64_t unix_seconds,
                             const BlobIDs* head_ids, const BlobIDs* ids) {
  // On a head whose tree is known, only what differs: git then writes the
  // changed blobs and the trees above them, not the whole tree again.
  const bool delta = !head.empty() && head_ids && ids;
  std::vector<const std::pair<const std::string, std::string>*> put;
  std::vector<const std::string*> removed;
  if (delta) {
    auto was = head_ids->begin();
    auto now = ids->begin();
    for (const auto& file : tree.files) {
      auto h = seek(was, head_ids->end(), file.first);
      auto n = seek(now, ids->end(), file.first);
      if (h == head_ids->end() || n == ids->end() || h->second != n->second) put.push_back(&file);
    }
    auto in = tree.files.begin();
    for (const auto& [path, id] : *head_ids) {
      if (seek(in, tree.files.end(), path) == tree.files.end()) removed.push_back(&path);
    }
  } else {
    for (const auto& file : tree.files) put.push_back(&file);
  }
  return importText(head, !delta, put, removed, msg, unix_seconds);
}

std::string fastImportChanges(std::string_view head, const Tree& tree, const std::vector<const std::string*>& put,
                              const std::vector<const std::string*>& removed, const Message& msg,
                              int64_t unix_seconds) {
  std::vector<const std::pair<const std::string, std::string>*> files;
  files.reserve(put.size());
  for (const auto* path : put) files.push_back(&*tree.files.find(*path));
  return importText(head, false, files, removed, msg, unix_seconds);
}

// ---- the queue ----

void Repo::Enqueue(Change c) {
  {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(c));
  }
  {
    std::lock_guard lock(wake_mu_);
    wake_ = true;
  }
  wake_cv_.notify_one();
}

base::Status Repo::CommitNow(const base::Context& ctx, Change c) {
  {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(c));
  }
  return Flush(ctx);
}

base::Status Repo::Flush(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  auto st = commit(ctx);
  status_.At = now_();
  status_.Pending = static_cast<int64_t>(pending_.size());
  if (!st) {
    status_.OK = false;
    status_.Error = st.error().message();
    if (status_.Error != last_err_) {
      logger_->Error("configuration not committed; the change stands and the next commit picks it up",
                     {{"err", status_.Error}, {"pending", status_.Pending}});
      last_err_ = status_.Error;
    }
  } else {
    status_.OK = true;
    status_.Error.clear();
    if (!last_err_.empty()) {
      logger_->Info("configuration commits work again");
      last_err_.clear();
    }
  }
  writeStatus();
  return st;
}

void Repo::Run(const base::Context& ctx, std::chrono::seconds interval) {
  auto wake_on_done = ctx.OnDone([this] {
    {
      std::lock_guard lock(wake_mu_);
      wake_ = true;
    }
    wake_cv_.notify_one();
  });
  auto next = std::chrono::steady_clock::now() + interval;
  while (!ctx.Done()) {
    {
      std::unique_lock lock(wake_mu_);
      wake_cv_.wait_until(lock, next, [&] { return wake_; });
      wake_ = false;
    }
    if (ctx.Done()) break;
    if (std::chrono::steady_clock::now() >= next) next = std::chrono::steady_clock::now() + interval;
    (void)Flush(ctx);
    pushIfDue(ctx);
  }
  // The last changes of a stopping engine, under a context of their own.
  (void)Flush(base::Context::Background().WithTimeout(std::chrono::seconds(5)));
}

confgit::Status Repo::StatusNow() const {
  std::lock_guard lock(mu_);
  return status_;
}

// ---- one commit ----

void Repo::removeStaleRefLock() {
  // Under the commit lock no git of ours writes the branch, so a ref lock
  // left standing is a crashed fast-import's, and would fail every commit.
  std::string path = git_dir_ + "/refs/heads/main.lock";
  std::error_code ec;
  if (std::filesystem::remove(path, ec)) logger_->Warn("removed a stale git ref lock", {{"path", path}});
}

base::Status Repo::commit(const base::Context& ctx) {
  if (!Available()) return base::Fail(unavailable_);
  // The lock before the export: another process may commit a newer
  // configuration at any time, and an export taken before its commit must
  // never land on top of it. The lock is an flock and starts no process.
  auto held = lock();
  if (!held) return std::unexpected(held.error());
  auto exported = ExportInto(*st_, &export_cache_);
  // The ids follow the kept tree whatever this attempt gives: only the
  // files that changed are hashed.
  const Tree& tree = export_cache_.tree();
  for (const auto& path : export_cache_.changed()) {
    if (auto f = tree.files.find(path); f != tree.files.end()) {
      ids_[path] = blobID(f->second);
    } else {
      ids_.erase(path);
    }
    since_head_.insert(path);
  }
  export_cache_.forget();
  if (!exported) return base::Fail(exported.error().Wrapped("export"));
  // HEAD first: another process may have committed since our last commit,
  // and a tree equal to ours is then a change against its tree.
  auto old = branchHead(ctx);
  if (!old) return std::unexpected(old.error());
  // Our own last commit's tree is known, and which paths may differ from it;
  // another's is listed and compared whole.
  bool ours = head_tree_set_ && !old->empty() && *old == head_tree_of_;
  std::vector<const std::string*> put, removed;
  if (ours) {
    for (const auto& path : since_head_) {
      auto now = ids_.find(path);
      auto was = head_tree_.find(path);
      if (now != ids_.end()) {
        if (was == head_tree_.end() || was->second != now->second) put.push_back(&now->first);
      } else if (was != head_tree_.end()) {
        removed.push_back(&was->first);
      }
    }
    if (put.empty() && removed.empty()) {
      since_head_.clear();
      pending_.clear();
      return base::kOk;
    }
  }
  removeStaleRefLock();
  BlobIDs listed;
  if (!ours) {
    if (!old->empty()) {
      auto t = lsTree(ctx, *old);
      if (!t) return std::unexpected(t.error());
      listed = std::move(*t);
      if (listed == ids_) {
        head_tree_ = ids_;
        head_tree_of_ = *old;
        head_tree_set_ = true;
        since_head_.clear();
        pending_.clear();
        noteHead(ctx, *old);
        return base::kOk;
      }
    }
    auto at = listed.begin();
    for (const auto& [path, id] : ids_) {
      auto was = seek(at, listed.end(), path);
      if (was == listed.end() || was->second != id) put.push_back(&path);
    }
    auto in = ids_.begin();
    for (const auto& [path, id] : listed) {
      if (seek(in, ids_.end(), path) == ids_.end()) removed.push_back(&path);
    }
  }
  // The secret scan, of what the commit adds: a file as committed passed it
  // when it was committed.
  for (const auto* path : put) {
    if (auto refused = scanFile(*path, tree.files.at(*path))) return base::Fail(refused->Error());
  }
  int64_t files = static_cast<int64_t>(put.size() + removed.size());
  if (*old != status_.Head) noteHead(ctx, *old);
  Message msg = message(pending_);
  int64_t secs = absl::ToUnixSeconds(now_());
  std::string stream = old->empty() ? fastImportStream(*old, tree, msg, secs, nullptr, &ids_)
                                    : fastImportChanges(*old, tree, put, removed, msg, secs);
  auto made = fastImport(ctx, *old, stream);
  if (!made) return std::unexpected(made.error());
  fixOwnerOf(git_dir_);
  if (ours) {
    for (const auto& path : since_head_) {
      if (auto now = ids_.find(path); now != ids_.end()) {
        head_tree_[path] = now->second;
      } else {
        head_tree_.erase(path);
      }
    }
  } else {
    head_tree_ = ids_;
  }
  head_tree_of_ = *made;
  head_tree_set_ = true;
  since_head_.clear();
  pending_.clear();
  if (ours && status_.Commits > 0) {
    // One commit on top of the one we knew: no git run to count or date it.
    status_.Head = *made;
    status_.Commits++;
    status_.LastCommit = absl::FromUnixSeconds(secs);
  } else {
    noteHead(ctx, *made);
  }
  if (!remote_.URL.empty()) push_due_ = true;
  logger_->Info("configuration committed",
                {{"commit", made->substr(0, 12)}, {"subject", msg.subject}, {"files", files}});
  return base::kOk;
}

base::Result<std::string> Repo::fastImport(const base::Context& ctx, std::string_view old, const std::string& stream) {
  auto r = run(ctx, stream, {}, {"fast-import", "--quiet", "--done"});
  if (!r) return std::unexpected(r.error());
  std::string made(base::TrimSpace(*r));
  if (made.size() != 40 && made.size() != 64) {
    auto now = head(ctx);
    if (!now) return std::unexpected(now.error());
    made = *now;
  }
  if (made.empty() || made == old) return base::Fail("git fast-import wrote no commit");
  return made;
}

int64_t Repo::count(const base::Context& ctx) const {
  auto out = run(ctx, std::nullopt, {}, {"rev-list", "--count", "refs/heads/main"});
  if (!out) return 0;
  int64_t n = 0;
  for (char c : base::TrimSpace(*out)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

void Repo::noteHead(const base::Context& ctx, std::string_view id) {
  if (id.empty() || id == status_.Head) return;
  status_.Head = std::string(id);
  status_.Commits = count(ctx);
  if (!remote_.URL.empty() && id != remote_.Pushed) push_due_ = true;
  auto out = run(ctx, std::nullopt, {}, {"log", "-1", "--format=%ct", std::string(id)});
  if (!out) return;
  int64_t secs = 0;
  auto text = base::TrimSpace(*out);
  if (text.empty()) return;
  for (char c : text) {
    if (c < '0' || c > '9') return;
    secs = secs * 10 + (c - '0');
  }
  status_.LastCommit = absl::FromUnixSeconds(secs);
}

void Repo::refreshStatus(const base::Context& ctx) {
  auto h = head(ctx);
  std::lock_guard lock(mu_);
  status_.OK = true;
  status_.At = now_();
  status_.Error.clear();
  noteHead(ctx, h ? *h : "");
  writeStatus();
}

void Repo::writeStatus() {
  std::string path = StatusPath(dir_);
  if (auto st = fsutil::WriteJSON(path, status_, 0640); !st) {
    logger_->Warn("cannot write the configuration history status", {{"path", path}, {"err", st.error()}});
  }
}

}  // namespace orvanel::confgit
