// What the deploy tests share: a registry on a files store in a fresh
// folder, a second registry over the same folder as a second engine, and a
// clock the tests set.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/deploy/registry.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace orvanel::deploy {

struct FilesFleet {
  testutil::TempDir dir{"deploy"};
  std::shared_ptr<state::Store> store;
  std::shared_ptr<Registry> reg;
  absl::Time now = absl::FromCivil(absl::CivilSecond(2026, 3, 1, 12, 0, 0), absl::UTCTimeZone());

  FilesFleet() {
    store = Open();
    reg = Over(store);
  }
  std::shared_ptr<state::Store> Open() {
    auto st = state::OpenFiles(dir.path());
    if (!st) throw std::runtime_error(st.error().message());
    return std::shared_ptr<state::Store>(std::move(*st));
  }
  // A registry over its own store of the same folder: another engine.
  std::shared_ptr<Registry> Over(std::shared_ptr<state::Store> st) {
    auto r = Registry::New(std::move(st));
    r->Now = [this] { return now; };
    return r;
  }
  std::string Path(std::string_view doc) const { return dir / doc; }
  mode_t Mode(std::string_view doc) const {
    struct stat s {};
    if (::stat(Path(doc).c_str(), &s) != 0) return 0;
    return s.st_mode & 0777;
  }
};

inline agent::Facts HostFacts(std::string host = "web-01") {
  agent::Facts f;
  f.hostname = std::move(host);
  f.os = "linux";
  f.arch = "amd64";
  f.version = "1.4.0";
  return f;
}

inline agent::Input FileInput(std::string id, std::string index = "") {
  agent::Input in;
  in.id = std::move(id);
  in.type = "file";
  in.paths = {"/var/log/x.log"};
  in.index = std::move(index);
  return in;
}

inline std::vector<agent::Input> Inputs(std::initializer_list<const char*> ids) {
  std::vector<agent::Input> out;
  for (const char* id : ids) out.push_back(FileInput(id));
  return out;
}

// The stored bytes of a document, "" when it is missing.
inline std::string Bytes(state::Store& st, std::string_view doc) {
  auto d = st.Read(doc);
  return d ? d->data : "";
}

inline EnrollResult MustEnroll(Registry& reg, const std::string& key, agent::Facts facts = HostFacts(),
                               std::string name = "") {
  auto r = reg.Enroll({.key = key, .name = std::move(name), .facts = std::move(facts)});
  if (!r) throw std::runtime_error("enroll: " + r.error().message());
  return *r;
}

}  // namespace orvanel::deploy
