// The one shape of a health finding: a Report is an ordered list of named
// rows, each with a status ("ok", "warn", "fail", "skip"), a message and an
// optional fix, shown as aligned text for a terminal or as a JSON array.
// The package knows nothing of what is checked.
//
//   health::Report r;
//   r.Add("time", health::kWarn, "clock is not synchronized", "timedatectl set-ntp true");
//   r.Print(std::cout);
//   if (r.Failed()) ...
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/json.h"

namespace orvanel::health {

using Status = std::string;

inline constexpr std::string_view kOK = "ok";
inline constexpr std::string_view kWarn = "warn";
inline constexpr std::string_view kFail = "fail";
inline constexpr std::string_view kSkip = "skip";

struct Check {
  std::string Name;
  std::string Status;  // one of kOK, kWarn, kFail, kSkip
  std::string Message;
  std::string Fix;  // may be empty
};
ORV_JSON(Check, F("name", &Check::Name), F("status", &Check::Status), F("message", &Check::Message),
         F("fix", &Check::Fix, kOmitEmpty))

struct Counts {
  int ok = 0;
  int warn = 0;
  int fail = 0;
};

struct Report {
  std::vector<Check> rows;

  void Add(std::string_view name, std::string_view status, std::string_view message, std::string_view fix = {});
  bool Failed() const;
  bool Warned() const;
  // "skip" rows, and rows of any other status, count in none of the three.
  Counts Count() const;
  void Print(std::ostream& out) const;
  // A JSON array indented by two spaces, <, > and & escaped, and a newline.
  base::Status JSON(std::ostream& out) const;
  std::string JSONText() const;
};

// The overall state: "fail", else "warn", else "ok"; skips never raise it.
std::string_view Worst(const Report& r);

}  // namespace orvanel::health
