// The configuration history's commit of a change made at the host's shell.
#include "cmd/orvanel/accounts.h"
#include "cmd/orvanel/serve.h"
#include "internal/confgit/open.h"

namespace orvanel::cmd {

base::Status commitChangeTo(const base::Context& ctx, std::shared_ptr<state::Store> store, const std::string& data_dir,
                            std::string_view actor, std::string_view event, std::string_view target) {
  auto repo = confgit::Open(ctx, {.Dir = data_dir, .State = std::move(store)});
  if (!repo) return base::Fail(repo.error().Wrapped("configuration history"));
  if (!(*repo)->Available()) return base::Fail((*repo)->Err().Wrapped("configuration history"));
  return (*repo)->CommitNow(ctx, {.Event = std::string(event),
                                  .Target = std::string(target),
                                  .Actor = std::string(actor),
                                  .Via = "cli"});
}

base::Status commitToHistory(const std::string& data_dir, std::string_view event, std::string_view target) {
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(30));
  // The store the installation uses: a file export under another backend
  // would commit an empty configuration over the real one.
  auto st = openState(data_dir);
  if (!st) return std::unexpected(st.error());
  return commitChangeTo(ctx, *st, data_dir, "cli", event, target);
}

}  // namespace orvanel::cmd
