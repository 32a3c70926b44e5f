/*
 * Turns a release error into the text an operator reads: the error's own message, then what was
 * left as it was, then what to do next. Explain asks match for the row that fits, joins the three
 * parts and attaches an Explained detail, which marks the error so that a second call returns it
 * untouched. CheckRoom produces one of the errors explained here, working from the need RoomFor
 * computes and a free-space callback.
 */
#include "internal/release/explain.h"

#include <fmt/format.h>

#include "internal/egress/outcome.h"
#include "internal/fsutil/fsutil.h"
#include "internal/release/client.h"
#include "internal/release/manifest.h"

namespace orvanel::release {

namespace {

constexpr std::string_view kNothingChanged = "Nothing was staged and nothing on the host changed";
constexpr std::string_view kUpload = "download the release in a browser and upload it with its manifest on Settings, Upgrade";

struct row {
  std::string left, todo;
  std::optional<base::Error> err;  // in place of the given one
};

// The first test that fits wins, so the order of the tests is part of the result: the narrower
// kinds and details stand before the broader ones that the same error may also carry. No match
// gives nullopt, and Explain then hands the error back as it came.
std::optional<row> match(const base::Error& err) {
  std::string site(MakerHost());
  std::string left(kNothingChanged);
  if (err.Is(kErrExpired)) {
    return row{left, fmt::format("Fetch the newest release instead (sudo orvanel upgrade fetch), or download a newer "
                                 "one on {} and upload it with its manifest on Settings, Upgrade",
                                 site)};
  }
  // Must stay ahead of the kErrSignature test: Manifest::Verify attaches OlderKeyError to an error
  // of that kind, and the general signature advice would otherwise hide this one.
  if (err.As<OlderKeyError>()) {
    return row{left, fmt::format("Fetch it again from {}, which serves the release key's manifest; a manifest that {} "
                                 "signed for a release after 1.6.0 is not one to install",
                                 site, site)};
  }
  // No next step is added because MinVersionError's own message already names the upgrade to make
  // first.
  if (err.As<MinVersionError>()) return row{left, ""};
  if (const auto* d = err.As<DowngradeError>()) {
    return row{left, fmt::format("A downgrade runs only from a shell on the host, as root: sudo orvanel upgrade "
                                 "--staged {} --force (the staged release), or the older binary's own sudo ./orvanel "
                                 "upgrade --force; a rollback of the last upgrade is sudo orvanel upgrade --rollback",
                                 d->Version)};
  }
  if (err.Is(kErrSignature)) {
    return row{std::string(kNothingChanged) +
                   ": an answer that does not carry the issuer's signature is never used",
               fmt::format("Ask again later. If it keeps failing, something between this host and {} changes the "
                           "answer (a proxy that rewrites HTTPS, or ORVANEL_RELEASE_SERVER pointing elsewhere): do "
                           "not upgrade from it, and tell the maintainers at {}",
                           site, kSecurityURL)};
  }
  if (const auto* d = err.As<ChecksumError>()) {
    return row{"It was not staged and the copy was removed; nothing on the host changed",
               fmt::format("Fetch it again. An upload must be the release's own {}, as {} lists it, with that "
                           "release's manifest",
                           d->Name, site)};
  }
  // Stands before the URLError test below, since a download cut off by a failed read can carry
  // both details.
  if (err.As<TruncatedError>()) {
    return row{std::string("The download was cut off: ") + std::string(kNothingChanged) +
                   ", and the partial file was removed",
               fmt::format("Fetch again; or {}", kUpload)};
  }
  // Room can run out in two ways: CheckRoom measures too little beforehand, or a write fails with
  // the no-space kind.
  if (err.As<SpaceError>() || err.Is(fsutil::kErrNoSpace)) {
    return row{std::string(kNothingChanged) + " (a partial file was removed)",
               "Free space on the filesystem of /var/lib/orvanel (orvanel doctor's disk check says how much is "
               "free; older releases in /var/lib/orvanel/upgrades and old backups are the usual room), then fetch "
               "again"};
  }
  if (const auto* d = err.As<ServerError>()) {
    int s = d->Status;
    if (s == 401 || s == 403) return row{left, fmt::format("{} refused the download; try again later, or {}", site, kUpload)};
    if (s == 404) return row{left, fmt::format("Check the version ({} lists the releases), or ask for the newest", site)};
    if (s == 429) return row{left, fmt::format("{} was asked too often; wait a few minutes and try again", site)};
    // Statuses below 500 without a row of their own, such as 402, get no advice; 500 and above
    // fall through to the last return.
    if (s < 500) return row{left, ""};
    return row{left, fmt::format("{} had a problem answering; try again in a few minutes, or {}", site, kUpload)};
  }
  // The egress client wraps every failure of sending (name look-up,
  // connection, TLS, refusal) in its URL error.
  if (err.Is(base::kDeadlineExceeded) || err.As<egress::URLError>()) {
    return row{left,
               fmt::format("Check that this host reaches {} on port 443 (through HTTPS_PROXY when it needs a proxy), "
                           "then try again; or {}",
                           kMakerSite, kUpload),
               err.Wrapped(fmt::format("{} did not answer", site))};
  }
  return std::nullopt;
}

// Explain joins with ". ", so a message ending in "x. " is cut to "x" first and does not show two
// full stops.
std::string_view trimEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

}  // namespace

base::Error Explain(const base::Error& err) {
  if (err.As<Explained>()) return err;
  auto r = match(err);
  if (!r) return err;
  // A row may replace the error; the transport row does so to put "did not answer" in front of the
  // cause.
  base::Error e = r->err ? *r->err : err;
  auto d = std::make_shared<Explained>();
  d->Err = e.message();
  d->Left = r->left;
  d->Do = r->todo;
  std::string text(trimEnd(e.message()));
  if (!d->Left.empty()) text += ". " + d->Left;
  if (!d->Do.empty()) text += ". " + d->Do;
  // The new text goes onto the same error, so callers can still test its kinds after the
  // explanation.
  base::Error out = e.WithMessage(std::move(text));
  out.Attach(std::move(d));
  return out;
}

std::string ChecksumError::message() const {
  return fmt::format("the file is not release {}'s {}: its SHA-256 is {}, the signed manifest says {}", Version, Name,
                     Got, Want);
}

std::string SpaceError::message() const {
  return fmt::format("{} has {} free and a release needs {} there while it is staged", Dir, human(Free), human(Need));
}

std::string human(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  constexpr std::string_view units = "KMGTPE";
  size_t i = 0;
  int64_t unit = 1024;
  // Dividing n rather than multiplying unit keeps the test clear of overflow. For 1048576, n /
  // 1024 is 1024, so unit moves on to 1 MiB and the result is "1.0 MiB"; 1048575 stays one step
  // lower and rounds to "1024.0 KiB".
  while (i + 1 < units.size() && n / 1024 >= unit) {
    unit *= 1024;
    ++i;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / static_cast<double>(unit), units[i]);
}

// An unknown size of 0 needs 2 * 200 + 64 = 464 MiB.
int64_t RoomFor(int64_t size) {
  if (size <= 0) size = int64_t{200} << 20;
  // Wraps as a 64-bit sum would; CheckRoom takes a need that is not
  // positive as no need.
  return static_cast<int64_t>(2 * static_cast<uint64_t>(size) + (uint64_t{64} << 20));
}

base::Status CheckRoom(const FreeSpace& free, const std::string& dir, int64_t size) {
  if (!free) return base::kOk;
  int64_t need = RoomFor(size);
  if (need <= 0) return base::kOk;
  auto got = free(dir);
  // Free space equal to the need is enough, and only the first number of the pair is compared.
  if (!got || got->first >= need) return base::kOk;
  SpaceError e;
  e.Dir = dir;
  e.Free = got->first;
  e.Need = need;
  return base::Fail(ErrorOf(std::move(e)));
}

}  // namespace orvanel::release
