/*
 * Checks the agents CA end to end: which public keys are taken, how engines sharing a store come
 * to one CA, what the issued certificates hold, and how a presented certificate is judged and
 * rotated. Keys come from the openssl command line, and certificates are read back by openssl and
 * Python, so the CA's output is checked by code other than its own. Times are taken from the
 * fleet's now, not the wall clock, so ages and expiry can be worked out exactly. The judging test
 * mints straight from the CA and builds agents by hand; the others go through the registry and its
 * store.
 */
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/deploy/testing_test.h"
#include "internal/secrets/secrets.h"

namespace orvanel::deploy {
namespace {

// Runs the command with stderr folded into the returned text, so a failed expectation can print
// the tool's own message. The status is what pclose gives, a wait status: 0 means the command
// exited with 0.
std::string Shell(const std::string& cmd, int* status = nullptr) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

// A public key PEM made by openssl from the given genpkey arguments.
std::string PublicKeyPEM(const testutil::TempDir& dir, const std::string& name, const std::string& genpkey) {
  // The private key stays in dir under this name; the refusals test reads p256.key back to offer a
  // private key where a public one belongs.
  std::string key = dir / (name + ".key");
  Shell("openssl genpkey " + genpkey + " -out " + key);
  return Shell("openssl pkey -in " + key + " -pubout");
}

// A certificate PEM as DER.
std::string DER(const std::string& pem) {
  // The BIO reads pem's memory in place, so pem has to outlive it; the parsed X509 does not need
  // it any more.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // A null out makes i2d_X509 allocate the buffer itself, which is why it is released with
  // OPENSSL_free once copied into der.
  unsigned char* out = nullptr;
  int n = i2d_X509(x, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  X509_free(x);
  return der;
}

// A fleet whose registry seals with a known master key. The key member is initialised before the
// constructor body runs, and it stays at hand so that a second registry can be given the same one.
struct CAFleet : FilesFleet {
  CAFleet() { reg->MasterKey = key; }
  secrets::Key key = secrets::Generate();
};

TEST(ParsePublicKey, Refusals) {
  testutil::TempDir dir("agent-keys");
  std::string p256 = PublicKeyPEM(dir, "p256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
  std::string p384 = PublicKeyPEM(dir, "p384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384");
  std::string ed = PublicKeyPEM(dir, "ed", "-algorithm ED25519");
  std::string p521 = PublicKeyPEM(dir, "p521", "-algorithm EC -pkeyopt ec_paramgen_curve:P-521");
  std::string rsa = PublicKeyPEM(dir, "rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
  std::string priv = Shell("cat " + (dir / "p256.key"));
  struct Case {
    std::string name, text, want;  // want "" for accepted
  };
  // The order of checks shows in the texts: 4097 letters are no PEM either, yet the length is what
  // gets reported. "AAAA" is good base64 for three zero bytes, so it passes the PEM step and fails
  // only when the key inside is parsed.
  const Case cases[] = {
      {"P-256", p256, ""},
      {"P-384", p384, ""},
      {"Ed25519", ed, ""},
      {"empty", "", "the agent sent no public key"},
      {"too long", std::string(4097, 'k'), "the public key is too long"},
      {"private key", priv, "the public key is not a PEM PUBLIC KEY"},
      {"bad base64", "-----BEGIN PUBLIC KEY-----\n!!!!\n-----END PUBLIC KEY-----\n",
       "the public key is not a PEM PUBLIC KEY"},
      {"garbage inside", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", "the public key does not parse: "},
      {"RSA", rsa, "the public key is not an ECDSA or Ed25519 key"},
      {"P-521", p521, "the public key's curve is not P-256 or P-384"},
  };
  for (const auto& c : cases) {
    auto k = ParsePublicKey(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(k) << c.name << ": " << k.error().message();
      continue;
    }
    ASSERT_FALSE(k) << c.name;
    // Only the start is compared, because the parse failure goes on with a detail after its colon.
    EXPECT_TRUE(k.error().message().starts_with(c.want)) << c.name << ": " << k.error().message();
    // The two kinds exclude each other: an empty key is ErrNoPublicKey and does not match
    // ValidationError, although its category is kValidation.
    EXPECT_EQ(Is(k.error(), ErrNoPublicKey), c.name == "empty") << c.name;
    EXPECT_EQ(Is(k.error(), ValidationError), c.name != "empty") << c.name;
  }
}

TEST(CA, SealedSharedAndVerifiedByOpenssl) {
  CAFleet f;
  // A second engine: its own registry over its own opening of the store, with the same master key
  // so it can open the key the first one sealed.
  auto other = f.Over(f.Open());
  other->MasterKey = f.key;
  std::shared_ptr<AgentsCA> a, b;
  // Neither engine has a CA yet, so both may try to make one at once. Whichever order the threads
  // run in, both must end up with the same certificate. Each thread writes only its own pointer,
  // read after the joins.
  std::thread ta([&] { a = *f.reg->CA(); });
  std::thread tb([&] { b = *other->CA(); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->CertPEM(), b->CertPEM());  // one CA for both engines
  EXPECT_EQ(f.Mode("agent-ca.json"), 0600u);
  caDocument doc;
  ASSERT_TRUE(state::Get(*f.store, kCADoc, &doc));
  EXPECT_TRUE(doc.Key.starts_with("enc:v1:"));
  EXPECT_EQ(doc.Key.find("PRIVATE"), std::string::npos);
  // The CA lasts a little under or about twenty years: 7299 days is one short of 20 times 365.
  EXPECT_GT(a->Expires(), f.now + absl::Hours(24 * 7299));

  testutil::TempDir dir("agent-ca");
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // openssl opens it.
  std::ofstream(dir / "ca.pem") << a->CertPEM();
  // Both engines issue, and both certificates are verified against the one ca.pem taken from the
  // first.
  for (auto* reg : {f.reg.get(), other.get()}) {
    auto key = reg->CreateKey(reg == f.reg.get() ? "first" : "second", {}, absl::Hours(1), 0, "");
    auto enrolled = MustEnroll(*reg, key->text);
    std::string pub = PublicKeyPEM(dir, enrolled.agent.id, "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    auto cert = reg->IssueCert(enrolled.agent.id, pub, "");
    ASSERT_TRUE(cert) << cert.error().message();
    std::string path = dir / (enrolled.agent.id + ".pem");
    std::ofstream(path) << cert->first;
    int status = 0;
    // -attime sets the check to the fleet's time, which the certificates are dated by; -purpose
    // sslclient also demands that they are fit for client use.
    std::string out = Shell("openssl verify -attime " + std::to_string(absl::ToUnixSeconds(f.now)) + " -CAfile " +
                                (dir / "ca.pem") + " -purpose sslclient " + path,
                            &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(reg->Agent(enrolled.agent.id)->cert, cert->second);
    // The serial read out of the certificate must be spelled exactly as in the record, since the
    // two are compared as text.
    EXPECT_EQ(SerialOf(DER(cert->first)), cert->second.serial);
    // Python's cryptography reads the same certificate.
    std::string py = Shell("python3 -W ignore -c \"import sys,datetime;from cryptography import x509;"
                         "from cryptography.x509.oid import ExtendedKeyUsageOID as E, NameOID as N;"
                         "c=x509.load_pem_x509_certificate(open(sys.argv[1],'rb').read());"
                         "print(c.subject.get_attributes_for_oid(N.COMMON_NAME)[0].value);"
                         "print(E.CLIENT_AUTH in c.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value);"
                         "print(int((c.not_valid_after-c.not_valid_before).total_seconds()))\" " + path);
    // The validity is 90 days plus the 5 minutes it is dated back: 2160 * 3600 + 300 = 7776300
    // seconds.
    EXPECT_EQ(py, enrolled.agent.id + "\nTrue\n" + std::to_string(2160 * 3600 + 300) + "\n");
  }
}

TEST(CA, KeyThatDoesNotOpenAndPlainKey) {
  CAFleet f;
  // Makes and stores the CA under the fleet's key first, so the stranger finds an existing
  // document it cannot open.
  ASSERT_TRUE(f.reg->CA());
  auto stranger = f.Over(f.Open());
  stranger->MasterKey = secrets::Generate();
  auto bad = stranger->CA();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("agent-ca.json: ")) << bad.error().message();

  // A key written before keys were sealed loads as it stands.
  auto made = newCA(f.now);
  ASSERT_TRUE(made);
  FilesFleet plain;
  ASSERT_TRUE(state::Put(*plain.store, kCADoc, caDocument{made->first, made->second}));
  auto loaded = plain.reg->CA();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ((*loaded)->CertPEM(), made->first);

  CAFleet empty;
  // A document that is there but has both fields empty counts as no CA: the call ends in an error
  // and does not hand out an empty certificate.
  ASSERT_TRUE(state::Put(*empty.store, kCADoc, caDocument{}));
  EXPECT_EQ(empty.reg->CA().error().message(), "the agents CA could not be made: another engine kept writing it");
}

TEST(SerialHex, NoLeadingZeroByte) {
  // Only the whole zero byte goes. The zero digit of 0x0a stays, so each remaining byte keeps two
  // digits.
  const unsigned char a[] = {0x00, 0x0a, 0xff};
  const unsigned char b[] = {0x0a, 0x01};
  EXPECT_EQ(serialHex(a, 3), "0aff");
  EXPECT_EQ(serialHex(b, 2), "0a01");
}

TEST(JudgeCert, Table) {
  CAFleet f;
  testutil::TempDir dir("agent-judge");
  std::string pub = PublicKeyPEM(dir, "k", "-algorithm ED25519");
  auto key = *ParsePublicKey(pub);
  auto ca = *f.reg->CA();
  const absl::Time now = f.now;
  const std::string id = "00000000000000aa";
  // Issues as if `ago` had passed since, without touching any agent's record; a certificate is on
  // record only where a state below puts it there.
  auto mint = [&](std::string cn, absl::Duration ago) { return *ca->issue(cn, key, now - ago); };
  // 90 days of validity from 100 days ago ended 10 days before now.
  auto c0 = mint(id, absl::Hours(24 * 100));   // expired by now
  auto c1 = mint(id, absl::Hours(24 * 10));
  auto c2 = mint(id, absl::Hours(24 * 1));
  auto cold = mint(id, absl::Hours(24 * 5));   // rotated away: on no record
  // 90 - 61 = 29 days left, just inside the last 30 in which a renewal is due.
  auto near = mint(id, absl::Hours(24 * 61));  // 29 days left
  // Valid and from the same CA, so a refusal can only come from its not being this agent's.
  auto theirs = mint("00000000000000bb", absl::Hours(24));

  const std::string kExpired = "the client certificate has expired; the agent checks in for a new one";
  const std::string kNotCurrent =
      "the client certificate is not this agent's current one: it was revoked or rotated away, or it is another "
      "agent's";
  const std::string kRevokedRequired =
      "this agent's certificate was revoked and its group requires one; allow a new one on the Agents page";
  const std::string kNoneRequired = "no client certificate, and this agent's group requires one";

  struct State {
    std::string name;
    Agent agent;
  };
  auto agent = [&](const std::pair<std::string, CertRecord>* cert, const std::pair<std::string, CertRecord>* prev,
                   bool revoked) {
    Agent a;
    a.id = id;
    if (cert) a.cert = cert->second;
    if (prev) a.prev_cert = prev->second;
    a.cert_revoked = revoked;
    return a;
  };
  const State states[] = {{"none", agent(nullptr, nullptr, false)},      {"current", agent(&c1, nullptr, false)},
                          {"switching", agent(&c2, &c1, false)},        {"expired", agent(&c0, nullptr, false)},
                          {"revoked", agent(nullptr, nullptr, true)},   {"renewing", agent(&near, nullptr, false)}};
  // What each state presents as its current and previous certificate.
  auto current_of = [&](const std::string& s) {
    // The states "none" and "revoked" hold no certificate; there c1 stands for one the agent still
    // has but the record does not.
    return s == "switching" ? c2 : s == "expired" ? c0 : s == "renewing" ? near : c1;
  };
  auto previous_of = [&](const std::string& s) { return s == "switching" ? c1 : cold; };

  // Outcome per state and presented certificate, at check-in and for a
  // batch: "accept", "issue", or the refusal. "R?" marks what depends on
  // whether a certificate is required (refused with the required text, else
  // accepted).
  struct Row {
    std::string state, presented, checkin, batch;
  };
  // The record is looked at before the expiry: c0 is refused as not current everywhere except in
  // the "expired" state, where it is the recorded one and a check-in replaces it. While switching,
  // the previous certificate still passes for a batch, but at check-in it brings a new issue.
  const std::vector<Row> rows = {
      {"none", "none", "issue", "R?"},
      {"none", "current", kNotCurrent, kNotCurrent},  // issued before an allow: off the record
      {"none", "previous", kNotCurrent, kNotCurrent},
      {"none", "theirs", kNotCurrent, kNotCurrent},
      {"none", "expired", kNotCurrent, kNotCurrent},
      {"current", "none", "R?", "R?"},
      {"current", "current", "accept", "accept"},
      {"current", "previous", kNotCurrent, kNotCurrent},
      {"current", "theirs", kNotCurrent, kNotCurrent},
      {"current", "expired", kNotCurrent, kNotCurrent},
      {"switching", "none", "R?", "R?"},
      {"switching", "current", "accept", "accept"},
      {"switching", "previous", "issue", "accept"},
      {"switching", "theirs", kNotCurrent, kNotCurrent},
      {"switching", "expired", kNotCurrent, kNotCurrent},
      {"expired", "none", "R?", "R?"},
      {"expired", "current", "issue", kExpired},
      {"expired", "previous", kNotCurrent, kNotCurrent},
      {"expired", "theirs", kNotCurrent, kNotCurrent},
      {"expired", "expired", "issue", kExpired},  // the expired one is its current
      {"revoked", "none", "R?", "R?"},
      {"revoked", "current", kNotCurrent, kNotCurrent},
      {"revoked", "previous", kNotCurrent, kNotCurrent},
      {"revoked", "theirs", kNotCurrent, kNotCurrent},
      {"revoked", "expired", kNotCurrent, kNotCurrent},
      {"renewing", "none", "R?", "R?"},
      {"renewing", "current", "issue", "accept"},
  };
  auto show = [](const Judgement& j) {
    return j.verdict == Verdict::kAccept ? std::string("accept")
           : j.verdict == Verdict::kIssue ? std::string("issue")
                                          : j.message;
  };
  for (const auto& row : rows) {
    // The result is dereferenced without a check, so each row's state has to be one of the names
    // in states.
    const State& st = *std::find_if(std::begin(states), std::end(states), [&](auto& s) { return s.name == row.state; });
    // Stays empty for "none", which is passed on as a null pointer: no certificate presented.
    std::optional<std::string> der;
    if (row.presented == "current") der = DER(current_of(row.state).first);
    if (row.presented == "previous") der = DER(previous_of(row.state).first);
    if (row.presented == "theirs") der = DER(theirs.first);
    if (row.presented == "expired") der = DER(c0.first);
    // Rows without "R?" expect the same outcome for both values, so a wrong certificate is refused
    // even where none is required.
    for (bool required : {false, true}) {
      for (bool checkin : {true, false}) {
        std::string want = checkin ? row.checkin : row.batch;
        if (want == "R?") {
          want = !required ? "accept" : row.state == "revoked" ? kRevokedRequired : kNoneRequired;
        }
        auto j = f.reg->JudgeCert(st.agent, der ? &*der : nullptr, required, checkin, now);
        EXPECT_EQ(show(j), want) << row.state << " / " << row.presented << (checkin ? " / check-in" : " / batch")
                                 << (required ? " / required" : "");
      }
    }
  }
}

TEST(IssueCert, SwitchOverAllowAndRevoke) {
  CAFleet f;
  testutil::TempDir dir("agent-issue");
  std::string pub = PublicKeyPEM(dir, "k", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384");
  auto made = f.reg->CreateKey("k", {}, absl::Hours(1), 0, "");
  std::string id = MustEnroll(*f.reg, made->text).agent.id;
  auto first = f.reg->IssueCert(id, pub, "");
  ASSERT_TRUE(first);
  // Presenting the first serial is what marks this as a renewal: the first certificate moves to
  // prev_cert as the second becomes current.
  auto second = f.reg->IssueCert(id, pub, first->second.serial);
  auto a = *f.reg->Agent(id);
  EXPECT_EQ(a.cert, second->second);
  EXPECT_EQ(a.prev_cert, first->second);  // both accepted while it switches
  ASSERT_TRUE(f.reg->SeenCert(id, first->second.serial));  // the old one: nothing changes
  EXPECT_TRUE(f.reg->Agent(id)->prev_cert);
  // Seeing the new certificate in use ends the switch-over, and the previous one is dropped from
  // the record.
  ASSERT_TRUE(f.reg->SeenCert(id, second->second.serial));
  EXPECT_FALSE(f.reg->Agent(id)->prev_cert);
  EXPECT_TRUE(Is(f.reg->SeenCert("00000000000000ff", "1").error(), ErrNotFound));

  auto revoked = f.reg->RevokeCert(id);
  ASSERT_TRUE(revoked);
  EXPECT_TRUE(revoked->cert_revoked);
  EXPECT_FALSE(revoked->cert);
  // Revoking cleared the certificate and left a flag, and the flag blocks issuing until AllowCert
  // clears it. AllowCert itself issues nothing; the IssueCert after it does.
  auto refused = f.reg->IssueCert(id, pub, "");
  EXPECT_EQ(refused.error().message(), "this agent's certificate was revoked; allow a new one first");
  auto allowed = f.reg->AllowCert(id);
  EXPECT_FALSE(allowed->cert_revoked);
  EXPECT_TRUE(f.reg->IssueCert(id, pub, ""));
  EXPECT_TRUE(Is(f.reg->AllowCert("00000000000000ff").error(), ErrNotFound));
  EXPECT_TRUE(Is(f.reg->IssueCert("00000000000000ff", pub, "").error(), ErrNotFound));
}

}  // namespace
}  // namespace orvanel::deploy
