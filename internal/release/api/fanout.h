// A body copied into a file and a digest at once: while the request's
// thread reads the next piece, one thread writes the last to the file and
// another hashes it, over a few pieces of fixed size (all the memory an
// upload holds, whatever its length).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvanel::release::api {

class fanOut {
 public:
  // Each sink takes every piece in order; one that returns false stops the
  // copy (the next Put says so) and is given no more.
  using Sink = std::function<bool(std::string_view piece)>;
  fanOut(std::vector<Sink> sinks, size_t pieces, size_t piece_size);
  ~fanOut();  // Finish
  fanOut(const fanOut&) = delete;
  fanOut& operator=(const fanOut&) = delete;

  // A free piece to read into (waits for one); nullptr once a sink stopped.
  std::string* Take();
  // Hands the first n bytes of the piece Take gave to every sink.
  void Put(std::string* piece, size_t n);
  // Waits until every sink has had every piece; false when one stopped.
  bool Finish();

 private:
  struct queued {
    std::string* piece;
    size_t n;
  };
  void run(size_t i);

  std::vector<Sink> sinks_;
  std::vector<std::string> pieces_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string*> free_;            // guarded by mu_
  std::vector<std::deque<queued>> queues_;    // guarded by mu_; one per sink
  std::vector<int> users_;                    // guarded by mu_; sinks holding each piece
  bool stopped_ = false;                      // guarded by mu_
  bool done_ = false;                         // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace orvanel::release::api
