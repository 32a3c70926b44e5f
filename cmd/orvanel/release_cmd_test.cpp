#include "cmd/orvanel/release_cmd.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/fsutil/fsutil.h"
#include "internal/proc/proc.h"
#include "internal/release/manifest.h"
#include "internal/release/stage.h"
#include "internal/release/testing.h"
#include "internal/testutil/testutil.h"

namespace orvanel::cmd {
namespace {

namespace fs = std::filesystem;

void WriteFileOf(const std::string& path, std::string_view data) { ASSERT_TRUE(fsutil::WriteAtomic(path, data, 0644)); }

// A verifier that knows nothing of this code (python3-cryptography): the
// sums' signature from the public key, then the manifest's signed text
// rebuilt from manifest.json and its signature.
bool OutsideVerifierAgrees(const testutil::TempDir& tmp, const std::string& d, const std::string& pub) {
  std::string py = R"(import base64, hashlib, json, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
d, pub = sys.argv[1], sys.argv[2]
k = Ed25519PublicKey.from_public_bytes(bytes.fromhex(open(pub).read().strip()))
k.verify(base64.b64decode(open(d + "/SHA256SUMS.sig").read()), open(d + "/SHA256SUMS", "rb").read())
m = json.load(open(d + "/manifest.json"))
def sec(t):
    return t.split(".")[0].rstrip("Z") + "Z"
lines = ["orvanel-release-v2", m["version"], m.get("released", ""), sec(m["signed"]), m.get("min_version", ""),
         sec(m["not_after"]) if "not_after" in m else "", hashlib.sha256(m.get("notes", "").encode()).hexdigest()]
lines += [f["sha256"].lower() + "  " + f["name"] for f in sorted(m["files"], key=lambda f: f["name"].encode())]
k.verify(base64.b64decode(m["signature"]), "\n".join(lines).encode())
)";
  EXPECT_TRUE(fsutil::WriteAtomic(tmp / "check.py", py, 0644));
  return std::system(("/usr/bin/python3 " + tmp / "check.py" + " " + d + " " + pub).c_str()) == 0;
}

// A release directory: two files, their sums, the notes; the build check
// replaced (the engine files here are no executables).
class ReleaseDir : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(d);
    WriteFileOf(d + "/orvanel-linux-amd64", "engine");
    WriteFileOf(d + "/orvanel-sbom.cdx.json", "{}");
    WriteFileOf(d + "/SHA256SUMS", release::NotesSum("engine") + "  ./orvanel-linux-amd64\n" + release::NotesSum("{}") +
                                 " *orvanel-sbom.cdx.json\n");
    WriteFileOf(d + "/NOTES.md", "\n## Upgrading\nRead this.\n\n");
    saved_check = checkReleaseBuilds;
    checkReleaseBuilds = [](const std::string&, const std::string&, const std::vector<SumEntry>&) { return base::kOk; };
    std::ostringstream out;
    ASSERT_TRUE(releaseKeygen(key, out));
    auto pair = signing::ReadPrivateKey(key);
    ASSERT_TRUE(pair);
    keys.release_keys = {pair->Public()};
  }
  void TearDown() override { checkReleaseBuilds = saved_check; }
  base::Status Sign(SignRequest r, std::string* out_text = nullptr) {
    std::ostringstream out, err;
    auto st = releaseSign(r, now, out, err);
    if (out_text) *out_text = out.str() + err.str();
    return st;
  }
  SignRequest Req() { return SignRequest{key, d, "1.9.1", "1.9.0", "", 365}; }

  testutil::TempDir tmp{"release-cmd"};
  std::string d = tmp / "dist";
  std::string key = tmp / "keys/k";
  release::TestKeys keys;
  absl::Time now = absl::FromUnixSeconds(1772357400);  // 2026-03-01T09:30:00Z
  decltype(checkReleaseBuilds) saved_check;
};

TEST_F(ReleaseDir, KeygenWritesBothFilesAndNeverOverwrites) {
  struct stat st;
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fsutil::ReadFile(key)->starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(fsutil::ReadFile(key + ".pub")->size(), 65u);
  std::ostringstream out;
  auto again = releaseKeygen(key, out);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), key + ".pub exists; refusing to overwrite a key");
  fs::remove(key + ".pub");
  again = releaseKeygen(key, out);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), key + " exists; refusing to overwrite a key");
  EXPECT_FALSE(fs::exists(key + ".pub"));
}

TEST_F(ReleaseDir, SignThenVerifyAndWhatOutsideToolsSay) {
  std::string said;
  auto st = Sign(Req(), &said);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_NE(said.find("wrote " + d + "/manifest.json: 1.9.1 for hosts on 1.9.0 or later, signed until 2027-03-01"),
            std::string::npos)
      << said;
  auto m = fsutil::ReadFile(d + "/manifest.json");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->starts_with("{\n  \"version\": \"1.9.1\",\n  \"released\": \"2026-03-01\",")) << *m;
  std::ostringstream out;
  st = releaseVerify(d, key + ".pub", now, out);
  ASSERT_TRUE(st) << st.error().message();
  std::string fp = fsutil::ReadFile(key + ".pub")->substr(0, 16);
  EXPECT_EQ(out.str(), "SHA256SUMS: 2 files, each matches its sum\nSHA256SUMS.sig: signed by the release key " + fp +
                           "\nmanifest.json: release 1.9.1 for hosts on 1.9.0 or later, signed until 2027-03-01, "
                           "signed by the release key " +
                           fp + "\n");
  // sha256sum, and a verifier that knows nothing of this code.
  EXPECT_EQ(std::system(("cd " + d + " && sha256sum --quiet -c SHA256SUMS").c_str()), 0);
  EXPECT_TRUE(OutsideVerifierAgrees(tmp, d, key + ".pub"));

  // One file fewer in the manifest than in the sums.
  release::Manifest cut;
  ASSERT_TRUE(json::Unmarshal(*m, &cut));
  cut.Files.pop_back();
  auto pem = signing::ReadPrivateKey(key);
  WriteFileOf(d + "/manifest.json", *json::Marshal(release::Sign(*pem, cut)));
  st = releaseVerify(d, key + ".pub", now, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "manifest.json lists 1 files and SHA256SUMS 2");
  // Expired.
  fs::remove(d + "/manifest.json");
  ASSERT_TRUE(Sign(Req()));
  st = releaseVerify(d, key + ".pub", now + absl::Hours(24 * 366), out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "manifest.json: this release's signature has expired; download a newer one");
}

TEST_F(ReleaseDir, SignRefusals) {
  struct Case {
    std::string what;
    std::function<void(SignRequest&)> change;
    std::string text;
  } cases[] = {
      {"version", [](SignRequest& r) { r.version = "v1.9.1"; }, "\"v1.9.1\" is not a release version"},
      {"min newer", [](SignRequest& r) { r.min_version = "1.9.2"; },
       "--min-version \"1.9.2\" is not a release version at or before 1.9.1"},
      {"0 days", [](SignRequest& r) { r.days = 0; }, "--days 0: the signature holds between 1 day and 3 years"},
      {"1099 days", [](SignRequest& r) { r.days = 1099; }, "--days 1099: the signature holds between 1 day and 3 years"},
      {"Feb 30", [](SignRequest& r) { r.released = "2026-02-30"; }, "--released \"2026-02-30\" is not YYYY-MM-DD"},
      {"not a day", [](SignRequest& r) { r.released = "2026-3-1"; }, "--released \"2026-3-1\" is not YYYY-MM-DD"},
  };
  for (const auto& c : cases) {
    SignRequest r = Req();
    c.change(r);
    auto st = Sign(r);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message(), c.text) << c.what;
    EXPECT_FALSE(fs::exists(d + "/SHA256SUMS.sig")) << c.what;
  }
  for (int64_t days : {1, 1098}) {
    SignRequest r = Req();
    r.days = days;
    r.min_version = "1.9.1";
    EXPECT_TRUE(Sign(r)) << days;
  }
  // A key this build does not carry.
  keys.release_keys = {keys.stranger.Public()};
  auto st = Sign(Req());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("this is not a release key this build carries")) << st.error().message();
  keys.release_keys.clear();
  // The transition release: the sums' signature, no manifest.
  fs::remove(d + "/manifest.json");
  SignRequest r = Req();
  r.version = "1.6.0";
  r.min_version = "1.5.0";
  std::string said;
  ASSERT_TRUE(Sign(r, &said));
  EXPECT_FALSE(fs::exists(d + "/manifest.json"));
  EXPECT_NE(said.find("warning: this build carries no release key, and 1.6.0 is the transition release"),
            std::string::npos);
  // After it, without notes: the sums' signature is written, then it fails.
  fs::remove(d + "/NOTES.md");
  fs::remove(d + "/SHA256SUMS.sig");
  st = Sign(Req());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("no NOTES.md in " + d + ", or it is empty")) << st.error().message();
  EXPECT_TRUE(fs::exists(d + "/SHA256SUMS.sig"));
}

TEST_F(ReleaseDir, TheBuildCheckReadsTheEnginesBuildRecord) {
  const char* bin = std::getenv("ORVANEL_BINARY");
  if (bin == nullptr) GTEST_SKIP() << "ORVANEL_BINARY is not set";
  fs::copy_file(bin, d + "/orvanel-linux-amd64", fs::copy_options::overwrite_existing);
  // The sums no longer match the copied engine: the list is built anew.
  auto sum = release::FileSum(d + "/orvanel-linux-amd64");
  ASSERT_TRUE(sum);
  std::vector<SumEntry> entries = {{"orvanel-linux-amd64", sum->first, sum->second}};
  auto st = saved_check(d, "9.9.9", entries);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("orvanel-linux-amd64 was not built as 9.9.9 (its build information "
                                               "says version \"" +
                                               std::string(release::Version()) + "\")"))
      << st.error().message();
  st = saved_check(d, "9.9.9", {{"orvanel-sbom.cdx.json", "", 0}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the release has no orvanel-linux-* program");
}

// The release as it is built: a checkout at the tag v1.9.1 whose build-record
// writer (scripts/buildinfo, as the build runs it) records the version, the
// commit and whether the checkout was modified in an executable's section;
// the real build check reads it and asks git for the tag.
TEST_F(ReleaseDir, SignsOnlyAnEngineBuiltAsTheVersionFromTheCleanTag) {
  if (!proc::LookPath("git") || !proc::LookPath("objcopy")) GTEST_SKIP() << "needs git and objcopy";
  std::string src = tmp / "src";
  fs::create_directories(src + "/scripts");
  fs::copy_file(testutil::SourcePath("scripts/buildinfo"), src + "/scripts/buildinfo");
  WriteFileOf(src + "/README.md", "the tree\n");
  auto sh = [](const std::string& script) {
    auto r = proc::Run(base::Context::Background(), {"sh", "-c", script});
    EXPECT_TRUE(r && r->ok()) << script << (r ? r->err : "");
    return r ? std::string(base::TrimASCIISpace(r->out)) : std::string();
  };
  std::string git = "git -C " + base::ShellQuote(src) + " -c user.name=r -c user.email=r@example.test ";
  sh(git + "init -q && " + git + "add -A && " + git + "commit -qm tree && " + git + "tag v1.9.1");
  std::string tag = sh(git + "rev-parse HEAD");
  // An executable built in that checkout as the version given; the sums anew.
  auto build = [&](const std::string& version) {
    std::string exe = d + "/orvanel-linux-amd64";
    fs::copy_file("/bin/true", exe, fs::copy_options::overwrite_existing);
    sh("python3 " + base::ShellQuote(src + "/scripts/buildinfo") + " --build " + base::ShellQuote(tmp / "none") +
       " --binary " + base::ShellQuote(exe) + " --version " + version + " --cxx /usr/bin/c++ 2>/dev/null");
    fs::remove(exe + ".buildinfo.json");
    sh("cd " + base::ShellQuote(d) + " && sha256sum orvanel-linux-amd64 orvanel-sbom.cdx.json > SHA256SUMS");
    fs::remove(d + "/SHA256SUMS.sig");
    fs::remove(d + "/manifest.json");
  };
  // The real check, and git asked in the checkout (as the release owner signs there).
  checkReleaseBuilds = saved_check;
  struct Back {
    fs::path was = fs::current_path();
    ~Back() { fs::current_path(was); }
  } back;
  fs::current_path(src);

  build("1.9.0");
  auto st = Sign(Req());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "orvanel-linux-amd64 was not built as 1.9.1 (its build information says version "
                                  "\"1.9.0\"); build it again with \"-DORVANEL_VERSION=1.9.1\"");
  EXPECT_FALSE(fs::exists(d + "/SHA256SUMS.sig"));

  WriteFileOf(src + "/README.md", "changed here\n");
  build("1.9.1");
  st = Sign(Req());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "orvanel-linux-amd64 does not say it was built from a clean checkout (revision \"" +
                                      tag + "\", modified \"true\"); build it from the tag, with nothing changed");
  EXPECT_FALSE(fs::exists(d + "/SHA256SUMS.sig"));

  sh(git + "commit -qam later");
  std::string later = sh(git + "rev-parse HEAD");
  build("1.9.1");
  st = Sign(Req());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "orvanel-linux-amd64 was built from \"" + later + "\", not from the tag v1.9.1 (" + tag + ")");

  sh(git + "checkout -q v1.9.1");
  build("1.9.1");
  std::string said;
  st = Sign(Req(), &said);
  ASSERT_TRUE(st) << st.error().message() << said;
  EXPECT_TRUE(fs::exists(d + "/SHA256SUMS.sig"));
  std::ostringstream out;
  st = releaseVerify(d, key + ".pub", now, out);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(out.str().starts_with("SHA256SUMS: 2 files, each matches its sum\n")) << out.str();
  EXPECT_EQ(std::system(("cd " + d + " && sha256sum --quiet -c SHA256SUMS").c_str()), 0);
  EXPECT_TRUE(OutsideVerifierAgrees(tmp, d, key + ".pub"));
}

TEST_F(ReleaseDir, SumsLines) {
  struct Case {
    std::string sums, text;
  } cases[] = {
      {release::NotesSum("engine") + "  sub/orvanel-linux-amd64\n",
       "SHA256SUMS line 1: \"sub/orvanel-linux-amd64\" is not a file of this directory, or is listed twice"},
      {release::NotesSum("engine") + "  orvanel-linux-amd64\r\n" + release::NotesSum("engine") +
           "  orvanel-linux-amd64\r\n",
       "SHA256SUMS line 2: \"orvanel-linux-amd64\" is not a file of this directory, or is listed twice"},
      {"abc  orvanel-linux-amd64\n", "SHA256SUMS line 1 is not \"<sha256>  <name>\""},
      {std::string(70 << 10, 'a') + "\n", "SHA256SUMS line 1 is longer than 64 KiB"},
      {"\n\n", "SHA256SUMS lists no files"},
      {release::NotesSum("other") + "  orvanel-linux-amd64\n",
       "orvanel-linux-amd64: its SHA-256 is " + release::NotesSum("engine") + ", SHA256SUMS says " +
           release::NotesSum("other")},
  };
  for (const auto& c : cases) {
    WriteFileOf(d + "/SHA256SUMS", c.sums);
    auto got = readSums(d);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.text);
  }
  WriteFileOf(d + "/SHA256SUMS", release::NotesSum("engine") + " *./orvanel-linux-amd64\r\n");
  auto got = readSums(d);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->entries[0].name, "orvanel-linux-amd64");
  EXPECT_EQ(got->entries[0].size, 6);
}

}  // namespace
}  // namespace orvanel::cmd
