// Every distinguished error the engine defines, against the HTTP status its
// kind maps to: a kind added without a place in this table fails the test.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "cmd/orvanel/cmd.h"
#include "cmd/orvanel/flags.h"
#include "internal/agentbuilds/builds.h"
#include "internal/agentd/queue/queue.h"
#include "internal/apps/envelope.h"
#include "internal/apps/manager.h"
#include "internal/apps/read.h"
#include "internal/auth/records/access.h"
#include "internal/auth/owner.h"
#include "internal/auth/password.h"
#include "internal/auth/records/records.h"
#include "internal/auth/store.h"
#include "internal/backup/backup_sealrun.h"
#include "internal/backup/backup_store.h"
#include "internal/backup/internal_archive.h"
#include "internal/backup/seal.h"
#include "internal/base/number.h"
#include "internal/baseline/baseline.h"
#include "internal/baseline/manager.h"
#include "internal/ch/client.h"
#include "internal/chsql/builder.h"
#include "internal/cluster/backup_nodes.h"
#include "internal/cluster/fence.h"
#include "internal/cluster/keeper.h"
#include "internal/cluster/keeper_session.h"
#include "internal/cluster/reconciler.h"
#include "internal/confgit/restore.h"
#include "internal/connector/client.h"
#include "internal/connector/poll.h"
#include "internal/dashboard/api/api.h"
#include "internal/dashboard/dashboard.h"
#include "internal/dashboard/store.h"
#include "internal/deploy/api/agents.h"
#include "internal/deploy/api/fleet.h"
#include "internal/deploy/ca.h"
#include "internal/deploy/configs.h"
#include "internal/deploy/forwarder.h"
#include "internal/deploy/records.h"
#include "internal/deploy/upgrades.h"
#include "internal/destinations/destinations.h"
#include "internal/detections/model.h"
#include "internal/egress/settings.h"
#include "internal/extract/model.h"
#include "internal/extract/store.h"
#include "internal/firewall/api/internal_api.h"
#include "internal/firewall/store.h"
#include "internal/fsutil/fsutil.h"
#include "internal/geoip/manager.h"
#include "internal/guard/guard.h"
#include "internal/hec/front.h"
#include "internal/history/history.h"
#include "internal/inbox/case.h"
#include "internal/inbox/item.h"
#include "internal/inbox/record.h"
#include "internal/inbox/views.h"
#include "internal/ingest/api/api.h"
#include "internal/ingest/library/import.h"
#include "internal/cluster/host/cluster_change.h"
#include "internal/cluster/host/cluster_tls.h"
#include "internal/helper/client/client.h"
#include "internal/cluster/host/keeper_identity.h"
#include "internal/cluster/host/keeperclient.h"
#include "internal/install/unixfs.h"
#include "internal/intel/build.h"
#include "internal/intel/indicator.h"
#include "internal/intel/lifecycle.h"
#include "internal/intel/manager.h"
#include "internal/intel/parse.h"
#include "internal/intel/progress.h"
#include "internal/jobs/api/api.h"
#include "internal/jobs/api/internal.h"
#include "internal/jobs/jobs.h"
#include "internal/json/json.h"
#include "internal/limits/limiter.h"
#include "internal/limits/slots.h"
#include "internal/lookup/match/lookup.h"
#include "internal/lookup/table.h"
#include "internal/macro/macro.h"
#include "internal/detections/model.h"
#include "internal/inbox/case.h"
#include "internal/inbox/item.h"
#include "internal/inbox/record.h"
#include "internal/inbox/views.h"
#include "internal/ops/client.h"
#include "internal/release/manifest.h"
#include "internal/retention/policy.h"
#include "internal/s3/s3.h"
#include "internal/saved/model.h"
#include "internal/saved/records.h"
#include "internal/saved/scheduler.h"
#include "internal/saved/store.h"
#include "internal/search/api/api.h"
#include "internal/search/search.h"
#include "internal/secrets/secrets.h"
#include "internal/server/forbidden.h"
#include "internal/server/http.h"
#include "internal/server/mux.h"
#include "internal/server/reply.h"
#include "internal/sftp/sftp.h"
#include "internal/sftp/wire/wire.h"
#include "internal/spl/parse.h"
#include "internal/sso/oidc.h"
#include "internal/sso/store.h"
#include "internal/state/store.h"
#include "internal/summary/summary.h"
#include "internal/support/api/threads.h"
#include "internal/support/sync.h"
#include "internal/vuln/calls/graph.h"
#include "internal/vuln/decide.h"
#include "internal/vuln/manager.h"
#include "internal/vuln/sbom.h"
#include "internal/vuln/version.h"

namespace orvanel {
namespace {

// One row ties a kind constant to its place in the source tree and to the HTTP status it must
// give. The first test uses the kind and status, the second the file and ident. Nothing compares
// the pointer with the two strings, so a row copied from its neighbour needs all of its columns
// changed by hand.
struct KindCase {
  // Compared as an exact string with the path the tree walk computes, so it is written relative to
  // the checkout root, with forward slashes and no leading "./", as in internal/s3/s3.h. It names
  // the file holding the definition, not one that merely includes it.
  std::string file;   // where it is defined, from the checkout
  // The bare name, without its namespace, because the pattern in the second test captures word
  // characters only. The same name may stand in several rows: kErrNotFound is listed for s3.h,
  // sftp.h, extract/store.h and auth/store.h, and only the file tells those rows apart.
  std::string ident;  // its constant
  // Dereferenced for every row without a check, so it must not be null. It points at a
  // namespace-scope constant, which lives as long as the program, and the row owns nothing.
  const base::Kind* kind;
  // The number server::StatusFor must return for an error of this kind. 500 is also what an error
  // with no kind at all gets, so a 500 row pins a kind to the same answer as the fallback, while
  // the other values show that the kind was really recognised.
  int status;
};

// Both tests read this one list, so a row added here is at once checked for its status and against
// the sources. The order of rows carries no meaning: the first test goes through them one by one
// and the second puts them into a set. A new row also needs the header that declares its constant
// to be reachable from the includes above, or the address will not compile.
const std::vector<KindCase>& Table() {
  // A function-local static is built on the first call and kept until the program ends, which is
  // what makes returning a reference to it sound. Later calls get the same vector and do not copy
  // the strings again.
  static const std::vector<KindCase> cases = {
      {"internal/s3/s3.h", "kErrNotFound", &s3::kErrNotFound, 404},
      {"internal/agentd/queue/queue.h", "kErrFull", &agentd::queue::kErrFull, 429},
      {"internal/agentd/queue/queue.h", "kErrDiskFull", &agentd::queue::kErrDiskFull, 429},
      {"internal/vuln/calls/graph.h", "kErrNoCallGraph", &vuln::calls::kErrNoCallGraph, 500},
      {"internal/sftp/sftp.h", "kErrNotFound", &sftp::kErrNotFound, 404},
      {"internal/backup/backup_store.h", "errNotFound", &backup::errNotFound, 404},
      {"internal/backup/backup_sealrun.h", "ErrTargetNeedsPassphrase", &backup::ErrTargetNeedsPassphrase, 400},
      {"internal/install/unixfs.h", "kErrEngineRuns", &install::kErrEngineRuns, 409},
      {"internal/sftp/sftp.h", "kErrEOF", &sftp::kErrEOF, 500},
      {"internal/sftp/wire/wire.h", "kErrShortPacket", &sftp::wire::kErrShortPacket, 500},
      {"internal/sftp/wire/wire.h", "kEOF", &sftp::wire::kEOF, 500},
      {"internal/sftp/wire/wire.h", "kUnexpectedEOF", &sftp::wire::kUnexpectedEOF, 500},
      {"internal/base/error.h", "kCanceled", &base::kCanceled, 500},
      {"internal/base/error.h", "kDeadlineExceeded", &base::kDeadlineExceeded, 500},
      {"internal/base/number.h", "kErrSyntax", &base::kErrSyntax, 500},
      {"internal/base/number.h", "kErrRange", &base::kErrRange, 500},
      {"internal/json/json.h", "kErrSyntax", &json::kErrSyntax, 400},
      {"internal/intel/indicator.h", "kErrValidation", &intel::kErrValidation, 400},
      {"internal/intel/parse.h", "kErrBody", &intel::kErrBody, 400},
      {"internal/sso/store.h", "ErrNoSuchProvider", &sso::ErrNoSuchProvider, 404},
      {"internal/connector/client.h", "kErrNotConnectorHost", &connector::kErrNotConnectorHost, 403},
      {"internal/connector/poll.h", "ErrRefused", &connector::ErrRefused, 403},
      {"internal/sso/oidc.h", "ErrTooManyFlows", &sso::ErrTooManyFlows, 429},
      {"internal/sso/oidc.h", "ErrFlowUnknown", &sso::ErrFlowUnknown, 400},
      {"internal/sso/oidc.h", "ErrOtherBrowser", &sso::ErrOtherBrowser, 400},
      {"internal/sso/oidc.h", "ErrProviderOff", &sso::ErrProviderOff, 404},
      {"internal/apps/envelope.h", "kErrSignature", &apps::kErrSignature, 400},
      {"internal/apps/read.h", "kErrUnsigned", &apps::kErrUnsigned, 400},
      {"internal/apps/manager.h", "ErrNoSuchApp", &apps::ErrNoSuchApp, 404},
      {"internal/apps/manager.h", "ErrAppInUse", &apps::ErrAppInUse, 409},
      {"internal/apps/manager.h", "kErrAppConflict", &apps::kErrAppConflict, 409},
      {"internal/apps/manager.h", "kErrAppsChanged", &apps::kErrAppsChanged, 409},
      {"internal/intel/manager.h", "kErrNoSuchFeed", &intel::kErrNoSuchFeed, 404},
      {"internal/intel/build.h", "ErrNoIndicators", &intel::ErrNoIndicators, 404},
      {"internal/intel/progress.h", "ErrRefreshing", &intel::ErrRefreshing, 409},
      {"internal/intel/lifecycle.h", "ErrFeedChanged", &intel::ErrFeedChanged, 409},
      {"internal/backup/seal.h", "ErrNoPassphrase", &backup::ErrNoPassphrase, 400},
      {"internal/backup/seal.h", "ErrCannotOpen", &backup::ErrCannotOpen, 400},
      {"internal/backup/internal_archive.h", "kErrIsLink", &backup::kErrIsLink, 500},
      {"internal/geoip/manager.h", "kErrNoUpload", &geoip::kErrNoUpload, 404},
      {"internal/geoip/manager.h", "kErrNotLoaded", &geoip::kErrNotLoaded, 404},
      {"internal/geoip/manager.h", "kErrBusy", &geoip::kErrBusy, 409},
      {"internal/geoip/manager.h", "kErrNoneLoaded", &geoip::kErrNoneLoaded, 400},
      {"internal/geoip/manager.h", "kErrStagedFull", &geoip::kErrStagedFull, 409},
      {"internal/lookup/match/lookup.h", "kErrInvalid", &lookup::kErrInvalid, 400},
      {"internal/lookup/table.h", "kErrNoSuchLookup", &lookup::kErrNoSuchLookup, 404},
      {"internal/lookup/table.h", "kErrLookupChanged", &lookup::kErrLookupChanged, 409},
      {"internal/lookup/table.h", "kErrNoSuchRow", &lookup::kErrNoSuchRow, 404},
      {"internal/lookup/table.h", "kErrRowExists", &lookup::kErrRowExists, 409},
      {"internal/lookup/table.h", "kErrNotKV", &lookup::kErrNotKV, 400},
      {"internal/json/json.h", "kErrType", &json::kErrType, 400},
      {"internal/json/json.h", "kErrUnsupported", &json::kErrUnsupported, 500},
      {"internal/extract/model.h", "kErrValidation", &extract::kErrValidation, 400},
      {"internal/extract/store.h", "kErrNotFound", &extract::kErrNotFound, 404},
      {"internal/extract/store.h", "kErrStale", &extract::kErrStale, 409},
      {"internal/extract/store.h", "kErrIDTaken", &extract::kErrIDTaken, 409},
      {"internal/fsutil/fsutil.h", "kErrNotExist", &fsutil::kErrNotExist, 404},
      {"internal/fsutil/fsutil.h", "kErrNotRegular", &fsutil::kErrNotRegular, 500},
      {"internal/fsutil/fsutil.h", "kErrTooLarge", &fsutil::kErrTooLarge, 400},
      {"internal/fsutil/fsutil.h", "kErrNoSpace", &fsutil::kErrNoSpace, 500},
      {"internal/release/manifest.h", "kErrSignature", &release::kErrSignature, 400},
      {"internal/release/manifest.h", "kErrExpired", &release::kErrExpired, 400},
      {"internal/cluster/fence.h", "kErrFenced", &cluster::kErrFenced, 409},
      {"internal/cluster/keeper.h", "kErrNotServingYet", &cluster::kErrNotServingYet, 503},
      {"internal/cluster/keeper_session.h", "kErrKeeperNoNode", &cluster::kErrKeeperNoNode, 404},
      {"internal/cluster/keeper_session.h", "kErrKeeperNoAuth", &cluster::kErrKeeperNoAuth, 403},
      {"internal/cluster/host/keeperclient.h", "kErrNoZnode", &cluster::host::kErrNoZnode, 404},
      {"internal/cluster/host/keeper_identity.h", "kErrKeeperOpen", &cluster::host::kErrKeeperOpen, 403},
      {"internal/cluster/host/keeperclient.h", "kErrNoKeeperMembership", &cluster::host::kErrNoKeeperMembership, 404},
      {"internal/cluster/host/cluster_change.h", "kErrChangeRefused", &cluster::host::kErrChangeRefused, 409},
      {"internal/cluster/host/cluster_tls.h", "kErrTLSRefused", &cluster::host::kErrTLSRefused, 409},
      {"internal/cluster/host/cluster_tls.h", "kErrTLSCancelled", &cluster::host::kErrTLSCancelled, 409},
      {"internal/support/api/threads.h", "kErrThrottled", &support::api::kErrThrottled, 429},
      {"internal/support/api/threads.h", "kErrNoCase", &support::api::kErrNoCase, 409},
      {"internal/support/sync.h", "kErrNoClaim", &support::kErrNoClaim, 500},
      {"internal/cluster/reconciler.h", "ErrNotInMembership", &cluster::ErrNotInMembership, 500},
      {"internal/state/store.h", "kErrNoSuchDocument", &state::kErrNoSuchDocument, 404},
      {"internal/state/store.h", "kErrDocumentChanged", &state::kErrDocumentChanged, 409},
      {"internal/state/store.h", "kErrUnchanged", &state::kErrUnchanged, 500},
      {"internal/state/store.h", "kErrReadOnly", &state::kErrReadOnly, 503},
      {"internal/cluster/backup_nodes.h", "kErrLaterTerm", &cluster::kErrLaterTerm, 409},
      {"internal/ch/client.h", "kErrUnreachable", &ch::kErrUnreachable, 503},
      {"internal/secrets/secrets.h", "kErrValueEncrypted", &secrets::kErrValueEncrypted, 503},
      {"internal/secrets/secrets.h", "kErrNoMasterKey", &secrets::kErrNoMasterKey, 503},
      {"internal/egress/settings.h", "kErrPasswordUndecryptable", &egress::kErrPasswordUndecryptable, 500},
      {"internal/server/http.h", "kErrClientGone", &server::kErrClientGone, 500},
      {"internal/server/http.h", "kErrNoStreaming", &server::kErrNoStreaming, 500},
      {"internal/server/http.h", "kErrBodyTooLarge", &server::kErrBodyTooLarge, 400},
      {"internal/server/forbidden.h", "kErrForbidden", &server::kErrForbidden, 403},
      {"internal/helper/client/client.h", "kErrHelperNotRunning", &helper::kErrHelperNotRunning, 503},
      {"internal/helper/client/client.h", "kErrHelperRefused", &helper::kErrHelperRefused, 500},
      {"internal/ops/client.h", "kErrRefusal", &ops::kErrRefusal, 409},
      {"internal/server/mux.h", "kErrPattern", &server::kErrPattern, 500},
      {"internal/auth/records/access.h", "kErrValidation", &auth::kErrValidation, 400},
      {"internal/auth/store.h", "kErrNotFound", &auth::kErrNotFound, 404},
      {"internal/auth/store.h", "kErrExists", &auth::kErrExists, 409},
      {"internal/auth/store.h", "kErrNotSignedIn", &auth::kErrNotSignedIn, 500},
      {"internal/auth/store.h", "kErrDisabled", &auth::kErrDisabled, 500},
      {"internal/auth/store.h", "kErrInvalidLogin", &auth::kErrInvalidLogin, 500},
      {"internal/auth/store.h", "kErrTooManyFailedLogins", &auth::kErrTooManyFailedLogins, 429},
      {"internal/auth/store.h", "kErrLastAdmin", &auth::kErrLastAdmin, 409},
      {"internal/auth/store.h", "kErrChanged", &auth::kErrChanged, 409},
      {"internal/deploy/records.h", "ValidationError", &deploy::ValidationError, 400},
      {"internal/deploy/records.h", "ErrNotFound", &deploy::ErrNotFound, 404},
      {"internal/deploy/records.h", "ErrBadKey", &deploy::ErrBadKey, 403},
      {"internal/deploy/records.h", "ErrBadCredential", &deploy::ErrBadCredential, 403},
      {"internal/deploy/forwarder.h", "ErrBusy", &deploy::ErrBusy, 429},
      {"internal/deploy/forwarder.h", "ErrNoCollectors", &deploy::ErrNoCollectors, 503},
      {"internal/deploy/configs.h", "ErrConfigChanged", &deploy::ErrConfigChanged, 409},
      {"internal/deploy/upgrades.h", "ErrRolloutRunning", &deploy::ErrRolloutRunning, 409},
      {"internal/deploy/api/fleet.h", "ErrSelectionMoved", &deploy::api::ErrSelectionMoved, 409},
      {"internal/agentbuilds/builds.h", "ErrMismatch", &agentbuilds::ErrMismatch, 500},
      {"internal/deploy/ca.h", "ErrNoPublicKey", &deploy::ErrNoPublicKey, 400},
      {"internal/deploy/ca.h", "ErrCertNotCurrent", &deploy::ErrCertNotCurrent, 403},
      {"internal/deploy/ca.h", "ErrCertExpired", &deploy::ErrCertExpired, 403},
      {"internal/firewall/store.h", "ErrChanged", &firewall::ErrChanged, 409},
      {"internal/firewall/store.h", "ErrInvalid", &firewall::ErrInvalid, 500},
      {"internal/firewall/api/internal_api.h", "ErrFirewallUnreadable", &firewall::api::ErrFirewallUnreadable, 503},
      {"internal/firewall/api/internal_api.h", "kErrSelfBlock", &firewall::api::kErrSelfBlock, 409},
      {"internal/guard/guard.h", "kErrNoRoom", &guard::kErrNoRoom, 409},
      {"internal/guard/guard.h", "kErrRollOffRunning", &guard::kErrRollOffRunning, 409},
      {"internal/retention/policy.h", "kErrNoExport", &retention::kErrNoExport, 409},
      {"internal/auth/store.h", "kErrRoleInUse", &auth::kErrRoleInUse, 409},
      {"internal/auth/store.h", "kErrBuiltinRole", &auth::kErrBuiltinRole, 403},
      {"internal/auth/records/access.h", "kErrGrantRefused", &auth::kErrGrantRefused, 403},
      {"internal/auth/records/access.h", "kErrRoleChangeRefused", &auth::kErrRoleChangeRefused, 403},
      {"internal/auth/records/access.h", "kErrAccountNotHeld", &auth::kErrAccountNotHeld, 403},
      {"internal/confgit/restore.h", "kErrRestoreNotAllowed", &confgit::kErrRestoreNotAllowed, 403},
      {"internal/ingest/api/api.h", "kErrReservedIndex", &ingest::api::kErrReservedIndex, 403},
      {"internal/auth/store.h", "kErrSSOAccount", &auth::kErrSSOAccount, 400},
      {"internal/auth/store.h", "kErrNoUsableIdentity", &auth::kErrNoUsableIdentity, 400},
      {"internal/auth/store.h", "kErrUsernameTaken", &auth::kErrUsernameTaken, 409},
      {"internal/auth/store.h", "kErrLinkLocalOnly", &auth::kErrLinkLocalOnly, 400},
      {"internal/auth/store.h", "kErrIdentityTaken", &auth::kErrIdentityTaken, 409},
      {"internal/auth/store.h", "kErrProviderLinked", &auth::kErrProviderLinked, 409},
      {"internal/auth/store.h", "kErrNotLinked", &auth::kErrNotLinked, 404},
      {"internal/auth/password.h", "kErrPasswordShort", &auth::kErrPasswordShort, 400},
      {"internal/auth/password.h", "kErrTooManySignIns", &auth::kErrTooManySignIns, 503},
      {"internal/auth/records/records.h", "kErrNoMappedRole", &auth::kErrNoMappedRole, 403},
      {"internal/macro/macro.h", "kErrValidation", &macro::kErrValidation, 400},
      {"internal/macro/macro.h", "kErrNoSuchMacro", &macro::kErrNoSuchMacro, 404},
      {"internal/macro/macro.h", "kErrMacroChanged", &macro::kErrMacroChanged, 409},
      {"internal/spl/parse.h", "kErrParse", &spl::kErrParse, 400},
      {"internal/spl/parse.h", "kErrMacro", &spl::kErrMacro, 400},
      // The planner takes both: a refusal runs the rest in the engine, a
      // summary reason plans over the events.
      {"internal/chsql/builder.h", "ErrNotPushable", &chsql::ErrNotPushable, 500},
      {"internal/chsql/builder.h", "ErrSummaryUnused", &chsql::ErrSummaryUnused, 500},
      {"internal/chsql/builder.h", "ErrNoIntel", &chsql::ErrNoIntel, 400},
      {"internal/jobs/jobs.h", "kErrJobCancelled", &jobs::kErrJobCancelled, 500},
      {"internal/jobs/jobs.h", "kErrFull", &jobs::kErrFull, 429},
      {"internal/jobs/api/api.h", "ErrNoSuchKeptJob", &jobs::api::ErrNoSuchKeptJob, 404},
      {"internal/jobs/api/internal.h", "ErrKeptResultExpired", &jobs::api::ErrKeptResultExpired, 500},
      {"internal/limits/limiter.h", "kErrBusy", &limits::kErrBusy, 429},
      {"internal/history/history.h", "ErrNoSuchEntry", &history::ErrNoSuchEntry, 404},
      {"internal/limits/slots.h", "kErrSlotsBusy", &limits::kErrSlotsBusy, 429},
      {"internal/search/search.h", "ErrCancelled", &search::ErrCancelled, 500},
      {"internal/search/api/api.h", "kErrQuota", &search::api::kErrQuota, 429},
      {"internal/ingest/library/import.h", "ErrNoSuchEntry", &ingest::library::ErrNoSuchEntry, 404},
      {"internal/ingest/library/import.h", "ErrExists", &ingest::library::ErrExists, 409},
      {"internal/ingest/library/import.h", "ErrUpToDate", &ingest::library::ErrUpToDate, 409},
      {"internal/ingest/library/import.h", "ErrNotImported", &ingest::library::ErrNotImported, 409},
      {"internal/hec/front.h", "kErrNoRoom", &hec::kErrNoRoom, 500},
      {"internal/search/search.h", "ErrCancelled", &search::ErrCancelled, 500},
      {"internal/search/api/api.h", "kErrQuota", &search::api::kErrQuota, 429},
      {"cmd/orvanel/flags.h", "kErrHelp", &cmd::kErrHelp, 500},
      {"cmd/orvanel/cmd.h", "kErrUsage", &cmd::kErrUsage, 400},
      {"internal/baseline/baseline.h", "kErrInvalid", &baseline::kErrInvalid, 400},
      {"internal/dashboard/dashboard.h", "kErrInvalid", &dashboard::kErrInvalid, 400},
      {"internal/dashboard/store.h", "kErrNoSuchDashboard", &dashboard::kErrNoSuchDashboard, 404},
      {"internal/dashboard/store.h", "kErrBuiltinDashboard", &dashboard::kErrBuiltinDashboard, 403},
      {"internal/dashboard/store.h", "kErrDashboardExists", &dashboard::kErrDashboardExists, 409},
      {"internal/dashboard/store.h", "kErrDashboardChanged", &dashboard::kErrDashboardChanged, 409},
      {"internal/dashboard/store.h", "kErrReservedID", &dashboard::kErrReservedID, 400},
      {"internal/dashboard/embeds.h", "kErrNoSuchEmbed", &dashboard::kErrNoSuchEmbed, 404},
      {"internal/dashboard/api/api.h", "kErrNoRenderer", &dashboard::api::kErrNoRenderer, 503},
      {"internal/baseline/manager.h", "ErrNoSuchRule", &baseline::ErrNoSuchRule, 404},
      {"internal/baseline/manager.h", "ErrRuleExists", &baseline::ErrRuleExists, 409},
      {"internal/baseline/manager.h", "ErrRuleChanged", &baseline::ErrRuleChanged, 409},
      {"internal/baseline/manager.h", "ErrBuildRunning", &baseline::ErrBuildRunning, 409},
      {"internal/baseline/manager.h", "ErrReplicaOutOfStep", &baseline::ErrReplicaOutOfStep, 503},
      {"internal/baseline/manager.h", "ErrNotBuilt", &baseline::ErrNotBuilt, 400},
      {"internal/summary/summary.h", "kErrInvalid", &summary::kErrInvalid, 400},
      {"internal/summary/summary.h", "kErrNoSuchSummary", &summary::kErrNoSuchSummary, 404},
      {"internal/summary/summary.h", "kErrConflict", &summary::kErrConflict, 409},
      {"internal/summary/summary.h", "kErrRefused", &summary::kErrRefused, 400},
      {"internal/vuln/version.h", "kErrInvalid", &vuln::kErrInvalid, 400},
      {"internal/vuln/manager.h", "kErrCheckRunning", &vuln::kErrCheckRunning, 409},
      {"internal/vuln/manager.h", "kErrStopping", &vuln::kErrStopping, 500},
      {"internal/vuln/manager.h", "kErrUnchanged", &vuln::kErrUnchanged, 500},
      {"internal/vuln/decide.h", "kErrNoSuchFinding", &vuln::kErrNoSuchFinding, 404},
      {"internal/saved/model.h", "kErrInvalid", &saved::kErrInvalid, 400},
      {"internal/inbox/item.h", "kErrInvalid", &inbox::kErrInvalid, 400},
      {"internal/destinations/destinations.h", "kErrInvalid", &destinations::kErrInvalid, 400},
      {"internal/destinations/destinations.h", "kErrNoSuchDestination", &destinations::kErrNoSuchDestination, 404},
      {"internal/destinations/destinations.h", "kErrDestinationExists", &destinations::kErrDestinationExists, 409},
      {"internal/inbox/item.h", "kErrNoSuchItem", &inbox::kErrNoSuchItem, 404},
      {"internal/inbox/item.h", "kErrKeptChanging", &inbox::kErrKeptChanging, 409},
      {"internal/inbox/record.h", "kErrClosedMeanwhile", &inbox::kErrClosedMeanwhile, 500},
      {"internal/inbox/case.h", "kErrNoSuchCase", &inbox::kErrNoSuchCase, 404},
      {"internal/inbox/views.h", "kErrNoSuchView", &inbox::kErrNoSuchView, 404},
      {"internal/saved/store.h", "ErrNoSuchSearch", &saved::ErrNoSuchSearch, 404},
      {"internal/saved/store.h", "ErrSearchExists", &saved::ErrSearchExists, 409},
      {"internal/saved/store.h", "ErrSearchChanged", &saved::ErrSearchChanged, 409},
      {"internal/saved/records.h", "kErrSkipped", &saved::kErrSkipped, 500},
      {"internal/detections/model.h", "kErrInvalid", &detections::kErrInvalid, 400},
      {"internal/detections/model.h", "kErrRefused", &detections::kErrRefused, 400},
      {"internal/detections/model.h", "ErrNoSuchDetection", &detections::ErrNoSuchDetection, 404},
      {"internal/detections/model.h", "ErrDetectionChanged", &detections::ErrDetectionChanged, 409},
      {"internal/saved/scheduler.h", "kErrRunning", &saved::kErrRunning, 409},
      {"internal/auth/owner.h", "kErrOwnerAccess", &auth::kErrOwnerAccess, 403},
  };
  return cases;
}

// Each row is tried twice, first as a bare error of its kind and then wrapped with a second kind
// added. The expectations do not stop the test, so one run reports every row whose status is off
// instead of only the first.
TEST(ErrorKinds, EveryKindHasItsStatus) {
  for (const auto& c : Table()) {
    // Builds a fresh error from the kind alone, so the result depends on nothing but the kind's
    // own mapping. For the s3 kErrNotFound row StatusFor has to answer 404. The file is part of
    // the message because the ident by itself can belong to several rows.
    EXPECT_EQ(server::StatusFor(base::Error(*c.kind)), c.status) << c.file << " " << c.ident;
    // Through wrapping, and ahead of a kind that has no category.
    base::Error wrapped = base::Error(*c.kind).Wrapped("store");
    // kCanceled has its own row with status 500, so adding it would show if StatusFor let the
    // later kind win. With the queue's kErrFull the error now carries both kinds and must still
    // give 429, not 500. For rows that expect 500 anyway this step cannot tell the two apart, so
    // the proof rests on the other rows.
    wrapped.Add(base::kCanceled);
    // The same status is expected as for the bare error: neither the added context "store" nor the
    // extra kind may change what a client is told. The word "wrapped" in the message separates
    // this failure from that of the bare check on the same row.
    EXPECT_EQ(server::StatusFor(wrapped), c.status) << c.ident << " wrapped";
  }
  // The fallback: an error made from text only carries none of the table's kinds and must come out
  // as 500. It stands outside the loop because it belongs to no row.
  EXPECT_EQ(server::StatusFor(base::Error("a sentence of no kind")), 500);
}

// The table against the tree: every kind constant of the engine's sources
// (tests excluded) is in it, and nothing in it is gone.
TEST(ErrorKinds, TheTableListsEveryKindOfTheTree) {
  // The sources are read at run time, so the test has to be told where the checkout is; the
  // variable comes from the environment of whoever runs the test. getenv gives null when it is not
  // set.
  const char* src = std::getenv("ORVANEL_SOURCE_DIR");
  // ASSERT and not EXPECT, because it leaves the test at once. Going on would build a filesystem
  // path from a null pointer, which is undefined behaviour.
  ASSERT_NE(src, nullptr) << "ORVANEL_SOURCE_DIR names the checkout";
  // Finds definitions such as "inline constexpr base::Kind kErrFull{" as well as "constexpr Kind
  // kErrFull {" inside the namespace itself. Since \s also matches a line break, a definition
  // split over two lines is found too. The brace must follow the name directly: a form with "="
  // before it, or with another qualifier than base::, is not seen as a kind. The search works on
  // plain text, so a definition inside a comment counts as well.
  const RE2 def(R"(constexpr\s+(?:base::)?Kind\s+(\w+)\s*\{)");
  // Keyed by path and name together, since names repeat between packages. Being a set, it holds a
  // name once per file however often the pattern meets it there, and it sorts the entries, so
  // failures come out in the same order whatever order the directories are read in.
  std::set<std::pair<std::string, std::string>> tree;
  // The top-level directories that are searched. A kind defined anywhere else in the checkout is
  // not found, so a row for it would be reported as gone; a new source root has to be added here.
  for (const char* top : {"internal", "cmd", "standins"}) {
    std::filesystem::path root = std::filesystem::path(src) / top;
    // A missing root is passed over, because constructing the directory iterator on a path that
    // does not exist throws. If the variable names a wrong directory and no root is there, the
    // tree stays empty and every row of the table fails as gone, so the mistake does not pass
    // unnoticed.
    if (!std::filesystem::exists(root)) continue;
    // Walks all levels below the root and yields directories as well as files, hence the file
    // check in the loop. Directory symlinks are not followed by default.
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      const std::string name = e.path().filename().string();
      // Kinds that a test file defines for its own use need no row. Only the ending _test.cpp
      // marks a file as a test, so a helper header used by tests is still searched and its kinds
      // do need rows.
      if (!e.is_regular_file() || name.ends_with("_test.cpp")) continue;
      // Only .h and .cpp files are read. A definition in a file with any other extension would
      // escape the search, and its row would then count as gone.
      if (!name.ends_with(".h") && !name.ends_with(".cpp")) continue;
      // Opening is not checked. A file that cannot be read gives an empty text and adds no kinds,
      // which shows up only through its rows, reported as gone at the end.
      std::ifstream in(e.path());
      std::stringstream ss;
      // Copies the whole file in one go, so that a definition running over a line end stays in one
      // piece. For an empty file this sets the fail bit on ss, which does no harm: str() still
      // returns an empty string, and both streams are made anew for the next file.
      ss << in.rdbuf();
      // Has to be a named string that outlives the search loop, because the StringPiece made from
      // it below only points into its characters and does not own them.
      const std::string text = ss.str();
      // Cuts the checkout directory off so that the result has the form used in the table: with
      // the variable set to /work/src, the file /work/src/internal/s3/s3.h becomes
      // internal/s3/s3.h. The function resolves symlinks in both paths first, so a checkout
      // reached through a link gives the same result.
      const std::string rel = std::filesystem::relative(e.path(), src).string();
      // A movable view of the text still to be searched. The loop below shortens it from the
      // front, while the text itself stays unchanged.
      re2::StringPiece rest(text);
      // FindAndConsume looks for the next definition anywhere in the rest, stores the captured
      // name in ident and moves rest past the match, so each turn starts behind the previous one.
      // For s3.h it adds the pair internal/s3/s3.h and kErrNotFound. It returns false once no
      // definition is left, which ends the loop; a file without kinds adds nothing.
      for (std::string ident; RE2::FindAndConsume(&rest, def, &ident);) tree.emplace(rel, ident);
    }
  }
  // The table brought into the same shape as the tree, so the two can be compared in both
  // directions. A pair that has two rows is one entry here, while the status test still checks
  // each of those rows.
  std::set<std::pair<std::string, std::string>> listed;
  for (const auto& c : Table()) listed.emplace(c.file, c.ident);
  // First direction: a kind in the sources without a row. This is what makes someone who adds a
  // kind decide on its status, as the new constant compiles and runs without any entry here.
  for (const auto& k : tree) {
    // The message prints the path and name in the form a row needs, so both can be copied into the
    // table. As an EXPECT it lets the loop go on and list every missing kind in one run.
    EXPECT_TRUE(listed.contains(k)) << k.first << " " << k.second
                                    << " has no row: add it to this table with the status its category gives";
  }
  // Second direction: a row whose file and name no longer match a definition. Deleting or renaming
  // a constant already breaks the build through its address in the row, but moving it to another
  // header that is still included does not; then only this check notices the old path. Such a move
  // fails twice, once above for the new path and once here for the old one, and correcting the
  // file column settles both.
  for (const auto& k : listed) EXPECT_TRUE(tree.contains(k)) << k.first << " " << k.second << " is gone";
}

}  // namespace
}  // namespace orvanel
