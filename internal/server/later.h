// An answer its handler finishes after it returns, so that a wait on
// something else (a reply on another socket) holds no worker thread: the
// handler asks for it, starts the wait on the connection's I/O thread and
// returns; the wait's end writes the answer and calls Done.
//
//   auto later = server::Defer(w);
//   if (!later) return answerNow(w, r);            // a writer that cannot wait
//   startWait(later->Context(), r.ctx, [later](Result res) {
//     writeJSON(later->Writer(), 200, res);
//     later->Done();
//   });
#pragma once

#include <memory>

#include "internal/server/http.h"
#include "internal/server/listener.h"

namespace orvanel::server {

// The writer and the request stay valid until Done, which may come from any
// thread, once; the request's context still ends when its client leaves.
// Dropped without Done, the answer is given up and its connection closed.
class Deferred : public Later {
 public:
  virtual ResponseWriter& Writer() = 0;
};

// A writer (or a wrapper of one) that can give its answer later.
class Deferrable {
 public:
  virtual ~Deferrable() = default;
  virtual std::shared_ptr<Deferred> DeferAnswer() = 0;
};

// The deferred answer of the handler given w; nullptr when w cannot wait (a
// test's writer, a later handler's, one that has begun to stream). A handler
// on the I/O thread may defer too: its wait must not block either.
inline std::shared_ptr<Deferred> Defer(ResponseWriter& w) {
  for (ResponseWriter* p = &w; p; p = p->Unwrap()) {
    if (auto* d = dynamic_cast<Deferrable*>(p)) return d->DeferAnswer();
  }
  return nullptr;
}

}  // namespace orvanel::server
