// The source clause of every dictionary the engine makes over a local
// CLICKHOUSE(...) source (GeoIP, threat intelligence), whatever made it (a
// search, a build, a command, the start-up tidy): it signs in as the
// read-only search account when the engine has one, so the write account's
// password stays out of the statements and the query log; else as the
// engine's own account, since a source that names none signs in as
// ClickHouse's `default`, which a real install refuses.
// dictionary_test.cpp fails on a source clause written anywhere else.
//
//   ch::DictionarySource("SELECT ...", search, &engine)  // SOURCE(CLICKHOUSE(QUERY '...' USER ...))
#pragma once

#include <string>
#include <string_view>

#include "internal/ch/client.h"

namespace orvanel::ch {

// " USER '<user>' PASSWORD '<password>'" of the search account (search
// non-null with a user name), else of the engine's account; empty only when
// neither names a user, and the source then signs in as `default`.
std::string DictionarySignIn(const Client* search, const Client* engine);

// "SOURCE(CLICKHOUSE(QUERY '<query>'" + DictionarySignIn(search, engine) + "))".
std::string DictionarySource(std::string_view query, const Client* search, const Client* engine);

// A ClickHouse string literal: backslashes doubled, single quotes escaped,
// line feeds written \n.
std::string Literal(std::string_view s);

}  // namespace orvanel::ch
