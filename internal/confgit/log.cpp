#include "internal/confgit/log.h"

#include <fmt/format.h>

#include "internal/confgit/repo.h"

namespace orvanel::confgit {

namespace {

std::vector<std::string_view> splitN(std::string_view s, char sep, size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  out.push_back(s);
  return out;
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

base::Status checkPath(std::string_view path) {
  if (path.empty()) return base::kOk;
  if (path.starts_with("-") || path.starts_with("/") || path.find("..") != std::string_view::npos ||
      path.find_first_of(" \t\r\n\\") != std::string_view::npos) {
    return base::Fail("path must be a repository path such as dashboards/ or inputs/syslog.json");
  }
  return base::kOk;
}

std::vector<Entry> parseLog(std::string_view out) {
  std::vector<Entry> entries;
  for (auto piece : splitN(out, '\x1e', std::string_view::npos)) {
    auto parts = splitN(piece, '\x1f', 7);
    if (parts.size() < 7) continue;
    Entry e;
    e.SHA = std::string(parts[0]);
    e.Short = std::string(parts[1]);
    if (auto t = base::ParseRFC3339(parts[2])) e.At = *t;
    e.Author = std::string(parts[3]);
    e.Subject = std::string(parts[4]);
    e.Body = std::string(base::TrimSpace(parts[5]));
    for (auto line : lines(e.Body)) {
      if (line.starts_with("Request-Id: ")) {
        e.RequestID = std::string(line.substr(12));
      } else if (line.starts_with("Via: ")) {
        e.Via = std::string(line.substr(5));
      }
    }
    for (auto line : lines(base::TrimSpace(parts[6]))) {
      size_t tab = line.find('\t');
      if (tab == std::string_view::npos || tab == 0) continue;
      e.Files.push_back({std::string(line.substr(0, 1)), std::string(line.substr(tab + 1))});
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

base::Result<std::vector<Entry>> Repo::Log(const base::Context& ctx, int n, std::string_view path) const {
  if (!Available()) return base::Fail(unavailable_);
  if (auto st = checkPath(path); !st) return std::unexpected(st.error());
  auto h = head(ctx);
  if (!h) return std::unexpected(h.error());
  if (h->empty()) return std::vector<Entry>{};
  if (n <= 0) n = kDefaultLog;
  if (n > kMaxLog) n = kMaxLog;
  std::vector<std::string> args = {"log",           "--format=%x1e%H%x1f%h%x1f%aI%x1f%an%x1f%s%x1f%b%x1f",
                                   "--name-status", "--no-renames",
                                   "-n",            std::to_string(n),
                                   "refs/heads/main"};
  if (!path.empty()) args.insert(args.end(), {"--", std::string(path)});
  auto out = run(ctx, std::nullopt, {}, std::move(args));
  if (!out) return std::unexpected(out.error());
  return parseLog(*out);
}

base::Result<std::string> Repo::Resolve(const base::Context& ctx, std::string_view ref) const {
  if (ref.empty() || ref.starts_with("-") || ref.find_first_of(" \t\r\n") != std::string_view::npos) {
    return base::Failf("{} is not a commit", base::Quote(ref));
  }
  std::string name(ref);
  if (name == "HEAD" || name.starts_with("HEAD~") || name.starts_with("HEAD^")) name = "main" + name.substr(4);
  auto out = run(ctx, std::nullopt, {}, {"rev-parse", "--verify", "--quiet", "--end-of-options", name + "^{commit}"});
  std::string hash = out ? std::string(base::TrimSpace(*out)) : "";
  if (hash.empty()) return base::Failf("{} is not a commit in the configuration history", base::Quote(ref));
  return hash;
}

base::Result<std::string> Repo::Diff(const base::Context& ctx, std::string_view from, std::string_view to,
                                     std::string_view path) const {
  if (!Available()) return base::Fail(unavailable_);
  if (auto st = checkPath(path); !st) return std::unexpected(st.error());
  auto a = Resolve(ctx, from);
  if (!a) return std::unexpected(a.error());
  std::vector<std::string> args;
  if (!to.empty()) {
    auto b = Resolve(ctx, to);
    if (!b) return std::unexpected(b.error());
    args = {"diff", "--no-renames", "--no-color", *a, *b};
  } else {
    args = {"show", "--format=", "--no-renames", "--no-color", *a};
  }
  if (!path.empty()) args.insert(args.end(), {"--", std::string(path)});
  auto out = run(ctx, std::nullopt, {}, std::move(args), kMaxDiff);
  if (!out) {
    if (auto* ge = gitErrorOf(out.error()); ge && ge->over) {
      return base::Fail("the difference is larger than 32 MiB; narrow it with path");
    }
    return std::unexpected(out.error());
  }
  return std::move(*out);
}

}  // namespace orvanel::confgit
