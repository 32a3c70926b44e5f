// Chat and paging destinations: the named places (a Slack channel, a Teams
// workflow, a PagerDuty service, a chat webhook) that alert, inbox and notice
// messages are posted to, and the store that keeps them all in
// "destinations.json" with their secrets sealed under the master key.
//
//   destinations::Store store{.State = st, .Key = key};
//   auto d = store.Create("ann", {.Name = "Ops alerts", .Type = "slack", .URL = url});
//   if (!d) {
//     if (destinations::AsValidationError(d.error())) ...  // 400 with its Msg
//   }
//   auto view = destinations::MakeView(*d);                 // no secrets in it
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/json/json.h"
#include "internal/secrets/secrets.h"

namespace orvanel::state {
class Store;
}

namespace orvanel::destinations {

// Every input refusal of Validate and of the store: answered as bad input.
inline constexpr base::Kind kErrInvalid{"invalid", "the destination is not valid", base::Category::kValidation};
inline constexpr base::Kind kErrNoSuchDestination{"no_such_destination", "no such destination",
                                                  base::Category::kNotFound};
inline constexpr base::Kind kErrDestinationExists{"destination_exists", "a destination with that id exists",
                                                  base::Category::kConflict};

struct ValidationError : base::Detail {
  std::string Msg;
  const std::string& Error() const { return Msg; }
};
base::Error Invalid(std::string msg);
const ValidationError* AsValidationError(const base::Error& err);

struct Destination {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Description;
  bool Disabled = false;
  std::string Mode;
  std::string Channel;
  std::string APIURL;
  std::string Format;
  std::string Region;
  std::string Endpoint;
  std::string URL;         // secret
  std::string Token;       // secret
  std::string RoutingKey;  // secret
  std::optional<bool> Follow;  // absent: on
  std::vector<std::string> Severities;
  int64_t PerMinute = 0;  // 0: the default of 30
  std::optional<int64_t> Retries;  // absent: 2
  bool Internal = false;
  base::Time CreatedAt = base::kZeroTime;
  std::string CreatedBy;
  base::Time UpdatedAt = base::kZeroTime;
  std::string UpdatedBy;

  // Checks and normalises in place (the rules of the destinations' form);
  // the first refusal as a ValidationError.
  base::Status Validate();
  bool SlackBot() const { return Type == "slack" && Mode == "bot"; }
  // Whether deliveries follow the inbox items.
  bool Follows() const { return !Follow.has_value() || *Follow; }
  int64_t Rate() const { return PerMinute == 0 ? 30 : PerMinute; }
  int64_t RetryCount() const { return Retries.value_or(2); }
};
ORV_JSON(Destination, F("id", &Destination::ID), F("name", &Destination::Name), F("type", &Destination::Type),
         F("description", &Destination::Description, kOmitEmpty), F("disabled", &Destination::Disabled, kOmitEmpty),
         F("mode", &Destination::Mode, kOmitEmpty), F("channel", &Destination::Channel, kOmitEmpty),
         F("api_url", &Destination::APIURL, kOmitEmpty), F("format", &Destination::Format, kOmitEmpty),
         F("region", &Destination::Region, kOmitEmpty), F("endpoint", &Destination::Endpoint, kOmitEmpty),
         F("url", &Destination::URL, kOmitEmpty), F("token", &Destination::Token, kOmitEmpty),
         F("routing_key", &Destination::RoutingKey, kOmitEmpty), F("follow", &Destination::Follow, kOmitEmpty),
         F("severities", &Destination::Severities, kOmitEmpty), F("per_minute", &Destination::PerMinute, kOmitEmpty),
         F("retries", &Destination::Retries, kOmitEmpty), F("internal", &Destination::Internal, kOmitEmpty),
         F("created_at", &Destination::CreatedAt), F("created_by", &Destination::CreatedBy, kOmitEmpty),
         F("updated_at", &Destination::UpdatedAt), F("updated_by", &Destination::UpdatedBy, kOmitEmpty))

// A destination as shown to people: its fields without the three secrets,
// then whether the secret is set, where it posts and its words.
struct View {
  Destination D;  // URL, Token and RoutingKey always empty
  bool SecretSet = false;
  std::string Hint;
  std::string TypeName;
  std::string Target;
};
json::Value ToJSON(const View& v);

// "slack", "teams", "pagerduty", "chat".
extern const std::vector<std::string> Types;
// Display names by type.
extern const std::map<std::string, std::string> TypeNames;
// The display name of a type; the type itself when it is unknown.
std::string TypeName(std::string_view type);

// One line saying where a destination sends, secrets hidden.
std::string Target(const Destination& d);
View MakeView(const Destination& d);
// The URL a PagerDuty destination posts its events to.
std::string EventsEndpoint(const Destination& d);

inline constexpr std::string_view kDocument = "destinations.json";
inline constexpr std::string_view kSecretLabel = "destination.secret";
inline constexpr int kMaxDestinations = 200;
// The delivery log of a destination.
std::string LogDocument(std::string_view id);

// One thing sent that is being followed: a PagerDuty incident (Key and Mode
// set) or a Slack thread (Item and TS set).
struct Follow {
  std::string Dest;
  std::string Type;
  std::string Alert;
  std::string Title;
  std::string Severity;
  int64_t Item = 0;
  std::string Label;
  std::string Key;
  std::string Mode;  // "inbox" or "clear"; empty for a thread
  std::string TS;
  base::Time At = base::kZeroTime;
  bool Acked = false;
  int64_t Failures = 0;
};
ORV_JSON(Follow, F("dest", &Follow::Dest), F("type", &Follow::Type), F("alert", &Follow::Alert),
         F("title", &Follow::Title, kOmitEmpty), F("severity", &Follow::Severity, kOmitEmpty),
         F("item", &Follow::Item, kOmitEmpty), F("label", &Follow::Label, kOmitEmpty),
         F("key", &Follow::Key, kOmitEmpty), F("mode", &Follow::Mode, kOmitEmpty), F("ts", &Follow::TS, kOmitEmpty),
         F("at", &Follow::At), F("acked", &Follow::Acked, kOmitEmpty), F("failures", &Follow::Failures, kOmitEmpty))

struct Delivery;
using FollowEdit = std::function<std::vector<Follow>(std::vector<Follow>)>;

// Every operation reads the document anew; nothing is kept between calls.
struct Store {
  state::Store* State = nullptr;
  secrets::Key Key;               // may be empty: secrets are then written in clear
  std::function<base::Time()> Now;  // empty: the system clock

  // Sorted by name in lower case; never absent.
  base::Result<std::vector<Destination>> List();
  base::Result<Destination> Get(std::string_view id);
  base::Result<Destination> Create(std::string_view who, Destination d);
  base::Result<Destination> Update(std::string_view who, Destination d);
  base::Status Delete(std::string_view id);
  // A destination being tried before it is saved: completed from the stored
  // one of its id, validated, never stored.
  base::Result<Destination> Probe(Destination d);

  // The delivery log of a destination, newest first; empty when there is none.
  base::Result<std::vector<Delivery>> Log(std::string_view id);
  // This installation's id in deduplication keys: 8 hexadecimal digits made once.
  base::Result<std::string> site();

  // The followed incidents and threads, in stored order.
  base::Result<std::vector<Follow>> Follows();
  // One read-change-write of the follow document, bounds applied; edit may
  // run again on fresh data.
  base::Status editFollows(const FollowEdit& edit);
  // Merges follows in: a match (destination, item, key) is refreshed.
  base::Status addFollows(const std::vector<Follow>& follows);
  // Takes out and gives every follow the test holds for.
  base::Result<std::vector<Follow>> claim(const std::function<bool(const Follow&)>& test);
  // Told how many follows a write dropped by the document's bounds.
  std::function<void(size_t)> OnDropped;

  std::mutex mu;  // serialises every read-change-write of the document

 private:
  base::Result<std::vector<Destination>> load();
  base::Status save(const std::vector<Destination>& list);
  base::Result<std::string> open(std::string_view value) const;
  base::Result<std::string> seal(std::string_view value) const;
  base::Time now() const;
};

}  // namespace orvanel::destinations
