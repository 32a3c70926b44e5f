/*
 * Checks the sent list on a file store in a temporary directory: its order and limit, recovery
 * from a document of another shape, and two processes recording at once. The last test forks real
 * processes, so the overlap is between separate stores on the same files.
 */
#include "internal/support/sent.h"

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace orvanel::support {
namespace {

// The time moves with i, so each case has its own id and second.
SentCase Case(int i) {
  return {.id = "c" + std::to_string(i), .url = "https://s/c", .kind = "message", .subject = "s",
          .at = absl::FromUnixSeconds(1767225600 + i)};
}

TEST(Sent, NewestFirstAndTheFiftyFirstDropsTheOldest) {
  testutil::TempDir dir("support-sent");
  auto store = state::OpenFiles(dir.path());
  ASSERT_TRUE(store);
  EXPECT_TRUE(ReadSent(**store)->empty());
  // 51 cases go into a list of 50: c51 ends in front and c1 is gone, which leaves c2 last.
  for (int i = 1; i <= 51; ++i) ASSERT_TRUE(RecordSent(**store, Case(i)));
  auto list = ReadSent(**store);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 50u);
  EXPECT_EQ(list->front().id, "c51");
  EXPECT_EQ(list->back().id, "c2");
  auto doc = (*store)->Read(kSentDoc);
  EXPECT_NE(doc->data.find("\"at\": \"2026-01-01T00:00:51Z\""), std::string::npos) << doc->data.substr(0, 300);
  // An empty claim is left out of the document, key and all.
  EXPECT_EQ(doc->data.find("claim"), std::string::npos);
}

TEST(Sent, ADocumentThatIsNoListIsReplaced) {
  testutil::TempDir dir("support-sent");
  auto store = state::OpenFiles(dir.path());
  ASSERT_TRUE((*store)->Write(kSentDoc, R"({"not":"a list"})", state::kAnyVersion));
  ASSERT_TRUE(RecordSent(**store, Case(1)));
  auto list = ReadSent(**store);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().id, "c1");
}

TEST(Sent, TwoProcessesRecordingAtOnceBothLand) {
  testutil::TempDir dir("support-sent");
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    std::string go = dir / ("go" + std::to_string(round));
    std::vector<pid_t> kids;
    for (int k = 0; k < 2; ++k) {
      kids.push_back(testutil::ForkRun([&, k] {
        auto store = state::OpenFiles(dir.path());
        if (!store) return 2;
        // Both start on the same signal, so their updates overlap.
        while (!std::filesystem::exists(go)) std::this_thread::yield();
        // Exit codes tell the failures apart: 2 for a store that did not open, 3 for a failed
        // record.
        return RecordSent(**store, Case(round * 10 + k)) ? 0 : 3;
      }));
    }
    // Creating the file releases both children.
    std::ofstream(go) << "";
    for (pid_t pid : kids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
  auto store = state::OpenFiles(dir.path());
  // Five rounds of two make 10, below the limit of 50, so a lower count means a lost update.
  EXPECT_EQ(ReadSent(**store)->size(), 2u * kRounds);
}

}  // namespace
}  // namespace orvanel::support
