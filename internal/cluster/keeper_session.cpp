// The client protocol's frames: a 4-byte big-endian length, then the
// request header (xid, op) and its record; answers carry (xid, zxid, err).
// Strings and buffers are a 4-byte length and the bytes, vectors a 4-byte
// count and the items.
#include "internal/cluster/keeper_session.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/text.h"

namespace orvanel::cluster {

namespace {

// Op codes are the protocol's wire values, written into each request's header as they stand;
// changing one asks the Keeper for another operation.
constexpr int32_t kOpExists = 3;
constexpr int32_t kOpGetData = 4;
constexpr int32_t kOpGetACL = 6;
constexpr int32_t kOpSetACL = 7;
constexpr int32_t kOpGetChildren = 8;
constexpr int32_t kOpSync = 9;
constexpr int32_t kOpAuth = 100;
constexpr int32_t kOpClose = -11;
// Auth goes out under this fixed xid and call waits for the same number, so the session's own
// counter does not move.
constexpr int32_t kAuthXid = -4;
// Just these two errors get a kind of their own in answer; other non-zero codes become a plain
// failure with the number in its text.
constexpr int32_t kErrNoNode = -101;
constexpr int32_t kErrNoAuth = -102;
constexpr int32_t kSessionMs = 10000;
// No answer of these ops comes near this; a larger length is not a Keeper's.
constexpr uint32_t kMaxFrame = 16 << 20;

struct ksWriter {
  std::string out;
  void i32(int32_t v) {
    // The shifts are done on the unsigned value, so a negative one goes out as its two's
    // complement: 258 becomes 00 00 01 02 and -1 becomes ff ff ff ff.
    auto u = static_cast<uint32_t>(v);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((u >> s) & 0xff));
  }
  void i64(int64_t v) {
    auto u = static_cast<uint64_t>(v);
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((u >> s) & 0xff));
  }
  void str(std::string_view s) {
    i32(static_cast<int32_t>(s.size()));
    out.append(s);
  }
  void boolean(bool b) { out.push_back(b ? 1 : 0); }
};

// Takes fields off the front of in. The first failure sticks: later reads give 0 or "" and take
// nothing, so a caller can read a run of fields and check failed once at the end. in is a view, so
// the buffer behind it must outlive the reader.
struct ksReader {
  std::string_view in;
  // Holds kOk until a read fails, and tests true while it does: r.failed in a loop condition means
  // that nothing has failed yet.
  base::Status failed = base::kOk;
  bool need(size_t n) {
    if (!failed) return false;
    if (in.size() < n) {
      failed = base::Fail("the Keeper's answer is cut short");
      return false;
    }
    return true;
  }
  int32_t i32() {
    if (!need(4)) return 0;
    uint32_t u = 0;
    // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and its
    // ones would spoil the higher bytes already gathered.
    for (int i = 0; i < 4; ++i) u = (u << 8) | static_cast<unsigned char>(in[i]);
    in.remove_prefix(4);
    return static_cast<int32_t>(u);
  }
  int64_t i64() {
    if (!need(8)) return 0;
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u = (u << 8) | static_cast<unsigned char>(in[i]);
    in.remove_prefix(8);
    return static_cast<int64_t>(u);
  }
  std::string str() {
    int32_t n = i32();
    // A negative length, the protocol's null buffer, reads as an empty string and is no failure.
    // It must not reach the cast to size_t, which would make it huge.
    if (n < 0) return "";
    if (!need(static_cast<size_t>(n))) return "";
    std::string s(in.substr(0, static_cast<size_t>(n)));
    in.remove_prefix(static_cast<size_t>(n));
    return s;
  }
  // A count of items each at least min bytes long: never more than the
  // answer can hold.
  int32_t count(size_t min) {
    int32_t n = i32();
    if (n < 0) return 0;
    // Dividing avoids the overflow that n times min could have. With 10 bytes left and min 4, a
    // count of 2 passes and 3 fails before any item is read.
    if (static_cast<size_t>(n) > in.size() / min) {
      failed = base::Fail("the Keeper's answer is cut short");
      return 0;
    }
    return n;
  }
};

}  // namespace

// The hash covers the whole identity, user and colon included. For "ann:pw" the result is "ann:"
// and the 28 base64 characters of the 20-byte SHA-1.
std::string DigestID(std::string_view identity) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(identity.data(), identity.size(), md, &len, EVP_sha1(), nullptr);
  std::string_view user = identity.substr(0, identity.find(':'));
  return fmt::format("{}:{}", user, base::Base64Encode(std::string_view(reinterpret_cast<const char*>(md), len)));
}

KeeperACL DigestACL(std::string_view identity) {
  return KeeperACL{.Perms = kKeeperPermsAll, .Scheme = "digest", .ID = DigestID(identity)};
}

struct KeeperSession::Impl {
  KeeperConn conn;
  std::string addr;
  // The last id handed out. It is incremented before use, so the first request has id 1.
  int32_t xid = 0;

  // Frames a record without adding an xid and op, as the handshake needs; the close record brings
  // its own.
  base::Status send(const std::string& record) {
    ksWriter w;
    w.i32(static_cast<int32_t>(record.size()));
    return conn.Write(w.out + record);
  }
  base::Result<std::string> frame() {
    std::string len = ORV_TRY(conn.Read(4));
    ksReader r{len};
    // As unsigned, a negative length becomes a huge one and fails the same limit, before any of
    // the body is asked for.
    auto n = static_cast<uint32_t>(r.i32());
    if (n > kMaxFrame) return base::Failf("the Keeper at {} sent a frame of {} bytes", addr, n);
    return conn.Read(n);
  }
  // One request; the answer's record after its header.
  base::Result<std::string> call(int32_t op, const std::string& body, std::string_view path, int32_t want_xid = 0) {
    conn.ExtendDeadline(std::chrono::seconds(5));
    // Zero means the session's next id.
    int32_t id = want_xid != 0 ? want_xid : ++xid;
    ORV_CHECK(conn.Write(request(id, op, body)));
    return answer(id, path);
  }
  static std::string request(int32_t id, int32_t op, const std::string& body) {
    ksWriter w;
    // The length counts the xid and op, 4 bytes each, but not itself: a 7-byte body gives a length
    // of 15 and 19 bytes in all.
    w.i32(static_cast<int32_t>(8 + body.size()));
    w.i32(id);
    w.i32(op);
    return w.out + body;
  }
  // The answer to request id; refused is set when the Keeper answered it
  // with an error, rather than the connection failing.
  base::Result<std::string> answer(int32_t id, std::string_view path, bool* refused = nullptr) {
    // Frames with another id are dropped, so answers must be collected in the order of their
    // requests: waiting for a later id first would throw the earlier answers away.
    while (true) {
      std::string f = ORV_TRY(frame());
      ksReader r{f};
      int32_t got = r.i32();
      // The zxid is not used, but it has to be read to reach err behind it.
      r.i64();
      int32_t err = r.i32();
      // A header cut short returns before refused is set, so calls treats it as a lost connection.
      ORV_CHECK(std::move(r.failed));
      // Watch events (-1) and pings (-2) are not this answer.
      if (got != id) continue;
      if (refused != nullptr) *refused = err != 0;
      if (err == kErrNoNode) return base::Failf(kErrKeeperNoNode, "{}: {}", kErrKeeperNoNode.message, path);
      if (err == kErrNoAuth) return base::Failf(kErrKeeperNoAuth, "{}: {}", kErrKeeperNoAuth.message, path);
      if (err != 0) return base::Failf("the Keeper at {} refused {} (error {})", addr, path, err);
      // Copied, since r.in looks into f, which ends with this pass of the loop.
      return std::string(r.in);
    }
  }
  // Requests of op with these bodies, a turn at a time: a turn's requests
  // are small enough to sit in the socket's buffer whatever the Keeper
  // answers meanwhile, so writing them never waits on reading.
  std::vector<base::Result<std::string>> calls(int32_t op, const std::vector<std::string>& bodies,
                                               const std::vector<std::string>& paths) {
    constexpr size_t kTurn = 256;
    std::vector<base::Result<std::string>> out;
    out.reserve(bodies.size());
    for (size_t from = 0; from < bodies.size(); from += kTurn) {
      // 600 bodies go as 0 to 255, 256 to 511 and 512 to 599.
      const size_t to = std::min(bodies.size(), from + kTurn);
      // Taken before the loop below moves xid. With xid at 7, the first full turn has ids 8 to 263
      // and the next starts at 264, so item 259 waits for 267.
      const int32_t first = xid + 1;
      std::string batch;
      for (size_t i = from; i < to; ++i) batch += request(++xid, op, bodies[i]);
      conn.ExtendDeadline(std::chrono::seconds(5));
      // Results of earlier turns stay as they are; this turn's items and all later ones get the
      // write's error, which keeps one result per body.
      if (auto st = conn.Write(batch); !st) {
        while (out.size() < bodies.size()) out.push_back(std::unexpected(st.error()));
        return out;
      }
      for (size_t i = from; i < to; ++i) {
        conn.ExtendDeadline(std::chrono::seconds(5));
        bool refused = false;
        auto got = answer(first + static_cast<int32_t>(i - from), paths[i], &refused);
        // A refusal concerns one znode and the loop goes on. Any other failure leaves no stream to
        // read the next answers from, so the remaining items share its error.
        const bool lost = !got && !refused;
        out.push_back(std::move(got));
        if (lost) {
          while (out.size() < bodies.size()) out.push_back(std::unexpected(out.back().error()));
          return out;
        }
      }
    }
    return out;
  }
};

KeeperSession::KeeperSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here rather than in the header because unique_ptr needs Impl to be complete to delete
// it.
KeeperSession::KeeperSession(KeeperSession&&) noexcept = default;
KeeperSession& KeeperSession::operator=(KeeperSession&&) noexcept = default;

KeeperSession::~KeeperSession() {
  // A moved-from session has no impl_ and nothing to close.
  if (!impl_) return;
  // A closed session leaves no ephemeral state behind; the answer is not waited for.
  ksWriter w;
  w.i32(++impl_->xid);
  w.i32(kOpClose);
  (void)impl_->send(w.out);
}

base::Result<KeeperSession> KeeperSession::Open(const base::Context& ctx, std::string_view addr, const KeeperTLS* tls,
                                                std::string_view identity) {
  auto conn = ORV_TRY(dialKeeper(ctx, addr, tls));
  auto impl = std::make_unique<Impl>(Impl{.conn = std::move(conn), .addr = std::string(addr)});
  ksWriter w;
  w.i32(0);  // protocol version
  w.i64(0);  // last zxid seen
  w.i32(kSessionMs);
  w.i64(0);  // a new session
  // Goes out with its length in front, 20 bytes, which makes the whole record 45.
  w.str(std::string(16, '\0'));
  w.boolean(false);
  ORV_CHECK(impl->send(w.out));
  // The handshake's answer has no xid, zxid and err before it, so it is read with frame and not
  // with answer.
  std::string answer = ORV_TRY(impl->frame());
  ksReader r{answer};
  r.i32();
  int32_t timeout = r.i32();
  int64_t session = r.i64();
  ORV_CHECK(std::move(r.failed));
  // A server that cannot take the session answers with none.
  if (timeout <= 0 || session == 0) return base::Failf("the Keeper at {} refused the session", addr);
  if (!identity.empty()) {
    ksWriter a;
    a.i32(0);
    a.str("digest");
    a.str(identity);
    auto st = impl->call(kOpAuth, a.out, "", kAuthXid);
    if (!st) return base::Wrapf(std::move(st).error(), "adding the identity at the Keeper at {}", addr);
  }
  return KeeperSession(std::move(impl));
}

namespace {

// The reads that can leave a watch (exists, get data, get children) carry a flag after the path,
// sent as false here; get ACL and sync have no such field, and a stray byte would not fit their
// records.
std::string ksPathBody(std::string_view path, bool watch_flag) {
  ksWriter w;
  w.str(path);
  if (watch_flag) w.boolean(false);
  return w.out;
}

std::string ksSetACLBody(std::string_view path, const std::vector<KeeperACL>& acl) {
  ksWriter w;
  w.str(path);
  w.i32(static_cast<int32_t>(acl.size()));
  for (const auto& a : acl) {
    w.i32(a.Perms);
    w.str(a.Scheme);
    w.str(a.ID);
  }
  w.i32(-1);  // any version
  return w.out;
}

base::Result<std::vector<std::string>> ksChildren(const std::string& body) {
  ksReader r{body};
  std::vector<std::string> out;
  // n is read once, before the first item; the test of r.failed stops the loop at the first string
  // that is cut short.
  for (int32_t i = 0, n = r.count(4); i < n && r.failed; ++i) out.push_back(r.str());
  ORV_CHECK(std::move(r.failed));
  return out;
}

// The ACL, then the znode's stat, whose last fields are its count of
// children and a zxid.
base::Result<KeeperSession::ACLAnswer> ksACL(const std::string& body) {
  ksReader r{body};
  KeeperSession::ACLAnswer out;
  // The smallest entry is 12 bytes: Perms and the lengths of two empty strings.
  for (int32_t i = 0, n = r.count(12); i < n && r.failed; ++i) {
    KeeperACL a;
    a.Perms = r.i32();
    a.Scheme = r.str();
    a.ID = r.str();
    out.ACL.push_back(std::move(a));
  }
  ORV_CHECK(std::move(r.failed));
  // The stat is read from its end: 4 bytes of child count and 8 of zxid are the last 12. A shorter
  // rest leaves Children at 0.
  if (r.in.size() >= 12) {
    ksReader tail{r.in.substr(r.in.size() - 12)};
    out.Children = tail.i32();
  }
  return out;
}

// Parses each answer in its own slot, so a refused or malformed one fails alone and the order of
// the paths is kept.
template <typename T, typename F>
std::vector<base::Result<T>> ksEach(std::vector<base::Result<std::string>> answers, F parse) {
  std::vector<base::Result<T>> out;
  out.reserve(answers.size());
  for (auto& a : answers) out.push_back(a ? parse(*a) : base::Result<T>(std::unexpected(std::move(a).error())));
  return out;
}

}  // namespace

base::Result<std::vector<std::string>> KeeperSession::Children(std::string_view path) {
  return ksChildren(ORV_TRY(impl_->call(kOpGetChildren, ksPathBody(path, true), path)));
}

base::Result<std::string> KeeperSession::Get(std::string_view path) {
  const std::string body = ORV_TRY(impl_->call(kOpGetData, ksPathBody(path, true), path));
  ksReader r{body};
  std::string data = r.str();  // the stat after it is not needed
  ORV_CHECK(std::move(r.failed));
  return data;
}

base::Result<std::vector<KeeperACL>> KeeperSession::GetACL(std::string_view path) {
  return ORV_TRY(ksACL(ORV_TRY(impl_->call(kOpGetACL, ksPathBody(path, false), path)))).ACL;
}

base::Status KeeperSession::SetACL(std::string_view path, const std::vector<KeeperACL>& acl) {
  auto st = impl_->call(kOpSetACL, ksSetACLBody(path, acl), path);
  if (!st) return base::Fail(std::move(st).error());
  return base::kOk;
}

base::Result<bool> KeeperSession::Exists(std::string_view path) {
  auto got = impl_->call(kOpExists, ksPathBody(path, true), path);
  // The Keeper answers a missing znode with an error, which is this question's "no"; other errors,
  // such as a lost connection, must not pass for one.
  if (!got && got.error().Is(kErrKeeperNoNode)) return false;
  if (!got) return std::unexpected(std::move(got).error());
  return true;
}

base::Status KeeperSession::Sync(std::string_view path) {
  auto st = impl_->call(kOpSync, ksPathBody(path, false), path);
  if (!st) return base::Fail(std::move(st).error());
  return base::kOk;
}

std::vector<base::Result<KeeperSession::ACLAnswer>> KeeperSession::GetACLs(const std::vector<std::string>& paths) {
  std::vector<std::string> bodies;
  for (const auto& p : paths) bodies.push_back(ksPathBody(p, false));
  // bodies and paths run in parallel: calls takes the path at the same index to name the znode in
  // an error.
  return ksEach<ACLAnswer>(impl_->calls(kOpGetACL, bodies, paths), ksACL);
}

std::vector<base::Status> KeeperSession::SetACLs(const std::vector<std::string>& paths,
                                                 const std::vector<KeeperACL>& acl) {
  std::vector<std::string> bodies;
  for (const auto& p : paths) bodies.push_back(ksSetACLBody(p, acl));
  std::vector<base::Status> out;
  for (auto& a : impl_->calls(kOpSetACL, bodies, paths)) {
    out.push_back(a ? base::kOk : base::Status(std::unexpected(std::move(a).error())));
  }
  return out;
}

std::vector<base::Result<std::vector<std::string>>> KeeperSession::ChildrenOf(const std::vector<std::string>& paths) {
  std::vector<std::string> bodies;
  for (const auto& p : paths) bodies.push_back(ksPathBody(p, true));
  return ksEach<std::vector<std::string>>(impl_->calls(kOpGetChildren, bodies, paths), ksChildren);
}

}  // namespace orvanel::cluster
