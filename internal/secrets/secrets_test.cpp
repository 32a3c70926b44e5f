#include "internal/secrets/secrets.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/base/text.h"
#include "internal/testutil/testutil.h"

namespace orvanel::secrets {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr std::string_view kWrongKey =
    "a sealed value does not open with this master key: the key changed, or the value was "
    "altered or moved";

Key TestKey() { return *Parse(kHex); }

// Temporary folders named secrets-XXXXXX, with key files of a given mode.
struct TempDir : testutil::TempDir {
  TempDir() : testutil::TempDir("secrets") {}
  std::string Write(const std::string& name, std::string_view content, mode_t mode) {
    std::string p = *this / name;
    std::ofstream(p) << content;
    chmod(p.c_str(), mode);
    return p;
  }
};

TEST(Seal, RoundTripsAndBindsTheLabel) {
  Key k = TestKey();
  for (std::string plain : {std::string("s3cret"), std::string(1000, 'x'), std::string("\0\xff", 2)}) {
    auto a = k.Seal("hec.token", plain);
    auto b = k.Seal("hec.token", plain);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);  // a fresh nonce each time
    EXPECT_TRUE(IsSealed(*a));
    size_t n = plain.size();
    EXPECT_EQ(a->size(), 7 + (4 * (n + 40) + 2) / 3);
    EXPECT_EQ(a->find_first_of("=+/\n"), std::string::npos);
    EXPECT_EQ(*k.Open("hec.token", *a), plain);
    EXPECT_EQ(*k.Open("hec.token", *b), plain);
    EXPECT_EQ(k.Open("connector.secret", *a).error().message(), kWrongKey);
    EXPECT_EQ(Generate().Open("hec.token", *a).error().message(), kWrongKey);
    std::string altered = *a;
    altered[10] = altered[10] == 'A' ? 'B' : 'A';
    EXPECT_EQ(k.Open("hec.token", altered).error().message(), kWrongKey);
  }
}

TEST(Seal, PassThroughAndRefusals) {
  Key k = TestKey();
  Key none;
  EXPECT_EQ(*k.Seal("l", ""), "");
  EXPECT_EQ(*k.Open("l", ""), "");
  EXPECT_EQ(*k.Open("l", "plain"), "plain");
  EXPECT_EQ(*k.Open("l", "enc:v1"), "enc:v1");
  // A plain secret that looks sealed is stored as it is, and does not open.
  EXPECT_EQ(*k.Seal("l", "enc:v1:abc"), "enc:v1:abc");
  EXPECT_FALSE(k.Open("l", "enc:v1:abc"));

  auto refused = none.Seal("l", "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kErrNoMasterKey));
  EXPECT_EQ(*none.Seal("l", ""), "");
  std::string sealed = *k.Seal("l", "x");
  EXPECT_EQ(*none.Seal("l", sealed), sealed);
  EXPECT_EQ(*none.Open("l", "plain"), "plain");
  EXPECT_TRUE(base::Is(none.Open("l", sealed).error(), kErrValueEncrypted));
  EXPECT_EQ(none.Open("l", sealed).error().message(),
            "the value is encrypted with the master key, which was not found (ORVANEL_MASTER_KEY, "
            "$CREDENTIALS_DIRECTORY/master.key or /etc/orvanel/master.key)");
}

TEST(Seal, MalformedSealedValues) {
  Key k = TestKey();
  std::string sealed_empty = *k.Seal("l", std::string("\0", 1));
  auto raw = *base::Base64Decode(sealed_empty.substr(7), base::Base64::kRawURL);
  EXPECT_EQ(raw.size(), 41u);
  EXPECT_EQ(k.Open("l", "enc:v1:" + base::Base64Encode(raw.substr(0, 39), base::Base64::kRawURL))
                .error().message(),
            "a sealed value is too short");
  // 40 bytes with a valid tag: the empty plain text (Seal never makes one).
  unsigned char forty[40] = {7};
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(forty + 24, &len, nullptr, 0,
                                             reinterpret_cast<const unsigned char*>("l"), 1,
                                             nullptr, forty, k.bytes().data());
  std::string v = "enc:v1:" + base::Base64Encode(std::string_view(reinterpret_cast<char*>(forty), 40),
                                                 base::Base64::kRawURL);
  auto opened = k.Open("l", v);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, "");
  auto padded = k.Open("l", sealed_empty + "=");
  ASSERT_FALSE(padded);
  EXPECT_TRUE(padded.error().message().starts_with("a sealed value is not valid base64: "));
  EXPECT_TRUE(k.Open("l", "enc:v1:a+b/").error().message().starts_with(
      "a sealed value is not valid base64: "));
}

TEST(Key, ParseEncodeAndLoad) {
  Key k = TestKey();
  EXPECT_EQ(Encode(k), std::string(kHex) + "\n");
  std::string upper(kHex);
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(Encode(*Parse("\n\n  " + upper + "\n\n")), Encode(k));
  EXPECT_EQ(Parse(kHex.substr(0, 62)).error().message(), "a key is 32 bytes, this one is 31");
  EXPECT_EQ(Parse(std::string(kHex) + "00").error().message(), "a key is 32 bytes, this one is 33");
  EXPECT_EQ(Parse("zz").error().message(), "not a hex key: encoding/hex: invalid byte: U+007A 'z'");
  EXPECT_EQ(Parse("abc").error().message(), "not a hex key: encoding/hex: odd length hex string");
  // %#U shows the character only when it is printable, as Go writes it.
  EXPECT_EQ(Parse("0\x01").error().message(), "not a hex key: encoding/hex: invalid byte: U+0001");
  EXPECT_EQ(Encode(Generate()).size(), 65u);

  TempDir dir;
  for (mode_t ok : {0640, 0440, 0600}) {
    auto p = dir.Write("ok.key", Encode(k), ok);
    auto loaded = Load(p);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(Encode(*loaded), Encode(k));
  }
  for (mode_t bad : {0644, 0601}) {
    auto p = dir.Write("bad.key", Encode(k), bad);
    EXPECT_EQ(Load(p).error().message(),
              fmt::format("{} is mode {:04o}, readable by everyone; chmod 0440 {}", p, bad, p));
  }
  auto p = dir.Write("short.key", "abcd\n", 0600);
  EXPECT_EQ(Load(p).error().message(), p + ": a key is 32 bytes, this one is 2");
}

// A key file that is there and refused gives no key that says why: sealing
// and opening with it say that, never "not found"; no file stays plain none.
TEST(Key, ARefusedFileSaysWhyWhereverTheKeyIsMissed) {
  TempDir dir;
  Key k = TestKey();
  auto sealed = *k.Seal("l", "secret");
  std::string open_file = dir.Write("open.key", Encode(k), 0644);
  std::string broken = dir.Write("broken.key", "abcd\n", 0600);
  struct Case {
    std::string path;
    std::string why;  // "" for no key and no reason
  } cases[] = {
      {open_file, fmt::format("{} is mode 0644, readable by everyone; chmod 0440 {}", open_file, open_file)},
      {broken, broken + ": a key is 32 bytes, this one is 2"},
      {dir.path() + "/missing.key", ""},
  };
  for (const auto& c : cases) {
    Key got = LoadedOrRefused(c.path);
    EXPECT_FALSE(got.present()) << c.path;
    EXPECT_EQ(got.Why(), c.why) << c.path;
    auto seal = got.Seal("l", "secret");
    ASSERT_FALSE(seal);
    EXPECT_TRUE(seal.error().Is(kErrNoMasterKey));
    auto open = got.Open("l", sealed);
    ASSERT_FALSE(open);
    EXPECT_TRUE(open.error().Is(kErrValueEncrypted));
    if (c.why.empty()) {
      EXPECT_EQ(seal.error().message(), kErrNoMasterKey.message);
      continue;
    }
    EXPECT_EQ(seal.error().message(), "the master key was refused (" + c.why + "), so the secret cannot be stored");
    EXPECT_EQ(open.error().message(), "the value is encrypted with the master key, which was refused (" + c.why + ")");
  }
  EXPECT_TRUE(LoadedOrRefused(dir.Write("ok.key", Encode(k), 0440)).present());
}

struct EnvGuard {
  std::vector<std::string> names;
  ~EnvGuard() {
    for (const auto& n : names) unsetenv(n.c_str());
  }
};

TEST(Key, FindOrder) {
  TempDir dir;
  EnvGuard env{{"CREDENTIALS_DIRECTORY", "ORVANEL_MASTER_KEY"}};
  Key a = Generate(), b = Generate();
  std::string creds = dir.path() + "/creds";
  fs::create_directory(creds);
  std::string env_key = dir.Write("env.key", Encode(a), 0440);
  std::string given = dir.Write("given.key", Encode(b), 0440);
  std::vector<std::string> paths = {"", dir.path() + "/missing.key", given};

  unsetenv("CREDENTIALS_DIRECTORY");
  unsetenv("ORVANEL_MASTER_KEY");
  auto f = Find(paths);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->path, given);

  setenv("CREDENTIALS_DIRECTORY", creds.c_str(), 1);  // no master.key there
  setenv("ORVANEL_MASTER_KEY", env_key.c_str(), 1);
  f = Find(paths);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->path, env_key);
  EXPECT_EQ(Encode(f->key), Encode(a));

  std::string cred_key = creds + "/master.key";
  std::ofstream(cred_key) << "broken\n";
  chmod(cred_key.c_str(), 0400);
  f = Find(paths);
  ASSERT_FALSE(f);  // exists but does not load: no looking further
  EXPECT_TRUE(f.error().message().starts_with(cred_key + ": not a hex key"));

  unsetenv("CREDENTIALS_DIRECTORY");
  unsetenv("ORVANEL_MASTER_KEY");
  std::vector<std::string> none = {dir.path() + "/nothing"};
  f = Find(none);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->key.present());
  EXPECT_EQ(f->path, "");
}

TEST(Key, OpenURLAndRevealEnv) {
  Key k = TestKey();
  std::string sealed = *k.Seal("clickhouse.password", "p@ss:w/rd");
  std::string url = "http://orvanel:" + sealed + "@127.0.0.1:8123/db?x=1";
  EXPECT_EQ(*k.OpenURL(url), "http://orvanel:p%40ss%3Aw%2Frd@127.0.0.1:8123/db?x=1");
  for (std::string same : {"http://orvanel@127.0.0.1:8123", "http://orvanel:plain@127.0.0.1",
                           "not a url", "http://u:%zz@h"}) {
    EXPECT_EQ(*k.OpenURL(same), same);
  }
  EXPECT_EQ(k.OpenURL("http://u:" + *k.Seal("other", "x") + "@h").error().message(), kWrongKey);

  EnvGuard env{{"ORV_T1", "ORV_T2", "ORV_T3", "ORV_T4"}};
  setenv("ORV_T1", k.Seal("clickhouse.password", "one")->c_str(), 1);
  setenv("ORV_T2", Generate().Seal("clickhouse.password", "two")->c_str(), 1);
  std::string third = *k.Seal("clickhouse.password", "three");
  setenv("ORV_T3", third.c_str(), 1);
  std::vector<std::string> names = {"ORV_T1", "ORV_T2", "ORV_T3"};
  auto st = k.RevealEnv("clickhouse.password", names);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ORV_T2: " + std::string(kWrongKey));
  EXPECT_STREQ(std::getenv("ORV_T1"), "one");
  EXPECT_EQ(std::getenv("ORV_T3"), third);

  setenv("ORV_T4", url.c_str(), 1);
  std::vector<std::string> more = {"ORV_T3", "ORV_T4", "ORV_UNSET_VARIABLE"};
  ASSERT_TRUE(k.RevealEnv("clickhouse.password", more));
  EXPECT_STREQ(std::getenv("ORV_T3"), "three");
  EXPECT_STREQ(std::getenv("ORV_T4"), "http://orvanel:p%40ss%3Aw%2Frd@127.0.0.1:8123/db?x=1");
  EXPECT_EQ(std::getenv("ORV_UNSET_VARIABLE"), nullptr);
}

}  // namespace
}  // namespace orvanel::secrets
