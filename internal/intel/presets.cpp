/*
 * Builds a fixed table of feed presets on first use and serves it whole or by id. Build appends
 * the entries in source order, which is the order callers see, and leaves any field an entry does
 * not mention at its Preset default. Entries go in through add, or through keyed, which first
 * writes the settings that the key-bound exports share. The table is const once built, so
 * references and pointers into it can be held without copying.
 */
#include "internal/intel/presets.h"

namespace orvanel::intel {

namespace {

constexpr std::string_view kAbuseCh = "abuse.ch";
constexpr std::string_view kAbuseTerms = "https://abuse.ch/terms-of-use/";
constexpr std::string_view kAbuseCaution =
    "Organizations using it for profit may need a commercial subscription; read the terms first.";
constexpr std::string_view kAbuseKeyHelp =
    "An Auth-Key from the abuse.ch authentication portal (https://auth.abuse.ch/), free with an account.";
constexpr std::string_view kAbuseLicense = "abuse.ch terms of use";
constexpr std::string_view kAbuseTermsText =
    "The abuse.ch terms of use allow free use for not-for-profit purposes; use for profit may require a "
    "subscription through Spamhaus. Fetch the list no more than every 5 minutes.";
constexpr std::string_view kSpamhausLicense = "Free for any use under the DROP fair use policy";

// Both DROP lists use the same field names, so the loop in Build gives this one mapping to the
// IPv4 and the IPv6 entry. Mapping fields not set here keep their defaults.
Mapping DropMapping() {
  Mapping m;
  m.Value = "cidr";
  m.Tags = "rir";
  m.Ref = "sblid";
  return m;
}

// Ids must stay distinct, since PresetByID returns the first match and a later duplicate could not
// be reached by id. The count is one entry, two from the loop, three more blocks and three keyed
// ones, nine in all; the header states that number, so adding an entry means changing it there
// too.
std::vector<Preset> Build() {
  std::vector<Preset> out;
  // Takes the preset by value: a caller passing a named p pays for one copy, which is then moved
  // into the vector.
  auto add = [&](Preset p) { out.push_back(std::move(p)); };
  {
    Preset p;
    p.ID = "feodo-c2", p.Name = "Feodo Tracker botnet C2 addresses", p.Provider = kAbuseCh;
    p.Description =
        "Addresses of botnet command-and-control servers (Dridex, Emotet, TrickBot, QakBot and kin) seen online, "
        "the recommended list.";
    p.URL = "https://feodotracker.abuse.ch/downloads/ipblocklist_recommended.txt", p.Format = "text";
    // Every and MinEvery are in seconds: 1800 is half an hour, and 900 is 15 minutes, the slow end
    // of the range the provider suggests.
    p.Types = {"ip"}, p.Every = 1800, p.MinEvery = 900, p.Confidence = 90, p.ExpireDays = 0;
    p.License = "CC0";
    p.Terms =
        "Released under CC0 for commercial and non-commercial use; no attribution required. Regenerated every 5 "
        "minutes; the provider suggests fetching every 5 to 15 minutes.";
    p.TermsURL = "https://feodotracker.abuse.ch/blocklist/", p.Homepage = "https://feodotracker.abuse.ch/";
    p.Caution = "Takedowns have left the list nearly empty since March 2026; it costs little to keep.";
    add(p);
  }
  // false comes first, so the IPv4 entry precedes the IPv6 one, whose description and terms lean
  // on the IPv4 text.
  for (bool v6 : {false, true}) {
    Preset p;
    p.ID = v6 ? "spamhaus-drop-v6" : "spamhaus-drop-v4";
    p.Name = v6 ? "Spamhaus DROP (IPv6)" : "Spamhaus DROP (IPv4)";
    p.Provider = "The Spamhaus Project";
    p.Description = v6 ? "The IPv6 netblocks of the DROP list."
                       : "Netblocks hijacked or leased by professional spam and cyber-crime operations: traffic to "
                         "or from them is never legitimate.";
    p.URL = v6 ? "https://www.spamhaus.org/drop/drop_v6.json" : "https://www.spamhaus.org/drop/drop_v4.json";
    // The json entries carry a mapping; the text entries leave the optional unset, and Preview
    // then passes it to Parse empty unless the feed brings its own.
    p.Format = "json", p.Mapping = DropMapping();
    // 43200 is twice a day. MinEvery of 3600 is the provider's limit of one fetch an hour, so a
    // smaller value would contradict the terms stated below.
    p.Types = {"cidr"}, p.Every = 43200, p.MinEvery = 3600, p.Confidence = 95, p.ExpireDays = 0;
    p.License = kSpamhausLicense;
    p.Terms = v6 ? "As the IPv4 list: free for any use, at most hourly, copyright and date kept with the data."
                 : "Free for any use. Do not fetch more than once an hour (once a day is enough); the copyright and "
                   "date lines stay with the data; the Spamhaus name may not be used in marketing.";
    p.TermsURL = "https://www.spamhaus.org/drop/terms/";
    p.Homepage = "https://www.spamhaus.org/blocklists/do-not-route-or-peer/";
    add(p);
  }
  {
    Preset p;
    p.ID = "certpl-domains", p.Name = "CERT Polska warning list", p.Provider = "CERT Polska";
    p.Description =
        "Domains used for phishing and fraud, blocked by Polish internet providers; each stays listed for six "
        "months.";
    p.URL = "https://hole.cert.pl/domains/v2/domains.txt", p.Format = "text";
    p.Types = {"domain"}, p.Every = 3600, p.MinEvery = 900, p.Confidence = 80;
    p.License = "Free for any purpose";
    p.Terms =
        "May be used for any purpose, commercial included; no attribution required, but do not suggest CERT "
        "Polska endorses your use.";
    p.TermsURL = "https://cert.pl/en/warning-list/", p.Homepage = "https://cert.pl/en/warning-list/";
    add(p);
  }
  {
    Preset p;
    p.ID = "cins-army", p.Name = "CINS Army list", p.Provider = "Sentinel IPS (CINS)";
    p.Description = "Up to 15,000 addresses with poor reputation scores that are not on other major threat lists.";
    p.URL = "http://cinsscore.com/list/ci-badguys.txt", p.Format = "text";
    // 21600 is six hours, with one hour as the minimum.
    p.Types = {"ip"}, p.Every = 21600, p.MinEvery = 3600, p.Confidence = 60;
    p.License = "Free to use";
    p.Terms =
        "The provider invites use of the list in any way you see fit; commercial use is not mentioned either way.";
    p.TermsURL = "http://cinsscore.com/#list", p.Homepage = "http://cinsscore.com/";
    p.Caution = "Served over plain HTTP only.";
    add(p);
  }
  {
    Preset p;
    p.ID = "tor-exits", p.Name = "Tor exit nodes", p.Provider = "The Tor Project";
    p.Description =
        "Addresses of Tor exit relays: traffic from them is anonymised, which is context for an alert rather than "
        "a threat in itself.";
    p.URL = "https://check.torproject.org/torbulkexitlist", p.Format = "text";
    p.Types = {"ip"}, p.Every = 3600, p.MinEvery = 1800, p.Confidence = 40;
    p.License = "CC0 (Tor Metrics data)";
    p.Terms =
        "Tor Metrics publishes its data under CC0; the list refreshes at most every 40 minutes, so hourly is "
        "enough.";
    p.TermsURL = "https://metrics.torproject.org/about.html", p.Homepage = "https://metrics.torproject.org/";
    // The only entry with this flag. It goes with the lowest confidence in the table, 40, because
    // being on this list is not evidence of a threat.
    p.Informational = true;
    add(p);
  }
  // Fills in what the three key-bound exports have in common. It runs after the caller's
  // assignments and overwrites them, so an Every or Caution set in a block below would be lost; an
  // entry that needs its own value has to set it in here or go through add.
  auto keyed = [&](Preset p) {
    // 900 seconds is 15 minutes, well above the 5 minutes the terms give as the shortest interval.
    p.Provider = kAbuseCh, p.Format = "csv", p.Every = 3600, p.MinEvery = 900;
    // NeedsKey makes Manager::Preview switch the feed to key authentication and refuse a blank
    // secret, quoting KeyHelp in the error.
    p.Keep = true, p.NeedsKey = true, p.KeyHelp = kAbuseKeyHelp;
    p.License = kAbuseLicense, p.Terms = kAbuseTermsText, p.TermsURL = kAbuseTerms, p.Caution = kAbuseCaution;
    add(std::move(p));
  };
  {
    Preset p;
    p.ID = "urlhaus-recent", p.Name = "URLhaus recent malware URLs";
    p.Description = "URLs serving malware, added in the last days, with the threat and tags.";
    // The {key} marker is stored literally. The table is shared by all callers, so a user's key
    // must never be written into it.
    p.URL = "https://urlhaus-api.abuse.ch/v2/files/exports/{key}/recent.csv";
    p.Types = {"url"}, p.Confidence = 80, p.ExpireDays = 30, p.Homepage = "https://urlhaus.abuse.ch/";
    keyed(p);
  }
  {
    Preset p;
    p.ID = "threatfox-recent", p.Name = "ThreatFox recent indicators";
    p.Description =
        "Addresses, domains, URLs and hashes of malware infrastructure shared in the last 48 hours, with the "
        "provider's confidence.";
    p.URL = "https://threatfox-api.abuse.ch/v2/files/exports/{key}/recent.csv";
    p.Types = {"ip", "domain", "url", "md5", "sha1", "sha256"}, p.Confidence = 75, p.ExpireDays = 30;
    // The only entry with SourceConfidence, as its rows bring a confidence of their own; the fixed
    // 75 is still set beside it.
    p.SourceConfidence = true, p.Homepage = "https://threatfox.abuse.ch/";
    keyed(p);
  }
  {
    Preset p;
    p.ID = "malwarebazaar-recent", p.Name = "MalwareBazaar recent samples";
    p.Description = "SHA-256 hashes of malware samples shared in the last 48 hours, with the family as the threat.";
    p.URL = "https://mb-api.abuse.ch/v2/files/exports/{key}/recent.csv";
    p.Types = {"sha256"}, p.Confidence = 85, p.ExpireDays = 90, p.Homepage = "https://bazaar.abuse.ch/";
    Mapping m;
    // Of the keyed entries only this one needs a mapping: it names the column holding the hash and
    // takes the malware family in signature as the threat.
    m.Value = "sha256_hash", m.Threat = "signature", m.Tags = "file_type_guess", m.FirstSeen = "first_seen_utc";
    p.Mapping = m;
    keyed(p);
  }
  return out;
}

}  // namespace

// The function-local static is initialised once, on the first call, and the language makes that
// step thread-safe. Later calls return the same vector.
const std::vector<Preset>& Presets() {
  static const std::vector<Preset> presets = Build();
  return presets;
}

// Scans in table order with an exact, case-sensitive comparison. The pointer refers to the shared
// table, so the caller must not free it.
const Preset* PresetByID(std::string_view id) {
  // The loop variable has to be a reference: with a copy, the returned address would dangle.
  for (const auto& p : Presets())
    if (p.ID == id) return &p;
  return nullptr;
}

}  // namespace orvanel::intel
