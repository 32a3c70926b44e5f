/*
 * Checks a SAML Response and turns its assertion into an Identity. verifyResponse parses the text
 * and verifyResponseNode tests status and addressing, finds the one assertion, opens it if
 * encrypted and verifies signatures; readAssertion then applies the time, audience and subject
 * rules. The resulting record feeds claims, values and identityFromAssertion, which do no checking
 * of their own. Two pieces of state are shared between calls, each behind its own mutex: the
 * private keys already read, and the failed openings that openBudget counts per client.
 */
#include "internal/sso/response.h"

#include <absl/strings/str_join.h>
#include <absl/time/civil_time.h>

#include <cctype>

#include "internal/base/unicode.h"
#include "internal/sso/spkey.h"
#include "internal/sso/xmldsig.h"
#include "internal/sso/xmlenc.h"

namespace orvanel::sso {
namespace {

// How long a failed opening counts against its client; exhausted and pruneLocked must use the same
// span, or pruning could drop failures that still count.
constexpr auto kBudgetWindow = absl::Hours(1);

std::string trimmed(const xmlNode& e) { return std::string(base::TrimSpace(e.content())); }

// Passes a null parent through as null, so lookups can be chained and tested once at the end;
// samlp does the same.
const xmlNode* saml(const xmlNode* e, std::string_view local) {
  return e ? e->child(kSAMLAssertionNS, local) : nullptr;
}
const xmlNode* samlp(const xmlNode* e, std::string_view local) {
  return e ? e->child(kSAMLProtocolNS, local) : nullptr;
}

// A time as the document wrote it: to the second, in its own zone.
std::string inZone(const base::ParsedTime& t) {
  return base::FormatRFC3339(t.time, absl::FixedTimeZone(t.offset_seconds));
}

// Reads exactly n decimal digits at position at. The bounds are tested first, and *out is written
// on success alone, so a caller must not use it after false.
bool digits(std::string_view s, size_t at, size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; i++) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

base::Status statusOf(const xmlNode& r) {
  const xmlNode* status = samlp(&r, "Status");
  if (!status) return base::Fail("the response has no Status");
  const xmlNode* code = samlp(status, "StatusCode");
  if (!code || code->attr("Value") == kStatusSuccess) return base::kOk;
  // Outer code, inner code and message are joined: a code ending in ":Requester" with an inner one
  // ending in ":AuthnFailed" and the message "no" reads "Requester / AuthnFailed: no".
  std::string text(shortURN(code->attr("Value")));
  if (const xmlNode* inner = samlp(code, "StatusCode")) {
    text += " / ";
    text += shortURN(inner->attr("Value"));
  }
  if (const xmlNode* msg = samlp(status, "StatusMessage")) text += ": " + trimmed(*msg);
  return base::Failf("the provider answered {}", text);
}

// Compares the envelope with the sign-in that waits for it. An unsolicited flow must carry no
// InResponseTo, any other must carry exactly its own request ID. Destination and Issuer are
// compared when present; the issuer inside the assertion is mandatory and is checked in
// readAssertion.
base::Status addressedTo(const xmlNode& r, const samlFlow& flow, const Provider& p) {
  std::string_view irt = r.attr("InResponseTo");
  if (flow.unsolicited) {
    if (!irt.empty()) return base::Fail("the response answers a request no sign-in of this browser is waiting for");
  } else if (irt != flow.requestID) {
    if (!irt.empty()) return base::Fail("the response answers another request than this sign-in's");
    return base::Fail(
        "the response answers no request of this engine (sign-ins started at the provider are accepted only when "
        "the provider allows them)");
  }
  std::string_view dest = r.attr("Destination");
  if (!dest.empty() && dest != flow.endpoints.ACS) {
    return base::Failf("the response is addressed to {}, not to this engine's {}", dest, flow.endpoints.ACS);
  }
  if (const xmlNode* issuer = saml(&r, "Issuer")) {
    std::string who = trimmed(*issuer);
    if (who != p.IdPEntityID) {
      return base::Failf("the response is from {}, not from the provider's entity {}", base::Quote(who),
                         base::Quote(p.IdPEntityID));
    }
  }
  return base::kOk;
}

// The one assertion, plain or encrypted, directly inside r.
base::Result<const xmlNode*> theAssertion(const xmlNode& r, const Provider& p) {
  std::vector<const xmlNode*> found;
  // The walk reaches deeper than the direct children, so a second assertion nested elsewhere is
  // counted and refuses the response, and a single misplaced one gets its own message from the
  // parent tests below.
  r.walk([&](const xmlNode& n) {
    if (n.is(kSAMLAssertionNS, "EncryptedAssertion") || n.is(kSAMLAssertionNS, "Assertion")) found.push_back(&n);
  });
  if (found.size() != 1) {
    return base::Failf("the response holds {} assertions; one, directly inside the response, is expected",
                       found.size());
  }
  const xmlNode* a = found[0];
  if (a->local == "EncryptedAssertion") {
    if (a->parent != &r) return base::Fail("the encrypted assertion is not directly inside the response");
    return a;
  }
  if (a->parent != &r) return base::Fail("the assertion is not directly inside the response");
  if (p.WantEncrypted) return base::Fail("the assertion arrived in the clear, and the provider is set to want it encrypted");
  return a;
}

// Reading a PEM private key costs more than the RSA operation it is read
// for, so the keys read are kept by the digest of their texts; a renewed key
// is another text and is read afresh.
std::vector<RSAKey> providerKeys(const Provider& p) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::vector<RSAKey>> read;  // guarded by mu
  // Both keys go into the id, so replacing either one leads to a fresh read.
  std::string id = hashOf(digestKind::kSHA256, p.SPKey) + hashOf(digestKind::kSHA256, p.SPPrevKey);
  {
    std::lock_guard lock(mu);
    if (auto it = read.find(id); it != read.end()) return it->second;
  }
  // The keys are read without the lock, so a slow read does not hold up other providers. Two
  // threads may then read the same keys; emplace keeps the first entry, and each thread returns
  // its own equal copy.
  std::vector<RSAKey> keys = spKeys(p);
  std::lock_guard lock(mu);
  // Entries of replaced keys are not removed one by one; at 64 the whole map is emptied, which
  // costs no more than reading the current keys again.
  if (read.size() >= 64) read.clear();
  read.emplace(std::move(id), keys);
  return keys;
}

// The cipher an EncryptedAssertion names, when it is a known CBC one.
bool namesCBC(const xmlNode& x) {
  const xmlNode* ed = x.child(kXMLEncNS, "EncryptedData");
  const xmlNode* em = ed ? ed->child(kXMLEncNS, "EncryptionMethod") : nullptr;
  if (!em) return false;
  auto c = contentCipher(em->attr("Algorithm"));
  return c && !c->gcm;
}

}  // namespace

// The part after the last colon, or the whole text when it has none.
std::string_view shortURN(std::string_view s) {
  size_t i = s.rfind(':');
  return i == std::string_view::npos ? s : s.substr(i + 1);
}

// Reads a date and time at fixed positions, then an optional fraction and zone.
// "2024-05-01T12:30:00.25+02:00" gives 250000000 nanoseconds and an offset of 7200 seconds, hence
// 10:30:00.25 UTC; the offset is returned too, so that messages can show the time as it was
// written.
base::Result<base::ParsedTime> samlTime(std::string_view raw) {
  auto bad = [&] { return base::Failf("the assertion carries a time {} that could not be read", base::Quote(raw)); };
  std::string_view s = base::TrimSpace(raw);
  int y, mo, d, h, mi, sec;
  // The order matters: the length test has to come before the separators are indexed, and the
  // numbers are set once the whole chain has passed.
  if (!digits(s, 0, 4, &y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, &mo) || s[7] != '-' ||
      !digits(s, 8, 2, &d) || s[10] != 'T' || !digits(s, 11, 2, &h) || s[13] != ':' || !digits(s, 14, 2, &mi) ||
      s[16] != ':' || !digits(s, 17, 2, &sec)) {
    return bad();
  }
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    int counted = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      // Digits past the ninth are skipped, not rounded, which also keeps nanos from overflowing on
      // a long fraction.
      if (counted < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        counted++;
      }
      i++;
    }
    if (i == start) return bad();
    for (; counted < 9; counted++) nanos *= 10;
  }
  int offset = 0;
  // A time without a zone keeps offset 0 and is read as UTC.
  if (i < s.size()) {
    if (s[i] == 'Z') {
      i++;
    } else if (s[i] == '+' || s[i] == '-') {
      int oh, om;
      if (!digits(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, &om) || oh > 14 ||
          om > 59) {
        return bad();
      }
      offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
      // Sign, two digits, colon, two digits: "+02:00" is six characters.
      i += 6;
    } else {
      return bad();
    }
  }
  // Text left over after the zone is refused, and so are hour 24 and second 60.
  if (i != s.size() || mo < 1 || mo > 12 || h > 23 || mi > 59 || sec > 59) return bad();
  absl::CivilSecond cs(y, mo, d, h, mi, sec);
  // CivilSecond normalizes instead of failing: 30 February 2024 becomes 1 March, so a changed day
  // or month betrays a date that does not exist.
  if (cs.day() != d || cs.month() != mo) return bad();  // Feb 30 and the like
  base::Time t = absl::FromCivil(cs, absl::UTCTimeZone()) - absl::Seconds(offset) + absl::Nanoseconds(nanos);
  return base::ParsedTime{t, offset};
}

// Failures are appended as they happen, so the oldest are at the front and expire from there. A
// client without failures is looked up without being added to the map.
bool openBudget::exhausted(std::string_view client, base::Time now) {
  std::lock_guard lock(mu_);
  auto it = fails_.find(std::string(client));
  if (it == fails_.end()) return false;
  auto& q = it->second;
  while (!q.empty() && q.front() <= now - kBudgetWindow) q.pop_front();
  return static_cast<int>(q.size()) >= kMax;
}

// Room is made before the client is added, so the map does not grow past kClients. Of one client's
// failures the newest kMax are kept, which is as many as exhausted needs for its answer.
void openBudget::failed(std::string_view client, base::Time now) {
  std::lock_guard lock(mu_);
  if (fails_.size() >= kClients) pruneLocked(now);
  auto& q = fails_[std::string(client)];
  q.push_back(now);
  while (static_cast<int>(q.size()) > kMax) q.pop_front();
}

// Clients whose failures are all past the window go; when that is not
// enough, the one whose latest failure is oldest.
void openBudget::pruneLocked(base::Time now) {
  for (auto it = fails_.begin(); it != fails_.end();) {
    if (it->second.empty() || it->second.back() <= now - kBudgetWindow) {
      it = fails_.erase(it);
    } else {
      ++it;
    }
  }
  if (fails_.size() < kClients) return;
  auto oldest = fails_.begin();
  for (auto it = fails_.begin(); it != fails_.end(); ++it) {
    if (it->second.back() < oldest->second.back()) oldest = it;
  }
  fails_.erase(oldest);
}

responseResult verifyResponse(std::string_view data, const std::vector<egress::Certificate>& certs, base::Time now,
                              const samlFlow& flow, const Provider& p, const responseGuard* guard) {
  auto root = parseXML(data);
  if (!root) return {{}, {}, std::unexpected(std::move(root).error())};
  return verifyResponseNode(**root, certs, now, flow, p, guard);
}

responseResult verifyResponseNode(const xmlNode& r, const std::vector<egress::Certificate>& certs, base::Time now,
                                  const samlFlow& flow, const Provider& p, const responseGuard* guard) {
  responseResult out;
  // The details gathered so far travel with the error, so a caller can see how a refused response
  // was signed. The result is moved out, so each use has to return at once.
  auto fail = [&](base::Error e) {
    out.status = std::unexpected(std::move(e));
    return std::move(out);
  };
  if (!r.is(kSAMLProtocolNS, "Response")) return fail(base::Error("the message is not a SAML Response"));
  if (auto s = statusOf(r); !s) return fail(s.error());
  if (auto s = addressedTo(r, flow, p); !s) return fail(s.error());
  auto found = theAssertion(r, p);
  if (!found) return fail(found.error());
  const xmlNode* a = *found;

  bool responseSigned = false;
  // A signature that is present has to verify, even when the assertion carries a good one of its
  // own.
  if (const xmlNode* sig = signatureOf(r)) {
    if (auto s = verifySignature(*sig, r, certs, p.AllowSHA1); !s) {
      return fail(s.error().Wrapped("the response's signature"));
    }
    responseSigned = true;
    out.details.Signed = "response";
  }

  // Nothing authenticates a CBC ciphertext in an unsigned response before it
  // is opened, so its failures must not tell a sender how far the opening
  // came, and a sender whose openings keep failing is stopped.
  bool sealed = false;
  // One way out for a failed opening and for a bad or absent signature found after it. The real
  // cause goes to the debug log, the failure is counted, and the sender gets the same fixed text
  // each time. Encrypted is reset because it is already true when the opening worked and the
  // signature did not, and would give that away.
  auto sealedFailure = [&](const base::Error& e) {
    auto log = guard && guard->log ? guard->log : logx::Default();
    log->Debug("saml: encrypted assertion refused",
               {{"provider", p.ID}, {"client", guard ? guard->client : ""}, {"error", e}});
    if (guard && guard->budget) guard->budget->failed(guard->client, now);
    out.details.Encrypted = false;
    return fail(base::Error(std::string(kSealed)));
  };
  // Declared outside the block because a points into it after the opening; it has to live until
  // readAssertion is done.
  decrypted opened;
  if (a->local == "EncryptedAssertion") {
    // A signed response is already authenticated at this point, so its opening errors can be told
    // in full and are not counted.
    sealed = !responseSigned && namesCBC(*a);
    // Asked before the private keys are touched, so a client over its budget gets no further
    // opening.
    if (sealed && guard && guard->budget && guard->budget->exhausted(guard->client, now)) {
      return fail(base::Error(std::string(kTooManyOpens)));
    }
    decryptTrace trace;
    auto d = decryptAssertion(*a, providerKeys(p), &trace);
    if (!d) {
      // Failures with trace.opening unset are reported as they are and do not use up the budget.
      if (sealed && trace.opening) return sealedFailure(d.error());
      return fail(d.error());
    }
    opened = std::move(*d);
    a = opened.assertion;
    out.details.Encrypted = true;
  }

  // Looked up after the opening, so that a signature inside the encrypted assertion is found as
  // well.
  if (const xmlNode* sig = signatureOf(*a)) {
    if (auto s = verifySignature(*sig, *a, certs, p.AllowSHA1); !s) {
      auto e = s.error().Wrapped("the assertion's signature");
      if (sealed) return sealedFailure(e);
      return fail(std::move(e));
    }
    out.details.Signed = responseSigned ? "both" : "assertion";
  }
  if (out.details.Signed.empty()) {
    base::Error e("neither the response nor the assertion is signed");
    if (sealed) return sealedFailure(e);
    return fail(std::move(e));
  }

  // A signature has been verified by now, for a sealed assertion too, so the errors of
  // readAssertion are passed on in full.
  auto rec = readAssertion(*a, now, flow, p);
  if (!rec) return fail(rec.error());
  out.record = std::move(*rec);
  out.details.NameID = out.record.nameID;
  out.details.NameIDFormat = out.record.nameIDFormat;
  out.details.AssertionID = out.record.id;
  out.details.SessionIndex = out.record.sessionIndex;
  return out;
}

// Checks no signature; a caller has to have verified one first, as verifyResponseNode does. An
// error returns no partial record.
base::Result<assertion> readAssertion(const xmlNode& a, base::Time now, const samlFlow& flow, const Provider& p) {
  assertion out;
  out.id = std::string(a.attr("ID"));
  if (out.id.empty()) return base::Fail("the assertion has no ID");
  if (a.attr("Version") != "2.0") return base::Failf("the assertion is SAML {}, not 2.0", base::Quote(a.attr("Version")));
  const xmlNode* issuer = saml(&a, "Issuer");
  if (!issuer || trimmed(*issuer) != p.IdPEntityID) {
    return base::Fail("the assertion's issuer is not the provider's entity id");
  }
  bool restricted = false;
  if (const xmlNode* c = saml(&a, "Conditions")) {
    if (std::string_view nb = c->attr("NotBefore"); !nb.empty()) {
      auto t = ORV_TRY(samlTime(nb));
      // The skew widens the window at both ends: with a skew of 60 seconds, NotBefore 12:00:00 is
      // accepted from 11:59:00 and NotOnOrAfter 12:05:00 until just before 12:06:00.
      if (now + kSAMLSkew < t.time) return base::Failf("the assertion is not valid before {} (the clocks differ?)", inZone(t));
    }
    if (std::string_view na = c->attr("NotOnOrAfter"); !na.empty()) {
      auto t = ORV_TRY(samlTime(na));
      if (!(now - kSAMLSkew < t.time)) return base::Failf("the assertion expired at {}", inZone(t));
      out.notOnOrAfter = t.time;
    }
    auto restrictions = c->elems(kSAMLAssertionNS, "AudienceRestriction");
    if (!restrictions.empty()) {
      std::vector<std::string> audiences;
      bool match = false;
      for (const xmlNode* ar : restrictions) {
        for (const xmlNode* au : ar->elems(kSAMLAssertionNS, "Audience")) {
          audiences.push_back(trimmed(*au));
          match = match || audiences.back() == flow.endpoints.EntityID;
        }
      }
      if (!match) {
        return base::Failf("the assertion is for {}, not for this engine's entity id {}", absl::StrJoin(audiences, ", "),
                           flow.endpoints.EntityID);
      }
      restricted = true;
    }
  }
  const xmlNode* subject = saml(&a, "Subject");
  if (!subject) return base::Fail("the assertion has no Subject");
  if (const xmlNode* n = saml(subject, "NameID")) {
    out.nameID = trimmed(*n);
    out.nameIDFormat = std::string(n->attr("Format"));
  }
  // One valid bearer confirmation is enough. Why the others failed is remembered and reported if
  // none is valid, the last reason winning.
  std::optional<base::Error> lastFailure;
  bool valid = false, withRecipient = false;
  for (const xmlNode* sc : subject->elems(kSAMLAssertionNS, "SubjectConfirmation")) {
    if (sc->attr("Method") != kBearer) continue;
    const xmlNode* data = saml(sc, "SubjectConfirmationData");
    if (!data) {
      lastFailure = base::Error("the bearer confirmation carries no data");
      continue;
    }
    std::string_view recipient = data->attr("Recipient");
    if (!recipient.empty() && recipient != flow.endpoints.ACS) {
      lastFailure = base::Error(
          fmt::format("the assertion was meant for {}, not for this engine's {}", recipient, flow.endpoints.ACS));
      continue;
    }
    std::string_view irt = data->attr("InResponseTo");
    if (!irt.empty() && irt != flow.requestID) {
      lastFailure = base::Error("the assertion answers another request than this sign-in's");
      continue;
    }
    if (std::string_view na = data->attr("NotOnOrAfter"); !na.empty()) {
      auto t = ORV_TRY(samlTime(na));
      if (!(now - kSAMLSkew < t.time)) {
        lastFailure = base::Error(fmt::format("the subject confirmation expired at {}", inZone(t)));
        continue;
      }
      // Ends up as the latest of the Conditions' limit and those of the valid confirmations: 12:05
      // and 12:10 give 12:10. The zero time means that no limit has been seen yet.
      if (base::IsZeroTime(out.notOnOrAfter) || t.time > out.notOnOrAfter) out.notOnOrAfter = t.time;
    }
    valid = true;
    withRecipient = withRecipient || !recipient.empty();
  }
  // True when an audience restriction named this engine and a valid confirmation named its ACS; an
  // assertion lacking either can still be accepted, with this left false.
  out.addressed = restricted && withRecipient;
  if (!valid) {
    if (lastFailure) return std::unexpected(*lastFailure);
    return base::Fail("the assertion has no bearer subject confirmation");
  }
  const xmlNode* authn = saml(&a, "AuthnStatement");
  if (!authn) return base::Fail("the assertion has no authentication statement");
  out.sessionIndex = std::string(authn->attr("SessionIndex"));
  for (const xmlNode* st : a.elems(kSAMLAssertionNS, "AttributeStatement")) {
    for (const xmlNode* at : st->elems(kSAMLAssertionNS, "Attribute")) {
      samlAttr attr{std::string(at->attr("Name")), std::string(at->attr("FriendlyName")), {}};
      for (const xmlNode* v : at->elems(kSAMLAssertionNS, "AttributeValue")) {
        std::string text = trimmed(*v);
        // Blank values are dropped but the attribute stays, so claims shows it as an empty array.
        if (!text.empty()) attr.values.push_back(std::move(text));
      }
      out.attrs.push_back(std::move(attr));
    }
  }
  return out;
}

json::Value assertion::claims() const {
  json::Value out = json::Value::NewObject();
  // The first value under a key wins. NameID is put first, so an attribute of that name cannot
  // replace it, and an attribute whose name and friendly name are equal appears once.
  auto put = [&](const std::string& k, const json::Value& v) {
    if (!k.empty() && !out.Find(k)) out.Set(k, v);
  };
  if (!nameID.empty()) {
    put("NameID", nameID);
    if (!nameIDFormat.empty()) put("NameID.Format", nameIDFormat);
  }
  for (const auto& a : attrs) {
    json::Value v;
    // A single value becomes a plain string, any other number an array: {"a"} gives "a", {"a",
    // "b"} gives ["a", "b"].
    if (a.values.size() == 1) {
      v = a.values[0];
    } else {
      v = json::Value::NewArray();
      for (const auto& s : a.values) v.Push(s);
    }
    put(a.name, v);
    put(a.friendly, v);
  }
  return out;
}

// Unlike claims, joins the values of all attributes that match by name or friendly name, ignoring
// case. An empty name returns early, since it would match each attribute that has no friendly
// name.
std::vector<std::string> assertion::values(std::string_view name) const {
  std::vector<std::string> out;
  if (name.empty()) return out;
  for (const auto& a : attrs) {
    if (base::EqualFold(a.name, name) || base::EqualFold(a.friendly, name)) {
      out.insert(out.end(), a.values.begin(), a.values.end());
    }
  }
  return out;
}

std::pair<Identity, std::vector<std::string>> identityFromAssertion(const Provider& p, const assertion& a,
                                                                    std::vector<std::string> warnings) {
  Identity id;
  id.Provider = p.ID;
  auto first = [&](const std::string& attr) {
    if (attr.empty()) return std::string();
    auto v = a.values(attr);
    return v.empty() ? std::string() : v[0];
  };
  id.DisplayName = first(p.DisplayAttr);
  id.Email = first(p.EmailAttr);
  id.Username = p.UsernameAttr.empty() ? a.nameID : first(p.UsernameAttr);
  bool transient = a.nameIDFormat == kNameIDTransient;
  // The Subject has to be the same at each sign-in, so a transient NameID cannot serve. The
  // username stands in, in lower case: "Ada" and "ada" both give "username:ada". With neither to
  // go by, Subject stays empty.
  if (!a.nameID.empty() && !transient) {
    id.Subject = a.nameID;
  } else if (!p.UsernameAttr.empty() && !id.Username.empty()) {
    id.Subject = "username:" + base::ToLower(std::string(base::TrimSpace(id.Username)));
    if (transient) {
      warnings.push_back(
          "the NameID is transient (a new value every sign-in); the account is found again by its username, so a "
          "renamed user gets a new account");
    }
  }
  // The warning covers an absent attribute and one with blank values alike, because readAssertion
  // has dropped the blanks.
  if (!p.GroupAttr.empty()) {
    id.Groups = a.values(p.GroupAttr);
    if (id.Groups.empty()) {
      warnings.push_back(fmt::format("no {} attribute in the assertion; the account gets the default role",
                                     base::Quote(p.GroupAttr)));
    }
  }
  return {std::move(id), std::move(warnings)};
}

}  // namespace orvanel::sso
