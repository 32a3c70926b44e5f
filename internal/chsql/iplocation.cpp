// iplocation: the location number of an address from the GeoIP network
// dictionary, then its texts from the location dictionary.
#include <fmt/format.h>

#include "internal/chsql/internal_builder.h"

namespace orvanel::chsql {

namespace {

struct GeoOutput {
  std::string_view name, attribute;
};

// The first five always, the rest with allfields.
constexpr GeoOutput kGeoOutputs[] = {
    {"City", "city"},           {"Region", "region"},          {"Country", "country"},
    {"lat", "lat"},             {"lon", "lon"},                {"Continent", "continent"},
    {"CountryCode", "country_code"}, {"Timezone", "timezone"}, {"PostalCode", "postal"},
    {"MetroCode", "metro"},
};

}  // namespace

base::Status Builder::iplocation(const spl::IplocationCmd& c) {
  if (!opts_.GeoIP) {
    return base::Fail(
        "iplocation needs a GeoIP database, and none is loaded; an administrator loads one under "
        "Settings, Lookups, GeoIP");
  }
  const GeoIPDef geo = ORV_TRY(opts_.GeoIP());
  Ref x = ref(c.Field);
  std::string a = "''";
  // No number's text is an address, so ClickHouse's own text of one does:
  // the engine's (its floats written out) cost the statement a third.
  if (x.present) {
    a = x.kind == Kind::kArray ? "arrayElement(" + x.sql + ", 1)"
                               : "coalesce(" + clickhouseText(x.sql, x.kind) + ", '')";
  }
  const size_t count = c.AllFields ? std::size(kGeoOutputs) : 5;
  std::vector<std::string> writes;
  for (size_t i = 0; i < count; i++) writes.push_back(c.Prefix + std::string(kGeoOutputs[i].name));
  // Keys on the fields it writes keep the values they had.
  Pinned pinned = pinOrder("iplocation", writes);
  std::string list = "*, dictGet(" + lit(opts_.Database + "." + geo.Net) +
                     ", 'loc', tuple(ifNull(toIPv6OrNull(trimBoth(" + a + ")), toIPv6('::')))) AS `__geo`";
  if (!pinned.items.empty()) list += fmt::format(", {}", fmt::join(pinned.items, ", "));
  std::string sql = wrap(list, {});
  commit(std::move(sql), schema_->clone());
  takePinned(std::move(pinned));
  begin();
  std::vector<std::string> except{"`__geo`"}, items;
  chsql::Schema next = schema_->clone();
  for (size_t i = 0; i < count; i++) {
    const std::string f = c.Prefix + std::string(kGeoOutputs[i].name);
    if (schema_->Lookup(f)) except.push_back(q(f));
    items.push_back("dictGet(" + lit(opts_.Database + "." + geo.Loc) + ", " +
                    lit(kGeoOutputs[i].attribute) + ", " + column("__geo") + ") AS " + q(f));
    next.set(f, Kind::kString);
  }
  sql = wrap(fmt::format("* EXCEPT ({}), {}", fmt::join(except, ", "), fmt::join(items, ", ")), {});
  commit(std::move(sql), std::move(next));
  return base::kOk;
}

}  // namespace orvanel::chsql
