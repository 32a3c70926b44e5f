// The pieces of the version orders and scores, for the package's own tests.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvanel::vuln {

bool isDistro(std::string_view ecosystem);
int compareSemver(std::string_view a, std::string_view b);
int compareIdent(std::string_view a, std::string_view b);

int compareDpkg(std::string_view a, std::string_view b);
struct DpkgVersion {
  int64_t epoch = 0;
  std::string_view upstream;
  std::string_view revision;
};
DpkgVersion splitDpkg(std::string_view v);
int dpkgPart(std::string_view a, std::string_view b);
int dpkgOrder(std::string_view s, size_t i);
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

template <typename T>
int cmpInt(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

double roundUp(double x);

}  // namespace orvanel::vuln
