// Release failure explanations: every release failure an operator sees (at
// the shell, on the upgrade page, in the update notice) passes through
// Explain, which adds what was left as it was and what to do next. Also the
// records of a wrong checksum and of too little room, and the free-space
// rule a fetch or stage applies before it writes anything.
//
//   if (auto st = release::CheckRoom(fsutil::DiskFree, dir, size); !st) return Fail(release::Explain(st.error()));
//   auto m = client.Manifest(ctx, "latest");
//   if (!m) show(release::Explain(m.error()).message());
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "internal/base/error.h"

namespace orvanel::release {

// An explained error: the error's own kinds and details, its text followed
// by what was left and what to do.
struct Explained : base::Detail {
  std::string Err;  // the text of the error explained
  std::string Left;
  std::string Do;
};

// A file whose SHA-256 is not the one its signed manifest gives.
struct ChecksumError : base::Detail {
  std::string Version, Name, Got, Want;
  std::string message() const;
};
// Too little free space where a release is staged.
struct SpaceError : base::Detail {
  std::string Dir;
  int64_t Free = 0, Need = 0;
  std::string message() const;
};

// The error with its Explained detail; an error already explained, or one
// no row recognises, as it was.
base::Error Explain(const base::Error& err);

// "1023 B", "1.5 KiB", "5.0 GiB".
std::string human(int64_t n);
// The free space staging a file of that size needs: twice it and 64 MiB (a
// size of 0 or less counts as 200 MiB).
int64_t RoomFor(int64_t size);
// SpaceError when free (absent: no check) reports less than RoomFor(size);
// a failing free lets the stage go on.
using FreeSpace = std::function<base::Result<std::pair<int64_t, int64_t>>(const std::string&)>;
base::Status CheckRoom(const FreeSpace& free, const std::string& dir, int64_t size);

}  // namespace orvanel::release
