/*
 * Checks what Apply leaves on disk and in the store, both when it succeeds and when it is refused.
 * The fixture gives each test its own temporary directory, a store holding one enabled tcp input,
 * and options that point into that directory. A test changes the options or the stored data, calls
 * Apply, then compares messages, file names, contents or modes. Several tests call Apply more than
 * once on the same store, so the order of their steps matters.
 */
#include "internal/ingest/apply.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/fsutil/fsutil.h"
#include "internal/ingest/store.h"
#include "internal/state/json_helpers.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/vector.h"
#include "internal/vector/runner.h"

namespace orvanel::ingest {
namespace {

namespace fs = std::filesystem;

secrets::Key TestKey() {
  std::array<uint8_t, secrets::kKeySize> raw;
  raw.fill(5);
  return secrets::Key::FromBytes(raw);
}

unsigned ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask keeps the nine permission bits and drops the file type, so a regular file reads as
  // 0640 and not 0100640.
  return st.st_mode & 0777;
}

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::move(*NewStore(dir_ / "data"));
    store_->Key = TestKey();
    ASSERT_TRUE(store_->AddInput(Input{.ID = "raw", .Type = "tcp", .Enabled = true, .Port = 5140}));
    opts_.Password = "pw";
    opts_.OutDir = dir_ / "vector";
    opts_.RenderOptions.ConfigDir = opts_.OutDir;
  }
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(opts_.OutDir)) out.push_back(e.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before tests compare them
    // with a literal list.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Declared before store_, so it is destroyed after it and outlives the store that works in this
  // directory.
  testutil::TempDir dir_{"apply"};
  std::unique_ptr<Store> store_;
  ApplyOptions opts_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ApplyTest, WritesValidatedFiles) {
  // With no Vector binary the Validate option stays unset and the rest of the test still runs. The
  // lambda holds its own copy of the runner, since opts_ outlives this block.
  if (!testutil::VectorBinary().empty()) {
    vector::Runner runner{.Binary = testutil::VectorBinary()};
    opts_.Validate = [runner](const base::Context& ctx, const std::string& staged) {
      return runner.Validate(ctx, staged, "");
    };
  }
  auto out = Apply(ctx_, *store_, opts_);
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(out.result->path, opts_.OutDir + "/vector.yaml");
  EXPECT_EQ(Files(), (std::vector<std::string>{"secrets.json", "vector.yaml"}));
  EXPECT_EQ(ModeOf(opts_.OutDir + "/secrets.json"), 0640u);
  EXPECT_EQ(ModeOf(opts_.OutDir + "/vector.yaml"), 0640u);
  EXPECT_EQ(*fsutil::ReadFile(opts_.OutDir + "/vector.yaml"), out.result->rendered.YAML);
  EXPECT_NE(out.result->rendered.YAML.find(opts_.OutDir + "/secrets.json"), std::string::npos);
  ingest::Applied rec;
  auto none = store_->Applied(&rec);
  ASSERT_TRUE(none);
  // The first Apply ran with no Node set and must leave no record: the call succeeds, its flag is
  // false and rec keeps its default value.
  EXPECT_FALSE(none->second);
  EXPECT_EQ(rec, ingest::Applied{});

  opts_.Node = "node-1";
  ASSERT_TRUE(Apply(ctx_, *store_, opts_).status);
  auto got = store_->Applied(&rec);
  ASSERT_TRUE(got && got->second);
  auto versions = store_->Versions();
  EXPECT_EQ(rec.Node, "node-1");
  EXPECT_EQ(rec.Inputs, versions->first);
  EXPECT_EQ(rec.Sourcetypes, "");
  EXPECT_EQ(rec.FirewallRules, "none");
  EXPECT_EQ(*store_->AppliedVersion(), got->first);
}

TEST_F(ApplyTest, AFailedValidationChangesNothing) {
  ASSERT_TRUE(Apply(ctx_, *store_, opts_).status);
  std::string yaml = *fsutil::ReadFile(opts_.OutDir + "/vector.yaml");
  std::string secrets = *fsutil::ReadFile(opts_.OutDir + "/secrets.json");
  // A second input makes the next rendering differ from the files on disk, so equal contents below
  // show that they were not replaced. Without it a wrong overwrite would go unseen.
  ASSERT_TRUE(store_->AddInput(Input{.ID = "more", .Type = "udp", .Enabled = true, .Port = 5514}));
  opts_.Validate = [](const base::Context&, const std::string&) -> base::Status {
    return base::Fail("vector validate failed:\nx bad");
  };
  auto out = Apply(ctx_, *store_, opts_);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(),
            "the generated Vector config is invalid and was not applied: vector validate "
            "failed:\nx bad");
  EXPECT_FALSE(out.result);
  EXPECT_EQ(*fsutil::ReadFile(opts_.OutDir + "/vector.yaml"), yaml);
  EXPECT_EQ(*fsutil::ReadFile(opts_.OutDir + "/secrets.json"), secrets);
  // A leftover from staging in OutDir would show up here as an extra name.
  EXPECT_EQ(Files(), (std::vector<std::string>{"secrets.json", "vector.yaml"}));
}

TEST_F(ApplyTest, TLSCopies) {
  ASSERT_TRUE(fsutil::WriteAtomic(dir_ / "host.crt", "CERT", 0644));
  ASSERT_TRUE(fsutil::WriteAtomic(dir_ / "host.key", "KEY", 0600));
  Input tls{.ID = "raw", .Type = "tcp", .Enabled = true, .Port = 5140, .TLS = true};
  ASSERT_TRUE(store_->UpdateInput(tls));
  opts_.RenderOptions.TLSCert = opts_.OutDir + "/tls.crt";
  opts_.RenderOptions.TLSKey = opts_.OutDir + "/tls.key";
  opts_.CertFile = dir_ / "missing.crt";
  opts_.KeyFile = dir_ / "host.key";
  auto missing = Apply(ctx_, *store_, opts_);
  ASSERT_FALSE(missing.status);
  EXPECT_TRUE(missing.status.error().message().starts_with("the certificate for TLS listeners: "))
      << missing.status.error().message();
  EXPECT_FALSE(fs::exists(opts_.OutDir + "/vector.yaml"));

  opts_.CertFile = dir_ / "host.crt";
  ASSERT_TRUE(Apply(ctx_, *store_, opts_).status);
  EXPECT_EQ(*fsutil::ReadFile(opts_.OutDir + "/tls.crt"), "CERT");
  // The sources are 0644 and 0600, yet both copies are expected at 0640, so the mode must not be
  // carried over from the source.
  EXPECT_EQ(ModeOf(opts_.OutDir + "/tls.key"), 0640u);
  EXPECT_EQ(ModeOf(opts_.OutDir + "/tls.crt"), 0640u);

  // A hec input with TLS does not keep them: the front terminates its TLS.
  ASSERT_TRUE(store_->ReplaceInputs({Input{.ID = "web", .Type = "hec", .Enabled = true, .Port = 8088,
                                           .TLS = true,
                                           .Tokens = {HECToken{.Name = "a", .Enabled = true, .Secret = "s"}}}}));
  // The previous run left tls.crt and tls.key in OutDir, so this Apply has to remove files as well
  // as write them.
  ASSERT_TRUE(Apply(ctx_, *store_, opts_).status);
  EXPECT_EQ(Files(), (std::vector<std::string>{"secrets.json", "vector.yaml"}));
}

TEST_F(ApplyTest, WithinRefusals) {
  std::string within = dir_ / "root";
  fs::create_directories(within + "/real");
  opts_.Within = within;
  opts_.OutDir = dir_ / "elsewhere";
  auto outside = Apply(ctx_, *store_, opts_);
  ASSERT_FALSE(outside.status);
  EXPECT_EQ(outside.status.error().message(), opts_.OutDir + " is not inside " + within);
  EXPECT_FALSE(fs::exists(opts_.OutDir));

  // The link's target is itself inside the root, so the refusal must come from the link and not
  // from where it leads.
  fs::create_directory_symlink(within + "/real", within + "/link");
  opts_.OutDir = within + "/link";
  auto link = Apply(ctx_, *store_, opts_);
  ASSERT_FALSE(link.status);
  EXPECT_EQ(link.status.error().message(),
            opts_.OutDir + " is not a directory (a link there is not followed)");
  EXPECT_TRUE(fs::is_empty(within + "/real"));

  opts_.OutDir = within + "/made/here";
  ASSERT_TRUE(Apply(ctx_, *store_, opts_).status);
  EXPECT_TRUE(fs::exists(within + "/made/here/vector.yaml"));
}

TEST_F(ApplyTest, BadStoreAndRecordErrors) {
  // The fixture has already stored a valid list through the open store, so the expected error
  // depends on Apply reading inputs.json again.
  ASSERT_TRUE(fsutil::WriteAtomic(dir_ / "data/inputs.json", "[", 0600));
  auto out = Apply(ctx_, *store_, opts_);
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(out.status.error().message().starts_with("inputs.json is not valid JSON"));
  EXPECT_FALSE(fs::exists(opts_.OutDir));
}

}  // namespace
}  // namespace orvanel::ingest
