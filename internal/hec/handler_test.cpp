/*
 * Drives the collector front end over loopback HTTP and checks both sides of it: the reply the
 * client gets and the request the fake Vector records. The fixture starts one front on a free port
 * with a web input, and tests that need other options build a new front before sending anything.
 * Requests go out through post or Call, and what was forwarded is then read back from vec, which
 * keeps its requests in order of arrival. One test without the fixture covers the memory budget
 * and its leases directly. Several gzip tests patch bytes of a compressed member at fixed offsets,
 * so they rely on the exact layout gzipOf produces.
 */
#include <zlib.h>

#include <gtest/gtest.h>

#include <absl/time/clock.h>

#include "internal/hec/front.h"
#include "internal/hec/testing_test.h"
#include "internal/testutil/testutil.h"

namespace orvanel::hec {
namespace {

constexpr const char* kSecret = "11111111-2222-3333-4444-555555555555";

// Compresses s into a single gzip member. Its header is the plain 10 bytes with no optional fields
// and its trailer is the last 8 bytes, CRC-32 then length, both little-endian. Tests below edit
// byte 2 (method), byte 3 (flags), size - 8 (CRC) and size - 4 (length) on that basis.
std::string gzipOf(const std::string& s) {
  z_stream z{};
  // Adding 16 to the window bits asks zlib for a gzip wrapper; MAX_WBITS alone would give a zlib
  // stream.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Sized from deflateBound so that one deflate call with Z_FINISH can write the whole member; the
  // string is cut to total_out afterwards.
  std::string out(deflateBound(&z, s.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One usable token and two that must be refused. "old" expires at the moment the input is built,
// so by the time a request arrives its expiry has been reached, which is the edge the "expired
// now" case tests.
ingest::Input webInput(int port) {
  ingest::Input in{.ID = "web", .Type = "hec", .Enabled = true, .Bind = "127.0.0.1", .Port = port};
  in.Tokens.push_back({.Name = "default", .Enabled = true, .Secret = kSecret});
  in.Tokens.push_back({.Name = "old", .Enabled = true, .Secret = "expired-secret", .Expires = absl::Now()});
  in.Tokens.push_back({.Name = "off", .Enabled = false, .Secret = "disabled-secret"});
  return in;
}

class Handler : public ::testing::Test {
 protected:
  void SetUp() override { make({}); }
  // Replaces the front, its log and its port, but keeps vec and the requests it has recorded.
  // SetUp has already called it once, so a test calling it again drops that first front before the
  // new one starts. It returns void because ASSERT macros need that.
  void make(Options o) {
    front.reset();
    log = std::make_shared<logx::MemorySink>();
    o.Logger = std::make_shared<logx::Logger>(log, false, logx::Level::kDebug);
    std::string up = vec.addr;
    // A test may supply its own upstream; otherwise requests go to vec. The lambda holds a copy of
    // the address, so it does not reach back into the fixture.
    if (!o.Upstream) o.Upstream = [up](const ingest::Input&) { return up; };
    front = Front::New(std::move(o));
    port = testutil::FreePort();
    front->Reconcile({webInput(port)});
    ASSERT_EQ(front->Error("web"), "");
    base = "http://127.0.0.1:" + std::to_string(port);
  }
  // An empty header list means "use the valid token", so this helper cannot send a request without
  // authorization. Tests that need one use Call directly. A caller passing its own headers must
  // include the token itself.
  Reply post(const std::string& path, const std::string& body, std::vector<std::string> headers = {}) {
    if (headers.empty()) headers = {std::string("Authorization: Splunk ") + kSecret};
    return Call("POST", base + path, headers, body);
  }

  // Members are destroyed in reverse order, so the fixture lets go of front before the log and the
  // fake upstream it uses.
  FakeVector vec;
  std::shared_ptr<logx::MemorySink> log;
  std::shared_ptr<Front> front;
  int port = 0;
  std::string base;
};

TEST_F(Handler, StatusTable) {
  std::string auth = std::string("Authorization: Splunk ") + kSecret;
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::vector<std::string> headers;
    std::string body;
    long status;
    // Left empty, the body is not compared; status and content type still are.
    std::string reply;
  } cases[] = {
      {"GET on event", "GET", "/services/collector/event", {}, "", 405, "{\"code\":405,\"text\":\"Method Not Allowed\"}\n"},
      {"unknown path", "POST", "/services/collector/events", {auth}, "{}", 404, "{\"code\":404,\"text\":\"Not found\"}\n"},
      {"no header", "POST", "/services/collector/event", {}, "{}", 401, "{\"code\":2,\"text\":\"Token is required\"}\n"},
      {"scheme only", "POST", "/services/collector/event", {"Authorization: Splunk"}, "{}", 403,
       "{\"code\":4,\"text\":\"Invalid token\"}\n"},
      {"wrong", "POST", "/services/collector/event", {"Authorization: Splunk nope"}, "{}", 403, ""},
      {"expired now", "POST", "/services/collector/event", {"Authorization: Splunk expired-secret"}, "{}", 403, ""},
      {"disabled", "POST", "/services/collector/event", {"Authorization: Splunk disabled-secret"}, "{}", 403, ""},
      {"bearer", "POST", "/services/collector/event", {std::string("Authorization: Bearer ") + kSecret}, "{}", 200,
       "{\"text\":\"Success\",\"code\":0}\n"},
      {"bare", "POST", "/services/collector/event", {std::string("Authorization: ") + kSecret}, "{}", 200, ""},
      {"raw blank lines", "POST", "/services/collector/raw", {auth}, "\n  \r\n\n", 400, "{\"code\":5,\"text\":\"No data\"}\n"},
      {"raw unknown encoding", "POST", "/services/collector/raw", {auth, "Content-Encoding: br"}, "a", 400,
       "{\"code\":6,\"text\":\"Invalid data format\"}\n"},
      {"raw bad gzip", "POST", "/services/collector/raw", {auth, "Content-Encoding: gzip"}, "not gzip", 400, ""},
      {"raw cut gzip", "POST", "/services/collector/raw", {auth, "Content-Encoding: gzip"},
       gzipOf("line one\nline two\n").substr(0, 14), 413, ""},
      {"ack GET", "GET", "/services/collector/ack", {}, "", 405, ""},
  };
  // Refusals differ by how far a request gets: a missing header is 401, but a scheme with no token
  // after it is already 403. The cut gzip case keeps 14 bytes, the 10-byte header and 4 bytes of
  // data, so it is recognised as gzip and fails while inflating (413), whereas a body that is not
  // gzip at all gives 400.
  for (const auto& c : cases) {
    auto r = Call(c.method, base + c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.name;
    }
    EXPECT_EQ(r.headers["content-type"], "application/json") << c.name;
  }
}

TEST_F(Handler, RawTimes) {
  // Most of these would pass strtod, so they pin down a stricter grammar, that of JSON numbers.
  // "1e999" fits the grammar but overflows a double.
  for (const char* t : {"abc", "+1", "1.", ".5", "01", "NaN", "Inf", "0x10", "1e999", "1 "}) {
    // A literal space would break the request line, so "1 " is sent percent-encoded and reaches
    // the parser with its trailing space.
    auto r = post(std::string("/services/collector/raw?time=") + (std::string(t) == "1 " ? "1%20" : t), "a");
    EXPECT_EQ(r.status, 400) << t;
    EXPECT_EQ(r.body, "{\"code\":12,\"text\":\"Invalid timestamp\"}\n") << t;
  }
  // Must come before the valid request below, which adds the first entry.
  EXPECT_TRUE(vec.Requests().empty());
  // The body splits into "a\r", "", "  " and "b". The carriage return is dropped, blank lines make
  // no event, and the last line counts without a newline, leaving two events. The host decodes to
  // h<1 and is written with the < escaped.
  auto r = post("/services/collector/raw?time=1234.5&host=h%3C1&index=i", "a\r\n\n  \nb");
  ASSERT_EQ(r.status, 200) << r.body;
  auto seen = vec.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/services/collector/event");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].body,
            "{\"event\":\"a\",\"host\":\"h\\u003c1\",\"index\":\"i\",\"time\":1234.5}\n"
            "{\"event\":\"b\",\"host\":\"h\\u003c1\",\"index\":\"i\",\"time\":1234.5}\n");
}

TEST_F(Handler, RawGzipAndChannelInQuery) {
  auto r = post("/services/collector/raw?channel=a%20b", gzipOf("x\ny\n"),
                {std::string("Authorization: Splunk ") + kSecret, "Content-Encoding: gzip"});
  ASSERT_EQ(r.status, 200);
  auto seen = vec.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The channel is decoded and encoded again, so %20 comes out as +. It travels in the query
  // alone, hence no channel header below.
  EXPECT_EQ(seen[0].target, "/services/collector/event?channel=a+b");
  // The events were built from the inflated text and are sent uncompressed, so the encoding header
  // must not be passed along.
  EXPECT_FALSE(seen[0].headers.contains("content-encoding"));
  EXPECT_FALSE(seen[0].headers.contains("x-splunk-request-channel"));
  // Lines of a request that names no host have the sender's address.
  EXPECT_EQ(seen[0].body, "{\"event\":\"x\",\"host\":\"127.0.0.1\"}\n{\"event\":\"y\",\"host\":\"127.0.0.1\"}\n");
  // A sender that named a channel gets Vector's own answer.
  EXPECT_EQ(r.body, "{\"text\":\"Success\",\"code\":0,\"ackId\":7}");
}

TEST_F(Handler, ForwardsWhatVectorChecks) {
  auto r = post("/services/collector/event?x=1", "{\"host\":\"h1\",\"event\":\"a\"}{\"event\":\"b\"}",
                {std::string("Authorization: Bearer ") + kSecret, "Content-Type: text/plain", "X-Other: no"});
  ASSERT_EQ(r.status, 200);
  // With no channel named by the client, the reply is this fixed one, without an ackId.
  EXPECT_EQ(r.body, "{\"text\":\"Success\",\"code\":0}\n");
  auto seen = vec.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/services/collector/event?x=1");
  // The client's Bearer scheme is rewritten to the Splunk one.
  EXPECT_EQ(seen[0].headers["authorization"], std::string("Splunk ") + kSecret);
  EXPECT_EQ(seen[0].headers["content-type"], "text/plain");
  // The client named no channel, so the front supplies its own, a 32-character string.
  EXPECT_EQ(seen[0].headers["x-splunk-request-channel"], front->channel());
  EXPECT_FALSE(seen[0].headers.contains("x-other"));
  EXPECT_FALSE(seen[0].headers.contains("accept"));
  // An event that names no host has the sender's address, not the one before it.
  EXPECT_EQ(seen[0].body, "{\"host\":\"h1\",\"event\":\"a\"}\n{\"host\":\"127.0.0.1\",\"event\":\"b\"}\n");
  EXPECT_EQ(front->channel().size(), 32u);
}

// Three outcomes for a compressed event body. Two events, one lacking a host, are inflated,
// rewritten and sent plain. A body that does not inflate is left for Vector to judge, unlike on
// the raw path, which has to read the lines. A single event with its own host needs no change, so
// the original compressed bytes are sent.
TEST_F(Handler, GzipEventRewrittenOrPassedOn) {
  std::string auth = std::string("Authorization: Splunk ") + kSecret;
  auto r = post("/services/collector/event", gzipOf("{\"host\":\"a\"}{\"event\":\"b\"}"), {auth, "Content-Encoding: GZIP"});
  ASSERT_EQ(r.status, 200);
  r = post("/services/collector/event", "not gzip at all", {auth, "Content-Encoding: gzip"});
  ASSERT_EQ(r.status, 200);
  std::string single = gzipOf("{\"event\":\"only\",\"host\":\"its own\"}");
  r = post("/services/collector/event", single, {auth, "Content-Encoding: gzip"});
  ASSERT_EQ(r.status, 200);
  auto seen = vec.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[0].headers.contains("content-encoding"));
  EXPECT_EQ(seen[0].body, "{\"host\":\"a\"}\n{\"host\":\"127.0.0.1\",\"event\":\"b\"}\n");
  EXPECT_EQ(seen[1].headers["content-encoding"], "gzip");
  EXPECT_EQ(seen[1].body, "not gzip at all");
  EXPECT_EQ(seen[2].headers["content-encoding"], "gzip");
  EXPECT_EQ(seen[2].body, single);
}

// The inflated size is first taken from the last member's trailer; members
// before it (and bodies far larger than their trailer's member) still come
// out whole, and a member whose trailer lies about its length or its CRC,
// or whose header's own CRC is wrong, is refused.
TEST_F(Handler, GzipMembersOfEverySize) {
  std::string auth = std::string("Authorization: Splunk ") + kSecret;
  // 300 KiB, far more than the 2 bytes that the small member's trailer announces.
  std::string big(300 << 10, 'z');
  struct Case {
    std::string name, body;
    int status;
    std::string first;  // the first event's text
    // Counted as newlines in the forwarded body, since each event ends with one.
    long events;
  } cases[] = {
      {"big member, then a small one", gzipOf(big + "\n") + gzipOf("y\n"), 200, big, 2},
      {"small member, then a big one", gzipOf("y\n") + gzipOf(big + "\n"), 200, "y", 2},
      {"one line", gzipOf("y\n"), 200, "y", 1},
  };
  // A header with its CRC-16 (FHCRC), right or wrong.
  auto withHeaderCRC = [](std::string m, bool right) {
    // The flag is set before the CRC is taken because the CRC covers the flags byte. The low 16
    // bits of the CRC-32 go in little-endian right after the 10 fixed bytes.
    m[3] = static_cast<char>(m[3] | 0x02);
    uLong c = crc32(0, reinterpret_cast<const Bytef*>(m.data()), 10) & 0xffff;
    if (!right) c ^= 1;
    m.insert(10, std::string{static_cast<char>(c & 0xff), static_cast<char>(c >> 8)});
    return m;
  };
  // Index 2 is the "one line" case; keep the two in step when adding cases.
  cases[2].body = withHeaderCRC(cases[2].body, true);
  std::string lying = gzipOf("y\n");
  // The lowest byte of the length field: the member holds 2 bytes but now claims 9.
  lying[lying.size() - 4] = 9;
  std::string bad_crc = gzipOf("y\n");
  bad_crc[bad_crc.size() - 8] ^= 1;
  // The bad member is tried alone, after a good one and before a good one, so an error in either
  // position must refuse the whole body.
  std::string refused[] = {lying, bad_crc, gzipOf(big + "\n") + bad_crc, bad_crc + gzipOf("y\n"),
                           withHeaderCRC(gzipOf("y\n"), false)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post("/services/collector/raw", c.body, {auth, "Content-Encoding: gzip"});
    ASSERT_EQ(r.status, c.status);
    auto seen = vec.Requests();
    ASSERT_FALSE(seen.empty());
    // Finding the text at position 0 means the forwarded body starts with this event.
    EXPECT_EQ(seen.back().body.find("{\"event\":\"" + c.first + "\""), 0u);
    EXPECT_EQ(std::count(seen.back().body.begin(), seen.back().body.end(), '\n'), c.events);
  }
  for (size_t i = 0; i < std::size(refused); i++) {
    auto r = post("/services/collector/raw", refused[i], {auth, "Content-Encoding: gzip"});
    EXPECT_EQ(r.status, 413) << "refused body " << i;
  }
}

// A member's optional header fields are read past as zlib reads them, and
// what zlib refuses (flags it does not know, bytes after the last member,
// a header or trailer cut short) is refused; another method is not gzip.
TEST_F(Handler, GzipHeadersReadAsZlibReadsThem) {
  std::string auth = std::string("Authorization: Splunk ") + kSecret;
  // The member of "y\n" with these flags set and these fields after its fixed header.
  auto member = [](int flags, const std::string& fields) {
    std::string m = gzipOf("y\n");
    m[3] = static_cast<char>(m[3] | flags);
    m.insert(10, fields);
    return m;
  };
  // Lengths are explicit because the strings contain NUL bytes. The extra field is a little-endian
  // length of 4 and then 4 bytes, 6 in all; the literal is split so that "ab" is not read as part
  // of the hex escape.
  const std::string extra("\x04\x00" "ab\x01\x02", 6), name("body.json\0", 10), comment("sent\0", 5);
  std::string every = member(0x04 | 0x08 | 0x10, extra + name + comment);
  every[3] = static_cast<char>(every[3] | 0x02);
  // The header CRC covers everything before it: 10 fixed bytes plus 6 + 10 + 5 = 21 of optional
  // fields. Changing any of the three strings means changing 21 here and in the insert.
  uLong c = crc32(0, reinterpret_cast<const Bytef*>(every.data()), 10 + 21) & 0xffff;
  every.insert(10 + 21, std::string{static_cast<char>(c & 0xff), static_cast<char>(c >> 8)});
  std::string method = gzipOf("y\n");
  // Byte 2 is the compression method, where 8 means deflate.
  method[2] = 7;
  struct Case {
    std::string name, body;
    int status;
  } cases[] = {
      {"extra field", member(0x04, extra), 200},
      {"name", member(0x08, name), 200},
      {"comment", member(0x10, comment), 200},
      {"every field and the header's CRC", every, 200},
      {"name, then a second member", member(0x08, name) + gzipOf("z\n"), 200},
      {"a reserved flag", member(0x20, ""), 413},
      {"another method", method, 400},
      {"bytes after the last member", gzipOf("y\n") + "junk", 413},
      {"zeros after the last member", gzipOf("y\n") + std::string(10, '\0'), 413},
      {"a name never ended", member(0x08, "body.json").substr(0, 19), 413},
      {"an extra field longer than the body", member(0x04, std::string("\xff\x00" "ab", 4)), 413},
      {"cut in the trailer", gzipOf("y\n").substr(0, gzipOf("y\n").size() - 3), 413},
  };
  // In the table, the unended name is cut at 19 bytes, the header and the 9 letters with no NUL.
  // The overlong extra field claims 255 bytes, more than the rest of the member holds.
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    auto r = post("/services/collector/raw", t.body, {auth, "Content-Encoding: gzip"});
    EXPECT_EQ(r.status, t.status);
    if (t.status == 200) {
      auto seen = vec.Requests();
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back().body.find("{\"event\":\"y\""), 0u);
    }
  }
}

TEST_F(Handler, VectorAnswersRelayed) {
  vec.Answer(400, "{\"text\":\"Invalid data format\",\"code\":6,\"invalid-event-number\":0}");
  // An array is not an event object, yet it is forwarded and Vector's refusal comes back byte for
  // byte.
  auto r = post("/services/collector/event", "[1]");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"text\":\"Invalid data format\",\"code\":6,\"invalid-event-number\":0}");
  vec.Answer(200, "{\"ok\":true}");
  r = Call("GET", base + "/services/collector/health", {});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}");
  EXPECT_EQ(vec.Requests().back().target, "/services/collector/health");
  // "t0k" is not among the input's tokens. Acknowledgement queries are forwarded with whatever
  // token they carry, only the scheme being rewritten, and the answer is Vector's.
  r = post("/services/collector/ack?channel=c", "{\"acks\":[1]}", {"Authorization: Bearer t0k"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}");
  auto last = vec.Requests().back();
  EXPECT_EQ(last.target, "/services/collector/ack?channel=c");
  EXPECT_EQ(last.headers["authorization"], "Splunk t0k");
  EXPECT_FALSE(last.headers.contains("x-splunk-request-channel"));
}

TEST_F(Handler, Halted) {
  Options o;
  o.Halt = [] { return hec::Halt{true, "disk full"}; };
  make(o);
  auto r = post("/services/collector/event", "{}");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.headers["retry-after"], "30");
  EXPECT_EQ(r.body, "{\"code\":9,\"text\":\"Server is busy: ingestion is halted (disk full); send again later\"}\n");
  // The health reply leaves out the reason for the halt, which a client with a valid token does
  // see above.
  r = Call("GET", base + "/services/collector/health", {});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"code\":9,\"text\":\"Server is busy: ingestion is halted; send again later\"}\n");
  EXPECT_TRUE(vec.Requests().empty());
}

TEST_F(Handler, VectorDownLoggedOncePerMinute) {
  Options o;
  testutil::HeldPort held;  // bound, never listening: refused
  // held stays in scope for the whole test, which keeps the port taken so nothing else can start
  // answering on it.
  int dead = held.port();
  o.Upstream = [dead](const ingest::Input&) { return "127.0.0.1:" + std::to_string(dead); };
  make(o);
  for (int k = 0; k < 3; ++k) {
    auto r = post("/services/collector/event", "{}");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "{\"code\":9,\"text\":\"Server is busy\"}\n");
  }
  EXPECT_EQ(Call("GET", base + "/services/collector/health", {}).status, 503);
  // Four requests have failed by now, three posts and a health check, and they share one log line.
  // make replaced the log, so it holds nothing from the front that SetUp built.
  auto text = log->Text();
  size_t n = 0;
  for (size_t at = 0; (at = text.find("Vector did not answer", at)) != std::string::npos; ++at) ++n;
  EXPECT_EQ(n, 1u) << text;
}

// Leases draw from the budget in steps of 1 MiB, so asking for 10 bytes holds 1 MiB and the next
// 1048566 bytes cost nothing more. With c's 2 MiB the 3 MiB budget is full. A refusal then has two
// kinds: d could succeed later, while e asks for more than the whole budget and never can, which
// tooBig reports.
TEST(MemBudget, Leases) {
  memBudget b;
  b.max = 3 << 20;
  {
    memLease a(&b);
    EXPECT_TRUE(a.grow(10));
    EXPECT_EQ(a.held(), 1 << 20);
    EXPECT_TRUE(a.grow((1 << 20) - 10));
    EXPECT_EQ(b.used, 1 << 20);
    memLease c(&b);
    EXPECT_TRUE(c.grow(2 << 20));
    memLease d(&b);
    EXPECT_FALSE(d.grow(1));
    EXPECT_FALSE(d.tooBig());
    memLease e(&b);
    EXPECT_FALSE(e.grow((3 << 20) + 1));
    EXPECT_TRUE(e.tooBig());
  }
  // Leaving the block returned what a and c held, and the refused leases left nothing behind.
  EXPECT_EQ(b.used, 0);
  memLease f(&b);
  std::string src(100, 'x');
  size_t pos = 0;
  leaseReader r(
      [&](char* buf, size_t n) -> base::Result<size_t> {
        size_t k = std::min(n, src.size() - pos);
        std::memcpy(buf, src.data() + pos, k);
        pos += k;
        return k;
      },
      &f);
  char buf[64];
  size_t got = 0;
  EXPECT_TRUE(r.Read(buf, sizeof buf, &got));
  EXPECT_EQ(got, 64u);
  b.used = b.max;  // everyone else took the rest
  // Releasing lowers used again, so it is refilled on the next line. With f now holding nothing,
  // the next read has to ask for a new lease and is refused.
  f.release();
  b.used = b.max;
  auto st = r.Read(buf, sizeof buf, &got);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrNoRoom));
  // The 36 bytes left of 100 were already read when the lease failed, and the count still reports
  // them.
  EXPECT_EQ(got, 36u);
}

TEST_F(Handler, BudgetRefusals) {
  Options o;
  o.MemBudget = 2 << 20;
  make(o);
  // A valid JSON object padded with spaces, so only its size can be the reason for refusal. At 3
  // MiB it exceeds the whole 2 MiB budget, so the answer is 413, as waiting would not help.
  std::string big(3 << 20, ' ');
  big[0] = '{';
  big.back() = '}';
  auto r = post("/services/collector/event", big);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "{\"code\":6,\"text\":\"Invalid data format\"}\n");
  // A gzip bomb is cut off by the budget as it inflates.
  r = post("/services/collector/raw", gzipOf(std::string(8 << 20, 'a')),
           {std::string("Authorization: Splunk ") + kSecret, "Content-Encoding: gzip"});
  EXPECT_EQ(r.status, 413);
  // Others hold the budget.
  {
    // The block ends before the post so that the lock is free when the front needs the budget for
    // that request.
    std::lock_guard lk(front->mem().mu);
    front->mem().used = front->mem().max;
  }
  r = post("/services/collector/event", "{}");
  // The same small body would fit at another time, so it gets 503 with a short retry delay instead
  // of 413.
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.headers["retry-after"], "2");
  {
    std::lock_guard lk(front->mem().mu);
    // The total was set by hand, with no lease behind it to return it, so it is cleared by hand
    // too.
    front->mem().used = 0;
  }
  r = post("/services/collector/event", "{}");
  EXPECT_EQ(r.status, 200);
  std::lock_guard lk(front->mem().mu);
  // Read straight after the reply, so the request's lease must have been returned by then.
  EXPECT_EQ(front->mem().used, 0);
}

TEST_F(Handler, OverLimitBodies) {
  // One byte past 32 MiB. The limit applies to the body as sent and, in the second request, to its
  // inflated size, since the compressed form is far smaller.
  std::string big((32 << 20) + 1, 'a');
  auto r = post("/services/collector/event", big);
  EXPECT_EQ(r.status, 413);
  r = post("/services/collector/raw", gzipOf(std::string((32 << 20) + 1, 'a')),
           {std::string("Authorization: Splunk ") + kSecret, "Content-Encoding: gzip"});
  EXPECT_EQ(r.status, 413);
  std::lock_guard lk(front->mem().mu);
  // Refused requests must give back whatever they had leased while reading.
  EXPECT_EQ(front->mem().used, 0);
}

}  // namespace
}  // namespace orvanel::hec
