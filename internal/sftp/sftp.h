// The SFTP client's account, host keys and connection. The connection is
// judged and made by the egress manager and handed to libssh as a socket;
// the server's key is compared with the pin before any credential is sent,
// and the whole handshake, version exchange included, runs under one
// deadline.
//
//   auto pin = sftp::ParseHostKey(cfg.HostKey);
//   auto c = sftp::Dial(ctx, cfg);          // "host:22: ..." on failure
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/json/json.h"
#include "internal/sftp/wire/wire.h"

struct ssh_key_struct;
struct ssh_session_struct;
struct ssh_channel_struct;

namespace orvanel::sftp {

// A status of code 2 (no such file).
inline constexpr base::Kind kErrNotFound{"not_found", "not found", base::Category::kNotFound};
// A status of code 1 (end of file).
inline constexpr base::Kind kErrEOF{"sftp_eof", "end of file"};

struct Config {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string PrivateKey;  // secret
  std::string Password;    // secret
  std::string HostKey;
  std::chrono::milliseconds Timeout{0};

  base::Status Validate() const;
  std::string Addr() const;
  int port() const { return Port == 0 ? 22 : static_cast<int>(Port); }
  std::chrono::milliseconds timeout() const {
    return Timeout.count() == 0 ? std::chrono::milliseconds(30000) : Timeout;
  }
};
ORV_JSON(Config, F("host", &Config::Host), F("port", &Config::Port, kOmitEmpty), F("user", &Config::User),
         F("private_key", &Config::PrivateKey, kOmitEmpty), F("password", &Config::Password, kOmitEmpty),
         F("host_key", &Config::HostKey))

// A public key (libssh's), shared.
class PublicKey {
 public:
  PublicKey() = default;
  explicit PublicKey(ssh_key_struct* k);  // takes ownership
  ssh_key_struct* get() const { return key_.get(); }
  explicit operator bool() const { return key_ != nullptr; }
  std::string Type() const;
  // Same type and same encoded key.
  bool operator==(const PublicKey& o) const;

 private:
  std::shared_ptr<ssh_key_struct> key_;
};

base::Result<PublicKey> ParseHostKey(std::string_view text);
std::string FormatHostKey(const PublicKey& key);
std::string Fingerprint(const PublicKey& key);
std::vector<std::string> algosFor(const PublicKey& key);

// The private key of an account: PKCS#1, PKCS#8, SEC 1 or unencrypted
// OpenSSH; passphrase-protected keys are refused.
base::Result<std::shared_ptr<ssh_key_struct>> parsePrivateKey(std::string_view pem);

// A server's failure status.
struct Error : base::Detail {
  std::string Op;
  std::string Path;
  uint32_t Code = 0;
  std::string Message;

  std::string message() const;
  base::Error error() const;
};
std::string statusName(uint32_t code);
// A reply that should be a status: none for OK, else the failure.
base::Status status(std::string_view op, std::string_view path, uint8_t type, std::string_view payload);

// Learns the key a host presents, trusting nothing it says.
base::Result<PublicKey> ScanHostKey(const base::Context& ctx, const Config& cfg);

struct Entry {
  std::string Name;
  wire::FileAttrs Attrs;
};

class File;

// One connection with the sftp subsystem running and version 3 agreed.
// libssh sessions are not thread-safe: one I/O thread owns the session and
// the channel, callers queue their packets and wait on their reply's slot.
class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();
  base::Status Close();
  const std::string& addr() const { return addr_; }

  struct Reply {
    uint8_t typ = 0;
    std::string payload;  // after the request id
  };
  using Fill = std::function<void(wire::Buffer&)>;
  struct slot {
    std::optional<Reply> reply;
    bool closed = false;
  };
  struct call {
    uint32_t id = 0;
    std::shared_ptr<slot> ch;
  };
  // Queues a request: the id, then what fill appends.
  base::Result<call> start(uint8_t type, const Fill& fill);
  // Its reply; a context that ends closes the whole client.
  base::Result<Reply> wait(const base::Context& ctx, const call& c);
  base::Result<Reply> request(const base::Context& ctx, uint8_t type, const Fill& fill);

  base::Result<wire::FileAttrs> Stat(const base::Context& ctx, const std::string& path);
  base::Status Mkdir(const base::Context& ctx, const std::string& path);
  base::Status MkdirAll(const base::Context& ctx, const std::string& path);
  base::Status Remove(const base::Context& ctx, const std::string& path);
  base::Status Rmdir(const base::Context& ctx, const std::string& path);
  base::Status Rename(const base::Context& ctx, const std::string& from, const std::string& to);
  base::Result<std::vector<Entry>> ReadDir(const base::Context& ctx, const std::string& path);
  base::Result<std::unique_ptr<File>> Create(const base::Context& ctx, const std::string& path);
  base::Result<std::unique_ptr<File>> Open(const base::Context& ctx, const std::string& path);

 private:
  friend class File;
  base::Result<std::unique_ptr<File>> open(const base::Context& ctx, const std::string& path, uint32_t flags);
  base::Status closeHandle(const base::Context& ctx, const std::string& handle);
  base::Status simple(const base::Context& ctx, uint8_t type, std::string_view op, const std::string& path,
                      const Fill& fill);

  friend base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx, const Config& cfg);
  Client() = default;
  void run();  // the I/O thread
  void lost(const base::Error& cause);
  void dispatch(std::string_view packet);

  ssh_session_struct* sess_ = nullptr;
  ssh_channel_struct* ch_ = nullptr;
  std::string addr_;
  int wake_[2] = {-1, -1};  // a pipe that stirs the I/O thread

  std::mutex mu_;
  std::condition_variable cv_;
  uint32_t next_id_ = 0;                               // guarded by mu_
  std::map<uint32_t, std::shared_ptr<slot>> pend_;     // guarded by mu_
  std::optional<base::Error> err_;                     // guarded by mu_
  std::vector<std::string> out_;                       // framed packets to send; guarded by mu_
  bool stop_ = false;                                  // guarded by mu_
  std::thread io_;
  std::once_flag closed_;
};

// An open remote file: written with write-behind (up to 32 WRITEs of 32 KiB
// in flight) or read with read-ahead (up to 32 READs of 64 KiB). One task at
// a time.
class File {
 public:
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();
  // The count handed over; a failure the server reports later comes back
  // from a later Write or from Close.
  base::Result<size_t> Write(std::string_view data);
  // 0 bytes and kErrEOF at the end.
  base::Result<size_t> Read(char* buf, size_t n);
  base::Status Close();

  static constexpr size_t kWriteChunk = 32768;
  static constexpr uint32_t kReadChunk = 65536;
  static constexpr size_t kWindow = 32;

 private:
  friend class Client;
  struct pendingRead {
    Client::call c;
    int64_t off = 0;
    uint32_t n = 0;
  };
  File(Client* c, base::Context ctx, std::string path, std::string handle)
      : c_(c), ctx_(std::move(ctx)), path_(std::move(path)), handle_(std::move(handle)) {}
  base::Status drain(size_t count);
  void discardReads();

  Client* c_;
  base::Context ctx_;
  std::string path_;
  std::string handle_;
  int64_t off_ = 0;
  std::deque<Client::call> writes_;
  std::optional<base::Error> werr_;
  std::deque<pendingRead> reads_;
  std::string buf_;
  size_t buf_pos_ = 0;
  bool eof_ = false;
  bool closed_ = false;
};

base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx, const Config& cfg);

}  // namespace orvanel::sftp
