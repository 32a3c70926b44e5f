/*
 * Turns one Message into the JSON body that a destination takes: Slack blocks, a Teams Adaptive
 * Card, a PagerDuty event or a generic chat body. Payload picks the builder from the destination's
 * type, and Body encodes the result as text. The builders hold no state; each reads the Message,
 * escapes event text for its own markup and cuts long parts to size. The message's kind steers
 * them: in the chat bodies ack, notice and resolve get a short form, and resolve and ack leave out
 * the mention.
 */
#include "internal/destinations/payloads.h"

#include <absl/time/time.h>
#include <fmt/format.h>

#include "internal/base/unicode.h"
#include "internal/destinations/addresses.h"

namespace orvanel::destinations {

namespace {

using Obj = json::Value::Object;
using Arr = json::Value::Array;
using M = json::Value::Member;

// Objects and lists built by moving their parts in: an initializer list
// would copy every nested value once per level.
template <typename... Ms>
json::Value obj(Ms&&... ms) {
  Obj o;
  // The size is known from the argument count, so the pushes never reallocate. The fold runs left
  // to right, which keeps the members in the order written at the call.
  o.reserve(sizeof...(ms));
  (o.push_back(std::forward<Ms>(ms)), ...);
  return json::Value(std::move(o));
}
template <typename... Vs>
json::Value arr(Vs&&... vs) {
  // Each part is wrapped and pushed on its own, so arr(x) with x a list gives a list holding that
  // list, not a copy of x.
  Arr a;
  a.reserve(sizeof...(vs));
  (a.push_back(json::Value(std::forward<Vs>(vs))), ...);
  return json::Value(std::move(a));
}

// Kinds not named here, such as "firing", "repeat" and "test", get the full form. A notice is
// short but still calls people out, so the two predicates are not opposites.
bool shortKind(std::string_view kind) { return kind == "ack" || kind == "notice" || kind == "resolve"; }
// Written as an exclusion: a new kind would carry the mention unless it is added here.
bool callsOut(std::string_view kind) { return kind != "resolve" && kind != "ack"; }

std::string joinTags(const std::vector<std::string>& tags) {
  std::string out;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i) out += ' ';
    out += tags[i];
  }
  return out;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, because an empty one matches everywhere
// and the loop would not end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// ---- Slack ----

json::Value mrkdwn(std::string text) { return obj(M{"type", "mrkdwn"}, M{"text", std::move(text)}); }
json::Value plain(std::string text) { return obj(M{"type", "plain_text"}, M{"text", std::move(text)}, M{"emoji", false}); }
json::Value section(std::string text) { return obj(M{"type", "section"}, M{"text", mrkdwn(std::move(text))}); }
// The id must differ between buttons of one block, as Slack tells them apart by it.
json::Value button(std::string text, std::string url, std::string_view id) {
  return obj(M{"type", "button"}, M{"text", plain(std::move(text))}, M{"url", std::move(url)}, M{"action_id", id});
}

// Puts everything into a single section. The note is cut first, so a long one cannot push out the
// items below it by itself; the last cut then bounds the whole, since escaping can lengthen a text
// ("&" becomes five characters). Slack takes at most 3000 characters in a section's text.
json::Value slackShort(const Message& m) {
  std::string text = "*" + slackEscape(m.Headline()) + "*";
  if (!m.By.empty()) text += " by " + slackEscape(m.By);
  if (!m.Note.empty()) text += "\n>" + slackEscape(clip(m.Note, 1500));
  if (!m.Items.empty()) text += "\n" + slackItems(m.Items);
  return arr(section(clip(text, 2900)));
}

json::Value slackFull(const Message& m) {
  Arr blocks;
  // Slack refuses a header of more than 150 characters.
  blocks.push_back(obj(M{"type", "header"}, M{"text", plain(clip(m.Headline(), 150))}));

  Arr fields;
  fields.push_back(mrkdwn("*Severity*\n" + sevWord(m.Severity)));
  fields.push_back(mrkdwn(fmt::format("*Results*\n{}", m.Count)));
  // One place for the origin: a detection's name takes it, and the alert's name with its link
  // appears only without one.
  if (!m.Detection.empty()) {
    fields.push_back(mrkdwn("*Detection*\n" + slackEscape(clip(m.Detection, 200))));
  } else if (!m.Alert.empty()) {
    fields.push_back(mrkdwn("*Alert*\n" + slackLink(m.Page, m.Alert)));
  }
  // A single item's label stands in for a missing group. With several items no one label speaks
  // for the whole message, so nothing is shown; the inbox block lists them instead.
  if (!m.Group.empty()) {
    fields.push_back(mrkdwn("*For*\n" + slackEscape(clip(m.Group, 300))));
  } else if (m.Items.size() == 1 && !m.Items[0].Label.empty()) {
    fields.push_back(mrkdwn("*Entity*\n" + slackEscape(clip(m.Items[0].Label, 300))));
  }
  if (!m.Health.empty()) fields.push_back(mrkdwn("*Health check*\n" + slackEscape(m.Health)));
  // A section needs a text or fields. The severity and result fields are always there, so the text
  // can be left out when detail() has nothing to add.
  json::Value main = obj(M{"type", "section"});
  if (std::string d = m.detail(); !d.empty()) main.Set("text", mrkdwn(slackEscape(clip(d, 2900))));
  main.Set("fields", std::move(fields));
  blocks.push_back(std::move(main));

  if (!m.Items.empty()) blocks.push_back(section(clip("*In the alert inbox*\n" + slackItems(m.Items), 2900)));

  if (!m.Fields.empty()) {
    Arr tops;
    // Slack allows ten fields in a section and 2000 characters in each, hence the stop at ten and
    // the cut just below.
    for (size_t i = 0; i < m.Fields.size() && i < 10; ++i) {
      const auto& f = m.Fields[i];
      tops.push_back(mrkdwn(clip("*" + slackEscape(f.Field) + "*\n" + slackEscape(topText(f)), 1900)));
    }
    blocks.push_back(obj(M{"type", "section"}, M{"fields", std::move(tops)}));
  }

  // An empty table means no rows or no columns, and then the block is dropped. Three backticks
  // inside a value would close the code block early, so they become quotes first. With 5 rows of
  // 12 results the heading reads "The first 5 of 12 results".
  if (std::string table = rowsTable(m.Columns, m.Rows, 2800); !table.empty()) {
    blocks.push_back(section(fmt::format("*The first {} of {}*\n```{}```", m.Rows.size(), resultsWord(m.Count),
                                         slackEscape(replaceAll(std::move(table), "```", "'''")))));
  }

  Arr buttons;
  // Only the first item gets a button. With several items its label names the number, as in "Open
  // #4", so it is clear which one opens.
  if (!m.Items.empty() && !m.Items[0].Link.empty()) {
    std::string label = m.Items.size() == 1 ? "Open the item" : fmt::format("Open #{}", m.Items[0].ID);
    json::Value b = button(std::move(label), m.Items[0].Link, "open-item");
    b.Set("style", "primary");
    buttons.push_back(std::move(b));
  }
  if (!m.Page.empty()) buttons.push_back(button("Open the alert", m.Page, "open-alert"));
  // Slack limits a button's URL to 3000 characters. A longer search is left out, not cut, because
  // a shortened URL would open something else.
  if (!m.Search.empty() && m.Search.size() <= 3000) buttons.push_back(button("Search", m.Search, "open-search"));
  if (!buttons.empty()) blocks.push_back(obj(M{"type", "actions"}, M{"elements", std::move(buttons)}));

  std::string context = m.Host.empty() ? "Orvanel" : "Orvanel on " + slackEscape(m.Host);
  context += " · " + utcMinute(m.At);
  if (!m.Attack.empty()) context += " · " + slackEscape(clip(joinTags(m.Attack), 300));
  // The test notice goes in front of the context, where the cut below cannot reach it.
  if (m.Kind == "test") {
    context = "A test message: nothing fired. " + context;
    if (!m.By.empty()) context += " · sent by " + slackEscape(m.By);
  }
  blocks.push_back(obj(M{"type", "context"}, M{"elements", arr(mrkdwn(clip(context, 2900)))}));
  return blocks;
}

// ---- Teams ----

json::Value textBlock(std::string text, Obj extra = {}) {
  // The extra members are appended without a check for repeats, so callers must not pass "type",
  // "text" or "wrap" again. Without "wrap" a card shows the text on one line and cuts off the
  // rest.
  Obj o;
  o.reserve(3 + extra.size());
  o.emplace_back("type", "TextBlock");
  o.emplace_back("text", std::move(text));
  o.emplace_back("wrap", true);
  for (auto& member : extra) o.push_back(std::move(member));
  return json::Value(std::move(o));
}
json::Value fact(std::string title, std::string value) {
  return obj(M{"title", std::move(title)}, M{"value", std::move(value)});
}

// The container's style and the text's colour are separate names in Adaptive Cards: "emphasis"
// exists only as a style, so its text colour is "default".
struct TeamsStyle {
  std::string style;
  std::string color;
};
TeamsStyle teamsStyle(const Message& m) {
  // Tested before the severity, so a resolved critical alert shows as good and not in the colour
  // of its severity.
  if (m.Kind == "resolve") return {"good", "good"};
  if (m.Severity == "critical" || m.Severity == "high") return {"attention", "attention"};
  if (m.Severity == "medium") return {"warning", "warning"};
  if (m.Severity == "low") return {"accent", "accent"};
  return {"emphasis", "default"};
}

// Only a test shows both its kind and its severity, as in "TEST · HIGH". Firings and repeats show
// the severity alone, which is "MEDIUM" when none is set.
std::string teamsLabel(const Message& m) {
  std::string sev = base::ToUpper(sevWord(m.Severity));
  if (m.Kind == "ack") return "ACKNOWLEDGED";
  if (m.Kind == "test") return "TEST · " + sev;
  if (m.Kind == "notice") return "ALERT INBOX";
  if (m.Kind == "resolve") return "RESOLVED";
  return sev;
}

// Header and rows all walk the message's columns in the same order, so every row has as many cells
// as there are column definitions. The equal width of 1 shares the space evenly.
json::Value teamsTable(const Message& m) {
  Arr columns, rows;
  Arr header;
  for (const auto& c : m.Columns) {
    columns.push_back(obj(M{"width", 1}));
    header.push_back(
        obj(M{"type", "TableCell"}, M{"items", arr(textBlock(markdownEscape(c), {{"weight", "Bolder"}}))}));
  }
  rows.push_back(obj(M{"type", "TableRow"}, M{"cells", std::move(header)}));
  for (const auto& row : m.Rows) {
    Arr cells;
    for (const auto& c : m.Columns) {
      // A row may lack a column. It still gets a cell, an empty one, or the values after it would
      // move under the wrong header.
      auto it = row.find(c);
      std::string text = markdownEscape(cell(it == row.end() ? nullptr : &it->second));
      cells.push_back(obj(M{"type", "TableCell"},
                          M{"items", arr(textBlock(std::move(text), {{"fontType", "Monospace"}, {"size", "Small"}}))}));
    }
    rows.push_back(obj(M{"type", "TableRow"}, M{"cells", std::move(cells)}));
  }
  return obj(M{"type", "Table"},          M{"columns", std::move(columns)}, M{"rows", std::move(rows)},
             M{"firstRowAsHeader", true}, M{"showGridLines", true},          M{"gridStyle", "default"});
}

// ---- chat ----

std::string caseName(int64_t n) { return fmt::format("C-{}", n); }

}  // namespace

// In Slack's link form "|" parts the URL from the label, so a label "a|b" is written "a/b".
// Without a URL the escaped text is returned alone and keeps its bars.
std::string slackLink(std::string_view url, std::string_view text) {
  if (url.empty()) return slackEscape(text);
  std::string t = slackEscape(text);
  std::replace(t.begin(), t.end(), '|', '/');
  return fmt::format("<{}|{}>", url, t);
}

// One line per item, five at most, then the number left over: seven items end in "and 2 more". A
// new item 4 labelled "bob" in case 2, without links, reads "#4 bob (new) in case C-2". A case
// number of 0 means no case.
std::string slackItems(const std::vector<saved::ItemRef>& items) {
  std::string out;
  for (size_t i = 0; i < items.size() && i < 5; ++i) {
    const auto& it = items[i];
    if (i) out += '\n';
    out += slackLink(it.Link, itemName(it));
    if (it.New) out += " (new)";
    if (it.Case > 0) out += " in " + slackLink(it.CaseLink, "case " + caseName(it.Case));
  }
  if (items.size() > 5) out += fmt::format("\nand {} more", items.size() - 5);
  return out;
}

json::Value SlackPayload(const Message& m) {
  std::string color(m.Kind == "resolve" ? kResolvedColor : severityColor(m.Severity));
  std::string summary = m.Summary();
  std::string text = slackEscape(summary);
  // The mention is already in Slack's syntax and is joined after the escaping, which would turn
  // "<!here>" into plain letters. Standing first, it also survives the cut at the end.
  if (std::string mention = SlackMention(m.Mention); !mention.empty() && callsOut(m.Kind)) {
    text = mention + " " + text;
  }
  // The blocks sit in an attachment because the coloured bar exists only there. The fallback is
  // for places that cannot show blocks, such as notifications.
  json::Value attachment =
      obj(M{"color", color}, M{"fallback", slackEscape(clip(summary, 300))},
          M{"blocks", shortKind(m.Kind) ? slackShort(m) : slackFull(m)});
  // The summary has at most 1000 characters, but escaping can stretch it up to five times, so it
  // is cut again here.
  return obj(M{"text", clip(text, 3000)}, M{"attachments", arr(std::move(attachment))});
}

json::Value TeamsPayload(const Message& m) {
  TeamsStyle style = teamsStyle(m);
  Arr body;
  // The coloured band at the top; "bleed" lets its background run to the card's edges.
  body.push_back(obj(M{"type", "Container"},
                     M{"style", style.style},
                     M{"bleed", true},
                     M{"items", arr(textBlock(teamsLabel(m), {{"size", "Small"}, {"weight", "Bolder"}, {"color", style.color}}),
                                   textBlock(clip(m.Headline(), 300), {{"size", "Large"}, {"weight", "Bolder"}}))}));
  // Filled here with the mention's text but used only near the end: Teams needs the "<at>" text in
  // the body and a matching entity beside it.
  std::vector<std::string> addresses;
  if (callsOut(m.Kind)) {
    auto [text, found] = TeamsMentions(m.Mention);
    if (!text.empty()) body.push_back(textBlock(std::move(text)));
    addresses = std::move(found);
  }
  if (shortKind(m.Kind)) {
    // By "ann" with the note "look" this reads "By ann: look"; with only one of the two, that one
    // stands without the colon, and with neither there is no block.
    std::string line = m.By.empty() ? "" : "By " + m.By;
    if (!m.Note.empty()) {
      if (!line.empty()) line += ": ";
      line += clip(m.Note, 1500);
    }
    if (!line.empty()) body.push_back(textBlock(std::move(line)));
  } else {
    // Cut first and escaped second, so the cut cannot split an escape and leave a lone backslash
    // or half an entity.
    if (std::string d = m.detail(); !d.empty()) body.push_back(textBlock(markdownEscape(clip(d, 2000))));
    Arr facts;
    facts.push_back(fact("Severity", sevWord(m.Severity)));
    facts.push_back(fact("Results", fmt::format("{}", m.Count)));
    if (!m.Detection.empty()) {
      facts.push_back(fact("Detection", m.Detection));
    } else if (!m.Alert.empty()) {
      facts.push_back(fact("Alert", m.Alert));
    }
    if (!m.Group.empty()) {
      facts.push_back(fact("For", markdownEscape(clip(m.Group, 300))));
    } else if (m.Items.size() == 1 && !m.Items[0].Label.empty()) {
      facts.push_back(fact("Entity", markdownEscape(clip(m.Items[0].Label, 300))));
    }
    if (!m.Health.empty()) facts.push_back(fact("Health check", m.Health));
    // The time is shown only here, since the card's footer has none; the short kinds go out
    // without it.
    facts.push_back(fact("Fired", utcMinute(m.At)));
    body.push_back(obj(M{"type", "FactSet"}, M{"facts", std::move(facts)}, M{"spacing", "Medium"}));
  }
  if (!m.Items.empty()) {
    std::string lines;
    for (size_t i = 0; i < m.Items.size() && i < 5; ++i) {
      const auto& it = m.Items[i];
      // A carriage return parts the list items, the line break that Teams cards use in Markdown
      // lists.
      if (i) lines += '\r';
      // The "- " and the link marks are added after the escaping, so they format while the same
      // marks inside an item's name do not.
      lines += "- " + mdLink(it.Link, markdownEscape(itemName(it)));
      if (it.New) lines += " (new)";
      if (it.Case > 0) lines += " in " + mdLink(it.CaseLink, "case " + caseName(it.Case));
    }
    if (m.Items.size() > 5) lines += fmt::format("\rand {} more", m.Items.size() - 5);
    body.push_back(textBlock("**In the alert inbox**", {{"spacing", "Medium"}}));
    body.push_back(textBlock(std::move(lines), {{"spacing", "Small"}}));
  }
  if (!m.Fields.empty()) {
    Arr facts;
    for (const auto& f : m.Fields) {
      facts.push_back(fact(markdownEscape(f.Field), markdownEscape(clip(topText(f), 500))));
    }
    body.push_back(textBlock("**Top values**", {{"spacing", "Medium"}}));
    body.push_back(obj(M{"type", "FactSet"}, M{"facts", std::move(facts)}));
  }
  // Both are needed: without columns each table row would have no cells. The table has no byte
  // limit, so the number in the heading is the number of rows shown.
  if (!m.Rows.empty() && !m.Columns.empty()) {
    body.push_back(textBlock(fmt::format("**The first {} of {}**", m.Rows.size(), resultsWord(m.Count)),
                             {{"spacing", "Medium"}}));
    body.push_back(teamsTable(m));
  }
  std::string footer = m.Host.empty() ? "Orvanel" : "Orvanel on " + m.Host;
  if (!m.Attack.empty()) footer += " · " + clip(joinTags(m.Attack), 300);
  if (m.Kind == "test") {
    footer = "A test message: nothing fired. " + footer;
    if (!m.By.empty()) footer += " · sent by " + m.By;
  }
  body.push_back(textBlock(std::move(footer), {{"size", "Small"}, {"isSubtle", true}, {"spacing", "Medium"}}));

  Arr actions;
  auto open = [](std::string title, std::string url) {
    return json::Value(obj(M{"type", "Action.OpenUrl"}, M{"title", std::move(title)}, M{"url", std::move(url)}));
  };
  if (!m.Items.empty() && !m.Items[0].Link.empty()) {
    json::Value a = open(m.Items.size() == 1 ? "Open the item" : fmt::format("Open #{}", m.Items[0].ID), m.Items[0].Link);
    a.Set("style", "positive");
    actions.push_back(std::move(a));
  }
  if (!m.Page.empty()) actions.push_back(open("Open the alert", m.Page));
  if (!m.Search.empty()) actions.push_back(open("Search", m.Search));

  // Teams draws cards narrow unless the full width is asked for, which the table needs.
  json::Value msteams = obj(M{"width", "Full"});
  if (!addresses.empty()) {
    Arr entities;
    // The text must repeat the "<at>" part of the body exactly, or Teams does not link the two.
    // The address serves as both id and name.
    for (const auto& a : addresses) {
      entities.push_back(obj(M{"type", "mention"},
                             M{"text", "<at>" + a + "</at>"},
                             M{"mentioned", obj(M{"id", a}, M{"name", a})}));
    }
    msteams.Set("entities", std::move(entities));
  }
  // The fallback text is what a client shows when it cannot draw this card version.
  json::Value card = obj(M{"$schema", kAdaptiveCardSchema},
                         M{"type", "AdaptiveCard"},
                         M{"version", "1.5"},
                         M{"body", std::move(body)},
                         M{"fallbackText", clip(m.Summary(), 300)});
  if (!actions.empty()) card.Set("actions", std::move(actions));
  card.Set("msteams", std::move(msteams));
  json::Value attachment = obj(M{"contentUrl", nullptr},
                               M{"contentType", "application/vnd.microsoft.card.adaptive"},
                               M{"content", std::move(card)});
  return obj(M{"type", "message"}, M{"attachments", arr(std::move(attachment))});
}

// PagerDuty knows only these four levels, so "high" becomes "error" and "medium" becomes
// "warning". "low", "info", an empty and an unknown severity all end as "info".
std::string pdSeverity(std::string_view severity) {
  if (severity == "critical") return "critical";
  if (severity == "high") return "error";
  if (severity == "medium") return "warning";
  return "info";
}

// The dedup key ties the events of one incident together: an acknowledge or resolve must carry the
// key its trigger had, or PagerDuty finds nothing to change.
json::Value PagerDutyEvent(std::string_view action, std::string_view dedup_key, const Destination& d,
                           const Message& m) {
  json::Value ev = obj(M{"routing_key", d.RoutingKey}, M{"event_action", action}, M{"dedup_key", dedup_key});
  // Acknowledge and resolve need no more than the key, so payload, links and client are for
  // triggers alone.
  if (action != "trigger") return ev;

  json::Value details = obj(M{"message", m.Text}, M{"results", m.Count});
  if (!m.Description.empty()) details.Set("description", clip(m.Description, 1000));
  if (!m.Query.empty()) details.Set("search", clip(m.Query, 2000));
  if (!m.Health.empty()) details.Set("health_check", m.Health);
  if (!m.Group.empty()) details.Set("for", m.Group);
  if (!m.Items.empty()) {
    Arr items;
    // All items are listed here, unlike in the chat bodies and the links below, which stop at
    // five.
    for (const auto& it : m.Items) {
      json::Value o = obj(M{"id", it.ID});
      if (!it.Label.empty()) o.Set("entity", it.Label);
      if (it.Case > 0) o.Set("case", caseName(it.Case));
      items.push_back(std::move(o));
    }
    details.Set("inbox_items", std::move(items));
  }
  if (!m.Attack.empty()) {
    Arr tags(m.Attack.begin(), m.Attack.end());
    details.Set("attack", std::move(tags));
  }
  // The prefix keeps event fields apart from the fixed details: a field called "results" arrives
  // as "top_results" and does not clash with the count.
  for (const auto& f : m.Fields) details.Set("top_" + f.Field, topText(f));
  if (!m.Rows.empty()) {
    Arr rows;
    for (const auto& row : m.Rows) {
      // Starts as an explicit object because a default value is null. Values go in as the one-line
      // text of cell(), and a missing column as an empty text, so all rows have the same keys.
      json::Value o = json::Value::NewObject();
      for (const auto& c : m.Columns) {
        auto it = row.find(c);
        o.Set(c, cell(it == row.end() ? nullptr : &it->second));
      }
      rows.push_back(std::move(o));
    }
    details.Set("rows", std::move(rows));
  }
  if (m.Kind == "test") details.Set("test", "A test from Orvanel: nothing fired.");

  // A detection outranks a health check, and "alert" is what remains when neither is set.
  std::string cls = !m.Detection.empty() ? "detection" : !m.Health.empty() ? "health" : "alert";
  json::Value payload = obj(M{"summary", clip(m.Summary(), 1024)},
                            M{"source", clip(m.Host.empty() ? "orvanel" : "orvanel on " + m.Host, 255)},
                            M{"severity", pdSeverity(m.Severity)},
                            M{"timestamp", absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", m.At, absl::UTCTimeZone())},
                            M{"component", clip(m.Alert, 255)},
                            M{"group", clip(m.Title, 255)},
                            M{"class", cls},
                            M{"custom_details", std::move(details)});
  ev.Set("payload", std::move(payload));

  Arr links;
  // Looks at no more than five items and stops at the first one without a link. An item can add
  // two links, its own and its case's, so the list may be longer than five.
  for (size_t i = 0; i < m.Items.size() && i < 5; ++i) {
    const auto& it = m.Items[i];
    if (it.Link.empty()) break;
    links.push_back(obj(M{"href", it.Link}, M{"text", "Inbox item " + itemName(it)}));
    if (!it.CaseLink.empty()) links.push_back(obj(M{"href", it.CaseLink}, M{"text", "Case " + caseName(it.Case)}));
  }
  if (!m.Page.empty()) links.push_back(obj(M{"href", m.Page}, M{"text", "The alert in Orvanel"}));
  if (!links.empty()) ev.Set("links", std::move(links));
  ev.Set("client", "Orvanel");
  if (!m.Page.empty()) ev.Set("client_url", m.Page);
  return ev;
}

// The whole message as one text for destinations that take nothing richer. Firing again with three
// results at high severity starts "*Fired again: Failed logins* · High · 3 results". The optional
// parts follow line by line, with the most telling first.
std::string chatText(const Message& m) {
  std::string out;
  // The mention goes out as configured, neither converted nor escaped, because its syntax belongs
  // to the receiving chat.
  if (!m.Mention.empty() && callsOut(m.Kind)) out = m.Mention + " ";
  out += fmt::format("*{}* · {}", slackEscape(m.Headline()), sevWord(m.Severity));
  if (!shortKind(m.Kind)) out += " · " + resultsWord(m.Count);
  if (std::string d = m.detail(); !d.empty()) out += "\n" + slackEscape(d);
  if (std::string p = m.people(); !p.empty()) out += "\n" + slackEscape(p);
  if (!m.Group.empty()) out += "\nFor " + slackEscape(m.Group);
  for (size_t i = 0; i < m.Items.size() && i < 5; ++i) {
    const auto& it = m.Items[i];
    out += "\n" + slackLink(it.Link, itemName(it));
    if (it.Case > 0) out += fmt::format(" in case C-{}", it.Case);
  }
  if (m.Items.size() > 5) out += fmt::format("\nand {} more", m.Items.size() - 5);
  for (const auto& f : m.Fields) out += fmt::format("\n{}: {}", slackEscape(f.Field), slackEscape(topText(f)));
  // The table may take up to 3000 bytes before escaping, the largest part of the 4000 characters
  // allowed below.
  if (std::string table = rowsTable(m.Columns, m.Rows, 3000); !table.empty()) {
    out += "\n```\n" + slackEscape(replaceAll(std::move(table), "```", "'''")) + "\n```";
  }
  if (!m.Page.empty()) out += fmt::format("\n<{}|Open the alert>", m.Page);
  if (m.Kind == "test") {
    out += "\n_A test message from Orvanel";
    if (!m.By.empty()) out += ", sent by " + slackEscape(m.By);
    out += ": nothing fired._";
  }
  // The cut takes from the end, so the page link and the test notice are the first to go in a very
  // long message.
  return clip(out, 4000);
}

// The "text" format sends a single string; any other value gets a short top line and one
// attachment with title, body and fields.
json::Value ChatPayload(const Destination& d, const Message& m) {
  if (d.Format == "text") return obj(M{"text", chatText(m)});
  std::string summary = m.Summary();
  std::string top = slackEscape(summary);
  if (!m.Mention.empty() && callsOut(m.Kind)) top = m.Mention + " " + top;

  // The parts are collected first and joined afterwards, so an absent part leaves no blank line.
  // Outside the code block they are Markdown, hence the stronger escape.
  std::vector<std::string> lines;
  if (std::string s = m.detail(); !s.empty()) lines.push_back(markdownEscape(s));
  if (std::string s = m.people(); !s.empty()) lines.push_back(markdownEscape(s));
  for (size_t i = 0; i < m.Items.size() && i < 5; ++i) {
    const auto& it = m.Items[i];
    std::string line = mdLink(it.Link, markdownEscape(itemName(it)));
    if (it.Case > 0) line += fmt::format(" in case C-{}", it.Case);
    lines.push_back(std::move(line));
  }
  if (m.Items.size() > 5) lines.push_back(fmt::format("and {} more", m.Items.size() - 5));
  if (std::string table = rowsTable(m.Columns, m.Rows, 3000); !table.empty()) {
    // Only Slack's entities are escaped inside the fence: backslashes are not read as escapes in a
    // code block and would show up in the values.
    lines.push_back("```\n" + slackEscape(replaceAll(std::move(table), "```", "'''")) + "\n```");
  }
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }

  std::string footer = m.Host.empty() ? "Orvanel" : "Orvanel on " + m.Host;
  if (m.Kind == "test") {
    footer = "A test message: nothing fired. " + footer;
    if (!m.By.empty()) footer += " · sent by " + m.By;
  }
  // The title leads to the first item when it has a link, otherwise to the alert's page. If both
  // are empty the title is plain.
  std::string link = !m.Items.empty() && !m.Items[0].Link.empty() ? m.Items[0].Link : m.Page;

  json::Value att = obj(M{"fallback", slackEscape(clip(summary, 300))},
                        M{"color", std::string(m.Kind == "resolve" ? kResolvedColor : severityColor(m.Severity))},
                        M{"title", clip(m.Headline(), 250)},
                        M{"ts", absl::ToUnixSeconds(m.At)});
  if (!link.empty()) att.Set("title_link", link);
  att.Set("text", clip(text, 6000));
  if (!shortKind(m.Kind)) {
    Arr fields;
    // The last argument marks a field as short enough to share a line with another. The group is
    // passed as false because its key=value list can be long.
    auto field = [](std::string title, std::string value, bool short_) {
      return json::Value(obj(M{"title", std::move(title)}, M{"value", std::move(value)}, M{"short", short_}));
    };
    fields.push_back(field("Severity", sevWord(m.Severity), true));
    fields.push_back(field("Results", fmt::format("{}", m.Count), true));
    if (!m.Group.empty()) fields.push_back(field("For", slackEscape(m.Group), false));
    for (const auto& f : m.Fields) fields.push_back(field(slackEscape(f.Field), slackEscape(topText(f)), true));
    att.Set("fields", std::move(fields));
  }
  att.Set("footer", footer);
  return obj(M{"text", clip(top, 4000)}, M{"attachments", arr(std::move(att))});
}

json::Value Payload(std::string_view key, const Destination& d, const Message& m) {
  if (d.Type == "slack") {
    json::Value body = SlackPayload(m);
    // A bot posts through a shared method and must name the channel in the body, while a webhook
    // is already bound to one. Unfurling is off so that the links do not add previews below the
    // alert.
    if (d.Mode == "bot") {
      body.Set("channel", d.Channel);
      body.Set("unfurl_links", false);
    }
    return body;
  }
  if (d.Type == "teams") return TeamsPayload(m);
  if (d.Type == "pagerduty") {
    // Repeats, notices and tests count as triggers along with firings. PagerDuty adds a trigger
    // with the key of an open incident to that incident and does not open a second one.
    std::string_view action = m.Kind == "ack" ? "acknowledge" : m.Kind == "resolve" ? "resolve" : "trigger";
    return PagerDutyEvent(action, key, d, m);
  }
  // Every type not handled above is treated as a generic chat.
  return ChatPayload(d, m);
}

std::string Body(const json::Value& body) {
  json::EncodeOptions opts;
  // Members are kept in the order they were added. Sorting the keys makes equal bodies encode to
  // the same bytes, whatever order the builders used.
  opts.sort_keys = true;
  return json::Encode(body, opts);
}

}  // namespace orvanel::destinations
