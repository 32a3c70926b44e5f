/*
 * Makes release keys, signs a release directory and checks a signed one. releaseCmd parses the
 * flags and passes control to one step per subcommand. Signing and verifying both go through
 * readSums, which hashes the listed files again and keeps the exact bytes of SHA256SUMS, so the
 * signature covers the same bytes that were checked. Signing then compares the engines' build
 * records with the tag, writes the detached signature and, for versions after 1.6.0, a signed
 * manifest built from the same entries. The build check and the tag lookup are called through two
 * replaceable function variables.
 */
#include "cmd/orvanel/release_cmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <absl/strings/ascii.h>
#include <absl/strings/str_join.h>
#include <absl/time/civil_time.h>
#include <absl/time/clock.h>
#include <fmt/format.h>

#include "cmd/orvanel/flags.h"
#include "internal/base/text.h"
#include "internal/fsutil/fsutil.h"
#include "internal/release/manifest.h"
#include "internal/release/stage.h"
#include "internal/releasekey/releasekey.h"
#include "internal/signing/signing.h"
#include "internal/vuln/calls/elf.h"

namespace orvanel::cmd {

namespace {

constexpr std::string_view kUsage =
    "release needs a subcommand: key, keygen --out FILE, sign --dir DIR --version V --min-version M [--key FILE], "
    "verify --dir DIR";
constexpr std::string_view kSums = "SHA256SUMS";
constexpr std::string_view kSig = "SHA256SUMS.sig";
constexpr std::string_view kManifest = "manifest.json";
constexpr std::string_view kNotes = "NOTES.md";
// Files whose names start with this have their build records checked; other files of the release
// are held to their sums only.
constexpr std::string_view kEngine = "orvanel-linux-";
// Applies to a line as it stands in the file, before blanks are trimmed from it.
constexpr size_t kMaxLine = size_t{64} << 10;

// True for an empty string too, so a caller that needs a certain number of digits has to check the
// length itself.
bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return absl::ascii_isxdigit(static_cast<unsigned char>(c)); });
}

// "<64 hex> <blank or *><name without white space>", or nothing.
std::optional<std::pair<std::string, std::string>> sumLine(std::string_view line) {
  // 64 digits, two separator characters and at least one character of name make 67. The length
  // test comes first, so the indexing after it stays within the line.
  if (line.size() < 67 || !isHex(line.substr(0, 64)) || line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) {
    return std::nullopt;
  }
  std::string_view name = line.substr(66);
  // A name with white space is refused whole, not cut at the blank, so "a b" gives no entry.
  if (name.empty() || std::any_of(name.begin(), name.end(),
                                  [](char c) { return absl::ascii_isspace(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  return std::pair{std::string(line.substr(0, 64)), std::string(name)};
}

// Checks the shape first, so that the conversions below see digits only, then the calendar.
bool realDay(std::string_view day) {
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!absl::ascii_isdigit(static_cast<unsigned char>(day[i]))) return false;
  }
  int y = std::atoi(std::string(day.substr(0, 4)).c_str());
  int m = std::atoi(std::string(day.substr(5, 2)).c_str());
  int d = std::atoi(std::string(day.substr(8, 2)).c_str());
  // CivilDay normalizes a day that does not exist instead of refusing it: 2023-02-30 becomes
  // 2023-03-02, and the month no longer matches what was typed. Comparing all three parts is what
  // finds such days.
  absl::CivilDay c(y, m, d);
  return c.year() == y && c.month() == m && c.day() == d;
}

// The day is taken in UTC, so the same instant gives the same date on any machine, whatever its
// time zone.
std::string dayOf(absl::Time t) { return absl::FormatTime("%Y-%m-%d", t, absl::UTCTimeZone()); }

// Writes a file that must not exist yet. O_EXCL makes the test and the creation one step, so an
// existing key cannot be truncated, even if it appears just before the open.
base::Status writeNew(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return base::Failf("{} exists; refusing to overwrite a key", path);
    return base::Fail(fsutil::PathError("open", path, errno));
  }
  // A partly written file is removed. Left in place, it would hold half a key and make the next
  // attempt fail as already existing.
  if (int err = fsutil::WriteFully(fd, data); err != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return base::Fail(fsutil::PathError("write", path, err));
  }
  if (::close(fd) != 0) return base::Fail(fsutil::PathError("close", path, errno));
  return base::kOk;
}

// Asks git through a shell, hence the quoting of the version. For version 1.7.0 the question is
// v1.7.0^{commit}: the suffix follows an annotated tag to its commit, where the bare name would
// give the tag object's own id.
base::Result<std::string> gitTag(const std::string& version) {
  std::string cmd = "git rev-parse --verify --quiet " + base::ShellQuote("v" + version + "^{commit}") + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return base::Failf("git rev-parse v{}: {}", version, std::strerror(errno));
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = ::pclose(p);
  // A missing tag shows up here, as a non-zero exit status; the collected output is used only on
  // success.
  if (rc != 0) return base::Failf("git rev-parse v{}: exit status {}", version, WEXITSTATUS(rc));
  // git ends its answer with a newline, which would make the comparison with an engine's revision
  // fail.
  return std::string(base::TrimASCIISpace(out));
}

// The engine executables of the release: built as the version, from the
// tag's commit, from a clean checkout, all from one commit.
base::Status checkBuilds(const std::string& dir, const std::string& version, const std::vector<SumEntry>& entries) {
  std::string first_revision;
  bool any = false;
  for (const auto& e : entries) {
    if (!e.name.starts_with(kEngine)) continue;
    any = true;
    auto bytes = fsutil::ReadFile(dir + "/" + e.name);
    // A failed read is turned into the result type of ReadBuildInfo, so that an unreadable file
    // and a file without a build record both end in the error below.
    auto info = bytes ? vuln::calls::ReadBuildInfo(*bytes) : base::Result<vuln::calls::BuildInfo>(base::Fail(bytes.error()));
    if (!info) return base::Wrapf(std::move(info).error(), "{}: its build information cannot be read", e.name);
    if (info->version != version) {
      return base::Failf("{} was not built as {} (its build information says version {}); build it again with {}",
                         e.name, version, base::Quote(info->version), base::Quote("-DORVANEL_VERSION=" + version));
    }
    // An empty revision is refused along with a modified one: without a commit there is nothing to
    // compare with the tag.
    if (info->revision.empty() || info->modified) {
      return base::Failf(
          "{} does not say it was built from a clean checkout (revision {}, modified {}); build it from the tag, "
          "with nothing changed",
          e.name, base::Quote(info->revision), base::Quote(info->modified ? "true" : "false"));
    }
    // Goes through the variable, not gitTag itself, so a replacement put there takes effect here.
    // The lookup is made again for each engine.
    auto tag = tagCommit(version);
    if (!tag) {
      return base::Wrapf(std::move(tag).error(), "{} records the commit it was built from, and the tag v{} cannot be read to check it is that one",
                         e.name, version);
    }
    if (info->revision != *tag) {
      return base::Failf("{} was built from {}, not from the tag v{} ({})", e.name, base::Quote(info->revision),
                         version, *tag);
    }
    // Both engines have matched the tag by now, so they can differ only if the lookup gave two
    // different answers, for example because the tag moved during the loop.
    if (!first_revision.empty() && first_revision != info->revision) {
      return base::Failf("{} was built from {}, and another engine program of the release from {}", e.name,
                         info->revision, first_revision);
    }
    first_revision = info->revision;
  }
  // Without this, a release with no engine in its list would pass, since the loop would have found
  // nothing to refuse.
  if (!any) return base::Fail("the release has no orvanel-linux-* program");
  return base::kOk;
}

// Indentation is for the reader only; if it fails, the compact text is written. Verification takes
// the signed text from the parsed manifest, not from the bytes of this file, so the layout does
// not matter to the signature.
std::string manifestText(const release::Manifest& m) {
  auto text = json::Marshal(m);
  auto indented = json::Indent(*text, "", "  ");
  return (indented ? *indented : *text) + "\n";
}

}  // namespace

std::function<base::Result<std::string>(const std::string&)> tagCommit = gitTag;
std::function<base::Status(const std::string&, const std::string&, const std::vector<SumEntry>&)> checkReleaseBuilds =
    checkBuilds;

// Reads SHA256SUMS and checks each listed file against it, stopping at the first fault. raw stays
// untouched while the entries are normalized, because the detached signature is made and verified
// over raw.
base::Result<Sums> readSums(const std::string& dir) {
  Sums out;
  out.raw = ORV_TRY(fsutil::ReadFile(dir + "/" + std::string(kSums)));
  std::vector<std::string> seen;
  size_t pos = 0;
  // no counts blank lines too, so the number in a message is the one an editor shows.
  for (int no = 1; pos < out.raw.size(); ++no) {
    size_t nl = out.raw.find('\n', pos);
    // The last line may lack its newline. With "ab\ncd" the first round takes "ab" and moves pos
    // to 3; the second finds no newline, takes "cd" and sets pos to 5, the size, which ends the
    // loop.
    std::string_view line = std::string_view(out.raw).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? out.raw.size() : nl + 1;
    if (line.size() > kMaxLine) return base::Failf("{} line {} is longer than 64 KiB", kSums, no);
    line = base::TrimASCIISpace(line);
    if (line.empty()) continue;
    auto parsed = sumLine(line);
    if (!parsed) return base::Failf("{} line {} is not {}", kSums, no, base::Quote("<sha256>  <name>"));
    std::string name = parsed->second;
    // Removed before the duplicate search, so "./a" and "a" count as the same file.
    if (name.starts_with("./")) name = name.substr(2);
    // Either kind of slash is refused, which keeps a listed name from leading into another
    // directory.
    if (name.empty() || name.find_first_of("/\\") != std::string::npos ||
        std::find(seen.begin(), seen.end(), name) != seen.end()) {
      return base::Failf("{} line {}: {} is not a file of this directory, or is listed twice", kSums, no,
                         base::Quote(name));
    }
    seen.push_back(name);
    auto sum = release::FileSum(dir + "/" + name);
    if (!sum) return base::Wrapf(std::move(sum).error(), "{} lists {}", kSums, name);
    // The list may use upper-case digits. The lower-case form is what is compared and stored, and
    // releaseVerify relies on that when it compares the manifest's sums.
    std::string listed = absl::AsciiStrToLower(parsed->first);
    if (sum->first != listed) return base::Failf("{}: its SHA-256 is {}, {} says {}", name, sum->first, kSums, listed);
    out.entries.push_back({name, listed, sum->second});
  }
  // An empty or blank file is an error, so a caller that gets a result has at least one entry.
  if (out.entries.empty()) return base::Failf("{} lists no files", kSums);
  return out;
}

// Writes the private key to file and the public key, as hex, to file.pub.
base::Status releaseKeygen(const std::string& file, std::ostream& out) {
  auto pair = ORV_TRY(signing::Keygen());
  std::string pub = file + ".pub";
  struct stat st;
  // Looked at before anything is written, so a leftover public key stops the run without leaving a
  // new private key behind. lstat also notices a symbolic link whose target is gone.
  if (::lstat(pub.c_str(), &st) == 0) return base::Failf("{} exists; refusing to overwrite a key", pub);
  std::string parent = std::filesystem::path(file).parent_path().string();
  if (!parent.empty()) ORV_CHECK(fsutil::MkdirAllOwned(parent, 0700));
  // The private key goes first, through the call that refuses an existing file. If it is refused,
  // the public file is not written, and no public key ends up beside a private key it does not
  // belong to.
  ORV_CHECK(writeNew(file, pair.private_pem, 0600));
  ORV_CHECK(fsutil::WriteAtomic(pub, pair.public_hex + "\n", 0644));
  out << fmt::format("public key:  {} (also in {})\n", pair.public_hex, pub)
      << fmt::format("private key: {}; keep it offline and out of every repository\n", file)
      << fmt::format("next:        copy {} to internal/releasekey/release.pub, commit it, and build the release from "
                     "that commit;\n             sign with: orvanel release sign --key {} --dir dist/release "
                     "--version V --min-version M\n",
                     pub, file);
  return base::kOk;
}

// The request and the key are checked before the files are hashed, and the sums and builds before
// anything is signed. now is passed in and gives the default release day, the signing time and the
// expiry.
base::Status releaseSign(const SignRequest& r, absl::Time now, std::ostream& out, std::ostream& err) {
  if (!release::ValidVersion(r.version)) return base::Failf("{} is not a release version", base::Quote(r.version));
  // Equal versions pass: 1.7.0 with a minimum of 1.7.0 is accepted, with 1.8.0 it is refused.
  if (!release::ValidVersion(r.min_version) || release::Less(r.version, r.min_version)) {
    return base::Failf("--min-version {} is not a release version at or before {}", base::Quote(r.min_version),
                       r.version);
  }
  // 1098 is 3 times 366, so three years fit whichever of them are leap years.
  if (r.days < 1 || r.days > 1098) return base::Failf("--days {}: the signature holds between 1 day and 3 years", r.days);
  std::string day = r.released.empty() ? dayOf(now) : r.released;
  if (!realDay(day)) return base::Failf("--released {} is not YYYY-MM-DD", base::Quote(day));
  auto key = signing::ReadPrivateKey(r.key_file);
  if (!key) return base::Wrap(std::move(key).error(), "the release key");
  const signing::PublicKey& pub = key->Public();
  std::string pub_hex = base::HexEncode(pub);
  auto in_force = release::KeysInForce();
  bool carried = !in_force.empty();
  // Any one of the carried keys will do. A build that carries none skips this test and gets a
  // warning further down instead.
  if (carried && std::find(in_force.begin(), in_force.end(), pub) == in_force.end()) {
    std::vector<std::string> hex;
    for (const auto& k : in_force) hex.push_back(base::HexEncode(k));
    return base::Failf(
        "this is not a release key this build carries ({}): engines built from this tree would not verify what it "
        "signs",
        absl::StrJoin(hex, ", "));
  }
  // True up to and including 1.6.0: Less("1.6.0", "1.6.0") is false, so 1.6.0 itself counts, while
  // 1.6.1 does not. It decides both the wording of the warning and whether a manifest is written.
  bool transition = !release::Less("1.6.0", r.version);
  // Only a warning: signing goes on, because a tree without a key may still sign a release.
  if (!carried) {
    if (transition) {
      err << fmt::format(
          "warning: this build carries no release key, and {} is the transition release or before it: hosts on it "
          "could not verify a release after it. Put {} in internal/releasekey/release.pub and build the release "
          "again before publishing it.\n",
          r.version, pub_hex);
    } else {
      err << fmt::format("warning: this build carries no release key; engines verify this release only if they "
                         "carry {}\n",
                         pub_hex);
    }
  }
  Sums sums = ORV_TRY(readSums(r.dir));
  ORV_CHECK(checkReleaseBuilds(r.dir, r.version, sums.entries));

  std::string sig = releasekey::SignDetached(*key, sums.raw);
  // Checked with the public half before the file is written, so a signature that does not verify
  // is not left in the directory.
  if (auto st = releasekey::VerifyDetached(pub, sums.raw, sig); !st) return base::Wrap(st.error(), "self-check");
  std::string sig_path = r.dir + "/" + std::string(kSig);
  ORV_CHECK(fsutil::WriteAtomic(sig_path, sig, 0644));
  out << fmt::format("wrote {}: {}'s {} files, signed with the release key {}\n", sig_path, kSums,
                     sums.entries.size(), releasekey::Fingerprint(pub));
  // These versions end here, before the notes are looked at, so they can be signed without
  // NOTES.md.
  if (transition) {
    out << fmt::format(
        "no {} for {}: the maker's site signs the manifest of the transition release and those before it with the "
        "older signing key, so that older hosts verify it; upload {} and {} beside the release's files, and no {}\n",
        kManifest, r.version, kSums, kSig, kManifest);
    return base::kOk;
  }
  std::string notes_path = r.dir + "/" + std::string(kNotes);
  std::string notes;
  // Only a missing file counts as having no notes. Any other read error is reported as itself, not
  // as empty notes.
  if (auto text = fsutil::ReadFile(notes_path)) {
    notes = std::string(base::TrimASCIISpace(*text));
  } else if (!text.error().Is(fsutil::kErrNotExist)) {
    return base::Fail(std::move(text).error());
  }
  // SHA256SUMS.sig has been written by this point and stays; signing again replaces it.
  if (notes.empty()) {
    return base::Failf(
        "no {} in {}, or it is empty: the manifest signs the release notes the Upgrade page shows, and they cannot "
        "be added after signing; write the notes (from Upgrading down) to {} and sign again",
        kNotes, r.dir, notes_path);
  }
  release::Manifest m;
  m.Version = r.version;
  m.Released = day;
  m.Notes = notes;
  m.MinVersion = r.min_version;
  // Counted in days of 24 hours from the moment of signing, not to the end of a calendar day:
  // signed at 15:00 UTC with 365 days, it runs out at 15:00 UTC.
  m.NotAfter = now + absl::Hours(24 * r.days);
  for (const auto& e : sums.entries) m.Files.push_back({e.name, e.sha256, e.size});
  m.Signed = now;
  // Comes after the other fields are filled in, since the signature is made over them. A field set
  // below this line could leave the signature standing for different text.
  m = release::Sign(*key, m);
  ORV_CHECK(m.Check());
  auto raw = base::Base64Decode(m.Signature);
  // The manifest holds its signature as Base64, so it is decoded before the check. Text that does
  // not decode fails the same way as a wrong signature.
  if (!raw || !signing::Verify(pub, m.SignedText(),
                               std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw->data()), raw->size()))) {
    return base::Fail("self-check: the manifest's signature does not verify");
  }
  std::string manifest_path = r.dir + "/" + std::string(kManifest);
  ORV_CHECK(fsutil::WriteAtomic(manifest_path, manifestText(m), 0644));
  out << fmt::format("wrote {}: {} for hosts on {} or later, signed until {}\n", manifest_path, r.version,
                     r.min_version, dayOf(m.NotAfter))
      << fmt::format("upload {}, {} and {} beside the files; check first with: orvanel release verify --dir {}\n",
                     kSums, kSig, kManifest, r.dir);
  return base::kOk;
}

// Needs no private key and writes no files. Each step prints its line as it passes, so after a
// failure the output shows how far the check came.
base::Status releaseVerify(const std::string& dir, const std::string& pub, absl::Time now, std::ostream& out) {
  std::vector<releasekey::PublicKey> keys;
  // A key file replaces the carried keys entirely; the two sets are not joined. It may hold
  // several keys.
  if (!pub.empty()) {
    std::string text = ORV_TRY(fsutil::ReadFile(pub));
    auto parsed = releasekey::ParseKeys(text);
    if (!parsed) return base::Wrap(std::move(parsed).error(), pub);
    keys = std::move(*parsed);
  } else {
    keys = release::KeysInForce();
  }
  if (keys.empty()) {
    return base::Fail("no release key to verify with: this build carries none; give the public key with --pub FILE");
  }
  // Fails on the first file that does not match, which is why the next line can say that each one
  // does.
  Sums sums = ORV_TRY(readSums(dir));
  out << fmt::format("{}: {} files, each matches its sum\n", kSums, sums.entries.size());
  std::string sig = ORV_TRY(fsutil::ReadFile(dir + "/" + std::string(kSig)));
  auto by = releasekey::VerifyDetachedByAny(keys, sums.raw, sig);
  if (!by) return base::Wrap(std::move(by).error(), kSig);
  out << fmt::format("{}: signed by the release key {}\n", kSig, releasekey::Fingerprint(*by));

  auto text = fsutil::ReadFile(dir + "/" + std::string(kManifest));
  if (!text) {
    // A directory without a manifest passes, with a line saying so. Any other read error fails, so
    // an unreadable manifest is not taken for an absent one.
    if (text.error().Is(fsutil::kErrNotExist)) {
      out << fmt::format("{}: none (the transition release and those before it have the site's)\n", kManifest);
      return base::kOk;
    }
    return base::Fail(std::move(text).error());
  }
  release::Manifest m;
  if (auto st = json::Unmarshal(*text, &m); !st) return base::Wrap(std::move(st).error(), kManifest);
  if (auto st = m.Check(); !st) return base::Wrap(std::move(st).error(), kManifest);
  auto raw = base::Base64Decode(m.Signature);
  std::string signed_text = m.SignedText();
  const releasekey::PublicKey* signer = nullptr;
  if (raw) {
    auto s = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw->data()), raw->size());
    // The keys are tried again from the start, whichever of them signed SHA256SUMS. The first that
    // verifies is named in the last line of output.
    for (const auto& k : keys) {
      if (signing::Verify(k, signed_text, s)) {
        signer = &k;
        break;
      }
    }
  }
  if (signer == nullptr) return base::Failf("{}: the signature does not verify with the release key", kManifest);
  // Ties the two signed files together: both signatures could be good and still belong to
  // different builds of the release.
  for (const auto& f : m.Files) {
    auto it = std::find_if(sums.entries.begin(), sums.entries.end(), [&](const SumEntry& e) { return e.name == f.Name; });
    if (it == sums.entries.end() || it->sha256 != absl::AsciiStrToLower(f.SHA256)) {
      return base::Failf("{}: {}'s sum is not the one {} gives", kManifest, f.Name, kSums);
    }
  }
  // The loop above looks only from the manifest to SHA256SUMS. A file that stands in SHA256SUMS
  // alone shows up here, as 4 files against 5.
  if (m.Files.size() != sums.entries.size()) {
    return base::Failf("{} lists {} files and {} {}", kManifest, m.Files.size(), kSums, sums.entries.size());
  }
  std::string expiry = "no expiry";
  // The zero time means that no end was set, so it must not be compared with now, which would make
  // such a manifest look expired.
  if (m.NotAfter != base::kZeroTime) {
    expiry = "signed until " + dayOf(m.NotAfter);
    // The end itself still counts as valid; only a later moment is refused.
    if (now > m.NotAfter) return base::Failf("{}: {}", kManifest, release::kErrExpired.message);
  }
  out << fmt::format("{}: release {} for hosts on {} or later, {}, signed by the release key {}\n", kManifest,
                     m.Version, m.MinVersion.empty() ? "any version" : m.MinVersion, expiry,
                     releasekey::Fingerprint(*signer));
  return base::kOk;
}

// Turns the command line into calls of the functions above and supplies the real clock and the
// standard streams, which those functions take as parameters.
base::Status releaseCmd(const Args& args) {
  if (args.empty()) return base::Fail(usageErr("{}", kUsage));
  std::string sub = args[0];
  // One flag set serves all subcommands, so a flag that belongs to another subcommand is parsed
  // and then has no effect.
  FlagSet fs("release " + sub);
  auto* out_file = fs.String("out", "", "keygen: the private key's file (the public key goes beside it as FILE.pub)");
  auto* key = fs.String("key", "", "sign: the release key's private file (default $ORVANEL_RELEASE_KEY)");
  auto* dir = fs.String("dir", "", "sign, verify: the release's directory, holding SHA256SUMS and the files it lists");
  auto* version = fs.String("version", "", "sign: the release's version");
  auto* min_version = fs.String("min-version", "", "sign: the oldest version that may upgrade straight to this one");
  auto* days = fs.Int("days", 365, "sign: how many days the manifest's signature holds (not_after)");
  auto* released = fs.String("released", "", "sign: the release day, YYYY-MM-DD (default today, UTC)");
  auto* pub = fs.String("pub", "", "verify: a public key file (hex) to verify with instead of the one this build carries");
  // Parsing starts after the subcommand's name. A request for help ends here as success, before
  // the subcommand is looked at.
  if (auto st = fs.Parse(Args(args.begin() + 1, args.end())); !st) {
    if (base::Is(st.error(), kErrHelp)) return base::kOk;
    return st;
  }
  if (!fs.Args().empty()) return base::Fail(usageErr("unexpected argument {}; {}", base::Quote(fs.Args()[0]), kUsage));
  if (sub == "key") {
    auto hex = releasekey::Hex();
    if (hex.empty()) {
      printLine("this build carries no release key (internal/releasekey/release.pub is empty): releases verify "
                "against the older signing key, as before 1.6");
    }
    // One key per line; with no keys the loop prints nothing after the message above.
    for (const auto& h : hex) printLine(h);
    return base::kOk;
  }
  if (sub == "keygen") {
    if (out_file->empty()) {
      return base::Fail(usageErr("release keygen needs --out FILE: where the private key is written, and nowhere else"));
    }
    return releaseKeygen(*out_file, std::cout);
  }
  if (sub == "sign") {
    // The flag wins over the environment variable, which is read only when --key is empty.
    std::string key_file = key->empty() ? envOr("ORVANEL_RELEASE_KEY", "") : *key;
    if (dir->empty() || version->empty() || min_version->empty() || key_file.empty()) {
      return base::Fail(usageErr(
          "release sign needs --dir DIR, --version V, --min-version M and the key (--key FILE or ${})",
          "ORVANEL_RELEASE_KEY"));
    }
    // Filled by position. The first five fields are strings, so changing their order in
    // SignRequest would still compile and put values in the wrong places.
    SignRequest r{key_file, *dir, *version, *min_version, *released, *days};
    return releaseSign(r, absl::Now(), std::cout, std::cerr);
  }
  if (sub == "verify") {
    if (dir->empty()) return base::Fail(usageErr("release verify needs --dir DIR"));
    return releaseVerify(*dir, *pub, absl::Now(), std::cout);
  }
  return base::Fail(usageErr("unknown release subcommand {}; {}", base::Quote(sub), kUsage));
}

}  // namespace orvanel::cmd
