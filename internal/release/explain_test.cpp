/*
 * Pins the exact sentences Explain produces for the errors it recognises, and the arithmetic and
 * limits of human, RoomFor and CheckRoom. The With and Status helpers build errors that carry a
 * typed detail, the table test runs them through Explain, and the edge cases cover unrecognised,
 * doubly detailed and already explained errors. The texts are written out in full here, so a
 * change of wording in explain.cpp has to be made in this table too.
 */
#include "internal/release/explain.h"

#include <gtest/gtest.h>

#include "internal/egress/outcome.h"
#include "internal/fsutil/fsutil.h"
#include "internal/release/client.h"
#include "internal/release/manifest.h"
#include "internal/testutil/testutil.h"

namespace orvanel::release {
namespace {

// Builds an error carrying d as its detail. Without base_err the text is the detail's own message
// and no kind is set; with it, the detail joins an error that already has a kind or another
// detail, as Manifest::Verify does for OlderKeyError.
template <typename D>
base::Error With(D d, std::optional<base::Error> base_err = std::nullopt) {
  auto p = std::make_shared<D>(std::move(d));
  // The message is read through p before p is moved into the error on the next line.
  base::Error e = base_err ? *base_err : base::Error(p->message());
  e.Attach(std::move(p));
  return e;
}

ServerError Status(int s, std::string msg = "no") {
  ServerError e;
  e.Host = "orvanel.io";
  e.Status = s;
  e.Message = std::move(msg);
  return e;
}

// Spelled out again instead of shared with explain.cpp, where the constant is in an unnamed
// namespace, so that a changed sentence fails the test.
constexpr std::string_view kStd = "Nothing was staged and nothing on the host changed";

// The number at the start of each label is the row expected to answer; a number appears twice
// where two different errors lead to the same row. The details are filled with fixed values first
// because their text shows up in the expected messages.
TEST(Explain, TheFourteenRowsInOrder) {
  DowngradeError down;
  down.Running = "1.9.0";
  down.Version = "1.8.0";
  MinVersionError min;
  min.Running = "1.4.2";
  min.Version = "1.9.0";
  min.MinVersion = "1.5.0";
  OlderKeyError older;
  older.Version = "1.6.1";
  ChecksumError sum;
  sum.Version = "1.9.0";
  sum.Name = "orvanel-linux-amd64";
  sum.Got = "aa";
  sum.Want = "bb";
  TruncatedError cut;
  cut.Name = "orvanel-linux-amd64";
  cut.Got = 60;
  cut.Want = 100;
  SpaceError room;
  room.Dir = "/var/lib/orvanel/upgrades";
  // Shown as "1.0 MiB" in the expected text, while a need of RoomFor(0) shows as "464.0 MiB", so
  // this case also runs both numbers through human.
  room.Free = 1 << 20;
  room.Need = RoomFor(0);
  std::string upload = "download the release in a browser and upload it with its manifest on Settings, Upgrade";

  // what is printed when a check fails, to tell the cases apart; text is the whole message, not a
  // part of it.
  struct Case {
    std::string what;
    base::Error err;
    std::string text;
  } cases[] = {
      {"1 expired", base::Error(kErrExpired),
       "this release's signature has expired; download a newer one. " + std::string(kStd) +
           ". Fetch the newest release instead (sudo orvanel upgrade fetch), or download a newer one on orvanel.io "
           "and upload it with its manifest on Settings, Upgrade"},
      {"2 older key", With(older, base::Error(kErrSignature, older.message())),
       older.message() + ". " + std::string(kStd) +
           ". Fetch it again from orvanel.io, which serves the release key's manifest; a manifest that orvanel.io "
           "signed for a release after 1.6.0 is not one to install"},
      {"3 minimum", With(min), min.message() + ". " + std::string(kStd)},
      {"4 downgrade", With(down),
       "release 1.8.0 is older than 1.9.0, which this host runs. " + std::string(kStd) +
           ". A downgrade runs only from a shell on the host, as root: sudo orvanel upgrade --staged 1.8.0 --force "
           "(the staged release), or the older binary's own sudo ./orvanel upgrade --force; a rollback of the last "
           "upgrade is sudo orvanel upgrade --rollback"},
      {"5 signature", base::Error(kErrSignature),
       "the release's signature does not verify. " + std::string(kStd) +
           ": an answer that does not carry the issuer's signature is never used. Ask again later. If it keeps "
           "failing, something between this host and orvanel.io changes the answer (a proxy that rewrites HTTPS, or "
           "ORVANEL_RELEASE_SERVER pointing elsewhere): do not upgrade from it, and tell the maintainers at "
           "https://orvanel.io/security"},
      {"6 checksum", With(sum),
       "the file is not release 1.9.0's orvanel-linux-amd64: its SHA-256 is aa, the signed manifest says bb. It was "
       "not staged and the copy was removed; nothing on the host changed. Fetch it again. An upload must be the "
       "release's own orvanel-linux-amd64, as orvanel.io lists it, with that release's manifest"},
      {"7 truncated", With(cut),
       "orvanel-linux-amd64: 60 of 100 bytes arrived. The download was cut off: " + std::string(kStd) +
           ", and the partial file was removed. Fetch again; or " + upload},
      {"8 space", With(room),
       "/var/lib/orvanel/upgrades has 1.0 MiB free and a release needs 464.0 MiB there while it is staged. " +
           std::string(kStd) +
           " (a partial file was removed). Free space on the filesystem of /var/lib/orvanel (orvanel doctor's disk "
           "check says how much is free; older releases in /var/lib/orvanel/upgrades and old backups are the usual "
           "room), then fetch again"},
      {"8 ENOSPC", fsutil::PathError("write", "/x", ENOSPC),
       "write /x: no space left on device. " + std::string(kStd) +
           " (a partial file was removed). Free space on the filesystem of /var/lib/orvanel (orvanel doctor's disk "
           "check says how much is free; older releases in /var/lib/orvanel/upgrades and old backups are the usual "
           "room), then fetch again"},
      {"9 401", With(Status(401)),
       "orvanel.io answered 401: no. " + std::string(kStd) + ". orvanel.io refused the download; try again later, or " + upload},
      {"9 403", With(Status(403)),
       "orvanel.io answered 403: no. " + std::string(kStd) + ". orvanel.io refused the download; try again later, or " + upload},
      {"10 404", With(Status(404)),
       "orvanel.io answered 404: no. " + std::string(kStd) +
           ". Check the version (orvanel.io lists the releases), or ask for the newest"},
      {"11 429", With(Status(429)),
       "orvanel.io answered 429: no. " + std::string(kStd) +
           ". orvanel.io was asked too often; wait a few minutes and try again"},
      {"12 402", With(Status(402)), "orvanel.io answered 402: no. " + std::string(kStd)},
      {"13 502", With(Status(502)),
       "orvanel.io answered 502: no. " + std::string(kStd) +
           ". orvanel.io had a problem answering; try again in a few minutes, or " + upload},
      {"14 deadline", base::Error(base::kDeadlineExceeded),
       "orvanel.io did not answer: context deadline exceeded. " + std::string(kStd) +
           ". Check that this host reaches https://orvanel.io on port 443 (through HTTPS_PROXY when it needs a "
           "proxy), then try again; or " + upload},
      {"14 transport", egress::WrapURLError("GET", "https://orvanel.io/api/releases/latest", base::Error("Could not resolve host: orvanel.io")),
       "orvanel.io did not answer: GET https://orvanel.io/api/releases/latest: Could not resolve host: orvanel.io. " +
           std::string(kStd) +
           ". Check that this host reaches https://orvanel.io on port 443 (through HTTPS_PROXY when it needs a "
           "proxy), then try again; or " + upload},
  };
  for (const auto& c : cases) {
    base::Error got = Explain(c.err);
    EXPECT_EQ(got.message(), c.text) << c.what;
    const auto* d = got.As<Explained>();
    // An assertion that ends the test, since a case without the detail means that match found no
    // row for it.
    ASSERT_NE(d, nullptr) << c.what;
    // The explained error is still what it was.
    EXPECT_EQ(got.kinds(), Explain(got).kinds()) << c.what;
    // Explaining twice must not add the advice twice: the Explained detail makes the second call
    // return its argument.
    EXPECT_EQ(Explain(got).message(), got.message()) << c.what;
    // Callers that test the kind of an error must get the same answer before and after the
    // explanation, so each kind of the original is looked for in the result.
    for (const auto* k : c.err.kinds()) EXPECT_TRUE(got.Is(*k)) << c.what;
  }
}

// Covers what the table cannot show: an error that passes through unchanged, one that fits two
// rows, punctuation at the end of a message, and an explained error that was wrapped afterwards.
TEST(Explain, EdgeCases) {
  // Nothing recognised: unchanged.
  base::Error plain("the release server's manifest: unexpected end of JSON input");
  EXPECT_EQ(Explain(plain).message(), plain.message());
  // Equal text alone would not prove that the error was left alone, so the missing detail is
  // checked as well.
  EXPECT_EQ(Explain(plain).As<Explained>(), nullptr);

  // A truncated download that also failed to read is still row 7.
  TruncatedError cut;
  cut.Name = "f";
  cut.Got = 60;
  cut.Want = 100;
  // This error carries a URLError and a TruncatedError. Moving the truncation test in match below
  // the transport test would make it answer "did not answer" and fail here.
  base::Error both = With(cut, egress::WrapURLError("POST", "http://127.0.0.1/x", base::Error("Recv failure")));
  // Replaces the text while the two details stay attached, so the row is chosen by detail and not
  // by wording.
  both = both.WithMessage(cut.message() + " (Recv failure)");
  EXPECT_TRUE(Explain(both).message().starts_with("f: 60 of 100 bytes arrived (Recv failure). The download was cut off"));

  // Trailing stops and blanks are not doubled.
  base::Error dotted = With(Status(402, "x. "));
  // The message ends in "x. "; the stop and the blank are trimmed to "x" before ". " and the next
  // sentence are added, which leaves a single stop.
  EXPECT_EQ(Explain(dotted).message(), "orvanel.io answered 402: x. " + std::string(kStd));
  // Wrapping puts "upgrade" in front but keeps the Explained detail, so an error explained deep
  // down can be passed to Explain again further up.
  base::Error wrapped = Explain(base::Error(kErrExpired)).Wrapped("upgrade");
  EXPECT_EQ(Explain(wrapped).message(), wrapped.message());
}

// Checks the size text at its unit borders, the need at known sizes, and CheckRoom on both sides
// of its limit, first with made-up free space and then with a real directory.
TEST(Room, HumanRoomForAndCheckRoom) {
  struct Case {
    int64_t n;
    // The pairs 1023 and 1024, and 1048575 and 1048576, sit on either side of a change of unit.
    // The one just under 1 MiB reads "1024.0 KiB" because the unit is chosen before rounding. The
    // last value, 2 to the power 62, reaches the largest unit.
    std::string text;
  } cases[] = {{0, "0 B"},          {1023, "1023 B"},        {1024, "1.0 KiB"},       {1536, "1.5 KiB"},
               {1048575, "1024.0 KiB"}, {1048576, "1.0 MiB"}, {5368709120, "5.0 GiB"}, {int64_t{1} << 62, "4.0 EiB"}};
  for (const auto& c : cases) EXPECT_EQ(human(c.n), c.text) << c.n;
  EXPECT_EQ(RoomFor(0), 486539264);
  // A negative size counts as unknown like 0: 2 * 200 MiB + 64 MiB is 486539264 bytes.
  EXPECT_EQ(RoomFor(-5), 486539264);
  EXPECT_EQ(RoomFor(100 << 20), int64_t{264} << 20);

  // Reports n for both numbers of the pair, so these cases do not depend on which of them
  // CheckRoom reads.
  auto free_is = [](int64_t n) -> FreeSpace {
    return [n](const std::string&) { return base::Result<std::pair<int64_t, int64_t>>(std::pair{n, n}); };
  };
  // An empty callback means that no check is made, even though a size of 0 has a need of 464 MiB.
  EXPECT_TRUE(CheckRoom(nullptr, "/d", 0));
  EXPECT_TRUE(CheckRoom(free_is(RoomFor(10)), "/d", 10));
  // For 10 bytes the need is 20 + 67108864 = 67108884. Exactly that much passes in the line above,
  // and one byte less is refused here.
  auto st = CheckRoom(free_is(RoomFor(10) - 1), "/d", 10);
  ASSERT_FALSE(st);
  // Stops the test before the next line reads Need through the pointer.
  ASSERT_NE(st.error().As<SpaceError>(), nullptr);
  EXPECT_EQ(st.error().As<SpaceError>()->Need, RoomFor(10));
  // Stands for a filesystem that cannot be asked; the result must be success, not the callback's
  // error.
  FreeSpace failing = [](const std::string& d) -> base::Result<std::pair<int64_t, int64_t>> {
    return base::Fail(fsutil::PathError("statfs", d, ENOENT));
  };
  EXPECT_TRUE(CheckRoom(failing, "/nowhere", 10));
  // Over a real filesystem: a tree has less than an exabyte free.
  testutil::TempDir dir("room");
  // A size of 1 still needs 2 bytes and 64 MiB, so the filesystem holding the temporary directory
  // must have that much free for this test to pass.
  EXPECT_TRUE(CheckRoom(fsutil::DiskFree, dir.path(), 1));
  // Doubling 2 to the power 60 still fits a signed 64-bit number, so the need stays positive and
  // is compared with the real free space.
  EXPECT_FALSE(CheckRoom(fsutil::DiskFree, dir.path(), int64_t{1} << 60));
}

}  // namespace
}  // namespace orvanel::release
