#include "internal/saved/sends.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "internal/base/text.h"
#include "internal/saved/recipients.h"

namespace orvanel::saved {

namespace {

// At most max bytes, backed off to a character boundary, then "…".
std::string cutAt(std::string s, size_t max) {
  if (s.size() <= max) return s;
  return std::string(base::CutUTF8(s, max)) + "…";
}

std::string rowJSON(const Row& row) {
  json::Value o = json::Value::NewObject();
  for (const auto& [k, v] : row) o.Set(k, v);
  json::SortKeys(&o);
  return json::Encode(o);
}

std::string joinSorted(const std::vector<std::string>& list) {
  if (list.size() <= 1) return list.empty() ? std::string() : list[0];
  std::vector<std::string> v = list;
  std::sort(v.begin(), v.end());
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += ',';
    out += v[i];
  }
  return out;
}

}  // namespace

int64_t runLimit(const Action& a) {
  if (a.Limit && a.Limit->MaxPerRun > 0) return std::min(a.Limit->MaxPerRun, kRunCeiling);
  if (a.Mode == "each_row") return kEachRowRunLimit;
  return kRunCeiling;
}

std::string countKey(size_t pos, const Action& a) { return fmt::format("{}:{}", pos + 1, a.Type); }

bool tracked(const Action& a) { return a.Type != "index" && (a.Mode == "each_row" || a.Limit.has_value()); }

namespace {

// A hash of a text that joins as the text does: h(a+b) = h(a)*x^|b| + h(b),
// with each byte b counted as b+1, modulo the prime 2^61-1, under two bases
// drawn once per process. A template's literal text is hashed once for all
// its sends, so a send reads only what its tokens gave. Two different texts
// of n bytes agree under one base for at most n of the p bases, so under
// both with odds below (n/2^61)^2 whoever wrote the texts, as long as the
// bases stay secret: the keys never leave the process.
class textHash {
 public:
  void add(std::string_view text) {
    const auto& x = powers();
    // Eight bytes at a time: h*x^r + the sum of (b+1)*x^(r-1-j); the
    // products stay below 2^72, so one reduction serves them all.
    for (size_t i = 0; i < text.size(); i += 8) {
      const size_t r = std::min<size_t>(8, text.size() - i);
      for (int k = 0; k < 2; k++) {
        unsigned __int128 sum = 0;
        for (size_t j = 0; j < r; j++) {
          sum += static_cast<unsigned __int128>(static_cast<unsigned char>(text[i + j]) + 1u) * x[k][r - 1 - j];
        }
        h_[k] = plus(mul(h_[k], x[k][r]), fold(sum));
        pow_[k] = mul(pow_[k], x[k][r]);
      }
    }
  }
  void add(const textHash& t) {
    for (int k = 0; k < 2; k++) {
      h_[k] = plus(mul(h_[k], t.pow_[k]), t.h_[k]);
      pow_[k] = mul(pow_[k], t.pow_[k]);
    }
  }
  // The hash of text[from, to) of a text of which this is the hash, given
  // the parts before and after it.
  textHash inner(std::string_view text, size_t from, size_t to) const {
    textHash lead, trail, out;
    lead.add(text.substr(0, from));
    trail.add(text.substr(to));
    const auto& x = bases();
    for (int k = 0; k < 2; k++) {
      // h = lead*x^(|in|+|trail|) + in*x^|trail| + trail
      uint64_t rest = plus(h_[k], kP - mul(lead.h_[k], power(x[k], text.size() - from)));
      rest = plus(rest, kP - trail.h_[k]);
      out.h_[k] = mul(rest, power(x[k], kP - 1 - (text.size() - to) % (kP - 1)));
      out.pow_[k] = power(x[k], to - from);
    }
    return out;
  }
  // 15 bytes, short enough to stay inside a std::string.
  std::string key() const {
    char b[16];
    std::memcpy(b, &h_[0], 8);
    std::memcpy(b + 8, &h_[1], 8);
    return std::string(b, 15);
  }

 private:
  static constexpr uint64_t kP = (uint64_t{1} << 61) - 1;

  static uint64_t reduce(uint64_t v) {  // v < 2^62
    v = (v & kP) + (v >> 61);
    return v >= kP ? v - kP : v;
  }
  static uint64_t fold(unsigned __int128 m) {  // m < 2^122
    return reduce((static_cast<uint64_t>(m) & kP) + static_cast<uint64_t>(m >> 61));
  }
  static uint64_t mul(uint64_t a, uint64_t b) { return fold(static_cast<unsigned __int128>(a) * b); }
  static uint64_t plus(uint64_t a, uint64_t b) { return reduce(a + b); }
  static uint64_t power(uint64_t x, uint64_t n) {
    uint64_t r = 1;
    for (; n; n >>= 1, x = mul(x, x)) {
      if (n & 1) r = mul(r, x);
    }
    return r;
  }
  // x^0 .. x^8 of each base.
  static const std::array<std::array<uint64_t, 9>, 2>& powers() {
    static const std::array<std::array<uint64_t, 9>, 2> p = [] {
      std::array<std::array<uint64_t, 9>, 2> out{};
      for (int k = 0; k < 2; k++) {
        out[k][0] = 1;
        for (int j = 1; j <= 8; j++) out[k][j] = mul(out[k][j - 1], bases()[k]);
      }
      return out;
    }();
    return p;
  }
  static const std::array<uint64_t, 2>& bases() {
    static const std::array<uint64_t, 2> x = [] {
      std::array<uint64_t, 2> b{};
      if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), sizeof b) != 1) {
        throw std::runtime_error("no randomness for send keys");
      }
      for (auto& v : b) v = 2 + v % (kP - 3);
      return b;
    }();
    return x;
  }

  std::array<uint64_t, 2> h_{0, 0}, pow_{1, 1};
};

// An action's templates parsed once for all its sends.
struct parsedAction {
  std::vector<Template> to, cc;
  Template subject, message;
  std::vector<textHash> messageLits;  // by segment; literal segments only
  bool usesResult = false;
  explicit parsedAction(const Action& a)
      : subject(parseTemplate(a.Subject)), message(parseTemplate(a.Message)), usesResult(saved::usesResult(a)) {
    for (const auto& e : a.To) to.push_back(parseTemplate(e));
    for (const auto& e : a.Cc) cc.push_back(parseTemplate(e));
    messageLits.resize(message.size());
    for (size_t i = 0; i < message.size(); i++) {
      if (!message[i].isToken) messageLits[i].add(message[i].lit);
    }
  }
  // The hash of the message from the literals' and the tokens' texts,
  // without the message itself.
  textHash messageHash(const tokenEnv& env) const {
    textHash h;
    std::string text;
    for (size_t i = 0; i < message.size(); i++) {
      if (message[i].isToken) {
        tokenText(env, message[i].tok, ", ", text);
        h.add(encText(text));
      } else {
        h.add(messageLits[i]);
      }
    }
    return h;
  }
  // The message and, given hash, its hash from the literals' and the
  // tokens' texts.
  std::string renderMessage(const tokenEnv& env, textHash* hash) const {
    if (!hash) return render(message, encText, ", ", env).text;
    segmentSink sink = [&](size_t i, std::string_view text) {
      if (message[i].isToken) {
        hash->add(text);
      } else {
        hash->add(messageLits[i]);
      }
    };
    return render(message, encText, ", ", env, &sink).text;
  }
};

// hash, when given, is set to the message's hash, or cleared when the send
// has no message of its own. With later, a mail's message is left for when
// the send goes out (eachSend): only its hash is made.
send renderParsed(const Action& a, const parsedAction& pa, const tokenEnv& env,
                  std::optional<textHash>* hash = nullptr, bool later = false) {
  if (hash) hash->reset();
  send s;
  s.env = env;
  if (a.Type == "email") {
    sendAddresses to = addresses(a, pa.to, env);
    sendAddresses cc = addresses(a, pa.cc, env);
    s.to = std::move(to.addrs);
    s.cc = std::move(cc.addrs);
    if (!to.note.empty()) {
      s.skip = "refused";
      s.note = to.note;
    } else if (!cc.note.empty()) {
      s.skip = "refused";
      s.note = cc.note;
    } else if (s.to.empty()) {
      s.skip = "empty";
      s.note = "no recipient";
      std::vector<std::string> missing;
      for (const auto* list : {&to.missing, &cc.missing}) {
        for (const auto& m : *list) {
          if (std::find(missing.begin(), missing.end(), m) == missing.end()) missing.push_back(m);
        }
      }
      if (!missing.empty()) s.note += ": " + joinList(missing) + " had no value";
    }
    std::string subject = render(pa.subject, encLine, ", ", env).text;
    const std::string_view kept = base::TrimSpace(subject);
    s.subject = cutAt(kept.size() == subject.size() ? std::move(subject) : std::string(kept), kSubjectMax);
    if (later && hash) {
      hash->emplace(pa.messageHash(env));
    } else {
      s.message = pa.renderMessage(env, hash ? &hash->emplace() : nullptr);
    }
  } else if (a.Type == "webhook") {
    renderedURL u = renderURL(a.URL, env);
    s.url = u.url;
    if (!u.error.empty()) {
      s.skip = "refused";
      s.note = u.error;
    }
    if (!a.BodyFields.empty()) {
      s.fields.emplace();
      for (const auto& [name, t] : a.BodyFields) (*s.fields)[name] = renderField(t, env);
    }
  } else if (a.Type == "slack" || a.Type == "teams" || a.Type == "chat" || a.Type == "pagerduty") {
    textHash whole;
    std::string text = pa.renderMessage(env, hash ? &whole : nullptr);
    std::string_view kept = base::TrimSpace(text);
    if (kept.size() > kChatMax) {
      s.message = cutAt(std::string(kept), kChatMax);  // hashed as it stands
    } else {
      const size_t from = kept.empty() ? 0 : static_cast<size_t>(kept.data() - text.data());
      if (hash) {
        *hash = kept.size() == text.size() ? whole : kept.empty() ? textHash() : whole.inner(text, from, from + kept.size());
      }
      s.message = std::string(kept);
    }
  }
  return s;
}

// SHA-256 over the parts as they come, with the digest fetched once: one
// call per key fetched it anew and the parts were first copied together.
class keyDigest {
 public:
  keyDigest() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    ctx_ = ctx.get();
    if (!md || !ctx_ || EVP_DigestInit_ex(ctx_, md, nullptr) != 1) throw std::runtime_error("sha256 unavailable");
  }
  void add(std::string_view part) { EVP_DigestUpdate(ctx_, part.data(), part.size()); }
  void addMessage(std::string_view text) { add(text); }
  // The first 12 bytes of the digest in hex.
  std::string key() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, digest, &n);
    return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 12));
  }

 private:
  EVP_MD_CTX* ctx_ = nullptr;
};

// The key that planned sends carry: textHash over the same text, with the
// message's hash from its render where it has one, so a long message's
// literal text is not read again for every send.
struct runDigest {
  // parts: room of the caller's, used again from one key to the next.
  runDigest(const std::optional<textHash>& m, std::string& room) : message(m ? &*m : nullptr), parts(room) {
    parts.clear();
  }

  textHash h;
  const textHash* message;
  std::string& parts;  // the short parts, gathered to be read in words

  void add(std::string_view part) { parts += part; }
  void addMessage(std::string_view text) {
    if (message) {
      h.add(parts);
      parts.clear();
      h.add(*message);
    } else {
      parts += text;
    }
  }
  std::string key() {
    h.add(parts);
    return h.key();
  }
};

// The parts joined by NUL, as sendKey describes them.
template <class Digest>
std::string keyOf(Digest d, const std::string& prefix, const Action& a, const send& s, bool withResult) {
  d.add(a.Type);
  auto add = [&](std::string_view part) {
    d.add(std::string_view("\0", 1));
    d.add(part);
  };
  auto addList = [&](const std::vector<std::string>& list) {
    if (list.size() <= 1) {
      add(list.empty() ? std::string_view() : std::string_view(list[0]));
    } else {
      add(joinSorted(list));
    }
  };
  addList(s.to);
  addList(s.cc);
  add(s.subject);
  d.add(std::string_view("\0", 1));
  d.addMessage(s.message);
  add(s.url);
  if (s.fields) {
    json::Value o = json::Value::NewObject();
    for (const auto& [k, v] : *s.fields) o.Set(k, v);
    json::SortKeys(&o);
    add(json::Encode(o));
  } else {
    add("null");
  }
  if (!withResult) add(prefix);
  return d.key();
}

}  // namespace

send renderSend(const Action& a, const tokenEnv& env) { return renderParsed(a, parsedAction(a), env); }

std::string sendKey(const std::string& prefix, const Action& a, const send& s) {
  return keyOf(keyDigest(), prefix, a, s, usesResult(a));
}

namespace {

// Renders the sends of one action in order, handing each to each with what
// completes it: the walk reads only the recipients, the key and what
// refuses a send, so the rows and a mail's message are made only for the
// sends that go out.
template <class Each>
void eachSend(const std::vector<Row>& rows, const std::string& groupKey, const Action& a, const Payload& p,
              Each&& each) {
  parsedAction pa(a);
  const bool later = a.Type == "email";
  std::optional<textHash> message;
  std::string room;
  if (a.Mode == "each_row") {
    Payload bare = p;
    bare.Results.clear();
    std::shared_ptr<Payload> copy;
    for (size_t k = 0; k < rows.size(); k++) {
      // A send that nobody kept leaves its payload to the next: only the
      // row and its number change.
      if (!copy || copy.use_count() > 1) {
        copy = std::make_shared<Payload>(bare);
        copy->Results.resize(1);
      }
      copy->RowNumber = static_cast<int64_t>(k + 1);
      copy->Results[0] = rows[k];
      send s = renderParsed(a, pa, tokenEnv{copy.get(), &copy->Results[0]}, &message, later);
      s.row = static_cast<int64_t>(k + 1);
      s.key = keyOf(runDigest(message, room), pa.usesResult ? std::string() : "row:" + rowJSON(rows[k]), a, s,
                    pa.usesResult);
      s.payload = copy;
      each(s, [&] {
        s.rows.push_back(rows[k]);
        if (later) s.message = pa.renderMessage(s.env, nullptr);
      });
    }
    return;
  }
  auto copy = std::make_shared<Payload>(p);
  auto first = rows.empty() ? nullptr : std::make_shared<const Row>(rows[0]);
  send s = renderParsed(a, pa, tokenEnv{copy.get(), first.get()}, &message, later);
  s.envRow = std::move(first);
  s.key = keyOf(runDigest(message, room), "group:" + groupKey, a, s, pa.usesResult);
  s.payload = std::move(copy);
  each(s, [&] {
    s.rows = rows;
    if (later) s.message = pa.renderMessage(s.env, nullptr);
  });
}

}  // namespace

std::vector<send> planSends(const std::vector<Row>& rows, const std::string& groupKey, const Action& a,
                            const Payload& p) {
  std::vector<send> out;
  if (a.Mode == "each_row") out.reserve(rows.size());
  eachSend(rows, groupKey, a, p, [&](send& s, const auto& fill) {
    fill();
    out.push_back(std::move(s));
  });
  return out;
}

std::string sendBook::allow(size_t pos, const Action& a) const {
  auto it = sent.find(pos);
  int64_t n = it == sent.end() ? 0 : it->second;
  int64_t limit = runLimit(a);
  if (n >= limit) {
    if (a.Limit && a.Limit->MaxPerRun > 0) return fmt::format("{} per run", limit);
    if (a.Mode == "each_row") return fmt::format("{} per run, the default for each row", limit);
    return fmt::format("the ceiling of {} per run", limit);
  }
  if (a.Limit) {
    auto pr = prior.find(pos);
    priorCounts c = pr == prior.end() ? priorCounts{} : pr->second;
    if (a.Limit->MaxPerHour > 0 && n + c.hour >= a.Limit->MaxPerHour) {
      return fmt::format("{} per hour", a.Limit->MaxPerHour);
    }
    if (a.Limit->MaxPerDay > 0 && n + c.day >= a.Limit->MaxPerDay) {
      return fmt::format("{} per day", a.Limit->MaxPerDay);
    }
  }
  return "";
}

// One walk of an action's sends, a send at a time.
class sendBook::walker {
 public:
  walker(sendBook& b, size_t pos, ActionResult& res, const std::function<bool(const send&)>& deliver,
         const Action& a)
      : b_(b), pos_(pos), res_(res), deliver_(deliver), a_(a), seen_(b.seen[pos]) {}

  // fill completes the send just before it is delivered.
  template <class Fill>
  void step(const send& s, const Fill& fill) {
    if (s.skip == std::string_view("empty")) {
      res_.Empty++;
      note(s.note);
      return;
    }
    if (s.skip == std::string_view("refused")) {
      res_.Refused++;
      note(s.note);
      return;
    }
    if (!seen_.insert(s.key).second) {
      res_.Duplicates++;
      return;
    }
    if (!held_) held_ = b_.allow(pos_, a_);
    const std::string& limit = *held_;
    if (limit.empty()) {
      held_.reset();
      b_.sent[pos_]++;
      fill();
      if (!deliver_(s)) b_.sent[pos_]--;
      return;
    }
    res_.Limited++;
    res_.Limit = limit;
    auto [it, fresh] = b_.hits.try_emplace(pos_);
    if (fresh) {
      it->second.Action = static_cast<int64_t>(pos_ + 1);
      it->second.Type = a_.Type;
      it->second.Mode = a_.Mode == "each_row" ? a_.Mode : std::string();
    }
    it->second.Skipped++;
    it->second.Limit = limit;
  }

 private:
  void note(const std::string& n) {
    if (n.empty() || res_.Notes.size() >= 5) return;
    if (std::find(res_.Notes.begin(), res_.Notes.end(), n) == res_.Notes.end()) res_.Notes.push_back(n);
  }

  sendBook& b_;
  size_t pos_;
  ActionResult& res_;
  const std::function<bool(const send&)>& deliver_;
  const Action& a_;
  absl::flat_hash_set<std::string>& seen_;
  // What allow last answered, while no send went out since: a held-back
  // send changes nothing it reads.
  std::optional<std::string> held_;
};

void sendBook::walk(size_t pos, const std::vector<send>& sends, ActionResult& res,
                    const std::function<bool(const send&)>& deliver, const Action& a) {
  walker w(*this, pos, res, deliver, a);
  for (const send& s : sends) w.step(s, [] {});
}

size_t sendBook::planAndWalk(size_t pos, const std::vector<Row>& rows, const std::string& groupKey,
                             const Action& a, const Payload& p, ActionResult& res,
                             const std::function<bool(const send&)>& deliver) {
  walker w(*this, pos, res, deliver, a);
  if (a.Mode == "each_row") seen[pos].reserve(seen[pos].size() + rows.size());
  size_t n = 0;
  eachSend(rows, groupKey, a, p, [&](const send& s, const auto& fill) {
    n++;
    w.step(s, fill);
  });
  return n;
}

std::vector<LimitHit> sendBook::limitHits() const {
  std::vector<LimitHit> out;
  for (const auto& [pos, h] : hits) {  // std::map: by position
    LimitHit x = h;
    auto it = sent.find(pos);
    x.Sent = it == sent.end() ? 0 : it->second;
    out.push_back(std::move(x));
  }
  return out;
}

sendBook startBook(const State* st, base::Time runStart, const Search& s) {
  sendBook b;
  if (!st || !s.Alert) return b;
  for (size_t i = 0; i < s.Alert->Actions.size(); i++) {
    auto it = st->Sent.find(countKey(i, s.Alert->Actions[i]));
    if (it == st->Sent.end() || it->second.empty()) continue;
    sendBook::priorCounts c;
    for (const auto& e : it->second) {
      if (e.At >= runStart - absl::Hours(1)) c.hour += e.N;
      if (e.At >= runStart - absl::Hours(24)) c.day += e.N;
    }
    b.prior[i] = c;
  }
  return b;
}

void commitSends(State& st, const sendBook& b, base::Time runStart, const Search& s) {
  if (!s.Alert) return;
  base::Time minute = absl::UnixEpoch() + absl::Floor(runStart - absl::UnixEpoch(), absl::Minutes(1));
  std::set<std::string> current;
  for (size_t i = 0; i < s.Alert->Actions.size(); i++) {
    const Action& a = s.Alert->Actions[i];
    if (!tracked(a)) continue;
    std::string key = countKey(i, a);
    current.insert(key);
    auto it = b.sent.find(i);
    int64_t n = it == b.sent.end() ? 0 : it->second;
    if (n <= 0) continue;
    auto& list = st.Sent[key];
    if (!list.empty() && list.back().At == minute) {
      list.back().N += n;
    } else {
      list.push_back(SendCount{.At = minute, .N = n});
    }
  }
  for (auto it = st.Sent.begin(); it != st.Sent.end();) {
    if (!current.count(it->first)) {
      it = st.Sent.erase(it);
      continue;
    }
    auto& list = it->second;
    auto keep = std::find_if(list.begin(), list.end(),
                             [&](const SendCount& c) { return c.At >= runStart - absl::Hours(24); });
    list.erase(list.begin(), keep);
    if (list.empty()) {
      it = st.Sent.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace orvanel::saved
