// The one ISO-8601 reader: the forms the library writes and reads, and agreement between the
// importance ordering and the time-filter conversion on what they accept.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "vorn_memory/clients/mem0/core/mem0_add_important_policy.hpp"
#include "vorn_memory/clients/utils.hpp"
#include "vorn_memory/detail/time_text.hpp"

namespace {

using vorn_memory::detail::time_text::epoch_micros;
using vorn_memory::detail::time_text::read_iso8601;

// The LL suffix makes the product 64-bit; 1714564800 seconds times 1000000 would overflow a 32-bit
// integer.
constexpr std::int64_t kNoon = 1714564800LL * 1000000;  // 2024-05-01T12:00:00Z

// An offset is subtracted to reach UTC, so 14:00 at +0200 is noon. A short fraction is scaled to
// microseconds: ",5" gives 500000 and ".089" gives 89000.
TEST(IsoReader, ReadsEveryWrittenForm) {
  struct Case {
    const char* text;
    std::int64_t micros;
  } cases[] = {
      {"2024-05-01T12:00:00Z", kNoon},
      {"2024-05-01T12:00:00.089Z", kNoon + 89000},
      {"2024-05-01T12:00:00.123456+00:00", kNoon + 123456},
      {"2024-05-01T14:00:00+0200", kNoon},
      {"2024-05-01T12:00:00,5", kNoon + 500000},
      {"2024-05-01 12:00", kNoon},
      // The host keeps microseconds of a longer fraction and drops the rest.
      {"2024-05-01T12:00:00.1234567Z", kNoon + 123456},
      {"2024-05-01T12:00:00.123456789+00:00", kNoon + 123456},
  };
  for (const auto& c : cases) {
    auto r = read_iso8601(c.text);
    // ASSERT leaves the test here, so the next line does not dereference an empty result.
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(epoch_micros(*r), c.micros) << c.text;
  }
  // A missing offset stays visible in the result even though epoch_micros counts such a time as
  // UTC, so callers can tell the two apart.
  EXPECT_FALSE(read_iso8601("2024-05-01T12:00:00")->offset_seconds.has_value());
}

TEST(IsoReader, RefusesMalformed) {
  // A separator needs something after it, an hour needs its minutes, and the day has to exist in
  // its month. The last text is an encoded lone surrogate.
  for (const char* bad : {"", "2024-05-01T", "2024-05-01T12", "2024-05-01T12:00:00.",
                          "2024-05-01T12:00:00Zjunk", "2024-05-01T24:00:00", "2024-02-30",
                          "2024-05-01T12:00:00+2", "\xed\xa0\x80"})
    EXPECT_FALSE(read_iso8601(bad).has_value()) << bad;
}

TEST(IsoReader, ImportanceAndFilterConversionAgreeOnLongFractions) {
  namespace policy = vorn_memory::clients::mem0::core::mem0_add_important_policy;
  for (const char* text : {"2024-05-01T12:00:00.1234567Z", "2024-05-01T12:00:00.123456789Z"}) {
    // Equality with the earliest time would rank the memory as the oldest possible, just because
    // its fraction is long.
    EXPECT_NE(policy::time_order_key(text), policy::earliest_time_micros()) << text;
    // The converted text has whole seconds, so both fractions end as 12:00:00Z.
    auto converted = vorn_memory::clients::utils::convert_to_utc_iso(text, false, std::time(nullptr));
    ASSERT_TRUE(converted.value.has_value()) << text;
    EXPECT_EQ(*converted.value, "2024-05-01T12:00:00Z");
  }
}

}  // namespace
