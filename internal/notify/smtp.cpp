// The SMTP dialogue: one connection per message, through the egress dial,
// with STARTTLS or implicit TLS over OpenSSL, AUTH PLAIN as the initial
// response, and one 30-second budget over every read and write.
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <optional>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <fmt/format.h>
#include <absl/time/clock.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "internal/egress/dial.h"
#include "internal/egress/urls/urls.h"
#include "internal/logx/logx.h"
#include "internal/notify/mail_settings.h"
#include "internal/notify/message.h"

namespace orvanel::notify {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr auto kSendLimit = std::chrono::seconds(30);
// A reply longer than this is no SMTP server's.
constexpr size_t kMaxReply = 64 << 10;

struct Reply {
  int code = 0;
  std::string text;  // the lines' texts joined by "\n"
};

// An SMTP refusal reads as the server wrote it: code and text.
base::Error ReplyError(const Reply& r) { return base::Error(fmt::format("{:03d} {}", r.code, r.text)); }

std::string SSLError(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (ec.category() == asio::error::get_ssl_category()) {
    char buf[256];
    ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
    m = buf;
  }
  return m;
}

class Conn {
 public:
  Conn(const base::Context& ctx, std::string host) : ctx_(ctx), host_(std::move(host)), sock_(io_) {}

  ~Conn() {
    boost::system::error_code ec;
    sock_.close(ec);
  }

  base::Status Adopt(egress::Socket s) {
    boost::system::error_code ec;
    int family = s.family();
    sock_.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), s.release(), ec);
    if (ec) return base::Failf("socket: {}", ec.message());
    // A cancel from another thread closes the socket on the I/O thread.
    on_done_ = ctx_.OnDone([this] {
      asio::post(io_, [this] {
        boost::system::error_code ignored;
        sock_.cancel(ignored);
      });
    });
    return base::kOk;
  }

  bool encrypted() const { return tls_.has_value(); }

  base::Status StartTLS() {
    tls_ctx_.emplace(asio::ssl::context::tls_client);
    tls_ctx_->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3);
    SSL_CTX_set_min_proto_version(tls_ctx_->native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(tls_ctx_->native_handle());
    tls_ctx_->set_verify_mode(asio::ssl::verify_peer);
    tls_.emplace(sock_, *tls_ctx_);
    SSL* ssl = tls_->native_handle();
    if (auto ip = egress::ParseIP(host_, false); ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host_.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, host_.c_str());
      SSL_set1_host(ssl, host_.c_str());
    }
    boost::system::error_code ec;
    bool done = false;
    tls_->async_handshake(asio::ssl::stream_base::client, [&](const boost::system::error_code& e) {
      ec = e;
      done = true;
    });
    ORV_CHECK(Wait(done));
    if (ec) {
      long v = SSL_get_verify_result(ssl);
      if (v != X509_V_OK) return base::Failf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(v));
      return base::Failf("tls: {}", SSLError(ec));
    }
    return base::kOk;
  }

  base::Status Write(std::string_view data) {
    boost::system::error_code ec;
    bool done = false;
    auto cb = [&](const boost::system::error_code& e, size_t) {
      ec = e;
      done = true;
    };
    if (tls_) {
      asio::async_write(*tls_, asio::buffer(data.data(), data.size()), cb);
    } else {
      asio::async_write(sock_, asio::buffer(data.data(), data.size()), cb);
    }
    ORV_CHECK(Wait(done));
    if (ec) return base::Failf("write: {}", SSLError(ec));
    return base::kOk;
  }

  base::Result<std::string> ReadLine() {
    boost::system::error_code ec;
    size_t n = 0;
    bool done = false;
    auto cb = [&](const boost::system::error_code& e, size_t got) {
      ec = e;
      n = got;
      done = true;
    };
    auto buf = asio::dynamic_buffer(in_, kMaxReply);
    if (tls_) {
      asio::async_read_until(*tls_, buf, "\n", cb);
    } else {
      asio::async_read_until(sock_, buf, "\n", cb);
    }
    ORV_CHECK(Wait(done));
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return base::Fail("unexpected EOF");
    if (ec == asio::error::not_found) return base::Fail("the server's reply is too long");
    if (ec) return base::Failf("read: {}", SSLError(ec));
    std::string line = in_.substr(0, n);
    in_.erase(0, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }

  // One reply, multi-line ("250-...") joined.
  base::Result<Reply> ReadReply() {
    Reply r;
    size_t total = 0;
    for (bool first = true;; first = false) {
      auto line = ORV_TRY(ReadLine());
      total += line.size();
      if (total > kMaxReply) return base::Fail("the server's reply is too long");
      if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
          !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])) ||
          (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
        return base::Failf("short response: {}", line);
      }
      int code = std::stoi(line.substr(0, 3));
      if (!first && code != r.code) return base::Failf("short response: {}", line);
      r.code = code;
      if (!first) r.text += '\n';
      if (line.size() > 4) r.text += line.substr(4);
      if (line.size() == 3 || line[3] == ' ') return r;
    }
  }

  // Sends a command and reads its reply; a reply outside [lo, hi] fails.
  base::Result<Reply> Cmd(std::string_view line, int lo, int hi) {
    ORV_CHECK(Write(std::string(line) + "\r\n"));
    auto r = ORV_TRY(ReadReply());
    if (r.code < lo || r.code > hi) return base::Fail(ReplyError(r));
    return r;
  }

 private:
  // Runs the I/O until the operation is done, the budget is spent or the
  // caller gives up; what is left pending is cancelled and drained.
  base::Status Wait(bool& done) {
    auto left = ctx_.Remaining();
    io_.restart();
    if (left) {
      io_.run_for(*left);
    } else {
      io_.run();
    }
    if (done) return base::kOk;
    boost::system::error_code ignored;
    sock_.cancel(ignored);
    io_.restart();
    io_.run();
    if (ctx_.Done() && ctx_.Err().Is(base::kCanceled)) return base::Fail(ctx_.Err());
    return base::Fail("i/o timeout");
  }

  base::Context ctx_;
  std::string host_;
  asio::io_context io_;
  tcp::socket sock_;
  std::optional<asio::ssl::context> tls_ctx_;
  std::optional<asio::ssl::stream<tcp::socket&>> tls_;
  std::string in_;
  std::shared_ptr<void> on_done_;
};

// The extensions of an EHLO reply, keyed in upper case.
std::map<std::string, std::string> Extensions(const Reply& r) {
  std::map<std::string, std::string> ext;
  size_t start = 0;
  bool first = true;
  while (start <= r.text.size()) {
    size_t end = r.text.find('\n', start);
    if (end == std::string::npos) end = r.text.size();
    std::string_view line(r.text.data() + start, end - start);
    if (!first && !line.empty()) {
      auto sp = line.find(' ');
      std::string key = egress::AsciiLower(line.substr(0, sp));
      for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      ext[key] = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
    }
    first = false;
    start = end + 1;
  }
  return ext;
}

bool Loopback(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// The data encoding: a line that begins with "." gets a second one.
std::string DotStuffed(std::string_view msg) {
  std::string out;
  out.reserve(msg.size() + msg.size() / 64 + 8);
  bool line_start = true;
  for (char c : msg) {
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = c == '\n';
  }
  if (!out.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

bool HasLineBreak(const std::vector<std::string>& list) {
  for (const auto& a : list) {
    if (a.find_first_of("\r\n") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

base::Status SendCc(const base::Context& ctx, const std::vector<std::string>& to, const std::vector<std::string>& cc,
                    const MailSettings& s, std::string_view subject, std::string_view body,
                    const std::vector<Attachment>& attachments, const logx::Logger* log) {
  return sendMessage(ctx, to, cc, s, subject, body, attachments, absl::Now(), log);
}

base::Status sendMessage(const base::Context& ctx, const std::vector<std::string>& to,
                         const std::vector<std::string>& cc, const MailSettings& s, std::string_view subject,
                         std::string_view body, const std::vector<Attachment>& attachments, base::Time at,
                         const logx::Logger* log) {
  if (s.Host.empty()) return base::Fail("email is not set up: Settings, Email");
  if (to.empty()) return base::Fail("no recipient");
  if (HasLineBreak(to) || HasLineBreak(cc)) return base::Fail("a recipient holds a line break");
  base::Context call = ctx.WithTimeout(kSendLimit);
  std::string addr = s.Host.find(':') != std::string::npos ? fmt::format("[{}]:{}", s.Host, s.Port)
                                                            : fmt::format("{}:{}", s.Host, s.Port);
  // Judged and connected in one step, so a name that rebinds cannot reach
  // an address the policy refuses; its refusal is returned as it is.
  auto sock = egress::Dial(call, "mail", addr);
  if (!sock) return base::Fail(std::move(sock).error());
  Conn c(call, s.Host);
  ORV_CHECK(c.Adopt(std::move(*sock)));

  auto greet = [&]() -> base::Status {
    if (s.Security == "tls") ORV_CHECK(c.StartTLS());
    auto r = ORV_TRY(c.ReadReply());
    if (r.code != 220) return base::Fail(ReplyError(r));
    return base::kOk;
  };
  if (auto st = greet(); !st) return base::Wrap(std::move(st).error(), addr);

  std::map<std::string, std::string> ext;
  auto hello = [&]() -> base::Status {
    auto ehlo = c.Cmd("EHLO localhost", 250, 250);
    if (ehlo) {
      ext = Extensions(*ehlo);
      return base::kOk;
    }
    ext.clear();
    auto helo = c.Cmd("HELO localhost", 250, 250);
    if (!helo) return base::Fail(std::move(helo).error());
    return base::kOk;
  };
  if (auto st = hello(); !st) return base::Wrap(std::move(st).error(), addr);

  if (s.Security == "starttls") {
    if (!ext.contains("STARTTLS")) return base::Failf("{} does not offer STARTTLS; choose tls or none", addr);
    auto up = [&]() -> base::Status {
      auto r = c.Cmd("STARTTLS", 220, 220);
      if (!r) return base::Fail(std::move(r).error());
      ORV_CHECK(c.StartTLS());
      return hello();
    };
    if (auto st = up(); !st) return base::Wrapf(std::move(st).error(), "STARTTLS with {}", addr);
  }

  auto quit = [&]() { (void)c.Cmd("QUIT", 221, 221); };
  if (!s.Username.empty()) {
    if (!c.encrypted() && !Loopback(s.Host)) {
      quit();
      return base::Failf("signing in to {} as {}: unencrypted connection", addr, s.Username);
    }
    std::string plain;
    plain += '\0';
    plain += s.Username;
    plain += '\0';
    plain += s.Password;
    auto r = c.Cmd("AUTH PLAIN " + base::Base64Encode(plain), 235, 235);
    if (!r) {
      quit();
      return base::Wrapf(std::move(r).error(), "signing in to {} as {}", addr, s.Username);
    }
  }

  std::string mail = "MAIL FROM:<" + mailbox(s.From) + ">";
  if (ext.contains("8BITMIME")) mail += " BODY=8BITMIME";
  if (ext.contains("SMTPUTF8")) mail += " SMTPUTF8";
  if (auto r = c.Cmd(mail, 250, 250); !r) return base::Wrapf(std::move(r).error(), "{} refused the sender {}", addr, s.From);
  for (const auto* list : {&to, &cc}) {
    for (const auto& rcpt : *list) {
      if (auto r = c.Cmd("RCPT TO:<" + rcpt + ">", 250, 259); !r) {
        return base::Wrapf(std::move(r).error(), "{} refused the recipient {}", addr, rcpt);
      }
    }
  }
  std::string msg = MessageCc(s.From, to, cc, subject, body, at, attachments);
  if (auto r = c.Cmd("DATA", 354, 354); !r) return base::Wrap(std::move(r).error(), addr);
  if (auto st = c.Write(DotStuffed(msg)); !st) return base::Wrap(std::move(st).error(), addr);
  auto taken = c.ReadReply();
  if (!taken) return base::Wrapf(std::move(taken).error(), "{} did not take the message", addr);
  if (taken->code != 250) return base::Wrapf(ReplyError(*taken), "{} did not take the message", addr);
  // The server has the message now: a failed QUIT is no failed send.
  if (auto r = c.Cmd("QUIT", 221, 221); !r && log) {
    log->Warn("notify: the mail was taken but QUIT failed", {{"server", addr}, {"error", r.error()}});
  }
  return base::kOk;
}

}  // namespace orvanel::notify
