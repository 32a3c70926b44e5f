/*
 * Applies edits to inbox items and tells people about them. Store::Change normalises the request
 * with Check, runs apply on the item inside update, and passes the resulting activity entries to
 * noticesFor once the write has succeeded. Those entries tie the steps together: an empty list
 * means there is nothing to write or announce. Check has to come before apply, which compares
 * values as they are and would take " foo" for a tag other than "foo".
 */
#include "internal/inbox/change.h"

#include <algorithm>

#include <absl/time/clock.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/unicode.h"
#include "internal/inbox/store.h"
#include "internal/state/store.h"

namespace orvanel::inbox {

namespace {

// Only ASCII passes, so 40 bytes are also 40 characters. The first character must be a letter or
// digit: "a:b" is valid, ":b" is not.
bool validTag(std::string_view t) {
  if (t.empty() || t.size() > 40) return false;
  auto lowerDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lowerDigit(t[0])) return false;
  for (char c : t.substr(1)) {
    if (!lowerDigit(c) && c != '_' && c != '.' && c != ':' && c != '-') return false;
  }
  return true;
}

}  // namespace

// Keeps the order of first appearance and skips blank tags, so {" Foo", "foo", ""} becomes
// {"foo"}. The caller's list is replaced only at the end and stays as it was on an error. Sorting
// and the limit on the number of tags are left to apply.
base::Status normaliseTags(std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const std::string& raw : tags) {
    std::string t(base::TrimSpace(raw));
    for (char& c : t) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (t.empty()) continue;
    if (!validTag(t)) {
      return base::Fail(
          Invalidf("tag {}: lower-case letters, digits and _ . : -, up to 40", base::Quote(t)));
    }
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  }
  tags = std::move(out);
  return base::kOk;
}

namespace {

template <size_t N>
std::string joined(const std::array<std::string_view, N>& list) {
  return fmt::format("{}", fmt::join(list, ", "));
}

// Valid tags hold no spaces, so the joined text stays unambiguous.
std::string joinTags(const std::vector<std::string>& tags) {
  return fmt::format("{}", fmt::join(tags, " "));
}

}  // namespace

std::string joinedList(std::span<const std::string_view> list) {
  return fmt::format("{}", fmt::join(list, ", "));
}

// Rewrites the change in place as well as checking it. After an error, some members may already be
// normalised.
base::Status Change::Check() {
  if (Status && std::find(Statuses.begin(), Statuses.end(), *Status) == Statuses.end()) {
    return base::Fail(Invalidf("status {}: one of {}", base::Quote(*Status), joined(Statuses)));
  }
  if (Severity && std::find(Severities.begin(), Severities.end(), *Severity) == Severities.end()) {
    return base::Fail(
        Invalidf("severity {}: one of {}", base::Quote(*Severity), joined(Severities)));
  }
  if (Resolution) {
    *Resolution = std::string(base::TrimSpace(*Resolution));
    if (Resolution->size() > kMaxResolution) {
      return base::Fail(
          Invalidf("the resolution note is longer than {} characters", kMaxResolution));
    }
  }
  if (Comment.size() > kMaxComment) {
    return base::Fail(Invalidf("the comment is longer than {} characters", kMaxComment));
  }
  Comment = std::string(base::TrimSpace(Comment));
  if (Tags) ORV_CHECK(normaliseTags(*Tags));
  ORV_CHECK(normaliseTags(AddTags));
  // Removals are normalised too, so that "Foo" removes the stored "foo"; an invalid tag here also
  // refuses the change.
  ORV_CHECK(normaliseTags(RemoveTags));
  if (Assignee) *Assignee = std::string(base::TrimSpace(*Assignee));
  return base::kOk;
}

// Looks at the request alone, not at an item. A member that is present but empty still counts,
// since an empty assignee takes the assignee off. The comment is trimmed here so that the answer
// also holds before Check.
bool Change::Empty() const {
  return !Status && !Resolution && !Assignee && !Severity && !Tags && AddTags.empty() &&
         RemoveTags.empty() && !SnoozeUntil && base::TrimSpace(Comment).empty();
}

// Compares each requested value with the item and records an entry where they differ. If nothing
// differs, the item is left untouched, timestamps included, and the returned list is empty.
std::vector<Activity> apply(Item& it, std::string_view actor, base::Time now, const Change& c) {
  std::vector<Activity> added;
  auto entry = [&](std::string kind, std::string from, std::string to, std::string text = {}) {
    added.push_back(Activity{.At = now, .By = std::string(actor), .Kind = std::move(kind),
                             .From = std::move(from), .To = std::move(to),
                             .Text = std::move(text)});
  };
  if (c.Assignee && *c.Assignee != it.Assignee) {
    entry("assign", it.Assignee, *c.Assignee);
    it.Assignee = *c.Assignee;
  }
  if (c.Severity && *c.Severity != it.Severity) {
    entry("severity", it.Severity, *c.Severity);
    it.Severity = *c.Severity;
  }
  if (c.Status && *c.Status != it.Status) {
    std::string note = Closed(*c.Status) && c.Resolution ? *c.Resolution : std::string();
    entry("status", it.Status, *c.Status, note);
    it.Status = *c.Status;
    if (Closed(it.Status)) {
      it.ResolvedAt = now;
      it.ResolvedBy = std::string(actor);
      it.SnoozedUntil.reset();
    } else {
      it.ResolvedAt.reset();
      it.ResolvedBy.clear();
    }
  }
  if (c.Resolution && *c.Resolution != it.Resolution) {
    // A status entry, if there is one, is still the last added at this point, and when closing it
    // already carries the note. Moving another step in between would break this test.
    if (added.empty() || added.back().Kind != "status") entry("resolution", "", "", *c.Resolution);
    it.Resolution = *c.Resolution;
  }
  {
    // Replacement comes first, then additions, then removals, so a tag both added and removed ends
    // up absent. With tags a and b, adding c and removing a records "a b" to "b c".
    std::vector<std::string> tags = c.Tags ? *c.Tags : it.Tags;
    for (const std::string& t : c.AddTags) {
      if (std::find(tags.begin(), tags.end(), t) == tags.end()) tags.push_back(t);
    }
    std::erase_if(tags, [&](const std::string& t) {
      return std::find(c.RemoveTags.begin(), c.RemoveTags.end(), t) != c.RemoveTags.end();
    });
    // Cut before sorting, so it is the tags added last that fall off, not the last in the
    // alphabet.
    if (tags.size() > kMaxTags) tags.resize(kMaxTags);
    std::sort(tags.begin(), tags.end());
    if (tags != it.Tags && !(tags.empty() && it.Tags.empty())) {
      entry("tags", joinTags(it.Tags), joinTags(tags));
      it.Tags = std::move(tags);
    }
  }
  if (c.SnoozeUntil) {
    // Fractions of a second are dropped before the comparison: 10.9 s becomes 10 s and is already
    // past at 10.4 s. A past time lifts an existing snooze, and does nothing if there is none.
    std::optional<base::Time> until =
        absl::FromUnixSeconds(absl::ToUnixSeconds(*c.SnoozeUntil));
    if (*until < now) until.reset();
    if (until != it.SnoozedUntil) {
      entry("snooze", "", until ? base::FormatRFC3339(*until) : std::string());
      it.SnoozedUntil = until;
    }
  }
  if (!c.Comment.empty()) {
    entry("comment", "", "", c.Comment);
    added.back().Mentions = Mentions(c.Comment);
  }
  if (!added.empty()) {
    // The first change by a named actor acknowledges the item, and later ones keep that mark. An
    // empty actor updates the item without acknowledging it.
    if (!it.AckAt && !actor.empty()) {
      it.AckAt = now;
      it.AckBy = std::string(actor);
    }
    it.UpdatedAt = now;
    it.UpdatedBy = std::string(actor);
    it.Activity.insert(it.Activity.end(), added.begin(), added.end());
  }
  return added;
}

// Runs apply on a copy, so the answer follows the same rules as a real change. The activity can be
// dropped because apply only appends to it. The change should have passed Check.
bool WouldChange(const Item& it, std::string_view actor, const Change& c) {
  Item copy = it.Summary();
  copy.Activity.clear();
  absl::Time now = absl::FromUnixMillis(absl::ToUnixMillis(absl::Now()));
  return !apply(copy, actor, now, c).empty();
}

// The character before @ must not be one that names may contain, so "a@b" mentions nobody. Names
// come back once each, in order of appearance.
std::vector<std::string> Mentions(std::string_view text) {
  static const re2::RE2 re(R"((?:^|[^A-Za-z0-9._-])@([a-z0-9][a-z0-9._-]{0,63}))");
  std::vector<std::string> out;
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  // Matching against the whole text keeps ^ at its start only.
  while (pos <= text.size() &&
         re.Match(whole, pos, text.size(), re2::RE2::UNANCHORED, groups, 2)) {
    // Dots are allowed inside names, but trailing ones are stripped: "@bob." gives "bob".
    std::string name(groups[1].data(), groups[1].size());
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    // The match includes the character before @ but stops at the end of the name, so the space in
    // "@ann @bob" is still available to begin the second match.
    size_t end = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
    pos = end > pos ? end : pos + 1;
  }
  return out;
}

std::string itemTitle(const Item& it) {
  std::string t = fmt::format("#{} {}", it.ID, it.RuleTitle);
  if (!it.EntityLabel.empty()) t += " (" + it.EntityLabel + ")";
  return t;
}

std::string StatusText(std::string_view status) {
  if (status == "in_progress") return "in progress";
  if (status == "false_positive") return "false positive";
  return std::string(status);
}

// "role:soc" becomes "the soc team"; other assignees are returned unchanged.
std::string assigneeText(std::string_view assignee) {
  if (assignee.starts_with("role:")) return fmt::format("the {} team", assignee.substr(5));
  return std::string(assignee);
}

// Counts code points, not bytes, so a multi-byte character is never split. Text of exactly n
// characters is returned whole; the ellipsis comes on top of n. Stepping by at least one byte
// keeps the loop moving.
std::string clip(std::string_view text, size_t n) {
  size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    size_t w = 0;
    base::DecodeRune(text.substr(i), &w);
    i += w ? w : 1;
    ++count;
  }
  if (i >= text.size()) return std::string(text);
  return std::string(text.substr(0, i)) + "…";
}

base::Result<std::pair<Item, std::vector<Activity>>> Store::Change(int64_t id,
                                                                   std::string_view actor,
                                                                   inbox::Change c) {
  ORV_CHECK(c.Check());
  inbox::Item before;
  std::vector<Activity> entries;
  auto after = update(id, [&](inbox::Item& it) -> base::Status {
    // Both captured variables are assigned afresh, so if update runs the function again, only the
    // last run counts.
    before = it;
    before.Activity.clear();
    entries = apply(it, actor, now(), c);
    if (entries.empty()) return base::Fail(state::kErrUnchanged);
    return base::kOk;
  });
  if (!after) {
    if (!after.error().Is(state::kErrUnchanged)) return base::Fail(std::move(after).error());
    // An unchanged item is no failure to the caller: the current item is read and returned with no
    // entries, and no notice is sent.
    auto cur = Item(id);
    if (!cur) return base::Fail(std::move(cur).error());
    return std::pair{std::move(*cur), std::vector<Activity>{}};
  }
  noticesFor(entries, actor, before, *after);
  if (Changed) Changed(*after, entries);
  return std::pair{std::move(*after), std::move(entries)};
}

// Sends each recipient at most one notice, and none to the actor, who starts on the told list. The
// order of the loops sets the priority: someone both assigned and mentioned hears only of the
// assignment.
void Store::noticesFor(const std::vector<Activity>& entries, std::string_view actor,
                       const inbox::Item& before, const inbox::Item& after) {
  if (!Notify) return;
  std::vector<std::string> told = {std::string(actor)};
  base::Time at = now();
  auto tell = [&](const std::string& to, std::string kind, std::string text) {
    if (to.empty() || std::find(told.begin(), told.end(), to) != told.end()) return;
    // Skip receives the list as it stood before this recipient is added.
    Notice n{.To = to, .At = at, .By = std::string(actor), .Kind = std::move(kind),
             .Item = after.ID, .Title = itemTitle(after), .Text = std::move(text),
             .Severity = after.Severity, .Skip = told};
    told.push_back(to);
    Notify(n);
  };
  for (const Activity& e : entries) {
    if (e.Kind == "assign" && !e.To.empty()) {
      tell(e.To, "assigned", fmt::format("{} assigned it to {}", actor, assigneeText(e.To)));
    }
  }
  for (const Activity& e : entries) {
    for (const std::string& name : e.Mentions) {
      tell(name, "mention", fmt::format("{} mentioned you: {}", actor, clip(e.Text, 200)));
    }
  }
  // The previous assignee comes first: when an item passes from bob to carol with a new status,
  // carol gets the assignment and bob the status. If nobody held it before, the new assignee is
  // chosen but has usually been told already.
  const std::string& owner = before.Assignee.empty() ? after.Assignee : before.Assignee;
  for (const Activity& e : entries) {
    if (e.Kind == "status") {
      tell(owner, "status", fmt::format("{} set it to {}", actor, StatusText(e.To)));
    } else if (e.Kind == "comment") {
      tell(owner, "comment", fmt::format("{}: {}", actor, clip(e.Text, 200)));
    }
  }
}

}  // namespace orvanel::inbox
