/*
 * Reads the places from the syntax tree without evaluating anything: a single minus over a number
 * literal is peeled off, the literal's text is parsed as an integer, and the sign returns before
 * the range check.
 */
#include "internal/spl/round.h"

#include "internal/spl/parser_internal.h"

namespace orvanel::spl {

base::Result<int> RoundPlaces(const Expr& e) {
  const Expr* x = &e;
  bool neg = false;
  if (auto* u = x->As<Unary>(); u && u->Op == "-" && u->X && u->X->As<NumLit>()) {
    neg = true;
    x = u->X.get();
  }
  int64_t n;
  bool ok = false;
  if (auto* num = x->As<NumLit>()) {
    ok = ParseInt64(num->Text, &n);
  } else if (auto* s = x->As<StrLit>()) {
    ok = ParseInt64(s->Value, &n);
  }
  if (ok && neg) n = -n;
  if (!ok || n < -15 || n > 15) {
    return base::Fail("round(): the number of places is a whole number from -15 to 15");
  }
  return static_cast<int>(n);
}

}  // namespace orvanel::spl
