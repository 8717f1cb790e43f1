// Reranking limits and the retrieval-time stamp, without a host.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <optional>
#include <stdexcept>

#include "vorn_memory/clients/retrieval_reranker.hpp"
#include "vorn_memory/utils/retrieval.hpp"

namespace rr = vorn_memory::clients::retrieval_reranker;
namespace rt = vorn_memory::utils::retrieval;

namespace {

using Limit = rr::OutputLimit;

// An absent limit never beats a present one, and None results only when both are absent. Zero and
// negative counts are compared as plain numbers, so 0 against -2 picks Configured. Refusing them
// is left to trimmed_length.
TEST(RerankOutputLimit, SmallerOfRequestedAndConfiguredWins) {
  struct Case {
    std::optional<long long> requested, configured;
    Limit expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, Limit::None},
      {std::nullopt, 5, Limit::Configured},
      {3, std::nullopt, Limit::Requested},
      {3, 5, Limit::Requested},
      {10, 5, Limit::Configured},
      {5, 5, Limit::Requested},  // equal: either object answers the same count
      {-1, 0, Limit::Requested},
      {0, -2, Limit::Configured},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rr::choose_output_limit(c.requested, c.configured), c.expected)
        << c.requested.value_or(-99) << " " << c.configured.value_or(-99);
  }
}

TEST(RerankTrim, KeepsLeadingItemsAndRefusesCountsBelowOne) {
  struct Case {
    std::size_t size;
    long long top_k;
    std::size_t expected;
  };
  // A count larger than the list keeps the whole list, and LLONG_MAX checks that the comparison
  // does not overflow.
  const Case cases[] = {{4, 1, 1}, {4, 2, 2}, {4, 10, 4}, {0, 3, 0}, {4, LLONG_MAX, 4}};
  for (const Case& c : cases) {
    EXPECT_EQ(rr::trimmed_length(c.size, c.top_k), c.expected) << c.size << " " << c.top_k;
  }
  // Counts below one throw instead of giving an empty result. Converted to an unsigned size, -1
  // would become huge and keep everything.
  for (long long bad : {0LL, -1LL, LLONG_MIN}) {
    EXPECT_THROW(rr::trimmed_length(4, bad), std::invalid_argument) << bad;
  }
}

TEST(RetrievedAtStamp, AlwaysThreeMillisecondDigitsAndZ) {
  using namespace std::chrono;
  // Builds a time point from milliseconds since 1970, negative ones included.
  auto at = [](long long ms) { return system_clock::time_point(milliseconds(ms)); };
  // 2025-03-04T05:06:07 UTC
  const long long base = 1741064767LL * 1000;
  EXPECT_EQ(rt::format_retrieved_at(at(base)), "2025-03-04T05:06:07.000Z");
  // The milliseconds are padded to three digits: 89 must read ".089", since ".89" would mean 890.
  EXPECT_EQ(rt::format_retrieved_at(at(base + 89)), "2025-03-04T05:06:07.089Z");
  EXPECT_EQ(rt::format_retrieved_at(at(base + 999)), "2025-03-04T05:06:07.999Z");
  // Sub-millisecond parts are cut, not rounded up into the next second.
  EXPECT_EQ(rt::format_retrieved_at(system_clock::time_point(milliseconds(base + 999)) +
                                    microseconds(999)),
            "2025-03-04T05:06:07.999Z");
  EXPECT_EQ(rt::format_retrieved_at(at(0)), "1970-01-01T00:00:00.000Z");
  // One millisecond before the epoch belongs to second -1 with 999 milliseconds. Rounding toward
  // zero would give second 0 and a negative fraction.
  EXPECT_EQ(rt::format_retrieved_at(at(-1)), "1969-12-31T23:59:59.999Z");
  // Leap day.
  EXPECT_EQ(rt::format_retrieved_at(at(951782400LL * 1000)), "2000-02-29T00:00:00.000Z");
}

}  // namespace
