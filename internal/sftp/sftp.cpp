#include "internal/sftp/sftp.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <absl/strings/ascii.h>
#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/egress/dial.h"
#include "internal/sftp/wire/wire.h"

namespace orvanel::sftp {
namespace {

constexpr uint8_t kFxpInit = 1;
constexpr uint8_t kFxpVersion = 2;
constexpr uint8_t kFxpStatus = 101;
constexpr uint32_t kVersion = 3;

struct KeyFree {
  void operator()(ssh_key_struct* k) const { ssh_key_free(k); }
};

std::string SessionError(ssh_session s) {
  const char* e = ssh_get_error(s);
  return e && *e ? e : "ssh failure";
}

// The time left until the deadline, at least 1 ms once it is near.
long MillisLeft(base::Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now()).count();
  return static_cast<long>(std::max<int64_t>(left, 0));
}

// Hands each blocking libssh step the time still left, and a little more, so
// that a step libssh gives up on has always passed the deadline.
void Bound(ssh_session s, base::Clock::time_point deadline) {
  long usec = (MillisLeft(deadline) + 20) * 1000;
  long sec = 0;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sec);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
}

bool Passed(base::Clock::time_point deadline) { return base::Clock::now() >= deadline; }

// The sftp subsystem's standard input and output, reads bounded by the
// deadline.
class ChannelStream : public wire::Stream {
 public:
  ChannelStream(ssh_channel ch, base::Clock::time_point deadline) : ch_(ch), deadline_(deadline) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    while (true) {
      long ms = MillisLeft(deadline_);
      if (ms <= 0) return base::Fail("timed out");
      int got = ssh_channel_read_timeout(ch_, buf, static_cast<uint32_t>(std::min<size_t>(n, 65536)), 0,
                                         static_cast<int>(std::min<long>(ms, 1000)));
      if (got == SSH_ERROR) return base::Fail(SessionError(ssh_channel_get_session(ch_)));
      if (got > 0) return static_cast<size_t>(got);
      if (ssh_channel_is_eof(ch_)) return size_t{0};
    }
  }
  base::Status Write(std::string_view data) override {
    while (!data.empty()) {
      int n = ssh_channel_write(ch_, data.data(), static_cast<uint32_t>(data.size()));
      if (n == SSH_ERROR || n < 0) return base::Fail(SessionError(ssh_channel_get_session(ch_)));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return base::kOk;
  }

 private:
  ssh_channel ch_;
  base::Clock::time_point deadline_;
};

// A session on a socket the egress manager judged and connected: libssh
// never resolves or dials anything itself.
base::Result<ssh_session> NewSession(const base::Context& ctx, const Config& cfg, const std::string& user,
                                     const std::string& hostkeys) {
  auto sock = egress::Dial(ctx, "sftp", cfg.Addr());
  if (!sock) return base::Fail(sock.error());
  ssh_session s = ssh_new();
  if (!s) return base::Fail("ssh: cannot make a session");
  int fd = sock->release();
  int no = 0;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_HOST, cfg.Host.c_str());
  ssh_options_set(s, SSH_OPTIONS_FD, &fd);
  ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
  ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, hostkeys.c_str());
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  return s;
}

void Free(ssh_session s) {
  // A session given a socket closes it on free.
  if (ssh_is_connected(s)) ssh_disconnect(s);
  ssh_free(s);
}

bool Encrypted(std::string_view pem) {
  if (pem.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) return true;
  if (pem.find("BEGIN ENCRYPTED PRIVATE KEY") != std::string_view::npos) return true;
  if (pem.find("BEGIN OPENSSH PRIVATE KEY") != std::string_view::npos) {
    // The body begins "openssh-key-v1\0", then the cipher's name as a string.
    size_t begin = pem.find('\n', pem.find("BEGIN OPENSSH PRIVATE KEY"));
    size_t end = pem.find("-----END", begin);
    if (begin == std::string_view::npos || end == std::string_view::npos) return false;
    std::string b64;
    for (char c : pem.substr(begin, end - begin)) {
      if (!absl::ascii_isspace(static_cast<unsigned char>(c))) b64 += c;
    }
    auto raw = base::Base64Decode(b64);
    if (!raw || raw->size() < 19) return false;
    wire::Reader r(std::string_view(*raw).substr(15));
    std::string cipher = r.String();
    return r.Err() && cipher != "none";
  }
  return false;
}

// libssh 0.10 reads an Ed25519 key in PKCS#8 form without its public half
// and cannot sign in with it; such a key goes to libssh in the OpenSSH form.
std::optional<std::string> Ed25519AsOpenSSH(std::string_view pem) {
  if (pem.find("BEGIN PRIVATE KEY") == std::string_view::npos) return std::nullopt;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  // No passphrase callback: an encrypted key was refused before.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr), EVP_PKEY_free);
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return std::nullopt;
  std::string seed(32, '\0'), pub(32, '\0');
  size_t n = seed.size(), m = pub.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.data()), &n) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &m) != 1 || n != 32 ||
      m != 32) {
    return std::nullopt;
  }
  wire::Buffer blob;
  blob.String("ssh-ed25519");
  blob.String(pub);
  wire::Buffer priv;
  priv.Uint32(0x6f72766e);  // the check pair: any two equal words
  priv.Uint32(0x6f72766e);
  priv.String("ssh-ed25519");
  priv.String(pub);
  priv.String(seed + pub);
  priv.String("");
  std::string section = priv.Payload();
  for (char pad = 1; section.size() % 8 != 0; ++pad) section += pad;
  OPENSSL_cleanse(seed.data(), seed.size());
  wire::Buffer body;
  body.String("none");
  body.String("none");
  body.String("");
  body.Uint32(1);
  body.String(blob.Payload());
  body.String(section);
  std::string raw = std::string("openssh-key-v1", 15) + body.Payload();
  std::string b64 = base::Base64Encode(raw);
  OPENSSL_cleanse(section.data(), section.size());
  OPENSSL_cleanse(raw.data(), raw.size());
  std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
  out += "-----END OPENSSH PRIVATE KEY-----\n";
  OPENSSL_cleanse(b64.data(), b64.size());
  return out;
}

}  // namespace

// ---- Config ----

base::Status Config::Validate() const {
  if (base::TrimASCIISpace(Host).empty()) return base::Fail("a host is needed");
  if (Port < 0 || Port > 65535) return base::Failf("port {} is out of range", Port);
  if (User.empty()) return base::Fail("a user is needed");
  if (PrivateKey.empty() && Password.empty()) return base::Fail("a private key or a password is needed");
  if (!PrivateKey.empty()) {
    auto k = parsePrivateKey(PrivateKey);
    if (!k) return base::Fail(k.error());
  }
  if (!HostKey.empty()) {
    auto k = ParseHostKey(HostKey);
    if (!k) return base::Fail(k.error());
  }
  return base::kOk;
}

std::string Config::Addr() const {
  std::string host = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  return host + ":" + std::to_string(port());
}

// ---- keys ----

PublicKey::PublicKey(ssh_key_struct* k) : key_(k, KeyFree{}) {}

std::string PublicKey::Type() const {
  if (!key_) return "";
  const char* t = ssh_key_type_to_char(ssh_key_type(key_.get()));
  return t ? t : "";
}

bool PublicKey::operator==(const PublicKey& o) const {
  if (!key_ || !o.key_) return key_ == o.key_;
  return Type() == o.Type() && ssh_key_cmp(key_.get(), o.key_.get(), SSH_KEY_CMP_PUBLIC) == 0;
}

base::Result<PublicKey> ParseHostKey(std::string_view text) {
  std::string_view line = base::TrimASCIISpace(text);
  std::vector<std::string_view> fields;
  for (size_t i = 0; i < line.size();) {
    size_t end = line.find_first_of(" \t", i);
    if (end == std::string_view::npos) end = line.size();
    if (end > i) fields.push_back(line.substr(i, end - i));
    i = end + 1;
  }
  std::string why = "no key type in the line";
  for (size_t i = 0; i + 1 < fields.size(); ++i) {
    std::string type(fields[i]);
    enum ssh_keytypes_e kt = ssh_key_type_from_name(type.c_str());
    if (kt == SSH_KEYTYPE_UNKNOWN) continue;
    std::string b64(fields[i + 1]);
    ssh_key k = nullptr;
    if (ssh_pki_import_pubkey_base64(b64.c_str(), kt, &k) != SSH_OK || !k) {
      why = "the key does not decode";
      break;
    }
    PublicKey key(k);
    if (key.Type() != type) {
      why = fmt::format("the key is of type {}, not {}", key.Type(), type);
      break;
    }
    return key;
  }
  return base::Failf("the host key {}: {}", base::Quote(text), why);
}

std::string FormatHostKey(const PublicKey& key) {
  char* b64 = nullptr;
  if (!key || ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK) return "";
  std::string out = key.Type() + " " + b64;
  ssh_string_free_char(b64);
  return out;
}

std::string Fingerprint(const PublicKey& key) {
  unsigned char* hash = nullptr;
  size_t n = 0;
  if (!key || ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &n) != 0) return "";
  std::string out = "SHA256:" + base::Base64Encode(std::string_view(reinterpret_cast<char*>(hash), n),
                                                   base::Base64::kRawStd);
  ssh_clean_pubkey_hash(&hash);
  return out;
}

std::vector<std::string> algosFor(const PublicKey& key) {
  if (key.Type() == "ssh-rsa") return {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
  return {key.Type()};
}

base::Result<std::shared_ptr<ssh_key_struct>> parsePrivateKey(std::string_view pem) {
  if (Encrypted(pem)) {
    return base::Fail("the private key: it is passphrase-protected; give an unencrypted key");
  }
  std::string text = Ed25519AsOpenSSH(pem).value_or(std::string(pem));
  ssh_key k = nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &k) != SSH_OK || !k) {
    return base::Fail("the private key: not an RSA, ECDSA or Ed25519 key in PEM or OpenSSH form");
  }
  return std::shared_ptr<ssh_key_struct>(k, KeyFree{});
}

// ---- errors ----

std::string statusName(uint32_t code) {
  switch (code) {
    case 0: return "ok";
    case 1: return "end of file";
    case 2: return "no such file";
    case 3: return "permission denied";
    case 4: return "failure";
    case 5: return "bad message";
    case 8: return "operation unsupported";
    default: return fmt::format("status {}", code);
  }
}

std::string Error::message() const {
  std::string msg = Message.empty() ? statusName(Code) : Message;
  if (Path.empty()) return fmt::format("sftp {}: {}", Op, msg);
  return fmt::format("sftp {} {}: {}", Op, Path, msg);
}

base::Error Error::error() const {
  base::Error e(message());
  e.Attach(std::make_shared<Error>(*this));
  if (Code == 2) e.Add(kErrNotFound);
  if (Code == 1) e.Add(kErrEOF);
  return e;
}

base::Status status(std::string_view op, std::string_view path, uint8_t type, std::string_view payload) {
  if (type != kFxpStatus) return base::Failf("sftp {} {}: unexpected reply type {}", op, path, type);
  wire::Reader r(payload);
  Error e;
  e.Op = std::string(op);
  e.Path = std::string(path);
  e.Code = r.Uint32();
  if (r.Len() > 0) e.Message = r.String();
  if (e.Code == 0) return base::kOk;
  return base::Fail(e.error());
}

// ---- connecting ----

base::Result<PublicKey> ScanHostKey(const base::Context& ctx, const Config& cfg) {
  auto deadline = base::Clock::now() + cfg.timeout();
  auto call = ctx.WithDeadline(deadline);
  auto s = NewSession(call, cfg, "orvanel-host-key-scan",
                      "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,"
                      "rsa-sha2-256,ssh-rsa");
  if (!s) return base::Fail(s.error());
  Bound(*s, deadline);
  int rc = ssh_connect(*s);
  std::string why = Passed(deadline) ? "timed out" : SessionError(*s);
  ssh_key k = nullptr;
  PublicKey key;
  if (ssh_get_server_publickey(*s, &k) == SSH_OK && k) key = PublicKey(k);
  Free(*s);
  if (key) return key;
  if (rc != SSH_OK) return base::Failf("{}: {}", cfg.Addr(), why);
  return base::Failf("{} presented no host key", cfg.Addr());
}

Client::~Client() { (void)Close(); }

base::Status Client::Close() {
  std::call_once(closed_, [this] {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    if (wake_[1] >= 0) {
      char x = 1;
      (void)!write(wake_[1], &x, 1);
    }
    if (io_.joinable()) {
      if (io_.get_id() == std::this_thread::get_id()) {
        io_.detach();
      } else {
        io_.join();
      }
    }
    if (ch_) {
      ssh_channel_send_eof(ch_);
      ssh_channel_close(ch_);
      ssh_channel_free(ch_);
      ch_ = nullptr;
    }
    if (sess_) {
      Free(sess_);
      sess_ = nullptr;
    }
    for (int& fd : wake_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  });
  return base::kOk;
}

namespace {

// Collects the one write of a framed packet.
class Frame : public wire::Stream {
 public:
  base::Result<size_t> Read(char*, size_t) override { return size_t{0}; }
  base::Status Write(std::string_view data) override {
    out.append(data);
    return base::kOk;
  }
  std::string out;
};

uint32_t BE32(std::string_view b) {
  const auto* u = reinterpret_cast<const unsigned char*>(b.data());
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

}  // namespace

base::Result<Client::call> Client::start(uint8_t type, const Fill& fill) {
  call c;
  {
    std::lock_guard l(mu_);
    if (err_) return base::Fail(*err_);
    c.id = ++next_id_;
    c.ch = std::make_shared<slot>();
    pend_[c.id] = c.ch;
  }
  wire::Buffer b;
  b.Uint32(c.id);
  if (fill) fill(b);
  Frame f;
  auto st = wire::WritePacket(f, type, b.Payload());
  {
    std::lock_guard l(mu_);
    if (!st || err_) {
      pend_.erase(c.id);
      return base::Fail(!st ? st.error() : *err_);
    }
    out_.push_back(std::move(f.out));
  }
  char x = 1;
  (void)!write(wake_[1], &x, 1);
  return c;
}

base::Result<Client::Reply> Client::wait(const base::Context& ctx, const call& c) {
  std::unique_lock l(mu_);
  while (true) {
    if (c.ch->reply) return std::move(*c.ch->reply);
    if (c.ch->closed) return base::Fail(err_ ? *err_ : base::Error("sftp connection closed"));
    if (ctx.Done()) {
      l.unlock();
      base::Error cause = ctx.Err();
      (void)Close();
      return base::Fail(cause);
    }
    cv_.wait_for(l, std::chrono::milliseconds(20));
  }
}

base::Result<Client::Reply> Client::request(const base::Context& ctx, uint8_t type, const Fill& fill) {
  auto c = start(type, fill);
  if (!c) return base::Fail(c.error());
  return wait(ctx, *c);
}

void Client::lost(const base::Error& cause) {
  std::lock_guard l(mu_);
  if (!err_) err_ = cause.Wrapped("sftp connection lost");
  for (auto& [id, s] : pend_) s->closed = true;
  pend_.clear();
  cv_.notify_all();
}

void Client::dispatch(std::string_view packet) {
  uint8_t type = static_cast<uint8_t>(packet[0]);
  std::string_view payload = packet.substr(1);
  if (payload.size() < 4) return;  // no request id
  uint32_t id = BE32(payload);
  std::lock_guard l(mu_);
  auto it = pend_.find(id);
  if (it == pend_.end()) return;  // nobody waits for it
  it->second->reply = Reply{type, std::string(payload.substr(4))};
  pend_.erase(it);
  cv_.notify_all();
}

void Client::run() {
  std::string in;
  std::vector<char> buf(65536);
  while (true) {
    std::vector<std::string> out;
    {
      std::lock_guard l(mu_);
      if (stop_) break;
      out.swap(out_);
    }
    for (const auto& f : out) {
      std::string_view rest = f;
      while (!rest.empty()) {
        int n = ssh_channel_write(ch_, rest.data(), static_cast<uint32_t>(rest.size()));
        if (n < 0) return lost(base::Error(SessionError(sess_)));
        rest.remove_prefix(static_cast<size_t>(n));
      }
    }
    int avail = ssh_channel_poll(ch_, 0);
    if (avail == SSH_ERROR) return lost(base::Error(SessionError(sess_)));
    if (avail == SSH_EOF) return lost(base::Error(wire::kEOF));
    if (avail > 0) {
      int n = ssh_channel_read_nonblocking(ch_, buf.data(), static_cast<uint32_t>(std::min<size_t>(avail, buf.size())), 0);
      if (n < 0) return lost(base::Error(SessionError(sess_)));
      in.append(buf.data(), static_cast<size_t>(n));
      size_t pos = 0;
      while (in.size() - pos >= 5) {
        uint32_t len = BE32(std::string_view(in).substr(pos));
        if (len == 0 || len > wire::kMaxPacket) {
          return lost(base::Error(fmt::format("sftp: packet length {} is out of range", len)));
        }
        if (in.size() - pos < 4 + size_t{len}) break;
        dispatch(std::string_view(in).substr(pos + 4, len));
        pos += 4 + size_t{len};
      }
      in.erase(0, pos);
      continue;
    }
    pollfd p[2] = {{ssh_get_fd(sess_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    poll(p, 2, 100);
    if (p[1].revents & POLLIN) {
      char drain[64];
      while (read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
  }
  lost(base::Error("use of closed connection"));
}

base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx, const Config& cfg) {
  ORV_CHECK(cfg.Validate());
  const std::string addr = cfg.Addr();
  if (cfg.HostKey.empty()) return base::Failf("no host key is pinned for {}", addr);
  auto pin = ParseHostKey(cfg.HostKey);
  if (!pin) return base::Fail(pin.error());
  std::shared_ptr<ssh_key_struct> priv;
  if (!cfg.PrivateKey.empty()) {
    auto k = parsePrivateKey(cfg.PrivateKey);
    if (!k) return base::Fail(k.error());
    priv = *k;
  }
  // One deadline from the TCP connect through the version exchange.
  auto deadline = base::Clock::now() + cfg.timeout();
  auto call = ctx.WithDeadline(deadline);
  auto s = NewSession(call, cfg, cfg.User, absl::StrJoin(algosFor(*pin), ","));
  if (!s) return base::Fail(s.error());
  std::unique_ptr<Client> c(new Client());
  c->sess_ = *s;
  c->addr_ = addr;
  auto fail = [&](std::string why) -> base::Result<std::unique_ptr<Client>> {
    if (Passed(deadline)) why = "timed out";
    c->Close();
    return base::Failf("{}: {}", addr, why);
  };
  Bound(c->sess_, deadline);
  if (ssh_connect(c->sess_) != SSH_OK) return fail(SessionError(c->sess_));
  // The pin before any credential: another key never sees a password or a
  // signature.
  ssh_key presented = nullptr;
  if (ssh_get_server_publickey(c->sess_, &presented) != SSH_OK || !presented) {
    return fail("the server presented no host key");
  }
  PublicKey server(presented);
  if (!(server == *pin)) {
    return fail(fmt::format("the host key {} is not the pinned {}", Fingerprint(server), Fingerprint(*pin)));
  }
  bool in = false;
  if (priv) {
    Bound(c->sess_, deadline);
    in = ssh_userauth_publickey(c->sess_, nullptr, priv.get()) == SSH_AUTH_SUCCESS;
  }
  if (!in && !cfg.Password.empty()) {
    Bound(c->sess_, deadline);
    in = ssh_userauth_password(c->sess_, nullptr, cfg.Password.c_str()) == SSH_AUTH_SUCCESS;
  }
  if (!in) return fail("ssh: unable to authenticate: the server refused the credentials");
  Bound(c->sess_, deadline);
  c->ch_ = ssh_channel_new(c->sess_);
  if (!c->ch_ || ssh_channel_open_session(c->ch_) != SSH_OK) return fail(SessionError(c->sess_));
  Bound(c->sess_, deadline);
  if (ssh_channel_request_subsystem(c->ch_, "sftp") != SSH_OK) {
    std::string why = Passed(deadline) ? "timed out" : SessionError(c->sess_);
    c->Close();
    return base::Failf("{} does not offer the sftp subsystem: {}", addr, why);
  }
  ChannelStream stream(c->ch_, deadline);
  wire::Buffer init;
  init.Uint32(kVersion);
  if (auto st = wire::WritePacket(stream, kFxpInit, init.Payload()); !st) {
    c->Close();
    return base::Fail(st.error());
  }
  auto reply = wire::ReadPacket(stream);
  if (!reply) {
    c->Close();
    return base::Wrapf(reply.error(), "{}: reading the sftp version", addr);
  }
  if (reply->type != kFxpVersion) {
    c->Close();
    return base::Failf("{}: expected an sftp version packet, got type {}", addr, reply->type);
  }
  wire::Reader r(reply->payload);
  uint32_t version = r.Uint32();
  if (version != kVersion) {
    c->Close();
    return base::Failf("{} speaks sftp version {}, not {}", addr, version, kVersion);
  }
  // From here a write waits for the peer's window, not for the dial's deadline.
  long sec = 300, usec = 0;
  ssh_options_set(c->sess_, SSH_OPTIONS_TIMEOUT, &sec);
  ssh_options_set(c->sess_, SSH_OPTIONS_TIMEOUT_USEC, &usec);
  if (pipe2(c->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    c->Close();
    return base::Failf("{}: cannot make the client's pipe", addr);
  }
  c->io_ = std::thread([p = c.get()] { p->run(); });
  return c;
}

}  // namespace orvanel::sftp
