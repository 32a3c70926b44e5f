/*
 * Reads, writes, signs and verifies release manifests, and decides whether a release may follow
 * the one that is running or already known. Sign and Verify meet in SignedText: both build the
 * same text from the fields, so a change to it makes existing signatures fail. Verify runs Check
 * first, then tries the keys of the trust in force, and looks at the expiry last. That trust is
 * shared by the process behind trust_mu and can be swapped with SetTrust. CheckFrom and
 * FresherOrSame compare versions only after their caller has a manifest; they check no signature.
 */
#include "internal/release/manifest.h"

#include <algorithm>
#include <mutex>

#include <absl/strings/ascii.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include "internal/release/build.h"
#include "internal/releasekey/releasekey.h"

namespace orvanel::release {

namespace {

// Built at first use, only read afterwards: at start, every command of the
// executable compiled them.
const RE2& versionPattern() {
  static const RE2 re(R"(^\d{1,4}\.\d{1,4}\.\d{1,4}([-+][0-9A-Za-z.-]{1,40})?$)");
  return re;
}
const RE2& fileNamePattern() {
  // A name starts with a letter or digit and holds no slash, blank or line break, so it stays one
  // path component and one field of a line in SignedText.
  static const RE2 re(R"(^[A-Za-z0-9][A-Za-z0-9._-]{0,99}$)");
  return re;
}
const RE2& sumPattern() {
  static const RE2 re(R"(^[0-9a-f]{64}$)");
  return re;
}
const RE2& dayPattern() {
  static const RE2 re(R"(^\d{4}-\d{2}-\d{2}$)");
  return re;
}
const RE2& uploadIDPattern() {
  static const RE2 re(R"(^\d{8}T\d{6}Z-[0-9a-f]{6}$)");
  return re;
}

bool matches(std::string_view s, const RE2& re) { return RE2::FullMatch(s, re); }

// The release up to which the older signing key vouches.
constexpr std::string_view kTransition = "1.6.0";

// The signed text shows times to the second, so Sign stores them cut to the same precision.
absl::Time wholeSecond(absl::Time t) { return absl::FromUnixSeconds(absl::ToUnixSeconds(t)); }

std::string secondUTC(absl::Time t) {
  return absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", wholeSecond(t), absl::UTCTimeZone());
}

std::mutex trust_mu;
// The caller must hold trust_mu while using the reference. The object is not deleted, so it can
// still be used while the process ends.
Trust& trustInForce() {
  static Trust* t = new Trust(DefaultTrust());  // guarded by trust_mu
  return *t;
}

// Returns a copy, so the key functions in it are called after the lock is released and may
// themselves use SetTrust or KeysInForce.
Trust currentTrust() {
  std::lock_guard lock(trust_mu);
  return trustInForce();
}

// The JSON form: the not_after key is left out at the zero time.
struct wire {
  // ToJSON and FromJSON fill this struct by position, so the order of its fields must match their
  // initialiser lists.
  std::string version, released, notes, min_version;
  std::optional<absl::Time> not_after;
  std::string notes_url;
  std::vector<release::File> files;
  absl::Time signed_ = base::kZeroTime;
  std::string signature;
};
ORV_JSON_NAMED(wire, "release.Manifest", F("version", &wire::version), F("released", &wire::released, kOmitEmpty),
               F("notes", &wire::notes, kOmitEmpty), F("min_version", &wire::min_version, kOmitEmpty),
               F("not_after", &wire::not_after, kOmitEmpty), F("notes_url", &wire::notes_url, kOmitEmpty),
               F("files", &wire::files), F("signed", &wire::signed_), F("signature", &wire::signature))

}  // namespace

json::Value ToJSON(const Manifest& m) {
  wire w{m.Version, m.Released, m.Notes, m.MinVersion, std::nullopt, m.NotesURL, m.Files, m.Signed, m.Signature};
  if (m.NotAfter != base::kZeroTime) w.not_after = m.NotAfter;
  return json::ToValue(w);
}

// Decoding starts from the values m already has, and m is assigned whatever the outcome, so a
// caller must look at the status before relying on m.
base::Status FromJSON(const json::Value& v, Manifest* m) {
  wire w{m->Version, m->Released, m->Notes, m->MinVersion, std::nullopt, m->NotesURL, m->Files, m->Signed,
         m->Signature};
  if (m->NotAfter != base::kZeroTime) w.not_after = m->NotAfter;
  auto st = json::FromValue(v, &w);
  *m = Manifest{w.version, w.released, w.notes, w.min_version, w.not_after.value_or(base::kZeroTime), w.notes_url,
                std::move(w.files), w.signed_, w.signature};
  return st;
}

bool ValidVersion(std::string_view v) { return matches(v, versionPattern()); }
bool ValidFileName(std::string_view name) { return matches(name, fileNamePattern()); }
bool ValidUploadID(std::string_view id) { return matches(id, uploadIDPattern()); }

std::string BinaryName(std::string_view arch) { return "orvanel-linux-" + std::string(arch); }

// Notes may run over several lines; their hash puts them into the signed text as a single line of
// 64 hex digits.
std::string NotesSum(std::string_view notes) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(notes.data(), notes.size(), sum, &len, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum), len));
}

// The pointer leads into Files and is valid only while that vector is unchanged; null means that
// no file has the name.
const release::File* Manifest::File(std::string_view name) const {
  for (const auto& f : Files) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

std::string Manifest::SignedText() const {
  // The first line names the layout. A manifest with neither a minimum version nor an expiry keeps
  // the v1 text; setting either one moves it to v2, which has two more lines.
  bool v1 = MinVersion.empty() && NotAfter == base::kZeroTime;
  std::vector<std::string> lines;
  lines.push_back(v1 ? "orvanel-release-v1" : "orvanel-release-v2");
  lines.push_back(Version);
  lines.push_back(Released);
  lines.push_back(secondUTC(Signed));
  if (!v1) {
    lines.push_back(MinVersion);
    // In v2 an absent value still takes up its line, left empty, so a minimum version and an
    // expiry cannot be mistaken for each other.
    lines.push_back(NotAfter == base::kZeroTime ? "" : secondUTC(NotAfter));
  }
  lines.push_back(NotesSum(Notes));
  std::vector<const release::File*> sorted;
  for (const auto& f : Files) sorted.push_back(&f);
  // Sorted by name, so the order in which the manifest lists its files does not affect the
  // signature. Pointers are sorted, which leaves Files as it is.
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->Name < b->Name; });
  for (const auto* f : sorted) lines.push_back(absl::AsciiStrToLower(f->SHA256) + "  " + f->Name);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Tests form only, without keys or clock. The patterns admit no line break, so a field that passes
// cannot add a line of its own to SignedText.
base::Status Manifest::Check() const {
  if (!ValidVersion(Version)) return base::Failf("{} is not a release version", base::Quote(Version));
  if (!Released.empty() && !matches(Released, dayPattern())) {
    return base::Failf("the release day {} is not YYYY-MM-DD", base::Quote(Released));
  }
  if (Files.empty()) return base::Fail("the manifest lists no files");
  std::vector<std::string_view> seen;
  for (const auto& f : Files) {
    if (!ValidFileName(f.Name)) return base::Failf("{} is not a release file's name", base::Quote(f.Name));
    if (!matches(absl::AsciiStrToLower(f.SHA256), sumPattern())) {
      return base::Failf("{}: {} is not a SHA-256 sum", f.Name, base::Quote(f.SHA256));
    }
    // File returns the first entry with a name, so a second entry would be signed but not found.
    if (std::find(seen.begin(), seen.end(), f.Name) != seen.end()) return base::Failf("{} is listed twice", f.Name);
    seen.push_back(f.Name);
  }
  if (Signed == base::kZeroTime) return base::Fail("the manifest has no time of signing");
  if (!MinVersion.empty() && !ValidVersion(MinVersion)) {
    return base::Failf("the minimum version {} is not a release version", base::Quote(MinVersion));
  }
  return base::kOk;
}

// Success means well formed, signed by an accepted key and not expired. Failures of form keep the
// kErrSignature kind with the reason added to the text, so callers can treat them as one case.
base::Status Manifest::Verify() const {
  if (auto st = Check(); !st) {
    return base::Fail(base::Error(kErrSignature, std::string(kErrSignature.message) + ": " + st.error().message()));
  }
  auto raw = base::Base64Decode(Signature, base::Base64::kStd);
  // Anything but 64 decoded bytes is refused before a key is tried. sig below points into raw,
  // which therefore has to live until the last check.
  if (!raw || raw->size() != 64) return base::Fail(kErrSignature);
  auto sig = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw->data()), raw->size());
  std::string text = SignedText();
  Trust t = currentTrust();
  std::vector<signing::PublicKey> keys = t.release ? t.release() : std::vector<signing::PublicKey>{};
  // Taken before the build key is added: only release keys switch on the version limit for the
  // older keys. Without a release key, an older key vouches for any version.
  bool carried = !keys.empty();
  if (t.build) {
    if (auto k = t.build()) keys.push_back(*k);
  }
  bool ok = std::any_of(keys.begin(), keys.end(), [&](const auto& k) { return signing::Verify(k, text, sig); });
  if (!ok && t.older) {
    for (const auto& k : t.older()) {
      if (!signing::Verify(k, text, sig)) continue;
      // With release keys present, 1.6.0 signed by an older key still passes, because it is not
      // less than itself, while 1.6.1 is refused with OlderKeyError.
      if (carried && Less(kTransition, Version)) {
        auto d = std::make_shared<OlderKeyError>();
        d->Version = Version;
        base::Error e(kErrSignature, d->message());
        e.Attach(std::move(d));
        return base::Fail(std::move(e));
      }
      ok = true;
      break;
    }
  }
  if (!ok) return base::Fail(kErrSignature);
  absl::Time now = t.now ? t.now() : absl::Now();
  // Checked after the signature, so kErrExpired is reported only for a manifest whose expiry time
  // was really signed. The exact moment of NotAfter still passes.
  if (NotAfter != base::kZeroTime && now > NotAfter) return base::Fail(kErrExpired);
  return base::kOk;
}

base::Status Manifest::CheckFrom(std::string_view running) const {
  // A running version that is not in release form cannot be compared, so neither rule below is
  // applied to it.
  if (!ValidVersion(running)) return base::kOk;
  // Comes before the downgrade test. A host on 1.4.2 asking for 1.9.0 with a minimum of 1.5.0 gets
  // MinVersionError; running the same version as the manifest's passes both tests.
  if (!MinVersion.empty() && Less(running, MinVersion)) {
    MinVersionError e;
    e.Running = std::string(running);
    e.Version = Version;
    e.MinVersion = MinVersion;
    return base::Fail(ErrorOf(std::move(e)));
  }
  if (Less(Version, running)) {
    DowngradeError e;
    e.Running = std::string(running);
    e.Version = Version;
    return base::Fail(ErrorOf(std::move(e)));
  }
  return base::kOk;
}

// Works on a copy and brings times and sums into their signed form before the signature is made
// over them. Check is not called here, so the caller answers for the fields being valid.
Manifest Sign(const signing::PrivateKey& key, const Manifest& m) {
  Manifest out = m;
  out.Signed = wholeSecond(m.Signed);
  // The zero time means no expiry and is left exactly as it is, since SignedText compares against
  // it to choose the layout.
  if (out.NotAfter != base::kZeroTime) out.NotAfter = wholeSecond(m.NotAfter);
  for (auto& f : out.Files) f.SHA256 = absl::AsciiStrToLower(f.SHA256);
  auto sig = key.Sign(out.SignedText());
  out.Signature =
      base::Base64Encode(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()), base::Base64::kStd);
  return out;
}

// Guards against an answer that goes back in time. A lower version is refused, and so is the same
// version with an earlier time of signing; the same version signed at the same time or later is
// accepted.
base::Status FresherOrSame(const Manifest& known, const Manifest& answer) {
  bool older = Less(answer.Version, known.Version);
  bool same = !older && !Less(known.Version, answer.Version);
  if (older || (same && answer.Signed < known.Signed)) {
    return base::Failf(
        "the release service answered {} as the newest release, older than {} seen on {}; an answer that goes "
        "backwards is not taken",
        answer.Version, known.Version, secondUTC(known.Signed).substr(0, 10));
  }
  return base::kOk;
}

// SignedText does not include NotesURL, so the signature says nothing about it and the link is
// limited here to the maker's own site. The slash added to the prefix keeps out longer host names
// that merely begin the same way, and quotes, blanks and angle brackets are refused. Anything else
// gives an empty string.
std::string SafeNotesURL(const Manifest& m) {
  std::string want = std::string(kMakerSite) + "/";
  if (m.NotesURL.size() > want.size() && m.NotesURL.starts_with(want) &&
      m.NotesURL.find_first_of(" \t\r\n\\\"'<>") == std::string::npos) {
    return m.NotesURL;
  }
  return "";
}

std::string DowngradeError::message() const {
  return fmt::format("release {} is older than {}, which this host runs", Version, Running);
}

std::string MinVersionError::message() const {
  return fmt::format(
      "release {} upgrades hosts on {} or later, and this host runs {}: upgrade to {} first (sudo orvanel upgrade "
      "fetch --version {}, then sudo orvanel upgrade --staged {}), then to {}",
      Version, MinVersion, Running, MinVersion, MinVersion, MinVersion, Version);
}

std::string OlderKeyError::message() const {
  return fmt::format(
      "release {} is signed only with the older signing key, which vouches for releases up to {} alone; a later "
      "release must carry the release key's signature",
      Version, kTransition);
}

// The members are functions, so keys and time are fetched at each verification and not fixed when
// the trust is built.
Trust DefaultTrust() {
  return Trust{
      .release = [] { return releasekey::Keys(); },
      .build = [] { return buildKey(); },
      .older = [] { return signing::PublicKeys(); },
      .now = [] { return absl::Now(); },
  };
}

// Gives the release keys alone; the build key and the older keys that Verify may also accept are
// not in the list.
std::vector<signing::PublicKey> KeysInForce() {
  Trust t = currentTrust();
  return t.release ? t.release() : std::vector<signing::PublicKey>{};
}

// Returns the trust that was in force, so that a caller can put it back later. Reading and
// replacing happen under one lock, so no other thread sees a state in between.
Trust SetTrust(Trust t) {
  std::lock_guard lock(trust_mu);
  Trust before = trustInForce();
  trustInForce() = std::move(t);
  return before;
}

// Blanks and line breaks around the setting are dropped before the hex is read. When there is no
// key, Verify goes on with the others.
std::optional<signing::PublicKey> parseBuildKey(std::string_view setting) {
  return signing::PublicKeyFromHex(base::TrimASCIISpace(setting));
}

std::optional<signing::PublicKey> buildKey() { return parseBuildKey(buildKeyText()); }

}  // namespace orvanel::release
