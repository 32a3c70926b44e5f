// The eval functions, chosen by exact name.
#include "internal/exec/eval.h"

namespace orvanel::exec {

base::Result<Value> evaluator::call(const spl::Call& c) {
  return base::Failf("the eval function {}() is not supported yet", c.Func);
}

}  // namespace orvanel::exec
