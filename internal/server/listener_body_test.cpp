#include "internal/server/listener.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/server/listener_fixture_test.h"
#include "internal/server/testutil_test.h"
#include "internal/testutil/testutil.h"

namespace orvanel::server {
namespace {

using namespace std::chrono_literals;
using testing::Dial;
using testing::Get;
using testing::ReadResponse;
using testing::ReadUntilClose;
using testing::SendAll;
using testing::Running;

TEST(Listener, HeadAndBodies) {
  HTTPServerOptions o;
  o.handler = [](ResponseWriter& w, Request& r) {
    if (r.method == "POST") {
      auto body = r.ReadBody(16);
      if (!body) {
        w.WriteHeader(413);
        (void)w.Write(body.error().message());
        return;
      }
      (void)w.Write("got " + *body);
      return;
    }
    (void)w.Write("twelve bytes");
  };
  Running s(o);
  int fd = Dial(s.addr);
  SendAll(fd, "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = ReadResponse(fd, testutil::kWait, true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "12");
  // The same connection serves the next request: no body was sent for HEAD.
  SendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde");
  EXPECT_EQ(ReadResponse(fd).body, "got abcde");
  SendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'z'));
  auto big = ReadResponse(fd);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "http: request body too large");
  ::close(fd);
}

TEST(Listener, ContinueBeforeTheBody) {
  HTTPServerOptions o;
  o.handler = [](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(1024);
    (void)w.Write(body ? *body : "failed");
  };
  Running s(o);
  int fd = Dial(s.addr);
  SendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto cont = ReadResponse(fd, testutil::kWait, true);
  EXPECT_EQ(cont.status, 100);
  SendAll(fd, "data");
  auto r = ReadResponse(fd);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "data");
  ::close(fd);
}

// On a worker and in a later handler on the I/O thread alike.
TEST(Listener, ExtendUploadOutlivesReadTimeout) {
  HTTPServerOptions o;
  o.read_timeout = 400ms;
  o.handler = [](ResponseWriter& w, Request& r) {
    if (r.path.ends_with("/extend")) extendUpload(w);
    auto body = r.ReadBody(1 << 20);
    (void)w.Write(body ? "ok " + std::to_string(body->size()) : "failed");
  };
  o.later_request = [](const Request& r) { return r.path.starts_with("/later/"); };
  o.later_handler = [&](ResponseWriter& w, Request& r, std::shared_ptr<Later> l) {
    o.handler(w, r);
    l->Done();
  };
  Running s(o);
  for (std::string path : {"/extend", "/plain", "/later/extend", "/later/plain"}) {
    SCOPED_TRACE(path);
    int fd = Dial(s.addr);
    SendAll(fd, "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nabc");
    // The deadline runs from the accept, which a loaded machine can put off
    // for a while: the rest comes well past it.
    std::this_thread::sleep_for(1200ms);
    SendAll(fd, "def");
    auto r = ReadResponse(fd);
    if (path.ends_with("/extend")) {
      EXPECT_EQ(r.body, "ok 6");
    } else {
      EXPECT_NE(r.body, "ok 6");
    }
    ::close(fd);
  }
}

// A body that came whole but after the request's read deadline fails its
// read, and the connection ends with that answer, whichever side served it:
// what the failed read leaves must not reach the next request.
TEST(Listener, ALateBodyEndsItsConnection) {
  HTTPServerOptions o;
  o.read_timeout = 300ms;
  auto answer = [](ResponseWriter& w, Request& r, std::string_view side) {
    auto body = r.ReadBody(1 << 20);
    (void)w.Write(fmt::format("{} {}", side, body ? *body : body.error().message()));
  };
  o.handler = [&](ResponseWriter& w, Request& r) { answer(w, r, "worker"); };
  o.later_request = [](const Request& r) { return r.path == "/later"; };
  o.later_handler = [&](ResponseWriter& w, Request& r, std::shared_ptr<Later> l) {
    answer(w, r, "later");
    l->Done();
  };
  Running s(o);
  for (std::string side : {"later", "worker"}) {
    SCOPED_TRACE(side);
    int fd = Dial(s.addr);
    ASSERT_GE(fd, 0);
    SendAll(fd, "POST /" + side + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\na");
    // Well past the deadline, which runs from an accept a loaded machine can
    // put off for a while.
    std::this_thread::sleep_for(1000ms);
    SendAll(fd, "b");
    auto r = ReadResponse(fd);
    EXPECT_EQ(r.body, side + " read: i/o timeout");
    EXPECT_EQ(r.Header("Connection"), "close");
    // Nothing more is served on it.
    SendAll(fd, "POST /later HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
    bool closed = false;
    EXPECT_EQ(ReadUntilClose(fd, testutil::kWait, &closed), "");
    EXPECT_TRUE(closed) << "the connection is closed";
    ::close(fd);
  }
}

TEST(Listener, AStalledBodyClosesItsConnectionAndHoldsNoWorker) {
  // Once with stalled bodies cut soon, for the close; once with them kept
  // two minutes, for the workers: an answer that waited behind a stalled
  // body cannot come within the ten seconds the client waits for it.
  for (bool cut : {true, false}) {
    SCOPED_TRACE(cut ? "cut" : "kept");
    std::atomic<int> called{0};
    HTTPServerOptions o;
    o.workers = 2;
    o.body_gap_timeout = cut ? 300ms : 120s;
    o.handler = [&](ResponseWriter& w, Request&) {
      ++called;
      (void)w.Write("ok");
    };
    Running s(o);
    std::vector<int> stalled;
    for (int i = 0; i < 6; ++i) {
      int fd = Dial(s.addr);
      SendAll(fd, "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{");
      stalled.push_back(fd);
    }
    EXPECT_EQ(Get(s.addr, "/other").body, "ok") << "an answer waited for a stalled body";
    for (int fd : stalled) {
      if (cut) {
        bool closed = false;
        EXPECT_EQ(ReadUntilClose(fd, testutil::kWait, &closed), "") << "a stalled body is closed without an answer";
        EXPECT_TRUE(closed) << "a stalled body is closed";
      }
      ::close(fd);
    }
    EXPECT_EQ(called, 1);
  }
}

// Bodies of every framing are read before a worker takes the request: a
// client trickling one holds its connection, and the workers stay free for
// others, who are answered at once.
TEST(Listener, TrickledBodiesOfEveryFramingHoldNoWorker) {
  HTTPServerOptions o;
  o.workers = 2;
  o.body_gap_timeout = 120s;
  o.handler = [](ResponseWriter& w, Request& r) {
    if (r.method != "POST") {
      (void)w.Write("page");
      return;
    }
    auto body = r.ReadBody(r.path == "/tight" ? 1200 * 1024 : 2 << 20);
    (void)w.Write(body ? "got " + std::to_string(body->size()) + " " + body->substr(0, 8) : "failed");
  };
  Running s(o);
  struct Framing {
    std::string name, head, first, rest;
  };
  const std::vector<Framing> framings = {
      {"length", "Content-Length: 8\r\n", "user", "=ann"},
      {"chunked", "Transfer-Encoding: chunked\r\n", "4\r\nuser\r\n", "4\r\n=ann\r\n0\r\n\r\n"},
      {"continue, length", "Content-Length: 8\r\nExpect: 100-continue\r\n", "user", "=ann"},
      {"continue, chunked", "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n", "4\r\nuser\r\n",
       "4\r\n=ann\r\n0\r\n\r\n"},
  };
  std::vector<std::pair<int, const Framing*>> slow;
  for (const auto& f : framings) {
    for (int i = 0; i < 3; ++i) {
      int fd = Dial(s.addr);
      SendAll(fd, "POST /login HTTP/1.1\r\nHost: x\r\n" + f.head + "\r\n");
      if (f.head.find("100-continue") != std::string::npos) {
        EXPECT_EQ(ReadResponse(fd, testutil::kWait, true).status, 100) << f.name;
      }
      SendAll(fd, f.first);
      slow.emplace_back(fd, &f);
    }
  }
  // Answered while every trickled body is still short of its end: a worker
  // reading one would be held until the test sends the rest, or for the
  // two-minute gap, far past the ten seconds these reads wait.
  for (const auto& f : framings) {
    int fd = Dial(s.addr);
    SendAll(fd, "POST /login HTTP/1.1\r\nHost: x\r\n" + f.head + "\r\n");
    if (f.head.find("100-continue") != std::string::npos) {
      EXPECT_EQ(ReadResponse(fd, testutil::kWait, true).status, 100);
    }
    SendAll(fd, f.first + f.rest);
    EXPECT_EQ(ReadResponse(fd).body, "got 8 user=ann") << f.name << ": a request waited for trickled bodies";
    ::close(fd);
    EXPECT_EQ(Get(s.addr, "/").body, "page") << f.name << ": a request waited for trickled bodies";
  }
  for (auto [fd, f] : slow) {
    SendAll(fd, f->rest);
    EXPECT_EQ(ReadResponse(fd).body, "got 8 user=ann") << f->name;
    ::close(fd);
  }
  // A chunked body past the part read ahead reaches the handler whole, and
  // the handler's limit still holds for it.
  std::string big(1536 * 1024, 'b');
  for (auto [path, want] : {std::pair<std::string, std::string>{"/", "got 1572864 bbbbbbbb"}, {"/tight", "failed"}}) {
    int fd = Dial(s.addr);
    std::string chunks;
    for (size_t at = 0; at < big.size(); at += 100000) {
      std::string part = big.substr(at, 100000);
      chunks += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
    }
    SendAll(fd, "POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n");
    EXPECT_EQ(ReadResponse(fd).body, want);
    ::close(fd);
  }
}

// A body is read in blocks of what is coming, not 512 bytes a read: read
// whole, in pieces and chunked, ahead of the handler or by it.
TEST(Listener, BodiesComeInFewReads) {
  HTTPServerOptions o;
  o.handler = [](ResponseWriter& w, Request& r) {
    size_t got = 0;
    if (r.path == "/pieces") {
      char piece[8192];
      for (;;) {
        auto n = r.body->Read(piece, 8 << 20);
        if (!n || *n == 0) break;
        got += *n;
      }
    } else if (auto body = r.ReadBody(8 << 20)) {
      got = body->size();
    }
    (void)w.Write("got " + std::to_string(got));
  };
  Running s(o);
  auto chunked = [](const std::string& body) {
    std::string out;
    for (size_t at = 0; at < body.size(); at += 8192) {
      std::string part = body.substr(at, 8192);
      out += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
    }
    return out + "0\r\n\r\n";
  };
  struct Case {
    std::string name, path;
    size_t size;
    bool chunked;
  };
  const std::vector<Case> cases = {
      {"100 KB, length", "/", 100 * 1024, false},
      {"100 KB, chunked", "/", 100 * 1024, true},
      {"3 MB, length, read whole", "/", 3 << 20, false},
      {"3 MB, length, read in pieces", "/pieces", 3 << 20, false},
      {"3 MB, chunked, read in pieces", "/pieces", 3 << 20, true},
  };
  for (const auto& c : cases) {
    std::string body(c.size, 'e');
    std::string head = "POST " + c.path + " HTTP/1.1\r\nHost: x\r\n" +
                       (c.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                                  : fmt::format("Content-Length: {}\r\n", c.size)) +
                       "\r\n";
    uint64_t before = s.srv->Reads();
    int fd = Dial(s.addr);
    SendAll(fd, head + (c.chunked ? chunked(body) : body));
    EXPECT_EQ(ReadResponse(fd).body, "got " + std::to_string(c.size)) << c.name;
    ::close(fd);
    uint64_t reads = s.srv->Reads() - before;
    // 64 KiB a read when the bytes are there, a few more for the head and
    // for bytes the reads outran; 512 a read would be 200 for 100 KB.
    EXPECT_LE(reads, 8 + c.size / (32 * 1024)) << c.name;
  }
}

// Drawn bodies through a handler's streamed reads: either framing, sent in
// drawn segments with pauses (so a visit to the I/O thread finds part of a
// piece there and reads on for the rest), read in drawn piece sizes. The
// handler must get the bytes sent, in order, no read past its piece and
// none empty before the end.
TEST(Listener, GeneratedStreamedBodiesArriveWhole) {
  struct Draw {
    size_t size = 0, chunk = 0, segment = 0, piece = 0;
    bool chunked = false;
    int pause_every = 0;  // segments between 1 ms pauses; 0 for none
    uint64_t bytes = 0;   // the body's seed
  };
  std::atomic<size_t> piece_size{1};
  HTTPServerOptions o;
  o.handler = [&](ResponseWriter& w, Request& r) {
    std::vector<char> piece(piece_size.load());
    std::string got;
    bool over = false;
    while (r.body) {
      auto n = r.body->Read(std::span<char>(piece.data(), piece.size()), 64 << 20);
      if (!n) {
        (void)w.Write("error " + n.error().message());
        return;
      }
      if (*n == 0) break;
      over = over || *n > piece.size();
      got.append(piece.data(), *n);
    }
    (void)w.Write(fmt::format("{} {} {:x}", over ? "over" : "ok", got.size(), std::hash<std::string>{}(got)));
  };
  Running s(o);
  auto run = [&](const Draw& d) -> std::string {
    std::mt19937_64 bytes(d.bytes);
    std::string body(d.size, '\0');
    for (auto& c : body) c = static_cast<char>(bytes());
    std::string wire;
    if (d.chunked) {
      for (size_t at = 0; at < body.size(); at += d.chunk) {
        std::string_view part = std::string_view(body).substr(at, d.chunk);
        wire += fmt::format("{:x}\r\n", part.size());
        wire.append(part);
        wire += "\r\n";
      }
      wire += "0\r\n\r\n";
    } else {
      wire = body;
    }
    std::string head = "POST / HTTP/1.1\r\nHost: x\r\n" +
                       (d.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                                  : fmt::format("Content-Length: {}\r\n", d.size)) +
                       "\r\n";
    piece_size = d.piece;
    int fd = Dial(s.addr);
    SendAll(fd, head);
    int sent = 0;
    for (size_t at = 0; at < wire.size(); at += d.segment) {
      SendAll(fd, std::string_view(wire).substr(at, d.segment));
      if (d.pause_every > 0 && ++sent % d.pause_every == 0) std::this_thread::sleep_for(1ms);
    }
    auto answer = ReadResponse(fd).body;
    ::close(fd);
    std::string want = fmt::format("ok {} {:x}", body.size(), std::hash<std::string>{}(body));
    return answer == want ? "" : "got \"" + answer + "\", want \"" + want + "\"";
  };
  auto show = [](const Draw& d) {
    return fmt::format("{} bytes {} (chunks of {}), sent {} at a time{}, read {} at a time, bytes seed {}", d.size,
                       d.chunked ? "chunked" : "by length", d.chunk, d.segment,
                       d.pause_every ? fmt::format(", a pause every {}", d.pause_every) : "", d.piece, d.bytes);
  };
  auto gen = testutil::GenFromEnv(283, 12);
  std::mt19937_64 rng(gen.seed);
  auto in = [&](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); };
  for (int n = 0; gen.More(n); ++n) {
    Draw d;
    // Past the pre-read (1 MiB) most of the time: the streamed road.
    d.size = in(0, 3) == 0 ? in(0, 200000) : in((1 << 20) + 1, 3 << 20);
    d.chunked = in(0, 2) == 0;
    d.chunk = in(0, 1) ? in(1, 4096) : in(4096, 300000);
    d.segment = in(0, 1) ? in(1, 9000) : in(9000, 400000);
    d.pause_every = in(0, 2) == 0 ? 0 : static_cast<int>(in(1, 40));
    const size_t pieces[][2] = {{1, 64}, {100, 9000}, {60000, 80000}, {1 << 20, 2 << 20}};
    const auto& p = pieces[in(0, 3)];
    // No more than a few thousand reads a case: each is a hop to the I/O thread.
    d.piece = std::max(in(p[0], p[1]), d.size / 4000 + 1);
    d.bytes = rng();
    std::string why = run(d);
    if (why.empty()) continue;
    // Shrunk: the shortest body, then the fewest segments, that still fails.
    for (bool smaller = true; smaller;) {
      smaller = false;
      for (Draw t : {Draw{d.size / 2, d.chunk, d.segment, d.piece, d.chunked, d.pause_every, d.bytes},
                     Draw{d.size, d.chunk, d.segment * 2, d.piece, d.chunked, d.pause_every, d.bytes},
                     Draw{d.size, d.chunk, d.segment, d.piece, d.chunked, 0, d.bytes}}) {
        bool same = t.size == d.size && t.segment == d.segment && t.pause_every == d.pause_every;
        if (same || t.size == 0 || t.segment > 2 * t.size + 64) continue;
        t.piece = std::max(t.piece, t.size / 4000 + 1);
        if (auto w = run(t); !w.empty()) {
          d = t, why = w, smaller = true;
          break;
        }
      }
    }
    FAIL() << "seed " << gen.seed << " case " << n << ": " << show(d) << ": " << why;
  }
}

}  // namespace
}  // namespace orvanel::server
