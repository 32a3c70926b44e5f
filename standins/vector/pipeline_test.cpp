// The service end to end: real sockets on 127.0.0.1, a ClickHouse stand-in
// as the sink, the configuration shaped as the engine renders it.
#include <curl/curl.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/testutil/testutil.h"
#include "internal/testutil/vector.h"
#include "standins/clickhouse/testing.h"
#include "internal/testutil/deadline.h"

namespace orvanel::vectorstandin {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace ch = chstandin::testing;

// A file that cannot be opened reads as an empty string.
std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void Write(const std::string& path, const std::string& text) {
  // Written beside the target and renamed over it, so a running service that watches the path sees
  // the old text or the new one, never half of it.
  std::string tmp = path + ".tmp";
  {
    // The inner scope closes the stream, and so flushes it, before the rename makes the file
    // visible.
    std::ofstream f(tmp, std::ios::trunc | std::ios::binary);
    f << text;
  }
  std::rename(tmp.c_str(), path.c_str());
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // Continues after the inserted text, so a replacement that contains its own pattern is not
  // expanded again. A pattern that does not occur leaves the text as it was.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string Sha256Hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string out;
  // Two digits per byte, with a leading zero where needed: 5 gives "05". The 32 bytes thus always
  // make 64 characters.
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

std::string Gzip(const std::string& in) {
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of its
  // own.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // Short bodies may not shrink at all, so the buffer has room for the input plus the gzip
  // framing, and a single Z_FINISH call can end the stream.
  std::string out(in.size() + 128, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Drops the unused zero bytes, which would otherwise follow the gzip trailer.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// `status` stays 0 when no response came, so a transport failure differs from every HTTP status.
struct Http {
  long status = 0;
  std::string body;
};

// libcurl may deliver a body in several pieces, so each is appended. Returning anything but the
// full size would make it abort the transfer.
size_t Collect(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

Http Request(const std::string& method, const std::string& url, const std::string& body,
             const std::vector<std::string>& headers = {}) {
  Http r;
  CURL* c = curl_easy_init();
  curl_slist* h = nullptr;
  for (const auto& x : headers) h = curl_slist_append(h, x.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // CURLOPT_CUSTOMREQUEST only changes the method word; it is POSTFIELDS that makes libcurl send a
  // body, so GET must not set it.
  if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    // The size is given because gzip bodies can contain zero bytes. libcurl does not copy the
    // POSTFIELDS data; `body` outlives the transfer, which ends within this function.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30000L);
  // Ignores any proxy set in the environment, so that loopback requests go straight to the
  // service.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  // Freed only after the transfer, since libcurl keeps the pointer and not a copy of the list.
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return r;
}

// Sends the data on a connection of its own and closes it at once. Errors are not reported; tests
// judge by the rows and counters that follow.
void SendTcp(int port, const std::string& data) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    (void)!::write(s, data.data(), data.size());
  }
  ::close(s);
}

// The whole string is one datagram. The sender does not learn whether it arrived, so a test must
// wait for the row.
void SendUdp(int port, const std::string& data) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(s);
}

// The sum of the samples of a metric whose labels include all of `want`.
double Metric(const std::string& text, const std::string& name, const std::vector<std::string>& want = {}) {
  double sum = 0;
  std::istringstream s(text);
  for (std::string l; std::getline(s, l);) {
    // Besides the prefix, the next character must be a brace or a space, so a metric whose name
    // merely begins with `name` is not counted. Comment lines start with # and drop out here too.
    if (l.rfind(name, 0) != 0 || (l.size() > name.size() && l[name.size()] != '{' && l[name.size()] != ' ')) continue;
    bool ok = true;
    // Labels are matched as plain text in any order. Callers include the quotes, so that
    // component_id="route" does not match a longer id.
    for (const auto& w : want) ok = ok && l.find(w) != std::string::npos;
    // The value is what follows the last space, so spaces in label values do no harm. A metric
    // that is absent sums to 0, which lets callers poll before it first appears.
    if (ok) sum += std::stod(l.substr(l.rfind(' ') + 1));
  }
  return sum;
}

// A complete header line. Without it the collector answers code 10, and an acknowledgement is
// asked for on the same channel that sent the event.
const char* kChannel = "X-Splunk-Request-Channel: 3b1c7e0a-5d2f-4e8b-9a6c-0f1e2d3c4b5a";

// A test's load threads, stopped and joined however the test leaves: an
// ASSERT returns from the test body, and a joinable thread destroyed ends the
// whole suite (std::terminate, rc 134) instead of failing the one test.
struct Joined {
  // Only a reference: the flag, and all that the threads capture, must be declared before the
  // Joined object so that they outlive the join.
  std::atomic<bool>& stop;
  std::vector<std::thread> threads;
  ~Joined() {
    // Set before joining, because the loops end only on this flag and a join would otherwise wait
    // forever.
    stop = true;
    for (auto& t : threads) {
      // A test that reaches its end has joined the threads itself; those are passed over.
      if (t.joinable()) t.join();
    }
  }
};

class PipelineIT : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testutil::VectorBinary().empty()) GTEST_SKIP() << "no $ORVANEL_VECTOR_BINARY";
    if (!std::filesystem::exists(ch::LibraryPath())) GTEST_SKIP() << "no " << ch::LibraryPath();
    curl_global_init(CURL_GLOBAL_ALL);
    // One stand-in for the suite, a database of its own per test.
    if (!shared_ch_) {
      // The user and password match what Render and secrets.json give the sink. It is a plain
      // pointer because it outlives each fixture object; TearDownTestSuite deletes it.
      shared_ch_ = new ch::Standin(ch::TempDir("vector-ch"), std::vector<std::string>{"orvanel:pw"});
      ASSERT_TRUE(shared_ch_->Start());
    }
    ch_ = shared_ch_;
    // A new name per test, orvanel_1, orvanel_2 and so on, keeps rows of one test out of the
    // counts of another on the shared server.
    db_ = fmt::format("orvanel_{}", ++tests_);
    ASSERT_EQ(ch_->Query("CREATE DATABASE IF NOT EXISTS " + db_).status, 200);
    ASSERT_EQ(ch_->Query(ch::EventsTableStatement(db_)).status, 200);
    // Held while the fixture lives: picked one by one and let go, two could
    // come out alike, and the stand-in refuses the configuration.
    for (auto* p : {&api_, &hec_, &tcp_, &udp_, &http_, &metrics_}) *p = held_.emplace_back().port();
    // The collector token here is the same text whose hash Render puts in for @TOKHASH@.
    Write(dir_ / "secrets.json", R"({"ch_password": "pw", "hec_hec_default": "tok"})");
    Write(dir_ / "app.log", "");
    // The journald source follows journalctl's JSON output from its cursor on.
    Write(dir_ / "journalctl", "#!/bin/sh\nc=\"\"\nfor a; do case $a in --after-cursor=*) c=${a#--after-cursor=};; esac; done\n"
          "if [ -n \"$c\" ]; then awk -v c=\"\\\"__CURSOR\\\":\\\"$c\\\"\" 'f{print} index($0,c){f=1}' '" + (dir_ / "journal.txt") +
          "'; else cat '" + (dir_ / "journal.txt") + "'; fi\nexec sleep 3\n");
    ::chmod((dir_ / "journalctl").c_str(), 0755);
    // The script above reads this file on each run, so it must exist even for tests without
    // journal entries.
    Write(dir_ / "journal.txt", "");
    // Comes after the ports, the server and the database name are set, since Render fills all of
    // them in.
    config_ = Render(Fixture());
    Write(dir_ / "vector.yaml", config_);
  }
  void TearDown() override {
    // The service goes first, so nothing is still writing when its server stops or its database is
    // dropped.
    vector_.reset();
    own_ch_.reset();
    // TearDown also runs after a skipped SetUp, when both pointers can be null and therefore
    // equal; the empty name then prevents the query. With a server of its own, ch_ is only
    // compared here, as its object is already gone.
    if (ch_ == shared_ch_ && !db_.empty()) ch_->Query("DROP DATABASE IF EXISTS " + db_);
  }
  static void TearDownTestSuite() {
    delete shared_ch_;
    shared_ch_ = nullptr;
  }
  // A stand-in of this test's own, for a test that stops it.
  void OwnStandin() {
    own_ch_ = std::make_unique<ch::Standin>(ch::TempDir("vector-ch"), std::vector<std::string>{"orvanel:pw"});
    ASSERT_TRUE(own_ch_->Start());
    ch_ = own_ch_.get();
    ASSERT_EQ(ch_->Query("CREATE DATABASE IF NOT EXISTS " + db_).status, 200);
    ASSERT_EQ(ch_->Query(ch::EventsTableStatement(db_)).status, 200);
    // The new server listens on another port, so the text rendered in SetUp no longer fits.
    config_ = Render(Fixture());
    Write(dir_ / "vector.yaml", config_);
  }
  static std::string Fixture() {
    const char* src = std::getenv("ORVANEL_SOURCE_DIR");
    return Read(std::string(src ? src : ".") + "/standins/vector/testdata/pipeline.yaml");
  }
  std::string Render(std::string y) {
    // Both @ signs belong to each placeholder, so @CH@ does not match inside @CHUSER@ and the
    // order of these replacements does not matter.
    y = Replace(y, "@DIR@", dir_.path());
    y = Replace(y, "@DATA@", dir_ / "data");
    y = Replace(y, "@CH@", fmt::format("http://127.0.0.1:{}", ch_->port()));
    y = Replace(y, "@API@", std::to_string(api_));
    y = Replace(y, "@HEC@", std::to_string(hec_));
    y = Replace(y, "@TCP@", std::to_string(tcp_));
    y = Replace(y, "@UDP@", std::to_string(udp_));
    y = Replace(y, "@HTTP@", std::to_string(http_));
    y = Replace(y, "@METRICS@", std::to_string(metrics_));
    y = Replace(y, "@TOKHASH@", Sha256Hex("tok"));
    y = Replace(y, "@DB@", db_);
    y = Replace(y, "@CHUSER@", "orvanel");
    return y;
  }
  void StartVector() {
    // The test directory comes first, so the service finds the fixture's journalctl script before
    // any installed one.
    std::string path = std::string(dir_.path()) + ":" + std::getenv("PATH");
    vector_ = std::make_unique<testutil::VectorService>(dir_ / "vector.yaml", dir_ / "vector.log",
                                                        std::vector<std::pair<std::string, std::string>>{{"PATH", path}});
    ASSERT_TRUE(vector_->Start(metrics_)) << vector_->Log();
  }
  std::string Hec() const { return fmt::format("http://127.0.0.1:{}/services/collector", hec_); }
  std::string Metrics() const { return Request("GET", fmt::format("http://127.0.0.1:{}/metrics", metrics_), "").body; }
  // A refused query gives -1, not 0, so a test that expects no rows cannot pass just because the
  // server did not answer. The default condition holds for every row.
  int64_t Count(const std::string& where = "1") {
    auto r = ch_->Query("SELECT count() FROM " + db_ + ".events WHERE " + where);
    return r.status == 200 ? std::stoll(r.body) : -1;
  }
  // Returns as soon as there are at least `want` rows. Where an exact number matters, as with
  // duplicates, Count must be compared separately. A -1 from Count only means another try until
  // the budget ends.
  bool WaitCount(const std::string& where, int64_t want, std::chrono::milliseconds budget = testutil::kWait) {
    auto end = std::chrono::steady_clock::now() + budget;
    while (std::chrono::steady_clock::now() < end) {
      if (Count(where) >= want) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  // In TSV each row ends in a newline, so the expected texts do too, and a second matching row
  // would make the comparison fail.
  std::string Row(const std::string& where) {
    return ch_->Query("SELECT index, host, source, sourcetype, _raw, toJSONString(fields) FROM " + db_ + ".events WHERE " +
                      where + " FORMAT TSV")
        .body;
  }

  testutil::TempDir dir_{"vector-pipeline"};
  // Does not own the server: it points to shared_ch_ or, after OwnStandin, to own_ch_.
  ch::Standin* ch_ = nullptr;
  std::unique_ptr<ch::Standin> own_ch_;
  std::string db_;
  static inline ch::Standin* shared_ch_ = nullptr;
  static inline int tests_ = 0;
  std::unique_ptr<testutil::VectorService> vector_;
  std::vector<testutil::HeldPort> held_;
  int api_ = 0, hec_ = 0, tcp_ = 0, udp_ = 0, http_ = 0, metrics_ = 0;
  // The rendered text that tests copy and edit; writing an edited vector.yaml does not change it.
  std::string config_;
};

TEST_F(PipelineIT, EverySourceGivesRows) {
  // The second entry belongs to another unit and must not become a row, which is checked further
  // down.
  Write(dir_ / "journal.txt",
        R"({"MESSAGE":"from the journal","_SYSTEMD_UNIT":"demo.service","_PID":"42","__CURSOR":"c1","__REALTIME_TIMESTAMP":"1700000000000000"})"
        "\n"
        R"({"MESSAGE":"another unit","_SYSTEMD_UNIT":"other.service","__CURSOR":"c2"})"
        "\n");
  // The indented line continues the first, so the two should arrive as a single event.
  Write(dir_ / "app.log", "first line\n  continued\n");
  StartVector();
  ASSERT_TRUE(testutil::WaitPort(api_));
  EXPECT_EQ(Request("GET", fmt::format("http://127.0.0.1:{}/health", api_), "").status, 200);

  // Event endpoint, gzip, two events: the second takes the first's host and index.
  auto r = Request("POST", Hec() + "/event",
                   Gzip(R"({"event":"gzip one","host":"h1","index":"web"})" R"({"event":"gzip two"})"),
                   {"Authorization: Splunk tok", kChannel, "Content-Encoding: gzip"});
  ASSERT_EQ(r.status, 200) << r.body;
  // Kept to ask for this batch's acknowledgement once the rows have been checked.
  auto ack = nlohmann::json::parse(r.body);
  EXPECT_EQ(ack["code"], 0);
  ASSERT_TRUE(ack.contains("ackId"));
  r = Request("POST", Hec() + "/raw", "a raw body", {"Authorization: Splunk tok", kChannel});
  EXPECT_EQ(r.status, 200) << r.body;
  SendTcp(tcp_, "user=alice action=login\n");
  SendUdp(udp_, R"({"msg":"a datagram"})");
  r = Request("POST", fmt::format("http://127.0.0.1:{}/", http_), "posted\n");
  EXPECT_EQ(r.status, 200);
  {
    // Appends to the existing file, as a logging program would. Write would put a new file in its
    // place instead.
    std::ofstream f(dir_ / "app.log", std::ios::app);
    f << "second entry\n";
  }

  ASSERT_TRUE(WaitCount("1", 7)) << Count() << "\n" << vector_->Log();
  EXPECT_EQ(Row("_raw = 'gzip two'"), "web\th1\tunknown\tunknown\tgzip two\t{\"hec_input\":\"hec\",\"hec_token\":\"default\",\"input_id\":\"hec\"}\n");
  EXPECT_EQ(Count("_raw = 'a raw body' AND fields.input_id = 'hec'"), 1);
  // The source names the port, which differs per run. The doubled braces are literal ones for fmt,
  // and the fields come out in sorted order.
  EXPECT_EQ(Row("fields.input_id = 'web'"),
            fmt::format("web\t127.0.0.1\ttcp:{}\tkv\tuser=alice action=login\t{{\"action\":\"login\",\"input_id\":\"web\",\"user\":\"alice\"}}\n", tcp_));
  EXPECT_EQ(Count("fields.input_id = 'dgram' AND fields.msg = 'a datagram'"), 1);
  EXPECT_EQ(Count("fields.input_id = 'post' AND _raw = 'posted'"), 1);
  EXPECT_EQ(Count("fields.input_id = 'app' AND _raw = 'first line\n  continued'"), 1);
  // Waited for by itself, since seven rows can be in the table before the appended entry is.
  EXPECT_TRUE(WaitCount("fields.input_id = 'app' AND _raw = 'second entry'", 1));
  // The journal gives the process id as a string, but the row holds it as the number 42.
  EXPECT_EQ(Row("fields.input_id = 'sys'"), "main\tunknown\tdemo.service\tjournald\tfrom the journal\t{\"input_id\":\"sys\",\"pid\":42,\"unit\":\"demo.service\"}\n") << vector_->Log() << Read(dir_ / "journal.txt");
  EXPECT_EQ(Count("_raw = 'another unit'"), 0);

  // The acknowledgement turns true once ClickHouse took the batch.
  bool acked = false;
  for (testutil::Deadline d; !acked && d.Before();) {
    auto a = Request("POST", Hec() + "/ack", fmt::format(R"({{"acks":[{}]}})", ack["ackId"].get<int>()),
                     {"Authorization: Splunk tok", kChannel});
    // The answer is keyed by the id written as a string. A missing key reads as null, which is not
    // true, so the loop just asks again.
    acked = nlohmann::json::parse(a.body)["acks"][std::to_string(ack["ackId"].get<int>())] == true;
    if (!acked) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(acked);

  std::string m = Metrics();
  EXPECT_EQ(Metric(m, "vector_started_total"), 1);
  // Two events from the gzip body and one raw body.
  EXPECT_GE(Metric(m, "vector_component_received_events_total", {"component_id=\"in_hec\""}), 3);
  // Exactly one, because only the TCP line has the kv sourcetype.
  EXPECT_EQ(Metric(m, "vector_component_sent_events_total", {"component_id=\"route\"", "output=\"st_kv\""}), 1);
  EXPECT_GE(Metric(m, "vector_component_sent_events_total", {"component_id=\"clickhouse\""}), 7);
  EXPECT_GT(Metric(m, "vector_component_sent_bytes_total", {"component_id=\"clickhouse\""}), 0);
  EXPECT_NE(m.find("vector_buffer_events{"), std::string::npos);
  EXPECT_NE(m.find("vector_uptime_seconds"), std::string::npos);
}

TEST_F(PipelineIT, CollectorRefusalsHaveTheirCodes) {
  StartVector();
  // `status` is the HTTP status and `code` the collector's own number in the JSON body. Both are
  // checked, because several refusals share 400 and differ only in the code.
  struct Case {
    std::string name, path, body;
    std::vector<std::string> headers;
    long status;
    int code;
  };
  std::string truncated = Gzip(R"({"event":"x"})");
  // Keeps the start of the gzip stream but loses its end, so the body looks like gzip and fails
  // while being unpacked.
  truncated.resize(truncated.size() / 2);
  std::vector<Case> cases = {
      {"no token", "/event", R"({"event":"x"})", {kChannel}, 401, 2},
      {"wrong token", "/event", R"({"event":"x"})", {"Authorization: Splunk nope", kChannel}, 401, 3},
      {"bare token", "/event", R"({"event":"x"})", {"Authorization: tok", kChannel}, 401, 3},
      {"no channel", "/event", R"({"event":"x"})", {"Authorization: Splunk tok"}, 400, 10},
      {"not JSON", "/event", "{nope", {"Authorization: Splunk tok", kChannel}, 400, 6},
      {"no event", "/event", R"({"host":"h"})", {"Authorization: Splunk tok", kChannel}, 400, 12},
      {"blank event", "/event", R"({"event":""})", {"Authorization: Splunk tok", kChannel}, 400, 13},
      {"empty body", "/event", "", {"Authorization: Splunk tok", kChannel}, 400, 5},
      {"truncated gzip", "/event", truncated, {"Authorization: Splunk tok", kChannel, "Content-Encoding: gzip"}, 400, 6},
  };
  for (const auto& c : cases) {
    auto r = Request("POST", Hec() + c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_EQ(j.value("code", -1), c.code) << c.name << ": " << r.body;
  }
  EXPECT_EQ(Request("GET", Hec() + "/health", "").status, 200);
  // Bearer is the other scheme word the front accepts.
  EXPECT_EQ(Request("POST", Hec() + "/event", R"({"event":"bearer"})", {"Authorization: Bearer tok", kChannel}).status, 200);
  EXPECT_TRUE(WaitCount("_raw = 'bearer'", 1));
  // Counted after the event sent last has arrived, which gives a wrongly accepted earlier one time
  // to show.
  EXPECT_EQ(Count(), 1);  // nothing refused reached the table
}

TEST_F(PipelineIT, RefusedOriginsAndAuthAreCounted) {
  // All peers in this test are on loopback, so the edits must take loopback out of what the
  // listeners accept, or nothing would be refused.
  std::string y = Replace(config_, "      - \"127.0.0.0/8\"\n      - \"::1/128\"\n", "");
  // Only the loopback half of the condition is made false; the rest of the program still decides,
  // and a request without credentials gets 401.
  y = Replace(y, "(ip_cidr_contains([\"127.0.0.0/8\", \"::1/128\"], peer) ?? false) ||", "false ||");
  y = Replace(y, "[\"10.9.0.0/16\"]", "[\"127.0.0.0/8\"]");
  Write(dir_ / "vector.yaml", y);
  StartVector();
  SendTcp(tcp_, "refused=1\n");
  EXPECT_EQ(Request("POST", fmt::format("http://127.0.0.1:{}/", http_), "no").status, 401);
  // The refused connection is counted once Vector has read it, which a
  // loaded machine can put off: waited for, then each counted once.
  const std::vector<std::string> web = {"component_id=\"in_web\"", "error_code=\"socket_receive\""};
  for (testutil::Deadline d; Metric(Metrics(), "vector_component_errors_total", web) < 1 && d.Before();)
    std::this_thread::sleep_for(50ms);
  std::string m = Metrics();
  EXPECT_EQ(Metric(m, "vector_component_errors_total", web), 1);
  EXPECT_EQ(Metric(m, "vector_component_errors_total", {"component_id=\"in_post\"", "error_code=\"http_response_401\""}), 1);
  // A zero read at once would prove little; the pause gives a row that slipped through time to
  // reach the table.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Count(), 0);
}

// A TLS listener: lines over TLS arrive; a plain-text peer gets nothing in.
TEST_F(PipelineIT, TlsSocketLines) {
  std::string crt = dir_ / "tls.crt", key = dir_ / "tls.key";
  // A self-signed certificate made for this run. The client below keeps OpenSSL's default of not
  // verifying the server, so the handshake still succeeds.
  std::string cmd = fmt::format(
      "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout '{}' -out '{}' >/dev/null 2>&1",
      key, crt);
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The short handshake limit keeps a peer that never speaks TLS from holding its connection for
  // long.
  std::string y = Replace(config_, "    connection_limit: 50\n",
                          fmt::format("    connection_limit: 50\n    tls_handshake_timeout_secs: 2\n    tls:\n"
                                      "      enabled: true\n      crt_file: \"{}\"\n      key_file: \"{}\"\n", crt, key));
  Write(dir_ / "vector.yaml", y);
  StartVector();
  // Sent before the TLS line, so by the time that one is in the table this one has had longer to
  // arrive.
  SendTcp(tcp_, "plain=1\n");
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(tcp_));
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, s);
  ASSERT_EQ(SSL_connect(ssl), 1);
  std::string line = "over=tls\n";
  ASSERT_EQ(SSL_write(ssl, line.data(), static_cast<int>(line.size())), static_cast<int>(line.size()));
  // Tells the peer that the TLS stream ends here, before the socket is closed.
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(s);
  SSL_CTX_free(ctx);
  EXPECT_TRUE(WaitCount("_raw = 'over=tls'", 1)) << vector_->Log();
  EXPECT_EQ(Count("_raw = 'plain=1'"), 0);
}

// connection_limit: a connection over the limit waits until one closes.
TEST_F(PipelineIT, ConnectionLimitHoldsTheNextConnection) {
  Write(dir_ / "vector.yaml", Replace(config_, "    connection_limit: 50\n", "    connection_limit: 1\n"));
  StartVector();
  int first = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(tcp_));
  ASSERT_EQ(::connect(first, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Lets the listener accept the first connection, so that it holds the only slot before the
  // second one comes.
  std::this_thread::sleep_for(300ms);
  // Connecting succeeds although nobody serves it yet: the kernel completes the connection and
  // keeps the line, even after the sender has closed. It can therefore still be read once the slot
  // is free.
  SendTcp(tcp_, "second=1\n");
  std::this_thread::sleep_for(2s);
  // The first connection has sent nothing, so only the limit keeps this row back; closing that
  // socket must let it through.
  EXPECT_EQ(Count("_raw = 'second=1'"), 0);
  ::close(first);
  EXPECT_TRUE(WaitCount("_raw = 'second=1'", 1));
}

TEST_F(PipelineIT, ReloadsAnEditAndRefusesABrokenOne) {
  StartVector();
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, failed{0};
  // Declared after the flag and the counters, so that it is destroyed, and its thread joined,
  // before them.
  Joined load{stop, {}};
  // Posts without pause through all three configuration changes. Any result but 200, including no
  // answer at all, counts as failed, so even a short gap in service shows up.
  load.threads.emplace_back([&] {
    while (!stop) {
      auto r = Request("POST", Hec() + "/event", R"({"event":"during reload"})", {"Authorization: Splunk tok", kChannel});
      (r.status == 200 ? sent : failed)++;
    }
  });
  auto counter = [&](const char* name) { return Metric(Metrics(), name); };
  // An edit: a new sourcetype route.
  std::string edited = Replace(config_, "      st_kv: ", "      st_json: \".sourcetype == \\\"json\\\"\"\n      st_kv: ");
  Write(dir_ / "vector.yaml", edited);
  // Waits for the reload's state, not a time: on two loaded cores the
  // watcher's next look can come seconds late.
  auto wait = [&](const char* name, double want) {
    const auto until = std::chrono::steady_clock::now() + testutil::kWait;
    while (std::chrono::steady_clock::now() < until) {
      if (counter(name) >= want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  EXPECT_TRUE(wait("vector_reloaded_total", 1)) << vector_->Log();
  // A broken one: an unknown option; the old pipeline keeps serving.
  Write(dir_ / "vector.yaml", Replace(edited, "    store_hec_token: true\n", "    store_hec_token: true\n    nonsense: 1\n"));
  EXPECT_TRUE(wait("vector_reload_errors_total", 1));
  // A listener that cannot bind is refused too.
  std::optional<testutil::Listening> held(std::in_place, "127.0.0.1", testutil::FreePort(), 1);
  ASSERT_TRUE(held->ok()) << held->error();
  const int taken = held->port();
  // The closing quote in the pattern ties the match to the whole port, so 1234 would not match
  // within 12345.
  Write(dir_ / "vector.yaml", Replace(edited, fmt::format("127.0.0.1:{}\"", http_), fmt::format("127.0.0.1:{}\"", taken)));
  // The counter goes on from the unknown option's refusal, hence 2.
  EXPECT_TRUE(wait("vector_reload_errors_total", 2));
  held.reset();
  std::this_thread::sleep_for(300ms);
  stop = true;
  // Joined before the counters are read, so `sent` and `failed` are final and `sent` can serve as
  // the number of rows to wait for.
  load.threads[0].join();
  EXPECT_EQ(failed, 0);
  EXPECT_GT(sent, 0);
  // The port from before the refused edit must still answer, which shows that the edit was not
  // applied in part.
  EXPECT_EQ(Request("POST", fmt::format("http://127.0.0.1:{}/", http_), "old listener\n").status, 200);
  EXPECT_TRUE(WaitCount("_raw = 'during reload'", sent));
  EXPECT_EQ(counter("vector_reloaded_total"), 1);
  // The refusals are ERROR lines with message and error.
  int errors = 0;
  std::istringstream log(vector_->Log());
  for (std::string l; std::getline(log, l);) {
    // Parsed without exceptions: a log line that is not JSON gives a discarded value, which is not
    // an object and is skipped.
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (j.is_object() && j.value("level", "") == "ERROR" && !j.value("message", "").empty() &&
        !j.value("error", "").empty())
      ++errors;
  }
  // One for the unknown option and one for the port in use.
  EXPECT_EQ(errors, 2);
  EXPECT_THAT(vector_->Log(), HasSubstr("nonsense"));
  EXPECT_THAT(vector_->Log(), ::testing::Not(HasSubstr("\"pw\"")));
}

TEST_F(PipelineIT, ABatchRefusedAsBadDataIsDroppedAndCounted) {
  // The bad value must be set ahead of this line, which looks after ._time only when it is null.
  // The assertion catches a changed fixture, where the edit would do nothing.
  const std::string at = "      if ._time == null { if .timestamp != null {";
  ASSERT_NE(config_.find(at), std::string::npos);
  std::string y = Replace(config_, at, "      if ._raw == \"bad\" { ._time = \"not a time at all\" }\n" + at);
  Write(dir_ / "vector.yaml", y);
  StartVector();
  // Still 200: the collector answers when it takes the event, before the sink has tried to insert
  // it.
  ASSERT_EQ(Request("POST", Hec() + "/event", R"({"event":"bad"})", {"Authorization: Splunk tok", kChannel}).status, 200);
  std::string m;
  for (testutil::Deadline d; d.Before();) {
    m = Metrics();
    if (Metric(m, "vector_component_discarded_events_total", {"component_id=\"clickhouse\""}) >= 1) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(Metric(m, "vector_component_discarded_events_total", {"component_id=\"clickhouse\""}), 1) << vector_->Log();
  // Shows that the sink goes on with later batches after dropping the refused one.
  ASSERT_EQ(Request("POST", Hec() + "/event", R"({"event":"good"})", {"Authorization: Splunk tok", kChannel}).status, 200);
  EXPECT_TRUE(WaitCount("_raw = 'good'", 1));
  EXPECT_THAT(vector_->Log(), HasSubstr("bad data"));
}

// Kills the stand-in, then ClickHouse's, while events flow: every event
// answered 200 ends in the table.
TEST_F(PipelineIT, KillsMidLoadLoseNothingAnswered) {
  // This test stops the server, which would disturb the others on the shared one. The call comes
  // before StartVector so that the service reads the new address.
  OwnStandin();
  StartVector();
  std::atomic<bool> stop{false};
  std::mutex mu;
  // Holds the numbers of events answered 200, added by four threads under `mu`.
  std::set<int> answered;
  std::atomic<int> next{0};
  auto sender = [&] {
    while (!stop) {
      // The atomic step gives each request its own ten numbers: 0 to 9, then 10 to 19, whichever
      // thread asks. Numbers of a failed request are not used again.
      int base = next.fetch_add(10);
      std::string body;
      for (int i = 0; i < 10; ++i) body += fmt::format(R"({{"event":"n{}"}})", base + i);
      auto r = Request("POST", Hec() + "/event", body, {"Authorization: Splunk tok", kChannel});
      // Only answered events are recorded. One that got no answer may still have reached the
      // table, so the final check goes one way: answered must be among seen.
      if (r.status == 200) {
        {
          std::lock_guard l(mu);
          for (int i = 0; i < 10; ++i) answered.insert(base + i);
        }
        // Paced: a steady flow across each kill is what the test needs, and
        // sending flat out only spent the processors (tens of thousands still go).
        std::this_thread::sleep_for(20ms);
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
  };
  Joined senders{stop, {}};
  for (int i = 0; i < 4; ++i) senders.threads.emplace_back(sender);
  const char* secs = std::getenv("ORVANEL_VECTOR_KILL_TEST_SECONDS");
  // A sixth of the total in whole seconds: 60 gives 10, while 20 gives 3. Five such phases follow:
  // load, service down, service back, ClickHouse down, ClickHouse back.
  auto phase = std::chrono::seconds(secs ? std::atoi(secs) : 60) / 6;
  std::this_thread::sleep_for(phase);
  vector_->Kill();
  std::this_thread::sleep_for(phase);
  // Starts on the same configuration and data directory, so that events accepted before the kill
  // can still be delivered.
  ASSERT_TRUE(vector_->Start(metrics_)) << vector_->Log();
  std::this_thread::sleep_for(phase);
  ch_->Stop();
  std::this_thread::sleep_for(phase);
  ASSERT_TRUE(ch_->Start());
  std::this_thread::sleep_for(phase);
  stop = true;
  // After the joins nothing else touches `answered`, so it is read below without the lock.
  for (auto& t : senders.threads) t.join();
  // Guards against an empty success: with hardly any answered events, the comparison below would
  // prove nothing.
  ASSERT_GT(answered.size(), 100u);
  // Everything answered arrives, at least once.
  // A restarted ClickHouse on a loaded host may refuse queries for a while:
  // only an answer counts, and the last refusal is shown.
  std::set<int> seen;
  std::string refused;
  auto end = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < end) {
    // An event may be delivered more than once, so repeats are folded and only its presence
    // counts.
    auto r = ch_->Query("SELECT DISTINCT _raw FROM " + db_ + ".events FORMAT TSV");
    if (r.status != 200) {
      refused = std::to_string(r.status) + " " + r.body;
      std::this_thread::sleep_for(500ms);
      continue;
    }
    // Each answer lists the whole table, so the set is built anew instead of added to.
    seen.clear();
    std::istringstream s(r.body);
    for (std::string l; std::getline(s, l);)
      if (l.size() > 1 && l[0] == 'n') seen.insert(std::stoi(l.substr(1)));
    // std::includes needs sorted ranges, which std::set provides. The loop ends as soon as all
    // answered numbers are there.
    if (std::includes(seen.begin(), seen.end(), answered.begin(), answered.end())) break;
    std::this_thread::sleep_for(500ms);
  }
  std::vector<int> missing;
  // What was answered but not seen: with 1, 2, 3 answered and 1, 3, 4 seen, this leaves 2. The
  // extra 4 does not matter.
  std::set_difference(answered.begin(), answered.end(), seen.begin(), seen.end(), std::back_inserter(missing));
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << answered.size() << " answered events are missing"
                               << (refused.empty() ? "" : "; ClickHouse last refused: " + refused);
  std::string m = Metrics();
  EXPECT_EQ(Metric(m, "vector_started_total"), 1);  // a fresh process counts its own start
}

}  // namespace
}  // namespace orvanel::vectorstandin
