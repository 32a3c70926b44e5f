// For the search comparisons over the ClickHouse stand-in: a relay in front
// of it that answers a read it has answered already, with nothing written
// since, from memory. The comparisons send the same statement many times
// (every road that hands the rest to the engine at the same command sends
// the same SQL: a quarter of their statements), and ClickHouse plans each
// anew, which is most of what the stand-in spends on them. Every statement
// is still asked once; a write of any kind forgets everything. Only tests
// include this.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "absl/strings/ascii.h"

namespace orvanel::search {

namespace memo_http = boost::beast::http;

class AnswerMemo {
 public:
  // A relay to upstream ("http://HOST:PORT"), or null for any other form
  // (https: the tests then talk to the stand-in itself).
  static std::unique_ptr<AnswerMemo> Start(std::string_view upstream) {
    constexpr std::string_view scheme = "http://";
    if (!upstream.starts_with(scheme)) return nullptr;
    std::string_view hostport = upstream.substr(scheme.size());
    while (hostport.ends_with('/')) hostport.remove_suffix(1);
    const size_t colon = hostport.rfind(':');
    if (colon == std::string_view::npos || hostport.find('/') != std::string_view::npos) return nullptr;
    return std::unique_ptr<AnswerMemo>(
        new AnswerMemo(std::string(hostport.substr(0, colon)), std::string(hostport.substr(colon + 1))));
  }

  ~AnswerMemo() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      // A shut socket wakes the thread blocked on it; each closes its own.
      ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
      for (auto* s : open_) ::shutdown(s->native_handle(), SHUT_RDWR);
    }
    accepting_.join();
    for (auto& t : serving_) t.join();
  }

  // The relay's own address, for ch::Client::ForServer.
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Reads answered from memory, and every request relayed to the stand-in.
  int64_t AnsweredAgain() const { return again_; }
  int64_t Relayed() const { return relayed_; }

  // What a statement (the body of a request that has no query in its URL)
  // is: a read (SELECT, WITH) that may be answered again, as it calls no
  // function whose answer changes from one run to the next and reads no
  // system table; another read; or anything else, which may write.
  enum class Kind { kRepeatable, kRead, kOther };
  static Kind KindOf(std::string_view sql) {
    size_t i = 0;
    for (;;) {
      while (i < sql.size() && absl::ascii_isspace(static_cast<unsigned char>(sql[i]))) i++;
      if (sql.substr(i).starts_with("/*")) {
        const size_t end = sql.find("*/", i + 2);
        if (end == std::string_view::npos) return Kind::kOther;
        i = end + 2;
      } else if (sql.substr(i).starts_with("--")) {
        const size_t end = sql.find('\n', i);
        if (end == std::string_view::npos) return Kind::kOther;
        i = end + 1;
      } else {
        break;
      }
    }
    std::string text(sql.substr(i));
    absl::AsciiStrToLower(&text);
    const bool read = text.starts_with("select") || text.starts_with("with") || text.starts_with("(");
    if (!read || text.find("outfile") != std::string::npos) return Kind::kOther;
    // Words of the functions that answer anew each time (a text that merely
    // holds one is only relayed).
    static constexpr std::string_view kChanging[] = {
        "rand",    "now",      "today",   "yesterday", "uuid",     "uptime",   "block",   "rownumberin",
        "running", "neighbor", "system.", "sleep",     "queryid",  "query_id", "generate", "fuzz",
    };
    const bool changing = std::any_of(std::begin(kChanging), std::end(kChanging),
                                      [&](std::string_view w) { return text.find(w) != std::string::npos; });
    return changing ? Kind::kRead : Kind::kRepeatable;
  }

 private:
  using tcp = boost::asio::ip::tcp;

  // Answers kept at most: the comparisons' repeats come close together.
  static constexpr size_t kKeptBytes = size_t{256} << 20;
  static constexpr size_t kLargest = size_t{32} << 20;

  struct Kept {
    std::string key;
    memo_http::response<memo_http::string_body> answer;
  };

  AnswerMemo(std::string host, std::string port) : host_(std::move(host)), service_(std::move(port)) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accepting_ = std::thread([this] { accept(); });
  }

  void accept() {
    for (;;) {
      auto s = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*s, ec);
      std::lock_guard lock(mu_);
      if (stopping_) return;
      if (ec) continue;
      open_.insert(s.get());
      serving_.emplace_back([this, s] {
        serve(*s);
        std::lock_guard lock(mu_);
        open_.erase(s.get());
        boost::system::error_code ignored;
        s->close(ignored);
      });
    }
  }

  // The request's identity: method, URL without its query id, the account
  // and the statement.
  static std::string keyOf(const memo_http::request<memo_http::string_body>& req) {
    std::string target(req.target());
    for (const char* at_start : {"?query_id=", "&query_id="}) {
      for (size_t at; (at = target.find(at_start)) != std::string::npos;) {
        const size_t end = target.find('&', at + 1);
        target.erase(at + 1, end == std::string::npos ? std::string::npos : end - at);
      }
    }
    std::string key = std::string(req.method_string()) + ' ' + target + '\n';
    for (const auto* h : {"X-ClickHouse-User", "X-ClickHouse-Key", "Authorization", "Content-Encoding"}) {
      if (auto it = req.find(h); it != req.end()) key += std::string(h) + ": " + std::string(it->value()) + '\n';
    }
    return key + '\n' + req.body();
  }

  static bool statementInURL(std::string_view target) {
    return target.find("?query=") != std::string_view::npos || target.find("&query=") != std::string_view::npos;
  }

  void serve(tcp::socket& s) {
    boost::beast::flat_buffer buf;
    for (;;) {
      memo_http::request_parser<memo_http::string_body> parser;
      parser.body_limit(boost::none);
      boost::system::error_code ec;
      memo_http::read(s, buf, parser, ec);
      if (ec) return;
      memo_http::request<memo_http::string_body> req = parser.release();
      const Kind kind = statementInURL(req.target()) ? Kind::kOther : KindOf(req.body());
      const std::string key = kind == Kind::kRepeatable ? keyOf(req) : std::string();
      memo_http::response<memo_http::string_body> res;
      if (kind != Kind::kRepeatable || !recall(key, res)) {
        uint64_t gen;
        {
          std::lock_guard lock(mu_);
          // What may write makes what was kept out of date, from its start
          // to its answer.
          if (kind == Kind::kOther) forget();
          gen = generation_;
        }
        if (!relay(req, res)) return;
        if (kind == Kind::kRepeatable && res.result() == memo_http::status::ok) keep(key, res, gen);
        if (kind == Kind::kOther) {
          std::lock_guard lock(mu_);
          forget();
        }
      }
      const bool alive = req.keep_alive();
      res.keep_alive(alive);
      res.prepare_payload();
      memo_http::write(s, res, ec);
      if (ec || !alive) return;
    }
  }

  // One connection to the stand-in per request: it closes after it.
  bool relay(memo_http::request<memo_http::string_body> req, memo_http::response<memo_http::string_body>& res) {
    relayed_++;
    boost::system::error_code ec;
    tcp::resolver resolver(io_);
    auto found = resolver.resolve(host_, service_, ec);
    if (ec) return false;
    tcp::socket up(io_);
    boost::asio::connect(up, found, ec);
    if (ec) return false;
    req.keep_alive(false);
    req.prepare_payload();
    memo_http::write(up, req, ec);
    if (ec) return false;
    boost::beast::flat_buffer buf;
    memo_http::response_parser<memo_http::string_body> parser;
    parser.body_limit(boost::none);
    memo_http::read(up, buf, parser, ec);
    if (ec && ec != memo_http::error::end_of_stream) return false;
    res = parser.release();
    res.erase(memo_http::field::transfer_encoding);
    res.erase(memo_http::field::connection);
    res.erase(memo_http::field::keep_alive);
    return true;
  }

  bool recall(const std::string& key, memo_http::response<memo_http::string_body>& res) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    kept_.splice(kept_.begin(), kept_, it->second);
    res = it->second->answer;
    again_++;
    return true;
  }

  void keep(const std::string& key, const memo_http::response<memo_http::string_body>& res, uint64_t gen) {
    const size_t size = key.size() + res.body().size();
    if (size > kLargest) return;
    std::lock_guard lock(mu_);
    if (gen != generation_ || index_.contains(key)) return;
    kept_.push_front({key, res});
    index_[key] = kept_.begin();
    bytes_ += size;
    while (bytes_ > kKeptBytes) {
      auto& last = kept_.back();
      bytes_ -= last.key.size() + last.answer.body().size();
      index_.erase(last.key);
      kept_.pop_back();
    }
  }

  void forget() {
    generation_++;
    index_.clear();
    kept_.clear();
    bytes_ = 0;
  }

  const std::string host_, service_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  uint16_t port_ = 0;
  std::thread accepting_;
  std::atomic<int64_t> again_{0}, relayed_{0};

  std::mutex mu_;
  bool stopping_ = false;             // guarded by mu_
  std::list<std::thread> serving_;    // guarded by mu_ (joined once stopping)
  std::set<tcp::socket*> open_;  // guarded by mu_
  uint64_t generation_ = 0;     // guarded by mu_
  std::list<Kept> kept_;        // guarded by mu_, newest first
  std::unordered_map<std::string, std::list<Kept>::iterator> index_;  // guarded by mu_
  size_t bytes_ = 0;            // guarded by mu_
};

}  // namespace orvanel::search
