// The source clause of every dictionary the engine makes over a local
// CLICKHOUSE(...) source (GeoIP, threat intelligence), whatever made it (a
// search, a build, a command, the start-up tidy): it signs in as the
// read-only search account, never the engine's write account, whose password
// would otherwise sit in every dictionary's statement and in the query log.
// dictionary_test.cpp fails on a source clause written anywhere else.
//
//   ch::DictionarySource("SELECT ...", search)  // SOURCE(CLICKHOUSE(QUERY '...' USER ...))
#pragma once

#include <string>
#include <string_view>

#include "internal/ch/client.h"

namespace orvanel::ch {

// " USER '<user>' PASSWORD '<password>'" of the search account; empty when
// there is none (search null or without a user name): the local source then
// signs in as ClickHouse's default account.
std::string DictionarySignIn(const Client* search);

// "SOURCE(CLICKHOUSE(QUERY '<query>'" + DictionarySignIn(search) + "))".
std::string DictionarySource(std::string_view query, const Client* search);

// A ClickHouse string literal: backslashes doubled, single quotes escaped,
// line feeds written \n.
std::string Literal(std::string_view s);

}  // namespace orvanel::ch
