// libFuzzer target: parsed pipelines of in-process commands applied to a
// small fixed table. Every input must end without a crash, a hang or a
// sanitizer report; errors are fine.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "internal/exec/step.h"
#include "internal/spl/spl.h"

namespace {

using namespace orvanel;
using exec::Row;
using exec::Value;

exec::Table Fixture() {
  exec::Table t;
  t.Columns = {"_time", "_raw", "host", "n", "f", "s", "tags", "obj"};
  const double inf = std::numeric_limits<double>::infinity();
  // Half, NaN, both infinities, magnitudes whose product overflows a double, negative zero and a
  // subnormal: one per row, matched to the row by index.
  const Value floats[] = {Value(0.5), Value(std::nan("")), Value(inf), Value(-inf), Value(1e300),
                          Value(-1e300), Value(-0.0), Value(1e-320)};
  const Value texts[] = {Value("10"), Value(" 42 "), Value("abc"), Value("NaN"), Value("0x1p-2"),
                         Value(std::string(10000, 'x')), Value("\xff\xfe"), Value("")};
  for (int i = 0; i < 8; i++) {
    Row r;
    r.Set("_time", Value(absl::FromUnixSeconds(int64_t{1700000000} + i * 86399)));
    r.Set("_raw", Value("host=web" + std::to_string(i) + " error: disk " + std::to_string(i * 7)));
    // Rows 0, 3 and 6 hold a null host, which is a different case from the last row, where the
    // entry is absent.
    r.Set("host", i % 3 == 0 ? Value() : Value("web" + std::to_string(i % 2)));
    // Odd rows are negative, and from row 3 on the magnitude no longer fits 32 bits: row 7 holds
    // -7000000049.
    r.Set("n", Value(int64_t{i} * (i % 2 ? -1 : 1) * 1000000007));
    r.Set("f", floats[i]);
    r.Set("s", texts[i]);
    r.Set("tags", Value(Value::List{Value("a"), Value(), Value(int64_t{i})}));
    r.Set("obj", Value(Value::Map{{"k", Value(int64_t{i})}, {"m", Value(Value::Map{{"x", Value(1.5)}})}}));
    t.Rows.push_back(std::move(r));
  }
  t.Rows.push_back(Row{});
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The view carries its length, since the input has no terminating zero and may hold zero bytes.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = spl::Parse(text);
  if (!p) return 0;
  exec::Env env;
  // A fixed clock makes a failing input fail the same way when it is replayed.
  env.Now = absl::FromUnixSeconds(1700000000);
  env.Earliest = env.Now - absl::Hours(24 * 30);
  env.Latest = env.Now;
  static const absl::TimeZone kolkata = [] {
    absl::TimeZone tz;
    absl::LoadTimeZone("Asia/Kolkata", &tz);
    return tz;
  }();
  // The parity of the length picks the zone, so one extra byte tries the same pipeline at a
  // half-hour offset.
  if (size % 2) env.Loc = kolkata;
  std::vector<exec::StepPtr> steps;
  for (const auto& c : p->Commands) {
    auto s = exec::FromCommand(*c, env);
    // A command that yields no step is skipped and the rest still run.
    if (!s) continue;
    steps.push_back(std::move(*s));
  }
  auto out = exec::Run(base::Context::Background(), Fixture(), steps);
  if (out) {
    for (const Row& r : out->Rows) {
      // Formatting is part of the target: it meets the odd values that survived the steps.
      for (const auto& e : r.entries()) (void)exec::Format(e.value);
    }
  }
  return 0;
}
