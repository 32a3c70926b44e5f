// Search macros: named pieces of query text that searches call between
// backticks, `name` or `name(a, b)`, kept in the state document macros.json.
//
//   macro::Store macros(state);
//   macro::Macro m{.Name = "src", .Args = {"i", "s"},
//                  .Definition = "index=$i$ sourcetype=$s$"};
//   macro::PutResult put;
//   if (auto st = macros.Put("alice", base::ZeroTime(), m, &put); !st) ...
//   auto q = macros.Expand("`src(main, syslog)` error");  // index=main sourcetype=syslog error
//   macros.InstallExpander();              // every spl::Parse now expands through it
//
// A macro is known by its identity: its name, or "name(N)" with N arguments,
// so src and src(2) are two macros. Every store operation reads the document
// afresh; writes are read-modify-write against the version that was read, so
// the engine, the command line and the engines of a cluster keep each other's
// changes.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/clock.h>
#include <absl/time/time.h>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/json/json.h"

namespace orvanel::state {
class Store;
}

namespace orvanel::macro {

// An input error (answered as a 400); its message is the one sentence.
inline constexpr base::Kind kErrValidation{"invalid", "invalid macro", base::Category::kValidation};
inline constexpr base::Kind kErrNoSuchMacro{"no_such_macro", "no such macro", base::Category::kNotFound};
inline constexpr base::Kind kErrMacroChanged{
    "macro_changed", "the macro changed since it was loaded; reload and try again", base::Category::kConflict};

inline constexpr int kMaxMacros = 1000;
inline constexpr int kMaxArgs = 10;
inline constexpr size_t kMaxDefinitionBytes = 20000;
inline constexpr size_t kMaxDescriptionBytes = 2000;
// Calls nest at most this deep.
inline constexpr size_t kMaxNesting = 10;

inline constexpr std::string_view kDocument = "macros.json";

struct Macro {
  std::string Name;               // lower case
  std::vector<std::string> Args;  // argument names in call order
  std::string Definition;         // refers to argument a as $a$
  std::string Description;
  absl::Time CreatedAt = base::ZeroTime();  // UTC, milliseconds
  absl::Time UpdatedAt = base::ZeroTime();  // also the version a writer names
  std::string UpdatedBy;

  // The name, or "name(N)" for N arguments.
  std::string ID() const;
  // Normalises in place (name and argument names trimmed and lower-cased,
  // texts trimmed) and checks; the first failure is a kErrValidation error.
  base::Status Validate();

  friend bool operator==(const Macro&, const Macro&) = default;
};

// The document's and the API's form; empty args, description and updated_by
// are left out.
ORV_JSON(Macro, F("name", &Macro::Name), F("args", &Macro::Args, kOmitEmpty),
         F("definition", &Macro::Definition), F("description", &Macro::Description, kOmitEmpty),
         F("created_at", &Macro::CreatedAt), F("updated_at", &Macro::UpdatedAt),
         F("updated_by", &Macro::UpdatedBy, kOmitEmpty))

// A validation failure with the given sentence.
base::Error ValidationError(std::string msg);

// ---- expansion ----

// Replaces every macro call in text by its definition, arguments put in and
// nested calls expanded, so that the result is at most max_bytes long (the
// query language's limit, spl::MaxQueryBytes, when 0 or less). A text without
// a backtick comes back unchanged. For a repeated identity in macros the later
// one wins.
base::Result<std::string> Expand(std::string_view text, std::span<const Macro> macros,
                                 int64_t max_bytes = 0);

// The identities of the calls written in text itself, each once, in order of
// first appearance; empty when its backticks do not pair. Calls that do not
// parse are skipped.
std::vector<std::string> References(std::string_view text);

// ---- store ----

struct PutResult {
  Macro stored;  // as written; given back also when the write failed
  bool created = false;
};

class Store {
 public:
  explicit Store(state::Store& st) : st_(st) {}

  // The clock that stamps changes.
  std::function<absl::Time()> Now = [] { return absl::Now(); };

  // Every macro, sorted by identity.
  base::Result<std::vector<Macro>> List();
  // kErrNoSuchMacro unless a macro has exactly that identity.
  base::Result<Macro> Get(std::string_view id);
  // Creates or replaces the macro with m's identity. A non-zero expected time
  // must equal the stored UpdatedAt (else kErrMacroChanged). *out is filled as
  // far as the operation got, also on failure.
  base::Status Put(std::string_view actor, absl::Time expected, const Macro& m, PutResult* out);
  base::Status Delete(std::string_view id);
  // Writes exactly this list (restores of the configuration history); nothing
  // is written when a macro fails to validate or an identity repeats.
  base::Status Replace(std::vector<Macro> macros, std::string_view actor);
  // Expand over the stored macros; without a backtick the store is not read.
  base::Result<std::string> Expand(std::string_view text);
  // Makes this store the query language's macro expander (spl::Expand, and so
  // every parse); the store must outlive the installation. Uninstall with
  // spl::SetMacroExpander(nullptr).
  void InstallExpander();

 private:
  base::Result<std::vector<Macro>> load();
  absl::Time Stamp();

  state::Store& st_;
  std::mutex mu_;  // serialises this process's reads and writes of the document
};

}  // namespace orvanel::macro
