// The command-line flag parser every command uses, with the behaviour and the
// texts of Go's flag package: "-name value", "--name=value", boolean flags
// without a value, "-h"/"-help" printing the flag list, and errors printed with
// the flag list before they are returned.
//
//   FlagSet fs("store migrate");
//   auto* dry = fs.Bool("dry-run", false, "only show what would change");
//   auto* root = fs.String("root", "/", "install `root` directory");
//   if (auto st = fs.Parse(args); !st) return st;   // kErrHelp after -h
//   fs.Args();                                      // what follows the flags
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orvanel::cmd {

// What Parse returns after it printed the flag list for -h or -help.
inline constexpr base::Kind kErrHelp{"flag_help", "flag: help requested"};

// A flag's value: its text form, how it is set from text, and what kind of
// value it names in the flag list.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual std::string String() const = 0;
  // The error's message follows "invalid value %q for flag -%s: ".
  virtual base::Status Set(std::string_view text) = 0;
  virtual bool IsBool() const { return false; }
  // "int", "string", "duration", ... or "" (booleans); "value" for others.
  virtual std::string_view TypeName() const { return "value"; }
};

struct Flag {
  std::string name;
  std::string usage;
  std::unique_ptr<FlagValue> value;
  std::string def_value;  // the value's text when defined
  // What the flag list shows as the default instead of def_value (a DSN with
  // its password hidden; empty shows none), when set.
  std::optional<std::string> shown_default;
};

class FlagSet {
 public:
  using Output = std::function<void(std::string_view)>;

  // out defaults to standard error.
  explicit FlagSet(std::string name, Output out = nullptr);

  bool* Bool(std::string name, bool def, std::string usage);
  std::string* String(std::string name, std::string def, std::string usage);
  int64_t* Int(std::string name, int64_t def, std::string usage);
  int64_t* Int64(std::string name, int64_t def, std::string usage);
  uint64_t* Uint(std::string name, uint64_t def, std::string usage);
  double* Float64(std::string name, double def, std::string usage);
  std::chrono::nanoseconds* Duration(std::string name, std::chrono::nanoseconds def, std::string usage);
  // A flag that calls fn with each value given (repeatable flags).
  void Func(std::string name, std::string usage, std::function<base::Status(std::string_view)> fn);
  // Defining the same name twice is a programming fault (throws).
  void Var(std::unique_ptr<FlagValue> value, std::string name, std::string usage);

  // Parses flags up to the first non-flag argument or "--". Errors are printed
  // with the flag list on the output and returned.
  base::Status Parse(const std::vector<std::string>& args);
  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // The flag list shows text as the flag's default in place of its value
  // (a secret's hiding); "" shows no default. Unknown names are a programming
  // fault (throws).
  void ShowDefault(std::string_view name, std::string text);

  const Flag* Lookup(std::string_view name) const;
  // Whether the flag was set by Parse.
  bool IsSet(std::string_view name) const;
  const std::string& name() const { return name_; }

  // "Usage of <name>:" and every flag's line.
  void PrintUsage() const;
  std::string Defaults() const;

 private:
  base::Status Fail(std::string message);
  base::Result<bool> ParseOne();

  std::string name_;
  Output out_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, bool, std::less<>> actual_;
  std::vector<std::string> args_;
  // Storage of the values handed out by Bool, String, ...
  std::deque<bool> bools_;
  std::deque<std::string> strings_;
  std::deque<int64_t> ints_;
  std::deque<uint64_t> uints_;
  std::deque<double> floats_;
  std::deque<std::chrono::nanoseconds> durations_;
};

}  // namespace orvanel::cmd
