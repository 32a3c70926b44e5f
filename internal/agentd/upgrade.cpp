/*
 * Takes an offered build from download to being the one `current` names, and can go back to the
 * one before. ApplyUpgrade fetches the bytes, has CheckBuild judge them and hands them to Install;
 * InstallSelf places the running program by the same VersionPath and MakeCurrent steps. The state
 * lies on disk under root: the version folders, the two links and upgrade-state, a note that
 * ApplyUpgrade or RollbackUpgrade writes and FinishUpgrade reads and removes. The functions here
 * move links but do not restart anything, so a running agent keeps its old program until it is
 * started again.
 */
#include "internal/agentd/upgrade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "internal/agent/version.h"
#include "internal/agentd/carried.h"
#include "internal/agentd/enroll.h"
#include "internal/agentd/local.h"
#include "internal/agentd/queue/queue.h"
#include "internal/base/text.h"
#include "internal/proc/self.h"

namespace orvanel::agentd {
namespace {

std::string Sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// symlink cannot replace an existing name, so the new link is made beside the old one and renamed
// over it: whoever follows link finds the old target or the new, never a gap. The unlink clears a
// leftover from an interrupted run. The temporary name is fixed, so two calls for one link must
// not overlap.
base::Status Relink(const std::string& link, const std::string& target) {
  std::string tmp = link + ".new";
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return base::Failf("{}: {}", tmp, std::strerror(errno));
  if (::rename(tmp.c_str(), link.c_str()) != 0) return base::Failf("{}: {}", link, std::strerror(errno));
  return base::kOk;
}

// Gives "" for a link that is missing or is not a link, which the callers take as no build.
// readlink adds no terminating zero, so the length it returns decides.
std::string LinkTarget(const std::string& link) {
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace

// Reads one hex key a line, with anything after # ignored. Lines that are blank or do not decode
// to 32 bytes are passed over without an error, and if no key remains UpgradeTrust answers sha256.
std::vector<std::string> ReleaseKeys() {
  std::vector<std::string> keys;
  std::string_view list = CarriedReleaseKeys();
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find('\n', pos);
    std::string_view line = list.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? list.size() : end + 1;
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = base::TrimASCIISpace(line);
    if (line.empty()) continue;
    auto raw = base::HexDecode(line);
    if (raw && raw->size() == 32) keys.push_back(*raw);
  }
  return keys;
}

// The keys come first: without one there is no signature to ask for, and the file is not looked
// at. Otherwise the file's existence decides, not what it contains.
std::string UpgradeTrust(const std::string& trust_file) {
  if (ReleaseKeys().empty()) return "sha256";
  return ::access(trust_file.c_str(), F_OK) == 0 ? "unsigned-allowed" : "release-key";
}

base::Status VerifyRelease(const std::vector<std::string>& keys, std::string_view message,
                           std::string_view signature) {
  auto raw = base::Base64Decode(base::TrimASCIISpace(signature), base::Base64::kStd, false);
  if (!raw || raw->size() != 64) return base::Fail("the build's signature is not a base64 Ed25519 signature");
  // One matching key is enough. A key OpenSSL will not load is skipped, so it does not stop the
  // others from being tried.
  for (const auto& k : keys) {
    EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(k.data()), k.size());
    if (!pk) continue;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest is null because Ed25519 takes the whole message at once. OpenSSL answers 1 for
    // success, and 0 or a negative number otherwise, hence the comparison with 1.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pk) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(raw->data()), raw->size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pk);
    if (ok) return base::kOk;
  }
  return base::Fail("the build's signature does not verify with the release key");
}

base::Status CheckBuild(const agent::Upgrade& offer, std::string_view program, std::string_view signature,
                        std::string_view trust, const std::vector<std::string>& keys) {
  if (static_cast<int64_t>(program.size()) != offer.size) {
    return base::Failf("the build is {} bytes, the offer says {}", program.size(), offer.size);
  }
  // Compared as text, so the offer's digest must be in the letter case HexEncode writes.
  if (Sha256Hex(program) != offer.sha256) return base::Fail("the build's SHA-256 is not the one offered");
  if (trust == "sha256") return base::kOk;
  // Reached only in the two modes that know signatures. A signature that is present gets verified
  // in both of them.
  if (signature.empty()) {
    if (trust == "unsigned-allowed") return base::kOk;
    return base::Fail("the build is not signed and this agent takes only builds signed by the release key");
  }
  return VerifyRelease(keys, program, signature);
}

namespace {

// The program's place for version under root, its folders made.
base::Result<std::string> VersionPath(const std::string& root, const std::string& version) {
  // Parents first, as mkdir makes one level at a time. A folder that already exists is fine, so
  // installing the same version again works.
  for (const auto& d : {root, root + "/versions", root + "/versions/" + version}) {
    if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) return base::Failf("{}: {}", d, std::strerror(errno));
  }
  return root + "/versions/" + version + "/orvanel-agent";
}

// current at version, previous at the build current named before.
base::Status MakeCurrent(const std::string& root, const std::string& version) {
  std::string was = LinkTarget(root + "/current");
  std::string target = "versions/" + version;
  // previous moves first: if the second step fails, current still names a working build. Going
  // from 1.9.0 to 1.9.1 leaves previous at versions/1.9.0, while installing 1.9.1 once more leaves
  // it alone, so the rollback target is not lost.
  if (!was.empty() && was != target) ORV_CHECK(Relink(root + "/previous", was));
  return Relink(root + "/current", target);
}

}  // namespace

base::Status Install(const std::string& root, const std::string& version, std::string_view program) {
  std::string path = ORV_TRY(VersionPath(root, version));
  // Written in full before the link moves, so current does not name a version whose program is
  // missing.
  ORV_CHECK(queue::WriteDurably(path, program, 0755));
  ::chmod(path.c_str(), 0755);
  return MakeCurrent(root, version);
}

base::Status InstallSelf(const std::string& root, const std::string& version) {
  std::string path = ORV_TRY(VersionPath(root, version));
  std::string name;
  ORV_CHECK(proc::CopySelf(path, &name));
  return MakeCurrent(root, version);
}

base::Status ApplyUpgrade(http::Client& client, const std::string& bearer, const agent::Upgrade& offer,
                          const std::string& root, const std::string& trust, bool* refused) {
  bool ignored = false;
  bool& bad = refused ? *refused : ignored;
  // True while a failure would be the offer's fault, false from the fetch onward, and true again
  // if CheckBuild refuses. A failure to write the build to disk thus leaves it false.
  bad = true;
  if (offer.path.rfind("/api/agent/v1/builds/", 0) != 0) return base::Fail("the offer names no build path");
  // The version becomes a folder name in VersionPath, so it is checked before anything uses it.
  if (!agent::VersionReads(offer.version)) return base::Fail("the offer's version does not read");
  // Leaves one byte beyond the offered size, so 11 gives a limit of 12. A negative size counts as
  // 0, which keeps the cast from turning it into a huge limit.
  auto r = client.Do({.method = "GET",
                      .path = offer.path,
                      .headers = {{"Authorization", "Bearer " + bearer}},
                      .max_body = static_cast<size_t>(std::max<int64_t>(offer.size, 0)) + 1});
  // Must come before bad is cleared: too large an answer is the build's own failure, unlike the
  // other fetch errors.
  if (!r && http::TooLarge(r.error())) return base::Failf("the build is larger than the offer's {} bytes", offer.size);
  bad = false;
  if (!r) return base::Wrap(r.error(), "fetching the build");
  if (r->status != 200) return base::Failf("fetching the build: {}", AnswerError(*r));
  // The offer's own signature wins; the response header is read only when the offer has none.
  std::string sig = offer.signature.empty() ? r->Header("x-orvanel-build-signature") : offer.signature;
  if (auto st = CheckBuild(offer, r->body, sig, trust, ReleaseKeys()); !st) {
    bad = true;
    return st;
  }
  ORV_CHECK(Install(root, offer.version, r->body));
  return queue::WriteDurably(root + "/upgrade-state",
                             fmt::format("runs {} (was {})", offer.version, kVersion), 0644);
}

base::Status RollbackUpgrade(const std::string& root) {
  // Both links are read before either moves; otherwise previous would be set to what current had
  // just become.
  std::string prev = LinkTarget(root + "/previous");
  std::string cur = LinkTarget(root + "/current");
  if (prev.empty()) return base::Fail("there is no earlier build to go back to");
  ORV_CHECK(Relink(root + "/current", prev));
  if (!cur.empty()) ORV_CHECK(Relink(root + "/previous", cur));
  // Keeps what follows the last slash: "versions/1.9.0" is reported as "went back to 1.9.0".
  return queue::WriteDurably(root + "/upgrade-state", "went back to " + prev.substr(prev.rfind('/') + 1), 0644);
}

std::string FinishUpgrade(const std::string& root) {
  std::string text = ReadText(root + "/upgrade-state");
  if (!text.empty()) ::unlink((root + "/upgrade-state").c_str());
  return text;
}

}  // namespace orvanel::agentd
