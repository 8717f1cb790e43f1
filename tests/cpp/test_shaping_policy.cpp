// Importance times and ordering, provider error classes and Retry-After, error chunk identity.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <set>

#include "vorn_memory/clients/mem0/core/mem0_add_important_policy.hpp"
#include "vorn_memory/clients/mem0/core/mem0_response_processor.hpp"
#include "vorn_memory/clients/mem0/errors.hpp"

namespace {

using namespace vorn_memory::clients::mem0;
using core::mem0_add_important_policy::earliest_time_micros;
using core::mem0_add_important_policy::format_marking_time;
using core::mem0_add_important_policy::importance_order;
using core::mem0_add_important_policy::time_order_key;

// Microseconds per second, the unit of the order keys in these tests.
constexpr std::int64_t kSec = 1000000;

TEST(ImportanceTime, ReadsNamedFormsAsInstants) {
  // 2024-05-01T12:00:00Z
  const std::int64_t noon = 1714564800 * kSec;
  // The forms that follow must all land on this instant: 14:00 at +02:00 and 05:00 at -07:00 are
  // both 12:00 UTC, because the offset is subtracted from the written time.
  EXPECT_EQ(time_order_key("2024-05-01T12:00:00Z"), noon);
  EXPECT_EQ(time_order_key("2024-05-01T12:00:00+00:00"), noon);
  EXPECT_EQ(time_order_key("2024-05-01T14:00:00+02:00"), noon);
  EXPECT_EQ(time_order_key("2024-05-01T05:00:00.000000-07:00"), noon);
  EXPECT_EQ(time_order_key("2024-05-01 12:00"), noon);
  // A short fraction is a decimal part and not a count of microseconds: .5 means 500,000.
  EXPECT_EQ(time_order_key("2024-05-01T12:00:00.5"), noon + kSec / 2);
  EXPECT_EQ(time_order_key("2024-05-01T12:00:00.123456Z"), noon + 123456);
  // A date alone means midnight UTC, twelve hours before noon.
  EXPECT_EQ(time_order_key("2024-05-01"), noon - 12 * 3600 * kSec);
  // A zone-less time orders as UTC.
  EXPECT_EQ(time_order_key("2024-05-01T12:00:00"), noon);
}

TEST(ImportanceTime, UnreadableGivesEarliest) {
  // Each string breaks one rule, such as a month of 13, 30 February, an hour of 25, a dot without
  // digits, an incomplete offset or trailing text. The whole string is rejected, with no partial
  // reading.
  for (const char* bad : {"", "yesterday", "2024-13-01", "2024-02-30T00:00:00Z",
                          "2024-05-01T25:00:00", "2024-05-01T12:00:00.", "2024-05-01X12:00",
                          "2024-05-01T12:00:00+2", "2024-05-01T12:00:00Zjunk"})
    EXPECT_EQ(time_order_key(bad), earliest_time_micros()) << bad;
  // The fallback equals a real instant, the start of year 1, so a key alone cannot tell that time
  // from an unreadable one.
  EXPECT_EQ(time_order_key("0001-01-01T00:00:00+00:00"), earliest_time_micros());
  EXPECT_NE(time_order_key("2024-02-29"), earliest_time_micros());  // leap day
}

TEST(ImportanceTime, MarkingForm) {
  EXPECT_EQ(format_marking_time(1714564800 * kSec), "2024-05-01T12:00:00+00:00");
  // The fraction is left out when it is zero and otherwise padded to six digits, so 42
  // microseconds become .000042.
  EXPECT_EQ(format_marking_time(1714564800 * kSec + 42), "2024-05-01T12:00:00.000042+00:00");
  // What marking writes reads back as the same instant.
  std::string now = core::mem0_add_important_policy::current_marking_time();
  EXPECT_EQ(now.substr(now.size() - 6), "+00:00");
  EXPECT_NE(time_order_key(now), earliest_time_micros()) << now;
}

TEST(ImportanceOrder, ImportantFirstLatestFirstStable) {
  const std::int64_t e = earliest_time_micros();
  //               0     1      2     3      4     5
  std::vector<bool> imp = {false, true, false, true, true, false};
  std::vector<std::int64_t> keys = {10, e, 30, 20, 20, e};
  // Equal important times keep input order (3 before 4); a missing time ends its group.
  std::vector<std::size_t> want = {3, 4, 1, 2, 0, 5};
  EXPECT_EQ(importance_order(imp, keys), want);
  EXPECT_TRUE(importance_order({}, {}).empty());
}

TEST(ImportanceOrder, ZoneLessAndZonedTimesMix) {
  // A zone-less "created_at" next to zoned ones orders as UTC instead of failing the listing.
  std::vector<std::int64_t> keys = {time_order_key("2024-05-01T12:00:00Z"),
                                    time_order_key("2024-05-01T13:00:00+02:00"),
                                    time_order_key("2024-05-01T11:30:00"), time_order_key("")};
  // 13:00 at +02:00 is 11:00 UTC, so it falls behind the zone-less 11:30 although its written hour
  // is later. The empty time comes last.
  std::vector<std::size_t> want = {0, 2, 1, 3};
  EXPECT_EQ(importance_order({false, false, false, false}, keys), want);
}

TEST(ProviderErrors, StatusTable) {
  // The specific codes 401, 403 and 429 win over the general 4xx class; the remaining 4xx cases
  // are Response and the 5xx ones Unavailable. 302 and 399 fall to Operation, which puts the lower
  // edge of the client class at 400.
  struct Case {
    long long status;
    errors::ProviderError kind;
  } cases[] = {{401, errors::ProviderError::Auth},        {403, errors::ProviderError::Auth},
               {429, errors::ProviderError::RateLimit},   {400, errors::ProviderError::Response},
               {404, errors::ProviderError::Response},    {422, errors::ProviderError::Response},
               {499, errors::ProviderError::Response},    {500, errors::ProviderError::Unavailable},
               {503, errors::ProviderError::Unavailable}, {599, errors::ProviderError::Unavailable},
               {302, errors::ProviderError::Operation},   {399, errors::ProviderError::Operation}};
  for (const auto& c : cases)
    EXPECT_EQ(errors::resolve_http_status_error_type(c.status), c.kind) << c.status;
  EXPECT_STREQ(errors::class_name(errors::ProviderError::RateLimit), "Mem0RateLimitError");
}

TEST(ProviderErrors, RetryAfter) {
  constexpr long long kMax = std::numeric_limits<long long>::max();
  // An empty optional means the value could not be read as whole seconds, which differs from 0.
  // Negative values clamp to 0 and values too large to represent saturate at the maximum instead
  // of wrapping. A fraction or an HTTP date gives no value.
  struct Case {
    const char* value;
    std::optional<long long> seconds;
  } cases[] = {{"30", 30},
               {"0", 0},
               {"-5", 0},
               {" 12 ", 12},
               {"+7", 7},
               {"\t9\r\n", 9},
               {"1.5", {}},
               {"", {}},
               {"soon", {}},
               {"+", {}},
               {"1_0", {}},
               {"Wed, 21 Oct 2015 07:28:00 GMT", {}},
               {"99999999999999999999999", kMax},
               {"-99999999999999999999999", 0},
               {"9223372036854775807", kMax}};
  for (const auto& c : cases) EXPECT_EQ(errors::parse_retry_after(c.value), c.seconds) << c.value;
}

TEST(ErrorChunks, IdsAreUniqueWithinOneSecond) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i)
    ids.insert(core::mem0_response_processor::make_error_chunk_id(1700000000));
  EXPECT_EQ(ids.size(), 1000u);
  // Searching backwards from position 0 can only match at the start, so this checks the prefix.
  EXPECT_EQ(ids.begin()->rfind("error_1700000000_", 0), 0u);
}

TEST(ErrorChunks, LocalTimestamp) {
  const char* old = std::getenv("TZ");
  // The text is copied before TZ is changed, because setenv may invalidate the memory getenv
  // returned. Afterwards the old pointer serves only to tell whether the variable was set.
  std::string saved = old ? old : "";
  setenv("TZ", "UTC-07:00", 1);  // POSIX sign: seven hours east of UTC
  // Makes the C library reread TZ, so that 12:00 UTC is formatted as 19:00 local time.
  tzset();
  EXPECT_EQ(core::mem0_response_processor::format_local_timestamp(1714564800 * kSec),
            "2024-05-01T19:00:00");
  EXPECT_EQ(core::mem0_response_processor::format_local_timestamp(1714564800 * kSec + 7),
            "2024-05-01T19:00:00.000007");
  // The zone belongs to the whole process, so it is put back for later tests. A variable that was
  // unset is removed again, not left as an empty string.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
