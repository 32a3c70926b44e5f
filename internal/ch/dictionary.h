// The sign-in part of every dictionary the engine makes over a local
// CLICKHOUSE(...) source (GeoIP, threat intelligence, baselines): the
// read-only search account, never the engine's write account, whose password
// would otherwise sit in every dictionary's statement and in the query log.
//
//   "SOURCE(CLICKHOUSE(QUERY '...'" + ch::DictionarySignIn(search) + "))"
#pragma once

#include <string>
#include <string_view>

#include "internal/ch/client.h"

namespace orvanel::ch {

// " USER '<user>' PASSWORD '<password>'" of the search account; empty when
// there is none (search null or without a user name): the local source then
// signs in as ClickHouse's default account.
std::string DictionarySignIn(const Client* search);

// A ClickHouse string literal: backslashes doubled, single quotes escaped.
std::string Literal(std::string_view s);

}  // namespace orvanel::ch
