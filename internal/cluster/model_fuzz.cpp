// libFuzzer target: any bytes as the membership document, this host's
// cluster file and a join bundle. Nothing may crash or trip a sanitizer, and
// whatever parses is a fixed point: its stored form parses again to the same
// bytes, and its views and node table can be taken.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/cluster/joins.h"
#include "internal/cluster/membership.h"

namespace {

using namespace orvanel;

void views(const cluster::Membership& m) {
  for (int64_t s : m.Shards()) {
    if (m.ServingNodes(s).empty()) std::abort();
  }
  if (m.InsertShards().size() > m.ListedShards().size()) std::abort();
  (void)m.Keepers();
  (void)m.Summary();
  for (const cluster::Join& j : m.Joins) (void)cluster::ViewJoin(m, absl::UnixEpoch(), j);
}

// A record that encodes (a time beyond the year 9999 in UTC does not) reads
// back to the same bytes.
template <typename T, typename P>
void fixedPoint(const T& record, P parse) {
  auto once = record.Encode();
  if (!once) return;
  auto again = parse(*once);
  if (!again) std::abort();
  auto twice = again->Encode();
  if (!twice || *twice != *once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto m = cluster::Parse(in)) {
    views(*m);
    fixedPoint(*m, cluster::Parse);
    // A node taken out goes back in, or the refusal leaves the record as it was.
    cluster::Membership edited = *m;
    if (!edited.Remove(m->Nodes[0].Name)) std::abort();
    auto before = edited.Encode();
    if (!edited.Add(m->Nodes[0]) && before) {
      auto after = edited.Encode();
      if (!after || *after != *before) std::abort();
    }
    edited.Prune(absl::UnixEpoch());
  }
  if (auto l = cluster::ParseLocal(in)) fixedPoint(*l, cluster::ParseLocal);
  if (auto b = cluster::ParseBundle(in)) {
    views(b->Membership);
    fixedPoint(*b, cluster::ParseBundle);
  }
  return 0;
}
