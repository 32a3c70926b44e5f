// The expression evaluator: the value of one eval expression over one row.
// Expressions are weakly typed: operands are converted with Truth, ToNumber
// and ToString, and an operand without the kind an operator needs gives the
// absent value, not an error. Every number is a 64-bit float; comparisons
// give booleans, which the eval step stores as 1 or 0.
//
//   evaluator ev(&env, &row);
//   base::Result<Value> v = ev.eval(*expr);
//
// A chain of binary operations (a OR b OR c ..., as the planner builds from
// subsearch rows) is walked link by link, so its length costs no stack.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "internal/base/error.h"
#include "internal/exec/step.h"
#include "internal/exec/value.h"
#include "internal/spl/ast.h"

namespace orvanel::exec {

// An operand as an operator reads it: the row's value itself where its
// expression form is the value as stored, else a value made for it. The
// row must outlive it and stay unchanged.
class Operand {
 public:
  Operand() = default;
  Operand(Value made) : made_(std::move(made)) {}
  static Operand Stored(const Value& v) {
    Operand o;
    o.at_ = &v;
    return o;
  }

  const Value& operator*() const { return at_ ? *at_ : made_; }
  const Value* operator->() const { return at_ ? at_ : &made_; }
  // The value to keep: a copy only where it is the row's.
  Value Keep() && { return at_ ? Value(*at_) : std::move(made_); }

 private:
  const Value* at_ = nullptr;
  Value made_;
};

class evaluator {
 public:
  evaluator(const Env* env, const Row* row) : env(env), row(row) {}

  base::Result<Value> eval(const spl::Expr* e);
  base::Result<Value> eval(const spl::Expr& e) { return eval(&e); }
  // As eval, but a field is read where it lies, without a copy.
  base::Result<Operand> operand(const spl::Expr* e);

  // The function call (the functions live with their own file).
  base::Result<Value> call(const spl::Call& c);
  // Checks the number of arguments (max -1: no upper bound) and evaluates
  // them all, left to right.
  base::Result<std::vector<Value>> args(const spl::Call& c, int min, int max);
  // As args, with field arguments read where they lie.
  base::Result<std::vector<Operand>> operands(const spl::Call& c, int min, int max);

  // Binds a name for mvfilter; bound names hide the row's fields.
  void Bind(std::string_view name, Value v);
  void Unbind(std::string_view name);

  // Texts an operator makes: from the step's pool when it gives one.
  Value Text(std::string_view s) const { return texts ? texts->Make(s) : Value(s); }

  const Env* env;
  const Row* row;
  std::unique_ptr<absl::flat_hash_map<std::string, Value>> bound;
  // Set by a step that keeps what it evaluates (eval): its results share blocks.
  ch::TextPool* texts = nullptr;

 private:
  base::Result<Value> binary(const spl::Binary& b);
  Operand field(std::string_view name) const;
};

// A row value in expression form: integers and times as floats (times in
// seconds with millisecond precision), lists as lists of texts, objects as
// their Format text.
Value fieldValue(const Value& v);

// The order of two values for the comparison operators: -1, 0 or 1, or
// nullopt when they cannot be ordered. textual: one side was written as a
// quoted literal, so both compare as texts.
std::optional<int> compareValues(const Value& a, const Value& b, bool textual);

// SQL LIKE: % any run, _ one character, \ quotes the next; whole text,
// case-sensitive.
bool sqlLike(std::string_view text, std::string_view pattern);

// The text of an argument that must be written as a literal: a string's
// value, a number as written.
base::Result<std::string> constString(std::string_view func, const spl::Expr* node);

// f of the value's number; absent unless a number, absent when not finite.
Value num1(const Value& v, double (*f)(double));

}  // namespace orvanel::exec
