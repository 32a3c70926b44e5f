#include "internal/intel/collect.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <absl/hash/hash.h>
#include <absl/time/time.h>
#include <fmt/format.h>

#include "internal/intel/taxii.h"

namespace orvanel::intel {

namespace {

bool set(base::Time t) { return t != base::kZeroTime; }

}  // namespace

bool expired(base::Time now, const Indicator& ind, const Feed& f) {
  if (set(ind.ValidUntil)) return !(ind.ValidUntil > now);
  if (f.ExpireDays >= 1 && set(ind.LastSeen)) return !(ind.LastSeen + absl::Hours(24 * f.ExpireDays) > now);
  return false;
}

namespace {

// The values of the old batch and of the read in one open-addressing table
// (linear probing, at most half full). The hashes are worked out beforehand,
// so that the cell of a probe a few turns ahead is already being fetched,
// and a little later the slot and the text it names: with a million values
// the probes, not the hashing, are what takes time.
class ValueTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Slot {
    std::string_view value;
    uint32_t old = kNone;  // index of its last copy in the old batch
    uint32_t out = kNone;  // index of its copy in the output
    bool gone = false;     // withdrawn at the source
  };

  explicit ValueTable(size_t most) : most_(most) {
    size_t cap = 16;
    while (cap < 2 * most) cap <<= 1;
    mask_ = cap - 1;
    cells_.resize(cap);
    slots_.reserve(most);
  }

  size_t most() const { return most_; }

  static uint64_t hash(std::string_view v) { return absl::Hash<std::string_view>{}(v); }
  void prefetch(uint64_t h) const { __builtin_prefetch(&cells_[h & mask_]); }
  // When the cell has come in: the slot its first probe names.
  void prefetchSlot(uint64_t h) const {
    const Cell& c = cells_[h & mask_];
    if (c.slot != 0) __builtin_prefetch(&slots_[c.slot - 1]);
  }
  // When the slot has come in: its text.
  void prefetchValue(uint64_t h) const {
    const Cell& c = cells_[h & mask_];
    if (c.slot != 0) __builtin_prefetch(slots_[c.slot - 1].value.data());
  }

  // The slot of value, added when new; value must outlive the table's use.
  Slot& add(uint64_t h, std::string_view value, bool* added) {
    const auto tag = static_cast<uint32_t>(h >> 32);
    for (size_t p = h & mask_;; p = (p + 1) & mask_) {
      Cell& c = cells_[p];
      if (c.slot == 0) {
        slots_.push_back(Slot{.value = value});
        c = Cell{tag, static_cast<uint32_t>(slots_.size())};
        *added = true;
        return slots_.back();
      }
      if (c.tag == tag && slots_[c.slot - 1].value == value) {
        *added = false;
        return slots_[c.slot - 1];
      }
    }
  }
  Slot* find(uint64_t h, std::string_view value) {
    const auto tag = static_cast<uint32_t>(h >> 32);
    for (size_t p = h & mask_;; p = (p + 1) & mask_) {
      const Cell& c = cells_[p];
      if (c.slot == 0) return nullptr;
      if (c.tag == tag && slots_[c.slot - 1].value == value) return &slots_[c.slot - 1];
    }
  }
  uint32_t index(const Slot& s) const { return static_cast<uint32_t>(&s - slots_.data()); }
  Slot& at(uint32_t i) { return slots_[i]; }

 private:
  struct Cell {
    uint32_t tag = 0;
    uint32_t slot = 0;  // 1 + index in slots_; 0 for an empty cell
  };
  size_t most_ = 0;
  size_t mask_ = 0;
  std::vector<Cell> cells_;
  std::vector<Slot> slots_;  // never grown past most, so references stay valid
};

// How many probes ahead a cell is fetched; its slot half as far ahead, the
// slot's text a quarter.
constexpr size_t kAhead = 16;

// Hashes of a read are worked out on up to kHashThreads threads, each given
// at least kHashSlice values.
constexpr size_t kHashThreads = 4;
constexpr size_t kHashSlice = 65536;

// Probes hashes[from, to) into the table in order, fetching ahead.
template <typename F>
void Probe(const ValueTable& table, const std::vector<uint64_t>& hashes, size_t from, size_t to, F&& each) {
  for (size_t k = from; k < to; ++k) {
    if (k + kAhead < to) table.prefetch(hashes[k + kAhead]);
    if (k + kAhead / 2 < to) table.prefetchSlot(hashes[k + kAhead / 2]);
    if (k + kAhead / 4 < to) table.prefetchValue(hashes[k + kAhead / 4]);
    each(k);
  }
}

}  // namespace

struct oldValues::table {
  // The old batch's elements, which a move of the vector leaves in place.
  const Indicator* old = nullptr;
  size_t n = 0;
  ValueTable values;
  std::vector<uint32_t> slot;  // old[i]'s slot

  table(const std::vector<Indicator>& o, size_t room) : old(o.data()), n(o.size()), values(o.size() + room) {
    std::vector<uint64_t> hashes(o.size());
    for (size_t i = 0; i < o.size(); ++i) hashes[i] = ValueTable::hash(o[i].Value);
    slot.resize(o.size());
    Probe(values, hashes, 0, o.size(), [&](size_t i) {
      bool added = false;
      ValueTable::Slot& s = values.add(hashes[i], o[i].Value, &added);
      s.old = static_cast<uint32_t>(i);  // the last copy counts
      slot[i] = values.index(s);
    });
  }
};

oldValues::oldValues(const std::vector<Indicator>& old, size_t room) : t_(std::make_unique<table>(old, room)) {}
oldValues::oldValues(oldValues&&) noexcept = default;
oldValues& oldValues::operator=(oldValues&&) noexcept = default;
oldValues::~oldValues() = default;

merged mergeIndicators(const std::vector<Indicator>& old, std::vector<Indicator> fresh, base::Time now,
                       const Feed& f, bool keepOld, const std::vector<Indicator>& withdrawn, oldValues* prepared) {
  constexpr uint32_t kNone = ValueTable::kNone;
  // A table made beforehand serves when it is of this old batch, unused and
  // has room for the read; else one is made here.
  std::optional<oldValues> own;
  oldValues* base = prepared;
  if (!base || base->used_ || !base->t_ || base->t_->old != old.data() || base->t_->n != old.size() ||
      base->t_->values.most() < old.size() + fresh.size()) {
    own.emplace(old, fresh.size());
    base = &*own;
  }
  base->used_ = true;
  ValueTable& table = base->t_->values;
  const std::vector<uint32_t>& oldSlot = base->t_->slot;
  std::vector<uint64_t> hashes(fresh.size());
  {
    // A million reads' hashes are worked out on a few threads at once.
    const size_t n = fresh.size();
    const size_t parts = n < kHashSlice ? 1 : std::min(kHashThreads, n / kHashSlice);
    auto slice = [&](size_t p) {
      for (size_t j = n * p / parts; j < n * (p + 1) / parts; ++j) hashes[j] = ValueTable::hash(fresh[j].Value);
    };
    std::vector<std::jthread> others;
    for (size_t p = 1; p < parts; ++p) others.emplace_back(slice, p);
    slice(0);
  }

  merged out;
  // The read is compacted in place: a repeat is folded into its first copy
  // and then overwritten. The table's values point into the kept entries,
  // which stay put until the vector grows, after the table's last lookup.
  size_t w = 0;
  Probe(table, hashes, 0, fresh.size(), [&](size_t j) {
    if (w != j) fresh[w] = std::move(fresh[j]);
    Indicator& n = fresh[w];
    if (!set(n.LastSeen) || n.LastSeen > now) n.LastSeen = now;
    bool added = false;
    ValueTable::Slot& s = table.add(hashes[j], n.Value, &added);
    if (s.out != kNone) {
      Indicator& e = fresh[s.out];
      if (n.Confidence > e.Confidence) {
        e.Confidence = n.Confidence;
        e.Threat = std::move(n.Threat);
      }
      if (n.LastSeen > e.LastSeen) e.LastSeen = n.LastSeen;
      if (set(n.FirstSeen) && (!set(e.FirstSeen) || n.FirstSeen < e.FirstSeen)) e.FirstSeen = n.FirstSeen;
      return;
    }
    if (s.old != kNone) {
      const base::Time of = old[s.old].FirstSeen;
      if (set(of) && (!set(n.FirstSeen) || n.FirstSeen > of)) n.FirstSeen = of;
    } else {
      ++out.added;
    }
    if (!set(n.FirstSeen)) n.FirstSeen = now;
    s.out = static_cast<uint32_t>(w++);
  });
  if (keepOld) {
    for (const auto& g : withdrawn)
      if (auto* s = table.find(ValueTable::hash(g.Value), g.Value)) s->gone = true;
  }
  fresh.resize(w);

  for (size_t i = 0; i < old.size(); ++i) {
    ValueTable::Slot& s = table.at(oldSlot[i]);
    if (s.out != kNone) continue;
    if (keepOld && !s.gone && !expired(now, old[i], f)) {
      fresh.push_back(old[i]);
      s.out = static_cast<uint32_t>(fresh.size() - 1);
    } else {
      ++out.removed;
    }
  }
  out.indicators = std::move(fresh);
  return out;
}

base::Result<Manager::collected> Manager::collect(const base::Context& ctx, const intel::Feed& f, bool full) {
  collected out;
  if (f.Kind == "list") {
    auto items = ORV_TRY(List(f.ID));
    Parsed p;
    p.Format = "list";
    for (const auto& it : items) {
      Indicator ind;
      ind.Type = it.Type, ind.Value = it.Value, ind.Confidence = it.Confidence, ind.Threat = it.Threat;
      ind.Tags = it.Tags, ind.FirstSeen = it.Added, ind.LastSeen = it.Added;
      ++p.Read;
      if (ind.Clean()) {
        p.Indicators.push_back(std::move(ind));
      } else {
        ++p.Skipped;
      }
    }
    out.parsed = std::move(p);
  } else {
    const fetchDeps deps{HTTP, Allow, Key};
    auto fetch = ORV_TRY(fetcherFor(deps, f.Auth));
    if (f.Kind == "taxii") {
      auto got = ORV_TRY(taxiiObjects(fetch, ctx, f.URL, f.Collection, full ? "" : f.Status.Cursor, kTAXIIPageSize,
                                      kTAXIIPages));
      out.bytes = got.bytes;
      out.parsed = std::move(got.parsed);
    } else {
      // A JSON body is scanned as it arrives, on a thread of its own.
      arrivingBody arriving;
      std::optional<detail::jsonScan> scan;
      if (f.Format == "json" || f.Format.empty()) scan.emplace(arriving, f.Mapping);
      auto got = ORV_TRY(fetch.get(ctx, f.URL, "", kBodyLimit, scan ? &arriving : nullptr));
      out.bytes = static_cast<int64_t>(got.body.size());
      setProgress(f.ID, [](intel::Progress& p) { p.Phase = "reading"; });
      auto parsed = ORV_TRY(Parse(got.body, f.Format, f.Mapping, scan ? &*scan : nullptr));
      if (parsed.Read > 0 && parsed.Indicators.empty())
        return base::Failf(
            "none of the {} rows read held an indicator; check the format and the column mapping", parsed.Read);
      out.parsed = std::move(parsed);
    }
  }
  out.indicators = std::move(out.parsed->Indicators);
  out.parsed->Indicators.clear();
  if (!f.Types.empty()) {
    std::erase_if(out.indicators, [&](const Indicator& i) {
      return std::find(f.Types.begin(), f.Types.end(), i.Type) == f.Types.end();
    });
  }
  return out;
}

}  // namespace orvanel::intel
