/*
 * Runs install, upgrade and removal against a temporary directory tree, with shell stubs standing
 * in for the account and service commands. The service tests create a TempDir, put Stubs in front
 * of the PATH, point ServicePaths into the directory through Under, then read back the files and
 * the recorded calls. Stubs changes the PATH of the whole process, so it has to be alive around
 * the install or uninstall call. The upgrade tests need neither: they check bytes in memory and
 * move links under a temporary root. One test starts itself again as a child process, steered by
 * an environment variable.
 */
#include "internal/agentd/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "internal/agentd/local.h"
#include "internal/agentd/queue/queue.h"
#include "internal/agentd/upgrade.h"
#include "internal/base/text.h"
#include "internal/testutil/testutil.h"

namespace orvanel::agentd {
namespace {

// Stub commands first in PATH that record their arguments.
struct Stubs {
  // The recording stubs append to one file, a line per run with the command's name and its
  // arguments, so a test can search it for text such as "rc-service orvanel-agent stop". They exit
  // with echo's status, so the caller sees success.
  explicit Stubs(const testutil::TempDir& dir) : bin(dir / "bin"), calls(dir / "calls") {
    std::filesystem::create_directories(bin);
    for (const char* name : {"useradd", "userdel", "chown", "systemctl", "rc-update", "rc-service"}) {
      // The temporary stream closes at the end of the statement. The script is therefore complete,
      // and no longer open for writing, before anything executes it.
      std::ofstream(bin + "/" + name) << "#!/bin/sh\necho " << name << " \"$@\" >> " << calls << "\n";
      ::chmod((bin + "/" + name).c_str(), 0755);
    }
    // No account yet.
    std::ofstream(bin + "/id") << "#!/bin/sh\nexit 1\n";
    ::chmod((bin + "/id").c_str(), 0755);
    // Copied into a string before setenv, since the pointer getenv gives may not outlive a change
    // of the variable. The old PATH stays behind bin, so the scripts still find ordinary programs.
    old = std::getenv("PATH");
    ::setenv("PATH", (bin + ":" + old).c_str(), 1);
  }
  // Puts the PATH back for the tests that follow in this process. Declare the Stubs after its
  // TempDir: it is then destroyed first, and the PATH does not name a removed directory.
  ~Stubs() { ::setenv("PATH", old.c_str(), 1); }
  std::string bin, calls, old;
};

// Fixes systemd to true so the result does not depend on the host running the tests; openrc_booted
// keeps what its initializer worked out. Just the folders a host would already have are made,
// which leaves root, etc and state to the installer. A test wanting OpenRC clears systemd and
// makes etc/init.d itself.
ServicePaths Under(const testutil::TempDir& dir) {
  ServicePaths p;
  p.systemd = true;
  p.root = dir / "opt/orvanel-agent";
  p.etc = dir / "etc/orvanel-agent";
  p.state = dir / "var/lib/orvanel-agent";
  p.unit = dir / "etc/systemd/system/orvanel-agent.service";
  p.openrc = dir / "etc/init.d/orvanel-agent";
  std::filesystem::create_directories(dir / "opt");
  std::filesystem::create_directories(dir / "etc/systemd/system");
  std::filesystem::create_directories(dir / "var/lib");
  return p;
}

// A package's agent.json in dir, and the options installing it with the
// running program.
InstallOptions Package(const testutil::TempDir& dir, const std::string& proxy, bool trust_unsigned) {
  AgentFile f;
  f.servers = {"https://engine:8443"};
  f.enroll_key = "qve_1";
  EXPECT_TRUE(SaveAgentFile(dir / "package-agent.json", f));
  // Filled by position: config, proxy, trust_unsigned, version. Three of the four are strings, so
  // reordering the fields of InstallOptions would still compile and mix them up here.
  return InstallOptions{dir / "package-agent.json", proxy, trust_unsigned, "1.9.0"};
}

// Whether the installed program is the one that runs, byte for byte.
::testing::AssertionResult IsTheRunningProgram(const std::string& path) {
  // Opening /proc/self/exe reaches the file being executed even after its path was unlinked or
  // given to another file, which is what the replacement test depends on.
  std::string installed = ReadText(path), running = ReadText("/proc/self/exe");
  // Guards against an empty pass: two reads that both came back empty would compare equal.
  if (running.size() < 1000) return ::testing::AssertionFailure() << "the running program reads " << running.size() << " bytes";
  if (installed != running) {
    return ::testing::AssertionFailure() << path << " holds " << installed.size() << " bytes, not the running program's "
                                         << running.size();
  }
  return ::testing::AssertionSuccess();
}

TEST(Service, InstallsTheProgramConfigurationAndUnitAndUninstallsThem) {
  testutil::TempDir dir("service");
  Stubs stubs(dir);
  ServicePaths p = Under(dir);
  // The proxy is given here but absent from the package's agent.json, so finding it in the
  // installed file shows that the option was merged in.
  InstallOptions o = Package(dir, "http://proxy:3128", true);
  auto said = InstallFiles(p, o);
  ASSERT_TRUE(said) << said.error().message();
  EXPECT_TRUE(IsTheRunningProgram(p.Program()));
  struct stat st;
  ASSERT_EQ(::stat(p.Program().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(p.AgentFile().c_str(), &st), 0);
  // agent.json carries the enrollment key, so no one but its owner may read it. The mask drops the
  // file type bits that st_mode holds as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = LoadAgentFile(p.AgentFile());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->proxy, "http://proxy:3128");
  // The expected answer depends on the keys this build carries. With none, UpgradeTrust says
  // sha256 without looking at the file; with one, trust_unsigned must have left the file in place
  // for it to say unsigned-allowed.
  EXPECT_EQ(UpgradeTrust(p.etc + "/trust-unsigned-builds"), ReleaseKeys().empty() ? "sha256" : "unsigned-allowed");
  std::string calls = ReadText(stubs.calls);
  EXPECT_NE(calls.find("useradd --system"), std::string::npos) << calls;
  EXPECT_NE(calls.find("chown -R orvanel-agent:orvanel-agent " + p.state), std::string::npos) << calls;
  std::string unit = ReadText(p.unit);
  EXPECT_NE(unit.find("ExecStart=" + p.Program() + " run --config " + p.AgentFile()), std::string::npos) << unit;
  // systemd's own check of the unit, where the host has it.
  if (::access("/usr/bin/systemd-analyze", X_OK) == 0) {
    std::string out = dir / "verify.out";
    int rc = std::system(("SYSTEMD_LOG_LEVEL=warning systemd-analyze verify " + p.unit + " > " + out + " 2>&1").c_str());
    std::string said_by = ReadText(out);
    // The account is made by useradd on a real host; the sandbox has none.
    std::string rest;
    // Drops the complaints about the account, which the stubbed useradd never made, and keeps the
    // others in rest.
    std::istringstream lines(said_by);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("orvanel-agent") != std::string::npos && line.find("user") != std::string::npos) continue;
      if (line.find("Failed to") != std::string::npos && line.find("user") != std::string::npos) continue;
      rest += line + "\n";
    }
    // A nonzero status passes if the account was the sole complaint: with only "Failed to ...
    // user" lines in the output, rest stays empty. A line about anything else fails the test and
    // prints the full output.
    EXPECT_TRUE(rc == 0 || rest.empty()) << said_by;
  }

  // With purge the etc folder must go too, and with it agent.json. The calls file still holds the
  // install's lines, so the check below looks for the disable call among them.
  auto gone = Uninstall(p, true);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(std::filesystem::exists(p.root));
  EXPECT_FALSE(std::filesystem::exists(p.unit));
  EXPECT_FALSE(std::filesystem::exists(p.etc));
  EXPECT_NE(ReadText(stubs.calls).find("systemctl disable --now orvanel-agent"), std::string::npos);
}

// The program installed is the one that runs, even once the file at its
// path was replaced (a package update, a rebuild) or removed: a copy of this
// binary replaces or removes its own file and then installs. Run from the
// build's own place, that file stays.
TEST(Service, TheProgramInstalledIsTheRunningOneAfterItsFileWasReplaced) {
  // Empty in the ordinary run, which goes on to the loop at the end. In a child the variable holds
  // one of the three modes, and the child does the install and returns.
  const std::string mode = testutil::Env("ORVANEL_AGENT_SELF_CHILD");
  if (!mode.empty()) {
    // Read before the file is touched: once it is unlinked, Linux adds " (deleted)" to what this
    // link reads, and that is no longer a usable path.
    const std::string file = std::filesystem::read_symlink("/proc/self/exe");
    if (mode == "replaced") {
      // The replacement is a short shell script, so an installer that copied by path would install
      // it and fail the byte comparison below.
      ASSERT_TRUE(queue::WriteDurably(file, "#!/bin/sh\nexit 3\n", 0755));
    } else if (mode == "removed") {
      ASSERT_EQ(::unlink(file.c_str()), 0);
    }
    testutil::TempDir dir("service");
    Stubs stubs(dir);
    ServicePaths p = Under(dir);
    if (mode == "again") {
      // The program runs from the build's own place, as a second install does.
      std::filesystem::create_directories(p.root + "/versions/1.9.0");
      // A hard link makes the running file and the install's destination one and the same, under
      // the version Package names. An install that emptied the destination before copying would
      // lose its own source.
      std::filesystem::create_hard_link(file, p.root + "/versions/1.9.0/orvanel-agent");
    }
    auto said = InstallFiles(p, Package(dir, "", false));
    ASSERT_TRUE(said) << said.error().message();
    EXPECT_TRUE(IsTheRunningProgram(p.Program()));
    return;
  }
  for (const char* mode : {"replaced", "removed", "again"}) {
    testutil::TempDir dir("replaced");
    // The string must stay equal to this test's own suite and name, as it tells the copy which
    // test to run.
    auto run = testutil::RunInACopy(dir.path(), "Service.TheProgramInstalledIsTheRunningOneAfterItsFileWasReplaced",
                                    {{"ORVANEL_AGENT_SELF_CHILD", mode}});
    EXPECT_TRUE(run.ok) << mode << ":\n" << run.out;
  }
}

// The purge asks userdel again while it refuses an account in use (exit
// status 8), and only then: another refusal is not waited out.
TEST(Service, PurgeAsksAgainOnlyForAnAccountInUse) {
  // The stub refuses its first two runs and accepts the third. A count of 3 therefore means the
  // purge kept asking until it was let through, while 2 with removed false means it gave up
  // although one more run would have worked.
  struct Case {
    const char* name;
    const char* refusal;  // userdel's first two answers
    size_t calls;         // userdel's runs
    bool removed;
  } cases[] = {
      {"in use", "echo 'userdel: user orvanel-agent is currently used by process 4242' >&2; exit 8", 3, true},
      {"no such program", "exit 127", 1 + 1, false},
      {"cannot lock", "echo 'userdel: cannot lock /etc/passwd; try again later.' >&2; exit 1", 1 + 1, false},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir("service");
    Stubs stubs(dir);
    ServicePaths p = Under(dir);
    // Replaces the stub that reported no account, so the purge finds one to remove. Rewriting the
    // file keeps the execute permission the constructor set.
    std::ofstream(stubs.bin + "/id") << "#!/bin/sh\nexit 0\n";
    const std::string tries = dir / "tries";
    // Each run adds its line before counting, so the count includes itself: runs one and two read
    // 1 and 2 and give the refusal, run three reads 3 and exits 0.
    std::ofstream(stubs.bin + "/userdel") << "#!/bin/sh\necho x >> " << tries << "\nif [ \"$(wc -l < " << tries
                                          << ")\" -le 2 ]; then " << c.refusal << "; fi\nexit 0\n";
    auto gone = Uninstall(p, true);
    // An account that could not be removed does not fail the uninstall; the difference shows only
    // in the lines it returns.
    ASSERT_TRUE(gone) << c.name;
    size_t n = 0;
    std::istringstream lines(ReadText(tries));
    for (std::string line; std::getline(lines, line);) ++n;
    EXPECT_EQ(n, c.calls) << c.name;
    const bool said = std::find(gone->begin(), gone->end(), "removed the account orvanel-agent") != gone->end();
    EXPECT_EQ(said, c.removed) << c.name;
  }
}

// A host without systemd as PID 1 gets the OpenRC script, even where a
// systemctl program is on the PATH (the stubs put one there).
TEST(Service, WithoutSystemdTheServiceIsAnOpenRCScript) {
  testutil::TempDir dir("service");
  Stubs stubs(dir);
  ServicePaths p = Under(dir);
  // Changed after Under, which had set it, so this one flag must be enough to turn the installer
  // to the OpenRC script.
  p.systemd = false;
  std::filesystem::create_directories(dir / "etc/init.d");
  InstallOptions o = Package(dir, "", false);
  auto said = InstallFiles(p, o);
  ASSERT_TRUE(said) << said.error().message();
  EXPECT_FALSE(std::filesystem::exists(p.unit));
  std::string script = ReadText(p.openrc);
  EXPECT_TRUE(script.starts_with("#!/sbin/openrc-run")) << script;
  EXPECT_NE(script.find(p.Program()), std::string::npos) << script;
  struct stat st;
  ASSERT_EQ(::stat(p.openrc.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_TRUE(Uninstall(p, true));
  EXPECT_FALSE(std::filesystem::exists(p.openrc));
  std::string calls = ReadText(stubs.calls);
  EXPECT_NE(calls.find("rc-service orvanel-agent stop"), std::string::npos) << calls;
  // Here npos is the wanted answer: no call to systemctl at all, in the install or the removal,
  // although a stub of that name was there to be found.
  EXPECT_EQ(calls.find("systemctl"), std::string::npos) << calls;
}

// A fresh Ed25519 key: its raw public half and a signer.
struct Signer {
  // Owns the key and frees it in the destructor, so keep a Signer as a named local and do not copy
  // it.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ~Signer() { EVP_PKEY_free(key); }
  std::string Public() const {
    std::string out(32, '\0');
    // Goes in as the room in the buffer and comes out as the bytes written. A raw Ed25519 public
    // key is 32 bytes, the length ReleaseKeys accepts.
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &n);
    return out;
  }
  std::string Sign(std::string_view msg) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing and signs the whole message in one
    // call.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    // The 64 bytes become 88 base64 characters. The newline after them checks that VerifyRelease
    // trims what it is given.
    return base::Base64Encode(std::string_view(reinterpret_cast<char*>(sig), n)) + "\n";
  }
};

// A quiet command writes neither stream anywhere, and holds nothing more
// of /dev/null than the two and what this process leaves it.
TEST(Service, AQuietCommandHasBothStreamsOnDevNullAndNoOtherCopy) {
  testutil::TempDir dir;
  const std::string fds = dir / "fds";
  std::set<std::string> inherited;  // this process's own descriptors on /dev/null
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error code keeps a descriptor that vanished during the walk from throwing; its empty
    // path does not match.
    if (std::filesystem::read_symlink(e.path(), ec) == "/dev/null") inherited.insert(e.path().filename());
  }
  // find names its own descriptors that are on /dev/null, into a file of its own.
  ASSERT_EQ(RunCommand({"find", "/proc/self/fd/", "-lname", "/dev/null", "-fprint", fds}, true), 0);
  std::set<std::string> null;
  std::ifstream in(fds);
  for (std::string line; std::getline(in, line);) null.insert(line.substr(line.rfind('/') + 1));
  EXPECT_TRUE(null.contains("1") && null.contains("2")) << null.size();
  for (const auto& fd : null) {
    // Descriptor 0 may be there as well, and so may those this process already had. If find lists
    // 0, 1, 2 and 7, then 7 fails the test unless it was in inherited.
    if (fd != "0" && fd != "1" && fd != "2" && !inherited.contains(fd)) {
      ADD_FAILURE() << "descriptor " << fd << " left open on /dev/null";
    }
  }
}

TEST(Upgrade, TakesOnlyBuildsItsTrustModeAllows) {
  std::string program = "new program";
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(program.data()), program.size(), d);
  // The size 11 is the length of "new program", so this offer is right in every field and the two
  // variants below spoil one field each.
  agent::Upgrade offer{"1.9.1", "/api/agent/v1/builds/linux/amd64",
                       base::HexEncode(std::string_view(reinterpret_cast<char*>(d), sizeof d)), 11, ""};
  Signer release, other;
  std::vector<std::string> keys = {release.Public()};
  auto wrong_size = offer;
  wrong_size.size = 12;
  auto wrong_digest = offer;
  // Still 64 hex digits, so it is the value that is refused and not its form.
  wrong_digest.sha256 = std::string(64, '0');
  struct Case {
    const char* name;
    agent::Upgrade offer;
    std::string signature;
    std::string trust;
    std::string error;  // "" passes
  };
  // The last two cases belong together: unsigned-allowed forgives a missing signature but not one
  // that fails to verify.
  std::vector<Case> cases = {
      {"size", wrong_size, "", "sha256", "the build is 11 bytes, the offer says 12"},
      {"digest", wrong_digest, "", "sha256", "the build's SHA-256 is not the one offered"},
      {"sha256 trust, unsigned", offer, "", "sha256", ""},
      {"release key, signed", offer, release.Sign(program), "release-key", ""},
      {"release key, unsigned", offer, "", "release-key",
       "the build is not signed and this agent takes only builds signed by the release key"},
      {"release key, signed by another", offer, other.Sign(program), "release-key",
       "the build's signature does not verify with the release key"},
      {"unsigned allowed, unsigned", offer, "", "unsigned-allowed", ""},
      {"unsigned allowed, bad signature", offer, other.Sign(program), "unsigned-allowed",
       "the build's signature does not verify with the release key"},
  };
  for (const auto& c : cases) {
    auto st = CheckBuild(c.offer, program, c.signature, c.trust, keys);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
}

TEST(Upgrade, SwapsCurrentKeepingPreviousForARollback) {
  testutil::TempDir dir("upgrade");
  std::string root = dir / "opt";
  ASSERT_TRUE(Install(root, "1.9.0", "old program"));
  // After a first install there is no previous link, so there is nothing to go back to.
  EXPECT_FALSE(RollbackUpgrade(root));
  ASSERT_TRUE(Install(root, "1.9.1", "new program"));
  EXPECT_EQ(ReadText(root + "/current/orvanel-agent"), "new program");
  EXPECT_EQ(ReadText(root + "/previous/orvanel-agent"), "old program");
  ASSERT_TRUE(RollbackUpgrade(root));
  EXPECT_EQ(ReadText(root + "/current/orvanel-agent"), "old program");
  // A rollback swaps the two links instead of dropping the newer build, so a second rollback would
  // return to it.
  EXPECT_EQ(ReadText(root + "/previous/orvanel-agent"), "new program");
  EXPECT_EQ(FinishUpgrade(root), "went back to 1.9.0");
  // The first call removed the note, so the same rollback is not reported twice.
  EXPECT_EQ(FinishUpgrade(root), "");
}

}  // namespace
}  // namespace orvanel::agentd
