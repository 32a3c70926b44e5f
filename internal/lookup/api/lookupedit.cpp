/*
 * Answers the requests that create, replace, describe or edit a lookup's table. A PUT body may be
 * CSV, a JSON array of rows or a JSON object; decodePut brings all three to one putBody, and
 * handlePutLookup picks a path from its kind, hash and contents. A path that reaches a write calls
 * the store first, then records the outcome in the audit, failed or not. When the write brought
 * new rows, the same table is then pushed with the hash of the stored record, and the answer goes
 * out last.
 */
#include <tuple>

#include "internal/base/text.h"
#include "internal/egress/urls/urls.h"
#include "internal/lookup/api/internal.h"
#include "internal/lookup/rows.h"
#include "internal/lookup/table.h"
#include "internal/lookup/url.h"
#include "internal/server/reply.h"

namespace orvanel::lookup::api {

using server::Request;
using server::ResponseWriter;

namespace {

// 104857601 bytes, which is 100 MiB and one byte.
constexpr size_t kPutBodyCap = (100u << 20) + 1;
constexpr int64_t kPatchBodyCap = 50 << 20;

// The PUT record's members that decode as they are; "rows", "definition"
// and "value" are read from the value itself (absent and null differ).
struct putRecord {
  // Optional because a JSON body with an empty description differs from one with none: the first
  // alone is enough to make handlePutLookup call Describe, the second is not.
  std::optional<std::string> Description;
  std::string CSV;
  // Empty, "csv", "kv" or "url"; handlePutLookup refuses anything else, and refuses any kind at
  // all next to a hash.
  std::string Kind;
  std::vector<std::string> Fields;
  // When set, the new contents go through ReplaceIf with this hash, and a lookup that has changed
  // since is answered with 409.
  std::string Hash;
  std::string URL;
  std::string Format;
  int64_t Every = 0;
  std::string Header;
};
ORV_JSON(putRecord, F("description", &putRecord::Description), F("csv", &putRecord::CSV),
         F("kind", &putRecord::Kind), F("fields", &putRecord::Fields), F("hash", &putRecord::Hash),
         F("url", &putRecord::URL), F("format", &putRecord::Format), F("every_s", &putRecord::Every),
         F("header", &putRecord::Header))

// The JSON keys of a record type.
template <typename T>
std::vector<std::string_view> keysOf() {
  // The null pointer only selects the OrvJsonRecord overload for T; no T is built. The fold then
  // pushes the name of each field in the order ORV_JSON lists them, so a field added there is
  // accepted by knownKeys without a change here.
  std::vector<std::string_view> out;
  std::apply([&](const auto&... f) { (out.push_back(f.name), ...); },
             OrvJsonRecord(static_cast<const T*>(nullptr)).fields);
  return out;
}

// Refuses a member no key names, as a decoder that disallows unknown fields.
base::Status knownKeys(const json::Value& v, const std::vector<std::string_view>& keys) {
  // Stops at the first member that matches no key. Names are compared with ASCII case folded, so
  // "CSV" passes for "csv".
  for (const auto& [k, _] : v.members()) {
    bool ok = std::any_of(keys.begin(), keys.end(), [&](std::string_view want) { return egress::EqualFoldASCII(want, k); });
    if (!ok) return base::Failf("json: unknown field {}", base::Quote(k));
  }
  return base::kOk;
}

// What a PUT asks for, whatever the body's form.
struct putBody {
  putRecord rec;
  std::optional<std::string> rows;        // JSON text of the rows
  std::optional<std::string> definition;  // JSON text, "null" included
  // Tells a value that was not sent from one sent empty: "value": "" sets this, while an absent or
  // null value leaves it false.
  bool value_given = false;
  std::string value;
};

// The content type is looked at first, then the first character that is not space, so text/csv
// starting with "[" is still CSV. Those two forms have no room for other members, which is why
// their description comes from the query. Any other body must be a JSON object.
base::Result<putBody> decodePut(const Request& r, std::string body) {
  putBody b;
  if (r.header.Get("Content-Type").starts_with("text/csv")) {
    b.rec.CSV = std::move(body);
    b.rec.Description = r.Query("description");
    return b;
  }
  if (base::TrimSpace(body).starts_with("[")) {
    b.rows = std::move(body);
    b.rec.Description = r.Query("description");
    return b;
  }
  auto v = json::Parse(body);
  if (!v) return base::Fail(std::move(v).error());
  if (!v->is_object()) {
    return base::Failf("json: cannot unmarshal {} into Go value of type server.lookupPut", json::TypeName(v->type()));
  }
  std::vector<std::string_view> keys = keysOf<putRecord>();
  // putRecord does not hold these three, so without this line knownKeys would refuse them.
  keys.insert(keys.end(), {"rows", "definition", "value"});
  ORV_CHECK(knownKeys(*v, keys));
  ORV_CHECK(json::FromValue(*v, &b.rec));
  // A null "rows" counts as absent, but a null "definition" is kept as the text "null", which
  // defineLookup passes on as no definition. The values are encoded again because later steps
  // parse text.
  if (const auto* rows = v->FindFold("rows"); rows && !rows->is_null()) b.rows = json::Encode(*rows);
  if (const auto* def = v->FindFold("definition")) b.definition = json::Encode(*def);
  if (const auto* value = v->FindFold("value"); value && !value->is_null()) {
    if (!value->is_string()) return base::Fail("json: cannot unmarshal " + std::string(json::TypeName(value->type())) +
                                               " into Go struct field lookupPut.value of type string");
    b.value_given = true;
    b.value = value->AsString();
  }
  return b;
}

// Gives the store a null definition for "null" and a decoded one otherwise. The text comes from
// json::Encode in decodePut, so comparing with the bare word is enough. Errors found here get the
// prefix "the definition: " to tell them from errors about the rest of the body.
base::Result<Meta> defineLookup(const Deps& d, std::string_view name, std::string_view raw, std::string_view who) {
  if (raw == "null") return d.Lookups.Lookups->Define(name, nullptr, who);
  auto invalid = [](const base::Error& e) { return base::Fail(ValidationError("the definition: " + e.message())); };
  auto v = json::Parse(raw);
  if (!v) return invalid(v.error());
  // Only an object has members to check; another type goes on to FromValue.
  if (v->is_object()) {
    if (auto st = knownKeys(*v, keysOf<Definition>()); !st) return invalid(st.error());
  }
  Definition def;
  if (auto st = json::FromValue(*v, &def); !st) return invalid(st.error());
  return d.Lookups.Lookups->Define(name, &def, who);
}

// The keys a kv lookup's store would give, given here so that the table
// pushed is the table stored.
base::Status keyedLikeTheStore(Table& t, std::string_view kind) {
  if (kind == kKindKV) return t.EnsureKeys();
  return base::kOk;
}

// Separate from writeLookupError, which has no case for a changed lookup. The kind "changed" tells
// this 409 from the "exists" one given for a row that is already there.
void changed(ResponseWriter& w, const base::Error& err) {
  answer(w, 409, {{"error", err.message()}, {"kind", "changed"}});
}

// Replaces the contents only if the lookup still has the hash the client sent, then applies the
// description and the definition. Each step runs only when the one before it succeeded, and m
// holds the result of the last step run. An empty description is passed over here and leaves the
// stored one alone.
void replaceLookupIf(const Deps& d, ResponseWriter& w, Request& r, const std::string& name, Table t,
                     const putBody& b) {
  Store& store = *d.Lookups.Lookups;
  const std::string who = actor(r);
  std::string kind;
  // If Get fails, kind stays empty, no keys are added, and ReplaceIf is left to report the error.
  if (auto m = store.Get(name)) kind = m->Kind;
  base::Result<Meta> m = base::Fail("");
  if (auto st = keyedLikeTheStore(t, kind); !st) {
    m = base::Fail(st.error());
  } else {
    m = store.ReplaceIf(t, b.rec.Hash, who);
  }
  // Kept apart from m so that the audit entry has the size of the replaced contents even when
  // Describe or the definition fails afterwards; m would then hold only an error.
  int64_t bytes = m ? m->Bytes : 0;
  if (m && b.rec.Description && !b.rec.Description->empty()) {
    m = store.Describe(name, *b.rec.Description, who);
    if (m) bytes = m->Bytes;
  }
  if (m && b.definition) {
    m = defineLookup(d, name, *b.definition, who);
    if (m) bytes = m->Bytes;
  }
  // A named local, since errOf returns a pointer into it that the audit call reads.
  base::Status st = m ? base::kOk : base::Status(std::unexpected(m.error()));
  d.Audit->audit(r, "lookup.update", name, errOf(st),
                 {{"rows", static_cast<int64_t>(t.Rows.size())},
                  {"fields", static_cast<int64_t>(t.Fields.size())},
                  {"bytes", bytes},
                  {"replace", "editor"}});
  if (!m) {
    if (m.error().Is(kErrLookupChanged)) return changed(w, m.error());
    return writeLookupError(w, m.error());
  }
  d.Lookups.pushLookup(r.ctx, t, m->Hash);
  answer(w, 200, {{"lookup", record(*m)}});
}

// Creates or updates a lookup whose rows come from a URL. The source is prepared before anything
// is fetched, and a refusal there is answered without an audit entry. Create and Update both
// return a Fetched, whose Err decides between the error answers and the push.
void putURLLookup(const Deps& d, ResponseWriter& w, Request& r, const std::string& name, const putBody& b) {
  Store& store = *d.Lookups.Lookups;
  const std::string who = actor(r);
  Source src;
  src.URL = b.rec.URL;
  src.Format = b.rec.Format;
  src.Every = b.rec.Every;
  src.Header = b.rec.Header;
  src.Value = b.value;
  // The second argument is true when the body left the value out, so that PrepareSource can tell
  // this from a value sent empty.
  auto prepared = store.PrepareSource(name, !b.value_given, src);
  if (!prepared) return writeLookupError(w, prepared.error());
  Fetcher f = d.Lookups.fetcher();
  const std::string description = b.rec.Description.value_or("");
  // Read before the fetch, because after a successful Create the lookup would be found. It picks
  // the call, the audit action and the 201 or 200.
  bool created = !store.Get(name).has_value();
  Fetched got = created ? f.Create(r.ctx, name, description, *prepared, who)
                        : f.Update(r.ctx, name, description, *prepared, who);
  // The entry names the URL and the interval; the header and its value are left out of it.
  d.Audit->audit(r, created ? "lookup.create" : "lookup.update", name, got.Err ? &*got.Err : nullptr,
                 {{"kind", "url"}, {"url", prepared->URL}, {"every_s", prepared->Every}});
  if (got.Err) {
    // An invalid error that came with neither a table nor a record is the request's own fault and
    // goes to writeLookupError. Everything else is a failed fetch and gives 502, with the record
    // added when there is one, so the client can show its state.
    if (!got.Err->Is(kErrInvalid) || got.T || !got.M.Name.empty()) {
      json::Value::Object out = {{"error", "the fetch failed: " + got.Err->message()}, {"kind", "fetch"}};
      if (!got.M.Name.empty()) out.emplace_back("lookup", record(got.M));
      return answer(w, 502, std::move(out));
    }
    return writeLookupError(w, *got.Err);
  }
  d.Lookups.pushLookup(r.ctx, *got.T, got.M.Hash);
  answer(w, created ? 201 : 200, {{"lookup", record(got.M)}});
}

}  // namespace

// The order of the branches matters. Hash with kind is refused first, then a URL source leaves for
// its own path, then an unknown kind is refused. After that a body without contents can only
// create an empty kv lookup or change the description and definition; what remains must carry rows
// or CSV.
void handlePutLookup(const Deps& d, ResponseWriter& w, Request& r) {
  if (!lookupsOn(d, w)) return;
  auto name = lookupName(w, r);
  if (!name) return;
  Store& store = *d.Lookups.Lookups;
  const std::string who = actor(r);
  server::extendUpload(w);
  auto body = r.ReadBody(kPutBodyCap);
  if (!body) return answer(w, 400, {{"error", "bad request body: " + body.error().message()}});
  auto decoded = decodePut(r, std::move(*body));
  if (!decoded) {
    return answer(w, 400, {{"error", "bad request body: " + decoded.error().message()}, {"kind", "invalid"}});
  }
  putBody& b = *decoded;
  const std::string& kind = b.rec.Kind;
  const bool has_contents = !b.rec.CSV.empty() || b.rows;
  if (!b.rec.Hash.empty() && !kind.empty()) {
    return answer(w, 400, {{"error", "hash replaces a lookup that exists and keeps its kind; leave kind out"},
                           {"kind", "invalid"}});
  }
  if (kind == kKindURL) return putURLLookup(d, w, r, *name, b);
  if (!kind.empty() && kind != "csv" && kind != kKindKV) {
    return answer(w, 400, {{"error", "kind is csv, kv or url"}, {"kind", "invalid"}});
  }
  if (kind == kKindKV && !has_contents) {
    auto m = store.CreateKV(*name, b.rec.Fields, b.rec.Description.value_or(""), who);
    json::Value fields = json::Value::NewArray();
    for (const auto& f : b.rec.Fields) fields.Push(f);
    d.Audit->audit(r, "lookup.create", *name, m ? nullptr : &m.error(), {{"kind", "kv"}, {"fields", std::move(fields)}});
    if (!m) return writeLookupError(w, m.error());
    return answer(w, 201, {{"lookup", record(*m)}});
  }
  if (!has_contents && (b.rec.Description || b.definition)) {
    // The starting error is always overwritten, as the branch needs a description or a definition.
    // With both, the definition is applied only if Describe succeeded.
    base::Result<Meta> m = base::Fail(kErrNoSuchLookup);
    if (b.rec.Description) m = store.Describe(*name, *b.rec.Description, who);
    if ((!b.rec.Description || m) && b.definition) m = defineLookup(d, *name, *b.definition, who);
    base::Status st = m ? base::kOk : base::Status(std::unexpected(m.error()));
    d.Audit->audit(r, "lookup.update", *name, errOf(st),
                   {{"description", b.rec.Description.has_value()}, {"definition", b.definition.has_value()}});
    if (!m) return writeLookupError(w, m.error());
    return answer(w, 200, {{"lookup", record(*m)}});
  }

  base::Result<Table> parsed = base::Fail("");
  if (b.rows) {
    parsed = ParseJSON(*name, *b.rows);
  } else if (!b.rec.CSV.empty()) {
    parsed = Parse(*name, b.rec.CSV);
  } else {
    return answer(w, 400, {{"error",
                            "the body needs the CSV, with the field names on its first line, or the rows as a JSON "
                            "array of objects"},
                           {"kind", "invalid"}});
  }
  if (!parsed) return writeLookupError(w, parsed.error());
  Table t = std::move(*parsed);
  // A dry run: it compares the parsed table with the stored record and returns without a write, an
  // audit entry or a push. It comes after parsing, so bad contents give the same error as a real
  // PUT.
  if (!r.Query("check").empty()) {
    auto stored = store.Get(*name);
    Check c = CheckReplace(stored ? &*stored : nullptr, t);
    return answer(w, 200, {{"check", json::ToValue(c)}});
  }
  if (!b.rec.Hash.empty()) return replaceLookupIf(d, w, r, *name, std::move(t), b);
  auto before = store.Get(*name);
  const bool existed = before.has_value();
  // "csv" and no kind both become empty here, so only "kv" is passed to PutAs by name.
  const std::string put_kind = kind == kKindKV ? std::string(kKindKV) : "";
  const std::string description(b.rec.Description.value_or(""));
  base::Result<Meta> m = base::Fail("");
  base::Status ready = CheckDescription(base::TrimSpace(description));
  // With no kind sent for a lookup that exists, the stored kind counts: plain CSV sent over a kv
  // lookup still gets its keys. This has to run before PutAs, as t is also the table pushed below.
  if (ready) ready = keyedLikeTheStore(t, existed && put_kind.empty() ? before->Kind : put_kind);
  if (!ready) {
    m = base::Fail(ready.error());
  } else {
    m = store.PutAs(t, base::TrimSpace(description), who, put_kind);
  }
  if (m && b.definition) m = defineLookup(d, *name, *b.definition, who);
  base::Status st = m ? base::kOk : base::Status(std::unexpected(m.error()));
  d.Audit->audit(r, existed ? "lookup.update" : "lookup.create", *name, errOf(st),
                 {{"rows", static_cast<int64_t>(t.Rows.size())},
                  {"fields", static_cast<int64_t>(t.Fields.size())},
                  {"bytes", m ? m->Bytes : int64_t{0}},
                  {"definition", b.definition.has_value()}});
  if (!m) return writeLookupError(w, m.error());
  d.Lookups.pushLookup(r.ctx, t, m->Hash);
  answer(w, existed ? 200 : 201, {{"lookup", record(*m)}});
}

// Applies a set of row changes in one store call. The result pairs the whole new table with its
// record, and both are needed for the push. The audit counts are those asked for, so they are
// recorded even when the edit fails, with rows then 0.
void handleEditLookup(const Deps& d, ResponseWriter& w, Request& r) {
  if (!lookupsOn(d, w)) return;
  auto name = lookupName(w, r);
  if (!name) return;
  server::extendUpload(w);
  Edit e;
  if (!server::decodeUpTo(w, r, &e, kPatchBodyCap)) return;
  auto res = d.Lookups.Lookups->Edit(*name, actor(r), e);
  base::Status st = res ? base::kOk : base::Status(std::unexpected(res.error()));
  json::Value counts = json::Value::NewObject();
  counts.Set("set", static_cast<int64_t>(e.Set.size()));
  counts.Set("delete", static_cast<int64_t>(e.Delete.size()));
  counts.Set("add", static_cast<int64_t>(e.Add.size()));
  d.Audit->audit(r, "lookup.update", *name, errOf(st),
                 {{"edit", std::move(counts)}, {"rows", res ? res->second.Rows : int64_t{0}}});
  if (!res) {
    if (res.error().Is(kErrLookupChanged)) return changed(w, res.error());
    return writeLookupError(w, res.error());
  }
  d.Lookups.pushLookup(r.ctx, res->first, res->second.Hash);
  answer(w, 200, {{"lookup", record(res->second)}});
}

}  // namespace orvanel::lookup::api
