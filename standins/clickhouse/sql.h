// Just enough of ClickHouse's SQL to route a statement: its kind, the settings
// it names, the tables it reads that only the server knows, and the few
// statements the stand-in answers itself (accounts, KILL, SET, USE).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanel::chstandin::sql {

enum class TokenKind { kWord, kQuotedName, kString, kNumber, kPunct, kEnd };

struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string_view text;  // as written, quotes included
  size_t pos = 0;         // offset in the statement

  bool Is(std::string_view word) const;  // a keyword, case-insensitive
  bool IsPunct(char c) const {
    return kind == TokenKind::kPunct && text.size() == 1 && text[0] == c;
  }
  // A name: a bare word or a `quoted` / "quoted" name, unquoted.
  std::optional<std::string> Name() const;
};

// Splits a statement into tokens, skipping blanks and comments. An unclosed
// quote or comment ends the stream with a kEnd token at its start.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}
  Token Next();
  size_t Position() const { return pos_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

std::vector<Token> Tokenize(std::string_view text);

// The value of a '...' string literal, escapes undone; nullopt for other tokens.
std::optional<std::string> StringValue(const Token& t);
// A ClickHouse string literal for any text.
std::string Quote(std::string_view text);
// A value as TabSeparated escapes it (the HTTP interface's query parameters, TSV cells), as it is.
std::string UnescapeTabSeparated(std::string_view s);
// A `quoted` name.
std::string QuoteName(std::string_view name);

struct Shape {
  std::string kind;        // first keyword, upper-case ("SELECT", "INSERT", ...)
  bool read_only = false;  // SELECT, WITH, SHOW, DESCRIBE, EXISTS, EXPLAIN, a parenthesised query
  bool multi = false;      // a second statement after ";"
  // Where an insert's inline data begins, as ClickHouse's parser has it:
  // after FORMAT name and its line feed, or right after VALUES; npos if none.
  // Everything from there on is data, never SQL.
  size_t data_at = std::string_view::npos;
  size_t format_at = std::string_view::npos;    // the FORMAT / VALUES keyword
  size_t settings_at = std::string_view::npos;  // an insert's SETTINGS before it
  std::string data_format;                      // "Values" after VALUES
  bool excess_semicolon = false;                // "FORMAT name;" before the data
  // name = value pairs of every SETTINGS clause, values unquoted.
  std::vector<std::pair<std::string, std::string>> settings;
  // INSERT INTO [db.]table: the target.
  std::string insert_database;
  std::string insert_table;
  // A read's FROM / JOIN db.table databases other than system, once each:
  // what its SELECT grant is checked on instead of the session's database.
  std::vector<std::string> read_databases;
};

Shape Inspect(std::string_view statement);

// ClickHouse's query parameters: each {name:Type} in statement[0, end),
// outside strings and comments, becomes the value of param_name among params
// as a literal of that type (an Identifier as a quoted name). Gives the name
// of a placeholder that has no value, or nothing.
std::optional<std::string> SubstituteParameters(std::string& statement, size_t end,
                                                const std::vector<std::pair<std::string, std::string>>& params);

// A CREATE DICTIONARY whose source is a local CLICKHOUSE(...) (no HOST or
// PORT) with USER '<u>' PASSWORD '<p>': when signed_in(u, p) holds, the pair
// becomes USER 'default' PASSWORD '', the embedded engine's one account, as
// a server signs its own accounts in to a local source. Strings and comments
// are never read as keywords. A source with neither USER nor PASSWORD signs
// in as default with an empty password: left as it is when that holds, else
// its QUERY fails to load with 516 AUTHENTICATION_FAILED, as on a server
// whose default account is locked. Gives whether it changed the statement.
bool MapDictionarySignIn(std::string& statement,
                         const std::function<bool(std::string_view user, std::string_view password)>& signed_in);

// The same, told which databases the source reads (a QUERY's FROM and JOIN
// names, DB, else current): an account that signs in without SELECT on one of
// them gets the pair of default and a source that fails to load with 497
// ACCESS_DENIED and the text denied gives, as a server's grant check does.
enum class SourceSignIn { kNotOurs, kOurs, kDenied };
struct SignInAnswer {
  SourceSignIn kind = SourceSignIn::kNotOurs;
  std::string denied;  // kDenied: ClickHouse's message
};
bool MapDictionarySignIn(
    std::string& statement, std::string_view current_db,
    const std::function<SignInAnswer(std::string_view user, std::string_view password,
                                     const std::vector<std::string>& databases)>& sign_in);

// Whether a read names no table but the engine's own system tables and
// generators such as numbers(): each FROM and JOIN is followed by
// system.<name>, such a function or (EXPLAIN AST|SYNTAX ...), which reads
// nothing, and no IN names a table. Such a read selects
// no marks. Anything else (a CTE's name, a comma join, EXTRACT(... FROM x))
// counts as reading a table.
bool ReadsOnlySystemTables(const std::vector<Token>& tokens);

// Replaces every reference to the table db.name (outside strings and
// comments, and before any inline data) with `replacement`.
std::string ReplaceTable(std::string_view statement, std::string_view db, std::string_view name,
                         std::string_view replacement, size_t data_at);

}  // namespace orvanel::chstandin::sql
