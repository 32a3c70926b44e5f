// The benches' collector receiver, as bench/agents/agent_sink.py without --record,
// in C++ so that the receiver costs next to nothing beside the agent it
// times: the agent routes an engine answers (enroll, check-in with a
// configuration tailing one file, event batches acknowledged at once),
// counting the events it takes and their JSON bytes; and, with --raw, a plain
// TCP sink counting what arrives. Prints its port on the first line, then one
// line "bytes N events N" every tenth of a second.
//   agent_sink --raw
//   agent_sink PATH [off|on]      (off: budgets off)
// Built by bench/agents/agent_tail.sh:
//   c++ -O2 -std=c++20 -I. -o agent_sink bench/agents/agent_sink.cpp -lfmt -lz -lpthread

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/die.h"

namespace {

std::mutex count_mu;  // bytes and events move together, as the report reads them
uint64_t total_bytes = 0;
uint64_t total_events = 0;
std::mutex out_mu;

void Count(uint64_t bytes, uint64_t events) {
  std::lock_guard lock(count_mu);
  total_bytes += bytes;
  total_events += events;
}

void Report() {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += std::chrono::milliseconds(100);
    std::this_thread::sleep_until(next);
    uint64_t b, e;
    {
      std::lock_guard lock(count_mu);
      b = total_bytes;
      e = total_events;
    }
    std::lock_guard lock(out_mu);
    std::printf("bytes %llu events %llu\n", static_cast<unsigned long long>(b),
                static_cast<unsigned long long>(e));
    std::fflush(stdout);
  }
}

// The call that failed, with its errno's words.
[[noreturn]] void Die(const char* what) { orvanel::benchfix::Die(fmt::format("{}: {}", what, std::strerror(errno))); }

// Prints the port before the reports start, so that it is the first line.
int Listen(int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) Die("bind");
  if (listen(fd, backlog) < 0) Die("listen");
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0) Die("getsockname");
  std::lock_guard lock(out_mu);
  std::printf("%u\n", ntohs(a.sin_port));
  std::fflush(stdout);
  return fd;
}

// --- JSON, written the way Python's json.dumps writes it (ensure_ascii) ---

void AppendU(std::string& out, uint32_t u) {
  char b[12];
  std::snprintf(b, sizeof b, "\\u%04x", u);
  out += b;
}

// Code points are kept as they are, lone surrogates included, so that what
// the agent sent comes back byte for byte as Python would echo it.
void AppendString(std::string& out, const std::vector<uint32_t>& cps) {
  out += '"';
  for (uint32_t c : cps) {
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
    }
    if (c >= 0x20 && c <= 0x7e) {
      out += static_cast<char>(c);
    } else if (c >= 0x10000) {
      uint32_t v = c - 0x10000;
      AppendU(out, 0xd800 | (v >> 10));
      AppendU(out, 0xdc00 | (v & 0x3ff));
    } else {
      AppendU(out, c);
    }
  }
  out += '"';
}

// UTF-8 to code points; a byte that starts no valid sequence becomes
// U+DC00+byte, as Python decodes its argv (surrogateescape).
std::vector<uint32_t> DecodeUTF8(std::string_view s) {
  std::vector<uint32_t> cps;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    int n = b < 0x80 ? 1 : (b >= 0xc2 && b <= 0xdf) ? 2 : (b >= 0xe0 && b <= 0xef) ? 3
                                                   : (b >= 0xf0 && b <= 0xf4) ? 4 : 0;
    uint32_t c = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
    bool ok = n > 0 && i + n <= s.size();
    for (int k = 1; ok && k < n; ++k) {
      auto t = static_cast<unsigned char>(s[i + k]);
      ok = (t & 0xc0) == 0x80;
      c = (c << 6) | (t & 0x3f);
    }
    if (ok && n == 3) ok = c >= 0x800 && (c < 0xd800 || c > 0xdfff);
    if (ok && n == 4) ok = c >= 0x10000 && c <= 0x10ffff;
    if (!ok) {
      cps.push_back(0xdc00 + b);
      ++i;
      continue;
    }
    cps.push_back(c);
    i += n;
  }
  return cps;
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendString(out, DecodeUTF8(s));
  return out;
}

// Just enough of a reader to find one top-level key of an object: values are
// skipped, the key's value is kept as its source text.
struct Scan {
  std::string_view s;
  size_t i = 0;
  bool bad = false;

  void Space() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  bool Eat(char c) {
    Space();
    if (i < s.size() && s[i] == c) return ++i, true;
    return false;
  }
  // A string's code points; i on its opening quote.
  std::vector<uint32_t> String() {
    std::vector<uint32_t> cps;
    if (i >= s.size() || s[i] != '"') return bad = true, cps;
    ++i;
    while (i < s.size() && s[i] != '"') {
      if (s[i] != '\\') {
        size_t j = i;
        while (j < s.size() && s[j] != '"' && s[j] != '\\') ++j;
        auto part = DecodeUTF8(s.substr(i, j - i));
        cps.insert(cps.end(), part.begin(), part.end());
        i = j;
        continue;
      }
      if (++i >= s.size()) break;
      char e = s[i++];
      switch (e) {
        case '"': cps.push_back('"'); break;
        case '\\': cps.push_back('\\'); break;
        case '/': cps.push_back('/'); break;
        case 'b': cps.push_back('\b'); break;
        case 'f': cps.push_back('\f'); break;
        case 'n': cps.push_back('\n'); break;
        case 'r': cps.push_back('\r'); break;
        case 't': cps.push_back('\t'); break;
        case 'u': {
          uint32_t c = Hex4();
          // A high surrogate followed by a low one is one character.
          if (c >= 0xd800 && c <= 0xdbff && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            size_t back = i;
            i += 2;
            uint32_t lo = Hex4();
            if (lo >= 0xdc00 && lo <= 0xdfff) {
              c = 0x10000 + ((c - 0xd800) << 10) + (lo - 0xdc00);
            } else {
              i = back;
            }
          }
          cps.push_back(c);
          break;
        }
        default: bad = true; return cps;
      }
    }
    if (i >= s.size()) return bad = true, cps;
    ++i;
    return cps;
  }
  uint32_t Hex4() {
    if (i + 4 > s.size()) return bad = true, 0;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else bad = true;
    }
    return v;
  }
  void Value(int depth = 0) {
    Space();
    if (i >= s.size() || depth > 64) return void(bad = true);
    char c = s[i];
    if (c == '"') {
      String();
    } else if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      ++i;
      if (Eat(close)) return;
      do {
        if (c == '{') {
          Space();
          String();
          if (!Eat(':')) return void(bad = true);
        }
        Value(depth + 1);
        if (bad) return;
      } while (Eat(','));
      if (!Eat(close)) bad = true;
    } else {
      size_t j = i;
      while (j < s.size() && std::strchr(",]} \t\r\n", s[j]) == nullptr) ++j;
      if (j == i) bad = true;
      i = j;
    }
  }
};

// What json.loads(body).get(key) would be, told apart as Python's truth test
// needs: absent/null/false/0/empty give "", a string gives its JSON text as
// json.dumps writes it, anything else its source text. ok is false when the
// body is not a JSON object.
std::string TopLevel(std::string_view body, std::string_view key, bool* ok) {
  Scan sc{body};
  std::string found;
  *ok = false;
  if (!sc.Eat('{')) return "";
  if (!sc.Eat('}')) {
    do {
      sc.Space();
      auto k = sc.String();
      if (sc.bad || !sc.Eat(':')) return "";
      sc.Space();
      bool match = k.size() == key.size();
      for (size_t n = 0; match && n < k.size(); ++n) match = k[n] == static_cast<unsigned char>(key[n]);
      size_t from = sc.i;
      if (match && sc.i < body.size() && body[sc.i] == '"') {
        auto v = sc.String();
        found.clear();
        if (!v.empty()) AppendString(found, v);
      } else {
        sc.Value();
        if (match) {
          std::string_view t = body.substr(from, sc.i - from);
          bool falsy = t == "null" || t == "false";
          if (!falsy && !t.empty() && t.find_first_not_of("-0.eE+") == std::string_view::npos) falsy = true;
          if (!falsy && (t.front() == '[' || t.front() == '{')) {
            // A container with only spaces inside is empty too.
            falsy = t.find_first_not_of(" \t\r\n", 1) == t.size() - 1;
          }
          found = falsy ? "" : std::string(t);
        }
      }
      if (sc.bad) return "";
    } while (sc.Eat(','));
    if (!sc.Eat('}')) return "";
  }
  sc.Space();
  if (sc.i != body.size()) return "";
  *ok = true;
  return found;
}

std::string ConfigJSON(const char* path, bool budgets_off) {
  std::string s = "{\"inputs\": [{\"id\": \"bench\", \"type\": \"file\", \"paths\": [" + Quote(path) +
                  "], \"start_at\": \"beginning\"}], \"settings\": {\"checkin_s\": 10, ";
  if (budgets_off) s += "\"cpu_percent\": 400, ";
  s += "\"events_per_s\": " + std::to_string(1ULL << 40) +
       ", \"bytes_per_s\": " + std::to_string(1ULL << 50) + "}}";
  return s;
}

std::string config_json;

// --- HTTP ---

// A worker's buffers and inflater, kept across the connections it serves so
// that a batch costs no allocation.
struct Worker {
  std::vector<char> in;  // head and body of the request being read
  std::vector<char> out = std::vector<char>(256 << 10);  // inflated, a piece at a time
  z_stream z{};
  bool z_ready = false;

  // Inflates one gzip body, which may be several members end to end; false
  // when it does not inflate.
  bool Gunzip(const char* data, size_t len, uint64_t* bytes, uint64_t* lines) {
    if (!z_ready) {
      if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return false;
      z_ready = true;
    } else {
      inflateReset(&z);
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(len);
    if (len == 0) return true;
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      int rc = inflate(&z, Z_NO_FLUSH);
      size_t got = out.size() - z.avail_out;
      *bytes += got;
      *lines += CountLines(out.data(), got);
      if (rc == Z_STREAM_END) {
        // Zero padding may follow a member, as gzip itself allows.
        while (z.avail_in > 0 && *z.next_in == 0) ++z.next_in, --z.avail_in;
        if (z.avail_in == 0) return true;
        inflateReset(&z);
        continue;
      }
      if (rc != Z_OK) return false;
      if (z.avail_in == 0 && z.avail_out != 0) return false;  // cut short
    }
  }

  static uint64_t CountLines(const char* p, size_t n) {
    uint64_t c = 0;
    const char* end = p + n;
    while (const void* q = std::memchr(p, '\n', end - p)) {
      ++c;
      p = static_cast<const char*>(q) + 1;
    }
    return c;
  }
};

bool SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += n;
  }
  return true;
}

bool Reply(int fd, int status, const char* reason, const std::string& body, bool close) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n";
  if (close) r += "Connection: close\r\n";
  r += "\r\n";
  r += body;
  return SendAll(fd, r);
}

std::string Lower(std::string_view s) {
  std::string l(s);
  for (char& c : l) c = (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
  return l;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

void Serve(Worker& w, int fd) {
  auto& in = w.in;
  size_t have = 0;  // bytes of in that hold data
  constexpr size_t kMaxHead = 64 << 10;
  for (;;) {
    // The head.
    size_t head_end = 0;
    size_t scanned = 0;
    for (;;) {
      if (have >= 4) {
        std::string_view v(in.data(), have);
        size_t at = v.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
        if (at != std::string_view::npos) {
          head_end = at + 4;
          break;
        }
        scanned = have;
      }
      if (have >= kMaxHead) {
        Reply(fd, 431, "Request Header Fields Too Large", "", true);
        return;
      }
      if (in.size() < have + (64 << 10)) in.resize(have + (64 << 10));
      ssize_t n = recv(fd, in.data() + have, in.size() - have, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      have += n;
    }
    std::string_view head(in.data(), head_end - 4);
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) {
      Reply(fd, 400, "Bad Request", "", true);
      return;
    }
    std::string method(line.substr(0, sp1));
    std::string target(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view version = line.substr(sp2 + 1);
    bool keep = version == "HTTP/1.1";
    size_t length = 0;
    bool gzip = false, chunked = false, expect = false;
    while (eol != std::string_view::npos) {
      size_t next = head.find("\r\n", eol + 2);
      std::string_view h = head.substr(eol + 2, next == std::string_view::npos ? next : next - eol - 2);
      eol = next;
      size_t colon = h.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name = Lower(Trim(h.substr(0, colon)));
      std::string_view value = Trim(h.substr(colon + 1));
      if (name == "content-length") {
        char* end = nullptr;
        std::string v(value);
        length = std::strtoull(v.c_str(), &end, 10);
        if (v.empty() || *end != '\0') {
          Reply(fd, 400, "Bad Request", "", true);
          return;
        }
      } else if (name == "content-encoding") {
        gzip = Lower(value) == "gzip";
      } else if (name == "transfer-encoding") {
        chunked = Lower(value).find("chunked") != std::string::npos;
      } else if (name == "connection") {
        std::string v = Lower(value);
        if (v == "close") keep = false;
        if (v == "keep-alive") keep = true;
      } else if (name == "expect") {
        expect = Lower(value) == "100-continue";
      }
    }
    if (chunked) {
      Reply(fd, 411, "Length Required", "", true);
      return;
    }
    if (method != "POST") {
      Reply(fd, 501, "Not Implemented", "", true);
      return;
    }
    if (expect && have == head_end && length > 0 && !SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;

    // The body, read in place after the head.
    if (in.size() < head_end + length) in.resize(head_end + length);
    while (have < head_end + length) {
      ssize_t n = recv(fd, in.data() + have, in.size() - have, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      have += n;
    }
    const char* body = in.data() + head_end;
    std::string_view path(target);
    std::string answer;
    if (path.ends_with("/enroll")) {
      answer = "{\"id\": \"00112233aabbccdd\", \"secret\": \"" + std::string(64, 'f') +
               "\", \"name\": \"bench\"}";
    } else if (path.ends_with("/checkin")) {
      bool ok;
      std::string hash = TopLevel(std::string_view(body, length), "config_hash", &ok);
      if (!ok) {
        Reply(fd, 400, "Bad Request", "", true);
        return;
      }
      if (hash.empty()) {
        // Any hash other than the agent's sends the configuration.
        answer = "{\"name\": \"bench\", \"config_hash\": \"" + std::string(64, '0') +
                 "\", \"config\": " + config_json + ", \"config_trial_s\": 30}";
      } else {
        answer = "{\"name\": \"bench\", \"config_hash\": " + hash + "}";
      }
    } else {
      // Counting, not decoding: the receiver must not be what is measured.
      uint64_t bytes = 0, lines = 0;
      if (gzip) {
        if (!w.Gunzip(body, length, &bytes, &lines)) {
          Reply(fd, 400, "Bad Request", "", true);
          return;
        }
      } else {
        bytes = length;
        lines = Worker::CountLines(body, length);
      }
      Count(bytes, lines);
      answer = "{\"accepted\": " + std::to_string(lines) + "}";
    }
    if (!Reply(fd, 200, "OK", answer, !keep) || !keep) return;
    // What came past this request is the next one's start.
    size_t used = head_end + length;
    std::memmove(in.data(), in.data() + used, have - used);
    have -= used;
  }
}

// Connections go to idle workers, a new thread when none is idle; a worker
// serves one connection at a time.
std::mutex pool_mu;
std::condition_variable pool_cv;
std::deque<int> pending;
size_t idle = 0;

void WorkerLoop() {
  Worker w;
  for (;;) {
    int fd;
    {
      std::unique_lock lock(pool_mu);
      ++idle;
      pool_cv.wait(lock, [] { return !pending.empty(); });
      --idle;
      fd = pending.front();
      pending.pop_front();
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Serve(w, fd);
    close(fd);
  }
}

[[noreturn]] void HTTPServer(int ls) {
  for (;;) {
    int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    std::lock_guard lock(pool_mu);
    pending.push_back(fd);
    if (pending.size() > idle) {
      std::thread(WorkerLoop).detach();
    } else {
      pool_cv.notify_one();
    }
  }
}

void RawSink(int ls) {
  int fd;
  while ((fd = accept(ls, nullptr, nullptr)) < 0) {
    if (errno != EINTR && errno != ECONNABORTED) Die("accept");
  }
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    Count(n, 0);
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: agent_sink --raw | agent_sink PATH [off|on]\n");
    return 2;
  }
  if (std::strcmp(argv[1], "--raw") == 0) {
    int ls = Listen(1);
    std::thread(Report).detach();
    RawSink(ls);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Not mid-line when the process goes.
    std::lock_guard lock(out_mu);
    std::fflush(stdout);
    _exit(0);
  }
  config_json = ConfigJSON(argv[1], argc > 2 && std::strcmp(argv[2], "off") == 0);
  int ls = Listen(128);
  std::thread(Report).detach();
  HTTPServer(ls);
}
