#include "internal/confgit/export.h"

namespace orvanel::confgit {

std::string_view Readme() {
  return R"(# orvanel configuration

The engine writes this repository after every configuration change. It mirrors
the engine's JSON stores, which stay the source of truth: edit the
configuration through the web interface, the API or the `orvanel` command, not
here.

    inputs/<id>.json              ingest inputs, without tokens and connector secrets
    sourcetypes/<name>.json       custom sourcetypes
    dashboards/<id>.json          dashboards, without who changed them and when
    users/<name>.json             accounts, without password hashes and sign-in state
    roles/<name>.json             roles and their capabilities
    sso.json                      single sign-on role mapping and providers, without secrets
    retention.json                the retention policy
    searches/<id>.json            saved searches and alerts, without webhook URLs
    agent-groups/<name>.json      agent groups, in their order
    agent-configs/<name>.json     agent configurations
    agents/<id>.json              enrolled agents, without secrets, facts and builds (record only)
    lookups/<name>.json           lookup definitions, without fetch state and source secrets
    lookups/<name>.csv            file lookups' contents, up to 1 MiB
    macros/<name>.json            search macros; macros/<name>(<n>).json with n arguments
    field-extractions/<id>.json   field extractions
    detections/<id>.json          detections (record only)
    detections-mapping.json       the detections' field mapping (record only)
    baselines/<id>.json           unusual-activity baselines, without state (record only)
    apps.json                     installed apps (record only)
    cluster.json                  cluster membership, without credentials (record only)
    inbox-settings.json           alert inbox settings (record only)
    inbox-views/<id>.json         shared inbox views (record only)
    intel-feeds/<id>.json         threat-intel feeds, without secrets and state (record only)
    intel-lists/<id>.json         threat-intel lists up to 1 MiB (record only)
    intel-allowlist.json          the threat-intel allowlist (record only)
    intel-settings.json           threat-intel settings (record only)
    vuln-decisions/<key>.json     vulnerability decisions (record only)
    vuln-settings.json            vulnerability settings (record only)
    resource-guard.json           resource guard settings (record only)
    destinations/<id>.json        alert destinations, without URLs, tokens and routing keys (record only)
    firewall.json                 listener firewall scopes
    mail.json                     outgoing mail, without the password
    egress.json                   outbound egress control, without the proxy password

Every file not marked as a record is brought back by a restore.

File names are identifiers percent-encoded: lower-case letters, digits, "-",
"." and "_" stay, every other byte becomes "%" and two hexadecimal digits, so
the sourcetype nginx:access is in sourcetypes/nginx%3Aaccess.json. Each commit's
author is the account that made the change, its subject the audit event and its
target, and its body the audit record's request id: a search of the audit index
for that request id finds the same change.
)";
}

}  // namespace orvanel::confgit
