/*
 * Keeps inputs and custom sourcetypes as two JSON documents in a state::Store. Reading inputs
 * decodes, normalises and sorts them, then opens their secrets; writing goes through UpdateInputs,
 * which runs a change function on the decoded list and has SealedDocument validate, sort and seal
 * the result. UpdateSourcetypes does the same for sourcetypes, without secrets. Both hold writers_
 * while they run. Built-in sourcetypes are laid under the custom ones on reading and are not added
 * to the stored list.
 */
#include "internal/ingest/store.h"

#include <algorithm>
#include <map>

#include "internal/base/text.h"
#include "internal/ingest/addresses.h"
#include "internal/ingest/builtins.h"
#include "internal/ingest/component.h"
#include "internal/state/files.h"
#include "internal/state/json_helpers.h"

namespace orvanel::ingest {

namespace {

template <typename T>
base::Status DecodeDocument(std::string_view name, const std::optional<std::string>& data,
                            std::vector<T>* out) {
  // A document that is absent or empty leaves out as the caller passed it, so callers start with
  // an empty vector.
  if (!data || data->empty()) return base::kOk;
  if (auto st = json::Unmarshal(*data, out); !st) {
    return base::Wrapf(std::move(st).error(), "{} is not valid JSON", name);
  }
  return base::kOk;
}

// inputs.json: a decoding fault names the input and, when one holds it, the
// token ("inputs.json: input web, token ci: parsing time ...").
base::Status DecodeInputs(const std::optional<std::string>& data, std::vector<Input>* out) {
  if (!data || data->empty()) return base::kOk;
  auto doc = json::Parse(*data);
  if (!doc) return base::Wrapf(std::move(doc).error(), "{} is not valid JSON", kInputsDoc);
  // Only an array can be taken apart input by input; for other JSON the whole-document decoder
  // gives the answer.
  if (!doc->is_array()) return DecodeDocument(kInputsDoc, data, out);
  out->clear();
  out->reserve(doc->items().size());
  for (const auto& item : doc->items()) {
    Input in;
    // Decoding the whole input says only that something in it failed. The tokens are then decoded
    // one at a time to find the one at fault, and its own error is reported. If they all decode,
    // the fault lies elsewhere in the input and the first error is used.
    if (auto st = json::FromValue(item, &in); !st) {
      const json::Value* id = item.Find("id");
      std::string who = id ? id->AsString() : "";
      if (const json::Value* tokens = item.Find("tokens")) {
        for (const auto& tv : tokens->items()) {
          HECToken t;
          if (auto ts = json::FromValue(tv, &t); !ts) {
            const json::Value* name = tv.Find("name");
            return base::Wrapf(std::move(ts).error(), "{}: input {}, token {}", kInputsDoc, who,
                               name ? name->AsString() : "");
          }
        }
      }
      return base::Wrapf(std::move(st).error(), "{}: input {}", kInputsDoc, who);
    }
    out->push_back(std::move(in));
  }
  return base::kOk;
}

void SortInputs(std::vector<Input>& inputs) {
  // Sorting by ID keeps the stored order independent of the order in which inputs were added;
  // stable, so equal IDs stay as they were.
  std::stable_sort(inputs.begin(), inputs.end(),
                   [](const Input& a, const Input& b) { return a.ID < b.ID; });
}

void SortSourcetypes(std::vector<Sourcetype>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const Sourcetype& a, const Sourcetype& b) { return a.Name < b.Name; });
}

// Counts the inputs holding a non-empty secret that is not sealed.
int ClearSecretInputs(const std::vector<Input>& inputs) {
  int n = 0;
  for (const auto& in : inputs) {
    bool clear = false;
    // An empty value does not count, as there is nothing in it to seal.
    for (const auto& [name, value] : in.Secrets) clear |= !value.empty() && !secrets::IsSealed(value);
    for (const auto& t : in.Tokens) clear |= !t.Secret.empty() && !secrets::IsSealed(t.Secret);
    // Counts inputs, not secrets: one input with two clear secrets and a clear token adds 1.
    n += clear ? 1 : 0;
  }
  return n;
}

// The built-in sourcetypes with the custom ones laid over them by name.
std::vector<Sourcetype> Overlay(const std::vector<Sourcetype>& custom) {
  std::map<std::string, Sourcetype> byName;
  for (auto& b : Builtins()) byName[b.Name] = std::move(b);
  // Must run after the built-ins, so that a custom sourcetype wins over a built-in of the same
  // name. The map also leaves the result sorted by name.
  for (const auto& c : custom) byName[c.Name] = c;
  std::vector<Sourcetype> out;
  out.reserve(byName.size());
  for (auto& [name, s] : byName) out.push_back(std::move(s));
  return out;
}

// Sourcetype names that would make one Vector component: "web:access",
// "web.access" and "WEB:access" are all parse_web_access.
base::Status CheckComponent(const Sourcetype& st, const std::vector<Sourcetype>& others) {
  std::string mine = componentName("parse_", st.Name);
  for (const auto& o : others) {
    // The same name is not a clash: it is the entry being replaced, or a built-in that a custom
    // one covers.
    if (o.Name != st.Name && componentName("parse_", o.Name) == mine) {
      return base::Failf("sourcetypes {} and {} both make the Vector component {}; rename one of them",
                         o.Name, st.Name, mine);
    }
  }
  return base::kOk;
}

}  // namespace

// Does not take ownership of state, which must outlive this object. With a null state, State opens
// the directory on first use.
Store::Store(state::Store* state, std::string dir) : Dir(std::move(dir)), state_(state) {}

base::Result<std::unique_ptr<Store>> NewStore(const std::string& dir) {
  auto files = state::OpenFiles(dir);
  if (!files) return base::Wrap(files.error(), "creating data dir");
  auto store = std::make_unique<Store>(files->get(), dir);
  // The store already holds the raw pointer. Moving the owning pointer in does not move the object
  // it points to, so state_ stays valid and now lives as long as the store.
  store->owned_ = std::move(*files);
  return store;
}

std::unique_ptr<Store> NewStoreOn(state::Store* state, const std::string& dir) {
  return std::make_unique<Store>(state, dir);
}

base::Result<state::Store*> Store::State() {
  if (state_) return state_;
  // Opens the directory at most once, even when several threads arrive together. A failure is
  // recorded rather than thrown, so call_once counts it as done and later calls return the same
  // error without trying again.
  std::call_once(open_once_, [&] {
    auto files = state::OpenFiles(Dir);
    if (!files) {
      open_failed_ = true;
      return;
    }
    owned_ = std::move(*files);
  });
  if (open_failed_ || !owned_) return base::Failf("the data directory {} cannot be opened", Dir);
  return owned_.get();
}

// Opens secrets in place and skips values that are not sealed, so a list that mixes both is fine.
// On an error part of the list may already be opened; the callers here give it up then. The
// purpose passed for each kind of secret must be the one SealedDocument seals with.
base::Status Store::Open(std::vector<ingest::Input>& inputs) const {
  for (auto& in : inputs) {
    for (auto& [name, value] : in.Secrets) {
      if (!secrets::IsSealed(value)) continue;
      auto plain = Key.Open(kConnectorPurpose, value);
      if (!plain) return base::Wrapf(plain.error(), "{}: input {}, secret {}", kInputsDoc, in.ID, name);
      value = std::move(*plain);
    }
    for (auto& t : in.Tokens) {
      if (!secrets::IsSealed(t.Secret)) continue;
      auto plain = Key.Open(kTokenPurpose, t.Secret);
      if (!plain) {
        return base::Wrapf(plain.error(), "{}: input {}, token {}", kInputsDoc, in.ID, t.Name);
      }
      t.Secret = std::move(*plain);
    }
  }
  return base::kOk;
}

base::Result<std::vector<Input>> InputsSealed(Store& store) {
  state::Store* st = ORV_TRY(store.State());
  std::vector<ingest::Input> inputs;
  auto doc = st->Read(kInputsDoc);
  // A document that does not exist yet means no inputs; any other read error is passed on.
  if (!doc && !Is(doc.error(), state::kErrNoSuchDocument)) return base::Fail(doc.error());
  if (doc) ORV_CHECK(DecodeInputs(std::move(doc->data), &inputs));
  for (auto& in : inputs) in.normalizeTokens();
  SortInputs(inputs);
  return inputs;
}

base::Result<std::vector<Input>> Store::Inputs() {
  auto inputs = ORV_TRY(InputsSealed(*this));
  ORV_CHECK(Open(inputs));
  return inputs;
}

base::Result<Input> Store::Input(std::string_view id) {
  // Opens the secrets of every input, so one that cannot be opened fails the lookup of any other
  // input as well.
  auto inputs = ORV_TRY(Inputs());
  for (auto& in : inputs) {
    // The element belongs to a local vector and is named through a reference, so without std::move
    // it would be copied.
    if (in.ID == id) return std::move(in);
  }
  return base::Failf("no input named {}", base::Quote(id));
}

base::Result<std::vector<Sourcetype>> Store::Sourcetypes() {
  state::Store* st = ORV_TRY(State());
  std::vector<ingest::Sourcetype> custom;
  ORV_CHECK(state::Get(*st, kSourcetypesDoc, &custom));
  return Overlay(custom);
}

base::Result<Sourcetype> Store::Sourcetype(std::string_view name) {
  auto list = ORV_TRY(Sourcetypes());
  for (auto& s : list) {
    if (s.Name == name) return std::move(s);
  }
  return base::Failf("no sourcetype named {}", base::Quote(name));
}

base::Result<std::string> Store::SealedDocument(std::vector<ingest::Input>& inputs) const {
  // Validation covers the whole list and comes before any sealing, so one bad input stops the
  // write of all.
  ORV_CHECK(ValidateAll(inputs));
  SortInputs(inputs);
  std::vector<ingest::Input> sealed;
  sealed.reserve(inputs.size());
  for (const auto& in : inputs) {
    // Seals a copy, so the caller's list is sorted but keeps its values as they were.
    ingest::Input copy = in;
    copy.normalizeTokens();
    for (auto& [name, value] : copy.Secrets) {
      auto s = Key.Seal(kConnectorPurpose, value);
      if (!s) return base::Wrapf(s.error(), "input {}, secret {}", in.ID, name);
      value = std::move(*s);
    }
    for (auto& t : copy.Tokens) {
      auto s = Key.Seal(kTokenPurpose, t.Secret);
      if (!s) return base::Wrapf(s.error(), "input {}, token {}", in.ID, t.Name);
      t.Secret = std::move(*s);
    }
    sealed.push_back(std::move(copy));
  }
  return state::Marshal(sealed);
}

// open: decode with secrets opened (the change sees clear values); else the
// change sees the list as stored, normalised.
base::Status Store::UpdateInputs(
    const std::function<base::Status(std::vector<ingest::Input>&)>& change, bool open) {
  state::Store* st = ORV_TRY(State());
  // Held from reading the document to writing it, so two changes through this Store cannot
  // overwrite each other.
  std::lock_guard lock(writers_);
  // The function given to state::Update can run more than once, so it decodes afresh from current
  // on each run, and change must give the same result when repeated.
  return state::Update(*st, kInputsDoc,
                       [&](const std::optional<std::string>& current)
                           -> base::Result<std::optional<std::string>> {
                         std::vector<ingest::Input> inputs;
                         ORV_CHECK(DecodeInputs(current, &inputs));
                         for (auto& in : inputs) in.normalizeTokens();
                         // Open looks at Tokens and not at the single Token field, so normalising
                         // comes first.
                         if (open) ORV_CHECK(Open(inputs));
                         if (auto c = change(inputs); !c) {
                           // Not a failure: the change asks for no edit, so the current text goes
                           // back as it is, neither validated nor sealed again. Other errors
                           // abandon the write.
                           if (Is(c.error(), state::kErrUnchanged)) return current;
                           return base::Fail(std::move(c).error());
                         }
                         return ORV_TRY(SealedDocument(inputs));
                       });
}

base::Status Store::AddInput(ingest::Input in) {
  return UpdateInputs(
      [&](std::vector<ingest::Input>& inputs) -> base::Status {
        for (const auto& o : inputs) {
          if (o.ID == in.ID) return base::Failf("an input named {} already exists", base::Quote(in.ID));
        }
        // Copied rather than moved, as a second run would otherwise add an emptied input.
        inputs.push_back(in);
        return base::kOk;
      },
      true);
}

base::Status Store::UpdateInput(ingest::Input in) {
  return UpdateInputs(
      [&](std::vector<ingest::Input>& inputs) -> base::Status {
        bool found = false;
        for (auto& o : inputs) {
          if (o.ID == in.ID) {
            // Replaces the whole entry. Nothing is merged from the stored one, so its secrets and
            // tokens must be in the new value.
            o = in;
            found = true;
          }
        }
        if (!found) return base::Failf("no input named {}", base::Quote(in.ID));
        return base::kOk;
      },
      true);
}

base::Status Store::RemoveInput(std::string_view id) {
  return UpdateInputs(
      [&](std::vector<ingest::Input>& inputs) -> base::Status {
        auto n = std::erase_if(inputs, [&](const ingest::Input& o) { return o.ID == id; });
        // Removing nothing is an error, which also stops the document from being written.
        if (n == 0) return base::Failf("no input named {}", base::Quote(id));
        return base::kOk;
      },
      true);
}

base::Result<HECToken> Store::ResetTokens(std::string_view id) {
  // Drawn once: whichever try lands, the secret shown is the one stored.
  HECToken fresh{.Name = "default", .Enabled = true, .Secret = NewToken(), .Created = TokenNow()};
  // Works on the list as stored, so the secrets of the other inputs are not opened for the change.
  ORV_CHECK(UpdateInputs(
      [&](std::vector<ingest::Input>& inputs) -> base::Status {
        ingest::Input* target = nullptr;
        for (auto& o : inputs) {
          if (o.ID == id) target = &o;
        }
        if (!target) return base::Failf("no input {}", id);
        if (target->Type != "hec") return base::Failf("input {} is not a HEC input", id);
        // The new token replaces the whole list, so earlier tokens of this input are gone. Token
        // is cleared so that an old single token does not remain beside it.
        target->Tokens = {fresh};
        target->Token.clear();
        return base::kOk;
      },
      false));
  // Still the clear secret, because sealing worked on copies.
  return fresh;
}

base::Result<int> Store::EncryptSecrets() {
  // Without a key nothing can be sealed, so the document is not even read.
  if (!Key.present()) return 0;
  int count = 0;
  ORV_CHECK(UpdateInputs(
      [&](std::vector<ingest::Input>& inputs) -> base::Status {
        // Counted before Open, after which the sealed secrets would look clear too. Assigned and
        // not added, so a repeated run does not count twice.
        count = ClearSecretInputs(inputs);
        // Runs even when the count is 0, so a sealed secret that this key cannot open is still
        // reported.
        ORV_CHECK(Open(inputs));
        if (count == 0) return base::Fail(state::kErrUnchanged);
        return base::kOk;
      },
      false));
  return count;
}

base::Status Store::ReplaceInputs(std::vector<ingest::Input> given) {
  for (auto& in : given) in.normalizeTokens();
  return UpdateInputs(
      [&](std::vector<ingest::Input>& inputs) -> base::Status {
        // Copied, since the change may run again. The old list is dropped, yet it must still
        // decode for the replacement to go through.
        inputs = given;
        return base::kOk;
      },
      false);
}

base::Status Store::UpdateSourcetypes(
    const std::function<base::Status(std::vector<ingest::Sourcetype>&)>& change) {
  state::Store* st = ORV_TRY(State());
  std::lock_guard lock(writers_);
  return state::Update(*st, kSourcetypesDoc,
                       [&](const std::optional<std::string>& current)
                           -> base::Result<std::optional<std::string>> {
                         std::vector<ingest::Sourcetype> list;
                         // The change sees only the custom sourcetypes, not the built-ins.
                         ORV_CHECK(DecodeDocument(kSourcetypesDoc, current, &list));
                         ORV_CHECK(change(list));
                         SortSourcetypes(list);
                         return ORV_TRY(state::Marshal(list));
                       });
}

base::Status Store::SaveSourcetype(ingest::Sourcetype st) {
  // A null check becomes an empty std::function, which the other method skips.
  return SaveSourcetypeIf(std::move(st), nullptr);
}

base::Status Store::SaveSourcetypeIf(
    ingest::Sourcetype st,
    const std::function<base::Status(const std::vector<ingest::Sourcetype>& all)>& check) {
  ORV_CHECK(st.Validate());
  // Built-ins do not depend on the document, so this check needs no lock. The one against custom
  // sourcetypes has to run inside the change, on the list about to be written.
  ORV_CHECK(CheckComponent(st, Builtins()));
  return UpdateSourcetypes([&](std::vector<ingest::Sourcetype>& list) -> base::Status {
    // The check sees built-in and custom sourcetypes together, before st is put in.
    if (check) ORV_CHECK(check(Overlay(list)));
    ORV_CHECK(CheckComponent(st, list));
    bool replaced = false;
    for (auto& s : list) {
      if (s.Name == st.Name) {
        s = st;
        replaced = true;
      }
    }
    if (!replaced) list.push_back(st);
    return base::kOk;
  });
}

base::Status Store::RemoveSourcetype(std::string_view name) {
  return UpdateSourcetypes([&](std::vector<ingest::Sourcetype>& list) -> base::Status {
    // Only custom entries can be removed. If the name also belongs to a built-in, that built-in
    // shows again afterwards.
    auto n = std::erase_if(list, [&](const ingest::Sourcetype& s) { return s.Name == name; });
    if (n == 0) return base::Failf("no custom sourcetype named {}", base::Quote(name));
    return base::kOk;
  });
}

base::Status Store::ReplaceSourcetypes(std::vector<ingest::Sourcetype> given) {
  // The keys are views of names inside given, so the map must not be used once given is sorted
  // below.
  std::map<std::string_view, int> seen;
  auto builtins = Builtins();
  for (const auto& s : given) ORV_CHECK(s.Validate());
  for (size_t i = 0; i < given.size(); ++i) {
    const auto& s = given[i];
    // The old count is compared: 0 for the first sighting, 1 for the second, which fails.
    if (seen[s.Name]++ > 0) return base::Failf("sourcetype {} twice", base::Quote(s.Name));
    ORV_CHECK(CheckComponent(s, builtins));
    // Each one is compared with those before it, so each pair is checked once: the third with the
    // first and second.
    ORV_CHECK(CheckComponent(s, {given.begin(), given.begin() + static_cast<ptrdiff_t>(i)}));
  }
  SortSourcetypes(given);
  return UpdateSourcetypes([&](std::vector<ingest::Sourcetype>& list) -> base::Status {
    list = given;
    return base::kOk;
  });
}

}  // namespace orvanel::ingest
