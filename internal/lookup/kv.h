// Key-value lookups: tables with a unique `_key` column whose rows are read
// and written one at a time. The operations are methods of Store (store.h);
// this names the key rules.
#pragma once

#include <string_view>

namespace orvanel::lookup {

inline constexpr std::string_view kKeyField = "_key";
inline constexpr size_t kMaxKeyBytes = 200;

}  // namespace orvanel::lookup
